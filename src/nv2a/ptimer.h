// PTIMER: the GPU's 61-bit time counter (in units of 1/32 clock count, low 5
// bits always 0) and its alarm interrupt. The clock count is
// floor(floor(now_ns * core_clock_hz / 10^9) * denominator / numerator) in
// exact 128-bit arithmetic; a zero core clock or a zero divisor stops it (the
// count is 0, so the time stays at the offset) and no alarm timer is armed.
// All functions run under nv2a_big_lock.
#pragma once

#include <cstdint>

struct NV2ADevice;

namespace ptimer {
inline constexpr uint32_t kIntr = 0x100;
inline constexpr uint32_t kIntrEnable = 0x140;
inline constexpr uint32_t kNumerator = 0x200;
inline constexpr uint32_t kDenominator = 0x210;
inline constexpr uint32_t kTimeLow = 0x400;
inline constexpr uint32_t kTimeHigh = 0x410;
inline constexpr uint32_t kAlarm = 0x420;
inline constexpr uint64_t kTimeMask = 0x1FFFFFFFFFFFFFE0ull;  // bits 5..60
}  // namespace ptimer

// The free-running clock count (before the offset).
uint64_t nv2a_ptimer_clock(NV2ADevice* dev);
// Alarm check: when the alarm time has been reached, sets PTIMER interrupt
// bit 0 and moves the alarm to the next time with the same low 32 bits; with
// update_irq the interrupt level is recomputed. True when it had passed.
bool nv2a_ptimer_alarm_check(NV2ADevice* dev, bool update_irq);
// Arms the alarm timer for the alarm time (or cancels it when the alarm is
// disabled or the clock stands still).
void nv2a_ptimer_rearm(NV2ADevice* dev);

uint64_t nv2a_ptimer_read(NV2ADevice* dev, uint32_t offset, uint32_t size);
void nv2a_ptimer_write(NV2ADevice* dev, uint32_t offset, uint64_t value, uint32_t size);
