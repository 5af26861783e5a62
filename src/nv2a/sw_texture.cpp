#include "nv2a/sw_texture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "nv2a/pb_exec.h"
#include "nv2a/texel_codec.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    // The raw bytes compared as two words (an inline compare on the hit path).
    uint64_t now[2], kept[2];
    std::memcpy(now, raw, 16);
    std::memcpy(kept, e.raw, 16);
    if (!e.used || e.address != a || e.format != format || now[0] != kept[0] || now[1] != kept[1]) {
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
    // A zero dimension still addresses texel 0 of the other, which the extent
    // does not cover: such an image keeps the per-texel checks.
    if (whole_image && t.width != 0 && t.height != 0 && extent != 0 && extent <= 0xFFFFFFFFull)
        t.host = guest_bytes(t.base, extent);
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

inline float clamp01(float x) { return std::min(1.0f, std::max(0.0f, x)); }

constexpr float kInv255 = 1.0f / 255.0f;

[[gnu::always_inline]] inline void bilinear_weights(float s, float t, int32_t* x, int32_t* y, float* fx, float* fy) {
    const float sp = s - 0.5f, tp = t - 0.5f;
    *x = texel_floor(sp);
    *y = texel_floor(tp);
    // Fractions of huge or NaN coordinates are meaningless; keep them in 0..1.
    *fx = clamp01(sp - float(*x));
    *fy = clamp01(tp - float(*y));
}

// Swizzle tables of one image shape: the element of texel (x, y) is
// ux[x] | vy[y] (x's share and y's share of the interleave).
struct SwizzleTables {
    uint32_t width = 0, height = 0;
    std::unique_ptr<uint32_t[]> ux, vy;
};
constexpr uint32_t kSwizzleTableMax = 4096;  // larger images compute the interleave

void build_swizzle_tables(const TexelSource& t, SwizzleTables* tables) {
    if (tables->ux && tables->width == t.width && tables->height == t.height) return;
    tables->width = t.width;
    tables->height = t.height;
    tables->ux.reset(new uint32_t[t.width]);
    tables->vy.reset(new uint32_t[t.height]);
    const uint32_t common = t.common_bits, low = (1u << common) - 1;
    for (uint32_t x = 0; x < t.width; ++x)
        tables->ux[x] = spread_bits(x & low) | (t.rest_from_u ? (x >> common) << (2 * common) : 0);
    for (uint32_t y = 0; y < t.height; ++y)
        tables->vy[y] = spread_bits(y & low) << 1 | (t.rest_from_u ? 0 : (y >> common) << (2 * common));
}

// The four texels of a bilinear footprint read straight from an image that is
// mapped whole, for 32-bit (A|X)8R8G8B8 texels: the coordinates wrap or clamp
// as fetch_layout does, and every texel exists. False when the footprint needs
// the general path. ux, vy: the image's swizzle tables, or null.
[[gnu::always_inline]] inline bool gather4_direct(const TexelSource& t, const uint32_t* ux, const uint32_t* vy,
                                                  int32_t x, int32_t y, int32_t x1, int32_t y1, uint32_t c[4]) {
    if (!t.host || (t.decoded != kFmtLinA8R8G8B8 && t.decoded != kFmtLinX8R8G8B8)) return false;
    const uint32_t xa = uint32_t(address_coordinate(x, t.width, t.mode_u));
    const uint32_t xb = uint32_t(address_coordinate(x1, t.width, t.mode_u));
    const uint32_t ya = uint32_t(address_coordinate(y, t.height, t.mode_v));
    const uint32_t yb = uint32_t(address_coordinate(y1, t.height, t.mode_v));
    uint64_t off[4];
    if (t.layout == Layout::Swizzled) {
        if (t.width <= 1 && t.height <= 1) {
            off[0] = off[1] = off[2] = off[3] = 0;
        } else if (ux) {
            off[0] = 4ull * (ux[xa] | vy[ya]);
            off[1] = 4ull * (ux[xb] | vy[ya]);
            off[2] = 4ull * (ux[xa] | vy[yb]);
            off[3] = 4ull * (ux[xb] | vy[yb]);
        } else {
            off[0] = 4ull * swizzled_element(t, xa, ya);
            off[1] = 4ull * swizzled_element(t, xb, ya);
            off[2] = 4ull * swizzled_element(t, xa, yb);
            off[3] = 4ull * swizzled_element(t, xb, yb);
        }
    } else if (t.layout == Layout::Linear) {
        const uint64_t r0 = uint64_t(ya) * t.pitch, r1 = uint64_t(yb) * t.pitch;
        off[0] = r0 + 4ull * xa;
        off[1] = r0 + 4ull * xb;
        off[2] = r1 + 4ull * xa;
        off[3] = r1 + 4ull * xb;
    } else {
        return false;
    }
    const uint32_t force_alpha = t.decoded == kFmtLinX8R8G8B8 ? 0xFF000000u : 0u;
    for (int i = 0; i < 4; ++i) {
        uint32_t v;
        std::memcpy(&v, t.host + off[i], 4);
        c[i] = v | force_alpha;
    }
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

// The four texels of a bilinear footprint of a DXT image: a texel in the same
// block as the one before it reuses that block's decoded texels instead of
// looking the block up again.
void gather4_dxt(const TexelSource& t, int32_t x, int32_t y, int32_t x1, int32_t y1, uint32_t c[4], bool found[4]) {
    const uint32_t xs[2] = {uint32_t(address_coordinate(x, t.width, t.mode_u)),
                            uint32_t(address_coordinate(x1, t.width, t.mode_u))};
    const uint32_t ys[2] = {uint32_t(address_coordinate(y, t.height, t.mode_v)),
                            uint32_t(address_coordinate(y1, t.height, t.mode_v))};
    uint64_t last = ~0ull;
    const uint32_t* texels = nullptr;
    for (int i = 0; i < 4; ++i) {
        const uint32_t tx = xs[i & 1], ty = ys[i >> 1];
        const uint64_t offset = uint64_t(t.dxt_block_bytes) * ((ty / 4) * uint64_t(t.blocks_per_row) + tx / 4);
        if (offset != last) {
            const uint8_t* p = source_bytes(t, offset, t.dxt_block_bytes);
            texels = p ? dxt_block(t.format, uint32_t(t.base + offset), p) : nullptr;
            last = offset;
        }
        found[i] = texels != nullptr;
        if (texels) c[i] = texels[(ty % 4) * 4 + (tx % 4)];
    }
}

// One stage's sampling state: its texel source (checked and mapped once), the
// filter and the scale of normalised coordinates.
struct PreparedSampler {
    bool ok;          // the stage has texels for the software path
    bool bilinear;
    bool normalised;  // swizzled or compressed: s, t are scaled to texels
    float scale_s, scale_t;
    const uint32_t* ux;  // swizzle tables of the image (null: computed)
    const uint32_t* vy;
    TexelSource src;
};

// Prepares ps for samples of the stage at byte_offset; with tables, the swizzle
// tables of a swizzled image of at most 4096 x 4096 texels are built there.
void prepare_sampler(const PbTextureStage& stage, uint32_t byte_offset, SwizzleTables* tables, PreparedSampler* ps) {
    ps->ok = prepare_source(stage, byte_offset, true, &ps->src);
    ps->bilinear = swr_IsBilinear(stage.filter);
    ps->normalised = ps->ok && (ps->src.layout == Layout::Swizzled || ps->src.layout == Layout::Dxt);
    ps->scale_s = float(stage.width);
    ps->scale_t = float(stage.height);
    ps->ux = ps->vy = nullptr;
    if (tables && ps->ok && ps->src.layout == Layout::Swizzled && ps->src.host && ps->src.width <= kSwizzleTableMax &&
        ps->src.height <= kSwizzleTableMax) {
        build_swizzle_tables(ps->src, tables);
        ps->ux = tables->ux.get();
        ps->vy = tables->vy.get();
    }
}

// A sample of a prepared stage at (s, t): nearest or bilinear, a missing texel
// counting as (1, 1, 1, 1).
[[gnu::always_inline]] inline void sample_prepared(const PreparedSampler& ps, float s, float t, SwFloat4* out) {
    if (!ps.ok) {
        *out = SwFloat4{1.0f, 1.0f, 1.0f, 1.0f};  // no texel at all
        return;
    }
    const TexelSource& src = ps.src;
    if (ps.normalised) {
        s *= ps.scale_s;
        t *= ps.scale_t;
    }
    if (!ps.bilinear) {
        uint32_t c;
        *out = fetch_from(src, texel_floor(s), texel_floor(t), &c) ? swr_UnpackColour(c) : SwFloat4{1.0f, 1.0f, 1.0f, 1.0f};
        return;
    }
    int32_t x, y;
    float fx, fy;
    bilinear_weights(s, t, &x, &y, &fx, &fy);
    // x + 1 of INT32_MAX stays there (the address mode then holds it).
    const int32_t x1 = x == INT32_MAX ? x : x + 1, y1 = y == INT32_MAX ? y : y + 1;
    uint32_t c[4];
    bool found[4];
    if (gather4_direct(src, ps.ux, ps.vy, x, y, x1, y1, c)) {
        found[0] = found[1] = found[2] = found[3] = true;
    } else {
        switch (src.layout) {
            case Layout::Dxt: gather4_dxt(src, x, y, x1, y1, c, found); break;
            case Layout::Swizzled: gather4<Layout::Swizzled>(src, x, y, x1, y1, c, found); break;
            case Layout::Yuv: gather4<Layout::Yuv>(src, x, y, x1, y1, c, found); break;
            default: gather4<Layout::Linear>(src, x, y, x1, y1, c, found); break;
        }
    }
#if defined(__SSE2__)
    if (found[0] && found[1] && found[2] && found[3]) {
        // All four texels exist: widen each texel's bytes (blue, green, red,
        // alpha) to lanes and sum in texel order, lane by lane as below.
        const float w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
        const __m128i zero = _mm_setzero_si128();
        const __m128 inv = _mm_set1_ps(kInv255);
        __m128 sum = _mm_setzero_ps();
        for (int i = 0; i < 4; ++i) {
            const __m128i bytes = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(c[i])), zero), zero);
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(w[i]), _mm_mul_ps(_mm_cvtepi32_ps(bytes), inv)));
        }
        alignas(16) float bgra[4];
        _mm_store_ps(bgra, sum);
        *out = SwFloat4{bgra[2], bgra[1], bgra[0], bgra[3]};
        return;
    }
#endif
    const float w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
    // Lanes red, green, blue, alpha: each the sum, in texel order, of the
    // weight times the channel / 255 (or the weight alone for a missing texel).
    typedef float F4 __attribute__((vector_size(16)));
    typedef int32_t I4 __attribute__((vector_size(16)));
    const F4 inv = {kInv255, kInv255, kInv255, kInv255};
    F4 sum = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        const F4 wi = {w[i], w[i], w[i], w[i]};
        if (found[i]) {
            const I4 ch = {int32_t((c[i] >> 16) & 0xFF), int32_t((c[i] >> 8) & 0xFF), int32_t(c[i] & 0xFF),
                           int32_t(c[i] >> 24)};
            sum += wi * (__builtin_convertvector(ch, F4) * inv);
        } else {
            sum += wi;  // a missing texel counts as (1, 1, 1, 1)
        }
    }
    *out = SwFloat4{sum[0], sum[1], sum[2], sum[3]};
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
    bilinear_weights(s, t, x, y, fx, fy);
}

void swr_SampleStage(const PbTextureStage& stage, uint32_t byte_offset, float s, float t, SwFloat4* out) {
    PreparedSampler ps;
    prepare_sampler(stage, byte_offset, nullptr, &ps);
    sample_prepared(ps, s, t, out);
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

// Registers are kept as a colour part of four lanes (red, green, blue and a
// lane that is computed and ignored) and a separate alpha, so that a write of
// one never waits on the other.
typedef float V4 __attribute__((vector_size(16)));

// One input byte: register, channel (alpha for all three colour channels, or
// for an alpha input alpha rather than blue), mapping as y = a * f(x) + b with
// f = max(0, x) (kind 0), clamp(x, 0, 1) (kind 1) or x (kind 2). An input of
// a register that holds the same value for every pixel (zero, the constants)
// is mapped once when the program is built.
struct InputOp {
    V4 a4 = {1, 1, 1, 1}, b4 = {0, 0, 0, 0};  // a and b in every lane
    float a = 1, b = 0;
    uint8_t reg = 0;
    bool alpha = false;
    uint8_t kind = 0;
    bool fixed = false;  // the mapped value below is the input
    V4 value4 = {0, 0, 0, 0};
    float value = 0;
    V4 fixed_r = {}, fixed_g = {}, fixed_b = {}, fixed_a = {};  // the same, one channel in every lane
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

// The registers of one pixel.
struct Registers {
    V4 rgb[16];
    float alpha[16];
};

// A colour input: the register, or its alpha in all lanes (bit 4).
[[gnu::always_inline]] inline V4 rgb_in(const Registers& r, const InputOp& op) {
    if (op.fixed) return op.value4;
    return apply4(op, op.alpha ? splat(r.alpha[op.reg]) : r.rgb[op.reg]);
}

// An alpha input reads the register's alpha (bit 4 set) or its blue.
[[gnu::always_inline]] inline float alpha_in(const Registers& r, const InputOp& op) {
    if (op.fixed) return op.value;
    return apply(op, op.alpha ? r.alpha[op.reg] : r.rgb[op.reg][2]);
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

// Maps an input of register 0, 6, 7 (zero) or 1, 2 (the constants c0, c1 in
// force) once: those registers hold the same value at every pixel whenever
// an input reads them (a stage's writes come after all its reads, and the
// next stage loads its constants again).
void fix_input(InputOp* op, const SwFloat4& c0, const SwFloat4& c1) {
    V4 v;
    switch (op->reg) {
        case kRegZero:
        case 6:
        case 7: v = V4{}; break;
        case kRegC0: v = load4(c0); break;
        case kRegC1: v = load4(c1); break;
        default: return;
    }
    op->fixed = true;
    op->value4 = apply4(*op, op->alpha ? splat(v[3]) : v);
    op->value = apply(*op, op->alpha ? v[3] : v[2]);
    op->fixed_r = splat(op->value4[0]);
    op->fixed_g = splat(op->value4[1]);
    op->fixed_b = splat(op->value4[2]);
    op->fixed_a = splat(op->value);
}

struct StageOp {
    InputOp rgb[4], alpha[4];
    SwFloat4 c0, c1;
    bool ab_dot = false, cd_dot = false, rgb_mux = false, alpha_mux = false;
    bool ab_blue_to_alpha = false, cd_blue_to_alpha = false;
    bool rgb_live = false, alpha_live = false;  // some result of the half is kept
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
        st.c0 = swr_UnpackColour(cs.w[PbCombinerState::kConstant0 + ((control & (1u << 12)) ? i : 0)]);
        st.c1 = swr_UnpackColour(cs.w[PbCombinerState::kConstant1 + ((control & (1u << 16)) ? i : 0)]);
        for (int k = 0; k < 4; ++k) {
            st.rgb[k] = input_op((cin >> (24 - 8 * k)) & 0xFF);
            st.alpha[k] = input_op((ain >> (24 - 8 * k)) & 0xFF);
            fix_input(&st.rgb[k], st.c0, st.c1);
            fix_input(&st.alpha[k], st.c0, st.c1);
        }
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
        st.rgb_live = st.rgb_dst[0] != 0xFF || st.rgb_dst[1] != 0xFF || st.rgb_dst[2] != 0xFF;
        st.alpha_live = st.alpha_dst[0] != 0xFF || st.alpha_dst[1] != 0xFF || st.alpha_dst[2] != 0xFF;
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
    for (InputOp* op : {&p->e, &p->f, &p->g, &p->fa, &p->fb, &p->fc, &p->fd}) fix_input(op, p->final_c0, p->final_c1);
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

[[gnu::always_inline]] inline void run_stage(const CombinerProgram& p, const StageOp& st, Registers& r) {
    // The multiplexer picks AB when this holds, else CD.
    bool mux_ab = false;
    if (st.rgb_mux || st.alpha_mux) {
        const float r0a = r.alpha[kRegR0];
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
    }

    // Both halves read their inputs before any write of the stage.
    V4 ab{}, cd{}, sum{};
    if (st.rgb_live) {
        const V4 a = rgb_in(r, st.rgb[0]), b = rgb_in(r, st.rgb[1]);
        const V4 c = rgb_in(r, st.rgb[2]), d = rgb_in(r, st.rgb[3]);
        ab = st.ab_dot ? dot3(a, b) : a * b;
        cd = st.cd_dot ? dot3(c, d) : c * d;
        sum = st.rgb_mux ? (mux_ab ? ab : cd) : ab + cd;
        ab = finish(ab, st.rgb_bias4, st.rgb_scale4);
        cd = finish(cd, st.rgb_bias4, st.rgb_scale4);
        sum = finish(sum, st.rgb_bias4, st.rgb_scale4);
    }
    float alpha_ab = 0, alpha_cd = 0, alpha_sum = 0;
    if (st.alpha_live) {
        alpha_ab = alpha_in(r, st.alpha[0]) * alpha_in(r, st.alpha[1]);
        alpha_cd = alpha_in(r, st.alpha[2]) * alpha_in(r, st.alpha[3]);
        alpha_sum = st.alpha_mux ? (mux_ab ? alpha_ab : alpha_cd) : alpha_ab + alpha_cd;
        alpha_ab = clamp_signed((alpha_ab + st.alpha_bias) * st.alpha_scale);
        alpha_cd = clamp_signed((alpha_cd + st.alpha_bias) * st.alpha_scale);
        alpha_sum = clamp_signed((alpha_sum + st.alpha_bias) * st.alpha_scale);
    }

    // Writes: colour AB, CD, sum (with the blue-to-alpha copies), then alphas.
    if (st.rgb_live) {
        if (st.rgb_dst[0] != 0xFF) {
            r.rgb[st.rgb_dst[0]] = ab;
            if (st.ab_blue_to_alpha) r.alpha[st.rgb_dst[0]] = ab[2];
        }
        if (st.rgb_dst[1] != 0xFF) {
            r.rgb[st.rgb_dst[1]] = cd;
            if (st.cd_blue_to_alpha) r.alpha[st.rgb_dst[1]] = cd[2];
        }
        if (st.rgb_dst[2] != 0xFF) r.rgb[st.rgb_dst[2]] = sum;
    }
    if (st.alpha_live) {
        if (st.alpha_dst[0] != 0xFF) r.alpha[st.alpha_dst[0]] = alpha_ab;
        if (st.alpha_dst[1] != 0xFF) r.alpha[st.alpha_dst[1]] = alpha_cd;
        if (st.alpha_dst[2] != 0xFF) r.alpha[st.alpha_dst[2]] = alpha_sum;
    }
}

// The combiners of a decoded program on one pixel's inputs.
[[gnu::always_inline]] inline void combine(const CombinerProgram& p, const SwFloat4& diffuse, const SwFloat4& specular,
                                           const SwFloat4& fog, const SwFloat4 textures[4], SwFloat4* out) {
    Registers r;
    // Registers 0, 1, 2, 6 and 7 are only read through fixed inputs.
    r.rgb[kRegFog] = load4(fog);
    r.alpha[kRegFog] = fog.w;
    r.rgb[kRegDiffuse] = load4(diffuse);
    r.alpha[kRegDiffuse] = diffuse.w;
    r.rgb[kRegSpecular] = load4(specular);
    r.alpha[kRegSpecular] = specular.w;
    for (int i = 0; i < 4; ++i) {
        r.rgb[kRegTex0 + i] = load4(textures[i]);
        r.alpha[kRegTex0 + i] = textures[i].w;
    }
    for (uint32_t i : {uint32_t(kRegR0), uint32_t(kRegR1), uint32_t(kRegSum), uint32_t(kRegProduct), uint32_t(kRegZero),
                       uint32_t(kRegC0), uint32_t(kRegC1), 6u, 7u}) {
        r.rgb[i] = V4{};
        r.alpha[i] = 0.0f;
    }
    r.alpha[kRegR0] = p.r0_alpha_from_texture ? textures[0].w : 1.0f;

    for (uint32_t i = 0; i < p.stages; ++i) run_stage(p, p.stage[i], r);

    V4 result;
    if (p.has_final) {
        // Register 14: specular + R0 (each optionally inverted), clamped on request.
        const V4 one = kOne4;
        const V4 s = p.sum_invert_specular ? one - r.rgb[kRegSpecular] : r.rgb[kRegSpecular];
        const V4 r0 = p.sum_invert_r0 ? one - r.rgb[kRegR0] : r.rgb[kRegR0];
        V4 sum = s + r0;
        if (p.sum_clamp) sum = clamp01v(sum);
        r.rgb[kRegSum] = sum;
        r.alpha[kRegSum] = 0.0f;
        // Register 15: E * F (a read of register 15 itself sees what a stage
        // left there, zero by default).
        r.rgb[kRegProduct] = rgb_in(r, p.e) * rgb_in(r, p.f);
        r.alpha[kRegProduct] = 0.0f;
        const V4 a = rgb_in(r, p.fa), b = rgb_in(r, p.fb), c = rgb_in(r, p.fc), d = rgb_in(r, p.fd);
        result = a * b + (one - a) * c + d;
        result[3] = alpha_in(r, p.g);
    } else {
        result = r.rgb[kRegR0];
        result[3] = r.alpha[kRegR0];
    }
    result = clamp01v(result);
    *out = SwFloat4{result[0], result[1], result[2], result[3]};
}

// ---- Four pixels at once ----
//
// The same program on four pixels, one pixel per lane: every lane runs
// exactly the operations combine() runs on one channel, so each pixel gets
// the same bits, while the decoding of the program is paid once per four.

struct Rgb4 {
    V4 r, g, b;
};

struct Registers4 {
    Rgb4 rgb[16];
    V4 alpha[16];
};

[[gnu::always_inline]] inline V4 map4(const InputOp& op, V4 x) { return apply4(op, x); }

[[gnu::always_inline]] inline Rgb4 rgb_in4(const Registers4& r, const InputOp& op) {
    if (op.fixed) return Rgb4{op.fixed_r, op.fixed_g, op.fixed_b};
    if (op.alpha) {
        const V4 m = map4(op, r.alpha[op.reg]);
        return Rgb4{m, m, m};
    }
    const Rgb4& v = r.rgb[op.reg];
    return Rgb4{map4(op, v.r), map4(op, v.g), map4(op, v.b)};
}

[[gnu::always_inline]] inline V4 alpha_in4(const Registers4& r, const InputOp& op) {
    if (op.fixed) return op.fixed_a;
    return map4(op, op.alpha ? r.alpha[op.reg] : r.rgb[op.reg].b);
}

inline Rgb4 mul3(const Rgb4& a, const Rgb4& b) { return Rgb4{a.r * b.r, a.g * b.g, a.b * b.b}; }
inline Rgb4 dot3x4(const Rgb4& a, const Rgb4& b) {
    const V4 d = a.r * b.r + a.g * b.g + a.b * b.b;
    return Rgb4{d, d, d};
}
inline Rgb4 finish3(const Rgb4& v, V4 bias, V4 scale) {
    return Rgb4{finish(v.r, bias, scale), finish(v.g, bias, scale), finish(v.b, bias, scale)};
}
typedef int32_t I4 __attribute__((vector_size(16)));
inline V4 select4(I4 mask, V4 a, V4 b) { return mask ? a : b; }
inline Rgb4 select3(I4 mask, const Rgb4& a, const Rgb4& b) {
    return Rgb4{select4(mask, a.r, b.r), select4(mask, a.g, b.g), select4(mask, a.b, b.b)};
}

[[gnu::always_inline]] inline void run_stage4(const CombinerProgram& p, const StageOp& st, Registers4& r) {
    I4 mux_ab = {};
    if (st.rgb_mux || st.alpha_mux) {
        const V4 r0a = r.alpha[kRegR0];
        if (p.mux_by_half) {
            mux_ab = r0a < splat(0.5f);
        } else {
            for (int lane = 0; lane < 4; ++lane) {
                // The lowest bit of floor(alpha * 255) (NaN counts as 0).
                const float scaled = r0a[lane] * 255.0f;
                int64_t n = 0;
                if (scaled == scaled) {
                    n = int64_t(std::clamp(scaled, -1.0e9f, 1.0e9f));
                    if (float(n) > scaled) --n;  // truncation rounded a negative value up
                }
                mux_ab[lane] = (n & 1) == 0 ? -1 : 0;
            }
        }
    }
    Rgb4 ab{}, cd{}, sum{};
    if (st.rgb_live) {
        const Rgb4 a = rgb_in4(r, st.rgb[0]), b = rgb_in4(r, st.rgb[1]);
        const Rgb4 c = rgb_in4(r, st.rgb[2]), d = rgb_in4(r, st.rgb[3]);
        ab = st.ab_dot ? dot3x4(a, b) : mul3(a, b);
        cd = st.cd_dot ? dot3x4(c, d) : mul3(c, d);
        sum = st.rgb_mux ? select3(mux_ab, ab, cd) : Rgb4{ab.r + cd.r, ab.g + cd.g, ab.b + cd.b};
        ab = finish3(ab, st.rgb_bias4, st.rgb_scale4);
        cd = finish3(cd, st.rgb_bias4, st.rgb_scale4);
        sum = finish3(sum, st.rgb_bias4, st.rgb_scale4);
    }
    V4 alpha_ab{}, alpha_cd{}, alpha_sum{};
    if (st.alpha_live) {
        alpha_ab = alpha_in4(r, st.alpha[0]) * alpha_in4(r, st.alpha[1]);
        alpha_cd = alpha_in4(r, st.alpha[2]) * alpha_in4(r, st.alpha[3]);
        alpha_sum = st.alpha_mux ? select4(mux_ab, alpha_ab, alpha_cd) : alpha_ab + alpha_cd;
        const V4 bias = splat(st.alpha_bias), scale = splat(st.alpha_scale);
        alpha_ab = finish(alpha_ab, bias, scale);
        alpha_cd = finish(alpha_cd, bias, scale);
        alpha_sum = finish(alpha_sum, bias, scale);
    }
    if (st.rgb_live) {
        if (st.rgb_dst[0] != 0xFF) {
            r.rgb[st.rgb_dst[0]] = ab;
            if (st.ab_blue_to_alpha) r.alpha[st.rgb_dst[0]] = ab.b;
        }
        if (st.rgb_dst[1] != 0xFF) {
            r.rgb[st.rgb_dst[1]] = cd;
            if (st.cd_blue_to_alpha) r.alpha[st.rgb_dst[1]] = cd.b;
        }
        if (st.rgb_dst[2] != 0xFF) r.rgb[st.rgb_dst[2]] = sum;
    }
    if (st.alpha_live) {
        if (st.alpha_dst[0] != 0xFF) r.alpha[st.alpha_dst[0]] = alpha_ab;
        if (st.alpha_dst[1] != 0xFF) r.alpha[st.alpha_dst[1]] = alpha_cd;
        if (st.alpha_dst[2] != 0xFF) r.alpha[st.alpha_dst[2]] = alpha_sum;
    }
}

inline V4 lanes(const float (&v)[SwCombinerBatch::kLanes]) {
    V4 x;
    std::memcpy(&x, v, sizeof x);
    return x;
}

inline void load_rgba4(const float (&v)[4][SwCombinerBatch::kLanes], Rgb4* rgb, V4* alpha) {
    rgb->r = lanes(v[0]);
    rgb->g = lanes(v[1]);
    rgb->b = lanes(v[2]);
    *alpha = lanes(v[3]);
}

// The combiners on the four lanes of a batch (lanes past the pixels in use
// compute on whatever they hold; their results are not read).
void combine4(const CombinerProgram& p, SwCombinerBatch& in) {
    Registers4 r;
    load_rgba4(in.fog, &r.rgb[kRegFog], &r.alpha[kRegFog]);
    load_rgba4(in.diffuse, &r.rgb[kRegDiffuse], &r.alpha[kRegDiffuse]);
    load_rgba4(in.specular, &r.rgb[kRegSpecular], &r.alpha[kRegSpecular]);
    for (int t = 0; t < 4; ++t) load_rgba4(in.textures[t], &r.rgb[kRegTex0 + t], &r.alpha[kRegTex0 + t]);
    // Registers 0, 1, 2, 6 and 7 are only read through fixed inputs.
    for (uint32_t i : {uint32_t(kRegR0), uint32_t(kRegR1), uint32_t(kRegSum), uint32_t(kRegProduct)}) {
        r.rgb[i] = Rgb4{};
        r.alpha[i] = V4{};
    }
    if (p.r0_alpha_from_texture) r.alpha[kRegR0] = r.alpha[kRegTex0];
    else r.alpha[kRegR0] = kOne4;

    for (uint32_t i = 0; i < p.stages; ++i) run_stage4(p, p.stage[i], r);

    Rgb4 result;
    V4 result_a;
    if (p.has_final) {
        const V4 one = kOne4;
        const Rgb4& sp = r.rgb[kRegSpecular];
        const Rgb4& r0 = r.rgb[kRegR0];
        const Rgb4 s = p.sum_invert_specular ? Rgb4{one - sp.r, one - sp.g, one - sp.b} : sp;
        const Rgb4 q = p.sum_invert_r0 ? Rgb4{one - r0.r, one - r0.g, one - r0.b} : r0;
        Rgb4 sum{s.r + q.r, s.g + q.g, s.b + q.b};
        if (p.sum_clamp) sum = Rgb4{clamp01v(sum.r), clamp01v(sum.g), clamp01v(sum.b)};
        r.rgb[kRegSum] = sum;
        r.alpha[kRegSum] = V4{};
        r.rgb[kRegProduct] = mul3(rgb_in4(r, p.e), rgb_in4(r, p.f));
        r.alpha[kRegProduct] = V4{};
        const Rgb4 a = rgb_in4(r, p.fa), b = rgb_in4(r, p.fb), c = rgb_in4(r, p.fc), d = rgb_in4(r, p.fd);
        result = Rgb4{a.r * b.r + (one - a.r) * c.r + d.r, a.g * b.g + (one - a.g) * c.g + d.g,
                      a.b * b.b + (one - a.b) * c.b + d.b};
        result_a = alpha_in4(r, p.g);
    } else {
        result = r.rgb[kRegR0];
        result_a = r.alpha[kRegR0];
    }
    const V4 out[4] = {clamp01v(result.r), clamp01v(result.g), clamp01v(result.b), clamp01v(result_a)};
    std::memcpy(in.out, out, sizeof in.out);
}

}  // namespace

void swr_RunCombinersOn(const PbCombinerState& cs, const SwFloat4& diffuse, const SwFloat4& specular,
                        const SwFloat4& fog, const SwFloat4 textures[4], SwFloat4* out) {
    combine(program_for(cs), diffuse, specular, fog, textures, out);
}

void swr_RunCombiners(const SwFloat4& diffuse, const SwFloat4& specular, const SwFloat4& fog,
                      const SwFloat4 textures[4], SwFloat4* out) {
    swr_RunCombinersOn(pbexec_State().combiner, diffuse, specular, fog, textures, out);
}

void swr_ResetTextureCaches() {
    t_caches.reset();
    t_program = CombinerProgram{};
}

// ---- Prepared pixel programs ----------------------------------------------------

struct SwPixelProgram {
    struct Stage {
        uint32_t mode = 0, clip_bits = 0;
        const PbTextureStage* stage = nullptr;
        bool sampled = false;  // 2D sampling through the prepared sampler
        PreparedSampler sampler{};
        SwizzleTables tables;
    };
    Stage stage[4];
    const CombinerProgram* combiner = nullptr;
};

struct SwTexelFetcher {
    bool ok = false;
    TexelSource src{};
};

namespace {

thread_local SwPixelProgram t_pixel_program;
thread_local SwTexelFetcher t_fetcher;

// One texture-shader stage through its prepared state: modes 1 and 2, and 3
// without a cube map, sample the prepared source; the others are cheap or
// rare and take the general path.
[[gnu::always_inline]] inline bool shade_stage(const SwPixelProgram::Stage& ps, const SwFloat4& c, SwFloat4* out) {
    if (ps.mode == 0) {
        *out = SwFloat4{0, 0, 0, 1};
        return true;
    }
    if (ps.sampled) {
        if (ps.mode == 3) {
            sample_prepared(ps.sampler, c.x, c.y, out);
        } else {
            const float q = c.w == 0.0f ? 1.0f : c.w;
            sample_prepared(ps.sampler, c.x / q, c.y / q, out);
        }
        return true;
    }
    return swr_TextureShaderStage(*ps.stage, ps.mode, ps.clip_bits, c, out);
}

}  // namespace

const SwPixelProgram* swr_PreparePixelProgramOn(const PbTextureStage stages[4], const PbCombinerState& cs) {
    SwPixelProgram& p = t_pixel_program;
    const uint32_t program = cs.w[PbCombinerState::kShaderProgram];
    const uint32_t clip = cs.w[PbCombinerState::kClipPlaneMode];
    for (int i = 0; i < 4; ++i) {
        SwPixelProgram::Stage& st = p.stage[i];
        st.mode = (program >> (5 * i)) & 31u;
        st.clip_bits = (clip >> (4 * i)) & 15u;
        st.stage = &stages[i];
        st.sampled = st.mode == 1 || st.mode == 2 || (st.mode == 3 && !stages[i].cube);
        if (st.sampled) prepare_sampler(stages[i], 0, &st.tables, &st.sampler);
    }
    p.combiner = &program_for(cs);
    return &p;
}

const SwPixelProgram* swr_PreparePixelProgram() {
    const PbExecState& st = pbexec_State();
    return swr_PreparePixelProgramOn(st.stages, st.combiner);
}

void swr_BeginBatch(const SwPixelProgram& p, SwCombinerBatch* batch) {
    for (int i = 0; i < 4; ++i) {
        if (p.stage[i].mode != 0) continue;
        for (int lane = 0; lane < SwCombinerBatch::kLanes; ++lane) {
            batch->textures[i][0][lane] = batch->textures[i][1][lane] = batch->textures[i][2][lane] = 0.0f;
            batch->textures[i][3][lane] = 1.0f;
        }
    }
}

bool swr_ShadeTextures(const SwPixelProgram& p, const SwFloat4 coords[4], SwCombinerBatch* batch, int lane) {
    for (int i = 0; i < 4; ++i) {
        if (p.stage[i].mode == 0) continue;  // (0, 0, 0, 1), set by swr_BeginBatch
        SwFloat4 t;
        if (!shade_stage(p.stage[i], coords[i], &t)) return false;  // a clip-plane stage discarded it
        batch->textures[i][0][lane] = t.x;
        batch->textures[i][1][lane] = t.y;
        batch->textures[i][2][lane] = t.z;
        batch->textures[i][3][lane] = t.w;
    }
    return true;
}

void swr_CombineBatch(const SwPixelProgram& p, SwCombinerBatch* batch, int count) {
    if (count > 0) combine4(*p.combiner, *batch);
}

bool swr_ShadePixel(const SwPixelProgram& p, const SwFloat4 coords[4], const SwFloat4& diffuse,
                    const SwFloat4& specular, const SwFloat4& fog, SwFloat4* out) {
    SwCombinerBatch batch;
    swr_BeginBatch(p, &batch);
    if (!swr_ShadeTextures(p, coords, &batch, 0)) return false;
    const SwFloat4* in[3] = {&diffuse, &specular, &fog};
    float (*to[3])[SwCombinerBatch::kLanes] = {batch.diffuse, batch.specular, batch.fog};
    for (int k = 0; k < 3; ++k) {
        to[k][0][0] = in[k]->x;
        to[k][1][0] = in[k]->y;
        to[k][2][0] = in[k]->z;
        to[k][3][0] = in[k]->w;
    }
    swr_CombineBatch(p, &batch, 1);
    *out = SwFloat4{batch.out[0][0], batch.out[1][0], batch.out[2][0], batch.out[3][0]};
    return true;
}

const SwTexelFetcher* swr_PrepareTexelFetcher(const PbTextureStage& stage) {
    SwTexelFetcher& f = t_fetcher;
    f.ok = prepare_source(stage, 0, true, &f.src);
    return &f;
}

bool swr_FetchPrepared(const SwTexelFetcher& f, int32_t u, int32_t v, uint32_t* out) {
    return f.ok && fetch_from(f.src, u, v, out);
}
