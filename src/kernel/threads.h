// First layer: the game's system threads and the guest thread objects.
//
// The first PsCreateSystemThreadEx is the title's main thread: its routine
// runs inside that call, on the calling host thread. Every later call starts a
// worker: a host thread of its own with a 512 KB guest stack from the guest
// heap (at most 8 at a time; without one the routine runs inline), which
// registers with the virtual CPU and so runs guest code one thread at a time
// with the others.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sync.h"
#include "platform/thread.h"

namespace guest {
struct VcpuThread;
}

// The current-thread pseudo handle.
inline constexpr uint32_t kCurrentThreadPseudoHandle = 0xFFFFFFFE;

// Guest thread objects: 320 bytes from the guest heap, type byte 6 at 0; once
// the host thread has ended, signal state 1 at 4 and the exit code at 288.
inline constexpr uint32_t kThreadObjectSize = 320;
inline constexpr uint8_t kThreadObjectType = 6;
inline constexpr uint32_t kThreadObjectSignalState = 4;
inline constexpr uint32_t kThreadObjectExitCode = 288;
inline constexpr uint32_t kThreadObjectSlots = 256;

// 1 on threads started by kernel_worker_start.
extern thread_local int32_t kernel_worker_thread;
// The top of the worker's own guest stack, 0 when it has none.
extern thread_local uint32_t kernel_worker_stack;

// The routine of every worker thread: arg is its start record. Returns 0.
uint32_t kernel_worker_start(void* start_record);

// The guest address of the thread object for a host thread handle or a
// virtual-CPU record (either may be null), created on first request; 0 when
// none can be had (table or heap full).
uint32_t kernel_thread_object(platform::Handle host_thread, guest::VcpuThread* record);

// Calls of PsCreateSystemThreadEx and PsCreateSystemThread so far; the first
// one (count 0) starts the title's main thread.
int32_t kernel_thread_creation_count();
// Raises the count and returns its value before the call.
int32_t kernel_take_thread_creation();

// The host thread creation the workers go through (vcpu_CreateThread unless
// a test installs another; null restores it).
using KernelThreadCreate = platform::Handle (*)(void* attributes, size_t stack_size, platform::ThreadRoutine routine,
                                                void* argument, uint32_t flags, uint32_t* thread_id);
void kernel_set_thread_create_for_tests(KernelThreadCreate create);
// Back to the state at start: no threads created, no thread objects (tests).
void kernel_threads_reset_for_tests();
