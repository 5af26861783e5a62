// The software rasteriser of the headless executor: flat fill, the full
// pipeline of transformed triangles, near-plane clipping, the pixel writer,
// and the raster worker threads.
#include "nv2a/sw_raster.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "guest/vcpu.h"
#include "nv2a/pb_exec.h"
#include "nv2a/sw_draw.h"
#include "nv2a/sw_texture.h"
#include "platform/cpu_time.h"
#include "platform/env.h"
#include "platform/sync.h"

namespace {

typedef float V4 __attribute__((vector_size(16)));
inline V4 load4(const SwFloat4& f) { return V4{f.x, f.y, f.z, f.w}; }
inline V4 load4(const float* f) { return V4{f[0], f[1], f[2], f[3]}; }
inline V4 splat4(float x) { return V4{x, x, x, x}; }
// b0 * a + b1 * b + b2 * c in every lane, as the scalar sums compute it.
inline V4 weigh(V4 b0, V4 b1, V4 b2, V4 a, V4 b, V4 c) { return b0 * a + b1 * b + b2 * c; }

// RGBA floats to A8R8G8B8: each channel clamped to [0, 1], then
// floor(x * 255 + 0.5) (not negative: truncation is the floor).
inline uint32_t pack_colour(const float rgba[4]) {
    uint32_t ch[4];
    for (int k = 0; k < 4; ++k) {
        const float x = rgba[k] > 0.0f ? (rgba[k] < 1.0f ? rgba[k] : 1.0f) : 0.0f;  // NaN gives 0
        ch[k] = static_cast<uint32_t>(x * 255.0f + 0.5f);
    }
    return (ch[3] << 24) | (ch[0] << 16) | (ch[1] << 8) | ch[2];
}

inline float bits_float(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

inline void unpack(uint32_t c, float out[4]) {
    out[0] = ((c >> 16) & 0xFF) / 255.0f;
    out[1] = ((c >> 8) & 0xFF) / 255.0f;
    out[2] = (c & 0xFF) / 255.0f;
    out[3] = (c >> 24) / 255.0f;
}

// R5G6B5 widened by shifting alone, alpha 255.
inline uint32_t widen_565(uint32_t p) {
    return 0xFF000000u | ((p & 0xF800u) << 8) | ((p & 0x07E0u) << 5) | ((p & 0x001Fu) << 3);
}
inline uint32_t narrow_565(uint32_t c) { return ((c >> 8) & 0xF800u) | ((c >> 5) & 0x07E0u) | ((c >> 3) & 0x001Fu); }

// ---------------------------------------------------------------------------
// The pixel writer's view of the state, taken when a triangle binds the
// surface (it does not change inside a triangle).

struct PixelConfig {
    uint8_t* base = nullptr;  // host address of the translated colour offset
    uint32_t pitch = 0;
    int32_t clip_x0 = 0, clip_y0 = 0, clip_x1 = 0, clip_y1 = 0;  // end-exclusive
    bool blend = false;  // enabled and not the factors (1, 0)
    uint32_t src = 0, dst = 0, equation = 0;
    float blend_colour[4] = {};
    bool masked = false;    // colour mask not 0x01010101
    bool any_channel = true;
    uint32_t keep = 0xFFFFFFFFu;  // bytes of the enabled channels
};
PixelConfig g_pixel;

// Pixels handed to the writer and the brightest colour, per thread; merged
// into the executor's statistics at the end of each triangle.
struct PixelTally {
    uint64_t pixels = 0;
    uint32_t brightest = 0;
};
thread_local PixelTally t_tally;

// Brighter: the larger low 24 bits, ties broken by the whole value so that
// merging in any order gives the same colour.
inline bool brighter(uint32_t a, uint32_t b) {
    const uint32_t la = a & 0xFFFFFFu, lb = b & 0xFFFFFFu;
    return la > lb || (la == lb && a > b);
}

inline void tally_pixel(PixelTally& t, uint32_t colour) {
    ++t.pixels;
    if (brighter(colour, t.brightest)) t.brightest = colour;
}

void merge_tally(PbExecStats& s, const PixelTally& t) {
    s.pixels_written += t.pixels;
    if (t.pixels && brighter(t.brightest, s.brightest)) s.brightest = t.brightest;
}

void load_pixel_config(const PbExecState& st) {
    PixelConfig& c = g_pixel;
    const PbSurface& s = st.surface;
    const PbRasterState& r = st.raster;
    c.pitch = s.pitch;
    c.clip_x0 = s.clip_x;
    c.clip_y0 = s.clip_y;
    c.clip_x1 = static_cast<int32_t>(s.clip_x) + s.clip_width;
    c.clip_y1 = static_cast<int32_t>(s.clip_y) + s.clip_height;
    c.blend = r.blend_enable && !(r.blend_src == 1 && r.blend_dst == 0);
    c.src = r.blend_src;
    c.dst = r.blend_dst;
    c.equation = r.blend_equation;
    unpack(r.blend_colour, c.blend_colour);
    c.masked = r.colour_mask != 0x01010101u;
    c.keep = 0;
    for (int k = 0; k < 4; ++k)
        if ((r.colour_mask >> (8 * k)) & 1u) c.keep |= 0xFFu << (8 * k);
    c.any_channel = c.keep != 0;
}

inline uint32_t read_destination(const uint8_t* p, uint32_t bpp) {
    if (bpp == 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    if (bpp == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return widen_565(v);
    }
    return 0xFF000000u;
}

uint32_t blend_colour(const PixelConfig& c, uint32_t source, uint32_t destination) {
    float s[4], d[4], out[4];
    unpack(source, s);
    unpack(destination, d);
    if (c.equation == 0x8007 || c.equation == 0x8008) {
        for (int k = 0; k < 4; ++k) out[k] = c.equation == 0x8007 ? std::min(s[k], d[k]) : std::max(s[k], d[k]);
    } else {
        float sf[4], df[4];
        swr_BlendFactor(c.src, s, d, c.blend_colour, sf);
        swr_BlendFactor(c.dst, s, d, c.blend_colour, df);
        for (int k = 0; k < 4; ++k) {
            const float a = s[k] * sf[k], b = d[k] * df[k];
            out[k] = c.equation == 0x800A ? a - b : c.equation == 0x800B ? b - a : a + b;
        }
    }
    return swr_PackColour(out);
}

// The writer behind swr_WritePixel, with the configuration and tally passed
// in (the shading loops keep both in registers).
inline void write_pixel(const PixelConfig& c, PixelTally& tally, uint32_t bpp, int32_t x, int32_t y,
                        uint32_t colour) {
    if (x < c.clip_x0 || x >= c.clip_x1 || y < c.clip_y0 || y >= c.clip_y1) return;
    tally_pixel(tally, colour);
    if (!c.base || (bpp != 2 && bpp != 4)) return;
    uint8_t* p = c.base + static_cast<size_t>(y) * c.pitch + static_cast<size_t>(x) * bpp;
    if (c.blend || c.masked) {
        if (!c.any_channel) return;
        const uint32_t dest = read_destination(p, bpp);
        if (c.blend) colour = blend_colour(c, colour, dest);
        if (c.masked) colour = (colour & c.keep) | (dest & ~c.keep);
    }
    if (bpp == 4) {
        std::memcpy(p, &colour, 4);
    } else {
        const uint16_t v = static_cast<uint16_t>(narrow_565(colour));
        std::memcpy(p, &v, 2);
    }
}

// ---------------------------------------------------------------------------
// Surface binding

uint32_t g_unmapped_drops = 0;

// Surface guard, then the surface pointer: false when the triangle must be
// dropped (the surface overlaps the loaded image, or is not all mapped).
bool bind_surface(const PbExecState& st, uint32_t bpp) {
    const PbSurface& s = st.surface;
    const uint32_t start = pbexec_GuestAddress(s.colour_offset);
    const uint64_t span = (static_cast<uint64_t>(s.clip_y) + s.clip_height) * s.pitch;
    if (pbexec_OverlapsImage(start, span)) return false;  // silently; clears report it
    load_pixel_config(st);
    g_pixel.base = nullptr;
    if (s.clip_width == 0 || s.clip_height == 0) return true;  // nothing can be written
    // Every byte the clip rectangle reaches: the rows above its last one,
    // then the last row up to its right edge.
    const uint64_t need = (static_cast<uint64_t>(s.clip_y) + s.clip_height - 1) * s.pitch +
                          (static_cast<uint64_t>(s.clip_x) + s.clip_width) * bpp;
    g_pixel.base = pbexec_HostRange(start, need);
    if (g_pixel.base) return true;
    ++g_unmapped_drops;
    if (g_unmapped_drops <= 3 || g_unmapped_drops % 1000 == 0)
        std::fprintf(stderr,
                     "  [GPU] surface 0x%08X (%llu bytes from 0x%08X) is not guest memory: triangle dropped (%u so "
                     "far)\n",
                     s.colour_offset, static_cast<unsigned long long>(need), start, g_unmapped_drops);
    return false;
}

// The presented surface follows the drawing (after every rasterised triangle).
void update_presented(PbExecState& st, uint32_t bpp) {
    PbPresentedSurface& p = st.presented;
    const PbSurface& s = st.surface;
    const uint64_t area = static_cast<uint64_t>(s.clip_width) * s.clip_height;
    if (p.flip_since || p.address == 0 || area >= static_cast<uint64_t>(p.width) * p.height) {
        p.address = s.colour_offset;
        p.pitch = s.pitch;
        p.bytes_per_pixel = bpp;
        p.x = s.clip_x;
        p.y = s.clip_y;
        p.width = s.clip_width;
        p.height = s.clip_height;
        p.flip_since = false;
    }
}

// ---------------------------------------------------------------------------
// Edge functions: E(a, b, p) = (p.y - a.y)(b.x - a.x) - (p.x - a.x)(b.y - a.y),
// evaluated in this order for every pixel so that every caller sees the same
// value (a centre on an edge gives exactly 0).

struct Edge {
    float ax, ay, dx, dy;
    float row(float py) const { return (py - ay) * dx; }
    float at(float row_term, float px) const { return row_term - (px - ax) * dy; }
};

inline Edge make_edge(float ax, float ay, float bx, float by) { return {ax, ay, bx - ax, by - ay}; }

inline bool covered(float e0, float e1, float e2) {
    return (e0 >= 0.0f && e1 >= 0.0f && e2 >= 0.0f) || (e0 <= 0.0f && e1 <= 0.0f && e2 <= 0.0f);
}

// The smaller / larger of the numbers among a, b, c (NaN when all are NaN).
inline float min3(float a, float b, float c) { return std::fmin(std::fmin(a, b), c); }
inline float max3(float a, float b, float c) { return std::fmax(std::fmax(a, b), c); }

// A box edge limited to [lo, hi] (NaN gives hi for a start, lo for an end).
inline int32_t box_start(float v, int32_t lo, int32_t hi) {
    const float f = std::floor(v);
    if (!(f <= static_cast<float>(hi))) return hi;
    return f < static_cast<float>(lo) ? lo : static_cast<int32_t>(f);
}
inline int32_t box_end(float v, int32_t lo, int32_t hi) {
    const float f = std::ceil(v);
    if (!(f >= static_cast<float>(lo))) return lo;
    return f > static_cast<float>(hi) ? hi : static_cast<int32_t>(f);
}

// A float to an int, NaN as 0 and held inside the int range.
inline int32_t to_int(float f) {
    if (!(f == f)) return 0;
    if (f >= 2147483520.0f) return INT32_MAX;
    if (f <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(f);
}

// Covered spans of one row. Along a row every edge value is a monotone
// function of x (each step of its evaluation rounds monotonically) as long as
// every quantity stays finite, so each of the six tests "edge i >= 0" and
// "edge i <= 0" holds on one interval of the row; the covered pixels are the
// intersection of the three ">= 0" intervals joined with that of the three
// "<= 0" ones. Binary searches find the intervals with a few evaluations
// instead of one per pixel, and give exactly the pixels the per-pixel test
// gives.

struct Span {
    int32_t lo, hi;  // [lo, hi)
};

// True when the corners are finite and small enough for every edge value of
// the box to be finite (the monotone argument needs that).
bool spans_exact(const float p[3][2]) {
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 2; ++k)
            if (!(std::fabs(p[i][k]) <= 1.0e6f)) return false;
    return true;
}

// The interval of [x0, x1) where a monotone predicate holds.
template <typename Pred>
Span monotone_interval(int32_t x0, int32_t x1, Pred pred) {
    const bool first = pred(x0), last = pred(x1 - 1);
    if (first == last) return first ? Span{x0, x1} : Span{x0, x0};
    int32_t a = x0, b = x1 - 1;  // pred(a) == first, pred(b) == last
    while (b - a > 1) {
        const int32_t m = a + (b - a) / 2;
        (pred(m) == first ? a : b) = m;
    }
    return first ? Span{x0, b} : Span{b, x1};
}

inline Span intersect(Span a, Span b) {
    Span r{std::max(a.lo, b.lo), std::min(a.hi, b.hi)};
    if (r.hi < r.lo) r.hi = r.lo;
    return r;
}

int covered_spans(const Edge& e0, const Edge& e1, const Edge& e2, float r0, float r1, float r2, int32_t x0,
                  int32_t x1, Span out[2]) {
    const Edge* e[3] = {&e0, &e1, &e2};
    const float r[3] = {r0, r1, r2};
    Span pos{x0, x1}, neg{x0, x1};
    for (int i = 0; i < 3; ++i) {
        auto value = [&](int32_t x) { return e[i]->at(r[i], static_cast<float>(x) + 0.5f); };
        pos = intersect(pos, monotone_interval(x0, x1, [&](int32_t x) { return value(x) >= 0.0f; }));
        neg = intersect(neg, monotone_interval(x0, x1, [&](int32_t x) { return value(x) <= 0.0f; }));
    }
    int n = 0;
    if (pos.lo < pos.hi) out[n++] = pos;
    if (neg.lo < neg.hi) {
        // The part of the "<= 0" span not already in the ">= 0" one (both can
        // hold only where all three values are 0).
        if (n == 0 || neg.hi <= pos.lo || neg.lo >= pos.hi) {
            out[n++] = neg;
        } else {
            if (neg.lo < pos.lo) out[n++] = Span{neg.lo, pos.lo};
            if (neg.hi > pos.hi && n < 2) out[n++] = Span{pos.hi, neg.hi};
        }
    }
    return n;
}

// ---------------------------------------------------------------------------
// Program-path set-up and shading

struct TriangleSetup {
    TransformedVertex v[3];
    uint32_t bpp;
    float inv_w[3];
    float uv[3][2];         // texture 0 coordinates x texel scale / w
    float tc[3][4][4];      // the four coordinate sets / w (combiners on)
    float fog[3];           // fog factor per vertex
    float fog_colour[4];
    float* depth;
    float inv_d;
    Edge e[3];              // opposite vertex 0, 1, 2
    int32_t x0, x1, y0, y1;
    bool combiners, textured;
    uint32_t stage_modes;  // bit s: texture stage s has a non-zero mode
    bool spans;            // corners small enough for covered_spans
    const SwPixelProgram* pixel;     // stages and combiners (combiners on)
    const SwTexelFetcher* fetcher;   // stage 0 (combiners off, textured)
    // Raster state the rows read (constant for the triangle).
    bool depth_test, depth_write, pass_count, alpha_test;
    uint32_t depth_func, alpha_func, alpha_ref;
};

// One thread's counts for a triangle, on a cache line of its own (the workers'
// records sit side by side).
struct alignas(64) RowResult {
    uint64_t depth_failed = 0;
    uint64_t written = 0;
    uint32_t passed = 0;
    uint32_t rows = 0;
    PixelTally tally;
};

inline bool depth_passes(uint32_t func, float z, float d) {
    switch (func) {
        case 0x0200: return false;
        case 0x0201: return z < d;
        case 0x0202: return z == d;
        case 0x0203: return z <= d;
        case 0x0204: return z > d;
        case 0x0205: return !(z == d);
        case 0x0206: return z >= d;
        default: return true;
    }
}

inline bool alpha_passes(uint32_t func, uint32_t a, uint32_t ref) {
    switch (func) {
        case 0x0200: return false;
        case 0x0201: return a < ref;
        case 0x0202: return a == ref;
        case 0x0203: return a <= ref;
        case 0x0204: return a > ref;
        case 0x0205: return a != ref;
        case 0x0206: return a >= ref;
        default: return true;
    }
}

bool g_no_combiners_read = false;
bool g_no_combiners = false;

bool no_combiners() {
    if (!g_no_combiners_read) {
        g_no_combiners_read = true;
        g_no_combiners = platform::env_exists("RECOMP_NO_COMBINERS");
    }
    return g_no_combiners;
}

// The end of a shaded pixel: alpha test, depth write, pass count and the
// colour write.
struct PixelSink {
    const TriangleSetup& t;
    const PixelConfig& pc;
    PixelTally& tally;
    RowResult& out;
    bool colour_on, write_depth;

    [[gnu::always_inline]] void finish(int32_t x, int32_t y, float* depth_entry, float z, uint32_t colour,
                                       bool tested) {
        if (tested && t.alpha_test && !alpha_passes(t.alpha_func, colour >> 24, t.alpha_ref)) return;
        if (write_depth) *depth_entry = z;
        if (t.pass_count) ++out.passed;
        if (colour_on) {
            ++out.written;
            write_pixel(pc, tally, t.bpp, x, y, colour);
        }
    }
};

// Pixels of one row waiting for the combiners, which run four at a time.
// Within a triangle every pixel is distinct, so finishing them a few pixels
// later changes nothing they read or write.
struct CombinerBatch {
    static constexpr int kSize = SwCombinerBatch::kLanes;
    int count = 0;
    int32_t x[kSize];
    float z[kSize];
    float* depth_entry[kSize];
    SwCombinerBatch lanes;

    void flush(const SwPixelProgram& program, PixelSink& sink, int32_t y) {
        if (count == 0) return;
        swr_CombineBatch(program, &lanes, count);
        // pack_colour on every lane at once: clamp, x * 255 + 0.5, truncate.
        typedef int32_t I4 __attribute__((vector_size(16)));
        typedef uint32_t U4 __attribute__((vector_size(16)));
        U4 ch[4];
        for (int k = 0; k < 4; ++k) {
            V4 v;
            std::memcpy(&v, lanes.out[k], sizeof v);
            const V4 one = splat4(1.0f), zero = splat4(0.0f);
            const V4 clamped = v > zero ? (v < one ? v : one) : zero;  // NaN gives 0
            ch[k] = reinterpret_cast<U4>(__builtin_convertvector(clamped * splat4(255.0f) + splat4(0.5f), I4));
        }
        const U4 colour = ch[3] << 24 | ch[0] << 16 | ch[1] << 8 | ch[2];
        for (int i = 0; i < count; ++i) sink.finish(x[i], y, depth_entry[i], z[i], colour[i], true);
        count = 0;
    }
};

// Shades rows first, first + step, .. below y1 of a set-up triangle.
void shade_rows(const TriangleSetup& t, int32_t first, int32_t step, RowResult* result) {
    // Counted locally and stored once: the records of the threads share
    // nothing while they shade.
    RowResult local;
    RowResult* out = &local;
    const PixelConfig& pc = g_pixel;
    PixelTally& tally = t_tally;
    const bool colour_on = pc.any_channel;
    const bool need_colour = colour_on || t.alpha_test;
    const bool test_depth = t.depth && t.depth_test && t.depth_func >= 0x0200 && t.depth_func <= 0x0206;
    const bool write_depth = t.depth && t.depth_write;
    PixelSink sink{t, pc, tally, local, colour_on, write_depth};
    CombinerBatch batch;
    const bool batched = need_colour && t.combiners;
    if (batched) swr_BeginBatch(*t.pixel, &batch.lanes);
    for (int32_t y = first; y < t.y1; y += step) {
        ++out->rows;
        const float py = static_cast<float>(y) + 0.5f;
        const float r0 = t.e[0].row(py), r1 = t.e[1].row(py), r2 = t.e[2].row(py);
        // The covered pixels of the row: found by covered_spans when the
        // corners allow it, else every pixel of the box is tested.
        Span spans[2] = {{t.x0, t.x1}, {t.x0, t.x0}};
        const int span_count = t.spans ? covered_spans(t.e[0], t.e[1], t.e[2], r0, r1, r2, t.x0, t.x1, spans) : 1;
        for (int sp = 0; sp < span_count; ++sp) {
            for (int32_t x = spans[sp].lo; x < spans[sp].hi; ++x) {
                const float px = static_cast<float>(x) + 0.5f;
                const float e0 = t.e[0].at(r0, px), e1 = t.e[1].at(r1, px), e2 = t.e[2].at(r2, px);
                if (!t.spans && !covered(e0, e1, e2)) continue;
                const float b0 = e0 * t.inv_d, b1 = e1 * t.inv_d, b2 = e2 * t.inv_d;
                const float z = b0 * t.v[0].position.z + b1 * t.v[1].position.z + b2 * t.v[2].position.z;
                float* depth_entry = t.depth ? t.depth + static_cast<size_t>(y) * kPbDepthSide + x : nullptr;
                if (test_depth && !depth_passes(t.depth_func, z, *depth_entry)) {
                    ++out->depth_failed;
                    continue;
                }
                if (!need_colour) {
                    sink.finish(x, y, depth_entry, z, 0, false);
                    continue;
                }
                const V4 dv = weigh(splat4(b0), splat4(b1), splat4(b2), load4(t.v[0].diffuse), load4(t.v[1].diffuse),
                                    load4(t.v[2].diffuse));
                const SwFloat4 diffuse{dv[0], dv[1], dv[2], dv[3]};
                const float j = b0 * t.inv_w[0] + b1 * t.inv_w[1] + b2 * t.inv_w[2];
                if (batched) {
                    // Lane-wise the same products and sums as the scalar forms.
                    const V4 w0 = splat4(b0), w1 = splat4(b1), w2 = splat4(b2), jj = splat4(j);
                    SwFloat4 coords[4] = {};
                    for (int s = 0; s < 4; ++s) {
                        if (!(t.stage_modes & (1u << s))) continue;  // a stage without a mode reads none
                        const V4 c = weigh(w0, w1, w2, load4(t.tc[0][s]), load4(t.tc[1][s]), load4(t.tc[2][s])) / jj;
                        coords[s] = {c[0], c[1], c[2], c[3]};
                    }
                    const int lane = batch.count;
                    SwCombinerBatch& in = batch.lanes;
                    if (!swr_ShadeTextures(*t.pixel, coords, &in, lane)) continue;  // a clip-plane stage discarded it
                    const V4 spec = weigh(w0, w1, w2, load4(t.v[0].specular), load4(t.v[1].specular),
                                          load4(t.v[2].specular));
                    for (int k = 0; k < 4; ++k) {
                        in.diffuse[k][lane] = dv[k];
                        in.specular[k][lane] = spec[k];
                    }
                    for (int k = 0; k < 3; ++k) in.fog[k][lane] = t.fog_colour[k];
                    in.fog[3][lane] = b0 * t.fog[0] + b1 * t.fog[1] + b2 * t.fog[2];
                    batch.x[batch.count] = x;
                    batch.z[batch.count] = z;
                    batch.depth_entry[batch.count] = depth_entry;
                    if (++batch.count == CombinerBatch::kSize) batch.flush(*t.pixel, sink, y);
                    continue;
                }
                float rgba[4] = {diffuse.x, diffuse.y, diffuse.z, diffuse.w};
                if (t.textured) {
                    const float u = std::floor((b0 * t.uv[0][0] + b1 * t.uv[1][0] + b2 * t.uv[2][0]) / j);
                    const float v = std::floor((b0 * t.uv[0][1] + b1 * t.uv[1][1] + b2 * t.uv[2][1]) / j);
                    uint32_t texel;
                    if (swr_FetchPrepared(*t.fetcher, to_int(u), to_int(v), &texel)) {
                        float tx[4];
                        unpack(texel, tx);
                        for (int k = 0; k < 4; ++k) rgba[k] *= tx[k];
                    }
                }
                sink.finish(x, y, depth_entry, z, pack_colour(rgba), true);
            }
        }
        if (batched) batch.flush(*t.pixel, sink, y);
    }
    result->depth_failed += local.depth_failed;
    result->written += local.written;
    result->passed += local.passed;
    result->rows += local.rows;
}

// ---------------------------------------------------------------------------
// Raster threads

constexpr uint32_t kMaxThreads = 16;

struct RasterThreads {
    bool configured = false;
    uint32_t count = 1;    // shading threads of a split triangle (the caller included)
    uint32_t created = 0;  // workers running
    platform::Handle done = platform::kNullHandle;
    platform::Handle events[kMaxThreads - 1] = {};
    std::atomic<uint32_t> pending{0};
    // The published job.
    const TriangleSetup* setup = nullptr;
    uint32_t step = 1;
    RowResult results[kMaxThreads];
};
RasterThreads g_threads;
uint32_t g_last_rows[kMaxThreads];

uint32_t raster_worker(void* arg) {
    const uint32_t i = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    for (;;) {
        guest::vcpu_WaitForSingleObject(g_threads.events[i], platform::kInfinite);
        RowResult& r = g_threads.results[i];
        r = RowResult{};
        t_tally = PixelTally{};
        const TriangleSetup& t = *g_threads.setup;
        shade_rows(t, t.y0 + static_cast<int32_t>(i), static_cast<int32_t>(g_threads.step), &r);
        r.tally = t_tally;
        if (g_threads.pending.fetch_sub(1, std::memory_order_acq_rel) == 1) platform::event_set(g_threads.done);
    }
    return 0;
}

// Reads the thread count and starts the workers it needs (workers run for the
// life of the process; a smaller count leaves the extra ones idle).
void configure_threads() {
    RasterThreads& r = g_threads;
    r.configured = true;
    int64_t want = platform::env_number("RECOMP_RASTER_THREADS", -1, INT32_MIN, INT32_MAX);
    if (want == -1 && !platform::env_get("RECOMP_RASTER_THREADS"))
        want = static_cast<int64_t>(platform::cpu_count()) - 4;
    const uint32_t count = want < 2 ? 1u : want > 16 ? 16u : static_cast<uint32_t>(want);
    if (count > 1 && r.done == platform::kNullHandle) r.done = platform::event_create(false, false);
    while (r.created + 1 < count && r.done != platform::kNullHandle) {
        const uint32_t i = r.created;
        r.events[i] = platform::event_create(false, false);
        if (r.events[i] == platform::kNullHandle) break;
        const platform::Handle h = guest::vcpu_CreateThread(nullptr, 0, raster_worker,
                                                     reinterpret_cast<void*>(static_cast<uintptr_t>(i)), 0, nullptr);
        if (h == platform::kNullHandle) {
            platform::handle_close(r.events[i]);
            r.events[i] = platform::kNullHandle;
            break;
        }
        platform::handle_close(h);
        ++r.created;
    }
    r.count = std::min(count, r.created + 1);
}

// Shades a set-up triangle, split over the workers when it is big enough.
RowResult raster_rows(const TriangleSetup& t) {
    RasterThreads& r = g_threads;
    if (!r.configured) configure_threads();
    std::memset(g_last_rows, 0, sizeof g_last_rows);
    const uint32_t count = r.count;
    const int64_t rows = static_cast<int64_t>(t.y1) - t.y0;
    const int64_t columns = static_cast<int64_t>(t.x1) - t.x0;
    RowResult mine;
    if (count > 1 && rows >= count && rows * columns > 8191) {
        r.setup = &t;
        r.step = count;
        r.pending.store(count - 1, std::memory_order_release);
        for (uint32_t i = 0; i + 1 < count; ++i) platform::event_set(r.events[i]);
        shade_rows(t, t.y0 + static_cast<int32_t>(count) - 1, static_cast<int32_t>(count), &mine);
        guest::vcpu_WaitForSingleObject(r.done, platform::kInfinite);
        g_last_rows[0] = mine.rows;
        for (uint32_t i = 0; i + 1 < count; ++i) {
            const RowResult& w = r.results[i];
            mine.depth_failed += w.depth_failed;
            mine.written += w.written;
            mine.passed += w.passed;
            mine.rows += w.rows;
            g_last_rows[i + 1] = w.rows;
            merge_tally(pbexec_State().stats, w.tally);
        }
        r.setup = nullptr;
    } else {
        shade_rows(t, t.y0, 1, &mine);
        g_last_rows[0] = mine.rows;
    }
    return mine;
}

}  // namespace

// ---------------------------------------------------------------------------

void swr_BlendFactor(uint32_t factor, const float s[4], const float d[4], const float c[4], float out[4]) {
    auto all = [&](float colour, float alpha) {
        out[0] = out[1] = out[2] = colour;
        out[3] = alpha;
    };
    switch (factor) {
        case 0: all(0.0f, 0.0f); return;
        case 0x0300:
            for (int k = 0; k < 4; ++k) out[k] = s[k];
            return;
        case 0x0301:
            for (int k = 0; k < 4; ++k) out[k] = 1.0f - s[k];
            return;
        case 0x0302: all(s[3], s[3]); return;
        case 0x0303: all(1.0f - s[3], 1.0f - s[3]); return;
        case 0x0304: all(d[3], d[3]); return;
        case 0x0305: all(1.0f - d[3], 1.0f - d[3]); return;
        case 0x0306:
            for (int k = 0; k < 4; ++k) out[k] = d[k];
            return;
        case 0x0307:
            for (int k = 0; k < 4; ++k) out[k] = 1.0f - d[k];
            return;
        case 0x0308: all(std::min(s[3], 1.0f - d[3]), 1.0f); return;
        case 0x8001:
            for (int k = 0; k < 4; ++k) out[k] = c[k];
            return;
        case 0x8002:
            for (int k = 0; k < 4; ++k) out[k] = 1.0f - c[k];
            return;
        case 0x8003: all(c[3], c[3]); return;
        case 0x8004: all(1.0f - c[3], 1.0f - c[3]); return;
        default: all(1.0f, 1.0f); return;
    }
}

uint32_t swr_PackColour(const float rgba[4]) { return pack_colour(rgba); }

void swr_WritePixel(uint32_t bytes_per_pixel, int32_t x, int32_t y, uint32_t colour) {
    write_pixel(g_pixel, t_tally, bytes_per_pixel, x, y, colour);
}

bool swr_BindSurface(uint32_t bytes_per_pixel) { return bind_surface(pbexec_State(), bytes_per_pixel); }

void swr_FlushPixelTally() {
    merge_tally(pbexec_State().stats, t_tally);
    t_tally = PixelTally{};
}

uint32_t swr_UnmappedSurfaceDrops() { return g_unmapped_drops; }

void swr_FillTriangleScreen(const float position[3][2], uint32_t colour, const float (*texel)[2]) {
    PbExecState& st = pbexec_State();
    const uint32_t bpp = SurfaceBytesPerPixel();
    if (bpp != 2 && bpp != 4) return;
    const bool texturing = texel && st.stages[0].valid;
    const float x0 = position[0][0], y0 = position[0][1];
    const float x1 = position[1][0], y1 = position[1][1];
    const float x2 = position[2][0], y2 = position[2][1];
    const float d = (y2 - y0) * (x1 - x0) - (x2 - x0) * (y1 - y0);
    if (d == 0.0f) return;
    if (!bind_surface(st, bpp)) return;

    const PbSurface& s = st.surface;
    const int32_t cx0 = s.clip_x, cy0 = s.clip_y;
    const int32_t cx1 = cx0 + s.clip_width, cy1 = cy0 + s.clip_height;
    const int32_t bx0 = box_start(min3(x0, x1, x2), cx0, cx1);
    const int32_t bx1 = box_end(max3(x0, x1, x2), cx0, cx1);
    const int32_t by0 = box_start(min3(y0, y1, y2), cy0, cy1);
    const int32_t by1 = box_end(max3(y0, y1, y2), cy0, cy1);
    if (bx0 >= bx1 || by0 >= by1) {
        ++st.stats.triangles_off_surface;
        return;
    }
    // Weights: vertex 0 by the edge opposite it (1 -> 2), and so on.
    const Edge e0 = make_edge(x1, y1, x2, y2), e1 = make_edge(x2, y2, x0, y0), e2 = make_edge(x0, y0, x1, y1);
    const PixelConfig& pc = g_pixel;
    PixelTally& tally = t_tally;
    // Corners too large or not finite take the per-pixel path.
    const bool plain = !pc.blend && !pc.masked && pc.base && !texturing && spans_exact(position);
    const SwTexelFetcher* fetcher = texturing ? swr_PrepareTexelFetcher(st.stages[0]) : nullptr;
    for (int32_t y = by0; y < by1; ++y) {
        const float py = static_cast<float>(y) + 0.5f;
        const float r0 = e0.row(py), r1 = e1.row(py), r2 = e2.row(py);
        if (plain) {
            // No blending, mask or texture: store the colour straight into
            // the covered spans of the row (the box lies inside the clip
            // rectangle).
            uint8_t* row = pc.base + static_cast<size_t>(y) * pc.pitch;
            Span spans[2];
            const int count = covered_spans(e0, e1, e2, r0, r1, r2, bx0, bx1, spans);
            uint64_t n = 0;
            for (int i = 0; i < count; ++i) {
                const Span& sp = spans[i];
                n += static_cast<uint64_t>(sp.hi - sp.lo);
                if (bpp == 4) {
                    std::fill_n(reinterpret_cast<uint32_t*>(row) + sp.lo, sp.hi - sp.lo, colour);
                } else {
                    const uint16_t v = static_cast<uint16_t>(narrow_565(colour));
                    for (int32_t x = sp.lo; x < sp.hi; ++x) std::memcpy(row + 2 * static_cast<size_t>(x), &v, 2);
                }
            }
            if (n) {
                tally.pixels += n;
                if (brighter(colour, tally.brightest)) tally.brightest = colour;
            }
            continue;
        }
        for (int32_t x = bx0; x < bx1; ++x) {
            const float px = static_cast<float>(x) + 0.5f;
            const float w0 = e0.at(r0, px), w1 = e1.at(r1, px), w2 = e2.at(r2, px);
            if (!covered(w0, w1, w2)) continue;
            uint32_t c = colour;
            if (texturing) {
                // Affine, truncated towards zero, negative as 0.
                const float u = (w0 * texel[0][0] + w1 * texel[1][0] + w2 * texel[2][0]) / d;
                const float v = (w0 * texel[0][1] + w1 * texel[1][1] + w2 * texel[2][1]) / d;
                const int32_t iu = u > 0.0f ? to_int(u) : 0, iv = v > 0.0f ? to_int(v) : 0;
                uint32_t found;
                if (swr_FetchPrepared(*fetcher, iu, iv, &found)) c = found;
            }
            write_pixel(pc, tally, bpp, x, y, c);
        }
    }
    ++st.stats.triangles;
    swr_FlushPixelTally();
    update_presented(st, bpp);
}

void swr_SetupTriangle(const TransformedVertex& a, const TransformedVertex& b, const TransformedVertex& c) {
    PbExecState& st = pbexec_State();
    PbExecStats& stats = st.stats;
    const uint32_t bpp = SurfaceBytesPerPixel();
    if (bpp != 2 && bpp != 4) return;
    TriangleSetup t;
    t.v[0] = a;
    t.v[1] = b;
    t.v[2] = c;
    t.bpp = bpp;
    t.combiners = !no_combiners() && st.combiner.w[PbCombinerState::kControlWritten] != 0;
    t.textured = st.stages[0].valid;
    t.stage_modes = 0;
    for (int s = 0; s < 4; ++s)
        if ((st.combiner.w[PbCombinerState::kShaderProgram] >> (5 * s)) & 0x1F) t.stage_modes |= 1u << s;
    if (a.position.w <= 0.0f || b.position.w <= 0.0f || c.position.w <= 0.0f) {
        ++stats.triangles_behind_eye;
        return;
    }
    const float x0 = a.position.x, y0 = a.position.y, x1 = b.position.x, y1 = b.position.y;
    const float x2 = c.position.x, y2 = c.position.y;
    const float d = (y2 - y0) * (x1 - x0) - (x2 - x0) * (y1 - y0);
    if (d == 0.0f || std::isnan(d)) {
        ++stats.triangles_degenerate;
        return;
    }
    // Ranges of the first vertex.
    if (!stats.program_range_set) {
        stats.program_range_set = true;
        stats.program_x_min = stats.program_x_max = x0;
        stats.program_y_min = stats.program_y_max = y0;
        stats.program_z_min = stats.program_z_max = a.position.z;
    } else {
        stats.program_x_min = std::min(stats.program_x_min, x0);
        stats.program_x_max = std::max(stats.program_x_max, x0);
        stats.program_y_min = std::min(stats.program_y_min, y0);
        stats.program_y_max = std::max(stats.program_y_max, y0);
        stats.program_z_min = std::min(stats.program_z_min, a.position.z);
        stats.program_z_max = std::max(stats.program_z_max, a.position.z);
    }
    if (!bind_surface(st, bpp)) return;
    const PbRasterState& r = st.raster;
    t.depth = (r.depth_test || r.depth_write) ? pbexec_DepthBuffer() : nullptr;
    t.depth_test = r.depth_test != 0;
    t.depth_write = r.depth_write != 0;
    t.depth_func = r.depth_func;
    t.pass_count = r.pass_count_enable != 0;
    t.alpha_test = st.combiner.w[PbCombinerState::kAlphaTestEnable] != 0;
    t.alpha_func = st.combiner.w[PbCombinerState::kAlphaFunc];
    t.alpha_ref = st.combiner.w[PbCombinerState::kAlphaRef] & 0xFF;

    // Texel scale of stage 0 and the per-vertex values divided by w.
    const PbTextureStage& s0 = st.stages[0];
    const bool normalised = swr_IsSwizzledFormat(s0.format) || swr_IsCompressedFormat(s0.format);
    const float su = normalised ? static_cast<float>(s0.width) : 1.0f;
    const float sv = normalised ? static_cast<float>(s0.height) : 1.0f;
    const bool fog_on = st.combiner.w[PbCombinerState::kFogEnable] != 0;
    const float p0 = bits_float(st.fog.params[0]), p1 = bits_float(st.fog.params[1]);
    const uint32_t mode = st.fog.mode;
    for (int k = 0; k < 3; ++k) {
        const TransformedVertex& v = t.v[k];
        t.inv_w[k] = 1.0f / v.position.w;
        t.uv[k][0] = v.texcoord[0].x * su * t.inv_w[k];
        t.uv[k][1] = v.texcoord[0].y * sv * t.inv_w[k];
        if (!t.combiners) continue;
        for (int s = 0; s < 4; ++s) {
            const SwFloat4& tc = v.texcoord[s];
            t.tc[k][s][0] = tc.x * t.inv_w[k];
            t.tc[k][s][1] = tc.y * t.inv_w[k];
            t.tc[k][s][2] = tc.z * t.inv_w[k];
            t.tc[k][s][3] = tc.w * t.inv_w[k];
        }
        float f = 1.0f;
        if (fog_on) {
            const float fp = v.fog.x * p1;
            if (mode == 0x0800 || mode == 0x0802) f = std::exp2(16.0f * fp) + p0 - 1.5f;
            else if (mode == 0x0801 || mode == 0x0803) f = std::exp2(-32.0f * fp * fp) + p0 - 1.5f;
            else f = fp + p0 - 1.0f;
            if (mode >= 0x0802 && mode <= 0x0804) f = std::fabs(f);
            if (std::isnan(f)) f = 1.0f;
            f = std::clamp(f, 0.0f, 1.0f);
        }
        t.fog[k] = f;
    }
    // Fog colour: red in bits 0..7, blue in bits 16..23.
    const uint32_t fc = st.fog.colour;
    t.fog_colour[0] = (fc & 0xFF) / 255.0f;
    t.fog_colour[1] = ((fc >> 8) & 0xFF) / 255.0f;
    t.fog_colour[2] = ((fc >> 16) & 0xFF) / 255.0f;
    t.fog_colour[3] = (fc >> 24) / 255.0f;

    t.inv_d = 1.0f / d;
    t.e[0] = make_edge(x1, y1, x2, y2);
    t.e[1] = make_edge(x2, y2, x0, y0);
    t.e[2] = make_edge(x0, y0, x1, y1);
    const PbSurface& s = st.surface;
    const int32_t cx0 = s.clip_x, cy0 = s.clip_y;
    const int32_t cx1 = std::min<int32_t>(cx0 + s.clip_width, kPbDepthSide);
    const int32_t cy1 = std::min<int32_t>(cy0 + s.clip_height, kPbDepthSide);
    t.x0 = box_start(min3(x0, x1, x2), cx0, std::max(cx0, cx1));
    t.x1 = box_end(max3(x0, x1, x2), cx0, std::max(cx0, cx1));
    t.y0 = box_start(min3(y0, y1, y2), cy0, std::max(cy0, cy1));
    t.y1 = box_end(max3(y0, y1, y2), cy0, std::max(cy0, cy1));
    if (t.x0 >= t.x1 || t.y0 >= t.y1) {
        ++stats.program_off_surface;
        return;
    }
    const float corners[3][2] = {{x0, y0}, {x1, y1}, {x2, y2}};
    t.spans = spans_exact(corners);
    t.pixel = t.combiners ? swr_PreparePixelProgram() : nullptr;
    t.fetcher = !t.combiners && t.textured ? swr_PrepareTexelFetcher(st.stages[0]) : nullptr;
    const RowResult res = raster_rows(t);
    stats.program_pixels_written += res.written;
    stats.program_pixels_depth_failed += res.depth_failed;
    st.raster.pass_counter += res.passed;
    ++stats.triangles;
    ++stats.program_drawn;
    swr_FlushPixelTally();
    update_presented(st, bpp);
}

void swr_ClipTriangle(const TransformedVertex& a, const TransformedVertex& b, const TransformedVertex& c) {
    constexpr float kNear = 0.001f;
    const TransformedVertex* in[3] = {&a, &b, &c};
    int inside = 0;
    for (const TransformedVertex* v : in) inside += v->position.w > kNear;
    if (inside == 3) {
        swr_SetupTriangle(a, b, c);
        return;
    }
    if (inside == 0) {
        ++pbexec_State().stats.triangles_behind_eye;
        return;
    }
    // Back to clip space through the viewport constants 58 (scale) and 59
    // (offset); a zero scale component gives 0.
    const uint32_t* scale_bits = swvsh_Constant(58);
    const uint32_t* offset_bits = swvsh_Constant(59);
    float scale[3], offset[3];
    for (int k = 0; k < 3; ++k) {
        scale[k] = bits_float(scale_bits[k]);
        offset[k] = bits_float(offset_bits[k]);
    }
    // Records as 32 floats (eight float4: the position first).
    float clip[3][32];
    for (int i = 0; i < 3; ++i) {
        std::memcpy(clip[i], in[i], sizeof(TransformedVertex));
        const float w = clip[i][3];
        for (int k = 0; k < 3; ++k) clip[i][k] = scale[k] == 0.0f ? 0.0f : (clip[i][k] - offset[k]) / scale[k] * w;
    }
    // One pass of the polygon clipper against w = kNear.
    float kept[4][32];
    int n = 0;
    for (int i = 0; i < 3; ++i) {
        const float* fa = clip[i];
        const float* fb = clip[(i + 1) % 3];
        const bool ia = fa[3] > kNear, ib = fb[3] > kNear;
        if (ia && n < 4) std::memcpy(kept[n++], fa, sizeof kept[0]);
        if (ia != ib && n < 4) {
            const float t = (kNear - fa[3]) / (fb[3] - fa[3]);
            for (int k = 0; k < 32; ++k) kept[n][k] = fa[k] + (fb[k] - fa[k]) * t;
            kept[n][3] = kNear;
            ++n;
        }
    }
    TransformedVertex out[4];
    for (int i = 0; i < n; ++i) {
        float* p = kept[i];
        const float w = p[3];
        for (int k = 0; k < 3; ++k) p[k] = p[k] / w * scale[k] + offset[k];
        std::memcpy(&out[i], p, sizeof(TransformedVertex));
    }
    if (n >= 3) swr_SetupTriangle(out[0], out[1], out[2]);
    if (n == 4) swr_SetupTriangle(out[0], out[2], out[3]);
}

uint32_t swr_RasterThreadCount() {
    if (!g_threads.configured) configure_threads();
    return g_threads.count;
}

const uint32_t* swr_LastRowsPerThread() { return g_last_rows; }

void swr_Reset() {
    g_unmapped_drops = 0;
    g_no_combiners_read = false;
    g_threads.configured = false;  // the count is read again at the next triangle
    t_tally = PixelTally{};
    std::memset(g_last_rows, 0, sizeof g_last_rows);
    g_pixel = PixelConfig{};
}
