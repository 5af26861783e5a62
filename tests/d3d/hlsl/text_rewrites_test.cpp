// The anchor-line insertions: exact anchors and insertion lengths, first and
// last occurrences, texts without anchors, and every rewrite compiled.
#include "d3d/hlsl/text_rewrites.h"

#include <gtest/gtest.h>

#include <string>

#include "d3d/hlsl/ff_vs_gen.h"
#include "d3d/hlsl/ps_gen.h"
#include "d3d/hlsl/vs_gen.h"
#include "support/spirv_check.h"

namespace {

using gpu::AddPointSpriteToPixelShader;
using gpu::AddPointSpriteToVertexShader;
using gpu::AddQuadSnapToVertexShader;

// The shared head of generated shaders: VOut and both constant blocks, with
// the members the rewrites read.
const std::string kHead =
    "\nstruct VOut {\n    float4 pos : SV_Position;\n    float4 d0 : COLOR0;\n    float4 d1 : COLOR1;\n"
    "    float4 b0 : COLOR2;\n    float4 b1 : COLOR3;\n    float4 tc0 : TEXCOORD0;\n    float4 tc1 : TEXCOORD1;\n"
    "    float4 tc2 : TEXCOORD2;\n    float4 tc3 : TEXCOORD3;\n    float fogamt : TEXCOORD4;\n};\n"
    "cbuffer VC : register(b0) { float4 c[192]; };\n"
    "cbuffer DC : register(b1) {\n    float4 surf;\n    float4 fogp;\n    float4 fogcolor;\n    float4 misc;\n"
    "    float4 pc[18];\n    float4 tfactor;\n    float4 texsize[4];\n    float4 bumpmat[4];\n    float4 bumplum[4];\n"
    "    float4x4 wvp;\n    float4 ext;\n    float4 spread[4];\n    float4x4 wv;\n    float4x4 wvn;\n"
    "    float4x4 tm[4];\n    float4 mat[5];\n    float4 amb;\n    float4 lt[56];\n    float4x4 wvb[4];\n"
    "    float4x4 wvbn[4];\n    float4x4 pv;\n    float4 uvc[4];\n    float4 uvg[4];\n    float4 qsnap;\n};\n";

// A vertex shader with the screen-space epilogue of a vertex program: the
// narrowing lines and the half-pixel shift are the quad-snap anchors. vp
// stands for the fixed-function eye-space position the attenuation reads.
const std::string kVertex = kHead +
    "struct VIn {\n    float4 v0 : ATTR0;\n    float4 v9 : ATTR9;\n};\n"
    "VOut main(VIn i) {\n"
    "    precise float4 oPos = i.v0;\n"
    "    float4 oD0 = float4(0, 0, 0, 1), oD1 = 0, oB0 = float4(0, 0, 0, 1), oB1 = 0, oFog = 0, oPts = 1;\n"
    "    float4 oT0 = i.v9, oT1 = float4(0, 0, 0, 1), oT2 = float4(0, 0, 0, 1), oT3 = float4(0, 0, 0, 1);\n"
    "    float3 vp = mul(i.v0, wv).xyz;\n"
    "    oPts.x = c[4].x;\n"
    "    VOut o;\n"
    "    precise float4 p = oPos;\n"
    "    if (ext.x > 0) p.x = ext.y + (p.x - ext.y) * ext.x;\n"
    "    if (ext.z > 0) p.y = ext.w + (p.y - ext.w) * ext.z;\n"
    "    p.xy += 0.5;\n"
    "    precise float4 q = float4(p.x * 2 / surf.x - 1, 1 - p.y * 2 / surf.y, p.z * surf.z, 1);\n"
    "    q.xyz *= p.w;\n    q.w = p.w;\n"
    "    o.pos = q;\n    o.d0 = saturate(oD0);\n    o.d1 = saturate(oD1);\n    o.b0 = saturate(oB0);\n"
    "    o.b1 = saturate(oB1);\n    o.tc0 = oT0;\n    o.tc1 = oT1;\n    o.tc2 = oT2;\n    o.tc3 = oT3;\n"
    "    o.fogamt = oFog.x;\n"
    "    return o;\n"
    "}\n";

// A pixel shader with the coordinate line of the pixel generator.
const std::string kPixel = kHead +
    "Texture2D tex0 : register(t0);\nSamplerState smp0 : register(s0);\n"
    "Texture2D tex3 : register(t3);\nSamplerState smp3 : register(s3);\n"
    "float4 main(VOut i) : SV_Target {\n"
    "    float4 tc0 = i.tc0, tc1 = i.tc1, tc2 = i.tc2, tc3 = i.tc3;\n"
    "    float4 outc = tex0.Sample(smp0, tc0.xy) * tex3.Sample(smp3, tc3.xy) + tc1 + tc2;\n"
    "    return outc;\n"
    "}\n";

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string uv_lines() {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i);
        s += "        oT" + n + ".xy += float2(dot(uvg[" + n + "].xy, dq), dot(uvg[" + n + "].zw, dq));\n";
    }
    return s + "        p.xy = sp;\n    }\n";
}

TEST(QuadSnap, BlocksGoBeforeTheirAnchors) {
    const std::string first = "    if (ext.x > 0) p.x = ext.y";
    const std::string second = "    p.xy += 0.5;\n";
    ASSERT_EQ(first.size(), 30u);
    const std::string out = AddQuadSnapToVertexShader(kVertex);
    const std::string block1 =
        "    if (qsnap.x > 0) {\n        float2 sp = ceil(p.xy - 0.0001) - 0.5;\n        float2 dq = sp - p.xy;\n" +
        uv_lines();
    const std::string block2 =
        "    if (qsnap.x > 0 && (ext.x > 0 || ext.z > 0)) {\n"
        "        float2 sp = ceil((p.xy + 0.5) * surf.w - 0.0001) / surf.w - 0.5;\n"
        "        float2 dq = (sp - p.xy) / float2(ext.x > 0 ? ext.x : 1, ext.z > 0 ? ext.z : 1);\n" +
        uv_lines();
    EXPECT_EQ(block1.size(), 390u);
    EXPECT_EQ(block2.size(), 501u);
    ASSERT_EQ(out.size(), kVertex.size() + 390 + 501);
    EXPECT_EQ(out.substr(out.find(first) - 390, 390), block1);
    EXPECT_EQ(out.substr(out.find(second) - 501, 501), block2);
    // Taking both blocks out gives the text back.
    std::string back = out;
    back.erase(back.find(block1), block1.size());
    back.erase(back.find(block2), block2.size());
    EXPECT_EQ(back, kVertex);
}

TEST(QuadSnap, OnlyTheFirstAnchorsAndTextsWithoutThem) {
    // A second half-pixel shift line is left alone.
    std::string twice = kVertex;
    const std::string shift = "    p.xy += 0.5;\n";
    twice.insert(twice.find(shift) + shift.size(), shift);
    const std::string out = AddQuadSnapToVertexShader(twice);
    EXPECT_EQ(count(out, "    if (qsnap.x > 0) {\n"), 1u);
    EXPECT_EQ(count(out, "    if (qsnap.x > 0 && (ext.x"), 1u);
    EXPECT_EQ(out.find("    if (qsnap.x > 0 && (ext.x"), out.find(shift) - 501);
    // A shift line without a newline after it is no anchor; a text without
    // anchors (a fixed-function shader of ordinary vertices) is unchanged.
    EXPECT_EQ(AddQuadSnapToVertexShader("    p.xy += 0.5;"), "    p.xy += 0.5;");
    const std::string plain = kHead + "VOut main() {\n    VOut o = (VOut)0;\n    return o;\n}\n";
    EXPECT_EQ(AddQuadSnapToVertexShader(plain), plain);
    EXPECT_EQ(AddQuadSnapToVertexShader(""), "");
}

TEST(PointSpriteVertex, MembersAndSizeLinesPerMode) {
    const std::string members =
        "    [[vk::builtin(\"PointSize\")]] float psize : PSIZE;\n    float4 ptc : TEXCOORD5;\n";
    ASSERT_EQ(members.size(), 82u);
    const std::string common =
        "    float2 pc = float2((o.pos.x / o.pos.w + 1) * surf.x * 0.5, (1 - o.pos.y / o.pos.w) * surf.y * 0.5);\n"
        "    o.psize = max(psz * surf.w, 1);\n    o.ptc = float4(pc * surf.w, o.psize, 0);\n";
    const std::string attenuation =
        "    if (c[190].w != 0) psz *= c[191].w * rsqrt(max(c[191].x + c[191].y * length(vp) + c[191].z * dot(vp, vp), "
        "1e-20));\n";
    const std::string clampl = "    psz = clamp(psz, c[190].y, c[190].z);\n";
    struct Case {
        int mode;
        std::string size;
    } cases[] = {
        {0, "    float psz = oPts.x;\n" + common},
        {1, "    float psz = c[190].x;\n" + attenuation + clampl + common},
        {2, "    float psz = c[190].x;\n" + clampl + common},
    };
    const std::string anchor = "    float fogamt : TEXCOORD4;\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string out = AddPointSpriteToVertexShader(kVertex, c.mode);
        ASSERT_EQ(out.size(), kVertex.size() + 82 + c.size.size());
        EXPECT_EQ(out.substr(out.find(anchor) + anchor.size(), 82), members);
        EXPECT_EQ(out.substr(out.rfind("    return o;\n") - c.size.size(), c.size.size()), c.size);
    }
}

TEST(PointSpriteVertex, SizeLinesGoBeforeTheLastReturn) {
    // A helper that also returns o comes first; main's return is the last.
    const std::string helper = "VOut early() {\n    VOut o = (VOut)0;\n    return o;\n}\n";
    const std::string text = kHead + helper + "VOut main() {\n    VOut o = (VOut)0;\n    return o;\n}\n";
    const std::string out = AddPointSpriteToVertexShader(text, 2);
    EXPECT_NE(out.find(helper), std::string::npos);
    EXPECT_LT(out.find("    float psz"), out.rfind("    return o;\n"));
    EXPECT_GT(out.find("    float psz"), out.find("VOut main()"));
    // Without the anchors nothing is inserted; without a newline after the
    // last return neither.
    EXPECT_EQ(AddPointSpriteToVertexShader("short", 0), "short");
    EXPECT_EQ(AddPointSpriteToVertexShader("    return o;", 1), "    return o;");
}

TEST(PointSpritePixel, MemberAndSpriteCoordinates) {
    const std::string tc = "    float4 tc0 = i.tc0, tc1 = i.tc1, tc2 = i.tc2, tc3 = i.tc3;\n";
    const std::string spr =
        "    float4 spr = float4((i.pos.xy - i.ptc.xy) / i.ptc.z + 0.5, 0, 1);\n"
        "    float4 tc0 = i.tc0, tc1 = i.tc1, tc2 = i.tc2, tc3 = spr;\n";
    ASSERT_EQ(tc.size(), 63u);
    ASSERT_EQ(spr.size(), 131u);
    const std::string out = AddPointSpriteToPixelShader(kPixel);
    const std::string anchor = "    float fogamt : TEXCOORD4;\n";
    EXPECT_EQ(out.substr(out.find(anchor) + anchor.size(), 28), "    float4 ptc : TEXCOORD5;\n");
    EXPECT_EQ(out.size(), kPixel.size() + 28 - 63 + 131);
    EXPECT_EQ(count(out, spr), 1u);
    EXPECT_EQ(count(out, tc), 0u);
    // Only the first coordinate line is replaced; short texts come back unchanged.
    const std::string two = kPixel + tc;
    EXPECT_EQ(count(AddPointSpriteToPixelShader(two), tc), 1u);
    for (const char* t : {"", "float4 main() : SV_Target", "    float fogamt : TEXCOORD4;"})
        EXPECT_EQ(AddPointSpriteToPixelShader(t), t);
}

TEST(TextRewrites, EveryRewriteCompiles) {
    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    using spirv_check::Expect;
    EXPECT_TRUE(spirv_check::CompilesAndValidates(kVertex, Expect::Vertex({0, 9})));
    EXPECT_TRUE(spirv_check::CompilesAndValidates(AddQuadSnapToVertexShader(kVertex), Expect::Vertex({0, 9})));
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode);
        EXPECT_TRUE(spirv_check::CompilesAndValidates(AddPointSpriteToVertexShader(kVertex, mode),
                                                      Expect::Vertex({0, 9}, true)));
        // Both rewrites, in the draw path's order: quad snap, then sprites.
        EXPECT_TRUE(spirv_check::CompilesAndValidates(
            AddPointSpriteToVertexShader(AddQuadSnapToVertexShader(kVertex), mode), Expect::Vertex({0, 9}, true)));
    }
    EXPECT_TRUE(spirv_check::CompilesAndValidates(kPixel, Expect::Pixel()));
    EXPECT_TRUE(spirv_check::CompilesAndValidates(AddPointSpriteToPixelShader(kPixel), Expect::Pixel()));
}

// A generated vertex program holds both quad-snap anchors and VOut's last
// member: every rewrite finds its place in it and the result compiles.
TEST(TextRewrites, GeneratedVertexProgramTakesEveryRewrite) {
    // mov oT0, v9; mov oPos, v0 (final). MAC move, operand A an input with the
    // identity swizzle, all four components written to an output register.
    auto mov_out = [](uint32_t input, uint32_t output, bool final) {
        const uint32_t w1 = (1u << 21) | (input << 9) | 0x1B;
        const uint32_t w2 = 2u << 26;
        const uint32_t w3 = (15u << 12) | (1u << 11) | (output << 3) | (final ? 1u : 0u);
        return std::vector<uint32_t>{0, w1, w2, w3};
    };
    std::vector<uint32_t> words = mov_out(9, 9, false);
    const std::vector<uint32_t> last = mov_out(0, 0, true);
    words.insert(words.end(), last.begin(), last.end());
    const std::string text = d3d::d3d_vertex_program_hlsl(words, 0x201, 0);

    const std::string snapped = AddQuadSnapToVertexShader(text);
    EXPECT_EQ(snapped.size(), text.size() + 390 + 501);
    const std::string sprite = AddPointSpriteToVertexShader(text, gpu::kPointSizeProgram);
    EXPECT_EQ(count(sprite, "[[vk::builtin(\"PointSize\")]] float psize : PSIZE;"), 1u);
    EXPECT_EQ(count(sprite, "    float psz = oPts.x;\n"), 1u);

    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    using spirv_check::Expect;
    EXPECT_TRUE(spirv_check::CompilesAndValidates(snapped, Expect::Vertex({0, 9})));
    EXPECT_TRUE(spirv_check::CompilesAndValidates(sprite, Expect::Vertex({0, 9}, true)));
    EXPECT_TRUE(spirv_check::CompilesAndValidates(AddPointSpriteToVertexShader(snapped, gpu::kPointSizeProgram),
                                                  Expect::Vertex({0, 9}, true)));
}

// The fixed-function generator's texts take the sprite rewrite in both of
// its fixed modes (and pretransformed ones the quad snap), and the pixel
// generator's text takes the pixel-side sprite rewrite.
TEST(TextRewrites, GeneratedFixedFunctionAndPixelTextsTakeTheirRewrites) {
    const d3d::FixedVertexKey key{};
    const uint16_t mask = 0x0201;  // position and texture coordinate set 0
    const std::string ordinary = d3d::d3d_fixed_vertex_hlsl(mask, 0, 0, key);
    const std::string pretransformed = d3d::d3d_fixed_vertex_hlsl(mask, 1, 0, key);
    // Ordinary vertices hold no quad-snap anchor; pretransformed ones hold both.
    EXPECT_EQ(AddQuadSnapToVertexShader(ordinary), ordinary);
    const std::string snapped = AddQuadSnapToVertexShader(pretransformed);
    EXPECT_EQ(snapped.size(), pretransformed.size() + 390 + 501);
    const std::string sprite_attenuated = AddPointSpriteToVertexShader(ordinary, gpu::kPointSizeAttenuated);
    const std::string sprite_pretransformed = AddPointSpriteToVertexShader(snapped, gpu::kPointSizePretransformed);
    EXPECT_EQ(count(sprite_attenuated, "rsqrt(max(c[191].x"), 1u);
    EXPECT_EQ(count(sprite_pretransformed, "rsqrt(max(c[191].x"), 0u);
    EXPECT_EQ(count(sprite_pretransformed, "    o.psize = max(psz * surf.w, 1);\n"), 1u);

    gpu::PixelShaderKey pkey{};
    pkey.stage[3].color_op = 2;  // select argument 1
    pkey.stage[3].color_arg1 = 2;  // the texture
    pkey.stage[3].alpha_op = 2;
    pkey.stage[3].alpha_arg1 = 2;
    pkey.texture[3].kind = 1;
    pkey.point_sprite = 1;
    const std::string pixel = gpu::GeneratePixelShader(pkey);
    const std::string sprite_pixel = AddPointSpriteToPixelShader(pixel);
    EXPECT_EQ(sprite_pixel.size(), pixel.size() + 28 - 63 + 131);

    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    using spirv_check::Expect;
    EXPECT_TRUE(spirv_check::CompilesAndValidates(sprite_attenuated, Expect::Vertex({0, 9}, true)));
    EXPECT_TRUE(spirv_check::CompilesAndValidates(sprite_pretransformed, Expect::Vertex({0, 9}, true)));
    EXPECT_TRUE(spirv_check::CompilesAndValidates(sprite_pixel, Expect::Pixel()));
}

}  // namespace
