#include "app/seams.h"

#include "app/usb_ohci.h"
#include "guest/mmio_access.h"

void app_install_seams() {
    guest::mmio_device_seams.usb_read = usb_mmio_read;
    guest::mmio_device_seams.usb_write = usb_mmio_write;
}
