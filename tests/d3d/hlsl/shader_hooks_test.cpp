// The built-in shader hooks (their texts are part of every shader), the
// override pointer, the choice of the shadow form, and both shadow forms
// compiled inside a pixel shader.
#include "d3d/hlsl/shader_hooks.h"

#include <gtest/gtest.h>

#include <string>

#include "d3d/hlsl/ps_gen.h"
#include "support/spirv_check.h"

namespace {

using gpu::ShaderHooks;
using gpu::StageTexture;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(ShaderHooks, BuiltInTexts) {
    const ShaderHooks& h = gpu::shader_hooks();
    const StageTexture st{3, 0, 0, 0};
    EXPECT_EQ(h.ExtraConstants(), "    float4 ext;\n");
    EXPECT_EQ(h.SpreadTapWeight(st), "1");
    EXPECT_EQ(h.SampleOverride(st, 2, "tc2.xyz"), "");
    EXPECT_EQ(h.AfterSample(st, 1), "");
    EXPECT_EQ(h.FinalColor(), "outc.rgb = saturate(outc.rgb);\n");
}

TEST(ShaderHooks, ComparisonSamplerFormIsExact) {
    EXPECT_EQ(gpu::ShadowCompareText(2, false),
              "// the sampler compares, a linear filter blends the four results like the console does\n"
              "float4 shadow2(float2 uv, float z, int fmt, float2 px, float2 size) {\n"
              "    float mx = fmt == 2 ? 65535.0 : 16777215.0;\n"
              "    return tex2.SampleCmpLevelZero(smp2, uv, clamp(z, 0, mx) / mx).xxxx;\n"
              "}\n");
}

TEST(ShaderHooks, ManualFormDefinesBothFunctionsForItsStageOnly) {
    for (int stage = 0; stage < 4; ++stage) {
        const std::string t = gpu::ShadowCompareText(stage, true);
        const std::string n = std::to_string(stage);
        EXPECT_EQ(count(t, "float shadowcmp" + n + "(float t, float r)"), 1u) << t;
        EXPECT_EQ(count(t, "float4 shadow" + n + "(float2 uv, float z, int fmt, float2 px, float2 size)"), 1u) << t;
        // Four texels, each compared once, all from this stage's texture.
        EXPECT_EQ(count(t, "tex" + n + ".Load("), 4u) << t;
        EXPECT_EQ(count(t, "shadowcmp" + n + "("), 5u) << t;
        for (int other = 0; other < 4; ++other) {
            if (other != stage) {
                EXPECT_EQ(count(t, "tex" + std::to_string(other)), 0u) << t;
            }
        }
        EXPECT_EQ(t.find('%'), std::string::npos);
    }
}

TEST(ShaderHooks, OnlyExactlyManualSelectsTheManualForm) {
    struct Case {
        const char* value;
        bool manual;
    } cases[] = {{nullptr, false}, {"", false},        {"manual", true},  {"Manual", false},
                 {"MANUAL", false}, {"manual ", false}, {" manual", false}, {"manualx", false},
                 {"sampler", false}, {"1", false}};
    for (const Case& c : cases) EXPECT_EQ(gpu::ShadowModeIsManual(c.value), c.manual) << (c.value ? c.value : "(unset)");
}

TEST(ShaderHooks, OverrideIsUsedWhileInstalled) {
    struct Loud : ShaderHooks {
        std::string FinalColor() const override { return "outc = 1;\n"; }
        std::string SampleOverride(const StageTexture&, int stage, const std::string& coordinates) const override {
            return "cube" + std::to_string(stage) + "(" + coordinates + ")";
        }
    };
    static const Loud loud;
    const StageTexture st{3, 0, 0, 0};
    gpu::shader_hooks_set_override(&loud);
    EXPECT_EQ(gpu::shader_hooks().FinalColor(), "outc = 1;\n");
    EXPECT_EQ(gpu::shader_hooks().SampleOverride(st, 1, "d"), "cube1(d)");
    // What it does not override stays the built-in text.
    EXPECT_EQ(gpu::shader_hooks().ExtraConstants(), "    float4 ext;\n");
    gpu::shader_hooks_set_override(nullptr);
    EXPECT_EQ(gpu::shader_hooks().FinalColor(), "outc.rgb = saturate(outc.rgb);\n");
    EXPECT_EQ(gpu::shader_hooks().SampleOverride(st, 1, "d"), "");
}

// A pixel shader with a depth stage at the given number, declared as the
// pixel generator declares one, calling the stage's shadow function.
std::string shadow_pixel_shader(int stage, const std::string& functions) {
    std::string s =
        "cbuffer DC : register(b1) {\n    float4 surf;\n    float4 fogp;\n    float4 fogcolor;\n    float4 misc;\n"
        "    float4 pc[18];\n    float4 tfactor;\n    float4 texsize[4];\n};\n";
    for (int i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i);
        if (i == stage)
            s += "Texture2D<float> tex" + n + " : register(t" + n + ");\nSamplerComparisonState smp" + n +
                 " : register(s" + n + ");\n";
        else
            s += "Texture2D tex" + n + " : register(t" + n + ");\nSamplerState smp" + n + " : register(s" + n + ");\n";
    }
    s += "struct VOut {\n    float4 pos : SV_Position;\n    float4 tc0 : TEXCOORD0;\n};\n";
    s += functions;
    const std::string n = std::to_string(stage);
    s += "float4 main(VOut i) : SV_Target {\n    float4 outc = shadow" + n + "(i.tc0.xy, i.tc0.z, " +
         (stage % 2 ? "2" : "1") + ", i.pos.xy, texsize[" + n + "].xy);\n    return outc;\n}\n";
    return s;
}

TEST(ShaderHooks, BothShadowFormsCompileForEveryStage) {
    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    for (bool manual : {false, true})
        for (int stage = 0; stage < 4; ++stage) {
            SCOPED_TRACE(std::string(manual ? "manual" : "sampler") + " stage " + std::to_string(stage));
            EXPECT_TRUE(spirv_check::CompilesAndValidates(
                shadow_pixel_shader(stage, gpu::ShadowCompareText(stage, manual)), spirv_check::Expect::Pixel()));
        }
}

}  // namespace
