// The C runtime compiled into the game: the helpers its compiler calls and the
// library routines the game's subsystems share. The runtime belongs to no game
// subsystem; this library, the first to need it, holds the routines translated
// so far, and every other library calls them from here (the ones not
// translated yet are in game/unwritten.h).
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

inline constexpr uint32_t ksrandAddress = 0x36e134;
inline constexpr uint32_t krandAddress = 0x36e141;
inline constexpr uint32_t kOperatorDeleteAddress = 0x36e163;
inline constexpr uint32_t kOperatorNewAddress = 0x36e168;
inline constexpr uint32_t kfloorAddress = 0x36e176;
inline constexpr uint32_t kqsortAddress = 0x36e460;
inline constexpr uint32_t kacosAddress = 0x36fcec;
inline constexpr uint32_t k_ftolAddress = 0x36fdb8;

// The x87 control word floor loads for its rounding (u16, the game's data).
inline constexpr uint32_t kFloorControlWord = 0x41bad4;

// The random sequence: seed = seed * kRandMultiplier + kRandIncrement per
// draw, the number is bits 16..30 of the new seed.
inline constexpr uint32_t kRandMultiplier = 214013;
inline constexpr uint32_t kRandIncrement = 2531011;
inline constexpr uint32_t kRandMax = 0x7fff;

// Float-to-integer conversion: pops ST(0) and returns it truncated toward
// zero as a 64-bit integer in EDX:EAX. A NaN or a value outside the 64-bit
// range gives 0x8000000000000000 (the x87's integer indefinite). ECX, the
// control word and the other registers keep their values.
void _ftol();

// Stack 1: seed (cdecl). Starts the calling thread's sequence again from the
// seed. Changes EAX, ECX, EDX.
void srand();
// EAX = the next number of the calling thread's sequence, 0..kRandMax. Each
// guest thread has its own seed, 1 until it calls srand. Changes ECX, EDX.
void rand();

// Stack 1: byte count (cdecl). EAX = a block from the runtime's malloc, or 0.
// Changes ECX, EDX.
void OperatorNew();
// Stack 1: a block from OperatorNew, or 0 (cdecl). Gives it back to the
// runtime's free. Changes EAX, ECX, EDX.
void OperatorDelete();

// Stack 1..2: a double (cdecl). Pushes it rounded to an integral value with
// the rounding of the control word at kFloorControlWord (the caller's control
// word stays as it was). Changes no register.
void floor();

// ST(0) = the arc cosine of ST(0): atan2(sqrt((1 + x)(1 - x)), x), the sum,
// difference, product and root under the control word's precision. NaN for a
// NaN or outside [-1, 1]. Changes EAX.
void acos();

// Stack 1: base, stack 2: element count, stack 3: element size in bytes,
// stack 4: comparator (cdecl). Sorts the elements in place, ascending by the
// comparator (called with the addresses of two elements of the array, cdecl,
// answering a negative, zero or positive EAX). Not stable: elements that
// compare equal end in no particular order. A comparator that answers
// inconsistently (NaN keys) leaves the elements in some order, never outside
// the array. Changes EAX, ECX, EDX and whatever the comparator changes.
void qsort();

}  // namespace game::frame_loop_tasks_maths
