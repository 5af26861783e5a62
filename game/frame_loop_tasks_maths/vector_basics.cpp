// Vector basics. Every SSE step keeps the game's operand order (guest/sse.h),
// which decides the NaN an operation on two NaNs returns.
#include "game/frame_loop_tasks_maths/vector_basics.h"

#include <xmmintrin.h>

#include <bit>

#include "game/frame_loop_tasks_maths/matrix_rows.h"
#include "game/frame_loop_tasks_maths/vec3.h"
#include "game/frame_loop_tasks_maths/vector4.h"
#include "guest/sse.h"
#include "guest/sse_memory.h"
#include "guest/translated.h"
#include "guest/x87_math.h"

namespace game::frame_loop_tasks_maths {
using namespace guest;
using sse::load_ps;
using sse::scalar;
using sse::store_ps;

namespace {

// XMM0 = (d, 0, 0, 0) and ECX = its bits: how the dot-product routines leave
// their result.
void dot_result(GuestContext& c, float d) {
    c.xmm[0] = scalar(d);
    c.ecx = std::bit_cast<uint32_t>(d);
}

}  // namespace

GUEST_FUNCTION(Vec4Set) {
    const uint32_t out = c.eax;
    st32(out + kVector4X, c.xmm[0].u[0]);
    st32(out + kVector4Y, arg32(c, 1));
    st32(out + kVector4Z, arg32(c, 2));
    st32(out + kVector4W, arg32(c, 3));
    c.xmm[0] = Xmm{};  // movss xmm0, w
    c.xmm[0].u[0] = arg32(c, 3);
    ret(c);
}

GUEST_FUNCTION(Vec3Copy) {
    uint32_t src = c.eax, dst = c.ecx;
    c.edx = ld32(src + kVector4X);
    st32(dst + kVector4X, c.edx);
    c.edx = ld32(src + kVector4Y);
    st32(dst + kVector4Y, c.edx);
    c.eax = ld32(src + kVector4Z);
    st32(dst + kVector4Z, c.eax);
    ret(c);
}

GUEST_FUNCTION(Vec3Dot) {
    dot_result(c, dot3(load3(arg32(c, 1)), load3(arg32(c, 2))));
    ret(c);
}

GUEST_FUNCTION(Vec3LengthSq) {
    const Vec3 v = load3(arg32(c, 1));
    dot_result(c, dot3(v, v));
    ret(c);
}

GUEST_FUNCTION(Vec3Length) {
    const Vec3 v = load3(arg32(c, 1));
    const float sq = dot3(v, v);
    dot_result(c, sq);
    fpush(c, static_cast<double>(sq));
    fst(c, 0) = x87_result(c, x87_fsqrt(fst(c, 0)));
    ret(c);
}

GUEST_FUNCTION(Vec3Cross) {
    const uint32_t out = arg32(c, 1);
    c.eax = arg32(c, 2);
    c.edx = arg32(c, 3);
    c.ecx = out;
    const __m128 a = load_ps(c.eax);
    const __m128 b = load_ps(c.edx);
    // (a.y, a.z, a.x, a.w) * (b.z, b.x, b.y, b.w)
    const __m128 p = sse::mulps(_mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 0, 2, 1)), _mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 1, 0, 2)));
    // (b.y, b.z, b.x, b.w) * (a.z, a.x, a.y, a.w)
    const __m128 q = sse::mulps(_mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 0, 2, 1)), _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 1, 0, 2)));
    store_ps(out, sse::subps(p, q));
    ret(c);
}

GUEST_FUNCTION(TransformPoint) {
    const uint32_t out = arg32(c, 1), m = arg32(c, 3);
    const Vec3 p = load3(arg32(c, 2));
    store_ps(out, point_row3_first(m, p.x, p.y, p.z));
    c.eax = out;
    c.ecx = m;
    ret(c);
}

}  // namespace game::frame_loop_tasks_maths
