#include "audio/apu_trap.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/env.h"
#include "platform/signals.h"

namespace audio {

const platform::X86FormSet kApuTrapForms = platform::X86FormSet::all();

namespace {

constexpr uint32_t kLoggedFailures = 20;
constexpr uint32_t kDefaultTraceLines = 400;

std::atomic<uint32_t> g_failures{0};
uint32_t g_traced = 0;
std::atomic<int64_t> g_trace_limit{-1};  // -1: not read yet

uint32_t trace_limit() {
    int64_t n = g_trace_limit.load(std::memory_order_relaxed);
    if (n < 0) {
        const char* v = platform::env_get("RECOMP_APU_TRACE");
        n = 0;
        if (v) {
            const long x = std::strtol(v, nullptr, 0);
            n = x < 2 ? kDefaultTraceLines : x;
        }
        g_trace_limit.store(n, std::memory_order_relaxed);
    }
    return static_cast<uint32_t>(n);
}

// The register model as the decoder's device: each access is one whole cell.
class ApuDevice final : public platform::X86Device {
public:
    explicit ApuDevice(MCPXAPUState* s) : s_(s) {}
    uint64_t read(uint64_t offset, unsigned) override { return apu_reg_read(s_, static_cast<uint32_t>(offset)); }
    void write(uint64_t offset, uint64_t value, unsigned) override {
        apu_reg_write(s_, static_cast<uint32_t>(offset), static_cast<uint32_t>(value));
    }

private:
    MCPXAPUState* s_;
};

}  // namespace

uint32_t apu_modrm_length(uint8_t modrm) {
    const uint8_t bytes[2] = {modrm, 0};
    return static_cast<uint32_t>(platform::x86_modrm_length(bytes));
}

uint32_t apu_mmio_access(MCPXAPUState* s, void* context, void*, uint32_t guest_address, bool write) {
    const uint32_t offset = guest_address - kApuGuestBase;
    bool done = false;
    if (s) {
        ApuDevice device(s);
        done = platform::x86_emulate_trap(context, kApuTrapForms, offset, device) == platform::X86Status::Ok;
    }
    if (g_traced < trace_limit()) {
        ++g_traced;
        std::printf("  [APUMMIO] %s 0x%05X = %08X%s\n", write ? "write" : "read ", offset, apu_reg_read(s, offset),
                    done ? "" : "  (decode failed)");
    }
    if (done) return 1;
    if (g_failures.fetch_add(1, std::memory_order_relaxed) < kLoggedFailures) {
        const uintptr_t ip = platform::ctx_ip(context);
        const auto* code = reinterpret_cast<const uint8_t*>(ip);
        const size_t n = platform::x86_readable_bytes(ip);
        uint8_t b[6] = {};
        for (size_t i = 0; i < 6 && i < n; ++i) b[i] = code[i];
        std::fprintf(stderr, "[APU] MMIO decode fail at RIP=%p offset=0x%X: %02X %02X %02X %02X %02X %02X\n",
                     reinterpret_cast<void*>(ip), offset, b[0], b[1], b[2], b[3], b[4], b[5]);
        std::fflush(stderr);
    }
    return 0;
}

bool apu_trap_access(void* context, void* host_address, uint32_t guest_address, bool write) {
    MCPXAPUState* s = apu_current();
    if (!s || guest_address - kApuGuestBase >= kApuApertureSize) return false;
    return (apu_mmio_access(s, context, host_address, guest_address, write) & 0xFF) == 1;
}

uint32_t apu_decode_failures() { return g_failures.load(std::memory_order_relaxed); }

void apu_trap_reset_counters() {
    g_failures.store(0, std::memory_order_relaxed);
    g_traced = 0;
    g_trace_limit.store(-1, std::memory_order_relaxed);
}

}  // namespace audio
