// Kernel interrupts, the DPC queue, the kernel timer slots and the kernel timer
// thread that serves all three.
//
// One host thread, started by the first raised interrupt line or the first set
// timer, runs guest code under the virtual CPU at priority 64 on a service
// stack and a TIB of its own. Each pass of its loop calls the ISR of every
// raised line (at most 4 times a line), optionally simulates the GPU's vertical
// blank (RECOMP_VBLANK), drains the DPC queue in order and fires the due timer
// slots. The timer lock and the DPC lock are never held together, and neither
// is held while guest code runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sync.h"

inline constexpr uint32_t kInterruptLines = 32;
inline constexpr uint32_t kDpcQueueEntries = 64;  // a ring: 63 usable
inline constexpr uint32_t kInitialTimerSlots = 32;
inline constexpr uint32_t kMaxIsrCallsPerPass = 4;
inline constexpr int32_t kTimerThreadPriority = 64;

// Guest KDPC fields.
inline constexpr uint32_t kDpcType = 0;            // 16-bit, 19
inline constexpr uint32_t kDpcInserted = 2;        // 8-bit
inline constexpr uint32_t kDpcDeferredRoutine = 12;
inline constexpr uint32_t kDpcDeferredContext = 16;
inline constexpr uint32_t kDpcSystemArgument1 = 20;
inline constexpr uint32_t kDpcSystemArgument2 = 24;
inline constexpr uint32_t kDpcRecordBytes = 32;
inline constexpr uint16_t kDpcObjectType = 19;
// Guest KINTERRUPT fields.
inline constexpr uint32_t kInterruptServiceRoutine = 0;
inline constexpr uint32_t kInterruptServiceContext = 4;
inline constexpr uint32_t kInterruptVector = 8;
inline constexpr uint32_t kInterruptRecordBytes = 44;

// --- Interrupt lines and vectors ---

// Raises (raise non-zero) or lowers a line; lines 32 and above are ignored. A
// raise counts, starts the timer thread when needed and wakes it. Any thread
// may call it.
void kernel_raise_irq(uint32_t line, int32_t raise);
// The raised lines, bit n = line n.
uint32_t kernel_irq_lines();
// The guest KINTERRUPT connected to a vector, 0 for none or vector >= 32.
uint32_t kernel_interrupt_object(uint32_t vector);
// Connects a KINTERRUPT to a vector below 32 (a release store); false for
// others.
bool kernel_connect_interrupt(uint32_t vector, uint32_t interrupt);
// Calls the ISR connected to a vector at IRQL 16: -1 when there is no object,
// no routine or the routine does not resolve, else bit 0 of its eax (1 claimed).
int32_t kernel_call_isr(uint32_t vector);

// --- DPCs ---

// Queues a DPC (the body of KeInsertQueueDpc): false for 0, for one already
// queued, and when the ring is full (with a line).
bool kernel_queue_dpc(uint32_t dpc, uint32_t argument1, uint32_t argument2);
// Voids the queued entries of a DPC (the body of KeRemoveQueueDpc): true when
// it was queued.
bool kernel_dequeue_dpc(uint32_t dpc);
// Runs a DPC's routine at IRQL 2 with (dpc, context, argument1, argument2).
void kernel_run_dpc(uint32_t dpc, uint32_t argument1, uint32_t argument2);

// --- Timer slots ---

// Stores a timer in the slot that holds it or in the first free one; true when
// it was already set. Starts the timer thread. due_ms is a host tick count.
// When every slot is busy the table grows (with one line the first time).
bool kernel_store_timer(uint32_t timer, uint32_t dpc, uint64_t due_ms, int32_t period_ms);
// Frees every slot that holds the timer (when the thread runs): true if any.
bool kernel_forget_timer(uint32_t timer);
// Slots in use and slots in the table.
uint32_t kernel_timer_slots_used();
uint32_t kernel_timer_slot_capacity();

// --- The thread ---

void kernel_start_timer_thread();
bool kernel_timer_thread_started();
// Completed passes of the thread's loop (each pass delivers interrupts, drains
// the DPC queue and fires due timers once).
uint64_t kernel_timer_thread_passes();

// --- Counters and reports ---

struct KernelIrqCounters {
    int64_t lines_raised;
    int64_t isr_calls;
    int64_t isr_claims;
    int64_t dpcs_run;
};
KernelIrqCounters kernel_irq_counters();
// The hang report's line; device_pointer_address is the guest address of the
// graphics device pointer (0 for none). Returns the length written.
size_t kernel_format_irq_status(char* buffer, size_t size, uint32_t device_pointer_address);

// Signals the host event behind a guest event handle (the audio mixer's buffer
// notifications): handle-table handles of slots 1..16383 only; any other value
// is not a handle this kernel gave out and is ignored. 1 when an event was set.
int32_t kernel_set_event_handle(uint32_t guest_handle);

// Stops the timer thread (waiting for it), releases its stack and TIB, and
// empties the lines, vectors, DPC queue and timer slots, so a test can tear its
// guest memory down. Counters and switches (RECOMP_VBLANK, RECOMP_DPC_TRACE)
// start again. Not while guest code may still queue work.
void kernel_interrupts_reset_for_tests();
