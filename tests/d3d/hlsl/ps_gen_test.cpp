// Pixel shader generation: the key's layout (a file format), HlslPrintf, the
// text contracts other code relies on ("float4 main(" and "return outc;" once
// each, the tc line the point-sprite rewrite looks for), the declarations by
// stage kind, the prelude functions by stage flags, the environment options,
// and a sweep of whole keys through the shared SPIR-V checker.
#include "d3d/hlsl/ps_gen.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "d3d/hlsl/compile.h"
#include "d3d/hlsl/shader_hooks.h"
#include "d3d/hlsl/text_rewrites.h"
#include "support/spirv_check.h"

namespace {

using gpu::GeneratePixelShader;
using gpu::HlslPrintf;
using gpu::PixelShaderKey;
using gpu::PixelShaderOptions;
using gpu::StageTexture;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(PixelShaderKey, LayoutIsTheFileRecord) {
    EXPECT_EQ(sizeof(PixelShaderKey), 340u);
    EXPECT_EQ(offsetof(PixelShaderKey, combiner_count), 4u);
    EXPECT_EQ(offsetof(PixelShaderKey, rgb_input), 8u);
    EXPECT_EQ(offsetof(PixelShaderKey, rgb_output), 40u);
    EXPECT_EQ(offsetof(PixelShaderKey, alpha_input), 72u);
    EXPECT_EQ(offsetof(PixelShaderKey, alpha_output), 104u);
    EXPECT_EQ(offsetof(PixelShaderKey, final_abcd), 136u);
    EXPECT_EQ(offsetof(PixelShaderKey, final_efg), 140u);
    EXPECT_EQ(offsetof(PixelShaderKey, texture_modes), 144u);
    EXPECT_EQ(offsetof(PixelShaderKey, dot_mapping), 148u);
    EXPECT_EQ(offsetof(PixelShaderKey, input_texture), 152u);
    EXPECT_EQ(offsetof(PixelShaderKey, compare_mode), 156u);
    EXPECT_EQ(offsetof(PixelShaderKey, stage), 160u);
    EXPECT_EQ(offsetof(PixelShaderKey, texture), 304u);
    EXPECT_EQ(offsetof(PixelShaderKey, kill), 320u);
    EXPECT_EQ(offsetof(PixelShaderKey, flat_shade), 324u);
    EXPECT_EQ(offsetof(PixelShaderKey, two_sided), 328u);
    EXPECT_EQ(offsetof(PixelShaderKey, projective), 332u);
    EXPECT_EQ(offsetof(PixelShaderKey, quad_snap), 336u);
    EXPECT_EQ(offsetof(PixelShaderKey, point_sprite), 338u);
    // A stage record's words: colour op, args 1, 2, 0, alpha op, args 1, 2, 0, result.
    EXPECT_EQ(offsetof(gpu::FixedStage, color_arg0), 12u);
    EXPECT_EQ(offsetof(gpu::FixedStage, alpha_arg0), 28u);
    EXPECT_EQ(offsetof(gpu::FixedStage, result_arg), 32u);
}

TEST(HlslPrintf, FormatsWithoutLengthLimit) {
    EXPECT_EQ(HlslPrintf("tex%d.Sample(smp%d, %s)", 2, 2, "uv"), "tex2.Sample(smp2, uv)");
    EXPECT_EQ(HlslPrintf("%s", ""), "");
    // Far longer than any fixed buffer a caller might use.
    const std::string big(100000, 'x');
    const std::string out = HlslPrintf("[%s|%d]", big.c_str(), 7);
    EXPECT_EQ(out.size(), big.size() + 4);
    EXPECT_EQ(out.substr(out.size() - 3), "|7]");
    EXPECT_EQ(out.front(), '[');
}

TEST(PixelShader, TextContractsHoldForEveryPath) {
    PixelShaderKey fixed{};
    PixelShaderKey combiners{};
    combiners.pixel_shader = 1;
    combiners.combiner_count = 2;
    combiners.texture_modes = 1;
    combiners.texture[0].kind = 1;
    for (const PixelShaderKey& key : {fixed, combiners}) {
        for (int id_view : {0, 1, 2}) {
            const std::string text = GeneratePixelShader(key, PixelShaderOptions{"", id_view});
            EXPECT_EQ(count(text, "float4 main("), 1u);
            EXPECT_EQ(count(text, "return outc;"), 1u);
            EXPECT_EQ(count(text, "    float4 tc0 = i.tc0, tc1 = i.tc1, tc2 = i.tc2, tc3 = i.tc3;\n"), 1u);
            EXPECT_EQ(count(text, "alphatest(outc.a);\noutc.rgb = saturate(outc.rgb);\n"), 1u);
            // Pure: the same key gives the same text.
            EXPECT_EQ(text, GeneratePixelShader(key, PixelShaderOptions{"", id_view}));
        }
    }
}

TEST(PixelShader, DeclaresAllFourStagesByKindAndDepth) {
    PixelShaderKey key{};
    key.texture[0] = StageTexture{3, 0, 0, 0};
    key.texture[1] = StageTexture{2, 0, 0, 0};
    key.texture[2] = StageTexture{1, 0, 2, 0};  // a depth stage, whatever its kind
    key.texture[3] = StageTexture{0, 0, 0, 0};
    const std::string text = GeneratePixelShader(key, PixelShaderOptions{});
    EXPECT_NE(text.find("TextureCube tex0 : register(t0);\nSamplerState smp0 : register(s0);\n"), std::string::npos);
    EXPECT_NE(text.find("Texture3D tex1 : register(t1);\nSamplerState smp1 : register(s1);\n"), std::string::npos);
    EXPECT_NE(text.find("Texture2D<float> tex2 : register(t2);\nSamplerComparisonState smp2 : register(s2);\n"),
              std::string::npos);
    EXPECT_NE(text.find("Texture2D tex3 : register(t3);\nSamplerState smp3 : register(s3);\n"), std::string::npos);
    // Only the depth stage asks for a shadow compare function.
    EXPECT_NE(text.find("float4 shadow2("), std::string::npos);
    for (const char* absent : {"shadow0(", "shadow1(", "shadow3("}) EXPECT_EQ(text.find(absent), std::string::npos);
}

TEST(PixelShader, TwoSidedLightingPicksTheBackColours) {
    PixelShaderKey key{};
    EXPECT_NE(GeneratePixelShader(key, {}).find("    float4 v0 = i.d0, v1 = i.d1;\n"), std::string::npos);
    key.two_sided = 1;
    EXPECT_NE(GeneratePixelShader(key, {}).find("    float4 v0 = front ? i.d0 : i.b0, v1 = front ? i.d1 : i.b1;\n"),
              std::string::npos);
}

TEST(PixelShader, BumpLevelTextStandsVerbatimInEveryBumpFunction) {
    PixelShaderKey key{};
    key.texture[0] = StageTexture{1, 0, 0, gpu::kStageBump};
    key.texture[2] = StageTexture{1, 0, 0, gpu::kStageBump};
    key.texture[3] = StageTexture{2, 0, 0, gpu::kStageBump};  // not two-dimensional: no bump functions
    const std::string level = "uv.x * 0 + 1.5 /* %d %s */";
    const std::string text = GeneratePixelShader(key, PixelShaderOptions{level, 0});
    EXPECT_EQ(count(text, level), 2u);
    EXPECT_EQ(count(text, "CalculateLevelOfDetailUnclamped"), 0u);
    EXPECT_EQ(count(text, "float2 bumpduv0("), 1u);
    EXPECT_EQ(count(text, "float2 bumpduv2("), 1u);
    EXPECT_EQ(count(text, "bumpduv3"), 0u);
    const std::string built_in = GeneratePixelShader(key, PixelShaderOptions{});
    EXPECT_NE(built_in.find("max(tex2.CalculateLevelOfDetailUnclamped(smp2, uv) + bumplum[2].z, bumplum[2].w)"),
              std::string::npos);
}

TEST(PixelShader, IdentificationViewByValue) {
    const PixelShaderKey key{};
    struct Row {
        int id_view;
        bool colours, tint;
    };
    for (const Row& row : {Row{0, false, false}, Row{-1, false, false}, Row{1, false, true}, Row{2, true, false},
                           Row{3, false, true}}) {
        const std::string text = GeneratePixelShader(key, PixelShaderOptions{"", row.id_view});
        EXPECT_EQ(text.find("if (qsnap.z < 0)") != std::string::npos, row.colours) << row.id_view;
        EXPECT_EQ(text.find("if (qsnap.z > 0)") != std::string::npos, row.tint) << row.id_view;
        // Both additions stand between the final colour and the return.
        EXPECT_LT(text.find("outc.rgb = saturate(outc.rgb);"), text.find("return outc;"));
    }
}

TEST(PixelShader, AnyKeyGivesTextWithTheContracts) {
    // Keys no game state produces still give text (that text need not
    // compile): random bytes on both paths, with every field at its extremes.
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    for (int n = 0; n < 300; ++n) {
        PixelShaderKey key{};
        auto* bytes = reinterpret_cast<unsigned char*>(&key);
        for (size_t b = 0; b < sizeof key; ++b) bytes[b] = static_cast<unsigned char>(next());
        if (n % 3 == 0) std::memset(bytes + 160, 0xFF, 180);  // every stage field at its largest
        key.pixel_shader = n % 2;
        const std::string text = GeneratePixelShader(key, PixelShaderOptions{"", n % 4});
        ASSERT_EQ(count(text, "float4 main("), 1u) << n;
        ASSERT_EQ(count(text, "return outc;"), 1u) << n;
        ASSERT_EQ(count(text, "    float4 tc0 = i.tc0, tc1 = i.tc1, tc2 = i.tc2, tc3 = i.tc3;\n"), 1u) << n;
    }
}

// Hooks that change every replaceable piece, to show each one is asked.
class MarkedHooks : public gpu::ShaderHooks {
public:
    std::string SpreadTapWeight(const StageTexture&) const override { return "0.75"; }
    std::string SampleOverride(const StageTexture&, int stage, const std::string& coordinates) const override {
        return HlslPrintf("tex%d.SampleLevel(smp%d, %s, 0)", stage, stage, coordinates.c_str());
    }
    std::string AfterSample(const StageTexture&, int stage) const override {
        return HlslPrintf("t%d.rgb *= 0.5; // after %d\n", stage, stage);
    }
    std::string FinalColor() const override { return "outc = saturate(outc); // final\n"; }
};

struct HooksGuard {
    explicit HooksGuard(const gpu::ShaderHooks* h) { gpu::shader_hooks_set_override(h); }
    ~HooksGuard() { gpu::shader_hooks_set_override(nullptr); }
};

// Whole keys through the compile check: both paths, every prelude function,
// both identification views, the hooks override, the point-sprite rewrite.
TEST(PixelShaderSweep, WholeKeysCompile) {
    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    std::vector<std::pair<std::string, PixelShaderKey>> keys;
    keys.push_back({"all zero", PixelShaderKey{}});
    {
        PixelShaderKey k{};
        k.two_sided = 1;
        k.stage[0] = {4, 2, 0, 0, 4, 2, 0, 0, 1};
        k.stage[1] = {4, 2, 1, 0, 2, 1, 0, 0, 1};
        k.stage[2] = {7, 2, 1, 0, 2, 1, 0, 0, 1};
        k.stage[3] = {4, 2, 1, 0, 2, 1, 0, 0, 1};
        k.texture[0] = StageTexture{1, 1, 0, gpu::kStageSpread};
        k.texture[1] = StageTexture{1, 0, 0, gpu::kStageBump};
        k.texture[2] = StageTexture{3, 0, 0, 0};
        k.texture[3] = StageTexture{1, 0, 1, 0};
        keys.push_back({"fixed, every prelude function", k});
    }
    {
        PixelShaderKey k{};
        k.pixel_shader = 1;
        k.combiner_count = 1;
        k.texture_modes = 1 | 1 << 5 | 6 << 10 | 1 << 15;
        k.input_texture = 1 << 16;
        k.texture[0] = StageTexture{1, 0, 2, 0};
        k.texture[1] = StageTexture{1, 0, 0, gpu::kStageBump};
        k.texture[2] = StageTexture{1, 0, 0, gpu::kStageSpread};
        k.texture[3] = StageTexture{3, 0, 0, 0};
        k.rgb_input[0] = 0x08090000u | 0x0A0B;
        k.rgb_output[0] = 0xC00;
        keys.push_back({"combiners, every prelude function", k});
    }
    for (const auto& [name, key] : keys) {
        for (int id_view : {0, 1, 2}) {
            const std::string text = GeneratePixelShader(key, PixelShaderOptions{"", id_view});
            EXPECT_TRUE(spirv_check::CompilesAndValidates(text, spirv_check::Expect::Pixel())) << name << " id " << id_view;
        }
        const std::string sprite = gpu::AddPointSpriteToPixelShader(GeneratePixelShader(key, PixelShaderOptions{}));
        EXPECT_TRUE(spirv_check::CompilesAndValidates(sprite, spirv_check::Expect::Pixel())) << name << " sprite";
        const std::string bump = GeneratePixelShader(key, PixelShaderOptions{"bumplum[0].w + uv.x * 0", 0});
        EXPECT_TRUE(spirv_check::CompilesAndValidates(bump, spirv_check::Expect::Pixel())) << name << " bump level";
        MarkedHooks hooks;
        HooksGuard guard(&hooks);
        const std::string marked = GeneratePixelShader(key, PixelShaderOptions{});
        EXPECT_TRUE(spirv_check::CompilesAndValidates(marked, spirv_check::Expect::Pixel())) << name << " hooks";
        EXPECT_NE(marked.find("// final\n"), std::string::npos);
    }
}

TEST(PixelShaderSweep, AnUncompilableBumpLevelFailsOnlyBumpShaders) {
    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    const PixelShaderOptions bad{"this is not hlsl", 0};
    PixelShaderKey plain{};
    plain.texture[0].kind = 1;
    EXPECT_TRUE(spirv_check::CompilesAndValidates(GeneratePixelShader(plain, bad), spirv_check::Expect::Pixel()));
    PixelShaderKey bump = plain;
    bump.texture[0].flags = gpu::kStageBump;
    std::vector<uint32_t> spirv;
    std::string log;
    EXPECT_FALSE(gpu::CompileHlslToSpirv(GeneratePixelShader(bump, bad), false, spirv, log));
}

}  // namespace
