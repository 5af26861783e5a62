// Host layer of the kernel: delays, yields, priorities, alerts, suspension and
// resumption of host threads. Every blocking step goes through the virtual
// CPU, so a sleeping guest thread lets another one run. Thread arguments are
// host thread handles; a value that names no live thread is refused, never
// dereferenced.
#pragma once

#include <cstdint>

#include "platform/sync.h"

// Host thread priorities (the scale the kernel's increments map onto).
inline constexpr int kHostPriorityIdle = -15;
inline constexpr int kHostPriorityLowest = -2;
inline constexpr int kHostPriorityTimeCritical = 15;

// A host priority read back as a kernel priority increment (unlisted values
// read as 0), and an increment as the host priority it sets.
int32_t xbox_IncrementFromHostPriority(int host_priority);
int xbox_HostPriorityFromIncrement(int32_t increment);

// interval: 100 ns units (negative relative, positive absolute, 0 yields).
// 0, 0x101 when an alertable sleep ran user APCs, 0xC000000D for null.
uint32_t xbox_KeDelayExecutionThread(uint32_t wait_mode, uint8_t alertable, const int64_t* interval);
uint32_t xbox_NtYieldExecution();
// The previous increment; a handle that names no thread answers 0 and changes
// nothing.
int32_t xbox_KeSetBasePriorityThread(platform::Handle thread, int32_t increment);
int32_t xbox_KeQueryBasePriorityThread(platform::Handle thread);
// Queues an empty user APC that ends an alertable wait of the thread.
uint32_t xbox_KeAlertThread(platform::Handle thread, uint32_t alert_mode);
// 0 with the previous suspend count in previous_count (optional), or
// 0xC0000001.
uint32_t xbox_NtSuspendThread(platform::Handle thread, uint32_t* previous_count);
uint32_t xbox_NtResumeThread(platform::Handle thread, uint32_t* previous_count);

// Reached through the layer's ordinal table only.
using XboxSystemRoutine = void (*)(void* context);
uint32_t xbox_PsCreateSystemThreadEx(platform::Handle* thread_handle, uint32_t thread_extension_size,
                                     uint32_t kernel_stack_size, uint32_t tls_data_size, uint32_t* thread_id,
                                     void* start_context1, void* start_context2, uint8_t create_suspended,
                                     uint8_t debugger_thread, XboxSystemRoutine system_routine);
[[noreturn]] void xbox_PsTerminateSystemThread(uint32_t exit_status);
// options bit 0 closes the source handle (bit 1, same access, is the only
// access there is).
uint32_t xbox_NtDuplicateObject(platform::Handle source, platform::Handle* target, uint32_t options);
