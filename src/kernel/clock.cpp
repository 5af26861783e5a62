#include "kernel/clock.h"

#include "platform/time.h"

namespace {

uint64_t tick_base() {
    static const uint64_t base = platform::tick_count_ms();
    return base;
}

// The base is taken while the process starts, not at the first call.
[[maybe_unused]] const uint64_t g_tick_base_at_start = tick_base();

}  // namespace

uint32_t kernel_tick_count() { return static_cast<uint32_t>(platform::tick_count_ms() - tick_base()); }

uint64_t kernel_tick_count64() { return platform::tick_count_ms() - tick_base(); }
