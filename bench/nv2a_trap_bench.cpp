// The GPU model's costs on the CPU side: a register load of translated code
// through the trapped aperture (fault, decode, register model, resume), the
// same read called directly, the first write to a watched page of guest RAM
// (fault, mark, open), and the test of a clean, already watched megabyte.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "guest/context.h"
#include "guest/layout_addresses.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "nv2a/device.h"
#include "nv2a/dirty.h"
#include "nv2a/register_trap.h"
#include "support/xbe_builder.h"

using testing_support::XbeBuilder;

namespace {

constexpr uint32_t kPcrtcIntr = 0x600100;

void no_op() {}

// One layout for the run, with the aperture served and RAM tracked; the log
// lines go to /dev/null so the figures stay readable.
bool set_up() {
    static const bool ok = [] {
        std::fflush(stderr);
        if (!std::freopen("/dev/null", "w", stderr)) return false;
        memory_layout_hooks().start_headless = no_op;
        memory_layout_hooks().stop_headless = no_op;
        XbeBuilder b;
        b.add_section(".text", 0x11000, 0x1000, std::vector<uint8_t>(0x1000, 0xCC), XbeBuilder::kExecutable);
        const std::vector<uint8_t> image = b.build();
        guest::ctx() = guest::kContextTemplate;
        if (xbox_MemoryLayoutInit(image.data(), image.size()) != 1) return false;
        const XboxMemoryLayout& l = xbox_Layout();
        Nv2aDeviceSetup setup;
        setup.ram = l.contiguous;
        setup.ramin = l.nv2a + kNv2aPraminOffset;
        nv2a_device_reset(&nv2a_device, setup);
        if (!nv2a_register_trap_install(l.nv2a)) return false;
        nv2a_dirty_init(l.contiguous, guest::kContiguousSize, l.tiled, guest::kContiguousSize);
        return nv2a_dirty_enabled();
    }();
    return ok;
}

// A register load as translated code makes it: a plain 32-bit load that faults.
__attribute__((noinline)) uint32_t guest_load(uint32_t a) {
    return *reinterpret_cast<volatile uint32_t*>(guest::host_ptr(a));
}

void BM_Nv2aTrappedLoad(benchmark::State& state) {
    if (!set_up()) return state.SkipWithError("no layout");
    // Alternating registers: a repeated read of one register would yield and
    // nap by the polling rule (this thread is outside the virtual CPU, so it
    // would not, but the figure is meant without it).
    uint32_t sum = 0, i = 0;
    for (auto _ : state) sum += guest_load(guest::kNv2aBase + kPcrtcIntr + 0x40 * (++i & 1));
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_Nv2aTrappedLoad);

void BM_Nv2aMmioRead(benchmark::State& state) {
    if (!set_up()) return state.SkipWithError("no layout");
    uint64_t sum = 0, i = 0;
    for (auto _ : state) sum += nv2a_mmio_read(kPcrtcIntr + 0x40 * (++i & 1), 4);
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_Nv2aMmioRead);

// A clock that moves a second at every look, so the hot-page release runs at
// every 1024th test and no page of the rotation below becomes hot.
uint64_t fast_clock_ms() {
    static uint64_t ms = 0;
    return ms += 1000;
}

// Each iteration watches one page again (not timed) and writes it: the timed
// write faults, marks the page and opens it.
void BM_DirtyFirstWriteFault(benchmark::State& state) {
    if (!set_up()) return state.SkipWithError("no layout");
    nv2a_dirty_set_clock(fast_clock_ms);
    constexpr uint32_t kFirst = 0x2000000, kPages = 256;
    uint32_t page = 0;
    for (auto _ : state) {
        const uint32_t a = kFirst + (page++ % kPages) * kDirtyPageSize;
        nv2a_test_and_clear_dirty(a, kDirtyPageSize, kDirtyClientTexture);
        auto* p = reinterpret_cast<volatile uint32_t*>(guest::host_ptr(guest::kContiguousBase + a));
        const auto t0 = std::chrono::steady_clock::now();
        *p = page;
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    nv2a_dirty_set_clock(nullptr);
}
BENCHMARK(BM_DirtyFirstWriteFault)->UseManualTime();

void BM_DirtyTestClean1MB(benchmark::State& state) {
    if (!set_up()) return state.SkipWithError("no layout");
    constexpr uint32_t kRange = 0x3000000, kBytes = 1 << 20;
    nv2a_test_and_clear_dirty(kRange, kBytes, kDirtyClientTexture);  // watched, bits taken
    bool any = false;
    for (auto _ : state) any |= nv2a_test_and_clear_dirty(kRange, kBytes, kDirtyClientTexture);
    benchmark::DoNotOptimize(any);
    if (any) state.SkipWithError("the clean range reported a write");
}
BENCHMARK(BM_DirtyTestClean1MB);

}  // namespace
