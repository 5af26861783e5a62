// First layer: dispatcher objects in guest memory and the waits.
//
// A KEVENT, KTIMER, KMUTANT or KSEMAPHORE that the game keeps in its own
// memory gets a host object as its shadow, looked up by guest address. For a
// guest event the record's SignalState word stays the truth: KeSetEvent sets
// it and raises the event's signal count, and the shadow (a manual-reset host
// event) only wakes waiters, who reset it and re-check the state before they
// sleep. The count lets a waiter see a signal that another thread took or
// cleared before the waiter looked again. Objects the game created through
// NtCreateEvent and friends are host objects behind guest handles.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/sync.h"

// Guest dispatcher header: Type, Absolute, Size, Inserted bytes, SignalState
// (signed 32-bit) at 4, wait-list head at 8.
inline constexpr uint32_t kDispatcherType = 0;
inline constexpr uint32_t kDispatcherSize = 2;
inline constexpr uint32_t kDispatcherSignalState = 4;
inline constexpr uint32_t kDispatcherHeaderBytes = 16;
inline constexpr uint8_t kNotificationEvent = 0;
inline constexpr uint8_t kSynchronizationEvent = 1;
inline constexpr uint8_t kEventSizeDwords = 4;

inline constexpr uint32_t kShadowSlots = 4096;
inline constexpr uint32_t kEventSignalCountSlots = 1024;

// A guest event record: 16 bytes above 0xFFFF in guest RAM (below 64 MB) or
// in the contiguous window, with Type 0 or 1 and Size 4.
bool kernel_is_guest_event(uint32_t address);

// Attaches a host object to a guest object (replacing and closing an older
// one). With the table full, the handle is closed and a line printed.
void kernel_shadow_set(uint32_t address, platform::Handle host);
// The host object of a guest object; a guest event seen for the first time
// gets a host event here. Null when there is none.
platform::Handle kernel_shadow_get(uint32_t address);

// The signal count of a guest event, claimed on first use; null when all 1024
// entries belong to other events.
std::atomic<int32_t>* kernel_event_signal_count(uint32_t address);

// KeSetEvent calls on guest events so far.
uint64_t kernel_event_set_count();
