// x87 transcendental and rounding instructions, evaluated by the host's own x87
// unit so results match the console's CPU bit for bit (libm's sin differs from
// fsin for large arguments, where fsin reduces with a 66-bit pi). Inputs and
// results are the context's doubles; the 80-bit result is rounded to double
// once. Precision control does not apply to transcendentals; fsqrt is an
// arithmetic result and goes through x87_result like fadd.
#pragma once

#include <cstdint>

namespace guest {

double x87_fsin(double x);
double x87_fcos(double x);
void x87_fsincos(double x, double* sin_out, double* cos_out);
// fptan: the tangent (the instruction then pushes 1.0).
double x87_fptan(double x);
// fpatan: atan(ST1 / ST0) with the quadrant of (x = ST0, y = ST1).
double x87_fpatan(double y, double x);
double x87_fsqrt(double x);
// frndint under the control word's rounding mode (bits 10..11).
double x87_frndint(double x, uint16_t control_word);
double x87_f2xm1(double x);
// fyl2x: y * log2(x).
double x87_fyl2x(double y, double x);
// fscale: x * 2^trunc(s).
double x87_fscale(double x, double s);

}  // namespace guest
