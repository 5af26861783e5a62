// Euler decomposition and rotations of a given matrix: translated game
// functions. The decompositions run on the context's x87 stack (products and
// sums in the control word's precision, fsqrt and fpatan on the host x87); the
// rotations are single-precision SSE steps in the game's order.
#include "game/frame_loop_tasks_maths/euler_rotations.h"

#include <xmmintrin.h>

#include <utility>

#include "game/frame_loop_tasks_maths/c_runtime.h"
#include "game/frame_loop_tasks_maths/current_matrix.h"
#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/frame_loop_tasks_maths/maths_x87.h"
#include "game/frame_loop_tasks_maths/matrix.h"
#include "game/frame_loop_tasks_maths/matrix_utilities.h"
#include "game/frame_loop_tasks_maths/rotation_scratch_matrix.h"
#include "game/frame_loop_tasks_maths/vector4.h"
#include "guest/sse.h"
#include "guest/sse_memory.h"
#include "guest/translated.h"
#include "guest/x87_math.h"

namespace game {
using namespace guest;
using sse::broadcast;
using sse::load_ps;
using sse::set_xmm;
using sse::store_ps;
using sse::with_w_of;

namespace {

inline double element(uint32_t m, uint32_t r, uint32_t col) { return ldf(m + matrix_element(r, col)); }

// fld a; fmul st, st; fld b; fmul st, st; faddp; fsqrt: sqrt(a^2 + b^2) on
// the x87 stack, every step rounded as the control word selects. Leaves the
// result in ST(0).
void x87_push_hypot(GuestContext& c, double a, double b) {
    fpush(c, a);
    fmul(c, fst(c, 0));
    fpush(c, b);
    fmul(c, fst(c, 0));
    const double sq = fpop(c);
    fadd(c, sq);
    fst(c, 0) = x87_result(c, x87_fsqrt(fst(c, 0)));
}

// ST(0) times the f32 constant, then _ftol into out; EAX:EDX hold the result.
void x87_scale_to_units(GuestContext& c, uint32_t constant, uint32_t out, uint32_t self) {
    fmul(c, ldf(constant));
    call(c, _ftol, self);
    st32(out, c.eax);
}

inline uint32_t matrix_or_current(uint32_t m) { return m != 0 ? m : kCurrentMatrix; }

// Rows P and Q of M turned by (c, s): P' = c P + s Q, Q' = c Q - s P, columns
// 0..2 only, both from the rows read on entry; P is written first.
void rotate_matrix_rows(GuestContext& c, uint32_t m, uint32_t p_row, uint32_t q_row, SinCos sc) {
    const uint32_t pa = m + matrix_row(p_row), qa = m + matrix_row(q_row);
    const __m128 vc = broadcast(sc.cos), vs = broadcast(sc.sin);
    const __m128 p = load_ps(pa), q = load_ps(qa);
    const __m128 np = sse::addps(sse::mulps(vc, p), sse::mulps(vs, q));
    const __m128 nq = sse::subps(sse::mulps(vc, q), sse::mulps(vs, p));
    store_ps(pa, with_w_of(np, p));
    store_ps(qa, with_w_of(nq, q));
    set_xmm(c, 0, vc);
    set_xmm(c, 1, vs);
    set_xmm(c, 2, p);
    set_xmm(c, 3, q);
    set_xmm(c, 4, np);
    set_xmm(c, 5, nq);
    set_xmm(c, 6, sse::mulps(vs, p));
}

// The angle's sine into the stack 1 slot, then the rows turned.
void rotate_matrix(GuestContext& c, uint32_t p_row, uint32_t q_row, SinCos sc) {
    stf(c.esp + 4, sc.sin);
    rotate_matrix_rows(c, c.eax, p_row, q_row, sc);
}

}  // namespace

// ---------------------------------------------------------------------------
// Euler angles

void MatrixToAnglesXYZ() {
    GUEST_ENTRY(kMatrixToAnglesXYZAddress);
    GuestContext& c = ctx();
    const uint32_t m = matrix_or_current(c.eax), out = c.edi;
    x87_push_hypot(c, element(m, 1, 2), element(m, 2, 2));  // h stays in ST(0)
    x87_push_atan2(c, element(m, 1, 2), element(m, 2, 2));
    x87_scale_to_units(c, kAngleUnitsPerRadianConstant, out + 0, kMatrixToAnglesXYZAddress);
    fpush(c, element(m, 0, 2));
    std::swap(fst(c, 0), fst(c, 1));  // fxch: atan2(m02, h)
    x87_fpatan_pop(c);
    x87_scale_to_units(c, kNegativeAngleUnitsPerRadianConstant, out + 4, kMatrixToAnglesXYZAddress);
    x87_push_atan2(c, element(m, 0, 1), element(m, 0, 0));
    x87_scale_to_units(c, kAngleUnitsPerRadianConstant, out + 8, kMatrixToAnglesXYZAddress);
    c.ecx = m;
    ret(c);
}

void MatrixToRadiansXYZ() {
    GUEST_ENTRY(kMatrixToRadiansXYZAddress);
    GuestContext& c = ctx();
    const uint32_t m = matrix_or_current(c.eax), out = c.ecx;
    x87_push_atan2(c, element(m, 1, 2), element(m, 2, 2));
    stf(out + 0, static_cast<float>(fpop(c)));
    x87_push_hypot(c, element(m, 1, 2), element(m, 2, 2));
    fpush(c, element(m, 0, 2));
    std::swap(fst(c, 0), fst(c, 1));
    x87_fpatan_pop(c);
    fst(c, 0) = -fst(c, 0);  // fchs
    stf(out + 4, static_cast<float>(fpop(c)));
    x87_push_atan2(c, element(m, 0, 1), element(m, 0, 0));
    stf(out + 8, static_cast<float>(fpop(c)));
    c.eax = m;
    ret(c);
}

void MatrixToAnglesYXZ() {
    GUEST_ENTRY(kMatrixToAnglesYXZAddress);
    GuestContext& c = ctx();
    const uint32_t m = matrix_or_current(c.eax), out = c.edi;
    x87_push_hypot(c, element(m, 1, 0), element(m, 1, 1));
    fpush(c, element(m, 1, 2));
    std::swap(fst(c, 0), fst(c, 1));
    x87_fpatan_pop(c);
    x87_scale_to_units(c, kAngleUnitsPerRadianConstant, out + 0, kMatrixToAnglesYXZAddress);
    x87_push_atan2(c, element(m, 0, 2), element(m, 2, 2));
    x87_scale_to_units(c, kNegativeAngleUnitsPerRadianConstant, out + 4, kMatrixToAnglesYXZAddress);
    x87_push_atan2(c, element(m, 1, 0), element(m, 1, 1));
    x87_scale_to_units(c, kNegativeAngleUnitsPerRadianConstant, out + 8, kMatrixToAnglesYXZAddress);
    c.ecx = m;
    ret(c);
}

// ---------------------------------------------------------------------------
// Rotation about an arbitrary axis

void RotateMatrixAxisSinCos() {
    GUEST_ENTRY(kRotateMatrixAxisSinCosAddress);
    GuestContext& c = ctx();
    const uint32_t m = c.ecx, axis = c.eax;
    const float s = c.xmm[1].f[0], co = ldf(c.esp + 4);
    const float x = ldf(axis + kVector4X), y = ldf(axis + kVector4Y), z = ldf(axis + kVector4Z);
    const float t = sse::subss(ldf(kUnitConstant), co);
    const float tx = sse::mulss(t, x), ty = sse::mulss(t, y), tz = sse::mulss(t, z);
    const float xs = sse::mulss(x, s), ys = sse::mulss(y, s), zs = sse::mulss(z, s);
    const uint32_t r = kRotationScratchMatrix;
    using sse::addss, sse::mulss, sse::subss;
    const __m128 row0 = _mm_setr_ps(addss(mulss(tx, x), co), addss(mulss(tx, y), zs), subss(mulss(tx, z), ys), 0.0f);
    const __m128 row1 = _mm_setr_ps(subss(mulss(tx, y), zs), addss(mulss(ty, y), co), addss(mulss(ty, z), xs), 0.0f);
    const __m128 row2 = _mm_setr_ps(addss(mulss(tx, z), ys), subss(mulss(ty, z), xs), addss(mulss(tz, z), co), 0.0f);
    store_ps(r + matrix_row(0), row0);
    store_ps(r + matrix_row(1), row1);
    store_ps(r + matrix_row(2), row2);
    set_xmm(c, 2, row0);
    set_xmm(c, 3, row1);
    set_xmm(c, 4, row2);
    set_xmm(c, 5, _mm_setr_ps(tx, ty, tz, t));
    set_xmm(c, 6, _mm_setr_ps(xs, ys, zs, s));
    set_xmm(c, 7, broadcast(co));
    // 3x3 of M = R x 3x3 of M (out = B, so the product goes through ScratchMatrix).
    c.eax = r;
    c.ecx = m;
    push32(c, m);
    call(c, MultMatrix3x3, kRotateMatrixAxisSinCosAddress);
    c.esp += 4;
    c.eax = r;
    ret(c, 4);
}

void RotateMatrixAxis() {
    GUEST_ENTRY(kRotateMatrixAxisAddress);
    GuestContext& c = ctx();
    const SinCos sc = angle_units_sincos(c, lds32(c.esp + 4));
    stf(c.esp + 4, sc.sin);
    c.xmm[1] = Xmm{};
    c.xmm[1].f[0] = sc.sin;
    c.esp -= 4;
    stf(c.esp, sc.cos);
    call(c, RotateMatrixAxisSinCos, kRotateMatrixAxisAddress);  // releases the cos argument
    ret(c);
}

// ---------------------------------------------------------------------------
// Rotations about the axes: X turns rows 1 and 2, Y rows 2 and 0, Z rows 0 and 1.

void RotateMatrixX() {
    GUEST_ENTRY(kRotateMatrixXAddress);
    GuestContext& c = ctx();
    rotate_matrix(c, 1, 2, angle_units_sincos(c, lds32(c.esp + 4)));
    ret(c);
}

void RotateMatrixXRad() {
    GUEST_ENTRY(kRotateMatrixXRadAddress);
    GuestContext& c = ctx();
    rotate_matrix(c, 1, 2, angle_radians_sincos(c, ldf(c.esp + 4)));
    ret(c);
}

void RotateMatrixY() {
    GUEST_ENTRY(kRotateMatrixYAddress);
    GuestContext& c = ctx();
    rotate_matrix(c, 2, 0, angle_units_sincos(c, lds32(c.esp + 4)));
    ret(c);
}

void RotateMatrixYRad() {
    GUEST_ENTRY(kRotateMatrixYRadAddress);
    GuestContext& c = ctx();
    rotate_matrix(c, 2, 0, angle_radians_sincos(c, ldf(c.esp + 4)));
    ret(c);
}

void RotateMatrixZ() {
    GUEST_ENTRY(kRotateMatrixZAddress);
    GuestContext& c = ctx();
    rotate_matrix(c, 0, 1, angle_units_sincos(c, lds32(c.esp + 4)));
    ret(c);
}

void RotateMatrixZRad() {
    GUEST_ENTRY(kRotateMatrixZRadAddress);
    GuestContext& c = ctx();
    rotate_matrix(c, 0, 1, angle_radians_sincos(c, ldf(c.esp + 4)));
    ret(c);
}

GUEST_FUNCTION_TABLE(kEulerRotationsFunctions,
                     {kMatrixToAnglesXYZAddress, 0, MatrixToAnglesXYZ},
                     {kMatrixToRadiansXYZAddress, 0, MatrixToRadiansXYZ},
                     {kMatrixToAnglesYXZAddress, 0, MatrixToAnglesYXZ},
                     {kRotateMatrixAxisSinCosAddress, 0, RotateMatrixAxisSinCos},
                     {kRotateMatrixXAddress, 0, RotateMatrixX},
                     {kRotateMatrixXRadAddress, 0, RotateMatrixXRad},
                     {kRotateMatrixYAddress, 0, RotateMatrixY},
                     {kRotateMatrixYRadAddress, 0, RotateMatrixYRad},
                     {kRotateMatrixZAddress, 0, RotateMatrixZ},
                     {kRotateMatrixZRadAddress, 0, RotateMatrixZRad},
                     {kRotateMatrixAxisAddress, 0, RotateMatrixAxis});

}  // namespace game
