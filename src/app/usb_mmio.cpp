// Until the emulated USB host controllers exist no register page is served:
// every access is reported not handled and stays plain memory.
#include "app/usb_mmio.h"

bool usb_mmio_read(uint32_t, uint32_t*) { return false; }
bool usb_mmio_write(uint32_t, uint32_t) { return false; }
