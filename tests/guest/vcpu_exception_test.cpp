// The virtual CPU and trap handling: a thread that entered trap handling less
// than 50 ms ago is not interrupted for preemption; the time it entered shows
// in the status line while it handles the trap and is cleared when the
// handling ends.
#include "guest/vcpu.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>

#include "platform/signals.h"
#include "vcpu_helpers.h"

using namespace guest;
using namespace vcpu_test;
using platform::Handle;

namespace {

// The trap handler under test's control: on the chosen thread it stays inside
// until released, or (when asked) until a suspension of its thread is
// attempted, which shows as a real-time signal pending (the dispatcher blocks
// them while a handler runs).
std::atomic<uint32_t> g_trap_tid{0};
std::atomic<bool> g_release{false}, g_leave_on_suspend{false}, g_inside{false};
std::atomic<int64_t> g_entry_us{0}, g_suspend_after_us{-1};
constexpr int64_t kHandlerLimitUs = 10'000'000;  // never stays longer than this

bool realtime_signal_pending() {
    sigset_t set;
    sigemptyset(&set);
    if (sigpending(&set) != 0) return false;
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
        if (sigismember(&set, s) == 1) return true;
    return false;
}

platform::TrapResult holding_handler(platform::TrapInfo& info) {
    if (info.kind != platform::TrapKind::Breakpoint || platform::thread_current_id() != g_trap_tid.load())
        return platform::TrapResult::Pass;
    vcpu_unwind_redirect(info);  // first, as every runtime handler does
    const int64_t entry = int64_t(now_us());
    g_entry_us = entry;
    g_inside = true;
    for (;;) {
        const int64_t t = int64_t(now_us()) - entry;
        if (g_suspend_after_us.load() < 0 && realtime_signal_pending()) {
            g_suspend_after_us = t;
            if (g_leave_on_suspend.load()) break;
        }
        if (g_release.load() || t > kHandlerLimitUs) break;
        platform::cpu_relax();
    }
    g_inside = false;
    return platform::TrapResult::Continue;
}

class VcpuTrapTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::trap_install());
        id_ = platform::trap_add_handler(holding_handler, platform::kTrapOrderWatch);
        ASSERT_GT(id_, 0);
        g_trap_tid = 0;
        g_release = false;
        g_leave_on_suspend = false;
        g_inside = false;
        g_entry_us = 0;
        g_suspend_after_us = -1;
    }
    void TearDown() override {
        g_release = true;
        platform::trap_remove_handler(id_);
    }
    int id_ = 0;
};

__attribute__((noinline)) void breakpoint() {
    g_trap_tid = platform::thread_current_id();
    __asm__ volatile("int3" ::: "memory");
}

// While a registered thread handles a trap, the status line shows it; once
// the handler has answered, the mark is gone.
TEST_F(VcpuTrapTest, InExceptionShowsDuringHandlingAndClearsAfter) {
    std::atomic<bool> back{false}, stop{false};
    uint32_t tid = 0;
    Handle a = spawn(
        [&] {
            vcpu_register_thread(0);
            breakpoint();
            back = true;
            spin_until(stop);
            return 0u;
        },
        &tid);
    ASSERT_TRUE(wait_for([] { return g_inside.load(); }, 10000));
    HolderLine h;
    ASSERT_TRUE(holder_line(&h));
    EXPECT_EQ(h.tid, tid);
    EXPECT_EQ(h.in_exception, 1);
    g_release = true;
    ASSERT_TRUE(wait_for([&] { return back.load(); }, 10000));
    ASSERT_TRUE(holder_line(&h));
    EXPECT_EQ(h.tid, tid);
    EXPECT_EQ(h.in_exception, 0) << "cleared when the handling ended";
    stop = true;
    EXPECT_TRUE(join(a));
}

// A priority-64 thread becomes ready while the priority-0 holder is inside a
// trap handler. Neither its request nor the watchdog tries to suspend the
// holder during the first 50 ms of the handling; after that the watchdog
// does (the handler here leaves as soon as it sees the attempt), the holder is
// preempted once it is back in its own code, and the newcomer gets in.
// A sample where the newcomer arrived late in the 50 ms says nothing about
// the grace period and is taken again.
TEST_F(VcpuTrapTest, NoSuspensionForPreemptionWithin50MsOfEnteringATrap) {
    g_leave_on_suspend = true;
    int conclusive = 0;
    for (int attempt = 0; attempt < 10 && conclusive == 0; ++attempt) {
        SCOPED_TRACE(attempt);
        g_inside = false;
        g_suspend_after_us = -1;
        Handle go = platform::event_create(true, false);
        std::atomic<bool> back{false}, stop{false}, b_in{false};
        std::atomic<int64_t> b_ready_us{0};
        Handle a = spawn([&] {
            vcpu_register_thread(0);
            breakpoint();
            back = true;
            spin_until(stop);
            return 0u;
        });
        Handle b = spawn([&] {
            platform::wait_one(go, platform::kInfinite);  // not registered yet: a plain host wait
            b_ready_us = int64_t(now_us());
            vcpu_register_thread(64);
            b_in = true;
            stop = true;
            return 0u;
        });
        EXPECT_TRUE(wait_for([] { return g_inside.load(); }, 10000));
        platform::event_set(go);
        EXPECT_TRUE(wait_for([&] { return back.load(); }, 20000));
        EXPECT_TRUE(wait_for([&] { return b_in.load(); }, 10000)) << "the holder was never preempted";
        stop = true;
        EXPECT_TRUE(join(b));
        EXPECT_TRUE(join(a));
        platform::handle_close(go);

        const int64_t suspend_after = g_suspend_after_us.load();
        EXPECT_GE(suspend_after, 0) << "the grace period must end";
        if (b_ready_us.load() - g_entry_us.load() < 40'000) {
            ++conclusive;
            // 50 ms by millisecond ticks: the entry tick may lie up to 1 ms
            // before the handler's own clock reading.
            EXPECT_GE(suspend_after, 48'000) << "suspended " << suspend_after << " us into the trap handling";
        }
    }
    EXPECT_EQ(conclusive, 1);
}

}  // namespace
