#include "kernel/xbox_critical_sections.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/context.h"
#include "guest/dispatch.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "guest/vcpu.h"
#include "kernel/thunk_target.h"
#include "kernel/kernel_layer.h"
#include "platform/env.h"

namespace {

constexpr int kContentionReports = 16;
constexpr int kChainWords = 256;
constexpr int kContentionChainLines = 10;
constexpr int kWatchChainLines = 8;

struct LockEntry {
    std::atomic<uint64_t> key{0};  // host address of the guest record, 0 = free
    platform::CriticalSection cs;
    // Diagnostics, written by the holder only (read by contending threads).
    std::atomic<uint32_t> holder_va{0};
    std::atomic<uint32_t> holder_tid{0};
    std::atomic<int32_t> depth{0};
};

LockEntry g_table[kGuestLockTableSize];
platform::SrwLock g_table_lock;
std::atomic<int32_t> g_entries{0};
std::atomic<bool> g_table_full{false};
// Every record that finds the table full shares this lock.
platform::CriticalSection g_overflow_lock;
// RECOMP_CS_MODE=single: every record shares this one.
platform::CriticalSection g_single_lock;

std::atomic<int32_t> g_enters{0};
std::atomic<int32_t> g_leaves{0};
std::atomic<int32_t> g_contended{0};

struct Settings {
    bool single = false;
    bool trace = false;
    bool trace_all = false;
    bool watch_set = false;
    uint32_t watch = 0;
};

const Settings& settings() {
    static const Settings s = [] {
        Settings r;
        const char* mode = platform::env_get("RECOMP_CS_MODE");
        r.single = mode && std::strcmp(mode, "single") == 0;
        if (r.single) {
            std::fputs("  [CS] RECOMP_CS_MODE=single: every guest lock shares one recursive lock\n", stderr);
            std::fflush(stderr);
        }
        const char* trace = platform::env_get("RECOMP_CS_TRACE_CRT");
        r.trace = trace != nullptr;
        r.trace_all = trace && std::strcmp(trace, "all") == 0;
        if (const char* w = platform::env_get("RECOMP_CS_WATCH")) r.watch_set = platform::parse_u32(w, &r.watch) != nullptr;
        return r;
    }();
    return s;
}

// The host lock of a record and its table entry (null for the shared locks).
struct Bound {
    platform::CriticalSection* cs;
    LockEntry* entry;
};

uint32_t start_index(uint64_t p) { return static_cast<uint32_t>((p >> 4) % kGuestLockTableSize); }

// Probes from the record's start index to its entry or the first free one.
// Keys are published last (release), so a reader that sees one sees its
// initialised lock; inserts are serialised by the table lock.
LockEntry* probe(uint64_t p, LockEntry** free_entry) {
    uint32_t h = start_index(p);
    for (uint32_t i = 0; i < kGuestLockTableSize; ++i) {
        LockEntry& e = g_table[(h + i) % kGuestLockTableSize];
        uint64_t k = e.key.load(std::memory_order_acquire);
        if (k == p) return &e;
        if (k == 0) {
            *free_entry = &e;
            return nullptr;
        }
    }
    *free_entry = nullptr;
    return nullptr;
}

Bound bind(void* record) {
    if (settings().single && record) return {&g_single_lock, nullptr};
    if (!record) return {nullptr, nullptr};
    uint64_t p = reinterpret_cast<uintptr_t>(record);
    LockEntry* free_entry = nullptr;
    // Known records need no lock: entries are never removed and a key is
    // published only after its lock is initialised.
    LockEntry* e = probe(p, &free_entry);
    if (e) return {&e->cs, e};

    guest::vcpu_AcquireSRWLockExclusive(&g_table_lock);
    e = probe(p, &free_entry);
    if (!e && free_entry) {
        platform::cs_init(&free_entry->cs);
        free_entry->key.store(p, std::memory_order_release);
        g_entries.fetch_add(1, std::memory_order_relaxed);
        e = free_entry;
    }
    platform::srw_release_exclusive(&g_table_lock);
    if (e) return {&e->cs, e};

    if (!g_table_full.exchange(true))
        xbox_Log(kXboxLogError, "RTL", "critical-section table full at %d entries; further locks share one recursive lock",
                 static_cast<int>(kGuestLockTableSize));
    return {&g_overflow_lock, nullptr};
}

// The guest call chain: words on the guest stack that lie in the translated
// code's range.
void print_chain(const char* prefix, int max_lines) {
    uint32_t lo = guest::kFlatDispatchFirst;
    uint32_t hi = guest::kFlatDispatchLast + 1;
    if (guest::exec_range.hi != 0) {
        lo = guest::exec_range.lo;
        hi = guest::exec_range.hi;
    }
    uint32_t sp = guest::ctx().esp;
    int lines = 0;
    for (int i = 0; i < kChainWords && lines < max_lines; ++i) {
        uint32_t a = sp + 4u * static_cast<uint32_t>(i);
        if (!xbox_IsMappedDword(a)) break;
        uint32_t w = guest::ld32(a);
        if (w >= lo && w < hi) {
            std::fprintf(stderr, "%s 0x%08X\n", prefix, w);
            ++lines;
        }
    }
}

void trace(const char* what, void* record) {
    const Settings& s = settings();
    if (!s.trace) return;
    uint32_t g = guest::guest_addr(record);
    unsigned long tid = platform::sync_thread_id();
    if (s.watch_set && g == s.watch) {
        std::fprintf(stderr, "  [CSWATCH] t%-6lu %s 0x%08X\n", tid, what, g);
        print_chain("  [CS]     guest", kWatchChainLines);
        std::fflush(stderr);
    }
    if (s.trace_all) {
        std::fprintf(stderr, "  [CSTRACE] t%-6lu %-4s 0x%08X idx %d\n", tid, what, g, -1);
        std::fflush(stderr);
    }
}

void record_holder(LockEntry* e) {
    if (!e) return;
    e->holder_va.store(kernel_return_va, std::memory_order_relaxed);
    e->holder_tid.store(platform::sync_thread_id(), std::memory_order_relaxed);
    e->depth.store(e->depth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void report_contention(void* record, const Bound& b) {
    uint32_t g = guest::guest_addr(record);
    std::fprintf(stderr, "  [CS] thread %lu waiting on guest lock 0x%08X (held by thread %lu)\n",
                 static_cast<unsigned long>(platform::sync_thread_id()), g,
                 static_cast<unsigned long>(platform::cs_owner(b.cs)));
    if (b.entry) {
        uint32_t holder = b.entry->holder_tid.load(std::memory_order_relaxed);
        if (holder)
            std::fprintf(stderr, "  [CS]   holder thread %lu took it at guest 0x%08X (depth %ld)\n",
                         static_cast<unsigned long>(holder), b.entry->holder_va.load(std::memory_order_relaxed),
                         static_cast<long>(b.entry->depth.load(std::memory_order_relaxed)));
    }
    long enters = g_enters.load(std::memory_order_relaxed);
    long leaves = g_leaves.load(std::memory_order_relaxed);
    std::fprintf(stderr, "  [CS] enters=%ld leaves=%ld (outstanding %ld)\n", enters, leaves, enters - leaves);
    print_chain("  [CS]     guest", kContentionChainLines);
    std::fflush(stderr);
}

}  // namespace

platform::CriticalSection* guest_lock_lookup(void* critical_section) { return bind(critical_section).cs; }

void xbox_RtlInitializeCriticalSection(void* critical_section) { (void)bind(critical_section); }

void xbox_RtlEnterCriticalSection(void* critical_section) {
    Bound b = bind(critical_section);
    if (!b.cs) return;
    g_enters.fetch_add(1, std::memory_order_relaxed);
    trace("take", critical_section);
    if (platform::cs_try_enter(b.cs)) {
        record_holder(b.entry);
        return;
    }
    int contended = g_contended.fetch_add(1, std::memory_order_relaxed) + 1;
    if (contended <= kContentionReports) report_contention(critical_section, b);
    guest::vcpu_EnterCriticalSection(b.cs);
    record_holder(b.entry);
    if (contended <= kContentionReports) {
        std::fprintf(stderr, "  [CS] thread %lu acquired 0x%08X\n",
                     static_cast<unsigned long>(platform::sync_thread_id()), guest::guest_addr(critical_section));
        std::fflush(stderr);
    }
}

uint8_t xbox_RtlTryEnterCriticalSection(void* critical_section) {
    Bound b = bind(critical_section);
    if (!b.cs) return 1;
    if (!platform::cs_try_enter(b.cs)) return 0;
    g_enters.fetch_add(1, std::memory_order_relaxed);
    trace("take", critical_section);
    record_holder(b.entry);
    return 1;
}

void xbox_RtlLeaveCriticalSection(void* critical_section) {
    Bound b = bind(critical_section);
    if (!b.cs) return;
    // A thread that does not hold the lock changes nothing.
    if (platform::cs_owner(b.cs) != platform::sync_thread_id()) return;
    g_leaves.fetch_add(1, std::memory_order_relaxed);
    trace("drop", critical_section);
    if (b.entry) {
        int32_t d = b.entry->depth.load(std::memory_order_relaxed);
        if (d <= 1) {
            b.entry->depth.store(0, std::memory_order_relaxed);
            b.entry->holder_tid.store(0, std::memory_order_relaxed);
        } else {
            b.entry->depth.store(d - 1, std::memory_order_relaxed);
        }
    }
    platform::cs_leave(b.cs);
}

GuestLockStats guest_lock_stats() {
    return GuestLockStats{g_enters.load(), g_leaves.load(), g_contended.load(), g_entries.load(), g_table_full.load()};
}
