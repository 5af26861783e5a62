// Direction and vector geometry. Every operation runs through the
// game-function harness (register contract, x87 stack, stray writes); the
// arithmetic is held against the real CPU: single SSE instructions in the
// game's operand order and the x87 sequences as x87 instructions under the
// guest's control word, bit for bit (NaN payloads included).
#include "game/frame_loop_tasks_maths/vector_geometry.h"

#include <gtest/gtest.h>

#include "game/registration.h"

#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "game/frame_loop_tasks_maths/base_matrix.h"
#include "game/frame_loop_tasks_maths/c_runtime.h"
#include "game/frame_loop_tasks_maths/current_matrix.h"
#include "game/frame_loop_tasks_maths/current_matrix_ops.h"
#include "game/frame_loop_tasks_maths/euler_rotations.h"
#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/frame_loop_tasks_maths/matrix_stack.h"
#include "game/frame_loop_tasks_maths/matrix_utilities.h"
#include "game/frame_loop_tasks_maths/rotation_scratch_matrix.h"
#include "game/frame_loop_tasks_maths/scratch_matrix.h"
#include "game/frame_loop_tasks_maths/zero_vector.h"
#include "guest/dispatch.h"
#include "guest/sse.h"
#include "guest/translated.h"
#include "guest/x87_math.h"
#include "maths_x87_reference.h"
#include "support/fake_recorder.h"
#include "support/game_harness.h"
#include "support/maths_constants.h"
#include "test_vector.h"

namespace {

using namespace game::frame_loop_tasks_maths;
using namespace testing_support;
using namespace maths_test;
using guest::ctx;
using guest::GuestContext;

constexpr uint32_t kA = 0x100000;
constexpr uint32_t kB = 0x100040;
constexpr uint32_t kC = 0x100080;
constexpr uint32_t kOut = 0x1000c0;
constexpr uint32_t kPitch = 0x100100;
constexpr uint32_t kYaw = 0x100104;
constexpr uint32_t kMatrixA = 0x100140;
constexpr uint32_t kMatrixB = 0x100180;
constexpr uint32_t kMatrixOut = 0x1001c0;

constexpr double kThreshold = 1.0e-5;
constexpr uint16_t kSingle = 0x007F, kDouble = 0x027F, kExtended = 0x037F;
const float kPi = std::numbers::pi_v<float>;

using Words = std::vector<uint32_t>;

float bf(uint32_t v) { return bits_f32(v); }
uint32_t fb(float v) { return f32_bits(v); }

// --- single instructions of the real CPU ---------------------------------------

// Each is the one SSE instruction, its left argument the destination.
using guest::sse::mulss;
using guest::sse::addss;
using guest::sse::subss;
using guest::sse::divss;
using guest::sse::mulps;
using guest::sse::subps;

float lane(const V4& v, int i) { return bf(v.w[i]); }
// (a.x b.x + a.y b.y) + a.z b.z.
float cpu_dot(const V4& a, const V4& b) {
    return addss(addss(mulss(lane(a, 0), lane(b, 0)), mulss(lane(a, 1), lane(b, 1))), mulss(lane(a, 2), lane(b, 2)));
}

// fld dword; fsqrt; fstp dword, under the control word.
float cpu_sqrt_f32(float v, uint16_t cw) {
    float r;
    uint16_t saved;
    __asm__ volatile(
        "fnstcw %1\n\t"
        "fldcw %3\n\t"
        "flds %2\n\t"
        "fsqrt\n\t"
        "fstps %0\n\t"
        "fldcw %1\n\t"
        : "=m"(r), "=m"(saved)
        : "m"(v), "m"(cw));
    return r;
}
// fld y; fld x; fpatan. The context holds x87 registers as doubles
// (docs/x87-transcendentals.md), so the 80-bit result is read as a double,
// as the context keeps it.
double cpu_atan2(float y, float x) {
    double r;
    __asm__ volatile(
        "flds %1\n\t"
        "flds %2\n\t"
        "fpatan\n\t"
        "fstpl %0\n\t"
        : "=m"(r)
        : "m"(y), "m"(x));
    return r;
}
// fld y1; fld x1; fpatan, minus the same of (y2, x2): fsub under the control
// word on the two results.
long double cpu_atan2_difference(float y1, float x1, float y2, float x2, uint16_t cw) {
    const double a = cpu_atan2(y1, x1), b = cpu_atan2(y2, x2);
    long double r;
    uint16_t saved;
    __asm__ volatile(
        "fnstcw %1\n\t"
        "fldcw %4\n\t"
        "fldl %2\n\t"
        "fsubl %3\n\t"
        "fstpt %0\n\t"
        "fldcw %1\n\t"
        : "=m"(r), "=m"(saved)
        : "m"(a), "m"(b), "m"(cw));
    return r;
}
long double cpu_add_f32(long double v, float s, uint16_t cw) {
    long double r;
    uint16_t saved;
    __asm__ volatile(
        "fnstcw %1\n\t"
        "fldcw %4\n\t"
        "fldt %2\n\t"
        "fadds %3\n\t"
        "fstpt %0\n\t"
        "fldcw %1\n\t"
        : "=m"(r), "=m"(saved)
        : "m"(v), "m"(s), "m"(cw));
    return r;
}
long double cpu_sub_f32(long double v, float s, uint16_t cw) {
    long double r;
    uint16_t saved;
    __asm__ volatile(
        "fnstcw %1\n\t"
        "fldcw %4\n\t"
        "fldt %2\n\t"
        "fsubs %3\n\t"
        "fstpt %0\n\t"
        "fldcw %1\n\t"
        : "=m"(r), "=m"(saved)
        : "m"(v), "m"(s), "m"(cw));
    return r;
}
float cpu_store_f32(long double v) {
    float r;
    __asm__ volatile("fldt %1\n\tfstps %0\n\t" : "=m"(r) : "m"(v));
    return r;
}
// fld qword a; fmul qword f1; fmul qword f2; truncation to 64 bits.
int64_t cpu_units(double a, double f1, double f2, uint16_t cw) {
    int64_t r;
    uint16_t saved;
    __asm__ volatile(
        "fnstcw %1\n\t"
        "fldcw %5\n\t"
        "fldl %2\n\t"
        "fmull %3\n\t"
        "fmull %4\n\t"
        "fisttpll %0\n\t"
        "fldcw %1\n\t"
        : "=m"(r), "=m"(saved)
        : "m"(a), "m"(f1), "m"(f2), "m"(cw));
    return r;
}

// --- value tables ----------------------------------------------------------------

constexpr uint32_t kQNaN = 0x7FC00000, kNaNPayload = 0x7FC12345, kNegNaN = 0xFFC54321, kSNaN = 0x7F800001,
                   kInf = 0x7F800000, kNegInf = 0xFF800000, kDenormal = 0x00000001, kBigDenormal = 0x807FFFFF,
                   kLarge = 0x7F7FFFFF, kTiny = 0x0DA24260, kMinusZero = 0x80000000;

std::vector<V4> vector_table() {
    return {
        v4(3, 0, 4, 1),
        v4(1, 2, 3, 100),
        v4(-1.5f, 0.25f, 1e-3f, -7),
        v4(0.1f, 0.2f, 0.3f, 0.4f),
        v4(0, 0, 0, 5),
        V4{{kMinusZero, 0, kMinusZero, kMinusZero}},
        v4(1e-6f, 0, 0, 1),    // length below the threshold
        v4(2e-5f, 0, 0, -1),   // just above
        V4{{kDenormal, kBigDenormal, 0x3F800000, kDenormal}},
        V4{{kTiny, kTiny, kTiny, kTiny}},
        V4{{kLarge, 0xFF7FFFFF, kLarge, 0x3F800000}},  // squares overflow
        v4(1e20f, -1e20f, 1e-20f, 0.5f),
        V4{{kQNaN, 0x3F800000, kNaNPayload, kInf}},
        V4{{kNaNPayload, kSNaN, kNegNaN, kNegNaN}},
        V4{{0x3F800000, 0x40000000, kSNaN, 0x40400000}},
        V4{{kInf, kNegInf, 0x40000000, kNegInf}},
        v4(-7.25f, 3.5f, -0.125f, bf(kNegInf)),
    };
}

// --- test doubles ------------------------------------------------------------------

// The C runtime's arc cosine: atan2(sqrt((1 + x)(1 - x)), x) on the x87 top.
double acos_of(double x) { return guest::x87_fpatan(guest::x87_fsqrt((1.0 + x) * (1.0 - x)), x); }

const Words kIdentity = {fb(1), 0, 0, 0, 0, fb(1), 0, 0, 0, 0, fb(1), 0, 0, 0, 0, fb(1)};

// The game's values of these constants are not known; the tests choose them:
// the length threshold, the angle for equal directions and two factors whose
// product is 65536 / 2 pi.
constexpr double kRadiansToUnitsA = 180.0 / std::numbers::pi, kRadiansToUnitsB = 65536.0 / 360.0;

class VectorGeometryTest : public ::testing::Test {
protected:
    void SetUp() override {
        maths_test::plant_maths_constants();
        plant_f64(kLengthThresholdConstant, kThreshold);
        plant_f32(kEqualDirectionsAngleConstant, 0.0f);
        plant_f64(kRadiansToUnitsFactorAConstant, kRadiansToUnitsA);
        plant_f64(kRadiansToUnitsFactorBConstant, kRadiansToUnitsB);
        put_u32s(kBaseMatrix, kIdentity);
        guest::st32(kMatrixStackPointer, kMatrixStackEnd);
    }
    GameHarness h;
    FakeRecorder fakes{library_rows(game::frame_loop_tasks_maths::register_functions)};
    // The C runtime's arc cosine: ST(0) in, ST(0) out; EAX changes.
    FakeFunction& acos = fakes.fake(kacosAddress, "acos").sets(Reg::EAX, 0xAC05AC05).computes(
        [](GuestContext& c, const FakeCall& k) { guest::fst(c, 0) = acos_of(k.st(0)); });
};

// ===== normalising and resizing ==========================================================

// The game's sequence: squared length in SSE, the x87 root stored as an f32,
// the threshold test, r = numerator / len, out = in * (r, r, r, 0).
struct Scaled {
    bool copied;
    V4 out;
};
Scaled cpu_scale(const V4& in, float numerator, uint16_t cw) {
    const float len = cpu_sqrt_f32(cpu_dot(in, in), cw);
    if (kThreshold > static_cast<double>(len)) return {true, in};
    const float r = divss(numerator, len);
    return {false, of(mulps(m128(in), _mm_setr_ps(r, r, r, 0.0f)))};
}

void check_scaled(const GameCall& call, const V4& in, const V4& old_out, const Scaled& want, uint32_t out) {
    V4 expect = want.out;
    if (want.copied) expect.w[3] = old_out.w[3];  // w not written
    EXPECT_EQ(get(out), expect) << "in " << text(in) << " cw " << std::hex << call.before().fp_cw;
}

TEST_F(VectorGeometryTest, Vec3NormalizeMatchesTheCpu) {
    const V4 old_out = V4{{0x11111111, 0x22222222, 0x33333333, 0x44444444}};
    for (uint16_t cw : {kSingle, kDouble, kExtended}) {
        for (const V4& in : vector_table()) {
            for (bool in_place : {false, true}) {
                const uint32_t out = in_place ? kA : kOut;
                put(kA, in);
                if (!in_place) put(kOut, old_out);
                GameCall call(Vec3Normalize);
                call.reg(Reg::ECX, out).reg(Reg::EDX, kA).fp_cw(cw).x87_depth(1);
                call.may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1}).may_write(out, 16);
                ASSERT_TRUE(call.run());
                check_scaled(call, in, in_place ? in : old_out, cpu_scale(in, 1.0f, cw), out);
            }
        }
    }
}

TEST_F(VectorGeometryTest, Vec3NormalizeExamples) {
    put(kA, v4(3, 0, 4, 1));
    GameCall call(Vec3Normalize);
    call.reg(Reg::ECX, kOut).reg(Reg::EDX, kA).fp_cw(kSingle).x87_depth(1);
    call.may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1}).may_write(kOut, 16);
    ASSERT_TRUE(call.run());
    EXPECT_EQ(get(kOut), v4(0.6f, 0, 0.8f, 0));

    // A zero vector is copied and out.w is left alone.
    put(kA, v4(0, 0, 0, 9));
    put(kOut, v4(5, 5, 5, 5));
    GameCall zero(Vec3Normalize);
    zero.reg(Reg::ECX, kOut).reg(Reg::EDX, kA).x87_depth(1);
    zero.may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1}).may_write(kOut, 12);
    ASSERT_TRUE(zero.run());
    EXPECT_EQ(get(kOut), v4(0, 0, 0, 5));
}

TEST_F(VectorGeometryTest, Vec3NormalizeThresholdIsStrict) {
    // len = 0.5 exactly: a threshold of 0.5 does not count it as zero, one
    // just above does. The threshold is read from the game image at each use.
    for (auto [threshold, copied] : {std::pair{0.5, false}, std::pair{0.5000001, true}}) {
        guest::std_(kLengthThresholdConstant, threshold);
        put(kA, v4(0.5f, 0, 0, 1));
        put(kOut, v4(9, 9, 9, 9));
        GameCall call(Vec3Normalize);
        call.reg(Reg::ECX, kOut).reg(Reg::EDX, kA).x87_depth(1);
        call.may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1}).may_write(kOut, 16);
        ASSERT_TRUE(call.run());
        EXPECT_EQ(get(kOut), copied ? v4(0.5f, 0, 0, 9) : v4(1, 0, 0, 0)) << threshold;
    }
}

// The f32 square root Vec3Normalize and the other routines store equals the
// x87's fld/fsqrt/fstp under every precision control (the implementation
// relies on it): a sample of all bit patterns here; the exhaustive run is the
// disabled test below.
void check_sqrt_stored_as_f32(uint64_t first, uint64_t count, uint64_t step) {
    uint64_t mismatches = 0;
    for (uint64_t i = first; i < first + count * step; i += step) {
        const float v = bf(static_cast<uint32_t>(i));
        const uint32_t mine = fb(_mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(v))));
        for (uint16_t cw : {kSingle, kDouble, kExtended}) {
            if (mine != fb(cpu_sqrt_f32(v, cw)) && ++mismatches < 10)
                ADD_FAILURE() << std::hex << "input " << i << " cw " << cw;
        }
    }
    EXPECT_EQ(mismatches, 0u);
}
TEST_F(VectorGeometryTest, SquareRootStoredAsF32MatchesTheX87) {
    check_sqrt_stored_as_f32(0, 1u << 16, 65537);         // spread over all patterns
    check_sqrt_stored_as_f32(0x3F800000, 1u << 16, 1);    // [1, 1.0078)
    check_sqrt_stored_as_f32(0, 1u << 12, 1);             // denormals
    check_sqrt_stored_as_f32(0x7F800000, 1u << 12, 1);    // infinity, NaNs
    check_sqrt_stored_as_f32(0xFF800000, 1u << 12, 1);    // negative infinity, NaNs
}
// Every f32 under each precision control (about a minute in all); the control
// word is loaded once per pass.
TEST_F(VectorGeometryTest, DISABLED_SquareRootStoredAsF32MatchesTheX87Exhaustively) {
    for (uint16_t cw : {kSingle, kDouble, kExtended}) {
        uint16_t saved;
        __asm__ volatile("fnstcw %0\n\tfldcw %1" : "=m"(saved) : "m"(cw));
        uint64_t mismatches = 0;
        uint32_t first_bad = 0;
        for (uint64_t i = 0; i < (1ull << 32); i++) {
            const float v = bf(static_cast<uint32_t>(i));
            float x87;
            __asm__ volatile("flds %1\n\tfsqrt\n\tfstps %0" : "=m"(x87) : "m"(v));
            if (fb(x87) != fb(_mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(v)))) && mismatches++ == 0)
                first_bad = static_cast<uint32_t>(i);
        }
        __asm__ volatile("fldcw %0" : : "m"(saved));
        EXPECT_EQ(mismatches, 0u) << "cw " << std::hex << cw << ", first input " << first_bad;
    }
}

TEST_F(VectorGeometryTest, Vec3SetLengthMatchesTheCpu) {
    const V4 old_out = V4{{0x11111111, 0x22222222, 0x33333333, 0x44444444}};
    for (float length : {5.0f, -2.5f, 0.0f, bf(kNaNPayload), 3e38f}) {
        for (const V4& in : vector_table()) {
            put(kA, in);
            put(kOut, old_out);
            GameCall call(Vec3SetLength);
            call.stack_arg(kOut).stack_arg(kA).stack_arg_f32(length).fp_cw(kSingle).x87_depth(1);
            call.may_change({Reg::EAX, Reg::EDX, Reg::XMM0, Reg::XMM1}).may_write(kOut, 16);
            ASSERT_TRUE(call.run());
            check_scaled(call, in, old_out, cpu_scale(in, length, kSingle), kOut);
        }
    }
    put(kA, v4(0, 2, 0, 1));
    GameCall call(Vec3SetLength);
    call.stack_arg(kOut).stack_arg(kA).stack_arg_f32(5.0f).x87_depth(1);
    call.may_change({Reg::EAX, Reg::EDX, Reg::XMM0, Reg::XMM1}).may_write(kOut, 16);
    ASSERT_TRUE(call.run());
    EXPECT_EQ(get(kOut), v4(0, 5, 0, 0));
}

// ===== distances ===================================================================================

TEST_F(VectorGeometryTest, Vec3DistanceAndDistanceSqMatchTheCpu) {
    // Double precision control is left out: the context's x87 holds doubles and
    // rounds the 64-bit root once more (docs/x87-transcendentals.md).
    for (uint16_t cw : {kSingle, kExtended}) {
        for (const V4& a : vector_table()) {
            for (const V4& b : vector_table()) {
                put(kA, a);
                put(kB, b);
                const V4 d = of(subps(m128(a), m128(b)));
                const float sq = cpu_dot(d, d);

                GameCall call(Vec3Distance);
                call.reg(Reg::ECX, kA).reg(Reg::EAX, kB).fp_cw(cw).x87_pushes(1);
                call.may_change({Reg::EAX, Reg::ECX, Reg::XMM0, Reg::XMM1});
                ASSERT_TRUE(call.run());
                const double want = maths_reference::sqrt_f64(sq, cw);
                ASSERT_EQ(std::bit_cast<uint64_t>(call.st(0)), std::bit_cast<uint64_t>(want))
                    << text(a) << " - " << text(b) << " cw " << std::hex << cw;

                if (cw != kSingle) continue;
                GameCall sq_call(Vec3DistanceSq);
                sq_call.reg(Reg::ECX, kA).reg(Reg::EAX, kB).may_change({Reg::EAX, Reg::ECX, Reg::XMM0, Reg::XMM1});
                ASSERT_TRUE(sq_call.run());
                const guest::Xmm& x0 = sq_call.after().xmm[0];
                ASSERT_EQ(x0.u[0], fb(sq));
                EXPECT_EQ(x0.u[1] | x0.u[2] | x0.u[3], 0u);
            }
        }
    }
}

// ===== perpendicular part and blend =========================================================================

V4 cpu_perpendicular(const V4& b, const V4& c, const V4& old_out, const V4& zero) {
    const float bx = lane(b, 0), by = lane(b, 1), bz = lane(b, 2), cx = lane(c, 0), cy = lane(c, 1), cz = lane(c, 2);
    const V4 n = v4(subss(mulss(by, cz), mulss(bz, cy)), subss(mulss(bz, cx), mulss(bx, cz)),
                    subss(mulss(bx, cy), mulss(by, cx)), 0);
    if (cpu_dot(n, n) == 0.0f) return zero;
    const float k = cpu_dot(b, c), l = cpu_dot(b, b);
    V4 out = c;
    out.w[3] = old_out.w[3];
    if (k != 0.0f && l != 0.0f) {
        const float q = divss(k, l);
        out = v4(subss(cx, mulss(bx, q)), subss(cy, mulss(by, q)), subss(cz, mulss(bz, q)), 0);
        out.w[3] = old_out.w[3];
    }
    return out;
}

TEST_F(VectorGeometryTest, Vec3PerpendicularPartMatchesTheCpu) {
    // A pattern in ZeroVector shows that the parallel case copies it, all four words.
    const V4 zero = V4{{0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10}};
    put(kZeroVector, zero);
    const V4 old_out = V4{{0x11111111, 0x22222222, 0x33333333, 0x44444444}};
    std::vector<V4> table = vector_table();
    table.push_back(v4(2, 4, 6, 0));  // parallel to (1, 2, 3)
    table.push_back(v4(-3, 0, 1, 0)); // perpendicular to (1, 2, 3)
    for (const V4& b : table) {
        for (const V4& c : table) {
            put(kB, b);
            put(kC, c);
            put(kOut, old_out);
            GameCall call(Vec3PerpendicularPart);
            call.stack_arg(kOut).stack_arg(kB).stack_arg(kC);
            call.may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2}).may_write(kOut, 16);
            ASSERT_TRUE(call.run());
            ASSERT_EQ(get(kOut), cpu_perpendicular(b, c, old_out, zero)) << text(b) << " x " << text(c);
        }
    }
}

TEST_F(VectorGeometryTest, Vec3PerpendicularPartExamples) {
    put(kZeroVector, v4(0, 0, 0, 0));
    struct Case {
        V4 b, c, want;
    };
    const Case cases[] = {
        {v4(1, 2, 3, 0), v4(2, 4, 6, 7), v4(0, 0, 0, 0)},      // parallel: ZeroVector
        {v4(0, 0, 0, 0), v4(2, 4, 6, 7), v4(0, 0, 0, 0)},      // zero axis: ZeroVector
        {v4(1, 0, 0, 0), v4(0, 5, 0, 7), v4(0, 5, 0, 1)},      // perpendicular: C (w kept)
        {v4(1, 0, 0, 0), v4(3, 4, 0, 7), v4(0, 4, 0, 1)},      // the part along B removed
    };
    for (const Case& k : cases) {
        put(kB, k.b);
        put(kC, k.c);
        put(kOut, v4(1, 1, 1, 1));
        GameCall call(Vec3PerpendicularPart);
        call.stack_arg(kOut).stack_arg(kB).stack_arg(kC);
        call.may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2}).may_write(kOut, 16);
        ASSERT_TRUE(call.run());
        EXPECT_EQ(get(kOut), k.want) << text(k.b) << " " << text(k.c);
    }
}

// With a NaN t, and with the unit planted as a NaN (unit - t then a NaN with
// b's products ordinary), each product and sum meets two different NaNs.
TEST_F(VectorGeometryTest, Vec3BlendMatchesTheCpuAndMayWriteOverA) {
    const std::pair<float, float> t_unit[] = {{0.25f, 1.0f}, {-0.5f, 1.0f}, {bf(kNaNPayload), 1.0f},
                                              {0.25f, bf(0x7FC00599)}};
    for (auto [t, unit] : t_unit) {
        plant_f32(kUnitConstant, unit);
        for (const V4& a : vector_table()) {
            for (const V4& b : {v4(1, 2, 3, 4), V4{{kNaNPayload, kMinusZero, kDenormal, kInf}},
                                V4{{kNegNaN, kLarge, kTiny, kSNaN}}, v4(-0.5f, 8, 1e-3f, -1),
                                V4{{0x7FC00301, 0x7FC00302, 0x7FC00303, 0x7FC00304}}}) {
                for (bool out_is_a : {false, true}) {
                    put(kA, a);
                    put(kB, b);
                    const uint32_t out = out_is_a ? kA : kOut;
                    GameCall call(Vec3Blend);
                    call.stack_arg(out).stack_arg(kA).stack_arg(kB).xmm_lane0(2, t);
                    call.may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1}).may_write(out, 16);
                    ASSERT_TRUE(call.run());
                    const V4 at = of(mulps(m128(a), _mm_setr_ps(t, t, t, 0.0f)));
                    const float s = subss(unit, t);
                    V4 want = at;
                    for (int k = 0; k < 3; k++) want.w[k] = fb(addss(lane(at, k), mulss(lane(b, k), s)));
                    ASSERT_EQ(get(out), want) << text(a) << " " << text(b) << " t " << t;
                }
            }
        }
    }
}

// ===== angles ====================================================================================

GameCall angle_call(guest::GuestFn fn, uint32_t u, uint32_t v, uint16_t cw) {
    GameCall call(fn);
    call.reg(Reg::EDX, u).stack_arg(v).fp_cw(cw).x87_depth(2);
    call.may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1});
    return call;
}

TEST_F(VectorGeometryTest, AngleBetweenVectorsExamples) {
    struct Case {
        V4 u, v;
        uint32_t lo, hi;
    };
    const Case cases[] = {
        // Equal and opposite directions whose normalised dot product comes out
        // exactly 1 or -1 (for (1, 2, 3) it rounds to just below 1, and the arc
        // cosine then gives a few units).
        {v4(0, 0, 5, 0), v4(0, 0, 2, 0), 0, 0},
        {v4(0, -3, 0, 0), v4(0, 7, 0, 0), 0x8000, 0x8000},
        {v4(1, 2, 3, 0), v4(2, 4, 6, 0), 1, 8},
        {v4(1, 0, 0, 0), v4(0, 1, 0, 0), 0x3FFF, 0x4000},
        {v4(1, 0, 0, 0), v4(1, 1, 0, 0), 0x1FFF, 0x2000},
    };
    for (const Case& k : cases) {
        put(kA, k.u);
        put(kB, k.v);
        GameCall call = angle_call(AngleBetweenVectors, kA, kB, kSingle);
        ASSERT_TRUE(call.run());
        EXPECT_GE(call.after().eax, k.lo) << text(k.u) << " " << text(k.v);
        EXPECT_LE(call.after().eax, k.hi) << text(k.u) << " " << text(k.v);
    }
}

// Both directions go through Vec3Normalize (direct calls): faked here, it is
// handed u, then v, each with a local of its own as out, and the angle is
// taken from what it leaves there.
TEST_F(VectorGeometryTest, AngleBetweenVectorsNormalisesThroughVec3Normalize) {
    FakeFunction& normalize = fakes.fake(kVec3NormalizeAddress, "Vec3Normalize")
                                  .reads_at(Reg::EDX, 0, 4)
                                  .clobbers({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1});
    normalize.computes([&normalize](GuestContext&, const FakeCall& k) {
        // The unit x axis for u, the unit y axis for v: a quarter turn apart.
        put(k.reg(Reg::ECX), normalize.count() == 1 ? v4(1, 0, 0, 0) : v4(0, 1, 0, 0));
    });
    put(kA, v4(3, 3, 3, 3));
    put(kB, v4(3, 3, 3, 3));  // equal: only the fake makes them a quarter turn apart
    GameCall call = angle_call(AngleBetweenVectors, kA, kB, kSingle);
    ASSERT_TRUE(call.run());
    ASSERT_EQ(normalize.count(), 2u);
    EXPECT_EQ(normalize.call(0).reg(Reg::EDX), kA);
    EXPECT_EQ(normalize.call(1).reg(Reg::EDX), kB);
    const uint32_t out_u = normalize.call(0).reg(Reg::ECX), out_v = normalize.call(1).reg(Reg::ECX);
    EXPECT_GE(out_v > out_u ? out_v - out_u : out_u - out_v, 16u);
    EXPECT_LT(std::max(out_u, out_v), call.before().esp);
    ASSERT_EQ(acos.count(), 1u);
    EXPECT_EQ(acos.call(0).st(0), 0.0);
    EXPECT_TRUE(call.after().eax == 0x4000 || call.after().eax == 0x3FFF) << call.after().eax;
}

TEST_F(VectorGeometryTest, AngleBetweenVectorsRadClampsToTheGameImagesAngles) {
    plant_f32(kEqualDirectionsAngleConstant, 0.25f);  // read from the game image
    plant_f32(kPiConstant, 3.0f);
    struct Case {
        V4 u, v;
        double want;
    };
    const Case cases[] = {
        {v4(4, 0, 0, 0), v4(1, 0, 0, 0), 0.25},
        {v4(0, 0, 5, 0), v4(0, 0, -1, 0), 3.0},
    };
    for (const Case& k : cases) {
        put(kA, k.u);
        put(kB, k.v);
        GameCall call = angle_call(AngleBetweenVectorsRad, kA, kB, kSingle);
        call.x87_pushes(1);
        ASSERT_TRUE(call.run());
        EXPECT_EQ(call.st(0), k.want);
        EXPECT_EQ(acos.count(), 0u);
    }
}

TEST_F(VectorGeometryTest, AngleBetweenVectorsMatchesTheCpu) {
    // u, v normalised as the game does, their dot widened, the arc cosine, and
    // for the units variant the two f64 factors on the x87 and a truncation.
    const std::vector<V4> table = {v4(1, 0, 0, 0),      v4(0.3f, -0.2f, 0.9f, 0), v4(-4, 1, 2.5f, 0),
                                   v4(1e-7f, 0, 0, 0),  v4(0, 0, 0, 0),           v4(1, 1e-4f, 0, 0),
                                   v4(-1, -1e-4f, 0, 0), V4{{kNaNPayload, 0, 0, 0}}, v4(7, 7, 7, 7)};
    const double f1 = kRadiansToUnitsA, f2 = kRadiansToUnitsB;
    for (uint16_t cw : {kSingle, kDouble, kExtended}) {
        for (const V4& u : table) {
            for (const V4& v : table) {
                put(kA, u);
                put(kB, v);
                const V4 nu = cpu_scale(u, 1.0f, cw).out, nv = cpu_scale(v, 1.0f, cw).out;
                const float d = cpu_dot(nu, nv);
                const bool clamped = static_cast<double>(d) >= 1.0 || static_cast<double>(d) <= -1.0;

                acos.clear();
                GameCall units = angle_call(AngleBetweenVectors, kA, kB, cw);
                ASSERT_TRUE(units.run());
                uint32_t want;
                if (static_cast<double>(d) >= 1.0)
                    want = 0;
                else if (static_cast<double>(d) <= -1.0)
                    want = 0x8000;
                else
                    want = static_cast<uint32_t>(cpu_units(acos_of(d), f1, f2, cw)) & 0xFFFF;
                ASSERT_EQ(units.after().eax, want) << text(u) << " " << text(v) << " cw " << std::hex << cw;
                EXPECT_EQ(acos.count(), clamped ? 0u : 1u);

                GameCall radians = angle_call(AngleBetweenVectorsRad, kA, kB, cw);
                radians.x87_pushes(1);
                ASSERT_TRUE(radians.run());
                if (!clamped) {
                    const double a = acos_of(d);
                    ASSERT_EQ(std::bit_cast<uint64_t>(radians.st(0)), std::bit_cast<uint64_t>(a));
                }
            }
        }
    }
}

// Yaw and pitch differences as the x87 computes them: each difference of two
// arc tangents, wrapped once against pi, stored as an f32.
float cpu_wrapped(long double v, uint16_t cw) {
    if (v > static_cast<long double>(kPi))
        v = cpu_sub_f32(v, 2.0f * kPi, cw);
    else if (v < static_cast<long double>(-kPi))
        v = cpu_add_f32(v, 2.0f * kPi, cw);
    return cpu_store_f32(v);
}
std::pair<float, float> cpu_delta_angles(const V4& a, const V4& b, uint16_t cw) {
    const float ax = lane(a, 0), ay = lane(a, 1), az = lane(a, 2), bx = lane(b, 0), by = lane(b, 1), bz = lane(b, 2);
    const float yaw = cpu_wrapped(cpu_atan2_difference(az, ax, bz, bx, cw), cw);
    const float ha = cpu_sqrt_f32(addss(mulss(ax, ax), mulss(az, az)), cw);
    const float hb = cpu_sqrt_f32(addss(mulss(bx, bx), mulss(bz, bz)), cw);
    const float pitch = cpu_wrapped(cpu_atan2_difference(ay, ha, by, hb, cw), cw);
    return {pitch, yaw};
}

GameCall delta_call(uint32_t a, uint32_t b, uint16_t cw) {
    GameCall call(DirectionDeltaAngles);
    call.reg(Reg::ECX, a).reg(Reg::EAX, b).stack_arg(kPitch).stack_arg(kYaw).fp_cw(cw).x87_depth(3);
    call.may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4,
                     Reg::X87Status});
    call.may_write(kPitch, 8);
    return call;
}

TEST_F(VectorGeometryTest, DirectionDeltaAnglesWrapsTheYaw) {
    put(kA, v4(-1, 0, -0.01f, 0));
    put(kB, v4(-1, 0, 0.01f, 0));
    GameCall call = delta_call(kA, kB, kSingle);
    ASSERT_TRUE(call.run());
    const float yaw = guest::ldf(kYaw);
    EXPECT_GT(yaw, 0.0f);
    EXPECT_NEAR(yaw, 0.02f, 1e-4);
    EXPECT_EQ(guest::ldf(kPitch), 0.0f);
}

TEST_F(VectorGeometryTest, DirectionDeltaAnglesMatchesTheCpu) {
    std::vector<V4> table = vector_table();
    for (V4 extra : {v4(-1, 0, -0.01f, 0), v4(-1, 0, 0.01f, 0), v4(-1, -3, 1e-6f, 0), v4(-2, 3, -1e-6f, 0),
                     v4(0.5f, 0.25f, -7, 0), v4(1, 0, 0, 0)})
        table.push_back(extra);
    for (uint16_t cw : {kSingle, kExtended}) {
        for (const V4& a : table) {
            for (const V4& b : table) {
                put(kA, a);
                put(kB, b);
                GameCall call = delta_call(kA, kB, cw);
                ASSERT_TRUE(call.run());
                auto [pitch, yaw] = cpu_delta_angles(a, b, cw);
                ASSERT_EQ(guest::ld32(kPitch), fb(pitch)) << text(a) << " " << text(b) << " cw " << std::hex << cw;
                ASSERT_EQ(guest::ld32(kYaw), fb(yaw)) << text(a) << " " << text(b) << " cw " << std::hex << cw;
            }
        }
    }
}

// ===== frame angles ===============================================================================

GameCall frame_angles_call(uint32_t m, uint32_t a, uint32_t b) {
    GameCall call(MatrixFrameAngles);
    call.reg(Reg::ESI, m).stack_arg(kPitch).stack_arg(kYaw).stack_arg(a).stack_arg(b).fp_cw(kSingle).x87_depth(4);
    call.may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4, Reg::XMM5,
                     Reg::XMM6, Reg::X87Status});
    call.may_write(kPitch, 8);
    return call;
}

TEST_F(VectorGeometryTest, MatrixFrameAnglesOfAnUnturnedFrameAreTheDirectionDeltas) {
    // M: the identity rotation at (10, -20, 30). The vectors are carried there
    // and back exactly, so the result is DirectionDeltaAngles of a and b.
    put_u32s(kMatrixA, kIdentity);
    put(kMatrixA + 48, v4(10, -20, 30, 1));
    put(kA, v4(-1, 0.5f, -0.25f, 0));
    put(kB, v4(2, -1, 0.75f, 0));
    GameCall call = frame_angles_call(kMatrixA, kA, kB);
    ASSERT_TRUE(call.run());
    auto [pitch, yaw] = cpu_delta_angles(get(kA), get(kB), kSingle);
    EXPECT_EQ(guest::ldf(kPitch), pitch);
    EXPECT_EQ(guest::ldf(kYaw), yaw);
}

TEST_F(VectorGeometryTest, MatrixFrameAnglesUndoesTheFramesTilt) {
    // M turned about Y only: the frame's own y angle is put back, so the
    // deltas are those of a and b themselves.
    const float th = 0.7f, c = std::cos(th), s = std::sin(th);
    put_u32s(kMatrixA, {fb(c), 0, fb(-s), 0, 0, fb(1), 0, 0, fb(s), 0, fb(c), 0, fb(3), fb(4), fb(5), fb(1)});
    const V4 a = v4(1, 0.5f, -0.25f, 0), b = v4(-0.5f, 0.25f, 2, 0);
    put(kA, a);
    put(kB, b);
    GameCall call = frame_angles_call(kMatrixA, kA, kB);
    ASSERT_TRUE(call.run());
    auto [pitch, yaw] = cpu_delta_angles(a, b, kSingle);
    EXPECT_NEAR(guest::ldf(kPitch), pitch, 1e-5);
    EXPECT_NEAR(guest::ldf(kYaw), yaw, 1e-5);
}

// ===== point to line ==============================================================================

struct LineResult {
    V4 foot;
    double distance;
};
LineResult cpu_point_to_line(const V4& l0, const V4& l1, const V4& p, uint16_t cw, float negative_unit = -1.0f) {
    const V4 e = v4(subss(lane(l0, 0), lane(p, 0)), subss(lane(l0, 1), lane(p, 1)), subss(lane(l0, 2), lane(p, 2)), 0);
    const V4 d =
        v4(subss(lane(l1, 0), lane(l0, 0)), subss(lane(l1, 1), lane(l0, 1)), subss(lane(l1, 2), lane(l0, 2)), 0);
    const float g = cpu_dot(e, d);
    V4 foot = l0;
    if (g != 0.0f) {
        const float h = mulss(divss(negative_unit, g), cpu_dot(d, d));
        if (h != 0.0f) {
            const float t = divss(1.0f, h);
            for (int k = 0; k < 3; k++) foot.w[k] = fb(addss(lane(l0, k), mulss(t, lane(d, k))));
        }
    }
    const V4 fd = of(subps(m128(foot), m128(p)));
    return {foot, maths_reference::sqrt_f64(cpu_dot(fd, fd), cw)};
}

GameCall line_call(uint32_t foot_out, uint16_t cw) {
    GameCall call(DistancePointToLine);
    call.reg(Reg::ECX, kA).reg(Reg::EAX, kB).reg(Reg::ESI, kC).stack_arg(foot_out).fp_cw(cw).x87_pushes(1);
    call.may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4, Reg::XMM5,
                     Reg::XMM6});
    if (foot_out) call.may_write(foot_out, 12);
    return call;
}

TEST_F(VectorGeometryTest, DistancePointToLineMeasuresToTheInfiniteLine) {
    put(kA, v4(0, 0, 0, 0));
    put(kB, v4(1, 0, 0, 0));
    put(kC, v4(5, 3, 4, 0));  // beyond L1
    put(kOut, v4(9, 9, 9, 9));
    GameCall call = line_call(kOut, kSingle);
    ASSERT_TRUE(call.run());
    EXPECT_EQ(call.st(0), 5.0);
    EXPECT_EQ(get(kOut), v4(5, 0, 0, 9));

    put(kB, v4(0, 0, 0, 0));  // L0 = L1: the foot is L0
    GameCall degenerate = line_call(kOut, kSingle);
    ASSERT_TRUE(degenerate.run());
    EXPECT_EQ(get(kOut), v4(0, 0, 0, 9));
    EXPECT_DOUBLE_EQ(degenerate.st(0), std::sqrt(50.0f));

    GameCall no_foot = line_call(0, kSingle);  // nothing written at all
    ASSERT_TRUE(no_foot.run());
}

// The distance is Vec3Distance's (a direct call): faked here, it gets the
// foot in a local at ECX and P in EAX, and what it pushes is the result.
TEST_F(VectorGeometryTest, DistancePointToLineMeasuresThroughVec3Distance) {
    FakeFunction& distance = fakes.fake(kVec3DistanceAddress, "Vec3Distance")
                                 .reads_at(Reg::ECX, 0, 3)
                                 .clobbers({Reg::EAX, Reg::ECX, Reg::XMM0, Reg::XMM1})
                                 .pushes_x87(42.0);
    put(kA, v4(0, 0, 0, 0));
    put(kB, v4(2, 0, 0, 0));
    put(kC, v4(1.5f, 3, 4, 0));
    GameCall call = line_call(0, kSingle);
    ASSERT_TRUE(call.run());
    ASSERT_EQ(distance.count(), 1u);
    EXPECT_EQ(distance.call(0).words[0], (Words{fb(1.5f), 0, 0}));  // the foot
    EXPECT_EQ(distance.call(0).reg(Reg::EAX), kC);
    EXPECT_LT(distance.call(0).reg(Reg::ECX), call.before().esp);
    EXPECT_EQ(call.st(0), 42.0);
}

TEST_F(VectorGeometryTest, DistancePointToLineMatchesTheCpu) {
    const std::vector<V4> table = {v4(0, 0, 0, 0),    v4(1, 2, 3, 4),          v4(-2.5f, 0.75f, 8, 0),
                                   v4(1e-20f, 0, 0, 0), V4{{kNaNPayload, 0, 0, 0}}, v4(3e18f, -1, 2, 0),
                                   v4(0.1f, 0.2f, 0.3f, 0), V4{{kDenormal, kMinusZero, kBigDenormal, 0}}};
    for (uint16_t cw : {kSingle, kExtended}) {
        for (const V4& l0 : table)
            for (const V4& l1 : table)
                for (const V4& p : table) {
                    put(kA, l0);
                    put(kB, l1);
                    put(kC, p);
                    GameCall call = line_call(kOut, cw);
                    ASSERT_TRUE(call.run());
                    const LineResult want = cpu_point_to_line(l0, l1, p, cw);
                    V4 foot = want.foot;
                    foot.w[3] = get(kOut).w[3];
                    ASSERT_EQ(get(kOut), foot) << text(l0) << " " << text(l1) << " " << text(p);
                    ASSERT_EQ(std::bit_cast<uint64_t>(call.st(0)), std::bit_cast<uint64_t>(want.distance))
                        << text(l0) << " " << text(l1) << " " << text(p);
                }
    }
}

// Operand order: points with a NaN of their own payload in one lane, and the
// negative unit planted as a NaN, so that the products and sums of the foot
// meet two different NaNs.
TEST_F(VectorGeometryTest, DistancePointToLineKeepsTheOperandOrder) {
    const std::vector<V4> table = {v4(1, 2, 3, 0), v4(-2, 0.5f, 4, 0), V4{{0x7FC00411, fb(1), fb(2), 0}},
                                   V4{{fb(1), 0x7FC00422, fb(2), 0}}, V4{{fb(0.5f), fb(1), 0x7FC00433, 0}}};
    for (float negative_unit : {-1.0f, bf(0x7FC00499)}) {
        plant_f32(kNegativeUnitConstant, negative_unit);
        for (const V4& l0 : table)
            for (const V4& l1 : table)
                for (const V4& p : table) {
                    put(kA, l0);
                    put(kB, l1);
                    put(kC, p);
                    put(kOut, v4(9, 9, 9, 9));
                    GameCall call = line_call(kOut, kSingle);
                    ASSERT_TRUE(call.run());
                    const LineResult want = cpu_point_to_line(l0, l1, p, kSingle, negative_unit);
                    V4 foot = want.foot;
                    foot.w[3] = fb(9);
                    ASSERT_EQ(get(kOut), foot) << text(l0) << " " << text(l1) << " " << text(p);
                    ASSERT_EQ(std::bit_cast<uint64_t>(call.st(0)), std::bit_cast<uint64_t>(want.distance));
                }
    }
}

// ===== projected offset ===========================================================================

TEST_F(VectorGeometryTest, ProjectedOffsetLengthMatchesTheCpu) {
    std::vector<V4> table = vector_table();
    table.push_back(v4(1, 1, 1, 1));
    for (const V4& a : table) {
        for (const V4& b : {v4(0, 0, 0, 0), v4(1, 1, 1, 0), v4(-3, 0.5f, 2, 0)}) {
            for (const V4& d : table) {
                put(kA, a);
                put(kB, b);
                put(kC, d);
                GameCall call(ProjectedOffsetLength);
                call.reg(Reg::ECX, kA).reg(Reg::EAX, kB).stack_arg(kC).fp_cw(kSingle).x87_depth(1);
                call.may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0});
                ASSERT_TRUE(call.run());
                const V4 v = v4(subss(lane(a, 0), lane(b, 0)), subss(lane(a, 1), lane(b, 1)),
                                subss(lane(a, 2), lane(b, 2)), 0);
                const float dl = cpu_sqrt_f32(cpu_dot(d, d), kSingle);
                float want = 0.0f;
                if (!(kThreshold > static_cast<double>(cpu_dot(v, v))) && !(kThreshold > static_cast<double>(dl)))
                    want = divss(cpu_dot(d, v), dl);
                const guest::Xmm& x0 = call.after().xmm[0];
                ASSERT_EQ(x0.u[0], fb(want)) << text(a) << " " << text(b) << " " << text(d);
                EXPECT_EQ(x0.u[1] | x0.u[2] | x0.u[3], 0u);
            }
        }
    }
    // (4, 0, 3) from the origin along (0, 0, 2): 3.
    put(kA, v4(4, 0, 3, 0));
    put(kB, v4(0, 0, 0, 0));
    put(kC, v4(0, 0, 2, 0));
    GameCall call(ProjectedOffsetLength);
    call.reg(Reg::ECX, kA).reg(Reg::EAX, kB).stack_arg(kC).x87_depth(1);
    call.may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0});
    ASSERT_TRUE(call.run());
    EXPECT_EQ(call.after().xmm[0].f[0], 3.0f);
}

// ===== rigid interpolation ===========================================================================

GameCall interpolate_call(float t) {
    GameCall call(InterpolateRigidMatrix);
    call.stack_arg(kMatrixOut).stack_arg(kMatrixA).stack_arg_f32(t).reg(Reg::ESI, kMatrixB).fp_cw(kSingle);
    call.x87_depth(4);
    call.may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4, Reg::XMM5,
                     Reg::XMM6, Reg::XMM7});
    call.may_write(kMatrixOut, 64).may_write(kMatrixStack, kMatrixStackEnd - kMatrixStack);
    call.may_write(kScratchMatrix, 64).may_write(kRotationScratchMatrix, 64);
    return call;
}

Words rotation_y(float theta, float tx, float ty, float tz) {
    const float c = std::cos(theta), s = std::sin(theta);
    return {fb(c), 0, fb(-s), 0, 0, fb(1), 0, 0, fb(s), 0, fb(c), 0, fb(tx), fb(ty), fb(tz), fb(1)};
}

class InterpolateRigidMatrixTest : public VectorGeometryTest {
protected:
    void SetUp() override {
        VectorGeometryTest::SetUp();
        // Something on the matrix stack and in CurrentMatrix, both kept.
        fill_random(kCurrentMatrix, 64, 3);
        guest::st32(kMatrixStackPointer, kMatrixStackEnd - 64);
    }
};

// With its callees faked (direct calls), MultiplyMatrix leaving a chosen D in
// CurrentMatrix: what reaches Vec3Normalize (the axis of D) and
// RotateMatrixAxisSinCos (the sine and cosine of t theta, A in CurrentMatrix)
// is held against the SSE steps and the x87 sequence run natively, and the
// result against the straight-line position. Cases with NaNs of different
// payloads on D's diagonal and off it, in the one-half constant and in the
// translations make each sum and product show its operand order.
TEST_F(InterpolateRigidMatrixTest, AngleAndAxisOfTheDifferenceReachTheAxisRotation) {
    using guest::sse::addss;
    using guest::sse::mulss;
    using guest::sse::subss;
    Words d_next;
    FakeFunction& multiply = fakes.fake(kMultiplyMatrixAddress, "MultiplyMatrix")
                                 .args(3)
                                 .reads(kCurrentMatrix, 16)
                                 .releases(12)
                                 .clobbers({Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4, Reg::XMM5})
                                 .computes([&d_next](GuestContext& c, const FakeCall& k) {
                                     put_u32s(k.arg(1), d_next);
                                     c.eax = c.ecx = k.arg(1);
                                 });
    FakeFunction& normalize = fakes.fake(kVec3NormalizeAddress, "Vec3Normalize")
                                  .reads_at(Reg::EDX, 0, 4)
                                  .clobbers({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1});
    FakeFunction& rotate = fakes.fake(kRotateMatrixAxisSinCosAddress, "RotateMatrixAxisSinCos")
                               .args(1)
                               .reads_at(Reg::EAX, 0, 4)
                               .reads(kCurrentMatrix, 16)
                               .releases(4)
                               .clobbers_volatiles();
    auto nan = [](uint32_t payload) { return 0x7FC00000u | payload; };
    struct Case {
        const char* name;
        Words d;
        float half, t;
        Words a_row3, b_row3;
    };
    const Words turn = rotation_y(0.8f, 1, 2, 3);
    Words diag01 = turn, diag12 = turn, axis_nan = turn, diag0 = turn;
    diag01[0] = nan(0x101), diag01[5] = nan(0x102);   // (d00 + d11): d00's
    diag12[5] = nan(0x201), diag12[10] = nan(0x202);  // (d00 + d11) + d22: d11's
    axis_nan[6] = nan(0x300);                         // the axis's x, and so sin theta
    diag0[0] = nan(0x400);                            // cos theta
    const std::vector<Case> cases = {
        {"ordinary", turn, 0.5f, 0.3f, {fb(1), fb(2), fb(3)}, {fb(-4), fb(5), fb(0.5f)}},
        {"NaN d00 and d11", diag01, 0.5f, 0.3f, {fb(1), fb(2), fb(3)}, {fb(-4), fb(5), fb(0.5f)}},
        {"NaN d11 and d22", diag12, 0.5f, 0.7f, {fb(1), fb(2), fb(3)}, {fb(-4), fb(5), fb(0.5f)}},
        // With a NaN one half both sine and cosine are NaNs: the x87's arc
        // tangent returns the one of larger payload, here the one that shows.
        {"NaN axis and half", axis_nan, bf(nan(0x5)), 0.3f, {fb(1), fb(2), fb(3)}, {fb(-4), fb(5), fb(0.5f)}},
        {"NaN d00 and half", diag0, bf(nan(0x5)), 0.3f, {fb(1), fb(2), fb(3)}, {fb(-4), fb(5), fb(0.5f)}},
        {"NaN translations", turn, 0.5f, 0.3f, {nan(0x601), nan(0x602), fb(3)}, {nan(0x701), fb(5), nan(0x703)}},
        {"NaN t", turn, 0.5f, bf(nan(0x801)), {nan(0x901), fb(2), fb(3)}, {nan(0xA01), fb(5), fb(0.5f)}},
    };
    for (uint16_t cw : {kSingle, kDouble}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(testing::Message() << k.name << " cw 0x" << std::hex << cw);
            multiply.clear();
            normalize.clear();
            rotate.clear();
            plant_f32(kHalfConstant, k.half);
            d_next = k.d;
            Words a = rotation_y(-0.4f, 0, 0, 0), b = rotation_y(0.9f, 0, 0, 0);
            for (int i = 0; i < 3; i++) a[12 + i] = k.a_row3[i], b[12 + i] = k.b_row3[i];
            put_u32s(kMatrixA, a);
            put_u32s(kMatrixB, b);
            GameCall call = interpolate_call(k.t);
            call.fp_cw(cw);
            ASSERT_TRUE(call.run());
            ASSERT_EQ(multiply.count(), 1u);
            ASSERT_EQ(normalize.count(), 1u);
            ASSERT_EQ(rotate.count(), 1u);

            // D = B x A^T, A^T in CurrentMatrix.
            EXPECT_EQ(multiply.call(0).args, (Words{kCurrentMatrix, kMatrixB, kCurrentMatrix}));
            Words at(16);
            for (int r = 0; r < 4; r++)
                for (int col = 0; col < 4; col++) at[4 * col + r] = a[4 * r + col];
            EXPECT_EQ(multiply.call(0).words[0], at);

            // The axis (d12 - d21, d20 - d02, d01 - d10), w 0, normalised in place.
            const float* d = reinterpret_cast<const float*>(k.d.data());
            const V4 n = v4(subss(d[6], d[9]), subss(d[8], d[2]), subss(d[1], d[4]), 0.0f);
            const FakeCall& nz = normalize.call(0);
            EXPECT_EQ(nz.reg(Reg::ECX), nz.reg(Reg::EDX));
            EXPECT_EQ(nz.words[0], Words(n.w, n.w + 4));

            // cos theta = ((d00 + d11) + d22 - unit) half, sin theta = |axis| half;
            // the sine and cosine of t atan2(sin, cos) from the x87.
            const float cos_theta = mulss(subss(addss(addss(d[0], d[5]), d[10]), 1.0f), k.half);
            const float sin_theta = mulss(cpu_sqrt_f32(cpu_dot(n, n), kSingle), k.half);
            const maths_reference::SinCos sc = maths_reference::atan2_scaled_sincos(sin_theta, cos_theta, k.t, cw);
            const FakeCall& rot = rotate.call(0);
            EXPECT_EQ(rot.entry.xmm[1].u[0], fb(sc.sin));
            EXPECT_EQ(rot.arg(1), fb(sc.cos));
            EXPECT_EQ(rot.reg(Reg::EAX), nz.reg(Reg::ECX));
            EXPECT_EQ(rot.reg(Reg::ECX), kCurrentMatrix);
            EXPECT_EQ(rot.words[0], Words(n.w, n.w + 4));
            EXPECT_EQ(rot.words[1], a);

            // The result: A (the faked rotation changed nothing), row 3 on the
            // straight line (unit - t) a + t b, m33 the unit.
            Words want = a;
            for (int i = 0; i < 3; i++)
                want[12 + i] = fb(addss(mulss(subss(1.0f, k.t), bf(a[12 + i])), mulss(k.t, bf(b[12 + i]))));
            want[15] = fb(1.0f);
            EXPECT_EQ(get_u32s(kMatrixOut, 16), want);
        }
    }
}

TEST_F(InterpolateRigidMatrixTest, HalfWayBetweenTwoFramesIsTheHalfTurn) {
    put_u32s(kMatrixA, kIdentity);
    put_u32s(kMatrixB, rotation_y(std::numbers::pi_v<float> / 2, 0, 0, 10));
    GameCall call = interpolate_call(0.5f);
    ASSERT_TRUE(call.run());  // CurrentMatrix and the stack pointer are as before
    const Words want = rotation_y(std::numbers::pi_v<float> / 4, 0, 0, 5);
    const std::vector<float> got = get_f32s(kMatrixOut, 16);
    for (int i = 0; i < 16; i++) EXPECT_NEAR(got[i], bf(want[i]), 2e-6) << i;
}

TEST_F(InterpolateRigidMatrixTest, EqualFramesGiveTheFrameBack) {
    // The identity exactly; another frame within rounding.
    put_u32s(kMatrixA, kIdentity);
    put_u32s(kMatrixB, kIdentity);
    for (float t : {0.0f, 0.3f, 1.0f}) {
        GameCall call = interpolate_call(t);
        ASSERT_TRUE(call.run());
        EXPECT_EQ(get_u32s(kMatrixOut, 16), kIdentity) << t;
    }
    const Words m = rotation_y(1.2f, 3, -4, 5);
    Words m_w = m;
    m_w[15] = fb(7.0f);  // m33 comes back as the unit
    put_u32s(kMatrixA, m_w);
    put_u32s(kMatrixB, m_w);
    GameCall call = interpolate_call(0.6f);
    ASSERT_TRUE(call.run());
    const std::vector<float> got = get_f32s(kMatrixOut, 16);
    for (int i = 0; i < 15; i++) EXPECT_NEAR(got[i], bf(m[i]), 2e-6) << i;
    EXPECT_EQ(got[15], 1.0f);
}

TEST_F(InterpolateRigidMatrixTest, EndsOfTheInterpolation) {
    const Words a = rotation_y(0.4f, 1, 2, 3), b = rotation_y(-1.1f, -6, 0.5f, 9);
    for (float t : {0.0f, 1.0f}) {
        put_u32s(kMatrixA, a);
        put_u32s(kMatrixB, b);
        GameCall call = interpolate_call(t);
        ASSERT_TRUE(call.run());
        const Words& want = t == 0.0f ? a : b;
        const std::vector<float> got = get_f32s(kMatrixOut, 16);
        for (int i = 0; i < 16; i++) EXPECT_NEAR(got[i], bf(want[i]), 5e-6) << "t " << t << " element " << i;
    }
}

}  // namespace
