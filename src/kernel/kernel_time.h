// The kernel's clocks: performance counter, system time, interrupt time and
// busy stalls. The millisecond tick count is in kernel/clock.h.
#pragma once

#include <cstdint>

// The host performance counter minus its value at the first call, plus 1: the
// first call answers 1.
uint64_t kernel_qpc_counter();
// The host counter's frequency (the host's, not the console's).
uint64_t kernel_qpc_frequency();

// System time in 100 ns units since 1601-01-01 (UTC): one wall-clock reading
// at the first call, advanced by the performance counter since (so later
// changes of the host clock are not seen). Written to *out when non-null;
// also returned.
uint64_t kernel_system_time(uint64_t* out);

// 100 ns units since process start, at millisecond resolution.
uint64_t kernel_interrupt_time();

// Spins on the performance counter for microseconds (0 returns at once). The
// caller keeps the virtual CPU.
void kernel_stall_us(uint32_t microseconds);
