// The guest x87 against the host's real x87 unit: precision control, NaN
// propagation, comparisons and the transcendental helpers.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "guest/x87.h"
#include "guest/x87_math.h"

namespace {

using guest::GuestContext;

enum class Op { Add, Sub, Mul, Div };

// a op b on the host x87 under control word cw, stored as the full 80-bit
// register (no rounding on the store).
long double hw_arith(double a, double b, uint16_t cw, Op op) {
    uint16_t saved = 0;
    long double r;
    switch (op) {
        case Op::Add:
            __asm__ volatile("fnstcw %[s]\n\tfldcw %[cw]\n\tfldl %[a]\n\tfaddl %[b]\n\tfstpt %[r]\n\tfldcw %[s]"
                             : [r] "=m"(r), [s] "+m"(saved)
                             : [cw] "m"(cw), [a] "m"(a), [b] "m"(b));
            break;
        case Op::Sub:
            __asm__ volatile("fnstcw %[s]\n\tfldcw %[cw]\n\tfldl %[a]\n\tfsubl %[b]\n\tfstpt %[r]\n\tfldcw %[s]"
                             : [r] "=m"(r), [s] "+m"(saved)
                             : [cw] "m"(cw), [a] "m"(a), [b] "m"(b));
            break;
        case Op::Mul:
            __asm__ volatile("fnstcw %[s]\n\tfldcw %[cw]\n\tfldl %[a]\n\tfmull %[b]\n\tfstpt %[r]\n\tfldcw %[s]"
                             : [r] "=m"(r), [s] "+m"(saved)
                             : [cw] "m"(cw), [a] "m"(a), [b] "m"(b));
            break;
        case Op::Div:
            __asm__ volatile("fnstcw %[s]\n\tfldcw %[cw]\n\tfldl %[a]\n\tfdivl %[b]\n\tfstpt %[r]\n\tfldcw %[s]"
                             : [r] "=m"(r), [s] "+m"(saved)
                             : [cw] "m"(cw), [a] "m"(a), [b] "m"(b));
            break;
    }
    return r;
}

// The same step on a guest context: push a, then ST(0) op= b.
double guest_arith(double a, double b, uint16_t cw, Op op) {
    GuestContext c = guest::kContextTemplate;
    c.fp_cw = cw;
    guest::fpush(c, a);
    switch (op) {
        case Op::Add: guest::fadd(c, b); break;
        case Op::Sub: guest::fsub(c, b); break;
        case Op::Mul: guest::fmul(c, b); break;
        case Op::Div: guest::fdiv(c, b); break;
    }
    return guest::fst(c, 0);
}

// Bit-exact equality of two doubles; all NaNs count as equal.
bool same(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

struct ArithCase {
    double a, b;
    Op op;
};

// Values whose results land inside the single range, below it (where a float
// would be denormal or zero) and above it (where a float would be infinite).
const ArithCase kArithCases[] = {
    {1.0, 3.0, Op::Div},
    {2.0, 3.0, Op::Div},
    {-7.0, 3.0, Op::Div},
    {0.1, 0.2, Op::Add},
    {1.0, 1e-8, Op::Add},
    {1e8, 0.3, Op::Sub},
    {3.14159265358979, 2.718281828459045, Op::Mul},
    {1e-30, 1e-30, Op::Mul},                   // 1e-60: far below FLT_MIN
    {1e-20, 1e-20, Op::Mul},                   // 1e-40: a float denormal
    {1.5e-38, 0.5, Op::Mul},                   // just below FLT_MIN
    {1.1754943508222875e-38, 1.0, Op::Mul},    // FLT_MIN itself
    {1e30, 1e30, Op::Mul},                     // 1e60: far above FLT_MAX
    {3.0e38, 10.0, Op::Mul},
    {3.4028234663852886e38, 1.0000001, Op::Mul},  // just above FLT_MAX
    {1e200, 1e-100, Op::Div},
    {-1e-25, 3e-25, Op::Mul},
    {0.0, 5.0, Op::Mul},
    {-0.0, 1.0, Op::Mul},
    {1.0, 0.0, Op::Div},                       // infinity
};

TEST(X87Precision, SingleControlWordMatchesHardware) {
    for (const auto& k : kArithCases) {
        long double hw = hw_arith(k.a, k.b, 0x007F, k.op);
        double g = guest_arith(k.a, k.b, 0x007F, k.op);
        // Every result here has a 24-bit significand and an exponent inside the
        // double range, so the 80-bit register converts to double exactly.
        EXPECT_TRUE(static_cast<long double>(g) == hw || (std::isnan(g) && std::isnan(static_cast<double>(hw))))
            << k.a << " op" << static_cast<int>(k.op) << " " << k.b << ": guest " << g << " hardware "
            << static_cast<double>(hw);
    }
}

TEST(X87Precision, DoubleAndExtendedControlWords) {
    for (const auto& k : kArithCases) {
        // Precision control 10 (double): the hardware rounds once to 53 bits,
        // exactly as the host's double arithmetic.
        long double hw = hw_arith(k.a, k.b, 0x027F, k.op);
        double g = guest_arith(k.a, k.b, 0x027F, k.op);
        EXPECT_TRUE(same(g, static_cast<double>(hw))) << k.a << " op " << k.b;
        // Precision control 11 (extended): the guest keeps the double result.
        double e = guest_arith(k.a, k.b, 0x037F, k.op);
        EXPECT_TRUE(same(e, g)) << k.a << " op " << k.b;
    }
}

TEST(X87Precision, ThirdAndTinyProducts) {
    double third_ext = guest_arith(1.0, 3.0, 0x037F, Op::Div);
    EXPECT_EQ(third_ext, 1.0 / 3.0);
    EXPECT_NE(third_ext, static_cast<double>(1.0f / 3.0f));
    EXPECT_EQ(static_cast<double>(hw_arith(1.0, 3.0, 0x037F, Op::Div)), 1.0 / 3.0);

    double third_single = guest_arith(1.0, 3.0, 0x007F, Op::Div);
    EXPECT_EQ(third_single, static_cast<double>(1.0f / 3.0f));

    // 1e-30 squared under single precision: not flushed to zero, only the
    // significand shortened to 24 bits.
    double tiny = guest_arith(1e-30, 1e-30, 0x007F, Op::Mul);
    EXPECT_NE(tiny, 0.0);
    EXPECT_NEAR(tiny / 1e-60, 1.0, 1e-7);
    int e;
    double m = std::frexp(tiny, &e);
    EXPECT_EQ(m, static_cast<double>(static_cast<float>(m)));

    double huge = guest_arith(1e30, 1e30, 0x007F, Op::Mul);
    EXPECT_FALSE(std::isinf(huge));
    EXPECT_NEAR(huge / 1e60, 1.0, 1e-7);
}

// --- reversed operations ------------------------------------------------------

enum class RevOp { Subr, Divr };

// fld a; fsubr/fdivr b on the host x87 under control word cw (ST(0) = b op a),
// stored as the full 80-bit register.
long double hw_reversed(double a, double b, uint16_t cw, RevOp op) {
    uint16_t saved = 0;
    long double r;
    if (op == RevOp::Subr) {
        __asm__ volatile("fnstcw %[s]\n\tfldcw %[cw]\n\tfldl %[a]\n\tfsubrl %[b]\n\tfstpt %[r]\n\tfnclex\n\tfldcw %[s]"
                         : [r] "=m"(r), [s] "+m"(saved)
                         : [cw] "m"(cw), [a] "m"(a), [b] "m"(b));
    } else {
        __asm__ volatile("fnstcw %[s]\n\tfldcw %[cw]\n\tfldl %[a]\n\tfdivrl %[b]\n\tfstpt %[r]\n\tfnclex\n\tfldcw %[s]"
                         : [r] "=m"(r), [s] "+m"(saved)
                         : [cw] "m"(cw), [a] "m"(a), [b] "m"(b));
    }
    return r;
}

double guest_reversed(double a, double b, uint16_t cw, RevOp op) {
    GuestContext c = guest::kContextTemplate;
    c.fp_cw = cw;
    guest::fpush(c, a);
    if (op == RevOp::Subr)
        guest::fsubr(c, b);
    else
        guest::fdivr(c, b);
    return guest::fst(c, 0);
}

// ST(0) = a, memory operand b. Inexact quotients and differences, results
// inside the single range, below it and above it, cancellation, signed zeros
// and a division by zero.
const std::pair<double, double> kReversedCases[] = {
    {3.0, 1.0},
    {3.0, 10.0},
    {7.0, -2.0},
    {0.1, 0.7},
    {1e8, 0.3},
    {0.3333333333333333, 1.0},
    {1.0000001, 1.0},
    {1234.5678, 8765.4321},
    {-2.5e-10, 7.3e5},
    {1e-30, 1e30},                                      // fdivr: 1e60, above FLT_MAX
    {1e30, 1e-30},                                      // fdivr: 1e-60, below FLT_MIN
    {1e20, 1e-20},                                      // fdivr: 1e-40, a float denormal
    {1.5e-38, 3.0e-38},                                 // fsubr: just below FLT_MIN
    {1.1754943508222875e-38, 2.350988701644575e-38},   // fsubr: FLT_MIN exactly
    {-3.0e38, 3.0e38},                                  // fsubr: 6e38, above FLT_MAX
    {3.0, 3.0},                                         // fsubr: +0
    {-3.0, -3.0},
    {2.0, 0.0},                                         // fdivr: 0 / 2
    {-2.0, 0.0},                                        // fdivr: 0 / -2 = -0
    {0.0, 5.0},                                         // fdivr: 5 / 0 = infinity
};

// fsubr and fdivr under single, double and extended precision control give
// what the instruction gives: operand order and rounding both count.
TEST(X87Precision, ReversedOperationsMatchHardware) {
    int order_matters = 0;
    for (const auto& [a, b] : kReversedCases) {
        for (RevOp op : {RevOp::Subr, RevOp::Divr}) {
            const char* name = op == RevOp::Subr ? "fsubr" : "fdivr";
            // Single (also with the ignored infinity-control bit): the
            // hardware's 24-bit result, with the x87's wide exponent, is
            // exactly a double here.
            for (uint16_t cw : {uint16_t{0x007F}, uint16_t{0x107F}}) {
                long double hw_single = hw_reversed(a, b, cw, op);
                double g_single = guest_reversed(a, b, cw, op);
                EXPECT_TRUE(static_cast<long double>(g_single) == hw_single)
                    << name << " ST0=" << a << " m=" << b << " cw=" << std::hex << cw << std::dec << ": guest "
                    << g_single << " hardware " << static_cast<double>(hw_single);
            }
            // Double: rounded once to 53 bits, bit for bit.
            double hw_double = static_cast<double>(hw_reversed(a, b, 0x027F, op));
            double g_double = guest_reversed(a, b, 0x027F, op);
            EXPECT_TRUE(same(g_double, hw_double))
                << name << " ST0=" << a << " m=" << b << " cw=027F: guest " << g_double << " hardware " << hw_double;
            // Extended: the guest keeps the double result.
            EXPECT_TRUE(same(guest_reversed(a, b, 0x037F, op), hw_double)) << name << " ST0=" << a << " m=" << b;
            // The table tells the operand order apart: the forward operation on
            // the hardware gives something else for most cases.
            long double forward = hw_arith(a, b, 0x027F, op == RevOp::Subr ? Op::Sub : Op::Div);
            order_matters += !same(static_cast<double>(forward), hw_double);
        }
    }
    EXPECT_GE(order_matters, 30);
}

TEST(X87Precision, RoundSingleSpecialValues) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(guest::x87_round_single(inf), inf);
    EXPECT_EQ(guest::x87_round_single(-inf), -inf);
    EXPECT_TRUE(std::isnan(guest::x87_round_single(std::nan(""))));
    EXPECT_TRUE(std::signbit(guest::x87_round_single(-0.0)));
    // The precision field is bits 8..9 only: rounding and exception bits do
    // not select single precision.
    GuestContext c = guest::kContextTemplate;
    c.fp_cw = 0x0C7F;  // precision 00, round toward zero
    EXPECT_EQ(guest::x87_result(c, 1.0 / 3.0), static_cast<double>(1.0f / 3.0f));
    c.fp_cw = 0x017F;  // precision 01 (reserved): not single
    EXPECT_EQ(guest::x87_result(c, 1.0 / 3.0), 1.0 / 3.0);
}

// --- NaN propagation ---------------------------------------------------------

// The x87 register holding the double with bits d, loaded without conversion
// (fldt), so a signalling NaN stays signalling as it would in a register.
struct Ext80 {
    uint64_t significand;
    uint16_t sign_exponent;
};
Ext80 ext_of_double_bits(uint64_t d) {
    const uint16_t sign = static_cast<uint16_t>(d >> 63);
    const uint32_t exponent = static_cast<uint32_t>(d >> 52) & 0x7FF;
    const uint64_t fraction = d & 0x000FFFFFFFFFFFFFull;
    const uint16_t e = exponent == 0x7FF ? 0x7FFF : (exponent == 0 ? 0 : static_cast<uint16_t>(exponent - 1023 + 16383));
    const uint64_t integer_bit = exponent == 0 ? 0 : (1ull << 63);
    return {integer_bit | (fraction << 11), static_cast<uint16_t>((sign << 15) | e)};
}

enum class X87Op { Add, Sub, Subr, Mul, Div, Divr };
const char* const kX87OpNames[] = {"fadd", "fsub", "fsubr", "fmul", "fdiv", "fdivr"};

// ST(0) = a op ST(1) = b on the host x87 under control word cw; the result
// register as it is.
Ext80 hw_nan_arith(uint64_t a_bits, uint64_t b_bits, uint16_t cw, X87Op op) {
    const Ext80 a = ext_of_double_bits(a_bits), b = ext_of_double_bits(b_bits);
    Ext80 r{};
    uint16_t saved = 0;
#define HW_REG_OP(insn)                                                                                  \
    __asm__ volatile("fnstcw %[s]\n\tfldcw %[cw]\n\tfldt %[b]\n\tfldt %[a]\n\t" insn " %%st(1), %%st\n\t" \
                     "fstpt %[r]\n\tfstp %%st(0)\n\tfnclex\n\tfldcw %[s]"                                \
                     : [r] "=m"(r), [s] "+m"(saved)                                                      \
                     : [cw] "m"(cw), [a] "m"(a), [b] "m"(b))
    switch (op) {
        case X87Op::Add: HW_REG_OP("fadd"); break;
        case X87Op::Sub: HW_REG_OP("fsub"); break;
        case X87Op::Subr: HW_REG_OP("fsubr"); break;
        case X87Op::Mul: HW_REG_OP("fmul"); break;
        case X87Op::Div: HW_REG_OP("fdiv"); break;
        case X87Op::Divr: HW_REG_OP("fdivr"); break;
    }
#undef HW_REG_OP
    return r;
}

// fsqrt of the register holding the double with bits x, under cw.
Ext80 hw_fsqrt_cw(uint64_t x_bits, uint16_t cw) {
    const Ext80 x = ext_of_double_bits(x_bits);
    Ext80 r{};
    uint16_t saved = 0;
    __asm__ volatile("fnstcw %[s]\n\tfldcw %[cw]\n\tfldt %[x]\n\tfsqrt\n\tfstpt %[r]\n\tfnclex\n\tfldcw %[s]"
                     : [r] "=m"(r), [s] "+m"(saved)
                     : [cw] "m"(cw), [x] "m"(x));
    return r;
}

// A NaN register as the double the context would hold; false when the
// register is not a NaN or its payload does not fit a double.
bool nan_double_bits(const Ext80& e, uint64_t* out) {
    if ((e.sign_exponent & 0x7FFF) != 0x7FFF || (e.significand & ((1ull << 63) - 1)) == 0) return false;
    if ((e.significand & 0x7FF) != 0) return false;
    *out = (static_cast<uint64_t>(e.sign_exponent >> 15) << 63) | 0x7FF0000000000000ull |
           ((e.significand >> 11) & 0x000FFFFFFFFFFFFFull);
    return true;
}

uint64_t guest_nan_arith(uint64_t a_bits, uint64_t b_bits, uint16_t cw, X87Op op) {
    GuestContext c = guest::kContextTemplate;
    c.fp_cw = cw;
    guest::fpush(c, std::bit_cast<double>(a_bits));
    const double b = std::bit_cast<double>(b_bits);
    switch (op) {
        case X87Op::Add: guest::fadd(c, b); break;
        case X87Op::Sub: guest::fsub(c, b); break;
        case X87Op::Subr: guest::fsubr(c, b); break;
        case X87Op::Mul: guest::fmul(c, b); break;
        case X87Op::Div: guest::fdiv(c, b); break;
        case X87Op::Divr: guest::fdivr(c, b); break;
    }
    return std::bit_cast<uint64_t>(guest::fst(c, 0));
}

// Operands: quiet and signalling NaNs of both signs with payloads that order
// every way (some beyond a float's), and numbers that give a NaN from no NaN
// operand (inf - inf, 0 * inf, 0 / 0).
const uint64_t kNanOperands[] = {
    0x7FF8000000000001ull, 0x7FF8000000000002ull, 0xFFF8000000000001ull, 0xFFF8000000000000ull,
    0x7FF8000000000000ull, 0x7FFFFFFFFFFFFFFFull, 0x7FF8000012345678ull, 0x7FF0000000000005ull,
    0x7FF0000000000003ull, 0xFFF0000000000003ull, 0x7FF4000000000000ull, 0x3FF0000000000000ull /* 1 */,
    0xC004000000000000ull /* -2.5 */, 0x0000000000000000ull, 0x7FF0000000000000ull, 0xFFF0000000000000ull,
};

TEST(X87Nan, ArithmeticPicksTheNaNTheHardwareReturns) {
    int two_nan_cases = 0;
    for (uint16_t cw : {uint16_t{0x037F}, uint16_t{0x007F}}) {
        for (uint64_t a : kNanOperands) {
            for (uint64_t b : kNanOperands) {
                for (int o = 0; o < 6; o++) {
                    const X87Op op = static_cast<X87Op>(o);
                    uint64_t want;
                    if (!nan_double_bits(hw_nan_arith(a, b, cw, op), &want)) continue;  // not a NaN
                    const uint64_t got = guest_nan_arith(a, b, cw, op);
                    EXPECT_EQ(got, want) << std::hex << kX87OpNames[o] << " ST0=" << a << " v=" << b << " cw=" << cw;
                    two_nan_cases += std::isnan(std::bit_cast<double>(a)) && std::isnan(std::bit_cast<double>(b));
                }
            }
        }
    }
    EXPECT_EQ(two_nan_cases, 2 * 6 * 11 * 11);
    // The rule itself: the larger significand, then the positive one; the
    // order of the operands does not matter.
    using guest::x87_pick_nan;
    auto pick = [](uint64_t a, uint64_t b) {
        return std::bit_cast<uint64_t>(x87_pick_nan(std::bit_cast<double>(a), std::bit_cast<double>(b)));
    };
    EXPECT_EQ(pick(0x7FF8000000000001ull, 0xFFF8000000000002ull), 0xFFF8000000000002ull);
    EXPECT_EQ(pick(0xFFF8000000000002ull, 0x7FF8000000000001ull), 0xFFF8000000000002ull);
    EXPECT_EQ(pick(0xFFF8000000000001ull, 0x7FF8000000000001ull), 0x7FF8000000000001ull);
    EXPECT_EQ(pick(0x7FF0000000000005ull, 0x7FF0000000000003ull), 0x7FF8000000000005ull);
    EXPECT_EQ(pick(0x7FF0000000000005ull, 0xFFF8000000000000ull), 0xFFF8000000000000ull);
}

TEST(X87Nan, PrecisionControlKeepsTheWholePayload) {
    // One NaN operand, and fsqrt of a NaN: under single precision the result is
    // the NaN, quieted, with the payload bits a float would not hold.
    for (uint64_t x : {0x7FF8000012345678ull, 0xFFF0000000000001ull, 0x7FF8000000000000ull}) {
        uint64_t want;
        ASSERT_TRUE(nan_double_bits(hw_fsqrt_cw(x, 0x007F), &want));
        GuestContext c = guest::kContextTemplate;
        c.fp_cw = 0x007F;
        EXPECT_EQ(std::bit_cast<uint64_t>(guest::x87_result(c, guest::x87_fsqrt(std::bit_cast<double>(x)))), want)
            << std::hex << x;
        EXPECT_EQ(std::bit_cast<uint64_t>(guest::x87_round_single(std::bit_cast<double>(x))),
                  x | 0x0008000000000000ull)
            << std::hex << x;
    }
    EXPECT_EQ(guest_nan_arith(0x7FF8000012345678ull, 0x3FF0000000000000ull, 0x007F, X87Op::Add),
              0x7FF8000012345678ull);
}

// fcom of a with b on the hardware; the C3/C2/C0 bits of the status word.
uint16_t hw_fcom_bits(double a, double b) {
    uint16_t sw;
    __asm__ volatile("fldl %[a]\n\tfcoml %[b]\n\tfnstsw %[sw]\n\tfstp %%st(0)"
                     : [sw] "=m"(sw)
                     : [a] "m"(a), [b] "m"(b));
    return sw & 0x4500;
}

TEST(X87Compare, OutcomeAndStatusBitsMatchHardware) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double a, b;
        int32_t cmp;
        uint16_t sw;
    } cases[] = {
        {1.0, 2.0, -1, 0x0100}, {2.0, 1.0, 1, 0x0000},   {2.0, 2.0, 0, 0x4000},  {-0.0, 0.0, 0, 0x4000},
        {inf, inf, 0, 0x4000},  {-inf, 1.0, -1, 0x0100}, {nan, 1.0, 2, 0x4500},  {1.0, nan, 2, 0x4500},
        {nan, nan, 2, 0x4500},  {1e-300, 0.0, 1, 0x0000},
    };
    for (const auto& k : cases) {
        GuestContext c = guest::kContextTemplate;
        guest::fpush(c, k.a);
        guest::fcom(c, k.b);
        EXPECT_EQ(c.fp_cmp, k.cmp) << k.a << " vs " << k.b;
        EXPECT_EQ(guest::fnstsw(c), k.sw) << k.a << " vs " << k.b;
        EXPECT_EQ(c.fp_sw, k.sw);
        EXPECT_EQ(hw_fcom_bits(k.a, k.b), k.sw) << k.a << " vs " << k.b;
    }
}

// --- transcendentals ------------------------------------------------------

struct HwResult {
    double value;
    bool c2;  // operand out of range: left unchanged
};

#define HW_UNARY(fn, insn)                                                                      \
    HwResult fn(double x) {                                                                     \
        long double r;                                                                          \
        uint16_t sw;                                                                            \
        __asm__ volatile("fldl %[x]\n\t" insn "\n\tfnstsw %[sw]\n\tfstpt %[r]"                  \
                         : [r] "=m"(r), [sw] "=m"(sw)                                           \
                         : [x] "m"(x));                                                         \
        return {static_cast<double>(r), (sw & 0x0400) != 0};                                    \
    }
HW_UNARY(hw_fsin, "fsin")
HW_UNARY(hw_fcos, "fcos")
HW_UNARY(hw_fsqrt, "fsqrt")
HW_UNARY(hw_f2xm1, "f2xm1")
#undef HW_UNARY

// fptan and fsincos push a second value only when the operand is in range.
HwResult hw_fptan(double x) {
    long double r;
    uint16_t sw;
    __asm__ volatile(
        "fldl %[x]\n\tfptan\n\tfnstsw %[sw]\n\t"
        "testw $0x400, %[sw]\n\tjnz 1f\n\t"
        "fstp %%st(0)\n"  // the 1.0 the instruction pushed
        "1:\n\tfstpt %[r]"
        : [r] "=m"(r), [sw] "=m"(sw)
        : [x] "m"(x)
        : "cc");
    return {static_cast<double>(r), (sw & 0x0400) != 0};
}

void hw_fsincos(double x, double* s, double* c, bool* c2) {
    long double rs, rc;
    uint16_t sw;
    __asm__ volatile(
        "fldl %[x]\n\tfsincos\n\tfnstsw %[sw]\n\t"
        "testw $0x400, %[sw]\n\tjnz 1f\n\t"
        "fstpt %[rc]\n\tfstpt %[rs]\n\tjmp 2f\n"
        "1:\n\tfld %%st(0)\n\tfstpt %[rc]\n\tfstpt %[rs]\n"
        "2:"
        : [rs] "=m"(rs), [rc] "=m"(rc), [sw] "=m"(sw)
        : [x] "m"(x)
        : "cc");
    *s = static_cast<double>(rs);
    *c = static_cast<double>(rc);
    *c2 = (sw & 0x0400) != 0;
}

double hw_binary_fpatan(double y, double x) {
    long double r;
    __asm__ volatile("fldl %[y]\n\tfldl %[x]\n\tfpatan\n\tfstpt %[r]" : [r] "=m"(r) : [x] "m"(x), [y] "m"(y));
    return static_cast<double>(r);
}

double hw_binary_fyl2x(double y, double x) {
    long double r;
    __asm__ volatile("fldl %[y]\n\tfldl %[x]\n\tfyl2x\n\tfstpt %[r]" : [r] "=m"(r) : [x] "m"(x), [y] "m"(y));
    return static_cast<double>(r);
}

double hw_fscale(double x, double s) {
    long double r;
    __asm__ volatile("fldl %[s]\n\tfldl %[x]\n\tfscale\n\tfstpt %[r]\n\tfstp %%st(0)"
                     : [r] "=m"(r)
                     : [x] "m"(x), [s] "m"(s));
    return static_cast<double>(r);
}

double hw_frndint(double x, uint16_t cw) {
    uint16_t saved = 0;
    long double r;
    __asm__ volatile("fnstcw %[s]\n\tfldcw %[cw]\n\tfldl %[x]\n\tfrndint\n\tfstpt %[r]\n\tfldcw %[s]"
                     : [r] "=m"(r), [s] "+m"(saved)
                     : [cw] "m"(cw), [x] "m"(x));
    return static_cast<double>(r);
}

const double kTwo63 = 9223372036854775808.0;
const double kAngles[] = {
    0.0,       -0.0,        0.5,     -1.25,   3.141592653589793, 100.0,    1e5,     -1e5, 1e10, 1e15, 1e18,
    -1e18,     4.6e18,      kTwo63 - 1024.0, -(kTwo63 - 1024.0), kTwo63, -kTwo63, 1e19, 1e300,
    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
    std::numeric_limits<double>::quiet_NaN(),
};

TEST(X87Transcendental, SinCosTanMatchHardwareOnLargeAngles) {
    for (double x : kAngles) {
        HwResult s = hw_fsin(x), c = hw_fcos(x), t = hw_fptan(x);
        EXPECT_TRUE(same(guest::x87_fsin(x), s.value)) << "fsin " << x;
        EXPECT_TRUE(same(guest::x87_fcos(x), c.value)) << "fcos " << x;
        EXPECT_TRUE(same(guest::x87_fptan(x), t.value)) << "fptan " << x;
        double hs, hc, gs, gc;
        bool c2;
        hw_fsincos(x, &hs, &hc, &c2);
        guest::x87_fsincos(x, &gs, &gc);
        EXPECT_TRUE(same(gs, hs)) << "fsincos sin " << x;
        EXPECT_TRUE(same(gc, hc)) << "fsincos cos " << x;
    }
}

TEST(X87Transcendental, OutOfRangeOperandIsLeftUnchanged) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double x : {kTwo63, -kTwo63, 1e19, 1e300}) {
        EXPECT_TRUE(hw_fsin(x).c2) << x;
        EXPECT_TRUE(hw_fptan(x).c2) << x;
        EXPECT_EQ(guest::x87_fsin(x), x);
        EXPECT_EQ(guest::x87_fcos(x), x);
        EXPECT_EQ(guest::x87_fptan(x), x);
        double s, c;
        guest::x87_fsincos(x, &s, &c);
        EXPECT_EQ(s, x);
        EXPECT_EQ(c, x);
    }
    // Just inside the range the instruction reduces the angle.
    double inside = kTwo63 - 1024.0;
    EXPECT_FALSE(hw_fsin(inside).c2);
    EXPECT_LE(std::fabs(guest::x87_fsin(inside)), 1.0);
    // An infinity is an invalid operand, not an out-of-range one: every one of
    // the four gives NaN.
    for (double x : {inf, -inf}) {
        EXPECT_FALSE(hw_fsin(x).c2);
        EXPECT_TRUE(std::isnan(guest::x87_fsin(x)));
        EXPECT_TRUE(std::isnan(guest::x87_fcos(x)));
        EXPECT_TRUE(std::isnan(guest::x87_fptan(x)));
        double s, c;
        guest::x87_fsincos(x, &s, &c);
        EXPECT_TRUE(std::isnan(s));
        EXPECT_TRUE(std::isnan(c));
    }
}

TEST(X87Transcendental, OtherInstructionsMatchHardware) {
    const double values[] = {0.0, 0.25, 0.5, 1.0, 2.0, 3.75, 1e-5, 10.0, 12345.678, 1e100};
    for (double x : values) {
        EXPECT_TRUE(same(guest::x87_fsqrt(x), hw_fsqrt(x).value)) << x;
        for (double y : {1.0, -1.0, 0.5, -3.0, 1e10}) {
            EXPECT_TRUE(same(guest::x87_fpatan(y, x), hw_binary_fpatan(y, x))) << y << "," << x;
            EXPECT_TRUE(same(guest::x87_fpatan(y, -x), hw_binary_fpatan(y, -x))) << y << ",-" << x;
            EXPECT_TRUE(same(guest::x87_fyl2x(y, x), hw_binary_fyl2x(y, x))) << y << "," << x;
        }
        for (double s : {0.0, 1.0, -3.0, 2.9, -2.9, 10.0}) {
            EXPECT_TRUE(same(guest::x87_fscale(x, s), hw_fscale(x, s))) << x << "," << s;
        }
    }
    for (double x : {-1.0, -0.5, -1e-3, 0.0, 0.3, 0.5, 0.999}) {
        EXPECT_TRUE(same(guest::x87_f2xm1(x), hw_f2xm1(x).value)) << x;
    }
    // Quadrants of fpatan: atan2(y, x) with x = ST0 and y = ST1.
    EXPECT_NEAR(guest::x87_fpatan(1.0, -1.0), 3 * M_PI / 4, 1e-15);
    EXPECT_NEAR(guest::x87_fpatan(-1.0, -1.0), -3 * M_PI / 4, 1e-15);
    EXPECT_EQ(guest::x87_fyl2x(3.0, 8.0), 9.0);
    EXPECT_EQ(guest::x87_fscale(3.0, 2.9), 12.0);
}

TEST(X87Transcendental, FrndintFollowsTheGuestRoundingMode) {
    const double values[] = {2.5, 3.5, -2.5, -0.5, 0.4999999, 1.5000001, -7.75, 1e300, 0.0};
    for (double x : values) {
        for (uint16_t rc : {0x0000, 0x0400, 0x0800, 0x0C00}) {
            // Exception masks and precision bits of the guest word do not matter.
            uint16_t guest_cw = static_cast<uint16_t>(rc | 0x007F);
            EXPECT_TRUE(same(guest::x87_frndint(x, guest_cw), hw_frndint(x, static_cast<uint16_t>(rc | 0x037F))))
                << x << " rc " << rc;
        }
    }
    EXPECT_EQ(guest::x87_frndint(2.5, 0x037F), 2.0);   // nearest even
    EXPECT_EQ(guest::x87_frndint(2.5, 0x077F), 2.0);   // down
    EXPECT_EQ(guest::x87_frndint(2.5, 0x0B7F), 3.0);   // up
    EXPECT_EQ(guest::x87_frndint(-2.5, 0x0F7F), -2.0); // toward zero
}

TEST(X87Stack, PushPopWrapAndStRegisters) {
    GuestContext c = guest::kContextTemplate;
    for (int i = 0; i < 8; i++) guest::fpush(c, i + 1.0);
    EXPECT_EQ(c.fp_top, 0);  // eight pushes from 0 wrap back to 0
    EXPECT_EQ(guest::fst(c, 0), 8.0);
    EXPECT_EQ(guest::fst(c, 7), 1.0);
    EXPECT_EQ(guest::fpop(c), 8.0);
    EXPECT_EQ(c.fp_top, 1);
    EXPECT_EQ(guest::fst(c, 7), 8.0);  // ST(7) wraps onto the popped register
}

}  // namespace
