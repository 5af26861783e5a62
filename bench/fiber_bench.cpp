// Fiber switch costs: the bare host context switch, and the game's full
// SwitchToFiber round trip (guest registers, slot lookup through the tag,
// current-fiber variable, host switch).
#include <benchmark/benchmark.h>

#include "guest/fiber_switch.h"
#include "guest/translated.h"
#include "platform/fiber.h"
#include "support/guest_memory.h"

namespace {

platform::Fiber* g_main;

void host_bounce(void*) {
    for (;;) platform::fiber_switch(g_main);
}

// One iteration: A -> B -> A (two switches). The per-switch figure is the
// "switch" counter.
void BM_HostFiberSwap(benchmark::State& state) {
    g_main = platform::fiber_convert_thread();
    platform::Fiber* b = platform::fiber_create(64 * 1024, host_bounce, nullptr);
    for (auto _ : state) platform::fiber_switch(b);
    state.counters["switch"] =
        benchmark::Counter(double(state.iterations()) * 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    platform::fiber_delete(b);
}
BENCHMARK(BM_HostFiberSwap);

constexpr uint32_t kTib = 0x4000, kTlsArray = 0x5000, kTlsData = 0x5100;
constexpr uint32_t kFiberA = 0x100000, kFiberB = 0x210000, kCaller = 0x401000;

void switch_to(uint32_t target) {
    guest::GuestContext& c = guest::ctx();
    guest::push32(c, target);
    guest::call_dispatch(c, guest::kSwitchToFiberAddress, kCaller);
}

void BounceStart() {
    for (;;) switch_to(kFiberA);
}

// One iteration: guest fiber A -> B -> A through the replaced SwitchToFiber.
void BM_GuestSwitchToFiber(benchmark::State& state) {
    testing_support::GuestMemory mem;
    const guest::GuestFunctionEntry table[] = {
        {guest::kFiberStartRoutineAddress, BounceStart, "BounceStart"},
        {guest::kSwitchToFiberAddress, guest::SwitchToFiber, "guest::SwitchToFiber"},
    };
    guest::guest_table_install(table, 2);
    guest::BuildFlatDispatch();
    guest::fiber_switch_reset_for_tests();
    guest::GuestContext& c = guest::ctx();
    c.fs_base = kTib;
    guest::st32(kTib + guest::kTibTlsArrayOffset, kTlsArray);
    guest::st32(guest::kFiberTlsIndexAddress, 0);
    guest::st32(kTlsArray, kTlsData);
    guest::st32(kTlsData + guest::kTlsCurrentFiberOffset, kFiberA);
    switch_to(kFiberB);  // first switch: names the slots, converts, starts B
    for (auto _ : state) switch_to(kFiberB);
    guest::fiber_switch_reset_for_tests();
    guest::FreeFlatDispatch();
    guest::guest_table_install(nullptr, 0);
}
BENCHMARK(BM_GuestSwitchToFiber);

}  // namespace
