// Host layer of the kernel: events, semaphores, mutants and waits on host
// objects, and the layer's own timers and DPCs.
//
// Arguments are host handles (the first layer translates guest handles) and
// host pointers into guest memory that the first layer has checked. Every wait
// goes through the virtual CPU's blocking wrappers, so a blocked guest thread
// lets another one run. Results are NT statuses.
#pragma once

#include <cstdint>

#include "kernel/xbox_records.h"
#include "platform/sync.h"

// A kernel time-out (signed 100 ns units: negative relative, positive an
// absolute system time since 1601, zero do not wait) in host milliseconds;
// null is infinite (0xFFFFFFFF). Relative times round down, but at least 1 ms.
uint32_t xbox_TimeoutToMilliseconds(const int64_t* timeout);

// Event type 0 is a notification (manual reset) event, 1 synchronization.
uint32_t xbox_NtCreateEvent(platform::Handle* handle, const XboxObjectAttributes* attributes, uint32_t event_type,
                            uint8_t initial_state);
// previous_state (optional) receives 0.
uint32_t xbox_NtSetEvent(platform::Handle event, int32_t* previous_state);
uint32_t xbox_NtClearEvent(platform::Handle event);

uint32_t xbox_NtCreateSemaphore(platform::Handle* handle, const XboxObjectAttributes* attributes,
                                int32_t initial_count, int32_t maximum_count);
uint32_t xbox_NtReleaseSemaphore(platform::Handle semaphore, int32_t release_count, int32_t* previous_count);

uint32_t xbox_NtCreateMutant(platform::Handle* handle, const XboxObjectAttributes* attributes, uint8_t initial_owner);
// previous_count (optional) receives 0. A caller that does not own the mutant
// gets 0xC0000046.
uint32_t xbox_NtReleaseMutant(platform::Handle mutant, int32_t* previous_count);

// Waits: 0 (object 0) .. count - 1, 0x80 + i abandoned, 0x102 time-out, 0x101
// when an alertable wait ran user APCs, 0xC0000001 for anything else (an
// unknown handle among them).
uint32_t xbox_NtWaitForSingleObject(platform::Handle handle, uint8_t alertable, const int64_t* timeout);
uint32_t xbox_NtWaitForSingleObjectEx(platform::Handle handle, uint32_t wait_mode, uint8_t alertable,
                                      const int64_t* timeout);
uint32_t xbox_KeWaitForSingleObject(platform::Handle object, uint32_t wait_reason, uint32_t wait_mode,
                                    uint8_t alertable, const int64_t* timeout);
// Wait type 0 waits for all, 1 for any. count 1..64.
uint32_t xbox_NtWaitForMultipleObjectsEx(uint32_t count, const platform::Handle* handles, uint32_t wait_type,
                                         uint8_t alertable, const int64_t* timeout);
uint32_t xbox_KeWaitForMultipleObjects(uint32_t count, const platform::Handle* handles, uint32_t wait_type,
                                       uint32_t wait_reason, uint32_t wait_mode, uint8_t alertable,
                                       const int64_t* timeout);

// A host wait result (platform::kWait...) as an NT status, for count objects.
uint32_t xbox_WaitResultToStatus(uint32_t result, uint32_t count);

// ---------------------------------------------------------------------------
// The layer's own timers and DPCs. The game's timers and DPCs run on the
// first layer's timer thread; of these only xbox_KeCancelTimer is called at run
// time, the others are reached through the layer's ordinal table only.

// A DPC of this layer: routine(dpc, context, argument1, argument2) runs on the
// layer's timer thread.
struct XboxDpc;
using XboxDpcRoutine = void (*)(XboxDpc* dpc, void* context, void* argument1, void* argument2);
struct XboxDpc {
    XboxDpcRoutine routine;  // 0
    void* context;           // 8
    void* argument1;         // 16
    void* argument2;         // 24
};
static_assert(sizeof(XboxDpc) == 32, "XboxDpc layout");

// A timer of this layer (32 bytes).
struct XboxTimer {
    uint64_t queue_timer;     // 0: the timer-queue entry, 0 when none
    platform::Handle event;   // 8: signalled at expiry
    XboxDpc* dpc;             // 16
    uint8_t inserted;         // 24
    uint8_t pad[3];
    int32_t period_ms;        // 28
};
static_assert(sizeof(XboxTimer) == 32, "XboxTimer layout");

// The inserted flag before the call; stops the timer (waiting for an expiry
// in progress to finish). Null gives 0.
uint8_t xbox_KeCancelTimer(XboxTimer* timer);

uint32_t xbox_KeSetEvent(platform::Handle event, int32_t increment, uint8_t wait);
void xbox_KeInitializeTimerEx(XboxTimer* timer, uint32_t timer_type);
// The inserted flag before the call.
uint8_t xbox_KeSetTimerEx(XboxTimer* timer, int64_t due_time, int32_t period_ms, XboxDpc* dpc);
uint8_t xbox_KeSetTimer(XboxTimer* timer, int64_t due_time, XboxDpc* dpc);
void xbox_KeInitializeDpc(XboxDpc* dpc, XboxDpcRoutine routine, void* context);
// Queues the routine on the timer thread; 1, or 0 for a null DPC or routine.
uint8_t xbox_KeInsertQueueDpc(XboxDpc* dpc, void* argument1, void* argument2);
uint8_t xbox_KeRemoveQueueDpc(XboxDpc* dpc);
using XboxSynchronizeRoutine = uint8_t (*)(void* context);
uint8_t xbox_KeSynchronizeExecution(void* interrupt, XboxSynchronizeRoutine routine, void* context);
