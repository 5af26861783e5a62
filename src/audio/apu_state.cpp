#include "audio/apu_state.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "audio/apu_methods.h"
#include "guest/layout_addresses.h"
#include "guest/memory_layout.h"
#include "guest/vcpu.h"
#include "kernel/interrupts.h"
#include "kernel/virtual_memory.h"
#include "platform/time.h"

namespace audio {

namespace {

constexpr uint32_t kApuIrqLine = 5;
constexpr uint32_t kStatusAsserted = 1u << 0;
constexpr uint32_t kStatusFeNotFree = 1u << 4;

std::atomic<MCPXAPUState*> g_state{nullptr};
std::atomic<uint32_t> g_irq_pending{0};
std::atomic<int32_t> g_positional_mode{0};
std::atomic<bool> g_paused{false};
std::once_flag g_pcm_table_once;

platform::Handle default_create_thread(uint32_t (*routine)(void*), void* argument) {
    return guest::vcpu_CreateThread(nullptr, 0, routine, argument, 0, nullptr);
}

constexpr ApuSeams kDefaultSeams = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, default_create_thread};
ApuSeams g_seams = kDefaultSeams;

// The APU thread until the voice processor and outputs exist: it parks (the
// state the start-up handshake waits for) until the stop flag is set.
uint32_t apu_parking_thread(void* argument) {
    auto* s = static_cast<MCPXAPUState*>(argument);
    apu_lock(s);
    while (!std::atomic_ref<uint8_t>(s->stop).load(std::memory_order_acquire)) {
        std::atomic_ref<uint8_t>(s->parked).store(1, std::memory_order_release);
        platform::cv_wake_all(&s->idle);
        guest::vcpu_SleepConditionVariableCS(&s->work, &s->lock, platform::kInfinite);
        std::atomic_ref<uint8_t>(s->parked).store(0, std::memory_order_release);
    }
    apu_unlock(s);
    return 0;
}

std::atomic_ref<uint32_t> cell(MCPXAPUState* s, uint32_t offset) { return std::atomic_ref<uint32_t>(s->regs[offset]); }
uint32_t load(MCPXAPUState* s, uint32_t offset) { return cell(s, offset).load(std::memory_order_relaxed); }

bool parked(MCPXAPUState* s) { return std::atomic_ref<uint8_t>(s->parked).load(std::memory_order_acquire) != 0; }

// Waits, under the lock, until the APU thread has parked.
void wait_parked(MCPXAPUState* s) {
    while (!parked(s)) guest::vcpu_SleepConditionVariableCS(&s->idle, &s->lock, platform::kInfinite);
}

// Start detection: the title enables processing with a front-end mode other
// than the one that keeps the processor halted.
void detect_start(MCPXAPUState* s) {
    const uint32_t sectl = load(s, kApuSectl), fectl = load(s, kApuFectl);
    if ((sectl & 0x18) == 0 || (fectl & 0xE0) == 0x80) return;
    uint8_t halted = 1;
    if (std::atomic_ref<uint8_t>(s->halted).compare_exchange_strong(halted, 0))
        std::printf("[APU] started by the title (SECTL=%08X FECTL=%08X)\n", sectl, fectl);
}

}  // namespace

ApuSeams& apu_seams() { return g_seams; }
void apu_reset_seams() { g_seams = kDefaultSeams; }

MCPXAPUState* apu_current() { return g_state.load(std::memory_order_acquire); }

void apu_lock(MCPXAPUState* s) { guest::vcpu_EnterCriticalSection(&s->lock); }
void apu_unlock(MCPXAPUState* s) { platform::cs_leave(&s->lock); }
void apu_wake(MCPXAPUState* s) { platform::cv_wake_all(&s->work); }

MCPXAPUState* apu_init(uint8_t* ram) {
    auto* s = new (std::nothrow) MCPXAPUState();
    if (!s) {
        std::printf("[APU] Failed to allocate MCPXAPUState\n");
        return nullptr;
    }
    s->ram = ram;
    s->halted = 1;
    const int32_t mode = g_positional_mode.load(std::memory_order_relaxed);
    s->positional_on = mode != 0;
    s->positional_level_only = mode == 2;
    g_state.store(s, std::memory_order_release);

    platform::cs_init(&s->lock);
    apu_lock(s);
    platform::cv_init(&s->work);
    platform::cv_init(&s->idle);

    if (g_seams.dsp_init) g_seams.dsp_init(s);
    if (g_seams.pcm_table_init) std::call_once(g_pcm_table_once, g_seams.pcm_table_init);
    if (g_seams.output_start) g_seams.output_start(s);

    auto routine = g_seams.thread_main ? g_seams.thread_main : apu_parking_thread;
    auto create = g_seams.create_thread ? g_seams.create_thread : default_create_thread;
    s->thread = create(routine, s);
    if (s->thread == platform::kNullHandle) {
        std::printf("[APU] Failed to start the APU thread\n");
        apu_unlock(s);
        g_state.store(nullptr, std::memory_order_release);
        delete s;
        return nullptr;
    }

    s->halted = 1;
    apu_wake(s);
    wait_parked(s);
    apu_unlock(s);

    std::printf("[APU] MCPX APU initialized (standalone)\n");
    std::printf("[APU]   RAM pointer: %p\n", static_cast<void*>(ram));
    std::printf("[APU]   MMIO base: 0xFE800000 (512KB)\n");
    std::printf("[APU]   VP: %d max voices, %d samples/frame\n", 256, 32);
    return s;
}

void apu_shutdown(MCPXAPUState* s) {
    if (!s) return;
    std::printf("[APU] Shutting down MCPX APU...\n");
    apu_lock(s);
    std::atomic_ref<uint8_t>(s->halted).store(1);
    apu_wake(s);
    wait_parked(s);
    std::atomic_ref<uint8_t>(s->stop).store(1, std::memory_order_release);
    apu_wake(s);
    apu_unlock(s);
    guest::vcpu_WaitForSingleObject(s->thread, platform::kInfinite);
    platform::handle_close(s->thread);
    if (g_seams.waveout_stop) g_seams.waveout_stop();
    MCPXAPUState* expected = s;
    g_state.compare_exchange_strong(expected, nullptr);
    delete s;
    std::printf("[APU] Shutdown complete\n");
}

void* apu_boot_start(uint8_t* ram) {
    MCPXAPUState* s = apu_init(ram);
    if (!s && xbox_ApuReleaseTrap())
        std::printf("[APU] no model: registers 0x%08X..0x%08X reopened as plain memory\n", guest::kMcpxBase,
                    guest::kMcpxBase + guest::kApuTrapSize);
    return s;
}

uint32_t apu_reg_read(MCPXAPUState* s, uint32_t offset) {
    if (!s) return 0;
    if (offset >= kApuMethodBase && offset < kApuMethodEnd) return apu_method_read(offset - kApuMethodBase);
    if (offset >= kApuRegisterCells) return 0;
    // 100 ns units of the monotonic clock.
    if (offset == kApuTime) return static_cast<uint32_t>(platform::monotonic_ns() / 100);
    return load(s, offset);
}

void apu_reg_write(MCPXAPUState* s, uint32_t offset, uint32_t value) {
    if (!s) return;
    if (offset >= kApuMethodBase && offset < kApuMethodEnd)
        apu_fe_method(s, offset - kApuMethodBase, value);
    else if (offset < kApuRegisterCells)
        apu_reg_store(s, offset, value);
}

void apu_reg_store(MCPXAPUState* s, uint32_t offset, uint32_t value) {
    if (offset >= kApuRegisterCells) return;
    switch (offset) {
    case kApuIntrStatus:
        // Write one to clear; a status bit still enabled asserts again.
        cell(s, offset).fetch_and(~value);
        apu_update_interrupt(s);
        apu_wake(s);
        return;
    case kApuFectl:
    case kApuSectl:
        cell(s, offset).store(value, std::memory_order_relaxed);
        detect_start(s);
        apu_wake(s);
        return;
    case kApuFeMemData:
        apu_phys_write32(s, load(s, kApuFeMemAddress), value);
        cell(s, offset).store(value, std::memory_order_relaxed);
        return;
    default: cell(s, offset).store(value, std::memory_order_relaxed); return;
    }
}

void apu_update_interrupt(MCPXAPUState* s) {
    std::atomic_ref<uint32_t> status = cell(s, kApuIntrStatus);
    if ((load(s, kApuFectl) & 0xFF) >= 32) status.fetch_or(kStatusFeNotFree);
    const uint32_t enable = load(s, kApuIntrEnable);
    const bool on = (enable & 1) && (enable & status.load() & ~1u);
    if (on)
        status.fetch_or(kStatusAsserted);
    else
        status.fetch_and(~kStatusAsserted);
    g_irq_pending.exchange(on ? 1 : 0);
    if (guest::vcpu_enabled()) kernel_raise_irq(kApuIrqLine, on ? 1 : 0);
}

uint32_t apu_interrupt_pending() { return g_irq_pending.load(); }

uint32_t apu_phys_to_guest(uint32_t physical) {
    const uint32_t b = physical & 0x0FFFFFFF;
    const XboxMemoryLayout& l = xbox_Layout();
    if (l.image_lowest < l.image_highest && b >= l.image_lowest && b < l.image_highest) return b;
    if (xbox_IsPageCommitted(b)) return 0x80000000u + b;
    return physical & 0x03FFFFFF;
}

uint8_t* apu_phys_to_host(MCPXAPUState* s, uint32_t physical, uint32_t n) {
    if (!s || !s->ram) return nullptr;
    const uint32_t g = apu_phys_to_guest(physical);
    if (!xbox_IsMappedRange(g, n)) return nullptr;
    return s->ram + g;
}

bool apu_phys_read32(MCPXAPUState* s, uint32_t physical, uint32_t* value) {
    uint8_t* p = apu_phys_to_host(s, physical, 4);
    *value = 0;
    if (p) std::memcpy(value, p, 4);
    return p != nullptr;
}

bool apu_phys_write32(MCPXAPUState* s, uint32_t physical, uint32_t value) {
    uint8_t* p = apu_phys_to_host(s, physical, 4);
    if (p) std::memcpy(p, &value, 4);
    return p != nullptr;
}

bool apu_set_positional_mode(int32_t mode) {
    g_positional_mode.store(mode, std::memory_order_relaxed);
    if (MCPXAPUState* s = apu_current()) {
        s->positional_on = mode != 0;
        s->positional_level_only = mode == 2;
    }
    return mode == 2;
}

int32_t apu_positional_mode() { return g_positional_mode.load(std::memory_order_relaxed); }

void apu_set_paused(bool paused) {
    g_paused.store(paused, std::memory_order_relaxed);
    if (g_seams.sdl_pause) g_seams.sdl_pause(paused);
}

bool apu_paused() { return g_paused.load(std::memory_order_relaxed); }

}  // namespace audio
