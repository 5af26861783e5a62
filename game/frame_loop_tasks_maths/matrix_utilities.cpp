// Matrix utilities, easing curves and path walking: translated game functions.
// Single-precision steps run in the order the game performs them (host float
// arithmetic and SSE intrinsics, nothing fused); x87 work goes through the
// context's x87 stack.
#include "game/frame_loop_tasks_maths/matrix_utilities.h"

#include <xmmintrin.h>

#include "game/frame_loop_tasks_maths/c_runtime.h"
#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/frame_loop_tasks_maths/matrix.h"
#include "game/frame_loop_tasks_maths/matrix_copy.h"
#include "game/frame_loop_tasks_maths/matrix_rows.h"
#include "game/frame_loop_tasks_maths/scratch_matrix.h"
#include "game/frame_loop_tasks_maths/vector4.h"
#include "game/unwritten.h"
#include "guest/sse.h"
#include "guest/sse_memory.h"
#include "guest/translated.h"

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
using sse::subss;

namespace {

// The nine 3x3 words of src to dst, one by one in memory order; the registers
// end as the word-by-word copy leaves them.
inline void copy_rotation(GuestContext& c, uint32_t src, uint32_t dst) {
    static constexpr uint32_t kOffsets[9] = {0, 4, 8, 16, 20, 24, 32, 36, 40};
    uint32_t word = 0;
    for (uint32_t i = 0; i < 9; ++i) {
        word = ld32(src + kOffsets[i]);
        st32(dst + kOffsets[i], word);
        if (i == 7) c.edx = word;
    }
    c.ecx = word;
    c.eax = dst + 36;
}

// The easing curves by the code address of their case.
enum class Curve { Linear, Cube, Square, CubeOut, SquareOut };

// f(t) of a curve; u is read from the game image at each use.
inline float ease(Curve curve, float t) {
    switch (curve) {
        case Curve::Cube:
            return mulss(mulss(t, t), t);
        case Curve::Square:
            return mulss(t, t);
        case Curve::CubeOut: {
            const float d = subss(ldf(kUnitConstant), t);
            return subss(ldf(kUnitConstant), mulss(mulss(d, d), d));
        }
        case Curve::SquareOut: {
            const float d = subss(ldf(kUnitConstant), t);
            return subss(ldf(kUnitConstant), mulss(d, d));
        }
        case Curve::Linear:
            break;
    }
    return t;
}

// The case the jump table selects for mode (1..4): the table's entry, read
// from the game image, is the code address of a case, and each known case
// address stands for its curve. Returns false with *target set when the
// entry names none of the four cases (the caller then jumps there).
inline bool select_curve(int32_t mode, uint32_t table, const uint32_t (&cases)[4], Curve* curve,
                         uint32_t* target) {
    *curve = Curve::Linear;
    uint32_t index = static_cast<uint32_t>(mode) - 1;
    if (index > 3) return true;
    uint32_t entry = ld32(table + 4 * index);
    static constexpr Curve kCurves[4] = {Curve::Cube, Curve::Square, Curve::CubeOut, Curve::SquareOut};
    for (int i = 0; i < 4; ++i) {
        if (entry == cases[i]) {
            *curve = kCurves[i];
            return true;
        }
    }
    *target = entry;
    return false;
}

constexpr uint32_t kEaseLerpCases[4] = {kEaseLerpCaseCube, kEaseLerpCaseSquare, kEaseLerpCaseCubeOut,
                                        kEaseLerpCaseSquareOut};
constexpr uint32_t kEaseLerpCountedCases[4] = {kEaseLerpCountedCaseCube, kEaseLerpCountedCaseSquare,
                                               kEaseLerpCountedCaseCubeOut, kEaseLerpCountedCaseSquareOut};

// The two lerps after their t: EAX = mode - 1, then XMM0 lane 0 = the curve
// of the mode eased from the f32 at ends to the one after it, and the return.
// A table entry outside the known cases is jumped to with XMM0 = t, as the
// case code finds it.
inline void ease_lerp(GuestContext& c, int32_t mode, float t, uint32_t table, const uint32_t (&cases)[4],
                      uint32_t ends) {
    c.eax = static_cast<uint32_t>(mode) - 1;
    Curve curve;
    uint32_t target = 0;
    if (!select_curve(mode, table, cases, &curve, &target)) {
        c.xmm[0] = scalar(t);
        return jump_dispatch(c, c.seh_ebp, target);
    }
    const float f = ease(curve, t);
    const float from = ldf(ends), to = ldf(ends + 4);
    c.xmm[0] = scalar(addss(mulss(subss(to, from), f), from));
    ret(c);
}

inline void copy_xyz(uint32_t dst, uint32_t src) {
    st32(dst + kVector4X, ld32(src + kVector4X));
    st32(dst + kVector4Y, ld32(src + kVector4Y));
    st32(dst + kVector4Z, ld32(src + kVector4Z));
}

// One segment callback: (prev, cur, user word), ECX = cur, EDX = prev; the
// walker removes the 12 argument bytes.
inline void call_segment(GuestContext& c, uint32_t record, uint32_t prev, uint32_t cur, uint32_t self) {
    push32(c, ld32(record + kPathCurveUser));
    push32(c, cur);
    push32(c, prev);
    c.ecx = cur;
    c.edx = prev;
    call_dispatch(c, ld32(record + kPathCurveCallback), self);
    c.esp += 12;
}

// The two walkers: N segments along the curve or the straight line P0 -> P3.
// The frame is a 16-byte-aligned area holding the two point slots; the frame
// pointer is a host local (nothing the walker calls reads it).
void walk_path(GuestContext& c, bool line, uint32_t self) {
    const uint32_t record = c.esi;
    if (ld32(record + kPathCurveCallback) == 0) {
        ret(c);
        return;
    }
    push32(c, c.ebp);
    const uint32_t frame = c.esp;  // mov ebp, esp
    c.esp = (c.esp & ~15u) - 32;
    const uint32_t prev = c.esp, cur = c.esp + 16;
    push32(c, c.edi);

    float dx = 0, dy = 0, dz = 0;
    if (line) {
        dx = subss(ldf(record + kPathCurveP3 + kVector4X), ldf(record + kPathCurveP0 + kVector4X));
        dy = subss(ldf(record + kPathCurveP3 + kVector4Y), ldf(record + kPathCurveP0 + kVector4Y));
        dz = subss(ldf(record + kPathCurveP3 + kVector4Z), ldf(record + kPathCurveP0 + kVector4Z));
    }
    copy_xyz(prev, record + kPathCurveP0);
    copy_xyz(cur, record + kPathCurveP0);
    if (lds32(record + kPathCurveSegments) == 0) st32(record + kPathCurveSegments, 1);

    for (int32_t i = 1;; ++i) {
        const int32_t n = lds32(record + kPathCurveSegments);
        if (!(i < n)) break;
        const float t = divss(static_cast<float>(i), static_cast<float>(n));
        stf(record + kPathCurveT, t);
        if (line) {
            stf(cur + kVector4X, addss(ldf(record + kPathCurveP0 + kVector4X), mulss(t, dx)));
            stf(cur + kVector4Y, addss(ldf(record + kPathCurveP0 + kVector4Y), mulss(t, dy)));
            stf(cur + kVector4Z, addss(ldf(record + kPathCurveP0 + kVector4Z), mulss(t, dz)));
        } else {
            c.eax = record;
            call(c, EvaluatePathCurve, self);
            copy_xyz(cur, record + kPathCurvePoint);
        }
        call_segment(c, record, prev, cur, self);
        copy_xyz(prev, cur);
    }
    copy_xyz(cur, record + kPathCurveP3);
    call_segment(c, record, prev, cur, self);

    c.edi = pop32(c);
    c.esp = frame;  // mov esp, ebp
    c.ebp = pop32(c);
    ret(c);
}

}  // namespace

GUEST_FUNCTION(CopyMatrix) {
    const uint32_t dst = c.ecx, src = c.edx;
    c.eax = src;
    copy_matrix(c, dst, src);
    ret(c);
}

GUEST_FUNCTION(CopyMatrixRotation) {
    copy_rotation(c, c.ecx, c.eax);
    ret(c);
}

GUEST_FUNCTION(MultMatrix3x3) {
    const uint32_t a = c.eax, b = c.ecx, out = arg32(c, 1);
    const bool through_scratch = out == a || out == b;
    const uint32_t d = through_scratch ? kScratchMatrix : out;
    // Each element reads its operands from memory right before it is stored.
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t ra = a + matrix_row(i), rd = d + matrix_row(i);
        float v = addss(mulss(ldf(ra + 0), ldf(b + matrix_element(0, 0))),
                        mulss(ldf(ra + 4), ldf(b + matrix_element(1, 0))));
        v = addss(v, mulss(ldf(ra + 8), ldf(b + matrix_element(2, 0))));
        stf(rd + 0, v);
        v = addss(mulss(ldf(ra + 4), ldf(b + matrix_element(1, 1))), mulss(ldf(ra + 8), ldf(b + matrix_element(2, 1))));
        v = addss(v, mulss(ldf(ra + 0), ldf(b + matrix_element(0, 1))));
        stf(rd + 4, v);
        v = addss(mulss(ldf(ra + 4), ldf(b + matrix_element(1, 2))), mulss(ldf(ra + 8), ldf(b + matrix_element(2, 2))));
        v = addss(v, mulss(ldf(ra + 0), ldf(b + matrix_element(0, 2))));
        stf(rd + 8, v);
    }
    if (through_scratch) copy_rotation(c, kScratchMatrix, out);
    ret(c);
}

GUEST_FUNCTION(TransformVec4) {
    const uint32_t out = arg32(c, 1), v = arg32(c, 2), m = arg32(c, 3);
    const __m128 px = mulps(_mm_set1_ps(ldf(v + kVector4X)), load_ps(m + matrix_row(0)));
    const __m128 py = mulps(_mm_set1_ps(ldf(v + kVector4Y)), load_ps(m + matrix_row(1)));
    const __m128 pz = mulps(_mm_set1_ps(ldf(v + kVector4Z)), load_ps(m + matrix_row(2)));
    const __m128 pw = mulps(_mm_set1_ps(ldf(v + kVector4W)), load_ps(m + matrix_row(3)));
    __m128 r = addps(py, px);
    r = addps(r, pz);
    r = addps(r, pw);
    store_ps(out, r);
    c.eax = out;
    ret(c);
}

GUEST_FUNCTION(InvertRigidMatrix) {
    const uint32_t out = arg32(c, 1), in = arg32(c, 2);
    // V = 0 - translation (so a zero translation gives +0, not -0).
    const float vx = subss(0.0f, ldf(in + matrix_element(3, 0)));
    const float vy = subss(0.0f, ldf(in + matrix_element(3, 1)));
    const float vz = subss(0.0f, ldf(in + matrix_element(3, 2)));
    if (out != in) copy_matrix(c, out, in);
    transpose_in_place(out, 3);
    // row3 = (0, 0, 0, unit), then row3 = ((row3 + V.x row0) + V.y row1) + V.z row2.
    store_ps(out + matrix_row(3), _mm_setr_ps(0.0f, 0.0f, 0.0f, ldf(kUnitConstant)));
    store_ps(out + matrix_row(3), point_row3_first(out, vx, vy, vz));
    c.eax = out + matrix_row(3);
    c.ecx = out;
    c.edx = out;
    ret(c, 8);
}

GUEST_FUNCTION(ClampedAcos) {
    const float x = argf(c, 1);
    c.xmm[0] = scalar(x);
    if (x >= ldf(kUnitConstant)) {
        fpush(c, ldf(kAcosAtUpperBoundConstant));
        ret(c);
        return;
    }
    const float lower = ldf(kNegativeUnitConstant);
    c.xmm[1] = scalar(lower);
    if (x <= lower) {
        fpush(c, ldf(kPiConstant));
        ret(c);
        return;
    }
    fpush(c, x);
    call(c, acos, kClampedAcosAddress);  // the C runtime's arc cosine, x87 in and out
    ret(c);
}

GUEST_FUNCTION(EaseLerp) {
    ease_lerp(c, static_cast<int32_t>(c.eax), argf(c, 1), kEaseLerpJumpTable, kEaseLerpCases, arg_slot(c, 2));
}

GUEST_FUNCTION(EaseLerpCounted) {
    const int32_t mode = static_cast<int32_t>(c.eax);
    const float t = divss(static_cast<float>(static_cast<int32_t>(arg32(c, 1))),
                          static_cast<float>(static_cast<int32_t>(arg32(c, 2))));
    ease_lerp(c, mode, t, kEaseLerpCountedJumpTable, kEaseLerpCountedCases, c.ecx);
}

GUEST_FUNCTION(StepEaseTimer) {
    const uint32_t timer = c.edx, out = c.ebx;
    const int32_t mode = lds32(timer + kEaseTimerMode);
    if (mode == kEaseTimerStopped) {
        c.eax = kEaseStepStopped;
        ret(c);
        return;
    }
    const int32_t total = lds32(timer + kEaseTimerTotal);
    if (total == 0) {
        stf(out, 0.0f);
        c.eax = kEaseStepNoSteps;
        ret(c);
        return;
    }
    int32_t counter = lds32(timer + kEaseTimerCounter);
    uint32_t status;
    if (counter > total) {
        counter = total;
        st32(timer + kEaseTimerCounter, static_cast<uint32_t>(counter));
        status = kEaseStepPast;
    } else if (counter == total) {
        status = kEaseStepLast;
    } else {
        status = kEaseStepRunning;
    }
    // The saved ESI, EDI and EBP, then EaseLerpCounted's two arguments.
    push32(c, c.esi);
    push32(c, c.edi);
    push32(c, c.ebp);
    push32(c, static_cast<uint32_t>(total));
    push32(c, static_cast<uint32_t>(counter));
    c.eax = static_cast<uint32_t>(mode);
    c.ecx = timer + kEaseTimerFrom;
    call(c, EaseLerpCounted, kStepEaseTimerAddress);
    c.esp += 8;  // the arguments
    st32(out, c.xmm[0].u[0]);
    st32(timer + kEaseTimerCounter, ld32(timer + kEaseTimerCounter) + 1);
    c.ebp = pop32(c);
    c.edi = pop32(c);
    c.esi = pop32(c);
    c.eax = status;
    ret(c);
}

GUEST_FUNCTION(EvaluatePathCurve) {
    const uint32_t record = c.eax;
    push32(c, c.esi);  // the record is kept in ESI across the calls
    c.esp -= 28;
    const uint32_t nodes = c.esp;
    for (uint32_t k = 0; k < 3; ++k) {
        st32(nodes + 0, ld32(record + kPathCurveP0 + 4 * k));
        st32(nodes + 4, ld32(record + kPathCurveP1 + 4 * k));
        st32(nodes + 8, ld32(record + kPathCurveP2 + 4 * k));
        st32(nodes + 12, ld32(record + kPathCurveP3 + 4 * k));
        st32(nodes + 16, ld32(record + kPathCurveS1));
        st32(nodes + 20, ld32(record + kPathCurveS2));
        st32(nodes + 24, ld32(record + kPathCurveT));
        c.edx = nodes;
        call_dispatch(c, camera::kInterpolate4PointAddress, kEvaluatePathCurveAddress);
        st32(record + kPathCurvePoint + 4 * k, c.xmm[0].u[0]);
    }
    c.esp += 28;
    c.esi = pop32(c);
    ret(c);
}

GUEST_FUNCTION(WalkPathCurve) {
    walk_path(c, false, kWalkPathCurveAddress);
}

GUEST_FUNCTION(WalkPathLine) {
    walk_path(c, true, kWalkPathLineAddress);
}


}  // namespace game::frame_loop_tasks_maths
