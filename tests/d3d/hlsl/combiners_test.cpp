// Register combiners of the pixel-shader path: which constant entries each
// stage reads (the draw path fills pc by these indices), the stage count
// limit, and compile sweeps over every input register, channel and mapping,
// every output mapping, destination, dot, mux and blue-to-alpha flag, and the
// final combiner with its settings.
#include "d3d/hlsl/combiners.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "d3d/hlsl/compile.h"
#include "d3d/hlsl/ps_gen.h"
#include "support/spirv_check.h"

namespace {

using gpu::GenerateCombiners;
using gpu::PixelShaderKey;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A key on the pixel-shader path with textures on all four stages.
PixelShaderKey combiner_key() {
    PixelShaderKey k{};
    k.pixel_shader = 1;
    k.texture_modes = 1 | 1 << 5 | 1 << 10 | 1 << 15;
    for (auto& t : k.texture) t.kind = 1;
    return k;
}

TEST(Combiners, ConstantIndicesPerStage) {
    struct Row {
        uint32_t flags;
        int stage;
        const char* c0;
        const char* c1;
    };
    const Row rows[] = {
        {0, 5, "pc[0]", "pc[1]"},        {0x1000, 5, "pc[10]", "pc[1]"},
        {0x10000, 5, "pc[0]", "pc[11]"}, {0x11000, 7, "pc[14]", "pc[15]"},
    };
    for (const Row& row : rows) {
        PixelShaderKey k = combiner_key();
        k.combiner_count = row.flags | static_cast<uint32_t>(row.stage + 1);
        k.rgb_input[row.stage] = 0xC1C20000u;  // A = c0, B = c1 (identity mapping)
        gpu::CombinerContext cx;
        cx.key = &k;
        cx.stage = row.stage;
        EXPECT_EQ(gpu::CombinerInput(cx, 0xC1, false), std::string(row.c0) + ".rgb");
        EXPECT_EQ(gpu::CombinerInput(cx, 0xD2, true), std::string(row.c1) + ".a");
        // The final combiner always reads 16 and 17.
        cx.stage = 8;
        EXPECT_EQ(gpu::CombinerInput(cx, 0xC1, false), "pc[16].rgb");
        EXPECT_EQ(gpu::CombinerInput(cx, 0xC2, false), "pc[17].rgb");
    }
}

TEST(Combiners, StageCountAndDefaultOutput) {
    for (const auto& [word, blocks] : std::vector<std::pair<uint32_t, size_t>>{{0, 0}, {1, 1}, {8, 8}, {9, 8}, {0xFF, 8}}) {
        PixelShaderKey k = combiner_key();
        k.combiner_count = word;
        const std::string text = GenerateCombiners(k);
        EXPECT_EQ(count(text, "{\n"), blocks) << word;
        // Without a final combiner r0 is fogged into outc.
        EXPECT_NE(text.find("float4 outc = float4(lerp(fogin.rgb, r0.rgb, fogin.a), r0.a);\n"), std::string::npos);
    }
    // r0.a starts as stage 0's alpha only when stage 0 has a texture mode.
    PixelShaderKey k = combiner_key();
    EXPECT_EQ(GenerateCombiners(k).rfind("float4 r0 = float4(0, 0, 0, t0.a), r1 = 0;\n", 0), 0u);
    k.texture_modes &= ~0x1Fu;
    EXPECT_EQ(GenerateCombiners(k).rfind("float4 r0 = float4(0, 0, 0, 1), r1 = 0;\n", 0), 0u);
}

constexpr uint32_t kMappings[8] = {0x00, 0x20, 0x40, 0x60, 0x80, 0xA0, 0xC0, 0xE0};

// Every input byte of registers 0..14, both channels, all eight mappings, in
// both halves of general stages (register 15 needs the final combiner).
TEST(CombinerSweep, EveryInputRegisterChannelAndMapping) {
    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    std::vector<uint32_t> bytes;
    for (uint32_t reg = 0; reg <= 14; ++reg)
        for (uint32_t channel : {0u, 0x10u})
            for (uint32_t mapping : kMappings) bytes.push_back(reg | channel | mapping);
    // 32 bytes per key in each half; the alpha half takes them in another order.
    for (size_t base = 0; base < bytes.size(); base += 32) {
        PixelShaderKey k = combiner_key();
        k.combiner_count = 8 | 0x1000 | 0x10000;
        for (int s = 0; s < 8; ++s) {
            uint32_t rgb = 0, alpha = 0;
            for (int n = 0; n < 4; ++n) {
                rgb = rgb << 8 | bytes[(base + 4 * s + n) % bytes.size()];
                alpha = alpha << 8 | bytes[(base + 4 * (7 - s) + (3 - n) + 16) % bytes.size()];
            }
            k.rgb_input[s] = rgb;
            k.alpha_input[s] = alpha;
            k.rgb_output[s] = 0xC00 | (s % 2 ? 0x0D0 : 0);  // sum to r0, A.B to r1 on odd stages
            k.alpha_output[s] = 0xC00;
        }
        EXPECT_TRUE(spirv_check::CompilesAndValidates(gpu::GeneratePixelShader(k, {}), spirv_check::Expect::Pixel()))
            << "input bytes from " << base;
    }
}

// Output words: every destination code in each of the three places, dot
// products, mux with either test, every output mapping (the undefined ones
// included), and the blue-to-alpha copies.
TEST(CombinerSweep, EveryOutputMappingDestinationDotAndMux) {
    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    std::vector<uint32_t> words;
    for (uint32_t d = 0; d < 16; ++d) {
        const uint32_t mapping = (d % 8) << 15;  // (word >> 12) & 0x38 = 0, 8, ..., 56
        const uint32_t flags = (d & 1 ? 0x1000u : 0) | (d & 2 ? 0x2000u : 0) | (d & 4 ? 0x4000u : 0) |
                               (d & 8 ? 0x40000u : 0) | (d & 3 ? 0x80000u : 0);
        words.push_back(d | ((d + 5) % 16) << 4 | ((d + 11) % 16) << 8 | flags | mapping);
    }
    for (uint32_t count_flags : {0u, 0x100u, 0x11100u}) {
        for (size_t base = 0; base < words.size(); base += 8) {
            PixelShaderKey k = combiner_key();
            k.combiner_count = 8 | count_flags;
            for (int s = 0; s < 8; ++s) {
                k.rgb_input[s] = (0x08u + static_cast<uint32_t>(s) % 4) << 24 | 0x090C0Du;  // t0..t3, t1, r0, r1
                k.alpha_input[s] = 0x1819041Cu;
                k.rgb_output[s] = words[base + static_cast<size_t>(s)];
                k.alpha_output[s] = words[(base + static_cast<size_t>(s) + 3) % words.size()] & 0x3FFFFu;
            }
            EXPECT_TRUE(
                spirv_check::CompilesAndValidates(gpu::GeneratePixelShader(k, {}), spirv_check::Expect::Pixel()))
                << "count flags " << count_flags << " words from " << base;
        }
    }
}

// The final combiner: every register (14 and 15 included) in A..G with its
// channels and mappings, each settings flag, with and without general stages.
TEST(CombinerSweep, FinalCombiner) {
    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    for (uint32_t reg = 0; reg < 16; ++reg) {
        PixelShaderKey k = combiner_key();
        k.combiner_count = reg % 3;
        k.rgb_input[0] = k.rgb_input[1] = 0x08090A0B;
        k.rgb_output[0] = k.rgb_output[1] = 0xC00;
        const uint32_t m = kMappings[reg % 8], n = kMappings[(reg + 3) % 8];
        const uint32_t other = (reg + 7) % 14;  // E and F never name 15 (their own product)
        k.final_abcd = (reg | m) << 24 | (other | 0x10) << 16 | (reg | n) << 8 | (14 | m);
        k.final_efg = ((other | n) << 24) | ((reg % 15) | 0x10) << 16 | ((reg == 15 ? 12 : reg) | 0x10 | m) << 8 |
                      (((reg & 1) ? 0x80u : 0) | ((reg & 2) ? 0x40u : 0) | ((reg & 4) ? 0x20u : 0));
        EXPECT_TRUE(spirv_check::CompilesAndValidates(gpu::GeneratePixelShader(k, {}), spirv_check::Expect::Pixel()))
            << "register " << reg;
    }
}

TEST(CombinerSweep, ProductRegisterInAGeneralStageDoesNotCompile) {
    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    // Register 15 outside the final combiner has no E and F.
    PixelShaderKey k = combiner_key();
    k.combiner_count = 1;
    k.rgb_input[0] = 0x0F080000;
    k.rgb_output[0] = 0xC00;
    std::vector<uint32_t> spirv;
    std::string log;
    EXPECT_FALSE(gpu::CompileHlslToSpirv(gpu::GeneratePixelShader(k, {}), false, spirv, log));
}

}  // namespace
