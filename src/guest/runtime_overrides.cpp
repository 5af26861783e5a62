// The program's guest function table: the game libraries' registered tables,
// then the runtime's replacements of guest functions. An override is nothing
// but a table entry that points at host code; listing it after the game's own
// entry for the same address makes it win.
#include <vector>

#include "guest/dispatch.h"
#include "guest/fiber_switch.h"

namespace guest {

namespace {

const GuestFunctionEntry kRuntimeOverrides[] = {
    {kSwitchToFiberAddress, 0, SwitchToFiber},
};

}  // namespace

void guest_table_install_program() {
    std::vector<GuestFunctionEntry> all(guest_registered_data(), guest_registered_data() + guest_registered_count());
    all.insert(all.end(), std::begin(kRuntimeOverrides), std::end(kRuntimeOverrides));
    guest_table_install(all.data(), all.size());
}

}  // namespace guest
