// Host threads, suspension by real-time signal, parked contexts and the
// redirect to the preemption trampoline.
//
// Suspending another thread sends it kSuspendSignal; its handler publishes the
// ucontext it was given, posts parked_sem and waits on resume_sem. While it
// waits, the suspender may read or rewrite the ucontext: the kernel restores
// the thread from it when the handler returns. The suspender holds the
// record's mutex for the whole handshake, and the exit path takes the same
// mutex to clear the still-active flag, so a signal is never sent to a thread
// that has gone.
#include "platform/thread.h"

#if !defined(__x86_64__)
#error "thread contexts are read as x86-64 machine contexts"
#endif

#include <link.h>
#include <pthread.h>
#include <semaphore.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
// The trampoline (thread_trampoline.S) and the function it calls.
void vlk_preempt_trampoline();
void vlk_preempt_trampoline_end();
void (*vlk_trampoline_callee)() = nullptr;
}

namespace platform {

struct Thread {
    std::atomic<int> refs{1};
    pthread_t pthread{};
    std::atomic<uint32_t> tid{0};
    bool created_here = false;
    std::atomic<bool> active{true};
    std::atomic<uint32_t> exit_code{kThreadStillActive};
    std::atomic<int> priority{0};
    std::atomic<uintptr_t> user_word{0};
    StackBounds stack{};

    ThreadRoutine routine = nullptr;
    void* arg = nullptr;
    sem_t started_sem;  // the new thread has published its id

    std::mutex mu;                // guards everything below
    std::condition_variable cv;   // count reached 0, thread ended
    long suspend_count = 0;
    bool started = false;         // past the created-suspended wait
    bool ended = false;
    bool parked = false;          // stopped in the suspend signal handler
    ucontext_t* parked_ctx = nullptr;
    sem_t parked_sem;
    sem_t resume_sem;

    sigjmp_buf exit_jb;
    bool exit_jb_set = false;
    uint32_t pending_exit = 0;
    bool has_pending_exit = false;

    Thread() {
        sem_init(&started_sem, 0, 0);
        sem_init(&parked_sem, 0, 0);
        sem_init(&resume_sem, 0, 0);
    }
    ~Thread() {
        sem_destroy(&started_sem);
        sem_destroy(&parked_sem);
        sem_destroy(&resume_sem);
    }
};

namespace {

constexpr size_t kDefaultStack = 8u << 20;

// Read in the signal handler: a plain constant-initialised thread-local.
thread_local Thread* t_self = nullptr;

std::atomic<ThreadExitHook> g_exit_hook{nullptr};
pthread_key_t g_adopted_key;
int g_suspend_signal = 0;

uint32_t gettid_now() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

void sem_wait_all(sem_t* s) {
    while (sem_wait(s) != 0 && errno == EINTR) {
    }
}

// The suspension handshake is short when the other side is running (a signal
// delivery, a context rewrite): poll for a few microseconds before sleeping,
// which saves a sleep and a wake-up on each side.
void sem_wait_briefly_spinning(sem_t* s) {
    for (int i = 0; i < 2000; ++i) {
        if (sem_trywait(s) == 0) return;
        cpu_relax();
    }
    sem_wait_all(s);
}

void suspend_handler(int, siginfo_t*, void* uc) {
    int saved_errno = errno;
    Thread* t = t_self;
    if (t) {
        t->parked_ctx = static_cast<ucontext_t*>(uc);
        sem_post(&t->parked_sem);
        sem_wait_briefly_spinning(&t->resume_sem);
    }
    errno = saved_errno;
}

void finish(Thread* t, uint32_t code);

void adopted_exit(void* p) {
    Thread* t = static_cast<Thread*>(p);
    finish(t, t->has_pending_exit ? t->pending_exit : 0);
}

void init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_suspend_signal = SIGRTMIN + 3;
        struct sigaction sa {};
        sa.sa_sigaction = suspend_handler;
        sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(g_suspend_signal, &sa, nullptr);
        pthread_key_create(&g_adopted_key, adopted_exit);
    });
}

void unblock_suspend_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, g_suspend_signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

StackBounds own_stack_bounds() {
    StackBounds b;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
    void* addr = nullptr;
    size_t size = 0;
    // The reported range leaves out the guard pages.
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        b.lo = reinterpret_cast<uintptr_t>(addr);
        b.hi = b.lo + size;
    }
    pthread_attr_destroy(&attr);
    return b;
}

void finish(Thread* t, uint32_t code) {
    {
        std::lock_guard<std::mutex> lock(t->mu);
        t->exit_code.store(code);
        t->active.store(false);
    }
    // The hook (the thread object's signal) runs before joiners return.
    if (ThreadExitHook hook = g_exit_hook.load()) hook(t);
    {
        std::lock_guard<std::mutex> lock(t->mu);
        t->ended = true;
    }
    t->cv.notify_all();
    t_self = nullptr;
    thread_release(t);
}

void* thread_start(void* p) {
    Thread* t = static_cast<Thread*>(p);
    t_self = t;
    t->stack = own_stack_bounds();
    unblock_suspend_signal();
    t->tid.store(gettid_now());
    sem_post(&t->started_sem);
    {
        std::unique_lock<std::mutex> lock(t->mu);
        t->cv.wait(lock, [t] { return t->suspend_count == 0; });
        t->started = true;
    }
    uint32_t code;
    if (sigsetjmp(t->exit_jb, 1) == 0) {
        t->exit_jb_set = true;
        code = t->routine(t->arg);
    } else {
        code = t->pending_exit;
    }
    t->exit_jb_set = false;
    finish(t, code);
    return nullptr;
}

}  // namespace

Thread* thread_create(ThreadRoutine routine, void* arg, size_t stack_size, bool suspended) {
    init_once();
    Thread* t = new Thread;
    t->created_here = true;
    t->routine = routine;
    t->arg = arg;
    t->suspend_count = suspended ? 1 : 0;
    t->refs.store(2);  // the caller's and the running thread's

    size_t size = stack_size ? stack_size : kDefaultStack;
    size = std::max<size_t>(size, PTHREAD_STACK_MIN);
    size = (size + 0xFFFF) & ~size_t{0xFFFF};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&t->pthread, &attr, thread_start, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete t;
        return nullptr;
    }
    sem_wait_all(&t->started_sem);
    return t;
}

Thread* thread_current() {
    if (t_self) return t_self;
    init_once();
    Thread* t = new Thread;
    t->pthread = pthread_self();
    t->tid.store(gettid_now());
    t->stack = own_stack_bounds();
    t->started = true;
    t_self = t;
    unblock_suspend_signal();
    pthread_setspecific(g_adopted_key, t);
    return t;
}

void thread_retain(Thread* t) {
    if (t) t->refs.fetch_add(1, std::memory_order_relaxed);
}

void thread_release(Thread* t) {
    if (t && t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete t;
}

uint32_t thread_id(const Thread* t) { return t ? t->tid.load() : 0; }
uint32_t thread_current_id() {
    if (t_self) return t_self->tid.load(std::memory_order_relaxed);
    return gettid_now();
}

bool thread_active(const Thread* t) { return t && t->active.load(); }
uint32_t thread_exit_code(const Thread* t) { return t ? t->exit_code.load() : 0; }

int thread_priority(const Thread* t) { return t ? t->priority.load(std::memory_order_relaxed) : 0; }
void thread_set_priority(Thread* t, int priority) {
    if (t) t->priority.store(priority, std::memory_order_relaxed);
}

bool thread_join(Thread* t, uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(t->mu);
    auto done = [t] { return t->ended; };
    if (timeout_ms == kThreadInfinite) {
        t->cv.wait(lock, done);
        return true;
    }
    return t->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
}

void thread_exit(uint32_t code) {
    Thread* t = t_self;
    if (t && t->exit_jb_set) {
        t->pending_exit = code;
        siglongjmp(t->exit_jb, 1);
    }
    // A thread started elsewhere has no start routine of ours to return to.
    if (t) {
        t->pending_exit = code;
        t->has_pending_exit = true;
    }
    pthread_exit(nullptr);
}

void thread_set_exit_hook(ThreadExitHook hook) { g_exit_hook.store(hook); }

uintptr_t thread_user_word(const Thread* t) { return t ? t->user_word.load() : 0; }
void thread_set_user_word(Thread* t, uintptr_t word) {
    if (t) t->user_word.store(word);
}

long thread_suspend(Thread* t) {
    if (!t) return -1;
    init_once();
    if (t == t_self) {
        std::unique_lock<std::mutex> lock(t->mu);
        if (t->suspend_count >= kThreadMaxSuspend) return -1;
        long prev = t->suspend_count++;
        t->cv.wait(lock, [t] { return t->suspend_count == 0; });
        return prev;
    }
    std::lock_guard<std::mutex> lock(t->mu);
    if (!t->active.load() || t->suspend_count >= kThreadMaxSuspend) return -1;
    long prev = t->suspend_count++;
    // A thread that has not started yet, or that waits in a self-suspension,
    // is held by the count alone.
    if (prev == 0 && t->started) {
        if (syscall(SYS_tgkill, getpid(), t->tid.load(), g_suspend_signal) != 0) {
            t->suspend_count--;
            return -1;
        }
        sem_wait_briefly_spinning(&t->parked_sem);
        t->parked = true;
    }
    return prev;
}

long thread_resume(Thread* t) {
    if (!t) return -1;
    bool wake = false;
    long prev;
    {
        std::lock_guard<std::mutex> lock(t->mu);
        if (!t->active.load()) return -1;
        prev = t->suspend_count;
        if (prev == 0) return 0;
        if (--t->suspend_count == 0) {
            wake = true;
            if (t->parked) {
                t->parked = false;
                t->parked_ctx = nullptr;
                sem_post(&t->resume_sem);
            }
        }
    }
    if (wake) t->cv.notify_all();
    return prev;
}

long thread_suspend_count(const Thread* t) {
    if (!t) return 0;
    std::lock_guard<std::mutex> lock(const_cast<Thread*>(t)->mu);
    return t->suspend_count;
}

bool thread_get_context(Thread* t, ThreadRegs* regs) {
    std::lock_guard<std::mutex> lock(t->mu);
    if (!t->parked || !t->parked_ctx) return false;
    const greg_t* g = t->parked_ctx->uc_mcontext.gregs;
    regs->ip = static_cast<uintptr_t>(g[REG_RIP]);
    regs->sp = static_cast<uintptr_t>(g[REG_RSP]);
    regs->flags = static_cast<uintptr_t>(g[REG_EFL]);
    return true;
}

bool thread_set_context(Thread* t, const ThreadRegs& regs) {
    std::lock_guard<std::mutex> lock(t->mu);
    if (!t->parked || !t->parked_ctx) return false;
    greg_t* g = t->parked_ctx->uc_mcontext.gregs;
    g[REG_RIP] = static_cast<greg_t>(regs.ip);
    g[REG_RSP] = static_cast<greg_t>(regs.sp);
    g[REG_EFL] = static_cast<greg_t>(regs.flags);
    return true;
}

void thread_set_name(const char* name) {
    char shortened[16];
    std::snprintf(shortened, sizeof shortened, "%s", name ? name : "");
    pthread_setname_np(pthread_self(), shortened);
}

void log_unlocked(const char* text) {
    size_t n = std::strlen(text);
    while (n > 0) {
        ssize_t w = write(2, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

StackBounds thread_stack_bounds(const Thread* t) { return t ? t->stack : StackBounds{}; }

namespace {

int find_main_text(struct dl_phdr_info* info, size_t, void* data) {
    // The first object reported is the main program.
    auto* r = static_cast<ImageRange*>(data);
    uintptr_t lo = ~uintptr_t{0}, hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
        uintptr_t a = info->dlpi_addr + ph.p_vaddr;
        lo = std::min(lo, a);
        hi = std::max(hi, a + ph.p_memsz);
    }
    if (hi > lo) {
        r->lo = lo;
        r->hi = hi;
    }
    return 1;
}

ImageRange compute_image_range() {
    ImageRange r;
    dl_iterate_phdr(find_main_text, &r);
    return r;
}

}  // namespace

ImageRange program_image_range() {
    static const ImageRange range = compute_image_range();
    return range;
}

void trampoline_set_callee(void (*callee)()) {
    __atomic_store_n(&vlk_trampoline_callee, callee, __ATOMIC_RELEASE);
}
uintptr_t trampoline_begin() { return reinterpret_cast<uintptr_t>(&vlk_preempt_trampoline); }
uintptr_t trampoline_end() { return reinterpret_cast<uintptr_t>(&vlk_preempt_trampoline_end); }

namespace {
// The parked thread's stack is written from another thread: below its stack
// pointer, where the sanitizer's shadow may still describe old frames.
__attribute__((no_sanitize("address"))) void store_word(uintptr_t address, uintptr_t value) {
    *reinterpret_cast<volatile uintptr_t*>(address) = value;
}
__attribute__((no_sanitize("address"))) uintptr_t load_word(uintptr_t address) {
    return *reinterpret_cast<const volatile uintptr_t*>(address);
}
}  // namespace

bool thread_redirect_to_trampoline(Thread* t, uintptr_t* interrupted_ip) {
    std::lock_guard<std::mutex> lock(t->mu);
    if (!t->parked || !t->parked_ctx) return false;
    greg_t* g = t->parked_ctx->uc_mcontext.gregs;
    uintptr_t sp = static_cast<uintptr_t>(g[REG_RSP]);
    uintptr_t ip = static_cast<uintptr_t>(g[REG_RIP]);
    uintptr_t frame = sp - kTrampolineFrameBytes;
    // The frame must lie in the thread's own committed stack (not its guard,
    // not an alternate signal stack).
    if (t->stack.hi == 0 || sp > t->stack.hi || frame < t->stack.lo || frame > sp) return false;
    store_word(frame, ip);
    g[REG_RSP] = static_cast<greg_t>(frame);
    g[REG_RIP] = static_cast<greg_t>(trampoline_begin());
    if (interrupted_ip) *interrupted_ip = ip;
    return true;
}

bool trampoline_frame_ip(const void* context, uintptr_t* interrupted_ip) {
    const auto* u = static_cast<const ucontext_t*>(context);
    if (static_cast<uintptr_t>(u->uc_mcontext.gregs[REG_RIP]) != trampoline_begin()) return false;
    *interrupted_ip = load_word(static_cast<uintptr_t>(u->uc_mcontext.gregs[REG_RSP]));
    return true;
}

void trampoline_frame_undo(void* context) {
    auto* u = static_cast<ucontext_t*>(context);
    greg_t* g = u->uc_mcontext.gregs;
    uintptr_t sp = static_cast<uintptr_t>(g[REG_RSP]);
    g[REG_RIP] = static_cast<greg_t>(load_word(sp));
    g[REG_RSP] = static_cast<greg_t>(sp + kTrampolineFrameBytes);
}

}  // namespace platform
