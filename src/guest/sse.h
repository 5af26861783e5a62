// SSE arithmetic with the guest's operand order, one instruction per helper.
//
// When both operands of an SSE arithmetic instruction are NaN, the CPU returns
// the first operand's NaN (quieted); minps/minss/maxps/maxss return the second
// operand when either is NaN and when both are zeros. The compiler treats
// addition and multiplication (intrinsics included) as commutative and may
// swap the operands, which changes which NaN comes out, and it may constant-
// fold the others with rules of its own. Each helper here is therefore the one
// instruction, named by its mnemonic, with its left argument as the
// destination: addps(a, b) is "addps a, b".
//
// Packed forms work on all four lanes of __m128; scalar forms on float are
// lane 0. The *_xmm scalar forms take and return whole registers, as code that
// keeps an xmm register in a __m128 needs them: lane 0 is the result, lanes
// 1..3 are the first operand's.
#pragma once

#include <xmmintrin.h>

namespace guest::sse {

#if defined(__GNUC__)
#define GUEST_SSE_OP_PS(name, intrinsic)                   \
    inline __m128 name(__m128 a, __m128 b) {               \
        __asm__(#name " %1, %0" : "+x"(a) : "x"(b));       \
        return a;                                          \
    }
#define GUEST_SSE_OP_SS(name, intrinsic)                   \
    inline float name(float a, float b) {                  \
        __asm__(#name " %1, %0" : "+x"(a) : "x"(b));       \
        return a;                                          \
    }                                                      \
    inline __m128 name##_xmm(__m128 a, __m128 b) {         \
        __asm__(#name " %1, %0" : "+x"(a) : "x"(b));       \
        return a;                                          \
    }
#else
// Without GNU inline assembly the intrinsics stand in; the values are the same
// and only the NaN an operation on two NaNs returns may differ.
#define GUEST_SSE_OP_PS(name, intrinsic) \
    inline __m128 name(__m128 a, __m128 b) { return intrinsic(a, b); }
#define GUEST_SSE_OP_SS(name, intrinsic)                                            \
    inline float name(float a, float b) {                                           \
        return _mm_cvtss_f32(intrinsic(_mm_set_ss(a), _mm_set_ss(b)));              \
    }                                                                               \
    inline __m128 name##_xmm(__m128 a, __m128 b) { return intrinsic(a, b); }
#endif

GUEST_SSE_OP_PS(addps, _mm_add_ps)
GUEST_SSE_OP_PS(subps, _mm_sub_ps)
GUEST_SSE_OP_PS(mulps, _mm_mul_ps)
GUEST_SSE_OP_PS(divps, _mm_div_ps)
GUEST_SSE_OP_PS(minps, _mm_min_ps)
GUEST_SSE_OP_PS(maxps, _mm_max_ps)

GUEST_SSE_OP_SS(addss, _mm_add_ss)
GUEST_SSE_OP_SS(subss, _mm_sub_ss)
GUEST_SSE_OP_SS(mulss, _mm_mul_ss)
GUEST_SSE_OP_SS(divss, _mm_div_ss)
GUEST_SSE_OP_SS(minss, _mm_min_ss)
GUEST_SSE_OP_SS(maxss, _mm_max_ss)

#undef GUEST_SSE_OP_PS
#undef GUEST_SSE_OP_SS

// (ax bx + ay by) + az bz: a three-element dot product summed x and y first,
// each step one scalar instruction.
inline float dot3(float ax, float ay, float az, float bx, float by, float bz) {
    return addss(addss(mulss(ax, bx), mulss(ay, by)), mulss(az, bz));
}

}  // namespace guest::sse
