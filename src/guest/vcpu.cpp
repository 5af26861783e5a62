// The virtual CPU. See vcpu.h for the model.
//
// One mutex (g_lock) guards the table, the holder and every record's
// scheduling fields; each thread waits for its turn on its own condition
// variable bound to that mutex. Fields that diagnostics or other threads read
// outside the lock are atomics (relaxed: the lock or the suspension handshake
// orders them where it matters).
//
// Preemption stops the holder with a host suspension while g_lock is held, so
// the stopped thread can never be inside g_lock itself; the suspension waits
// until the thread is parked. A thread inside a trap handler cannot be parked
// (the dispatcher blocks the suspend signal), so a thread that entered trap
// handling less than 50 ms ago (the dispatcher's per-thread handling word) is
// not suspended for preemption at all.
#include "guest/vcpu.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/env.h"
#include "platform/signals.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/time.h"

namespace guest {

struct VcpuThread {
    platform::Thread* host = nullptr;  // a reference while registered; null after
    std::condition_variable wake;      // signalled when made holder
    std::atomic<int32_t> priority{0};
    std::atomic<bool> ready{false};
    uint32_t sequence = 0;
    std::atomic<uint64_t> ready_since{0};
    std::atomic<bool> preempt_requested{false};
    // Inside a virtual-CPU operation or a preemption block: never redirected.
    // Written only by the owning thread.
    std::atomic<int32_t> in_scheduler{0};
    int32_t release_depth = 0;
    std::atomic<bool> exited{false};
    uint32_t tid = 0;
    int32_t* host_call_depth = nullptr;
    std::atomic<int32_t> suspension_count{0};
    std::atomic<bool> redirected{false};
    // The thread's trap-handling word (platform/signals.h): tick | 1 since it
    // entered the trap dispatcher, 0 when it handles none. Null once
    // unregistered.
    const std::atomic<uint64_t>* in_exception = nullptr;
    int32_t self_suspensions = 0;
    int32_t early_resumes = 0;
    std::condition_variable suspension_cv;  // self-suspensions dropped to 0
    std::atomic<bool> must_wait{false};
    size_t table_index = 0;
};

namespace {

constexpr size_t kInitialTableSize = 256;
constexpr uint64_t kWatchdogPeriodUs = 5000;
constexpr uint64_t kHoldLimitMs = 9;
// A thread that entered trap handling less than this long ago is not
// interrupted. Older entries count as stale (a handler that left by a jump
// never reported its end).
constexpr uint64_t kExceptionGraceMs = 50;
constexpr uint32_t kFailed = 0xFFFFFFFF;
constexpr int kTurnSpins = 1000;  // about 10-40 us of polling before a sleep

std::mutex g_lock;
// Registered threads. Grows when full: a registered thread that the table
// could not hold would never be picked. Never destroyed: threads use it
// while the process exits.
std::vector<VcpuThread*>& g_table = *new std::vector<VcpuThread*>(kInitialTableSize, nullptr);
size_t g_table_end = 0;  // one past the last used entry
std::atomic<VcpuThread*> g_holder{nullptr};
std::atomic<uint64_t> g_holder_start{0};
uint32_t g_sequence = 0;

thread_local VcpuThread* t_vcpu = nullptr;
thread_local int32_t t_host_call_depth = 0;

// A registered thread that ends without unregistering still hands the
// virtual CPU on.
struct ExitGuard {
    ~ExitGuard() {
        if (t_vcpu) vcpu_unregister_thread();
    }
};
thread_local ExitGuard t_exit_guard;

uint64_t now_ms() { return platform::tick_count_ms(); }

uint64_t starve_ms() {
    static const int v = platform::env_number("RECOMP_VCPU_STARVE_MS", 50, 0, 3600000);
    return v < 0 ? 0 : static_cast<uint64_t>(v);
}

bool suspend_log_on() {
    static const bool v = platform::env_exists("VLK_SUSPEND_LOG");
    return v;
}

// Lines about suspensions are written without the stdio lock: the thread just
// suspended may be stopped inside stdio.
template <typename... Args>
void suspend_log(const char* format, Args... args) {
    if (!suspend_log_on()) return;
    char line[256];
    std::snprintf(line, sizeof line, format, args...);
    platform::log_unlocked(line);
}

// The in-scheduler mark of the caller for the scope (nests).
class SchedMark {
public:
    explicit SchedMark(VcpuThread* t) : t_(t) {
        if (t_) {
            t_->in_scheduler.store(t_->in_scheduler.load(std::memory_order_relaxed) + 1,
                                   std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
        }
    }
    ~SchedMark() {
        if (t_) {
            std::atomic_signal_fence(std::memory_order_seq_cst);
            t_->in_scheduler.store(t_->in_scheduler.load(std::memory_order_relaxed) - 1,
                                   std::memory_order_relaxed);
        }
    }
    SchedMark(const SchedMark&) = delete;
    SchedMark& operator=(const SchedMark&) = delete;

private:
    VcpuThread* t_;
};

bool starving_at(const VcpuThread* t, uint64_t now) {
    uint64_t since = t->ready_since.load(std::memory_order_relaxed);
    return now >= since && now - since >= starve_ms();
}

// The next holder among the ready, not suspended threads: the one ready
// longest among those ready for at least the threshold, else the highest
// priority, readied first among equals.
VcpuThread* pick_next_locked(uint64_t now, bool* starving = nullptr) {
    VcpuThread* starve = nullptr;
    VcpuThread* best = nullptr;
    for (size_t i = 0; i < g_table_end; ++i) {
        VcpuThread* t = g_table[i];
        if (!t || !t->ready.load(std::memory_order_relaxed) ||
            t->suspension_count.load(std::memory_order_relaxed) > 0)
            continue;
        if (starving_at(t, now)) {
            uint64_t since = t->ready_since.load(std::memory_order_relaxed);
            uint64_t best_since = starve ? starve->ready_since.load(std::memory_order_relaxed) : 0;
            if (!starve || since < best_since ||
                (since == best_since && static_cast<int32_t>(t->sequence - starve->sequence) < 0))
                starve = t;
        }
        int32_t p = t->priority.load(std::memory_order_relaxed);
        if (!best) {
            best = t;
            continue;
        }
        int32_t bp = best->priority.load(std::memory_order_relaxed);
        if (p > bp || (p == bp && static_cast<int32_t>(t->sequence - best->sequence) < 0)) best = t;
    }
    if (starving) *starving = starve != nullptr;
    return starve ? starve : best;
}

void grant_locked(VcpuThread* q, uint64_t now) {
    if (!q) return;
    q->ready.store(false, std::memory_order_relaxed);
    g_holder.store(q, std::memory_order_relaxed);
    g_holder_start.store(now, std::memory_order_relaxed);
    if (q != t_vcpu) q->wake.notify_one();
}

VcpuThread* find_by_tid_locked(uint32_t tid) {
    if (tid == 0) return nullptr;
    for (size_t i = 0; i < g_table_end; ++i)
        if (g_table[i] && g_table[i]->tid == tid) return g_table[i];
    return nullptr;
}

void table_insert_locked(VcpuThread* t) {
    size_t i = 0;
    while (i < g_table.size() && g_table[i]) ++i;
    if (i == g_table.size()) g_table.push_back(nullptr);
    g_table[i] = t;
    t->table_index = i;
    if (i + 1 > g_table_end) g_table_end = i + 1;
}

void table_remove_locked(VcpuThread* t) {
    if (t->table_index < g_table.size() && g_table[t->table_index] == t) g_table[t->table_index] = nullptr;
    while (g_table_end > 0 && !g_table[g_table_end - 1]) --g_table_end;
}

uint64_t in_exception_word(const VcpuThread* h) {
    const std::atomic<uint64_t>* word = h->in_exception;
    return word ? word->load(std::memory_order_seq_cst) : 0;
}

// The thread entered trap handling less than kExceptionGraceMs ago and has not
// finished it.
bool in_recent_exception(const VcpuThread* h, uint64_t now) {
    uint64_t word = in_exception_word(h);
    if (word == 0) return false;
    uint64_t since = word & ~uint64_t{1};
    return now < since || now - since < kExceptionGraceMs;
}

// Redirects a parked thread to the preemption trampoline. Gives up (the
// watchdog tries again 5 ms later) when the thread is inside a virtual-CPU
// operation, a preemption block, host code called from guest code or recent
// trap handling, outside this program's code, or on a stack that cannot take
// the frame.
bool redirect_locked(VcpuThread* h) {
    if (!h->host || h->in_scheduler.load(std::memory_order_relaxed) != 0) return false;
    if (in_recent_exception(h, now_ms())) return false;
    if (h->host_call_depth && *h->host_call_depth != 0) return false;
    platform::ThreadRegs regs{};
    if (!platform::thread_get_context(h->host, &regs)) return false;
    if (!platform::in_program_image(regs.ip)) return false;
    if (regs.ip >= platform::trampoline_begin() && regs.ip < platform::trampoline_end()) return false;
    if (h->redirected.load(std::memory_order_relaxed)) h->redirected.store(false, std::memory_order_relaxed);
    if (!platform::thread_redirect_to_trampoline(h->host, nullptr)) return false;
    h->redirected.store(true, std::memory_order_relaxed);
    return true;
}

// Suspend, redirect, resume. Not while the thread handles a trap: the
// dispatcher holds the suspend signal back until the handler ends, so the
// suspension (made under g_lock) would wait for the handler.
void interrupt_locked(VcpuThread* h) {
    if (!h->host || in_recent_exception(h, now_ms())) return;
    if (platform::thread_suspend(h->host) < 0) return;
    redirect_locked(h);
    platform::thread_resume(h->host);
}

void request_preempt_locked(VcpuThread* h, VcpuThread* caller) {
    if ((h->preempt_requested.load(std::memory_order_relaxed) && h->redirected.load(std::memory_order_relaxed)) ||
        h == caller) {
        h->preempt_requested.store(true, std::memory_order_relaxed);
        return;
    }
    h->preempt_requested.store(true, std::memory_order_relaxed);
    if (h->host && h->in_scheduler.load(std::memory_order_relaxed) == 0 &&
        h->suspension_count.load(std::memory_order_relaxed) == 0)
        interrupt_locked(h);
}

void make_ready_locked(VcpuThread* self, uint64_t now) {
    self->ready.store(true, std::memory_order_relaxed);
    self->sequence = ++g_sequence;
    self->ready_since.store(now, std::memory_order_relaxed);
}

// Waits until the caller is the holder. A request to give way that reached
// the caller while it was granted but not yet awake (when it could not be
// redirected) is honoured at once, as vcpu_yield_to_higher would, instead of
// being dropped until the watchdog asks again.
void wait_holder_locked(VcpuThread* self, std::unique_lock<std::mutex>& lk) {
    for (;;) {
        if (g_holder.load(std::memory_order_relaxed) != self) {
            // Hand-offs are usually quick: poll briefly before sleeping.
            lk.unlock();
            for (int i = 0; i < kTurnSpins && g_holder.load(std::memory_order_acquire) != self; ++i)
                platform::cpu_relax();
            lk.lock();
        }
        while (g_holder.load(std::memory_order_relaxed) != self) self->wake.wait(lk);
        if (!self->preempt_requested.exchange(false, std::memory_order_relaxed)) return;
        uint64_t now = now_ms();
        bool starving = false;
        VcpuThread* q = pick_next_locked(now, &starving);
        if (!q || (q->priority.load(std::memory_order_relaxed) < self->priority.load(std::memory_order_relaxed) &&
                   !starving))
            return;
        g_holder.store(nullptr, std::memory_order_relaxed);
        grant_locked(q, now);
        make_ready_locked(self, now);
    }
}

void wait_turn_locked(VcpuThread* self, std::unique_lock<std::mutex>& lk) {
    uint64_t now = now_ms();
    make_ready_locked(self, now);
    VcpuThread* h = g_holder.load(std::memory_order_relaxed);
    if (!h)
        grant_locked(pick_next_locked(now), now);
    else if (h->priority.load(std::memory_order_relaxed) < self->priority.load(std::memory_order_relaxed))
        request_preempt_locked(h, self);
    wait_holder_locked(self, lk);
}

// Takes the virtual CPU back after a release (or after losing it while
// suspended).
void reacquire_locked(VcpuThread* self, std::unique_lock<std::mutex>& lk) {
    if (self->release_depth > 0) {
        self->release_depth--;
        if (g_holder.load(std::memory_order_relaxed) != self) wait_turn_locked(self, lk);
    } else if (self->must_wait.load(std::memory_order_relaxed)) {
        self->must_wait.store(false, std::memory_order_relaxed);
        if (g_holder.load(std::memory_order_relaxed) != self) wait_turn_locked(self, lk);
    }
}

void give_up_locked(VcpuThread* self, uint64_t now) {
    g_holder.store(nullptr, std::memory_order_relaxed);
    grant_locked(pick_next_locked(now), now);
    (void)self;
}

void yield_common(bool only_higher) {
    VcpuThread* self = t_vcpu;
    if (!self) return;
    SchedMark mark(self);
    std::unique_lock<std::mutex> lk(g_lock);
    self->preempt_requested.store(false, std::memory_order_relaxed);
    uint64_t now = now_ms();
    if (g_holder.load(std::memory_order_relaxed) == self) {
        bool starving = false;
        VcpuThread* q = pick_next_locked(now, &starving);
        if (!q) return;
        if (only_higher && q->priority.load(std::memory_order_relaxed) < self->priority.load(std::memory_order_relaxed) &&
            !starving)
            return;
        g_holder.store(nullptr, std::memory_order_relaxed);
        grant_locked(q, now);
    }
    make_ready_locked(self, now);
    if (!g_holder.load(std::memory_order_relaxed)) grant_locked(pick_next_locked(now), now);
    wait_holder_locked(self, lk);
}

uint32_t watchdog_main(void*) {
    platform::thread_set_name("vcpu-watchdog");
    for (;;) {
        platform::sleep_us(kWatchdogPeriodUs);
        std::lock_guard<std::mutex> lk(g_lock);
        VcpuThread* h = g_holder.load(std::memory_order_relaxed);
        if (!h) continue;
        uint64_t now = now_ms();
        if (now - g_holder_start.load(std::memory_order_relaxed) <= kHoldLimitMs) continue;
        bool starving = false;
        VcpuThread* c = pick_next_locked(now, &starving);
        if (!c) continue;
        if (c->priority.load(std::memory_order_relaxed) < h->priority.load(std::memory_order_relaxed) && !starving)
            continue;
        bool just_asked = !h->preempt_requested.exchange(true, std::memory_order_relaxed);
        if ((just_asked || !h->redirected.load(std::memory_order_relaxed)) &&
            h->in_scheduler.load(std::memory_order_relaxed) == 0 &&
            h->suspension_count.load(std::memory_order_relaxed) == 0)
            interrupt_locked(h);
    }
    return 0;
}

void start_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        platform::trampoline_set_callee(&vcpu_preempt_point);
        platform::Thread* w = platform::thread_create(watchdog_main, nullptr, 256 * 1024, false);
        if (w)
            platform::thread_release(w);
        else
            std::fprintf(stderr, "[VCPU] cannot start the watchdog thread; no time slicing\n");
    });
}

}  // namespace

// --- Registration and threads ---

bool vcpu_enabled() {
    static const bool enabled = [] {
        const char* v = platform::env_get("RECOMP_VCPU");
        return !(v && std::strcmp(v, "0") == 0);
    }();
    return enabled;
}

VcpuThread* vcpu_register_thread(int32_t priority) {
    if (!vcpu_enabled()) return nullptr;
    if (t_vcpu) return t_vcpu;
    start_once();
    platform::trap_thread_alt_stack();
    auto* r = new VcpuThread;
    r->host = platform::thread_current();
    platform::thread_retain(r->host);
    r->tid = platform::thread_id(r->host);
    r->priority.store(priority, std::memory_order_relaxed);
    r->host_call_depth = &t_host_call_depth;
    r->in_exception = platform::trap_handling_word();
    (void)&t_exit_guard;  // constructs it, so its destructor runs at thread end
    t_vcpu = r;
    SchedMark mark(r);
    std::unique_lock<std::mutex> lk(g_lock);
    table_insert_locked(r);
    wait_turn_locked(r, lk);
    return r;
}

void vcpu_unregister_thread() {
    VcpuThread* self = t_vcpu;
    if (!self) return;
    {
        SchedMark mark(self);
        std::lock_guard<std::mutex> lk(g_lock);
        table_remove_locked(self);
        self->ready.store(false, std::memory_order_relaxed);
        if (g_holder.load(std::memory_order_relaxed) == self) give_up_locked(self, now_ms());
        self->exited.store(true, std::memory_order_relaxed);
        platform::thread_release(self->host);
        self->host = nullptr;
        self->host_call_depth = nullptr;
        self->in_exception = nullptr;
    }
    t_vcpu = nullptr;
}

namespace {

struct StartRecord {
    platform::ThreadRoutine routine;
    void* argument;
    platform::Handle own;
};

uint32_t vcpu_thread_start(void* p) {
    StartRecord s = *static_cast<StartRecord*>(p);
    delete static_cast<StartRecord*>(p);
    if (!s.routine) return 0;
    platform::handle_bind_current_thread(s.own);
    uint32_t code = s.routine(s.argument);
    vcpu_unregister_thread();
    return code;
}

// The thread's own handle to its thread object: signalled and closed when the
// thread ends.
void on_thread_exit(platform::Thread* t) {
    platform::Handle own = platform::thread_user_word(t);
    if (!own) return;
    platform::thread_set_user_word(t, 0);
    platform::handle_signal_thread_exit(own, platform::thread_exit_code(t));
    platform::handle_close(own);
}

}  // namespace

platform::Handle vcpu_CreateThread(void* /*attributes*/, size_t stack_size, platform::ThreadRoutine routine,
                                   void* argument, uint32_t flags, uint32_t* thread_id) {
    static std::once_flag hook_once;
    std::call_once(hook_once, [] { platform::thread_set_exit_hook(on_thread_exit); });
    auto* start = new StartRecord{routine, argument, platform::kNullHandle};
    // Always created suspended, so the thread object exists before the routine
    // can end.
    platform::Thread* t = platform::thread_create(vcpu_thread_start, start, stack_size, true);
    if (!t) {
        delete start;
        return platform::kNullHandle;
    }
    // The thread object keeps a reference on the record until its last
    // handle goes.
    platform::thread_retain(t);
    platform::Handle own = platform::handle_create_thread_object(
        t, [](void* record) { platform::thread_release(static_cast<platform::Thread*>(record)); });
    if (!own) platform::thread_release(t);  // no object took the reference
    platform::Handle result = own ? platform::handle_duplicate(own) : platform::kNullHandle;
    if (!result) {
        // No handle: the thread ends without running the routine.
        start->routine = nullptr;
        if (own) platform::handle_close(own);
        platform::thread_resume(t);
        platform::thread_release(t);
        return platform::kNullHandle;
    }
    start->own = own;
    platform::thread_set_user_word(t, own);
    if (thread_id) *thread_id = platform::thread_id(t);
    if (!(flags & kVcpuCreateSuspended)) platform::thread_resume(t);
    platform::thread_release(t);
    return result;
}

void vcpu_ExitThread(uint32_t exit_code) {
    vcpu_unregister_thread();
    platform::thread_exit(exit_code);
}

VcpuThread* vcpu_current() { return t_vcpu; }

VcpuThread* vcpu_thread_of_id(uint32_t tid) {
    std::lock_guard<std::mutex> lk(g_lock);
    return find_by_tid_locked(tid);
}

VcpuThread* vcpu_thread_of_handle(platform::Handle thread) {
    auto* t = static_cast<platform::Thread*>(platform::thread_object_record(thread));
    return t ? vcpu_thread_of_id(platform::thread_id(t)) : nullptr;
}

bool vcpu_is_thread_handle(platform::Handle handle) {
    return platform::handle_kind(handle) == platform::HandleKind::Thread;
}

uint32_t vcpu_thread_id(const VcpuThread* t) { return t ? t->tid : 0; }

int32_t vcpu_priority(const VcpuThread* t) { return t ? t->priority.load(std::memory_order_relaxed) : 0; }

void vcpu_set_priority(VcpuThread* t, int32_t priority) {
    if (!t) return;
    VcpuThread* self = t_vcpu;
    {
        SchedMark mark(self);
        std::lock_guard<std::mutex> lk(g_lock);
        t->priority.store(priority, std::memory_order_relaxed);
        VcpuThread* h = g_holder.load(std::memory_order_relaxed);
        if (h) {
            VcpuThread* c = pick_next_locked(now_ms());
            if (c && c->priority.load(std::memory_order_relaxed) > h->priority.load(std::memory_order_relaxed))
                request_preempt_locked(h, self);
        }
    }
    vcpu_host_call_done();
}

size_t vcpu_format_status(char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    buffer[0] = '\0';
    // The hang report may run while the lock is busy (or held by a stopped
    // thread): wait a little, then read the atomics without it.
    bool locked = false;
    for (int i = 0; i < 50 && !(locked = g_lock.try_lock()); ++i) platform::sleep_us(1000);
    uint64_t now = now_ms();
    VcpuThread* h = g_holder.load(std::memory_order_relaxed);
    int n;
    if (h) {
        int32_t* depth = h->host_call_depth;
        n = std::snprintf(buffer, size,
                          "[VCPU] holder tid %lu prio %d for %lld ms, preempt %d redirected %d in_exception %d "
                          "depth %d\n",
                          static_cast<unsigned long>(h->tid), h->priority.load(std::memory_order_relaxed),
                          static_cast<long long>(now - g_holder_start.load(std::memory_order_relaxed)),
                          h->preempt_requested.load(std::memory_order_relaxed) ? 1 : 0,
                          h->redirected.load(std::memory_order_relaxed) ? 1 : 0,
                          in_exception_word(h) ? 1 : 0, depth ? *depth : 0);
    } else {
        n = std::snprintf(buffer, size,
                          "[VCPU] holder tid %lu prio %d for %lld ms, preempt %d redirected %d in_exception %d "
                          "depth %d\n",
                          0ul, 0, 0ll, 0, 0, 0, 0);
    }
    size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), size - 1);
    if (locked) {
        for (size_t i = 0; i < g_table_end; ++i) {
            VcpuThread* t = g_table[i];
            if (!t || !t->ready.load(std::memory_order_relaxed)) continue;
            char line[128];
            int m = std::snprintf(line, sizeof line, "[VCPU]   ready tid %lu prio %d for %lld ms\n",
                                  static_cast<unsigned long>(t->tid), t->priority.load(std::memory_order_relaxed),
                                  static_cast<long long>(now - t->ready_since.load(std::memory_order_relaxed)));
            if (m < 0 || len + static_cast<size_t>(m) >= size) break;
            std::memcpy(buffer + len, line, static_cast<size_t>(m) + 1);
            len += static_cast<size_t>(m);
        }
        g_lock.unlock();
    }
    return len;
}

int32_t vcpu_host_call_depth() { return t_host_call_depth; }
int32_t* vcpu_host_call_depth_address() { return &t_host_call_depth; }

bool vcpu_is_holder() {
    VcpuThread* self = t_vcpu;
    return self && g_holder.load(std::memory_order_relaxed) == self;
}

bool vcpu_must_wait() {
    VcpuThread* self = t_vcpu;
    return self && self->must_wait.load(std::memory_order_relaxed);
}

// --- Holding and giving up ---

void vcpu_release() {
    VcpuThread* self = t_vcpu;
    if (!self) return;
    SchedMark mark(self);
    std::lock_guard<std::mutex> lk(g_lock);
    if (g_holder.load(std::memory_order_relaxed) != self) return;
    give_up_locked(self, now_ms());
    self->release_depth++;
}

void vcpu_reacquire() {
    VcpuThread* self = t_vcpu;
    if (!self) return;
    SchedMark mark(self);
    std::unique_lock<std::mutex> lk(g_lock);
    reacquire_locked(self, lk);
}

void vcpu_yield() { yield_common(false); }
void vcpu_yield_to_higher() { yield_common(true); }

void vcpu_host_call_enter() { ++t_host_call_depth; }

void vcpu_host_call_leave() {
    if (--t_host_call_depth == 0) vcpu_host_call_done();
}

void vcpu_host_call_done() {
    VcpuThread* self = t_vcpu;
    if (!self) return;
    if (self->must_wait.load(std::memory_order_relaxed) && self->in_scheduler.load(std::memory_order_relaxed) == 0) {
        SchedMark mark(self);
        std::unique_lock<std::mutex> lk(g_lock);
        self->must_wait.store(false, std::memory_order_relaxed);
        if (g_holder.load(std::memory_order_relaxed) != self) wait_turn_locked(self, lk);
    }
    if (self->preempt_requested.load(std::memory_order_relaxed) &&
        self->in_scheduler.load(std::memory_order_relaxed) == 0)
        vcpu_yield_to_higher();
}

int32_t vcpu_save_host_call_depth() {
    int32_t old = t_host_call_depth;
    t_host_call_depth = 0;
    vcpu_host_call_done();
    return old;
}

void vcpu_restore_host_call_depth(int32_t depth) { t_host_call_depth = depth; }

void vcpu_block_preemption() {
    if (VcpuThread* self = t_vcpu) {
        self->in_scheduler.store(self->in_scheduler.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
}

void vcpu_allow_preemption() {
    if (VcpuThread* self = t_vcpu) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        self->in_scheduler.store(self->in_scheduler.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    }
}

// --- Preemption ---

void vcpu_request_preempt(VcpuThread* t) {
    if (!t) return;
    VcpuThread* self = t_vcpu;
    SchedMark mark(self);
    std::lock_guard<std::mutex> lk(g_lock);
    request_preempt_locked(t, self);
}

void vcpu_preempt_point() {
    VcpuThread* self = t_vcpu;
    if (!self) return;
    {
        SchedMark mark(self);
        self->redirected.store(false, std::memory_order_relaxed);
    }
    vcpu_host_call_done();
}

bool vcpu_unwind_redirect(platform::TrapInfo& info) {
    // The dispatcher has recorded this thread's entry into trap handling.
    VcpuThread* self = t_vcpu;
    uintptr_t s = 0;
    if (!info.context || !platform::trampoline_frame_ip(info.context, &s)) {
        if (self) self->redirected.store(false, std::memory_order_relaxed);
        return false;
    }
    if (!platform::in_program_image(s)) return false;
    uintptr_t sp = platform::ctx_sp(info.context);
    if (info.kind == platform::TrapKind::AccessViolation && info.fault_address >= sp - 16 &&
        info.fault_address < sp + 8)
        return false;
    uintptr_t trampoline = platform::trampoline_begin();
    platform::trampoline_frame_undo(info.context);
    if (info.fault_address == trampoline) info.fault_address = s;
    if (self) self->redirected.store(false, std::memory_order_relaxed);
    return true;
}

// --- Blocking wrappers ---

void vcpu_EnterCriticalSection(platform::CriticalSection* cs) {
    VcpuThread* self = t_vcpu;
    if (!self) return platform::cs_enter(cs);
    SchedMark mark(self);
    if (platform::cs_try_enter(cs)) return;
    vcpu_release();
    platform::cs_enter(cs);
    vcpu_reacquire();
}

void vcpu_AcquireSRWLockExclusive(platform::SrwLock* lock) {
    VcpuThread* self = t_vcpu;
    if (!self) return platform::srw_acquire_exclusive(lock);
    SchedMark mark(self);
    if (platform::srw_try_acquire_exclusive(lock)) return;
    vcpu_release();
    platform::srw_acquire_exclusive(lock);
    vcpu_reacquire();
}

void vcpu_AcquireSRWLockShared(platform::SrwLock* lock) {
    VcpuThread* self = t_vcpu;
    if (!self) return platform::srw_acquire_shared(lock);
    SchedMark mark(self);
    if (platform::srw_try_acquire_shared(lock)) return;
    vcpu_release();
    platform::srw_acquire_shared(lock);
    vcpu_reacquire();
}

bool vcpu_SleepConditionVariableCS(platform::ConditionVariable* cv, platform::CriticalSection* cs,
                                   uint32_t timeout_ms) {
    VcpuThread* self = t_vcpu;
    if (!self) return platform::cv_sleep_cs(cv, cs, timeout_ms);
    SchedMark mark(self);
    vcpu_release();
    bool r = platform::cv_sleep_cs(cv, cs, timeout_ms);
    vcpu_reacquire();
    return r;
}

bool vcpu_SleepConditionVariableSRW(platform::ConditionVariable* cv, platform::SrwLock* lock,
                                    uint32_t timeout_ms, bool shared) {
    VcpuThread* self = t_vcpu;
    if (!self) return platform::cv_sleep_srw(cv, lock, timeout_ms, shared);
    SchedMark mark(self);
    vcpu_release();
    bool r = platform::cv_sleep_srw(cv, lock, timeout_ms, shared);
    vcpu_reacquire();
    return r;
}

uint32_t vcpu_SignalObjectAndWait(platform::Handle to_signal, platform::Handle to_wait, uint32_t timeout_ms,
                                  bool alertable) {
    VcpuThread* self = t_vcpu;
    if (!self) return platform::signal_and_wait(to_signal, to_wait, timeout_ms, alertable);
    SchedMark mark(self);
    vcpu_release();
    uint32_t r = platform::signal_and_wait(to_signal, to_wait, timeout_ms, alertable);
    vcpu_reacquire();
    return r;
}

uint32_t vcpu_WaitForSingleObject(platform::Handle handle, uint32_t timeout_ms) {
    return vcpu_WaitForSingleObjectEx(handle, timeout_ms, false);
}

uint32_t vcpu_WaitForSingleObjectEx(platform::Handle handle, uint32_t timeout_ms, bool alertable) {
    VcpuThread* self = t_vcpu;
    if (!self) return platform::wait_one(handle, timeout_ms, alertable);
    SchedMark mark(self);
    uint32_t r = platform::wait_one(handle, 0, alertable);
    if (r != platform::kWaitTimeout || timeout_ms == 0) return r;
    vcpu_release();
    r = platform::wait_one(handle, timeout_ms, alertable);
    vcpu_reacquire();
    return r;
}

uint32_t vcpu_WaitForMultipleObjects(uint32_t count, const platform::Handle* handles, bool wait_all,
                                     uint32_t timeout_ms) {
    return vcpu_WaitForMultipleObjectsEx(count, handles, wait_all, timeout_ms, false);
}

uint32_t vcpu_WaitForMultipleObjectsEx(uint32_t count, const platform::Handle* handles, bool wait_all,
                                       uint32_t timeout_ms, bool alertable) {
    VcpuThread* self = t_vcpu;
    if (!self) return platform::wait_many(count, handles, wait_all, timeout_ms, alertable);
    SchedMark mark(self);
    uint32_t r = platform::wait_many(count, handles, wait_all, 0, alertable);
    if (r != platform::kWaitTimeout || timeout_ms == 0) return r;
    vcpu_release();
    r = platform::wait_many(count, handles, wait_all, timeout_ms, alertable);
    vcpu_reacquire();
    return r;
}

void vcpu_Sleep(uint32_t ms) { vcpu_SleepEx(ms, false); }

uint32_t vcpu_SleepEx(uint32_t ms, bool alertable) {
    VcpuThread* self = t_vcpu;
    if (ms == 0) {
        if (self) {
            vcpu_yield_to_higher();
        } else if (!alertable) {
            platform::yield_thread();
            return 0;
        }
        if (!alertable) return 0;
        SchedMark mark(self);
        return platform::sleep_ex(0, true);
    }
    if (!self) return platform::sleep_ex(ms, alertable);
    SchedMark mark(self);
    vcpu_release();
    uint32_t r = platform::sleep_ex(ms, alertable);
    vcpu_reacquire();
    return r;
}

int vcpu_SwitchToThread() {
    if (t_vcpu) {
        vcpu_yield();
        return 1;
    }
    platform::yield_thread();
    return 1;
}

// --- Suspension ---

namespace {

uint32_t self_suspend(VcpuThread* self) {
    SchedMark mark(self);
    std::unique_lock<std::mutex> lk(g_lock);
    unsigned long long tick = now_ms();
    if (self->early_resumes > 0) {
        self->early_resumes--;
        suspend_log("[SUSP] %llu self-suspend %lu: early resume taken\n", tick, static_cast<unsigned long>(self->tid));
        return 0;
    }
    int32_t prev = self->self_suspensions++;
    suspend_log("[SUSP] %llu self-suspend %lu: sleeping (count %lu)\n", tick, static_cast<unsigned long>(self->tid),
                static_cast<unsigned long>(self->self_suspensions));
    if (g_holder.load(std::memory_order_relaxed) == self) {
        give_up_locked(self, now_ms());
        self->release_depth++;
    }
    self->suspension_cv.wait(lk, [self] { return self->self_suspensions <= 0; });
    reacquire_locked(self, lk);
    return static_cast<uint32_t>(prev);
}

}  // namespace

uint32_t vcpu_SuspendThread(platform::Handle thread) {
    auto* target = static_cast<platform::Thread*>(platform::thread_object_record(thread));
    if (!target) return kFailed;
    VcpuThread* self = t_vcpu;
    if (target == platform::thread_current()) {
        if (!self) {
            long prev = platform::thread_suspend(target);
            return prev < 0 ? kFailed : static_cast<uint32_t>(prev);
        }
        return self_suspend(self);
    }
    uint32_t tid = platform::thread_id(target);
    long prev;
    {
        SchedMark mark(self);
        // Under the lock: the stopped thread is then never inside it.
        std::lock_guard<std::mutex> lk(g_lock);
        prev = platform::thread_suspend(target);
        VcpuThread* rec = prev >= 0 ? find_by_tid_locked(tid) : nullptr;
        if (rec) {
            rec->suspension_count.fetch_add(1, std::memory_order_relaxed);
            if (g_holder.load(std::memory_order_relaxed) == rec) {
                rec->must_wait.store(true, std::memory_order_relaxed);
                give_up_locked(rec, now_ms());
            }
        }
    }
    suspend_log("[SUSP] %llu suspend %lu by %lu: os prev %ld\n", static_cast<unsigned long long>(now_ms()),
                static_cast<unsigned long>(tid), static_cast<unsigned long>(platform::thread_current_id()), prev);
    return prev < 0 ? kFailed : static_cast<uint32_t>(prev);
}

uint32_t vcpu_ResumeThread(platform::Handle thread) {
    auto* target = static_cast<platform::Thread*>(platform::thread_object_record(thread));
    if (!target) return kFailed;
    VcpuThread* self = t_vcpu;
    uint32_t tid = platform::thread_id(target);
    unsigned long by = platform::thread_current_id();
    uint32_t result;
    {
        SchedMark mark(self);
        std::lock_guard<std::mutex> lk(g_lock);
        VcpuThread* rec = find_by_tid_locked(tid);
        if (rec && rec->self_suspensions > 0) {
            int32_t before = rec->self_suspensions--;
            if (rec->self_suspensions == 0) rec->suspension_cv.notify_all();
            suspend_log("[SUSP] %llu resume %lu by %lu: woken (count was %lu)\n",
                        static_cast<unsigned long long>(now_ms()), static_cast<unsigned long>(tid), by,
                        static_cast<unsigned long>(before));
            result = static_cast<uint32_t>(before);
        } else {
            // A thread that lost the virtual CPU while suspended waits for its
            // turn as soon as it runs.
            if (rec && rec->suspension_count.load(std::memory_order_relaxed) == 1 &&
                rec->must_wait.load(std::memory_order_relaxed))
                redirect_locked(rec);
            long prev = platform::thread_resume(target);
            bool early = false;
            if (rec && prev == 0 && rec->suspension_count.load(std::memory_order_relaxed) <= 0) {
                if (rec->early_resumes < 1) rec->early_resumes = 1;
                early = true;
            }
            suspend_log("[SUSP] %llu resume %lu by %lu: os prev %ld, vcpu thread %d, early %d\n",
                        static_cast<unsigned long long>(now_ms()), static_cast<unsigned long>(tid), by, prev,
                        rec ? 1 : 0, early ? 1 : 0);
            // Only a resume that undid a host suspension counts: a count below
            // zero would let a later suspension leave the thread a candidate
            // while it is stopped.
            if (rec && prev > 0 && rec->suspension_count.fetch_sub(1, std::memory_order_relaxed) == 1 &&
                !g_holder.load(std::memory_order_relaxed))
                grant_locked(pick_next_locked(now_ms()), now_ms());
            result = prev < 0 ? kFailed : static_cast<uint32_t>(prev);
        }
    }
    vcpu_host_call_done();
    return result;
}

}  // namespace guest
