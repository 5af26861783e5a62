#include "guest/x87_math.h"

#include <cmath>

namespace guest {

namespace {
// fsin, fcos, fsincos and fptan leave a finite operand of magnitude 2^63 or
// more unchanged (C2 set) and push nothing. An infinity is not "out of range":
// it is an invalid operand and gives the indefinite NaN, and a NaN stays NaN,
// so both go to the instruction itself.
bool out_of_range(double x) { return std::isfinite(x) && std::fabs(x) >= 9223372036854775808.0; }
}  // namespace

// Each helper loads the operands into the host x87 at full precision (the
// host runs the x87 in extended precision), executes the one instruction and
// rounds the 80-bit result to double.

double x87_fsin(double x) {
    long double v = x;
    __asm__("fsin" : "+t"(v));
    return static_cast<double>(v);
}

double x87_fcos(double x) {
    long double v = x;
    __asm__("fcos" : "+t"(v));
    return static_cast<double>(v);
}

void x87_fsincos(double x, double* sin_out, double* cos_out) {
    if (out_of_range(x)) {
        *sin_out = *cos_out = x;
        return;
    }
    long double s, c;
    long double v = x;
    __asm__("fsincos" : "=t"(c), "=u"(s) : "0"(v));
    *sin_out = static_cast<double>(s);
    *cos_out = static_cast<double>(c);
}

double x87_fptan(double x) {
    if (out_of_range(x)) return x;
    long double v = x, one;
    __asm__("fptan" : "=t"(one), "=u"(v) : "0"(v));
    (void)one;
    return static_cast<double>(v);
}

double x87_fpatan(double y, double x) {
    long double r;
    long double lx = x, ly = y;
    __asm__("fpatan" : "=t"(r) : "0"(lx), "u"(ly) : "st(1)");
    return static_cast<double>(r);
}

double x87_fsqrt(double x) {
    long double v = x;
    __asm__("fsqrt" : "+t"(v));
    return static_cast<double>(v);
}

double x87_frndint(double x, uint16_t control_word) {
    uint16_t saved, cw = static_cast<uint16_t>((control_word & 0x0C00) | 0x037F);
    long double v = x;
    __asm__ volatile("fnstcw %0" : "=m"(saved));
    __asm__ volatile("fldcw %0" : : "m"(cw));
    __asm__ volatile("frndint" : "+t"(v));
    __asm__ volatile("fldcw %0" : : "m"(saved));
    return static_cast<double>(v);
}

double x87_f2xm1(double x) {
    long double v = x;
    __asm__("f2xm1" : "+t"(v));
    return static_cast<double>(v);
}

double x87_fyl2x(double y, double x) {
    long double r;
    long double lx = x, ly = y;
    __asm__("fyl2x" : "=t"(r) : "0"(lx), "u"(ly) : "st(1)");
    return static_cast<double>(r);
}

double x87_fscale(double x, double s) {
    long double r;
    long double lx = x, ls = s;
    __asm__("fscale" : "=t"(r) : "0"(lx), "u"(ls));
    return static_cast<double>(r);
}

}  // namespace guest
