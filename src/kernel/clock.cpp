#include "kernel/clock.h"

#include "platform/time.h"

uint32_t kernel_tick_count() {
    static const uint64_t base = platform::tick_count_ms();
    return static_cast<uint32_t>(platform::tick_count_ms() - base);
}
