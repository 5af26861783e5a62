// The C runtime compiled into the game: the helpers its compiler calls. The
// runtime belongs to no game subsystem; this library, the first to need it,
// holds the routines translated so far, and every other library calls them
// from here (the ones not translated yet are in game/unwritten.h).
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

inline constexpr uint32_t k_ftolAddress = 0x36fdb8;

// Float-to-integer conversion: pops ST(0) and returns it truncated toward
// zero as a 64-bit integer in EDX:EAX. A NaN or a value outside the 64-bit
// range gives 0x8000000000000000 (the x87's integer indefinite). ECX, the
// control word and the other registers keep their values.
void _ftol();

}  // namespace game::frame_loop_tasks_maths
