// The first layer's exports on kernel records the guest builds itself (events,
// mutants and semaphores with a host object attached, APCs, device queues,
// queues), the Nt calls on host objects (timers, handle duplication, page
// protection) and the process statistics. Guest records are checked to lie in
// mapped guest memory before they are written.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "guest/memory_layout.h"
#include "guest/translated.h"
#include "guest/vcpu.h"
#include "kernel/export_table.h"
#include "kernel/exports.h"
#include "kernel/handles.h"
#include "kernel/nt_status.h"
#include "kernel/virtual_memory.h"
#include "kernel/waits.h"
#include "kernel/xbox_threads.h"

namespace kernel {

namespace {

using namespace guest;

constexpr uint32_t kApcZeroBytes = 24;
constexpr uint32_t kDeviceQueueBytes = 16;
constexpr uint32_t kQueueBytes = 32;
constexpr uint32_t kStatisticsBytes = 12;  // length, thread count, handle count
constexpr uint32_t kNtCloseOrdinal = 187;
constexpr uint32_t kKeSetEventOrdinal = 145;
constexpr uint8_t kMutantType = 19;
constexpr uint8_t kSemaphoreType = 18;

uint32_t arg(uint32_t i) { return ld32(ctx().esp + 4 * i); }
void answer(uint32_t value) { ctx().eax = value; }

bool usable(uint32_t address, uint32_t length, const char* name) {
    return address != 0 && kernel_check_guest_buffer(address, length, name) != 0;
}

void zero(uint32_t address, uint32_t length) { std::memset(host_ptr(address), 0, length); }

// 105 KeInitializeApc(apc, thread, kernel routine, rundown routine, normal
// routine, mode): zeroes the first 24 bytes.
void KeInitializeApc() {
    if (usable(arg(0), kApcZeroBytes, "KeInitializeApc")) zero(arg(0), kApcZeroBytes);
    answer(0);
}

// 106 KeInitializeDeviceQueue(queue)
void KeInitializeDeviceQueue() {
    if (usable(arg(0), kDeviceQueueBytes, "KeInitializeDeviceQueue")) zero(arg(0), kDeviceQueueBytes);
    answer(0);
}

// 111 KeInitializeQueue(queue, count): an empty queue with its header marked
// inserted and the count at 12. eax = the queue.
void KeInitializeQueue() {
    const uint32_t queue = arg(0);
    if (usable(queue, kQueueBytes, "KeInitializeQueue")) {
        zero(queue, kQueueBytes);
        st8(queue + 3, 1);
        st32(queue + 12, arg(1));
    }
    answer(queue);
}

// The dispatcher header these exports write: type, absolute 0, size 16,
// inserted 1, the signal state, empty wait links.
void write_header(uint32_t object, uint8_t type, int32_t signal_state) {
    st8(object, type);
    st8(object + 1, 0);
    st8(object + 2, 16);
    st8(object + 3, 1);
    st32(object + 4, static_cast<uint32_t>(signal_state));
    st32(object + 8, 0);
    st32(object + 12, 0);
}

void report_failure(const char* what) {
    std::fprintf(stderr, "  [KERNEL] %s failed (error %u)\n", what, platform::sync_last_error());
    std::fflush(stderr);
}

// 108 KeInitializeEvent(event, type, state): a host event attached to the
// record (manual reset for a notification event, type 0).
void KeInitializeEvent() {
    const uint32_t event = arg(0), type = arg(1), state = arg(2);
    if (usable(event, kDispatcherHeaderBytes, "KeInitializeEvent")) {
        platform::Handle host = platform::event_create(type == 0, state != 0);
        if (!host) {
            report_failure("KeInitializeEvent: CreateEventW");
        } else {
            kernel_shadow_set(event, host);
            write_header(event, type != 0 ? 1 : 0, state != 0 ? 1 : 0);
        }
    }
    answer(0);
}

// 110 KeInitializeMutant(mutant, initial owner)
void KeInitializeMutant() {
    const uint32_t mutant = arg(0), owner = arg(1) & 0xFF;
    if (usable(mutant, kDispatcherHeaderBytes, "KeInitializeMutant")) {
        platform::Handle host = platform::mutant_create(owner != 0);
        if (!host) {
            report_failure("KeInitializeMutant: CreateMutexW");
        } else {
            kernel_shadow_set(mutant, host);
            write_header(mutant, kMutantType, owner != 0 ? 1 : 0);
        }
    }
    answer(0);
}

// 112 KeInitializeSemaphore(semaphore, count, limit)
void KeInitializeSemaphore() {
    const uint32_t semaphore = arg(0);
    const int32_t count = static_cast<int32_t>(arg(1)), limit = static_cast<int32_t>(arg(2));
    if (usable(semaphore, kDispatcherHeaderBytes, "KeInitializeSemaphore")) {
        platform::Handle host = platform::semaphore_create(count, limit);
        if (!host) {
            report_failure("KeInitializeSemaphore: CreateSemaphoreW");
        } else {
            kernel_shadow_set(semaphore, host);
            write_header(semaphore, kSemaphoreType, count);
        }
    }
    answer(0);
}

// The host object behind a guest dispatcher object or handle.
platform::Handle host_object(uint32_t object) {
    platform::Handle host = kernel_shadow_get(object);
    return host ? host : kernel_handle_to_host(object);
}

// KeSetEvent's own work on the event at esp + 0.
void set_event() {
    if (KernelExport set = kernel_export_for_ordinal(kKeSetEventOrdinal)) set();
}

// 123 KePulseEvent(event, increment, wait)
void KePulseEvent() {
    const uint32_t event = arg(0);
    if (kernel_is_guest_event(event)) {
        set_event();
        const uint32_t previous = ctx().eax;
        st32(event + kDispatcherSignalState, 0);
        return answer(previous);
    }
    if (platform::Handle host = host_object(event)) platform::event_pulse(host);
    answer(0);
}

// 131 KeReleaseMutant(mutant, increment, abandoned, wait)
void KeReleaseMutant() {
    if (platform::Handle host = host_object(arg(0))) platform::mutant_release(host);
    answer(0);
}

// 132 KeReleaseSemaphore(semaphore, increment, adjustment, wait)
void KeReleaseSemaphore() {
    if (platform::Handle host = host_object(arg(0))) platform::semaphore_release(host, static_cast<int32_t>(arg(2)));
    answer(0);
}

// 138 KeResetEvent(event)
void KeResetEvent() {
    const uint32_t event = arg(0);
    if (kernel_is_guest_event(event)) {
        std::atomic_ref<int32_t> state(*reinterpret_cast<int32_t*>(host_ptr(event + kDispatcherSignalState)));
        return answer(static_cast<uint32_t>(state.exchange(0)));
    }
    if (platform::Handle host = host_object(event)) platform::event_reset(host);
    answer(0);
}

// 140 KeResumeThread(thread), 152 KeSuspendThread(thread): a guest thread
// handle; eax = the suspend count before.
void KeResumeThread() {
    platform::Handle host = kernel_handle_to_host(arg(0));
    answer(host ? vcpu_ResumeThread(host) : 0);
}
void KeSuspendThread() {
    platform::Handle host = kernel_handle_to_host(arg(0));
    answer(host ? vcpu_SuspendThread(host) : 0);
}

// 146 KeSetEventBoostPriority(event, thread)
void KeSetEventBoostPriority() {
    set_event();
    answer(0);
}

// 185 NtCancelTimer(timer, current state out): the state is not written.
void NtCancelTimer() {
    const uint32_t handle = arg(0);
    if (platform::Handle host = kernel_handle_to_host(handle)) platform::timer_cancel(host);
    answer(0);
}

// 194 NtCreateTimer(handle out, attributes, type): always a manual-reset timer.
void NtCreateTimer() {
    const uint32_t handle_out = arg(0);
    if (handle_out != 0 && !kernel_check_guest_buffer(handle_out, 4, "NtCreateTimer"))
        return answer(kStatusAccessViolation);
    platform::Handle host = platform::timer_create(true);
    if (!host) {
        report_failure("NtCreateTimer: CreateWaitableTimerW");
        return answer(kStatusInsufficientResources);
    }
    if (handle_out == 0) {
        // Nothing could ever close a timer the guest has no handle for.
        platform::handle_close(host);
        return answer(kStatusSuccess);
    }
    answer(kernel_publish_handle(host, handle_out));
}

// 176 MmLockUnlockPhysicalPage(address, unlock): pages never move here.
void MmLockUnlockPhysicalPage() { answer(0); }

// 197 NtDuplicateObject(source, target out, options): bit 0 closes the source
// through NtClose, so a guest handle's slot is freed with its host handle.
void NtDuplicateObject() {
    const uint32_t source = arg(0), target = arg(1), options = arg(2);
    if (target == 0) return answer(kStatusInvalidParameter);
    if (!kernel_check_guest_buffer(target, 4, "NtDuplicateObject")) return answer(kStatusAccessViolation);
    platform::Handle copy = 0;
    const uint32_t status = xbox_NtDuplicateObject(kernel_handle_to_host(source), &copy, options & 2);
    if (status != kStatusSuccess) return answer(kStatusUnsuccessful);
    const uint32_t published = kernel_publish_handle(copy, target);
    if (published == kStatusSuccess && (options & 1)) {
        // NtClose reads its handle at esp + 0, where the source handle is.
        if (KernelExport close = kernel_export_for_ordinal(kNtCloseOrdinal)) close();
    }
    answer(published);
}

// 204 NtProtectVirtualMemory(base address in/out, size in/out, protection,
// old protection out)
void NtProtectVirtualMemory() {
    const uint32_t base_ptr = arg(0), size_ptr = arg(1), protection = arg(2), old_ptr = arg(3);
    const char* name = "NtProtectVirtualMemory";
    if (!usable(base_ptr, 4, name) || !usable(size_ptr, 4, name)) return answer(kStatusAccessViolation);
    if (old_ptr != 0 && !usable(old_ptr, 4, name)) return answer(kStatusAccessViolation);
    const uint32_t base = ld32(base_ptr), size = ld32(size_ptr);
    if (base == 0 || !kernel_guest_span_ok(base, size)) return answer(kStatusAccessViolation);
    uint32_t old = 0;
    if (!xbox_VirtualProtect(host_ptr(base), size, protection, &old)) return answer(kStatusAccessViolation);
    if (old_ptr) st32(old_ptr, old);
    answer(kStatusSuccess);
}

// 256 PsQueryStatistics(statistics): the thread and handle counts read 0.
void PsQueryStatistics() {
    if (usable(arg(0), kStatisticsBytes, "PsQueryStatistics")) zero(arg(0), kStatisticsBytes);
    answer(0);
}

constexpr KernelExportRow kRows[] = {
    {105, KeInitializeApc, "KeInitializeApc"},
    {106, KeInitializeDeviceQueue, "KeInitializeDeviceQueue"},
    {108, KeInitializeEvent, "KeInitializeEvent"},
    {110, KeInitializeMutant, "KeInitializeMutant"},
    {111, KeInitializeQueue, "KeInitializeQueue"},
    {112, KeInitializeSemaphore, "KeInitializeSemaphore"},
    {123, KePulseEvent, "KePulseEvent"},
    {131, KeReleaseMutant, "KeReleaseMutant"},
    {132, KeReleaseSemaphore, "KeReleaseSemaphore"},
    {138, KeResetEvent, "KeResetEvent"},
    {140, KeResumeThread, "KeResumeThread"},
    {146, KeSetEventBoostPriority, "KeSetEventBoostPriority"},
    {176, MmLockUnlockPhysicalPage, "MmLockUnlockPhysicalPage"},
    {152, KeSuspendThread, "KeSuspendThread"},
    {185, NtCancelTimer, "NtCancelTimer"},
    {194, NtCreateTimer, "NtCreateTimer"},
    {197, NtDuplicateObject, "NtDuplicateObject"},
    {204, NtProtectVirtualMemory, "NtProtectVirtualMemory"},
    {256, PsQueryStatistics, "PsQueryStatistics"},
};

}  // namespace

std::span<const KernelExportRow> object_exports() { return kRows; }

}  // namespace kernel
