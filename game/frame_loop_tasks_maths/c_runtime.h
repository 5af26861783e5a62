// The C runtime compiled into the game: the helpers its compiler calls.
#pragma once

#include <cstdint>

namespace game {

inline constexpr uint32_t kFtolAddress = 0x36fdb8;

// Float-to-integer conversion: pops ST(0) and returns it truncated toward
// zero as a 64-bit integer in EDX:EAX. A NaN or a value outside the 64-bit
// range gives 0x8000000000000000 (the x87's integer indefinite). ECX, the
// control word and the other registers keep their values.
void _ftol();

}  // namespace game
