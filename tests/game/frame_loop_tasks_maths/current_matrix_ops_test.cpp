// Current-matrix operations: register and memory contracts through the game
// harness, bit-exact results against the same SSE and x87 sequences run on the
// host CPU, and the singular cases of the general inverse.
#include "game/frame_loop_tasks_maths/current_matrix_ops.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

#include "game/frame_loop_tasks_maths/base_matrix.h"
#include "game/registration.h"
#include "game/frame_loop_tasks_maths/current_matrix.h"
#include "game/frame_loop_tasks_maths/euler_rotations.h"
#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/frame_loop_tasks_maths/matrix_utilities.h"
#include "game/frame_loop_tasks_maths/rotation_scratch_matrix.h"
#include "game/frame_loop_tasks_maths/scratch_matrix.h"
#include "guest/memory.h"
#include "guest/sse.h"
#include "maths_x87_reference.h"
#include "support/fake_recorder.h"
#include "support/game_harness.h"
#include "support/maths_constants.h"
#include "test_matrix.h"

namespace {

using namespace game::frame_loop_tasks_maths;
using namespace testing_support;
using namespace maths_test;
namespace ref = maths_reference;
namespace sse = guest::sse;

constexpr uint32_t kM = 0x200000;     // an argument matrix
constexpr uint32_t kM2 = 0x200040;    // a second one
constexpr uint32_t kOut = 0x200100;   // an output matrix or vector
constexpr uint32_t kVec = 0x200200;   // a vector argument
constexpr uint32_t kArray = 0x200300; // point arrays
constexpr uint32_t kCopy = 0x200800;  // oracle workspace

Mat random_matrix(uint64_t seed) { return maths_test::random_matrix(seed, 12345); }

// A matrix with the special values: -0, a denormal, NaN, infinity, a huge value.
Mat special_matrix() {
    Mat m = random_matrix(99);
    m.m[1] = -0.0f;
    m.m[4] = 1e-40f;
    m.m[6] = kOtherNaN;
    m.m[9] = -kInf;
    m.m[14] = 3e38f;
    return m;
}

void expect_xmm_row(const guest::Xmm& x, const float* row, const char* what) {
    for (int i = 0; i < 4; i++) EXPECT_EQ(x.u[i], bits(row[i])) << what << " lane " << i;
}

// XMM0..XMMn.
const std::initializer_list<Reg> kXmm0to3 = {Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3};
const std::initializer_list<Reg> kXmm0to4 = {Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4};
const std::initializer_list<Reg> kXmm0to5 = {Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4, Reg::XMM5};
const std::initializer_list<Reg> kXmm0to6 = {Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3,
                                             Reg::XMM4, Reg::XMM5, Reg::XMM6};
const std::initializer_list<Reg> kXmm0to7 = {Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3,
                                             Reg::XMM4, Reg::XMM5, Reg::XMM6, Reg::XMM7};

class CurrentMatrixOps : public ::testing::Test {
protected:
    void SetUp() override {
        maths_test::plant_maths_constants();
        put_matrix(kCurrentMatrix, random_matrix(1));
        put_matrix(kBaseMatrix, random_matrix(2));
    }
    float radians_per_unit() const { return guest::ldf(kRadiansPerAngleUnitConstant); }

    GameHarness h;
};

// ---------------------------------------------------------------------------
// Loading and reading

TEST_F(CurrentMatrixOps, LoadAndGetCopyWholeMatrices) {
    const Mat m = random_matrix(10);
    const Mat base = get_matrix(kBaseMatrix);
    put_matrix(kM, m);

    GameCall load(LoadMatrix);
    load.stack_arg(kM).may_change({Reg::EAX, Reg::ECX}).may_change(kXmm0to3).may_write(kCurrentMatrix, 64);
    ASSERT_TRUE(load.run());
    expect_same_bits(m, get_matrix(kCurrentMatrix), "LoadMatrix");
    EXPECT_EQ(load.after().eax, kM);
    EXPECT_EQ(load.after().ecx, kCurrentMatrix);
    for (int r = 0; r < 4; r++) expect_xmm_row(load.after().xmm[r], &m.m[4 * r], "LoadMatrix XMM");

    GameCall get(GetCurrentMatrix);
    get.stack_arg(kOut).may_change({Reg::EAX, Reg::ECX}).may_change(kXmm0to3).may_write(kOut, 64);
    ASSERT_TRUE(get.run());
    expect_same_bits(m, get_matrix(kOut), "GetCurrentMatrix");
    EXPECT_EQ(get.after().eax, kCurrentMatrix);
    EXPECT_EQ(get.after().ecx, kOut);
    for (int r = 0; r < 4; r++) expect_xmm_row(get.after().xmm[r], &m.m[4 * r], "GetCurrentMatrix XMM");

    GameCall get_base(GetBaseMatrix);
    get_base.stack_arg(kOut).may_change({Reg::EAX, Reg::ECX}).may_change(kXmm0to3).may_write(kOut, 64);
    ASSERT_TRUE(get_base.run());
    expect_same_bits(base, get_matrix(kOut), "GetBaseMatrix");
    EXPECT_EQ(get_base.after().eax, kBaseMatrix);
    EXPECT_EQ(get_base.after().ecx, kOut);
    for (int r = 0; r < 4; r++) expect_xmm_row(get_base.after().xmm[r], &base.m[4 * r], "GetBaseMatrix XMM");

    GameCall load_base(LoadBaseMatrix);
    load_base.may_change({Reg::EAX, Reg::ECX}).may_change(kXmm0to3).may_write(kCurrentMatrix, 64);
    ASSERT_TRUE(load_base.run());
    expect_same_bits(base, get_matrix(kCurrentMatrix), "LoadBaseMatrix");
    EXPECT_EQ(load_base.after().eax, kBaseMatrix);
    EXPECT_EQ(load_base.after().ecx, kCurrentMatrix);
}

TEST_F(CurrentMatrixOps, LoadMatrixAtPositionReplacesTheTranslationAndMarksThePoint) {
    Mat m = random_matrix(11);
    m.at(3, 3) = 5.0f;  // row 3's w is M's, not the position's
    put_matrix(kM, m);
    for (float unit : {1.0f, 2.5f}) {
        plant_f32(kUnitConstant, unit);  // read from the game image at each call
        put_f32s(kVec, {7.0f, -8.0f, 9.5f, 123.0f});
        GameCall call(LoadMatrixAtPosition);
        call.reg(Reg::ECX, kM)
            .reg(Reg::EDX, kVec)
            .may_change({Reg::EAX})
            .may_change(kXmm0to3)
            .may_write(kCurrentMatrix, 64)
            .expect_written_f32(kVec + 12, {unit});  // the caller's P.w
        ASSERT_TRUE(call.run());
        Mat want = m;
        want.at(3, 0) = 7.0f;
        want.at(3, 1) = -8.0f;
        want.at(3, 2) = 9.5f;
        expect_same_bits(want, get_matrix(kCurrentMatrix), "LoadMatrixAtPosition");
        EXPECT_EQ(get_f32s(kVec, 4), (std::vector<float>{7.0f, -8.0f, 9.5f, unit}));
        EXPECT_EQ(call.after().eax, kM);
    }
}

// ---------------------------------------------------------------------------
// Rotations about the axes

// Rows p and q turned: P' = s Q + c P, Q' = c Q - s P.
const AxisRotation kRotations[] = {
    {"RotateX", RotateX, false, 1, 2},       {"RotateY", RotateY, false, 2, 0},
    {"RotateZ", RotateZ, false, 0, 1},       {"RotateXRad", RotateXRad, true, 1, 2},
    {"RotateYRad", RotateYRad, true, 2, 0},  {"RotateZRad", RotateZRad, true, 0, 1},
};

Mat reference_rotation(Mat m, int p, int q, ref::SinCos sc) {
    const __m128 vc = _mm_set1_ps(sc.cos), vs = _mm_set1_ps(sc.sin);
    const __m128 P = _mm_loadu_ps(&m.m[4 * p]), Q = _mm_loadu_ps(&m.m[4 * q]);
    float np[4], nq[4];
    _mm_storeu_ps(np, sse::addps(sse::mulps(vs, Q), sse::mulps(vc, P)));
    _mm_storeu_ps(nq, sse::subps(sse::mulps(vc, Q), sse::mulps(vs, P)));
    for (int i = 0; i < 3; i++) {
        m.at(p, i) = np[i];
        m.at(q, i) = nq[i];
    }
    return m;
}

GameCall& rotation_contract(GameCall& call) {
    return call.may_change(kXmm0to7).may_write(kCurrentMatrix, 64).may_write_arg(1).x87_depth(2);
}

// Every angle on a matrix with special values, and on one whose two turned
// rows hold NaNs of different payloads (with a finite angle each sum and, with
// a NaN angle, each product meets two different NaNs: the operand order shows).
TEST_F(CurrentMatrixOps, AxisRotationsMatchTheX87AndSse) {
    uint64_t seed = 20;
    for (const AxisRotation& r : kRotations) {
        for (uint16_t cw : kControlWords) {
            const size_t count = r.radians ? std::size(kRadianAngles) : std::size(kUnitAngles);
            for (size_t n = 0; n < count; n++) {
                for (bool nan_rows : {false, true}) {
                    SCOPED_TRACE(testing::Message() << r.name << " angle #" << n << " cw 0x" << std::hex << cw
                                                    << (nan_rows ? " NaN rows" : ""));
                    const Mat plain = n % 3 == 0 ? special_matrix() : random_matrix(seed++);
                    const Mat m = nan_rows ? with_nan_rows(plain, r.p, r.q) : plain;
                    put_matrix(kCurrentMatrix, m);
                    GameCall call(r.fn);
                    const ref::SinCos sc = angle_argument(call, r.radians, n, cw);
                    call.fp_cw(cw).expect_written_arg(1, bits(sc.sin));  // the sine in the argument slot
                    ASSERT_TRUE(rotation_contract(call).run());
                    expect_same_bits(reference_rotation(m, r.p, r.q, sc), get_matrix(kCurrentMatrix), r.name);
                }
            }
        }
    }
}

// The sine and cosine of an integer angle are remembered per thread; a
// remembered angle must still follow the radians-per-unit constant and the
// precision control, and angles sharing a memo slot must not mix.
TEST_F(CurrentMatrixOps, RememberedAnglesFollowTheConstantAndPrecision) {
    struct Step {
        int32_t angle;
        uint32_t k_bits;
        uint16_t cw;
    };
    const uint32_t k = bits(radians_per_unit());
    const Step steps[] = {
        {0x1234, k, 0x007F},          {0x1234, k, 0x007F},       {0x1234, k, 0x027F},
        {0x1234, k + 1, 0x007F},      {0x1234, 0x3F800000, 0x007F},  // K = 1: the angle in radians
        {0x1234 + 0x10000, k, 0x007F}, {0x1234 - 0x10000, k, 0x027F}, {0x1234, k, 0x007F},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << std::hex << s.angle << " K " << s.k_bits << " cw " << s.cw);
        plant_u32(kRadiansPerAngleUnitConstant, s.k_bits);
        const Mat m = random_matrix(30);
        put_matrix(kCurrentMatrix, m);
        GameCall call(RotateZ);
        call.stack_arg(static_cast<uint32_t>(s.angle)).fp_cw(s.cw);
        ASSERT_TRUE(rotation_contract(call).run());
        const ref::SinCos sc = ref::units_sincos(s.angle, bits_f32(s.k_bits), s.cw);
        expect_same_bits(reference_rotation(m, 0, 1, sc), get_matrix(kCurrentMatrix), "RotateZ");
        EXPECT_EQ(bits(sc.sin), guest::ld32(call.arg_address(1)));
    }
}

TEST_F(CurrentMatrixOps, QuarterTurnAboutYKeepsColumn3AndRow3) {
    Mat m = identity();
    m.at(0, 3) = 2.0f;
    m.at(1, 3) = -3.0f;
    m.at(2, 3) = 4.0f;
    m.at(3, 0) = 5.0f;
    m.at(3, 3) = 0.5f;
    put_matrix(kCurrentMatrix, m);
    GameCall call(RotateY);
    call.stack_arg(0x4000).fp_cw(0x007F);
    ASSERT_TRUE(rotation_contract(call).run());
    const Mat got = get_matrix(kCurrentMatrix);
    const float want[16] = {0, 0, -1, 2, 0, 1, 0, -3, 1, 0, 0, 4, 5, 0, 0, 0.5f};
    for (int i = 0; i < 16; i++) EXPECT_NEAR(got.m[i], want[i], 1e-6f) << i;
    for (int i : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) EXPECT_EQ(bits(got.m[i]), bits(want[i])) << i;
}

// RotateAxis and RotateAxisRad hand the x87 sine and cosine of the angle to
// RotateMatrixAxisSinCos (a direct call), faked here: ECX = CurrentMatrix,
// EAX = the caller's axis, XMM1 lane 0 = sin, stack 1 = cos, which the callee
// releases; the sine also ends in the caller's stack 1 slot.
TEST_F(CurrentMatrixOps, RotateAxisHandsSineAndCosineToTheAxisRotation) {
    FakeRecorder fakes(library_rows(game::frame_loop_tasks_maths::register_functions));
    FakeFunction& axis_rotation = fakes.fake(kRotateMatrixAxisSinCosAddress, "RotateMatrixAxisSinCos")
                                      .args(1)
                                      .releases(4)
                                      .clobbers({Reg::EAX, Reg::ECX, Reg::EDX})
                                      .clobbers(kXmm0to7);
    for (bool radians : {false, true}) {
        for (uint16_t cw : kControlWords) {
            for (float a : {0.0f, 0.25f, -1.5f, 3.0f, kNaN}) {
                SCOPED_TRACE(testing::Message() << (radians ? "RotateAxisRad " : "RotateAxis ") << a << " cw 0x"
                                                << std::hex << cw);
                if (!radians && a != a) continue;
                const int32_t units = static_cast<int32_t>(a * 10000.0f);
                const ref::SinCos sc =
                    radians ? ref::radians_sincos(a, cw) : ref::units_sincos(units, radians_per_unit(), cw);
                axis_rotation.clear();
                GameCall call(radians ? RotateAxisRad : RotateAxis);
                if (radians)
                    call.stack_arg_f32(a);
                else
                    call.stack_arg(static_cast<uint32_t>(units));
                call.reg(Reg::EAX, kVec).fp_cw(cw).may_change({Reg::EAX, Reg::ECX, Reg::EDX});
                call.expect_written_arg(1, bits(sc.sin));
                ASSERT_TRUE(rotation_contract(call).run());
                ASSERT_EQ(axis_rotation.count(), 1u);
                const FakeCall& k = axis_rotation.call(0);
                EXPECT_EQ(k.reg(Reg::ECX), kCurrentMatrix);
                EXPECT_EQ(k.reg(Reg::EAX), kVec);
                EXPECT_EQ(k.entry.xmm[1].u[0], bits(sc.sin));
                EXPECT_EQ(k.arg(1), bits(sc.cos));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Translation and scaling

// ((x m0c + y m1c) + z m2c) + m3c into m3c, c = 0..2.
Mat reference_translate(Mat m, float x, float y, float z) {
    const __m128 r = sse::addps(
        sse::addps(sse::addps(sse::mulps(_mm_set1_ps(x), _mm_loadu_ps(&m.m[0])),
                              sse::mulps(_mm_set1_ps(y), _mm_loadu_ps(&m.m[4]))),
                   sse::mulps(_mm_set1_ps(z), _mm_loadu_ps(&m.m[8]))),
        _mm_loadu_ps(&m.m[12]));
    float v[4];
    _mm_storeu_ps(v, r);
    for (int i = 0; i < 3; i++) m.at(3, i) = v[i];
    return m;
}

// Vectors and matrices with special values, and every placement of NaNs in
// the vector and the rows (the operand order of each sum and product shows).
TEST_F(CurrentMatrixOps, TranslationsAndScalesMatchTheSseSteps) {
    std::vector<std::vector<float>> vectors = {{0.0f, -0.0f, 1e-40f}, {kNaN, 1.0f, 2.0f}, {3e38f, 3e38f, 1.0f}};
    for (uint64_t s = 0; s < 8; s++) {
        const Mat r = random_matrix(500 + s);
        vectors.push_back({r.m[0], r.m[5], r.m[10]});
    }
    std::vector<std::pair<Mat, std::vector<float>>> cases;
    uint64_t seed = 60;
    for (const auto& v : vectors)
        for (int kind = 0; kind < 2; kind++, seed++)
            cases.push_back({seed == 60 ? special_matrix() : random_matrix(seed), v});
    for (int n = 0; n < nan_placement_cases(3); n++) {
        float v[4];
        const Mat m = nan_placement(n, 3, v);
        cases.push_back({m, {v[0], v[1], v[2]}});
    }
    for (size_t n = 0; n < cases.size(); n++) {
        const std::vector<float>& v = cases[n].second;
        for (int kind = 0; kind < 2; kind++) {
            SCOPED_TRACE(testing::Message() << "case " << n << (kind == 0 ? " (registers)" : " (vector)"));
            Mat m = cases[n].first;
            m.at(3, 3) = 7.0f;  // the w lane of row 3 is never updated
            put_matrix(kCurrentMatrix, m);
            put_f32s(kVec, {v[0], v[1], v[2], 55.0f});
            GameCall call(kind == 0 ? Translate : TranslateVec);
            if (kind == 0)
                call.xmm_lane0(0, v[0]).xmm_lane0(1, v[1]).stack_arg_f32(v[2]);
            else
                call.reg(Reg::EAX, kVec);
            call.may_change(kXmm0to4).may_write(kCurrentMatrix, 64);
            ASSERT_TRUE(call.run());
            expect_same_bits(reference_translate(m, v[0], v[1], v[2]), get_matrix(kCurrentMatrix),
                             kind == 0 ? "Translate" : "TranslateVec");

            // AddTranslation: row 3 xyz += v, whatever the rotation.
            put_matrix(kCurrentMatrix, m);
            GameCall add(AddTranslation);
            add.reg(Reg::EAX, kVec).may_change({Reg::XMM0}).may_write(kCurrentMatrix, 64);
            ASSERT_TRUE(add.run());
            Mat want = m;
            for (int i = 0; i < 3; i++) want.at(3, i) = sse::addss(m.at(3, i), v[i]);
            expect_same_bits(want, get_matrix(kCurrentMatrix), "AddTranslation");

            // Scale / ScaleVec: the nine 3x3 elements only.
            put_matrix(kCurrentMatrix, m);
            GameCall scale(kind == 0 ? Scale : ScaleVec);
            if (kind == 0)
                scale.xmm_lane0(0, v[0]).stack_arg_f32(v[1]).stack_arg_f32(v[2]).may_change(kXmm0to3);
            else
                scale.reg(Reg::EAX, kVec).may_change({Reg::XMM0});
            scale.may_write(kCurrentMatrix, 64);
            ASSERT_TRUE(scale.run());
            want = m;
            for (int r = 0; r < 3; r++)
                for (int c = 0; c < 3; c++) want.at(r, c) = sse::mulss(m.at(r, c), v[r]);
            expect_same_bits(want, get_matrix(kCurrentMatrix), kind == 0 ? "Scale" : "ScaleVec");
        }
    }
}

// ---------------------------------------------------------------------------
// Products

// out = m1 x m2: row i = ((a0 b0 + a1 b1) + a2 b2) + a3 b3.
Mat reference_product(const Mat& a, const Mat& b) {
    Mat r;
    for (int i = 0; i < 4; i++) {
        __m128 acc = sse::mulps(_mm_set1_ps(a.at(i, 0)), _mm_loadu_ps(&b.m[0]));
        for (int k = 1; k < 4; k++) acc = sse::addps(acc, sse::mulps(_mm_set1_ps(a.at(i, k)), _mm_loadu_ps(&b.m[4 * k])));
        _mm_storeu_ps(&r.m[4 * i], acc);
    }
    return r;
}

GameCall multiply_call(uint32_t out, uint32_t m1, uint32_t m2) {
    GameCall call(MultiplyMatrix);
    call.stack_arg(out)
        .stack_arg(m1)
        .stack_arg(m2)
        .callee_pops(12)
        .may_change({Reg::EAX, Reg::ECX})
        .may_change(kXmm0to5)
        .may_write(out, 64);
    return call;
}

TEST_F(CurrentMatrixOps, MultiplyMatrixFormsEveryRowBeforeStoring) {
    std::vector<std::pair<Mat, Mat>> pairs = {{random_matrix(70), random_matrix(71)},
                                              {special_matrix(), random_matrix(72)},
                                              {random_matrix(73), special_matrix()},
                                              {identity(), random_matrix(74)}};
    // Every placement of NaNs in a row of m1 and the rows of m2: each row of
    // m1 is the coefficients of one placement, m2 the matrix of its lane
    // pattern (the operand order of each sum and product shows).
    for (int lanes = 0; lanes < 6; lanes++)
        for (int group = 0; group < 4; group++) {
            float unused[4];
            const Mat b = nan_placement(lanes, 4, unused);
            Mat a;
            for (int i = 0; i < 4; i++) nan_placement(6 * (4 * group + i) + lanes, 4, &a.m[4 * i]);
            pairs.push_back({a, b});
        }
    for (const auto& [a, b] : pairs) {
        const Mat want = reference_product(a, b);
        put_matrix(kM, a);
        put_matrix(kM2, b);
        GameCall separate = multiply_call(kOut, kM, kM2);
        ASSERT_TRUE(separate.run());
        expect_same_bits(want, get_matrix(kOut), "out separate");
        EXPECT_EQ(separate.after().eax, kOut);
        EXPECT_EQ(separate.after().ecx, kOut);

        GameCall into_m1 = multiply_call(kM, kM, kM2);  // out = m1
        ASSERT_TRUE(into_m1.run());
        expect_same_bits(want, get_matrix(kM), "out = m1");

        put_matrix(kM, a);
        GameCall into_m2 = multiply_call(kM2, kM, kM2);  // out = m2
        ASSERT_TRUE(into_m2.run());
        expect_same_bits(want, get_matrix(kM2), "out = m2");
    }
}

TEST_F(CurrentMatrixOps, MultCurrentMatrixPremultiplies) {
    const Mat m = random_matrix(80), cur = get_matrix(kCurrentMatrix);
    put_matrix(kM, m);
    GameCall call(MultCurrentMatrix);
    call.reg(Reg::EAX, kM).may_change({Reg::EAX, Reg::ECX}).may_change(kXmm0to5).may_write(kCurrentMatrix, 64);
    ASSERT_TRUE(call.run());
    expect_same_bits(reference_product(m, cur), get_matrix(kCurrentMatrix), "MultCurrentMatrix");
    EXPECT_EQ(call.after().eax, kCurrentMatrix);
    EXPECT_EQ(call.after().ecx, kCurrentMatrix);
}

// MultCurrentRotation is MultMatrix3x3 (a direct call, faked here) with
// A = M, B = CurrentMatrix and out = CurrentMatrix; it removes the argument
// and leaves EAX and EDX as the product left them, ECX = CurrentMatrix.
TEST_F(CurrentMatrixOps, MultCurrentRotationGoesThroughMultMatrix3x3) {
    FakeRecorder fakes(library_rows(game::frame_loop_tasks_maths::register_functions));
    FakeFunction& mult = fakes.fake(kMultMatrix3x3Address, "MultMatrix3x3")
                             .args(1)
                             .clobbers({Reg::ECX, Reg::XMM0, Reg::XMM1})
                             .sets(Reg::EAX, 0xEAAEEAAE)
                             .sets(Reg::EDX, 0xEDDEEDDE);
    put_matrix(kM, random_matrix(81));
    GameCall call(MultCurrentRotation);
    call.reg(Reg::EAX, kM).may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1});
    ASSERT_TRUE(call.run());
    ASSERT_EQ(mult.count(), 1u);
    EXPECT_EQ(mult.call(0).reg(Reg::EAX), kM);
    EXPECT_EQ(mult.call(0).reg(Reg::ECX), kCurrentMatrix);
    EXPECT_EQ(mult.call(0).arg(1), kCurrentMatrix);
    EXPECT_EQ(call.after().eax, 0xEAAEEAAEu);
    EXPECT_EQ(call.after().edx, 0xEDDEEDDEu);
    EXPECT_EQ(call.after().ecx, kCurrentMatrix);
}

// ---------------------------------------------------------------------------
// Rigid inverse

Mat rigid_matrix(float yaw, float pitch, float tx, float ty, float tz) {
    const float cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
    Mat m{};
    // Ry(yaw) x Rx(pitch) in row-vector layout.
    m.at(0, 0) = cy;
    m.at(0, 1) = 0;
    m.at(0, 2) = -sy;
    m.at(1, 0) = sy * sp;
    m.at(1, 1) = cp;
    m.at(1, 2) = cy * sp;
    m.at(2, 0) = sy * cp;
    m.at(2, 1) = -sp;
    m.at(2, 2) = cy * cp;
    m.at(3, 0) = tx;
    m.at(3, 1) = ty;
    m.at(3, 2) = tz;
    m.at(3, 3) = 1.0f;
    return m;
}

// V = 0 - t; m33 = unit; 3x3 transposed; row 3 xyz = (V.x row0 + V.y row1) + V.z row2.
Mat reference_rigid_inverse(Mat m) {
    const float vx = sse::subss(0.0f, m.at(3, 0)), vy = sse::subss(0.0f, m.at(3, 1)), vz = sse::subss(0.0f, m.at(3, 2));
    m.at(3, 3) = 1.0f;
    std::swap(m.at(0, 1), m.at(1, 0));
    std::swap(m.at(0, 2), m.at(2, 0));
    std::swap(m.at(1, 2), m.at(2, 1));
    const __m128 r = sse::addps(sse::addps(sse::mulps(_mm_set1_ps(vx), _mm_loadu_ps(&m.m[0])),
                                           sse::mulps(_mm_set1_ps(vy), _mm_loadu_ps(&m.m[4]))),
                                sse::mulps(_mm_set1_ps(vz), _mm_loadu_ps(&m.m[8])));
    float v[4];
    _mm_storeu_ps(v, r);
    for (int i = 0; i < 3; i++) m.at(3, i) = v[i];
    return m;
}

GameCall invert_current_call() {
    GameCall call(InvertCurrentMatrix);
    call.may_change({Reg::EAX, Reg::ECX}).may_change(kXmm0to3).may_write(kCurrentMatrix, 64);
    return call;
}

TEST_F(CurrentMatrixOps, InvertCurrentMatrixIsTheRigidInverse) {
    const Mat rigid = rigid_matrix(0.7f, -0.3f, 1.0f, 2.0f, 3.0f);
    Mat skew = random_matrix(90);
    skew.at(0, 3) = 1.5f;  // m03 stays; m33 still becomes the unit
    std::vector<Mat> table = {rigid, skew, special_matrix()};
    // Every placement of NaNs in the translation (the coefficients once
    // negated) and the transposed 3x3 (the rows they weight): the operand
    // order of each sum and product shows.
    for (int n = 0; n < nan_placement_cases(3); n++) {
        float t[4];
        const Mat p = nan_placement(n, 3, t);
        Mat m = random_matrix(91 + static_cast<uint64_t>(n));
        for (int r = 0; r < 3; r++) {
            for (int l = 0; l < 3; l++) m.at(l, r) = p.at(r, l);
            m.at(3, r) = t[r];
        }
        table.push_back(m);
    }
    for (const Mat& m : table) {
        put_matrix(kCurrentMatrix, m);
        GameCall call = invert_current_call();
        ASSERT_TRUE(call.run());
        expect_same_bits(reference_rigid_inverse(m), get_matrix(kCurrentMatrix), "InvertCurrentMatrix");
        EXPECT_EQ(call.after().eax, kCurrentMatrix + 48);
        EXPECT_EQ(call.after().ecx, kCurrentMatrix);
    }
    // Twice gives the rigid matrix back, within rounding.
    put_matrix(kCurrentMatrix, rigid);
    ASSERT_TRUE(invert_current_call().run());
    ASSERT_TRUE(invert_current_call().run());
    const Mat back = get_matrix(kCurrentMatrix);
    for (int i = 0; i < 16; i++) EXPECT_NEAR(back.m[i], rigid.m[i], 1e-6f) << i;
}

// ---------------------------------------------------------------------------
// General inverse

// An inverse computed independently of the elimination: the adjugate over the
// determinant (cofactor expansion) in long double. Exact for matrices of small
// dyadic numbers whose determinant is a power of two. False when det is 0.
bool adjugate_inverse(const Mat& m, long double inv[16]) {
    auto minor3 = [&](int skip_r, int skip_c) {
        long double a[3][3];
        for (int r = 0, i = 0; r < 4; r++) {
            if (r == skip_r) continue;
            for (int c = 0, j = 0; c < 4; c++) {
                if (c == skip_c) continue;
                a[i][j++] = m.at(r, c);
            }
            i++;
        }
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    long double cof[16], det = 0;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) cof[4 * r + c] = ((r + c) % 2 ? -1 : 1) * minor3(r, c);
    for (int c = 0; c < 4; c++) det += m.at(0, c) * cof[c];
    if (det == 0) return false;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) inv[4 * r + c] = cof[4 * c + r] / det;  // the transposed cofactors
    return true;
}

GameCall general_inverse_call(uint32_t m, bool writes_current = true) {
    GameCall call(GeneralInverse);
    call.stack_arg(m)
        .callee_pops(4)
        .may_change({Reg::EAX, Reg::ECX, Reg::EDX})
        .may_change(kXmm0to6)
        .may_write(kScratchMatrix, 64);
    if (writes_current) call.may_write(kCurrentMatrix, 64);
    return call;
}

// Matrices whose elimination is exact in single precision, so the result must
// be the exact inverse bit for bit (zeros +0: the pivots are positive). The
// routine works on A = M transposed.
// - A = P U: the rows of an upper triangular U (positive powers of two on the
//   diagonal) in another order. Each column has one candidate pivot row, which
//   the routine must find through its permutation; every multiplier is +0, so
//   ScratchMatrix ends holding M itself.
// - A = L U with dyadic multipliers and power-of-two pivots that win every
//   scaled pivot choice: ScratchMatrix ends holding the multipliers of L below
//   the diagonal and U on and above it.
struct ExactCase {
    const char* name;
    Mat m;
    Mat scratch;  // ScratchMatrix after the call, in its own layout (A[r][c] at 4 c + r)
};

Mat transposed(const Mat& a) {
    Mat t;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) t.at(c, r) = a.at(r, c);
    return t;
}

std::vector<ExactCase> exact_inverse_cases() {
    const float u[4][4] = {{4, 1, -2, 3}, {0, 2, 1, 0.5f}, {0, 0, 8, -1}, {0, 0, 0, 0.5f}};
    std::vector<ExactCase> cases;
    for (const auto& order : {std::array<int, 4>{0, 1, 2, 3}, std::array<int, 4>{2, 0, 3, 1},
                              std::array<int, 4>{3, 2, 1, 0}, std::array<int, 4>{1, 3, 0, 2}}) {
        Mat a{};  // row i of A is row order[i] of U
        for (int i = 0; i < 4; i++)
            for (int c = 0; c < 4; c++) a.at(i, c) = u[order[i]][c];
        cases.push_back({"P U", transposed(a), transposed(a)});  // ScratchMatrix: A at 4 c + r, that is M
    }
    // L U: L unit lower triangular, U with power-of-two pivots. The scaled
    // scores (|value| / the largest magnitude of the row of A), worked out by
    // hand: column 0: 1, 0.8, 0.57, 1 (the first of equal scores wins);
    // column 1: 0.8, 0.57, 0.5; column 2: 0.57, 0.125. The diagonal row wins
    // each time.
    const float l[4][4] = {{1, 0, 0, 0}, {0.5f, 1, 0, 0}, {-0.25f, 0.5f, 1, 0}, {0.5f, -0.5f, 0.25f, 1}};
    const float v[4][4] = {{8, 2, -4, 1}, {0, 4, 1, -2}, {0, 0, 2, 1}, {0, 0, 0, 1}};
    Mat a{}, lu{};
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) {
            float sum = 0;
            for (int k = 0; k < 4; k++) sum += l[r][k] * v[k][c];
            a.at(r, c) = sum;
            lu.at(r, c) = c < r ? l[r][c] : v[r][c];
        }
    cases.push_back({"L U", transposed(a), transposed(lu)});
    return cases;
}

TEST_F(CurrentMatrixOps, GeneralInverseIsExactWhereTheArithmeticIs) {
    for (const ExactCase& k : exact_inverse_cases()) {
        SCOPED_TRACE(k.name);
        long double inv[16];
        ASSERT_TRUE(adjugate_inverse(k.m, inv));
        Mat want;
        for (int i = 0; i < 16; i++) {
            want.m[i] = inv[i] == 0 ? 0.0f : static_cast<float>(inv[i]);
            ASSERT_EQ(static_cast<long double>(want.m[i]), inv[i]) << "test data: the inverse is not exact in f32";
        }
        put_matrix(kM, k.m);
        ASSERT_TRUE(general_inverse_call(kM).run());
        expect_same_bits(want, get_matrix(kCurrentMatrix), "GeneralInverse");
        expect_same_bits(k.scratch, get_matrix(kScratchMatrix), "ScratchMatrix");
    }
}

// Ordinary matrices: the inverse agrees with the adjugate's and M x M^-1 is
// the identity, within rounding.
TEST_F(CurrentMatrixOps, GeneralInverseInvertsOrdinaryMatrices) {
    std::vector<Mat> table;
    for (uint64_t s = 100; s < 140; s++) table.push_back(random_matrix(s));
    table.push_back(rigid_matrix(1.1f, 0.4f, -3.0f, 0.5f, 8.0f));
    Mat projection{};  // a perspective-like matrix with zeros on the way
    projection.at(0, 0) = 1.3f;
    projection.at(1, 1) = 1.7f;
    projection.at(2, 2) = 1.001f;
    projection.at(2, 3) = 1.0f;
    projection.at(3, 2) = -0.1f;
    table.push_back(projection);

    for (size_t n = 0; n < table.size(); n++) {
        SCOPED_TRACE(testing::Message() << "matrix " << n);
        const Mat& m = table[n];
        long double want[16];
        ASSERT_TRUE(adjugate_inverse(m, want));
        long double biggest = 0;
        for (long double v : want) biggest = std::max(biggest, std::fabs(v));
        put_matrix(kM, m);
        ASSERT_TRUE(general_inverse_call(kM).run());
        const Mat inv = get_matrix(kCurrentMatrix);
        for (int i = 0; i < 16; i++) EXPECT_NEAR(inv.m[i], want[i], 1e-4 * biggest) << "element " << i;
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++) {
                double s = 0;
                for (int k = 0; k < 4; k++) s += double(m.at(r, k)) * inv.at(k, c);
                EXPECT_NEAR(s, r == c ? 1.0 : 0.0, 1e-3) << r << "," << c;
            }
    }
    // A nearly singular one and one with infinities and NaNs: the contract
    // holds whatever the values.
    Mat near_singular = random_matrix(141);  // column 3 = column 0 + a little
    for (int r = 0; r < 4; r++) near_singular.at(r, 3) = near_singular.at(r, 0) * (1.0f + 1e-6f * (r + 1));
    for (const Mat& m : {near_singular, special_matrix()}) {
        put_matrix(kM, m);
        ASSERT_TRUE(general_inverse_call(kM).run());
    }
}

// Operand order in the elimination and the substitutions, worked out by hand.
// With a NaN starting score no row ever beats it, so the pivots stay on the
// diagonal (the routine reads that score from the game image). A = M
// transposed:
//   row 0 = (1, z, 0, 0), row 1 = (p, 1, 0, 0), row 2 = (0, q, 1, 0),
//   row 3 = (0, 0, 0, 1), with p, q, z NaNs of different payloads.
// Column 0 (pivot 1): row 1's multiplier is p and the row becomes all p (the
// product p z is p); row 3 gets 0 - 0 z = z in column 1. Column 1 (pivot p):
// row 2's multiplier is q p = q and the row becomes q; row 3's is z p = z and
// the row becomes z. Column 2 (pivot q): row 3's multiplier is z q = z. So
// ScratchMatrix holds A = (1, z, 0, 0), (p, p, p, p), (0, q, q, q), (0, z, z, z).
// Forward, for every output row: y = (0 or 1, p, q (from q p), z (from z p)).
// Back: x3 = z, x2 = q, x1 = p, x0 = z (from z p). Each output row is
// (z, p, q, z); with any of these products' operands swapped another NaN
// comes out.
TEST_F(CurrentMatrixOps, GeneralInverseKeepsTheOperandOrderOfItsProducts) {
    const float p = tagged_nan(0x11), q = tagged_nan(0x22), z = tagged_nan(0x33);
    plant_f32(kNegativeUnitConstant, tagged_nan(0x44));
    const float a[4][4] = {{1, z, 0, 0}, {p, 1, 0, 0}, {0, q, 1, 0}, {0, 0, 0, 1}};
    const float a_after[4][4] = {{1, z, 0, 0}, {p, p, p, p}, {0, q, q, q}, {0, z, z, z}};
    Mat m, scratch, want;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) {
            m.at(c, r) = a[r][c];
            scratch.at(c, r) = a_after[r][c];  // A[r][c] at 4 c + r
        }
    for (int k = 0; k < 4; k++) {
        want.at(k, 0) = z;
        want.at(k, 1) = p;
        want.at(k, 2) = q;
        want.at(k, 3) = z;
    }
    put_matrix(kM, m);
    ASSERT_TRUE(general_inverse_call(kM).run());
    expect_same_bits(scratch, get_matrix(kScratchMatrix), "ScratchMatrix");
    expect_same_bits(want, get_matrix(kCurrentMatrix), "GeneralInverse");
}

TEST_F(CurrentMatrixOps, GeneralInversePivotsByScaledMagnitudeFirstRowWinning) {
    // A = M transposed; column 0 of A is row 0 of M. Row scores for column 0:
    // A row 0: |4| / 100 = 0.04; row 1: |2| / 2 = 1; row 2: |-3| / 3 = 1 (a tie,
    // the earlier row 1 wins); row 3: |1| / 5 = 0.2. A plain largest-magnitude
    // pivot would take row 0.
    const float a_rows[4][4] = {{4, 1, 0, 100}, {2, 1, 1, 0}, {-3, 0, 1, 1}, {1, 5, 2, 0}};
    Mat m;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) m.at(c, r) = a_rows[r][c];
    put_matrix(kM, m);
    ASSERT_TRUE(general_inverse_call(kM).run());
    const std::vector<float> scratch = get_f32s(kScratchMatrix, 16);
    // Column 0 of A after the elimination: the pivot row keeps its value, the
    // others hold their multipliers value / 2.
    EXPECT_EQ(scratch[1], 2.0f);   // pivot row 1 unchanged
    EXPECT_EQ(scratch[0], 2.0f);   // 4 / 2
    EXPECT_EQ(scratch[2], -1.5f);  // -3 / 2
    EXPECT_EQ(scratch[3], 0.5f);   // 1 / 2
    long double want[16];
    ASSERT_TRUE(adjugate_inverse(m, want));
    const Mat got = get_matrix(kCurrentMatrix);
    for (int i = 0; i < 16; i++) EXPECT_NEAR(got.m[i], want[i], 1e-5) << "element " << i;
}

TEST_F(CurrentMatrixOps, GeneralInverseOfSingularMatrices) {
    const Mat before = get_matrix(kCurrentMatrix);

    // A zero column of M (a zero row of A): nothing but ScratchMatrix is
    // written, CurrentMatrix is untouched. Also for -0 and for a NaN column.
    for (float z : {0.0f, -0.0f, kNaN}) {
        Mat m = random_matrix(150);
        for (int r = 0; r < 4; r++) m.at(r, 2) = z;
        put_matrix(kM, m);
        ASSERT_TRUE(general_inverse_call(kM, /*writes_current=*/false).run()) << z;
        expect_same_bits(before, get_matrix(kCurrentMatrix), "zero column");
    }

    // Two equal columns of small integers: the elimination meets an exact
    // zero pivot; CurrentMatrix keeps its 3x3 part and gets column 3 and row 3
    // of the identity.
    const float rows[4][4] = {{1, 2, 1, 3}, {4, 5, 4, 6}, {7, 8, 7, 1}, {2, 9, 2, 4}};
    Mat m;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) m.at(r, c) = rows[r][c];
    put_matrix(kM, m);
    ASSERT_TRUE(general_inverse_call(kM).run());
    Mat want = before;
    for (int i = 0; i < 3; i++) want.at(i, 3) = 0.0f, want.at(3, i) = 0.0f;
    want.at(3, 3) = 1.0f;
    expect_same_bits(want, get_matrix(kCurrentMatrix), "zero pivot");
}

// LoadInverseMatrix hands M to GeneralInverse (a direct call, faked here)
// when any element of rows 0..2 is non-zero (a NaN counts as non-zero), and
// calls nothing when all twelve are zero.
TEST_F(CurrentMatrixOps, LoadInverseMatrixGoesThroughGeneralInverse) {
    FakeRecorder fakes(library_rows(game::frame_loop_tasks_maths::register_functions));
    FakeFunction& general = fakes.fake(kGeneralInverseAddress, "GeneralInverse")
                                .args(1)
                                .releases(4)
                                .clobbers({Reg::EAX, Reg::ECX, Reg::EDX})
                                .clobbers(kXmm0to6);
    for (int element = 0; element < 13; element++) {
        for (float v : {1.0f, -0.0f, kNaN}) {
            Mat m{};
            m.at(3, 0) = 4.0f;
            m.at(3, 3) = 1.0f;
            if (element < 12) m.m[element] = v;  // element 12: rows 0..2 all zero
            const bool expected = element < 12 && !(v == 0.0f);
            for (uint32_t at : {kM, kCurrentMatrix}) {
                SCOPED_TRACE(testing::Message() << "element " << element << " value " << v << " at 0x" << std::hex
                                                << at);
                general.clear();
                put_matrix(at, m);
                GameCall call(LoadInverseMatrix);
                call.reg(Reg::ECX, at).may_change({Reg::EAX, Reg::ECX, Reg::EDX}).may_change(kXmm0to7);
                ASSERT_TRUE(call.run());
                ASSERT_EQ(general.count(), expected ? 1u : 0u);
                if (expected) {
                    EXPECT_EQ(general.call(0).arg(1), at);
                }
            }
        }
    }
}

TEST_F(CurrentMatrixOps, LoadInverseMatrix) {
    auto run = [](uint32_t m) {
        GameCall call(LoadInverseMatrix);
        call.reg(Reg::ECX, m)
            .may_change({Reg::EAX, Reg::ECX, Reg::EDX})
            .may_change(kXmm0to7)
            .may_write(kScratchMatrix, 64)
            .may_write(kCurrentMatrix, 64);
        return call.run();
    };
    put_matrix(kM, identity());
    ASSERT_TRUE(run(kM));
    expect_same_bits(identity(), get_matrix(kCurrentMatrix), "inverse of the identity");

    Mat t = identity();
    t.at(3, 0) = 1.0f;
    t.at(3, 1) = 2.0f;
    t.at(3, 2) = 3.0f;
    put_matrix(kM, t);
    ASSERT_TRUE(run(kM));
    Mat want = identity();
    want.at(3, 0) = -1.0f;
    want.at(3, 1) = -2.0f;
    want.at(3, 2) = -3.0f;
    const Mat got = get_matrix(kCurrentMatrix);
    for (int i = 0; i < 16; i++) EXPECT_EQ(got.m[i], want.m[i]) << i;

    // In place, M = CurrentMatrix: the same as from a copy of it.
    const Mat cur = random_matrix(160);
    put_matrix(kM, cur);
    ASSERT_TRUE(run(kM));
    const Mat from_copy = get_matrix(kCurrentMatrix);
    put_matrix(kCurrentMatrix, cur);
    ASSERT_TRUE(run(kCurrentMatrix));
    expect_same_bits(from_copy, get_matrix(kCurrentMatrix), "in place");

    // Rows 0..2 all zero: no inverse; CurrentMatrix stays as it was.
    Mat zero{};
    zero.at(3, 0) = 4.0f;
    zero.at(3, 3) = 1.0f;
    put_matrix(kM, zero);
    const Mat keep = get_matrix(kCurrentMatrix);
    GameCall call(LoadInverseMatrix);
    call.reg(Reg::ECX, kM).may_change({Reg::EAX, Reg::ECX, Reg::EDX}).may_change(kXmm0to7);
    ASSERT_TRUE(call.run());
    expect_same_bits(keep, get_matrix(kCurrentMatrix), "rows 0..2 zero");
}

// ---------------------------------------------------------------------------
// Transforming by CurrentMatrix

// ((row3 + x row0) + y row1) + z row2, four lanes.
void reference_point(const Mat& m, const float* p, float* out) {
    const __m128 r = sse::addps(sse::addps(sse::addps(_mm_loadu_ps(&m.m[12]),
                                                      sse::mulps(_mm_set1_ps(p[0]), _mm_loadu_ps(&m.m[0]))),
                                           sse::mulps(_mm_set1_ps(p[1]), _mm_loadu_ps(&m.m[4]))),
                                sse::mulps(_mm_set1_ps(p[2]), _mm_loadu_ps(&m.m[8])));
    _mm_storeu_ps(out, r);
}

// (x row0 + y row1) + z row2, xyz.
void reference_normal(const Mat& m, const float* d, float* out) {
    const __m128 r = sse::addps(sse::addps(sse::mulps(_mm_set1_ps(d[0]), _mm_loadu_ps(&m.m[0])),
                                           sse::mulps(_mm_set1_ps(d[1]), _mm_loadu_ps(&m.m[4]))),
                                sse::mulps(_mm_set1_ps(d[2]), _mm_loadu_ps(&m.m[8])));
    float v[4];
    _mm_storeu_ps(v, r);
    for (int i = 0; i < 3; i++) out[i] = v[i];
}

const float kPoints[][4] = {{1.5f, -2.0f, 0.25f, 7.0f}, {0.0f, -0.0f, 1e-40f, 0.0f}, {kNaN, 1.0f, -1.0f, 1.0f},
                            {3e38f, -3e38f, 2.0f, 1.0f}};

void expect_vector(const float* want, uint32_t at, int n, const char* what) {
    const std::vector<float> got = get_f32s(at, n);
    for (int i = 0; i < n; i++) EXPECT_EQ(bits(want[i]), bits(got[i])) << what << " lane " << i;
}

// The special points through a matrix with special values and an ordinary
// one, and every placement of NaNs in the point and the rows (the operand
// order of each sum and product shows).
TEST_F(CurrentMatrixOps, PointAndNormalTransforms) {
    std::vector<std::pair<Mat, std::vector<float>>> cases;
    std::vector<std::vector<float>> points;
    for (const auto& p : kPoints) points.emplace_back(p, p + 4);
    for (uint64_t s = 0; s < 8; s++) {
        const Mat r = random_matrix(600 + s);
        points.push_back({r.m[0], r.m[5], r.m[10], r.m[15]});
    }
    for (const Mat& m : {special_matrix(), random_matrix(610)})
        for (const auto& p : points) cases.push_back({m, p});
    for (int n = 0; n < nan_placement_cases(3); n++) {
        float p[4];
        const Mat m = nan_placement(n, 3, p);
        cases.push_back({m, std::vector<float>(p, p + 4)});
    }
    const float marker = -99.0f;
    for (size_t n = 0; n < cases.size(); n++) {
        SCOPED_TRACE(testing::Message() << "case " << n);
        const Mat& m = cases[n].first;
        put_matrix(kCurrentMatrix, m);
        const float* p = cases[n].second.data();
        float want[4];
        reference_point(m, p, want);
        put_f32s(kVec, p, 4);
        GameCall point(TransformPointCurrent);
        point.stack_arg(kOut).stack_arg(kVec).may_change({Reg::EAX, Reg::ECX, Reg::XMM1, Reg::XMM2, Reg::XMM3})
            .may_write(kOut, 16);
        ASSERT_TRUE(point.run());
        expect_vector(want, kOut, 4, "TransformPointCurrent");
        EXPECT_EQ(point.after().eax, kOut);
        EXPECT_EQ(point.after().ecx, kCurrentMatrix);

        GameCall in_place(TransformPointCurrentInPlace);
        in_place.stack_arg(kVec).may_change({Reg::EAX, Reg::ECX, Reg::XMM1, Reg::XMM2, Reg::XMM3}).may_write(kVec, 16);
        ASSERT_TRUE(in_place.run());
        expect_vector(want, kVec, 4, "TransformPointCurrentInPlace");
        EXPECT_EQ(in_place.after().eax, kVec);

        reference_normal(m, p, want);
        want[3] = marker;  // out.w is not written
        put_f32s(kVec, p, 4);
        put_f32s(kOut, {0, 0, 0, marker});
        GameCall normal(TransformNormalCurrent);
        normal.stack_arg(kOut).stack_arg(kVec).may_change({Reg::EAX, Reg::ECX, Reg::XMM1, Reg::XMM2, Reg::XMM3})
            .may_write(kOut, 12);
        ASSERT_TRUE(normal.run());
        expect_vector(want, kOut, 4, "TransformNormalCurrent");
        EXPECT_EQ(normal.after().eax, kOut);
        EXPECT_EQ(normal.after().ecx, kCurrentMatrix);

        want[3] = p[3];
        GameCall normal_in_place(TransformNormalCurrentInPlace);
        normal_in_place.stack_arg(kVec)
            .may_change({Reg::EAX, Reg::ECX, Reg::XMM1, Reg::XMM2, Reg::XMM3})
            .may_write(kVec, 12);
        ASSERT_TRUE(normal_in_place.run());
        expect_vector(want, kVec, 4, "TransformNormalCurrentInPlace");
        EXPECT_EQ(normal_in_place.after().eax, kVec);
    }
}

// The stack 1 slot is the routine's source pointer: it ends one element past
// the last one read.
TEST_F(CurrentMatrixOps, PointArrayTransform) {
    constexpr int kCount = 4;
    const uint32_t src = kArray, dst = kArray + 0x100;
    for (uint32_t round = 0; round < 9; round++) {
        // The special points through an ordinary matrix, then NaN-dense points
        // and matrices (the operand order shows).
        const Mat m = round == 0 ? random_matrix(170) : nan_dense_matrix(170 + round, 0x700 + round);
        const Mat points = round == 0 ? Mat{} : nan_dense_matrix(190 + round, 0x780 + round);
        const float* p = round == 0 ? &kPoints[0][0] : points.m;
        put_matrix(kCurrentMatrix, m);
        for (bool same : {false, true}) {
            SCOPED_TRACE(testing::Message() << "round " << round << (same ? " in place" : " separate"));
            const uint32_t out = same ? src : dst;
            put_f32s(src, p, 4 * kCount);
            GameCall call(TransformPointArrayCurrent);
            call.reg(Reg::EAX, kCount)
                .reg(Reg::EDX, out)
                .stack_arg(src)
                .callee_pops(4)
                .may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM1, Reg::XMM2, Reg::XMM3})
                .may_write(out, 16 * kCount)
                .expect_written_arg(1, src + 16 * kCount);
            ASSERT_TRUE(call.run());
            for (int i = 0; i < kCount; i++) {
                float want[4];
                reference_point(m, p + 4 * i, want);
                expect_vector(want, out + 16 * i, 4, same ? "in place" : "separate");
            }
            EXPECT_EQ(call.after().eax, out + 16 * (kCount - 1));
            EXPECT_EQ(call.after().ecx, src + 16 * (kCount - 1));
            EXPECT_EQ(call.after().edx, out + 16 * kCount);
        }
    }
    // n <= 0: nothing written, EAX, ECX and EDX unchanged.
    for (int32_t n : {0, -1, std::numeric_limits<int32_t>::min()}) {
        GameCall call(TransformPointArrayCurrent);
        call.reg(Reg::EAX, static_cast<uint32_t>(n)).reg(Reg::EDX, dst).stack_arg(src).callee_pops(4).may_change(
            {Reg::XMM1, Reg::XMM2, Reg::XMM3});
        ASSERT_TRUE(call.run()) << n;
    }
}

}  // namespace
