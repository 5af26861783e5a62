#include "nv2a/sw_texture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "nv2a/pb_exec.h"
#include "nv2a/texel_codec.h"

namespace {

// ---- Formats ---------------------------------------------------------------

constexpr uint32_t kFmtP8 = 0x0B;
constexpr uint32_t kFmtDxt1 = 0x0C;
constexpr uint32_t kFmtDxt3 = 0x0E;
constexpr uint32_t kFmtDxt5 = 0x0F;
constexpr uint32_t kFmtLinA1R5G5B5 = 0x10;
constexpr uint32_t kFmtLinR5G6B5 = 0x11;
constexpr uint32_t kFmtLinA8R8G8B8 = 0x12;
constexpr uint32_t kFmtLinL8 = 0x13;
constexpr uint32_t kFmtLinX1R5G5B5 = 0x1C;
constexpr uint32_t kFmtLinA4R4G4B4 = 0x1D;
constexpr uint32_t kFmtLinX8R8G8B8 = 0x1E;
constexpr uint32_t kFmtLinA8 = 0x1F;
constexpr uint32_t kFmtYuy2 = 0x24;
constexpr uint32_t kFmtUyvy = 0x25;
constexpr uint32_t kFmtLinA8B8G8R8 = 0x3F;
constexpr uint32_t kFmtLinB8G8R8A8 = 0x40;
constexpr uint32_t kFmtLinR8G8B8A8 = 0x41;

// The linear form a swizzled format is decoded as (P8 decodes as itself);
// 0xFF for a format the software path has no decoder for.
uint32_t decoded_format(uint32_t format) {
    switch (format) {
        case 0x00: return kFmtLinL8;
        case 0x02: return kFmtLinA1R5G5B5;
        case 0x03: return kFmtLinX1R5G5B5;
        case 0x04: return kFmtLinA4R4G4B4;
        case 0x05: return kFmtLinR5G6B5;
        case 0x06: return kFmtLinA8R8G8B8;
        case 0x07: return kFmtLinX8R8G8B8;
        case 0x19: return kFmtLinA8;
        case kFmtP8:
        case kFmtLinA1R5G5B5:
        case kFmtLinR5G6B5:
        case kFmtLinA8R8G8B8:
        case kFmtLinL8:
        case kFmtLinX1R5G5B5:
        case kFmtLinA4R4G4B4:
        case kFmtLinX8R8G8B8:
        case kFmtLinA8:
        case kFmtYuy2:
        case kFmtUyvy:
        case kFmtLinA8B8G8R8:
        case kFmtLinB8G8R8A8:
        case kFmtLinR8G8B8A8: return format;
        default: return 0xFF;
    }
}

// Bytes one texel of a decoded format occupies in guest memory (a 4:2:2 pair
// shares a 4-byte group, read whole).
uint32_t decoded_bytes(uint32_t decoded) {
    switch (decoded) {
        case kFmtP8:
        case kFmtLinL8:
        case kFmtLinA8: return 1;
        case kFmtLinA1R5G5B5:
        case kFmtLinR5G6B5:
        case kFmtLinX1R5G5B5:
        case kFmtLinA4R4G4B4: return 2;
        default: return 4;
    }
}

// Bytes per texel of formats 0..31 for sizing cube faces; 4 above.
constexpr uint8_t kCubeTexelBytes[32] = {1, 1, 2, 2, 2, 2, 4, 4, 4, 4, 4, 1, 4, 4, 4, 4,
                                         2, 2, 4, 1, 4, 4, 4, 4, 4, 1, 4, 4, 2, 2, 4, 1};

uint32_t argb(uint32_t a, uint32_t r, uint32_t g, uint32_t b) { return a << 24 | r << 16 | g << 8 | b; }

uint32_t load16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t load32(const uint8_t* p) { return load16(p) | load16(p + 2) << 16; }

// Host pointer of n guest bytes at a 64-bit guest address (null when any of
// them is not mapped guest memory).
const uint8_t* guest_bytes(uint64_t address, uint64_t n) {
    if (address > 0xFFFFFFFFull) return nullptr;
    return pbexec_HostRange(uint32_t(address), n);
}

// ceil(log2(n)) for n >= 1: the bits a swizzled dimension of n texels takes.
uint32_t dimension_bits(uint32_t n) { return n <= 1 ? 0 : 32 - uint32_t(__builtin_clz(n - 1)); }

// Spreads the low 16 bits of x to the even bit positions.
inline uint32_t spread_bits(uint32_t x) {
    x &= 0xFFFF;
    x = (x | x << 8) & 0x00FF00FF;
    x = (x | x << 4) & 0x0F0F0F0F;
    x = (x | x << 2) & 0x33333333;
    x = (x | x << 1) & 0x55555555;
    return x;
}

// Wraps (mode 1) or clamps a texel coordinate to [0, n).
inline int32_t address_coordinate(int32_t c, uint32_t n, uint32_t mode) {
    if (uint32_t(c) < n) return c;  // inside already (the common case: no division)
    if (n == 0) return 0;
    if (mode == 1) {
        if ((n & (n - 1)) == 0) return int32_t(uint32_t(c) & (n - 1));  // two's complement wraps right
        int64_t r = int64_t(c) % int64_t(n);
        return int32_t(r < 0 ? r + n : r);
    }
    return c < 0 ? 0 : int32_t(n - 1);
}

// floor(x) as a texel coordinate; NaN gives 0 and values beyond the int32
// range are held at its ends (the address mode then wraps or clamps them).
inline int32_t texel_floor(float x) {
    if (!(x == x)) return 0;
    if (x <= -2147483648.0f) return INT32_MIN;
    if (x >= 2147483647.0f) return INT32_MAX;
    const int32_t i = int32_t(x);  // truncation; one less for a negative fraction
    return float(i) > x ? i - 1 : i;
}

// ---- Per-thread block cache --------------------------------------------------

struct BlockEntry {
    uint32_t address = 0;
    uint32_t format = 0;
    bool used = false;
    uint8_t raw[16] = {};
    uint32_t texels[16] = {};
};

constexpr uint32_t kBlockEntries = 4096;

struct ThreadCaches {
    BlockEntry blocks[kBlockEntries];
};

thread_local std::unique_ptr<ThreadCaches> t_caches;

ThreadCaches& caches() {
    if (!t_caches) t_caches = std::make_unique<ThreadCaches>();
    return *t_caches;
}

// The 16 texels of the DXT block whose bytes are at src (guest address a),
// decoded once per thread and reused while those bytes are unchanged (a
// texture rewritten in place is decoded afresh).
const uint32_t* dxt_block(uint32_t format, uint32_t a, const uint8_t* src) {
    const texel::DxtKind kind = format == kFmtDxt1 ? texel::DxtKind::Dxt1
                                : format == kFmtDxt3 ? texel::DxtKind::Dxt3
                                                     : texel::DxtKind::Dxt5;
    const uint32_t bytes = texel::dxt_block_bytes(kind);
    uint8_t raw[16] = {};
    std::memcpy(raw, src, bytes);
    const uint32_t k = bytes == 8 ? 3 : 4;
    BlockEntry& e = caches().blocks[((a >> 16) ^ (a >> k)) & (kBlockEntries - 1)];
    if (!e.used || e.address != a || e.format != format || std::memcmp(e.raw, raw, 16) != 0) {
        e.used = true;
        e.address = a;
        e.format = format;
        std::memcpy(e.raw, raw, 16);
        texel::decode_dxt(kind, raw, e.texels);
    }
    return e.texels;
}

// ---- Texel sources -------------------------------------------------------------

enum class Layout : uint8_t { None, Swizzled, Linear, Yuv, Dxt };

// What one stage's texel fetches share: the decoded format, the layout and,
// when the whole image (and palette) is mapped guest memory, its host
// pointers, so the fetches of one sample need no further range checks.
struct TexelSource {
    // Filled whole by prepare_source (no initialisers: one is set up per sample).
    const PbTextureStage* stage;
    uint64_t base;  // guest address of texel (0, 0)
    uint32_t width, height, pitch;
    uint32_t mode_u, mode_v;
    uint32_t format, decoded, bytes;
    Layout layout;
    uint32_t common_bits, rest_from_u;  // swizzle: interleaved bits, which axis keeps going
    uint32_t dxt_block_bytes, blocks_per_row;
    const uint8_t* host;     // texel (0, 0), when the whole image is mapped
    const uint8_t* palette;  // the 256 palette entries, when all are mapped
};

// Sets up src for the stage; false when it has no texels for the software
// path (invalid stage, no decoder, P8 without a palette). With whole_image the
// image's extent is checked once and its host pointer kept.
bool prepare_source(const PbTextureStage& stage, uint32_t byte_offset, bool whole_image, TexelSource* src) {
    if (!stage.valid) return false;
    TexelSource& t = *src;
    t.stage = &stage;
    t.decoded = t.bytes = t.common_bits = t.rest_from_u = t.dxt_block_bytes = t.blocks_per_row = 0;
    t.layout = Layout::None;
    t.host = t.palette = nullptr;
    t.base = uint64_t(stage.address) + byte_offset;
    t.width = stage.width;
    t.height = stage.height;
    t.pitch = stage.pitch;
    t.mode_u = stage.address_u;
    t.mode_v = stage.address_v;
    t.format = stage.format;
    uint64_t extent = 0;
    if (swr_IsCompressedFormat(t.format)) {
        t.layout = Layout::Dxt;
        t.dxt_block_bytes = t.format == kFmtDxt1 ? 8 : 16;
        t.blocks_per_row = (t.width + 3) / 4;
        extent = uint64_t(t.blocks_per_row) * ((uint64_t(t.height) + 3) / 4) * t.dxt_block_bytes;
    } else {
        t.decoded = decoded_format(t.format);
        if (t.decoded == 0xFF) return false;
        if (t.decoded == kFmtP8 && stage.palette == 0) return false;
        t.bytes = decoded_bytes(t.decoded);
        if (swr_IsSwizzledFormat(t.format)) {
            t.layout = Layout::Swizzled;
            const uint32_t bu = dimension_bits(t.width), bv = dimension_bits(t.height);
            t.common_bits = std::min(bu, bv);
            t.rest_from_u = bu > bv;
            extent = bu + bv < 40 ? (uint64_t(1) << (bu + bv)) * t.bytes : ~0ull;
        } else {
            t.layout = t.decoded == kFmtYuy2 || t.decoded == kFmtUyvy ? Layout::Yuv : Layout::Linear;
            const uint64_t row = t.layout == Layout::Yuv ? 4 * ((uint64_t(t.width) + 1) / 2) : uint64_t(t.width) * t.bytes;
            extent = t.height ? uint64_t(t.height - 1) * t.pitch + row : 0;
        }
        if (whole_image && t.decoded == kFmtP8) t.palette = guest_bytes(stage.palette, 1024);
    }
    if (whole_image && extent != 0 && extent <= 0xFFFFFFFFull) t.host = guest_bytes(t.base, extent);
    return true;
}

// Element of texel (x, y) in the swizzled image: x and y interleave (x's bit
// first) while both dimensions have bits, then the longer one's remaining bits
// follow. Equal to texel::swizzle_index on the image's masks.
[[gnu::always_inline]] inline uint32_t swizzled_element(const TexelSource& t, uint32_t x, uint32_t y) {
    const uint32_t common = t.common_bits;
    if (common > 16) return texel::swizzle_index(texel::swizzle_masks(t.width, t.height), x, y);
    const uint32_t low = (1u << common) - 1;
    const uint32_t mixed = spread_bits(x & low) | spread_bits(y & low) << 1;
    const uint32_t rest = (t.rest_from_u ? x : y) >> common;
    return mixed | rest << (2 * common);
}

// Host pointer of n bytes at byte offset `offset` of the image.
inline const uint8_t* source_bytes(const TexelSource& t, uint64_t offset, uint32_t n) {
    if (t.host) return t.host + offset;
    return guest_bytes(t.base + offset, n);
}

// Decodes one texel of a non-DXT format from its bytes.
[[gnu::always_inline]] inline bool decode_texel(const TexelSource& t, const uint8_t* p, uint32_t x, uint32_t* out) {
    switch (t.decoded) {
        case kFmtP8: {
            const uint8_t* entry = t.palette ? t.palette + 4u * p[0] : guest_bytes(uint64_t(t.stage->palette) + 4u * p[0], 4);
            if (!entry) return false;
            *out = load32(entry);
            return true;
        }
        case kFmtLinA1R5G5B5:
        case kFmtLinX1R5G5B5: {
            const uint32_t v = load16(p);
            const uint32_t a = t.decoded == kFmtLinX1R5G5B5 || (v & 0x8000) ? 255 : 0;
            *out = argb(a, texel::widen5((v >> 10) & 31), texel::widen5((v >> 5) & 31), texel::widen5(v & 31));
            return true;
        }
        case kFmtLinR5G6B5: {
            const uint32_t v = load16(p);
            *out = argb(255, texel::widen5(v >> 11), texel::widen6((v >> 5) & 63), texel::widen5(v & 31));
            return true;
        }
        case kFmtLinA4R4G4B4: {
            const uint32_t v = load16(p);
            *out = argb((v >> 12) * 17, ((v >> 8) & 15) * 17, ((v >> 4) & 15) * 17, (v & 15) * 17);
            return true;
        }
        case kFmtLinA8R8G8B8: *out = load32(p); return true;
        case kFmtLinX8R8G8B8: *out = load32(p) | 0xFF000000u; return true;
        case kFmtLinL8: *out = argb(255, p[0], p[0], p[0]); return true;
        case kFmtLinA8: *out = uint32_t(p[0]) << 24 | 0x00FFFFFFu; return true;
        case kFmtYuy2: *out = texel::yuy2_texel(p, x); return true;
        case kFmtUyvy: *out = texel::uyvy_texel(p, x); return true;
        case kFmtLinA8B8G8R8: {
            const uint32_t v = load32(p);
            *out = (v & 0xFF00FF00u) | (v >> 16 & 0xFFu) | (v & 0xFFu) << 16;
            return true;
        }
        case kFmtLinB8G8R8A8: *out = __builtin_bswap32(load32(p)); return true;
        case kFmtLinR8G8B8A8: {
            const uint32_t v = load32(p);
            *out = v >> 8 | v << 24;
            return true;
        }
        default: return false;
    }
}

// Texel (u, v) of a source of layout L (coordinates wrapped or clamped).
template <Layout L>
[[gnu::always_inline]] inline bool fetch_layout(const TexelSource& t, int32_t u, int32_t v, uint32_t* out) {
    const uint32_t x = uint32_t(address_coordinate(u, t.width, t.mode_u));
    const uint32_t y = uint32_t(address_coordinate(v, t.height, t.mode_v));
    if constexpr (L == Layout::Dxt) {
        const uint64_t offset = uint64_t(t.dxt_block_bytes) * ((y / 4) * uint64_t(t.blocks_per_row) + x / 4);
        const uint8_t* p = source_bytes(t, offset, t.dxt_block_bytes);
        if (!p) return false;
        *out = dxt_block(t.format, uint32_t(t.base + offset), p)[(y % 4) * 4 + (x % 4)];
        return true;
    } else if constexpr (L == Layout::Swizzled) {
        const uint32_t element = t.width <= 1 && t.height <= 1 ? 0 : swizzled_element(t, x, y);
        const uint8_t* p = source_bytes(t, uint64_t(element) * t.bytes, t.bytes);
        return p && decode_texel(t, p, x, out);
    } else if constexpr (L == Layout::Yuv) {
        const uint8_t* p = source_bytes(t, uint64_t(y) * t.pitch + 4ull * (x / 2), 4);
        return p && decode_texel(t, p, x, out);
    } else if constexpr (L == Layout::Linear) {
        const uint8_t* p = source_bytes(t, uint64_t(y) * t.pitch + uint64_t(x) * t.bytes, t.bytes);
        return p && decode_texel(t, p, x, out);
    } else {
        return false;
    }
}

bool fetch_from(const TexelSource& t, int32_t u, int32_t v, uint32_t* out) {
    switch (t.layout) {
        case Layout::Dxt: return fetch_layout<Layout::Dxt>(t, u, v, out);
        case Layout::Swizzled: return fetch_layout<Layout::Swizzled>(t, u, v, out);
        case Layout::Yuv: return fetch_layout<Layout::Yuv>(t, u, v, out);
        case Layout::Linear: return fetch_layout<Layout::Linear>(t, u, v, out);
        default: return false;
    }
}

float clamp01(float x) { return std::min(1.0f, std::max(0.0f, x)); }

constexpr float kInv255 = 1.0f / 255.0f;

// The common footprint read straight: 32-bit (A|X)8R8G8B8 texels of an image
// that is mapped whole, all four inside it (no wrapping or clamping needed).
// False when the footprint needs the general path.
bool gather4_direct(const TexelSource& t, int32_t x, int32_t y, int32_t x1, int32_t y1, uint32_t c[4]) {
    if (!t.host || (t.decoded != kFmtLinA8R8G8B8 && t.decoded != kFmtLinX8R8G8B8)) return false;
    if (x < 0 || y < 0 || uint32_t(x1) >= t.width || uint32_t(y1) >= t.height) return false;
    uint64_t off[4];
    if (t.layout == Layout::Swizzled) {
        off[0] = 4ull * swizzled_element(t, uint32_t(x), uint32_t(y));
        off[1] = 4ull * swizzled_element(t, uint32_t(x1), uint32_t(y));
        off[2] = 4ull * swizzled_element(t, uint32_t(x), uint32_t(y1));
        off[3] = 4ull * swizzled_element(t, uint32_t(x1), uint32_t(y1));
    } else if (t.layout == Layout::Linear) {
        const uint64_t r0 = uint64_t(y) * t.pitch, r1 = uint64_t(y1) * t.pitch;
        off[0] = r0 + 4ull * uint32_t(x);
        off[1] = r0 + 4ull * uint32_t(x1);
        off[2] = r1 + 4ull * uint32_t(x);
        off[3] = r1 + 4ull * uint32_t(x1);
    } else {
        return false;
    }
    const uint32_t force_alpha = t.decoded == kFmtLinX8R8G8B8 ? 0xFF000000u : 0u;
    for (int i = 0; i < 4; ++i) c[i] = load32(t.host + off[i]) | force_alpha;
    return true;
}

// The four texels of a bilinear footprint, in the order (x, y), (x1, y),
// (x, y1), (x1, y1).
template <Layout L>
void gather4(const TexelSource& t, int32_t x, int32_t y, int32_t x1, int32_t y1, uint32_t c[4], bool found[4]) {
    found[0] = fetch_layout<L>(t, x, y, &c[0]);
    found[1] = fetch_layout<L>(t, x1, y, &c[1]);
    found[2] = fetch_layout<L>(t, x, y1, &c[2]);
    found[3] = fetch_layout<L>(t, x1, y1, &c[3]);
}

}  // namespace

bool swr_IsSwizzledFormat(uint32_t f) {
    return f <= 0x0B || f == 0x0D || f == 0x19 || f == 0x1A || (f >= 0x21 && f <= 0x23) || (f >= 0x26 && f <= 0x29) ||
           (f >= 0x32 && f <= 0x34) || (f >= 0x38 && f <= 0x3C) || (f >= 0x42 && f <= 0x53) || f == 0x64 || f >= 0x7B;
}

bool swr_IsCompressedFormat(uint32_t f) { return f == kFmtDxt1 || f == kFmtDxt3 || f == kFmtDxt5; }

bool swr_FetchTexel(const PbTextureStage& stage, uint32_t byte_offset, int32_t u, int32_t v, uint32_t* out) {
    TexelSource t;
    if (!prepare_source(stage, byte_offset, false, &t)) return false;
    return fetch_from(t, u, v, out);
}

SwFloat4 swr_UnpackColour(uint32_t c) {
    return SwFloat4{float((c >> 16) & 0xFF) * kInv255, float((c >> 8) & 0xFF) * kInv255, float(c & 0xFF) * kInv255,
                    float(c >> 24) * kInv255};
}

bool swr_IsBilinear(uint32_t filter) {
    const uint32_t mag = (filter >> 24) & 0xF;
    const uint32_t min = (filter >> 16) & 0xFF;
    return mag == 2 || min == 2 || min == 4 || min == 6;
}

void swr_BilinearWeights(float s, float t, int32_t* x, int32_t* y, float* fx, float* fy) {
    const float sp = s - 0.5f, tp = t - 0.5f;
    *x = texel_floor(sp);
    *y = texel_floor(tp);
    // Fractions of huge or NaN coordinates are meaningless; keep them in 0..1.
    *fx = clamp01(sp - float(*x));
    *fy = clamp01(tp - float(*y));
}

void swr_SampleStage(const PbTextureStage& stage, uint32_t byte_offset, float s, float t, SwFloat4* out) {
    TexelSource src;
    if (!prepare_source(stage, byte_offset, true, &src)) {
        *out = SwFloat4{1.0f, 1.0f, 1.0f, 1.0f};  // no texel at all
        return;
    }
    if (src.layout == Layout::Swizzled || src.layout == Layout::Dxt) {
        s *= float(stage.width);
        t *= float(stage.height);
    }
    if (!swr_IsBilinear(stage.filter)) {
        uint32_t c;
        *out = fetch_from(src, texel_floor(s), texel_floor(t), &c) ? swr_UnpackColour(c) : SwFloat4{1.0f, 1.0f, 1.0f, 1.0f};
        return;
    }
    int32_t x, y;
    float fx, fy;
    swr_BilinearWeights(s, t, &x, &y, &fx, &fy);
    // x + 1 of INT32_MAX stays there (the address mode then holds it).
    const int32_t x1 = x == INT32_MAX ? x : x + 1, y1 = y == INT32_MAX ? y : y + 1;
    uint32_t c[4];
    bool found[4];
    if (gather4_direct(src, x, y, x1, y1, c)) {
        found[0] = found[1] = found[2] = found[3] = true;
    } else {
        switch (src.layout) {
            case Layout::Dxt: gather4<Layout::Dxt>(src, x, y, x1, y1, c, found); break;
            case Layout::Swizzled: gather4<Layout::Swizzled>(src, x, y, x1, y1, c, found); break;
            case Layout::Yuv: gather4<Layout::Yuv>(src, x, y, x1, y1, c, found); break;
            default: gather4<Layout::Linear>(src, x, y, x1, y1, c, found); break;
        }
    }
    const float w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
    float r = 0, g = 0, b = 0, a = 0;
    for (int i = 0; i < 4; ++i) {
        if (found[i]) {
            r += w[i] * (float((c[i] >> 16) & 0xFF) * kInv255);
            g += w[i] * (float((c[i] >> 8) & 0xFF) * kInv255);
            b += w[i] * (float(c[i] & 0xFF) * kInv255);
            a += w[i] * (float(c[i] >> 24) * kInv255);
        } else {
            r += w[i];  // a missing texel counts as (1, 1, 1, 1)
            g += w[i];
            b += w[i];
            a += w[i];
        }
    }
    *out = SwFloat4{r, g, b, a};
}

uint32_t swr_CubeFaceBytes(const PbTextureStage& stage) {
    const uint32_t format = stage.format;
    uint64_t total = 0;
    if (swr_IsCompressedFormat(format)) {
        const uint64_t block = format == kFmtDxt1 ? 8 : 16;
        const uint32_t levels = std::max<uint32_t>(1, stage.mip_levels);
        for (uint32_t l = 0; l < levels; ++l) {
            const uint64_t w = std::max<uint64_t>(1, uint64_t(stage.width) >> std::min(l, 31u));
            const uint64_t h = std::max<uint64_t>(1, uint64_t(stage.height) >> std::min(l, 31u));
            total += ((w + 3) / 4) * ((h + 3) / 4) * block;
        }
    } else if (!swr_IsSwizzledFormat(format)) {
        total = uint64_t(stage.pitch) * stage.height;
    } else {
        const uint64_t bytes = format < 32 ? kCubeTexelBytes[format] : 4;
        const uint32_t levels = std::max<uint32_t>(1, stage.mip_levels);
        for (uint32_t l = 0; l < levels; ++l) {
            const uint64_t w = std::max<uint64_t>(1, uint64_t(stage.width) >> std::min(l, 31u));
            const uint64_t h = std::max<uint64_t>(1, uint64_t(stage.height) >> std::min(l, 31u));
            total += w * h * bytes;
        }
    }
    total = (total + 127) / 128 * 128;
    // Five face strides must still fit a 32-bit offset (real faces are far
    // smaller; the sum with the address is range-checked in 64 bits).
    return uint32_t(std::min<uint64_t>(total, 0x33333333ull));
}

bool swr_TextureShaderStage(const PbTextureStage& stage, uint32_t mode, uint32_t clip_bits, const SwFloat4& c,
                            SwFloat4* out) {
    switch (mode) {
        case 0: *out = SwFloat4{0, 0, 0, 1}; return true;
        case 1:
        case 2: {
            const float q = c.w == 0.0f ? 1.0f : c.w;
            swr_SampleStage(stage, 0, c.x / q, c.y / q, out);
            return true;
        }
        case 3: {
            if (!stage.cube) {
                swr_SampleStage(stage, 0, c.x, c.y, out);
                return true;
            }
            const float ax = std::fabs(c.x), ay = std::fabs(c.y), az = std::fabs(c.z);
            uint32_t face;
            float sc, tc, ma;
            if (ax >= ay && ax >= az) {
                face = c.x >= 0 ? 0 : 1;
                sc = c.x >= 0 ? -c.z : c.z;
                tc = -c.y;
                ma = ax;
            } else if (ay >= az) {
                face = c.y >= 0 ? 2 : 3;
                sc = c.x;
                tc = c.y >= 0 ? c.z : -c.z;
                ma = ay;
            } else {
                face = c.z >= 0 ? 4 : 5;
                sc = c.z >= 0 ? c.x : -c.x;
                tc = -c.y;
                ma = az;
            }
            if (ma == 0.0f) ma = 1.0f;
            const uint32_t offset = face * swr_CubeFaceBytes(stage);
            swr_SampleStage(stage, offset, (sc / ma + 1.0f) * 0.5f, (tc / ma + 1.0f) * 0.5f, out);
            return true;
        }
        case 4: *out = SwFloat4{clamp01(c.x), clamp01(c.y), clamp01(c.z), clamp01(c.w)}; return true;
        case 5: {
            *out = SwFloat4{0, 0, 0, 0};
            const float comp[4] = {c.x, c.y, c.z, c.w};
            for (int k = 0; k < 4; ++k) {
                const bool negative = !(comp[k] >= 0.0f);  // NaN counts with the negatives
                const bool want_negative = (clip_bits >> k) & 1u;
                if (negative != want_negative) return false;
            }
            return true;
        }
        default: *out = SwFloat4{0, 0, 0, 0}; return true;
    }
}

bool swr_TextureStages(const SwFloat4 coords[4], SwFloat4 out[4]) {
    const PbExecState& st = pbexec_State();
    const uint32_t program = st.combiner.w[PbCombinerState::kShaderProgram];
    const uint32_t clip = st.combiner.w[PbCombinerState::kClipPlaneMode];
    bool keep = true;
    for (int i = 0; i < 4; ++i)
        keep &= swr_TextureShaderStage(st.stages[i], (program >> (5 * i)) & 31u, (clip >> (4 * i)) & 15u, coords[i],
                                       &out[i]);
    return keep;
}

// ---- Register combiners -------------------------------------------------------
//
// The combiner words are decoded once into a small program (per thread, kept
// while the words stay the same), so each pixel only runs arithmetic: the
// constants are unpacked once per distinct combiner state.

namespace {

enum : uint32_t {
    kRegZero = 0,
    kRegC0 = 1,
    kRegC1 = 2,
    kRegFog = 3,
    kRegDiffuse = 4,
    kRegSpecular = 5,
    kRegTex0 = 8,
    kRegR0 = 12,
    kRegR1 = 13,
    kRegSum = 14,
    kRegProduct = 15,
};

// The words a program is built from: stage words, constants, final words,
// control and the stage program (0 .. kShaderProgram).
constexpr int kProgramWords = PbCombinerState::kShaderProgram + 1;

// Registers hold four lanes (red, green, blue, alpha); the colour half works
// on whole registers (its alpha lane is computed and ignored), the alpha half
// on single lanes.
typedef float V4 __attribute__((vector_size(16)));

// One input byte: register, channel (alpha for all three colour channels, or
// for an alpha input alpha rather than blue), mapping as y = a * f(x) + b with
// f = max(0, x) (kind 0), clamp(x, 0, 1) (kind 1) or x (kind 2).
struct InputOp {
    V4 a4 = {1, 1, 1, 1}, b4 = {0, 0, 0, 0};  // a and b in every lane
    float a = 1, b = 0;
    uint8_t reg = 0;
    bool alpha = false;
    uint8_t kind = 0;
};

InputOp input_op(uint32_t byte) {
    InputOp op;
    op.reg = uint8_t(byte & 0xF);
    op.alpha = byte & 0x10;
    switch ((byte >> 5) & 7) {
        case 0: op.kind = 0, op.a = 1, op.b = 0; break;      // max(0, x)
        case 1: op.kind = 1, op.a = -1, op.b = 1; break;     // 1 - clamp(x, 0, 1)
        case 2: op.kind = 0, op.a = 2, op.b = -1; break;     // 2 max(0, x) - 1
        case 3: op.kind = 0, op.a = -2, op.b = 1; break;     // 1 - 2 max(0, x)
        case 4: op.kind = 0, op.a = 1, op.b = -0.5f; break;  // max(0, x) - 0.5
        case 5: op.kind = 0, op.a = -1, op.b = 0.5f; break;  // 0.5 - max(0, x)
        case 6: op.kind = 2, op.a = 1, op.b = 0; break;      // x
        default: op.kind = 2, op.a = -1, op.b = 0; break;    // -x
    }
    op.a4 = V4{op.a, op.a, op.a, op.a};
    op.b4 = V4{op.b, op.b, op.b, op.b};
    return op;
}

[[gnu::always_inline]] inline float apply(const InputOp& op, float x) {
    const float f = op.kind == 0 ? std::max(0.0f, x) : op.kind == 1 ? clamp01(x) : x;
    return op.a * f + op.b;
}

inline V4 splat(float x) { return V4{x, x, x, x}; }
constexpr V4 kOne4 = {1.0f, 1.0f, 1.0f, 1.0f};
constexpr V4 kMinusOne4 = {-1.0f, -1.0f, -1.0f, -1.0f};
inline V4 load4(const SwFloat4& f) { return V4{f.x, f.y, f.z, f.w}; }
inline SwFloat4 store4(V4 v) { return SwFloat4{v[0], v[1], v[2], v[3]}; }
// Per lane: max(0, x) and clamp(x, 0, 1), NaN giving 0 as the scalar forms do.
inline V4 max0(V4 x) { return x > V4{} ? x : V4{}; }
inline V4 clamp01v(V4 x) {
    const V4 t = max0(x);
    return t < kOne4 ? t : kOne4;
}
inline V4 clamp_signed4(V4 x) {
    const V4 t = x > kMinusOne4 ? x : kMinusOne4;
    return t < kOne4 ? t : kOne4;
}

[[gnu::always_inline]] inline V4 apply4(const InputOp& op, V4 x) {
    const V4 f = op.kind == 0 ? max0(x) : op.kind == 1 ? clamp01v(x) : x;
    return op.a4 * f + op.b4;
}

// A colour input: the register, or its alpha in all lanes (bit 4).
[[gnu::always_inline]] inline V4 rgb_in(const V4* reg, const InputOp& op) {
    const V4 v = reg[op.reg];
    return apply4(op, op.alpha ? splat(v[3]) : v);
}

// An alpha input reads the register's alpha (bit 4 set) or its blue.
[[gnu::always_inline]] inline float alpha_in(const V4* reg, const InputOp& op) {
    const V4& v = reg[op.reg];
    return apply(op, op.alpha ? v[3] : v[2]);
}

// Output mapping (bits 15..17) as (x + bias) * scale: 1 subtracts 0.5, 2
// doubles, 3 does both, 4 quadruples, 6 halves; 0, 5 and 7 leave x alone.
void output_map(uint32_t word, float* bias, float* scale) {
    static constexpr float kBias[8] = {0, -0.5f, 0, -0.5f, 0, 0, 0, 0};
    static constexpr float kScale[8] = {1, 1, 2, 2, 4, 1, 0.5f, 1};
    const uint32_t m = (word >> 15) & 7;
    *bias = kBias[m];
    *scale = kScale[m];
}

inline float clamp_signed(float x) { return std::min(1.0f, std::max(-1.0f, x)); }

// Registers 0, 6 and 7 are no registers: writes to them are dropped.
inline uint8_t destination(uint32_t r) { return r == kRegZero || r == 6 || r == 7 ? 0xFF : uint8_t(r); }

struct StageOp {
    InputOp rgb[4], alpha[4];
    SwFloat4 c0, c1;
    bool ab_dot = false, cd_dot = false, rgb_mux = false, alpha_mux = false;
    bool ab_blue_to_alpha = false, cd_blue_to_alpha = false;
    V4 rgb_bias4 = {0, 0, 0, 0}, rgb_scale4 = {1, 1, 1, 1};
    float rgb_bias = 0, rgb_scale = 1, alpha_bias = 0, alpha_scale = 1;
    uint8_t rgb_dst[3] = {0xFF, 0xFF, 0xFF};    // AB, CD, sum
    uint8_t alpha_dst[3] = {0xFF, 0xFF, 0xFF};  // AB, CD, sum
};

struct CombinerProgram {
    bool valid = false;
    uint32_t words[kProgramWords] = {};
    uint32_t stages = 0;
    bool mux_by_half = false;  // control bit 8: R0 alpha < 0.5 picks AB
    bool r0_alpha_from_texture = false;
    StageOp stage[8];
    bool has_final = false;
    SwFloat4 final_c0, final_c1;
    bool sum_clamp = false, sum_invert_specular = false, sum_invert_r0 = false;
    InputOp e, f, fa, fb, fc, fd, g;
};

void build_program(const PbCombinerState& cs, CombinerProgram* p) {
    *p = CombinerProgram{};
    p->valid = true;
    std::memcpy(p->words, cs.w, sizeof p->words);
    const uint32_t control = cs.w[PbCombinerState::kControl];
    p->stages = std::min<uint32_t>(control & 0xFF, 8);
    p->mux_by_half = control & (1u << 8);
    p->r0_alpha_from_texture = (cs.w[PbCombinerState::kShaderProgram] & 31u) != 0;
    for (uint32_t i = 0; i < p->stages; ++i) {
        StageOp& st = p->stage[i];
        const uint32_t cin = cs.w[PbCombinerState::kColourIn + i], ain = cs.w[PbCombinerState::kAlphaIn + i];
        const uint32_t cout = cs.w[PbCombinerState::kColourOut + i], aout = cs.w[PbCombinerState::kAlphaOut + i];
        for (int k = 0; k < 4; ++k) {
            st.rgb[k] = input_op((cin >> (24 - 8 * k)) & 0xFF);
            st.alpha[k] = input_op((ain >> (24 - 8 * k)) & 0xFF);
        }
        st.c0 = swr_UnpackColour(cs.w[PbCombinerState::kConstant0 + ((control & (1u << 12)) ? i : 0)]);
        st.c1 = swr_UnpackColour(cs.w[PbCombinerState::kConstant1 + ((control & (1u << 16)) ? i : 0)]);
        st.ab_dot = cout & (1u << 13);
        st.cd_dot = cout & (1u << 12);
        st.rgb_mux = cout & (1u << 14);
        st.alpha_mux = aout & (1u << 14);
        st.ab_blue_to_alpha = cout & (1u << 19);
        st.cd_blue_to_alpha = cout & (1u << 18);
        output_map(cout, &st.rgb_bias, &st.rgb_scale);
        st.rgb_bias4 = splat(st.rgb_bias);
        st.rgb_scale4 = splat(st.rgb_scale);
        output_map(aout, &st.alpha_bias, &st.alpha_scale);
        st.rgb_dst[0] = destination((cout >> 4) & 0xF);
        st.rgb_dst[1] = destination(cout & 0xF);
        st.rgb_dst[2] = destination((cout >> 8) & 0xF);
        st.alpha_dst[0] = destination((aout >> 4) & 0xF);
        st.alpha_dst[1] = destination(aout & 0xF);
        st.alpha_dst[2] = destination((aout >> 8) & 0xF);
    }
    const uint32_t f0 = cs.w[PbCombinerState::kFinal0], f1 = cs.w[PbCombinerState::kFinal0 + 1];
    p->has_final = f0 != 0 || f1 != 0;
    p->final_c0 = swr_UnpackColour(cs.w[PbCombinerState::kFinalConstant0]);
    p->final_c1 = swr_UnpackColour(cs.w[PbCombinerState::kFinalConstant0 + 1]);
    p->sum_clamp = f1 & (1u << 7);
    p->sum_invert_specular = f1 & (1u << 6);
    p->sum_invert_r0 = f1 & (1u << 5);
    p->e = input_op(f1 >> 24);
    p->f = input_op((f1 >> 16) & 0xFF);
    p->g = input_op((f1 >> 8) & 0xFF);
    p->fa = input_op(f0 >> 24);
    p->fb = input_op((f0 >> 16) & 0xFF);
    p->fc = input_op((f0 >> 8) & 0xFF);
    p->fd = input_op(f0 & 0xFF);
}

thread_local CombinerProgram t_program;

const CombinerProgram& program_for(const PbCombinerState& cs) {
    CombinerProgram& p = t_program;
    if (!p.valid || std::memcmp(p.words, cs.w, sizeof p.words) != 0) build_program(cs, &p);
    return p;
}

inline V4 finish(V4 v, V4 bias, V4 scale) { return clamp_signed4((v + bias) * scale); }

inline V4 dot3(V4 a, V4 b) {
    const V4 p = a * b;
    return splat(p[0] + p[1] + p[2]);
}

// Writes the colour lanes of v into register r (alpha kept).
inline void write_rgb(V4* reg, uint8_t r, V4 v) {
    if (r == 0xFF) return;
    reg[r] = V4{v[0], v[1], v[2], reg[r][3]};
}

void run_stage(const CombinerProgram& p, const StageOp& st, V4* reg) {
    reg[kRegC0] = load4(st.c0);
    reg[kRegC1] = load4(st.c1);

    // The multiplexer picks AB when this holds, else CD.
    const float r0a = reg[kRegR0][3];
    bool mux_ab;
    if (p.mux_by_half) {
        mux_ab = r0a < 0.5f;
    } else {
        // The lowest bit of floor(alpha * 255) (NaN counts as 0).
        const float scaled = r0a * 255.0f;
        int64_t n = 0;
        if (scaled == scaled) {
            n = int64_t(std::clamp(scaled, -1.0e9f, 1.0e9f));
            if (float(n) > scaled) --n;  // truncation rounded a negative value up
        }
        mux_ab = (n & 1) == 0;
    }

    // Colour half.
    const V4 a = rgb_in(reg, st.rgb[0]), b = rgb_in(reg, st.rgb[1]);
    const V4 c = rgb_in(reg, st.rgb[2]), d = rgb_in(reg, st.rgb[3]);
    V4 ab = st.ab_dot ? dot3(a, b) : a * b;
    V4 cd = st.cd_dot ? dot3(c, d) : c * d;
    V4 sum = st.rgb_mux ? (mux_ab ? ab : cd) : ab + cd;
    ab = finish(ab, st.rgb_bias4, st.rgb_scale4);
    cd = finish(cd, st.rgb_bias4, st.rgb_scale4);
    sum = finish(sum, st.rgb_bias4, st.rgb_scale4);

    // Alpha half, read before any write of the stage.
    float alpha_ab = alpha_in(reg, st.alpha[0]) * alpha_in(reg, st.alpha[1]);
    float alpha_cd = alpha_in(reg, st.alpha[2]) * alpha_in(reg, st.alpha[3]);
    float alpha_sum = st.alpha_mux ? (mux_ab ? alpha_ab : alpha_cd) : alpha_ab + alpha_cd;
    alpha_ab = clamp_signed((alpha_ab + st.alpha_bias) * st.alpha_scale);
    alpha_cd = clamp_signed((alpha_cd + st.alpha_bias) * st.alpha_scale);
    alpha_sum = clamp_signed((alpha_sum + st.alpha_bias) * st.alpha_scale);

    // Writes: colour AB, CD, sum (with the blue-to-alpha copies), then alphas.
    write_rgb(reg, st.rgb_dst[0], ab);
    if (st.ab_blue_to_alpha && st.rgb_dst[0] != 0xFF) reg[st.rgb_dst[0]][3] = ab[2];
    write_rgb(reg, st.rgb_dst[1], cd);
    if (st.cd_blue_to_alpha && st.rgb_dst[1] != 0xFF) reg[st.rgb_dst[1]][3] = cd[2];
    write_rgb(reg, st.rgb_dst[2], sum);
    if (st.alpha_dst[0] != 0xFF) reg[st.alpha_dst[0]][3] = alpha_ab;
    if (st.alpha_dst[1] != 0xFF) reg[st.alpha_dst[1]][3] = alpha_cd;
    if (st.alpha_dst[2] != 0xFF) reg[st.alpha_dst[2]][3] = alpha_sum;
}

}  // namespace

void swr_RunCombinersOn(const PbCombinerState& cs, const SwFloat4& diffuse, const SwFloat4& specular,
                        const SwFloat4& fog, const SwFloat4 textures[4], SwFloat4* out) {
    const CombinerProgram& p = program_for(cs);
    V4 reg[16];
    reg[kRegZero] = reg[6] = reg[7] = V4{};
    reg[kRegR0] = reg[kRegR1] = reg[kRegSum] = reg[kRegProduct] = V4{};
    reg[kRegC0] = reg[kRegC1] = V4{};
    reg[kRegFog] = load4(fog);
    reg[kRegDiffuse] = load4(diffuse);
    reg[kRegSpecular] = load4(specular);
    for (int i = 0; i < 4; ++i) reg[kRegTex0 + i] = load4(textures[i]);
    reg[kRegR0][3] = p.r0_alpha_from_texture ? textures[0].w : 1.0f;

    for (uint32_t i = 0; i < p.stages; ++i) run_stage(p, p.stage[i], reg);

    V4 result;
    if (p.has_final) {
        reg[kRegC0] = load4(p.final_c0);
        reg[kRegC1] = load4(p.final_c1);
        // Register 14: specular + R0 (each optionally inverted), clamped on request.
        const V4 one = kOne4;
        const V4 s = p.sum_invert_specular ? one - reg[kRegSpecular] : reg[kRegSpecular];
        const V4 r0 = p.sum_invert_r0 ? one - reg[kRegR0] : reg[kRegR0];
        V4 sum = s + r0;
        if (p.sum_clamp) sum = clamp01v(sum);
        sum[3] = 0.0f;
        reg[kRegSum] = sum;
        // Register 15: E * F (a read of register 15 itself sees zero).
        V4 product = rgb_in(reg, p.e) * rgb_in(reg, p.f);
        product[3] = 0.0f;
        reg[kRegProduct] = product;
        const V4 a = rgb_in(reg, p.fa), b = rgb_in(reg, p.fb), c = rgb_in(reg, p.fc), d = rgb_in(reg, p.fd);
        result = a * b + (one - a) * c + d;
        result[3] = alpha_in(reg, p.g);
    } else {
        result = reg[kRegR0];
    }
    *out = store4(clamp01v(result));
}

void swr_RunCombiners(const SwFloat4& diffuse, const SwFloat4& specular, const SwFloat4& fog,
                      const SwFloat4 textures[4], SwFloat4* out) {
    swr_RunCombinersOn(pbexec_State().combiner, diffuse, specular, fog, textures, out);
}

void swr_ResetTextureCaches() {
    t_caches.reset();
    t_program = CombinerProgram{};
}
