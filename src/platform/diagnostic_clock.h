// Clocks for diagnostics: the local time of day that log records carry, and a
// cheap monotonic tick count for report intervals that a hot path checks on
// every call (coarse: it advances in steps of a few milliseconds at most).
#pragma once

#include <cstdint>

namespace platform {

struct TimeOfDay {
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// Now, in the host's local time zone.
TimeOfDay local_time_of_day();

// Milliseconds of the monotonic clock, read at the kernel's tick resolution.
uint64_t coarse_tick_count_ms();

}  // namespace platform
