// Single SSE instructions with a fixed operand order. x86 returns the first
// operand's NaN when both operands of an arithmetic instruction are NaN, so the
// order of the game's operands decides NaN payloads; the compiler treats
// addition and multiplication (intrinsics included) as commutative and may swap
// them. Each helper is one instruction whose destination is its left operand:
// addss(a, b) is "addss a, b" with a the destination, as in the game's code.
// Scalar forms work on floats (lane 0); packed forms on all four lanes.
#pragma once

#include <xmmintrin.h>

namespace game::sse {

#if defined(__GNUC__)
inline float addss(float a, float b) {
    __asm__("addss %1, %0" : "+x"(a) : "x"(b));
    return a;
}
inline float subss(float a, float b) {
    __asm__("subss %1, %0" : "+x"(a) : "x"(b));
    return a;
}
inline float mulss(float a, float b) {
    __asm__("mulss %1, %0" : "+x"(a) : "x"(b));
    return a;
}
inline float divss(float a, float b) {
    __asm__("divss %1, %0" : "+x"(a) : "x"(b));
    return a;
}

inline __m128 addps(__m128 a, __m128 b) {
    __asm__("addps %1, %0" : "+x"(a) : "x"(b));
    return a;
}
inline __m128 subps(__m128 a, __m128 b) {
    __asm__("subps %1, %0" : "+x"(a) : "x"(b));
    return a;
}
inline __m128 mulps(__m128 a, __m128 b) {
    __asm__("mulps %1, %0" : "+x"(a) : "x"(b));
    return a;
}
#else
// Without GNU inline assembly the values are the same; only the NaN a two-NaN
// operation returns may differ.
inline float addss(float a, float b) { return a + b; }
inline float subss(float a, float b) { return a - b; }
inline float mulss(float a, float b) { return a * b; }
inline float divss(float a, float b) { return a / b; }
inline __m128 addps(__m128 a, __m128 b) { return _mm_add_ps(a, b); }
inline __m128 subps(__m128 a, __m128 b) { return _mm_sub_ps(a, b); }
inline __m128 mulps(__m128 a, __m128 b) { return _mm_mul_ps(a, b); }
#endif

// (a.x b.x + a.y b.y) + a.z b.z, the library's dot product.
inline float dot3(float ax, float ay, float az, float bx, float by, float bz) {
    return addss(addss(mulss(ax, bx), mulss(ay, by)), mulss(az, bz));
}

}  // namespace game::sse
