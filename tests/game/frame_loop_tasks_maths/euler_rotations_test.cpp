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

constexpr uint32_t kM = 0x200000;     // the matrix operated on
constexpr uint32_t kOut = 0x200100;   // three results
constexpr uint32_t kAxis = 0x200200;  // a Vector4 axis
constexpr uint32_t kCopy = 0x200300;  // a second matrix for oracles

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
        plant_maths_constants();
        plant_f32(kAngleUnitsPerRadianConstant, kUnitsPerRadian);
        plant_f32(kNegativeAngleUnitsPerRadianConstant, -kUnitsPerRadian);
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

TEST_F(EulerRotations, AxisRotationsMatchTheX87AndSse) {
    uint64_t seed = 1;
    for (const AxisRotation& r : kAxisRotations) {
        for (uint16_t cw : kControlWords) {
            const size_t count = r.radians ? std::size(kRadianAngles) : std::size(kUnitAngles);
            for (size_t n = 0; n < count; n++) {
                Mat m = random_matrix(seed++);
                if (n % 3 == 0) m.m[4 * r.p + 1] = m.m[4 * r.q + 2] = kOtherNaN;
                put_matrix(kM, m);
                GameCall call(r.fn);
                const ref::SinCos sc = angle_argument(call, r.radians, n, cw);
                SCOPED_TRACE(testing::Message() << r.name << " angle #" << n << " cw 0x" << std::hex << cw);
                call.reg(Reg::EAX, kM)
                    .fp_cw(cw)
                    .may_change({Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4, Reg::XMM5, Reg::XMM6})
                    .may_write(kM, 64)
                    .may_write_arg(1)
                    .x87_depth(2);
                ASSERT_TRUE(call.run());
                expect_same_bits(reference_rotation(m, r.p, r.q, sc), get_matrix(kM), r.name);
                EXPECT_EQ(bits(sc.sin), guest::ld32(call.arg_address(1))) << "sine in the argument slot";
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

// R about the axis in the game's element order, as f32 steps.
Mat reference_axis_matrix(Axis a, float s, float c) {
    using sse::addss, sse::mulss, sse::subss;
    const float t = subss(1.0f, c);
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

// What the rotation must produce: MultMatrix3x3 of the expected rotation and M.
Mat oracle_axis_rotation(const Mat& m, Axis a, float s, float c) {
    put_matrix(kCopy, m);
    const Mat r = reference_axis_matrix(a, s, c);
    constexpr uint32_t kR = 0x200400;
    put_matrix(kR, r);
    GameCall mult(MultMatrix3x3);
    mult.reg(Reg::EAX, kR)
        .reg(Reg::ECX, kCopy)
        .stack_arg(kCopy)
        .may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1})
        .may_write(kCopy, 64)
        .may_write(kScratchMatrix, 64);
    EXPECT_TRUE(mult.run());
    return get_matrix(kCopy);
}

TEST_F(EulerRotations, AxisSinCosBuildsTheRotationAndPremultiplies) {
    const Axis axes[] = {{0, 1, 0}, {1, 0, 0}, {0.6f, 0.0f, 0.8f}, {0.267261f, 0.534522f, -0.801784f}, {0, 0, 0}};
    const float angles[] = {0.0f, 0.3f, -1.9f, 3.14159f};
    uint64_t seed = 100;
    for (Axis a : axes) {
        for (float theta : angles) {
            const ref::SinCos sc = ref::radians_sincos(theta, 0x007F);
            const Mat m = random_matrix(seed++);
            const Mat want = oracle_axis_rotation(m, a, sc.sin, sc.cos);
            put_matrix(kM, m);
            fill_random(kRotationScratchMatrix, 64, seed);
            const std::vector<uint32_t> scratch_row3 = get_u32s(kRotationScratchMatrix + 48, 4);
            guest::stf(kAxis + 12, kNaN);  // the axis's w is not used

            GameCall call(RotateMatrixAxisSinCos);
            call.reg(Reg::ECX, kM).reg(Reg::EAX, kAxis).xmm_lane0(1, sc.sin).stack_arg_f32(sc.cos);
            put_f32s(kAxis, {a.x, a.y, a.z});
            ASSERT_TRUE(axis_sincos_contract(call).run());
            SCOPED_TRACE(testing::Message() << "axis (" << a.x << ", " << a.y << ", " << a.z << ") angle " << theta);
            expect_same_bits(want, get_matrix(kM), "RotateMatrixAxisSinCos");
            EXPECT_EQ(call.after().eax, kRotationScratchMatrix);
            // The rotation as built, a zero column 3, row 3 not written.
            const Mat r = reference_axis_matrix(a, sc.sin, sc.cos);
            const Mat built = get_matrix(kRotationScratchMatrix);
            for (int i = 0; i < 12; i++) EXPECT_EQ(bits(r.m[i]), bits(built.m[i])) << "scratch " << i;
            EXPECT_EQ(get_u32s(kRotationScratchMatrix + 48, 4), scratch_row3);
        }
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

TEST_F(EulerRotations, RotateMatrixAxisUsesTheX87SineAndCosine) {
    for (int32_t angle : {0, 0x1000, -0x3456, 0x4000, 0x7FFFFFFF}) {
        for (uint16_t cw : kControlWords) {
            const ref::SinCos sc = ref::units_sincos(angle, radians_per_unit(), cw);
            const Axis a{0.6f, 0.0f, -0.8f};
            const Mat m = random_matrix(static_cast<uint64_t>(angle) + cw);
            const Mat want = oracle_axis_rotation(m, a, sc.sin, sc.cos);
            put_matrix(kM, m);
            put_f32s(kAxis, {a.x, a.y, a.z, 1.0f});
            GameCall call(RotateMatrixAxis);
            call.reg(Reg::ECX, kM)
                .reg(Reg::EAX, kAxis)
                .stack_arg(static_cast<uint32_t>(angle))
                .fp_cw(cw);
            axis_sincos_contract(call).callee_pops(0).may_write_arg(1).x87_depth(2);
            ASSERT_TRUE(call.run());
            expect_same_bits(want, get_matrix(kM), "RotateMatrixAxis");
            EXPECT_EQ(bits(sc.sin), guest::ld32(call.arg_address(1)));
            EXPECT_EQ(call.after().eax, kRotationScratchMatrix);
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
