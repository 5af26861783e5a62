// Matrix utilities of the maths library: whole-matrix and 3x3 copies, the 3x3
// product, the 4-lane vector transform, the rigid inverse, the clamped arc
// cosine, the easing curves and the path routines (a cubic through four points
// and the walkers that call back once per segment).
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

// Function addresses.
inline constexpr uint32_t kCopyMatrixAddress = 0x303da0;
inline constexpr uint32_t kCopyMatrixRotationAddress = 0x303de0;
inline constexpr uint32_t kMultMatrix3x3Address = 0x303f90;
inline constexpr uint32_t kTransformVec4Address = 0x303e40;
inline constexpr uint32_t kInvertRigidMatrixAddress = 0x303e90;
inline constexpr uint32_t kClampedAcosAddress = 0x303d60;
inline constexpr uint32_t kEaseLerpAddress = 0x303c50;
inline constexpr uint32_t kEaseLerpCountedAddress = 0x303ba0;
inline constexpr uint32_t kStepEaseTimerAddress = 0x303cf0;
inline constexpr uint32_t kEvaluatePathCurveAddress = 0x303840;
inline constexpr uint32_t kWalkPathCurveAddress = 0x3038c0;
inline constexpr uint32_t kWalkPathLineAddress = 0x3039e0;

// The easing curves' jump tables in the game image: four code addresses each,
// indexed by mode - 1.
inline constexpr uint32_t kEaseLerpJumpTable = 0x303cdc;
inline constexpr uint32_t kEaseLerpCountedJumpTable = 0x303c40;

// The code addresses of the four curve cases (the values the jump tables hold),
// in the order cube, square, cubic ease-out, square ease-out.
inline constexpr uint32_t kEaseLerpCaseCube = 0x303c5d;
inline constexpr uint32_t kEaseLerpCaseSquare = 0x303c70;
inline constexpr uint32_t kEaseLerpCaseCubeOut = 0x303c7c;
inline constexpr uint32_t kEaseLerpCaseSquareOut = 0x303c9e;
inline constexpr uint32_t kEaseLerpCountedCaseCube = 0x303bbd;
inline constexpr uint32_t kEaseLerpCountedCaseSquare = 0x303bdd;
inline constexpr uint32_t kEaseLerpCountedCaseCubeOut = 0x303bf9;
inline constexpr uint32_t kEaseLerpCountedCaseSquareOut = 0x303c11;

// PathCurve: a caller's record describing a cubic through four points.
inline constexpr uint32_t kPathCurveP0 = 0;        // Vector4, the start point
inline constexpr uint32_t kPathCurveP1 = 16;       // Vector4
inline constexpr uint32_t kPathCurveP2 = 32;       // Vector4
inline constexpr uint32_t kPathCurveP3 = 48;       // Vector4, the end point
inline constexpr uint32_t kPathCurvePoint = 64;    // Vector4, the evaluated point (xyz written)
inline constexpr uint32_t kPathCurveS1 = 80;       // f32, parameter at P1
inline constexpr uint32_t kPathCurveS2 = 84;       // f32, parameter at P2
inline constexpr uint32_t kPathCurveT = 88;        // f32, parameter to evaluate at
inline constexpr uint32_t kPathCurveSegments = 96; // i32, N (0 is replaced by 1)
inline constexpr uint32_t kPathCurveCallback = 100;// u32, segment callback, 0 = none
inline constexpr uint32_t kPathCurveUser = 104;    // u32, passed to the callback
inline constexpr uint32_t kPathCurveSize = 108;

// EaseTimer: a stepped eased value in the caller's records.
inline constexpr uint32_t kEaseTimerMode = 0;      // i32: 5 stopped, 1..4 curves, else linear
inline constexpr uint32_t kEaseTimerCounter = 4;   // i32
inline constexpr uint32_t kEaseTimerTotal = 8;     // i32
inline constexpr uint32_t kEaseTimerFrom = 12;     // f32
inline constexpr uint32_t kEaseTimerTo = 16;       // f32
inline constexpr uint32_t kEaseTimerSize = 20;
inline constexpr int32_t kEaseTimerStopped = 5;

// StepEaseTimer's results in EAX.
inline constexpr uint32_t kEaseStepRunning = 1;
inline constexpr uint32_t kEaseStepLast = 2;
inline constexpr uint32_t kEaseStepPast = 4;
inline constexpr uint32_t kEaseStepStopped = 8;
inline constexpr uint32_t kEaseStepNoSteps = 16;

// ECX dst, EDX src: dst = src (64 bytes). EAX = src; XMM0..XMM3 = src's rows.
void CopyMatrix();
// ECX src, EAX dst: the nine 3x3 words, one by one. EAX = dst + 36, ECX = the
// m22 word, EDX = the m21 word.
void CopyMatrixRotation();
// EAX A, ECX B, stack 1 out: 3x3 of out = 3x3 of A x 3x3 of B. EAX, EDX, XMM0,
// XMM1; ECX when the product went through ScratchMatrix.
void MultMatrix3x3();
// stack 1 out, stack 2 v, stack 3 m: out = v x m on four lanes. EAX = out;
// XMM1..XMM4.
void TransformVec4();
// stack 1 out, stack 2 in (ret 8): out = rigid inverse of in. EAX = out + 48,
// ECX = EDX = out; XMM0..XMM4.
void InvertRigidMatrix();
// stack 1 x (f32): pushes the clamped arc cosine on the x87 stack.
void ClampedAcos();
// EAX mode, stack 1..3 t, a, b: XMM0 lane 0 = (b - a) * f(t) + a.
void EaseLerp();
// EAX mode, ECX {from, to}, stack 1 counter, stack 2 total: XMM0 lane 0 =
// (to - from) * f(counter / total) + from.
void EaseLerpCounted();
// EDX EaseTimer, EBX f32 out: one step of the timer; EAX = status.
void StepEaseTimer();
// EAX PathCurve: the point at parameter t into +64.
void EvaluatePathCurve();
// ESI PathCurve: N callbacks along the curve.
void WalkPathCurve();
// ESI PathCurve: N callbacks along the straight line P0 -> P3.
void WalkPathLine();

}  // namespace game::frame_loop_tasks_maths
