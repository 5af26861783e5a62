// Timers, DPCs and interrupts delivered by the kernel timer thread, driven
// through the first layer's exports with guest routines standing in as host
// functions. Waits are condition waits with generous time-outs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "guest/dispatch.h"
#include "guest/memory_layout.h"
#include "guest/translated.h"
#include "kernel/interrupts.h"
#include "kernel/irql.h"
#include "kernel/timers.h"
#include "kernel/waits.h"
#include "kernel_exports_fixture.h"
#include "platform/env.h"
#include "platform/sync.h"
#include "platform/time.h"
#include "support/xbe_builder.h"

using namespace guest;
using kernel_test::call_export;
using kernel_test::find_export;

namespace {

constexpr uint32_t kIsrAddress = 0x11100;
constexpr uint32_t kDpcAddress = 0x11200;
constexpr uint32_t kSyncAddress = 0x11300;
constexpr uint32_t kRecords = 0x300000;  // guest KTIMER / KDPC / KINTERRUPT records
constexpr auto kPatience = std::chrono::seconds(20);

using Clock = std::chrono::steady_clock;

struct IsrCall {
    uint32_t interrupt, context;
    uint8_t irql, mirrored_irql;
    uint64_t pass;
};
struct DpcCall {
    uint32_t dpc, context, argument1, argument2;
    uint8_t irql;
    Clock::time_point when;
};

std::mutex g_mutex;
std::vector<IsrCall> g_isr_calls;
std::vector<DpcCall> g_dpc_calls;
std::atomic<uint32_t> g_isr_result{1};
std::atomic<uint32_t> g_isr_lower_after{0};  // the ISR lowers its line on this call (0: never)
std::atomic<uint32_t> g_isr_line{0};

void FakeIsr() {
    GuestContext& c = ctx();
    IsrCall call{arg32(c, 1), arg32(c, 2), kernel_current_irql(), ld8(c.fs_base + kPcrIrqlOffset),
                 kernel_timer_thread_passes()};
    size_t n;
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        g_isr_calls.push_back(call);
        n = g_isr_calls.size();
    }
    if (g_isr_lower_after.load() != 0 && n >= g_isr_lower_after.load()) kernel_raise_irq(g_isr_line.load(), 0);
    c.eax = g_isr_result.load();
    ret(c, 8);
}

void FakeDpc() {
    GuestContext& c = ctx();
    DpcCall call{arg32(c, 1), arg32(c, 2), arg32(c, 3), arg32(c, 4), kernel_current_irql(), Clock::now()};
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        g_dpc_calls.push_back(call);
    }
    ret(c, 16);
}

void FakeSynchronize() {
    GuestContext& c = ctx();
    c.eax = arg32(c, 1) + 1;
    ret(c, 4);
}

size_t isr_count() {
    std::lock_guard<std::mutex> lk(g_mutex);
    return g_isr_calls.size();
}
size_t dpc_count() {
    std::lock_guard<std::mutex> lk(g_mutex);
    return g_dpc_calls.size();
}
std::vector<DpcCall> dpc_calls() {
    std::lock_guard<std::mutex> lk(g_mutex);
    return g_dpc_calls;
}
std::vector<IsrCall> isr_calls() {
    std::lock_guard<std::mutex> lk(g_mutex);
    return g_isr_calls;
}

bool wait_until(const std::function<bool()>& done) {
    const auto end = Clock::now() + kPatience;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits for the timer thread to finish n more passes.
bool wait_passes(uint64_t n) {
    const uint64_t target = kernel_timer_thread_passes() + n;
    return wait_until([&] { return kernel_timer_thread_passes() >= target; });
}

class TimerThreadTest : public testing_support::MemoryLayoutFixture {
protected:
    void SetUp() override {
        MemoryLayoutFixture::SetUp();
        testing_support::XbeBuilder b;
        b.add_section(".text", 0x11000, 0x1000, std::vector<uint8_t>(16, 0xC3),
                      testing_support::XbeBuilder::kExecutable);
        b.tls(std::vector<uint8_t>(16, 0), 16);  // the timer thread needs a TIB of its own
        ASSERT_EQ(init_layout(b.build()), 1);
        const GuestFunctionEntry rows[] = {
            {kIsrAddress, FakeIsr, "FakeIsr"},
            {kDpcAddress, FakeDpc, "FakeDpc"},
            {kSyncAddress, FakeSynchronize, "FakeSynchronize"},
        };
        guest_table_install(rows, 3);
        kernel_interrupts_reset_for_tests();
        kernel_irql_reset_for_tests();
        std::lock_guard<std::mutex> lk(g_mutex);
        g_isr_calls.clear();
        g_dpc_calls.clear();
        g_isr_result = 1;
        g_isr_lower_after = 0;
    }
    void TearDown() override {
        kernel_interrupts_reset_for_tests();  // before the guest memory goes
        platform::env_set("RECOMP_DPC_TRACE", nullptr);
        platform::env_set("RECOMP_VBLANK", nullptr);
        MemoryLayoutFixture::TearDown();
    }

    static kernel::KernelExport ex(const char* name) { return find_export(kernel::timer_exports(), name); }

    static uint32_t record(uint32_t i) { return kRecords + 0x40 * i; }

    static void init_dpc(uint32_t dpc, uint32_t context) {
        call_export(ex("KeInitializeDpc"), {dpc, kDpcAddress, context});
    }
    static uint32_t insert_dpc(uint32_t dpc, uint32_t a1 = 0, uint32_t a2 = 0) {
        return call_export(ex("KeInsertQueueDpc"), {dpc, a1, a2});
    }
    static uint32_t set_timer(uint32_t timer, int64_t due, uint32_t dpc, int32_t period = 0) {
        const uint64_t d = static_cast<uint64_t>(due);
        if (period == 0) return call_export(ex("KeSetTimer"), {timer, uint32_t(d), uint32_t(d >> 32), dpc});
        return call_export(ex("KeSetTimerEx"), {timer, uint32_t(d), uint32_t(d >> 32), uint32_t(period), dpc});
    }
    static void init_timer(uint32_t timer, uint32_t type = 0) { call_export(ex("KeInitializeTimerEx"), {timer, type}); }
    static uint32_t cancel_timer(uint32_t timer) { return call_export(ex("KeCancelTimer"), {timer}); }

    static void connect(uint32_t interrupt, uint32_t vector, uint32_t context) {
        call_export(ex("KeInitializeInterrupt"), {interrupt, kIsrAddress, context, vector, 0, 0, 0});
        testing::internal::CaptureStderr();
        EXPECT_EQ(call_export(ex("KeConnectInterrupt"), {interrupt}), 1u);
        testing::internal::GetCapturedStderr();
    }
};

constexpr int64_t kMs = 10000;  // 100 ns units per millisecond

TEST_F(TimerThreadTest, QueuedDpcsRunInOrderAtDispatchLevelWithTheirArguments) {
    for (uint32_t i = 0; i < 3; ++i) init_dpc(record(i), 0x100 + i);
    // The queue fills before the thread exists (inserting does not start it).
    EXPECT_EQ(insert_dpc(record(0), 0xA1, 0xA2), 1u);
    EXPECT_EQ(insert_dpc(record(0), 0xB1, 0xB2), 0u) << "a queued DPC is queued once only";
    EXPECT_EQ(insert_dpc(record(1), 0xC1, 0xC2), 1u);
    EXPECT_EQ(insert_dpc(record(2), 0xD1, 0xD2), 1u);
    EXPECT_EQ(ld8(record(0) + kDpcInserted), 1u);
    kernel_start_timer_thread();
    ASSERT_TRUE(wait_until([] { return dpc_count() >= 3; }));
    const auto calls = dpc_calls();
    ASSERT_EQ(calls.size(), 3u);
    const uint32_t args[3][2] = {{0xA1, 0xA2}, {0xC1, 0xC2}, {0xD1, 0xD2}};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(calls[i].dpc, record(i));
        EXPECT_EQ(calls[i].context, 0x100 + i);
        EXPECT_EQ(calls[i].argument1, args[i][0]);
        EXPECT_EQ(calls[i].argument2, args[i][1]);
        EXPECT_EQ(calls[i].irql, kDispatchLevel);
        EXPECT_EQ(ld8(record(i) + kDpcInserted), 0u);
        EXPECT_EQ(ld32(record(i) + kDpcSystemArgument1), args[i][0]);
        EXPECT_EQ(ld32(record(i) + kDpcSystemArgument2), args[i][1]);
    }
    EXPECT_EQ(kernel_irq_counters().dpcs_run, 3);
}

TEST_F(TimerThreadTest, RemovedDpcNeverRunsAndIsNotCounted) {
    for (uint32_t i = 0; i < 3; ++i) init_dpc(record(i), i);
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(insert_dpc(record(i)), 1u);
    EXPECT_EQ(call_export(ex("KeRemoveQueueDpc"), {record(1)}), 1u);
    EXPECT_EQ(call_export(ex("KeRemoveQueueDpc"), {record(1)}), 0u);
    EXPECT_EQ(call_export(ex("KeRemoveQueueDpc"), {0}), 0u);
    kernel_start_timer_thread();
    ASSERT_TRUE(wait_until([] { return dpc_count() >= 2; }));
    ASSERT_TRUE(wait_passes(2));
    const auto calls = dpc_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].dpc, record(0));
    EXPECT_EQ(calls[1].dpc, record(2));
    EXPECT_EQ(kernel_irq_counters().dpcs_run, 2);
}

TEST_F(TimerThreadTest, FullDpcQueueDropsTheSixtyFourthWithALine) {
    for (uint32_t i = 0; i < kDpcQueueEntries; ++i) init_dpc(record(i), i);
    for (uint32_t i = 0; i + 1 < kDpcQueueEntries; ++i) ASSERT_EQ(insert_dpc(record(i)), 1u) << i;
    testing::internal::CaptureStderr();
    EXPECT_EQ(insert_dpc(record(63)), 0u);
    const std::string out = testing::internal::GetCapturedStderr();
    char line[64];
    std::snprintf(line, sizeof line, "DPC queue full, dropping 0x%08X", record(63));
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(ld8(record(63) + kDpcInserted), 0u);
    kernel_start_timer_thread();
    ASSERT_TRUE(wait_until([] { return dpc_count() >= 63; }));
    const auto calls = dpc_calls();
    for (uint32_t i = 0; i < 63; ++i) EXPECT_EQ(calls[i].context, i);
    // The ring has room again.
    EXPECT_EQ(insert_dpc(record(63)), 1u);
    ASSERT_TRUE(wait_until([] { return dpc_count() >= 64; }));
}

TEST_F(TimerThreadTest, RelativeTimerFiresItsDpcOnceAfterItsDueTimeAndSignalsTheTimer) {
    const uint32_t timer = record(0), dpc = record(1);
    init_timer(timer, 0);
    EXPECT_EQ(ld8(timer + kDispatcherType), 8u);
    EXPECT_EQ(ld8(timer + kDispatcherSize), 40u);
    init_dpc(dpc, 0x77);
    const auto start = Clock::now();
    // Long enough that it cannot fire before the count below is read.
    EXPECT_EQ(set_timer(timer, -300 * kMs, dpc), 0u);
    EXPECT_EQ(kernel_timer_slots_used(), 1u);
    // A guest waiting on the timer object is released by the expiry.
    const int64_t timeout = -20'000 * kMs;
    st64(record(3), static_cast<uint64_t>(timeout));
    EXPECT_EQ(call_export(find_export(kernel::wait_exports(), "KeWaitForSingleObject"), {timer, 0, 0, 0, record(3)}),
              0u);
    ASSERT_TRUE(wait_until([] { return dpc_count() >= 1; }));
    const auto calls = dpc_calls();
    EXPECT_GE(calls[0].when - start, std::chrono::milliseconds(299));
    EXPECT_EQ(calls[0].dpc, dpc);
    EXPECT_EQ(calls[0].context, 0x77u);
    EXPECT_EQ(calls[0].argument1, 0u);
    EXPECT_EQ(calls[0].argument2, 0u);
    EXPECT_EQ(ld32(timer + kDispatcherSignalState), 1u);
    EXPECT_EQ(kernel_timer_slots_used(), 0u) << "a one-shot timer frees its slot";
    ASSERT_TRUE(wait_passes(3));
    EXPECT_EQ(dpc_count(), 1u);
}

TEST_F(TimerThreadTest, AbsoluteDueTimeIsDueAtOnce) {
    const uint32_t timer = record(0), dpc = record(1);
    init_timer(timer, 1);
    EXPECT_EQ(ld8(timer + kDispatcherType), 9u);
    init_dpc(dpc, 1);
    // An hour from now in system time: absolute times fire at the next pass.
    const int64_t due = static_cast<int64_t>(platform::system_time_1601()) + 3600LL * 1000 * kMs;
    EXPECT_EQ(set_timer(timer, due, dpc), 0u);
    ASSERT_TRUE(wait_until([] { return dpc_count() >= 1; }));
}

TEST_F(TimerThreadTest, SettingATimerTwiceReusesItsSlotAndCancelFreesIt) {
    const uint32_t timer = record(0), dpc = record(1);
    init_timer(timer);
    init_dpc(dpc, 0);
    EXPECT_EQ(set_timer(timer, -100'000 * kMs, dpc), 0u);
    EXPECT_EQ(set_timer(timer, -100'000 * kMs, dpc), 1u);
    EXPECT_EQ(kernel_timer_slots_used(), 1u);
    EXPECT_EQ(cancel_timer(timer), 1u);
    EXPECT_EQ(kernel_timer_slots_used(), 0u);
    EXPECT_EQ(cancel_timer(timer), 0u);
    EXPECT_EQ(ld8(timer + kDispatcherType), 8u) << "cancelling leaves the record alone";
}

TEST_F(TimerThreadTest, PeriodicTimerRepeatsAtItsPeriodUntilCancelled) {
    const uint32_t timer = record(0), dpc = record(1);
    init_timer(timer);
    init_dpc(dpc, 0);
    const auto start = Clock::now();
    EXPECT_EQ(set_timer(timer, -10 * kMs, dpc, 10), 0u);
    ASSERT_TRUE(wait_until([] { return dpc_count() >= 5; }));
    EXPECT_EQ(kernel_timer_slots_used(), 1u) << "a periodic timer keeps its slot";
    EXPECT_EQ(cancel_timer(timer), 1u);
    const size_t at_cancel = dpc_count();
    const auto calls = dpc_calls();
    // Expiry n is due 10 ms after expiry n - 1 was, so the fifth comes 50 ms
    // after the set at the earliest (less the tick count's last millisecond).
    for (size_t i = 0; i < 5; ++i)
        EXPECT_GE(calls[i].when - start, std::chrono::milliseconds(10 * (i + 1) - 1)) << i;
    // A one-shot marker timer proves that later passes have run.
    init_timer(record(2));
    init_dpc(record(3), 0xEE);
    set_timer(record(2), -1 * kMs, record(3));
    ASSERT_TRUE(wait_until([] {
        for (const DpcCall& c : dpc_calls())
            if (c.context == 0xEE) return true;
        return false;
    }));
    ASSERT_TRUE(wait_passes(2));
    // One expiry may have been under way while the cancel ran.
    EXPECT_LE(dpc_count(), at_cancel + 2);  // + the marker
}

TEST_F(TimerThreadTest, BusySlotTableGrowsInsteadOfDroppingTheTimer) {
    // 32 timers far in the future take every slot.
    for (uint32_t i = 0; i < kInitialTimerSlots; ++i) {
        init_timer(record(i));
        ASSERT_EQ(set_timer(record(i), -100'000 * kMs, 0), 0u);
    }
    EXPECT_EQ(kernel_timer_slots_used(), kInitialTimerSlots);
    const uint32_t timer = record(40), dpc = record(41);
    init_timer(timer);
    init_dpc(dpc, 0x33);
    testing::internal::CaptureStderr();
    // Due in a second, so it cannot fire (and free its slot) before the
    // count below is read, however slow the machine.
    EXPECT_EQ(set_timer(timer, -1000 * kMs, dpc), 0u);
    init_timer(record(42));
    EXPECT_EQ(set_timer(record(42), -100'000 * kMs, 0), 0u);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_GT(kernel_timer_slot_capacity(), kInitialTimerSlots);
    EXPECT_EQ(kernel_timer_slots_used(), kInitialTimerSlots + 2);
    size_t lines = 0;
    for (size_t p = out.find("timer slots busy"); p != std::string::npos; p = out.find("timer slots busy", p + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << out;
    // The 33rd timer really fires, and a guest waiting for it is released.
    ASSERT_TRUE(wait_until([] { return dpc_count() >= 1; }));
    EXPECT_EQ(dpc_calls()[0].context, 0x33u);
    EXPECT_TRUE(wait_until([&] { return ld32(timer + kDispatcherSignalState) == 1; }));
}

TEST_F(TimerThreadTest, AlwaysClaimingIsrIsCalledAtMostFourTimesAPass) {
    const uint32_t k = record(0);
    connect(k, 5, 0xC0DE);
    EXPECT_EQ(kernel_interrupt_object(5), k);
    kernel_raise_irq(5, 1);
    EXPECT_TRUE(kernel_timer_thread_started());
    ASSERT_TRUE(wait_until([] { return isr_count() >= 12; }));
    kernel_raise_irq(5, 0);
    const auto calls = isr_calls();
    std::map<uint64_t, int> per_pass;
    for (const IsrCall& c : calls) {
        ++per_pass[c.pass];
        EXPECT_EQ(c.interrupt, k);
        EXPECT_EQ(c.context, 0xC0DEu);
        EXPECT_EQ(c.irql, kDeviceIrql);
        EXPECT_EQ(c.mirrored_irql, kDeviceIrql) << "the level is mirrored into the thread's TIB";
    }
    for (const auto& [pass, n] : per_pass) EXPECT_LE(n, 4) << "pass " << pass;
    EXPECT_EQ(per_pass.begin()->second, 4);
    const KernelIrqCounters counters = kernel_irq_counters();
    EXPECT_EQ(counters.lines_raised, 1);
    EXPECT_GE(counters.isr_calls, 12);
    EXPECT_EQ(counters.isr_claims, counters.isr_calls);
}

TEST_F(TimerThreadTest, DecliningIsrIsCalledOnceAPass) {
    g_isr_result = 0;
    connect(record(0), 7, 0);
    kernel_raise_irq(7, 1);
    ASSERT_TRUE(wait_until([] { return isr_count() >= 3; }));
    kernel_raise_irq(7, 0);
    std::map<uint64_t, int> per_pass;
    for (const IsrCall& c : isr_calls()) ++per_pass[c.pass];
    for (const auto& [pass, n] : per_pass) EXPECT_EQ(n, 1) << "pass " << pass;
    EXPECT_EQ(kernel_irq_counters().isr_claims, 0);
}

TEST_F(TimerThreadTest, LineLoweredByItsDeviceStopsTheCalls) {
    g_isr_line = 9;
    g_isr_lower_after = 2;  // the device acknowledges on the second call
    connect(record(0), 9, 0);
    kernel_raise_irq(9, 1);
    ASSERT_TRUE(wait_until([] { return isr_count() >= 2; }));
    ASSERT_TRUE(wait_passes(3));
    EXPECT_EQ(isr_count(), 2u);
    EXPECT_EQ(kernel_irq_lines(), 0u);
}

TEST_F(TimerThreadTest, LinesAndVectorsOutOfRangeAreIgnored) {
    kernel_raise_irq(32, 1);
    kernel_raise_irq(100, 1);
    EXPECT_EQ(kernel_irq_lines(), 0u);
    EXPECT_EQ(kernel_irq_counters().lines_raised, 0);
    EXPECT_FALSE(kernel_timer_thread_started());
    EXPECT_EQ(kernel_interrupt_object(32), 0u);
    EXPECT_EQ(kernel_call_isr(3), -1) << "nothing connected";

    const uint32_t k = record(0);
    call_export(ex("KeInitializeInterrupt"), {k, kIsrAddress, 0, 40, 0, 0, 0});
    testing::internal::CaptureStderr();
    EXPECT_EQ(call_export(ex("KeConnectInterrupt"), {k}), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (uint32_t v = 0; v < kInterruptLines; ++v) EXPECT_EQ(kernel_interrupt_object(v), 0u);

    // Connected through the first layer, the record's connected byte stays 0:
    // disconnect answers 0 and the vector keeps the object.
    connect(record(1), 4, 0);
    EXPECT_EQ(call_export(ex("KeDisconnectInterrupt"), {record(1)}), 0u);
    EXPECT_EQ(kernel_interrupt_object(4), record(1));

    uint8_t level_out = 0;
    EXPECT_EQ(call_export(ex("HalGetInterruptVector"), {0x109, record(2)}), 0x109u);
    level_out = ld8(record(2));
    EXPECT_EQ(level_out, 0x09u);
}

TEST_F(TimerThreadTest, IsrRunsOnTheCallingThreadWithItsStackBalanced) {
    connect(record(0), 2, 0x55);
    GuestContext& c = ctx();
    const uint32_t esp = c.esp;
    EXPECT_EQ(kernel_call_isr(2), 1);
    EXPECT_EQ(c.esp, esp);
    EXPECT_EQ(kernel_current_irql(), 0u) << "the level is restored after the ISR";
    ASSERT_EQ(isr_count(), 1u);
    EXPECT_EQ(isr_calls()[0].irql, kDeviceIrql);
}

TEST_F(TimerThreadTest, SynchronizeExecutionReturnsTheRoutinesResult) {
    EXPECT_EQ(call_export(ex("KeSynchronizeExecution"), {0, kSyncAddress, 41}), 42u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(call_export(ex("KeSynchronizeExecution"), {0, 0x11F00, 41}), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("routine 0x00011F00 not in dispatch"), std::string::npos);
}

TEST_F(TimerThreadTest, DpcTraceStopsPrintingARoutineRunMoreThanTwentyTimesInARow) {
    platform::env_set("RECOMP_DPC_TRACE", "100");
    init_dpc(record(0), 0);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 30; ++i) kernel_run_dpc(record(0), static_cast<uint32_t>(i), 0);
    const std::string out = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t p = out.find("[DPC] "); p != std::string::npos; p = out.find("[DPC] ", p + 1)) ++lines;
    EXPECT_EQ(lines, 21u) << out;
    EXPECT_EQ(dpc_count(), 30u);
}

TEST_F(TimerThreadTest, SetEventHandleTakesOnlyHandlesOfTheTable) {
    const uint32_t out = record(0);
    ASSERT_EQ(call_export(find_export(kernel::handle_exports(), "NtCreateEvent"), {out, 0, 0, 0}), 0u);
    const uint32_t guest_handle = ld32(out);
    const platform::Handle host = kernel_handle_to_host(guest_handle);
    ASSERT_NE(host, 0u);
    EXPECT_EQ(platform::wait_one(host, 0), platform::kWaitTimeout);
    EXPECT_EQ(kernel_set_event_handle(guest_handle), 1);
    EXPECT_EQ(platform::wait_one(host, 0), platform::kWaitObject0);

    EXPECT_EQ(kernel_set_event_handle(kGuestHandleBase), 0) << "slot 0 is invalid";
    EXPECT_EQ(kernel_set_event_handle(kGuestHandleBase | kKernelHandleSlots), 0);
    EXPECT_EQ(kernel_set_event_handle(kGuestHandleBase | 0x3FFF), 0) << "a free slot";
    testing::internal::CaptureStderr();
    // A raw number is not taken for a host handle.
    EXPECT_EQ(kernel_set_event_handle(static_cast<uint32_t>(host)), 0);
    EXPECT_EQ(kernel_set_event_handle(0x1234), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(kernel_set_event_handle(0), 0);
}

TEST_F(TimerThreadTest, IrqStatusLineNamesCountersLinesAndTheVblankState) {
    connect(record(0), 1, 0);
    kernel_raise_irq(1, 1);
    ASSERT_TRUE(wait_until([] { return isr_count() >= 1; }));
    char buffer[256];
    kernel_format_irq_status(buffer, sizeof buffer, 0);
    std::string s = buffer;
    EXPECT_EQ(s.rfind("[KERNEL] irq raised 1, lines 00000002, isr calls ", 0), 0u) << s;
    EXPECT_NE(s.find("| vblank event state 4294967295"), std::string::npos) << s;
    kernel_raise_irq(1, 0);
    // The device pointer at record(1) names a device whose state word is 1.
    const uint32_t device = 0x310000;
    st32(record(1), device);
    st32(device + 0x1DC0, 1);
    kernel_format_irq_status(buffer, sizeof buffer, record(1));
    s = buffer;
    EXPECT_NE(s.find("lines 00000000"), std::string::npos) << s;
    EXPECT_NE(s.find("| vblank event state 1"), std::string::npos) << s;
    // A short buffer is cut, never overrun.
    char small[8];
    EXPECT_EQ(kernel_format_irq_status(small, sizeof small, 0), 7u);
    EXPECT_STREQ(small, "[KERNEL");
}

TEST_F(TimerThreadTest, SimulatedVblankSetsTheGpuPendingBitsAndCallsVectorThree) {
    constexpr uint32_t kCrtcIntr = 0xFD600100, kMasterIntr = 0xFD000100;
    ASSERT_TRUE(xbox_IsMappedDword(kCrtcIntr));
    st32(kCrtcIntr, 0);
    st32(kMasterIntr, 0);
    platform::env_set("RECOMP_VBLANK", "");
    connect(record(0), 3, 0x3);
    testing::internal::CaptureStderr();
    kernel_start_timer_thread();
    const bool called = wait_until([] { return isr_count() >= 4; });
    const std::string out = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(called);
    EXPECT_EQ(ld32(kCrtcIntr) & 1, 1u);
    EXPECT_EQ(ld32(kMasterIntr) & (1u << 24), 1u << 24);
    size_t lines = 0;
    for (size_t p = out.find("[NV2A] vblank -> ISR claimed it"); p != std::string::npos;
         p = out.find("[NV2A] vblank -> ISR claimed it", p + 1))
        ++lines;
    EXPECT_EQ(lines, 3u) << out;
    EXPECT_EQ(kernel_irq_lines(), 0u) << "the simulation raises no line";
}

TEST_F(TimerThreadTest, RaisedIrqlHoldsDeliveryBackForEightyDeferralsAtMost) {
    init_dpc(record(0), 0x80);
    ASSERT_EQ(insert_dpc(record(0)), 1u);
    const uint8_t old = kernel_raise_irql(kDispatchLevel);
    const auto start = Clock::now();
    kernel_start_timer_thread();
    // Each deferral waits at least 1 ms; after 80 in a row the thread goes
    // ahead although this thread is still raised.
    const bool ran = wait_until([] { return dpc_count() >= 1; });
    const auto elapsed = Clock::now() - start;
    kernel_lower_irql(old);
    ASSERT_TRUE(ran);
    EXPECT_GE(elapsed, std::chrono::milliseconds(80));
}

TEST_F(TimerThreadTest, UnmappedRecordsAreLeftAlone) {
    constexpr uint32_t kUnmapped = 0x7FFF0000;  // between RAM and the contiguous window
    testing::internal::CaptureStderr();
    call_export(ex("KeInitializeDpc"), {kUnmapped, kDpcAddress, 0});
    call_export(ex("KeInitializeInterrupt"), {kUnmapped, kIsrAddress, 0, 1, 0, 0, 0});
    call_export(ex("KeInitializeTimerEx"), {kUnmapped, 0});
    call_export(ex("KeInitializeTimerEx"), {0, 0});
    EXPECT_EQ(insert_dpc(kUnmapped), 0u);
    EXPECT_EQ(call_export(ex("KeRemoveQueueDpc"), {kUnmapped}), 0u);
    EXPECT_EQ(call_export(ex("KeConnectInterrupt"), {kUnmapped}), 1u);
    EXPECT_EQ(call_export(ex("KeDisconnectInterrupt"), {kUnmapped}), 0u);
    EXPECT_EQ(cancel_timer(kUnmapped), 0u);
    // (The buffer check reports each export once per process.)
    testing::internal::GetCapturedStderr();
    for (uint32_t v = 0; v < kInterruptLines; ++v) EXPECT_EQ(kernel_interrupt_object(v), 0u);
    EXPECT_FALSE(kernel_timer_thread_started());
}

}  // namespace
