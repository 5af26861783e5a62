// Euler angles of a rotation matrix, and rotations of a given Matrix (not only
// CurrentMatrix) about the X, Y and Z axes or about an arbitrary unit axis. The
// rotations premultiply: M = R x M, so R turns M about M's own local axis.
//
// Every operation keeps EBX, ESI, EDI and EBP and leaves the guest x87 stack as
// it found it; the registers each one changes are listed with it.
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

inline constexpr uint32_t kMatrixToAnglesXYZAddress = 0x3040b0;
inline constexpr uint32_t kMatrixToRadiansXYZAddress = 0x304120;
inline constexpr uint32_t kMatrixToAnglesYXZAddress = 0x304160;
inline constexpr uint32_t kRotateMatrixAxisSinCosAddress = 0x3041d0;
inline constexpr uint32_t kRotateMatrixXAddress = 0x304310;
inline constexpr uint32_t kRotateMatrixXRadAddress = 0x3043e0;
inline constexpr uint32_t kRotateMatrixYAddress = 0x3044b0;
inline constexpr uint32_t kRotateMatrixYRadAddress = 0x304580;
inline constexpr uint32_t kRotateMatrixZAddress = 0x304650;
inline constexpr uint32_t kRotateMatrixZRadAddress = 0x304720;
inline constexpr uint32_t kRotateMatrixAxisAddress = 0x3047f0;

// EAX: Matrix (0 = CurrentMatrix), EDI: three int32 out. out = the angles x, y,
// z (units) of M = Rx(x) Ry(y) Rz(z), truncated toward zero. EAX = out[2], ECX, EDX.
void MatrixToAnglesXYZ();
// EAX: Matrix (0 = CurrentMatrix), ECX: three f32 out. The same decomposition in
// radians. EAX = the matrix address used.
void MatrixToRadiansXYZ();
// EAX: Matrix (0 = CurrentMatrix), EDI: three int32 out. out = the angles x, y,
// z (units) of M = Ry(y) Rx(x) Rz(z). EAX = out[2], ECX, EDX.
void MatrixToAnglesYXZ();

// ECX: M, EAX: unit axis (x, y, z), XMM1 lane 0: sin, stack 1: cos (f32); ret 4.
// Builds the rotation about the axis in kRotationScratchMatrix (rows 0..2) and
// makes the 3x3 part of M = R x its 3x3 part through MultMatrix3x3.
// EAX = kRotationScratchMatrix, ECX, EDX, XMM0..XMM7; ScratchMatrix.
void RotateMatrixAxisSinCos();

// EAX: M; stack 1: integer angle (units) or radians (f32). Two rows of M turn
// (columns 0..2 only). XMM0..XMM6; the stack 1 slot holds sin as an f32.
void RotateMatrixX();
void RotateMatrixXRad();
void RotateMatrixY();
void RotateMatrixYRad();
void RotateMatrixZ();
void RotateMatrixZRad();

// ECX: M, EAX: unit axis, stack 1: integer angle. RotateMatrixAxisSinCos with
// the sine and cosine of the angle. EAX = kRotationScratchMatrix, ECX, EDX,
// XMM0..XMM7; ScratchMatrix; the stack 1 slot holds sin.
void RotateMatrixAxis();

}  // namespace game::frame_loop_tasks_maths
