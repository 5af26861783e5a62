#include "kernel/xbox_threads.h"

#include <cstring>
#include <new>

#include "guest/vcpu.h"
#include "kernel/nt_status.h"
#include "kernel/kernel_layer.h"
#include "platform/thread.h"
#include "platform/time.h"

using namespace kernel;

namespace {

// The host thread record behind a handle, or null when the handle names no
// live thread object.
platform::Thread* thread_of(platform::Handle h) {
    return static_cast<platform::Thread*>(platform::thread_object_record(h));
}

void empty_apc(uintptr_t) {}

}  // namespace

int32_t xbox_IncrementFromHostPriority(int host_priority) {
    switch (host_priority) {
        case -15:
        case -2:
        case -1:
        case 0:
        case 1:
        case 2:
        case 15:
            return host_priority;
        default:
            return 0;
    }
}

int xbox_HostPriorityFromIncrement(int32_t increment) {
    if (increment < -14) return kHostPriorityIdle;
    if (increment <= -2) return kHostPriorityLowest;
    if (increment <= 2) return increment;
    return kHostPriorityTimeCritical;
}

uint32_t xbox_KeDelayExecutionThread(uint32_t /*wait_mode*/, uint8_t alertable, const int64_t* interval) {
    if (!interval) return kStatusInvalidParameter;
    int64_t t;
    std::memcpy(&t, interval, sizeof t);
    if (t == 0) {
        guest::vcpu_yield();
        return kStatusSuccess;
    }
    uint64_t ms;
    if (t < 0) {
        ms = (0 - static_cast<uint64_t>(t)) / 10000;
        if (ms < 1) ms = 1;
    } else {
        int64_t now = static_cast<int64_t>(platform::system_time_1601());
        if (t <= now) return kStatusSuccess;
        ms = static_cast<uint64_t>(t - now) / 10000;
        if (ms == 0) return kStatusSuccess;
    }
    uint32_t sleep_ms = ms >= platform::kInfinite ? platform::kInfinite - 1 : static_cast<uint32_t>(ms);
    if (alertable) {
        uint32_t r = guest::vcpu_SleepEx(sleep_ms, true);
        return r == platform::kWaitIoCompletion ? kStatusAlerted : kStatusSuccess;
    }
    guest::vcpu_Sleep(sleep_ms);
    return kStatusSuccess;
}

uint32_t xbox_NtYieldExecution() {
    guest::vcpu_yield();
    return kStatusSuccess;
}

int32_t xbox_KeSetBasePriorityThread(platform::Handle thread, int32_t increment) {
    // A handle that names no thread reads as increment 0 and sets nothing.
    platform::Thread* t = thread_of(thread);
    int32_t previous = t ? xbox_IncrementFromHostPriority(platform::thread_priority(t)) : 0;
    int host = xbox_HostPriorityFromIncrement(increment);
    if (t) platform::thread_set_priority(t, host);
    xbox_Log(kXboxLogDebug, "THREAD", "KeSetBasePriorityThread: thread=%p, increment=%d (win32=%d), prev=%d",
             reinterpret_cast<void*>(thread), increment, host, previous);
    return previous;
}

int32_t xbox_KeQueryBasePriorityThread(platform::Handle thread) {
    platform::Thread* t = thread_of(thread);
    return t ? xbox_IncrementFromHostPriority(platform::thread_priority(t)) : 0;
}

uint32_t xbox_KeAlertThread(platform::Handle thread, uint32_t /*alert_mode*/) {
    if (!platform::queue_apc(thread, empty_apc, 0)) {
        xbox_Log(kXboxLogWarn, "THREAD", "KeAlertThread: QueueUserAPC failed (error %u)", platform::sync_last_error());
        return kStatusUnsuccessful;
    }
    return kStatusSuccess;
}

uint32_t xbox_NtSuspendThread(platform::Handle thread, uint32_t* previous_count) {
    uint32_t previous = guest::vcpu_SuspendThread(thread);
    if (previous == 0xFFFFFFFFu) {
        xbox_Log(kXboxLogError, "THREAD", "NtSuspendThread: SuspendThread failed (error %u)",
                 platform::sync_last_error());
        return kStatusUnsuccessful;
    }
    if (previous_count) *previous_count = previous;
    xbox_Log(kXboxLogDebug, "THREAD", "NtSuspendThread: thread=%p previous_count=%u", reinterpret_cast<void*>(thread),
             previous);
    return kStatusSuccess;
}

uint32_t xbox_NtResumeThread(platform::Handle thread, uint32_t* previous_count) {
    uint32_t previous = guest::vcpu_ResumeThread(thread);
    if (previous == 0xFFFFFFFFu) {
        xbox_Log(kXboxLogError, "THREAD", "NtResumeThread: ResumeThread failed (error %u)",
                 platform::sync_last_error());
        return kStatusUnsuccessful;
    }
    if (previous_count) *previous_count = previous;
    xbox_Log(kXboxLogDebug, "THREAD", "NtResumeThread: thread=%p previous_count=%u", reinterpret_cast<void*>(thread),
             previous);
    return kStatusSuccess;
}

// --- Reached through the ordinal table only ---

namespace {

struct SystemThreadStart {
    XboxSystemRoutine routine;
    void* context;
};
static_assert(sizeof(SystemThreadStart) == 16, "start record");

uint32_t system_thread_main(void* arg) {
    SystemThreadStart s = *static_cast<SystemThreadStart*>(arg);
    delete static_cast<SystemThreadStart*>(arg);
    uint32_t tid = platform::thread_current_id();
    xbox_Log(kXboxLogDebug, "THREAD", "Thread %u starting at %p", tid, reinterpret_cast<void*>(s.routine));
    s.routine(s.context);
    xbox_Log(kXboxLogDebug, "THREAD", "Thread %u returned normally", tid);
    return 0;
}

}  // namespace

uint32_t xbox_PsCreateSystemThreadEx(platform::Handle* thread_handle, uint32_t /*thread_extension_size*/,
                                     uint32_t kernel_stack_size, uint32_t /*tls_data_size*/, uint32_t* thread_id,
                                     void* start_context1, void* /*start_context2*/, uint8_t create_suspended,
                                     uint8_t /*debugger_thread*/, XboxSystemRoutine system_routine) {
    if (!thread_handle || !system_routine) return kStatusInvalidParameter;
    auto* start = new (std::nothrow) SystemThreadStart{system_routine, start_context1};
    if (!start) return kStatusNoMemory;
    uint32_t tid = 0;
    size_t stack = kernel_stack_size ? kernel_stack_size : 64 * 1024;
    platform::Handle h = guest::vcpu_CreateThread(nullptr, stack, system_thread_main, start,
                                                  create_suspended ? guest::kVcpuCreateSuspended : 0, &tid);
    if (!h) {
        delete start;
        xbox_Log(kXboxLogError, "THREAD", "PsCreateSystemThreadEx: CreateThread failed (error %u)",
                 platform::sync_last_error());
        return kStatusInsufficientResources;
    }
    *thread_handle = h;
    if (thread_id) *thread_id = tid;
    xbox_Log(kXboxLogInfo, "THREAD", "PsCreateSystemThreadEx: created thread %u (handle=%p, routine=%p, suspended=%d)",
             tid, reinterpret_cast<void*>(h), reinterpret_cast<void*>(system_routine), create_suspended);
    return kStatusSuccess;
}

void xbox_PsTerminateSystemThread(uint32_t exit_status) {
    xbox_Log(kXboxLogDebug, "THREAD", "PsTerminateSystemThread: thread %u exiting with status 0x%08X",
             platform::thread_current_id(), exit_status);
    guest::vcpu_ExitThread(exit_status);
}

uint32_t xbox_NtDuplicateObject(platform::Handle source, platform::Handle* target, uint32_t options) {
    if (!target) return kStatusInvalidParameter;
    platform::Handle h = platform::handle_duplicate(source);
    if (!h) {
        xbox_Log(kXboxLogError, "THREAD", "NtDuplicateObject: DuplicateHandle failed (error %u)",
                 platform::sync_last_error());
        return kStatusUnsuccessful;
    }
    if (options & 1) platform::handle_close(source);
    *target = h;
    xbox_Log(kXboxLogDebug, "THREAD", "NtDuplicateObject: source=%p \xE2\x86\x92 target=%p (options=0x%X)",
             reinterpret_cast<void*>(source), reinterpret_cast<void*>(h), options & 3);
    return kStatusSuccess;
}
