// The operand-order SSE helpers: each returns what the one instruction does,
// NaN selection included, with its left argument as the destination.
#include "guest/sse.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace {

namespace sse = guest::sse;
using Lanes = std::array<uint32_t, 4>;

constexpr uint32_t kNanA = 0x7FC0000A, kNanB = 0xFFC0000B;  // quiet, distinct payloads and signs
constexpr uint32_t kSNan = 0x7F800005, kSNanQuieted = 0x7FC00005;
constexpr uint32_t kOne = 0x3F800000, kTwo = 0x40000000, kThree = 0x40400000, kHalf = 0x3F000000;
constexpr uint32_t kPlusZero = 0x00000000, kMinusZero = 0x80000000;

__m128 m128(const Lanes& l) {
    __m128 v;
    std::memcpy(&v, l.data(), 16);
    return v;
}
Lanes lanes(__m128 v) {
    Lanes l;
    std::memcpy(l.data(), &v, 16);
    return l;
}
float f(uint32_t bits) { return std::bit_cast<float>(bits); }
uint32_t b(float v) { return std::bit_cast<uint32_t>(v); }

struct OpCase {
    const char* name;
    __m128 (*packed)(__m128, __m128);
    float (*scalar)(float, float);
    __m128 (*xmm)(__m128, __m128);  // null for min/max
    uint32_t one_two;              // op(1, 2)
    bool min_max;
};

const OpCase kOps[] = {
    {"add", sse::addps, sse::addss, sse::addss_xmm, kThree, false},
    {"sub", sse::subps, sse::subss, sse::subss_xmm, 0xBF800000, false},
    {"mul", sse::mulps, sse::mulss, sse::mulss_xmm, kTwo, false},
    {"div", sse::divps, sse::divss, sse::divss_xmm, kHalf, false},
    {"min", sse::minps, sse::minss, nullptr, kOne, true},
    {"max", sse::maxps, sse::maxss, nullptr, kTwo, true},
};

// Lane by lane: values, two NaNs, a NaN on either side, a signalling NaN, and
// two zeros of opposite sign.
TEST(GuestSse, PackedAndScalarFormsKeepTheInstructionsOperandRule) {
    const Lanes a = {kOne, kNanA, kNanA, kOne};
    const Lanes c = {kTwo, kNanB, kOne, kNanB};
    for (const OpCase& op : kOps) {
        // Arithmetic returns the first NaN operand, quieted; min and max return
        // the second operand whenever either is NaN.
        const Lanes want = op.min_max ? Lanes{op.one_two, kNanB, kOne, kNanB} : Lanes{op.one_two, kNanA, kNanA, kNanB};
        EXPECT_EQ(lanes(op.packed(m128(a), m128(c))), want) << op.name << "ps";
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(b(op.scalar(f(a[i]), f(c[i]))), want[i]) << op.name << "ss lane " << i;
        }
        // Swapped operands pick the other NaN.
        EXPECT_EQ(b(op.scalar(f(kNanB), f(kNanA))), op.min_max ? kNanA : kNanB) << op.name << "ss";
        if (!op.min_max) {
            EXPECT_EQ(b(op.scalar(f(kSNan), f(kOne))), kSNanQuieted) << op.name << "ss";
            EXPECT_EQ(b(op.scalar(f(kOne), f(kSNan))), kSNanQuieted) << op.name << "ss";
        } else {
            EXPECT_EQ(b(op.scalar(f(kPlusZero), f(kMinusZero))), kMinusZero) << op.name << "ss";
            EXPECT_EQ(b(op.scalar(f(kMinusZero), f(kPlusZero))), kPlusZero) << op.name << "ss";
        }
    }
}

TEST(GuestSse, RegisterScalarFormsKeepTheUpperLanesOfTheDestination) {
    const Lanes a = {kOne, 0x11111111, 0x22222222, kNanA};
    const Lanes c = {kTwo, 0x33333333, kNanB, 0x44444444};
    for (const OpCase& op : kOps) {
        if (op.xmm == nullptr) continue;
        EXPECT_EQ(lanes(op.xmm(m128(a), m128(c))), (Lanes{op.one_two, 0x11111111, 0x22222222, kNanA})) << op.name;
        EXPECT_EQ(lanes(op.xmm(m128({kNanA, 1, 2, 3}), m128({kNanB, 4, 5, 6}))), (Lanes{kNanA, 1, 2, 3})) << op.name;
    }
}

TEST(GuestSse, Dot3SumsXAndYFirst) {
    // (1e20 - 1e20) + 1 = 1; any other grouping gives 0.
    EXPECT_EQ(sse::dot3(1e20f, -1e20f, 1.0f, 1.0f, 1.0f, 1.0f), 1.0f);
    // Of NaNs in x and z, x's comes out; of NaNs in the two vectors' x, a's.
    EXPECT_EQ(b(sse::dot3(f(kNanB), 1.0f, f(kNanA), 1.0f, 1.0f, 1.0f)), kNanB);
    EXPECT_EQ(b(sse::dot3(f(kNanA), 1.0f, 1.0f, f(kNanB), 1.0f, 1.0f)), kNanA);
}

}  // namespace
