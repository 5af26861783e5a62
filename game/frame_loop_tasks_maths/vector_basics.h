// The small vector routines at the bottom of the game's code: set, copy, dot
// and cross products, lengths, a point through a given matrix. Single
// precision SSE, in the order the game's code performs the steps.
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

inline constexpr uint32_t kVec4SetAddress = 0x11000;
inline constexpr uint32_t kVec3CopyAddress = 0x11030;
inline constexpr uint32_t kVec3DotAddress = 0x11050;
inline constexpr uint32_t kVec3LengthAddress = 0x11090;
inline constexpr uint32_t kVec3LengthSqAddress = 0x110d0;
inline constexpr uint32_t kTransformPointAddress = 0x11110;
inline constexpr uint32_t kVec3CrossAddress = 0x1f740;

// EAX: out; x in XMM0 lane 0, y, z, w at stack 1..3. out = (x, y, z, w);
// XMM0 = (w, 0, 0, 0).
void Vec4Set();
// EAX: src, ECX: dst. dst x, y, z = src x, y, z (dst w untouched);
// EDX = the y word, EAX = the z word.
void Vec3Copy();
// stack 1: a, stack 2: b. XMM0 = ((a.x*b.x + a.y*b.y) + a.z*b.z, 0, 0, 0);
// XMM1 changes; ECX = the bits of the result.
void Vec3Dot();
// stack 1: v. XMM0 = ((v.x*v.x + v.y*v.y) + v.z*v.z, 0, 0, 0); XMM1 changes;
// ECX = the bits of the result.
void Vec3LengthSq();
// stack 1: v. Pushes the square root of the squared length on the x87 stack;
// XMM0 lane 0 = the squared length, XMM1 changes, ECX = its bits.
void Vec3Length();
// stack 1: out, stack 2: a, stack 3: b. out = a x b with w = a.w*b.w - b.w*a.w;
// out may be a or b. EAX = a, EDX = b, ECX = out; XMM0..XMM2 change.
void Vec3Cross();
// stack 1: out, stack 2: point p, stack 3: matrix m.
// out = ((m.row3 + p.x*m.row0) + p.y*m.row1) + p.z*m.row2 (4 lanes).
// EAX = out, ECX = m; XMM1..XMM3 change.
void TransformPoint();

}  // namespace game::frame_loop_tasks_maths
