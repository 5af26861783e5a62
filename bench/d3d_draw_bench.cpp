// The renderer's per-draw cost on the game thread: the draw-time copy of the
// library's state arrays (render and stage states, the 3 KB of vertex
// constants, nine matrices and the material), the viewport constants and the
// call into a back end that does nothing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "bench_layout.h"
#include "d3d/backend.h"
#include "d3d/draw.h"
#include "d3d/gpu_state.h"
#include "guest/context.h"
#include "guest/guest_heap.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"

namespace {

class NullBackend : public gpu::Backend {
public:
    void ReadDrawContext(const gpu::State&, gpu::DrawContext*) override {}
    void CaptureOverlays(gpu::OverlayCapture*) override {}
    void SetDrawContext(const gpu::DrawContext*) override {}
    void SetOverlays(const gpu::OverlayCapture*) override {}
    bool Init(uint32_t, uint32_t) override { return true; }
    void Clear(const gpu::State&, uint32_t, const gpu::Rect*, uint32_t, uint32_t, float, uint32_t) override {}
    void Draw(const gpu::State& s, uint32_t, uint32_t, uint32_t count, const uint16_t*) override {
        benchmark::DoNotOptimize(s.vs_constant[58][0]);
        draws += count != 0;
    }
    void CopyRects(const gpu::SurfaceWords*, const gpu::SurfaceWords*, uint32_t, const gpu::Rect*,
                   const gpu::Point*) override {}
    void EndFrame(const gpu::SurfaceWords*) override {}
    void Flush() override {}
    void SetGammaRamp(const uint8_t*) override {}
    void BeginVisibilityTest() override {}
    void EndVisibilityTest(uint32_t) override {}
    void BeginInterpolatedPicture(bool) override {}
    void InvalidatePictures() override {}
    void SetPresentTime(int64_t) override {}
    uint32_t SelectPicture(uint32_t n) override { return n; }
    uint32_t SetPicturesPerFrame(uint32_t n) override { return n; }
    void SetInterpolation(bool) override {}
    void PresentAt(int64_t) override {}
    void PresentRepeated(uint32_t, uint64_t) override {}

    uint64_t draws = 0;
};

using bench_support::quiet_layout;

void BM_D3dDrawStateRefresh(benchmark::State& state) {
    if (!quiet_layout()) {
        state.SkipWithError("guest memory layout could not be built");
        return;
    }
    // A device object with its matrices, and a few non-zero states.
    const uint32_t device = xbox_HeapAlloc(0x1000, 16);
    guest::st32(d3d::kDevicePointer, device);
    for (uint32_t k = 0; k < d3d::kLowRenderStateCount; ++k) {
        guest::st32(d3d::kRenderStateMethods + 4 * k, 0x300 + 4 * k);
        guest::st32(d3d::kRenderStatesLow + 4 * k, k);
    }
    auto backend = std::make_unique<NullBackend>();
    NullBackend* b = backend.get();
    d3d::d3d_backend = std::move(backend);
    d3d::d3d_state.reset();

    for (auto _ : state) d3d::d3d_draw(5, 0, 300, nullptr);

    state.counters["draws"] = static_cast<double>(b->draws);
    d3d::d3d_backend.reset();
    xbox_MemoryLayoutShutdown();
}
BENCHMARK(BM_D3dDrawStateRefresh);

}  // namespace
