// The x87 register stack of the guest context. Values are held as doubles;
// results pass through the control word's precision before they land.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "guest/context.h"

namespace guest {

// x with the quiet bit set: the NaN an arithmetic instruction passes on.
inline double x87_quiet_nan(double x) {
    return std::bit_cast<double>(std::bit_cast<uint64_t>(x) | 0x0008000000000000ull);
}

// The NaN an x87 arithmetic instruction returns when both operands are NaN:
// the one with the larger significand (the quiet bit counts, so a quiet NaN
// wins over a signalling one), of equal significands the positive one;
// quieted. The order of the operands does not matter. (SSE, and so host
// arithmetic on doubles, returns the first operand instead.)
inline double x87_pick_nan(double a, double b) {
    constexpr uint64_t kSignificand = 0x000FFFFFFFFFFFFFull;
    const uint64_t ua = std::bit_cast<uint64_t>(a), ub = std::bit_cast<uint64_t>(b);
    const uint64_t ma = ua & kSignificand, mb = ub & kSignificand;
    const uint64_t r = ma > mb ? ua : (mb > ma ? ub : ((ua >> 63) ? ub : ua));
    return x87_quiet_nan(std::bit_cast<double>(r));
}

// Precision-control rounding to a 24-bit significand. Values inside the single
// range round as a float; values outside it keep the double's exponent and only
// lose significand bits (no flush to zero, no overflow to infinity). A NaN is
// not rounded: it keeps its whole payload, quieted.
inline double x87_round_single(double x) {
    double ax = std::fabs(x);
    if ((ax >= 1.1754943508222875e-38 && ax <= 3.4028234663852886e38) || x == 0.0 || std::isinf(x)) {
        return static_cast<double>(static_cast<float>(x));
    }
    if (std::isnan(x)) return x87_quiet_nan(x);
    int e;
    double m = std::frexp(x, &e);
    return std::ldexp(static_cast<double>(static_cast<float>(m)), e);
}

// The precision the control word selects applied to one arithmetic result.
inline double x87_result(const GuestContext& c, double v) {
    return (c.fp_cw & 0x300) == 0 ? x87_round_single(v) : v;
}

// ST(i).
inline double& fst(GuestContext& c, int i) { return c.fp[(c.fp_top + i) & 7]; }

inline void fpush(GuestContext& c, double v) {
    c.fp_top = (c.fp_top - 1) & 7;
    c.fp[c.fp_top] = v;
}

inline double fpop(GuestContext& c) {
    double v = c.fp[c.fp_top];
    c.fp_top = (c.fp_top + 1) & 7;
    return v;
}

// The result of an x87 arithmetic instruction on operands a and b whose host
// result is r. A NaN result is not rounded: with one NaN operand r is that NaN
// quieted, with none it is the default NaN, as on the x87; with two the x87
// picks one by its own rule.
inline double x87_arith(const GuestContext& c, double r, double a, double b) {
    if (std::isnan(r)) [[unlikely]] {
        return std::isnan(a) && std::isnan(b) ? x87_pick_nan(a, b) : r;
    }
    return x87_result(c, r);
}

// Arithmetic on ST(0) with precision control: ST(0) = ST(0) op v.
inline void fadd(GuestContext& c, double v) {
    double& st = fst(c, 0);
    st = x87_arith(c, st + v, st, v);
}
inline void fsub(GuestContext& c, double v) {
    double& st = fst(c, 0);
    st = x87_arith(c, st - v, st, v);
}
inline void fsubr(GuestContext& c, double v) {
    double& st = fst(c, 0);
    st = x87_arith(c, v - st, st, v);
}
inline void fmul(GuestContext& c, double v) {
    double& st = fst(c, 0);
    st = x87_arith(c, st * v, st, v);
}
inline void fdiv(GuestContext& c, double v) {
    double& st = fst(c, 0);
    st = x87_arith(c, st / v, st, v);
}
inline void fdivr(GuestContext& c, double v) {
    double& st = fst(c, 0);
    st = x87_arith(c, v / st, st, v);
}

// Comparison outcome of a against b: -1 below, 0 equal, 1 above, 2 unordered.
inline int32_t fcompare(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return 2;
    return a < b ? -1 : (a == b ? 0 : 1);
}

// fcom-style comparison of ST(0) with v; the outcome goes to fp_cmp.
inline void fcom(GuestContext& c, double v) { c.fp_cmp = fcompare(fst(c, 0), v); }

// C3/C2/C0 of a comparison outcome, as fnstsw would show them.
inline uint16_t x87_status_bits(int32_t cmp) {
    switch (cmp) {
        case -1: return 0x0100;
        case 0: return 0x4000;
        case 1: return 0x0000;
        default: return 0x4500;
    }
}

// fnstsw: the status word gets the condition bits of the last comparison.
inline uint16_t fnstsw(GuestContext& c) {
    c.fp_sw = x87_status_bits(c.fp_cmp);
    return c.fp_sw;
}

}  // namespace guest
