// The program's guest function table: every game subsystem's functions and the
// runtime's overrides, joined at boot.
#include <vector>

#include "guest/dispatch.h"

namespace guest {

void guest_table_install_program() {
    std::vector<GuestFunctionEntry> all;
    // Each game subsystem appends its table here as it is written.
    guest_table_install(all.data(), all.size());
}

}  // namespace guest
