// Direction and vector geometry: translated game functions. Dot products and
// squared lengths are f32 sums (x and y added first); square roots, arc
// tangents, sines and cosines run on the context's x87 stack, and a square root
// is stored as an f32 before it is used unless it is the result.
#include "game/frame_loop_tasks_maths/vector_geometry.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <bit>

#include "game/frame_loop_tasks_maths/base_matrix.h"
#include "game/frame_loop_tasks_maths/c_runtime.h"
#include "game/frame_loop_tasks_maths/current_matrix.h"
#include "game/frame_loop_tasks_maths/current_matrix_ops.h"
#include "game/frame_loop_tasks_maths/euler_rotations.h"
#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/frame_loop_tasks_maths/maths_x87.h"
#include "game/frame_loop_tasks_maths/matrix.h"
#include "game/frame_loop_tasks_maths/matrix_copy.h"
#include "game/frame_loop_tasks_maths/matrix_rows.h"
#include "game/frame_loop_tasks_maths/matrix_stack.h"
#include "game/frame_loop_tasks_maths/matrix_utilities.h"
#include "game/frame_loop_tasks_maths/vec3.h"
#include "game/frame_loop_tasks_maths/vector4.h"
#include "game/frame_loop_tasks_maths/zero_vector.h"
#include "guest/sse.h"
#include "guest/sse_memory.h"
#include "guest/translated.h"
#include "guest/x87_math.h"

namespace game::frame_loop_tasks_maths {
using namespace guest;
using sse::addps;
using sse::addss;
using sse::divss;
using sse::load_ps;
using sse::mulps;
using sse::mulss;
using sse::scalar;
using sse::store_ps;
using sse::subps;
using sse::subss;

namespace {

// fld dword; fsqrt; fstp dword: the square root of an f32 taken on the x87
// stack and stored as an f32. Whatever the precision control, that f32 is the
// correctly rounded single-precision root (the x87 root is rounded to 64, 53 or
// 24 bits first, and a root of a 24-bit operand never lies close enough to a
// single-precision rounding midpoint for that first rounding to move it), so
// it is computed with sqrtss, which is also exact for zeros, infinities,
// negatives (the default NaN) and NaN payloads; the tests hold it against the
// x87 instruction. The x87 register the guest pushed and popped lies below
// the stack top afterwards, where nothing reads it.
inline float x87_sqrt_f32(float v) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(v))); }

// fsubp: ST(1) - ST(0), popped.
inline void x87_subtract_pop(GuestContext& c) {
    const double v = fpop(c);
    fsub(c, v);
}

// A length counts as zero when the f64 threshold is greater than it.
inline bool below_threshold(float v) { return ldd(kLengthThresholdConstant) > static_cast<double>(v); }

// The one wrap of the angle in ST(0): above pi it loses a full turn, below -pi
// it gains one (fcom against the f32 bounds of the game image).
inline void wrap_angle(GuestContext& c) {
    fcom(c, ldf(kPiConstant));
    if (c.fp_cmp == 1) {
        fsub(c, ldf(kFullTurnRadiansConstant));
        return;
    }
    fcom(c, ldf(kMinusHalfTurnRadiansConstant));
    if (c.fp_cmp == -1) fadd(c, ldf(kFullTurnRadiansConstant));
}

// Yaw (x-z plane) and pitch differences of direction a against direction b,
// each wrapped once.
inline void delta_angles(GuestContext& c, const Vec3& a, const Vec3& b, float* pitch, float* yaw) {
    x87_push_atan2(c, a.z, a.x);
    x87_push_atan2(c, b.z, b.x);
    x87_subtract_pop(c);
    wrap_angle(c);
    *yaw = static_cast<float>(fpop(c));
    const float ha = x87_sqrt_f32(addss(mulss(a.x, a.x), mulss(a.z, a.z)));
    x87_push_atan2(c, a.y, ha);
    const float hb = x87_sqrt_f32(addss(mulss(b.x, b.x), mulss(b.z, b.z)));
    x87_push_atan2(c, b.y, hb);
    x87_subtract_pop(c);
    wrap_angle(c);
    *pitch = static_cast<float>(fpop(c));
}

// in scaled to numerator / |in|; in copied (xyz, w untouched) when its length
// counts as zero. The numerator is read only when it is needed; in is read
// whole before out is written, so out may overlap it.
template <class Numerator>
inline void scale_to_length(uint32_t out, uint32_t in, Numerator numerator) {
    const __m128 v = load_ps(in);
    const Vec3 vv = lanes3(v);
    const float len = x87_sqrt_f32(dot3(vv, vv));
    if (below_threshold(len)) {
        Xmm w;
        _mm_storeu_ps(w.f, v);
        st32(out + kVector4X, w.u[0]);
        st32(out + kVector4Y, w.u[1]);
        st32(out + kVector4Z, w.u[2]);
        return;
    }
    const __m128 r = _mm_set_ss(divss(numerator(), len));
    // (r, r, r, 0): the w lane becomes 0 * in.w.
    const __m128 rv = _mm_and_ps(_mm_shuffle_ps(r, r, 0), _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0)));
    store_ps(out, mulps(v, rv));
}

// Shared body of the two angle-between operations.
void angle_between(GuestContext& c, bool radians, uint32_t self) {
    const uint32_t u = c.edx, v = arg32(c, 1);
    c.esp -= 32;
    const uint32_t nu = c.esp, nv = c.esp + 16;
    c.ecx = nu;
    c.edx = u;
    call(c, Vec3Normalize, self);
    c.ecx = nv;
    c.edx = v;
    call(c, Vec3Normalize, self);
    const float d = dot3(load3(nu), load3(nv));
    const double dd = d;
    if (dd >= ldd(kCosineUpperBoundConstant)) {
        if (radians)
            fpush(c, ldf(kEqualDirectionsAngleConstant));
        else
            c.eax = 0;
    } else if (dd <= ldd(kCosineLowerBoundConstant)) {
        if (radians)
            fpush(c, ldf(kPiConstant));
        else
            c.eax = 0x8000;
    } else {
        fpush(c, d);
        call(c, acos, self);  // the C runtime's arc cosine, x87 in and out
        if (!radians) {
            fmul(c, ldd(kRadiansToUnitsFactorAConstant));
            fmul(c, ldd(kRadiansToUnitsFactorBConstant));
            call(c, _ftol, self);
            c.eax &= 0xFFFF;
        }
    }
    c.esp += 32;
    ret(c);
}

}  // namespace

GUEST_FUNCTION(Vec3Normalize) {
    scale_to_length(c.ecx, c.edx, [] { return ldf(kUnitConstant); });
    ret(c);
}

GUEST_FUNCTION(Vec3SetLength) {
    scale_to_length(arg32(c, 1), arg32(c, 2), [&c] { return argf(c, 3); });
    ret(c);
}

GUEST_FUNCTION(Vec3Distance) {
    const Vec3 d = lanes3(subps(load_ps(c.ecx), load_ps(c.eax)));
    fpush(c, dot3(d, d));
    fst(c, 0) = x87_result(c, x87_fsqrt(fst(c, 0)));
    ret(c);
}

GUEST_FUNCTION(Vec3DistanceSq) {
    const Vec3 d = lanes3(subps(load_ps(c.ecx), load_ps(c.eax)));
    c.xmm[0] = scalar(dot3(d, d));
    ret(c);
}

GUEST_FUNCTION(Vec3PerpendicularPart) {
    const uint32_t out = arg32(c, 1), bp = arg32(c, 2), cp = arg32(c, 3);
    const Vec3 b = load3(bp), v = load3(cp);
    const Vec3 n = {subss(mulss(b.y, v.z), mulss(b.z, v.y)), subss(mulss(b.z, v.x), mulss(b.x, v.z)),
                    subss(mulss(b.x, v.y), mulss(b.y, v.x))};
    if (dot3(n, n) == 0.0f) {
        store_ps(out, load_ps(kZeroVector));
        ret(c);
        return;
    }
    const float k = dot3(b, v), l = dot3(b, b);
    if (k != 0.0f && l != 0.0f) {
        const float q = divss(k, l);
        stf(out + kVector4X, subss(v.x, mulss(b.x, q)));
        stf(out + kVector4Y, subss(v.y, mulss(b.y, q)));
        stf(out + kVector4Z, subss(v.z, mulss(b.z, q)));
    } else {
        st32(out + kVector4X, ld32(cp + kVector4X));
        st32(out + kVector4Y, ld32(cp + kVector4Y));
        st32(out + kVector4Z, ld32(cp + kVector4Z));
    }
    ret(c);
}

GUEST_FUNCTION(Vec3Blend) {
    const uint32_t out = arg32(c, 1), a = arg32(c, 2), b = arg32(c, 3);
    const float t = c.xmm[2].f[0];
    // a t is written to out (w = 0 a.w) before b is read.
    const __m128 at = mulps(load_ps(a), _mm_setr_ps(t, t, t, 0.0f));
    store_ps(out, at);
    const float s = subss(ldf(kUnitConstant), t);
    const Vec3 bv = load3(b), first = load3(out);
    stf(out + kVector4X, addss(first.x, mulss(bv.x, s)));
    stf(out + kVector4Y, addss(first.y, mulss(bv.y, s)));
    stf(out + kVector4Z, addss(first.z, mulss(bv.z, s)));
    ret(c);
}

GUEST_FUNCTION(AngleBetweenVectors) {
    angle_between(c, false, kAngleBetweenVectorsAddress);
}

GUEST_FUNCTION(AngleBetweenVectorsRad) {
    angle_between(c, true, kAngleBetweenVectorsRadAddress);
}

GUEST_FUNCTION(DirectionDeltaAngles) {
    const Vec3 a = load3(c.ecx), b = load3(c.eax);
    float pitch, yaw;
    delta_angles(c, a, b, &pitch, &yaw);
    stf(arg32(c, 1), pitch);
    stf(arg32(c, 2), yaw);
    ret(c);
}

GUEST_FUNCTION(MatrixFrameAngles) {
    const uint32_t m = c.esi;
    const uint32_t pitch_out = arg32(c, 1), yaw_out = arg32(c, 2), a = arg32(c, 3), b = arg32(c, 4);
    push32(c, c.ebp);
    const uint32_t frame = c.esp;  // mov ebp, esp
    c.esp = (c.esp & ~15u) - 144;
    const uint32_t inverse = c.esp, frame_matrix = c.esp + 64, angles = c.esp + 128;

    // The inverse rotation R^-1 of M.
    push32(c, m);
    push32(c, inverse);
    call(c, InvertRigidMatrix, kMatrixFrameAnglesAddress);
    st32(inverse + matrix_element(3, 0), 0);
    st32(inverse + matrix_element(3, 1), 0);
    st32(inverse + matrix_element(3, 2), 0);
    st32(inverse + matrix_element(3, 3), ld32(kUnitConstant));
    const Vec3 av = load3(a), bv = load3(b);
    const Vec3 p = lanes3(point_row3_last(inverse, av.x, av.y, av.z));
    const Vec3 q = lanes3(point_row3_last(inverse, bv.x, bv.y, bv.z));

    // M's y angle, and the base matrix turned by it about Y at M's position.
    c.eax = m;
    c.ecx = angles;
    call(c, MatrixToRadiansXYZ, kMatrixFrameAnglesAddress);
    copy_matrix(c, frame_matrix, kBaseMatrix);
    c.eax = frame_matrix;
    push32(c, ld32(angles + 4));
    call(c, RotateMatrixYRad, kMatrixFrameAnglesAddress);
    c.esp += 4;
    st32(frame_matrix + matrix_element(3, 0), ld32(m + matrix_element(3, 0)));
    st32(frame_matrix + matrix_element(3, 1), ld32(m + matrix_element(3, 1)));
    st32(frame_matrix + matrix_element(3, 2), ld32(m + matrix_element(3, 2)));

    const __m128 p2 = point_row3_last(frame_matrix, p.x, p.y, p.z);
    const __m128 q2 = point_row3_last(frame_matrix, q.x, q.y, q.z);
    const Vec3 zero = load3(kZeroVector);
    const __m128 v2 = point_row3_last(frame_matrix, zero.x, zero.y, zero.z);
    float pitch, yaw;
    delta_angles(c, lanes3(subps(p2, v2)), lanes3(subps(q2, v2)), &pitch, &yaw);
    stf(pitch_out, pitch);
    stf(yaw_out, yaw);
    c.esp = frame;  // mov esp, ebp
    c.ebp = pop32(c);
    ret(c);
}

GUEST_FUNCTION(DistancePointToLine) {
    const uint32_t l0 = c.ecx, l1 = c.eax, point = c.esi, foot_out = arg32(c, 1);
    const Vec3 a = load3(l0), b = load3(l1), p = load3(point);
    const Vec3 e = sub3(a, p), d = sub3(b, a);
    const float g = dot3(e, d);
    Xmm foot;
    ld128(l0, &foot);
    if (g != 0.0f) {
        const float l = dot3(d, d);
        const float h = mulss(divss(ldf(kNegativeUnitConstant), g), l);
        if (h != 0.0f) {
            const float t = divss(ldf(kUnitConstant), h);
            foot.f[0] = addss(a.x, mulss(t, d.x));
            foot.f[1] = addss(a.y, mulss(t, d.y));
            foot.f[2] = addss(a.z, mulss(t, d.z));
        }
    }
    c.esp -= 16;
    const uint32_t local = c.esp;
    st128(local, &foot);
    if (foot_out != 0) {
        st32(foot_out + kVector4X, foot.u[0]);
        st32(foot_out + kVector4Y, foot.u[1]);
        st32(foot_out + kVector4Z, foot.u[2]);
    }
    c.ecx = local;
    c.eax = point;
    call(c, Vec3Distance, kDistancePointToLineAddress);
    c.esp += 16;
    ret(c);
}

GUEST_FUNCTION(ProjectedOffsetLength) {
    const Vec3 v = sub3(load3(c.ecx), load3(c.eax));
    const Vec3 d = load3(arg32(c, 1));
    const float dl = x87_sqrt_f32(dot3(d, d));
    if (below_threshold(dot3(v, v)) || below_threshold(dl)) {
        c.xmm[0] = Xmm{};
    } else {
        c.xmm[0] = scalar(divss(dot3(d, v), dl));
    }
    ret(c);
}

GUEST_FUNCTION(InterpolateRigidMatrix) {
    const uint32_t out = arg32(c, 1), a = arg32(c, 2), b = c.esi;
    const float t = argf(c, 3);
    push32(c, c.ebp);
    const uint32_t frame = c.esp;  // mov ebp, esp
    c.esp = (c.esp & ~15u) - 16;
    const uint32_t axis = c.esp;

    // Save CurrentMatrix, load A and transpose all of it: A^T.
    push32(c, a);
    call(c, PushMatrix, kInterpolateRigidMatrixAddress);
    transpose_in_place(kCurrentMatrix, 4);
    // D = B x A^T.
    push32(c, kCurrentMatrix);
    push32(c, b);
    push32(c, kCurrentMatrix);
    call(c, MultiplyMatrix, kInterpolateRigidMatrixAddress);

    // The angle and axis of D's rotation.
    auto el = [](uint32_t r, uint32_t col) { return ldf(kCurrentMatrix + matrix_element(r, col)); };
    const float cos_theta =
        mulss(subss(addss(addss(el(0, 0), el(1, 1)), el(2, 2)), ldf(kUnitConstant)), ldf(kHalfConstant));
    const Vec3 n = {subss(el(1, 2), el(2, 1)), subss(el(2, 0), el(0, 2)), subss(el(0, 1), el(1, 0))};
    stf(axis + kVector4X, n.x);
    stf(axis + kVector4Y, n.y);
    stf(axis + kVector4Z, n.z);
    stf(axis + kVector4W, 0.0f);
    const float sin_theta = mulss(x87_sqrt_f32(dot3(n, n)), ldf(kHalfConstant));
    c.ecx = axis;
    c.edx = axis;
    call(c, Vec3Normalize, kInterpolateRigidMatrixAddress);

    // theta = atan2(sin, cos) stays on the x87 stack; t theta, then its sine and
    // cosine, each stored as an f32.
    x87_push_atan2(c, sin_theta, cos_theta);
    fmul(c, t);
    const SinCos sc = x87_sincos_pop(c);

    // A turned about the axis by t theta.
    copy_matrix(c, kCurrentMatrix, a);
    c.ecx = kCurrentMatrix;
    c.eax = axis;
    c.xmm[1] = scalar(sc.sin);
    push32(c, std::bit_cast<uint32_t>(sc.cos));
    call(c, RotateMatrixAxisSinCos, kInterpolateRigidMatrixAddress);

    // The position along the straight line; m33 = unit.
    const float s_a = subss(ldf(kUnitConstant), t);
    for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t off = matrix_element(3, k);
        stf(kCurrentMatrix + off, addss(mulss(s_a, ldf(a + off)), mulss(t, ldf(b + off))));
    }
    st32(kCurrentMatrix + matrix_element(3, 3), ld32(kUnitConstant));

    copy_matrix(c, out, kCurrentMatrix);
    c.eax = 1;
    call(c, PopMatrix, kInterpolateRigidMatrixAddress);
    c.esp = frame;  // mov esp, ebp
    c.ebp = pop32(c);
    ret(c);
}


}  // namespace game::frame_loop_tasks_maths
