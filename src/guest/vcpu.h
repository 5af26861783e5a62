// The virtual CPU: one host thread at a time runs guest code.
//
// Every host thread that runs guest code registers here; only the holder runs
// guest code. The holder keeps the virtual CPU until it blocks in a host wait
// (through the vcpu_ wrappers below, which release it around the wait),
// yields, exits or is preempted. Larger priorities run first; a thread ready
// for at least RECOMP_VCPU_STARVE_MS (default 50 ms) goes first whatever its
// priority; a watchdog thread asks a holder that has held for more than 9 ms
// to give way to an equal or higher priority (or starving) thread.
// Preemption is asynchronous: the holder is suspended, its instruction pointer
// redirected to a trampoline that calls vcpu_preempt_point, and resumed; a
// thread is only redirected while it runs code of this program outside any
// virtual-CPU operation, host-call bracket or preemption block.
// RECOMP_VCPU=0 switches it all off: every operation does nothing and the
// wrappers pass straight to the host calls.
//
// Host code called from guest code that takes host locks must run inside
// vcpu_host_call_enter/leave or vcpu_block_preemption/allow: a thread stopped
// at a preemption point while holding a host lock would keep it while others
// run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sync.h"
#include "platform/thread.h"

namespace platform {
struct TrapInfo;
}  // namespace platform

namespace guest {

struct VcpuThread;

// --- Registration and threads ---

// False only when RECOMP_VCPU is exactly "0" (read once).
bool vcpu_enabled();

// Registers the calling thread and returns once it holds the virtual CPU.
// Null when disabled; the existing record when already registered.
VcpuThread* vcpu_register_thread(int32_t priority);
// Leaves the virtual CPU (handing it on when holding it).
void vcpu_unregister_thread();

// Creation flag: the thread starts suspended (vcpu_ResumeThread starts it).
inline constexpr uint32_t kVcpuCreateSuspended = 0x00000004;
// Starts a host thread running routine(arg), then vcpu_unregister_thread.
// stack_size 0 takes the default. Returns a waitable thread handle (signalled
// with the exit code when the thread ends; close it with
// platform::handle_close), or kNullHandle when the host refuses the thread.
// attributes is not used. thread_id (optional) receives the host thread id.
platform::Handle vcpu_CreateThread(void* attributes, size_t stack_size, platform::ThreadRoutine routine,
                                   void* argument, uint32_t flags, uint32_t* thread_id);
// Unregisters, then ends the calling thread with the exit code.
[[noreturn]] void vcpu_ExitThread(uint32_t exit_code);

VcpuThread* vcpu_current();
// The registered record of the thread that a thread handle names, or null.
VcpuThread* vcpu_thread_of_handle(platform::Handle thread);
bool vcpu_is_thread_handle(platform::Handle handle);
// The registered record of a host thread id, or null.
VcpuThread* vcpu_thread_of_id(uint32_t tid);
uint32_t vcpu_thread_id(const VcpuThread* t);
int32_t vcpu_priority(const VcpuThread* t);  // 0 for null
void vcpu_set_priority(VcpuThread* t, int32_t priority);

// Text for the hang report: the holder line, then one line per ready thread
// while the buffer lasts. Returns the length written.
size_t vcpu_format_status(char* buffer, size_t size);

// Small accessors.
int32_t vcpu_host_call_depth();
int32_t* vcpu_host_call_depth_address();
bool vcpu_is_holder();
bool vcpu_must_wait();

// --- Holding and giving up ---

// Around a blocking host call.
void vcpu_release();
void vcpu_reacquire();
// Gives the virtual CPU to any ready thread and waits for it back.
void vcpu_yield();
// Gives it only to a thread of at least the caller's priority, or a starving one.
void vcpu_yield_to_higher();

// Brackets around host code called from guest code; vcpu_host_call_done runs
// when the outermost bracket closes (waits that were deferred, pending yields).
void vcpu_host_call_enter();
void vcpu_host_call_leave();
void vcpu_host_call_done();
// For host code that runs a guest routine inline: clears the depth (running
// the checks of vcpu_host_call_done) and returns the old depth.
int32_t vcpu_save_host_call_depth();
void vcpu_restore_host_call_depth(int32_t depth);

// Marks host code that must not be redirected (nests).
void vcpu_block_preemption();
void vcpu_allow_preemption();

// --- Preemption ---

void vcpu_request_preempt(VcpuThread* t);
// The body of the preemption trampoline.
void vcpu_preempt_point();
// Called first by every trap handler: when the trapped thread stands at the
// preemption trampoline's entry, puts its context back at the interrupted
// instruction and returns true, so the handler sees the real fault.
bool vcpu_unwind_redirect(platform::TrapInfo& info);

// --- Blocking wrappers (each releases only when it would really block) ---

void vcpu_EnterCriticalSection(platform::CriticalSection* cs);
void vcpu_AcquireSRWLockExclusive(platform::SrwLock* lock);
void vcpu_AcquireSRWLockShared(platform::SrwLock* lock);
bool vcpu_SleepConditionVariableCS(platform::ConditionVariable* cv, platform::CriticalSection* cs,
                                   uint32_t timeout_ms);
bool vcpu_SleepConditionVariableSRW(platform::ConditionVariable* cv, platform::SrwLock* lock,
                                    uint32_t timeout_ms, bool shared);
uint32_t vcpu_SignalObjectAndWait(platform::Handle to_signal, platform::Handle to_wait, uint32_t timeout_ms,
                                  bool alertable);
uint32_t vcpu_WaitForSingleObject(platform::Handle handle, uint32_t timeout_ms);
uint32_t vcpu_WaitForSingleObjectEx(platform::Handle handle, uint32_t timeout_ms, bool alertable);
uint32_t vcpu_WaitForMultipleObjects(uint32_t count, const platform::Handle* handles, bool wait_all,
                                     uint32_t timeout_ms);
uint32_t vcpu_WaitForMultipleObjectsEx(uint32_t count, const platform::Handle* handles, bool wait_all,
                                       uint32_t timeout_ms, bool alertable);
void vcpu_Sleep(uint32_t ms);
uint32_t vcpu_SleepEx(uint32_t ms, bool alertable);
int vcpu_SwitchToThread();

// Suspension that keeps the holder consistent: a suspended holder hands the
// virtual CPU on and, once resumed, waits for its turn. Both return the
// previous count, 0xFFFFFFFF on failure.
uint32_t vcpu_SuspendThread(platform::Handle thread);
uint32_t vcpu_ResumeThread(platform::Handle thread);

}  // namespace guest
