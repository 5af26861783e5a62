// The software rasteriser against analytic pixels: flat fills in both
// windings and both pixel sizes (compared with exact integer edge tests),
// blending, colour mask, depth functions, alpha test, near-plane clipping,
// the program path's limits, unmapped surfaces, and the same picture from one
// and from four raster threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "sw_fixture.h"

using sw_test::as_float;
using sw_test::float_bits;
using sw_test::kArgb;
using sw_test::kData;
using sw_test::kRgb565;
using sw_test::kSurface;
using sw_test::kWindow;
using sw_test::vertex;
using testing_support::ScopedEnv;

namespace {

class SwRasterTest : public sw_test::SwFixture {};

// Exact coverage of the pixel centre (x + 0.5, y + 0.5) by a triangle whose
// corners are given in quarter pixels: the integer edge functions, with a
// centre on an edge counting as inside, for either winding.
bool covers_exactly(const int64_t q[3][2], int64_t x, int64_t y) {
    const int64_t px = 4 * x + 2, py = 4 * y + 2;
    int64_t e[3];
    for (int i = 0; i < 3; ++i) {
        const int64_t* a = q[(i + 1) % 3];
        const int64_t* b = q[(i + 2) % 3];
        e[i] = (py - a[1]) * (b[0] - a[0]) - (px - a[0]) * (b[1] - a[1]);
    }
    return (e[0] >= 0 && e[1] >= 0 && e[2] >= 0) || (e[0] <= 0 && e[1] <= 0 && e[2] <= 0);
}

TEST_F(SwRasterTest, FlatFillCoversExactlyTheCentresInsideInBothWindingsAndPixelSizes) {
    struct Case {
        const char* what;
        int64_t q[3][2];  // corners in quarter pixels
        uint32_t expect_count;  // 0: only compared with the exact test
    };
    const Case cases[] = {
        // Legs along row 0 and column 0 and a hypotenuse, all through pixel
        // centres: the centres (i, j) with i + j <= 8, 45 of them.
        {"right triangle, centres on every edge", {{2, 2}, {34, 2}, {2, 34}}, 45},
        {"thin slanted triangle", {{5, 8}, {123, 38}, {28, 109}}, 0},
        {"partly outside the surface", {{-20, -12}, {80, 16}, {12, 160}}, 0},
        {"collinear corners", {{0, 0}, {40, 40}, {80, 80}}, 0},
    };
    constexpr uint32_t kColour = 0xFF12A4C8;
    // R5G6B5 of kColour: red 0x12 >> 3 = 2, green 0xA4 >> 2 = 41, blue 0xC8 >> 3 = 25.
    constexpr uint32_t kColour565 = (2u << 11) | (41u << 5) | 25u;
    for (const uint32_t format : {kArgb, kRgb565}) {
        for (const Case& c : cases) {
            for (const bool reversed : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + (format == kArgb ? " A8R8G8B8" : " R5G6B5") +
                             (reversed ? " reversed" : ""));
                reset_all();
                surface(format, 32, 32, 0x5A);
                const uint32_t background = format == kArgb ? 0x5A5A5A5Au : 0x5A5Au;
                float pos[3][2];
                for (int i = 0; i < 3; ++i) {
                    const int src = reversed && i > 0 ? 3 - i : i;
                    pos[i][0] = static_cast<float>(c.q[src][0]) / 4.0f;
                    pos[i][1] = static_cast<float>(c.q[src][1]) / 4.0f;
                }
                swr_FillTriangleScreen(pos, kColour, nullptr);
                const bool degenerate = c.q[0][0] == 0 && c.q[1][0] == 40;
                uint32_t filled = 0;
                for (uint32_t y = 0; y < 32; ++y) {
                    for (uint32_t x = 0; x < 32; ++x) {
                        const bool in = !degenerate && covers_exactly(c.q, x, y);
                        filled += in;
                        ASSERT_EQ(pixel(x, y), in ? (format == kArgb ? kColour : kColour565) : background)
                            << "pixel " << x << "," << y;
                    }
                }
                if (c.expect_count) {
                    EXPECT_EQ(filled, c.expect_count);
                }
                const PbExecStats& s = pbexec_State().stats;
                EXPECT_EQ(s.triangles, degenerate ? 0u : 1u);
                swr_FlushPixelTally();
                EXPECT_EQ(s.pixels_written, filled);
                if (!degenerate) {
                    // The surface drawn becomes the presented one.
                    EXPECT_EQ(pbexec_State().presented.address, kSurface);
                    EXPECT_EQ(pbexec_State().presented.bytes_per_pixel, format == kArgb ? 4u : 2u);
                }
            }
        }
    }
}

// The plain fill finds each row's covered spans by searching the edges; a
// fill that blends (maximum over a zero destination, which leaves the colour
// as it is) tests every pixel. Both must cover the same pixels for arbitrary
// corners, slivers and near-collinear ones included.
TEST_F(SwRasterTest, FlatFillSpansMatchThePerPixelTestOnRandomTriangles) {
    uint32_t state = 12345;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 16777216.0f;  // [0, 1)
    };
    for (int t = 0; t < 400; ++t) {
        float pos[3][2];
        for (auto& p : pos) {
            p[0] = -20.0f + 80.0f * next();
            p[1] = -20.0f + 80.0f * next();
        }
        if (t % 4 == 3) {  // a sliver: the third corner almost on the first edge
            const float k = next();
            pos[2][0] = pos[0][0] + (pos[1][0] - pos[0][0]) * k + 0.01f * next();
            pos[2][1] = pos[0][1] + (pos[1][1] - pos[0][1]) * k;
        }
        std::vector<uint8_t> pictures[2];
        for (int blended = 0; blended < 2; ++blended) {
            reset_all();
            surface(kArgb, 48, 48);
            PbRasterState& r = pbexec_State().raster;
            r.blend_enable = static_cast<uint32_t>(blended);
            r.blend_equation = 0x8008;
            swr_FillTriangleScreen(pos, 0xFF80C0E0, nullptr);
            pictures[blended] = surface_bytes();
        }
        ASSERT_EQ(pictures[0], pictures[1]) << "triangle " << t << ": (" << pos[0][0] << "," << pos[0][1] << ") ("
                                            << pos[1][0] << "," << pos[1][1] << ") (" << pos[2][0] << ","
                                            << pos[2][1] << ")";
    }
}

TEST_F(SwRasterTest, FlatFillOffTheClipRectangleIsCountedAndWritesNothing) {
    surface(kArgb, 16, 16, 0x11);
    PbExecState& st = pbexec_State();
    st.surface.clip_x = 4;
    st.surface.clip_y = 4;
    st.surface.clip_width = 8;
    st.surface.clip_height = 8;
    const float outside[3][2] = {{0, 0}, {3.5f, 0}, {0, 3.5f}};
    swr_FillTriangleScreen(outside, 0xFFFFFFFF, nullptr);
    EXPECT_EQ(st.stats.triangles_off_surface, 1u);
    EXPECT_EQ(st.stats.triangles, 0u);
    // A triangle over the whole surface fills only the clip rectangle.
    const float all[3][2] = {{-100, -100}, {100, -100}, {0, 100}};
    swr_FillTriangleScreen(all, 0xFFFFFFFF, nullptr);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            ASSERT_EQ(pixel(x, y), (x >= 4 && x < 12 && y >= 4 && y < 12) ? 0xFFFFFFFFu : 0x11111111u) << x << "," << y;
}

// Texel (u, v) of a 32 x 32 linear A8R8G8B8 texture holds u in blue and v in
// green, so a pixel tells which texel it took.
void coordinate_texture(uint8_t* host_texels, PbTextureStage& stage) {
    for (uint32_t v = 0; v < 32; ++v)
        for (uint32_t u = 0; u < 32; ++u) {
            const uint32_t t = 0xFF000000u | (v << 8) | u;
            std::memcpy(host_texels + (v * 32 + u) * 4, &t, 4);
        }
    stage.address = kWindow + kData;
    stage.width = 32;
    stage.height = 32;
    stage.pitch = 128;
    stage.format = 0x12;  // linear A8R8G8B8
    stage.address_u = stage.address_v = 1;
    stage.valid = true;
}

TEST_F(SwRasterTest, FlatFillTextureCoordinatesAreAffineAndTruncated) {
    surface(kArgb, 32, 32);
    coordinate_texture(host(kData), pbexec_State().stages[0]);
    // Texel coordinates equal to the corner positions: the centre of pixel
    // (x, y) interpolates to (x + 0.5, y + 0.5), which truncates to (x, y).
    const float pos[3][2] = {{0, 0}, {32, 0}, {0, 32}};
    const float uv[3][2] = {{0, 0}, {32, 0}, {0, 32}};
    swr_FillTriangleScreen(pos, 0xFFFFFFFF, uv);
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x + y < 31; ++x) ASSERT_EQ(pixel(x, y), 0xFF000000u | (y << 8) | x) << x << "," << y;
    // Negative coordinates read texel 0.
    surface(kArgb, 32, 32);
    const float neg[3][2] = {{-64, -64}, {-64, -64}, {-64, -64}};
    swr_FillTriangleScreen(pos, 0xFFFFFFFF, neg);
    EXPECT_EQ(pixel(3, 3), 0xFF000000u);
}

TEST_F(SwRasterTest, BlendEquationsAndFactors) {
    // Source 0x80FF4020, destination 0xC0204080, blend colour 0x40808080;
    // results worked channel by channel (x / 255, factor, clamp, x*255+0.5).
    struct Case {
        uint32_t src, dst, equation, expect;
    };
    const Case cases[] = {
        // r: 1*.502 + .125*.498 = .564 -> 144; a: .502*.502 + .753*.498 = .627 -> 160
        {0x0302, 0x0303, 0x8006, 0xA0904050},
        {0x0001, 0x0001, 0x8006, 0xFFFF80A0},  // saturating add
        {0x0000, 0x0000, 0x8007, 0x80204020},  // minimum ignores the factors
        {0x0000, 0x0000, 0x8008, 0xC0FF4080},  // maximum
        // s - d*d: r 1 - .0157 = .984 -> 251, g .251 - .063 -> 48, b and a below 0
        {0x0001, 0x0306, 0x800A, 0x00FB3000},
        {0x0001, 0x0306, 0x800B, 0x11000020},  // d*d - s
        {0x8001, 0x8004, 0x8006, 0xB0985070},  // blend colour, 1 - its alpha
        {0x8002, 0x8003, 0x8006, 0x90873030},
        {0x0308, 0x0000, 0x8006, 0x803F1008},  // saturate: min(.502, .247) for colour, 1 for alpha
        {0x0304, 0x0305, 0x8006, 0x90C84038},  // destination alpha
        {0x0300, 0x0301, 0x8006, 0xA0FF4074},  // source colour, 1 - source colour
        {0x0307, 0x0300, 0x8009, 0x80FF4020},  // an unknown equation adds
        {0x0001, 0x0000, 0x8006, 0x80FF4020},  // (1, 0): the source as it is
        {0x1234, 0x0000, 0x8006, 0x80FF4020},  // an unknown factor is 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.src << "/" << c.dst << " eq " << c.equation);
        reset_all();
        surface(kArgb, 8, 8);
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 8; ++x) set_pixel(x, y, 0xC0204080);
        PbRasterState& r = pbexec_State().raster;
        r.blend_enable = 1;
        r.blend_src = c.src;
        r.blend_dst = c.dst;
        r.blend_equation = c.equation;
        r.blend_colour = 0x40808080;
        const float pos[3][2] = {{0, 0}, {8, 0}, {0, 8}};
        swr_FillTriangleScreen(pos, 0x80FF4020, nullptr);
        EXPECT_EQ(pixel(1, 1), c.expect);
        EXPECT_EQ(pixel(7, 7), 0xC0204080u);  // outside the triangle
    }
}

TEST_F(SwRasterTest, BlendingReadsR5G6B5DestinationsWidenedByShifting) {
    surface(kRgb565, 8, 8);
    // Destination red 31, green 63, blue 0: widened to 0xF8, 0xFC, 0x00.
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) set_pixel(x, y, 0xFFE0);
    PbRasterState& r = pbexec_State().raster;
    r.blend_enable = 1;
    r.blend_src = 0;       // zero
    r.blend_dst = 0x0306;  // destination colour: d * d
    r.blend_equation = 0x8006;
    const float pos[3][2] = {{0, 0}, {8, 0}, {0, 8}};
    swr_FillTriangleScreen(pos, 0xFFFFFFFF, nullptr);
    // red (248/255)^2 * 255 = 241.2 -> 241 -> 5 bits 30; green (252/255)^2 * 255
    // = 249.0 -> 249 -> 6 bits 62; blue 0.
    EXPECT_EQ(pixel(1, 1), (30u << 11) | (62u << 5));
}

TEST_F(SwRasterTest, ColourMaskKeepsTheDestinationsDisabledChannels) {
    struct Case {
        uint32_t mask, expect;
    };
    const Case cases[] = {
        {0x01010101, 0xAABBCCDD},
        {0x01000100, 0xAA22CC44},  // alpha and green from the source
        {0x00010001, 0x11BB33DD},  // red and blue
        {0xFEFEFEFE, 0x11223344},  // only bit 0 of a byte counts: nothing enabled
        {0x00000000, 0x11223344},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.mask);
        reset_all();
        surface(kArgb, 8, 8);
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 8; ++x) set_pixel(x, y, 0x11223344);
        pbexec_State().raster.colour_mask = c.mask;
        const float pos[3][2] = {{0, 0}, {8, 0}, {0, 8}};
        swr_FillTriangleScreen(pos, 0xAABBCCDD, nullptr);
        EXPECT_EQ(pixel(2, 2), c.expect);
    }
}

// A program-path triangle over all 256 pixels of a 16 x 16 surface at depth z.
void full_triangle(float z, SwFloat4 colour = {1, 1, 1, 1}) {
    const TransformedVertex a = sw_test::vertex(0, 0, z, 1, colour);
    const TransformedVertex b = sw_test::vertex(32, 0, z, 1, colour);
    const TransformedVertex c = sw_test::vertex(0, 32, z, 1, colour);
    swr_ClipTriangle(a, b, c);
}

TEST_F(SwRasterTest, DepthFunctionsCompareWithTheStoredDepth) {
    struct Case {
        uint32_t func;
        bool less, equal, greater;  // drawn when z is below, equal to, above the stored 0.5
    };
    const Case cases[] = {
        {0x0200, false, false, false}, {0x0201, true, false, false}, {0x0202, false, true, false},
        {0x0203, true, true, false},   {0x0204, false, false, true}, {0x0205, true, false, true},
        {0x0206, false, true, true},   {0x0207, true, true, true},   {0x0000, true, true, true},
    };
    for (const Case& c : cases) {
        const float zs[3] = {0.25f, 0.5f, 0.75f};
        const bool expect[3] = {c.less, c.equal, c.greater};
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(::testing::Message() << std::hex << "func " << c.func << " z " << zs[k]);
            reset_all();
            surface(kArgb, 16, 16);
            PbExecState& st = pbexec_State();
            st.surface.zeta_offset = 0x00300000;
            st.raster.depth_test = 1;
            st.raster.depth_func = c.func;
            st.raster.depth_write = 1;
            float* depth = pbexec_DepthBuffer();
            ASSERT_NE(depth, nullptr);
            std::fill(depth, depth + kPbDepthSide * kPbDepthSide, 0.5f);
            full_triangle(zs[k], {1, 0, 0, 1});
            EXPECT_EQ(pixel(3, 3), expect[k] ? 0xFFFF0000u : 0u);
            // A passing pixel writes its depth; a failing one is counted.
            EXPECT_EQ(depth[3 * kPbDepthSide + 3], expect[k] ? zs[k] : 0.5f);
            EXPECT_EQ(st.stats.program_pixels_depth_failed, expect[k] ? 0u : 256u);
        }
    }
}

TEST_F(SwRasterTest, ColourMaskOfZeroStillWritesDepthAndCountsPasses) {
    surface(kArgb, 16, 16);
    PbExecState& st = pbexec_State();
    st.raster.colour_mask = 0;
    st.raster.depth_write = 1;
    st.raster.pass_count_enable = 1;
    float* depth = pbexec_DepthBuffer();
    full_triangle(0.125f);
    EXPECT_EQ(pixel(2, 2), 0u);
    EXPECT_EQ(depth[2 * kPbDepthSide + 2], 0.125f);
    EXPECT_EQ(st.raster.pass_counter, 256u);
    EXPECT_EQ(st.stats.program_pixels_written, 0u);
}

TEST_F(SwRasterTest, AlphaTestComparesTheRoundedAlphaWithTheReferenceByte) {
    struct Case {
        uint32_t func, ref;
        bool drawn;  // for alpha 0.5 -> 128
    };
    const Case cases[] = {
        {0x0200, 0, false},  {0x0201, 129, true}, {0x0201, 128, false}, {0x0202, 128, true},
        {0x0202, 127, false}, {0x0203, 128, true}, {0x0204, 127, true},  {0x0204, 128, false},
        {0x0205, 128, false}, {0x0206, 128, true}, {0x0206, 129, false}, {0x0999, 255, true},
        {0x0202, 0x180, true},  // only the low byte of the reference counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.func << " ref " << c.ref);
        reset_all();
        surface(kArgb, 16, 16);
        uint32_t* w = pbexec_State().combiner.w;
        w[PbCombinerState::kAlphaTestEnable] = 1;
        w[PbCombinerState::kAlphaFunc] = c.func;
        w[PbCombinerState::kAlphaRef] = c.ref;
        full_triangle(0, {0, 1, 0, 0.5f});
        EXPECT_EQ(pixel(1, 1), c.drawn ? 0x8000FF00u : 0u);
    }
}

// Pixel centres inside a convex polygon (doubles), and those too near an
// edge to call.
int classify(const std::vector<std::pair<double, double>>& poly, double px, double py) {
    bool pos = false, neg = false;
    for (size_t i = 0; i < poly.size(); ++i) {
        const auto& a = poly[i];
        const auto& b = poly[(i + 1) % poly.size()];
        const double len = std::hypot(b.first - a.first, b.second - a.second);
        const double e = ((py - a.second) * (b.first - a.first) - (px - a.first) * (b.second - a.second)) / len;
        if (std::fabs(e) < 1e-3) return -1;
        (e > 0 ? pos : neg) = true;
    }
    return pos && neg ? 0 : 1;
}

TEST_F(SwRasterTest, NearPlaneClipTurnsATriangleIntoAQuadDrawnAsTwo) {
    surface(kArgb, 64, 64);
    PbExecState& st = pbexec_State();
    // Viewport: screen = clip / w * (2, 2, 1) + (8, 4, 0).
    const float scale[4] = {2, 2, 1, 0}, offset[4] = {8, 4, 0, 0};
    for (int k = 0; k < 4; ++k) {
        swvsh_Constant(58)[k] = float_bits(scale[k]);
        swvsh_Constant(59)[k] = float_bits(offset[k]);
    }
    // Clip-space corners; the third lies behind the near plane (w = 0.0005).
    const double clip[3][3] = {{2, 2, 1}, {24, 4, 1}, {0.004, 0.012, 0.0005}};  // x, y, w
    TransformedVertex v[3];
    for (int i = 0; i < 3; ++i)
        v[i] = vertex(static_cast<float>(clip[i][0] / clip[i][2] * 2 + 8),
                      static_cast<float>(clip[i][1] / clip[i][2] * 2 + 4), 0, static_cast<float>(clip[i][2]),
                      {0, 0, 1, 1});
    swr_ClipTriangle(v[0], v[1], v[2]);
    EXPECT_EQ(st.stats.program_drawn, 2u);
    EXPECT_EQ(st.stats.triangles_behind_eye, 0u);

    // The same clip worked in doubles: keep 0 and 1, and the points where
    // the edges 1 -> 2 and 2 -> 0 reach w = 0.001.
    auto cut = [&](int a, int b) {
        const double t = (0.001 - clip[a][2]) / (clip[b][2] - clip[a][2]);
        const double x = clip[a][0] + (clip[b][0] - clip[a][0]) * t;
        const double y = clip[a][1] + (clip[b][1] - clip[a][1]) * t;
        return std::make_pair(x / 0.001 * 2 + 8, y / 0.001 * 2 + 4);
    };
    std::vector<std::pair<double, double>> quad = {
        {clip[0][0] * 2 + 8, clip[0][1] * 2 + 4}, {clip[1][0] * 2 + 8, clip[1][1] * 2 + 4}, cut(1, 2), cut(2, 0)};
    uint32_t inside = 0;
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            const int in = classify(quad, x + 0.5, y + 0.5);
            if (in < 0) continue;
            inside += in;
            ASSERT_EQ(pixel(x, y), in ? 0xFF0000FFu : 0u) << x << "," << y;
        }
    EXPECT_GT(inside, 200u);

    // All three behind the plane: dropped and counted.
    for (TransformedVertex& t : v) t.position.w = 0.0005f;
    swr_ClipTriangle(v[0], v[1], v[2]);
    EXPECT_EQ(st.stats.triangles_behind_eye, 1u);
    EXPECT_EQ(st.stats.program_drawn, 2u);
}

TEST_F(SwRasterTest, ProgramPathCountsDegenerateAndOffSurfaceTriangles) {
    surface(kArgb, 16, 16);
    PbExecState& st = pbexec_State();
    swr_ClipTriangle(vertex(1, 1), vertex(5, 5), vertex(9, 9));  // collinear
    const float nan = std::nanf("");
    swr_ClipTriangle(vertex(nan, 1), vertex(5, 1), vertex(1, 5));
    swr_ClipTriangle(vertex(100, 100), vertex(120, 100), vertex(100, 120));
    EXPECT_EQ(st.stats.triangles_degenerate, 2u);
    EXPECT_EQ(st.stats.program_off_surface, 1u);
    EXPECT_EQ(st.stats.program_drawn, 0u);
    EXPECT_EQ(surface_bytes(), std::vector<uint8_t>(16 * 16 * 4, 0));
}

TEST_F(SwRasterTest, ProgramPathStopsAtTheDepthBufferWidthWhileTheFlatFillDoesNot) {
    surface(kArgb, 1920, 4);
    const float flat[3][2] = {{1000, 0}, {1600, 0}, {1000, 40}};
    swr_FillTriangleScreen(flat, 0xFFFFFFFF, nullptr);
    EXPECT_EQ(pixel(1499, 1), 0xFFFFFFFFu);
    surface(kArgb, 1920, 4);
    swr_ClipTriangle(vertex(1000, 0), vertex(1600, 0), vertex(1000, 40));
    EXPECT_EQ(pixel(1023, 1), 0xFFFFFFFFu);
    EXPECT_EQ(pixel(1024, 1), 0u);
    EXPECT_EQ(pixel(1499, 1), 0u);
}

TEST_F(SwRasterTest, PerspectiveCorrectTextureCoordinatesModulateTheDiffuseColour) {
    surface(kArgb, 32, 32);
    PbExecState& st = pbexec_State();
    coordinate_texture(host(kData), st.stages[0]);
    // Linear texture: coordinates are texels. Corners at w 1, 2 and 4.
    TransformedVertex a = vertex(0, 0, 0, 1), b = vertex(32, 0, 0, 2), c = vertex(0, 32, 0, 4);
    a.texcoord[0] = {0, 0, 0, 1};
    b.texcoord[0] = {31, 0, 0, 1};
    c.texcoord[0] = {0, 31, 0, 1};
    const SwFloat4 half = {1, 1, 1, 0.5f};  // alpha halved: 255 * 0.5 -> 128
    a.diffuse = b.diffuse = c.diffuse = half;
    swr_ClipTriangle(a, b, c);
    // Perspective-correct interpolation worked in doubles: screen weights
    // l0..l2, then u = sum(l * u / w) / sum(l / w).
    uint32_t checked = 0;
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x + y < 31; ++x) {
            const double px = x + 0.5, py = y + 0.5;
            const double l1 = px / 32, l2 = py / 32, l0 = 1 - l1 - l2;
            const double j = l0 / 1 + l1 / 2 + l2 / 4;
            const double u = (l1 * 31 / 2) / j, v = (l2 * 31 / 4) / j;
            if (std::fabs(u - std::round(u)) < 1e-3 || std::fabs(v - std::round(v)) < 1e-3) continue;
            const uint32_t tu = static_cast<uint32_t>(std::floor(u)), tv = static_cast<uint32_t>(std::floor(v));
            ASSERT_EQ(pixel(x, y), 0x80000000u | (tv << 8) | tu) << x << "," << y;
            ++checked;
        }
    EXPECT_GT(checked, 300u);
}

// With the combiners on, the final combiner mixes the diffuse colour and the
// fog colour by the fog factor: colour = f * diffuse + (1 - f) * fog colour.
TEST_F(SwRasterTest, FogFactorModesThroughTheFinalCombiner) {
    struct Case {
        uint32_t mode;
        uint32_t expect;
    };
    // Fog output 0.25, parameters p0 = 1, p1 = 1; diffuse red, fog colour
    // blue (0x00FF0000: red in bits 0..7, blue in 16..23).
    const Case cases[] = {
        {0x2601, 0xFF4000BF},  // linear: f = 0.25 -> red 64, blue 191
        {0x0801, 0xFF0000FF},  // 2^(-32 * 0.25^2) + 1 - 1.5 = -0.25 -> 0
        {0x0803, 0xFF4000BF},  // the same, absolute: 0.25
        {0x0800, 0xFFFF0000},  // 2^(16 * 0.25) + 1 - 1.5 = 15.5 -> 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.mode);
        reset_all();
        surface(kArgb, 16, 16);
        PbExecState& st = pbexec_State();
        uint32_t* w = st.combiner.w;
        w[PbCombinerState::kControlWritten] = 1;
        w[PbCombinerState::kControl] = 0;  // no stages
        w[PbCombinerState::kFogEnable] = 1;
        // A = fog alpha (register 3, alpha), B = diffuse (4), C = fog (3), D = zero.
        w[PbCombinerState::kFinal0] = 0x13040300;
        w[PbCombinerState::kFinal0 + 1] = 0x1400;  // G = diffuse alpha
        st.fog.mode = c.mode;
        st.fog.colour = 0x00FF0000;
        st.fog.params[0] = float_bits(1.0f);
        st.fog.params[1] = float_bits(1.0f);
        TransformedVertex v[3] = {vertex(0, 0), vertex(32, 0), vertex(0, 32)};
        for (TransformedVertex& t : v) {
            t.diffuse = {1, 0, 0, 1};
            t.fog = {0.25f, 0, 0, 0};
        }
        swr_ClipTriangle(v[0], v[1], v[2]);
        EXPECT_EQ(pixel(4, 4), c.expect);
    }
}

TEST_F(SwRasterTest, UnmappedSurfaceDropsTheTriangleWithALine) {
    surface(kArgb, 16, 16);
    PbExecState& st = pbexec_State();
    // 16 rows of 0x10000 bytes from 127 MB run past the 128 MB window.
    st.surface.colour_offset = 0x07F00000;
    st.surface.pitch = 0xFFF0;
    st.surface.clip_height = 200;
    const float pos[3][2] = {{0, 0}, {16, 0}, {0, 300}};
    const std::string err = stderr_of([&] {
        swr_FillTriangleScreen(pos, 0xFFFFFFFF, nullptr);
        swr_ClipTriangle(vertex(0, 0), vertex(16, 0), vertex(0, 300));
    });
    EXPECT_EQ(swr_UnmappedSurfaceDrops(), 2u);
    EXPECT_NE(err.find("is not guest memory"), std::string::npos) << err;
    EXPECT_EQ(st.stats.triangles, 0u);
    EXPECT_EQ(st.presented.address, 0u);
    // Only the first few drops print.
    const std::string more = stderr_of([&] {
        for (int i = 0; i < 20; ++i) swr_FillTriangleScreen(pos, 0xFFFFFFFF, nullptr);
    });
    size_t lines = 0;
    for (size_t at = more.find("not guest memory"); at != std::string::npos; at = more.find("not guest memory", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u);
}

TEST_F(SwRasterTest, SurfaceOverTheLoadedImageIsRefusedSilently) {
    // 128 rows of 64 bytes from 0x10000 reach into the image at 0x11000.
    surface(kArgb, 16, 128);
    PbExecState& st = pbexec_State();
    st.surface.colour_offset = 0x00010000;
    uint8_t* image = xbox_GuestBase() + 0x11000;
    const std::vector<uint8_t> before(image, image + 64);
    const float pos[3][2] = {{0, 0}, {16, 0}, {0, 256}};
    const std::string err = stderr_of([&] {
        swr_FillTriangleScreen(pos, 0xFFFFFFFF, nullptr);
        swr_ClipTriangle(vertex(0, 0), vertex(16, 0), vertex(0, 256));
    });
    EXPECT_TRUE(err.empty()) << err;
    EXPECT_EQ(std::vector<uint8_t>(image, image + 64), before);
    EXPECT_EQ(st.stats.triangles, 0u);
    EXPECT_EQ(swr_UnmappedSurfaceDrops(), 0u);
}

TEST_F(SwRasterTest, PresentedSurfaceFollowsTheLargestClipUntilAFlip) {
    PbExecState& st = pbexec_State();
    surface(kArgb, 32, 32);
    const float pos[3][2] = {{0, 0}, {16, 0}, {0, 16}};
    swr_FillTriangleScreen(pos, 0xFFFFFFFF, nullptr);
    EXPECT_EQ(st.presented.width, 32u);
    // A smaller clip does not take over within the frame...
    st.surface.clip_width = 8;
    st.surface.colour_offset = kSurface + 0x10000;
    swr_FillTriangleScreen(pos, 0xFFFFFFFF, nullptr);
    EXPECT_EQ(st.presented.address, kSurface);
    // ...but the first surface drawn after a flip does.
    st.presented.flip_since = true;
    swr_FillTriangleScreen(pos, 0xFFFFFFFF, nullptr);
    EXPECT_EQ(st.presented.address, kSurface + 0x10000);
    EXPECT_EQ(st.presented.width, 8u);
    EXPECT_FALSE(st.presented.flip_since);
}

// A scene that uses every per-pixel feature the threads share: depth test
// and writes, blending over earlier triangles, a texture, pass counting.
void draw_scene(uint8_t* texels) {
    PbExecState& st = pbexec_State();
    coordinate_texture(texels, st.stages[0]);
    st.surface.zeta_offset = 0x00400000;
    st.raster.depth_test = 1;
    st.raster.depth_func = 0x0203;
    st.raster.depth_write = 1;
    st.raster.pass_count_enable = 1;
    float* depth = pbexec_DepthBuffer();
    std::fill(depth, depth + kPbDepthSide * kPbDepthSide, 1.0f);
    for (int i = 0; i < 6; ++i) {
        st.raster.blend_enable = i % 2;
        st.raster.blend_src = 0x0302;
        st.raster.blend_dst = 0x0303;
        st.raster.blend_equation = 0x8006;
        const float o = static_cast<float>(i * 13);
        TransformedVertex a = sw_test::vertex(o, 3, 0.1f * i, 1, {1, 0.3f, 0.2f * i, 0.6f});
        TransformedVertex b = sw_test::vertex(200 - o, 20 + o, 0.9f - 0.1f * i, 2, {0.2f, 1, 0.5f, 0.4f});
        TransformedVertex c = sw_test::vertex(30 + o, 150, 0.5f, 3, {0.7f, 0.1f, 1, 1});
        a.texcoord[0] = {0, 0, 0, 1};
        b.texcoord[0] = {31, 5, 0, 1};
        c.texcoord[0] = {7, 31, 0, 1};
        swr_ClipTriangle(a, b, c);
    }
}

TEST_F(SwRasterTest, OneAndFourRasterThreadsGiveTheSameSurfaceBytes) {
    std::vector<uint8_t> pictures[2];
    uint32_t passes[2] = {};
    uint64_t pixels[2] = {};
    const char* counts[2] = {"1", "4"};
    for (int run = 0; run < 2; ++run) {
        ScopedEnv env{{"RECOMP_RASTER_THREADS", counts[run]}};
        reset_all();
        surface(kArgb, 200, 160, 0x20);
        ASSERT_EQ(swr_RasterThreadCount(), run == 0 ? 1u : 4u);
        draw_scene(host(kData));
        pictures[run] = surface_bytes();
        passes[run] = pbexec_State().raster.pass_counter;
        pixels[run] = pbexec_State().stats.pixels_written;
        if (run == 1) {
            // The last triangle was split: each of the four threads took
            // every fourth row of its box.
            const uint32_t* rows = swr_LastRowsPerThread();
            for (int t = 0; t < 4; ++t) EXPECT_GT(rows[t], 30u) << "thread " << t;
            EXPECT_LE(std::max({rows[0], rows[1], rows[2], rows[3]}) - std::min({rows[0], rows[1], rows[2], rows[3]}),
                      1u);
        }
    }
    EXPECT_EQ(pictures[0], pictures[1]);
    EXPECT_EQ(passes[0], passes[1]);
    EXPECT_EQ(pixels[0], pixels[1]);
    EXPECT_GT(pixels[0], 10000u);
}

TEST_F(SwRasterTest, HundredByHundredBoxIsShadedByThreeWorkersAndTheCaller) {
    ScopedEnv env{{"RECOMP_RASTER_THREADS", "4"}};
    reset_all();
    surface(kArgb, 128, 128);
    swr_ClipTriangle(vertex(0, 0), vertex(100, 0), vertex(0, 100));
    const uint32_t* rows = swr_LastRowsPerThread();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(rows[t], 25u) << "thread " << t;
    EXPECT_EQ(rows[4], 0u);
    EXPECT_EQ(pixel(0, 99), 0xFFFFFFFFu);
    EXPECT_EQ(pixel(50, 49), 0xFFFFFFFFu);
    // A box under 8192 pixels stays on the calling thread.
    swr_ClipTriangle(vertex(0, 0), vertex(90, 0), vertex(0, 90));
    EXPECT_EQ(rows[0], 90u);
    EXPECT_EQ(rows[1], 0u);
}

TEST_F(SwRasterTest, ThreadCountComesFromTheVariableWithinOneToSixteen) {
    struct Case {
        const char* value;
        uint32_t expect;
    };
    const Case cases[] = {{"1", 1}, {"0", 1}, {"-3", 1}, {"2", 2}, {"16", 16}, {"40", 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ScopedEnv env{{"RECOMP_RASTER_THREADS", c.value}};
        swr_Reset();
        EXPECT_EQ(swr_RasterThreadCount(), c.expect);
    }
}

TEST_F(SwRasterTest, PackAndBlendFactorHelpers) {
    const float a[4] = {0.5f, -1.0f, 2.0f, std::nanf("")};
    // 0.5 * 255 + 0.5 = 128; below 0 and NaN give 0; above 1 gives 255.
    EXPECT_EQ(swr_PackColour(a), 0x008000FFu);
    const float s[4] = {0.1f, 0.2f, 0.3f, 0.4f}, d[4] = {0.5f, 0.6f, 0.7f, 0.8f}, c[4] = {0, 0, 0, 0.25f};
    float out[4];
    swr_BlendFactor(0x0301, s, d, c, out);  // 1 - s, alpha 1 - s.a
    EXPECT_FLOAT_EQ(out[0], 0.9f);
    EXPECT_FLOAT_EQ(out[3], 0.6f);
    swr_BlendFactor(0x0306, s, d, c, out);  // d, alpha d.a
    EXPECT_FLOAT_EQ(out[2], 0.7f);
    EXPECT_FLOAT_EQ(out[3], 0.8f);
    swr_BlendFactor(0x8004, s, d, c, out);  // 1 - c.a everywhere
    EXPECT_FLOAT_EQ(out[1], 0.75f);
    EXPECT_FLOAT_EQ(out[3], 0.75f);
}

}  // namespace
