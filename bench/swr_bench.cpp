// The headless software renderer's draw and raster costs: the flat fill of
// screen-space triangles, the full program-path pipeline (two combiner stages
// over a bilinear texture) on one thread and split over twelve, the
// transform-program interpreter per vertex, and a 640 x 480 frame drawn twice
// over.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_layout.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "nv2a/pb_exec.h"
#include "nv2a/sw_draw.h"
#include "nv2a/sw_raster.h"
#include "nv2a/sw_texture.h"
#include "nv2a/vsh_microcode.h"
#include "platform/env.h"

namespace {

constexpr uint32_t kSurface = 0x04000000;  // physical, in the contiguous window
constexpr uint32_t kTexture = 0x00200000;  // guest address of a 256 x 256 texture

// The guest memory layout, built once for the whole run.
using bench_support::layout_once;

void set_threads(uint32_t n) {
    platform::env_set("RECOMP_RASTER_THREADS", std::to_string(n).c_str());
    swr_Reset();
}

// A width x height A8R8G8B8 surface, no blending, every channel on.
void surface(uint32_t width, uint32_t height) {
    pbexec_Reset();
    swr_Reset();
    PbExecState& st = pbexec_State();
    st.surface.format = 8;  // A8R8G8B8
    st.surface.pitch = static_cast<uint16_t>(width * 4);
    st.surface.clip_width = static_cast<uint16_t>(width);
    st.surface.clip_height = static_cast<uint16_t>(height);
    st.surface.colour_offset = kSurface;
    st.raster.colour_mask = 0x01010101;
}

// Stage 0: a swizzled 256 x 256 A8R8G8B8 texture, bilinear, wrapping; two
// combiner stages (diffuse x texture, then x constant + specular) and the
// final combiner.
void textured_combiners() {
    std::mt19937 rng(7);
    for (uint32_t i = 0; i < 256 * 256 * 4; i += 4) guest::st32(kTexture + i, rng());
    PbExecState& st = pbexec_State();
    PbTextureStage& s = st.stages[0];
    s.address = kTexture;
    s.format = 0x06;
    s.width = s.height = 256;
    s.address_u = s.address_v = 1;
    s.filter = 0x02020000;
    s.valid = true;
    uint32_t* w = st.combiner.w;
    w[PbCombinerState::kControl] = 2;
    w[PbCombinerState::kControlWritten] = 1;
    w[PbCombinerState::kShaderProgram] = 1;  // stage 0: 2D texture
    w[PbCombinerState::kConstant0] = 0x80402010;
    w[PbCombinerState::kColourIn] = 0x04080000;
    w[PbCombinerState::kColourOut] = 0xC0;
    w[PbCombinerState::kAlphaIn] = 0x14180000;
    w[PbCombinerState::kAlphaOut] = 0xC0;
    w[PbCombinerState::kColourIn + 1] = 0x0C012005;
    w[PbCombinerState::kColourOut + 1] = 0xC00;
    w[PbCombinerState::kFinal0] = 0x0004000C;
    w[PbCombinerState::kFinal0 + 1] = 0x00001C00;
}

TransformedVertex vertex(float x, float y, float z, float w, float u, float v) {
    TransformedVertex t{};
    t.position = {x, y, z, w};
    t.diffuse = {0.8f, 0.6f, 0.4f, 1.0f};
    t.specular = {0.1f, 0.1f, 0.1f, 0.0f};
    t.texcoord[0] = {u, v, 0, 1};
    for (int k = 1; k < 4; ++k) t.texcoord[k] = {0, 0, 0, 1};
    return t;
}

// A quad of size x size pixels at (x, y) as two program-path triangles.
void program_quad(float x, float y, float size, float z) {
    const TransformedVertex a = vertex(x, y, z, 1, 0, 0), b = vertex(x + size, y, z, 1.5f, 1, 0);
    const TransformedVertex c = vertex(x + size, y + size, z, 2, 1, 1), d = vertex(x, y + size, z, 1.2f, 0, 1);
    swr_ClipTriangle(a, b, c);
    swr_ClipTriangle(a, c, d);
}

uint64_t pixels_written() {
    swr_FlushPixelTally();
    return pbexec_State().stats.pixels_written;
}

void BM_SwrFlatFill(benchmark::State& state) {
    if (!layout_once()) return state.SkipWithError("no guest memory layout");
    surface(512, 512);
    const float a[3][2] = {{0, 0}, {512, 0}, {0, 512}};
    const float b[3][2] = {{512, 0}, {512, 512}, {0, 512}};
    uint32_t colour = 0xFF102030;
    const uint64_t before = pixels_written();
    for (auto _ : state) {
        swr_FillTriangleScreen(a, colour, nullptr);
        swr_FillTriangleScreen(b, colour + 1, nullptr);
        colour += 0x010101;
    }
    state.SetItemsProcessed(static_cast<int64_t>(pixels_written() - before));
    state.SetLabel("items = pixels");
}
BENCHMARK(BM_SwrFlatFill);

void BM_SwrProgramPath(benchmark::State& state) {
    if (!layout_once()) return state.SkipWithError("no guest memory layout");
    set_threads(1);
    surface(512, 512);
    textured_combiners();
    const uint64_t before = pixels_written();
    for (auto _ : state) program_quad(0, 0, 512, 0.5f);
    state.SetItemsProcessed(static_cast<int64_t>(pixels_written() - before));
    state.SetLabel("one thread, items = pixels");
}
BENCHMARK(BM_SwrProgramPath);

// The same work on one thread and on twelve, timed in the same run: triangles
// of about 32000 pixels (256 x 256 quads), which the rasteriser splits.
void BM_SwrProgramPathThreads(benchmark::State& state) {
    if (!layout_once()) return state.SkipWithError("no guest memory layout");
    surface(1024, 1024);
    textured_combiners();
    double seconds[2] = {};
    uint64_t pixels[2] = {};
    const uint32_t counts[2] = {1, 12};
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            set_threads(counts[k]);
            const uint64_t p0 = pixels_written();
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < 16; ++i)
                program_quad(static_cast<float>((i % 4) * 256), static_cast<float>((i / 4) * 256), 256, 0.5f);
            seconds[k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            pixels[k] += pixels_written() - p0;
        }
    }
    state.counters["px_per_s_1"] = static_cast<double>(pixels[0]) / seconds[0];
    state.counters["px_per_s_12"] = static_cast<double>(pixels[1]) / seconds[1];
    state.counters["ratio_12_to_1"] = (static_cast<double>(pixels[1]) / seconds[1]) /
                                      (static_cast<double>(pixels[0]) / seconds[0]);
    set_threads(1);
}
BENCHMARK(BM_SwrProgramPathThreads)->Unit(benchmark::kMillisecond);

// Twenty instructions: a matrix transform of v0 by c0..c3, a perspective
// divide, viewport scale and offset, colour, fog and two texture sets.
void BM_SwvshRun(benchmark::State& state) {
    using namespace vsh;
    static uint32_t program[kProgramSlots][4];
    static uint32_t constants[kConstantSlots][4];
    std::memset(program, 0, sizeof program);
    for (uint32_t s = 0; s < kConstantSlots; ++s)
        for (uint32_t k = 0; k < 4; ++k) {
            const float f = 0.25f * static_cast<float>(s % 7 + k + 1);
            std::memcpy(&constants[s][k], &f, 4);
        }
    auto ins = [&](uint32_t slot, uint32_t mac, uint32_t ilu, uint32_t a_source, uint32_t a_index, uint32_t c_index,
                   uint32_t temp, uint32_t out, uint32_t out_mask) {
        uint32_t* w = program[slot];
        vsh_set_field(w, kFieldMac, mac);
        vsh_set_field(w, kFieldIlu, ilu);
        vsh_set_field(w, kFieldASource, a_source);
        vsh_set_field(w, kFieldATemp, a_index);
        vsh_set_field(w, kFieldInput, a_index);
        vsh_set_field(w, kFieldBSource, kSourceConst);
        vsh_set_field(w, kFieldCSource, kSourceTemp);
        vsh_set_field(w, kFieldCTempLow, 1);
        vsh_set_field(w, kFieldConst, c_index);
        for (uint32_t i = 0; i < 4; ++i) {
            vsh_set_field(w, Field(kFieldASwzX - i), i);
            vsh_set_field(w, Field(kFieldBSwzX - i), i);
            vsh_set_field(w, Field(kFieldCSwzX - i), i);
        }
        vsh_set_field(w, kFieldTemp, temp);
        vsh_set_field(w, kFieldMacMask, 0xF);
        if (ilu) vsh_set_field(w, kFieldIluMask, 0xF);
        vsh_set_field(w, kFieldOutIndex, out);
        vsh_set_field(w, kFieldOutIsReg, 1);
        vsh_set_field(w, kFieldOutMask, out_mask);
    };
    for (uint32_t r = 0; r < 4; ++r) ins(r, kMacDp4, kIluNop, kSourceInput, 0, r, 2 + r, 0, 0);  // R2..R5 = M v0
    ins(4, kMacMov, kIluRcp, kSourceTemp, 5, 0, 6, 0, 0);       // R1 = 1 / R1.x (w from the last row)
    ins(5, kMacMul, kIluNop, kSourceTemp, 2, 58, 7, 0, 0);      // scale
    ins(6, kMacAdd, kIluNop, kSourceTemp, 7, 59, 8, 0, 0xF);    // + offset -> o0
    ins(7, kMacDp3, kIluRsq, kSourceInput, 2, 8, 9, 0, 0);      // normal length
    ins(8, kMacMul, kIluNop, kSourceInput, 2, 9, 10, 0, 0);
    ins(9, kMacDp3, kIluNop, kSourceTemp, 10, 10, 11, 0, 0);    // N . L
    ins(10, kMacMax, kIluLit, kSourceTemp, 11, 11, 0, 0, 0);
    ins(11, kMacMad, kIluNop, kSourceTemp, 0, 12, 3, 3, 0xF);   // diffuse -> o3
    ins(12, kMacMul, kIluNop, kSourceTemp, 0, 13, 4, 4, 0xF);   // specular -> o4
    ins(13, kMacDp4, kIluNop, kSourceInput, 0, 14, 5, 5, 0x8);  // fog -> o5.x
    ins(14, kMacMov, kIluNop, kSourceInput, 9, 0, 6, 9, 0xF);   // texture 0 -> o9
    ins(15, kMacMul, kIluNop, kSourceInput, 9, 15, 7, 0, 0);
    ins(16, kMacAdd, kIluNop, kSourceTemp, 7, 16, 8, 10, 0xF);  // texture 1 -> o10
    ins(17, kMacMin, kIluExp, kSourceTemp, 8, 17, 9, 0, 0);
    ins(18, kMacSge, kIluLog, kSourceTemp, 9, 18, 10, 0, 0);
    ins(19, kMacMov, kIluNop, kSourceTemp, 10, 0, 11, 11, 0xF);
    vsh_set_field(program[19], kFieldFinal, 1);
    float inputs[16][4] = {};
    for (int a = 0; a < 16; ++a) inputs[a][0] = 0.5f + a, inputs[a][1] = -1.0f, inputs[a][2] = 2.0f, inputs[a][3] = 1;
    TransformedVertex out{};
    for (auto _ : state) {
        const bool ok = swvsh_RunProgram(program, 0, constants, false, inputs, &out);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out);
        inputs[0][0] += 0.001f;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetLabel("items = vertices");
}
BENCHMARK(BM_SwvshRun);

// One 640 x 480 frame: two full-screen layers of textured, combined,
// depth-tested quads (2x overdraw), on the default raster threads.
void BM_SwrFrame640(benchmark::State& state) {
    if (!layout_once()) return state.SkipWithError("no guest memory layout");
    platform::env_set("RECOMP_RASTER_THREADS", nullptr);
    swr_Reset();
    surface(640, 480);
    textured_combiners();
    PbExecState& st = pbexec_State();
    st.surface.zeta_offset = 0x00100000;
    st.raster.depth_test = 1;
    st.raster.depth_func = 0x0203;
    st.raster.depth_write = 1;
    for (auto _ : state) {
        float* depth = pbexec_DepthBuffer();
        if (depth) std::fill(depth, depth + kPbDepthSide * kPbDepthSide, 1.0f);
        for (int layer = 0; layer < 2; ++layer) {
            const float z = layer == 0 ? 0.75f : 0.25f;
            for (int ty = 0; ty < 480; ty += 160)
                for (int tx = 0; tx < 640; tx += 160)
                    program_quad(static_cast<float>(tx), static_cast<float>(ty), 160, z);
        }
    }
    state.counters["threads"] = swr_RasterThreadCount();
    state.SetLabel("time = one frame");
}
BENCHMARK(BM_SwrFrame640)->Unit(benchmark::kMillisecond);

}  // namespace
