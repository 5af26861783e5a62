// Host clocks and precise sleeps.
#pragma once

#include <cstdint>

namespace platform {

// Monotonic time.
uint64_t monotonic_ns();
uint64_t monotonic_us();
// Milliseconds of the monotonic clock (the tick count).
uint64_t tick_count_ms();

// Performance counter: the monotonic clock reported at 10 MHz.
inline constexpr uint64_t kPerfFrequency = 10'000'000;
uint64_t perf_counter();
inline uint64_t perf_frequency() { return kPerfFrequency; }

// System time in 100 ns units since 1601-01-01 (UTC).
uint64_t system_time_1601();

// Precise sleeps. The first call on a thread sets its timer slack to 1 ns.
void sleep_us(uint64_t us);
void sleep_ms(uint64_t ms);
// Gives up the rest of the time slice.
void yield_thread();

}  // namespace platform
