// The register blocks of the aperture and their handlers. Every handler runs
// under nv2a_big_lock (taken by the access path); those that touch PFIFO or
// PGRAPH state take the PFIFO and/or PGRAPH lock too, PFIFO first.
#include <cstdio>

#include "nv2a/device.h"
#include "nv2a/ptimer.h"
#include "nv2a/vblank.h"

namespace {

using Lock = std::lock_guard<std::mutex>;

uint64_t read_zero(NV2ADevice*, uint32_t, uint32_t) { return 0; }
void write_ignored(NV2ADevice*, uint32_t, uint64_t, uint32_t) {}

// --- PMC ---

uint64_t pmc_read(NV2ADevice* dev, uint32_t offset, uint32_t) {
    switch (offset) {
        case 0x000: return nv2a::kChipId;
        case 0x100: return dev->pmc_intr;
        case 0x140: return dev->pmc_intr_en;
        default: return 0;
    }
}

void pmc_write(NV2ADevice* dev, uint32_t offset, uint64_t value, uint32_t) {
    switch (offset) {
        case 0x100:
            dev->pmc_intr &= ~uint32_t(value);
            nv2a_update_irq(dev);
            break;
        case 0x140:
            dev->pmc_intr_en = uint32_t(value);
            nv2a_update_irq(dev);
            break;
        default: break;
    }
}

// --- PBUS ---

uint64_t pbus_read(NV2ADevice* dev, uint32_t offset, uint32_t) {
    switch (offset) {
        case 0x800: return dev->pci_id;
        case 0x804: return dev->pci_command;
        case 0x808: return dev->pci_class;
        default: return 0;
    }
}

void pbus_write(NV2ADevice* dev, uint32_t offset, uint64_t value, uint32_t) {
    if (offset == 0x804) dev->pci_command = uint32_t(value);
}

// --- PFIFO ---

uint64_t pfifo_read(NV2ADevice* dev, uint32_t offset, uint32_t) {
    Lock fifo(dev->pfifo.lock);
    switch (offset) {
        case 0x100: return dev->pfifo_intr;
        case 0x140: return dev->pfifo_intr_en;
        case 0x400: return pfifo::kCacheEmpty;
        default: return dev->pfifo.regs[offset];
    }
}

void pfifo_write(NV2ADevice* dev, uint32_t offset, uint64_t value64, uint32_t) {
    const uint32_t value = uint32_t(value64);
    Lock fifo(dev->pfifo.lock);
    switch (offset) {
        case 0x100:
            dev->pfifo_intr &= ~value;
            nv2a_update_irq(dev);
            break;
        case 0x140:
            dev->pfifo_intr_en = value;
            nv2a_update_irq(dev);
            break;
        case 0x400: dev->pfifo.regs[offset] = value; break;
        default: {
            Lock graph(dev->kelvin.pgraph_lock);
            dev->pfifo.regs[offset] = value;
            break;
        }
    }
    nv2a_pfifo_kick(dev);
}

// --- PVIDEO ---

uint64_t pvideo_read(NV2ADevice* dev, uint32_t offset, uint32_t) {
    return offset == 0x704 ? 0 : dev->pvideo_regs[offset];
}

void pvideo_write(NV2ADevice* dev, uint32_t offset, uint64_t value, uint32_t) {
    if (offset == 0x704) {
        if (value & 1) dev->pvideo_regs[0x700] = 0;
        return;
    }
    dev->pvideo_regs[offset] = uint32_t(value);
}

// --- PFB ---

uint64_t pfb_read(NV2ADevice* dev, uint32_t offset, uint32_t) {
    switch (offset) {
        case 0x410: return 0;
        case 0x20C: return uint32_t(dev->ram.size);
        default: return dev->pfb_regs[offset];
    }
}

void pfb_write(NV2ADevice* dev, uint32_t offset, uint64_t value, uint32_t) { dev->pfb_regs[offset] = uint32_t(value); }

// --- PGRAPH ---

uint64_t pgraph_read(NV2ADevice* dev, uint32_t offset, uint32_t) {
    KelvinContext& k = dev->kelvin;
    Lock graph(k.pgraph_lock);
    switch (offset) {
        case pgraph::kIntr: return k.pgraph_intr;
        case pgraph::kIntrEnable: return k.pgraph_intr_en;
        case pgraph::kRdiData: {
            const uint32_t index = k.pgraph_regs[pgraph::kRdiIndex];
            const uint32_t v = kelvin_rdi_read(&k, (index >> 16) & 0x1FF, (index >> 2) & 0x7FF);
            kelvin_set_reg(&k, pgraph::kRdiIndex, (index & ~0x1FFCu) | ((index + 4) & 0x1FFC));
            return v;
        }
        default: return k.pgraph_regs[offset];
    }
}

void pgraph_write(NV2ADevice* dev, uint32_t offset, uint64_t value64, uint32_t) {
    const uint32_t value = uint32_t(value64);
    KelvinContext& k = dev->kelvin;
    Lock fifo(dev->pfifo.lock);
    Lock graph(k.pgraph_lock);
    switch (offset) {
        case pgraph::kIntr:
            // Acknowledging the software-method or context-switch interrupt
            // releases the pusher's stall; the line follows at the next update.
            k.pgraph_intr &= ~value;
            if (!(k.pgraph_intr & pgraph::kIntrSoftwareMethod) && k.waiting_for_nop) {
                k.waiting_for_nop = 0;
                nv2a_pace_nop_mark(0);
            }
            if (!(k.pgraph_intr & pgraph::kIntrContextSwitch)) k.waiting_for_context_switch = 0;
            nv2a_pfifo_kick(dev);
            break;
        case pgraph::kIntrEnable: k.pgraph_intr_en = value; break;
        case pgraph::kIncrementFlip:
            if (value & 2) {
                const uint32_t flip = k.pgraph_regs[pgraph::kFlipBuffers];
                uint32_t modulo = (flip >> 28) & 7;
                // A modulo of 0 (never set) counts as 8 buffers rather than a
                // division by zero.
                if (modulo == 0) modulo = 8;
                const uint32_t read = (((flip >> 24) & 7) + 1) % modulo;
                kelvin_set_reg(&k, pgraph::kFlipBuffers, (flip & ~(7u << 24)) | (read << 24));
                nv2a_profile_flip_done();
                nv2a_pace_release();
                nv2a_pfifo_kick(dev);
            }
            break;
        case pgraph::kRdiData: {
            const uint32_t index = k.pgraph_regs[pgraph::kRdiIndex];
            kelvin_rdi_write(&k, (index >> 16) & 0x1FF, (index >> 2) & 0x7FF, value);
            kelvin_set_reg(&k, pgraph::kRdiIndex, (index & ~0x1FFCu) | ((index + 4) & 0x1FFC));
            break;
        }
        case pgraph::kChannelContextTrigger:
            if (value & 1) {
                const uint32_t instance = (k.pgraph_regs[pgraph::kChannelContextPointer] & 0xFFFF) * 16;
                uint32_t word = 0;
                if (dev->ramin) __builtin_memcpy(&word, dev->ramin + instance, 4);
                kelvin_set_reg(&k, pgraph::kChannelContext, word);
            }
            break;
        default:
            kelvin_set_reg(&k, offset, value);
            if (offset == pgraph::kFifoAccess) nv2a_pfifo_kick(dev);
            break;
    }
}

// --- PCRTC ---

uint64_t pcrtc_read(NV2ADevice* dev, uint32_t offset, uint32_t) {
    switch (offset) {
        case 0x100: return dev->pcrtc_intr;
        case 0x140: return dev->pcrtc_intr_en;
        case 0x800: return dev->pcrtc_start;
        case 0x808: return dev->pcrtc_raster++;
        default: return 0;
    }
}

void pcrtc_write(NV2ADevice* dev, uint32_t offset, uint64_t value, uint32_t) {
    switch (offset) {
        case 0x100:
            dev->pcrtc_intr &= ~uint32_t(value);
            nv2a_update_irq(dev);
            break;
        case 0x140:
            dev->pcrtc_intr_en = uint32_t(value);
            nv2a_update_irq(dev);
            break;
        case 0x800:
            dev->pcrtc_start = value & 0x07FFFFFF;
            dev->pcrtc_start_writes.fetch_add(1);
            break;
        default: break;
    }
}

// --- PRAMDAC ---

uint32_t* ramdac_fp_word(NV2ADevice* dev, uint32_t reg) {
    static constexpr uint32_t kRegs[7] = {0x800, 0x808, 0x810, 0x818, 0x820, 0x828, 0x838};
    for (int i = 0; i < 7; ++i)
        if (kRegs[i] == reg) return &dev->ramdac_fp[i];
    return nullptr;
}

uint64_t pramdac_read(NV2ADevice* dev, uint32_t offset, uint32_t size) {
    const uint32_t reg = offset & ~3u;
    uint32_t v = 0;
    switch (reg) {
        case 0x500: v = dev->nvpll_coeff; break;
        case 0x504: v = dev->mpll_coeff; break;
        case 0x508: v = dev->vpll_coeff; break;
        case 0x514: v = nv2a::kPllsLocked; break;
        case 0x600: v = dev->ramdac_general; break;
        default:
            if (uint32_t* fp = ramdac_fp_word(dev, reg)) v = *fp;
            break;
    }
    const int shift = int(32 - 8 * size - 8 * (offset % 4)) & 63;
    return uint64_t(v) >> shift;
}

void pramdac_write(NV2ADevice* dev, uint32_t offset, uint64_t value64, uint32_t) {
    const uint32_t reg = offset & ~3u;
    const uint32_t value = uint32_t(value64);
    switch (reg) {
        case 0x500: {
            dev->nvpll_coeff = value;
            const uint32_t m = value & 0xFF, n = (value >> 8) & 0xFF, p = (value >> 16) & 7;
            dev->core_clock_hz = m ? ((16666666u * n) >> p) / m : 0;
            break;
        }
        case 0x504: dev->mpll_coeff = value; break;
        case 0x508: dev->vpll_coeff = value; break;
        case 0x600: dev->ramdac_general = value; break;
        default:
            if (uint32_t* fp = ramdac_fp_word(dev, reg)) *fp = value;
            break;
    }
}

// --- VGA (PRMVIO and PRMCIO) ---

uint64_t vga_read(NV2ADevice* dev, uint32_t port, uint32_t) {
    VgaState& v = dev->vga;
    switch (port) {
        case 0x3B4:
        case 0x3D4: return v.crtc_index;
        case 0x3B5:
        case 0x3D5: return v.crtc[v.crtc_index];
        case 0x3BA:
        case 0x3DA:
            // Reading input status 1 resets the attribute flip-flop and
            // toggles vertical retrace and display enable.
            v.attribute_flip_flop = 0;
            v.input_status1 ^= 9;
            return v.input_status1;
        case 0x3C0: return v.attribute_flip_flop == 0 ? v.attribute_index : 0;
        case 0x3C1: {
            const uint32_t i = v.attribute_index & 0x1F;
            return i <= 0x14 ? v.attribute[i] : 0;
        }
        case 0x3C2: return v.input_status0;
        case 0x3C4: return v.sequencer_index;
        case 0x3C5: return v.sequencer[v.sequencer_index];
        case 0x3CC: return v.misc_output;
        case 0x3CE: return v.graphics_index;
        case 0x3CF: return v.graphics[v.graphics_index];
        default: return 0xFF;
    }
}

void vga_write_port(NV2ADevice* dev, uint32_t port, uint8_t value, bool cio) {
    VgaState& v = dev->vga;
    switch (port) {
        case 0x3B4:
        case 0x3D4: v.crtc_index = value; break;
        case 0x3B5:
        case 0x3D5: v.crtc[v.crtc_index] = value; break;
        case 0x3C0:
            if (v.attribute_flip_flop == 0) {
                if (cio) value |= 0x20;
                v.attribute_index = value & 0x3F;
                v.attribute_flip_flop = 1;
            } else {
                const uint32_t i = v.attribute_index & 0x1F;
                if (i <= 0x14) v.attribute[i] = value;
                v.attribute_flip_flop = 0;
            }
            break;
        case 0x3C2: v.misc_output = value; break;
        case 0x3C4: v.sequencer_index = value; break;
        case 0x3C5: v.sequencer[v.sequencer_index] = value; break;
        case 0x3CE: v.graphics_index = value; break;
        case 0x3CF: v.graphics[v.graphics_index] = value; break;
        default: break;
    }
}

void prmvio_write(NV2ADevice* dev, uint32_t port, uint64_t value, uint32_t) {
    vga_write_port(dev, port, uint8_t(value), false);
}

void prmcio_write(NV2ADevice* dev, uint32_t port, uint64_t value, uint32_t) {
    vga_write_port(dev, port, uint8_t(value), true);
}

// --- Palette (PRMDIO) ---

uint64_t palette_read(NV2ADevice* dev, uint32_t offset, uint32_t) {
    return offset == 0x3C8 ? dev->palette_index / 3 : 0;
}

void palette_write(NV2ADevice* dev, uint32_t offset, uint64_t value, uint32_t) {
    if (offset == 0x3C8) {
        dev->palette_index = uint16_t(uint8_t(value) * 3);
    } else if (offset == 0x3C9) {
        dev->palette[dev->palette_index % 768] = uint8_t(value);
        dev->palette_index = uint16_t(dev->palette_index + 1);
    }
}

// --- USER (channel registers) ---

// The PFIFO cell a USER register stands for, when the access reaches the
// active DMA channel; 0 otherwise. Called with the PFIFO lock held.
uint32_t user_cell(const NV2ADevice* dev, uint32_t offset) {
    const uint32_t channel = offset >> 16;
    const uint32_t reg = offset & 0xFFFF;
    if (channel != (dev->pfifo.regs[pfifo::kChannelId] & 0x1F)) return 0;
    if (!((dev->pfifo.regs[pfifo::kChannelMode] >> channel) & 1)) return 0;
    switch (reg) {
        case 0x40: return pfifo::kDmaPut;
        case 0x44: return pfifo::kDmaGet;
        case 0x48: return pfifo::kReference;
        default: return 0;
    }
}

uint64_t user_read(NV2ADevice* dev, uint32_t offset, uint32_t size) {
    // The hook sees the aperture offset (0x800044 is channel 0's DMA get).
    if (Nv2aGuestWaitHook hook = nv2a_guest_wait_hook.load(std::memory_order_relaxed))
        hook(dev, nv2a::kUserOffset + offset, size);
    Lock fifo(dev->pfifo.lock);
    const uint32_t cell = user_cell(dev, offset);
    return cell ? dev->pfifo.regs[cell] : 0;
}

void user_write(NV2ADevice* dev, uint32_t offset, uint64_t value, uint32_t) {
    Lock fifo(dev->pfifo.lock);
    const uint32_t cell = user_cell(dev, offset);
    if (!cell) return;
    if (cell == pfifo::kDmaPut) {
        dev->pfifo.regs[cell] = uint32_t(value);
    } else {
        Lock graph(dev->kelvin.pgraph_lock);
        dev->pfifo.regs[cell] = uint32_t(value);
    }
    nv2a_pfifo_kick(dev);
}

}  // namespace

const Nv2aBlock nv2a_block_table[kNv2aBlockCount] = {
    {"PMC", 0x000000, 0x1000, pmc_read, pmc_write},
    {"PBUS", 0x001000, 0x1000, pbus_read, pbus_write},
    {"PFIFO", 0x002000, 0x2000, pfifo_read, pfifo_write},
    {"", 0, 0, nullptr, nullptr},
    {"PRMA", 0x007000, 0x1000, read_zero, write_ignored},
    {"PVIDEO", 0x008000, 0x1000, pvideo_read, pvideo_write},
    {"PTIMER", 0x009000, 0x1000, nv2a_ptimer_read, nv2a_ptimer_write},
    {"PCOUNTER", 0x00A000, 0x1000, read_zero, write_ignored},
    {"PVPE", 0x00B000, 0x1000, read_zero, write_ignored},
    {"PTV", 0x00D000, 0x1000, read_zero, write_ignored},
    {"PRMFB", 0x0A0000, 0x20000, read_zero, write_ignored},
    {"PRMVIO", 0x0C0000, 0x1000, vga_read, prmvio_write},
    {"PFB", 0x100000, 0x1000, pfb_read, pfb_write},
    {"PSTRAPS", 0x101000, 0x1000, read_zero, write_ignored},
    {"PGRAPH", 0x400000, 0x2000, pgraph_read, pgraph_write},
    {"PCRTC", 0x600000, 0x1000, pcrtc_read, pcrtc_write},
    {"PRMCIO", 0x601000, 0x1000, vga_read, prmcio_write},
    {"PRAMDAC", 0x680000, 0x1000, pramdac_read, pramdac_write},
    {"PRMDIO", 0x681000, 0x1000, palette_read, palette_write},
    {"", 0, 0, nullptr, nullptr},
    {"USER", 0x800000, 0x800000, user_read, user_write},
};
