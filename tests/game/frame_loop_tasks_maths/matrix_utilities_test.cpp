// Matrix utilities, easing curves and path walking. Each operation runs
// through the game-function harness (register contract, stray writes) and
// its arithmetic is held against the real CPU: the reference sequences below
// are single SSE instructions in the game's operand order (the left operand is
// the destination, which decides the NaN a two-NaN operation returns), so the
// results must agree bit for bit, NaN payloads included.
#include "game/frame_loop_tasks_maths/matrix_utilities.h"

#include <gtest/gtest.h>

#include "game/registration.h"

#include <xmmintrin.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "game/frame_loop_tasks_maths/c_runtime.h"
#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/frame_loop_tasks_maths/scratch_matrix.h"
#include "game/unwritten.h"
#include "guest/dispatch.h"
#include "guest/sse.h"
#include "guest/translated.h"
#include "guest/x87_math.h"
#include "support/fake_recorder.h"
#include "support/game_harness.h"
#include "support/maths_constants.h"
#include "test_matrix.h"

namespace {

using namespace game::frame_loop_tasks_maths;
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


Words words_of(const maths_test::Mat& m) {
    Words w(16);
    std::memcpy(w.data(), m.m, 64);
    return w;
}

// Operand order: every placement of NaNs (each with a payload of its own) in
// the coefficients and the rows of a weighted row sum, as test_matrix.h
// describes. Case n: the matrix, and the k coefficients in coef.
Words placement(int n, int k, Words* coef) {
    float c[4];
    const Words m = words_of(maths_test::nan_placement(n, k, c));
    coef->assign(4, 0);
    std::memcpy(coef->data(), c, 16);
    return m;
}

Words float_words(std::initializer_list<float> f) {
    Words w;
    for (float x : f) w.push_back(fb(x));
    return w;
}

// --- test doubles ------------------------------------------------------------------

// The camera's cubic through four nodes {y0, y1, y2, y3, s1, s2, t}: the
// Lagrange sum term by term, a term whose denominator is 0 left out.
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

// The C runtime's arc cosine: atan2(sqrt((1 + x)(1 - x)), x) on the x87 top.
double acos_of(double x) { return guest::x87_fpatan(guest::x87_fsqrt((1.0 + x) * (1.0 - x)), x); }

// The segment callback's points: stack 1 the previous point, stack 2 the
// current one (reads 0 and 1 of the segment fake, four words each).
float prev_of(const FakeCall& k, int i) { return k.word_f32(0, static_cast<size_t>(i)); }
float cur_of(const FakeCall& k, int i) { return k.word_f32(1, static_cast<size_t>(i)); }

class MatrixUtilitiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        maths_test::plant_maths_constants();
        // The game image's jump tables: modes 1..4 in the order of the cases.
        put_u32s(kEaseLerpJumpTable,
                  {kEaseLerpCaseCube, kEaseLerpCaseSquare, kEaseLerpCaseCubeOut, kEaseLerpCaseSquareOut});
        put_u32s(kEaseLerpCountedJumpTable, {kEaseLerpCountedCaseCube, kEaseLerpCountedCaseSquare,
                                              kEaseLerpCountedCaseCubeOut, kEaseLerpCountedCaseSquareOut});
    }
    GameHarness h;
    FakeRecorder fakes{library_rows(game::frame_loop_tasks_maths::register_functions)};
    // Interpolate4Point: its seven inputs at EDX; the cubic's value in XMM0.
    FakeFunction& interpolate = fakes.fake(game::camera::kInterpolate4PointAddress, "Interpolate4Point")
                                    .reads_at(Reg::EDX, 0, 7)
                                    .clobbers_volatiles()
                                    .computes([](GuestContext& c, const FakeCall& k) {
                                        float n[7];
                                        for (size_t i = 0; i < 7; i++) n[i] = k.word_f32(0, i);
                                        c.xmm[0] = guest::Xmm{};
                                        c.xmm[0].f[0] = lagrange(n);
                                    });
    // The C runtime's arc cosine: ST(0) in, ST(0) out; EAX changes.
    FakeFunction& acos = fakes.fake(kacosAddress, "acos").sets(Reg::EAX, 0xAC05AC05).computes(
        [](GuestContext& c, const FakeCall& k) { guest::fst(c, 0) = acos_of(k.st(0)); });
    // A segment callback: the user word and both points (four words each).
    FakeFunction& segment = fakes.fake(kSegmentCallbackAddress, "SegmentCallback")
                                .args(3)
                                .reads_at_arg(1, 0, 4)
                                .reads_at_arg(2, 0, 4)
                                .clobbers_volatiles();
    // A jump-table entry that is no known case: what the jump hands over is in
    // the record; XMM0 = 42.
    FakeFunction& other_case = fakes.fake(kOtherCaseAddress, "OtherCase").sets_xmm(0, 42.0f);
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
    std::vector<std::pair<Words, Words>> inputs;
    for (int round = 0; round < 40; round++) inputs.push_back({random_matrix(rng), random_matrix(rng)});
    // Every placement of NaNs in a row of A and the rows of B: each row of A
    // holds the coefficients of one placement, B the matrix of its lanes.
    for (int lanes = 0; lanes < 6; lanes++)
        for (int group = 0; group < 3; group++) {
            Words unused, coef;
            const Words b = placement(lanes, 3, &unused);
            Words a = random_matrix(rng);
            for (int i = 0; i < 3; i++) {
                placement(6 * std::min(3 * group + i, 7) + lanes, 3, &coef);
                std::copy(coef.begin(), coef.begin() + 3, a.begin() + 4 * i);
            }
            inputs.push_back({a, b});
        }
    for (size_t round = 0; round < inputs.size(); round++) {
        for (Where where : {Separate, OutIsA, OutIsB}) {
            Words a = inputs[round].first, b = inputs[round].second, old_out = random_matrix(rng),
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
    const int placements = maths_test::nan_placement_cases(4);  // x, y, z and w
    for (int round = 0; round < 200 + placements; round++) {
        Words m, v;
        if (round < 200) {
            m = random_matrix(rng);
            v = {rng.element(), rng.element(), rng.element(), rng.element()};
        } else {
            m = placement(round - 200, 4, &v);
        }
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
    const int placements = maths_test::nan_placement_cases(3);
    for (int round = 0; round < 100 + placements; round++) {
        Words in = random_matrix(rng);
        if (round >= 100) {
            // Every placement of NaNs in the translation (V = 0 - t keeps a
            // NaN's payload) and the rows V weights: in's columns, with
            // column 3 as their w.
            Words t;
            const Words p = placement(round - 100, 3, &t);
            for (int r = 0; r < 3; r++) {
                for (int l = 0; l < 3; l++) in[4 * l + r] = p[4 * r + l];
                in[4 * r + 3] = p[4 * r + 3];
                in[12 + r] = t[r];
            }
        }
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
    plant_f32(kPiConstant, 3.0f);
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
        acos.clear();
        GameCall call(ClampedAcos);
        call.stack_arg_f32(k.x).x87_pushes(1).may_change({Reg::XMM0});
        if (k.x < 1.0f || k.x != k.x) call.may_change({Reg::XMM1});
        if (k.acos_calls) call.may_change({Reg::EAX});
        ASSERT_TRUE(call.run()) << k.x;
        EXPECT_EQ(acos.count(), static_cast<size_t>(k.acos_calls)) << k.x;
        if (std::isnan(k.want)) {
            EXPECT_TRUE(std::isnan(call.st(0)));
        } else {
            EXPECT_EQ(call.st(0), k.want) << k.x;
        }
        if (k.acos_calls && k.x == k.x) {
            EXPECT_EQ(acos.call(0).st(0), static_cast<double>(k.x));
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
// Ends a and b, among them two NaNs of different payloads (b - a then takes
// b's, and the sum with a meets two different NaNs).
std::vector<std::pair<float, float>> ab_table() {
    return {{10.0f, 20.0f}, {-1.5f, 0.75f}, {0.0f, -0.0f}, {1e30f, -1e30f}, {bf(0xFFC54321), 2.0f},
            {3.0f, bf(0x7FC00001)}, {bf(0x00000003), bf(0x80000005)}, {bf(0x7FC00011), bf(0x7FC00022)}};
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
    ASSERT_EQ(other_case.count(), 1u);
    EXPECT_EQ(other_case.call(0).reg(Reg::EAX), 2u);
    EXPECT_EQ(other_case.call(0).entry.xmm[0].f[0], 0.75f);
    // A jump: the case returns straight to EaseLerp's caller.
    EXPECT_EQ(other_case.call(0).return_address, guest::ld32(call.before().esp - 4));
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
    ASSERT_EQ(other_case.count(), 1u);
    EXPECT_EQ(other_case.call(0).reg(Reg::EAX), 2u);
    EXPECT_EQ(other_case.call(0).entry.xmm[0].f[0], 0.25f);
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

// StepEaseTimer hands the step to EaseLerpCounted with a direct call: faked
// here, it gets the mode in EAX, the record's {from, to} at ECX and the counter
// (clamped to the total) and the total as its two arguments, and its XMM0 lane
// 0 is the value stored.
TEST_F(MatrixUtilitiesTest, StepEaseTimerHandsTheStepToEaseLerpCounted) {
    FakeFunction& lerp = fakes.fake(kEaseLerpCountedAddress, "EaseLerpCounted")
                             .args(2)
                             .clobbers({Reg::EAX, Reg::XMM1, Reg::XMM2})
                             .sets_xmm(0, -6.5f);
    struct Case {
        int32_t counter, total;
        int32_t handed;
        uint32_t status;
    };
    for (const Case& k : {Case{0, 3, 0, kEaseStepRunning}, Case{3, 3, 3, kEaseStepLast}, Case{5, 3, 3, kEaseStepPast},
                          Case{-2, 4, -2, kEaseStepRunning}}) {
        SCOPED_TRACE(::testing::Message() << k.counter << "/" << k.total);
        lerp.clear();
        put_timer(3, k.counter, k.total, 1.0f, 2.0f);
        GameCall call = step_call();
        ASSERT_TRUE(call.run());
        ASSERT_EQ(lerp.count(), 1u);
        EXPECT_EQ(lerp.call(0).reg(Reg::EAX), 3u);
        EXPECT_EQ(lerp.call(0).reg(Reg::ECX), kRecord + kEaseTimerFrom);
        EXPECT_EQ(lerp.call(0).args, (Words{static_cast<uint32_t>(k.handed), static_cast<uint32_t>(k.total)}));
        EXPECT_EQ(guest::ldf(kFloatOut), -6.5f);
        EXPECT_EQ(call.after().eax, k.status);
        EXPECT_EQ(guest::lds32(kRecord + kEaseTimerCounter), k.handed + 1);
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
    ASSERT_EQ(interpolate.count(), 3u);
    for (uint32_t k = 0; k < 3; k++) {
        const float want_nodes[7] = {1.0f + k, 4.0f + k, 7.0f + k, 10.0f + k, 0.25f, 0.75f, 0.5f};
        for (int i = 0; i < 7; i++) EXPECT_EQ(interpolate.call(k).words[0][i], fb(want_nodes[i])) << k << " " << i;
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
void check_segments(const FakeFunction& segment, const GameCall& call, uint32_t user) {
    for (const FakeCall& k : segment.calls()) {
        EXPECT_EQ(k.reg(Reg::ECX), k.arg(2));
        EXPECT_EQ(k.reg(Reg::EDX), k.arg(1));
        EXPECT_EQ(k.arg(3), user);
        EXPECT_EQ(k.arg(1) % 16, 0u);
        EXPECT_EQ(k.arg(2) % 16, 0u);
        EXPECT_LT(k.entry.esp, call.before().esp);
    }
}

TEST_F(MatrixUtilitiesTest, WalkPathLineCallsBackOncePerSegment) {
    put_path({0, 0, 0, 0}, {}, {}, {4, 0, 0, 0}, 0, 0, 4, kSegmentCallbackAddress, 0xC0FFEE);
    GameCall call = walk_call(WalkPathLine);
    ASSERT_TRUE(call.run());
    ASSERT_EQ(segment.count(), 4u);
    check_segments(segment, call, 0xC0FFEE);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(prev_of(segment.call(i), 0), static_cast<float>(i)) << i;
        EXPECT_EQ(cur_of(segment.call(i), 0), static_cast<float>(i + 1)) << i;
        EXPECT_EQ(cur_of(segment.call(i), 1), 0.0f);
        EXPECT_EQ(cur_of(segment.call(i), 2), 0.0f);
    }
    EXPECT_EQ(guest::ldf(kRecord + kPathCurveT), 0.75f);  // the last t written
}

TEST_F(MatrixUtilitiesTest, WalkPathLineWithNoSegmentsDrawsOneAndStoresOne) {
    put_path({0, 0, 0, 0}, {}, {}, {4, 0, 0, 0}, 0, 0, 0, kSegmentCallbackAddress, 7);
    GameCall call = walk_call(WalkPathLine);
    ASSERT_TRUE(call.run());
    ASSERT_EQ(segment.count(), 1u);
    EXPECT_EQ(prev_of(segment.call(0), 0), 0.0f);
    EXPECT_EQ(cur_of(segment.call(0), 0), 4.0f);
    EXPECT_EQ(guest::lds32(kRecord + kPathCurveSegments), 1);
}

TEST_F(MatrixUtilitiesTest, WalkersWithoutACallbackDoNothing) {
    for (guest::GuestFn fn : {WalkPathLine, WalkPathCurve}) {
        put_path({0, 0, 0, 0}, {1, 1, 1, 0}, {2, 2, 2, 0}, {4, 0, 0, 0}, 0.3f, 0.6f, 0, 0, 7);
        GameCall call(fn);
        call.reg(Reg::ESI, kRecord);  // no register, no byte may change
        ASSERT_TRUE(call.run());
        EXPECT_EQ(segment.count(), 0u);
        EXPECT_EQ(interpolate.count(), 0u);
    }
}

TEST_F(MatrixUtilitiesTest, WalkPathLinePointsMatchTheCpu) {
    // cur = P0 + t D per coordinate, D = P3 - P0 formed once, t = i / N. The
    // other lines have NaNs of different payloads in P0 and P3 (D takes P3's,
    // and the sum with P0 meets two different NaNs).
    const float lines[3][2][3] = {{{0.1f, -3.7f, bf(0x00000005)}, {7.3f, 1e-3f, -2.9f}},
                                  {{bf(0x7FC00031), 2.0f, bf(0x7FC00033)}, {bf(0x7FC00041), bf(0x7FC00042), 5.0f}},
                                  {{bf(0x7FC00051), bf(0x7FC00052), bf(0x7FC00053)},
                                   {bf(0x7FC00061), bf(0x7FC00062), bf(0x7FC00063)}}};
    for (const auto& line : lines) {
        const float* p0 = line[0];
        const float* p3 = line[1];
        segment.clear();
        put_path({p0[0], p0[1], p0[2], 0}, {}, {}, {p3[0], p3[1], p3[2], 0}, 0, 0, 7, kSegmentCallbackAddress, 0);
        GameCall call = walk_call(WalkPathLine);
        ASSERT_TRUE(call.run());
        ASSERT_EQ(segment.count(), 7u);
        for (size_t i = 1; i < 7; i++) {
            const float t = divss(cvtsi2ss(static_cast<int32_t>(i)), cvtsi2ss(7));
            for (int k = 0; k < 3; k++) {
                const float want = addss(p0[k], mulss(t, subss(p3[k], p0[k])));
                EXPECT_EQ(fb(cur_of(segment.call(i - 1), k)), fb(want)) << i << " " << k;
                EXPECT_EQ(fb(prev_of(segment.call(i), k)), fb(want)) << i << " " << k;
            }
        }
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(fb(prev_of(segment.call(0), k)), fb(p0[k]));
            EXPECT_EQ(fb(cur_of(segment.call(6), k)), fb(p3[k]));
        }
    }
}

TEST_F(MatrixUtilitiesTest, WalkPathCurveThroughPointsOnALineFollowsTheLine) {
    put_path({0, 0, 0, 0}, {1, 2, 3, 0}, {2, 4, 6, 0}, {3, 6, 9, 0}, 1.0f / 3.0f, 2.0f / 3.0f, 5,
             kSegmentCallbackAddress, 0x55);
    GameCall call = walk_call(WalkPathCurve);
    ASSERT_TRUE(call.run());
    ASSERT_EQ(segment.count(), 5u);
    ASSERT_EQ(interpolate.count(), 12u);  // three coordinates for each inner point
    check_segments(segment, call, 0x55);
    const std::vector<FakeCall> curve = segment.calls();

    segment.clear();
    put_path({0, 0, 0, 0}, {}, {}, {3, 6, 9, 0}, 0, 0, 5, kSegmentCallbackAddress, 0x55);
    GameCall line = walk_call(WalkPathLine);
    ASSERT_TRUE(line.run());
    ASSERT_EQ(segment.count(), 5u);
    for (size_t i = 0; i < 5; i++)
        for (int k = 0; k < 3; k++) {
            EXPECT_NEAR(prev_of(curve[i], k), prev_of(segment.call(i), k), 1e-5) << i << " " << k;
            EXPECT_NEAR(cur_of(curve[i], k), cur_of(segment.call(i), k), 1e-5) << i << " " << k;
        }
    // The last segment ends exactly at P3.
    EXPECT_EQ(cur_of(curve[4], 0), 3.0f);
    EXPECT_EQ(cur_of(curve[4], 1), 6.0f);
    EXPECT_EQ(cur_of(curve[4], 2), 9.0f);
}

TEST_F(MatrixUtilitiesTest, WalkPathCurveWithOneOrNegativeSegmentsGoesStraightToTheEnd) {
    for (int32_t n : {1, -5}) {
        segment.clear();
        put_path({1, 1, 1, 0}, {5, 5, 5, 0}, {6, 6, 6, 0}, {2, 3, 4, 0}, 0.3f, 0.6f, n, kSegmentCallbackAddress, 0);
        GameCall call = walk_call(WalkPathCurve);
        ASSERT_TRUE(call.run());
        ASSERT_EQ(segment.count(), 1u) << n;
        EXPECT_EQ(interpolate.count(), 0u);
        EXPECT_EQ(prev_of(segment.call(0), 0), 1.0f);
        EXPECT_EQ(cur_of(segment.call(0), 2), 4.0f);
        EXPECT_EQ(guest::lds32(kRecord + kPathCurveSegments), n);
    }
}

// WalkPathCurve evaluates each inner point with a direct call of
// EvaluatePathCurve: faked here, the walker hands it the record in EAX with t
// stored, and takes the point it leaves at +64.
TEST_F(MatrixUtilitiesTest, WalkPathCurveTakesEachInnerPointFromEvaluatePathCurve) {
    FakeFunction& evaluate = fakes.fake(kEvaluatePathCurveAddress, "EvaluatePathCurve")
                                 .reads(kRecord + kPathCurveT, 1)
                                 .clobbers_volatiles()
                                 .computes([](GuestContext&, const FakeCall& k) {
                                     const float t = k.word_f32(0, 0);
                                     put_f32s(kRecord + kPathCurvePoint, {100 * t, -t, t + 5});
                                 });
    put_path({1, 2, 3, 0}, {}, {}, {7, 8, 9, 0}, 0.25f, 0.5f, 4, kSegmentCallbackAddress, 0);
    GameCall call = walk_call(WalkPathCurve);
    ASSERT_TRUE(call.run());
    ASSERT_EQ(evaluate.count(), 3u);
    ASSERT_EQ(segment.count(), 4u);
    for (size_t i = 0; i < 3; i++) {
        const float t = divss(cvtsi2ss(static_cast<int32_t>(i + 1)), cvtsi2ss(4));
        EXPECT_EQ(evaluate.call(i).reg(Reg::EAX), kRecord);
        EXPECT_EQ(evaluate.call(i).word_f32(0, 0), t);
        const float want[3] = {100 * t, -t, t + 5};
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(cur_of(segment.call(i), k), want[k]) << i << " " << k;
            EXPECT_EQ(prev_of(segment.call(i + 1), k), want[k]) << i << " " << k;
        }
    }
    EXPECT_EQ(interpolate.count(), 0u);  // the fake stood in for the whole evaluation
    EXPECT_EQ(cur_of(segment.call(3), 2), 9.0f);
}

// A callback that changes the segment count: the walkers read N at every step.
TEST_F(MatrixUtilitiesTest, WalkersRereadTheSegmentCountAtEachStep) {
    constexpr uint32_t kGrowing = 0x600200;
    FakeFunction& growing = fakes.fake(kGrowing, "GrowingCallback").clobbers_volatiles();
    growing.computes([&growing](GuestContext&, const FakeCall&) {
        if (growing.count() == 1) guest::st32(kRecord + kPathCurveSegments, 3);
    });
    put_path({0, 0, 0, 0}, {}, {}, {4, 0, 0, 0}, 0, 0, 2, kGrowing, 0);
    GameCall call = walk_call(WalkPathLine);
    ASSERT_TRUE(call.run());
    EXPECT_EQ(growing.count(), 3u);
}

}  // namespace
