// RECOMP_VCPU=0: registration does nothing, guest threads run at once and the
// wrappers pass straight to the host calls.
#include <gtest/gtest.h>

#include "guest/vcpu.h"
#include "platform/env.h"
#include "vcpu_helpers.h"

using namespace guest;
using namespace vcpu_test;
using platform::Handle;

namespace {
const bool g_env = [] {
    platform::env_set("RECOMP_VCPU", "0");
    return true;
}();
}  // namespace

TEST(VcpuDisabled, ThreadsRunTogetherAndWaitsPassThrough) {
    ASSERT_TRUE(g_env);
    EXPECT_FALSE(vcpu_enabled());
    EXPECT_EQ(vcpu_register_thread(0), nullptr);
    EXPECT_EQ(vcpu_current(), nullptr);
    EXPECT_FALSE(vcpu_is_holder());

    // Two "registered" threads are inside at the same time: each waits for
    // the other while it is still inside.
    std::atomic<int> inside{0};
    std::atomic<bool> both_seen[2] = {false, false};
    Handle ev = platform::event_create(true, false);
    Handle threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i] = spawn([&, i] {
            EXPECT_EQ(vcpu_register_thread(0), nullptr);
            inside++;
            both_seen[i] = wait_for([&] { return inside.load() == 2; }, 3000);
            vcpu_Sleep(0);
            vcpu_yield();
            vcpu_release();
            vcpu_reacquire();
            // The wrapper waits on the host object: the other thread's set ends it.
            if (i == 0)
                EXPECT_EQ(vcpu_WaitForSingleObject(ev, 3000), platform::kWaitObject0);
            else
                platform::event_set(ev);
            return 0u;
        });
    }
    for (Handle h : threads) EXPECT_TRUE(join(h));
    EXPECT_TRUE(both_seen[0].load());
    EXPECT_TRUE(both_seen[1].load());
    char buffer[256];
    size_t n = vcpu_format_status(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n),
              "[VCPU] holder tid 0 prio 0 for 0 ms, preempt 0 redirected 0 in_exception 0 depth 0\n");
    platform::handle_close(ev);
}
