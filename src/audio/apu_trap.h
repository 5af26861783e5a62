// The emulated audio processor's side of a trapped register access.
#pragma once

#include <cstdint>

// Emulates a host access that faulted in the audio processor's register window
// (guest 0xFE800000, 512 KiB). True when handled; the caller then continues
// execution.
bool apu_trap_access(void* context, void* host_address, uint32_t guest_address, bool write);
