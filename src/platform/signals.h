// One dispatcher for the synchronous signals (SIGSEGV, SIGBUS, SIGTRAP, SIGILL,
// SIGFPE). Handlers are called in a fixed order, as a chain: the first that
// answers Continue ends the chain and execution resumes with the (possibly
// rewritten) machine context; when all pass, the default action runs (the
// process dies with the signal).
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

enum class TrapKind : uint8_t {
    AccessViolation,  // SIGSEGV / SIGBUS
    SingleStep,       // SIGTRAP after one instruction with the trap flag set
    Breakpoint,       // other SIGTRAP
    IllegalInstruction,
    Arithmetic,       // SIGFPE
};

struct TrapInfo {
    TrapKind kind;
    int signo;
    uintptr_t fault_address;  // si_addr: the data address of an access violation
    bool is_write;            // access violations: from the page-fault error code
    void* context;            // the saved machine context (ucontext_t*), rewritable
};

enum class TrapResult : uint8_t { Continue, Pass };

using TrapHandler = TrapResult (*)(TrapInfo& info);

// Handler orders: lower runs first. The virtual CPU's redirect undo runs inside
// each handler that needs it, not as its own entry.
enum TrapOrder : int {
    kTrapOrderWatch = 100,     // memory watches, audio trap
    kTrapOrderDevice = 200,    // device apertures (NV2A, USB)
    kTrapOrderCrash = 1000,    // crash reports: last
};

// Installs the dispatcher (idempotent). Also gives the calling thread an
// alternate signal stack.
bool trap_install();
// Adds a handler at an order position; returns an id for removal (>0), or 0
// when the chain is full. Safe to call while other threads run.
int trap_add_handler(TrapHandler handler, int order);
void trap_remove_handler(int id);

// Gives the calling thread an alternate signal stack (every thread that runs
// guest code needs one). Idempotent per thread.
bool trap_thread_alt_stack();

// The calling thread's trap-handling word: the tick count (ms, see
// platform/time.h) with bit 0 set from the moment the thread enters the
// dispatcher until the chain has answered Continue, 0 otherwise. Other threads
// may read it through this pointer while the thread lives (the virtual CPU
// does, to leave a thread alone while it handles a trap).
const std::atomic<uint64_t>* trap_handling_word();

// Saved-context helpers (context = TrapInfo::context or a parked thread's context).
uintptr_t ctx_ip(const void* context);
void ctx_set_ip(void* context, uintptr_t ip);
uintptr_t ctx_sp(const void* context);
void ctx_set_sp(void* context, uintptr_t sp);
// Sets or clears the trap flag (single step) in the saved flags.
void ctx_set_single_step(void* context, bool on);
bool ctx_single_step(const void* context);

}  // namespace platform
