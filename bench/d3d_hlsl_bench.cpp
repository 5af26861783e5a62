// The renderer hash over texture-sized blocks (the texture cache hashes every
// texture it meets) and over a 256-byte pipeline key (every draw).
// Targets: 64 KiB blocks at 4 GB/s or more; a 256-byte key in 30 ns or less.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "d3d/hlsl/hash.h"

namespace {

// Independent hashes, as the draw path makes them (each draw's key hash
// stands alone): the processor may overlap consecutive calls.
void BM_D3dHashBytes(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(data.data());
        benchmark::DoNotOptimize(d3d::d3d_hash_bytes(data.data(), size, d3d::kD3dHashSeed));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_D3dHashBytes)->Arg(256)->Arg(340)->Arg(64 * 1024);

// Chained hashes (each result seeds the next, as the key parts of one shader
// are chained): the latency of one call, which the fold chain bounds at
// about six cycles per 16-byte block.
void BM_D3dHashBytesChained(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    uint64_t seed = d3d::kD3dHashSeed;
    for (auto _ : state) {
        seed = d3d::d3d_hash_bytes(data.data(), size, seed);
        benchmark::DoNotOptimize(seed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_D3dHashBytesChained)->Arg(256)->Arg(64 * 1024);

}  // namespace
