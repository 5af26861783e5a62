// The matrix stack: eight saved copies of CurrentMatrix. A large part of the
// game performs the push and pop steps itself on MatrixStackPointer, so the
// storage, the words and the protocol are fixed:
//   push: MatrixStackPointer -= 64, then 64 bytes stored at the new top;
//   pop:  64 bytes loaded from the top, then MatrixStackPointer += 64.
// Entry k (k = 0 the deepest) lies at kMatrixStackEntry0 - 64 * k.
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

// Storage for eight matrices, 0x9502c0..0x9504bf (16-byte aligned).
inline constexpr uint32_t kMatrixStack = 0x9502c0;
inline constexpr uint32_t kMatrixStackDepth = 8;
// One past the storage: the top of an empty stack.
inline constexpr uint32_t kMatrixStackEnd = 0x9504c0;
// The deepest entry (k = 0).
inline constexpr uint32_t kMatrixStackEntry0 = 0x950480;

// u32: the empty-stack top (kMatrixStackEnd); written by ResetMatrixStack,
// read by nothing.
inline constexpr uint32_t kMatrixStackBase = 0xd52680;
// u32: the lowest address of the storage (kMatrixStack); written by
// ResetMatrixStack, read by nothing.
inline constexpr uint32_t kMatrixStackLimit = 0xd52684;
// u32: address of the top entry; kMatrixStackEnd when the stack is empty.
inline constexpr uint32_t kMatrixStackPointer = 0xd52688;

inline constexpr uint32_t kResetMatrixStackAddress = 0x3057a0;
inline constexpr uint32_t kPushMatrixAddress = 0x305870;
inline constexpr uint32_t kPushBaseMatrixAddress = 0x3058e0;
inline constexpr uint32_t kPopMatrixAddress = 0x305950;

// BaseMatrix = identity, stack emptied, CurrentMatrix = BaseMatrix.
// EAX = kBaseMatrix, ECX = kCurrentMatrix; XMM0..XMM3 change.
void ResetMatrixStack();
// stack 1: a Matrix to load or 0. Saves CurrentMatrix on the stack, then loads
// the argument when it is not 0. EAX = the argument, ECX = the new
// MatrixStackPointer; XMM0..XMM3 change. ret 4.
void PushMatrix();
// Saves CurrentMatrix on the stack, then CurrentMatrix = BaseMatrix.
// EAX = kBaseMatrix, ECX = the new MatrixStackPointer; XMM0..XMM3 change.
void PushBaseMatrix();
// EAX: count n. Loads the n-th most recent entry (the most recent when n <= 1)
// into CurrentMatrix and releases n entries (one when n <= 1).
// EAX = ECX = the entry loaded; XMM0..XMM3 change.
void PopMatrix();

// The stack operations check what the game's own code does not: a push onto a
// full stack and a pop of more entries than the stack holds are reported once
// each on stderr and leave memory untouched. Re-arms the reports (tests).
void ResetMatrixStackReports();

}  // namespace game::frame_loop_tasks_maths
