// Current-matrix operations: translated game functions. Single-precision steps
// run in the order the game performs them (SSE intrinsics and host float
// arithmetic, nothing fused); angles go through the context's x87 stack.
#include "game/frame_loop_tasks_maths/current_matrix_ops.h"

#include <xmmintrin.h>

#include <utility>

#include "game/frame_loop_tasks_maths/base_matrix.h"
#include "game/frame_loop_tasks_maths/current_matrix.h"
#include "game/frame_loop_tasks_maths/euler_rotations.h"
#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/frame_loop_tasks_maths/maths_x87.h"
#include "game/frame_loop_tasks_maths/matrix.h"
#include "game/frame_loop_tasks_maths/matrix_copy.h"
#include "game/frame_loop_tasks_maths/matrix_utilities.h"
#include "game/frame_loop_tasks_maths/scratch_matrix.h"
#include "game/frame_loop_tasks_maths/vector4.h"
#include "guest/sse.h"
#include "guest/sse_memory.h"
#include "guest/translated.h"

namespace game {
using namespace guest;
using sse::broadcast;
using sse::load_ps;
using sse::set_xmm;
using sse::store_ps;
using sse::with_w_of;

namespace {

// Rows P and Q of CurrentMatrix turned by (c, s): P' = s Q + c P and
// Q' = c Q - s P, xyz only, both from the rows as read on entry.
void rotate_current_rows(GuestContext& c, uint32_t p_row, uint32_t q_row, SinCos sc) {
    const uint32_t pa = kCurrentMatrix + matrix_row(p_row), qa = kCurrentMatrix + matrix_row(q_row);
    const __m128 vc = broadcast(sc.cos), vs = broadcast(sc.sin);
    const __m128 p = load_ps(pa), q = load_ps(qa);
    const __m128 sq = sse::mulps(vs, q), cp = sse::mulps(vc, p);
    const __m128 cq = sse::mulps(vc, q), sp = sse::mulps(vs, p);
    const __m128 np = sse::addps(sq, cp);
    const __m128 nq = sse::subps(cq, sp);
    store_ps(pa, with_w_of(np, p));
    store_ps(qa, with_w_of(nq, q));
    set_xmm(c, 0, vc);
    set_xmm(c, 1, vs);
    set_xmm(c, 2, p);
    set_xmm(c, 3, q);
    set_xmm(c, 4, np);
    set_xmm(c, 5, nq);
    set_xmm(c, 6, sp);
    set_xmm(c, 7, cq);
}

// The rotation-about-an-axis step of RotateAxis and RotateAxisRad: cos goes in
// a pushed slot as the callee's argument, sin into the caller's stack 1 slot
// and XMM1 lane 0; ECX = CurrentMatrix; EAX still holds the caller's axis.
void rotate_current_about_axis(GuestContext& c, SinCos sc, uint32_t self) {
    stf(c.esp + 4, sc.sin);
    c.xmm[1] = Xmm{};
    c.xmm[1].f[0] = sc.sin;
    c.ecx = kCurrentMatrix;
    c.esp -= 4;
    stf(c.esp, sc.cos);
    call(c, RotateMatrixAxisSinCos, self);  // releases the cos argument
}

// (x row0 + y row1) + z row2 of CurrentMatrix, rows read now.
inline __m128 combine_rows(__m128 x, __m128 y, __m128 z) {
    const __m128 r0 = load_ps(kCurrentMatrix + matrix_row(0));
    const __m128 r1 = load_ps(kCurrentMatrix + matrix_row(1));
    const __m128 r2 = load_ps(kCurrentMatrix + matrix_row(2));
    return sse::addps(sse::addps(sse::mulps(x, r0), sse::mulps(y, r1)), sse::mulps(z, r2));
}

// Translate's lanes: ((x m0c + y m1c) + z m2c) + m3c into m3c, c = 0..2.
void translate_current(GuestContext& c, float x, float y, float z) {
    const __m128 vx = broadcast(x), vy = broadcast(y), vz = broadcast(z);
    const uint32_t row3 = kCurrentMatrix + matrix_row(3);
    const __m128 old3 = load_ps(row3);
    const __m128 sum = sse::addps(combine_rows(vx, vy, vz), old3);
    store_ps(row3, with_w_of(sum, old3));
    set_xmm(c, 0, sum);
    set_xmm(c, 1, vx);
    set_xmm(c, 2, vy);
    set_xmm(c, 3, vz);
    set_xmm(c, 4, old3);
}

// Rows 0..2 xyz scaled by sx, sy, sz (nine products row element times factor).
inline void scale_current(float sx, float sy, float sz) {
    const float f[3] = {sx, sy, sz};
    for (uint32_t r = 0; r < 3; r++)
        for (uint32_t col = 0; col < 3; col++) {
            const uint32_t a = kCurrentMatrix + matrix_element(r, col);
            stf(a, sse::mulss(ldf(a), f[r]));
        }
}

// ((row3 + p.x row0) + p.y row1) + p.z row2 of CurrentMatrix; p read whole first.
inline __m128 transform_point(GuestContext& c, uint32_t p) {
    const __m128 v = load_ps(p);
    alignas(16) float pv[4];
    _mm_store_ps(pv, v);
    const __m128 r0 = load_ps(kCurrentMatrix + matrix_row(0));
    const __m128 r1 = load_ps(kCurrentMatrix + matrix_row(1));
    const __m128 r2 = load_ps(kCurrentMatrix + matrix_row(2));
    const __m128 r3 = load_ps(kCurrentMatrix + matrix_row(3));
    const __m128 px = sse::mulps(broadcast(pv[0]), r0);
    const __m128 py = sse::mulps(broadcast(pv[1]), r1);
    const __m128 pz = sse::mulps(broadcast(pv[2]), r2);
    const __m128 out = sse::addps(sse::addps(sse::addps(r3, px), py), pz);
    set_xmm(c, 1, out);
    set_xmm(c, 2, py);
    set_xmm(c, 3, pz);
    return out;
}

// (d.x row0 + d.y row1) + d.z row2 of CurrentMatrix, written xyz only to out.
inline void transform_normal(GuestContext& c, uint32_t out, uint32_t d) {
    const float x = ldf(d + kVector4X), y = ldf(d + kVector4Y), z = ldf(d + kVector4Z);
    const __m128 r = combine_rows(broadcast(x), broadcast(y), broadcast(z));
    alignas(16) float rv[4];
    _mm_store_ps(rv, r);
    stf(out + kVector4X, rv[0]);
    stf(out + kVector4Y, rv[1]);
    stf(out + kVector4Z, rv[2]);
    set_xmm(c, 1, r);
    set_xmm(c, 2, broadcast(y));
    set_xmm(c, 3, broadcast(z));
}

}  // namespace

// ---------------------------------------------------------------------------
// Loading and reading

void LoadMatrix() {
    GUEST_ENTRY(kLoadMatrixAddress);
    GuestContext& c = ctx();
    const uint32_t m = ld32(c.esp + 4);
    copy_matrix(c, kCurrentMatrix, m);
    c.eax = m;
    c.ecx = kCurrentMatrix;
    ret(c);
}

void LoadBaseMatrix() {
    GUEST_ENTRY(kLoadBaseMatrixAddress);
    GuestContext& c = ctx();
    copy_matrix(c, kCurrentMatrix, kBaseMatrix);
    c.eax = kBaseMatrix;
    c.ecx = kCurrentMatrix;
    ret(c);
}

void LoadMatrixAtPosition() {
    GUEST_ENTRY(kLoadMatrixAtPositionAddress);
    GuestContext& c = ctx();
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

void GetCurrentMatrix() {
    GUEST_ENTRY(kGetCurrentMatrixAddress);
    GuestContext& c = ctx();
    const uint32_t out = ld32(c.esp + 4);
    copy_matrix(c, out, kCurrentMatrix);
    c.eax = kCurrentMatrix;
    c.ecx = out;
    ret(c);
}

void GetBaseMatrix() {
    GUEST_ENTRY(kGetBaseMatrixAddress);
    GuestContext& c = ctx();
    const uint32_t out = ld32(c.esp + 4);
    copy_matrix(c, out, kBaseMatrix);
    c.eax = kBaseMatrix;
    c.ecx = out;
    ret(c);
}

// ---------------------------------------------------------------------------
// Rotations about the axes: the angle's sine ends in the stack 1 slot.

void RotateX() {
    GUEST_ENTRY(kRotateXAddress);
    GuestContext& c = ctx();
    const SinCos sc = angle_units_sincos(c, lds32(c.esp + 4));
    stf(c.esp + 4, sc.sin);
    rotate_current_rows(c, 1, 2, sc);
    ret(c);
}

void RotateY() {
    GUEST_ENTRY(kRotateYAddress);
    GuestContext& c = ctx();
    const SinCos sc = angle_units_sincos(c, lds32(c.esp + 4));
    stf(c.esp + 4, sc.sin);
    rotate_current_rows(c, 2, 0, sc);
    ret(c);
}

void RotateZ() {
    GUEST_ENTRY(kRotateZAddress);
    GuestContext& c = ctx();
    const SinCos sc = angle_units_sincos(c, lds32(c.esp + 4));
    stf(c.esp + 4, sc.sin);
    rotate_current_rows(c, 0, 1, sc);
    ret(c);
}

void RotateXRad() {
    GUEST_ENTRY(kRotateXRadAddress);
    GuestContext& c = ctx();
    const SinCos sc = angle_radians_sincos(c, ldf(c.esp + 4));
    stf(c.esp + 4, sc.sin);
    rotate_current_rows(c, 1, 2, sc);
    ret(c);
}

void RotateYRad() {
    GUEST_ENTRY(kRotateYRadAddress);
    GuestContext& c = ctx();
    const SinCos sc = angle_radians_sincos(c, ldf(c.esp + 4));
    stf(c.esp + 4, sc.sin);
    rotate_current_rows(c, 2, 0, sc);
    ret(c);
}

void RotateZRad() {
    GUEST_ENTRY(kRotateZRadAddress);
    GuestContext& c = ctx();
    const SinCos sc = angle_radians_sincos(c, ldf(c.esp + 4));
    stf(c.esp + 4, sc.sin);
    rotate_current_rows(c, 0, 1, sc);
    ret(c);
}

void RotateAxis() {
    GUEST_ENTRY(kRotateAxisAddress);
    GuestContext& c = ctx();
    rotate_current_about_axis(c, angle_units_sincos(c, lds32(c.esp + 4)), kRotateAxisAddress);
    ret(c);
}

void RotateAxisRad() {
    GUEST_ENTRY(kRotateAxisRadAddress);
    GuestContext& c = ctx();
    rotate_current_about_axis(c, angle_radians_sincos(c, ldf(c.esp + 4)), kRotateAxisRadAddress);
    ret(c);
}

// ---------------------------------------------------------------------------
// Translation and scaling

void Translate() {
    GUEST_ENTRY(kTranslateAddress);
    GuestContext& c = ctx();
    translate_current(c, c.xmm[0].f[0], c.xmm[1].f[0], ldf(c.esp + 4));
    ret(c);
}

void TranslateVec() {
    GUEST_ENTRY(kTranslateVecAddress);
    GuestContext& c = ctx();
    const uint32_t v = c.eax;
    translate_current(c, ldf(v + kVector4X), ldf(v + kVector4Y), ldf(v + kVector4Z));
    ret(c);
}

void AddTranslation() {
    GUEST_ENTRY(kAddTranslationAddress);
    GuestContext& c = ctx();
    const uint32_t row3 = kCurrentMatrix + matrix_row(3);
    const __m128 old3 = load_ps(row3);
    const __m128 sum = sse::addps(old3, load_ps(c.eax));
    store_ps(row3, with_w_of(sum, old3));
    set_xmm(c, 0, sum);
    ret(c);
}

void Scale() {
    GUEST_ENTRY(kScaleAddress);
    GuestContext& c = ctx();
    const float sx = c.xmm[0].f[0], sy = ldf(c.esp + 4), sz = ldf(c.esp + 8);
    scale_current(sx, sy, sz);
    set_xmm(c, 0, broadcast(sx));
    set_xmm(c, 1, broadcast(sy));
    set_xmm(c, 2, broadcast(sz));
    set_xmm(c, 3, load_ps(kCurrentMatrix + matrix_row(2)));
    ret(c);
}

void ScaleVec() {
    GUEST_ENTRY(kScaleVecAddress);
    GuestContext& c = ctx();
    const uint32_t v = c.eax;
    scale_current(ldf(v + kVector4X), ldf(v + kVector4Y), ldf(v + kVector4Z));
    c.xmm[0] = Xmm{};
    c.xmm[0].f[0] = ldf(kCurrentMatrix + matrix_element(2, 2));
    ret(c);
}

// ---------------------------------------------------------------------------
// Products

void MultiplyMatrix() {
    GUEST_ENTRY(kMultiplyMatrixAddress);
    GuestContext& c = ctx();
    const uint32_t out = ld32(c.esp + 4), m1 = ld32(c.esp + 8), m2 = ld32(c.esp + 12);
    const __m128 b0 = load_ps(m2 + matrix_row(0)), b1 = load_ps(m2 + matrix_row(1));
    const __m128 b2 = load_ps(m2 + matrix_row(2)), b3 = load_ps(m2 + matrix_row(3));
    __m128 r[4];
    __m128 last = b3;
    for (uint32_t i = 0; i < 4; i++) {
        const uint32_t a = m1 + matrix_row(i);
        const __m128 t0 = sse::mulps(broadcast(ldf(a + 0)), b0);
        const __m128 t1 = sse::mulps(broadcast(ldf(a + 4)), b1);
        const __m128 t2 = sse::mulps(broadcast(ldf(a + 8)), b2);
        last = sse::mulps(broadcast(ldf(a + 12)), b3);
        r[i] = sse::addps(sse::addps(sse::addps(t0, t1), t2), last);
    }
    for (uint32_t i = 0; i < 4; i++) store_ps(out + matrix_row(i), r[i]);
    for (int i = 0; i < 4; i++) set_xmm(c, i, r[i]);
    set_xmm(c, 4, broadcast(ldf(m1 + matrix_element(3, 3))));
    set_xmm(c, 5, last);
    c.eax = out;
    c.ecx = out;
    ret(c, 12);
}

void MultCurrentMatrix() {
    GUEST_ENTRY(kMultCurrentMatrixAddress);
    GuestContext& c = ctx();
    push32(c, kCurrentMatrix);  // m2
    push32(c, c.eax);           // m1
    push32(c, kCurrentMatrix);  // out
    call(c, MultiplyMatrix, kMultCurrentMatrixAddress);  // EAX = ECX = CurrentMatrix
    ret(c);
}

void MultCurrentRotation() {
    GUEST_ENTRY(kMultCurrentRotationAddress);
    GuestContext& c = ctx();
    c.ecx = kCurrentMatrix;
    push32(c, kCurrentMatrix);
    call(c, MultMatrix3x3, kMultCurrentRotationAddress);
    c.esp += 4;
    c.ecx = kCurrentMatrix;
    ret(c);
}

// ---------------------------------------------------------------------------
// Inversion

void InvertCurrentMatrix() {
    GUEST_ENTRY(kInvertCurrentMatrixAddress);
    GuestContext& c = ctx();
    const uint32_t m = kCurrentMatrix;
    // V = 0 - translation (a zero translation gives +0).
    const float vx = sse::subss(0.0f, ldf(m + matrix_element(3, 0)));
    const float vy = sse::subss(0.0f, ldf(m + matrix_element(3, 1)));
    const float vz = sse::subss(0.0f, ldf(m + matrix_element(3, 2)));
    st32(m + matrix_element(3, 3), ld32(kUnitConstant));
    static constexpr uint32_t kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (const auto& pr : kPairs) {
        const uint32_t a = m + matrix_element(pr[0], pr[1]), b = m + matrix_element(pr[1], pr[0]);
        const uint32_t va = ld32(a), vb = ld32(b);
        st32(a, vb);
        st32(b, va);
    }
    const __m128 r = combine_rows(broadcast(vx), broadcast(vy), broadcast(vz));
    alignas(16) float rv[4];
    _mm_store_ps(rv, r);
    stf(m + matrix_element(3, 0), rv[0]);
    stf(m + matrix_element(3, 1), rv[1]);
    stf(m + matrix_element(3, 2), rv[2]);
    set_xmm(c, 0, _mm_setr_ps(vx, vy, vz, 0.0f));
    set_xmm(c, 1, r);
    set_xmm(c, 2, broadcast(vy));
    set_xmm(c, 3, broadcast(vz));
    c.eax = m + matrix_row(3);
    c.ecx = m;
    ret(c);
}

void LoadInverseMatrix() {
    GUEST_ENTRY(kLoadInverseMatrixAddress);
    GuestContext& c = ctx();
    const uint32_t m = c.ecx;
    // Per-lane (row0 != 0) | (row1 != 0) | (row2 != 0); a NaN counts as non-zero.
    const __m128 zero = _mm_setzero_ps();
    const __m128 mask = _mm_or_ps(_mm_or_ps(_mm_cmpneq_ps(load_ps(m + matrix_row(0)), zero),
                                            _mm_cmpneq_ps(load_ps(m + matrix_row(1)), zero)),
                                  _mm_cmpneq_ps(load_ps(m + matrix_row(2)), zero));
    set_xmm(c, 7, mask);
    if (_mm_movemask_ps(mask) != 0) {
        push32(c, m);
        call(c, GeneralInverse, kLoadInverseMatrixAddress);  // releases its argument
        ret(c);
        return;
    }
    // All twelve elements of rows 0..2 are zero: no inverse exists. The game's
    // fallback (a cofactor expansion) would fill CurrentMatrix with NaNs; it is
    // left unchanged instead, as GeneralInverse leaves it for a zero column.
    ret(c);
}

void GeneralInverse() {
    GUEST_ENTRY(kGeneralInverseAddress);
    GuestContext& c = ctx();
    const uint32_t m = ld32(c.esp + 4);
    // A = M transposed, held as the game holds it in ScratchMatrix:
    // A[r][col] is the f32 at ScratchMatrix + 16 col + 4 r.
    float a[16];
    copy_out(a, m, sizeof a);
    auto A = [&a](uint32_t r, uint32_t col) -> float& { return a[4 * col + r]; };
    auto abs_of = [](float x) { return x > 0.0f ? x : sse::subss(0.0f, x); };
    auto finish = [&]() {
        copy_in(kScratchMatrix, a, sizeof a);
        c.eax = kScratchMatrix;
        c.ecx = m;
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

void TransformPointCurrent() {
    GUEST_ENTRY(kTransformPointCurrentAddress);
    GuestContext& c = ctx();
    const uint32_t out = ld32(c.esp + 4), p = ld32(c.esp + 8);
    store_ps(out, transform_point(c, p));
    c.eax = out;
    c.ecx = kCurrentMatrix;
    ret(c);
}

void TransformPointCurrentInPlace() {
    GUEST_ENTRY(kTransformPointCurrentInPlaceAddress);
    GuestContext& c = ctx();
    const uint32_t v = ld32(c.esp + 4);
    store_ps(v, transform_point(c, v));
    c.eax = v;
    c.ecx = kCurrentMatrix;
    ret(c);
}

void TransformNormalCurrent() {
    GUEST_ENTRY(kTransformNormalCurrentAddress);
    GuestContext& c = ctx();
    const uint32_t out = ld32(c.esp + 4), d = ld32(c.esp + 8);
    transform_normal(c, out, d);
    c.eax = out;
    c.ecx = kCurrentMatrix;
    ret(c);
}

void TransformNormalCurrentInPlace() {
    GUEST_ENTRY(kTransformNormalCurrentInPlaceAddress);
    GuestContext& c = ctx();
    const uint32_t v = ld32(c.esp + 4);
    transform_normal(c, v, v);
    c.eax = v;
    c.ecx = kCurrentMatrix;
    ret(c);
}

void TransformPointArrayCurrent() {
    GUEST_ENTRY(kTransformPointArrayCurrentAddress);
    GuestContext& c = ctx();
    const int32_t n = static_cast<int32_t>(c.eax);
    if (n > 0) {
        uint32_t src = ld32(c.esp + 4), dst = c.edx;
        for (int32_t i = 0; i < n; i++) {
            store_ps(dst, transform_point(c, src));
            c.eax = dst;
            c.ecx = src;
            src += kVector4Size;
            dst += kVector4Size;
            st32(c.esp + 4, src);
        }
        c.edx = dst;
    }
    ret(c, 4);
}

GUEST_FUNCTION_TABLE(kCurrentMatrixOpsFunctions,
                     {kLoadMatrixAddress, 0, LoadMatrix},
                     {kLoadBaseMatrixAddress, 0, LoadBaseMatrix},
                     {kLoadMatrixAtPositionAddress, 0, LoadMatrixAtPosition},
                     {kGetCurrentMatrixAddress, 0, GetCurrentMatrix},
                     {kGetBaseMatrixAddress, 0, GetBaseMatrix},
                     {kRotateXAddress, 0, RotateX},
                     {kRotateYAddress, 0, RotateY},
                     {kRotateZAddress, 0, RotateZ},
                     {kRotateXRadAddress, 0, RotateXRad},
                     {kRotateYRadAddress, 0, RotateYRad},
                     {kRotateZRadAddress, 0, RotateZRad},
                     {kRotateAxisAddress, 0, RotateAxis},
                     {kRotateAxisRadAddress, 0, RotateAxisRad},
                     {kTranslateAddress, 0, Translate},
                     {kTranslateVecAddress, 0, TranslateVec},
                     {kAddTranslationAddress, 0, AddTranslation},
                     {kScaleAddress, 0, Scale},
                     {kScaleVecAddress, 0, ScaleVec},
                     {kMultiplyMatrixAddress, 0, MultiplyMatrix},
                     {kMultCurrentMatrixAddress, 0, MultCurrentMatrix},
                     {kMultCurrentRotationAddress, 0, MultCurrentRotation},
                     {kInvertCurrentMatrixAddress, 0, InvertCurrentMatrix},
                     {kLoadInverseMatrixAddress, 0, LoadInverseMatrix},
                     {kGeneralInverseAddress, 0, GeneralInverse},
                     {kTransformPointCurrentAddress, 0, TransformPointCurrent},
                     {kTransformPointCurrentInPlaceAddress, 0, TransformPointCurrentInPlace},
                     {kTransformNormalCurrentAddress, 0, TransformNormalCurrent},
                     {kTransformNormalCurrentInPlaceAddress, 0, TransformNormalCurrentInPlace},
                     {kTransformPointArrayCurrentAddress, 0, TransformPointArrayCurrent});

}  // namespace game
