#include "nv2a/register_trap.h"

#include <atomic>
#include <cstdio>

#include "guest/machine.h"
#include "guest/memory_layout.h"
#include "guest/vcpu.h"
#include "nv2a/device.h"
#include "nv2a/vblank.h"
#include "platform/env.h"
#include "platform/signals.h"
#include "platform/x86_decode.h"

namespace {

std::atomic<uint8_t*> g_aperture{nullptr};
int g_handler = 0;

// Polling state of the calling thread. The first read of a thread is never a
// repeat.
thread_local uint32_t t_last_offset = 0xFFFFFFFFu;
thread_local uint32_t t_repeat = 0;

std::atomic<int32_t> g_trace_budget{-1};  // -1: NV2A_MMIO_TRACE not read yet
std::atomic<uint64_t> g_naps{0};
platform::X86FormLog g_undecoded;

// Traces one access while the budget lasts.
void trace(const char* what, uint32_t offset, unsigned size, uint64_t value) {
    int32_t budget = g_trace_budget.load(std::memory_order_relaxed);
    if (budget < 0) {
        budget = static_cast<int32_t>(platform::env_number("NV2A_MMIO_TRACE", 0, 0, INT32_MAX));
        int32_t expected = -1;
        if (!g_trace_budget.compare_exchange_strong(expected, budget)) budget = expected;
    }
    while (budget > 0) {
        if (g_trace_budget.compare_exchange_weak(budget, budget - 1)) {
            std::fprintf(stderr, "  [NV2A] %s +0x%06X/%u = 0x%08llX\n", what, offset, size,
                         static_cast<unsigned long long>(value));
            return;
        }
    }
}

// The polling rule for a guest thread's read.
void poll_rule(uint32_t offset) {
    if (!guest::vcpu_current()) return;
    guest::vcpu_host_call_done();
    if (offset == t_last_offset) {
        if (++t_repeat >= kNv2aPollRepeatsBeforeNap) {
            guest::vcpu_release();
            guest::recomp_usleep(kNv2aPollNapMicroseconds);
            guest::vcpu_reacquire();
            g_naps.fetch_add(1, std::memory_order_relaxed);
            nv2a_pace_nap(kNv2aPollNapMicroseconds);
        } else {
            guest::vcpu_yield();
        }
    } else {
        t_repeat = 0;
        if (offset == kNv2aDmaGetOffset) guest::vcpu_yield();
    }
    t_last_offset = offset;
}

// The register model as the emulator's device. The registers are 32-bit
// words; our compiler narrows word accesses of translated code (a bit test of
// a register word becomes a one-byte test at offset + 1, an OR of a low bit a
// one-byte OR), so a narrower or unaligned access is served as byte lanes of
// the aligned words it covers: a read takes each word once and picks its
// bytes, a write of part of a word reads the word, merges and writes it
// whole. An access running past the aperture's end (an 8-byte move at its
// last word) reads 0 and writes nothing there.
class RegisterDevice final : public platform::X86Device {
public:
    uint64_t read(uint64_t offset, unsigned size) override {
        if (offset + size > kNv2aApertureSize) return 0;
        const uint32_t at = static_cast<uint32_t>(offset);
        if (size == 4 && (at & 3) == 0) return nv2a_mmio_read(at, 4);
        uint64_t value = 0;
        for (uint32_t word = at & ~3u; word < at + size; word += 4) {
            const uint64_t w = nv2a_mmio_read(word, 4);
            for (uint32_t b = 0; b < 4; ++b) {
                const uint32_t byte = word + b;
                if (byte >= at && byte < at + size) value |= ((w >> (8 * b)) & 0xFF) << (8 * (byte - at));
            }
        }
        return value;
    }
    void write(uint64_t offset, uint64_t value, unsigned size) override {
        if (offset + size > kNv2aApertureSize) return;
        const uint32_t at = static_cast<uint32_t>(offset);
        if (size == 4 && (at & 3) == 0) {
            nv2a_mmio_write(at, value, 4);
            return;
        }
        for (uint32_t word = at & ~3u; word < at + size; word += 4) {
            const bool whole = word >= at && word + 4 <= at + size;
            uint64_t w = whole ? 0 : nv2a_reg_read(word, 4);
            for (uint32_t b = 0; b < 4; ++b) {
                const uint32_t byte = word + b;
                if (byte < at || byte >= at + size) continue;
                w = (w & ~(0xFFull << (8 * b))) | (((value >> (8 * (byte - at))) & 0xFF) << (8 * b));
            }
            nv2a_mmio_write(word, w & 0xFFFFFFFF, 4);
        }
    }
};

bool close_registers(uint8_t* aperture, platform::Protect protect) {
    return xbox_ProtectPages(aperture, kNv2aPraminOffset, protect) &&
           xbox_ProtectPages(aperture + kNv2aPraminOffset + kNv2aPraminSize,
                             kNv2aApertureSize - kNv2aPraminOffset - kNv2aPraminSize, protect);
}

}  // namespace

bool nv2a_mmio_enabled() { return g_aperture.load(std::memory_order_acquire) != nullptr; }
uint8_t* nv2a_aperture() { return g_aperture.load(std::memory_order_acquire); }

uint64_t nv2a_mmio_read(uint32_t offset, unsigned size) {
    const uint64_t value = nv2a_reg_read(offset, size);
    poll_rule(offset);
    trace("read ", offset, size, value);
    return value;
}

uint32_t nv2a_mmio_read32(uint32_t offset) { return static_cast<uint32_t>(nv2a_mmio_read(offset, 4)); }

void nv2a_mmio_write(uint32_t offset, uint64_t value, unsigned size) {
    trace("write", offset, size, value);
    nv2a_reg_write(offset, value, size);
}

void nv2a_mmio_write32(uint32_t offset, uint32_t value) { nv2a_mmio_write(offset, value, 4); }

bool nv2a_register_trap_install(uint8_t* aperture) {
    if (!aperture || g_aperture.load()) return false;
    platform::trap_install();
    g_aperture.store(aperture, std::memory_order_release);
    g_handler = platform::trap_add_handler(nv2a_register_trap, platform::kTrapOrderDevice);
    if (g_handler <= 0 || !close_registers(aperture, platform::Protect::None)) {
        std::fprintf(stderr, "[NV2A] cannot trap the register aperture\n");
        close_registers(aperture, platform::Protect::ReadWrite);
        if (g_handler > 0) platform::trap_remove_handler(g_handler);
        g_handler = 0;
        g_aperture.store(nullptr, std::memory_order_release);
        return false;
    }
    return true;
}

void nv2a_register_trap_remove() {
    uint8_t* aperture = g_aperture.load();
    if (!aperture) return;
    close_registers(aperture, platform::Protect::ReadWrite);
    if (g_handler > 0) platform::trap_remove_handler(g_handler);
    g_handler = 0;
    g_aperture.store(nullptr, std::memory_order_release);
}

platform::TrapResult nv2a_register_trap(platform::TrapInfo& info) {
    guest::vcpu_unwind_redirect(info);
    const uint8_t* aperture = g_aperture.load(std::memory_order_acquire);
    if (!aperture || info.kind != platform::TrapKind::AccessViolation) return platform::TrapResult::Pass;
    const uintptr_t a = info.fault_address, b = reinterpret_cast<uintptr_t>(aperture);
    if (a < b || a - b >= kNv2aApertureSize) return platform::TrapResult::Pass;
    const auto offset = static_cast<uint32_t>(a - b);

    RegisterDevice device;
    if (platform::x86_emulate_trap(info.context, kNv2aTrapForms, offset, device) == platform::X86Status::Ok)
        return platform::TrapResult::Continue;

    // Not a form of the table: report it once, then leave the fault to the
    // crash report.
    const uintptr_t ip = platform::ctx_ip(info.context);
    const auto* code = reinterpret_cast<const uint8_t*>(ip);
    const size_t n = platform::x86_readable_bytes(ip);
    if (g_undecoded.first(code, n)) {
        char bytes[6 * 3 + 1] = {};
        int len = 0;
        for (size_t i = 0; i < 6 && i < n; ++i)
            len += std::snprintf(bytes + len, sizeof bytes - len, i ? " %02X" : "%02X", code[i]);
        std::fprintf(stderr, "[NV2A] undecoded register access at +0x%06X: %s\n", offset, bytes);
    }
    return platform::TrapResult::Pass;
}

uint64_t nv2a_mmio_nap_count() { return g_naps.load(std::memory_order_relaxed); }
uint32_t nv2a_undecoded_count() { return g_undecoded.count(); }
