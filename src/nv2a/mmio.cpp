// Until the NV2A model exists nothing serves the register aperture: the
// aperture stays plain memory.
#include "nv2a/mmio.h"

bool nv2a_mmio_enabled() { return false; }
uint32_t nv2a_mmio_read32(uint32_t) { return 0; }
void nv2a_mmio_write32(uint32_t, uint32_t) {}
