// The kernel timer thread and the tables it serves: interrupt lines and
// vectors, the DPC ring and the timer slots.
#include "kernel/interrupts.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "guest/capture.h"
#include "guest/guest_heap.h"
#include "guest/memory_layout.h"
#include "guest/translated.h"
#include "guest/vcpu.h"
#include "kernel/handles.h"
#include "kernel/irql.h"
#include "kernel/waits.h"
#include "kernel/xbox_sync.h"
#include "platform/env.h"
#include "platform/thread.h"
#include "platform/time.h"

using namespace guest;

namespace {

constexpr uint32_t kTimerWaitCapMs = 10;
constexpr uint32_t kCaptureWaitMs = 5;
constexpr int kMaxIrqlDeferrals = 80;
constexpr uint32_t kMaxTimerSlots = 4096;
constexpr int kDropLines = 16;
constexpr int kUnknownHandleLines = 8;
constexpr int kDpcTraceRunLimit = 20;
constexpr uint64_t kVblankPeriodMs = 16;
constexpr int kVblankLines = 3;
constexpr uint32_t kVblankVector = 3;
// The vertical-blank simulation sets the GPU's pending bits the way the GPU
// would: bit 0 of the CRTC interrupt status and bit 24 of the master interrupt
// status (the NV2A's registers, owned by nv2a/registers.h, out of this
// library's reach).
constexpr uint32_t kVblankCrtcIntr = 0xFD600100;
constexpr uint32_t kVblankMasterIntr = 0xFD000100;
constexpr uint32_t kVblankMasterBit = 1u << 24;
// The graphics device's vertical-blank event signal state, for the hang report.
constexpr uint32_t kDeviceVblankStateOffset = 0x1DC0;

// --- Lines, vectors, counters ---

std::atomic<uint32_t> g_lines{0};
std::atomic<uint32_t> g_vectors[kInterruptLines];
std::atomic<int64_t> g_lines_raised{0};
std::atomic<int64_t> g_isr_calls{0};
std::atomic<int64_t> g_isr_claims{0};
std::atomic<int64_t> g_dpcs_run{0};
std::atomic<int> g_unknown_handle_lines{0};

// --- Locks: entered with the virtual-CPU-aware enter, with preemption held
// off while held (a preempted holder would keep the lock while others run).

class Locked {
public:
    explicit Locked(platform::CriticalSection* cs) : cs_(cs) {
        vcpu_block_preemption();
        vcpu_EnterCriticalSection(cs_);
    }
    ~Locked() {
        platform::cs_leave(cs_);
        vcpu_allow_preemption();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    platform::CriticalSection* cs_;
};

// --- Timer slots ---

struct TimerSlot {
    uint32_t timer = 0;  // guest KTIMER, 0 = free
    uint32_t dpc = 0;    // guest KDPC, 0 = none
    uint64_t due = 0;    // host tick count (ms)
    int32_t period = 0;  // ms; below 1: one-shot
};

platform::CriticalSection g_timer_lock;
std::vector<TimerSlot>& slots() {  // under g_timer_lock
    static std::vector<TimerSlot> s(kInitialTimerSlots);
    return s;
}
std::atomic<bool> g_growth_logged{false};
std::atomic<int> g_timer_drop_lines{0};

// --- DPC ring ---

struct DpcEntry {
    uint32_t dpc;
    uint32_t argument1;
    uint32_t argument2;
};

platform::CriticalSection g_dpc_lock;
DpcEntry g_ring[kDpcQueueEntries];
uint32_t g_head = 0;  // next to run
uint32_t g_tail = 0;  // next free

// RECOMP_DPC_TRACE state (the timer thread alone runs DPCs from the queue,
// but a test may run one directly: atomics keep it sound).
std::atomic<bool> g_dpc_trace_read{false};
std::atomic<int64_t> g_dpc_trace_left{0};
std::atomic<uint32_t> g_dpc_trace_routine{0};
std::atomic<int32_t> g_dpc_trace_repeats{0};

// --- The thread ---

std::atomic<int> g_start_guard{0};
std::atomic<bool> g_started{false};
std::atomic<bool> g_stop{false};
std::atomic<platform::Handle> g_wake{platform::kNullHandle};
platform::Handle g_thread = platform::kNullHandle;
std::atomic<uint64_t> g_passes{0};
std::atomic<int> g_vblank_state{-1};  // RECOMP_VBLANK: -1 not read yet
std::atomic<int> g_vblank_lines{0};

bool mapped(uint32_t address, uint32_t length) { return kernel_guest_span_ok(address, length); }

// Pushes the arguments (last first) and a return address of 0, calls the
// routine and puts esp back, whatever the routine popped.
void call_guest(GuestFn fn, std::initializer_list<uint32_t> arguments_last_first) {
    GuestContext& c = ctx();
    const uint32_t esp0 = c.esp;
    for (uint32_t a : arguments_last_first) push32(c, a);
    push32(c, 0);
    fn();
    c.esp = esp0;
}

void dpc_trace(uint32_t dpc, uint32_t routine, uint32_t context, uint32_t a1, uint32_t a2) {
    if (!g_dpc_trace_read.load(std::memory_order_acquire)) {
        g_dpc_trace_left.store(platform::env_number("RECOMP_DPC_TRACE", 0, 0, INT64_MAX));
        g_dpc_trace_read.store(true, std::memory_order_release);
    }
    if (g_dpc_trace_left.load() <= 0) return;
    // A routine run more than 20 times in a row is printed no more until
    // another one runs.
    int32_t repeats = 0;
    if (g_dpc_trace_routine.exchange(routine) == routine)
        repeats = g_dpc_trace_repeats.fetch_add(1) + 1;
    else
        g_dpc_trace_repeats.store(0);
    if (repeats > kDpcTraceRunLimit) return;
    int64_t left = g_dpc_trace_left.load();
    do {
        if (left <= 0) return;
    } while (!g_dpc_trace_left.compare_exchange_weak(left, left - 1));
    std::fprintf(stderr, "  [DPC] 0x%08X ctx=0x%08X a1=0x%08X a2=0x%08X\n", dpc, context, a1, a2);
    std::fflush(stderr);
}

// --- One pass of the thread ---

void deliver_interrupts() {
    const uint32_t snapshot = g_lines.load();
    for (uint32_t line = 0; line < kInterruptLines; ++line) {
        const uint32_t bit = 1u << line;
        if (!(snapshot & bit)) continue;
        for (uint32_t calls = 0; calls < kMaxIsrCallsPerPass; ++calls) {
            if (!(g_lines.load() & bit)) break;
            if (kernel_call_isr(line) <= 0) break;
        }
    }
}

void simulate_vblank(uint64_t* last) {
    int on = g_vblank_state.load(std::memory_order_relaxed);
    if (on < 0) {
        on = platform::env_exists("RECOMP_VBLANK") ? 1 : 0;
        g_vblank_state.store(on, std::memory_order_relaxed);
    }
    if (!on) return;
    const uint64_t now = platform::tick_count_ms();
    if (now - *last < kVblankPeriodMs) return;
    *last = now;
    if (xbox_IsMappedDword(kVblankCrtcIntr)) atomic32(kVblankCrtcIntr).fetch_or(1);
    if (xbox_IsMappedDword(kVblankMasterIntr)) atomic32(kVblankMasterIntr).fetch_or(kVblankMasterBit);
    if (!kernel_interrupt_object(kVblankVector)) return;
    const int32_t r = kernel_call_isr(kVblankVector);
    if (g_vblank_lines.fetch_add(1) < kVblankLines) {
        std::fprintf(stderr, "  [NV2A] vblank -> ISR %s\n", r < 0 ? "not callable" : r > 0 ? "claimed it" : "declined it");
        std::fflush(stderr);
    }
}

void drain_dpcs() {
    for (;;) {
        DpcEntry e;
        {
            Locked lock(&g_dpc_lock);
            if (g_head == g_tail) return;
            e = g_ring[g_head];
            g_head = (g_head + 1) % kDpcQueueEntries;
            if (e.dpc && mapped(e.dpc, kDpcRecordBytes)) st8(e.dpc + kDpcInserted, 0);
        }
        if (!e.dpc) continue;  // voided by KeRemoveQueueDpc
        kernel_run_dpc(e.dpc, e.argument1, e.argument2);
        g_dpcs_run.fetch_add(1);
    }
}

void fire_timers() {
    const uint64_t now = platform::tick_count_ms();
    for (size_t i = 0;; ++i) {
        uint32_t timer, dpc;
        {
            Locked lock(&g_timer_lock);
            std::vector<TimerSlot>& s = slots();
            if (i >= s.size()) return;
            TimerSlot& slot = s[i];
            if (slot.timer == 0 || slot.due > now) continue;
            timer = slot.timer;
            dpc = slot.dpc;
            if (slot.period < 1)
                slot = TimerSlot{};
            else
                slot.due = now + static_cast<uint64_t>(slot.period);
        }
        if (dpc) kernel_run_dpc(dpc, 0, 0);
        if (platform::Handle event = kernel_shadow_get(timer)) {
            // The state first: a waiter the event releases reads it signalled.
            if (mapped(timer + kDispatcherSignalState, 4)) st32(timer + kDispatcherSignalState, 1);
            platform::event_set(event);
        }
    }
}

// The longest the thread may sleep: until the earliest due slot, at most 10 ms.
int64_t next_wait_ms() {
    const uint64_t now = platform::tick_count_ms();
    int64_t wait = kTimerWaitCapMs;
    Locked lock(&g_timer_lock);
    for (const TimerSlot& s : slots())
        if (s.timer) wait = std::min(wait, static_cast<int64_t>(s.due) - static_cast<int64_t>(now));
    return wait;
}

uint32_t timer_thread_main(void*) {
    platform::thread_set_name("kernel-timers");
    const int32_t stack = xbox_ClaimServiceStack();
    if (stack < 0) {
        std::fputs("  [KERNEL] timer thread has no worker stack; timer DPCs will not run\n", stderr);
        std::fflush(stderr);
        return 0;
    }
    GuestContext& c = ctx();
    c = kContextTemplate;
    c.esp = xbox_ServiceStackTop(stack);
    // The guest heap takes no lock of its own: the TIB is made once this
    // thread holds the virtual CPU.
    vcpu_register_thread(kTimerThreadPriority);
    const uint32_t tib = xbox_CreateThreadTib();
    if (!tib) {
        std::fputs("  [KERNEL] timer thread has no TIB; timer DPCs will not run\n", stderr);
        std::fflush(stderr);
        xbox_ReleaseServiceStack(stack);
        return 0;
    }
    c.fs_base = tib;

    int deferrals = 0;
    uint64_t last_vblank = 0;
    while (!g_stop.load()) {
        const int64_t wait = next_wait_ms();
        if (wait > 0) vcpu_WaitForSingleObject(g_wake, static_cast<uint32_t>(wait));
        while (capture_running() && !g_stop.load()) vcpu_WaitForSingleObject(g_wake, kCaptureWaitMs);
        if (g_stop.load()) break;
        if (kernel_irql_raised() && deferrals < kMaxIrqlDeferrals) {
            ++deferrals;
            vcpu_WaitForSingleObject(g_wake, 1);
            platform::event_set(g_wake);
            continue;
        }
        deferrals = 0;
        deliver_interrupts();
        simulate_vblank(&last_vblank);
        drain_dpcs();
        fire_timers();
        g_passes.fetch_add(1);
    }
    kernel_lower_irql(0);
    xbox_HeapFree(tib);
    c.fs_base = kContextTemplate.fs_base;
    xbox_ReleaseServiceStack(stack);
    return 0;
}

}  // namespace

// --- Lines and vectors ---

void kernel_raise_irq(uint32_t line, int32_t raise) {
    if (line >= kInterruptLines) return;
    if (!raise) {
        g_lines.fetch_and(~(1u << line));
        return;
    }
    g_lines_raised.fetch_add(1);
    g_lines.fetch_or(1u << line);
    kernel_start_timer_thread();
    if (const platform::Handle wake = g_wake.load()) platform::event_set(wake);
}

uint32_t kernel_irq_lines() { return g_lines.load(); }

uint32_t kernel_interrupt_object(uint32_t vector) {
    return vector < kInterruptLines ? g_vectors[vector].load(std::memory_order_acquire) : 0;
}

bool kernel_connect_interrupt(uint32_t vector, uint32_t interrupt) {
    if (vector >= kInterruptLines) return false;
    g_vectors[vector].store(interrupt, std::memory_order_release);
    return true;
}

int32_t kernel_call_isr(uint32_t vector) {
    const uint32_t k = kernel_interrupt_object(vector);
    if (!k || !mapped(k, kInterruptVector)) return -1;
    const uint32_t routine = ld32(k + kInterruptServiceRoutine);
    const uint32_t context = ld32(k + kInterruptServiceContext);
    if (!routine) return -1;
    GuestFn fn = LookupGuestFunction(routine);
    if (!fn) return -1;
    const uint8_t old = kernel_raise_irql(kDeviceIrql);
    call_guest(fn, {context, k});
    kernel_lower_irql(old);
    g_isr_calls.fetch_add(1);
    const bool claimed = (ctx().eax & 1) != 0;
    if (claimed) g_isr_claims.fetch_add(1);
    return claimed ? 1 : 0;
}

// --- DPCs ---

bool kernel_queue_dpc(uint32_t dpc, uint32_t argument1, uint32_t argument2) {
    if (dpc == 0 || !mapped(dpc, kDpcRecordBytes)) return false;
    bool full = false;
    {
        Locked lock(&g_dpc_lock);
        if (ld8(dpc + kDpcInserted)) return false;  // queued once only
        const uint32_t next = (g_tail + 1) % kDpcQueueEntries;
        if (next == g_head) {
            full = true;
        } else {
            g_ring[g_tail] = DpcEntry{dpc, argument1, argument2};
            st8(dpc + kDpcInserted, 1);
            g_tail = next;
        }
    }
    if (full) {
        std::fprintf(stderr, "  [KERNEL] DPC queue full, dropping 0x%08X\n", dpc);
        std::fflush(stderr);
        return false;
    }
    return true;
}

bool kernel_dequeue_dpc(uint32_t dpc) {
    if (dpc == 0 || !mapped(dpc, kDpcRecordBytes)) return false;
    Locked lock(&g_dpc_lock);
    if (!ld8(dpc + kDpcInserted)) return false;
    for (uint32_t i = g_head; i != g_tail; i = (i + 1) % kDpcQueueEntries)
        if (g_ring[i].dpc == dpc) g_ring[i].dpc = 0;
    st8(dpc + kDpcInserted, 0);
    return true;
}

void kernel_run_dpc(uint32_t dpc, uint32_t argument1, uint32_t argument2) {
    if (!mapped(dpc, kDpcRecordBytes)) return;
    const uint32_t routine = ld32(dpc + kDpcDeferredRoutine);
    const uint32_t context = ld32(dpc + kDpcDeferredContext);
    if (!routine) return;
    dpc_trace(dpc, routine, context, argument1, argument2);
    GuestFn fn = LookupGuestFunction(routine);
    if (!fn) {
        std::fprintf(stderr, "  [KERNEL] DPC routine 0x%08X not in dispatch\n", routine);
        std::fflush(stderr);
        return;
    }
    st32(dpc + kDpcSystemArgument1, argument1);
    st32(dpc + kDpcSystemArgument2, argument2);
    const uint8_t old = kernel_raise_irql(kDispatchLevel);
    call_guest(fn, {argument2, argument1, context, dpc});
    kernel_lower_irql(old);
}

// --- Timer slots ---

bool kernel_store_timer(uint32_t timer, uint32_t dpc, uint64_t due_ms, int32_t period_ms) {
    if (timer == 0) return false;  // a free slot holds 0: nothing could fire
    kernel_start_timer_thread();
    bool was_set = false;
    bool dropped = false;
    uint32_t grown_from = 0, grown_to = 0;
    {
        Locked lock(&g_timer_lock);
        std::vector<TimerSlot>& s = slots();
        size_t chosen = s.size();
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i].timer == timer) {
                chosen = i;
                was_set = true;
                break;
            }
        }
        if (!was_set) {
            for (size_t i = 0; i < s.size() && chosen == s.size(); ++i)
                if (s[i].timer == 0) chosen = i;
        }
        if (chosen == s.size()) {
            // Every slot is busy. Dropping the timer would leave a guest that
            // waits for it hanging: the table grows instead, up to a bound.
            if (s.size() < kMaxTimerSlots) {
                grown_from = static_cast<uint32_t>(s.size());
                s.resize(std::min<size_t>(s.size() * 2, kMaxTimerSlots));
                grown_to = static_cast<uint32_t>(s.size());
            } else {
                dropped = true;
            }
        }
        if (!dropped) s[chosen] = TimerSlot{timer, dpc, due_ms, period_ms};
    }
    if (grown_to && !g_growth_logged.exchange(true)) {
        std::fprintf(stderr, "  [KERNEL] KeSetTimer: all %u timer slots busy; the table grows to %u\n", grown_from,
                     grown_to);
        std::fflush(stderr);
    }
    if (dropped && g_timer_drop_lines.fetch_add(1) < kDropLines) {
        std::fprintf(stderr, "  [KERNEL] KeSetTimer: all %u timer slots busy; timer 0x%08X not set\n",
                     kMaxTimerSlots, timer);
        std::fflush(stderr);
    }
    return was_set;
}

bool kernel_forget_timer(uint32_t timer) {
    if (!g_started.load() || timer == 0) return false;
    bool any = false;
    Locked lock(&g_timer_lock);
    for (TimerSlot& s : slots()) {
        if (s.timer == timer) {
            s = TimerSlot{};
            any = true;
        }
    }
    return any;
}

uint32_t kernel_timer_slots_used() {
    Locked lock(&g_timer_lock);
    uint32_t n = 0;
    for (const TimerSlot& s : slots()) n += s.timer != 0;
    return n;
}

uint32_t kernel_timer_slot_capacity() {
    Locked lock(&g_timer_lock);
    return static_cast<uint32_t>(slots().size());
}

// --- The thread ---

void kernel_start_timer_thread() {
    if (g_started.load(std::memory_order_acquire)) return;
    int expected = 0;
    if (!g_start_guard.compare_exchange_strong(expected, 1)) {
        while (!g_started.load(std::memory_order_acquire)) vcpu_Sleep(0);
        return;
    }
    g_stop.store(false);
    g_wake = platform::event_create(false, false);
    g_started.store(true, std::memory_order_release);
    g_thread = vcpu_CreateThread(nullptr, 0, timer_thread_main, nullptr, 0, nullptr);
    if (!g_thread) {
        std::fputs("  [KERNEL] timer thread could not be created; timers, DPCs and interrupts will not run\n", stderr);
        std::fflush(stderr);
    }
}

bool kernel_timer_thread_started() { return g_started.load(); }

uint64_t kernel_timer_thread_passes() { return g_passes.load(); }

// --- Counters and reports ---

KernelIrqCounters kernel_irq_counters() {
    return KernelIrqCounters{g_lines_raised.load(), g_isr_calls.load(), g_isr_claims.load(), g_dpcs_run.load()};
}

size_t kernel_format_irq_status(char* buffer, size_t size, uint32_t device_pointer_address) {
    if (!buffer || size == 0) return 0;
    uint32_t vblank_state = 0xFFFFFFFF;
    if (device_pointer_address && mapped(device_pointer_address, 4)) {
        const uint32_t device = ld32(device_pointer_address);
        if (device && mapped(device + kDeviceVblankStateOffset, 4)) vblank_state = ld32(device + kDeviceVblankStateOffset);
    }
    const int n = std::snprintf(
        buffer, size,
        "[KERNEL] irq raised %ld, lines %08lX, isr calls %ld claimed %ld, dpcs %ld, event sets %ld | vblank event "
        "state %u",
        static_cast<long>(g_lines_raised.load()), static_cast<unsigned long>(g_lines.load()),
        static_cast<long>(g_isr_calls.load()), static_cast<long>(g_isr_claims.load()),
        static_cast<long>(g_dpcs_run.load()), static_cast<long>(kernel_event_set_count()), vblank_state);
    if (n < 0) return 0;
    return std::min(static_cast<size_t>(n), size - 1);
}

int32_t kernel_set_event_handle(uint32_t guest_handle) {
    if (guest_handle >= kGuestHandleBase && guest_handle <= kGuestHandleRangeEnd) {
        const uint32_t slot = guest_handle & 0xFFFFFF;
        if (slot == 0 || slot >= kKernelHandleSlots) return 0;
        const platform::Handle host = kernel_handle_to_host(guest_handle);
        if (!host) return 0;
        return xbox_NtSetEvent(host, nullptr) == 0 ? 1 : 0;
    }
    // Not a handle of this kernel's table. A guest number is never a host
    // handle, so it is ignored rather than passed to the host as one.
    if (guest_handle != 0 && g_unknown_handle_lines.fetch_add(1) < kUnknownHandleLines) {
        std::fprintf(stderr, "  [KERNEL] set event: 0x%08X is not a kernel handle; ignored\n", guest_handle);
        std::fflush(stderr);
    }
    return 0;
}

void kernel_interrupts_reset_for_tests() {
    if (g_started.load()) {
        g_stop.store(true);
        if (const platform::Handle wake = g_wake.load()) platform::event_set(wake);
        if (g_thread) {
            vcpu_WaitForSingleObject(g_thread, platform::kInfinite);
            platform::handle_close(g_thread);
        }
        if (const platform::Handle wake = g_wake.exchange(platform::kNullHandle)) platform::handle_close(wake);
    }
    g_thread = platform::kNullHandle;
    g_started.store(false);
    g_start_guard.store(0);
    g_stop.store(false);
    g_lines.store(0);
    for (auto& v : g_vectors) v.store(0);
    {
        Locked lock(&g_dpc_lock);
        g_head = g_tail = 0;
    }
    {
        Locked lock(&g_timer_lock);
        slots().assign(kInitialTimerSlots, TimerSlot{});
    }
    g_lines_raised.store(0);
    g_isr_calls.store(0);
    g_isr_claims.store(0);
    g_dpcs_run.store(0);
    g_passes.store(0);
    g_growth_logged.store(false);
    g_timer_drop_lines.store(0);
    g_unknown_handle_lines.store(0);
    g_dpc_trace_read.store(false);
    g_dpc_trace_left.store(0);
    g_dpc_trace_routine.store(0);
    g_dpc_trace_repeats.store(0);
    g_vblank_state.store(-1);
    g_vblank_lines.store(0);
}
