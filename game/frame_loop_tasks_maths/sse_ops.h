// SSE arithmetic with the operand order of the game's instructions.
//
// When both operands of an SSE operation are NaN, the CPU returns the first
// operand's NaN (quieted). The compiler treats addition and multiplication as
// commutative and may swap the operands of _mm_add_ps / _mm_mul_ps (and of the
// scalar forms), which changes which NaN comes out. These helpers pin the
// order: the first argument is the destination operand, as in
// `mulps xmm_a, xmm_b`. Subtraction, division, min and max cannot be swapped
// and use the intrinsics directly.
#pragma once

#include <xmmintrin.h>

namespace game::sse {

#if defined(__GNUC__)
inline __m128 add_ps(__m128 a, __m128 b) {
    __asm__("addps %1, %0" : "+x"(a) : "x"(b));
    return a;
}
inline __m128 mul_ps(__m128 a, __m128 b) {
    __asm__("mulps %1, %0" : "+x"(a) : "x"(b));
    return a;
}
inline __m128 add_ss(__m128 a, __m128 b) {
    __asm__("addss %1, %0" : "+x"(a) : "x"(b));
    return a;
}
inline __m128 mul_ss(__m128 a, __m128 b) {
    __asm__("mulss %1, %0" : "+x"(a) : "x"(b));
    return a;
}
#else
inline __m128 add_ps(__m128 a, __m128 b) { return _mm_add_ps(a, b); }
inline __m128 mul_ps(__m128 a, __m128 b) { return _mm_mul_ps(a, b); }
inline __m128 add_ss(__m128 a, __m128 b) { return _mm_add_ss(a, b); }
inline __m128 mul_ss(__m128 a, __m128 b) { return _mm_mul_ss(a, b); }
#endif

inline __m128 sub_ps(__m128 a, __m128 b) { return _mm_sub_ps(a, b); }
inline __m128 sub_ss(__m128 a, __m128 b) { return _mm_sub_ss(a, b); }

}  // namespace game::sse
