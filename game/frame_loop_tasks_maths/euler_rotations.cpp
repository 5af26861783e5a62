// Euler decomposition and rotations of a given matrix: translated game
// functions. The decompositions run on the context's x87 stack (products and
// sums in the control word's precision, fsqrt and fpatan on the host x87); the
// rotations are single-precision SSE steps in the game's order.
#include "game/frame_loop_tasks_maths/euler_rotations.h"

#include <xmmintrin.h>

#include <bit>
#include <utility>

#include "game/frame_loop_tasks_maths/c_runtime.h"
#include "game/frame_loop_tasks_maths/current_matrix.h"
#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/frame_loop_tasks_maths/maths_x87.h"
#include "game/frame_loop_tasks_maths/matrix.h"
#include "game/frame_loop_tasks_maths/matrix_rows.h"
#include "game/frame_loop_tasks_maths/matrix_utilities.h"
#include "game/frame_loop_tasks_maths/rotation_scratch_matrix.h"
#include "game/frame_loop_tasks_maths/vec3.h"
#include "guest/sse.h"
#include "guest/sse_memory.h"
#include "guest/translated.h"
#include "guest/x87_math.h"

namespace game::frame_loop_tasks_maths {
using namespace guest;
using sse::scalar;
using sse::store_ps;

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

// The angle's sine into the stack 1 slot, then rows P and Q of the matrix at
// EAX turned: P' = c P + s Q, Q' = c Q - s P.
void rotate_matrix(GuestContext& c, uint32_t p_row, uint32_t q_row, SinCos sc) {
    stf(arg_slot(c, 1), sc.sin);
    turn_rows(c.eax, p_row, q_row, sc, RowSum::CosineFirst);
}

}  // namespace

// ---------------------------------------------------------------------------
// Euler angles

GUEST_FUNCTION(MatrixToAnglesXYZ) {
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
    ret(c);
}

GUEST_FUNCTION(MatrixToRadiansXYZ) {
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

GUEST_FUNCTION(MatrixToAnglesYXZ) {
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
    ret(c);
}

// ---------------------------------------------------------------------------
// Rotation about an arbitrary axis

GUEST_FUNCTION(RotateMatrixAxisSinCos) {
    const uint32_t m = c.ecx, axis = c.eax;
    const float s = c.xmm[1].f[0], co = argf(c, 1);
    const Vec3 n = load3(axis);
    const float x = n.x, y = n.y, z = n.z;
    const float t = sse::subss(ldf(kUnitConstant), co);
    const float tx = sse::mulss(t, x), ty = sse::mulss(t, y), tz = sse::mulss(t, z);
    const float xs = sse::mulss(x, s), ys = sse::mulss(y, s), zs = sse::mulss(z, s);
    const uint32_t r = kRotationScratchMatrix;
    using sse::addss, sse::mulss, sse::subss;
    store_ps(r + matrix_row(0), _mm_setr_ps(addss(mulss(tx, x), co), addss(mulss(tx, y), zs), subss(mulss(tx, z), ys), 0.0f));
    store_ps(r + matrix_row(1), _mm_setr_ps(subss(mulss(tx, y), zs), addss(mulss(ty, y), co), addss(mulss(ty, z), xs), 0.0f));
    store_ps(r + matrix_row(2), _mm_setr_ps(addss(mulss(tx, z), ys), subss(mulss(ty, z), xs), addss(mulss(tz, z), co), 0.0f));
    // 3x3 of M = R x 3x3 of M (out = B, so the product goes through ScratchMatrix).
    c.eax = r;
    c.ecx = m;
    push32(c, m);
    call(c, MultMatrix3x3, kRotateMatrixAxisSinCosAddress);
    c.esp += 4;  // the argument
    c.eax = r;
    ret(c, 4);
}

GUEST_FUNCTION(RotateMatrixAxis) {
    const SinCos sc = angle_units_sincos(c, static_cast<int32_t>(arg32(c, 1)));
    stf(arg_slot(c, 1), sc.sin);
    c.xmm[1] = scalar(sc.sin);
    push32(c, std::bit_cast<uint32_t>(sc.cos));
    call(c, RotateMatrixAxisSinCos, kRotateMatrixAxisAddress);  // releases the cos argument
    ret(c);
}

// ---------------------------------------------------------------------------
// Rotations about the axes: X turns rows 1 and 2, Y rows 2 and 0, Z rows 0 and 1.

GUEST_FUNCTION(RotateMatrixX) {
    rotate_matrix(c, 1, 2, angle_units_sincos(c, static_cast<int32_t>(arg32(c, 1))));
    ret(c);
}

GUEST_FUNCTION(RotateMatrixXRad) {
    rotate_matrix(c, 1, 2, angle_radians_sincos(c, argf(c, 1)));
    ret(c);
}

GUEST_FUNCTION(RotateMatrixY) {
    rotate_matrix(c, 2, 0, angle_units_sincos(c, static_cast<int32_t>(arg32(c, 1))));
    ret(c);
}

GUEST_FUNCTION(RotateMatrixYRad) {
    rotate_matrix(c, 2, 0, angle_radians_sincos(c, argf(c, 1)));
    ret(c);
}

GUEST_FUNCTION(RotateMatrixZ) {
    rotate_matrix(c, 0, 1, angle_units_sincos(c, static_cast<int32_t>(arg32(c, 1))));
    ret(c);
}

GUEST_FUNCTION(RotateMatrixZRad) {
    rotate_matrix(c, 0, 1, angle_radians_sincos(c, argf(c, 1)));
    ret(c);
}


}  // namespace game::frame_loop_tasks_maths
