// The matrix pool: 2048 matrices handed out per frame by a bump allocator and
// never freed; the frame loop writes 0 into MatrixPoolCount once per frame.
// Game code also takes pool matrices itself by testing MatrixPoolCount.
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

// 2048 matrices of 64 bytes, 0x957100..0x9770ff (16-byte aligned).
inline constexpr uint32_t kMatrixPool = 0x957100;
inline constexpr uint32_t kMatrixPoolCapacity = 2048;
// u32: the number of pool matrices handed out this frame (0..2048).
inline constexpr uint32_t kMatrixPoolCount = 0x977108;

inline constexpr uint32_t kAllocPoolMatrixAddress = 0x77270;

// EAX: a Matrix to copy, or 0. EAX = the next pool matrix (a copy of the
// source when one is given, stale contents otherwise), or 0 when the pool is
// used up; EDX = MatrixPoolCount after the call; ECX = 0 when a source was
// copied.
void AllocPoolMatrix();

}  // namespace game::frame_loop_tasks_maths
