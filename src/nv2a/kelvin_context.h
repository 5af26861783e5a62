// The graphics engine's 3D state inside the device record: the PGRAPH lock,
// the PGRAPH register file with one change bit per 32-bit register, the
// interrupt words, the stall flags the pusher reads, the transform constants
// that the register-data interface (RDI) reaches, the hand-shakes through
// which other threads ask the renderer for work, and the active renderer.
//
// Only the members the register model, the pusher and the renderer registry
// use are here; the method handlers add theirs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct NV2ADevice;
struct RendererOps;

namespace pgraph {
inline constexpr uint32_t kRegisterBytes = 0x2000;      // register A lives in cell A
inline constexpr uint32_t kDirtyWords = kRegisterBytes / 4 / 32;

inline constexpr uint32_t kIntr = 0x100;
inline constexpr uint32_t kIntrEnable = 0x140;
inline constexpr uint32_t kChannelContext = 0x148;      // bits 24..28: current channel
inline constexpr uint32_t kTrappedAddress = 0x704;
inline constexpr uint32_t kFlipBuffers = 0x710;         // 20..22 write, 24..26 read, 28..30 modulo
inline constexpr uint32_t kFifoAccess = 0x720;          // bit 0: FIFO access on
inline constexpr uint32_t kRdiIndex = 0x750;            // 16..24 select, 2..12 word address (bytes)
inline constexpr uint32_t kRdiData = 0x754;
inline constexpr uint32_t kChannelContextPointer = 0x784;
inline constexpr uint32_t kChannelContextTrigger = 0x788;
inline constexpr uint32_t kIncrementFlip = 0x71C;       // bit 1: advance the read buffer

inline constexpr uint32_t kIntrContextSwitch = 1u << 12;
inline constexpr uint32_t kIntrSoftwareMethod = 1u << 20;

// Selects of the register-data interface that reach the transform constants.
inline constexpr uint32_t kRdiSelectConstants = 0xCC;
inline constexpr uint32_t kRdiSelectConstantsAlt = 0x17;
inline constexpr uint32_t kConstantSlots = 192;
}  // namespace pgraph

// A request served by the renderer on the pusher thread: the requester clears
// `done` under `lock`, then raises the request; the renderer clears the
// request, sets `done` under `lock` and broadcasts `cond`.
struct Nv2aHandshake {
    std::atomic<uint8_t> requested{0};
    std::mutex lock;
    std::condition_variable cond;
    uint8_t done = 0;  // under `lock`
};

struct KelvinContext {
    std::mutex pgraph_lock;  // held while methods run; taken after the PFIFO lock
    std::mutex render_lock;
    uint32_t pgraph_intr = 0;
    uint32_t pgraph_intr_en = 0;
    uint32_t flip_count = 0;
    // Instance address (in PRAMIN) of the DMA object the reports are written to.
    uint64_t dma_report = 0;

    // Transform constants as raw 32-bit words (192 slots of x, y, z, w), with
    // one change flag per slot.
    uint32_t constants[pgraph::kConstantSlots][4] = {};
    uint8_t constants_dirty[pgraph::kConstantSlots] = {};

    uint32_t pgraph_regs[pgraph::kRegisterBytes] = {};
    // Bit A/4 of the set (word A/128, bit (A/4) mod 32) is set when register A
    // changed; renderers test and clear it.
    uint32_t pgraph_dirty[pgraph::kDirtyWords] = {};

    // Stall flags read by the pusher (under the PGRAPH lock).
    uint8_t waiting_for_nop = 0;
    uint8_t waiting_for_flip = 0;
    uint8_t waiting_for_context_switch = 0;

    // Raised by the vertical-blank thread under the PFIFO lock: update the display.
    Nv2aHandshake display_update;
    // Raised by a render-options change: perform a full sync.
    Nv2aHandshake sync;

    const RendererOps* renderer = nullptr;  // the active renderer
    void* vk_renderer = nullptr;            // the Vulkan renderer's state, when it runs
    NV2ADevice* device = nullptr;           // the record this context lives in
};

// Stores a register; a changed value sets the register's change bit, an
// unchanged one leaves it alone. Register addresses are byte addresses
// below 0x2000 (larger ones are ignored).
void kelvin_set_reg(KelvinContext* kelvin, uint32_t reg, uint32_t value);
bool kelvin_reg_dirty(const KelvinContext* kelvin, uint32_t reg);
// Zeroes the whole change bitmap (the renderer has taken over the changes).
void pgraph_dirty_clear(KelvinContext* kelvin);

// The register-data interface into the transform constants. `address` counts
// 32-bit words, four per slot, and word 0 of a slot is its w component (word 3
// its x). Selects other than 0xCC and 0x17 read 0 (with a line) and ignore
// writes; addresses past the 192 slots read 0 and ignore writes. A write that
// changes a word marks its slot.
uint32_t kelvin_rdi_read(KelvinContext* kelvin, uint32_t select, uint32_t address);
void kelvin_rdi_write(KelvinContext* kelvin, uint32_t select, uint32_t address, uint32_t value);

// The frame profile: the PGRAPH write that advances the flip read buffer
// notes the completed flip; the flips per second are measured over windows of
// at least 250 ms.
void nv2a_profile_flip_done();
void nv2a_profile_flip_done_at(int64_t now_us);  // with the time given (tests)
struct Nv2aFlipProfile {
    int64_t last_flip_us;
    uint32_t flips_per_second;
    int64_t window_start_us;
    uint64_t window_flips;
};
Nv2aFlipProfile nv2a_profile_flips();
void nv2a_profile_reset();
