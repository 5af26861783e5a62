// Vector basics. Every SSE step keeps the game's operand order (guest/sse.h),
// which decides the NaN an operation on two NaNs returns.
#include "game/frame_loop_tasks_maths/vector_basics.h"

#include <xmmintrin.h>

#include "game/frame_loop_tasks_maths/matrix.h"
#include "game/frame_loop_tasks_maths/vector4.h"
#include "guest/sse.h"
#include "guest/sse_memory.h"
#include "guest/translated.h"
#include "guest/x87_math.h"

namespace game {
using namespace guest;
using sse::load_ps;
using sse::load_ss;
using sse::set_xmm;
using sse::store_ps;

namespace {

// movss xmm, [a] then shufps xmm, xmm, 0.
__m128 load_broadcast(uint32_t a) {
    __m128 v = load_ss(a);
    return _mm_shuffle_ps(v, v, 0);
}

// ((a.x*b.x + a.y*b.y) + a.z*b.z) in lane 0: XMM0 the sum, XMM1 the last
// product; ECX the sum's bits.
void dot3(GuestContext& c, uint32_t a, uint32_t b) {
    __m128 x0 = sse::mulss_xmm(load_ss(a + kVector4X), load_ss(b + kVector4X));
    __m128 x1 = sse::mulss_xmm(load_ss(a + kVector4Y), load_ss(b + kVector4Y));
    x0 = sse::addss_xmm(x0, x1);
    x1 = sse::mulss_xmm(load_ss(a + kVector4Z), load_ss(b + kVector4Z));
    x0 = sse::addss_xmm(x0, x1);
    set_xmm(c, 0, x0);
    set_xmm(c, 1, x1);
    c.ecx = c.xmm[0].u[0];
}

}  // namespace

void Vec4Set() {
    GUEST_ENTRY(kVec4SetAddress);
    GuestContext& c = ctx();
    uint32_t out = c.eax;
    st32(out + kVector4X, c.xmm[0].u[0]);
    for (uint32_t k = 1; k < 4; k++) {
        set_xmm(c, 0, load_ss(c.esp + 4 * k));
        st32(out + 4 * k, c.xmm[0].u[0]);
    }
    ret(c);
}

void Vec3Copy() {
    GUEST_ENTRY(kVec3CopyAddress);
    GuestContext& c = ctx();
    uint32_t src = c.eax, dst = c.ecx;
    c.edx = ld32(src + kVector4X);
    st32(dst + kVector4X, c.edx);
    c.edx = ld32(src + kVector4Y);
    st32(dst + kVector4Y, c.edx);
    c.eax = ld32(src + kVector4Z);
    st32(dst + kVector4Z, c.eax);
    ret(c);
}

void Vec3Dot() {
    GUEST_ENTRY(kVec3DotAddress);
    GuestContext& c = ctx();
    dot3(c, ld32(c.esp + 4), ld32(c.esp + 8));
    ret(c);
}

void Vec3LengthSq() {
    GUEST_ENTRY(kVec3LengthSqAddress);
    GuestContext& c = ctx();
    uint32_t v = ld32(c.esp + 4);
    dot3(c, v, v);
    ret(c);
}

void Vec3Length() {
    GUEST_ENTRY(kVec3LengthAddress);
    GuestContext& c = ctx();
    uint32_t v = ld32(c.esp + 4);
    dot3(c, v, v);
    fpush(c, static_cast<double>(c.xmm[0].f[0]));
    fst(c, 0) = x87_result(c, x87_fsqrt(fst(c, 0)));
    ret(c);
}

void Vec3Cross() {
    GUEST_ENTRY(kVec3CrossAddress);
    GuestContext& c = ctx();
    uint32_t out = ld32(c.esp + 4);
    c.eax = ld32(c.esp + 8);
    c.edx = ld32(c.esp + 12);
    c.ecx = out;
    __m128 a = load_ps(c.eax);
    __m128 b = load_ps(c.edx);
    // (a.y, a.z, a.x, a.w) * (b.z, b.x, b.y, b.w)
    __m128 p = sse::mulps(_mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 0, 2, 1)), _mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 1, 0, 2)));
    // (b.y, b.z, b.x, b.w) * (a.z, a.x, a.y, a.w)
    __m128 q = sse::mulps(_mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 0, 2, 1)), _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 1, 0, 2)));
    __m128 r = sse::subps(p, q);
    store_ps(out, r);
    set_xmm(c, 0, r);
    set_xmm(c, 1, q);
    set_xmm(c, 2, _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 1, 0, 2)));
    ret(c);
}

void TransformPoint() {
    GUEST_ENTRY(kTransformPointAddress);
    GuestContext& c = ctx();
    uint32_t out = ld32(c.esp + 4);
    uint32_t p = ld32(c.esp + 8);
    uint32_t m = ld32(c.esp + 12);
    __m128 x1 = sse::addps(load_ps(m + matrix_row(3)), sse::mulps(load_broadcast(p + kVector4X), load_ps(m + matrix_row(0))));
    __m128 x2 = sse::mulps(load_broadcast(p + kVector4Y), load_ps(m + matrix_row(1)));
    x1 = sse::addps(x1, x2);
    __m128 x3 = sse::mulps(load_broadcast(p + kVector4Z), load_ps(m + matrix_row(2)));
    x1 = sse::addps(x1, x3);
    store_ps(out, x1);
    set_xmm(c, 1, x1);
    set_xmm(c, 2, x2);
    set_xmm(c, 3, x3);
    c.eax = out;
    c.ecx = m;
    ret(c);
}

GUEST_FUNCTION_TABLE(kVectorBasicsFunctions,
                     {kVec4SetAddress, 0, Vec4Set},
                     {kVec3CopyAddress, 0, Vec3Copy},
                     {kVec3DotAddress, 0, Vec3Dot},
                     {kVec3LengthAddress, 0, Vec3Length},
                     {kVec3LengthSqAddress, 0, Vec3LengthSq},
                     {kTransformPointAddress, 0, TransformPoint},
                     {kVec3CrossAddress, 0, Vec3Cross});

}  // namespace game
