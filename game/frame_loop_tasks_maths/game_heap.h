// The game's own heap: variable-sized blocks in 16-byte units inside a fixed
// region of guest memory, handed out next fit from a rover and cut from the
// high end of the free block that fits; the free list is circular, ordered by
// address, and merges a freed block with free neighbours on both sides.
//
// Heap record at H (16-byte aligned): +0 rover (a header on the free list;
// searches start at its successor), +4 the region's size in bytes, +16 the
// sentinel header (size 0: always on the list, never handed out or merged).
// Block header (16 bytes; blocks lie on 16-byte boundaries from H + 32): +0
// the next free header (while free), +4 the size in units with this header,
// +8 the padding units between this header and the caller's data. With
// padding p > 0 a second header, the padding record, stands at P + 16 p with
// size = block size - p and padding = p; the word 8 bytes below every
// caller's pointer holds p.
//
// The owners create a heap by writing its first layout over a region (rover =
// sentinel, sentinel -> the one free block spanning the rest, which -> the
// sentinel, size S / 16 - 2 units) and keep H in a global word, 0 when none
// (the model-data heap's is kGameHeapPointer in startup_setup.h).
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

// Heap record fields.
inline constexpr uint32_t kHeapRover = 0;
inline constexpr uint32_t kHeapRegionBytes = 4;
inline constexpr uint32_t kHeapSentinel = 16;
inline constexpr uint32_t kHeapFirstBlock = 32;
// Block header fields.
inline constexpr uint32_t kHeapBlockNext = 0;
inline constexpr uint32_t kHeapBlockUnits = 4;
inline constexpr uint32_t kHeapBlockPadding = 8;
inline constexpr uint32_t kHeapUnitBytes = 16;

inline constexpr uint32_t kAllocHeapBlockAddress = 0x327e00;
inline constexpr uint32_t kFreeHeapBlockAddress = 0x327e90;

// Stack 1: H (the caller removes it); ECX: size in bytes; EAX: alignment in
// bytes (below 16 means 16; a multiple of 16). EAX = the caller's pointer, 0
// when no free block is large enough (nothing changes then). Changes ECX,
// EDX.
void AllocHeapBlock();
// EAX: a pointer from AllocHeapBlock on this heap, or 0; EDI: H. Puts the
// block back on the free list, merged with touching free neighbours. 0, a
// pointer outside the heap's blocks, or a block whose header is already on
// the free list changes nothing; other misuse is not detected. Changes EAX,
// ECX, EDX.
void FreeHeapBlock();

}  // namespace game::frame_loop_tasks_maths
