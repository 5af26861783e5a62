// The x, y, z of a Vector4 as three f32 values, and the three-lane steps the
// vector routines share. A dot product is summed x and y first, one scalar
// instruction per step in the game's operand order (guest/sse.h).
#pragma once

#include <xmmintrin.h>

#include <cstdint>

#include "game/frame_loop_tasks_maths/vector4.h"
#include "guest/memory.h"
#include "guest/sse.h"

namespace game::frame_loop_tasks_maths {

struct Vec3 {
    float x, y, z;
};

inline Vec3 load3(uint32_t a) {
    return {guest::ldf(a + kVector4X), guest::ldf(a + kVector4Y), guest::ldf(a + kVector4Z)};
}
// Lanes 0..2 of a register.
inline Vec3 lanes3(__m128 v) {
    float f[4];
    _mm_storeu_ps(f, v);
    return {f[0], f[1], f[2]};
}
inline Vec3 sub3(const Vec3& a, const Vec3& b) {
    using guest::sse::subss;
    return {subss(a.x, b.x), subss(a.y, b.y), subss(a.z, b.z)};
}
// (a.x b.x + a.y b.y) + a.z b.z.
inline float dot3(const Vec3& a, const Vec3& b) { return guest::sse::dot3(a.x, a.y, a.z, b.x, b.y, b.z); }

}  // namespace game::frame_loop_tasks_maths
