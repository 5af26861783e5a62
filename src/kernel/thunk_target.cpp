// The least of the kernel bridge that the guest core needs until the bridge
// itself exists: it knows where the import table is and serves no ordinal yet,
// so every dispatched call to a kernel import is reported unresolved.
#include "kernel/thunk_target.h"

namespace {
uint32_t g_thunk_address = 0;
uint32_t g_thunk_count = 0;
}  // namespace

guest::GuestFn kernel_thunk_target(uint32_t address) {
    (void)address;
    return nullptr;
}

void kernel_set_thunk_table(uint32_t address, uint32_t count) {
    g_thunk_address = address;
    g_thunk_count = count;
}
