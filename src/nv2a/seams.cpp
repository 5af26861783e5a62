#include "nv2a/seams.h"

#include <cstdio>

#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "guest/mmio_access.h"
#include "guest/watch.h"
#include "kernel/hardware_exports.h"
#include "kernel/host_write.h"
#include "nv2a/device.h"
#include "nv2a/dirty.h"
#include "nv2a/headless.h"
#include "nv2a/register_trap.h"
#include "nv2a/registers.h"

namespace {

// The exit watchdog's lines about the GPU: where the push buffer stands.
void watchdog_report() {
    using guest::ld32;
    if (!xbox_Layout().nv2a) return;
    // Once the GPU model serves the aperture its registers are closed pages:
    // the pusher's own cells hold what the channel and PFIFO registers show.
    if (const NV2ADevice* dev = nv2a_device_ptr.load(std::memory_order_acquire); dev && nv2a_mmio_enabled()) {
        const uint32_t* r = dev->pfifo.regs;
        std::fprintf(stderr, "  NV2A USER  PUT=%08X GET=%08X\n  NV2A PFIFO PUT=%08X GET=%08X REF=%08X SUBR=%08X\n",
                     r[pfifo::kDmaPut], r[pfifo::kDmaGet], r[pfifo::kDmaPut], r[pfifo::kDmaGet], r[pfifo::kReference],
                     r[pfifo::kSubroutine]);
        return;
    }
    std::fprintf(stderr, "  NV2A USER  PUT=%08X GET=%08X\n  NV2A PFIFO PUT=%08X GET=%08X REF=%08X SUBR=%08X\n",
                 ld32(nv2a::kDmaPut), ld32(nv2a::kDmaGet), ld32(nv2a::kPfifoCache1Put), ld32(nv2a::kPfifoCache1Get),
                 ld32(nv2a::kPfifoCache1Ref), ld32(nv2a::kPfifoCache1Subr));
}

}  // namespace

void nv2a_install_seams() {
    MemoryLayoutHooks& hooks = memory_layout_hooks();
    hooks.start_headless = headless_start;
    hooks.stop_headless = headless_stop;
    guest::MmioDeviceSeams& mmio = guest::mmio_device_seams;
    mmio.nv2a_enabled = nv2a_mmio_enabled;
    mmio.nv2a_read = nv2a_mmio_read32;
    mmio.nv2a_write = nv2a_mmio_write32;
    // Host writes into guest buffers open the pages dirty tracking watches
    // (nothing to do until GPU start turns tracking on).
    kernel_set_host_write_hook(nv2a_dirty_before_host_write);
    watchdog_set_device_report(watchdog_report);
    // AvSetDisplayMode tells the frame-buffer monitor where the game scans out.
    kernel_set_framebuffer_recorder(xbox_SetFramebuffer);
}
