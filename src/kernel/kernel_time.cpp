#include "kernel/kernel_time.h"

#include "kernel/clock.h"
#include "platform/time.h"

namespace {

struct SystemTimeBase {
    uint64_t frequency;
    uint64_t wall_1601;
    uint64_t counter;
};

const SystemTimeBase& system_time_base() {
    static const SystemTimeBase base = [] {
        uint64_t f = platform::perf_frequency();
        return SystemTimeBase{f ? f : 1, platform::system_time_1601(), platform::perf_counter()};
    }();
    return base;
}

}  // namespace

uint64_t kernel_qpc_counter() {
    const uint64_t now = platform::perf_counter();
    static const uint64_t base = now - 1;  // the first call answers 1
    return now - base;
}

uint64_t kernel_qpc_frequency() { return platform::perf_frequency(); }

uint64_t kernel_system_time(uint64_t* out) {
    const SystemTimeBase& b = system_time_base();
    const uint64_t elapsed = platform::perf_counter() - b.counter;
    const uint64_t t =
        b.wall_1601 + (elapsed / b.frequency) * 10'000'000 + ((elapsed % b.frequency) * 10'000'000) / b.frequency;
    if (out) *out = t;
    return t;
}

uint64_t kernel_interrupt_time() { return kernel_tick_count64() * 10'000; }

void kernel_stall_us(uint32_t microseconds) {
    if (microseconds == 0) return;
    const uint64_t f = platform::perf_frequency();
    const uint64_t start = platform::perf_counter();
    const uint64_t span = static_cast<uint64_t>(microseconds) * f / 1'000'000;
    while (platform::perf_counter() - start < span) __builtin_ia32_pause();
}
