// Direction and vector geometry of the maths library: normalising and resizing,
// distances, blends, perpendicular parts, angles between directions, yaw and
// pitch differences, the distance of a point from a line and the interpolation
// of one rigid matrix towards another.
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

inline constexpr uint32_t kInterpolateRigidMatrixAddress = 0x304820;
inline constexpr uint32_t kVec3NormalizeAddress = 0x304fd0;
inline constexpr uint32_t kMatrixFrameAnglesAddress = 0x304aa0;
inline constexpr uint32_t kVec3DistanceAddress = 0x304ed0;
inline constexpr uint32_t kVec3DistanceSqAddress = 0x304f50;
inline constexpr uint32_t kVec3SetLengthAddress = 0x305060;
inline constexpr uint32_t kVec3PerpendicularPartAddress = 0x3050f0;
inline constexpr uint32_t kVec3BlendAddress = 0x305280;
inline constexpr uint32_t kAngleBetweenVectorsAddress = 0x305320;
inline constexpr uint32_t kAngleBetweenVectorsRadAddress = 0x3053e0;
inline constexpr uint32_t kDirectionDeltaAnglesAddress = 0x305490;
inline constexpr uint32_t kDistancePointToLineAddress = 0x305570;
inline constexpr uint32_t kProjectedOffsetLengthAddress = 0x305690;

// stack 1 out, stack 2 A, stack 3 t (f32), ESI B: out = A turned towards B by
// the fraction t. EAX, ECX, EDX, XMM0..XMM7.
void InterpolateRigidMatrix();
// ECX out, EDX in: out = in / |in| (in copied when its length counts as zero).
// EAX, ECX, EDX, XMM0, XMM1.
void Vec3Normalize();
// ESI rigid M, stack 1 f32 pitch out, stack 2 f32 yaw out, stack 3 a, stack 4 b.
// EAX, ECX, EDX, XMM0..XMM6.
void MatrixFrameAngles();
// ECX a, EAX b: pushes |a - b| on the x87 stack. EAX, ECX, XMM0, XMM1.
void Vec3Distance();
// ECX a, EAX b: XMM0 = (|a - b|^2, 0, 0, 0). EAX, ECX, XMM1.
void Vec3DistanceSq();
// stack 1 out, stack 2 in, stack 3 f32 length. EAX, EDX, XMM0, XMM1.
void Vec3SetLength();
// stack 1 out, stack 2 axis B, stack 3 C: the part of C perpendicular to B.
// EAX, ECX, EDX, XMM0..XMM2.
void Vec3PerpendicularPart();
// stack 1 out, stack 2 a, stack 3 b, XMM2 lane 0 t: out = a t + b (1 - t).
// EAX, ECX, EDX, XMM0, XMM1.
void Vec3Blend();
// EDX u, stack 1 v: EAX = the angle between them in units (0..0x8000).
// EAX, ECX, EDX, XMM0, XMM1.
void AngleBetweenVectors();
// EDX u, stack 1 v: pushes the angle between them in radians.
// EAX, ECX, EDX, XMM0, XMM1.
void AngleBetweenVectorsRad();
// ECX a, EAX b, stack 1 f32 pitch out, stack 2 f32 yaw out.
// EAX, ECX, EDX, XMM0..XMM4.
void DirectionDeltaAngles();
// ECX L0, EAX L1, ESI P, stack 1 foot out or 0: pushes the distance of P from
// the line. EAX, ECX, EDX, XMM0..XMM6.
void DistancePointToLine();
// ECX a, EAX b, stack 1 D: XMM0 = ((a - b) . D / |D|, 0, 0, 0). EAX, ECX, EDX.
void ProjectedOffsetLength();

}  // namespace game::frame_loop_tasks_maths
