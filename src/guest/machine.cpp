// Time-stamp counter, ports and busy-wait back-off.
#include "guest/machine.h"

#include <atomic>
#include <cstdio>

#include "guest/vcpu.h"
#include "platform/env.h"
#include "platform/time.h"

namespace guest {

thread_local uint32_t recomp_spin_counter = 0;

namespace {

constexpr uint64_t kSpinContinueUs = 300;
constexpr uint64_t kSpinYieldUs = 2001;
constexpr uint32_t kSpinSleepUs = 50;

struct ClockBase {
    uint64_t frequency;
    uint64_t base;
};

const ClockBase& clock_base() {
    static const ClockBase b = [] {
        uint64_t f = platform::perf_frequency();
        return ClockBase{f ? f : 1, platform::perf_counter()};
    }();
    return b;
}

// One bit per port and direction: reported once. A race may at worst report a
// port twice; fetch_or makes even that impossible.
std::atomic<uint64_t> g_reported_in[65536 / 64];
std::atomic<uint64_t> g_reported_out[65536 / 64];
std::atomic<uint32_t> g_toggle_80c0{0};

bool first_report(std::atomic<uint64_t>* bits, uint16_t port) {
    uint64_t mask = uint64_t{1} << (port & 63);
    return (bits[port >> 6].fetch_or(mask, std::memory_order_relaxed) & mask) == 0;
}

thread_local SpinState t_spin;

}  // namespace

uint64_t tsc_from_counter(uint64_t delta, uint64_t frequency) {
    if (frequency == 0) frequency = 1;
    return (delta / frequency) * kTscFrequency + ((delta % frequency) * kTscFrequency) / frequency;
}

uint32_t pm_timer_from_tsc(uint64_t ticks) {
    uint64_t v = (ticks / kTscFrequency) * kPmTimerFrequency + ((ticks % kTscFrequency) * kPmTimerFrequency) / kTscFrequency;
    return static_cast<uint32_t>(v & 0xFFFFFF);
}

uint64_t recomp_rdtsc() {
    const ClockBase& b = clock_base();
    return tsc_from_counter(platform::perf_counter() - b.base, b.frequency);
}

uint32_t recomp_port_in(uint16_t port, int size) {
    if (port == kPmTimerPort) return pm_timer_from_tsc(recomp_rdtsc());
    if (port == kToggle80C0Port)
        return (g_toggle_80c0.fetch_add(1, std::memory_order_relaxed) & 1) == 0 ? 0x20 : 0;
    if (first_report(g_reported_in, port)) {
        std::fprintf(stderr, "[PORT] in%d 0x%04X (unmodelled, reads 0)\n", size * 8, port);
    }
    return 0;
}

void recomp_port_out(uint16_t port, uint32_t value, int size) {
    if (first_report(g_reported_out, port)) {
        std::fprintf(stderr, "[PORT] out%d 0x%04X = 0x%X (ignored)\n", size * 8, port, value);
    }
}

SpinAction spin_backoff_step(SpinState& s, uint32_t loop_address, uint64_t now_us) {
    bool continues = s.seen && loop_address == s.address && now_us >= s.last_us && now_us - s.last_us <= kSpinContinueUs;
    if (!continues) {
        s.address = loop_address;
        s.start_us = now_us;
    }
    s.last_us = now_us;
    s.seen = true;
    return now_us - s.start_us < kSpinYieldUs ? SpinAction::Yield : SpinAction::Sleep;
}

void recomp_spin_backoff(uint32_t loop_address) {
    static const bool off = [] {
        const char* v = platform::env_get("RECOMP_SPIN");
        return v && v[0] == '0';
    }();
    if (off) return;
    if (spin_backoff_step(t_spin, loop_address, platform::monotonic_us()) == SpinAction::Yield) {
        vcpu_yield();
    } else {
        vcpu_release();
        recomp_usleep(kSpinSleepUs);
        vcpu_reacquire();
    }
}

void recomp_usleep(uint32_t us) { platform::sleep_us(us); }

}  // namespace guest
