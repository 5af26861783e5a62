// Matrix utilities, easing curves and path walking: translated game functions.
// Single-precision steps run in the order the game performs them (host float
// arithmetic and SSE intrinsics, nothing fused); x87 work goes through the
// context's x87 stack.
#include "game/frame_loop_tasks_maths/matrix_utilities.h"

#include <xmmintrin.h>

#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/frame_loop_tasks_maths/matrix.h"
#include "game/frame_loop_tasks_maths/matrix_copy.h"
#include "game/frame_loop_tasks_maths/scratch_matrix.h"
#include "game/frame_loop_tasks_maths/vector4.h"
#include "guest/sse.h"
#include "guest/sse_memory.h"
#include "guest/translated.h"

namespace game {
using namespace guest;
using sse::addps;
using sse::addss;
using sse::divss;
using sse::load_ps;
using sse::mulps;
using sse::mulss;
using sse::scalar;
using sse::set_xmm;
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

// f(t) of a curve; u is read from the game image at each use. *term gets the
// last intermediate the curve leaves in XMM2.
inline float ease(Curve curve, float t, float* term) {
    switch (curve) {
        case Curve::Cube: {
            const float sq = mulss(t, t);
            *term = sq;
            return mulss(sq, t);
        }
        case Curve::Square:
            *term = t;
            return mulss(t, t);
        case Curve::CubeOut: {
            const float d = subss(ldf(kUnitConstant), t);
            const float cube = mulss(mulss(d, d), d);
            *term = cube;
            return subss(ldf(kUnitConstant), cube);
        }
        case Curve::SquareOut: {
            const float d = subss(ldf(kUnitConstant), t);
            const float sq = mulss(d, d);
            *term = sq;
            return subss(ldf(kUnitConstant), sq);
        }
        case Curve::Linear:
            break;
    }
    *term = t;
    return t;
}

// The case the jump table selects for mode (1..4). Returns false with *target
// set when the table entry names none of the four cases.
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

// Result registers of the easing functions: XMM0 the value, XMM1 f, XMM2 the
// curve's last intermediate.
inline void ease_result(GuestContext& c, float f, float term, float from, float to) {
    const float r = addss(mulss(subss(to, from), f), from);
    c.xmm[0] = scalar(r);
    c.xmm[1] = scalar(f);
    c.xmm[2] = scalar(term);
}

// The two lerps after their t: EAX = mode - 1, XMM0 = t, then the curve of
// the mode eased from the f32 at ends to the one after it, and the return; a
// mode outside the known cases jumps through the table.
inline void ease_lerp(GuestContext& c, int32_t mode, float t, uint32_t table, const uint32_t (&cases)[4],
                      uint32_t ends) {
    c.eax = static_cast<uint32_t>(mode) - 1;
    c.xmm[0] = scalar(t);
    Curve curve;
    uint32_t target = 0;
    if (!select_curve(mode, table, cases, &curve, &target)) return jump_dispatch(c, c.seh_ebp, target);
    float term;
    const float f = ease(curve, t, &term);
    ease_result(c, f, term, ldf(ends), ldf(ends + 4));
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
// pointer stays in a host local, so the context's EBP keeps the caller's value
// as the library's contract says.
void walk_path(GuestContext& c, bool line, uint32_t self) {
    const uint32_t record = c.esi;
    if (ld32(record + kPathCurveCallback) == 0) {
        ret(c);
        return;
    }
    push32(c, c.ebp);
    const uint32_t frame = c.esp;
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
        c.xmm[0].f[0] = t;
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
    c.esp = frame + 4;  // mov esp, ebp; pop ebp
    ret(c);
}

}  // namespace

void CopyMatrix() {
    GUEST_ENTRY(kCopyMatrixAddress);
    GuestContext& c = ctx();
    const uint32_t dst = c.ecx, src = c.edx;
    c.eax = src;
    copy_matrix(c, dst, src);
    ret(c);
}

void CopyMatrixRotation() {
    GUEST_ENTRY(kCopyMatrixRotationAddress);
    GuestContext& c = ctx();
    copy_rotation(c, c.ecx, c.eax);
    ret(c);
}

void MultMatrix3x3() {
    GUEST_ENTRY(kMultMatrix3x3Address);
    GuestContext& c = ctx();
    const uint32_t a = c.eax, b = c.ecx, out = ld32(c.esp + 4);
    const bool through_scratch = out == a || out == b;
    const uint32_t d = through_scratch ? kScratchMatrix : out;
    float last = 0, last_term = 0;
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
        last_term = mulss(ldf(ra + 0), ldf(b + matrix_element(0, 2)));
        v = addss(v, last_term);
        stf(rd + 8, v);
        last = v;
    }
    c.xmm[0] = scalar(last);
    c.xmm[1] = scalar(last_term);
    if (through_scratch) {
        copy_rotation(c, kScratchMatrix, out);
    } else {
        c.eax = out;
        c.edx = d;
    }
    ret(c);
}

void TransformVec4() {
    GUEST_ENTRY(kTransformVec4Address);
    GuestContext& c = ctx();
    const uint32_t out = ld32(c.esp + 4), v = ld32(c.esp + 8), m = ld32(c.esp + 12);
    const __m128 px = mulps(_mm_set1_ps(ldf(v + kVector4X)), load_ps(m + matrix_row(0)));
    const __m128 py = mulps(_mm_set1_ps(ldf(v + kVector4Y)), load_ps(m + matrix_row(1)));
    const __m128 pz = mulps(_mm_set1_ps(ldf(v + kVector4Z)), load_ps(m + matrix_row(2)));
    const __m128 pw = mulps(_mm_set1_ps(ldf(v + kVector4W)), load_ps(m + matrix_row(3)));
    __m128 r = addps(py, px);
    r = addps(r, pz);
    r = addps(r, pw);
    store_ps(out, r);
    set_xmm(c, 1, r);
    set_xmm(c, 2, px);
    set_xmm(c, 3, pz);
    set_xmm(c, 4, pw);
    c.eax = out;
    ret(c);
}

void InvertRigidMatrix() {
    GUEST_ENTRY(kInvertRigidMatrixAddress);
    GuestContext& c = ctx();
    const uint32_t out = ld32(c.esp + 4), in = ld32(c.esp + 8);
    // V = 0 - translation (so a zero translation gives +0, not -0).
    const float vx = subss(0.0f, ldf(in + matrix_element(3, 0)));
    const float vy = subss(0.0f, ldf(in + matrix_element(3, 1)));
    const float vz = subss(0.0f, ldf(in + matrix_element(3, 2)));
    if (out != in) {
        for (uint32_t r = 0; r < 4; ++r) ld128(in + matrix_row(r), &c.xmm[r]);
        for (uint32_t r = 0; r < 4; ++r) st128(out + matrix_row(r), &c.xmm[r]);
    }
    static constexpr uint32_t kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (const auto& p : kPairs) {
        const uint32_t e1 = out + matrix_element(p[0], p[1]), e2 = out + matrix_element(p[1], p[0]);
        const uint32_t w1 = ld32(e1), w2 = ld32(e2);
        st32(e1, w2);
        st32(e2, w1);
    }
    const __m128 row3 = _mm_setr_ps(0.0f, 0.0f, 0.0f, ldf(kUnitConstant));
    store_ps(out + matrix_row(3), row3);
    const __m128 px = mulps(_mm_set1_ps(vx), load_ps(out + matrix_row(0)));
    const __m128 py = mulps(_mm_set1_ps(vy), load_ps(out + matrix_row(1)));
    const __m128 pz = mulps(_mm_set1_ps(vz), load_ps(out + matrix_row(2)));
    __m128 r = addps(row3, px);
    r = addps(r, py);
    r = addps(r, pz);
    store_ps(out + matrix_row(3), r);
    set_xmm(c, 0, r);
    set_xmm(c, 1, px);
    set_xmm(c, 2, py);
    set_xmm(c, 3, pz);
    set_xmm(c, 4, _mm_setr_ps(vx, vy, vz, 0.0f));
    c.eax = out + matrix_row(3);
    c.ecx = out;
    c.edx = out;
    ret(c, 8);
}

void ClampedAcos() {
    GUEST_ENTRY(kClampedAcosAddress);
    GuestContext& c = ctx();
    const float x = ldf(c.esp + 4);
    c.xmm[0] = scalar(x);
    if (x >= ldf(kUnitConstant)) {
        fpush(c, ldf(kAcosAtUpperBoundConstant));
        ret(c);
        return;
    }
    const float lower = ldf(kNegativeUnitConstant);
    c.xmm[1] = scalar(lower);
    if (x <= lower) {
        fpush(c, ldf(kAcosAtLowerBoundConstant));
        ret(c);
        return;
    }
    fpush(c, x);
    call_dispatch(c, kAcosAddress, kClampedAcosAddress);
    ret(c);
}

void EaseLerp() {
    GUEST_ENTRY(kEaseLerpAddress);
    GuestContext& c = ctx();
    const int32_t mode = static_cast<int32_t>(c.eax);
    const float t = ldf(c.esp + 4);
    ease_lerp(c, mode, t, kEaseLerpJumpTable, kEaseLerpCases, c.esp + 8);
}

void EaseLerpCounted() {
    GUEST_ENTRY(kEaseLerpCountedAddress);
    GuestContext& c = ctx();
    const int32_t mode = static_cast<int32_t>(c.eax);
    const float t = divss(static_cast<float>(lds32(c.esp + 4)), static_cast<float>(lds32(c.esp + 8)));
    ease_lerp(c, mode, t, kEaseLerpCountedJumpTable, kEaseLerpCountedCases, c.ecx);
}

void StepEaseTimer() {
    GUEST_ENTRY(kStepEaseTimerAddress);
    GuestContext& c = ctx();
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
    c.esp += 8;
    st32(out, c.xmm[0].u[0]);
    st32(timer + kEaseTimerCounter, ld32(timer + kEaseTimerCounter) + 1);
    c.esp += 4;  // pop ebp
    c.edi = pop32(c);
    c.esi = pop32(c);
    c.eax = status;
    ret(c);
}

void EvaluatePathCurve() {
    GUEST_ENTRY(kEvaluatePathCurveAddress);
    GuestContext& c = ctx();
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
        c.ecx = ld32(record + kPathCurveT);
        st32(nodes + 24, c.ecx);
        c.edx = nodes;
        call_dispatch(c, kInterpolate4PointAddress, kEvaluatePathCurveAddress);
        st32(record + kPathCurvePoint + 4 * k, c.xmm[0].u[0]);
    }
    c.esp += 28;
    c.esi = pop32(c);
    ret(c);
}

void WalkPathCurve() {
    GUEST_ENTRY(kWalkPathCurveAddress);
    walk_path(ctx(), false, kWalkPathCurveAddress);
}

void WalkPathLine() {
    GUEST_ENTRY(kWalkPathLineAddress);
    walk_path(ctx(), true, kWalkPathLineAddress);
}

GUEST_FUNCTION_TABLE(kMatrixUtilitiesFunctions,
                     {kEvaluatePathCurveAddress, 0, EvaluatePathCurve},
                     {kWalkPathCurveAddress, 0, WalkPathCurve},
                     {kWalkPathLineAddress, 0, WalkPathLine},
                     {kEaseLerpCountedAddress, 0, EaseLerpCounted},
                     {kEaseLerpAddress, 0, EaseLerp},
                     {kStepEaseTimerAddress, 0, StepEaseTimer},
                     {kClampedAcosAddress, 0, ClampedAcos},
                     {kCopyMatrixAddress, 0, CopyMatrix},
                     {kCopyMatrixRotationAddress, 0, CopyMatrixRotation},
                     {kTransformVec4Address, 0, TransformVec4},
                     {kInvertRigidMatrixAddress, 0, InvertRigidMatrix},
                     {kMultMatrix3x3Address, 0, MultMatrix3x3});

}  // namespace game
