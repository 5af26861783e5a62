// First layer: system threads, thread objects and the thread exports.
#include "kernel/threads.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "guest/guest_heap.h"
#include "guest/translated.h"
#include "guest/vcpu.h"
#include "kernel/thunk_target.h"
#include "kernel/exports.h"
#include "kernel/handles.h"
#include "kernel/nt_status.h"
#include "kernel/xbox_threads.h"
#include "platform/env.h"

using namespace guest;
using namespace kernel;

thread_local int32_t kernel_worker_thread = 0;
thread_local uint32_t kernel_worker_stack = 0;

namespace {

// Guest code runs on one thread at a time under the virtual CPU; the count is
// atomic so that it also holds with the virtual CPU switched off.
std::atomic<int32_t> g_creations{0};

KernelThreadCreate g_thread_create = vcpu_CreateThread;

struct StartRecord {
    GuestFn system_routine;
    uint32_t start_routine;
    uint32_t start_context;
    uint32_t stack_top;
};

struct ThreadObjectEntry {
    uint32_t address;  // 0 = free
    platform::Handle host;
    VcpuThread* record;
};

platform::CriticalSection g_objects_lock;
ThreadObjectEntry g_objects[kThreadObjectSlots];
std::atomic<bool> g_objects_used{false};  // the table has been written

uint32_t arg(uint32_t index) { return ld32(ctx().esp + 4 * index); }

// Calls a guest system routine with (StartRoutine, StartContext) and a return
// address of 0 on the guest stack; the caller's esp is restored afterwards,
// whatever the routine popped.
void call_system_routine(GuestContext& c, GuestFn routine, uint32_t start_routine, uint32_t start_context,
                         bool set_frame) {
    uint32_t esp0 = c.esp;
    push32(c, start_context);
    push32(c, start_routine);
    push32(c, 0);
    if (set_frame) c.seh_ebp = c.esp;
    routine();
    c.esp = esp0;
}

int32_t host_priority_of(const ThreadObjectEntry& e) {
    if (e.host) {
        if (auto* t = static_cast<platform::Thread*>(platform::thread_object_record(e.host)))
            return platform::thread_priority(t);
    }
    return vcpu_priority(e.record);
}

// The entry of a guest thread object, or null (the caller holds the lock).
ThreadObjectEntry* find_object_locked(uint32_t address) {
    if (address == 0) return nullptr;
    for (auto& e : g_objects)
        if (e.address == address) return &e;
    return nullptr;
}

bool recomp_workers_inline() {
    const char* v = platform::env_get("RECOMP_WORKERS");
    return v && std::strcmp(v, "inline") == 0;
}

}  // namespace

int32_t kernel_thread_creation_count() { return g_creations.load(); }
int32_t kernel_take_thread_creation() { return g_creations.fetch_add(1); }

void kernel_set_thread_create_for_tests(KernelThreadCreate create) {
    g_thread_create = create ? create : vcpu_CreateThread;
}

void kernel_threads_reset_for_tests() {
    g_creations.store(0);
    platform::cs_enter(&g_objects_lock);
    for (auto& e : g_objects) e = ThreadObjectEntry{};
    platform::cs_leave(&g_objects_lock);
    g_objects_used.store(false);
}

uint32_t kernel_worker_start(void* start_record) {
    StartRecord s = *static_cast<StartRecord*>(start_record);
    GuestContext& c = ctx();
    kernel_worker_thread = 1;
    c.esp = s.stack_top;
    kernel_worker_stack = s.stack_top;
    delete static_cast<StartRecord*>(start_record);
    // The guest heap has no lock of its own: the TIB is made once this thread
    // holds the virtual CPU.
    vcpu_register_thread(platform::thread_priority(platform::thread_current()));
    uint32_t tib = xbox_CreateThreadTib();
    if (tib) {
        c.fs_base = tib;
    } else {
        std::fputs("  [KERNEL] worker thread has no TIB of its own; it shares the main thread's\n", stderr);
        std::fflush(stderr);
    }
    call_system_routine(c, s.system_routine, s.start_routine, s.start_context, true);
    std::fprintf(stderr, "  [KERNEL] worker thread returned (eax=0x%08X)\n", c.eax);
    std::fflush(stderr);
    xbox_FreeThreadStack(kernel_worker_stack);
    kernel_worker_stack = 0;
    return 0;
}

uint32_t kernel_thread_object(platform::Handle host_thread, VcpuThread* record) {
    if (!host_thread && !record) return 0;  // nothing to tell one thread from another
    vcpu_EnterCriticalSection(&g_objects_lock);
    g_objects_used.store(true, std::memory_order_relaxed);
    ThreadObjectEntry* free_entry = nullptr;
    for (auto& e : g_objects) {
        if (e.address == 0) {
            if (!free_entry) free_entry = &e;
            continue;
        }
        if ((host_thread && e.host == host_thread) || (record && e.record == record)) {
            uint32_t a = e.address;
            platform::cs_leave(&g_objects_lock);
            return a;
        }
    }
    uint32_t address = 0;
    if (free_entry && (address = xbox_HeapAlloc(kThreadObjectSize, 16)) != 0) {
        fill(address, 0, kThreadObjectSize);
        st8(address, kThreadObjectType);
        *free_entry = ThreadObjectEntry{address, host_thread, record};
    }
    platform::cs_leave(&g_objects_lock);
    return address;
}

namespace kernel {
namespace {

constexpr char kPsCreateSystemThreadEx[] = "PsCreateSystemThreadEx";

void PsCreateSystemThreadEx() {
    GuestContext& c = ctx();
    uint32_t handle_ptr = arg(0);
    uint32_t start_routine = arg(5);
    uint32_t start_context = arg(6);
    bool create_suspended = (arg(7) & 0xFF) != 0;
    uint32_t system_routine = arg(9);

    int32_t n = kernel_take_thread_creation();
    std::fprintf(stderr, "  [KERNEL] PsCreateSystemThreadEx #%d: routine=0x%08X ctx1=0x%08X ctx2=0x%08X\n", n + 1,
                 system_routine, start_routine, start_context);
    std::fflush(stderr);
    c.eax = kStatusSuccess;
    if (handle_ptr) {
        if (!kernel_check_guest_buffer(handle_ptr, 4, kPsCreateSystemThreadEx)) {
            c.eax = kStatusAccessViolation;
            return;
        }
        st32(handle_ptr, kUnstartedThreadHandle);
    }
    if (system_routine == 0) return;
    GuestFn routine = LookupGuestFunction(system_routine);
    if (!routine) {
        std::fprintf(stderr, "  [KERNEL] PsCreateSystemThreadEx: start routine 0x%08X not found in dispatch!\n",
                     system_routine);
        std::fflush(stderr);
        return;
    }

    if (n == 0 && !kernel_spawn_workers()) {
        // The title's main thread runs here, as guest code that may be
        // preempted: the bridge's host-call bracket is closed around it.
        int32_t depth = vcpu_save_host_call_depth();
        call_system_routine(c, routine, start_routine, start_context, false);
        vcpu_restore_host_call_depth(depth);
        std::fprintf(stderr, "  [KERNEL] PsCreateSystemThreadEx: main thread returned (g_eax=0x%08X)\n", c.eax);
        std::fflush(stderr);
        c.eax = kStatusSuccess;
        return;
    }

    if (recomp_workers_inline()) {
        std::fprintf(stderr, "  [KERNEL] RECOMP_WORKERS=inline: running worker 0x%08X on this thread\n",
                     system_routine);
        std::fflush(stderr);
        call_system_routine(c, routine, start_routine, start_context, true);
        return;  // the routine's eax is the result
    }

    uint32_t stack_top = xbox_AllocThreadStack();
    if (!stack_top) {
        std::fprintf(stderr, "  [KERNEL] PsCreateSystemThreadEx: out of thread stacks, running worker 0x%08X inline\n",
                     system_routine);
        std::fflush(stderr);
        call_system_routine(c, routine, start_routine, start_context, true);
        c.eax = kStatusSuccess;
        return;
    }

    auto* record = new (std::nothrow) StartRecord{routine, start_routine, start_context, stack_top};
    platform::Handle thread = platform::kNullHandle;
    if (record)
        thread = g_thread_create(nullptr, 0, kernel_worker_start, record,
                                 create_suspended ? kVcpuCreateSuspended : 0, nullptr);
    if (!thread) {
        delete record;
        xbox_FreeThreadStack(stack_top);
        std::fprintf(stderr, "  [KERNEL] PsCreateSystemThreadEx: cannot start a host thread for worker 0x%08X\n",
                     system_routine);
        std::fflush(stderr);
        if (handle_ptr) st32(handle_ptr, 0);
        c.eax = kStatusInsufficientResources;
        return;
    }
    std::fprintf(stderr, "  [KERNEL] PsCreateSystemThreadEx: spawned worker 0x%08X (ctx=0x%08X, stack top 0x%08X)\n",
                 system_routine, start_routine, stack_top);
    std::fflush(stderr);
    if (handle_ptr) {
        uint32_t guest = kernel_handle_from_host(thread);
        if (guest) {
            st32(handle_ptr, guest);
        } else {
            // No guest handle can name it; the thread runs on and the guest
            // keeps the placeholder handle.
            platform::handle_close(thread);
        }
    } else {
        platform::handle_close(thread);
    }
}

// PsCreateSystemThread(handle out, attributes, stack size, TLS size, thread
// id out, context 1, context 2, ...; start routine at esp + 24): the older
// form, sharing the creation count and the workers of PsCreateSystemThreadEx.
// The routine is called with the two context words. eax is always 0.
constexpr char kPsCreateSystemThread[] = "PsCreateSystemThread";
constexpr uint32_t kUnstartedThreadHandle2 = 0xBEEF0002;

void PsCreateSystemThread() {
    GuestContext& c = ctx();
    const uint32_t handle_ptr = arg(0);
    const uint32_t context1 = arg(4), context2 = arg(5), system_routine = arg(6);
    const int32_t n = kernel_take_thread_creation();
    c.eax = kStatusSuccess;
    if (handle_ptr) {
        if (!kernel_check_guest_buffer(handle_ptr, 4, kPsCreateSystemThread)) return;
        st32(handle_ptr, kUnstartedThreadHandle2);
    }
    if (system_routine == 0) return;
    GuestFn routine = LookupGuestFunction(system_routine);
    if (!routine) {
        std::fprintf(stderr, "  [KERNEL] PsCreateSystemThread: start routine 0x%08X not found in dispatch!\n",
                     system_routine);
        std::fflush(stderr);
        return;
    }
    if (n == 0 && !kernel_spawn_workers()) {
        int32_t depth = vcpu_save_host_call_depth();
        call_system_routine(c, routine, context1, context2, false);
        vcpu_restore_host_call_depth(depth);
        c.eax = kStatusSuccess;
        return;
    }
    const uint32_t stack_top = recomp_workers_inline() ? 0 : xbox_AllocThreadStack();
    if (!stack_top) {
        call_system_routine(c, routine, context1, context2, true);
        c.eax = kStatusSuccess;
        return;
    }
    auto* record = new (std::nothrow) StartRecord{routine, context1, context2, stack_top};
    platform::Handle thread = platform::kNullHandle;
    if (record) thread = g_thread_create(nullptr, 0, kernel_worker_start, record, 0, nullptr);
    if (!thread) {
        delete record;
        xbox_FreeThreadStack(stack_top);
        std::fprintf(stderr, "  [KERNEL] PsCreateSystemThread: cannot start a host thread for 0x%08X\n",
                     system_routine);
        std::fflush(stderr);
        return;
    }
    const uint32_t guest = handle_ptr ? kernel_handle_from_host(thread) : 0;
    if (guest)
        st32(handle_ptr, guest);
    else
        platform::handle_close(thread);  // no guest handle names it; the thread runs on
}

void PsTerminateSystemThread() {
    GuestContext& c = ctx();
    uint32_t status = arg(0);
    std::fprintf(stderr, "  [KERNEL] PsTerminateSystemThread: status=0x%08X%s\n", status,
                 kernel_worker_thread ? " (worker)" : " (main)");
    std::fflush(stderr);
    c.eax = status;
    if (!kernel_worker_thread) return;
    if (kernel_worker_stack) xbox_FreeThreadStack(kernel_worker_stack);
    kernel_worker_stack = 0;
    // Ends the host thread: it leaves through its start routine, never
    // unwinding the translated frames above this call.
    vcpu_ExitThread(status);
}

void ObReferenceObjectByHandle() {
    GuestContext& c = ctx();
    uint32_t handle = arg(0);
    uint32_t object_ptr = arg(2);
    c.eax = kStatusSuccess;
    if (object_ptr && !kernel_check_guest_buffer(object_ptr, 4, "ObReferenceObjectByHandle")) {
        c.eax = kStatusAccessViolation;
        return;
    }
    uint32_t object = 0;
    if (handle == kCurrentThreadPseudoHandle) {
        VcpuThread* self = vcpu_thread_of_id(platform::thread_current_id());
        if (!self) self = vcpu_current();
        object = kernel_thread_object(platform::kNullHandle, self);
    } else {
        platform::Handle host = kernel_handle_to_host(handle);
        if (vcpu_is_thread_handle(host)) {
            object = kernel_thread_object(host, vcpu_thread_of_handle(host));
            uint32_t exit_code = platform::kSyncStillActive;
            if (object && platform::thread_object_exit_code(host, &exit_code) &&
                exit_code != platform::kSyncStillActive) {
                st32(object + kThreadObjectExitCode, exit_code);
                st32(object + kThreadObjectSignalState, 1);
            }
        }
    }
    if (object_ptr) st32(object_ptr, object);
}

// The entry of a guest thread object and its priority, or false (no table
// yet, or not an object of the table).
bool find_object(uint32_t address, ThreadObjectEntry* out) {
    if (!g_objects_used.load(std::memory_order_relaxed)) return false;
    vcpu_EnterCriticalSection(&g_objects_lock);
    ThreadObjectEntry* e = find_object_locked(address);
    if (e) *out = *e;
    platform::cs_leave(&g_objects_lock);
    return e != nullptr;
}

void KeQueryBasePriorityThread() {
    GuestContext& c = ctx();
    uint32_t thread = arg(0);
    ThreadObjectEntry e;
    if (find_object(thread, &e)) {
        c.eax = static_cast<uint32_t>(host_priority_of(e));
        return;
    }
    // Not one of ours: the value goes to the host layer as a handle, which
    // refuses it unless it names a live thread.
    c.eax = static_cast<uint32_t>(xbox_KeQueryBasePriorityThread(thread));
}

void KeSetBasePriorityThread() {
    GuestContext& c = ctx();
    uint32_t thread = arg(0);
    int32_t priority = static_cast<int32_t>(arg(1));
    ThreadObjectEntry e;
    if (!find_object(thread, &e)) {
        c.eax = static_cast<uint32_t>(xbox_KeSetBasePriorityThread(thread, priority));
        return;
    }
    int32_t old = host_priority_of(e);
    if (platform::env_exists("RECOMP_PRIO_TRACE")) {
        std::fprintf(stderr, "  [PRIO] object 0x%08X (%s) %d -> %d, caller 0x%08X\n", thread, e.host ? "thread" : "boot",
                     old, priority, kernel_return_va);
        std::fflush(stderr);
    }
    VcpuThread* record = e.record;
    if (e.host) {
        if (auto* t = static_cast<platform::Thread*>(platform::thread_object_record(e.host))) {
            platform::thread_set_priority(t, priority);
            if (!record) record = vcpu_thread_of_id(platform::thread_id(t));
        }
    }
    vcpu_set_priority(record, priority);
    c.eax = static_cast<uint32_t>(old);
}

void KeAlertThread() {
    ctx().eax = xbox_KeAlertThread(kernel_handle_to_host(arg(0)), arg(1));
}

// A pointer argument that the host layer writes: 0 stays null; an unmapped one
// fails the export.
bool out_pointer(uint32_t guest, uint32_t length, const char* name, void** host) {
    *host = nullptr;
    if (guest == 0) return true;
    if (!kernel_check_guest_buffer(guest, length, name)) return false;
    *host = host_ptr(guest);
    return true;
}

void NtResumeThread() {
    GuestContext& c = ctx();
    void* previous;
    if (!out_pointer(arg(1), 4, "NtResumeThread", &previous)) {
        c.eax = kStatusAccessViolation;
        return;
    }
    uint32_t count = 0;
    c.eax = xbox_NtResumeThread(kernel_handle_to_host(arg(0)), &count);
    if (previous && nt_success(c.eax)) std::memcpy(previous, &count, 4);
}

void NtSuspendThread() {
    GuestContext& c = ctx();
    void* previous;
    if (!out_pointer(arg(1), 4, "NtSuspendThread", &previous)) {
        c.eax = kStatusAccessViolation;
        return;
    }
    uint32_t count = 0;
    c.eax = xbox_NtSuspendThread(kernel_handle_to_host(arg(0)), &count);
    if (previous && nt_success(c.eax)) std::memcpy(previous, &count, 4);
}

void NtYieldExecution() { ctx().eax = xbox_NtYieldExecution(); }

void KeDelayExecutionThread() {
    GuestContext& c = ctx();
    void* interval;
    if (!out_pointer(arg(2), 8, "KeDelayExecutionThread", &interval)) {
        c.eax = kStatusAccessViolation;
        return;
    }
    c.eax = xbox_KeDelayExecutionThread(arg(0), static_cast<uint8_t>(arg(1)), static_cast<const int64_t*>(interval));
}

constexpr KernelExportRow kThreadExports[] = {
    {93, KeAlertThread, "KeAlertThread"},
    {99, KeDelayExecutionThread, "KeDelayExecutionThread"},
    {124, KeQueryBasePriorityThread, "KeQueryBasePriorityThread"},
    {143, KeSetBasePriorityThread, "KeSetBasePriorityThread"},
    {224, NtResumeThread, "NtResumeThread"},
    {231, NtSuspendThread, "NtSuspendThread"},
    {238, NtYieldExecution, "NtYieldExecution"},
    {246, ObReferenceObjectByHandle, "ObReferenceObjectByHandle"},
    {254, PsCreateSystemThread, "PsCreateSystemThread"},
    {255, PsCreateSystemThreadEx, "PsCreateSystemThreadEx"},
    {258, PsTerminateSystemThread, "PsTerminateSystemThread"},
};

}  // namespace

std::span<const KernelExportRow> thread_exports() { return kThreadExports; }

}  // namespace kernel
