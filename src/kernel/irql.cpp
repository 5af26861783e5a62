// IRQL tracking: the per-thread level, its guest mirror and the shared counters.
#include "kernel/irql.h"

#include <atomic>
#include <cstdio>

#include "guest/translated.h"
#include "kernel/handles.h"
#include "kernel/kernel_layer.h"
#include "platform/env.h"
#include "platform/sync.h"

using namespace guest;

namespace {

constexpr int kTraceLines = 20;
constexpr int kBugLines = 20;

thread_local uint8_t t_irql = 0;

struct Holder {
    std::atomic<uint32_t> tid{0};  // 0 = free
    std::atomic<const void*> caller{nullptr};
    std::atomic<uint32_t> guest_return{0};
    std::atomic<uint32_t> guest_esp{0};
};

std::atomic<int32_t> g_raised{0};
std::atomic<int32_t> g_transitions{0};
Holder g_holders[kIrqlHolderSlots];
std::atomic<int> g_trace_lines{0};
std::atomic<int> g_bug_lines{0};
std::atomic<int> g_trace_state{-1};  // -1 not read yet, else 0/1

bool trace_on() {
    int s = g_trace_state.load(std::memory_order_relaxed);
    if (s < 0) {
        s = platform::env_exists("RECOMP_IRQL_TRACE") ? 1 : 0;
        g_trace_state.store(s, std::memory_order_relaxed);
    }
    return s != 0;
}

// Stores the new level and mirrors it into the guest processor block.
void store_level(uint8_t level) {
    t_irql = level;
    const uint32_t tib = ctx().fs_base;
    if (tib != 0 && kernel_guest_span_ok(tib + kPcrIrqlOffset, 1)) st8(tib + kPcrIrqlOffset, level);
}

// Every setter: track, store, mirror.
void set_level(uint8_t level, const void* caller) {
    kernel_track_irql(t_irql, level, caller);
    store_level(level);
}

}  // namespace

uint8_t kernel_current_irql() { return t_irql; }

void kernel_track_irql(uint8_t old_level, uint8_t new_level, const void* caller) {
    const bool was_raised = old_level >= kDispatchLevel;
    const bool now_raised = new_level >= kDispatchLevel;
    if (was_raised == now_raised) return;
    const uint32_t tid = platform::sync_thread_id();
    int32_t depth;
    if (!now_raised) {
        depth = g_raised.fetch_sub(1) - 1;
        g_transitions.fetch_add(1);
        for (Holder& h : g_holders) {
            uint32_t expected = tid;
            if (h.tid.compare_exchange_strong(expected, 0)) break;
        }
    } else {
        depth = g_raised.fetch_add(1) + 1;
        g_transitions.fetch_add(1);
        const GuestContext& c = ctx();
        const uint32_t esp = c.esp;
        const uint32_t ret = esp != 0 && kernel_guest_span_ok(esp, 4) ? ld32(esp) : 0;
        for (Holder& h : g_holders) {
            uint32_t expected = 0;
            if (h.tid.compare_exchange_strong(expected, tid)) {
                h.caller.store(caller);
                h.guest_return.store(ret);
                h.guest_esp.store(esp);
                break;
            }
        }
    }
    if (trace_on() && g_trace_lines.fetch_add(1) < kTraceLines) {
        std::fprintf(stderr, "  [IRQL] tid %lu %s %d->%d depth=%ld\n", static_cast<unsigned long>(tid),
                     now_raised ? "raise" : "lower", old_level, new_level, static_cast<long>(depth));
        std::fflush(stderr);
    }
}

uint8_t kernel_raise_irql(uint8_t level) {
    const uint8_t old = t_irql;
    if (level != old) set_level(level, __builtin_return_address(0));
    return old;
}

void kernel_lower_irql(uint8_t level) {
    if (level != t_irql) set_level(level, __builtin_return_address(0));
}

uint8_t kernel_KfRaiseIrql(uint8_t level) {
    const uint8_t old = t_irql;
    if (level < old)
        xbox_Log(kXboxLogWarn, "HAL", "KfRaiseIrql: attempt to lower IRQL from %d to %d (use KfLowerIrql)", old, level);
    if (level != old) set_level(level, __builtin_return_address(0));
    return old;
}

void kernel_KfLowerIrql(uint8_t level) {
    const uint8_t old = t_irql;
    if (level > old) {
        if (g_bug_lines.fetch_add(1) < kBugLines) {
            std::fprintf(stderr,
                         "  [IRQLBUG] tid %lu KfLowerIrql(%d) while at %d -- counted as a raise, depth is now stuck\n",
                         static_cast<unsigned long>(platform::sync_thread_id()), level, old);
            std::fflush(stderr);
        }
        xbox_Log(kXboxLogWarn, "HAL", "KfLowerIrql: attempt to raise IRQL from %d to %d (use KfRaiseIrql)", old, level);
    }
    if (level != old) set_level(level, __builtin_return_address(0));
}

uint8_t kernel_RaiseIrqlToDpcLevel() {
    const uint8_t old = t_irql;
    if (old != kDispatchLevel) set_level(kDispatchLevel, __builtin_return_address(0));
    return old;
}

bool kernel_irql_raised() {
    int32_t expected = 0;
    g_raised.compare_exchange_strong(expected, 0);  // a full-barrier read
    return expected != 0;
}

int32_t kernel_irql_raised_count() { return g_raised.load(); }
int32_t kernel_irql_transitions() { return g_transitions.load(); }

void kernel_report_irql_holders() {
    std::fprintf(stderr, "  [IRQLHOLD] depth=%d transitions=%d, raised threads:\n", g_raised.load(),
                 g_transitions.load());
    for (const Holder& h : g_holders) {
        const uint32_t tid = h.tid.load();
        if (tid == 0) continue;
        std::fprintf(stderr, "  [IRQLHOLD]   tid %lu raised from host %p, guest ret %08X (esp %08X)\n",
                     static_cast<unsigned long>(tid), h.caller.load(), h.guest_return.load(), h.guest_esp.load());
    }
    std::fflush(stderr);
}

void kernel_irql_reset_for_tests() {
    t_irql = 0;
    g_raised.store(0);
    g_transitions.store(0);
    for (Holder& h : g_holders) h.tid.store(0);
    g_trace_lines.store(0);
    g_bug_lines.store(0);
    g_trace_state.store(-1);
}
