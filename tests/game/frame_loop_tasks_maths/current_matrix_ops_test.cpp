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
#include "game/frame_loop_tasks_maths/current_matrix.h"
#include "game/frame_loop_tasks_maths/euler_rotations.h"
#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/frame_loop_tasks_maths/matrix_utilities.h"
#include "game/frame_loop_tasks_maths/rotation_scratch_matrix.h"
#include "game/frame_loop_tasks_maths/scratch_matrix.h"
#include "guest/memory.h"
#include "guest/sse.h"
#include "maths_x87_reference.h"
#include "support/game_harness.h"
#include "test_matrix.h"

namespace {

using namespace game;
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
        plant_maths_constants();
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
            .may_write(kVec + 12, 4);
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

TEST_F(CurrentMatrixOps, AxisRotationsMatchTheX87AndSse) {
    uint64_t seed = 20;
    for (const AxisRotation& r : kRotations) {
        for (uint16_t cw : kControlWords) {
            const size_t count = r.radians ? std::size(kRadianAngles) : std::size(kUnitAngles);
            for (size_t n = 0; n < count; n++) {
                SCOPED_TRACE(testing::Message() << r.name << " angle #" << n << " cw 0x" << std::hex << cw);
                const Mat m = n % 3 == 0 ? special_matrix() : random_matrix(seed++);
                put_matrix(kCurrentMatrix, m);
                GameCall call(r.fn);
                const ref::SinCos sc = angle_argument(call, r.radians, n, cw);
                call.fp_cw(cw);
                ASSERT_TRUE(rotation_contract(call).run());
                expect_same_bits(reference_rotation(m, r.p, r.q, sc), get_matrix(kCurrentMatrix), r.name);
                EXPECT_EQ(bits(sc.sin), guest::ld32(call.arg_address(1))) << "sine in the argument slot";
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

// RotateAxis must be RotateMatrixAxisSinCos on CurrentMatrix with the x87 sine
// and cosine of the angle; the oracle runs that routine on a copy.
Mat oracle_axis(const Mat& m, uint32_t axis, ref::SinCos sc) {
    put_matrix(kCopy, m);
    GameCall call(RotateMatrixAxisSinCos);
    call.reg(Reg::ECX, kCopy)
        .reg(Reg::EAX, axis)
        .xmm_lane0(1, sc.sin)
        .stack_arg_f32(sc.cos)
        .callee_pops(4)
        .may_change({Reg::EAX, Reg::ECX, Reg::EDX})
        .may_change(kXmm0to7)
        .may_write(kCopy, 64)
        .may_write(kRotationScratchMatrix, 48)
        .may_write(kScratchMatrix, 64);
    EXPECT_TRUE(call.run());
    return get_matrix(kCopy);
}

TEST_F(CurrentMatrixOps, RotateAxisGoesThroughTheAxisRotation) {
    put_f32s(kVec, {0.6f, 0.0f, -0.8f, 77.0f});
    int n = 0;
    for (bool radians : {false, true}) {
        for (uint16_t cw : kControlWords) {
            for (float a : {0.0f, 0.25f, -1.5f, 3.0f}) {
                const int32_t units = static_cast<int32_t>(a * 10000.0f);
                const ref::SinCos sc =
                    radians ? ref::radians_sincos(a, cw) : ref::units_sincos(units, radians_per_unit(), cw);
                const Mat m = random_matrix(40 + n++);
                const Mat want = oracle_axis(m, kVec, sc);
                put_matrix(kCurrentMatrix, m);
                GameCall call(radians ? RotateAxisRad : RotateAxis);
                if (radians)
                    call.stack_arg_f32(a);
                else
                    call.stack_arg(static_cast<uint32_t>(units));
                call.reg(Reg::EAX, kVec)
                    .fp_cw(cw)
                    .may_change({Reg::EAX, Reg::ECX, Reg::EDX})
                    .may_write(kRotationScratchMatrix, 48)
                    .may_write(kScratchMatrix, 64);
                ASSERT_TRUE(rotation_contract(call).run());
                expect_same_bits(want, get_matrix(kCurrentMatrix), radians ? "RotateAxisRad" : "RotateAxis");
                EXPECT_EQ(bits(sc.sin), guest::ld32(call.arg_address(1)));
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

TEST_F(CurrentMatrixOps, TranslationsAndScalesMatchTheSseSteps) {
    std::vector<std::vector<float>> vectors = {{0.0f, -0.0f, 1e-40f}, {kNaN, 1.0f, 2.0f}, {3e38f, 3e38f, 1.0f}};
    for (uint64_t s = 0; s < 8; s++) {
        const Mat r = random_matrix(500 + s);
        vectors.push_back({r.m[0], r.m[5], r.m[10]});
    }
    uint64_t seed = 60;
    for (const auto& v : vectors) {
        for (int kind = 0; kind < 2; kind++) {
            Mat m = seed == 60 ? special_matrix() : random_matrix(seed);
            seed++;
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
    const std::pair<Mat, Mat> pairs[] = {{random_matrix(70), random_matrix(71)},
                                         {special_matrix(), random_matrix(72)},
                                         {random_matrix(73), special_matrix()},
                                         {identity(), random_matrix(74)}};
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

TEST_F(CurrentMatrixOps, MultCurrentRotationGoesThroughMultMatrix3x3) {
    const Mat m = random_matrix(81), cur = get_matrix(kCurrentMatrix);
    // Oracle: MultMatrix3x3 of M and a copy of CurrentMatrix into that copy.
    put_matrix(kM, m);
    put_matrix(kCopy, cur);
    GameCall oracle(MultMatrix3x3);
    oracle.reg(Reg::EAX, kM)
        .reg(Reg::ECX, kCopy)
        .stack_arg(kCopy)
        .may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1})
        .may_write(kCopy, 64)
        .may_write(kScratchMatrix, 64);
    ASSERT_TRUE(oracle.run());
    const Mat want = get_matrix(kCopy);
    for (int i : {3, 7, 11, 12, 13, 14, 15}) ASSERT_EQ(bits(want.m[i]), bits(cur.m[i]));

    GameCall call(MultCurrentRotation);
    call.reg(Reg::EAX, kM)
        .may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1})
        .may_write(kCurrentMatrix, 64)
        .may_write(kScratchMatrix, 64);
    ASSERT_TRUE(call.run());
    expect_same_bits(want, get_matrix(kCurrentMatrix), "MultCurrentRotation");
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
    for (const Mat& m : {rigid, skew, special_matrix()}) {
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

// The elimination as the game performs it, on host floats: A = M transposed,
// scaled partial pivoting through a permutation, then forward and back
// substitution per output row. Returns false where the game stops (zero
// column, zero pivot); *a gets the final working matrix.
bool reference_general_inverse(const Mat& m, Mat* inv, float a[16]) {
    for (int i = 0; i < 16; i++) a[i] = m.m[i];  // A[r][c] = a[4c + r]
    auto A = [&](int r, int c) -> float& { return a[4 * c + r]; };
    auto absf = [](float x) { return x > 0.0f ? x : sse::subss(0.0f, x); };
    int perm[4];
    float scale[4];
    for (int r = 0; r < 4; r++) {
        float big = 0.0f;
        for (int c = 0; c < 4; c++)
            if (absf(A(r, c)) > big) big = absf(A(r, c));
        if (big == 0.0f) return false;
        scale[r] = sse::divss(1.0f, big);
        perm[r] = r;
    }
    for (int r = 0; r < 3; r++) inv->at(r, 3) = 0.0f, inv->at(3, r) = 0.0f;
    inv->at(3, 3) = 1.0f;
    for (int j = 0; j < 4; j++) {
        float best = -1.0f;
        int p = j;
        for (int i = j; i < 4; i++) {
            float s = sse::mulss(absf(A(perm[i], j)), scale[perm[i]]);
            if (s > best) best = s, p = i;
        }
        std::swap(perm[j], perm[p]);
        if (A(perm[j], j) == 0.0f) return false;
        const float rec = sse::divss(1.0f, A(perm[j], j));
        for (int i = j + 1; i < 4; i++) {
            const float l = sse::mulss(A(perm[i], j), rec);
            A(perm[i], j) = l;
            for (int c = j + 1; c < 4; c++) A(perm[i], c) = sse::subss(A(perm[i], c), sse::mulss(l, A(perm[j], c)));
        }
    }
    for (int k = 0; k < 4; k++) {
        float y[4], x[4];
        for (int i = 0; i < 4; i++) {
            float v = perm[i] == k ? 1.0f : 0.0f;
            for (int n = 0; n < i; n++) v = sse::subss(v, sse::mulss(A(perm[i], n), y[n]));
            y[i] = v;
        }
        for (int i = 3; i >= 0; i--) {
            float v = y[i];
            for (int n = i + 1; n < 4; n++) v = sse::subss(v, sse::mulss(A(perm[i], n), x[n]));
            x[i] = sse::divss(v, A(perm[i], i));
        }
        for (int i = 0; i < 4; i++) inv->at(k, i) = x[i];
    }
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

TEST_F(CurrentMatrixOps, GeneralInverseInvertsAndMatchesTheEliminationBitForBit) {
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
    Mat near_singular = random_matrix(141);  // column 3 = column 0 + a little
    for (int r = 0; r < 4; r++) near_singular.at(r, 3) = near_singular.at(r, 0) * (1.0f + 1e-6f * (r + 1));
    table.push_back(near_singular);
    // Infinities and NaNs: scores of NaN never beat the start score, so the
    // diagonal row stays the pivot; the result is NaN but fully defined.
    table.push_back(special_matrix());

    for (size_t n = 0; n < table.size(); n++) {
        SCOPED_TRACE(testing::Message() << "matrix " << n);
        const Mat& m = table[n];
        Mat want = get_matrix(kCurrentMatrix);
        float want_a[16];
        ASSERT_TRUE(reference_general_inverse(m, &want, want_a));
        put_matrix(kM, m);
        GameCall call = general_inverse_call(kM);
        ASSERT_TRUE(call.run());
        const Mat inv = get_matrix(kCurrentMatrix);
        expect_same_bits(want, inv, "GeneralInverse");
        const std::vector<float> scratch = get_f32s(kScratchMatrix, 16);
        for (int i = 0; i < 16; i++) EXPECT_EQ(bits(want_a[i]), bits(scratch[i])) << "ScratchMatrix " << i;
        if (n >= table.size() - 2) continue;  // near-singular and special: no useful product check
        // M x M^-1 is the identity, within rounding.
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++) {
                double s = 0;
                for (int k = 0; k < 4; k++) s += double(m.at(r, k)) * inv.at(k, c);
                EXPECT_NEAR(s, r == c ? 1.0 : 0.0, 1e-3) << r << "," << c;
            }
    }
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
    Mat want = get_matrix(kCurrentMatrix);
    float want_a[16];
    ASSERT_TRUE(reference_general_inverse(m, &want, want_a));
    expect_same_bits(want, get_matrix(kCurrentMatrix), "pivoted inverse");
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

    // In place: M = CurrentMatrix.
    const Mat cur = random_matrix(160);
    put_matrix(kCurrentMatrix, cur);
    Mat in_place = cur;
    float a[16];
    ASSERT_TRUE(reference_general_inverse(cur, &in_place, a));
    ASSERT_TRUE(run(kCurrentMatrix));
    expect_same_bits(in_place, get_matrix(kCurrentMatrix), "in place");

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

TEST_F(CurrentMatrixOps, PointAndNormalTransforms) {
    std::vector<std::vector<float>> points;
    for (const auto& p : kPoints) points.emplace_back(p, p + 4);
    for (uint64_t s = 0; s < 8; s++) {
        const Mat r = random_matrix(600 + s);
        points.push_back({r.m[0], r.m[5], r.m[10], r.m[15]});
    }
    const float marker = -99.0f;
    for (size_t n = 0; n < 2 * points.size(); n++) {
        const Mat m = n < points.size() ? special_matrix() : random_matrix(610);
        put_matrix(kCurrentMatrix, m);
        const float* p = points[n % points.size()].data();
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

TEST_F(CurrentMatrixOps, PointArrayTransform) {
    const Mat m = random_matrix(170);
    put_matrix(kCurrentMatrix, m);
    constexpr int kCount = 4;
    const uint32_t src = kArray, dst = kArray + 0x100;
    for (bool same : {false, true}) {
        const uint32_t out = same ? src : dst;
        put_f32s(src, &kPoints[0][0], 4 * kCount);
        GameCall call(TransformPointArrayCurrent);
        call.reg(Reg::EAX, kCount)
            .reg(Reg::EDX, out)
            .stack_arg(src)
            .callee_pops(4)
            .may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM1, Reg::XMM2, Reg::XMM3})
            .may_write(out, 16 * kCount)
            .may_write_arg(1);
        ASSERT_TRUE(call.run());
        for (int i = 0; i < kCount; i++) {
            float want[4];
            reference_point(m, kPoints[i], want);
            expect_vector(want, out + 16 * i, 4, same ? "in place" : "separate");
        }
        EXPECT_EQ(call.after().eax, out + 16 * (kCount - 1));
        EXPECT_EQ(call.after().ecx, src + 16 * (kCount - 1));
        EXPECT_EQ(call.after().edx, out + 16 * kCount);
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
