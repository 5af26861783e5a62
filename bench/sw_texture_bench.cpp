// Per-pixel costs of the headless software renderer's texturing: bilinear
// samples of an A8R8G8B8 and a DXT1 texture in guest memory, and two
// register-combiner stages with a final combiner, each through the per-sample
// entries and through a pixel program prepared once (as a triangle does).
// Items are pixels.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_layout.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "nv2a/pb_exec.h"
#include "nv2a/sw_texture.h"

namespace {

constexpr uint32_t kTex = 0x00200000;

// The guest memory layout, built once for the whole run.
using bench_support::layout_once;

PbTextureStage texture(uint32_t format, uint32_t size) {
    std::mt19937 rng(1);
    const uint32_t bytes = format == 0x0C ? size * size / 2 : size * size * 4;
    for (uint32_t i = 0; i < bytes; i += 4) guest::st32(kTex + i, rng());
    PbTextureStage s;
    s.address = kTex;
    s.format = uint8_t(format);
    s.width = size;
    s.height = size;
    s.address_u = s.address_v = 1;
    s.filter = 0x02020000;  // bilinear
    s.valid = true;
    return s;
}

// Sample positions crossing the texture in small steps, as a span of pixels does.
void sample_loop(benchmark::State& state, const PbTextureStage& s) {
    float u = 0.013f, v = 0.37f;
    SwFloat4 out{};
    for (auto _ : state) {
        swr_SampleStage(s, 0, u, v, &out);
        benchmark::DoNotOptimize(out);
        u += 1.0f / 611.0f;
        if (u > 1.0f) u -= 1.0f, v += 1.0f / 97.0f;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_SwrSampleBilinearArgb(benchmark::State& state) {
    if (!layout_once()) return state.SkipWithError("no guest memory layout");
    sample_loop(state, texture(0x06, 256));
}
BENCHMARK(BM_SwrSampleBilinearArgb);

void BM_SwrSampleBilinearDxt1(benchmark::State& state) {
    if (!layout_once()) return state.SkipWithError("no guest memory layout");
    sample_loop(state, texture(0x0C, 256));
}
BENCHMARK(BM_SwrSampleBilinearDxt1);

// The same samples through a prepared program (stage 0 in 2D mode).
void prepared_sample_loop(benchmark::State& state, const PbTextureStage& s) {
    PbTextureStage stages[4] = {s, {}, {}, {}};
    PbCombinerState cs;
    cs.w[PbCombinerState::kShaderProgram] = 1;
    const SwPixelProgram* program = swr_PreparePixelProgramOn(stages, cs);
    SwCombinerBatch batch;
    swr_BeginBatch(*program, &batch);
    SwFloat4 coords[4] = {{0.013f, 0.37f, 0, 1}, {}, {}, {}};
    for (auto _ : state) {
        swr_ShadeTextures(*program, coords, &batch, 0);
        benchmark::DoNotOptimize(batch.textures[0][0][0]);
        coords[0].x += 1.0f / 611.0f;
        if (coords[0].x > 1.0f) coords[0].x -= 1.0f, coords[0].y += 1.0f / 97.0f;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_SwrPreparedBilinearArgb(benchmark::State& state) {
    if (!layout_once()) return state.SkipWithError("no guest memory layout");
    prepared_sample_loop(state, texture(0x06, 256));
}
BENCHMARK(BM_SwrPreparedBilinearArgb);

void BM_SwrPreparedBilinearDxt1(benchmark::State& state) {
    if (!layout_once()) return state.SkipWithError("no guest memory layout");
    prepared_sample_loop(state, texture(0x0C, 256));
}
BENCHMARK(BM_SwrPreparedBilinearDxt1);

void BM_SwrCombinersTwoStages(benchmark::State& state) {
    PbCombinerState cs;
    cs.w[PbCombinerState::kControl] = 2;
    cs.w[PbCombinerState::kShaderProgram] = 1;
    cs.w[PbCombinerState::kConstant0] = 0x80402010;
    // Stage 0: R0 = diffuse * texture 0; stage 1: R0 = R0 * constant 0 + specular.
    cs.w[PbCombinerState::kColourIn] = 0x04080000;
    cs.w[PbCombinerState::kColourOut] = 0xC0;
    cs.w[PbCombinerState::kAlphaIn] = 0x14180000;
    cs.w[PbCombinerState::kAlphaOut] = 0xC0;
    cs.w[PbCombinerState::kColourIn + 1] = 0x0C012005;
    cs.w[PbCombinerState::kColourOut + 1] = 0xC00;
    cs.w[PbCombinerState::kFinal0] = 0x0004000C;
    cs.w[PbCombinerState::kFinal0 + 1] = 0x00001C00;
    SwFloat4 diffuse{0.5f, 0.25f, 0.75f, 1.0f}, specular{0.1f, 0.1f, 0.1f, 0}, fog{};
    SwFloat4 tex[4] = {{0.9f, 0.8f, 0.7f, 0.6f}, {}, {}, {}};
    SwFloat4 out{};
    for (auto _ : state) {
        swr_RunCombinersOn(cs, diffuse, specular, fog, tex, &out);
        benchmark::DoNotOptimize(out);
        diffuse.x += 1.0f / 4096.0f;
        if (diffuse.x > 1.0f) diffuse.x = 0.0f;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_SwrCombinersTwoStages);

// The same combiner words on batches of four pixels from a prepared program.
void BM_SwrCombineBatchTwoStages(benchmark::State& state) {
    PbTextureStage stages[4];
    PbCombinerState cs;
    cs.w[PbCombinerState::kControl] = 2;
    cs.w[PbCombinerState::kShaderProgram] = 1;
    cs.w[PbCombinerState::kConstant0] = 0x80402010;
    cs.w[PbCombinerState::kColourIn] = 0x04080000;
    cs.w[PbCombinerState::kColourOut] = 0xC0;
    cs.w[PbCombinerState::kAlphaIn] = 0x14180000;
    cs.w[PbCombinerState::kAlphaOut] = 0xC0;
    cs.w[PbCombinerState::kColourIn + 1] = 0x0C012005;
    cs.w[PbCombinerState::kColourOut + 1] = 0xC00;
    cs.w[PbCombinerState::kFinal0] = 0x0004000C;
    cs.w[PbCombinerState::kFinal0 + 1] = 0x00001C00;
    const SwPixelProgram* program = swr_PreparePixelProgramOn(stages, cs);
    SwCombinerBatch batch;
    for (int lane = 0; lane < SwCombinerBatch::kLanes; ++lane) {
        const float f = 0.25f * float(lane);
        for (int k = 0; k < 4; ++k) {
            batch.diffuse[k][lane] = 0.5f + 0.1f * f;
            batch.specular[k][lane] = 0.1f;
            batch.textures[0][k][lane] = 0.9f - 0.1f * float(k) - f * 0.1f;
        }
    }
    for (auto _ : state) {
        swr_CombineBatch(*program, &batch, SwCombinerBatch::kLanes);
        benchmark::DoNotOptimize(batch.out[0][0]);
        batch.diffuse[0][0] += 1.0f / 4096.0f;
        if (batch.diffuse[0][0] > 1.0f) batch.diffuse[0][0] = 0.0f;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * SwCombinerBatch::kLanes);
}
BENCHMARK(BM_SwrCombineBatchTwoStages);

}  // namespace
