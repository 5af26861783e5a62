// The kernel bridge's entry for dispatched calls to synthetic kernel-import
// addresses (0xFE000000 + 4 x slot).
#pragma once

#include <cstdint>

#include "guest/context.h"

// The host function that serves a synthetic kernel-import address, or null.
guest::GuestFn kernel_thunk_target(uint32_t address);

// Registers the kernel import table found in the executable (guest address of
// the thunk words, number of entries).
void kernel_set_thunk_table(uint32_t address, uint32_t count);
