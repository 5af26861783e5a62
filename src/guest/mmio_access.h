// Range-tested 32-bit accesses with register semantics. Translated code treats
// the hardware apertures as plain memory; the few runtime re-translations of
// library routines that must see device registers load and store through these
// instead: the NV2A aperture goes to the GPU model while it serves it, the USB
// controllers' pages to the USB model when it handles the access, and
// everything else to guest memory.
#pragma once

#include <cstdint>

#include "guest/memory.h"

namespace guest {

inline constexpr uint32_t kNv2aApertureFirst = 0xFD000000;
inline constexpr uint32_t kNv2aApertureLast = 0xFDFFFFFF;
inline constexpr uint32_t kUsbRegistersFirst = 0xFED00000;
inline constexpr uint32_t kUsbRegistersLast = 0xFED0FFFF;

// The device models behind the apertures, installed at start-up by their
// subsystems (nv2a_install_seams, app_install_seams). A null entry answers
// "not handled": the access goes to plain memory.
struct MmioDeviceSeams {
    // The NV2A model: whether it serves the aperture now, and its 32-bit
    // register accesses at an offset into the aperture.
    bool (*nv2a_enabled)();
    uint32_t (*nv2a_read)(uint32_t offset);
    void (*nv2a_write)(uint32_t offset, uint32_t value);
    // The USB host controllers: true when the address belongs to a
    // controller's register page (the value read is in *value).
    bool (*usb_read)(uint32_t address, uint32_t* value);
    bool (*usb_write)(uint32_t address, uint32_t value);
};
// Filled before guest code runs; read without locks afterwards.
inline MmioDeviceSeams mmio_device_seams{};

// The installed devices, in the shape the routing below takes. A template
// parameter so the routing can be exercised with stand-in devices.
struct MmioDevices {
    static bool nv2a_enabled() {
        const MmioDeviceSeams& s = mmio_device_seams;
        return s.nv2a_enabled && s.nv2a_read && s.nv2a_write && s.nv2a_enabled();
    }
    static uint32_t nv2a_read(uint32_t offset) { return mmio_device_seams.nv2a_read(offset); }
    static void nv2a_write(uint32_t offset, uint32_t v) { mmio_device_seams.nv2a_write(offset, v); }
    static bool usb_read(uint32_t a, uint32_t* v) {
        return mmio_device_seams.usb_read && mmio_device_seams.usb_read(a, v);
    }
    static bool usb_write(uint32_t a, uint32_t v) {
        return mmio_device_seams.usb_write && mmio_device_seams.usb_write(a, v);
    }
};

template <class Devices>
inline uint32_t mmio_ld32_via(uint32_t a) {
    if (a >= kNv2aApertureFirst && a <= kNv2aApertureLast && Devices::nv2a_enabled())
        return Devices::nv2a_read(a - kNv2aApertureFirst);
    if (a >= kUsbRegistersFirst && a <= kUsbRegistersLast) {
        uint32_t v;
        if (Devices::usb_read(a, &v)) return v;
    }
    return ld32(a);
}

template <class Devices>
inline void mmio_st32_via(uint32_t a, uint32_t v) {
    if (a >= kNv2aApertureFirst && a <= kNv2aApertureLast && Devices::nv2a_enabled()) {
        Devices::nv2a_write(a - kNv2aApertureFirst, v);
        return;
    }
    if (a >= kUsbRegistersFirst && a <= kUsbRegistersLast && Devices::usb_write(a, v)) return;
    st32(a, v);
}

inline uint32_t mmio_ld32(uint32_t a) { return mmio_ld32_via<MmioDevices>(a); }
inline void mmio_st32(uint32_t a, uint32_t v) { mmio_st32_via<MmioDevices>(a, v); }

}  // namespace guest
