// The NV2A model's register aperture as the guest core's register-semantics
// accesses see it (guest/mmio_access.h, installed by nv2a_install_seams).
#pragma once

#include <cstdint>

// True while the NV2A model serves the register aperture.
bool nv2a_mmio_enabled();
// 32-bit register read/write at an offset into the aperture (0..0xFFFFFF).
uint32_t nv2a_mmio_read32(uint32_t offset);
void nv2a_mmio_write32(uint32_t offset, uint32_t value);
