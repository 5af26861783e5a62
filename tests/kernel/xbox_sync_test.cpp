// The host layer's own synchronisation services: mutant ownership, wait
// results, and its timers and DPCs (reached through its ordinal table).
#include <gtest/gtest.h>

#include <atomic>

#include "guest/vcpu_helpers.h"
#include "kernel/nt_status.h"
#include "kernel/xbox_sync.h"
#include "platform/sync.h"
#include "platform/time.h"

using namespace kernel;
using platform::Handle;

namespace {

TEST(XboxSync, ReleasingAMutantNeedsItsOwner) {
    Handle m = 0;
    ASSERT_EQ(xbox_NtCreateMutant(&m, nullptr, 1), kStatusSuccess);
    std::atomic<uint32_t> other{0};
    Handle t = vcpu_test::spawn([&] {
        other = xbox_NtReleaseMutant(m, nullptr);
        return 0u;
    });
    ASSERT_TRUE(vcpu_test::join(t));
    EXPECT_EQ(other.load(), kStatusMutantNotOwned);
    int32_t previous = -1;
    EXPECT_EQ(xbox_NtReleaseMutant(m, &previous), kStatusSuccess);
    EXPECT_EQ(previous, 0);
    EXPECT_EQ(xbox_NtReleaseMutant(0x1234, nullptr), kStatusInvalidHandle);
    EXPECT_EQ(xbox_NtCreateMutant(nullptr, nullptr, 0), kStatusInvalidParameter);
    platform::handle_close(m);
}

TEST(XboxSync, WaitResultsAsStatuses) {
    EXPECT_EQ(xbox_WaitResultToStatus(0, 1), 0u);
    EXPECT_EQ(xbox_WaitResultToStatus(2, 3), 2u);
    EXPECT_EQ(xbox_WaitResultToStatus(3, 3), kStatusUnsuccessful);
    EXPECT_EQ(xbox_WaitResultToStatus(platform::kWaitAbandoned0 + 1, 3), kStatusAbandonedWait0 + 1);
    EXPECT_EQ(xbox_WaitResultToStatus(platform::kWaitTimeout, 3), kStatusTimeout);
    EXPECT_EQ(xbox_WaitResultToStatus(platform::kWaitIoCompletion, 3), kStatusAlerted);
    EXPECT_EQ(xbox_WaitResultToStatus(platform::kWaitFailed, 3), kStatusUnsuccessful);

    Handle e = platform::event_create(true, false);
    int64_t poll = 0, one = -1;
    EXPECT_EQ(xbox_KeWaitForSingleObject(e, 0, 0, 0, &poll), kStatusTimeout);
    uint64_t t0 = platform::monotonic_us();
    EXPECT_EQ(xbox_NtWaitForSingleObject(e, 0, &one), kStatusTimeout);  // 100 ns waits 1 ms
    EXPECT_GE(platform::monotonic_us() - t0, 900u);
    EXPECT_EQ(xbox_NtWaitForSingleObjectEx(0x1234, 0, 0, &poll), kStatusUnsuccessful);
    platform::handle_close(e);
}

struct DpcRecord {
    std::atomic<int> calls{0};
    XboxDpc* dpc = nullptr;
    void* context = nullptr;
    void* argument1 = nullptr;
};
DpcRecord g_dpc;

void record_dpc(XboxDpc* dpc, void* context, void* argument1, void*) {
    g_dpc.dpc = dpc;
    g_dpc.context = context;
    g_dpc.argument1 = argument1;
    g_dpc.calls++;
}

TEST(XboxSync, TimersAndDpcsOfTheLayer) {
    g_dpc.calls = 0;
    XboxDpc dpc;
    xbox_KeInitializeDpc(&dpc, record_dpc, &g_dpc);
    XboxTimer timer;
    xbox_KeInitializeTimerEx(&timer, 0);
    ASSERT_NE(timer.event, 0u);
    EXPECT_EQ(timer.inserted, 0);
    // Once, 20 ms from now, with the DPC.
    EXPECT_EQ(xbox_KeSetTimer(&timer, -200000, &dpc), 0);
    EXPECT_EQ(timer.inserted, 1);
    EXPECT_EQ(platform::wait_one(timer.event, 2000), platform::kWaitObject0);
    ASSERT_TRUE(vcpu_test::wait_for([] { return g_dpc.calls.load() == 1; }));
    EXPECT_EQ(g_dpc.dpc, &dpc);
    EXPECT_EQ(g_dpc.context, &g_dpc);
    ASSERT_TRUE(vcpu_test::wait_for([&] { return timer.inserted == 0; }));
    EXPECT_EQ(xbox_KeCancelTimer(&timer), 0);

    // Periodic without a DPC; cancelling answers that it was inserted and
    // stops it.
    EXPECT_EQ(xbox_KeSetTimerEx(&timer, -10000, 5, nullptr), 0);
    EXPECT_EQ(platform::wait_one(timer.event, 2000), platform::kWaitObject0);
    platform::event_reset(timer.event);
    EXPECT_EQ(platform::wait_one(timer.event, 2000), platform::kWaitObject0);
    EXPECT_EQ(xbox_KeCancelTimer(&timer), 1);
    EXPECT_EQ(timer.inserted, 0);
    platform::event_reset(timer.event);
    EXPECT_EQ(platform::wait_one(timer.event, 50), platform::kWaitTimeout);
    EXPECT_EQ(xbox_KeCancelTimer(nullptr), 0);

    // A queued DPC runs on the layer's thread with its arguments.
    EXPECT_EQ(xbox_KeInsertQueueDpc(&dpc, reinterpret_cast<void*>(0x42), nullptr), 1);
    ASSERT_TRUE(vcpu_test::wait_for([] { return g_dpc.calls.load() == 2; }));
    EXPECT_EQ(g_dpc.argument1, reinterpret_cast<void*>(0x42));
    XboxDpc empty{};
    EXPECT_EQ(xbox_KeInsertQueueDpc(&empty, nullptr, nullptr), 0);
    int seven = 7;
    EXPECT_EQ(xbox_KeSynchronizeExecution(nullptr, [](void* c) { return static_cast<uint8_t>(*static_cast<int*>(c)); },
                                          &seven),
              7);
    platform::handle_close(timer.event);
}

}  // namespace
