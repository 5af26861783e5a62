// Direct register calls into the emulated USB host controllers, for the
// runtime's re-translated library routines that must see register semantics.
#pragma once

#include <cstdint>

// 32-bit read of the register at guest address `address`. 1 when the address
// belongs to a controller's register page (the value is in *value), 0 when
// the access is not handled (the caller then reads memory).
int usb_mmio_read(uint32_t address, uint32_t* value);
// 32-bit write; 1 when handled, 0 otherwise.
int usb_mmio_write(uint32_t address, uint32_t value);
