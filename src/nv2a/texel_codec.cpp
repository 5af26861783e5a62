#include "nv2a/texel_codec.h"

#include <algorithm>
#include <cstring>

namespace texel {

SwizzleMasks swizzle_masks(uint32_t width, uint32_t height, uint32_t depth) {
    SwizzleMasks m;
    uint32_t bit = 1;
    for (uint64_t size = 1; size < width || size < height || size < depth; size <<= 1) {
        if (size < width) {
            m.x |= bit;
            bit <<= 1;
        }
        if (size < height) {
            m.y |= bit;
            bit <<= 1;
        }
        if (size < depth) {
            m.z |= bit;
            bit <<= 1;
        }
    }
    return m;
}

namespace {

uint32_t load16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t load32(const uint8_t* p) { return load16(p) | load16(p + 2) << 16; }
uint64_t load64(const uint8_t* p) { return uint64_t(load32(p)) | uint64_t(load32(p + 4)) << 32; }

uint32_t argb(uint32_t a, uint32_t r, uint32_t g, uint32_t b) { return a << 24 | r << 16 | g << 8 | b; }

// The colour half of a block (8 bytes) into out; alpha 255 everywhere except
// the transparent entry of a three-colour DXT1 block.
void decode_colours(const uint8_t* block, bool allow_three_colour, uint32_t out[16]) {
    const uint32_t c0 = load16(block), c1 = load16(block + 2);
    const uint32_t r0 = widen5(c0 >> 11), g0 = widen6((c0 >> 5) & 0x3F), b0 = widen5(c0 & 0x1F);
    const uint32_t r1 = widen5(c1 >> 11), g1 = widen6((c1 >> 5) & 0x3F), b1 = widen5(c1 & 0x1F);
    uint32_t palette[4];
    palette[0] = argb(255, r0, g0, b0);
    palette[1] = argb(255, r1, g1, b1);
    if (!allow_three_colour || c0 > c1) {
        // Red and blue by 16-bit fixed-point thirds, green by a division.
        palette[2] = argb(255, third_of_2a_b(r0, r1), (2 * g0 + g1) / 3, third_of_2a_b(b0, b1));
        palette[3] = argb(255, third_of_2a_b(r1, r0), (g0 + 2 * g1) / 3, third_of_2a_b(b1, b0));
    } else {
        palette[2] = argb(255, (r0 + r1) / 2, (g0 + g1) / 2, (b0 + b1) / 2);
        palette[3] = 0;
    }
    const uint32_t indices = load32(block + 4);
    for (int k = 0; k < 16; ++k) out[k] = palette[(indices >> (2 * k)) & 3u];
}

}  // namespace

void decode_dxt1(const uint8_t* block, uint32_t out[16]) { decode_colours(block, true, out); }

void decode_dxt3(const uint8_t* block, uint32_t out[16]) {
    decode_colours(block + 8, false, out);
    const uint64_t alphas = load64(block);
    for (int k = 0; k < 16; ++k) {
        const uint32_t a = uint32_t(alphas >> (4 * k)) & 0xFu;
        out[k] = (out[k] & 0x00FFFFFFu) | (a * 17u) << 24;
    }
}

void decode_dxt5(const uint8_t* block, uint32_t out[16]) {
    decode_colours(block + 8, false, out);
    const uint32_t a0 = block[0], a1 = block[1];
    uint32_t ramp[8] = {a0, a1};
    if (a0 > a1) {
        for (uint32_t i = 1; i < 7; ++i) ramp[i + 1] = seventh((7 - i) * a0 + i * a1);
    } else {
        for (uint32_t i = 1; i < 5; ++i) ramp[i + 1] = fifth((5 - i) * a0 + i * a1);
        ramp[6] = 0;
        ramp[7] = 255;
    }
    const uint64_t bits = load64(block) >> 16;
    for (int k = 0; k < 16; ++k) out[k] = (out[k] & 0x00FFFFFFu) | ramp[(bits >> (3 * k)) & 7u] << 24;
}

void decode_dxt(DxtKind kind, const uint8_t* block, uint32_t out[16]) {
    switch (kind) {
        case DxtKind::Dxt1: decode_dxt1(block, out); break;
        case DxtKind::Dxt3: decode_dxt3(block, out); break;
        case DxtKind::Dxt5: decode_dxt5(block, out); break;
    }
}

uint32_t yuv_to_argb(uint32_t y, uint32_t u, uint32_t v) {
    const int32_t c = 298 * int32_t(y);
    const int32_t d = int32_t(u) - 128, e = int32_t(v) - 128;
    // Arithmetic shifts of the offset forms (-4640 = 16 * -298 + 128 rounding).
    const int32_t r = (c + 409 * e - 4640) >> 8;
    const int32_t g = (c - 100 * d - 208 * e - 4640) >> 8;
    const int32_t b = (c + 516 * d - 4640) >> 8;
    auto clamp8 = [](int32_t x) { return uint32_t(std::clamp(x, 0, 255)); };
    return argb(255, clamp8(r), clamp8(g), clamp8(b));
}

}  // namespace texel
