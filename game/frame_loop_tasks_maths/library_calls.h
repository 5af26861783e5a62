// Calls into the development kit's libraries compiled into the game, whose
// routines are stdcall and reached by dispatched calls.
#pragma once

#include <cstdint>

#include "guest/translated.h"

namespace game::frame_loop_tasks_maths {

// A dispatched call of a stdcall routine with argument_bytes of stack
// arguments pushed: esp ends where the routine's `ret n` leaves it, also when
// the target resolves to nothing (a routine not translated yet answers 0 and
// would leave its arguments on the stack).
inline void call_stdcall(guest::GuestContext& c, uint32_t target, uint32_t ret_addr, uint32_t argument_bytes) {
    const uint32_t after = c.esp + argument_bytes;
    guest::call_dispatch(c, target, ret_addr);
    c.esp = after;
}

}  // namespace game::frame_loop_tasks_maths
