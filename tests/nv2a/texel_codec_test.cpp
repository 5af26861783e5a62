// The texel codecs: the swizzled index against a bit-by-bit interleave, the
// fixed-point divisions against floor division for every 8-bit input, the YUV
// conversion against its other written form and against ffmpeg, and the DXT
// block decoders against ImageMagick's reading of the same blocks as a DDS
// file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "nv2a/texel_codec.h"
#include "support/scoped_env.h"
#include "sw_image_tools.h"

namespace {

// Bit-by-bit interleave: at each level one bit of x while the width still
// needs it, then one of y, then one of z.
uint32_t naive_interleave(uint32_t x, uint32_t y, uint32_t z, uint32_t w, uint32_t h, uint32_t d) {
    uint32_t out = 0, pos = 0;
    for (uint32_t level = 0; (1ull << level) < w || (1ull << level) < h || (1ull << level) < d; ++level) {
        if ((1ull << level) < w) out |= ((x >> level) & 1u) << pos++;
        if ((1ull << level) < h) out |= ((y >> level) & 1u) << pos++;
        if ((1ull << level) < d) out |= ((z >> level) & 1u) << pos++;
    }
    return out;
}

TEST(TexelSwizzle, IndexMatchesBitInterleave) {
    struct Box {
        uint32_t w, h, d;
    };
    const Box boxes[] = {{1, 1, 1},  {2, 1, 1},  {1, 2, 1},  {8, 2, 1},   {2, 8, 1},   {4, 4, 1},  {16, 16, 1},
                         {32, 8, 1}, {8, 32, 1}, {5, 3, 1},  {64, 1, 1},  {1, 64, 1},  {128, 512, 1},
                         {4, 4, 4},  {8, 2, 4},  {2, 2, 16}, {16, 4, 2}};
    for (const Box& b : boxes) {
        const texel::SwizzleMasks m = texel::swizzle_masks(b.w, b.h, b.d);
        std::set<uint32_t> seen;
        for (uint32_t z = 0; z < b.d; ++z)
            for (uint32_t y = 0; y < b.h; ++y)
                for (uint32_t x = 0; x < b.w; ++x) {
                    const uint32_t got = texel::swizzle_index(m, x, y, z);
                    ASSERT_EQ(got, naive_interleave(x, y, z, b.w, b.h, b.d))
                        << b.w << "x" << b.h << "x" << b.d << " at " << x << "," << y << "," << z;
                    seen.insert(got);
                }
        EXPECT_EQ(seen.size(), size_t(b.w) * b.h * b.d) << "texels of a box never share an element";
    }
}

TEST(TexelSwizzle, NarrowBoxKeepsGivingBitsToTheLongAxis) {
    const texel::SwizzleMasks m = texel::swizzle_masks(8, 2);
    EXPECT_EQ(m.x, 0b1101u);
    EXPECT_EQ(m.y, 0b0010u);
    EXPECT_EQ(texel::swizzle_index(m, 5, 1), 11u);
    const texel::SwizzleMasks one = texel::swizzle_masks(1, 1, 1);
    EXPECT_EQ(one.x | one.y | one.z, 0u);
    EXPECT_EQ(texel::swizzle_index(one, 0, 0, 0), 0u);
}

// The decoders divide by 3, 5 and 7 with fixed-point multiplications; over
// every pair of 8-bit inputs they must equal plain floor division, so a
// decoder written with divisions gives the same bytes.
TEST(TexelFixedPoint, DivisionsEqualFloorForEveryByteInput) {
    for (uint32_t a = 0; a < 256; ++a)
        for (uint32_t b = 0; b < 256; ++b) {
            ASSERT_EQ(texel::third_of_2a_b(a, b), (2 * a + b) / 3) << a << "," << b;
            for (uint32_t i = 1; i < 7; ++i) {
                const uint32_t sum = (7 - i) * a + i * b;
                ASSERT_EQ(texel::seventh(sum), sum / 7) << a << "," << b << " weight " << i;
            }
            for (uint32_t i = 1; i < 5; ++i) {
                const uint32_t sum = (5 - i) * a + i * b;
                ASSERT_EQ(texel::fifth(sum), sum / 5) << a << "," << b << " weight " << i;
            }
        }
    // Widening: 5-bit 3 is 24 (floor), not 25 (bit replication).
    EXPECT_EQ(texel::widen5(3), 24u);
    EXPECT_EQ(texel::widen5(31), 255u);
    EXPECT_EQ(texel::widen6(63), 255u);
    EXPECT_EQ(texel::widen6(1), 4u);
}

// The conversion written the other way round: offsets folded into constants
// (C = 298 Y; R = (C + 409 (V - 128) - 4640) >> 8; G = (C - 100 U - 208 (V - 128)
// + 8160) >> 8; B = (C + 516 U - 70688) >> 8). Both must give the same bytes.
TEST(TexelYuv, BothWrittenFormsGiveTheSameBytes) {
    auto clamp8 = [](int32_t x) { return uint32_t(std::clamp(x, 0, 255)); };
    for (int32_t y = 0; y < 256; ++y)
        for (int32_t u = 0; u < 256; ++u)
            for (int32_t v = 0; v < 256; ++v) {
                const int32_t c = 298 * y;
                const uint32_t r = clamp8((c + 409 * (v - 128) - 4640) >> 8);
                const uint32_t g = clamp8((c - 100 * u - 208 * (v - 128) + 8160) >> 8);
                const uint32_t b = clamp8((c + 516 * u - 70688) >> 8);
                const uint32_t want = 0xFF000000u | r << 16 | g << 8 | b;
                const uint32_t got = texel::yuv_to_argb(uint32_t(y), uint32_t(u), uint32_t(v));
                if (got != want) FAIL() << y << "," << u << "," << v << ": " << std::hex << got << " != " << want;
            }
}

TEST(TexelYuv, StudioRangeEndsAndClamping) {
    EXPECT_EQ(texel::yuv_to_argb(16, 128, 128), 0xFF000000u);
    EXPECT_EQ(texel::yuv_to_argb(235, 128, 128), 0xFFFFFFFFu);
    EXPECT_EQ(texel::yuv_to_argb(255, 128, 255) >> 16 & 0xFF, 255u);
    // The two texels of a group share U and V; YUY2 is Y0 U Y1 V, UYVY U Y0 V Y1.
    const uint8_t yuy2[4] = {16, 128, 235, 128};
    const uint8_t uyvy[4] = {128, 16, 128, 235};
    EXPECT_EQ(texel::yuy2_texel(yuy2, 0), 0xFF000000u);
    EXPECT_EQ(texel::yuy2_texel(yuy2, 1), 0xFFFFFFFFu);
    EXPECT_EQ(texel::uyvy_texel(uyvy, 0), 0xFF000000u);
    EXPECT_EQ(texel::uyvy_texel(uyvy, 1), 0xFFFFFFFFu);
}

TEST(TexelYuv, AgreesWithFfmpeg) {
    if (!sw_tools::have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    testing_support::TempFolder dir;
    constexpr uint32_t kW = 64, kH = 32;
    std::mt19937 rng(20);
    // Studio-range samples: ffmpeg's fixed-point path overflows on extreme
    // chroma, which the hand-checked cases above cover.
    std::uniform_int_distribution<int> luma(16, 235), chroma(16, 240);
    std::vector<uint8_t> frame(kW * kH * 2);
    for (size_t i = 0; i < frame.size(); i += 4) {
        frame[i] = uint8_t(luma(rng));
        frame[i + 1] = uint8_t(chroma(rng));
        frame[i + 2] = uint8_t(luma(rng));
        frame[i + 3] = uint8_t(chroma(rng));
    }
    for (const char* layout : {"yuyv422", "uyvy422"}) {
        SCOPED_TRACE(layout);
        const bool uyvy = std::strcmp(layout, "uyvy422") == 0;
        const std::string in = dir / "in.yuv", out = dir / "out.rgb";
        sw_tools::write_bytes(in, frame);
        ASSERT_TRUE(sw_tools::run("ffmpeg -v error -y -f rawvideo -pix_fmt " + std::string(layout) + " -s " +
                                  std::to_string(kW) + "x" + std::to_string(kH) + " -i " + in +
                                  " -sws_flags neighbor+accurate_rnd+full_chroma_int -f rawvideo -pix_fmt rgb24 " +
                                  out));
        const std::vector<uint8_t> rgb = sw_tools::read_bytes(out);
        ASSERT_EQ(rgb.size(), size_t(kW) * kH * 3);
        int worst = 0;
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) {
                const uint8_t* group = &frame[(y * kW + x / 2 * 2) * 2];
                const uint32_t c = uyvy ? texel::uyvy_texel(group, x) : texel::yuy2_texel(group, x);
                const uint8_t* ref = &rgb[(y * kW + x) * 3];
                for (int ch = 0; ch < 3; ++ch)
                    worst = std::max(worst, std::abs(int((c >> (16 - 8 * ch)) & 0xFF) - int(ref[ch])));
            }
        EXPECT_LE(worst, 2);
    }
}

TEST(TexelDxt, HandWorkedBlocks) {
    uint32_t out[16];
    // DXT1 with colour 0 == colour 1: three-colour mode, index 3 transparent black.
    const uint8_t equal[8] = {0x1F, 0x00, 0x1F, 0x00, 0b11100100, 0, 0, 0};
    texel::decode_dxt1(equal, out);
    EXPECT_EQ(out[0], 0xFF0000FFu);
    EXPECT_EQ(out[2], 0xFF0000FFu);  // the average of two equal colours
    EXPECT_EQ(out[3], 0x00000000u);
    // Four-colour mode: thirds of red 255 and 0.
    const uint8_t four[8] = {0x00, 0xF8, 0x00, 0x00, 0b11100100, 0, 0, 0};
    texel::decode_dxt1(four, out);
    EXPECT_EQ(out[0], 0xFFFF0000u);
    EXPECT_EQ(out[1], 0xFF000000u);
    EXPECT_EQ(out[2], 0xFFAA0000u);  // (2 * 255 + 0) / 3 = 170
    EXPECT_EQ(out[3], 0xFF550000u);  // (255 + 2 * 0) / 3 = 85
    // DXT3: nibble F gives 255, 1 gives 17; its colours are always four-colour.
    uint8_t dxt3[16] = {0xF1, 0, 0, 0, 0, 0, 0, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0b11000000, 0, 0, 0};
    texel::decode_dxt3(dxt3, out);
    EXPECT_EQ(out[0] >> 24, 17u);
    EXPECT_EQ(out[1] >> 24, 255u);
    EXPECT_EQ(out[3], 0x000000FFu);  // index 3 of equal colours: a colour, not transparent (alpha nibble 0)
    // DXT5 with alpha 0 == alpha 1: the six-value ramp ending in 0 and 255.
    uint8_t dxt5[16] = {100, 100};
    const uint32_t idx[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    uint64_t bits = 0;
    for (int k = 0; k < 8; ++k) bits |= uint64_t(idx[k]) << (3 * k);
    for (int k = 0; k < 6; ++k) dxt5[2 + k] = uint8_t(bits >> (8 * k));
    texel::decode_dxt5(dxt5, out);
    const uint32_t ramp[8] = {100, 100, 100, 100, 100, 100, 0, 255};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(out[k] >> 24, ramp[k]) << k;
    // Eight-value ramp: 200 and 60 in sevenths.
    dxt5[0] = 200;
    dxt5[1] = 60;
    texel::decode_dxt5(dxt5, out);
    const uint32_t ramp8[8] = {200, 60, 180, 160, 140, 120, 100, 80};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(out[k] >> 24, ramp8[k]) << k;
}

// A DDS file of 4 x 4 blocks in row-major block order.
std::vector<uint8_t> dds_file(const char* fourcc, uint32_t width, uint32_t height, const std::vector<uint8_t>& blocks) {
    std::vector<uint8_t> f(128, 0);
    auto put = [&](size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); };
    std::memcpy(&f[0], "DDS ", 4);
    put(4, 124);
    put(8, 0x1 | 0x2 | 0x4 | 0x1000 | 0x80000);  // caps, height, width, pixel format, linear size
    put(12, height);
    put(16, width);
    put(20, uint32_t(blocks.size()));
    put(28, 1);
    put(76, 32);
    put(80, 0x4);  // FOURCC
    std::memcpy(&f[84], fourcc, 4);
    put(108, 0x1000);
    f.insert(f.end(), blocks.begin(), blocks.end());
    return f;
}

TEST(TexelDxt, BlocksAgreeWithImageMagick) {
    if (!sw_tools::have("convert")) GTEST_SKIP() << "ImageMagick is not installed";
    testing_support::TempFolder dir;
    constexpr uint32_t kBlocksX = 8, kBlocksY = 4, kW = kBlocksX * 4, kH = kBlocksY * 4;
    struct Kind {
        const char* fourcc;
        texel::DxtKind kind;
    };
    std::mt19937 rng(7);
    for (const Kind& k : {Kind{"DXT1", texel::DxtKind::Dxt1}, Kind{"DXT3", texel::DxtKind::Dxt3},
                          Kind{"DXT5", texel::DxtKind::Dxt5}}) {
        SCOPED_TRACE(k.fourcc);
        const uint32_t bytes = texel::dxt_block_bytes(k.kind);
        std::vector<uint8_t> blocks(kBlocksX * kBlocksY * bytes);
        for (uint8_t& b : blocks) b = uint8_t(rng());
        // Both colour orders and both alpha orders, and equal endpoints.
        const uint32_t colour = bytes - 8;
        blocks[colour + 0] = blocks[colour + 2] = 0x34;
        blocks[colour + 1] = blocks[colour + 3] = 0x12;  // block 0: colour 0 == colour 1
        blocks[bytes + colour + 1] = 0x01;
        blocks[bytes + colour + 3] = 0xF0;  // block 1: colour 0 < colour 1
        blocks[2 * bytes + colour + 1] = 0xF0;
        blocks[2 * bytes + colour + 3] = 0x01;  // block 2: colour 0 > colour 1
        if (k.kind == texel::DxtKind::Dxt5) {
            blocks[0] = blocks[1] = 90;             // equal alphas: six-value ramp
            blocks[bytes] = 10, blocks[bytes + 1] = 250;   // alpha 0 < alpha 1
            blocks[2 * bytes] = 250, blocks[2 * bytes + 1] = 3;  // alpha 0 > alpha 1
        }
        const std::string file = dir / (std::string(k.fourcc) + ".dds");
        sw_tools::write_bytes(file, dds_file(k.fourcc, kW, kH, blocks));
        const std::string rgba = sw_tools::capture("convert " + file + " -depth 8 rgba:-");
        ASSERT_EQ(rgba.size(), size_t(kW) * kH * 4) << "ImageMagick could not read the DDS file";
        int worst = 0;
        for (uint32_t by = 0; by < kBlocksY; ++by)
            for (uint32_t bx = 0; bx < kBlocksX; ++bx) {
                uint32_t out[16];
                texel::decode_dxt(k.kind, &blocks[(by * kBlocksX + bx) * bytes], out);
                for (uint32_t t = 0; t < 16; ++t) {
                    const uint32_t x = bx * 4 + t % 4, y = by * 4 + t / 4;
                    const uint8_t* ref = reinterpret_cast<const uint8_t*>(&rgba[(y * kW + x) * 4]);
                    const int got[4] = {int(out[t] >> 16 & 0xFF), int(out[t] >> 8 & 0xFF), int(out[t] & 0xFF),
                                        int(out[t] >> 24)};
                    for (int ch = 0; ch < 4; ++ch) {
                        const int diff = std::abs(got[ch] - int(ref[ch]));
                        worst = std::max(worst, diff);
                        EXPECT_LE(diff, 2) << "block " << bx << "," << by << " texel " << t << " channel " << ch;
                    }
                }
            }
        EXPECT_LE(worst, 2);
    }
}

}  // namespace
