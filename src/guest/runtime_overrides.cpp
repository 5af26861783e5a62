// The guest core's replacements of guest functions. An override is a row of
// the program's table that points at host code in place of the translation.
#include "guest/dispatch.h"
#include "guest/fiber_switch.h"

namespace guest {

void guest_register_overrides(GuestTable& table) {
    table.add_override({kSwitchToFiberAddress, SwitchToFiber, "SwitchToFiber", nullptr});
}

}  // namespace guest
