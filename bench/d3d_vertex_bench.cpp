// Vertex data assembly at the start of every draw: a 3000-index draw on the
// direct path (the game's buffer bound where it lies, the draw's own indices
// bound, one pass for the smallest and largest index) and the same draw
// through the CPU path (every referenced vertex converted to float4s).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_layout.h"
#include "d3d/gpu_state.h"
#include "d3d/hlsl/vertex_data.h"
#include "guest/context.h"
#include "guest/guest_heap.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"

namespace {

constexpr uint32_t kVertices = 2000;
constexpr uint32_t kIndices = 3000;
constexpr uint32_t kStride = 24;

using bench_support::quiet_layout;

// A vertex buffer of kVertices 24-byte vertices (position, diffuse, one
// coordinate set) and 3000 indices of a triangle list over it.
struct Draw {
    std::unique_ptr<gpu::State> state = std::make_unique<gpu::State>();
    std::vector<uint16_t> indices;
};

Draw make_draw() {
    Draw d;
    const uint32_t data = xbox_ContigAlloc(kVertices * kStride, 4096);
    for (uint32_t v = 0; v < kVertices; ++v) {
        const float p[3] = {float(v), 1.0f, 2.0f};
        guest::copy_in(data + v * kStride, p, 12);
        guest::st32(data + v * kStride + 12, 0xFF808080u);
        const float t[2] = {0.25f, 0.75f};
        guest::copy_in(data + v * kStride + 16, t, 8);
    }
    const uint32_t object = xbox_HeapAlloc(20, 16);
    guest::st32(object, 0x00000001);
    guest::st32(object + 4, data & 0x7FFFFFFF);
    d.state->stream[0] = {object, kStride};
    d.state->vertex_shader_handle = 0x2 | 0x40 | 0x100;
    d.indices.resize(kIndices);
    for (uint32_t k = 0; k < kIndices; ++k) d.indices[k] = static_cast<uint16_t>((k * 7) % kVertices);
    return d;
}

void run(benchmark::State& state, bool cpu_path) {
    if (!quiet_layout()) {
        state.SkipWithError("guest memory layout could not be built");
        return;
    }
    Draw d = make_draw();
    if (cpu_path) {
        // A SHORT2 element at an offset the fetch cannot take: converted.
        auto vs = std::make_shared<gpu::VertexShader>();
        vs->handle = 0x1001;
        vs->input[0] = gpu::VertexInput{0, 0, 0x32};
        vs->input[3] = gpu::VertexInput{0, 12, 0x40};
        vs->input[9] = gpu::VertexInput{0, 18, 0x25};
        d.state->vertex_shader = vs;
        d.state->vertex_shader_handle = 0x1001;
    }
    d3d::DrawVertexData out;
    std::fflush(stderr);
    FILE* quiet = std::freopen("/dev/null", "w", stderr);  // the CPU path's log line
    (void)quiet;
    bool ok = true;
    for (auto _ : state) {
        ok &= d3d::d3d_assemble_vertices(*d.state, 5, 0, kIndices, d.indices.data(), out);
        benchmark::DoNotOptimize(out.index_count);
    }
    if (!ok) state.SkipWithError("the draw was not assembled");
    state.SetItemsProcessed(int64_t(state.iterations()) * kIndices);
    // Seconds per (index x 1e-9): nanoseconds per index.
    state.counters["ns_per_index"] = benchmark::Counter(
        double(kIndices) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    xbox_MemoryLayoutShutdown();
}

void BM_D3dAssembleVertices(benchmark::State& state) { run(state, state.range(0) != 0); }
BENCHMARK(BM_D3dAssembleVertices)->Arg(0)->Arg(1)->ArgName("cpu_path");

}  // namespace
