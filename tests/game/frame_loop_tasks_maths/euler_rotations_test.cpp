// Euler decompositions and rotations of a given matrix: register and memory
// contracts through the game harness, and bit-exact results against the host
// CPU running the same x87 and SSE sequences.
#include "game/frame_loop_tasks_maths/euler_rotations.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "game/frame_loop_tasks_maths/current_matrix.h"
#include "game/registration.h"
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

constexpr uint32_t kM = 0x200000;     // the matrix operated on
constexpr uint32_t kOut = 0x200100;   // three results
constexpr uint32_t kAxis = 0x200200;  // a Vector4 axis
constexpr uint32_t kCopy = 0x200300;  // a second matrix for oracles

// 65536 / 2 pi as the f32 the game image holds.
const float kUnitsPerRadian = static_cast<float>(65536.0 / (2.0 * std::numbers::pi));
// A rotation Rx(x) Ry(y) Rz(z) (radians) with a translation and a non-trivial
// column 3, built in double and rounded to f32.
Mat euler_matrix(double x, double y, double z) {
    const double cx = std::cos(x), sx = std::sin(x), cy = std::cos(y), sy = std::sin(y);
    const double cz = std::cos(z), sz = std::sin(z);
    // Row-vector layouts: Rx rows (1,0,0),(0,cx,sx),(0,-sx,cx); Ry (cy,0,-sy),(0,1,0),(sy,0,cy);
    // Rz (cz,sz,0),(-sz,cz,0),(0,0,1).
    double rx[3][3] = {{1, 0, 0}, {0, cx, sx}, {0, -sx, cx}};
    double ry[3][3] = {{cy, 0, -sy}, {0, 1, 0}, {sy, 0, cy}};
    double rz[3][3] = {{cz, sz, 0}, {-sz, cz, 0}, {0, 0, 1}};
    double t[3][3] = {}, r[3][3] = {};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++) t[i][j] += rx[i][k] * ry[k][j];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++) r[i][j] += t[i][k] * rz[k][j];
    Mat m{};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) m.m[4 * i + j] = static_cast<float>(r[i][j]);
    m.m[12] = 5.0f;
    m.m[13] = -6.0f;
    m.m[14] = 7.0f;
    m.m[15] = 1.0f;
    return m;
}

Mat random_matrix(uint64_t seed) { return maths_test::random_matrix(seed, 1); }

// Matrices for the decompositions: rotations, and the edges of atan2, sqrt and
// the x87's wide exponent range.
std::vector<Mat> decomposition_table() {
    std::vector<Mat> t;
    t.push_back(identity());
    for (double x : {0.0, 0.3, -1.2, 2.9})
        for (double y : {0.0, 0.7, -1.4, 1.5707})
            for (double z : {0.0, -0.4, 2.2, 3.1}) t.push_back(euler_matrix(x, y, z));
    Mat zero{};
    t.push_back(zero);  // atan2(0, 0) everywhere
    Mat negzero{};
    for (float& v : negzero.m) v = -0.0f;
    t.push_back(negzero);
    Mat denormal = identity();
    denormal.m[1] = 1e-40f;
    denormal.m[2] = -3e-39f;
    denormal.m[6] = 2e-45f;
    denormal.m[4] = 1e-41f;
    t.push_back(denormal);
    Mat huge = identity();  // squares beyond the f32 range stay finite on the x87
    huge.m[6] = 3e30f;
    huge.m[10] = -2e35f;
    huge.m[4] = 1e38f;
    huge.m[5] = 3e38f;
    huge.m[2] = 1e20f;
    t.push_back(huge);
    Mat tiny = identity();  // squares below the f32 range
    tiny.m[6] = 1e-30f;
    tiny.m[10] = 1e-25f;
    tiny.m[4] = -1e-35f;
    tiny.m[5] = 1e-36f;
    t.push_back(tiny);
    Mat nan = euler_matrix(0.2, 0.3, 0.4);
    nan.m[6] = kNaN;
    nan.m[4] = kNaN;
    t.push_back(nan);
    Mat inf = euler_matrix(0.2, 0.3, 0.4);
    inf.m[10] = -kInf;
    inf.m[1] = kInf;
    inf.m[5] = kInf;
    t.push_back(inf);
    // General matrices: every rounding step shows in some of them.
    for (uint64_t seed = 1; seed <= 64; seed++) t.push_back(random_matrix(seed));
    return t;
}

class EulerRotations : public ::testing::Test {
protected:
    void SetUp() override {
        maths_test::plant_maths_constants();
    }
    float radians_per_unit() const { return guest::ldf(kRadiansPerAngleUnitConstant); }

    GameHarness h;
};

// ---------------------------------------------------------------------------
// Decompositions

GameCall angles_call(guest::GuestFn fn, uint32_t matrix, uint16_t cw) {
    GameCall call(fn);
    call.reg(Reg::EAX, matrix)
        .reg(Reg::EDI, kOut)
        .fp_cw(cw)
        .may_change({Reg::EAX, Reg::ECX, Reg::EDX})
        .may_write(kOut, 12)
        .x87_depth(3);
    return call;
}

TEST_F(EulerRotations, AngleDecompositionsMatchTheX87) {
    const std::vector<Mat> table = decomposition_table();
    for (uint16_t cw : kControlWords) {
        for (size_t n = 0; n < table.size(); n++) {
            SCOPED_TRACE(testing::Message() << "matrix " << n << ", control word 0x" << std::hex << cw);
            const Mat& m = table[n];
            put_matrix(kM, m);

            GameCall xyz = angles_call(MatrixToAnglesXYZ, kM, cw);
            ASSERT_TRUE(xyz.run());
            const ref::Angles want = ref::angles_xyz(m.m, kUnitsPerRadian, -kUnitsPerRadian, cw);
            std::vector<uint32_t> got = get_u32s(kOut, 3);
            for (int i = 0; i < 3; i++) EXPECT_EQ(static_cast<uint32_t>(want.v[i]), got[i]) << "XYZ angle " << i;
            EXPECT_EQ(xyz.after().eax, got[2]);

            GameCall yxz = angles_call(MatrixToAnglesYXZ, kM, cw);
            ASSERT_TRUE(yxz.run());
            const ref::Angles want2 = ref::angles_yxz(m.m, kUnitsPerRadian, -kUnitsPerRadian, cw);
            got = get_u32s(kOut, 3);
            for (int i = 0; i < 3; i++) EXPECT_EQ(static_cast<uint32_t>(want2.v[i]), got[i]) << "YXZ angle " << i;
            EXPECT_EQ(yxz.after().eax, got[2]);

            GameCall rad(MatrixToRadiansXYZ);
            rad.reg(Reg::EAX, kM).reg(Reg::ECX, kOut).fp_cw(cw).may_change({Reg::EAX}).may_write(kOut, 12).x87_depth(3);
            ASSERT_TRUE(rad.run());
            const ref::Radians want3 = ref::radians_xyz(m.m, cw);
            got = get_u32s(kOut, 3);
            for (int i = 0; i < 3; i++) EXPECT_EQ(bits(want3.v[i]), got[i]) << "radian " << i;
            EXPECT_EQ(rad.after().eax, kM);
        }
    }
}

TEST_F(EulerRotations, DecompositionsReadConstantsAndCurrentMatrix) {
    // Identity: all zero.
    put_matrix(kCurrentMatrix, identity());
    GameCall call = angles_call(MatrixToAnglesXYZ, 0, 0x007F);
    ASSERT_TRUE(call.run());
    EXPECT_EQ(get_u32s(kOut, 3), (std::vector<uint32_t>{0, 0, 0}));

    // EAX = 0 reads CurrentMatrix: RotateY by 0x2000 gives (0, 0x2000, 0) up to truncation.
    const double a = 0x2000 * static_cast<double>(radians_per_unit());
    put_matrix(kCurrentMatrix, euler_matrix(0, a, 0));
    put_matrix(kM, identity());
    GameCall y = angles_call(MatrixToAnglesXYZ, 0, 0x007F);
    ASSERT_TRUE(y.run());
    std::vector<uint32_t> got = get_u32s(kOut, 3);
    EXPECT_EQ(got[0], 0u);
    EXPECT_TRUE(got[1] == 0x2000 || got[1] == 0x1FFF) << got[1];
    EXPECT_EQ(got[2], 0u);

    GameCall rad(MatrixToRadiansXYZ);
    rad.reg(Reg::EAX, 0).reg(Reg::ECX, kOut).may_change({Reg::EAX}).may_write(kOut, 12).x87_depth(3);
    ASSERT_TRUE(rad.run());
    EXPECT_EQ(rad.after().eax, kCurrentMatrix);
    EXPECT_NEAR(bits_f32(get_u32s(kOut, 3)[1]), a, 1e-6);

    // The units-per-radian factors are read from the game image at each call.
    plant_f32(kAngleUnitsPerRadianConstant, 2.0f * kUnitsPerRadian);
    plant_f32(kNegativeAngleUnitsPerRadianConstant, -2.0f * kUnitsPerRadian);
    GameCall twice = angles_call(MatrixToAnglesXYZ, 0, 0x007F);
    ASSERT_TRUE(twice.run());
    got = get_u32s(kOut, 3);
    EXPECT_TRUE(got[1] == 0x4000 || got[1] == 0x3FFF) << got[1];
}

// ---------------------------------------------------------------------------
// Rotations about the axes

// Rows p and q turned: P' = c P + s Q, Q' = c Q - s P.
const AxisRotation kAxisRotations[] = {
    {"RotateMatrixX", RotateMatrixX, false, 1, 2},    {"RotateMatrixXRad", RotateMatrixXRad, true, 1, 2},
    {"RotateMatrixY", RotateMatrixY, false, 2, 0},    {"RotateMatrixYRad", RotateMatrixYRad, true, 2, 0},
    {"RotateMatrixZ", RotateMatrixZ, false, 0, 1},    {"RotateMatrixZRad", RotateMatrixZRad, true, 0, 1},
};

// The rows of the SSE step: P' = c P + s Q, Q' = c Q - s P, xyz only.
Mat reference_rotation(Mat m, int p, int q, ref::SinCos sc) {
    const __m128 vc = _mm_set1_ps(sc.cos), vs = _mm_set1_ps(sc.sin);
    const __m128 P = _mm_loadu_ps(&m.m[4 * p]), Q = _mm_loadu_ps(&m.m[4 * q]);
    float np[4], nq[4];
    _mm_storeu_ps(np, sse::addps(sse::mulps(vc, P), sse::mulps(vs, Q)));
    _mm_storeu_ps(nq, sse::subps(sse::mulps(vc, Q), sse::mulps(vs, P)));
    for (int i = 0; i < 3; i++) {
        m.m[4 * p + i] = np[i];
        m.m[4 * q + i] = nq[i];
    }
    return m;
}

// Every angle on a matrix with NaNs, and on one whose two turned rows hold
// NaNs of different payloads (with a finite angle each sum and, with a NaN
// angle, each product meets two different NaNs: the operand order shows).
TEST_F(EulerRotations, AxisRotationsMatchTheX87AndSse) {
    uint64_t seed = 1;
    for (const AxisRotation& r : kAxisRotations) {
        for (uint16_t cw : kControlWords) {
            const size_t count = r.radians ? std::size(kRadianAngles) : std::size(kUnitAngles);
            for (size_t n = 0; n < count; n++) {
                for (bool nan_rows : {false, true}) {
                    Mat m = random_matrix(seed++);
                    if (n % 3 == 0) m.m[4 * r.p + 1] = m.m[4 * r.q + 2] = kOtherNaN;
                    if (nan_rows) m = with_nan_rows(m, r.p, r.q);
                    put_matrix(kM, m);
                    GameCall call(r.fn);
                    const ref::SinCos sc = angle_argument(call, r.radians, n, cw);
                    SCOPED_TRACE(testing::Message() << r.name << " angle #" << n << " cw 0x" << std::hex << cw
                                                    << (nan_rows ? " NaN rows" : ""));
                    call.reg(Reg::EAX, kM)
                        .fp_cw(cw)
                        .may_change({Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4, Reg::XMM5, Reg::XMM6})
                        .may_write(kM, 64)
                        .expect_written_arg(1, bits(sc.sin))  // the sine in the argument slot
                        .x87_depth(2);
                    ASSERT_TRUE(call.run());
                    expect_same_bits(reference_rotation(m, r.p, r.q, sc), get_matrix(kM), r.name);
                }
            }
        }
    }
}

TEST_F(EulerRotations, QuarterTurnAboutXOnTheIdentity) {
    Mat m = identity();
    m.m[3] = 9.0f;  // column 3 and row 3 stay as they are
    m.m[7] = -8.0f;
    m.m[12] = 1.0f;
    m.m[13] = 2.0f;
    put_matrix(kM, m);
    GameCall call(RotateMatrixX);
    call.reg(Reg::EAX, kM)
        .stack_arg(0x4000)
        .fp_cw(0x007F)
        .may_change({Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4, Reg::XMM5, Reg::XMM6})
        .may_write(kM, 64)
        .may_write_arg(1)
        .x87_depth(2);
    ASSERT_TRUE(call.run());
    const Mat got = get_matrix(kM);
    const float want[16] = {1, 0, 0, 9, 0, 0, 1, -8, 0, -1, 0, 0, 1, 2, 0, 1};
    for (int i = 0; i < 16; i++) EXPECT_NEAR(got.m[i], want[i], 1e-6f) << i;
    for (int i : {0, 1, 2, 3, 7, 11, 12, 13, 14, 15}) EXPECT_EQ(bits(got.m[i]), bits(want[i])) << i;
}

// ---------------------------------------------------------------------------
// Rotation about an arbitrary axis

struct Axis {
    float x, y, z;
};

// R about the axis in the game's element order, as f32 steps: t = unit - c,
// row0 = (t x x + c, t x y + z s, t x z - y s), row1 = (t x y - z s, t y y + c,
// t y z + x s), row2 = (t x z + y s, t y z - x s, t z z + c), each product
// left to right.
Mat reference_axis_matrix(Axis a, float s, float c, float unit = 1.0f) {
    using sse::addss, sse::mulss, sse::subss;
    const float t = subss(unit, c);
    const float tx = mulss(t, a.x), ty = mulss(t, a.y), tz = mulss(t, a.z);
    const float xs = mulss(a.x, s), ys = mulss(a.y, s), zs = mulss(a.z, s);
    Mat r{};
    const float rows[3][3] = {{addss(mulss(tx, a.x), c), addss(mulss(tx, a.y), zs), subss(mulss(tx, a.z), ys)},
                              {subss(mulss(tx, a.y), zs), addss(mulss(ty, a.y), c), addss(mulss(ty, a.z), xs)},
                              {addss(mulss(tx, a.z), ys), subss(mulss(ty, a.z), xs), addss(mulss(tz, a.z), c)}};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) r.m[4 * i + j] = rows[i][j];
    return r;
}

GameCall& axis_sincos_contract(GameCall& call) {
    return call.callee_pops(4)
        .may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4,
                     Reg::XMM5, Reg::XMM6, Reg::XMM7})
        .may_write(kM, 64)
        .may_write(kRotationScratchMatrix, 48)
        .may_write(kScratchMatrix, 64);
}

// RotateMatrixAxisSinCos builds R in the scratch matrix (rows 0..2, a zero
// column 3, row 3 not written) and hands it to MultMatrix3x3 (a direct call,
// faked here) with A = R, B = M and out = M. The cases include NaNs of
// different payloads in the axis, the sine, the cosine and the unit, so that
// every product and sum of R meets two different NaNs somewhere (the operand
// order shows).
TEST_F(EulerRotations, AxisSinCosBuildsTheRotationAndHandsItToMultMatrix3x3) {
    FakeRecorder fakes(library_rows(game::frame_loop_tasks_maths::register_functions));
    FakeFunction& mult = fakes.fake(kMultMatrix3x3Address, "MultMatrix3x3")
                             .args(1)
                             .reads(kRotationScratchMatrix, 12)
                             .clobbers({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1});
    struct Case {
        Axis a;
        float s, c, unit;
    };
    std::vector<Case> cases;
    for (Axis a : {Axis{0, 1, 0}, Axis{1, 0, 0}, Axis{0.6f, 0.0f, 0.8f}, Axis{0.267261f, 0.534522f, -0.801784f},
                   Axis{0, 0, 0}})
        for (float theta : {0.0f, 0.3f, -1.9f, 3.14159f}) {
            const ref::SinCos sc = ref::radians_sincos(theta, 0x007F);
            cases.push_back({a, sc.sin, sc.cos, 1.0f});
        }
    const float n1 = tagged_nan(1), n2 = tagged_nan(2), n3 = tagged_nan(3), ns = tagged_nan(4),
                nc = tagged_nan(5), nu = tagged_nan(6);
    // Each subset of the axis's components a NaN, with each of the sine, the
    // cosine and the unit a NaN or not.
    for (int mask = 1; mask < 8; mask++) {
        const Axis a{mask & 1 ? n1 : 0.25f, mask & 2 ? n2 : -0.5f, mask & 4 ? n3 : 0.75f};
        for (int other = 0; other < 8; other++)
            cases.push_back({a, other & 1 ? ns : 0.6f, other & 2 ? nc : 0.8f, other & 4 ? nu : 1.0f});
    }
    uint64_t seed = 100;
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "axis (" << k.a.x << ", " << k.a.y << ", " << k.a.z << ") sin " << k.s
                                        << " cos " << k.c << " unit " << k.unit);
        mult.clear();
        plant_f32(kUnitConstant, k.unit);
        const Mat m = random_matrix(seed++);
        put_matrix(kM, m);
        fill_random(kRotationScratchMatrix, 64, seed);
        const std::vector<uint32_t> scratch_row3 = get_u32s(kRotationScratchMatrix + 48, 4);
        put_f32s(kAxis, {k.a.x, k.a.y, k.a.z, kNaN});  // the axis's w is not used

        GameCall call(RotateMatrixAxisSinCos);
        call.reg(Reg::ECX, kM).reg(Reg::EAX, kAxis).xmm_lane0(1, k.s).stack_arg_f32(k.c);
        ASSERT_TRUE(axis_sincos_contract(call).run());
        ASSERT_EQ(mult.count(), 1u);
        EXPECT_EQ(mult.call(0).reg(Reg::EAX), kRotationScratchMatrix);
        EXPECT_EQ(mult.call(0).reg(Reg::ECX), kM);
        EXPECT_EQ(mult.call(0).arg(1), kM);
        const Mat r = reference_axis_matrix(k.a, k.s, k.c, k.unit);
        for (int i = 0; i < 12; i++)
            EXPECT_EQ(mult.call(0).words[0][i], bits(r.m[i])) << "R element m" << i / 4 << i % 4;
        EXPECT_EQ(get_u32s(kRotationScratchMatrix + 48, 4), scratch_row3);
        EXPECT_EQ(call.after().eax, kRotationScratchMatrix);
        expect_same_bits(m, get_matrix(kM), "M (the faked product writes nothing)");
    }
}

TEST_F(EulerRotations, ZeroAxisWithCosOneLeavesTheMatrix) {
    const Mat m = random_matrix(7);
    put_matrix(kM, m);
    put_f32s(kAxis, {0, 0, 0, 0});
    GameCall call(RotateMatrixAxisSinCos);
    call.reg(Reg::ECX, kM).reg(Reg::EAX, kAxis).xmm_lane0(1, 0.0f).stack_arg_f32(1.0f);
    ASSERT_TRUE(axis_sincos_contract(call).run());
    expect_same_bits(m, get_matrix(kM), "zero axis");
}

// RotateMatrixAxis hands the x87 sine and cosine of the angle to
// RotateMatrixAxisSinCos (a direct call, faked here): ECX = M, EAX = the axis,
// XMM1 lane 0 = sin, stack 1 = cos, released by the callee; the sine also
// ends in its own stack 1 slot.
TEST_F(EulerRotations, RotateMatrixAxisUsesTheX87SineAndCosine) {
    FakeRecorder fakes(library_rows(game::frame_loop_tasks_maths::register_functions));
    FakeFunction& axis_rotation = fakes.fake(kRotateMatrixAxisSinCosAddress, "RotateMatrixAxisSinCos")
                                      .args(1)
                                      .releases(4)
                                      .clobbers({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2,
                                                 Reg::XMM3, Reg::XMM4, Reg::XMM5, Reg::XMM6, Reg::XMM7});
    for (int32_t angle : {0, 0x1000, -0x3456, 0x4000, 0x7FFFFFFF}) {
        for (uint16_t cw : kControlWords) {
            SCOPED_TRACE(testing::Message() << "angle " << angle << " cw 0x" << std::hex << cw);
            const ref::SinCos sc = ref::units_sincos(angle, radians_per_unit(), cw);
            axis_rotation.clear();
            GameCall call(RotateMatrixAxis);
            call.reg(Reg::ECX, kM).reg(Reg::EAX, kAxis).stack_arg(static_cast<uint32_t>(angle)).fp_cw(cw);
            axis_sincos_contract(call).callee_pops(0).expect_written_arg(1, bits(sc.sin)).x87_depth(2);
            ASSERT_TRUE(call.run());
            ASSERT_EQ(axis_rotation.count(), 1u);
            const FakeCall& k = axis_rotation.call(0);
            EXPECT_EQ(k.reg(Reg::ECX), kM);
            EXPECT_EQ(k.reg(Reg::EAX), kAxis);
            EXPECT_EQ(k.entry.xmm[1].u[0], bits(sc.sin));
            EXPECT_EQ(k.arg(1), bits(sc.cos));
        }
    }
}

TEST_F(EulerRotations, AxisRotationAboutYAgreesWithRotateMatrixY) {
    for (int32_t angle : {0x0800, 0x2000, -0x5000}) {
        const Mat m = random_matrix(static_cast<uint64_t>(angle) & 0xFFFF);
        put_matrix(kM, m);
        put_f32s(kAxis, {0, 1, 0, 0});
        GameCall axis(RotateMatrixAxis);
        axis.reg(Reg::ECX, kM).reg(Reg::EAX, kAxis).stack_arg(static_cast<uint32_t>(angle));
        axis_sincos_contract(axis).callee_pops(0).may_write_arg(1).x87_depth(2);
        ASSERT_TRUE(axis.run());
        const Mat by_axis = get_matrix(kM);

        put_matrix(kM, m);
        GameCall y(RotateMatrixY);
        y.reg(Reg::EAX, kM)
            .stack_arg(static_cast<uint32_t>(angle))
            .may_change({Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4, Reg::XMM5, Reg::XMM6})
            .may_write(kM, 64)
            .may_write_arg(1)
            .x87_depth(2);
        ASSERT_TRUE(y.run());
        const Mat by_y = get_matrix(kM);
        for (int i = 0; i < 16; i++) EXPECT_NEAR(by_axis.m[i], by_y.m[i], 1e-5f * (1 + std::fabs(by_y.m[i]))) << i;
    }
}

}  // namespace
