// Texel layouts and block codecs of the GPU's texture formats, as pure
// functions: the swizzled (Morton-order) texel index, the DXT1/DXT3/DXT5 block
// decoders and the YUV 4:2:2 conversion. The software texturing of the
// headless executor reads textures through these, and any other consumer of
// guest texture memory (a host renderer's texture upload) can use the same
// functions to get the same bytes.
//
// Decoded texels are A8R8G8B8 words: alpha in bits 24..31, red 16..23, green
// 8..15, blue 0..7.
#pragma once

#include <cstdint>

namespace texel {

// ---- Swizzled layout --------------------------------------------------------
//
// A box of W x H x D texels is stored with the bits of x, y and z interleaved:
// from bit 0 upwards, at each level one bit of x while x's dimension still has
// bits to give, then one of y, then one of z. A dimension that is used up stops
// taking bits (an 8 x 2 box has the x mask 0b1101 and the y mask 0b0010).

struct SwizzleMasks {
    uint32_t x = 0, y = 0, z = 0;
};
SwizzleMasks swizzle_masks(uint32_t width, uint32_t height, uint32_t depth = 1);

// Spreads the low bits of value over the set bits of mask, lowest first.
inline uint32_t deposit(uint32_t value, uint32_t mask) {
    uint32_t out = 0;
    for (uint32_t bit = 1; mask != 0 && value != 0; bit <<= 1) {
        if (mask & bit) {
            if (value & 1u) out |= bit;
            value >>= 1;
            mask &= ~bit;
        }
    }
    return out;
}

// Element number of texel (x, y, z) in a swizzled box (multiply by the bytes
// per texel for the offset). Coordinates must lie inside the box.
inline uint32_t swizzle_index(const SwizzleMasks& m, uint32_t x, uint32_t y, uint32_t z = 0) {
    return deposit(x, m.x) | deposit(y, m.y) | deposit(z, m.z);
}

// ---- Channel widening and fixed-point divisions ------------------------------
//
// The decoders divide by 3, 5 and 7 with fixed-point multiplications; for the
// 8-bit sums they see, each equals the floor division exactly (the tests check
// every input), so a decoder that divides plainly produces the same bytes.

// 5- and 6-bit channels to 8 bits: floor(x * 255 / 31), floor(x * 255 / 63).
inline uint32_t widen5(uint32_t x) { return x * 255u / 31u; }
inline uint32_t widen6(uint32_t x) { return x * 255u / 63u; }

// floor((2a + b) / 3) for 8-bit a and b, in 16-bit fixed point.
inline uint32_t third_of_2a_b(uint32_t a, uint32_t b) { return (a * 43692u + b * 21846u) >> 16; }
// floor(sum / 7) for a weighted sum of two 8-bit values with weights adding to 7.
inline uint32_t seventh(uint32_t sum) { return (sum * 9363u) >> 16; }
// floor(sum / 5) for a weighted sum of two 8-bit values with weights adding to 5.
inline uint32_t fifth(uint32_t sum) { return (sum * 13108u) >> 16; }

// ---- DXT blocks -------------------------------------------------------------
//
// A block holds 4 x 4 texels; out[4 * y + x] receives texel (x, y).

enum class DxtKind : uint8_t { Dxt1 = 0, Dxt3 = 1, Dxt5 = 2 };

// Bytes per block: 8 for DXT1, 16 for DXT3 and DXT5.
inline uint32_t dxt_block_bytes(DxtKind kind) { return kind == DxtKind::Dxt1 ? 8u : 16u; }

// DXT1 (8 bytes): colour 0 > colour 1 gives four colours (entries 2 and 3 by
// thirds); otherwise three (entry 2 the average) and entry 3 is 0x00000000.
void decode_dxt1(const uint8_t* block, uint32_t out[16]);
// DXT3 (16 bytes): explicit 4-bit alphas (x 17), then a four-colour block.
void decode_dxt3(const uint8_t* block, uint32_t out[16]);
// DXT5 (16 bytes): interpolated alphas (8 values when alpha 0 > alpha 1, else
// 6 values and 0, 255), then a four-colour block.
void decode_dxt5(const uint8_t* block, uint32_t out[16]);
void decode_dxt(DxtKind kind, const uint8_t* block, uint32_t out[16]);

// ---- YUV 4:2:2 ---------------------------------------------------------------
//
// BT.601 studio range to RGB in integers, each channel clamped to 0..255,
// alpha 255. A pair of texels shares U and V.
uint32_t yuv_to_argb(uint32_t y, uint32_t u, uint32_t v);

// Texel x of a 4:2:2 row: the 4-byte group at 4 * (x / 2), laid out Y0 U Y1 V
// (YUY2) or U Y0 V Y1 (UYVY).
inline uint32_t yuy2_texel(const uint8_t* group, uint32_t x) {
    return yuv_to_argb(group[(x & 1u) ? 2 : 0], group[1], group[3]);
}
inline uint32_t uyvy_texel(const uint8_t* group, uint32_t x) {
    return yuv_to_argb(group[(x & 1u) ? 3 : 1], group[0], group[2]);
}

}  // namespace texel
