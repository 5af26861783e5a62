// Suspension through the virtual CPU. The starvation rule is pushed out of
// reach here, so a thread that gets in does so only by the hand-off under
// test; the "[SUSP]" lines are on.
#include "guest/vcpu.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/env.h"
#include "vcpu_helpers.h"

using namespace guest;
using namespace vcpu_test;
using platform::Handle;

namespace {

const bool g_env = [] {
    platform::env_set("RECOMP_VCPU_STARVE_MS", "100000");
    platform::env_set("VLK_SUSPEND_LOG", "1");
    return true;
}();

}  // namespace

// Suspending the holder hands the virtual CPU to a waiting lower-priority
// thread; once resumed, the old holder waits for its turn before it runs guest
// code again (here: until the other thread leaves).
TEST(VcpuSuspend, SuspendedHolderHandsOnAndWaitsItsTurn) {
    ASSERT_TRUE(g_env);
    std::atomic<bool> a_spinning{false}, stop{false}, b_in{false}, a_resumed{false}, b_checked{false};
    std::atomic<uint64_t> a_spins{0};
    uint32_t a_tid = 0;
    Handle a = spawn(
        [&] {
            vcpu_register_thread(64);
            a_spinning = true;
            spin_until(stop, &a_spins);
            return 0u;
        },
        &a_tid);
    ASSERT_TRUE(wait_for([&] { return a_spinning.load(); }));
    std::atomic<uint64_t> frozen_before{0}, frozen_after{1};
    Handle b = spawn([&] {
        vcpu_register_thread(0);
        vcpu_block_preemption();
        b_in = true;
        wait_for([&] { return a_resumed.load(); });
        frozen_before = a_spins.load();
        platform::sleep_us(20000);
        frozen_after = a_spins.load();
        b_checked = true;
        vcpu_allow_preemption();
        return 0u;
    });
    ASSERT_TRUE(wait_for([] { return ready_count() == 1; }));
    platform::sleep_us(10000);
    EXPECT_FALSE(b_in.load());  // the spinning priority-64 holder keeps it

    testing::internal::CaptureStderr();
    EXPECT_EQ(vcpu_SuspendThread(a), 0u);
    bool got_in = wait_for([&] { return b_in.load(); }, 2000);
    EXPECT_TRUE(got_in);
    EXPECT_EQ(vcpu_ResumeThread(a), 1u);
    a_resumed = true;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(wait_for([&] { return b_checked.load(); }));
    EXPECT_EQ(frozen_before.load(), frozen_after.load());
    EXPECT_TRUE(join(b));
    // b has left: a runs again.
    uint64_t spins = a_spins.load();
    EXPECT_TRUE(wait_for([&] { return a_spins.load() > spins; }));
    stop = true;
    EXPECT_TRUE(join(a));

    std::string tid = std::to_string(a_tid);
    EXPECT_TRUE(std::regex_search(log, std::regex("\\[SUSP\\] [0-9]+ suspend " + tid + " by [0-9]+: os prev 0\n")))
        << log;
    EXPECT_TRUE(std::regex_search(
        log, std::regex("\\[SUSP\\] [0-9]+ resume " + tid + " by [0-9]+: os prev 1, vcpu thread 1, early 0\n")))
        << log;
}

// A resume of a thread that nobody had suspended leaves its suspension count
// at 0 (not -1), so the suspension that follows really takes it out of the
// running: when the holder leaves, the virtual CPU goes past the stopped
// thread to the one behind it, not to a thread that cannot run.
TEST(VcpuSuspend, ResumeOfAThreadNotSuspendedThenSuspendStillStopsIt) {
    ASSERT_NE(vcpu_register_thread(64), nullptr);
    vcpu_block_preemption();
    std::atomic<bool> a_in{false}, b_in{false};
    uint32_t a_tid = 0, b_tid = 0;
    Handle a = spawn(
        [&] {
            vcpu_register_thread(0);
            a_in = true;
            vcpu_unregister_thread();
            return 0u;
        },
        &a_tid);
    ASSERT_TRUE(wait_for([&] { return ready_ms(a_tid) >= 0; }));
    EXPECT_EQ(vcpu_ResumeThread(a), 0u);  // was not suspended
    EXPECT_EQ(vcpu_SuspendThread(a), 0u);
    Handle b = spawn(
        [&] {
            vcpu_register_thread(0);
            b_in = true;
            vcpu_unregister_thread();
            return 0u;
        },
        &b_tid);
    ASSERT_TRUE(wait_for([&] { return ready_ms(b_tid) >= 0; }));
    vcpu_allow_preemption();
    vcpu_unregister_thread();  // hands on: a is stopped, so b
    EXPECT_TRUE(wait_for([&] { return b_in.load(); }, 10000)) << "the virtual CPU went to the stopped thread";
    EXPECT_FALSE(a_in.load());
    EXPECT_EQ(vcpu_ResumeThread(a), 1u);
    EXPECT_TRUE(join(b));
    EXPECT_TRUE(join(a));
    EXPECT_TRUE(a_in.load());
}

// A thread that suspends itself gives up the virtual CPU until resumed.
TEST(VcpuSuspend, SelfSuspensionGivesUpUntilResumed) {
    std::atomic<Handle> self_handle{platform::kNullHandle};
    std::atomic<uint32_t> result{12345};
    std::atomic<bool> done{false}, registered{false};
    Handle t = spawn([&] {
        vcpu_register_thread(0);
        // Not redirected while it spins: the watchdog would otherwise hand the
        // virtual CPU on before the suspension (a loaded machine holds long).
        vcpu_block_preemption();
        registered = true;
        while (self_handle.load() == platform::kNullHandle) {
        }
        result = vcpu_SuspendThread(self_handle.load());
        vcpu_allow_preemption();
        EXPECT_TRUE(vcpu_is_holder());
        done = true;
        return 0u;
    });
    testing::internal::CaptureStderr();
    ASSERT_TRUE(wait_for([&] { return registered.load(); }));
    self_handle = t;
    // Registering succeeds only once the suspended thread has let go.
    ASSERT_NE(vcpu_register_thread(0), nullptr);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(vcpu_ResumeThread(t), 1u);  // the count before
    vcpu_unregister_thread();
    EXPECT_TRUE(join(t));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(result.load(), 0u);
    EXPECT_TRUE(std::regex_search(log, std::regex("\\[SUSP\\] [0-9]+ self-suspend [0-9]+: sleeping \\(count 1\\)\n")))
        << log;
    EXPECT_TRUE(
        std::regex_search(log, std::regex("\\[SUSP\\] [0-9]+ resume [0-9]+ by [0-9]+: woken \\(count was 1\\)\n")))
        << log;
}

// A resume that arrives before the thread suspends itself makes that
// suspension return at once.
TEST(VcpuSuspend, ResumeBeforeSelfSuspension) {
    Handle go = platform::event_create(true, false);
    std::atomic<Handle> self_handle{platform::kNullHandle};
    std::atomic<bool> waiting{false}, done{false};
    std::atomic<uint32_t> result{12345};
    Handle t = spawn([&] {
        vcpu_register_thread(0);
        waiting = true;
        vcpu_WaitForSingleObject(go, platform::kInfinite);
        result = vcpu_SuspendThread(self_handle.load());
        done = true;
        return 0u;
    });
    self_handle = t;
    ASSERT_TRUE(wait_for([&] { return waiting.load(); }));
    testing::internal::CaptureStderr();
    EXPECT_EQ(vcpu_ResumeThread(t), 0u);  // not suspended
    platform::event_set(go);
    bool ended = platform::wait_one(t, 3000) == platform::kWaitObject0;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    if (!ended) vcpu_ResumeThread(t);
    EXPECT_TRUE(join(t));
    EXPECT_TRUE(done.load());
    EXPECT_EQ(result.load(), 0u);
    EXPECT_TRUE(std::regex_search(log, std::regex("resume [0-9]+ by [0-9]+: os prev 0, vcpu thread 1, early 1\n")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("self-suspend [0-9]+: early resume taken\n"))) << log;
    platform::handle_close(go);
}

// A thread created suspended starts when resumed.
TEST(VcpuSuspend, CreatedSuspendedStartsOnResume) {
    std::atomic<bool> ran{false};
    Handle t = spawn(
        [&] {
            ran = true;
            return 3u;
        },
        nullptr, 0, kVcpuCreateSuspended);
    ASSERT_NE(t, platform::kNullHandle);
    EXPECT_EQ(platform::wait_one(t, 30), platform::kWaitTimeout);
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(vcpu_ResumeThread(t), 1u);
    ASSERT_EQ(platform::wait_one(t, 5000), platform::kWaitObject0);
    uint32_t code = 0;
    EXPECT_TRUE(platform::thread_object_exit_code(t, &code));
    EXPECT_EQ(code, 3u);
    EXPECT_TRUE(ran.load());
    platform::handle_close(t);
}
