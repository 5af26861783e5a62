// Waitable objects behind host handles, and the lightweight locks.
//
// Handles: a registry of objects (events, semaphores, mutants, waitable timers,
// thread objects, and later files) reached through 64-bit ids of
// generation:slot, never raw pointers, because numbers that come from the guest
// reach these calls. An id whose slot was freed, or that never named a slot, is
// refused (false / 0 / kWaitFailed, with sync_last_error() =
// kSyncErrorInvalidHandle). Ids are never 0, never all ones and never below
// 2^32, so a guest number mistaken for a host handle is always refused.
// Objects are reference counted: every handle holds one reference, a wait in
// progress holds one for each object it waits on; handle_duplicate adds a
// handle to the same object.
//
// Waits: wait-any and wait-all with time-outs in milliseconds on the monotonic
// clock, alertable waits that run the calling thread's queued APCs, and
// signal-and-wait. Results follow the host-wait convention the kernel layer
// passes on: kWaitObject0 + i, kWaitAbandoned0 + i (a mutant whose owner thread
// ended while holding it), kWaitTimeout, kWaitIoCompletion (an alertable wait
// ended by APCs), kWaitFailed. A poll of a signalled object takes no system
// call.
//
// Locks: CriticalSection (recursive, owner = host thread id, try-enter),
// SrwLock (exclusive / shared, try variants, not recursive), and
// ConditionVariable over either. Plain structures, zero-initialised = ready.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

// ---------------------------------------------------------------------------
// Handles

using Handle = uint64_t;
inline constexpr Handle kNullHandle = 0;

enum class HandleKind : uint8_t {
    None = 0,  // not a live handle
    Event,
    Semaphore,
    Mutant,
    Timer,
    Thread,
    File,      // files: opaque payload owned by the file layer
};

// Error of the calling thread's last failed call (kept like errno: only
// failures write it). Values match the host error numbers that log lines print.
inline constexpr uint32_t kSyncErrorNone = 0;
inline constexpr uint32_t kSyncErrorInvalidHandle = 6;
inline constexpr uint32_t kSyncErrorNotEnoughMemory = 8;
inline constexpr uint32_t kSyncErrorInvalidParameter = 87;
inline constexpr uint32_t kSyncErrorNotOwner = 288;
inline constexpr uint32_t kSyncErrorTooManyPosts = 298;
uint32_t sync_last_error();
void sync_set_last_error(uint32_t error);

// Kind of a live handle; None for a closed, stale or forged id.
HandleKind handle_kind(Handle h);
inline bool handle_valid(Handle h) { return handle_kind(h) != HandleKind::None; }
// Closes one handle. The object lives on while other handles or waits hold it.
bool handle_close(Handle h);
// A second handle to the same object (0 when h is not live).
Handle handle_duplicate(Handle h);
// Number of live handles (diagnostics, tests).
uint32_t handle_live_count();

// Objects owned by another layer (files): payload is destroyed through destroy
// (when non-null) when the last reference goes. A File object counts as
// signalled (its I/O is synchronous).
Handle handle_create_object(HandleKind kind, void* payload, void (*destroy)(void* payload));
// The payload when h is live and of that kind, else null.
void* handle_payload(Handle h, HandleKind kind);

// ---------------------------------------------------------------------------
// Events, semaphores, mutants

// manual_reset: stays signalled until reset (notification); otherwise one
// satisfied wait resets it (synchronization).
Handle event_create(bool manual_reset, bool initial_state);
// previous (optional) receives the state before the call (0 or 1).
bool event_set(Handle h, int32_t* previous = nullptr);
bool event_reset(Handle h, int32_t* previous = nullptr);
// Releases the waiters that can run now (all for manual reset, one for auto
// reset) and leaves the event clear.
bool event_pulse(Handle h, int32_t* previous = nullptr);

// 0 <= initial <= maximum, maximum > 0; otherwise 0 (invalid parameter).
Handle semaphore_create(int32_t initial, int32_t maximum);
// Adds count (> 0). Refused (kSyncErrorTooManyPosts) when the count would pass
// the maximum; the count is then unchanged.
bool semaphore_release(Handle h, int32_t count, int32_t* previous = nullptr);

// initial_owner: the calling thread owns it once.
Handle mutant_create(bool initial_owner);
// Gives up one level of ownership. Refused (kSyncErrorNotOwner) when the caller
// does not own it. previous receives the recursion count before the call.
bool mutant_release(Handle h, int32_t* previous = nullptr);

// ---------------------------------------------------------------------------
// Waitable timers

// manual_reset: stays signalled once due until set again (notification);
// otherwise each expiry satisfies one wait (synchronization).
Handle timer_create(bool manual_reset);
// due_100ns follows the kernel convention: negative = relative interval in
// 100 ns units, positive = absolute system time (100 ns units since 1601),
// 0 = now. period_ms > 0 re-arms the timer every period after the first
// expiry. Setting clears the signalled state.
bool timer_set(Handle h, int64_t due_100ns, int32_t period_ms);
// Stops the timer; the signalled state is unchanged. previous_active
// (optional) tells whether it was still due to expire.
bool timer_cancel(Handle h, bool* previous_active = nullptr);

// ---------------------------------------------------------------------------
// Thread objects
//
// The thread layer owns the thread records; a thread object is the waitable
// side of one: unsignalled while the thread runs, signalled with an exit code
// once it has ended, plus the thread's queue of APCs.

inline constexpr uint32_t kSyncStillActive = 259;

// A new thread object for a thread record (opaque here), not yet ended. When
// the object goes (its last handle closed, the thread unbound), release
// (optional) is called with the record, so the record's owner can drop the
// reference the object held (not called when the creation fails).
Handle handle_create_thread_object(void* record, void (*release)(void* record) = nullptr);
// The calling thread is the thread that h names: APCs queued to h run in its
// alertable waits. Call it first thing on the new thread (APCs queued before
// wait in the object). Mutants the thread owns are abandoned when it ends.
bool handle_bind_current_thread(Handle h);
// The thread has ended: the object becomes signalled with exit_code, and the
// mutants still owned by the thread bound to it are abandoned. Later calls do
// nothing.
bool handle_signal_thread_exit(Handle h, uint32_t exit_code);
// The record given at creation (null when h is not a live thread handle).
void* thread_object_record(Handle h);
// kSyncStillActive while the thread runs.
bool thread_object_exit_code(Handle h, uint32_t* exit_code);

// APCs. fn(arg) runs on the target thread inside its next alertable wait (or
// the one it is in), which then returns kWaitIoCompletion.
using ApcRoutine = void (*)(uintptr_t arg);
bool queue_apc(Handle thread, ApcRoutine fn, uintptr_t arg);
// APCs queued to the calling thread and not yet run.
uint32_t apc_pending_count();

// ---------------------------------------------------------------------------
// Waits

inline constexpr uint32_t kInfinite = 0xFFFFFFFF;
inline constexpr uint32_t kMaxWaitObjects = 64;

inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitAbandoned0 = 0x80;
inline constexpr uint32_t kWaitIoCompletion = 0xC0;
inline constexpr uint32_t kWaitTimeout = 0x102;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF;

uint32_t wait_one(Handle h, uint32_t timeout_ms, bool alertable = false);
// count 1..kMaxWaitObjects. wait_all: succeeds only when every object can be
// taken at once, and takes them together; the result is kWaitObject0, or
// kWaitAbandoned0 + i for the first abandoned mutant among them. A handle
// given twice in a wait-all is refused (invalid parameter).
uint32_t wait_many(uint32_t count, const Handle* handles, bool wait_all, uint32_t timeout_ms,
                   bool alertable = false);
// Signals to_signal (sets an event, releases a semaphore by 1 or a mutant the
// caller owns) and starts the wait on to_wait in one step, so no signal of
// to_wait can slip between the two.
uint32_t signal_and_wait(Handle to_signal, Handle to_wait, uint32_t timeout_ms, bool alertable = false);
// Sleeps ms milliseconds (kInfinite: without limit). Alertable: ends early
// when APCs run, returning kWaitIoCompletion; otherwise returns 0.
uint32_t sleep_ex(uint32_t ms, bool alertable);

// ---------------------------------------------------------------------------
// Critical sections: recursive mutex with an owner id (the host thread id).

struct CriticalSection {
    std::atomic<uint32_t> lock{0};   // 0 free, 1 held, 2 held with waiters
    std::atomic<uint32_t> owner{0};  // host thread id of the holder, 0 = none
    uint32_t recursion = 0;          // written only by the holder
};

void cs_init(CriticalSection* cs);
void cs_enter(CriticalSection* cs);
bool cs_try_enter(CriticalSection* cs);
// False (and nothing changes) when the caller does not hold it.
bool cs_leave(CriticalSection* cs);
// Host thread id of the holder, 0 when free.
uint32_t cs_owner(const CriticalSection* cs);
// Levels the caller holds (0 when it does not hold it).
uint32_t cs_recursion(const CriticalSection* cs);

// The calling thread's host thread id (the owner id critical sections use).
uint32_t sync_thread_id();

// ---------------------------------------------------------------------------
// Slim reader/writer locks: one writer or many readers; not recursive. Waiting
// writers hold back new blocking readers so writers are not starved.

struct SrwLock {
    std::atomic<uint32_t> state{0};            // kSrwWriter, or the number of readers
    std::atomic<uint32_t> seq{0};              // bumped on every release (wake word)
    std::atomic<uint32_t> waiters{0};          // threads asleep or about to sleep
    std::atomic<uint32_t> writers_waiting{0};  // writers among them
};

void srw_init(SrwLock* l);
void srw_acquire_exclusive(SrwLock* l);
void srw_acquire_shared(SrwLock* l);
bool srw_try_acquire_exclusive(SrwLock* l);
bool srw_try_acquire_shared(SrwLock* l);
void srw_release_exclusive(SrwLock* l);
void srw_release_shared(SrwLock* l);

// ---------------------------------------------------------------------------
// Condition variables. A sleep releases the lock, waits for a wake or the
// time-out, and takes the lock back in the same mode (a critical section with
// its full recursion). True when woken, false on time-out; spurious wakes are
// possible, callers re-check their condition.

struct ConditionVariable {
    std::atomic<uint32_t> seq{0};
};

void cv_init(ConditionVariable* cv);
bool cv_sleep_cs(ConditionVariable* cv, CriticalSection* cs, uint32_t timeout_ms);
bool cv_sleep_srw(ConditionVariable* cv, SrwLock* l, uint32_t timeout_ms, bool shared);
void cv_wake_one(ConditionVariable* cv);
void cv_wake_all(ConditionVariable* cv);

}  // namespace platform
