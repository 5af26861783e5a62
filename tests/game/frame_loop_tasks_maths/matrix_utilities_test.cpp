// Matrix utilities, easing curves and path walking. Each operation runs
// through the game-function harness (register contract, stray writes) and
// its arithmetic is held against the real CPU: the reference sequences below
// are single SSE instructions in the game's operand order (the left operand is
// the destination, which decides the NaN a two-NaN operation returns), so the
// results must agree bit for bit, NaN payloads included.
#include "game/frame_loop_tasks_maths/matrix_utilities.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/frame_loop_tasks_maths/scratch_matrix.h"
#include "guest/dispatch.h"
#include "guest/sse.h"
#include "guest/translated.h"
#include "guest/x87_math.h"
#include "support/game_harness.h"

namespace {

using namespace game;
using namespace testing_support;
using guest::ctx;
using guest::GuestContext;

constexpr uint32_t kA = 0x100000;
constexpr uint32_t kB = 0x100040;
constexpr uint32_t kOut = 0x100080;
constexpr uint32_t kVec = 0x1000c0;
constexpr uint32_t kRecord = 0x100100;  // PathCurve or EaseTimer
constexpr uint32_t kFloatOut = 0x100200;

// Guest addresses of the test doubles.
constexpr uint32_t kSegmentCallbackAddress = 0x600000;
constexpr uint32_t kOtherCaseAddress = 0x600100;

using Words = std::vector<uint32_t>;

// --- single instructions of the real CPU ---------------------------------------

// Each is the one SSE instruction, its left argument the destination.
using guest::sse::mulss;
using guest::sse::addss;
using guest::sse::subss;
using guest::sse::divss;
using guest::sse::mulps;
using guest::sse::addps;

// cvtsi2ss of a 32-bit integer.
float cvtsi2ss(int32_t v) {
    float r;
    __asm__("cvtsi2ss %1, %0" : "=x"(r) : "r"(v));
    return r;
}

float bf(uint32_t v) { return bits_f32(v); }
uint32_t fb(float v) { return f32_bits(v); }
__m128 splat(uint32_t bits) { return _mm_set1_ps(bf(bits)); }
__m128 row_of(const uint32_t* w) {
    __m128 v;
    std::memcpy(&v, w, 16);
    return v;
}
std::array<uint32_t, 4> words_of(__m128 v) {
    std::array<uint32_t, 4> w;
    std::memcpy(w.data(), &v, 16);
    return w;
}

// --- value tables ----------------------------------------------------------------

// Bit patterns at the corners of single precision.
constexpr uint32_t kSpecials[] = {
    0x00000000, 0x80000000,              // +0, -0
    0x00000001, 0x807FFFFF,              // denormals
    0x7FC00000, 0x7FC12345, 0xFFC54321,  // quiet NaNs with payloads
    0x7F800001,                          // signalling NaN
    0x7F800000, 0xFF800000,              // infinities
    0x7F7FFFFF, 0xFF000000,              // large
    0x0DA24260,                          // tiny (products underflow)
    0x3F800000, 0xBF000000, 0x40400000,  // 1, -0.5, 3
};

struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A special pattern one time in four, otherwise an ordinary value.
    uint32_t element() {
        uint64_t r = next();
        if ((r & 3) == 0) return kSpecials[(r >> 8) % std::size(kSpecials)];
        float f = static_cast<float>(static_cast<int32_t>(r >> 32)) / 268435456.0f;  // about -8..8
        return fb(f);
    }
    float ordinary() { return static_cast<float>(static_cast<int32_t>(next() >> 32)) / 536870912.0f; }
};

Words random_matrix(Rng& rng) {
    Words w(16);
    for (auto& x : w) x = rng.element();
    return w;
}


Words float_words(std::initializer_list<float> f) {
    Words w;
    for (float x : f) w.push_back(fb(x));
    return w;
}

// --- test doubles ------------------------------------------------------------------

// Junk for the registers a callee may change, so callers cannot lean on them.
void clobber_volatiles(GuestContext& c) {
    c.eax = 0xDEAD0001;
    c.ecx = 0xDEAD0002;
    c.edx = 0xDEAD0003;
    for (int i = 0; i < 8; i++)
        for (int l = 0; l < 4; l++) c.xmm[i].u[l] = 0x7FBADBAD;
}

// The camera's cubic through four nodes: the Lagrange sum term by term, a term
// whose denominator is 0 left out. Records its seven inputs.
std::vector<std::array<uint32_t, 7>> g_interpolate_calls;
float lagrange(const float* n) {
    const float s[4] = {0.0f, n[4], n[5], 1.0f};
    const float t = n[6];
    float sum = 0.0f;
    for (int i = 0; i < 4; i++) {
        float num = 1.0f, den = 1.0f;
        for (int j = 0; j < 4; j++) {
            if (j == i) continue;
            num *= t - s[j];
            den *= s[i] - s[j];
        }
        if (den == 0.0f) continue;
        sum += n[i] * num / den;
    }
    return sum;
}
void FakeInterpolate4Point() {
    GuestContext& c = ctx();
    std::array<uint32_t, 7> w;
    float f[7];
    for (uint32_t i = 0; i < 7; i++) {
        w[i] = guest::ld32(c.edx + 4 * i);
        f[i] = bf(w[i]);
    }
    g_interpolate_calls.push_back(w);
    clobber_volatiles(c);
    c.xmm[0] = guest::Xmm{};
    c.xmm[0].f[0] = lagrange(f);
    guest::ret(c);
}

// A segment callback: records its arguments and the registers, then changes
// every register a callee may change.
struct Segment {
    float prev[3], cur[3];
    uint32_t prev_w, cur_w;  // the fourth word of each slot
    uint32_t arg1, arg2, user, ecx, edx, esp;
};
std::vector<Segment> g_segments;
void FakeSegmentCallback() {
    GuestContext& c = ctx();
    Segment s;
    s.arg1 = guest::ld32(c.esp + 4);
    s.arg2 = guest::ld32(c.esp + 8);
    s.user = guest::ld32(c.esp + 12);
    s.ecx = c.ecx;
    s.edx = c.edx;
    s.esp = c.esp;
    for (uint32_t k = 0; k < 3; k++) {
        s.prev[k] = guest::ldf(s.arg1 + 4 * k);
        s.cur[k] = guest::ldf(s.arg2 + 4 * k);
    }
    s.prev_w = guest::ld32(s.arg1 + 12);
    s.cur_w = guest::ld32(s.arg2 + 12);
    g_segments.push_back(s);
    clobber_volatiles(c);
    guest::ret(c);
}

// The C runtime's arc cosine: atan2(sqrt((1 + x)(1 - x)), x) on the x87 top.
int g_acos_calls = 0;
double g_acos_argument = 0;
double acos_of(double x) { return guest::x87_fpatan(guest::x87_fsqrt((1.0 + x) * (1.0 - x)), x); }
void FakeAcos() {
    GuestContext& c = ctx();
    g_acos_calls++;
    g_acos_argument = guest::fst(c, 0);
    guest::fst(c, 0) = acos_of(g_acos_argument);
    c.eax = 0xAC05AC05;
    guest::ret(c);
}

// A jump-table entry that is no known case: records what the jump hands over.
uint32_t g_case_eax = 0, g_case_return = 0;
float g_case_t = 0;
void FakeOtherCase() {
    GuestContext& c = ctx();
    g_case_eax = c.eax;
    g_case_t = c.xmm[0].f[0];
    g_case_return = guest::ld32(c.esp);
    c.xmm[0] = guest::Xmm{};
    c.xmm[0].f[0] = 42.0f;
    guest::ret(c);
}

class MatrixUtilitiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        plant_maths_constants();
        std::vector<guest::GuestFunctionEntry> table(guest::guest_registered_data(),
                                                     guest::guest_registered_data() + guest::guest_registered_count());
        table.push_back({kInterpolate4PointAddress, 0, FakeInterpolate4Point});
        table.push_back({kAcosAddress, 0, FakeAcos});
        table.push_back({kSegmentCallbackAddress, 0, FakeSegmentCallback});
        table.push_back({kOtherCaseAddress, 0, FakeOtherCase});
        guest::guest_table_install(table.data(), table.size());
        g_interpolate_calls.clear();
        g_segments.clear();
        g_acos_calls = 0;
        // The game image's jump tables: modes 1..4 in the order of the cases.
        put_u32s(kEaseLerpJumpTable,
                  {kEaseLerpCaseCube, kEaseLerpCaseSquare, kEaseLerpCaseCubeOut, kEaseLerpCaseSquareOut});
        put_u32s(kEaseLerpCountedJumpTable, {kEaseLerpCountedCaseCube, kEaseLerpCountedCaseSquare,
                                              kEaseLerpCountedCaseCubeOut, kEaseLerpCountedCaseSquareOut});
    }
    GameHarness h;
};

// ===== copies ==========================================================================

TEST_F(MatrixUtilitiesTest, CopyMatrixCopiesEveryBitThroughXmm0To3) {
    Rng rng{1};
    Words src = random_matrix(rng);
    put_u32s(kA, src);
    GameCall call(CopyMatrix);
    call.reg(Reg::ECX, kOut).reg(Reg::EDX, kA).may_change({Reg::EAX, Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3});
    call.may_write(kOut, 64);
    ASSERT_TRUE(call.run());
    EXPECT_EQ(get_u32s(kOut, 16), src);
    EXPECT_EQ(call.after().eax, kA);
    for (int r = 0; r < 4; r++)
        for (int l = 0; l < 4; l++) EXPECT_EQ(call.after().xmm[r].u[l], src[4 * r + l]);
}

TEST_F(MatrixUtilitiesTest, CopyMatrixRotationCopiesTheNineWordsOnly) {
    Rng rng{2};
    Words src = random_matrix(rng), dst = random_matrix(rng);
    put_u32s(kA, src);
    put_u32s(kOut, dst);
    GameCall call(CopyMatrixRotation);
    call.reg(Reg::ECX, kA).reg(Reg::EAX, kOut).may_change({Reg::EAX, Reg::ECX, Reg::EDX}).may_write(kOut, 64);
    ASSERT_TRUE(call.run());
    Words want = dst;
    for (int r = 0; r < 3; r++)
        for (int col = 0; col < 3; col++) want[4 * r + col] = src[4 * r + col];
    EXPECT_EQ(get_u32s(kOut, 16), want);
    EXPECT_EQ(call.after().eax, kOut + 36);
    EXPECT_EQ(call.after().ecx, src[10]);  // m22
    EXPECT_EQ(call.after().edx, src[9]);   // m21
}

// ===== 3x3 product =======================================================================

// (a*b + c*d) + e*f, every operation with its left operand as the destination.
uint32_t cpu_sum3(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f) {
    return fb(addss(addss(mulss(bf(a), bf(b)), mulss(bf(c), bf(d))), mulss(bf(e), bf(f))));
}

Words cpu_mult3x3(const Words& a, const Words& b) {
    Words d(16, 0);
    for (int i = 0; i < 3; i++) {
        const uint32_t* r = &a[4 * i];
        d[4 * i + 0] = cpu_sum3(r[0], b[0], r[1], b[4], r[2], b[8]);
        d[4 * i + 1] = cpu_sum3(r[1], b[5], r[2], b[9], r[0], b[1]);
        d[4 * i + 2] = cpu_sum3(r[1], b[6], r[2], b[10], r[0], b[2]);
    }
    return d;
}

TEST_F(MatrixUtilitiesTest, MultMatrix3x3MatchesTheCpuWhereverTheResultGoes) {
    enum Where { Separate, OutIsA, OutIsB };
    Rng rng{3};
    for (int round = 0; round < 40; round++) {
        for (Where where : {Separate, OutIsA, OutIsB}) {
            Words a = random_matrix(rng), b = random_matrix(rng), old_out = random_matrix(rng),
                  scratch = random_matrix(rng);
            put_u32s(kA, a);
            put_u32s(kB, b);
            put_u32s(kScratchMatrix, scratch);
            uint32_t out = where == Separate ? kOut : (where == OutIsA ? kA : kB);
            Words before_out = where == Separate ? old_out : (where == OutIsA ? a : b);
            if (where == Separate) put_u32s(kOut, old_out);

            GameCall call(MultMatrix3x3);
            call.reg(Reg::EAX, kA).reg(Reg::ECX, kB).stack_arg(out).may_change(
                {Reg::EAX, Reg::EDX, Reg::XMM0, Reg::XMM1});
            if (where != Separate) call.may_change({Reg::ECX}).may_write(kScratchMatrix, 64);
            call.may_write(out, 64);
            ASSERT_TRUE(call.run()) << "round " << round << " case " << where;

            Words product = cpu_mult3x3(a, b);
            Words want = before_out;
            for (int r = 0; r < 3; r++)
                for (int col = 0; col < 3; col++) want[4 * r + col] = product[4 * r + col];
            ASSERT_EQ(get_u32s(out, 16), want) << "round " << round << " case " << where;
            if (where != Separate) {
                Words want_scratch = scratch;
                for (int r = 0; r < 3; r++)
                    for (int col = 0; col < 3; col++) want_scratch[4 * r + col] = product[4 * r + col];
                EXPECT_EQ(get_u32s(kScratchMatrix, 16), want_scratch);
                EXPECT_EQ(call.after().eax, out + 36);
                EXPECT_EQ(call.after().ecx, product[10]);
                EXPECT_EQ(call.after().edx, product[9]);
            } else {
                EXPECT_EQ(get_u32s(kScratchMatrix, 16), scratch);
            }
        }
    }
}

// ===== vector transform ======================================================================

// x*row0, y*row1, z*row2, w*row3 (broadcast first), summed as ((y + x) + z) + w.
std::array<uint32_t, 4> cpu_transform_vec4(const Words& v, const Words& m) {
    __m128 px = mulps(splat(v[0]), row_of(&m[0]));
    __m128 py = mulps(splat(v[1]), row_of(&m[4]));
    __m128 pz = mulps(splat(v[2]), row_of(&m[8]));
    __m128 pw = mulps(splat(v[3]), row_of(&m[12]));
    return words_of(addps(addps(addps(py, px), pz), pw));
}

TEST_F(MatrixUtilitiesTest, TransformVec4MatchesTheCpu) {
    Rng rng{4};
    for (int round = 0; round < 200; round++) {
        Words m = random_matrix(rng);
        Words v = {rng.element(), rng.element(), rng.element(), rng.element()};
        const bool in_place = round % 3 == 0;
        const uint32_t out = in_place ? kVec : kOut;
        put_u32s(kA, m);
        put_u32s(kVec, v);
        GameCall call(TransformVec4);
        call.stack_arg(out).stack_arg(kVec).stack_arg(kA);
        call.may_change({Reg::EAX, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4}).may_write(out, 16);
        ASSERT_TRUE(call.run());
        auto want = cpu_transform_vec4(v, m);
        ASSERT_EQ(get_u32s(out, 4), Words(want.begin(), want.end())) << "round " << round;
        EXPECT_EQ(call.after().eax, out);
    }
}

// ===== rigid inverse ===========================================================================

// The whole inverse as the CPU computes it: V = 0 - t, the transposed 3x3,
// then row3 = ((row3 + V.x row0) + V.y row1) + V.z row2 from (0, 0, 0, unit).
Words cpu_invert_rigid(const Words& in, uint32_t unit) {
    Words out = in;
    std::swap(out[1], out[4]);
    std::swap(out[2], out[8]);
    std::swap(out[6], out[9]);
    float vx = subss(0.0f, bf(in[12])), vy = subss(0.0f, bf(in[13])), vz = subss(0.0f, bf(in[14]));
    __m128 r = _mm_setr_ps(0.0f, 0.0f, 0.0f, bf(unit));
    r = addps(r, mulps(_mm_set1_ps(vx), row_of(&out[0])));
    r = addps(r, mulps(_mm_set1_ps(vy), row_of(&out[4])));
    r = addps(r, mulps(_mm_set1_ps(vz), row_of(&out[8])));
    auto w = words_of(r);
    for (int l = 0; l < 4; l++) out[12 + l] = w[l];
    return out;
}

GameCall invert_call(uint32_t out, uint32_t in) {
    GameCall call(InvertRigidMatrix);
    call.stack_arg(out).stack_arg(in).callee_pops(8);
    call.may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4});
    call.may_write(out, 64);
    return call;
}

TEST_F(MatrixUtilitiesTest, InvertRigidMatrixMatchesTheCpuAlsoInPlace) {
    Rng rng{5};
    for (int round = 0; round < 100; round++) {
        Words in = random_matrix(rng);
        const bool in_place = round % 2 == 1;
        const uint32_t out = in_place ? kA : kOut;
        put_u32s(kA, in);
        GameCall call = invert_call(out, kA);
        ASSERT_TRUE(call.run());
        ASSERT_EQ(get_u32s(out, 16), cpu_invert_rigid(in, fb(1.0f))) << "round " << round;
        EXPECT_EQ(call.after().eax, out + 48);
        EXPECT_EQ(call.after().ecx, out);
        EXPECT_EQ(call.after().edx, out);
    }
}

TEST_F(MatrixUtilitiesTest, InvertRigidMatrixOfAQuarterTurnAboutY) {
    // Rotation about Y by a quarter turn (row0 = (c, 0, -s), row2 = (s, 0, c)),
    // translation (1, 2, 3).
    const Words m = float_words({0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 2, 3, 1});
    for (uint32_t out : {kOut, kA}) {
        put_u32s(kA, m);
        GameCall call = invert_call(out, kA);
        ASSERT_TRUE(call.run());
        // Transposed rotation; row 3 = -(1, 2, 3) R^T = (3, -2, -1), w = unit.
        EXPECT_EQ(get_f32s(out, 16),
                  std::vector<float>({0, 0, 1, 0, 0, 1, 0, 0, -1, 0, 0, 0, 3, -2, -1, 1}));
    }
}

TEST_F(MatrixUtilitiesTest, InvertRigidMatrixCarriesColumn3IntoM33) {
    // m03 = 1 and t = (2, 0, 0): m33 = unit - t.x m03 = -1.
    put_u32s(kA, float_words({1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 2, 0, 0, 1}));
    GameCall call = invert_call(kOut, kA);
    ASSERT_TRUE(call.run());
    EXPECT_EQ(guest::ldf(kOut + 60), -1.0f);
    EXPECT_EQ(guest::ldf(kOut + 12), 1.0f);  // m03 kept
}

// ===== clamped arc cosine ==========================================================================

TEST_F(MatrixUtilitiesTest, ClampedAcosClampsOrCallsTheArcCosine) {
    // Distinct results at the bounds prove they are read from the game image.
    plant_f32(kAcosAtUpperBoundConstant, 0.125f);
    plant_f32(kAcosAtLowerBoundConstant, 3.0f);
    const float nan = bf(0x7FC12345);
    struct Case {
        float x;
        int acos_calls;
        double want;
    };
    const Case cases[] = {
        {1.5f, 0, 0.125}, {1.0f, 0, 0.125}, {std::numeric_limits<float>::infinity(), 0, 0.125},
        {-2.0f, 0, 3.0},  {-1.0f, 0, 3.0},  {-std::numeric_limits<float>::infinity(), 0, 3.0},
        {0.5f, 1, acos_of(0.5)}, {-0.0f, 1, acos_of(-0.0)}, {bf(0x00000001), 1, acos_of(bf(0x00000001))},
        {nan, 1, std::nan("")},
    };
    for (const Case& k : cases) {
        g_acos_calls = 0;
        GameCall call(ClampedAcos);
        call.stack_arg_f32(k.x).x87_pushes(1).may_change({Reg::XMM0});
        if (k.x < 1.0f || k.x != k.x) call.may_change({Reg::XMM1});
        if (k.acos_calls) call.may_change({Reg::EAX});
        ASSERT_TRUE(call.run()) << k.x;
        EXPECT_EQ(g_acos_calls, k.acos_calls) << k.x;
        if (std::isnan(k.want)) {
            EXPECT_TRUE(std::isnan(call.st(0)));
        } else {
            EXPECT_EQ(call.st(0), k.want) << k.x;
        }
        if (k.acos_calls && k.x == k.x) {
            EXPECT_EQ(g_acos_argument, static_cast<double>(k.x));
        }
        EXPECT_EQ(call.after().xmm[0].u[0], fb(k.x));
        EXPECT_EQ(call.after().xmm[0].u[1] | call.after().xmm[0].u[2] | call.after().xmm[0].u[3], 0u);
        if (!(k.x >= 1.0f)) {
            EXPECT_EQ(call.after().xmm[1].f[0], -1.0f);
        }
    }
}

// ===== easing curves =================================================================================

enum CurveKind { Cube, Square, CubeOut, SquareOut, Linear };

float cpu_curve(CurveKind k, float t, float u) {
    switch (k) {
        case Cube: return mulss(mulss(t, t), t);
        case Square: return mulss(t, t);
        case CubeOut: {
            float d = subss(u, t);
            return subss(u, mulss(mulss(d, d), d));
        }
        case SquareOut: {
            float d = subss(u, t);
            return subss(u, mulss(d, d));
        }
        case Linear: break;
    }
    return t;
}
// (b - a) f + a.
float cpu_lerp(float f, float a, float b) { return addss(mulss(subss(b, a), f), a); }

std::vector<float> t_table() {
    return {0.0f, -0.0f, 0.25f, 0.5f, 1.0f, 0.3f, 1.7f, -0.6f, bf(0x00000001), bf(0x0DA24260), 3e19f,
            bf(0x7FC12345), std::numeric_limits<float>::infinity()};
}
std::vector<std::pair<float, float>> ab_table() {
    return {{10.0f, 20.0f}, {-1.5f, 0.75f}, {0.0f, -0.0f}, {1e30f, -1e30f}, {bf(0xFFC54321), 2.0f},
            {3.0f, bf(0x7FC00001)}, {bf(0x00000003), bf(0x80000005)}};
}

GameCall ease_lerp_call(int32_t mode, float t, float a, float b) {
    GameCall call(EaseLerp);
    call.reg(Reg::EAX, static_cast<uint32_t>(mode)).stack_arg_f32(t).stack_arg_f32(a).stack_arg_f32(b);
    call.may_change({Reg::EAX, Reg::XMM0, Reg::XMM1, Reg::XMM2});
    return call;
}

TEST_F(MatrixUtilitiesTest, EaseLerpMatchesTheCpuForEveryCurve) {
    const CurveKind by_mode[4] = {Cube, Square, CubeOut, SquareOut};
    for (int32_t mode = 1; mode <= 4; mode++) {
        for (float t : t_table()) {
            for (auto [a, b] : ab_table()) {
                GameCall call = ease_lerp_call(mode, t, a, b);
                ASSERT_TRUE(call.run());
                uint32_t want = fb(cpu_lerp(cpu_curve(by_mode[mode - 1], t, 1.0f), a, b));
                ASSERT_EQ(call.after().xmm[0].u[0], want) << "mode " << mode << " t " << t << " a " << a << " b " << b;
                EXPECT_EQ(call.after().eax, static_cast<uint32_t>(mode - 1));
            }
        }
    }
}

TEST_F(MatrixUtilitiesTest, EaseLerpTakesTheCurveFromTheGameImagesTable) {
    // A table in another order: the case is found by the address each entry holds.
    put_u32s(kEaseLerpJumpTable,
              {kEaseLerpCaseSquareOut, kEaseLerpCaseCube, kEaseLerpCaseSquareOut, kEaseLerpCaseSquare});
    // With another unit the ease-out curves change: it is read at each use.
    plant_f32(kUnitConstant, 2.0f);
    const CurveKind by_mode[4] = {SquareOut, Cube, SquareOut, Square};
    for (int32_t mode = 1; mode <= 4; mode++) {
        GameCall call = ease_lerp_call(mode, 0.25f, 10.0f, 20.0f);
        ASSERT_TRUE(call.run());
        EXPECT_EQ(call.after().xmm[0].f[0], cpu_lerp(cpu_curve(by_mode[mode - 1], 0.25f, 2.0f), 10.0f, 20.0f))
            << "mode " << mode;
    }
}

TEST_F(MatrixUtilitiesTest, EaseLerpIsLinearForOtherModes) {
    for (int32_t mode : {0, 5, -1, 100, INT_MIN, INT_MAX}) {
        GameCall call = ease_lerp_call(mode, 0.25f, 10.0f, 20.0f);
        ASSERT_TRUE(call.run());
        EXPECT_EQ(call.after().xmm[0].f[0], 12.5f) << mode;
        EXPECT_EQ(call.after().eax, static_cast<uint32_t>(mode) - 1u);
    }
}

TEST_F(MatrixUtilitiesTest, EaseLerpJumpsToATableEntryThatIsNoKnownCase) {
    put_u32s(kEaseLerpJumpTable + 8, {kOtherCaseAddress});
    GameCall call = ease_lerp_call(3, 0.75f, 1.0f, 2.0f);
    ASSERT_TRUE(call.run());
    EXPECT_EQ(g_case_eax, 2u);
    EXPECT_EQ(g_case_t, 0.75f);
    EXPECT_EQ(g_case_return, guest::ld32(call.before().esp - 4));  // the caller's return address
    EXPECT_EQ(call.after().xmm[0].f[0], 42.0f);
}

GameCall ease_counted_call(int32_t mode, int32_t counter, int32_t total) {
    GameCall call(EaseLerpCounted);
    call.reg(Reg::EAX, static_cast<uint32_t>(mode)).reg(Reg::ECX, kVec).stack_arg(static_cast<uint32_t>(counter));
    call.stack_arg(static_cast<uint32_t>(total)).may_change({Reg::EAX, Reg::XMM0, Reg::XMM1, Reg::XMM2});
    return call;
}

TEST_F(MatrixUtilitiesTest, EaseLerpCountedMatchesTheCpu) {
    const std::pair<int32_t, int32_t> steps[] = {{0, 4},      {1, 4},       {3, 4},        {4, 4},  {5, 4},
                                                 {1, 3},      {2, 7},       {-3, 8},       {7, -2}, {1, 0},
                                                 {0, 0},      {-1, 0},      {16777217, 3}, {INT_MAX, INT_MIN}};
    for (int32_t mode : {1, 2, 3, 4, 0, 9}) {
        for (auto [counter, total] : steps) {
            for (auto [from, to] : ab_table()) {
                put_u32s(kVec, {fb(from), fb(to)});
                GameCall call = ease_counted_call(mode, counter, total);
                ASSERT_TRUE(call.run());
                const CurveKind kind = mode >= 1 && mode <= 4 ? static_cast<CurveKind>(mode - 1) : Linear;
                const float t = divss(cvtsi2ss(counter), cvtsi2ss(total));
                ASSERT_EQ(call.after().xmm[0].u[0], fb(cpu_lerp(cpu_curve(kind, t, 1.0f), from, to)))
                    << "mode " << mode << " " << counter << "/" << total << " from " << from << " to " << to;
                EXPECT_EQ(call.after().eax, static_cast<uint32_t>(mode - 1));
            }
        }
    }
}

TEST_F(MatrixUtilitiesTest, EaseLerpCountedUsesItsOwnTable) {
    // EaseLerp's table says cube for every mode; EaseLerpCounted must not look there.
    put_u32s(kEaseLerpJumpTable, {kEaseLerpCaseCube, kEaseLerpCaseCube, kEaseLerpCaseCube, kEaseLerpCaseCube});
    put_u32s(kEaseLerpCountedJumpTable, {kEaseLerpCountedCaseSquare, kEaseLerpCountedCaseSquare,
                                          kOtherCaseAddress, kEaseLerpCaseCube});
    put_u32s(kVec, float_words({0.0f, 1.0f}));
    GameCall square = ease_counted_call(1, 1, 2);
    ASSERT_TRUE(square.run());
    EXPECT_EQ(square.after().xmm[0].f[0], 0.25f);
    GameCall other = ease_counted_call(3, 1, 4);
    ASSERT_TRUE(other.run());
    EXPECT_EQ(g_case_eax, 2u);
    EXPECT_EQ(g_case_t, 0.25f);
    EXPECT_EQ(other.after().xmm[0].f[0], 42.0f);
}

// ===== StepEaseTimer =====================================================================================

GameCall step_call() {
    GameCall call(StepEaseTimer);
    call.reg(Reg::EDX, kRecord).reg(Reg::EBX, kFloatOut);
    call.may_change({Reg::EAX, Reg::ECX, Reg::XMM0, Reg::XMM1, Reg::XMM2});
    call.may_write(kFloatOut, 4).may_write(kRecord + kEaseTimerCounter, 4);
    return call;
}

void put_timer(int32_t mode, int32_t counter, int32_t total, float from, float to) {
    put_u32s(kRecord, {static_cast<uint32_t>(mode), static_cast<uint32_t>(counter), static_cast<uint32_t>(total),
                        fb(from), fb(to)});
}

TEST_F(MatrixUtilitiesTest, StepEaseTimerStoppedWritesNothing) {
    put_timer(5, 0, 3, 1.0f, 2.0f);
    GameCall call(StepEaseTimer);
    call.reg(Reg::EDX, kRecord).reg(Reg::EBX, kFloatOut).may_change({Reg::EAX});
    ASSERT_TRUE(call.run());
    EXPECT_EQ(call.after().eax, kEaseStepStopped);
}

TEST_F(MatrixUtilitiesTest, StepEaseTimerWithoutStepsWritesZero) {
    put_timer(0, 3, 0, 7.0f, 9.0f);
    guest::st32(kFloatOut, 0xFFFFFFFF);
    GameCall call(StepEaseTimer);
    call.reg(Reg::EDX, kRecord).reg(Reg::EBX, kFloatOut).may_change({Reg::EAX}).may_write(kFloatOut, 4);
    ASSERT_TRUE(call.run());
    EXPECT_EQ(call.after().eax, kEaseStepNoSteps);
    EXPECT_EQ(guest::ld32(kFloatOut), 0u);  // 0.0, not from
    EXPECT_EQ(guest::lds32(kRecord + kEaseTimerCounter), 3);
}

TEST_F(MatrixUtilitiesTest, StepEaseTimerRunsToTheEndAndStaysThere) {
    put_timer(2, 0, 2, 10.0f, 20.0f);  // mode 2: square
    const uint32_t want_status[] = {1, 1, 2, 4, 4, 4};
    const float want_value[] = {10.0f, 12.5f, 20.0f, 20.0f, 20.0f, 20.0f};
    const int32_t want_counter[] = {1, 2, 3, 3, 3, 3};
    for (int i = 0; i < 6; i++) {
        GameCall call = step_call();
        ASSERT_TRUE(call.run()) << "step " << i;
        EXPECT_EQ(call.after().eax, want_status[i]) << "step " << i;
        EXPECT_EQ(guest::ldf(kFloatOut), want_value[i]) << "step " << i;
        EXPECT_EQ(guest::lds32(kRecord + kEaseTimerCounter), want_counter[i]) << "step " << i;
        EXPECT_EQ(call.after().ecx, kRecord + kEaseTimerFrom);
    }
}

// ===== path curves ==========================================================================================

void put_path(std::initializer_list<float> p0, std::initializer_list<float> p1, std::initializer_list<float> p2,
              std::initializer_list<float> p3, float s1, float s2, int32_t n, uint32_t callback, uint32_t user) {
    fill_random(kRecord, kPathCurveSize, 99);
    put_f32s(kRecord + kPathCurveP0, p0);
    put_f32s(kRecord + kPathCurveP1, p1);
    put_f32s(kRecord + kPathCurveP2, p2);
    put_f32s(kRecord + kPathCurveP3, p3);
    put_f32s(kRecord + kPathCurveS1, {s1, s2});
    guest::st32(kRecord + kPathCurveSegments, static_cast<uint32_t>(n));
    guest::st32(kRecord + kPathCurveCallback, callback);
    guest::st32(kRecord + kPathCurveUser, user);
}

TEST_F(MatrixUtilitiesTest, EvaluatePathCurveHandsEachCoordinateToInterpolate4Point) {
    put_path({1, 2, 3, 111}, {4, 5, 6, 0}, {7, 8, 9, 0}, {10, 11, 12, 0}, 0.25f, 0.75f, 3, 0, 0);
    guest::stf(kRecord + kPathCurveT, 0.5f);
    const uint32_t w_before = guest::ld32(kRecord + kPathCurvePoint + 12);
    GameCall call(EvaluatePathCurve);
    call.reg(Reg::EAX, kRecord).may_write(kRecord + kPathCurvePoint, 12);
    call.may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4, Reg::XMM5,
                     Reg::XMM6, Reg::XMM7});
    ASSERT_TRUE(call.run());
    ASSERT_EQ(g_interpolate_calls.size(), 3u);
    for (uint32_t k = 0; k < 3; k++) {
        const float want_nodes[7] = {1.0f + k, 4.0f + k, 7.0f + k, 10.0f + k, 0.25f, 0.75f, 0.5f};
        for (int i = 0; i < 7; i++) EXPECT_EQ(g_interpolate_calls[k][i], fb(want_nodes[i])) << k << " " << i;
        float nodes[7];
        std::memcpy(nodes, want_nodes, sizeof nodes);
        EXPECT_EQ(guest::ldf(kRecord + kPathCurvePoint + 4 * k), lagrange(nodes));
    }
    EXPECT_EQ(guest::ld32(kRecord + kPathCurvePoint + 12), w_before);
}

GameCall walk_call(guest::GuestFn fn) {
    GameCall call(fn);
    call.reg(Reg::ESI, kRecord);
    call.may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4, Reg::XMM5,
                     Reg::XMM6, Reg::XMM7});
    call.may_write(kRecord + kPathCurvePoint, 12).may_write(kRecord + kPathCurveT, 4);
    call.may_write(kRecord + kPathCurveSegments, 4);
    return call;
}

// The calling convention of every recorded segment: ECX = current point, EDX =
// previous point, both 16-byte-aligned slots below the walker's entry stack.
void check_segments(const GameCall& call, uint32_t user) {
    for (const Segment& s : g_segments) {
        EXPECT_EQ(s.ecx, s.arg2);
        EXPECT_EQ(s.edx, s.arg1);
        EXPECT_EQ(s.user, user);
        EXPECT_EQ(s.arg1 % 16, 0u);
        EXPECT_EQ(s.arg2 % 16, 0u);
        EXPECT_LT(s.esp, call.before().esp);
    }
}

TEST_F(MatrixUtilitiesTest, WalkPathLineCallsBackOncePerSegment) {
    put_path({0, 0, 0, 0}, {}, {}, {4, 0, 0, 0}, 0, 0, 4, kSegmentCallbackAddress, 0xC0FFEE);
    GameCall call = walk_call(WalkPathLine);
    ASSERT_TRUE(call.run());
    ASSERT_EQ(g_segments.size(), 4u);
    check_segments(call, 0xC0FFEE);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(g_segments[i].prev[0], static_cast<float>(i)) << i;
        EXPECT_EQ(g_segments[i].cur[0], static_cast<float>(i + 1)) << i;
        EXPECT_EQ(g_segments[i].cur[1], 0.0f);
        EXPECT_EQ(g_segments[i].cur[2], 0.0f);
    }
    EXPECT_EQ(guest::ldf(kRecord + kPathCurveT), 0.75f);  // the last t written
}

TEST_F(MatrixUtilitiesTest, WalkPathLineWithNoSegmentsDrawsOneAndStoresOne) {
    put_path({0, 0, 0, 0}, {}, {}, {4, 0, 0, 0}, 0, 0, 0, kSegmentCallbackAddress, 7);
    GameCall call = walk_call(WalkPathLine);
    ASSERT_TRUE(call.run());
    ASSERT_EQ(g_segments.size(), 1u);
    EXPECT_EQ(g_segments[0].prev[0], 0.0f);
    EXPECT_EQ(g_segments[0].cur[0], 4.0f);
    EXPECT_EQ(guest::lds32(kRecord + kPathCurveSegments), 1);
}

TEST_F(MatrixUtilitiesTest, WalkersWithoutACallbackDoNothing) {
    for (guest::GuestFn fn : {WalkPathLine, WalkPathCurve}) {
        put_path({0, 0, 0, 0}, {1, 1, 1, 0}, {2, 2, 2, 0}, {4, 0, 0, 0}, 0.3f, 0.6f, 0, 0, 7);
        GameCall call(fn);
        call.reg(Reg::ESI, kRecord);  // no register, no byte may change
        ASSERT_TRUE(call.run());
        EXPECT_TRUE(g_segments.empty());
        EXPECT_TRUE(g_interpolate_calls.empty());
    }
}

TEST_F(MatrixUtilitiesTest, WalkPathLinePointsMatchTheCpu) {
    // cur = P0 + t D per coordinate, D = P3 - P0 formed once, t = i / N.
    const float p0[3] = {0.1f, -3.7f, bf(0x00000005)}, p3[3] = {7.3f, 1e-3f, -2.9f};
    put_path({p0[0], p0[1], p0[2], 0}, {}, {}, {p3[0], p3[1], p3[2], 0}, 0, 0, 7, kSegmentCallbackAddress, 0);
    GameCall call = walk_call(WalkPathLine);
    ASSERT_TRUE(call.run());
    ASSERT_EQ(g_segments.size(), 7u);
    for (int i = 1; i < 7; i++) {
        const float t = divss(cvtsi2ss(i), cvtsi2ss(7));
        for (int k = 0; k < 3; k++) {
            const float want = addss(p0[k], mulss(t, subss(p3[k], p0[k])));
            EXPECT_EQ(fb(g_segments[i - 1].cur[k]), fb(want)) << i << " " << k;
            EXPECT_EQ(fb(g_segments[i].prev[k]), fb(want)) << i << " " << k;
        }
    }
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(fb(g_segments[0].prev[k]), fb(p0[k]));
        EXPECT_EQ(fb(g_segments[6].cur[k]), fb(p3[k]));
    }
}

TEST_F(MatrixUtilitiesTest, WalkPathCurveThroughPointsOnALineFollowsTheLine) {
    put_path({0, 0, 0, 0}, {1, 2, 3, 0}, {2, 4, 6, 0}, {3, 6, 9, 0}, 1.0f / 3.0f, 2.0f / 3.0f, 5,
             kSegmentCallbackAddress, 0x55);
    GameCall call = walk_call(WalkPathCurve);
    ASSERT_TRUE(call.run());
    ASSERT_EQ(g_segments.size(), 5u);
    ASSERT_EQ(g_interpolate_calls.size(), 12u);  // three coordinates for each inner point
    check_segments(call, 0x55);
    const std::vector<Segment> curve = g_segments;

    g_segments.clear();
    put_path({0, 0, 0, 0}, {}, {}, {3, 6, 9, 0}, 0, 0, 5, kSegmentCallbackAddress, 0x55);
    GameCall line = walk_call(WalkPathLine);
    ASSERT_TRUE(line.run());
    ASSERT_EQ(g_segments.size(), 5u);
    for (size_t i = 0; i < 5; i++)
        for (int k = 0; k < 3; k++) {
            EXPECT_NEAR(curve[i].prev[k], g_segments[i].prev[k], 1e-5) << i << " " << k;
            EXPECT_NEAR(curve[i].cur[k], g_segments[i].cur[k], 1e-5) << i << " " << k;
        }
    // The last segment ends exactly at P3.
    EXPECT_EQ(curve[4].cur[0], 3.0f);
    EXPECT_EQ(curve[4].cur[1], 6.0f);
    EXPECT_EQ(curve[4].cur[2], 9.0f);
}

TEST_F(MatrixUtilitiesTest, WalkPathCurveWithOneOrNegativeSegmentsGoesStraightToTheEnd) {
    for (int32_t n : {1, -5}) {
        g_segments.clear();
        put_path({1, 1, 1, 0}, {5, 5, 5, 0}, {6, 6, 6, 0}, {2, 3, 4, 0}, 0.3f, 0.6f, n, kSegmentCallbackAddress, 0);
        GameCall call = walk_call(WalkPathCurve);
        ASSERT_TRUE(call.run());
        ASSERT_EQ(g_segments.size(), 1u) << n;
        EXPECT_TRUE(g_interpolate_calls.empty());
        EXPECT_EQ(g_segments[0].prev[0], 1.0f);
        EXPECT_EQ(g_segments[0].cur[2], 4.0f);
        EXPECT_EQ(guest::lds32(kRecord + kPathCurveSegments), n);
    }
}

// A callback that changes the segment count: the walkers read N at every step.
void GrowingCallback() {
    GuestContext& c = ctx();
    g_segments.push_back({});
    if (g_segments.size() == 1) guest::st32(kRecord + kPathCurveSegments, 3);
    clobber_volatiles(c);
    guest::ret(c);
}

TEST_F(MatrixUtilitiesTest, WalkersRereadTheSegmentCountAtEachStep) {
    constexpr uint32_t kGrowing = 0x600200;
    std::vector<guest::GuestFunctionEntry> table(guest::guest_registered_data(),
                                                 guest::guest_registered_data() + guest::guest_registered_count());
    table.push_back({kGrowing, 0, GrowingCallback});
    guest::guest_table_install(table.data(), table.size());
    put_path({0, 0, 0, 0}, {}, {}, {4, 0, 0, 0}, 0, 0, 2, kGrowing, 0);
    GameCall call = walk_call(WalkPathLine);
    ASSERT_TRUE(call.run());
    EXPECT_EQ(g_segments.size(), 3u);
}

}  // namespace
