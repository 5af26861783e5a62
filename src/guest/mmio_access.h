// Range-tested 32-bit accesses with register semantics. Translated code treats
// the hardware apertures as plain memory; the few runtime re-translations of
// library routines that must see device registers load and store through these
// instead: the NV2A aperture goes to the GPU model while it serves it, the USB
// controllers' pages to the USB model when it handles the access, and
// everything else to guest memory.
#pragma once

#include <cstdint>

#include "app/usb_mmio.h"
#include "guest/memory.h"
#include "nv2a/mmio.h"

namespace guest {

inline constexpr uint32_t kNv2aApertureFirst = 0xFD000000;
inline constexpr uint32_t kNv2aApertureLast = 0xFDFFFFFF;
inline constexpr uint32_t kUsbRegistersFirst = 0xFED00000;
inline constexpr uint32_t kUsbRegistersLast = 0xFED0FFFF;

// The devices behind the apertures. A template parameter so the routing can be
// exercised with stand-in devices.
struct MmioDevices {
    static bool nv2a_enabled() { return nv2a_mmio_enabled() != 0; }
    static uint32_t nv2a_read(uint32_t offset) { return nv2a_mmio_read32(offset); }
    static void nv2a_write(uint32_t offset, uint32_t v) { nv2a_mmio_write32(offset, v); }
    static bool usb_read(uint32_t a, uint32_t* v) { return usb_mmio_read(a, v) != 0; }
    static bool usb_write(uint32_t a, uint32_t v) { return usb_mmio_write(a, v) != 0; }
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
