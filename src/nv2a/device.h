// The NV2A device record and its register blocks: the console's graphics
// processor as the game's code sees it through the 16 MB register aperture at
// guest 0xFD000000. An aperture offset maps to a block (PMC, PBUS, PFIFO,
// PVIDEO, PTIMER, PFB, PGRAPH, PCRTC, PRAMDAC, the VGA ports, the palette and
// the channel registers); PRAMIN (offsets 0x700000..0x7FFFFF) is plain memory.
// Interrupt status words are folded into PMC and drive one interrupt level
// (the kernel's line 3, installed by GPU start). PTIMER runs from the host's
// monotonic clock in exact 128-bit arithmetic; the clock is injectable so
// tests can drive it.
//
// Locks: `nv2a_big_lock` serialises every register access, timer callback and
// vertical-blank interrupt update. Inside it the PFIFO lock (`pfifo.lock`) is
// taken before the PGRAPH lock (`kelvin.pgraph_lock`) whenever both are needed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "nv2a/kelvin_context.h"
#include "nv2a/pusher.h"

namespace nv2a {
inline constexpr uint32_t kApertureSize = 0x1000000;
inline constexpr uint32_t kPraminOffset = 0x700000;
inline constexpr uint32_t kPraminSize = 0x100000;
inline constexpr uint32_t kUserOffset = 0x800000;
inline constexpr uint64_t kRamSize = 0x8000000;  // 128 MB as the GPU sees it

inline constexpr uint32_t kChipId = 0x02A000A3;
inline constexpr uint32_t kPciId = 0x02A010DE;
inline constexpr uint32_t kPciClass = 0x030000A1;
inline constexpr uint32_t kNvpllStart = 0x00011C01;
inline constexpr uint64_t kCoreClockStart = 233333324;  // ((16666666 * 28) >> 1) / 1
inline constexpr uint32_t kVpllStart = 0x0003C20D;
inline constexpr uint32_t kPllsLocked = 0xE8000000;
}  // namespace nv2a

// A host timer of the device timer list: the timer thread runs callback
// (argument) under `nv2a_big_lock` once the monotonic clock passes the
// deadline.
using DeviceTimerCallback = void (*)(void* argument);
struct DeviceTimer {
    DeviceTimerCallback callback = nullptr;
    void* argument = nullptr;
    std::atomic<int64_t> deadline_ns{-1};  // monotonic ns; -1 = not armed
    DeviceTimer* next = nullptr;
    bool linked = false;
};
// Sets callback and argument and disarms the timer; links it into the list
// (the first call starts the timer thread).
void nv2a_timer_init(DeviceTimer* timer, DeviceTimerCallback callback, void* argument);
// Arms at a monotonic deadline (negative counts as 0) and wakes the thread.
void nv2a_timer_mod(DeviceTimer* timer, int64_t deadline_ns);
void nv2a_timer_del(DeviceTimer* timer);
bool nv2a_timer_pending(const DeviceTimer* timer);
// Unlinks a timer, waiting for a callback of it that is running (a device
// record that goes away). Not under nv2a_big_lock: that callback may wait for it.
void nv2a_timer_unlink(DeviceTimer* timer);

// Legacy VGA registers behind PRMCIO and PRMVIO.
struct VgaState {
    uint8_t sequencer_index = 0;
    uint8_t sequencer[256] = {};
    uint8_t graphics_index = 0;
    uint8_t graphics[256] = {};
    uint8_t attribute_index = 0;
    uint8_t attribute[21] = {};
    uint32_t attribute_flip_flop = 0;  // 0: the next 0x3C0 write is an index
    uint8_t crtc_index = 0;
    uint8_t crtc[256] = {};
    uint8_t misc_output = 0;
    uint8_t input_status0 = 0;
    uint8_t input_status1 = 0;
};

struct Nv2aRamRegion {
    uint8_t* host = nullptr;
    uint64_t size = 0;
};

// Monotonic nanoseconds; the device's time source.
using Nv2aClock = uint64_t (*)();
// The interrupt level callback (GPU start: kernel line 3).
using Nv2aIrqCallback = void (*)(int32_t level);

struct NV2ADevice {
    uint32_t pci_id = 0;
    uint32_t pci_command = 0;
    uint32_t pci_class = 0;
    std::atomic<uint8_t> exit_requested{0};  // the pusher loop ends when it is 1
    VgaState vga;
    uint32_t display_width = 0, display_height = 0, display_pitch = 0;
    // Scan-out geometry for the presenters: {pitch, start / 4, 0}, {width, height}.
    void (*vga_get_offsets)(const NV2ADevice* dev, uint32_t* pitch, uint32_t* start_words, uint32_t* zero) = nullptr;
    void (*vga_get_resolution)(const NV2ADevice* dev, uint32_t* width, uint32_t* height) = nullptr;
    Nv2aRamRegion ram;                  // guest RAM as the GPU sees it (128 MB)
    uint8_t* ram_base = nullptr;        // host address of guest 0x80000000
    uint8_t* ramin_base = nullptr;      // PRAMIN: aperture offset 0x700000
    uint64_t ramin_size = 0;
    uint8_t* ramin = nullptr;           // same as ramin_base
    uint32_t pmc_intr = 0, pmc_intr_en = 0;
    uint32_t pfifo_intr = 0, pfifo_intr_en = 0;
    PfifoPusher pfifo;                  // the PFIFO cells, lock, wake-ups, kick and halt
    uint32_t pvideo_regs[0x1000] = {};
    uint32_t ptimer_intr = 0, ptimer_intr_en = 0;
    uint32_t ptimer_numerator = 1;
    uint32_t ptimer_denominator = 1;
    uint64_t ptimer_alarm = 0;          // PTIMER time units (61 bits, low 5 bits 0)
    int64_t ptimer_offset = 0;          // added to the free-running clock count
    DeviceTimer ptimer_alarm_timer;
    uint32_t pfb_regs[0x1000] = {};
    KelvinContext kelvin;
    uint32_t pcrtc_intr = 0, pcrtc_intr_en = 0;
    uint64_t pcrtc_start = 0;           // scan-out start (27 bits)
    uint32_t pcrtc_raster = 0;          // each 0x808 read returns it and adds 1; vblank zeroes it
    std::atomic<uint32_t> pcrtc_start_writes{0};  // flip counter read by the vertical blank
    uint32_t nvpll_coeff = 0;
    uint64_t core_clock_hz = 0;
    uint32_t mpll_coeff = 0, vpll_coeff = 0;
    uint32_t ramdac_general = 0;
    uint32_t ramdac_fp[7] = {};
    uint16_t palette_index = 0;         // write position in bytes (index * 3)
    uint8_t palette[768] = {};

    Nv2aIrqCallback irq = nullptr;      // null: the level goes nowhere
    Nv2aClock clock = nullptr;          // null: the host's monotonic clock
};

// What a device start fills in (see nv2a_device_reset).
struct Nv2aDeviceSetup {
    uint8_t* ram = nullptr;       // host address of guest 0x80000000
    uint64_t ram_size = nv2a::kRamSize;
    uint8_t* ramin = nullptr;     // host address of aperture offset 0x700000 (1 MB)
    Nv2aIrqCallback irq = nullptr;
    Nv2aClock clock = nullptr;
};

// The one device of the run, zero at start and never freed; the pointer is set
// by PGRAPH start-up (null before).
extern NV2ADevice nv2a_device;
extern std::atomic<NV2ADevice*> nv2a_device_ptr;
extern std::mutex nv2a_big_lock;

// Puts a device into its start state: identification, memory pointers, the
// 640 x 480 (pitch 2560) display, PLLs and core clock, VGA defaults, cleared
// PFIFO / PVIDEO / PGRAPH cells (PFIFO 0x1214 = 0x10), all interrupt words 0,
// PTIMER reset (alarm timer cancelled), the grey palette, the stall flags and
// hand-shakes cleared and the change bitmap clear. Does not start threads or
// link the PTIMER alarm timer (nv2a_ptimer_start does).
void nv2a_device_reset(NV2ADevice* dev, const Nv2aDeviceSetup& setup);
// Links the PTIMER alarm timer into the device timer list.
void nv2a_ptimer_start(NV2ADevice* dev);

// Register access through the aperture (offset 0..0xFFFFFF, size 1, 2 or 4):
// PRAMIN directly, every other offset through its block's handler under
// `nv2a_big_lock`, inside a virtual-CPU host-call bracket. Unmapped offsets
// read 0 and drop writes. The first pair works on `nv2a_device`.
uint64_t nv2a_reg_read(uint32_t offset, uint32_t size);
void nv2a_reg_write(uint32_t offset, uint64_t value, uint32_t size);
uint64_t nv2a_device_read(NV2ADevice* dev, uint32_t offset, uint32_t size);
void nv2a_device_write(NV2ADevice* dev, uint32_t offset, uint64_t value, uint32_t size);

// One row of the block table: the first row with offset <= a < offset + size
// serves aperture offset a, with a - offset as the block offset.
using Nv2aBlockRead = uint64_t (*)(NV2ADevice* dev, uint32_t offset, uint32_t size);
using Nv2aBlockWrite = void (*)(NV2ADevice* dev, uint32_t offset, uint64_t value, uint32_t size);
struct Nv2aBlock {
    const char* name;
    uint32_t offset;
    uint32_t size;
    Nv2aBlockRead read;
    Nv2aBlockWrite write;
};
inline constexpr int kNv2aBlockCount = 21;
extern const Nv2aBlock nv2a_block_table[kNv2aBlockCount];
// The row serving an aperture offset, or null (PRAMIN and gaps).
const Nv2aBlock* nv2a_find_block(uint32_t offset);

// Recomputes PMC's summary bits (8 PFIFO, 12 PGRAPH, 20 PTIMER, 24 PCRTC) and
// drives the interrupt level: 0 when pmc_intr is 0, else pmc_intr_en != 0.
void nv2a_update_irq(NV2ADevice* dev);
// Sets the pusher's kick flag and wakes it (the caller holds the PFIFO lock).
void nv2a_pfifo_kick(NV2ADevice* dev);
// Takes / releases `nv2a_big_lock` and marks the calling thread as holding it.
void nv2a_lock_device();
void nv2a_unlock_device();
// True while the calling thread holds `nv2a_big_lock` through this model.
bool nv2a_in_device_lock();

// The kernel's display-mode call: scan-out geometry, CRTC 0x28 (2 for 16-bit,
// 3 for 32-bit pixels) and the scan-out start, on `nv2a_device`.
void nv2a_set_display_mode(uint32_t mode, uint32_t format, uint32_t pitch, uint32_t scanout);
void nv2a_set_display_mode_on(NV2ADevice* dev, uint32_t mode, uint32_t format, uint32_t pitch, uint32_t scanout);

// PTIMER time now: ((clock count + offset) << 5) in 61 bits.
uint64_t nv2a_ptimer_time(NV2ADevice* dev);
// The alarm timer's callback (the timer thread calls it under nv2a_big_lock).
void nv2a_ptimer_alarm_fired(void* device);
