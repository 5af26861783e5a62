// The guest memory layout's costs: a whole init (image load, windows,
// apertures, mirrors), the guest heap with many live blocks, a write to a
// trapped page (fault, single step, page closed again), and plain guest memory
// traffic through the typed accessors next to the same copy done by the host.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "guest/context.h"
#include "guest/guest_heap.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "platform/env.h"
#include "support/guest_memory.h"
#include "support/xbe_builder.h"

using testing_support::XbeBuilder;
using namespace guest;

namespace {

std::vector<uint8_t> synthetic_image() {
    XbeBuilder b;
    b.add_section(".text", 0x11000, 0x40000, std::vector<uint8_t>(0x40000, 0x90), XbeBuilder::kExecutable);
    b.add_section(".data", 0x60000, 0x20000, std::vector<uint8_t>(0x8000, 0x11));
    b.add_section(".bss", 0x80000, 0x100000, {});
    std::vector<uint32_t> ordinals;
    for (uint32_t i = 1; i <= 150; ++i) ordinals.push_back(i);
    b.kernel_imports(ordinals);
    b.tls(std::vector<uint8_t>(32, 1), 64);
    return b.build();
}

// The layout logs every step; the figures are about the work, not the log.
// The reports go to standard output, so standard error is dropped for the rest
// of the run.
struct QuietStderr {
    QuietStderr() {
        static const bool quiet = [] {
            std::fflush(stderr);
            return std::freopen("/dev/null", "w", stderr) != nullptr;
        }();
        (void)quiet;
    }
};

bool init(const std::vector<uint8_t>& image) {
    ctx() = kContextTemplate;
    return xbox_MemoryLayoutInit(image.data(), image.size()) == 1;
}

void BM_MemoryLayoutInit(benchmark::State& state) {
    QuietStderr quiet;
    std::vector<uint8_t> image = synthetic_image();
    for (auto _ : state) {
        if (!init(image)) {
            state.SkipWithError("init failed");
            break;
        }
        state.PauseTiming();
        xbox_MemoryLayoutShutdown();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MemoryLayoutInit)->Unit(benchmark::kMicrosecond);

void BM_HeapAllocFree(benchmark::State& state) {
    QuietStderr quiet;
    std::vector<uint8_t> image = synthetic_image();
    if (!init(image)) {
        state.SkipWithError("init failed");
        return;
    }
    constexpr int kLive = 10000;
    std::vector<uint32_t> blocks(kLive), sizes(kLive);
    for (int i = 0; i < kLive; ++i) {
        sizes[i] = 16 + (i * 37) % 512;
        blocks[i] = xbox_HeapAlloc(sizes[i], 16);
    }
    size_t i = 0;
    for (auto _ : state) {
        size_t k = (i * 7919) % kLive;  // spread over the whole list
        xbox_HeapFree(blocks[k]);
        blocks[k] = xbox_HeapAlloc(sizes[k], 16);
        benchmark::DoNotOptimize(blocks[k]);
        ++i;
    }
    state.counters["records"] = guest_heap_record_count();
    xbox_MemoryLayoutShutdown();
}
BENCHMARK(BM_HeapAllocFree);

void BM_TrappedWrite(benchmark::State& state) {
    QuietStderr quiet;
    platform::env_set("RECOMP_AC97_READY", "1");
    std::vector<uint8_t> image = synthetic_image();
    if (!init(image)) {
        state.SkipWithError("init failed");
        return;
    }
    uint8_t v = 0;
    for (auto _ : state) {
        st8(0xFEC00200, ++v);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    if (ld8(0xFEC00200) != v) state.SkipWithError("the trapped write did not land");
    xbox_MemoryLayoutShutdown();
    platform::env_set("RECOMP_AC97_READY", nullptr);
}
BENCHMARK(BM_TrappedWrite)->Unit(benchmark::kMicrosecond);

constexpr uint32_t kCopyBytes = 64 * 1024;

// A word-by-word copy as translated code does it: every word is a guest load
// followed by a guest store, at guest addresses that wrap in 32 bits (which
// keeps the compiler from turning the loop into a vector copy). Unrolled four
// times, as the compiler unrolls the game's own short copy loops, so that the
// figure is the cost of the accesses rather than of the loop's branch; out of
// line and on its own cache line so that its code can be read on its own and
// does not move with unrelated changes.
__attribute__((noinline, aligned(64))) void guest_copy_words(uint32_t dst, uint32_t src, uint32_t n) {
#pragma GCC unroll 4
    for (uint32_t i = 0; i < n; i += 4) st32(dst + i, ld32(src + i));
}

void BM_GuestCopy64K(benchmark::State& state) {
    testing_support::GuestMemory memory;
    uint32_t src = 0x100000, dst = 0x200000, n = kCopyBytes;
    for (uint32_t i = 0; i < kCopyBytes; i += 4) st32(src + i, i * 2654435761u);
    for (auto _ : state) {
        benchmark::DoNotOptimize(src);
        benchmark::DoNotOptimize(dst);
        benchmark::DoNotOptimize(n);
        guest_copy_words(dst, src, n);
        benchmark::ClobberMemory();
    }
    if (std::memcmp(host_ptr(dst), host_ptr(src), kCopyBytes) != 0) state.SkipWithError("the copy differs");
    state.SetBytesProcessed(int64_t(state.iterations()) * kCopyBytes);
}
BENCHMARK(BM_GuestCopy64K);

// The same 64 KiB copied by the host's memcpy between two host buffers: the
// figure BM_GuestCopy64K is measured against. Both buffers start on a page,
// as the guest copy's source and destination do (the distance between the two
// modulo the page size changes how fast a copy runs).
void BM_HostMemcpy64K(benchmark::State& state) {
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t[], Free> src(static_cast<uint8_t*>(std::aligned_alloc(4096, kCopyBytes)));
    std::unique_ptr<uint8_t[], Free> dst(static_cast<uint8_t*>(std::aligned_alloc(4096, kCopyBytes)));
    if (!src || !dst) {
        state.SkipWithError("no memory");
        return;
    }
    for (uint32_t i = 0; i < kCopyBytes; ++i) src[i] = static_cast<uint8_t>(i * 131u);
    for (auto _ : state) {
        uint8_t* d = dst.get();
        const uint8_t* s = src.get();
        benchmark::DoNotOptimize(d);
        benchmark::DoNotOptimize(s);
        std::memcpy(d, s, kCopyBytes);
        benchmark::ClobberMemory();
    }
    if (std::memcmp(dst.get(), src.get(), kCopyBytes) != 0) state.SkipWithError("the copy differs");
    state.SetBytesProcessed(int64_t(state.iterations()) * kCopyBytes);
}
BENCHMARK(BM_HostMemcpy64K);

}  // namespace
