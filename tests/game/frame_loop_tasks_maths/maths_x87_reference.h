// Reference results of the maths library's x87 sequences, computed by the
// host's own x87 unit under a given control word (inline assembly), for
// bit-exact comparisons with the translated functions.
#pragma once

#include <cstdint>

namespace maths_reference {

struct SinCos {
    float sin;
    float cos;
};

// fld dword; fsqrt, the result read as a double (exact under single and
// double precision control; under extended precision the stored double is the
// 64-bit root rounded once, as the context holds it).
inline double sqrt_f64(float v, uint16_t cw) {
    double r;
    uint16_t saved;
    __asm__ volatile(
        "fnstcw %1\n\t"
        "fldcw %3\n\t"
        "flds %2\n\t"
        "fsqrt\n\t"
        "fstpl %0\n\t"
        "fldcw %1\n\t"
        : "=m"(r), "=m"(saved)
        : "m"(v), "m"(cw));
    return r;
}

// fsincos of ST(0), then fstp cos, fstp sin. An operand the instruction cannot
// reduce (C2 set; it then pushes nothing) is taken as both sine and cosine, as
// the translated code does so that the x87 stack stays balanced.
#define MATHS_REF_FSINCOS_STORE                                                   \
    "fsincos\n\t"                                                                 \
    "fnstsw %%ax\n\t"                                                             \
    "testw $0x400, %%ax\n\t"                                                      \
    "jz 1f\n\t"                                                                   \
    "fld %%st(0)\n"                                                               \
    "1:\n\t"                                                                      \
    "fstps %[co]\n\t"                                                             \
    "fstps %[s]\n\t"

// fild angle; fmul dword [k]; fsincos; stores, under control word cw.
inline SinCos units_sincos(int32_t angle, float k, uint16_t cw) {
    SinCos r;
    uint16_t saved;
    __asm__ volatile(
        "fnstcw %[saved]\n\t"
        "fldcw %[cw]\n\t"
        "fildl %[a]\n\t"
        "fmuls %[k]\n\t" MATHS_REF_FSINCOS_STORE "fldcw %[saved]\n\t"
        : [saved] "=m"(saved), [co] "=m"(r.cos), [s] "=m"(r.sin)
        : [cw] "m"(cw), [a] "m"(angle), [k] "m"(k)
        : "ax", "st", "st(1)", "cc");
    return r;
}

// fld dword theta; fsincos; stores.
inline SinCos radians_sincos(float theta, uint16_t cw) {
    SinCos r;
    uint16_t saved;
    __asm__ volatile(
        "fnstcw %[saved]\n\t"
        "fldcw %[cw]\n\t"
        "flds %[t]\n\t" MATHS_REF_FSINCOS_STORE "fldcw %[saved]\n\t"
        : [saved] "=m"(saved), [co] "=m"(r.cos), [s] "=m"(r.sin)
        : [cw] "m"(cw), [t] "m"(theta)
        : "ax", "st", "st(1)", "cc");
    return r;
}

// fld dword y; fld dword x; fpatan, held as a double (the context keeps x87
// registers as doubles); then fmul dword t and fsincos with its stores, under
// control word cw (single or double precision: the product is then the same
// from a double).
inline SinCos atan2_scaled_sincos(float y, float x, float t, uint16_t cw) {
    double a;
    __asm__ volatile("flds %1\n\tflds %2\n\tfpatan\n\tfstpl %0\n\t" : "=m"(a) : "m"(y), "m"(x) : "st", "st(1)");
    SinCos r;
    uint16_t saved;
    __asm__ volatile(
        "fnstcw %[saved]\n\t"
        "fldcw %[cw]\n\t"
        "fldl %[a]\n\t"
        "fmuls %[t]\n\t" MATHS_REF_FSINCOS_STORE "fldcw %[saved]\n\t"
        : [saved] "=m"(saved), [co] "=m"(r.cos), [s] "=m"(r.sin)
        : [cw] "m"(cw), [a] "m"(a), [t] "m"(t)
        : "ax", "st", "st(1)", "cc");
    return r;
}

// The three angles of MatrixToAnglesXYZ: h = sqrt(b^2 + c^2) (b = m12,
// c = m22); out0 = trunc(atan2(m12, m22) f); out1 = trunc(atan2(m02, h) fneg);
// out2 = trunc(atan2(m01, m00) f). Truncation through a 64-bit integer store;
// the low halves are returned.
struct Angles {
    int32_t v[3];
};

inline Angles angles_xyz(const float* m, float f, float fneg, uint16_t cw) {
    int64_t q[3];
    uint16_t saved;
    __asm__ volatile(
        "fnstcw %[saved]\n\t"
        "fldcw %[cw]\n\t"
        "flds %[m12]\n\t"
        "fmul %%st(0), %%st\n\t"
        "flds %[m22]\n\t"
        "fmul %%st(0), %%st\n\t"
        "faddp\n\t"
        "fsqrt\n\t"
        "flds %[m12]\n\t"
        "flds %[m22]\n\t"
        "fpatan\n\t"
        "fmuls %[f]\n\t"
        "fisttpll %[q0]\n\t"
        "flds %[m02]\n\t"
        "fxch\n\t"
        "fpatan\n\t"
        "fmuls %[fneg]\n\t"
        "fisttpll %[q1]\n\t"
        "flds %[m01]\n\t"
        "flds %[m00]\n\t"
        "fpatan\n\t"
        "fmuls %[f]\n\t"
        "fisttpll %[q2]\n\t"
        "fldcw %[saved]\n\t"
        : [saved] "=m"(saved), [q0] "=m"(q[0]), [q1] "=m"(q[1]), [q2] "=m"(q[2])
        : [cw] "m"(cw), [m12] "m"(m[6]), [m22] "m"(m[10]), [m02] "m"(m[2]), [m01] "m"(m[1]),
          [m00] "m"(m[0]), [f] "m"(f), [fneg] "m"(fneg)
        : "st", "st(1)", "st(2)");
    return {{static_cast<int32_t>(q[0]), static_cast<int32_t>(q[1]), static_cast<int32_t>(q[2])}};
}

// MatrixToRadiansXYZ: atan2(m12, m22), -atan2(m02, sqrt(m12^2 + m22^2)),
// atan2(m01, m00), each stored as f32.
struct Radians {
    float v[3];
};

inline Radians radians_xyz(const float* m, uint16_t cw) {
    Radians r;
    uint16_t saved;
    __asm__ volatile(
        "fnstcw %[saved]\n\t"
        "fldcw %[cw]\n\t"
        "flds %[m12]\n\t"
        "flds %[m22]\n\t"
        "fpatan\n\t"
        "fstps %[r0]\n\t"
        "flds %[m12]\n\t"
        "fmul %%st(0), %%st\n\t"
        "flds %[m22]\n\t"
        "fmul %%st(0), %%st\n\t"
        "faddp\n\t"
        "fsqrt\n\t"
        "flds %[m02]\n\t"
        "fxch\n\t"
        "fpatan\n\t"
        "fchs\n\t"
        "fstps %[r1]\n\t"
        "flds %[m01]\n\t"
        "flds %[m00]\n\t"
        "fpatan\n\t"
        "fstps %[r2]\n\t"
        "fldcw %[saved]\n\t"
        : [saved] "=m"(saved), [r0] "=m"(r.v[0]), [r1] "=m"(r.v[1]), [r2] "=m"(r.v[2])
        : [cw] "m"(cw), [m12] "m"(m[6]), [m22] "m"(m[10]), [m02] "m"(m[2]), [m01] "m"(m[1]),
          [m00] "m"(m[0])
        : "st", "st(1)");
    return r;
}

// MatrixToAnglesYXZ: out0 = trunc(atan2(m12, sqrt(m10^2 + m11^2)) f);
// out1 = trunc(atan2(m02, m22) fneg); out2 = trunc(atan2(m10, m11) fneg).
inline Angles angles_yxz(const float* m, float f, float fneg, uint16_t cw) {
    int64_t q[3];
    uint16_t saved;
    __asm__ volatile(
        "fnstcw %[saved]\n\t"
        "fldcw %[cw]\n\t"
        "flds %[m10]\n\t"
        "fmul %%st(0), %%st\n\t"
        "flds %[m11]\n\t"
        "fmul %%st(0), %%st\n\t"
        "faddp\n\t"
        "fsqrt\n\t"
        "flds %[m12]\n\t"
        "fxch\n\t"
        "fpatan\n\t"
        "fmuls %[f]\n\t"
        "fisttpll %[q0]\n\t"
        "flds %[m02]\n\t"
        "flds %[m22]\n\t"
        "fpatan\n\t"
        "fmuls %[fneg]\n\t"
        "fisttpll %[q1]\n\t"
        "flds %[m10]\n\t"
        "flds %[m11]\n\t"
        "fpatan\n\t"
        "fmuls %[fneg]\n\t"
        "fisttpll %[q2]\n\t"
        "fldcw %[saved]\n\t"
        : [saved] "=m"(saved), [q0] "=m"(q[0]), [q1] "=m"(q[1]), [q2] "=m"(q[2])
        : [cw] "m"(cw), [m10] "m"(m[4]), [m11] "m"(m[5]), [m12] "m"(m[6]), [m02] "m"(m[2]),
          [m22] "m"(m[10]), [f] "m"(f), [fneg] "m"(fneg)
        : "st", "st(1)");
    return {{static_cast<int32_t>(q[0]), static_cast<int32_t>(q[1]), static_cast<int32_t>(q[2])}};
}

}  // namespace maths_reference
