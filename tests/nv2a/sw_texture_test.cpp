// Software texturing and register combiners of the headless renderer, on a
// real guest memory layout: texel fetch (address modes, swizzled layout,
// formats, palettes, YUV, DXT blocks and their cache), the guest range check
// (an unreadable texel is missing), sampling, the texture-shader modes and the
// combiners against values worked by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "nv2a/pb_exec.h"
#include "nv2a/sw_texture.h"
#include "support/memory_layout_fixture.h"


namespace {

constexpr uint32_t kTex = 0x00200000;      // texture memory in guest RAM
constexpr uint32_t kPalette = 0x00300000;  // 64-byte aligned
constexpr uint32_t kUnmapped = 0x30000000;

class SwTextureTest : public testing_support::MemoryLayoutFixture {
protected:
    void SetUp() override {
        MemoryLayoutFixture::SetUp();
        ASSERT_EQ(init_layout(code_page_image()), 1);
        pbexec_Reset();
        swr_ResetTextureCaches();
    }
    void TearDown() override {
        pbexec_Reset();
        MemoryLayoutFixture::TearDown();
    }

    static PbTextureStage stage(uint32_t format, uint32_t width, uint32_t height, uint32_t pitch = 0,
                                uint32_t address = kTex) {
        PbTextureStage s;
        s.address = address;
        s.format = uint8_t(format);
        s.width = width;
        s.height = height;
        s.pitch = pitch;
        s.valid = true;
        return s;
    }
    static void bytes_at(uint32_t a, const std::vector<uint8_t>& b) { std::memcpy(guest::host_ptr(a), b.data(), b.size()); }
    static uint32_t fetch(const PbTextureStage& s, int32_t u, int32_t v, bool* found = nullptr) {
        uint32_t c = 0xDEADBEEF;
        const bool ok = swr_FetchTexel(s, 0, u, v, &c);
        if (found) *found = ok;
        return ok ? c : 0xDEADBEEF;
    }
};

// Bit-by-bit interleave of a W x H box (a bit of u first at each level).
uint32_t interleave(uint32_t u, uint32_t v, uint32_t w, uint32_t h) {
    uint32_t out = 0, pos = 0;
    for (uint32_t level = 0; (1u << level) < w || (1u << level) < h; ++level) {
        if ((1u << level) < w) out |= ((u >> level) & 1u) << pos++;
        if ((1u << level) < h) out |= ((v >> level) & 1u) << pos++;
    }
    return out;
}

TEST_F(SwTextureTest, AddressModesWrapOrClamp) {
    // One linear L8 row and column: texel value = its coordinate * 10.
    for (uint32_t i = 0; i < 8; ++i) guest::st8(kTex + i, uint8_t(i * 10));
    struct Case {
        uint8_t mode;
        int32_t u;
        uint32_t texel;
    };
    const Case cases[] = {{1, -1, 7}, {1, 8, 0}, {1, -9, 7}, {1, 21, 5}, {1, INT32_MIN, 0},
                          {0, -1, 0}, {2, -1, 0}, {3, 100, 7}, {0, INT32_MAX, 7}};
    for (const Case& c : cases) {
        PbTextureStage s = stage(0x13, 8, 1, 8);
        s.address_u = c.mode;
        const uint32_t l = c.texel * 10;
        EXPECT_EQ(fetch(s, c.u, 0), 0xFF000000u | l << 16 | l << 8 | l) << "mode " << int(c.mode) << " u " << c.u;
    }
    // V the same way, on a column (pitch 1).
    PbTextureStage col = stage(0x13, 1, 8, 1);
    col.address_v = 1;
    EXPECT_EQ(fetch(col, 0, -1) & 0xFF, 70u);
    col.address_v = 0;
    EXPECT_EQ(fetch(col, 0, -1) & 0xFF, 0u);
}

TEST_F(SwTextureTest, SwizzledTexelsFollowTheBitInterleave) {
    struct Size {
        uint32_t w, h;
    };
    for (const Size sz : {Size{16, 8}, Size{4, 16}, Size{32, 32}, Size{2, 1}, Size{1, 1}}) {
        // Texel (u, v) holds 0xAA000000 | v << 12 | u, stored at the interleaved element.
        for (uint32_t v = 0; v < sz.h; ++v)
            for (uint32_t u = 0; u < sz.w; ++u)
                guest::st32(kTex + 4 * interleave(u, v, sz.w, sz.h), 0xAA000000u | v << 12 | u);
        const PbTextureStage s = stage(0x06, sz.w, sz.h);
        for (uint32_t v = 0; v < sz.h; ++v)
            for (uint32_t u = 0; u < sz.w; ++u)
                ASSERT_EQ(fetch(s, int32_t(u), int32_t(v)), 0xAA000000u | v << 12 | u)
                    << sz.w << "x" << sz.h << " at " << u << "," << v;
    }
}

TEST_F(SwTextureTest, FormatsDecodeToArgb) {
    struct Case {
        uint32_t format;
        std::vector<uint8_t> bytes;  // texel (0, 0)
        bool found;
        uint32_t argb;
    };
    const Case cases[] = {
        {0x00, {0x40}, true, 0xFF404040},                    // L8 (swizzled) as LIN_L8
        {0x13, {0x40}, true, 0xFF404040},                    // LIN_L8
        {0x19, {0x80}, true, 0x80FFFFFF},                    // A8: white with alpha
        {0x1F, {0x80}, true, 0x80FFFFFF},                    // LIN_A8
        {0x02, {0x00, 0x7C}, true, 0x00FF0000},              // A1R5G5B5, alpha bit clear
        {0x10, {0x00, 0xFC}, true, 0xFFFF0000},              // LIN_A1R5G5B5, alpha bit set
        {0x03, {0x1F, 0x00}, true, 0xFF0000FF},              // X1R5G5B5: alpha forced
        {0x1C, {0x03, 0x00}, true, 0xFF000018},              // LIN_X1R5G5B5: 5-bit 3 widens to 24
        {0x04, {0x30, 0x8F}, true, 0x88FF3300},              // A4R4G4B4: nibbles x 17
        {0x05, {0xE0, 0x07}, true, 0xFF00FF00},              // R5G6B5 green
        {0x11, {0x61, 0x08}, true, 0xFF080C08},              // LIN_R5G6B5 (1, 3, 1)
        {0x06, {0x78, 0x56, 0x34, 0x12}, true, 0x12345678},  // A8R8G8B8 as stored
        {0x1E, {0x78, 0x56, 0x34, 0x12}, true, 0xFF345678},  // LIN_X8R8G8B8
        {0x3F, {0x44, 0x33, 0x22, 0x11}, true, 0x11443322},  // LIN_A8B8G8R8: bytes 0 and 2 swapped
        {0x40, {0x44, 0x33, 0x22, 0x11}, true, 0x44332211},  // LIN_B8G8R8A8: reversed
        {0x41, {0x44, 0x33, 0x22, 0x11}, true, 0x44112233},  // LIN_R8G8B8A8: rotated right by 8
        {0x01, {0xFF}, false, 0},                            // AL8: no decoder in the software path
        {0x17, {0xFF, 0xFF}, false, 0},                      // LIN_G8B8: none either
    };
    for (const Case& c : cases) {
        bytes_at(kTex, c.bytes);
        bool found = false;
        const uint32_t got = fetch(stage(c.format, 1, 1, 4), 0, 0, &found);
        EXPECT_EQ(found, c.found) << "format 0x" << std::hex << c.format;
        if (c.found) {
            EXPECT_EQ(got, c.argb) << "format 0x" << std::hex << c.format;
        }
    }
}

TEST_F(SwTextureTest, PaletteLookupAndItsGuards) {
    guest::st32(kPalette + 4 * 5, 0x80112233);
    guest::st8(kTex, 5);
    PbTextureStage s = stage(0x0B, 1, 1);
    s.palette = kPalette;
    EXPECT_EQ(fetch(s, 0, 0), 0x80112233u);
    bool found = true;
    s.palette = 0;  // no palette: no texel
    fetch(s, 0, 0, &found);
    EXPECT_FALSE(found);
    s.palette = kUnmapped;  // a palette outside guest memory: no texel
    fetch(s, 0, 0, &found);
    EXPECT_FALSE(found);
}

TEST_F(SwTextureTest, YuvTexelsShareTheirGroup) {
    // YUY2 row of 4 texels: groups (Y0 U Y1 V) = (16 128 235 128), (235 128 16 128).
    bytes_at(kTex, {16, 128, 235, 128, 235, 128, 16, 128});
    const PbTextureStage yuy2 = stage(0x24, 4, 1, 8);
    EXPECT_EQ(fetch(yuy2, 0, 0), 0xFF000000u);
    EXPECT_EQ(fetch(yuy2, 1, 0), 0xFFFFFFFFu);
    EXPECT_EQ(fetch(yuy2, 2, 0), 0xFFFFFFFFu);
    EXPECT_EQ(fetch(yuy2, 3, 0), 0xFF000000u);
    // UYVY of the same picture.
    bytes_at(kTex, {128, 16, 128, 235, 128, 235, 128, 16});
    const PbTextureStage uyvy = stage(0x25, 4, 1, 8);
    EXPECT_EQ(fetch(uyvy, 1, 0), 0xFFFFFFFFu);
    EXPECT_EQ(fetch(uyvy, 3, 0), 0xFF000000u);
}

TEST_F(SwTextureTest, DxtTexelsComeFromTheirBlockAndFollowRewrites) {
    // An 8 x 8 DXT1 texture: four blocks in row-major order; block b is a
    // solid colour (index 0 everywhere), red scaled by b.
    auto block = [](uint32_t red5) {
        const uint16_t c0 = uint16_t(red5 << 11 | 1), c1 = 0;
        return std::vector<uint8_t>{uint8_t(c0), uint8_t(c0 >> 8), uint8_t(c1), uint8_t(c1 >> 8), 0, 0, 0, 0};
    };
    for (uint32_t b = 0; b < 4; ++b) bytes_at(kTex + 8 * b, block(8 * b));
    const PbTextureStage s = stage(0x0C, 8, 8);
    EXPECT_EQ(fetch(s, 5, 6) >> 16 & 0xFF, 24u * 255 / 31) << "texel (5, 6) lies in block 3";
    EXPECT_EQ(fetch(s, 1, 6) >> 16 & 0xFF, 16u * 255 / 31) << "texel (1, 6) lies in block 2";
    // The block cache notices a block rewritten in place.
    bytes_at(kTex + 24, block(31));
    EXPECT_EQ(fetch(s, 5, 6) >> 16 & 0xFF, 255u);
    // DXT5 at the same address decodes afresh (the format is part of the key).
    std::vector<uint8_t> dxt5(16, 0);
    dxt5[0] = 0x33;  // alpha 0, all indices 0
    dxt5[8] = 0x00;
    dxt5[9] = 0xF8;  // colour 0 red
    bytes_at(kTex, dxt5);
    EXPECT_EQ(fetch(stage(0x0F, 4, 4), 2, 2), 0x33FF0000u);
}

TEST_F(SwTextureTest, UnreadableTexelsAreMissing) {
    bool found = true;
    fetch(stage(0x12, 4, 4, 16, kUnmapped), 0, 0, &found);
    EXPECT_FALSE(found);
    fetch(stage(0x0C, 4, 4, 0, kUnmapped), 0, 0, &found);
    EXPECT_FALSE(found);
    // A row that would wrap past 4 GB back into RAM is refused, not wrapped:
    // 0xFFFF0000 + 0x42 * 0x8000 is 0x1_0020_0000.
    guest::st32(kTex, 0x11223344);
    fetch(stage(0x12, 1, 0x100, 0x8000, 0xFFFF0000u), 0, 0x42, &found);
    EXPECT_FALSE(found);
    // A stage that is not valid has no texel.
    PbTextureStage off = stage(0x12, 1, 1, 4);
    off.valid = false;
    fetch(off, 0, 0, &found);
    EXPECT_FALSE(found);
    // Sampling a missing texel gives opaque white.
    SwFloat4 c;
    swr_SampleStage(stage(0x12, 4, 4, 16, kUnmapped), 0, 1.5f, 1.5f, &c);
    EXPECT_EQ(c.x, 1.0f);
    EXPECT_EQ(c.w, 1.0f);
}

TEST_F(SwTextureTest, NearestAndBilinearSampling) {
    // 2 x 2 linear A8R8G8B8, clamped: red 0, 64, 128, 255 in reading order.
    const uint32_t texels[4] = {0xFF000000, 0xFF400000, 0xFF800000, 0xFFFF0000};
    for (int i = 0; i < 4; ++i) guest::st32(kTex + 4 * uint32_t(i % 2) + 8 * uint32_t(i / 2), texels[i]);
    PbTextureStage s = stage(0x12, 2, 2, 8);
    const float r[4] = {0.0f, 64 / 255.0f, 128 / 255.0f, 1.0f};
    SwFloat4 c;
    // Nearest (filter 0): floor of the texel coordinate.
    swr_SampleStage(s, 0, 1.9f, 0.2f, &c);
    EXPECT_FLOAT_EQ(c.x, r[1]);
    // Bilinear by the magnification field (2) or the minification field (2, 4, 6).
    for (uint32_t filter : {0x02000000u, 0x00020000u, 0x00040000u, 0x00060000u}) {
        s.filter = filter;
        swr_SampleStage(s, 0, 0.5f, 0.5f, &c);  // a texel centre: that texel alone
        EXPECT_FLOAT_EQ(c.x, r[0]) << std::hex << filter;
        swr_SampleStage(s, 0, 1.0f, 1.0f, &c);  // the middle: the mean of all four
        EXPECT_NEAR(c.x, (r[0] + r[1] + r[2] + r[3]) / 4, 1e-6) << std::hex << filter;
        swr_SampleStage(s, 0, 0.75f, 1.5f, &c);  // a quarter across the bottom row
        EXPECT_NEAR(c.x, 0.75f * r[2] + 0.25f * r[3], 1e-6) << std::hex << filter;
    }
    EXPECT_FALSE(swr_IsBilinear(0x01010000));
    EXPECT_FALSE(swr_IsBilinear(0x03030000));
    int32_t x, y;
    float fx, fy;
    swr_BilinearWeights(1.25f, 0.5f, &x, &y, &fx, &fy);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_FLOAT_EQ(fx, 0.75f);
    EXPECT_FLOAT_EQ(fy, 0.0f);
    swr_BilinearWeights(0.25f, -1.0f, &x, &y, &fx, &fy);
    EXPECT_EQ(x, -1);
    EXPECT_EQ(y, -2);
    EXPECT_FLOAT_EQ(fx, 0.75f);
    EXPECT_FLOAT_EQ(fy, 0.5f);
    // Swizzled formats take normalised coordinates.
    for (uint32_t i = 0; i < 4; ++i) guest::st32(kTex + 4 * interleave(i % 2, i / 2, 2, 2), texels[i]);
    swr_SampleStage(stage(0x06, 2, 2), 0, 0.75f, 0.25f, &c);
    EXPECT_FLOAT_EQ(c.x, r[1]);
    // Bilinear on a swizzled X8R8G8B8 image: red = 10 u + 40 v, alpha forced
    // to 255. Texel position (2, 3) mixes (1..2, 2..3) equally: red 115.
    for (uint32_t v = 0; v < 4; ++v)
        for (uint32_t u = 0; u < 4; ++u) guest::st32(kTex + 4 * interleave(u, v, 4, 4), (10 * u + 40 * v) << 16);
    PbTextureStage x8 = stage(0x07, 4, 4);
    x8.filter = 0x02000000;
    swr_SampleStage(x8, 0, 2.0f / 4, 3.0f / 4, &c);
    EXPECT_NEAR(c.x * 255.0f, 115.0f, 1e-3);
    EXPECT_FLOAT_EQ(c.w, 1.0f);
    x8.address_u = 1;  // at the right edge the footprint wraps to column 0
    swr_SampleStage(x8, 0, 4.0f / 4, 0.5f / 4, &c);  // texels (3, 0) and (0, 0), half each
    EXPECT_NEAR(c.x * 255.0f, 15.0f, 1e-3);
    // A format without a decoder samples as opaque white, bilinear or not.
    PbTextureStage al8 = stage(0x01, 2, 2);
    al8.filter = 0x02000000;
    swr_SampleStage(al8, 0, 0.3f, 0.3f, &c);
    EXPECT_EQ(c.x, 1.0f);
    EXPECT_EQ(c.y, 1.0f);
    EXPECT_EQ(c.z, 1.0f);
    EXPECT_EQ(c.w, 1.0f);
}

TEST_F(SwTextureTest, CubeFacesAndTheirStride) {
    PbTextureStage dxt = stage(0x0C, 8, 8);
    dxt.mip_levels = 4;
    EXPECT_EQ(swr_CubeFaceBytes(dxt), 128u);  // 32 + 8 + 8 + 8 = 56, rounded up
    PbTextureStage argb = stage(0x06, 16, 16);
    argb.mip_levels = 4;
    EXPECT_EQ(swr_CubeFaceBytes(argb), 1408u);  // 1024 + 256 + 64 + 16 = 1360
    argb.mip_levels = 0;
    EXPECT_EQ(swr_CubeFaceBytes(argb), 1024u);  // at least one level
    EXPECT_EQ(swr_CubeFaceBytes(stage(0x12, 3, 5, 64)), 384u);  // linear: pitch x height

    // A 1 x 1 A8R8G8B8 cube: face f (stride 128) holds colour f + 1.
    PbTextureStage cube = stage(0x06, 1, 1);
    cube.cube = true;
    cube.mip_levels = 1;
    for (uint32_t f = 0; f < 6; ++f) guest::st32(kTex + 128 * f, f + 1);
    struct Case {
        SwFloat4 dir;
        uint32_t face;
    };
    const Case cases[] = {
        {{0.5f, 0.5f, 0.5f, 1}, 0},    // ties go to x
        {{-1.0f, 0.2f, 0.3f, 1}, 1},   // -x
        {{0.1f, 0.9f, -0.2f, 1}, 2},   // +y
        {{0.1f, -0.9f, 0.0f, 1}, 3},   // -y
        {{0.0f, 0.0f, 1.0f, 1}, 4},    // +z
        {{0.2f, 0.1f, -0.5f, 1}, 5},   // -z
        {{0.1f, 0.5f, -0.5f, 1}, 2},   // y wins a tie with z
    };
    for (const Case& c : cases) {
        SwFloat4 out;
        ASSERT_TRUE(swr_TextureShaderStage(cube, 3, 0, c.dir, &out));
        EXPECT_NEAR(out.z * 255.0f, float(c.face + 1), 1e-3) << "face " << c.face;
    }
    // Coordinates inside a 2 x 2 face: +x at (1, -0.5, 0.5) reads (-r, -t) = (-0.5, 0.5),
    // mapped to (0.25, 0.75): texel (0, 1).
    PbTextureStage cube2 = stage(0x06, 2, 2);
    cube2.cube = true;
    for (uint32_t i = 0; i < 4; ++i) guest::st32(kTex + 4 * interleave(i % 2, i / 2, 2, 2), 0x10 * (i + 1));
    SwFloat4 out;
    swr_TextureShaderStage(cube2, 3, 0, SwFloat4{1.0f, -0.5f, 0.5f, 1}, &out);
    EXPECT_NEAR(out.z * 255.0f, 0x30, 1e-3);
    // Without the cube flag mode 3 samples at (s, t).
    cube2.cube = false;
    swr_TextureShaderStage(cube2, 3, 0, SwFloat4{0.75f, 0.25f, 9, 9}, &out);
    EXPECT_NEAR(out.z * 255.0f, 0x20, 1e-3);
}

TEST_F(SwTextureTest, TextureShaderModes) {
    for (uint32_t i = 0; i < 4; ++i) guest::st32(kTex + 4 * interleave(i % 2, i / 2, 2, 2), 0x10 * (i + 1));
    const PbTextureStage s = stage(0x06, 2, 2);
    SwFloat4 out;
    EXPECT_TRUE(swr_TextureShaderStage(s, 0, 0, SwFloat4{0.9f, 0.9f, 0, 0}, &out));
    EXPECT_EQ(out.x, 0.0f);
    EXPECT_EQ(out.w, 1.0f);
    // Projective: (1.5, 0.5) / 2 = (0.75, 0.25): texel (1, 0); q = 0 counts as 1.
    swr_TextureShaderStage(s, 1, 0, SwFloat4{1.5f, 0.5f, 0, 2}, &out);
    EXPECT_NEAR(out.z * 255.0f, 0x20, 1e-3);
    swr_TextureShaderStage(s, 2, 0, SwFloat4{0.25f, 0.75f, 0, 0}, &out);
    EXPECT_NEAR(out.z * 255.0f, 0x30, 1e-3);
    // Pass-through, clamped.
    swr_TextureShaderStage(s, 4, 0, SwFloat4{-1.0f, 0.5f, 2.0f, 1.0f}, &out);
    EXPECT_EQ(out.x, 0.0f);
    EXPECT_EQ(out.y, 0.5f);
    EXPECT_EQ(out.z, 1.0f);
    // Modes past the clip plane give zero.
    swr_TextureShaderStage(s, 7, 0, SwFloat4{0.5f, 0.5f, 0, 1}, &out);
    EXPECT_EQ(out.w, 0.0f);
    // Clip plane: a clear bit keeps non-negative components, a set bit negative (or NaN) ones.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Clip {
        SwFloat4 c;
        uint32_t bits;
        bool kept;
    };
    const Clip clips[] = {
        {{1, 1, 1, 1}, 0x0, true},        {{0, 0, 0, 0}, 0x0, true},    {{-1, 1, 1, 1}, 0x0, false},
        {{-1, 1, 1, 1}, 0x1, true},       {{1, 1, 1, -0.5f}, 0x8, true}, {{1, 1, 1, 0.5f}, 0x8, false},
        {{nan, 1, 1, 1}, 0x1, true},      {{nan, 1, 1, 1}, 0x0, false}, {{-1, -1, -1, -1}, 0xF, true},
    };
    for (const Clip& c : clips) {
        EXPECT_EQ(swr_TextureShaderStage(s, 5, c.bits, c.c, &out), c.kept) << "bits " << c.bits;
        EXPECT_EQ(out.x + out.y + out.z + out.w, 0.0f);
    }
    // The executor's four stages: program word 53, clip nibbles word 55.
    PbExecState& st = pbexec_State();
    st.stages[1] = s;
    st.combiner.w[PbCombinerState::kShaderProgram] = 0 | 1u << 5 | 5u << 10;
    st.combiner.w[PbCombinerState::kClipPlaneMode] = 0x1u << 8;  // stage 2 wants s negative
    const SwFloat4 coords[4] = {{0, 0, 0, 0}, {0.75f, 0.25f, 0, 1}, {-1, 1, 1, 1}, {0, 0, 0, 0}};
    SwFloat4 results[4];
    EXPECT_TRUE(swr_TextureStages(coords, results));
    EXPECT_NEAR(results[1].z * 255.0f, 0x20, 1e-3);
    EXPECT_EQ(results[0].w, 1.0f);
    st.combiner.w[PbCombinerState::kClipPlaneMode] = 0;
    EXPECT_FALSE(swr_TextureStages(coords, results));
}

// ---- Register combiners -------------------------------------------------------

struct CombinerCase {
    const char* name;
    void (*setup)(PbCombinerState&);
    SwFloat4 diffuse, specular, tex0;
    SwFloat4 want;
};

// Input byte: register, alpha bit, mapping.
constexpr uint32_t in(uint32_t reg, uint32_t mapping = 0, bool alpha = false) {
    return reg | (alpha ? 0x10u : 0u) | mapping << 5;
}
constexpr uint32_t word(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }
constexpr uint32_t kOne = in(0, 1);  // 1 - clamp(0) = 1
constexpr uint32_t kR0 = 12, kR1 = 13;

void one_stage(PbCombinerState& c, uint32_t control = 1) { c.w[PbCombinerState::kControl] = control; }

const CombinerCase kCombinerCases[] = {
    {"no stages: R0 with alpha 1",
     [](PbCombinerState&) {},
     {0.3f, 0.3f, 0.3f, 0.3f}, {}, {0.5f, 0.5f, 0.5f, 0.25f}, {0, 0, 0, 1}},
    {"no stages, stage 0 textured: R0 alpha from texture 0",
     [](PbCombinerState& c) { c.w[PbCombinerState::kShaderProgram] = 1; },
     {0.3f, 0.3f, 0.3f, 0.3f}, {}, {0.5f, 0.5f, 0.5f, 0.25f}, {0, 0, 0, 0.25f}},
    {"modulate diffuse by texture; alpha input reads blue without bit 4",
     [](PbCombinerState& c) {
         one_stage(c);
         c.w[PbCombinerState::kColourIn] = word(in(4), in(8), 0, 0);
         c.w[PbCombinerState::kColourOut] = kR0 << 4;
         c.w[PbCombinerState::kAlphaIn] = word(in(4, 0, true), in(8), 0, 0);
         c.w[PbCombinerState::kAlphaOut] = kR0 << 4;
     },
     {0.5f, 0.25f, 1.0f, 0.5f}, {}, {0.5f, 1.0f, 0.75f, 0.1f}, {0.25f, 0.25f, 0.75f, 0.375f}},
    {"dot product of expanded inputs",
     [](PbCombinerState& c) {
         one_stage(c);
         c.w[PbCombinerState::kColourIn] = word(in(8, 2), in(4, 2), 0, 0);
         c.w[PbCombinerState::kColourOut] = kR0 << 4 | 1u << 13;
     },
     // (1, 0, 0.5) . (0.5, 1, -0.5) = 0.25
     {0.75f, 1.0f, 0.25f, 1}, {}, {1.0f, 0.5f, 0.75f, 1}, {0.25f, 0.25f, 0.25f, 1}},
    {"signed values survive between stages",
     [](PbCombinerState& c) {
         one_stage(c, 2);
         // Stage 0: R0 = (diffuse * 1) - 0.5 (output mapping 1); stage 1: R0 = -R0 * 1.
         c.w[PbCombinerState::kColourIn] = word(in(4), kOne, 0, 0);
         c.w[PbCombinerState::kColourOut] = kR0 << 4 | 1u << 15;
         c.w[PbCombinerState::kColourIn + 1] = word(in(kR0, 7), kOne, 0, 0);
         c.w[PbCombinerState::kColourOut + 1] = kR0 << 4;
     },
     {0.25f, 0.0f, 0.5f, 1}, {}, {}, {0.25f, 0.5f, 0.0f, 1}},
    {"output scale by 4 clamps at 1",
     [](PbCombinerState& c) {
         one_stage(c);
         c.w[PbCombinerState::kColourIn] = word(in(4), in(8), 0, 0);
         c.w[PbCombinerState::kColourOut] = kR0 << 4 | 4u << 15;
     },
     {0.5f, 0.5f, 0.25f, 1}, {}, {0.5f, 1.0f, 0.5f, 1}, {1.0f, 1.0f, 0.5f, 1}},
    {"input mappings: invert, half bias, negated half bias",
     [](PbCombinerState& c) {
         one_stage(c);
         // AB = (1 - diffuse) * 1 into R1; CD = (diffuse - 0.5) * (0.5 - 0) into R0; sum into nothing.
         c.w[PbCombinerState::kColourIn] = word(in(4, 1), kOne, in(4, 4), in(0, 5));
         c.w[PbCombinerState::kColourOut] = kR1 << 4 | kR0;
         // The final combiner shows R1 + R0 (A = 0: colour = C + D).
         c.w[PbCombinerState::kFinal0] = word(in(0), in(0), in(kR1), in(kR0));
     },
     // R1 = 1 - diffuse = (0.25, 0.5, 1); R0 = (diffuse - 0.5) * 0.5 = (0.125, 0, -0.25), read as max(0, x).
     {0.75f, 0.5f, 0.0f, 1}, {}, {}, {0.25f + 0.125f, 0.5f + 0.0f, 1.0f, 0}},
    {"blue into alpha of the AB destination",
     [](PbCombinerState& c) {
         one_stage(c);
         c.w[PbCombinerState::kColourIn] = word(in(8), kOne, 0, 0);
         c.w[PbCombinerState::kColourOut] = kR0 << 4 | 1u << 19;
     },
     {}, {}, {0.125f, 0.25f, 0.625f, 0.875f}, {0.125f, 0.25f, 0.625f, 0.625f}},
    {"per-stage constant 0 (control bit 12)",
     [](PbCombinerState& c) {
         one_stage(c, 2 | 1u << 12);
         c.w[PbCombinerState::kConstant0] = 0x00400000;
         c.w[PbCombinerState::kConstant0 + 1] = 0x00002000;
         c.w[PbCombinerState::kColourIn] = word(in(1), kOne, 0, 0);
         c.w[PbCombinerState::kColourOut] = kR0 << 4;
         c.w[PbCombinerState::kColourIn + 1] = word(in(kR0), kOne, in(1), kOne);
         c.w[PbCombinerState::kColourOut + 1] = kR0 << 8;
     },
     {}, {}, {}, {64 / 255.0f, 32 / 255.0f, 0, 1}},
    {"shared constant 0 (control bit 12 clear)",
     [](PbCombinerState& c) {
         one_stage(c, 2);
         c.w[PbCombinerState::kConstant0] = 0x00400000;
         c.w[PbCombinerState::kConstant0 + 1] = 0x00002000;
         c.w[PbCombinerState::kColourIn] = word(in(1), kOne, 0, 0);
         c.w[PbCombinerState::kColourOut] = kR0 << 4;
         c.w[PbCombinerState::kColourIn + 1] = word(in(kR0), kOne, in(1), kOne);
         c.w[PbCombinerState::kColourOut + 1] = kR0 << 8;
     },
     {}, {}, {}, {128 / 255.0f, 0, 0, 1}},
    {"final combiner: A*B + (1-A)*C + D, alpha G",
     [](PbCombinerState& c) {
         c.w[PbCombinerState::kFinal0] = word(in(8), in(4), in(5), in(0));
         c.w[PbCombinerState::kFinal0 + 1] = in(8, 0, true) << 8;
     },
     {1.0f, 1.0f, 0.0f, 1}, {0.0f, 0.5f, 1.0f, 1}, {0.5f, 0.25f, 1.0f, 0.75f}, {0.5f, 0.625f, 0.0f, 0.75f}},
    {"final combiner: clamped (1 - specular) + R0 and E*F of the final constants",
     [](PbCombinerState& c) {
         c.w[PbCombinerState::kFinal0] = word(in(0), in(0), in(14), in(15));
         c.w[PbCombinerState::kFinal0 + 1] = word(in(1), in(2), 0, 0) | 1u << 7 | 1u << 6;
         c.w[PbCombinerState::kFinalConstant0] = 0x00FF8000;
         c.w[PbCombinerState::kFinalConstant0 + 1] = 0x00804020;
     },
     {}, {0.25f, 0.75f, 1.0f, 1}, {},
     {1.0f, 0.25f + (128 / 255.0f) * (64 / 255.0f), 0.0f, 0}},
};

TEST_F(SwTextureTest, CombinersMatchHandWorkedValues) {
    for (const CombinerCase& c : kCombinerCases) {
        PbCombinerState cs;
        c.setup(cs);
        const SwFloat4 tex[4] = {c.tex0, {}, {}, {}};
        const SwFloat4 fog{0, 0, 0, 0};
        SwFloat4 out;
        swr_RunCombinersOn(cs, c.diffuse, c.specular, fog, tex, &out);
        EXPECT_NEAR(out.x, c.want.x, 1e-5) << c.name;
        EXPECT_NEAR(out.y, c.want.y, 1e-5) << c.name;
        EXPECT_NEAR(out.z, c.want.z, 1e-5) << c.name;
        EXPECT_NEAR(out.w, c.want.w, 1e-5) << c.name;
    }
}

TEST_F(SwTextureTest, MultiplexerFollowsR0Alpha) {
    // Stage 0: AB = constant 0 (red), CD = constant 1 (green), sum = mux into R0.
    struct Case {
        bool select_bit;  // control bit 8
        float r0_alpha;   // texture 0's alpha, stage 0 textured
        bool picks_ab;
    };
    const Case cases[] = {
        {false, 0.5f, false},          // floor(127.5) = 127 is odd: CD
        {false, 0.3f, true},           // floor(76.5) = 76 is even: AB
        {false, 0.0f, true},           // 0 is even: AB
        {false, 0.25f, false},         // floor(63.75) = 63 is odd: CD
        {true, 0.5f, false},           // not below 0.5: CD
        {true, 0.49f, true},           // below 0.5: AB
    };
    for (const Case& c : cases) {
        PbCombinerState cs;
        cs.w[PbCombinerState::kControl] = 1 | (c.select_bit ? 1u << 8 : 0u);
        cs.w[PbCombinerState::kShaderProgram] = 1;
        cs.w[PbCombinerState::kConstant0] = 0x00FF0000;
        cs.w[PbCombinerState::kConstant1] = 0x0000FF00;
        cs.w[PbCombinerState::kColourIn] = word(in(1), kOne, in(2), kOne);
        cs.w[PbCombinerState::kColourOut] = kR0 << 8 | 1u << 14;
        const SwFloat4 tex[4] = {{0, 0, 0, c.r0_alpha}, {}, {}, {}};
        SwFloat4 out;
        swr_RunCombinersOn(cs, {}, {}, {}, tex, &out);
        EXPECT_EQ(out.x, c.picks_ab ? 1.0f : 0.0f) << c.select_bit << " " << c.r0_alpha;
        EXPECT_EQ(out.y, c.picks_ab ? 0.0f : 1.0f) << c.select_bit << " " << c.r0_alpha;
    }
}

TEST_F(SwTextureTest, ExecutorCombinerWordsAreUsed) {
    PbExecState& st = pbexec_State();
    st.combiner.w[PbCombinerState::kControl] = 1;
    st.combiner.w[PbCombinerState::kColourIn] = word(in(3), kOne, 0, 0);  // fog colour
    st.combiner.w[PbCombinerState::kColourOut] = kR0 << 4;
    const SwFloat4 tex[4] = {};
    SwFloat4 out;
    swr_RunCombiners({}, {}, SwFloat4{0.25f, 0.5f, 0.75f, 0.4f}, tex, &out);
    EXPECT_FLOAT_EQ(out.x, 0.25f);
    EXPECT_FLOAT_EQ(out.z, 0.75f);
    // Words rewritten in place between pixels take effect at once.
    st.combiner.w[PbCombinerState::kColourOut] = kR0 << 4 | 2u << 15;  // now doubled
    swr_RunCombiners({}, {}, SwFloat4{0.25f, 0.5f, 0.75f, 0.4f}, tex, &out);
    EXPECT_FLOAT_EQ(out.x, 0.5f);
    EXPECT_FLOAT_EQ(out.z, 1.0f);
    st.combiner.w[PbCombinerState::kControl] = 0;  // no stages: R0 as it starts
    swr_RunCombiners({}, {}, SwFloat4{0.25f, 0.5f, 0.75f, 0.4f}, tex, &out);
    EXPECT_FLOAT_EQ(out.x, 0.0f);
    EXPECT_FLOAT_EQ(out.w, 1.0f);
    const SwFloat4 u = swr_UnpackColour(0x80FF4000);
    EXPECT_FLOAT_EQ(u.x, 1.0f);
    EXPECT_FLOAT_EQ(u.y, 64 / 255.0f);
    EXPECT_FLOAT_EQ(u.z, 0.0f);
    EXPECT_FLOAT_EQ(u.w, 128 / 255.0f);
}

// The per-triangle prepared path (texture sources checked and mapped once,
// combiners four pixels at a time) gives the bits of the per-sample path
// (swr_TextureStages then swr_RunCombiners), over formats, layouts, address
// modes, filters, an image that is only partly mapped, cube maps, clip planes
// and combiner words of every kind, at coordinates inside, outside, on
// texel edges and not finite.
TEST_F(SwTextureTest, PreparedPixelProgramMatchesThePerSamplePath) {
    std::mt19937 rng(20);
    for (uint32_t i = 0; i < 0x20000; i += 4) guest::st32(kTex + i, rng());
    for (uint32_t i = 0; i < 1024; i += 4) guest::st32(kPalette + i, rng());
    // The last mapped page below an unmapped one: a texture there is readable
    // only in part, so its texels are checked one by one.
    uint32_t edge = 0;
    for (uint32_t a = 0x01000000; a < 0x20000000 && !edge; a += 0x1000)
        if (!xbox_IsMappedRange(a, 1)) edge = a;
    ASSERT_NE(edge, 0u);
    const uint32_t partial = edge - 0x800;
    for (uint32_t i = 0; i < 0x800; i += 4) guest::st32(partial + i, rng());

    struct StageCase {
        uint32_t format, width, height, pitch, address;
    };
    const StageCase stages[] = {
        {0x06, 64, 32, 0, kTex},        {0x07, 16, 128, 0, kTex},     {0x12, 40, 30, 168, kTex},
        {0x1E, 7, 5, 32, kTex},         {0x0C, 32, 16, 0, kTex},      {0x0F, 20, 12, 0, kTex},
        {0x05, 128, 64, 0, kTex},       {0x0B, 32, 32, 0, kTex},      {0x24, 30, 8, 64, kTex},
        {0x00, 1, 1, 0, kTex},          {0x01, 8, 8, 0, kTex},        {0x06, 64, 64, 0, partial},
        {0x12, 64, 16, 256, partial},   {0x06, 4096, 2, 0, kTex},     {0x06, 2, 8192, 0, kTex},
    };
    std::uniform_real_distribution<float> coord(-1.5f, 2.5f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float specials[] = {0.0f, 0.5f, 1.0f, -0.0f, 1e9f, -1e9f, nan, std::numeric_limits<float>::infinity()};
    PbExecState& st = pbexec_State();
    int combos = 0;
    for (size_t k = 0; k < std::size(stages) * 6; ++k) {
        const StageCase& sc = stages[k % std::size(stages)];
        const uint32_t variant = uint32_t(k / std::size(stages));
        for (int i = 0; i < 4; ++i) {
            PbTextureStage s = stage(sc.format, sc.width, sc.height, sc.pitch ? sc.pitch : sc.width * 4,
                                     sc.address + 0x100 * i);
            s.palette = kPalette;
            s.address_u = (variant + i) % 2 ? 1 : 3;
            s.address_v = (variant / 2 + i) % 2 ? 1 : 0;
            s.filter = (variant + i) % 3 == 0 ? 0x01010000 : 0x02020000;
            s.cube = i == 2 && variant % 2;
            s.mip_levels = 1;
            st.stages[i] = s;
        }
        uint32_t* w = st.combiner.w;
        // Stage modes: 2D, projective, cube or plain, pass-through, clip plane.
        static const uint32_t kPrograms[] = {1 | 2u << 5 | 3u << 10 | 4u << 15, 2 | 1u << 5 | 5u << 10,
                                             3 | 3u << 5 | 1u << 10 | 7u << 15, 1, 5 | 1u << 5, 0};
        w[PbCombinerState::kShaderProgram] = kPrograms[variant];
        w[PbCombinerState::kClipPlaneMode] = rng();
        w[PbCombinerState::kControl] = (rng() % 9) | (rng() & 0x11100);
        for (int i = 0; i < 8; ++i) {
            w[PbCombinerState::kColourIn + i] = rng();
            w[PbCombinerState::kAlphaIn + i] = rng();
            w[PbCombinerState::kColourOut + i] = rng() & 0xFFFFF;
            w[PbCombinerState::kAlphaOut + i] = rng() & 0x3FFFF;
            w[PbCombinerState::kConstant0 + i] = rng();
            w[PbCombinerState::kConstant1 + i] = rng();
        }
        w[PbCombinerState::kFinal0] = k % 5 == 4 ? 0 : rng();
        w[PbCombinerState::kFinal0 + 1] = k % 5 == 4 ? 0 : rng();
        w[PbCombinerState::kFinalConstant0] = rng();
        w[PbCombinerState::kFinalConstant0 + 1] = rng();
        const SwPixelProgram* program = swr_PreparePixelProgram();

        SwCombinerBatch batch;
        swr_BeginBatch(*program, &batch);
        SwFloat4 expected[SwCombinerBatch::kLanes];
        int lanes = 0;
        for (int n = 0; n < 48; ++n) {
            SwFloat4 coords[4];
            for (SwFloat4& c : coords) {
                c = {coord(rng), coord(rng), coord(rng), coord(rng)};
                if (n % 6 == 5) c.x = specials[rng() % std::size(specials)];
                if (n % 7 == 6) c.w = 0.0f;
                if (n % 8 == 7) c.y = std::floor(c.y * 8.0f) / 8.0f;
            }
            const SwFloat4 diffuse{coord(rng), coord(rng), coord(rng), coord(rng)};
            const SwFloat4 specular{coord(rng), coord(rng), coord(rng), coord(rng)};
            const SwFloat4 fog{0.25f, 0.5f, 0.75f, coord(rng)};
            SwFloat4 textures[4], want{}, got{};
            const bool kept = swr_TextureStages(coords, textures);
            if (kept) swr_RunCombiners(diffuse, specular, fog, textures, &want);
            ASSERT_EQ(swr_ShadePixel(*program, coords, diffuse, specular, fog, &got), kept) << "case " << k;
            if (!kept) continue;
            ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0)
                << "case " << k << " pixel " << n << ": " << got.x << " " << got.y << " " << got.z << " " << got.w
                << " want " << want.x << " " << want.y << " " << want.z << " " << want.w;
            // The same pixel in a lane of a four-pixel batch.
            ASSERT_TRUE(swr_ShadeTextures(*program, coords, &batch, lanes));
            const SwFloat4* in[3] = {&diffuse, &specular, &fog};
            float (*to[3])[SwCombinerBatch::kLanes] = {batch.diffuse, batch.specular, batch.fog};
            for (int f = 0; f < 3; ++f) {
                to[f][0][lanes] = in[f]->x;
                to[f][1][lanes] = in[f]->y;
                to[f][2][lanes] = in[f]->z;
                to[f][3][lanes] = in[f]->w;
            }
            expected[lanes++] = want;
            if (lanes == SwCombinerBatch::kLanes || n == 47) {
                swr_CombineBatch(*program, &batch, lanes);
                for (int l = 0; l < lanes; ++l) {
                    const SwFloat4 b{batch.out[0][l], batch.out[1][l], batch.out[2][l], batch.out[3][l]};
                    ASSERT_EQ(std::memcmp(&b, &expected[l], sizeof b), 0) << "case " << k << " lane " << l;
                }
                lanes = 0;
            }
            ++combos;
        }
        // Stage 0's prepared texel fetch against swr_FetchTexel.
        const SwTexelFetcher* fetcher = swr_PrepareTexelFetcher(st.stages[0]);
        for (int n = 0; n < 64; ++n) {
            const int32_t u = int32_t(rng() % 300) - 100, v = int32_t(rng() % 300) - 100;
            uint32_t a = 1, b = 2;
            const bool fa = swr_FetchTexel(st.stages[0], 0, u, v, &a);
            ASSERT_EQ(swr_FetchPrepared(*fetcher, u, v, &b), fa) << "case " << k;
            if (fa) {
                ASSERT_EQ(a, b) << "case " << k << " texel " << u << ", " << v;
            }
        }
    }
    EXPECT_GT(combos, 1000);
}

TEST(SwTextureFormats, SwizzledAndCompressedSets) {
    const uint32_t swizzled[] = {0x00, 0x0B, 0x0D, 0x19, 0x1A, 0x21, 0x23, 0x26, 0x29, 0x32,
                                 0x34, 0x38, 0x3C, 0x42, 0x53, 0x64, 0x7B, 0xFF};
    const uint32_t linear[] = {0x0C, 0x0E, 0x0F, 0x10, 0x18, 0x1B, 0x20, 0x24, 0x25, 0x2A,
                               0x2C, 0x31, 0x35, 0x37, 0x3D, 0x41, 0x54, 0x63, 0x65, 0x7A};
    for (uint32_t f : swizzled) EXPECT_TRUE(swr_IsSwizzledFormat(f)) << std::hex << f;
    for (uint32_t f : linear) EXPECT_FALSE(swr_IsSwizzledFormat(f)) << std::hex << f;
    for (uint32_t f = 0; f < 256; ++f) EXPECT_EQ(swr_IsCompressedFormat(f), f == 0x0C || f == 0x0E || f == 0x0F);
}

}  // namespace
