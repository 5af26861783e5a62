// Texture fetches of the pixel-shader path: compile sweeps of every texture
// mode on every stage kind (depth stages included), the dependent and
// dot-product chains with every dot mapping, clip planes with every compare
// bit, and the per-stage flags (texel coordinates, spread taps, bump maps,
// alpha kill, edge discard); and the few facts other code relies on.
#include "d3d/hlsl/ps_texture_modes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "d3d/hlsl/compile.h"
#include "d3d/hlsl/ps_gen.h"
#include "support/spirv_check.h"

namespace {

using gpu::PixelShaderKey;
using gpu::StageTexture;

uint32_t modes(uint32_t m0, uint32_t m1, uint32_t m2, uint32_t m3) { return m0 | m1 << 5 | m2 << 10 | m3 << 15; }

PixelShaderKey base_key(uint32_t texture_modes) {
    PixelShaderKey k{};
    k.pixel_shader = 1;
    k.texture_modes = texture_modes;
    k.combiner_count = 1;
    k.rgb_input[0] = 0x08090A0B;  // t0 * t1 + t2 * t3 into r0
    k.rgb_output[0] = 0xC00;
    k.alpha_input[0] = 0x18191A1B;
    k.alpha_output[0] = 0xC00;
    return k;
}

void expect_compiles(const PixelShaderKey& key, const std::string& what) {
    EXPECT_TRUE(spirv_check::CompilesAndValidates(gpu::GeneratePixelShader(key, {}), spirv_check::Expect::Pixel()))
        << what;
}

TEST(TextureModes, StagesWithoutAReadGiveOpaqueBlackOrZero) {
    // Mode 0 and a sampling mode without a texture read (0, 0, 0, 1); BRDF and
    // codes 18 and above read 0, and a kill bit then drops every pixel.
    PixelShaderKey k = base_key(modes(0, 1, 8, 20));
    k.kill = 0xF;
    const std::string text = gpu::GenerateTextureModes(k);
    EXPECT_NE(text.find("float4 t0 = float4(0,0,0,1);\n"), std::string::npos);
    EXPECT_NE(text.find("float4 t1 = float4(0,0,0,1);\n"), std::string::npos);
    EXPECT_NE(text.find("float4 t2 = 0;\n"), std::string::npos);
    EXPECT_NE(text.find("float4 t3 = 0;\n"), std::string::npos);
    // Kill applies to modes that read a texel: not mode 0.
    EXPECT_EQ(text.find("if (t0.a == 0) discard;"), std::string::npos);
    EXPECT_NE(text.find("if (t1.a == 0) discard;\nif (t2.a == 0) discard;\nif (t3.a == 0) discard;\n"),
              std::string::npos);
}

TEST(TextureModes, ClipPlaneComparesAllFourComponents) {
    PixelShaderKey k = base_key(modes(5, 0, 0, 0));
    k.compare_mode = 0b1010;  // y and w: ">="
    EXPECT_NE(gpu::GenerateTextureModes(k).find("if (tc0.x < 0) discard;\nif (tc0.y >= 0) discard;\n"
                                                "if (tc0.z < 0) discard;\nif (tc0.w >= 0) discard;\n"),
              std::string::npos);
}

// Every mode without a dependency on each stage, with each kind of texture;
// projective modes also on depth stages of both formats.
TEST(TextureModeSweep, EveryIndependentModePerStageKind) {
    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    const uint32_t independent[] = {0, 1, 2, 3, 4, 5, 8, 18, 19, 31};
    int row = 0;
    for (uint32_t mode : independent) {
        for (uint8_t kind = 0; kind <= 3; ++kind) {
            const int stage = (static_cast<int>(mode) + kind) % 4;
            uint32_t m[4] = {0, 0, 0, 0};
            m[stage] = mode;
            m[(stage + 2) % 4] = mode == 0 ? 1 : 4;  // a second stage keeps the combiner inputs honest
            PixelShaderKey k = base_key(modes(m[0], m[1], m[2], m[3]));
            StageTexture& t = k.texture[stage];
            t.kind = kind;
            t.texel_coordinates = row % 2;
            if (kind == 1) t.flags = (row % 3 == 0) ? gpu::kStageSpread : (row % 3 == 1) ? gpu::kStageBump : 0;
            k.kill = (row % 2 ? 1u : 0u) << stage | (row % 4 < 2 ? 0x10u : 0u) << stage;
            k.compare_mode = static_cast<uint32_t>(row * 5) & 0xFFFF;
            expect_compiles(k, "mode " + std::to_string(mode) + " kind " + std::to_string(kind) + " stage " +
                                   std::to_string(stage));
            ++row;
        }
    }
    for (uint32_t mode : {1u, 2u}) {
        for (uint8_t depth : {1, 2}) {
            for (int stage = 0; stage < 4; ++stage) {
                uint32_t m[4] = {0, 0, 0, 0};
                m[stage] = mode;
                PixelShaderKey k = base_key(modes(m[0], m[1], m[2], m[3]));
                k.texture[stage] = StageTexture{static_cast<uint8_t>(stage % 2 ? 1 : 0), static_cast<uint8_t>(stage / 2),
                                                depth, 0};
                expect_compiles(k, "depth mode " + std::to_string(mode) + " format " + std::to_string(depth) +
                                       " stage " + std::to_string(stage));
            }
        }
    }
}

// Bump environment (with and without luminance) and the two dependent reads,
// at stages 1..3 with every input stage before them, the input stage with and
// without its own bump filter, and every kind of the reading stage.
TEST(TextureModeSweep, BumpAndDependentReads) {
    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    int row = 0;
    for (uint32_t mode : {6u, 7u, 15u, 16u}) {
        for (int stage = 1; stage <= 3; ++stage) {
            for (int input = 0; input < stage; ++input) {
                uint32_t m[4] = {0, 0, 0, 0};
                for (int s = 0; s < stage; ++s) m[s] = 1;
                m[stage] = mode;
                PixelShaderKey k = base_key(modes(m[0], m[1], m[2], m[3]));
                for (int s = 0; s < stage; ++s) k.texture[s].kind = 1;
                if (stage == 1 && input != 0) continue;  // stage 1 always reads stage 0
                k.input_texture = static_cast<uint32_t>(input) << (stage == 2 ? 16 : 20);
                k.texture[input].flags = (row % 2) ? gpu::kStageBump : 0;
                k.texture[stage].kind = static_cast<uint8_t>(row % 4);
                k.texture[stage].texel_coordinates = static_cast<uint8_t>((row / 2) % 2);
                k.kill = (row % 3 == 0) ? 0xFFu : 0u;
                expect_compiles(k, "mode " + std::to_string(mode) + " stage " + std::to_string(stage) + " input " +
                                       std::to_string(input) + " row " + std::to_string(row));
                ++row;
            }
        }
    }
}

// Dot-product chains as the console's programs build them, with every dot
// mapping on each dot stage and each kind the final lookup may meet.
TEST(TextureModeSweep, DotProductChainsAndMappings) {
    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    struct Chain {
        const char* what;
        uint32_t m1, m2, m3;
    };
    const Chain chains[] = {
        {"dot ST", 17, 9, 0},           {"dot ZW", 17, 10, 1},          {"reflect diffuse", 17, 11, 12},
        {"reflect specular", 17, 17, 12}, {"dot 3D", 17, 17, 13},       {"dot cube", 17, 17, 14},
        {"dot ST at 3", 0, 17, 9},      {"dot product alone", 17, 17, 17},
    };
    int row = 0;
    for (const Chain& c : chains) {
        for (uint32_t mapping = 0; mapping <= 4; ++mapping) {
            PixelShaderKey k = base_key(modes(1, c.m1, c.m2, c.m3));
            k.texture[0].kind = 1;
            k.dot_mapping = mapping | ((mapping + 1) % 5) << 4 | ((mapping + 2) % 5) << 8;
            // Reflect diffuse at stage 2 already reads stage 3's input, which
            // must therefore lie before stage 2.
            const int stage3_inputs = c.m2 == 11 ? 2 : 3;
            k.input_texture = static_cast<uint32_t>(row % 2) << 16 | static_cast<uint32_t>(row % stage3_inputs) << 20;
            for (int s = 1; s < 4; ++s) k.texture[s].kind = static_cast<uint8_t>((row + s) % 4);
            expect_compiles(k, std::string(c.what) + " mapping " + std::to_string(mapping));
            ++row;
        }
    }
}

TEST(TextureModeSweep, DotModesAtStageZeroDoNotCompile) {
    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    // They name the dot value of a stage before 0.
    for (uint32_t mode : {9u, 12u, 13u}) {
        PixelShaderKey k = base_key(modes(mode, 0, 0, 0));
        k.texture[0].kind = 1;
        std::vector<uint32_t> spirv;
        std::string log;
        EXPECT_FALSE(gpu::CompileHlslToSpirv(gpu::GeneratePixelShader(k, {}), false, spirv, log)) << mode;
    }
}

}  // namespace
