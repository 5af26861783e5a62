// Operations on CurrentMatrix: loading and reading it, rotations about the
// axes and about an arbitrary axis, translation, scaling, products, inversion,
// and transforming points and directions by it. The rotations, translations,
// scalings and products premultiply (X x CurrentMatrix: X applied first, in the
// current frame), except AddTranslation, which offsets in the parent frame.
// Also the development kit's 4x4 product that the game image carries.
//
// Every operation keeps EBX, ESI, EDI and EBP; the registers each one changes
// are listed with it, all others keep their values. Plain return unless a
// "ret n" is given.
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

inline constexpr uint32_t kLoadMatrixAddress = 0x43570;
inline constexpr uint32_t kLoadBaseMatrixAddress = 0x43540;
inline constexpr uint32_t kLoadMatrixAtPositionAddress = 0x3059a0;
inline constexpr uint32_t kGetCurrentMatrixAddress = 0x111f0;
inline constexpr uint32_t kGetBaseMatrixAddress = 0x11220;
inline constexpr uint32_t kRotateXAddress = 0x3067e0;
inline constexpr uint32_t kRotateYAddress = 0x3069e0;
inline constexpr uint32_t kRotateZAddress = 0x306be0;
inline constexpr uint32_t kRotateXRadAddress = 0x3068e0;
inline constexpr uint32_t kRotateYRadAddress = 0x306ae0;
inline constexpr uint32_t kRotateZRadAddress = 0x306ce0;
inline constexpr uint32_t kRotateAxisAddress = 0x306de0;
inline constexpr uint32_t kRotateAxisRadAddress = 0x306e10;
inline constexpr uint32_t kTranslateAddress = 0x305a00;
inline constexpr uint32_t kTranslateVecAddress = 0x305ac0;
inline constexpr uint32_t kAddTranslationAddress = 0x305b90;
inline constexpr uint32_t kScaleAddress = 0x305bd0;
inline constexpr uint32_t kScaleVecAddress = 0x305ca0;
inline constexpr uint32_t kMultCurrentMatrixAddress = 0x11250;
inline constexpr uint32_t kMultCurrentRotationAddress = 0x3067c0;
inline constexpr uint32_t kInvertCurrentMatrixAddress = 0x3066b0;
inline constexpr uint32_t kLoadInverseMatrixAddress = 0x3063c0;
inline constexpr uint32_t kGeneralInverseAddress = 0x305dd0;
inline constexpr uint32_t kTransformPointCurrentAddress = 0x1c260;
inline constexpr uint32_t kTransformPointCurrentInPlaceAddress = 0x1c220;
inline constexpr uint32_t kTransformNormalCurrentAddress = 0x111a0;
inline constexpr uint32_t kTransformNormalCurrentInPlaceAddress = 0x11150;
inline constexpr uint32_t kTransformPointArrayCurrentAddress = 0x305d60;
// The development kit's SSE 4x4 product, compiled into the game image. It
// belongs to no game subsystem; it is translated here, in the first library
// that calls it, and every other library calls it from here.
inline constexpr uint32_t kMultiplyMatrixAddress = 0x328232;

// --- Loading and reading ---------------------------------------------------

// stack 1: M. CurrentMatrix = M. EAX = M, ECX = kCurrentMatrix; XMM0..XMM3 = M's rows.
void LoadMatrix();
// CurrentMatrix = BaseMatrix. EAX = kBaseMatrix, ECX = kCurrentMatrix; XMM0..XMM3.
void LoadBaseMatrix();
// ECX: M, EDX: position P. CurrentMatrix = M with row 3 xyz = P.xyz; writes the
// unit into P.w. EAX = M; XMM0..XMM3.
void LoadMatrixAtPosition();
// stack 1: out. out = CurrentMatrix. EAX = kCurrentMatrix, ECX = out;
// XMM0..XMM3 = its rows.
void GetCurrentMatrix();
// stack 1: out. out = BaseMatrix. EAX = kBaseMatrix, ECX = out; XMM0..XMM3 = its rows.
void GetBaseMatrix();

// --- Rotations about the axes ----------------------------------------------
// stack 1: an integer angle (65536 units per turn) or radians (f32).
// CurrentMatrix = R x CurrentMatrix; two rows change, xyz only. XMM0..XMM7
// change; the stack 1 slot holds sin as an f32 on return.

void RotateX();
void RotateY();
void RotateZ();
void RotateXRad();
void RotateYRad();
void RotateZRad();

// EAX: unit axis; stack 1: integer angle (RotateAxis) or radians (RotateAxisRad).
// The 3x3 part of CurrentMatrix = R(axis, angle) x its 3x3 part, through
// RotateMatrixAxisSinCos. ECX = kCurrentMatrix, XMM1 = sin, and what that
// routine changes; the stack 1 slot holds sin.
void RotateAxis();
void RotateAxisRad();

// --- Translation and scaling -------------------------------------------------

// x in XMM0 lane 0, y in XMM1 lane 0, z at stack 1: row 3 xyz +=
// x row0 + y row1 + z row2. XMM0..XMM4.
void Translate();
// EAX: v. Translate by (v.x, v.y, v.z). XMM0..XMM4.
void TranslateVec();
// EAX: v. row 3 xyz += v.xyz (parent frame). XMM0.
void AddTranslation();
// sx in XMM0 lane 0, sy at stack 1, sz at stack 2: rows 0..2 xyz scaled. XMM0..XMM3.
void Scale();
// EAX: v. Scale by (v.x, v.y, v.z). XMM0.
void ScaleVec();

// --- Products ---------------------------------------------------------------

// stack 1: out, stack 2: m1, stack 3: m2; ret 12. out = m1 x m2, every row
// formed before any is stored (out may be m1 or m2). EAX = ECX = out; XMM0..XMM5.
void MultiplyMatrix();
// EAX: M. CurrentMatrix = M x CurrentMatrix. EAX = ECX = kCurrentMatrix; XMM0..XMM5.
void MultCurrentMatrix();
// EAX: M. 3x3 of CurrentMatrix = 3x3 of M x 3x3 of CurrentMatrix, through
// MultMatrix3x3. EAX, EDX as MultMatrix3x3 leaves them, ECX = kCurrentMatrix;
// XMM0, XMM1; ScratchMatrix.
void MultCurrentRotation();

// --- Inversion --------------------------------------------------------------

// CurrentMatrix = its inverse as a rigid transform (transposed 3x3, row 3 xyz
// = -t R^T, m33 = unit; m03, m13, m23 kept). EAX = kCurrentMatrix + 48,
// ECX = kCurrentMatrix; XMM0..XMM3.
void InvertCurrentMatrix();
// ECX: M (may be CurrentMatrix). CurrentMatrix = M^-1 through GeneralInverse.
// EAX, ECX, EDX; XMM0..XMM7; ScratchMatrix.
void LoadInverseMatrix();
// stack 1: M; ret 4. CurrentMatrix = M^-1 by LU decomposition with scaled
// partial pivoting; a singular M leaves CurrentMatrix unchanged (a zero column)
// or with only column 3 and row 3 of the identity written (a zero pivot).
// EAX, ECX, EDX; XMM0..XMM6; ScratchMatrix.
void GeneralInverse();

// --- Transforming by CurrentMatrix -------------------------------------------

// stack 1: out, stack 2: p. out = ((row3 + p.x row0) + p.y row1) + p.z row2.
// EAX = out, ECX = kCurrentMatrix; XMM1..XMM3.
void TransformPointCurrent();
// stack 1: v. v = the same formula applied to v. EAX = v, ECX = kCurrentMatrix; XMM1..XMM3.
void TransformPointCurrentInPlace();
// stack 1: out, stack 2: d. out xyz = (d.x row0 + d.y row1) + d.z row2.
// EAX = out, ECX = kCurrentMatrix; XMM1..XMM3.
void TransformNormalCurrent();
// stack 1: v. v xyz = the same formula applied to v. EAX = v, ECX = kCurrentMatrix; XMM1..XMM3.
void TransformNormalCurrentInPlace();
// EAX: count n, EDX: dst, stack 1: src; ret 4. dst[i] = TransformPointCurrent
// of src[i] for i < n (16-byte stride; dst may be src). When n > 0: EAX = the
// last dst element, ECX = the last src element, EDX = dst + 16 n, and the
// stack 1 slot is overwritten; XMM1..XMM3.
void TransformPointArrayCurrent();

}  // namespace game::frame_loop_tasks_maths
