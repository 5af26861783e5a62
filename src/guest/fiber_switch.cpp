#include "guest/fiber_switch.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "guest/translated.h"
#include "platform/env.h"
#include "platform/fiber.h"

namespace guest {

namespace {

FiberSlot g_slots[kFiberSlotCount];
std::mutex g_slots_mutex;  // guards searching and naming slots

// Settings, read on first use.
std::atomic<bool> g_settings_read{false};
uint32_t g_slots_searched = kFiberSlotCount;
int32_t g_trace_count = 0;
std::atomic<uint64_t> g_switches{0};
std::atomic<bool> g_reported_migration{false};

// Per thread: the slot of the fiber this thread runs, the slot it just
// switched away from (until the target side has run), and a marker whose
// address names the thread.
thread_local FiberSlot* t_current_slot = nullptr;
thread_local FiberSlot* t_previous_slot = nullptr;
thread_local char t_owner_marker;

void read_settings() {
    int n = platform::env_number("VLK_FIBER_SLOTS", 0, 3, kFiberSlotCount);
    g_slots_searched = (n >= 3 && n <= 511) ? uint32_t(n) : kFiberSlotCount;
    g_trace_count = platform::env_number("VLK_FIBER_TRACE", 0, 0, INT32_MAX);
    g_settings_read.store(true, std::memory_order_release);
}

void ensure_settings() {
    if (__builtin_expect(!g_settings_read.load(std::memory_order_acquire), 0)) {
        std::lock_guard<std::mutex> lk(g_slots_mutex);
        if (!g_settings_read.load(std::memory_order_relaxed)) read_settings();
    }
}

[[noreturn]] void die(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
    std::abort();
}

uint32_t slot_index(const FiberSlot* s) { return uint32_t(s - g_slots); }

// The slot a fiber's tag names, when that slot really belongs to the fiber.
FiberSlot* slot_from_tag(uint32_t fiber) {
    uint32_t tag = ld32(fiber + kFiberTagOffset);
    uint32_t index = tag & 0xFFFF;
    if ((tag & 0xFFFF0000) != kFiberTagBase || index >= g_slots_searched) return nullptr;
    FiberSlot* s = &g_slots[index];
    return s->guest_fiber.load(std::memory_order_acquire) == fiber ? s : nullptr;
}

void clear_slot(FiberSlot* s) {
    s->host_fiber = nullptr;
    s->created_fiber = nullptr;
    s->started = 0;
    s->running = 0;
    s->owner = nullptr;
    s->ebx = s->esi = s->edi = s->seh_ebp = s->esp = 0;
    s->exception_chain = 0;
}

// Under g_slots_mutex: the slot naming fiber among the searched ones, or the
// first free one cleared and given the fiber; null when the table is full.
FiberSlot* find_or_name(uint32_t fiber) {
    FiberSlot* free_slot = nullptr;
    for (uint32_t i = 0; i < g_slots_searched; i++) {
        uint32_t g = g_slots[i].guest_fiber.load(std::memory_order_relaxed);
        if (g == fiber) return &g_slots[i];
        if (g == 0 && !free_slot) free_slot = &g_slots[i];
    }
    if (!free_slot) return nullptr;
    clear_slot(free_slot);
    free_slot->guest_fiber.store(fiber, std::memory_order_release);
    return free_slot;
}

void host_fiber_entry(void* arg) { fiber_start_routine(static_cast<FiberSlot*>(arg)); }

// The target side of a switch: the thread that resumed this fiber may not be
// the one that left it, so the thread-locals are reached afresh here.
__attribute__((noinline)) void resumed(FiberSlot* p) {
    t_current_slot = p;
    if (FiberSlot* prev = t_previous_slot) {
        prev->running = 0;
        t_previous_slot = nullptr;
    }
}

}  // namespace

uint32_t fiber_current_variable() {
    const GuestContext& c = ctx();
    uint32_t tls_array = ld32(c.fs_base + kTibTlsArrayOffset);
    uint32_t index = ld32(kFiberTlsIndexAddress);
    uint32_t tls_data = ld32(tls_array + 4 * index);
    return tls_data + kTlsCurrentFiberOffset;
}

void SwitchToFiber() {
    GUEST_ENTRY(kSwitchToFiberAddress);
    GuestContext& c = ctx();
    ensure_settings();
    uint32_t current_var = fiber_current_variable();
    uint32_t from = ld32(current_var);
    uint32_t to = ld32(c.esp + 4);

    if (__builtin_expect(g_trace_count > 0, 0)) {
        uint64_t n = g_switches.fetch_add(1, std::memory_order_relaxed);
        if (n >= kFiberTraceSilentSwitches && n < kFiberTraceSilentSwitches + uint64_t(g_trace_count)) {
            std::fprintf(stderr, "[FIBER] 0x%08X -> 0x%08X from 0x%08X (ret2 0x%08X)\n", from, to, ld32(c.esp),
                         ld32(c.esp + 8));
            std::fflush(stderr);
        }
    }

    c.esp += 8;  // return address and argument
    if (to == from) return;

    // Slots: the thread's current one, or the one the fiber's tag names (no
    // lock), else a search under the mutex.
    FiberSlot* p = t_current_slot;
    if (!p || p->guest_fiber.load(std::memory_order_relaxed) != from) p = slot_from_tag(from);
    FiberSlot* q = slot_from_tag(to);
    if (!p || !q) {
        std::lock_guard<std::mutex> lk(g_slots_mutex);
        if (!p) {
            // The fiber we leave runs right now (a thread's first fiber gets
            // its slot only here): marked before the mutex goes, so a release
            // from another thread cannot free the slot being saved into. The
            // target side clears the mark once the switch is done.
            p = find_or_name(from);
            if (p) p->running = 1;
        }
        if (!q) q = find_or_name(to);
    }
    if (!p || !q) die("[FIBER] fiber table full\n");

    // A started fiber whose record no longer carries its tag was freed and its
    // memory reused for a new fiber: start it afresh.
    if (q->started && ld32(to + kFiberTagOffset) != fiber_tag(slot_index(q))) {
        q->started = 0;
        if (q->created_fiber) {
            platform::fiber_delete(q->created_fiber);
            q->created_fiber = nullptr;
            q->host_fiber = nullptr;
        }
    }
    // A fiber that has not run gets a host fiber of its own; a started one
    // keeps the host fiber it left on (a converted thread's own fiber).
    if (!q->created_fiber && (!q->started || !q->host_fiber)) {
        q->created_fiber = platform::fiber_create(kFiberHostStackBytes, host_fiber_entry, q);
        if (!q->created_fiber) {
            std::fprintf(stderr, "[FIBER] no host fiber for fiber 0x%08X\n", to);
            std::fflush(stderr);
            std::abort();
        }
        q->host_fiber = q->created_fiber;
        q->started = 0;
    }

    // Save the fiber we leave.
    p->ebx = c.ebx;
    p->esi = c.esi;
    p->edi = c.edi;
    p->seh_ebp = c.seh_ebp;
    p->esp = c.esp;
    p->exception_chain = ld32(c.fs_base);
    p->started = 1;
    p->owner = &t_owner_marker;
    st32(from + kFiberTagOffset, fiber_tag(slot_index(p)));

    if (q->started && q->owner != &t_owner_marker && !g_reported_migration.exchange(true)) {
        std::fprintf(stderr, "[FIBER] fiber %08X resumed on another host thread\n", to);
        std::fflush(stderr);
    }

    st32(current_var, to);
    q->running = 1;
    t_previous_slot = p;
    if (q->started) {
        c.ebx = q->ebx;
        c.esi = q->esi;
        c.edi = q->edi;
        c.seh_ebp = q->seh_ebp;
        c.esp = q->esp;
        st32(c.fs_base, q->exception_chain);
    } else {
        q->started = 1;  // fiber_start_routine sets its registers
    }

    t_current_slot = q;
    if (!p->host_fiber) {
        platform::Fiber* self = platform::fiber_current();
        p->host_fiber = self ? self : platform::fiber_convert_thread();
    }
    platform::fiber_switch(q->host_fiber);
    resumed(p);
}

void fiber_start_routine(FiberSlot* q) {
    resumed(q);
    GuestContext& c = ctx();
    uint32_t fiber = q->guest_fiber.load(std::memory_order_relaxed);
    c.esp = fiber - 8;
    c.ebx = 0;
    c.edi = 0;
    c.seh_ebp = 0;
    st32(c.fs_base, kEmptyExceptionChain);
    if (GuestFn start = LookupGuestFunction(kFiberStartRoutineAddress))
        call(c, start, kSwitchToFiberAddress);
    else
        icall_report_unresolved(kFiberStartRoutineAddress);
    std::fprintf(stderr, "[FIBER] fiber 0x%08X returned from its start routine\n", fiber);
    std::fflush(stderr);
    std::abort();
}

void fiber_release_slot(uint32_t guest_fiber) {
    if (guest_fiber == 0) return;
    std::lock_guard<std::mutex> lk(g_slots_mutex);
    for (uint32_t i = 0; i < kFiberSlotCount; i++) {
        FiberSlot* s = &g_slots[i];
        if (s->guest_fiber.load(std::memory_order_relaxed) != guest_fiber || s == t_current_slot || s->running)
            continue;
        if (s->created_fiber) platform::fiber_delete(s->created_fiber);
        clear_slot(s);
        s->guest_fiber.store(0, std::memory_order_release);
        return;
    }
}

int32_t fiber_slot_index(uint32_t guest_fiber) {
    std::lock_guard<std::mutex> lk(g_slots_mutex);
    for (uint32_t i = 0; i < kFiberSlotCount; i++)
        if (g_slots[i].guest_fiber.load(std::memory_order_relaxed) == guest_fiber) return int32_t(i);
    return -1;
}

const FiberSlot* fiber_slot(uint32_t index) { return index < kFiberSlotCount ? &g_slots[index] : nullptr; }

uint32_t fiber_slots_searched() {
    ensure_settings();
    return g_slots_searched;
}

void fiber_switch_reset_for_tests() {
    std::lock_guard<std::mutex> lk(g_slots_mutex);
    platform::Fiber* running = platform::fiber_current();
    for (FiberSlot& s : g_slots) {
        if (s.created_fiber && s.created_fiber != running) platform::fiber_delete(s.created_fiber);
        clear_slot(&s);
        s.guest_fiber.store(0, std::memory_order_relaxed);
    }
    t_current_slot = nullptr;
    t_previous_slot = nullptr;
    g_switches.store(0);
    g_reported_migration.store(false);
    read_settings();
}


}  // namespace guest
