// The NV2A model's register aperture as the guest core sees it.
#pragma once

#include <cstdint>

// 1 while the NV2A model serves the register aperture, else 0.
int nv2a_mmio_enabled();
// 32-bit register read/write at an offset into the aperture (0..0xFFFFFF).
uint32_t nv2a_mmio_read32(uint32_t offset);
void nv2a_mmio_write32(uint32_t offset, uint32_t value);
