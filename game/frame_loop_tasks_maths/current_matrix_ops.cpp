// Current-matrix operations: translated game functions. Single-precision steps
// run in the order the game performs them (SSE intrinsics and host float
// arithmetic, nothing fused); angles go through the context's x87 stack.
#include "game/frame_loop_tasks_maths/current_matrix_ops.h"

#include <xmmintrin.h>

#include <bit>
#include <utility>

#include "game/frame_loop_tasks_maths/base_matrix.h"
#include "game/frame_loop_tasks_maths/current_matrix.h"
#include "game/frame_loop_tasks_maths/euler_rotations.h"
#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/frame_loop_tasks_maths/maths_x87.h"
#include "game/frame_loop_tasks_maths/matrix.h"
#include "game/frame_loop_tasks_maths/matrix_copy.h"
#include "game/frame_loop_tasks_maths/matrix_rows.h"
#include "game/frame_loop_tasks_maths/matrix_utilities.h"
#include "game/frame_loop_tasks_maths/scratch_matrix.h"
#include "game/frame_loop_tasks_maths/vec3.h"
#include "game/frame_loop_tasks_maths/vector4.h"
#include "guest/sse.h"
#include "guest/sse_memory.h"
#include "guest/translated.h"

namespace game::frame_loop_tasks_maths {
using namespace guest;
using sse::broadcast;
using sse::load_ps;
using sse::scalar;
using sse::store_ps;
using sse::with_w_of;

namespace {

// The angle's sine into the stack 1 slot, then rows P and Q of CurrentMatrix
// turned: P' = s Q + c P, Q' = c Q - s P.
void rotate_current(GuestContext& c, uint32_t p_row, uint32_t q_row, SinCos sc) {
    stf(arg_slot(c, 1), sc.sin);
    turn_rows(kCurrentMatrix, p_row, q_row, sc, RowSum::SineFirst);
}

// The rotation-about-an-axis step of RotateAxis and RotateAxisRad: cos goes in
// a pushed slot as the callee's argument, sin into the caller's stack 1 slot
// and XMM1 lane 0; ECX = CurrentMatrix; EAX still holds the caller's axis.
void rotate_current_about_axis(GuestContext& c, SinCos sc, uint32_t self) {
    stf(arg_slot(c, 1), sc.sin);
    c.xmm[1] = scalar(sc.sin);
    c.ecx = kCurrentMatrix;
    push32(c, std::bit_cast<uint32_t>(sc.cos));
    call(c, RotateMatrixAxisSinCos, self);  // releases the cos argument
}

// Translate's lanes: ((x m0c + y m1c) + z m2c) + m3c into m3c, c = 0..2.
void translate_current(float x, float y, float z) {
    const uint32_t row3 = kCurrentMatrix + matrix_row(3);
    store_ps(row3, with_w_of(point_row3_last(kCurrentMatrix, x, y, z), load_ps(row3)));
}

// Rows 0..2 xyz scaled by sx, sy, sz (nine products row element times factor).
void scale_current(float sx, float sy, float sz) {
    const float f[3] = {sx, sy, sz};
    for (uint32_t r = 0; r < 3; r++)
        for (uint32_t col = 0; col < 3; col++) {
            const uint32_t a = kCurrentMatrix + matrix_element(r, col);
            stf(a, sse::mulss(ldf(a), f[r]));
        }
}

// ((row3 + p.x row0) + p.y row1) + p.z row2 of CurrentMatrix into out (four
// lanes); p read whole first, so out may be p.
void transform_point(uint32_t out, uint32_t p) {
    const Vec3 v = load3(p);
    store_ps(out, point_row3_first(kCurrentMatrix, v.x, v.y, v.z));
}

// (d.x row0 + d.y row1) + d.z row2 of CurrentMatrix, written xyz only to out.
void transform_normal(uint32_t out, uint32_t d) {
    const Vec3 v = load3(d);
    const Vec3 r = lanes3(weighted_rows(kCurrentMatrix, v.x, v.y, v.z));
    stf(out + kVector4X, r.x);
    stf(out + kVector4Y, r.y);
    stf(out + kVector4Z, r.z);
}

}  // namespace

// ---------------------------------------------------------------------------
// Loading and reading

GUEST_FUNCTION(LoadMatrix) {
    const uint32_t m = arg32(c, 1);
    copy_matrix(c, kCurrentMatrix, m);
    c.eax = m;
    c.ecx = kCurrentMatrix;
    ret(c);
}

GUEST_FUNCTION(LoadBaseMatrix) {
    copy_matrix(c, kCurrentMatrix, kBaseMatrix);
    c.eax = kBaseMatrix;
    c.ecx = kCurrentMatrix;
    ret(c);
}

GUEST_FUNCTION(LoadMatrixAtPosition) {
    const uint32_t m = c.ecx, p = c.edx;
    const uint32_t px = ld32(p + kVector4X), py = ld32(p + kVector4Y), pz = ld32(p + kVector4Z);
    copy_matrix(c, kCurrentMatrix, m);
    st32(kCurrentMatrix + matrix_element(3, 0), px);
    st32(kCurrentMatrix + matrix_element(3, 1), py);
    st32(kCurrentMatrix + matrix_element(3, 2), pz);
    st32(p + kVector4W, ld32(kUnitConstant));
    c.eax = m;
    ret(c);
}

GUEST_FUNCTION(GetCurrentMatrix) {
    const uint32_t out = arg32(c, 1);
    copy_matrix(c, out, kCurrentMatrix);
    c.eax = kCurrentMatrix;
    c.ecx = out;
    ret(c);
}

GUEST_FUNCTION(GetBaseMatrix) {
    const uint32_t out = arg32(c, 1);
    copy_matrix(c, out, kBaseMatrix);
    c.eax = kBaseMatrix;
    c.ecx = out;
    ret(c);
}

// ---------------------------------------------------------------------------
// Rotations about the axes: the angle's sine ends in the stack 1 slot.

GUEST_FUNCTION(RotateX) {
    rotate_current(c, 1, 2, angle_units_sincos(c, static_cast<int32_t>(arg32(c, 1))));
    ret(c);
}

GUEST_FUNCTION(RotateY) {
    rotate_current(c, 2, 0, angle_units_sincos(c, static_cast<int32_t>(arg32(c, 1))));
    ret(c);
}

GUEST_FUNCTION(RotateZ) {
    rotate_current(c, 0, 1, angle_units_sincos(c, static_cast<int32_t>(arg32(c, 1))));
    ret(c);
}

GUEST_FUNCTION(RotateXRad) {
    rotate_current(c, 1, 2, angle_radians_sincos(c, argf(c, 1)));
    ret(c);
}

GUEST_FUNCTION(RotateYRad) {
    rotate_current(c, 2, 0, angle_radians_sincos(c, argf(c, 1)));
    ret(c);
}

GUEST_FUNCTION(RotateZRad) {
    rotate_current(c, 0, 1, angle_radians_sincos(c, argf(c, 1)));
    ret(c);
}

GUEST_FUNCTION(RotateAxis) {
    rotate_current_about_axis(c, angle_units_sincos(c, static_cast<int32_t>(arg32(c, 1))), kRotateAxisAddress);
    ret(c);
}

GUEST_FUNCTION(RotateAxisRad) {
    rotate_current_about_axis(c, angle_radians_sincos(c, argf(c, 1)), kRotateAxisRadAddress);
    ret(c);
}

// ---------------------------------------------------------------------------
// Translation and scaling

GUEST_FUNCTION(Translate) {
    translate_current(c.xmm[0].f[0], c.xmm[1].f[0], argf(c, 1));
    ret(c);
}

GUEST_FUNCTION(TranslateVec) {
    const Vec3 v = load3(c.eax);
    translate_current(v.x, v.y, v.z);
    ret(c);
}

GUEST_FUNCTION(AddTranslation) {
    const uint32_t row3 = kCurrentMatrix + matrix_row(3);
    const __m128 old3 = load_ps(row3);
    store_ps(row3, with_w_of(sse::addps(old3, load_ps(c.eax)), old3));
    ret(c);
}

GUEST_FUNCTION(Scale) {
    scale_current(c.xmm[0].f[0], argf(c, 1), argf(c, 2));
    ret(c);
}

GUEST_FUNCTION(ScaleVec) {
    const Vec3 v = load3(c.eax);
    scale_current(v.x, v.y, v.z);
    ret(c);
}

// ---------------------------------------------------------------------------
// Products

GUEST_FUNCTION(MultiplyMatrix) {
    const uint32_t out = arg32(c, 1), m1 = arg32(c, 2), m2 = arg32(c, 3);
    const __m128 b0 = load_ps(m2 + matrix_row(0)), b1 = load_ps(m2 + matrix_row(1));
    const __m128 b2 = load_ps(m2 + matrix_row(2)), b3 = load_ps(m2 + matrix_row(3));
    // Every row is formed before any is stored, so out may be m1 or m2.
    __m128 r[4];
    for (uint32_t i = 0; i < 4; i++) {
        const uint32_t a = m1 + matrix_row(i);
        const __m128 t0 = sse::mulps(broadcast(ldf(a + 0)), b0);
        const __m128 t1 = sse::mulps(broadcast(ldf(a + 4)), b1);
        const __m128 t2 = sse::mulps(broadcast(ldf(a + 8)), b2);
        const __m128 t3 = sse::mulps(broadcast(ldf(a + 12)), b3);
        r[i] = sse::addps(sse::addps(sse::addps(t0, t1), t2), t3);
    }
    for (uint32_t i = 0; i < 4; i++) store_ps(out + matrix_row(i), r[i]);
    c.eax = out;
    c.ecx = out;
    ret(c, 12);
}

GUEST_FUNCTION(MultCurrentMatrix) {
    push32(c, kCurrentMatrix);  // m2
    push32(c, c.eax);           // m1
    push32(c, kCurrentMatrix);  // out
    call(c, MultiplyMatrix, kMultCurrentMatrixAddress);  // EAX = ECX = CurrentMatrix
    ret(c);
}

GUEST_FUNCTION(MultCurrentRotation) {
    c.ecx = kCurrentMatrix;
    push32(c, kCurrentMatrix);
    call(c, MultMatrix3x3, kMultCurrentRotationAddress);
    c.esp += 4;  // the argument
    c.ecx = kCurrentMatrix;
    ret(c);
}

// ---------------------------------------------------------------------------
// Inversion

GUEST_FUNCTION(InvertCurrentMatrix) {
    const uint32_t m = kCurrentMatrix;
    // V = 0 - translation (a zero translation gives +0).
    const float vx = sse::subss(0.0f, ldf(m + matrix_element(3, 0)));
    const float vy = sse::subss(0.0f, ldf(m + matrix_element(3, 1)));
    const float vz = sse::subss(0.0f, ldf(m + matrix_element(3, 2)));
    st32(m + matrix_element(3, 3), ld32(kUnitConstant));
    transpose_in_place(m, 3);
    const Vec3 t = lanes3(weighted_rows(m, vx, vy, vz));
    stf(m + matrix_element(3, 0), t.x);
    stf(m + matrix_element(3, 1), t.y);
    stf(m + matrix_element(3, 2), t.z);
    c.eax = m + matrix_row(3);
    c.ecx = m;
    ret(c);
}

GUEST_FUNCTION(LoadInverseMatrix) {
    const uint32_t m = c.ecx;
    // Per-lane (row0 != 0) | (row1 != 0) | (row2 != 0); a NaN counts as non-zero.
    const __m128 zero = _mm_setzero_ps();
    const __m128 mask = _mm_or_ps(_mm_or_ps(_mm_cmpneq_ps(load_ps(m + matrix_row(0)), zero),
                                            _mm_cmpneq_ps(load_ps(m + matrix_row(1)), zero)),
                                  _mm_cmpneq_ps(load_ps(m + matrix_row(2)), zero));
    if (_mm_movemask_ps(mask) != 0) {
        push32(c, m);
        call(c, GeneralInverse, kLoadInverseMatrixAddress);  // releases its argument
        ret(c);
        return;
    }
    // All twelve elements of rows 0..2 are zero: no inverse exists (GeneralInverse
    // likewise leaves CurrentMatrix alone for a zero column).
    // Mended: a cofactor expansion fills CurrentMatrix with NaNs -> CurrentMatrix unchanged
    ret(c);
}

GUEST_FUNCTION(GeneralInverse) {
    const uint32_t m = arg32(c, 1);
    // A = M transposed, held as the game holds it in ScratchMatrix:
    // A[r][col] is the f32 at ScratchMatrix + 16 col + 4 r.
    float a[16];
    copy_out(a, m, sizeof a);
    auto A = [&a](uint32_t r, uint32_t col) -> float& { return a[4 * col + r]; };
    auto abs_of = [](float x) { return x > 0.0f ? x : sse::subss(0.0f, x); };
    auto finish = [&]() {
        copy_in(kScratchMatrix, a, sizeof a);
        ret(c, 4);
    };

    uint32_t perm[4];
    float scale[4];
    for (uint32_t r = 0; r < 4; r++) {
        float big = 0.0f;
        for (uint32_t col = 0; col < 4; col++) {
            const float v = abs_of(A(r, col));
            if (v > big) big = v;
        }
        if (big == 0.0f) return finish();  // a zero column of M: CurrentMatrix untouched
        scale[r] = sse::divss(ldf(kUnitConstant), big);
        perm[r] = r;
    }

    const uint32_t cm = kCurrentMatrix;
    for (uint32_t r = 0; r < 3; r++) st32(cm + matrix_element(r, 3), 0);
    for (uint32_t col = 0; col < 3; col++) st32(cm + matrix_element(3, col), 0);
    st32(cm + matrix_element(3, 3), ld32(kUnitConstant));

    for (uint32_t j = 0; j < 4; j++) {
        // The first row of the highest scaled magnitude; a column of NaN
        // scores keeps the diagonal row.
        float best = ldf(kNegativeUnitConstant);
        uint32_t p = j;
        for (uint32_t i = j; i < 4; i++) {
            const float score = sse::mulss(abs_of(A(perm[i], j)), scale[perm[i]]);
            if (score > best) {
                best = score;
                p = i;
            }
        }
        if (p != j) std::swap(perm[j], perm[p]);
        const float pivot = A(perm[j], j);
        if (pivot == 0.0f) return finish();  // singular: only column 3 and row 3 written
        const float rec = sse::divss(ldf(kUnitConstant), pivot);
        for (uint32_t i = j + 1; i < 4; i++) {
            const float l = sse::mulss(A(perm[i], j), rec);
            A(perm[i], j) = l;
            for (uint32_t col = j + 1; col < 4; col++) A(perm[i], col) = sse::subss(A(perm[i], col), sse::mulss(l, A(perm[j], col)));
        }
    }

    for (uint32_t k = 0; k < 4; k++) {
        float y[4], x[4];
        for (uint32_t i = 0; i < 4; i++) {
            float v = perm[i] == k ? ldf(kUnitConstant) : 0.0f;
            for (uint32_t n = 0; n < i; n++) v = sse::subss(v, sse::mulss(A(perm[i], n), y[n]));
            y[i] = v;
        }
        for (uint32_t i = 4; i-- > 0;) {
            float v = y[i];
            for (uint32_t n = i + 1; n < 4; n++) v = sse::subss(v, sse::mulss(A(perm[i], n), x[n]));
            x[i] = sse::divss(v, A(perm[i], i));
        }
        for (uint32_t i = 0; i < 4; i++) stf(cm + matrix_element(k, i), x[i]);
    }
    finish();
}

// ---------------------------------------------------------------------------
// Transforming by CurrentMatrix

GUEST_FUNCTION(TransformPointCurrent) {
    const uint32_t out = arg32(c, 1);
    transform_point(out, arg32(c, 2));
    c.eax = out;
    c.ecx = kCurrentMatrix;
    ret(c);
}

GUEST_FUNCTION(TransformPointCurrentInPlace) {
    const uint32_t v = arg32(c, 1);
    transform_point(v, v);
    c.eax = v;
    c.ecx = kCurrentMatrix;
    ret(c);
}

GUEST_FUNCTION(TransformNormalCurrent) {
    const uint32_t out = arg32(c, 1);
    transform_normal(out, arg32(c, 2));
    c.eax = out;
    c.ecx = kCurrentMatrix;
    ret(c);
}

GUEST_FUNCTION(TransformNormalCurrentInPlace) {
    const uint32_t v = arg32(c, 1);
    transform_normal(v, v);
    c.eax = v;
    c.ecx = kCurrentMatrix;
    ret(c);
}

GUEST_FUNCTION(TransformPointArrayCurrent) {
    const int32_t n = static_cast<int32_t>(c.eax);
    if (n > 0) {
        uint32_t src = arg32(c, 1), dst = c.edx;
        for (int32_t i = 0; i < n; i++) {
            transform_point(dst, src);
            c.eax = dst;
            c.ecx = src;
            src += kVector4Size;
            dst += kVector4Size;
            st32(arg_slot(c, 1), src);  // the routine keeps its source pointer in the slot
        }
        c.edx = dst;
    }
    ret(c, 4);
}

}  // namespace game::frame_loop_tasks_maths
