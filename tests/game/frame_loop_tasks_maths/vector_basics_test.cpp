// Vector basics against the real CPU: each operation's SSE or x87 sequence is
// run here as machine instructions (inline assembly, the instruction order
// and operand order the game's code has) on the same inputs, and the results
// must agree bit for bit, NaN payloads included.
#include "game/frame_loop_tasks_maths/vector_basics.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "guest/memory.h"
#include "maths_x87_reference.h"
#include "support/game_harness.h"
#include "support/maths_constants.h"
#include "test_matrix.h"
#include "test_vector.h"

namespace {

using namespace game::frame_loop_tasks_maths;
using namespace testing_support;
using namespace maths_test;

constexpr uint32_t kA = 0x100000;
constexpr uint32_t kB = 0x100040;
constexpr uint32_t kOut = 0x100080;
constexpr uint32_t kM = 0x1000c0;

// Bit patterns that exercise the corners of single precision.
const uint32_t kPlusZero = 0x00000000, kMinusZero = 0x80000000, kDenormal = 0x00000001, kBigDenormal = 0x007FFFFF,
               kQNaN = 0x7FC00000, kNaNPayload = 0x7FC12345, kNegNaN = 0xFFC54321, kSNaN = 0x7F800001,
               kInf = 0x7F800000, kNegInf = 0xFF800000, kLarge = 0x7F7FFFFF /* FLT_MAX */, kTiny = 0x0DA24260;

std::vector<V4> vector_table() {
    return {
        v4(1, 2, 3, 100),
        v4(4, 5, 6, 100),
        v4(-1.5f, 0.25f, 1e-3f, -7),
        v4(3, 4, 0, 1),
        vb(kPlusZero, kMinusZero, kPlusZero, kMinusZero),
        vb(kDenormal, kBigDenormal, 0x3F800000, kDenormal),
        vb(kTiny, kTiny, kTiny, kTiny),  // products underflow to denormals
        vb(kLarge, 0xFF7FFFFF, kLarge, 0x3F800000),  // products overflow
        vb(kQNaN, 0x3F800000, kNaNPayload, kInf),
        vb(kNaNPayload, kSNaN, kNegNaN, kNegNaN),
        vb(kSNaN, kNegNaN, kQNaN, kSNaN),
        vb(kInf, kNegInf, 0x40000000, kNegInf),
        v4(1e20f, -1e20f, 1e-20f, 0.5f),
        v4(0.1f, 0.2f, 0.3f, 0.4f),
    };
}

// --- the real CPU -----------------------------------------------------------

// movss/mulss/addss in the order ((a.x*b.x + a.y*b.y) + a.z*b.z).
uint32_t cpu_dot(const V4& a, const V4& b) {
    uint32_t r;
    __asm__(
        "movss 0(%1), %%xmm0\n\t"
        "mulss 0(%2), %%xmm0\n\t"
        "movss 4(%1), %%xmm1\n\t"
        "mulss 4(%2), %%xmm1\n\t"
        "addss %%xmm1, %%xmm0\n\t"
        "movss 8(%1), %%xmm1\n\t"
        "mulss 8(%2), %%xmm1\n\t"
        "addss %%xmm1, %%xmm0\n\t"
        "movd %%xmm0, %0\n\t"
        : "=r"(r)
        : "r"(a.w), "r"(b.w)
        : "xmm0", "xmm1", "memory");
    return r;
}

// (a.yzxw * b.zxyw) - (b.yzxw * a.zxyw), each product with its first factor as
// the destination.
V4 cpu_cross(const V4& a, const V4& b) {
    V4 r;
    __asm__(
        "movups (%1), %%xmm0\n\t"
        "movups (%2), %%xmm1\n\t"
        "movaps %%xmm0, %%xmm2\n\t"
        "shufps $0xC9, %%xmm2, %%xmm2\n\t"
        "movaps %%xmm1, %%xmm3\n\t"
        "shufps $0xD2, %%xmm3, %%xmm3\n\t"
        "mulps %%xmm3, %%xmm2\n\t"
        "movaps %%xmm1, %%xmm4\n\t"
        "shufps $0xC9, %%xmm4, %%xmm4\n\t"
        "movaps %%xmm0, %%xmm5\n\t"
        "shufps $0xD2, %%xmm5, %%xmm5\n\t"
        "mulps %%xmm5, %%xmm4\n\t"
        "subps %%xmm4, %%xmm2\n\t"
        "movups %%xmm2, (%0)\n\t"
        :
        : "r"(r.w), "r"(a.w), "r"(b.w)
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "memory");
    return r;
}

// ((row3 + p.x*row0) + p.y*row1) + p.z*row2 with broadcasts of p's lanes.
V4 cpu_transform(const V4& p, const V4* m) {
    V4 r;
    __asm__(
        "movss 0(%1), %%xmm1\n\t"
        "shufps $0, %%xmm1, %%xmm1\n\t"
        "movups 0(%2), %%xmm4\n\t"
        "mulps %%xmm4, %%xmm1\n\t"
        "movups 48(%2), %%xmm0\n\t"
        "addps %%xmm1, %%xmm0\n\t"
        "movss 4(%1), %%xmm2\n\t"
        "shufps $0, %%xmm2, %%xmm2\n\t"
        "movups 16(%2), %%xmm4\n\t"
        "mulps %%xmm4, %%xmm2\n\t"
        "addps %%xmm2, %%xmm0\n\t"
        "movss 8(%1), %%xmm3\n\t"
        "shufps $0, %%xmm3, %%xmm3\n\t"
        "movups 32(%2), %%xmm4\n\t"
        "mulps %%xmm4, %%xmm3\n\t"
        "addps %%xmm3, %%xmm0\n\t"
        "movups %%xmm0, (%0)\n\t"
        :
        : "r"(r.w), "r"(p.w), "r"(m)
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "memory");
    return r;
}

class VectorBasicsTest : public ::testing::Test {
protected:
    void SetUp() override { maths_test::plant_maths_constants(); }
    GameHarness h;
};

TEST_F(VectorBasicsTest, DotMatchesTheCpu) {
    for (const V4& a : vector_table()) {
        for (const V4& b : vector_table()) {
            put(kA, a);
            put(kB, b);
            GameCall call(Vec3Dot);
            call.stack_arg(kA).stack_arg(kB).may_change({Reg::ECX, Reg::XMM0, Reg::XMM1});
            ASSERT_TRUE(call.run());
            uint32_t want = cpu_dot(a, b);
            const guest::Xmm& x0 = call.after().xmm[0];
            EXPECT_EQ(x0.u[0], want) << ::testing::PrintToString(a) << " . " << ::testing::PrintToString(b);
            EXPECT_EQ(x0.u[1] | x0.u[2] | x0.u[3], 0u);
            EXPECT_EQ(call.after().ecx, want);
        }
    }
}

// Operand order: a and b with NaNs of their own payloads in every subset of
// x, y and z, so that each product and sum meets two different NaNs with the
// rest ordinary.
TEST_F(VectorBasicsTest, DotKeepsTheOperandOrderOfEachProductAndSum) {
    for (uint32_t ma = 0; ma < 8; ma++) {
        for (uint32_t mb = 0; mb < 8; mb++) {
            V4 a = v4(1.5f, -2.0f, 0.25f, 3.0f), b = v4(-0.5f, 4.0f, 2.0f, -1.0f);
            for (uint32_t l = 0; l < 3; l++) {
                if ((ma >> l) & 1) a.w[l] = 0x7FC00100u + l;
                if ((mb >> l) & 1) b.w[l] = 0x7FC00200u + l;
            }
            put(kA, a);
            put(kB, b);
            GameCall call(Vec3Dot);
            call.stack_arg(kA).stack_arg(kB).may_change({Reg::ECX, Reg::XMM0, Reg::XMM1});
            ASSERT_TRUE(call.run());
            EXPECT_EQ(call.after().xmm[0].u[0], cpu_dot(a, b))
                << ::testing::PrintToString(a) << " . " << ::testing::PrintToString(b);
        }
    }
}

TEST_F(VectorBasicsTest, DotIgnoresW) {
    put(kA, v4(1, 2, 3, 100));
    put(kB, v4(4, 5, 6, 100));
    GameCall call(Vec3Dot);
    call.stack_arg(kA).stack_arg(kB).may_change({Reg::ECX, Reg::XMM0, Reg::XMM1});
    ASSERT_TRUE(call.run());
    EXPECT_EQ(call.after().xmm[0].f[0], 32.0f);
}

TEST_F(VectorBasicsTest, LengthSqMatchesTheCpu) {
    for (const V4& a : vector_table()) {
        put(kA, a);
        GameCall call(Vec3LengthSq);
        call.stack_arg(kA).may_change({Reg::ECX, Reg::XMM0, Reg::XMM1});
        ASSERT_TRUE(call.run());
        uint32_t want = cpu_dot(a, a);
        EXPECT_EQ(call.after().xmm[0].u[0], want) << ::testing::PrintToString(a);
        EXPECT_EQ(call.after().xmm[0].u[1] | call.after().xmm[0].u[2] | call.after().xmm[0].u[3], 0u);
        EXPECT_EQ(call.after().ecx, want);
    }
}

// The square root is taken on the x87 in the precision the control word
// selects: single, double and extended (the default word).
TEST_F(VectorBasicsTest, LengthPushesTheX87SquareRoot) {
    for (uint16_t cw : {uint16_t(0x007F), uint16_t(0x027F), uint16_t(0x037F)}) {
        for (const V4& a : vector_table()) {
            put(kA, a);
            GameCall call(Vec3Length);
            call.stack_arg(kA).fp_cw(cw).x87_pushes(1).may_change({Reg::ECX, Reg::XMM0, Reg::XMM1});
            ASSERT_TRUE(call.run());
            uint32_t sq = cpu_dot(a, a);
            EXPECT_EQ(call.after().xmm[0].u[0], sq);
            EXPECT_EQ(call.after().ecx, sq);
            double want = maths_reference::sqrt_f64(bits_f32(sq), cw);
            double got = call.st(0);
            EXPECT_EQ(std::bit_cast<uint64_t>(got) | (std::isnan(got) ? 0x0008000000000000ull : 0),
                      std::bit_cast<uint64_t>(want) | (std::isnan(want) ? 0x0008000000000000ull : 0))
                << "cw " << cw << " " << ::testing::PrintToString(a) << " got " << got << " want " << want;
        }
    }
    put(kA, v4(3, 4, 0, 9));
    GameCall call(Vec3Length);
    call.stack_arg(kA).fp_cw(0x007F).x87_pushes(1).may_change({Reg::ECX, Reg::XMM0, Reg::XMM1});
    ASSERT_TRUE(call.run());
    EXPECT_EQ(call.st(0), 5.0);
    EXPECT_EQ(call.after().xmm[0].f[0], 25.0f);
}

TEST_F(VectorBasicsTest, CrossMatchesTheCpuAndAllowsAliasedOutput) {
    std::vector<V4> table = vector_table();
    for (const V4& a : table) {
        for (const V4& b : table) {
            V4 want = cpu_cross(a, b);
            // out separate, out = a, out = b.
            for (int alias = 0; alias < 3; alias++) {
                put(kA, a);
                put(kB, b);
                uint32_t out = alias == 0 ? kOut : alias == 1 ? kA : kB;
                GameCall call(Vec3Cross);
                call.stack_arg(out).stack_arg(kA).stack_arg(kB)
                    .may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2})
                    .may_write(out, 16);
                ASSERT_TRUE(call.run());
                EXPECT_EQ(get(out), want) << ::testing::PrintToString(a) << " x " << ::testing::PrintToString(b)
                                          << " alias " << alias;
                EXPECT_EQ(call.after().eax, kA);
                EXPECT_EQ(call.after().edx, kB);
                EXPECT_EQ(call.after().ecx, out);
            }
        }
    }
    put(kA, v4(1, 0, 0, 0));
    put(kB, v4(0, 1, 0, 0));
    GameCall call(Vec3Cross);
    call.stack_arg(kOut).stack_arg(kA).stack_arg(kB)
        .may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2})
        .may_write(kOut, 16);
    ASSERT_TRUE(call.run());
    EXPECT_EQ(get(kOut), v4(0, 0, 1, 0));
}

// Operand order: a and b with NaNs of their own payloads in every subset of
// their lanes, so that each product and difference meets two different NaNs
// with the rest ordinary.
TEST_F(VectorBasicsTest, CrossKeepsTheOperandOrderOfEachProduct) {
    for (uint32_t ma = 0; ma < 16; ma++) {
        for (uint32_t mb = 0; mb < 16; mb++) {
            V4 a = v4(1.5f, -2.0f, 0.25f, 3.0f), b = v4(-0.5f, 4.0f, 2.0f, -1.0f);
            for (uint32_t l = 0; l < 4; l++) {
                if ((ma >> l) & 1) a.w[l] = 0x7FC00100u + l;
                if ((mb >> l) & 1) b.w[l] = 0x7FC00200u + l;
            }
            put(kA, a);
            put(kB, b);
            GameCall call(Vec3Cross);
            call.stack_arg(kOut).stack_arg(kA).stack_arg(kB)
                .may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2})
                .may_write(kOut, 16);
            ASSERT_TRUE(call.run());
            ASSERT_EQ(get(kOut), cpu_cross(a, b)) << ::testing::PrintToString(a) << " x " << ::testing::PrintToString(b);
        }
    }
}

TEST_F(VectorBasicsTest, TransformPointMatchesTheCpu) {
    std::vector<V4> table = vector_table();
    // Matrices made of four consecutive table rows.
    for (size_t mi = 0; mi + 4 <= table.size(); mi += 2) {
        V4 m[4] = {table[mi], table[mi + 1], table[mi + 2], table[mi + 3]};
        for (int r = 0; r < 4; r++) put(kM + 16 * r, m[r]);
        for (const V4& p : table) {
            put(kA, p);
            GameCall call(TransformPoint);
            call.stack_arg(kOut).stack_arg(kA).stack_arg(kM)
                .may_change({Reg::EAX, Reg::ECX, Reg::XMM1, Reg::XMM2, Reg::XMM3})
                .may_write(kOut, 16);
            ASSERT_TRUE(call.run());
            EXPECT_EQ(get(kOut), cpu_transform(p, m)) << "matrix " << mi << " p " << ::testing::PrintToString(p);
            EXPECT_EQ(call.after().eax, kOut);
            EXPECT_EQ(call.after().ecx, kM);
        }
    }
}

// Operand order: every placement of NaNs in the point and the matrix's rows
// (test_matrix.h), so that each product and sum meets two different NaNs with
// the rest ordinary.
TEST_F(VectorBasicsTest, TransformPointKeepsTheOperandOrder) {
    for (int n = 0; n < nan_placement_cases(3); n++) {
        float coef[4];
        const Mat mat = nan_placement(n, 3, coef);
        V4 m[4];
        for (int r = 0; r < 4; r++) std::memcpy(m[r].w, &mat.m[4 * r], 16);
        for (int r = 0; r < 4; r++) put(kM + 16 * r, m[r]);
        V4 p;
        std::memcpy(p.w, coef, 16);
        put(kA, p);
        GameCall call(TransformPoint);
        call.stack_arg(kOut).stack_arg(kA).stack_arg(kM)
            .may_change({Reg::EAX, Reg::ECX, Reg::XMM1, Reg::XMM2, Reg::XMM3})
            .may_write(kOut, 16);
        ASSERT_TRUE(call.run());
        EXPECT_EQ(get(kOut), cpu_transform(p, m)) << "case " << n;
    }
}

TEST_F(VectorBasicsTest, TransformPointIgnoresTheW) {
    V4 m[4] = {v4(1, 2, 3, 4), v4(5, 6, 7, 8), v4(9, 10, 11, 12), v4(13, 14, 15, 16)};
    for (int r = 0; r < 4; r++) put(kM + 16 * r, m[r]);
    put(kA, v4(1, -2, 0.5f, 7));
    GameCall call(TransformPoint);
    call.stack_arg(kOut).stack_arg(kA).stack_arg(kM)
        .may_change({Reg::EAX, Reg::ECX, Reg::XMM1, Reg::XMM2, Reg::XMM3})
        .may_write(kOut, 16);
    ASSERT_TRUE(call.run());
    // w = m33 + p.x*m03 + p.y*m13 + p.z*m23 = 16 + 4 - 16 + 6.
    EXPECT_EQ(get(kOut), v4(13 + 1 - 10 + 4.5f, 14 + 2 - 12 + 5, 15 + 3 - 14 + 5.5f, 10));
}

TEST_F(VectorBasicsTest, Vec4SetStoresAllFourWordsAndLeavesWInXmm0) {
    for (const V4& x : vector_table()) {
        put(kOut, vb(0xAAAAAAAA, 0xBBBBBBBB, 0xCCCCCCCC, 0xDDDDDDDD));
        guest::Xmm in;
        in.u[0] = x.w[0];
        in.u[1] = 0x12345678;
        in.u[2] = 0x9ABCDEF0;
        in.u[3] = 0x0FEDCBA9;
        GameCall call(Vec4Set);
        call.reg(Reg::EAX, kOut).xmm_bits(0, in).stack_arg(x.w[1]).stack_arg(x.w[2]).stack_arg(x.w[3])
            .may_change({Reg::XMM0})
            .may_write(kOut, 16);
        ASSERT_TRUE(call.run());
        EXPECT_EQ(get(kOut), x);
        const guest::Xmm& x0 = call.after().xmm[0];
        EXPECT_EQ(x0.u[0], x.w[3]);
        EXPECT_EQ(x0.u[1] | x0.u[2] | x0.u[3], 0u);
    }
}

TEST_F(VectorBasicsTest, Vec3CopyCopiesThreeWordsAndKeepsDestinationW) {
    put(kA, vb(kSNaN, kMinusZero, kDenormal, 0x11111111));
    put(kOut, vb(1, 2, 3, 0x22222222));
    GameCall call(Vec3Copy);
    call.reg(Reg::EAX, kA).reg(Reg::ECX, kOut).may_change({Reg::EAX, Reg::EDX}).may_write(kOut, 12);
    ASSERT_TRUE(call.run());
    EXPECT_EQ(get(kOut), vb(kSNaN, kMinusZero, kDenormal, 0x22222222));
    EXPECT_EQ(call.after().edx, kMinusZero);
    EXPECT_EQ(call.after().eax, kDenormal);
}

}  // namespace
