// Host threads with our own record per thread: identity, exit code, the
// still-active flag, a priority number kept in the record (raising real Linux
// priorities needs privileges), suspension with a readable and rewritable
// parked context, and the preemption trampoline's low-level parts.
//
// Waitable thread handles live in platform/sync.h: a thread object is created
// for a Thread (which it keeps a reference to) and signalled from the exit
// hook below; the object drops its reference when its last handle goes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// One record per host thread. Created by thread_create, or on first use for a
// thread started elsewhere (the process's first thread, library threads).
// Reference counted: the running thread holds one reference, thread_create
// returns one to the caller, handles take their own.
struct Thread;

// Exit code reported while a thread still runs.
inline constexpr uint32_t kThreadStillActive = 259;
// Suspension count limit (as the host API it replaces).
inline constexpr long kThreadMaxSuspend = 127;

using ThreadRoutine = uint32_t (*)(void* arg);

// Starts a thread running routine(arg). stack_size 0 takes the default
// (8 MiB). With suspended, the routine does not start before a
// thread_resume brings the suspension count to 0. Returns the record with one
// reference for the caller, or null when the host refuses the thread.
Thread* thread_create(ThreadRoutine routine, void* arg, size_t stack_size, bool suspended);

// The calling thread's record (never null).
Thread* thread_current();
void thread_retain(Thread* t);
void thread_release(Thread* t);

// Host thread id (gettid) of a record and of the caller.
uint32_t thread_id(const Thread* t);
uint32_t thread_current_id();

bool thread_active(const Thread* t);
// kThreadStillActive while the thread runs.
uint32_t thread_exit_code(const Thread* t);

int thread_priority(const Thread* t);
void thread_set_priority(Thread* t, int priority);

// Waits for the thread to end: true when it has ended, false on time-out.
// timeout_ms ~0u waits without limit.
inline constexpr uint32_t kThreadInfinite = ~0u;
bool thread_join(Thread* t, uint32_t timeout_ms);

// Ends the calling thread with an exit code. A thread started by
// thread_create jumps back to its start routine (siglongjmp), so no forced
// unwinding runs through translated frames; a thread started elsewhere ends
// through the host's thread exit.
[[noreturn]] void thread_exit(uint32_t code);

// Called on every ending thread (created here or adopted) after its exit code
// is final and it no longer counts as active; one hook per process.
using ThreadExitHook = void (*)(Thread* t);
void thread_set_exit_hook(ThreadExitHook hook);

// A pointer-sized word per record for the handle layer's own use (0 at start).
uintptr_t thread_user_word(const Thread* t);
void thread_set_user_word(Thread* t, uintptr_t word);

// Suspension. Another thread: the first suspension stops the thread in a
// real-time signal handler and returns once it is parked there. Self: blocks
// until another thread resumes it. Both return the previous suspension count,
// or -1 when the thread has ended (or the count is at its limit).
long thread_suspend(Thread* t);
// Returns the previous count (0: it was not suspended), -1 when the thread has
// ended. At 0 the thread continues.
long thread_resume(Thread* t);
long thread_suspend_count(const Thread* t);

// The registers a parked thread will resume with.
struct ThreadRegs {
    uintptr_t ip;
    uintptr_t sp;
    uintptr_t flags;
};
// Only for a thread parked by thread_suspend from another thread.
bool thread_get_context(Thread* t, ThreadRegs* regs);
bool thread_set_context(Thread* t, const ThreadRegs& regs);

// One step of a polling loop (a pause hint to the processor).
inline void cpu_relax() { __builtin_ia32_pause(); }

// Linux thread names hold 15 characters; longer names are shortened.
void thread_set_name(const char* name);

// Writes text to standard error in one write, without the stdio lock: for
// lines printed while another thread may be stopped inside stdio.
void log_unlocked(const char* text);

// The calling thread's stack: [lo, hi), without its guard pages.
struct StackBounds {
    uintptr_t lo = 0;
    uintptr_t hi = 0;
};
StackBounds thread_stack_bounds(const Thread* t);

// Text range of the main executable ([lo, hi), from the program headers).
struct ImageRange {
    uintptr_t lo = 0;
    uintptr_t hi = 0;
};
ImageRange program_image_range();
inline bool in_program_image(uintptr_t ip) {
    ImageRange r = program_image_range();
    return ip >= r.lo && ip < r.hi;
}

// Preemption trampoline. A parked thread is redirected to it: its interrupted
// instruction pointer is pushed below the 128-byte red zone, and its
// instruction pointer set to the trampoline, which saves the flags, the
// volatile integer registers and the x87/SSE state, aligns the stack, clears
// the direction flag, calls the callee, restores everything and returns to the
// interrupted instruction with the original stack pointer.
void trampoline_set_callee(void (*callee)());
uintptr_t trampoline_begin();
uintptr_t trampoline_end();
// Bytes the redirect puts below the interrupted stack pointer.
inline constexpr uintptr_t kRedZoneBytes = 128;
inline constexpr uintptr_t kTrampolineFrameBytes = 8 + kRedZoneBytes;
// Redirects a parked thread: false when its stack cannot take the frame (the
// bytes below the red zone are outside its committed stack). On success
// *interrupted_ip holds the instruction pointer it will return to.
bool thread_redirect_to_trampoline(Thread* t, uintptr_t* interrupted_ip);
// For a saved machine context standing at the trampoline's entry: the
// interrupted instruction pointer on its stack, and the undo (instruction
// pointer back, stack pointer above the red zone).
bool trampoline_frame_ip(const void* context, uintptr_t* interrupted_ip);
void trampoline_frame_undo(void* context);

}  // namespace platform
