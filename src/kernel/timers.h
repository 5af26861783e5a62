// First layer: the timer, DPC, interrupt, IRQL and clock exports. Timers go
// into the kernel timer thread's slots, DPCs into its queue and interrupt
// objects into its vector table (kernel/interrupts.h).
#pragma once

#include <cstdint>

// Guest KTIMER: a dispatcher header with Type 8 (notification) or 9
// (synchronization) and Size 40; its shadow is a host event.
inline constexpr uint32_t kTimerRecordBytes = 40;
inline constexpr uint8_t kNotificationTimerType = 8;

// Sets a timer: DueTime negative is relative (100 ns units), anything else is
// due at once; Period in ms (below 1: once). Writes TRUE to guest eax when the
// timer was already set, else FALSE.
void kernel_set_timer(uint32_t timer, int64_t due_time, int32_t period_ms, uint32_t dpc);

namespace kernel {
// The floating-point state exports save and restore nothing (the second
// layer's table names them as the first layer's own).
void KeSaveFloatingPointState();
void KeRestoreFloatingPointState();
}  // namespace kernel
