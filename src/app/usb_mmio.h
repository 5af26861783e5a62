// Direct register calls into the emulated USB host controllers, for the
// runtime's re-translated library routines that must see register semantics
// (guest/mmio_access.h, installed by app_install_seams).
#pragma once

#include <cstdint>

// 32-bit read of the register at guest address `address`. True when the
// address belongs to a controller's register page (the value is in *value),
// false when the access is not handled (the caller then reads memory).
bool usb_mmio_read(uint32_t address, uint32_t* value);
// 32-bit write; true when handled.
bool usb_mmio_write(uint32_t address, uint32_t value);
