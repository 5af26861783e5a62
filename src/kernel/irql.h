// Interrupt request level (IRQL) of each thread that runs guest code.
//
// Every thread keeps its own level (0 passive at start). The level is mirrored
// into the guest processor block at fs_base + 0x24, where guest code reads it,
// whenever the thread has a mapped TIB. Process-wide counters say how many
// threads are at dispatch level (2) or above and how many passive/raised
// crossings there have been; device threads ask kernel_irql_raised before they
// deliver an interrupt. Eight holder slots remember which threads are raised
// and from where, for hang reports.
//
// The counters and slots are changed with atomic operations only, so threads
// outside the virtual CPU may call kernel_raise_irql / kernel_lower_irql.
#pragma once

#include <cstdint>

// The guest processor block's IRQL byte, relative to the TIB (fs_base).
inline constexpr uint32_t kPcrIrqlOffset = 0x24;
inline constexpr uint8_t kDispatchLevel = 2;
inline constexpr uint8_t kDeviceIrql = 16;  // the level ISRs run at
inline constexpr int kIrqlHolderSlots = 8;

// The calling thread's level.
uint8_t kernel_current_irql();

// Sets the caller's level without checks and returns the old one (no change
// when equal). The DPC and ISR paths and device threads use these.
uint8_t kernel_raise_irql(uint8_t level);
void kernel_lower_irql(uint8_t level);

// The bodies of the KfRaiseIrql, KfLowerIrql and KeRaiseIrqlToDpcLevel
// exports: as above, but a raise that lowers or a lower that raises is logged
// (and still done).
uint8_t kernel_KfRaiseIrql(uint8_t level);
void kernel_KfLowerIrql(uint8_t level);
uint8_t kernel_RaiseIrqlToDpcLevel();

// The bookkeeping of every change: a crossing between below 2 and 2 or above
// moves the raised count and the transition count and claims or frees the
// thread's holder slot. caller is the host code address that asked.
void kernel_track_irql(uint8_t old_level, uint8_t new_level, const void* caller);

// Whether any thread is at raised level (a full-barrier read), how many are,
// and the crossings so far.
bool kernel_irql_raised();
int32_t kernel_irql_raised_count();
int32_t kernel_irql_transitions();

// Prints the raised count, the transitions and one line per holder slot in use
// on standard error.
void kernel_report_irql_holders();

// Counters, holder slots and the log budgets back to zero, the calling
// thread's level to 0, RECOMP_IRQL_TRACE read again. For tests.
void kernel_irql_reset_for_tests();
