// The fixed texture-stage cascade: where it stops, the quad-snap template,
// the argument modifiers, and compile sweeps of every colour and alpha
// operation with every argument source and modifier, every stage kind (depth
// stages included), the coordinate forms (texel, projective, quad-snap,
// edge treatment), spread taps, the alpha-weighted bilinear template and
// point sprites.
#include "d3d/hlsl/fixed_stages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "d3d/hlsl/ps_gen.h"
#include "d3d/hlsl/text_rewrites.h"
#include "support/spirv_check.h"

namespace {

using gpu::FixedStage;
using gpu::GenerateFixedStages;
using gpu::PixelShaderKey;
using gpu::StageTexture;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST(FixedStages, AlphaBilinearTemplate) {
    const std::string t = gpu::kAlphaBilinearTemplate;
    EXPECT_EQ(t.size(), 1050u);
    EXPECT_EQ(t.rfind("float4 t$;\nif (qsnap.y > 0) {", 0), 0u);
    const std::string end = "} else t$ = tex$.Sample(smp$, UV);\n";
    EXPECT_EQ(t.substr(t.size() - end.size()), end);
}

TEST(FixedStages, WhereTheCascadeStops) {
    const FixedStage modulate{4, 2, 0, 0, 2, 2, 0, 0, 1};
    struct Row {
        const char* what;
        FixedStage stage0;
        StageTexture texture0;
        int16_t point_sprite;
        bool stage0_runs;
        bool stage1_runs;
    };
    const Row rows[] = {
        {"colour op 0", {0, 2, 0, 0, 2, 2, 0, 0, 1}, {1, 0, 0, 0}, 0, false, false},
        {"colour op 1", {1, 2, 0, 0, 2, 2, 0, 0, 1}, {1, 0, 0, 0}, 0, false, false},
        {"no texture, op 3 reads it", {3, 0, 2, 0, 1, 0, 0, 0, 1}, {0, 0, 0, 0}, 0, false, false},
        {"no texture, op 2 of diffuse", {2, 0, 2, 0, 1, 0, 0, 0, 1}, {0, 0, 0, 0}, 0, true, true},
        {"no texture, blend by its alpha", {14, 0, 1, 0, 1, 0, 0, 0, 1}, {0, 0, 0, 0}, 0, false, false},
        {"no texture, alpha half reads it", {2, 0, 0, 0, 4, 0, 0x22, 0, 1}, {0, 0, 0, 0}, 0, false, false},
        {"no texture, alpha op 1 ignored", {2, 0, 0, 0, 1, 2, 2, 2, 1}, {0, 0, 0, 0}, 0, true, true},
        {"no texture, multiply-add arg 0", {23, 0, 0, 2, 1, 0, 0, 0, 1}, {0, 0, 0, 0}, 0, false, false},
        {"no texture, arg 0 unused by add", {7, 0, 0, 2, 1, 0, 0, 0, 1}, {0, 0, 0, 0}, 0, true, true},
        {"point sprite", {0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0}, 1, false, false},
    };
    for (const Row& row : rows) {
        PixelShaderKey k{};
        k.stage[0] = row.stage0;
        k.texture[0] = row.texture0;
        k.stage[1] = modulate;
        k.texture[1].kind = 1;
        k.stage[3] = modulate;
        k.texture[3].kind = 1;
        k.point_sprite = row.point_sprite;
        const std::string text = GenerateFixedStages(k);
        EXPECT_EQ(has(text, "float4 t0 ="), row.stage0_runs) << row.what;
        EXPECT_EQ(has(text, "float4 t1 ="), row.stage1_runs) << row.what;
        // Stage 3 runs exactly when stage 2's empty record has not stopped it before: only for sprites.
        EXPECT_EQ(has(text, "float4 t3 ="), row.point_sprite != 0) << row.what;
        if (row.stage0_runs && row.texture0.kind == 0) {
            EXPECT_TRUE(has(text, "float4 t0 = float4(1,1,1,1);\n")) << row.what;
        }
        // Every way ends in the specular sum and fog.
        EXPECT_TRUE(has(text, "cur.rgb = saturate(cur.rgb + v1.rgb);\n"
                              "float4 outc = float4(lerp(fogin.rgb, cur.rgb, fogin.a), cur.a);\n"))
            << row.what;
    }
}

TEST(FixedStages, ArgumentModifiersAndHalves) {
    struct Row {
        uint32_t code;
        bool alpha;
        const char* text;
    };
    const Row rows[] = {
        {0x00, false, "(v0).rgb"},          {0x01, true, "(cur).a"},
        {0x02, false, "(t2).rgb"},          {0x03, true, "(tfactor).a"},
        {0x04, false, "(v1).rgb"},          {0x05, false, "(tmp).rgb"},
        {0x09, false, "(cur).rgb"},         {0x10, false, "((1 - v0)).rgb"},
        {0x20, false, "((v0).aaaa).rgb"},   {0x32, true, "((1 - (t2).aaaa)).a"},
    };
    for (const Row& row : rows) EXPECT_EQ(gpu::FixedStageArgument(row.code, 2, row.alpha), row.text) << row.code;
    // Operations 18..21 read argument 1's alpha in the colour half and pass
    // argument 1 in the alpha half.
    EXPECT_EQ(gpu::FixedStageOperation(18, "(t0).rgb", "(v0).rgb", "", 0, false), "(t0).rgb + (v0).rgb * (t0).a");
    EXPECT_EQ(gpu::FixedStageOperation(21, "(t0).a", "(v0).a", "", 0, true), "(t0).a");
}

// Every operation code in both halves with every argument source and
// modifier: four stages a key, the alpha half offset from the colour half.
TEST(FixedStageSweep, EveryOperationWithArgumentModifiers) {
    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    std::vector<uint32_t> ops;
    for (uint32_t op = 2; op <= 27; ++op) ops.push_back(op);
    ops.push_back(255);
    const uint32_t modifiers[4] = {0, 0x10, 0x20, 0x30};
    int n = 0;
    for (size_t base = 0; base < ops.size(); base += 4) {
        PixelShaderKey k{};
        for (int s = 0; s < 4; ++s) {
            const uint32_t op = ops[(base + s) % ops.size()];
            const uint32_t alpha_op = ops[(base + s + 13) % ops.size()];
            auto arg = [&](int i) { return static_cast<uint32_t>((n + i) % 7) | modifiers[(n + i) / 7 % 4]; };
            k.stage[s] = FixedStage{op, arg(0), arg(1), arg(2), alpha_op, arg(3), arg(4), arg(5), (n % 3 == 0) ? 5u : 1u};
            k.texture[s].kind = 1;
            ++n;
        }
        k.kill = base % 8 == 0 ? 0x5u : 0u;
        EXPECT_TRUE(spirv_check::CompilesAndValidates(gpu::GeneratePixelShader(k, {}), spirv_check::Expect::Pixel()))
            << "operations from " << base;
    }
    // Alpha operations 0 and 1 keep cur.a.
    for (uint32_t alpha_op : {0u, 1u}) {
        PixelShaderKey k{};
        k.stage[0] = FixedStage{22, 2, 0, 0, alpha_op, 2, 0, 0, 1};
        k.texture[0].kind = 1;
        EXPECT_TRUE(spirv_check::CompilesAndValidates(gpu::GeneratePixelShader(k, {}), spirv_check::Expect::Pixel()));
    }
}

// Every stage kind and depth format on every stage, with the coordinate
// forms and sample flags in pairs.
TEST(FixedStageSweep, StageKindsCoordinatesAndSamples) {
    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    struct Tex {
        StageTexture t;
        bool needs_quad_snap;
    };
    const Tex textures[] = {
        {{0, 0, 0, 0}, false},
        {{1, 0, 0, 0}, false},
        {{1, 1, 0, 0}, false},
        {{2, 0, 0, 0}, false},
        {{3, 0, 0, 0}, false},
        {{1, 0, 1, 0}, false},
        {{0, 1, 2, 0}, false},
        {{1, 0, 0, gpu::kStageSpread}, false},
        {{1, 1, 0, gpu::kStageSpread}, true},
        {{1, 0, 0, gpu::kStageAlphaBilinear}, true},
        {{1, 1, 0, gpu::kStageAlphaBilinear}, true},
        {{1, 0, 0, gpu::kStageAlphaBilinear}, false},
    };
    const size_t count = std::size(textures);
    int row = 0;
    for (size_t first = 0; first < count; ++first) {
        for (uint32_t projective : {0u, 0xFu}) {
            PixelShaderKey k{};
            bool quad_snap = false;
            for (int s = 0; s < 4; ++s) {
                const Tex& tex = textures[(first + 5 * static_cast<size_t>(s)) % count];
                k.texture[s] = tex.t;
                quad_snap = quad_snap || tex.needs_quad_snap;
                // Modulate with diffuse; texture stages without a texture select diffuse.
                k.stage[s] = tex.t.kind == 0 ? FixedStage{2, 0, 0, 0, 2, 0, 0, 0, 1} : FixedStage{4, 2, 1, 0, 4, 2, 1, 0, 1};
            }
            k.quad_snap = quad_snap ? 1 : 0;
            k.projective = projective & (row % 3 == 0 ? 0xFu : 0x5u);
            k.kill = (row % 2 ? 0xF0u : 0x00u) | (row % 4 == 1 ? 0x3u : 0u);
            EXPECT_TRUE(
                spirv_check::CompilesAndValidates(gpu::GeneratePixelShader(k, {}), spirv_check::Expect::Pixel()))
                << "textures from " << first << " projective " << projective;
            ++row;
        }
    }
}

TEST(FixedStageSweep, PointSpriteRunsStageThreeOnItsCoordinates) {
    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    for (uint8_t kind : {0, 1, 2, 3}) {
        PixelShaderKey k{};
        k.point_sprite = 1;
        k.stage[3] = FixedStage{4, 2, 0, 0, 4, 2, 0, 0, 1};
        k.texture[3].kind = kind;
        k.kill = 0x8;
        const std::string text = gpu::AddPointSpriteToPixelShader(gpu::GeneratePixelShader(k, {}));
        EXPECT_TRUE(has(text, "tc3 = spr;"));
        EXPECT_TRUE(spirv_check::CompilesAndValidates(text, spirv_check::Expect::Pixel())) << int(kind);
    }
}

}  // namespace
