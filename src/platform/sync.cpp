// Waitable objects, handles and the futex-based locks (see sync.h).
//
// Objects and waits share one process lock. A waiter lives on its own stack:
// it links itself into the waiter list of every object it waits on, drops the
// lock and sleeps on a futex word of its own. Whoever changes an object's
// state under the lock walks that object's waiters in arrival order and
// completes every wait that can now be satisfied (taking the objects on the
// waiter's behalf), so a pulse or an auto-reset signal reaches exactly the
// waiters it should, and nobody races a woken waiter for the object.
//
// Waitable timers need no thread of their own: a timer is brought up to date
// whenever its state is examined, and a waiter on a timer sleeps no later than
// the timer's next due time.
#include "platform/sync.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace platform {

namespace {

// ---------------------------------------------------------------------------
// Clock and futex helpers

uint64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

// 100 ns units since 1601-01-01.
int64_t system_time_100ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    constexpr int64_t kEpochDelta = 11'644'473'600ll;  // seconds from 1601 to 1970
    return (int64_t(ts.tv_sec) + kEpochDelta) * 10'000'000ll + ts.tv_nsec / 100;
}

constexpr uint64_t kNoDeadline = UINT64_MAX;

uint64_t deadline_after_ms(uint32_t ms) {
    if (ms == kInfinite) return kNoDeadline;
    return mono_ns() + uint64_t(ms) * 1'000'000ull;
}

// Sleeps while *word == expected, until deadline (absolute, monotonic ns; or
// kNoDeadline). Returns 0 (woken or the value differed), ETIMEDOUT or EINTR.
int futex_wait(std::atomic<uint32_t>* word, uint32_t expected, uint64_t deadline) {
    timespec ts;
    timespec* tp = nullptr;
    if (deadline != kNoDeadline) {
        ts.tv_sec = time_t(deadline / 1'000'000'000ull);
        ts.tv_nsec = long(deadline % 1'000'000'000ull);
        tp = &ts;
    }
    long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET_PRIVATE, expected, tp,
                     nullptr, FUTEX_BITSET_MATCH_ANY);
    if (r == 0) return 0;
    if (errno == ETIMEDOUT) return ETIMEDOUT;
    if (errno == EINTR) return EINTR;
    return 0;  // EAGAIN: the word changed before we slept
}

void futex_wake(std::atomic<uint32_t>* word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

thread_local uint32_t t_last_error = 0;
thread_local uint32_t t_tid = 0;

// ---------------------------------------------------------------------------
// Objects, waiters, thread states

struct Object;
struct Waiter;
struct ThreadState;

// Filled in by link_waiter; left uninitialised so a poll does not clear 64 of
// them.
struct WaitLink {
    Waiter* waiter;
    WaitLink* prev;
    WaitLink* next;
};

struct Apc {
    ApcRoutine fn;
    uintptr_t arg;
};

struct Object {
    HandleKind kind = HandleKind::None;
    uint32_t refs = 1;
    WaitLink* wait_head = nullptr;  // waiters in arrival order
    WaitLink* wait_tail = nullptr;

    // Events and timers.
    bool signalled = false;
    bool manual_reset = false;
    // Semaphores.
    int32_t count = 0;
    int32_t maximum = 0;
    // Mutants.
    ThreadState* owner = nullptr;
    uint32_t recursion = 0;
    bool abandoned = false;
    Object* owned_prev = nullptr;  // in the owner's list of owned mutants
    Object* owned_next = nullptr;
    // Timers.
    bool timer_active = false;
    uint64_t due_ns = 0;
    uint32_t period_ms = 0;
    // Threads.
    void* record = nullptr;
    bool ended = false;
    uint32_t exit_code = kSyncStillActive;
    ThreadState* bound = nullptr;
    std::vector<Apc> apcs;
    // Objects of other layers.
    void* payload = nullptr;
    void (*destroy)(void*) = nullptr;
};

struct ThreadState {
    Object* thread_object = nullptr;  // bound thread object (holds a reference)
    Object* owned = nullptr;          // mutants this thread owns
    Waiter* waiter = nullptr;         // the wait in progress
};

enum : uint32_t { kWaiterSleeping = 0, kWaiterDone = 1, kWaiterKicked = 2 };

struct Waiter {
    ThreadState* ts = nullptr;
    uint32_t count = 0;
    bool wait_all = false;
    bool alertable = false;
    bool linked = false;
    std::atomic<uint32_t> state{kWaiterSleeping};
    uint32_t result = kWaitFailed;
    Object* objs[kMaxWaitObjects];  // the first count are set
    WaitLink links[kMaxWaitObjects];
};

// ---------------------------------------------------------------------------
// The registry. Slots live in chunks that are allocated on demand and never
// freed, so a slot pointer stays valid; all of it is guarded by g_lock.

constexpr uint32_t kChunkBits = 10;
constexpr uint32_t kChunkSlots = 1u << kChunkBits;
constexpr uint32_t kMaxChunks = 256;  // 262,144 handles
constexpr uint32_t kNoSlot = UINT32_MAX;

struct Slot {
    uint32_t generation = 1;  // never 0: ids are always >= 2^32
    uint32_t next_free = kNoSlot;
    Object* obj = nullptr;
};

struct Registry {
    Slot* chunks[kMaxChunks] = {};
    uint32_t chunk_count = 0;
    uint32_t free_head = kNoSlot;
    uint32_t free_tail = kNoSlot;
    uint32_t live = 0;
};

// Never destroyed: threads may close handles or end while the process exits.
std::mutex& g_lock = *new std::mutex;
Registry& g_reg = *new Registry;

Slot* slot_at(uint32_t index) { return &g_reg.chunks[index >> kChunkBits][index & (kChunkSlots - 1)]; }

Handle make_handle(uint32_t index) { return (uint64_t(slot_at(index)->generation) << 32) | index; }

// Object of a live handle (under g_lock), or null.
Object* lookup(Handle h) {
    uint32_t index = uint32_t(h);
    uint32_t gen = uint32_t(h >> 32);
    if (gen == 0 || (index >> kChunkBits) >= g_reg.chunk_count) return nullptr;
    Slot* s = slot_at(index);
    if (s->generation != gen) return nullptr;
    return s->obj;
}

Object* lookup_kind(Handle h, HandleKind kind) {
    Object* o = lookup(h);
    return o && o->kind == kind ? o : nullptr;
}

// Freed slots go to the tail of a FIFO so a closed id's slot is reused as late
// as possible (a stale id then meets a different generation, not a new object
// of the same slot at once).
Handle alloc_handle(Object* o) {
    if (g_reg.free_head == kNoSlot) {
        if (g_reg.chunk_count == kMaxChunks) return kNullHandle;
        Slot* c = new (std::nothrow) Slot[kChunkSlots];
        if (!c) return kNullHandle;
        uint32_t base = g_reg.chunk_count << kChunkBits;
        g_reg.chunks[g_reg.chunk_count++] = c;
        for (uint32_t i = 0; i < kChunkSlots; i++) c[i].next_free = i + 1 < kChunkSlots ? base + i + 1 : kNoSlot;
        g_reg.free_head = base;
        g_reg.free_tail = base + kChunkSlots - 1;
    }
    uint32_t index = g_reg.free_head;
    Slot* s = slot_at(index);
    g_reg.free_head = s->next_free;
    if (g_reg.free_head == kNoSlot) g_reg.free_tail = kNoSlot;
    s->next_free = kNoSlot;
    s->obj = o;
    g_reg.live++;
    return make_handle(index);
}

void free_slot(uint32_t index) {
    Slot* s = slot_at(index);
    s->obj = nullptr;
    s->generation = s->generation == UINT32_MAX ? 1 : s->generation + 1;
    s->next_free = kNoSlot;
    if (g_reg.free_tail == kNoSlot)
        g_reg.free_head = index;
    else
        slot_at(g_reg.free_tail)->next_free = index;
    g_reg.free_tail = index;
    g_reg.live--;
}

// Objects whose last reference went while the lock was held; destroyed after
// it is dropped (a payload's destroy routine may call back in here).
struct Graveyard {
    std::vector<Object*> dead;
    ~Graveyard() {
        for (Object* o : dead) {
            if (o->destroy) o->destroy(o->payload);
            delete o;
        }
    }
};

void owned_unlink(Object* m);

void unref(Object* o, Graveyard& g) {
    if (--o->refs != 0) return;
    if (o->kind == HandleKind::Mutant && o->owner) owned_unlink(o);
    g.dead.push_back(o);
}

// ---------------------------------------------------------------------------
// Thread states

pthread_key_t g_state_key;
thread_local ThreadState* t_state = nullptr;

void abandon_owned(ThreadState* ts, uint64_t now);
void thread_state_end(void* p);

void make_state_key() { pthread_key_create(&g_state_key, thread_state_end); }

ThreadState* self_state() {
    if (__builtin_expect(t_state != nullptr, 1)) return t_state;
    static std::once_flag once;
    std::call_once(once, make_state_key);
    t_state = new ThreadState;
    pthread_setspecific(g_state_key, t_state);
    return t_state;
}

// ---------------------------------------------------------------------------
// Object state (all under g_lock)

void owned_link(ThreadState* ts, Object* m) {
    m->owner = ts;
    m->owned_prev = nullptr;
    m->owned_next = ts->owned;
    if (ts->owned) ts->owned->owned_prev = m;
    ts->owned = m;
}

void owned_unlink(Object* m) {
    ThreadState* ts = m->owner;
    if (m->owned_prev)
        m->owned_prev->owned_next = m->owned_next;
    else
        ts->owned = m->owned_next;
    if (m->owned_next) m->owned_next->owned_prev = m->owned_prev;
    m->owned_prev = m->owned_next = nullptr;
    m->owner = nullptr;
}

// Brings a timer up to date: an active timer whose due time has passed fires
// (periodic ones move their due time past now).
void timer_update(Object* o, uint64_t now) {
    if (!o->timer_active || now < o->due_ns) return;
    o->signalled = true;
    if (o->period_ms > 0) {
        uint64_t p = uint64_t(o->period_ms) * 1'000'000ull;
        o->due_ns += ((now - o->due_ns) / p + 1) * p;
    } else {
        o->timer_active = false;
    }
}

bool obj_ready(Object* o, ThreadState* ts, uint64_t now) {
    switch (o->kind) {
    case HandleKind::Event: return o->signalled;
    case HandleKind::Semaphore: return o->count > 0;
    case HandleKind::Mutant: return o->owner == nullptr || o->owner == ts;
    case HandleKind::Timer: timer_update(o, now); return o->signalled;
    case HandleKind::Thread: return o->ended;
    case HandleKind::File: return true;
    case HandleKind::None: return false;
    }
    return false;
}

// Takes a ready object for ts. True when it was an abandoned mutant.
bool obj_take(Object* o, ThreadState* ts) {
    switch (o->kind) {
    case HandleKind::Event:
    case HandleKind::Timer:
        if (!o->manual_reset) o->signalled = false;
        return false;
    case HandleKind::Semaphore: o->count--; return false;
    case HandleKind::Mutant:
        if (o->owner == ts) {
            o->recursion++;
            return false;
        }
        owned_link(ts, o);
        o->recursion = 1;
        if (o->abandoned) {
            o->abandoned = false;
            return true;
        }
        return false;
    default: return false;
    }
}

// Satisfies w now if its objects allow it; sets w->result.
bool try_satisfy(Waiter* w, uint64_t now) {
    if (w->wait_all) {
        if (w->count == 0) return false;
        for (uint32_t i = 0; i < w->count; i++)
            if (!obj_ready(w->objs[i], w->ts, now)) return false;
        uint32_t result = kWaitObject0;
        bool any_abandoned = false;
        for (uint32_t i = 0; i < w->count; i++) {
            if (obj_take(w->objs[i], w->ts) && !any_abandoned) {
                any_abandoned = true;
                result = kWaitAbandoned0 + i;
            }
        }
        w->result = result;
        return true;
    }
    for (uint32_t i = 0; i < w->count; i++) {
        if (obj_ready(w->objs[i], w->ts, now)) {
            w->result = obj_take(w->objs[i], w->ts) ? kWaitAbandoned0 + i : kWaitObject0 + i;
            return true;
        }
    }
    return false;
}

void link_waiter(Waiter* w) {
    for (uint32_t i = 0; i < w->count; i++) {
        Object* o = w->objs[i];
        WaitLink* l = &w->links[i];
        l->waiter = w;
        l->next = nullptr;
        l->prev = o->wait_tail;
        if (o->wait_tail)
            o->wait_tail->next = l;
        else
            o->wait_head = l;
        o->wait_tail = l;
    }
    w->linked = true;
}

void unlink_waiter(Waiter* w) {
    if (!w->linked) return;
    for (uint32_t i = 0; i < w->count; i++) {
        Object* o = w->objs[i];
        WaitLink* l = &w->links[i];
        if (l->prev)
            l->prev->next = l->next;
        else
            o->wait_head = l->next;
        if (l->next)
            l->next->prev = l->prev;
        else
            o->wait_tail = l->prev;
        l->prev = l->next = nullptr;
    }
    w->linked = false;
}

// Ends a sleeping wait with a result already in w->result.
void complete(Waiter* w) {
    unlink_waiter(w);
    w->state.store(kWaiterDone, std::memory_order_release);
    futex_wake(&w->state, 1);
}

// After o may have become ready: complete the waits that can now go, in the
// order the waiters arrived.
void wake_waiters(Object* o, uint64_t now) {
    WaitLink* l = o->wait_head;
    while (l) {
        WaitLink* next = l->next;
        Waiter* w = l->waiter;
        if (w->state.load(std::memory_order_relaxed) != kWaiterDone) {
            if (try_satisfy(w, now)) {
                // Completing w unlinks it from every list it is in; start over
                // from the head (each pass removes one waiter, so this ends).
                complete(w);
                next = o->wait_head;
                if (!obj_ready(o, nullptr, now)) break;
            }
        }
        l = next;
    }
}

// Makes the waiters of o re-evaluate (a timer's due time moved).
void kick_waiters(Object* o) {
    for (WaitLink* l = o->wait_head; l; l = l->next) {
        Waiter* w = l->waiter;
        if (w->state.load(std::memory_order_relaxed) == kWaiterSleeping) {
            w->state.store(kWaiterKicked, std::memory_order_release);
            futex_wake(&w->state, 1);
        }
    }
}

void abandon_owned(ThreadState* ts, uint64_t now) {
    while (Object* m = ts->owned) {
        owned_unlink(m);
        m->recursion = 0;
        m->abandoned = true;
        wake_waiters(m, now);
    }
}

void thread_state_end(void* p) {
    auto* ts = static_cast<ThreadState*>(p);
    {
        Graveyard g;
        std::lock_guard<std::mutex> lk(g_lock);
        abandon_owned(ts, mono_ns());
        if (Object* t = ts->thread_object) {
            t->bound = nullptr;
            ts->thread_object = nullptr;
            unref(t, g);
        }
    }
    if (t_state == ts) t_state = nullptr;
    delete ts;
}

// Runs the APCs queued to the calling thread, oldest first. True when any ran.
bool run_apcs(ThreadState* ts) {
    bool ran = false;
    for (;;) {
        Apc a;
        {
            std::lock_guard<std::mutex> lk(g_lock);
            Object* t = ts->thread_object;
            if (!t || t->apcs.empty()) break;
            a = t->apcs.front();
            t->apcs.erase(t->apcs.begin());
        }
        a.fn(a.arg);
        ran = true;
    }
    return ran;
}

bool apcs_pending_locked(ThreadState* ts) { return ts->thread_object && !ts->thread_object->apcs.empty(); }

uint32_t fail(uint32_t error) {
    t_last_error = error;
    return kWaitFailed;
}

// Signals an object for signal_and_wait (under g_lock).
bool signal_locked(Object* o, ThreadState* ts, uint64_t now) {
    switch (o->kind) {
    case HandleKind::Event:
        o->signalled = true;
        wake_waiters(o, now);
        return true;
    case HandleKind::Semaphore:
        if (o->count >= o->maximum) {
            t_last_error = kSyncErrorTooManyPosts;
            return false;
        }
        o->count++;
        wake_waiters(o, now);
        return true;
    case HandleKind::Mutant:
        if (o->owner != ts) {
            t_last_error = kSyncErrorNotOwner;
            return false;
        }
        if (--o->recursion == 0) {
            owned_unlink(o);
            wake_waiters(o, now);
        }
        return true;
    default: t_last_error = kSyncErrorInvalidHandle; return false;
    }
}

// The wait itself. to_signal (optional) is signalled under the same lock hold
// that starts the wait.
uint32_t wait_core(uint32_t count, const Handle* handles, bool wait_all, uint32_t timeout_ms, bool alertable,
                   Handle to_signal) {
    if (count > kMaxWaitObjects) return fail(kSyncErrorInvalidParameter);
    ThreadState* ts = self_state();
    Waiter w;
    w.ts = ts;
    w.count = count;
    w.wait_all = wait_all;
    w.alertable = alertable;
    uint64_t deadline = timeout_ms == 0 ? 0 : deadline_after_ms(timeout_ms);

    std::unique_lock<std::mutex> lk(g_lock);
    bool has_timer = false;
    for (uint32_t i = 0; i < count; i++) {
        Object* o = lookup(handles[i]);
        if (!o) return fail(kSyncErrorInvalidHandle);
        if (wait_all)
            for (uint32_t j = 0; j < i; j++)
                if (w.objs[j] == o) return fail(kSyncErrorInvalidParameter);
        w.objs[i] = o;
        has_timer |= o->kind == HandleKind::Timer;
    }
    // The clock is read only when a timer needs it (a poll stays cheap).
    uint64_t now = has_timer || to_signal != kNullHandle ? mono_ns() : 0;
    if (to_signal != kNullHandle) {
        Object* s = lookup(to_signal);
        if (!s) return fail(kSyncErrorInvalidHandle);
        if (!signal_locked(s, ts, now)) return kWaitFailed;
    }
    if (alertable && apcs_pending_locked(ts)) {
        lk.unlock();
        run_apcs(ts);
        return kWaitIoCompletion;
    }
    if (try_satisfy(&w, now)) return w.result;
    if (timeout_ms == 0) return kWaitTimeout;

    // The objects must outlive the wait even if their handles are closed.
    for (uint32_t i = 0; i < count; i++) w.objs[i]->refs++;
    link_waiter(&w);
    ts->waiter = &w;
    uint32_t result;
    for (;;) {
        uint64_t wake_at = deadline;
        for (uint32_t i = 0; i < count; i++) {
            Object* o = w.objs[i];
            if (o->kind == HandleKind::Timer && o->timer_active && o->due_ns < wake_at) wake_at = o->due_ns;
        }
        w.state.store(kWaiterSleeping, std::memory_order_relaxed);
        lk.unlock();
        int r = 0;
        while (w.state.load(std::memory_order_acquire) == kWaiterSleeping) {
            r = futex_wait(&w.state, kWaiterSleeping, wake_at);
            if (r == ETIMEDOUT) break;
        }
        lk.lock();
        if (w.state.load(std::memory_order_relaxed) == kWaiterDone) {
            result = w.result;
            break;
        }
        now = mono_ns();
        if (try_satisfy(&w, now)) {
            result = w.result;
            break;
        }
        if (deadline != kNoDeadline && now >= deadline) {
            result = kWaitTimeout;
            break;
        }
    }
    unlink_waiter(&w);
    ts->waiter = nullptr;
    {
        Graveyard g;
        for (uint32_t i = 0; i < count; i++) unref(w.objs[i], g);
        lk.unlock();
    }
    if (result == kWaitIoCompletion) run_apcs(ts);
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Handles

uint32_t sync_last_error() { return t_last_error; }
void sync_set_last_error(uint32_t error) { t_last_error = error; }

HandleKind handle_kind(Handle h) {
    std::lock_guard<std::mutex> lk(g_lock);
    Object* o = lookup(h);
    return o ? o->kind : HandleKind::None;
}

bool handle_close(Handle h) {
    Graveyard g;
    std::lock_guard<std::mutex> lk(g_lock);
    Object* o = lookup(h);
    if (!o) {
        t_last_error = kSyncErrorInvalidHandle;
        return false;
    }
    free_slot(uint32_t(h));
    unref(o, g);
    return true;
}

Handle handle_duplicate(Handle h) {
    std::lock_guard<std::mutex> lk(g_lock);
    Object* o = lookup(h);
    if (!o) {
        t_last_error = kSyncErrorInvalidHandle;
        return kNullHandle;
    }
    Handle d = alloc_handle(o);
    if (d == kNullHandle) {
        t_last_error = kSyncErrorNotEnoughMemory;
        return kNullHandle;
    }
    o->refs++;
    return d;
}

uint32_t handle_live_count() {
    std::lock_guard<std::mutex> lk(g_lock);
    return g_reg.live;
}

namespace {
Handle register_object(Object* o) {
    Handle h;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        h = alloc_handle(o);
    }
    if (h == kNullHandle) {
        delete o;
        t_last_error = kSyncErrorNotEnoughMemory;
    }
    return h;
}
}  // namespace

Handle handle_create_object(HandleKind kind, void* payload, void (*destroy)(void*)) {
    if (kind != HandleKind::File) {
        t_last_error = kSyncErrorInvalidParameter;
        return kNullHandle;
    }
    auto* o = new Object;
    o->kind = kind;
    o->payload = payload;
    o->destroy = destroy;
    return register_object(o);
}

void* handle_payload(Handle h, HandleKind kind) {
    std::lock_guard<std::mutex> lk(g_lock);
    Object* o = lookup_kind(h, kind);
    return o ? o->payload : nullptr;
}

// ---------------------------------------------------------------------------
// Events, semaphores, mutants

Handle event_create(bool manual_reset, bool initial_state) {
    auto* o = new Object;
    o->kind = HandleKind::Event;
    o->manual_reset = manual_reset;
    o->signalled = initial_state;
    return register_object(o);
}

namespace {
template <class F>
bool with_event(Handle h, int32_t* previous, F&& f) {
    std::lock_guard<std::mutex> lk(g_lock);
    Object* o = lookup_kind(h, HandleKind::Event);
    if (!o) {
        t_last_error = kSyncErrorInvalidHandle;
        return false;
    }
    if (previous) *previous = o->signalled ? 1 : 0;
    f(o);
    return true;
}
}  // namespace

bool event_set(Handle h, int32_t* previous) {
    return with_event(h, previous, [](Object* o) {
        o->signalled = true;
        wake_waiters(o, mono_ns());
    });
}

bool event_reset(Handle h, int32_t* previous) {
    return with_event(h, previous, [](Object* o) { o->signalled = false; });
}

bool event_pulse(Handle h, int32_t* previous) {
    return with_event(h, previous, [](Object* o) {
        o->signalled = true;
        wake_waiters(o, mono_ns());
        o->signalled = false;
    });
}

Handle semaphore_create(int32_t initial, int32_t maximum) {
    if (maximum <= 0 || initial < 0 || initial > maximum) {
        t_last_error = kSyncErrorInvalidParameter;
        return kNullHandle;
    }
    auto* o = new Object;
    o->kind = HandleKind::Semaphore;
    o->count = initial;
    o->maximum = maximum;
    return register_object(o);
}

bool semaphore_release(Handle h, int32_t count, int32_t* previous) {
    if (count <= 0) {
        t_last_error = kSyncErrorInvalidParameter;
        return false;
    }
    std::lock_guard<std::mutex> lk(g_lock);
    Object* o = lookup_kind(h, HandleKind::Semaphore);
    if (!o) {
        t_last_error = kSyncErrorInvalidHandle;
        return false;
    }
    if (int64_t(o->count) + count > o->maximum) {
        t_last_error = kSyncErrorTooManyPosts;
        return false;
    }
    if (previous) *previous = o->count;
    o->count += count;
    wake_waiters(o, mono_ns());
    return true;
}

Handle mutant_create(bool initial_owner) {
    auto* o = new Object;
    o->kind = HandleKind::Mutant;
    ThreadState* ts = self_state();
    std::lock_guard<std::mutex> lk(g_lock);
    Handle h = alloc_handle(o);
    if (h == kNullHandle) {
        delete o;
        t_last_error = kSyncErrorNotEnoughMemory;
        return h;
    }
    if (initial_owner) {
        owned_link(ts, o);
        o->recursion = 1;
    }
    return h;
}

bool mutant_release(Handle h, int32_t* previous) {
    ThreadState* ts = self_state();
    std::lock_guard<std::mutex> lk(g_lock);
    Object* o = lookup_kind(h, HandleKind::Mutant);
    if (!o) {
        t_last_error = kSyncErrorInvalidHandle;
        return false;
    }
    if (o->owner != ts) {
        t_last_error = kSyncErrorNotOwner;
        return false;
    }
    if (previous) *previous = int32_t(o->recursion);
    if (--o->recursion == 0) {
        owned_unlink(o);
        wake_waiters(o, mono_ns());
    }
    return true;
}

// ---------------------------------------------------------------------------
// Timers

Handle timer_create(bool manual_reset) {
    auto* o = new Object;
    o->kind = HandleKind::Timer;
    o->manual_reset = manual_reset;
    return register_object(o);
}

bool timer_set(Handle h, int64_t due_100ns, int32_t period_ms) {
    if (period_ms < 0) {
        t_last_error = kSyncErrorInvalidParameter;
        return false;
    }
    uint64_t now = mono_ns();
    uint64_t due;
    if (due_100ns < 0) {
        // INT64_MIN has no positive counterpart; it is as far away as it gets.
        uint64_t rel = due_100ns == INT64_MIN ? uint64_t(INT64_MAX) : uint64_t(-due_100ns);
        due = rel > (UINT64_MAX - now) / 100 ? kNoDeadline - 1 : now + rel * 100;
    } else if (due_100ns == 0) {
        due = now;
    } else {
        int64_t delta = due_100ns - system_time_100ns();
        due = delta <= 0 ? now : (uint64_t(delta) > (UINT64_MAX - now) / 100 ? kNoDeadline - 1 : now + uint64_t(delta) * 100);
    }
    std::lock_guard<std::mutex> lk(g_lock);
    Object* o = lookup_kind(h, HandleKind::Timer);
    if (!o) {
        t_last_error = kSyncErrorInvalidHandle;
        return false;
    }
    o->signalled = false;
    o->timer_active = true;
    o->due_ns = due;
    o->period_ms = uint32_t(period_ms);
    timer_update(o, now);
    if (o->signalled)
        wake_waiters(o, now);
    else
        kick_waiters(o);
    return true;
}

bool timer_cancel(Handle h, bool* previous_active) {
    std::lock_guard<std::mutex> lk(g_lock);
    Object* o = lookup_kind(h, HandleKind::Timer);
    if (!o) {
        t_last_error = kSyncErrorInvalidHandle;
        return false;
    }
    uint64_t now = mono_ns();
    timer_update(o, now);
    if (previous_active) *previous_active = o->timer_active;
    o->timer_active = false;
    if (o->signalled) wake_waiters(o, now);
    return true;
}

// ---------------------------------------------------------------------------
// Thread objects and APCs

Handle handle_create_thread_object(void* record, void (*release)(void*)) {
    auto* o = new Object;
    o->kind = HandleKind::Thread;
    o->record = record;
    o->payload = record;
    o->destroy = release;
    return register_object(o);
}

bool handle_bind_current_thread(Handle h) {
    ThreadState* ts = self_state();
    Graveyard g;
    std::lock_guard<std::mutex> lk(g_lock);
    Object* o = lookup_kind(h, HandleKind::Thread);
    if (!o) {
        t_last_error = kSyncErrorInvalidHandle;
        return false;
    }
    if (ts->thread_object == o) return true;
    if (o->bound) {  // already another thread's
        t_last_error = kSyncErrorInvalidParameter;
        return false;
    }
    if (ts->thread_object) {
        ts->thread_object->bound = nullptr;
        unref(ts->thread_object, g);
    }
    o->refs++;
    o->bound = ts;
    ts->thread_object = o;
    return true;
}

bool handle_signal_thread_exit(Handle h, uint32_t exit_code) {
    std::lock_guard<std::mutex> lk(g_lock);
    Object* o = lookup_kind(h, HandleKind::Thread);
    if (!o) {
        t_last_error = kSyncErrorInvalidHandle;
        return false;
    }
    if (o->ended) return true;
    o->ended = true;
    o->exit_code = exit_code;
    uint64_t now = mono_ns();
    if (o->bound) abandon_owned(o->bound, now);
    wake_waiters(o, now);
    return true;
}

void* thread_object_record(Handle h) {
    std::lock_guard<std::mutex> lk(g_lock);
    Object* o = lookup_kind(h, HandleKind::Thread);
    return o ? o->record : nullptr;
}

bool thread_object_exit_code(Handle h, uint32_t* exit_code) {
    std::lock_guard<std::mutex> lk(g_lock);
    Object* o = lookup_kind(h, HandleKind::Thread);
    if (!o) {
        t_last_error = kSyncErrorInvalidHandle;
        return false;
    }
    if (exit_code) *exit_code = o->ended ? o->exit_code : kSyncStillActive;
    return true;
}

bool queue_apc(Handle thread, ApcRoutine fn, uintptr_t arg) {
    if (!fn) {
        t_last_error = kSyncErrorInvalidParameter;
        return false;
    }
    std::lock_guard<std::mutex> lk(g_lock);
    Object* o = lookup_kind(thread, HandleKind::Thread);
    if (!o) {
        t_last_error = kSyncErrorInvalidHandle;
        return false;
    }
    o->apcs.push_back({fn, arg});
    if (ThreadState* ts = o->bound) {
        Waiter* w = ts->waiter;
        if (w && w->alertable && w->state.load(std::memory_order_relaxed) != kWaiterDone) {
            w->result = kWaitIoCompletion;
            complete(w);
        }
    }
    return true;
}

uint32_t apc_pending_count() {
    ThreadState* ts = self_state();
    std::lock_guard<std::mutex> lk(g_lock);
    return ts->thread_object ? uint32_t(ts->thread_object->apcs.size()) : 0;
}

// ---------------------------------------------------------------------------
// Waits

uint32_t wait_one(Handle h, uint32_t timeout_ms, bool alertable) {
    return wait_core(1, &h, false, timeout_ms, alertable, kNullHandle);
}

uint32_t wait_many(uint32_t count, const Handle* handles, bool wait_all, uint32_t timeout_ms, bool alertable) {
    if (count == 0 || count > kMaxWaitObjects || !handles) return fail(kSyncErrorInvalidParameter);
    return wait_core(count, handles, wait_all, timeout_ms, alertable, kNullHandle);
}

uint32_t signal_and_wait(Handle to_signal, Handle to_wait, uint32_t timeout_ms, bool alertable) {
    if (to_signal == kNullHandle) return fail(kSyncErrorInvalidHandle);
    return wait_core(1, &to_wait, false, timeout_ms, alertable, to_signal);
}

uint32_t sleep_ex(uint32_t ms, bool alertable) {
    if (ms == 0 && !alertable) {
        sched_yield();
        return 0;
    }
    uint32_t r = wait_core(0, nullptr, false, ms, alertable, kNullHandle);
    return r == kWaitIoCompletion ? kWaitIoCompletion : 0;
}

// ---------------------------------------------------------------------------
// Critical sections

uint32_t sync_thread_id() {
    if (__builtin_expect(t_tid == 0, 0)) t_tid = uint32_t(syscall(SYS_gettid));
    return t_tid;
}

void cs_init(CriticalSection* cs) {
    cs->lock.store(0, std::memory_order_relaxed);
    cs->owner.store(0, std::memory_order_relaxed);
    cs->recursion = 0;
}

namespace {
constexpr int kSpinTries = 100;

void cs_lock_slow(CriticalSection* cs) {
    for (int i = 0; i < kSpinTries; i++) {
        uint32_t c = 0;
        if (cs->lock.load(std::memory_order_relaxed) == 0 &&
            cs->lock.compare_exchange_weak(c, 1, std::memory_order_acquire))
            return;
        __builtin_ia32_pause();
    }
    // Three-state futex mutex: 2 means someone may sleep, so the holder wakes.
    uint32_t c = cs->lock.exchange(2, std::memory_order_acquire);
    while (c != 0) {
        futex_wait(&cs->lock, 2, kNoDeadline);
        c = cs->lock.exchange(2, std::memory_order_acquire);
    }
}
}  // namespace

void cs_enter(CriticalSection* cs) {
    uint32_t self = sync_thread_id();
    if (cs->owner.load(std::memory_order_relaxed) == self) {
        cs->recursion++;
        return;
    }
    uint32_t c = 0;
    if (!cs->lock.compare_exchange_strong(c, 1, std::memory_order_acquire)) cs_lock_slow(cs);
    cs->owner.store(self, std::memory_order_relaxed);
    cs->recursion = 1;
}

bool cs_try_enter(CriticalSection* cs) {
    uint32_t self = sync_thread_id();
    if (cs->owner.load(std::memory_order_relaxed) == self) {
        cs->recursion++;
        return true;
    }
    uint32_t c = 0;
    if (!cs->lock.compare_exchange_strong(c, 1, std::memory_order_acquire)) return false;
    cs->owner.store(self, std::memory_order_relaxed);
    cs->recursion = 1;
    return true;
}

bool cs_leave(CriticalSection* cs) {
    if (cs->owner.load(std::memory_order_relaxed) != sync_thread_id()) {
        t_last_error = kSyncErrorNotOwner;
        return false;
    }
    if (--cs->recursion > 0) return true;
    cs->owner.store(0, std::memory_order_relaxed);
    if (cs->lock.exchange(0, std::memory_order_release) == 2) futex_wake(&cs->lock, 1);
    return true;
}

uint32_t cs_owner(const CriticalSection* cs) { return cs->owner.load(std::memory_order_relaxed); }

uint32_t cs_recursion(const CriticalSection* cs) {
    return cs->owner.load(std::memory_order_relaxed) == sync_thread_id() ? cs->recursion : 0;
}

// ---------------------------------------------------------------------------
// Slim reader/writer locks

namespace {
constexpr uint32_t kSrwWriter = 0x80000000u;

// Sleeps until the next release unless ready() holds after announcing.
template <class Ready>
void srw_wait(SrwLock* l, Ready&& ready) {
    for (;;) {
        l->waiters.fetch_add(1, std::memory_order_seq_cst);
        uint32_t s = l->seq.load(std::memory_order_seq_cst);
        if (ready()) {
            l->waiters.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        futex_wait(&l->seq, s, kNoDeadline);
        l->waiters.fetch_sub(1, std::memory_order_relaxed);
    }
}

void srw_wake(SrwLock* l) {
    l->seq.fetch_add(1, std::memory_order_seq_cst);
    if (l->waiters.load(std::memory_order_seq_cst) != 0) futex_wake(&l->seq, INT_MAX);
}
}  // namespace

void srw_init(SrwLock* l) {
    l->state.store(0);
    l->seq.store(0);
    l->waiters.store(0);
    l->writers_waiting.store(0);
}

bool srw_try_acquire_exclusive(SrwLock* l) {
    uint32_t s = 0;
    return l->state.compare_exchange_strong(s, kSrwWriter, std::memory_order_seq_cst);
}

bool srw_try_acquire_shared(SrwLock* l) {
    uint32_t s = l->state.load(std::memory_order_relaxed);
    while (!(s & kSrwWriter)) {
        if (l->state.compare_exchange_weak(s, s + 1, std::memory_order_seq_cst)) return true;
    }
    return false;
}

void srw_acquire_exclusive(SrwLock* l) {
    if (srw_try_acquire_exclusive(l)) return;
    l->writers_waiting.fetch_add(1, std::memory_order_seq_cst);
    srw_wait(l, [l] { return srw_try_acquire_exclusive(l); });
    l->writers_waiting.fetch_sub(1, std::memory_order_seq_cst);
}

void srw_acquire_shared(SrwLock* l) {
    if (l->writers_waiting.load(std::memory_order_relaxed) == 0 && srw_try_acquire_shared(l)) return;
    srw_wait(l, [l] { return l->writers_waiting.load(std::memory_order_seq_cst) == 0 && srw_try_acquire_shared(l); });
}

void srw_release_exclusive(SrwLock* l) {
    l->state.store(0, std::memory_order_seq_cst);
    srw_wake(l);
}

void srw_release_shared(SrwLock* l) {
    if (l->state.fetch_sub(1, std::memory_order_seq_cst) == 1) srw_wake(l);
}

// ---------------------------------------------------------------------------
// Condition variables

void cv_init(ConditionVariable* cv) { cv->seq.store(0); }

bool cv_sleep_cs(ConditionVariable* cv, CriticalSection* cs, uint32_t timeout_ms) {
    if (cs->owner.load(std::memory_order_relaxed) != sync_thread_id()) {
        t_last_error = kSyncErrorNotOwner;
        return false;
    }
    uint64_t deadline = deadline_after_ms(timeout_ms);
    uint32_t s = cv->seq.load(std::memory_order_seq_cst);
    uint32_t recursion = cs->recursion;
    cs->recursion = 1;
    cs_leave(cs);
    int r = timeout_ms == 0 ? ETIMEDOUT : futex_wait(&cv->seq, s, deadline);
    cs_enter(cs);
    cs->recursion = recursion;
    return r != ETIMEDOUT;
}

bool cv_sleep_srw(ConditionVariable* cv, SrwLock* l, uint32_t timeout_ms, bool shared) {
    uint64_t deadline = deadline_after_ms(timeout_ms);
    uint32_t s = cv->seq.load(std::memory_order_seq_cst);
    if (shared)
        srw_release_shared(l);
    else
        srw_release_exclusive(l);
    int r = timeout_ms == 0 ? ETIMEDOUT : futex_wait(&cv->seq, s, deadline);
    if (shared)
        srw_acquire_shared(l);
    else
        srw_acquire_exclusive(l);
    return r != ETIMEDOUT;
}

void cv_wake_one(ConditionVariable* cv) {
    cv->seq.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(&cv->seq, 1);
}

void cv_wake_all(ConditionVariable* cv) {
    cv->seq.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(&cv->seq, INT_MAX);
}

}  // namespace platform
