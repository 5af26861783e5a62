// The synchronous-signal dispatcher.
//
// The handler chain is a fixed array of slots that the signal handler reads
// without locks: each slot carries a sequence number (odd while normal code
// rewrites it) so a reader can tell a consistent snapshot from a half-written
// one, and a count of dispatches running its handler so removal can wait until
// no thread is still inside the handler it removes. Adding and removing take a
// mutex among themselves; the signal handler never does.
#include "platform/signals.h"

#if !defined(__x86_64__)
#error "the trap dispatcher reads x86-64 machine contexts"
#endif

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/time.h"

namespace platform {

namespace {

constexpr int kMaxHandlers = 32;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGTRAP, SIGILL, SIGFPE};
constexpr uint64_t kTrapFlag = 1u << 8;  // EFLAGS.TF
constexpr uint64_t kPageFaultWrite = 1u << 1;  // page-fault error code: write access
// Alternate stacks are generous: handlers format crash reports and run
// instrumented code under the sanitizers.
constexpr size_t kAltStackSize = 256 * 1024;

struct Slot {
    std::atomic<uint32_t> seq{0};  // odd while being rewritten
    std::atomic<TrapHandler> handler{nullptr};
    std::atomic<int> order{0};
    std::atomic<uint64_t> serial{0};  // insertion order among equal orders
    std::atomic<int> busy{0};         // dispatches currently inside handler
    int id = 0;                       // guarded by g_mutex
};

Slot g_slots[kMaxHandlers];
std::mutex g_mutex;
int g_next_id = 1;        // guarded by g_mutex
uint64_t g_next_serial = 1;  // guarded by g_mutex
bool g_installed = false;  // guarded by g_mutex

static_assert(std::atomic<TrapHandler>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// Per-thread state read in the signal handler: plain trivially-initialised
// thread-locals only.
thread_local int t_dispatch_depth = 0;
thread_local bool t_step_armed = false;     // single step requested on this thread
thread_local void* t_dispatch_context = nullptr;  // context of the innermost dispatch
// Handlers removed so far. A fault taken just before a handler opened its
// page and left the chain reaches the chain after it left: nobody claims it,
// yet the instruction would now succeed. Such a fault is retried once per
// removal (the same instruction at the same address faulting again with no
// removal in between is a real fault).
std::atomic<uint64_t> g_removals{0};
struct RetriedFault {
    uintptr_t ip, address;
    uint64_t removals;
};
thread_local RetriedFault t_retried{0, 0, 0};
// Tick | 1 while the thread is inside a dispatch, else 0; read by other threads.
thread_local std::atomic<uint64_t> t_handling_since{0};

struct AltStack {
    void* mem = nullptr;  // mapping including the guard page
    size_t size = 0;
    ~AltStack() {
        if (!mem) return;
        stack_t cur{};
        uint8_t* sp = static_cast<uint8_t*>(mem) + host_page();
        if (sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == sp && !(cur.ss_flags & SS_ONSTACK)) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
            munmap(mem, size);
        }
        // Otherwise someone else's stack is active now, or we are on ours:
        // leave the mapping (a one-off at thread exit) rather than pull it away.
        mem = nullptr;
    }
    static size_t host_page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
};
thread_local AltStack t_alt_stack;

ucontext_t* uc(void* context) { return static_cast<ucontext_t*>(context); }
const ucontext_t* uc(const void* context) { return static_cast<const ucontext_t*>(context); }

TrapKind classify(int signo, const siginfo_t* si, const ucontext_t* u) {
    switch (signo) {
        case SIGSEGV:
        case SIGBUS: return TrapKind::AccessViolation;
        case SIGILL: return TrapKind::IllegalInstruction;
        case SIGFPE: return TrapKind::Arithmetic;
        case SIGTRAP: {
            bool tf = (static_cast<uint64_t>(u->uc_mcontext.gregs[REG_EFL]) & kTrapFlag) != 0;
            if (si->si_code == TRAP_TRACE || t_step_armed || (tf && si->si_code != SI_KERNEL))
                return TrapKind::SingleStep;
            return TrapKind::Breakpoint;
        }
    }
    return TrapKind::AccessViolation;
}

struct Entry {
    TrapHandler handler;
    int order;
    uint64_t serial;
    uint32_t seq;
    int slot;
};

// All passed: the signal takes its default action (the process dies with it,
// with a core dump where the system keeps them). Re-raising rather than
// returning also covers traps that would not repeat on return (breakpoints,
// single steps, signals sent by kill).
[[noreturn]] void die_by_default(int signo) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(signo, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    raise(signo);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // Still here (the signal was ignored or blocked by force): end anyway.
    _exit(128 + signo);
}

void dispatch(int signo, siginfo_t* si, void* context) {
    int saved_errno = errno;
    ucontext_t* u = uc(context);

    TrapInfo info{};
    info.kind = classify(signo, si, u);
    info.signo = signo;
    info.fault_address = reinterpret_cast<uintptr_t>(si->si_addr);
    info.is_write = info.kind == TrapKind::AccessViolation &&
                    (static_cast<uint64_t>(u->uc_mcontext.gregs[REG_ERR]) & kPageFaultWrite) != 0;
    info.context = context;

    // A step that a handler asked for on this thread.
    const bool requested_step = info.kind == TrapKind::SingleStep && t_step_armed;
    if (info.kind == TrapKind::SingleStep) {
        // The step is done: the flag goes off unless a handler sets it again.
        t_step_armed = false;
        u->uc_mcontext.gregs[REG_EFL] = static_cast<greg_t>(
            static_cast<uint64_t>(u->uc_mcontext.gregs[REG_EFL]) & ~kTrapFlag);
    }

    // Consistent snapshot of the chain, sorted by (order, insertion).
    Entry entries[kMaxHandlers];
    int n = 0;
    for (int i = 0; i < kMaxHandlers; ++i) {
        Slot& s = g_slots[i];
        uint32_t s1 = s.seq.load(std::memory_order_acquire);
        if (s1 & 1) continue;  // being added or removed right now: not part of the chain
        TrapHandler h = s.handler.load(std::memory_order_acquire);
        int order = s.order.load(std::memory_order_relaxed);
        uint64_t serial = s.serial.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (!h || s.seq.load(std::memory_order_relaxed) != s1) continue;
        Entry e{h, order, serial, s1, i};
        int j = n++;
        while (j > 0 && (entries[j - 1].order > e.order ||
                         (entries[j - 1].order == e.order && entries[j - 1].serial > e.serial))) {
            entries[j] = entries[j - 1];
            --j;
        }
        entries[j] = e;
    }

    void* outer_context = t_dispatch_context;
    t_dispatch_context = context;
    if (t_dispatch_depth++ == 0) t_handling_since.store(tick_count_ms() | 1, std::memory_order_seq_cst);
    bool handled = false;
    for (int k = 0; k < n && !handled; ++k) {
        Slot& s = g_slots[entries[k].slot];
        s.busy.fetch_add(1, std::memory_order_seq_cst);
        // Removed since the snapshot: the remover may already be past its wait.
        if (s.seq.load(std::memory_order_seq_cst) == entries[k].seq)
            handled = entries[k].handler(info) == TrapResult::Continue;
        s.busy.fetch_sub(1, std::memory_order_seq_cst);
    }
    t_dispatch_context = outer_context;
    // The handler that asked for this step has left the chain since (a watch
    // removed while another thread was between its fault and the step): the
    // flag is already off, so the thread simply goes on.
    if (!handled && requested_step) handled = true;
    if (!handled && info.kind == TrapKind::AccessViolation) {
        const uint64_t removals = g_removals.load(std::memory_order_seq_cst);
        const uintptr_t ip = static_cast<uintptr_t>(u->uc_mcontext.gregs[REG_RIP]);
        if (removals != 0 && !(t_retried.ip == ip && t_retried.address == info.fault_address &&
                               t_retried.removals == removals)) {
            t_retried = RetriedFault{ip, info.fault_address, removals};
            handled = true;  // run the instruction again
        }
    }
    if (!handled) die_by_default(signo);
    if (--t_dispatch_depth == 0) t_handling_since.store(0, std::memory_order_seq_cst);
    errno = saved_errno;
}

}  // namespace

const std::atomic<uint64_t>* trap_handling_word() { return &t_handling_since; }

bool trap_thread_alt_stack() {
    if (t_alt_stack.mem) return true;
    stack_t cur{};
    if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE) && cur.ss_size >= kAltStackSize)
        return true;  // the thread already has a large enough one
    size_t page = AltStack::host_page();
    size_t total = kAltStackSize + page;
    void* mem = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) {
        std::fprintf(stderr, "[TRAP] cannot allocate an alternate signal stack: %s\n", std::strerror(errno));
        return false;
    }
    mprotect(mem, page, PROT_NONE);  // guard page below the stack
    stack_t st{};
    st.ss_sp = static_cast<uint8_t*>(mem) + page;
    st.ss_size = kAltStackSize;
    st.ss_flags = 0;
    if (sigaltstack(&st, nullptr) != 0) {
        std::fprintf(stderr, "[TRAP] sigaltstack failed: %s\n", std::strerror(errno));
        munmap(mem, total);
        return false;
    }
    t_alt_stack.mem = mem;
    t_alt_stack.size = total;
    return true;
}

bool trap_install() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_installed) {
            struct sigaction sa {};
            sa.sa_sigaction = dispatch;
            sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
            // While a trap is handled, the synchronous signals stay blocked (a
            // fault inside a handler kills the process instead of recursing)
            // and so do the real-time signals: a thread suspended in the middle
            // of a trap would publish the dispatcher's registers, not the
            // interrupted code's.
            sigemptyset(&sa.sa_mask);
            for (int s : kSignals) sigaddset(&sa.sa_mask, s);
            for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&sa.sa_mask, s);
            for (int s : kSignals) {
                if (sigaction(s, &sa, nullptr) != 0) {
                    std::fprintf(stderr, "[TRAP] sigaction(%d) failed: %s\n", s, std::strerror(errno));
                    return false;
                }
            }
            g_installed = true;
        }
    }
    return trap_thread_alt_stack();
}

int trap_add_handler(TrapHandler handler, int order) {
    if (!handler) return 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Slot& s : g_slots) {
        if (s.id != 0) continue;
        // Wait out dispatches still finishing a handler removed from this slot
        // (removal from inside a handler does not wait).
        while (s.busy.load(std::memory_order_seq_cst) != 0) sched_yield();
        s.seq.fetch_add(1, std::memory_order_seq_cst);  // odd: being written
        s.order.store(order, std::memory_order_relaxed);
        s.serial.store(g_next_serial++, std::memory_order_relaxed);
        s.handler.store(handler, std::memory_order_relaxed);
        s.seq.fetch_add(1, std::memory_order_seq_cst);  // even: published
        s.id = g_next_id;
        g_next_id = g_next_id == 0x7fffffff ? 1 : g_next_id + 1;
        return s.id;
    }
    std::fprintf(stderr, "[TRAP] handler chain full (%d entries)\n", kMaxHandlers);
    return 0;
}

void trap_remove_handler(int id) {
    if (id <= 0) return;
    std::unique_lock<std::mutex> lock(g_mutex);
    for (Slot& s : g_slots) {
        if (s.id != id) continue;
        s.seq.fetch_add(1, std::memory_order_seq_cst);
        s.handler.store(nullptr, std::memory_order_relaxed);
        s.seq.fetch_add(1, std::memory_order_seq_cst);
        s.id = 0;
        g_removals.fetch_add(1, std::memory_order_seq_cst);
        lock.unlock();
        // Once this returns no thread runs the handler any more (its data may go
        // away), unless we are inside a dispatch ourselves: then waiting could
        // wait for our own frame.
        if (t_dispatch_depth == 0)
            while (s.busy.load(std::memory_order_seq_cst) != 0) sched_yield();
        return;
    }
}

uintptr_t ctx_ip(const void* context) { return static_cast<uintptr_t>(uc(context)->uc_mcontext.gregs[REG_RIP]); }
void ctx_set_ip(void* context, uintptr_t ip) { uc(context)->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(ip); }
uintptr_t ctx_sp(const void* context) { return static_cast<uintptr_t>(uc(context)->uc_mcontext.gregs[REG_RSP]); }
void ctx_set_sp(void* context, uintptr_t sp) { uc(context)->uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(sp); }

void ctx_set_single_step(void* context, bool on) {
    greg_t& efl = uc(context)->uc_mcontext.gregs[REG_EFL];
    uint64_t v = static_cast<uint64_t>(efl);
    efl = static_cast<greg_t>(on ? (v | kTrapFlag) : (v & ~kTrapFlag));
    // Stepping the context of the trap this thread is handling: remember it, so
    // the coming SIGTRAP is recognised as the step even where the system
    // reports it with an unusual code.
    if (context == t_dispatch_context) t_step_armed = on;
}

bool ctx_single_step(const void* context) {
    return (static_cast<uint64_t>(uc(context)->uc_mcontext.gregs[REG_EFL]) & kTrapFlag) != 0;
}

}  // namespace platform
