#include "nv2a/dirty.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "guest/memory_layout.h"
#include "guest/vcpu.h"
#include "kernel/virtual_memory.h"
#include "platform/env.h"
#include "platform/signals.h"
#include "platform/thread.h"
#include "platform/time.h"

namespace {

constexpr uint32_t kMaxPages = kDirtyMaxRam / kDirtyPageSize;  // 32768
constexpr uint32_t kReleaseEveryTests = 1024;
constexpr uint64_t kReleaseIntervalMs = 1000;
constexpr int kMarkedByFaults = 5;  // clients 0..4: every watched write marks them

struct DirtyTracker {
    std::atomic<bool> enabled{false};
    uint8_t* ram_view = nullptr;
    uint64_t ram_size = 0;
    uint8_t* alias_view = nullptr;
    uint64_t alias_size = 0;
    uint32_t pages = 0;
    std::atomic<uint8_t> dirty[kDirtyClients][kMaxPages];
    // Under the lock (read without it only as a hint).
    std::atomic<uint8_t> write_watch[kMaxPages];
    std::atomic<uint8_t> access_watch[kMaxPages];
    std::atomic<uint32_t> write_count[kMaxPages];
    uint8_t hot_count[kMaxPages];
    std::atomic<uint8_t> hot[kMaxPages];
    std::atomic<bool> lock{false};
    std::atomic<Nv2aAccessCallback> access_callback{nullptr};
    std::atomic<uint32_t> refresh_calls{0};
    std::atomic<uint64_t> last_refresh_ms{0};
    std::atomic<uint64_t> access_traps{0};
    int handler = 0;
};

DirtyTracker g;
thread_local bool t_pusher_thread = false;

uint64_t (*g_clock_ms)() = nullptr;
uint64_t now_ms() { return g_clock_ms ? g_clock_ms() : platform::tick_count_ms(); }

class SpinGuard {
public:
    SpinGuard() {
        while (g.lock.exchange(true, std::memory_order_acquire))
            while (g.lock.load(std::memory_order_relaxed)) platform::cpu_relax();
    }
    ~SpinGuard() { g.lock.store(false, std::memory_order_release); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;
};

// Protection of pages [first, first + count) in both views. Under the lock.
void protect_pages(uint32_t first, uint32_t count, platform::Protect protect) {
    if (count == 0) return;
    const uint64_t off = uint64_t(first) * kDirtyPageSize, len = uint64_t(count) * kDirtyPageSize;
    xbox_ProtectPages(g.ram_view + off, len, protect);
    if (g.alias_view && off < g.alias_size) xbox_ProtectPages(g.alias_view + off, std::min(len, g.alias_size - off), protect);
}

// The protection a page's watches call for.
platform::Protect page_protection(uint32_t p) {
    if (g.access_watch[p].load(std::memory_order_relaxed)) return platform::Protect::None;
    if (g.write_watch[p].load(std::memory_order_relaxed)) return platform::Protect::Read;
    return platform::Protect::ReadWrite;
}

// Runs of consecutive pages that take one protection, applied with one call
// per run.
class RunBatch {
public:
    explicit RunBatch(platform::Protect protect) : protect_(protect) {}
    ~RunBatch() { flush(); }
    void add(uint32_t p) {
        if (count_ && p == first_ + count_) {
            ++count_;
            return;
        }
        flush();
        first_ = p;
        count_ = 1;
    }
    void flush() {
        protect_pages(first_, count_, protect_);
        count_ = 0;
    }

private:
    platform::Protect protect_;
    uint32_t first_ = 0, count_ = 0;
};

// The view holding [p, p + length) whole: its start, and the offset of p.
bool view_of(const void* p, uint64_t length, uint8_t** view, uint64_t* offset) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    const std::pair<uint8_t*, uint64_t> views[2] = {{g.ram_view, g.ram_size}, {g.alias_view, g.alias_size}};
    for (const auto& [v, size] : views) {
        if (!v) continue;
        const auto b = reinterpret_cast<uintptr_t>(v);
        if (a >= b && a - b < size && length <= size - (a - b)) {
            *view = v;
            *offset = a - b;
            return true;
        }
    }
    return false;
}

// Pages first..last of a guest range clipped to the table; false when empty.
bool page_span(uint32_t address, uint64_t length, uint32_t* first, uint32_t* last) {
    if (length == 0 || g.pages == 0) return false;
    *first = address >> 12;
    if (*first >= g.pages) return false;
    const uint64_t end_page = (uint64_t(address) + length - 1) >> 12;
    *last = static_cast<uint32_t>(std::min<uint64_t>(end_page, g.pages - 1));
    return true;
}

// Every 1024th test: once a second has passed, hot pages count as written
// once more and are watched again from the next test on.
void maybe_release_hot_pages() {
    if (g.refresh_calls.fetch_add(1, std::memory_order_relaxed) % kReleaseEveryTests != kReleaseEveryTests - 1) return;
    const uint64_t now = now_ms();
    if (now - g.last_refresh_ms.load(std::memory_order_relaxed) < kReleaseIntervalMs) return;
    g.last_refresh_ms.store(now, std::memory_order_relaxed);
    SpinGuard guard;
    for (uint32_t p = 0; p < g.pages; ++p) {
        if (g.hot[p].load(std::memory_order_relaxed)) {
            g.write_count[p].fetch_add(1, std::memory_order_relaxed);
            for (int c = 0; c < kMarkedByFaults; ++c) g.dirty[c][p].store(1, std::memory_order_release);
        }
        g.hot[p].store(0, std::memory_order_relaxed);
        g.hot_count[p] = 0;
    }
}

bool surf_dirty_without_tracking() {
    static const bool on = platform::env_exists("NV2A_SURF_DIRTY");
    return on;
}

}  // namespace

void nv2a_dirty_init(uint8_t* ram_view, uint64_t ram_size, uint8_t* alias_view, uint64_t alias_size) {
    if (g.enabled.load()) return;
    const char* env = platform::env_get("NV2A_DIRTY_TRACK");
    if ((env && env[0] == '0') || !ram_view) return;
    g.ram_view = ram_view;
    g.ram_size = std::min<uint64_t>(ram_size, kDirtyMaxRam) & ~uint64_t(kDirtyPageSize - 1);
    g.pages = static_cast<uint32_t>(g.ram_size >> 12);
    g.alias_view = alias_view;
    g.alias_size = alias_view ? std::min(alias_size, g.ram_size) : 0;
    for (uint32_t p = 0; p < kMaxPages; ++p) {
        for (int c = 0; c < kDirtyClients; ++c) g.dirty[c][p].store(1, std::memory_order_relaxed);
        g.write_watch[p].store(0, std::memory_order_relaxed);
        g.access_watch[p].store(0, std::memory_order_relaxed);
        g.write_count[p].store(0, std::memory_order_relaxed);
        g.hot_count[p] = 0;
        g.hot[p].store(0, std::memory_order_relaxed);
    }
    g.refresh_calls.store(0);
    g.last_refresh_ms.store(now_ms());
    g.access_traps.store(0);
    platform::trap_install();
    // Ahead of the memory watches: a watched page's fault is ours.
    g.handler = platform::trap_add_handler(nv2a_dirty_fault, platform::kTrapOrderWatch - 1);
    g.enabled.store(true, std::memory_order_release);
    kernel_set_write_track_callback(nv2a_dirty_range_writable);
    std::fprintf(stderr, "[NV2A] dirty tracking: %u pages%s\n", g.pages, alias_view ? " (+ tiled alias)" : "");
}

void nv2a_dirty_shutdown() {
    if (!g.enabled.load()) return;
    kernel_set_write_track_callback(nullptr);
    {
        SpinGuard guard;
        g.enabled.store(false, std::memory_order_release);
        RunBatch open(platform::Protect::ReadWrite);
        for (uint32_t p = 0; p < g.pages; ++p)
            if (g.write_watch[p].load() || g.access_watch[p].load()) open.add(p);
    }
    if (g.handler > 0) platform::trap_remove_handler(g.handler);
    g.handler = 0;
    g.access_callback.store(nullptr);
    g.ram_view = g.alias_view = nullptr;
    g.ram_size = g.alias_size = 0;
    g.pages = 0;
}

bool nv2a_dirty_enabled() { return g.enabled.load(std::memory_order_acquire); }

void nv2a_dirty_set_clock(uint64_t (*clock_ms)()) { g_clock_ms = clock_ms; }

bool nv2a_test_and_clear_dirty(uint32_t address, uint64_t length, int client) {
    if (client < 0 || client >= kDirtyClients) return false;
    if (!nv2a_dirty_enabled()) {
        if (client == kDirtyClientSurfaceMemory) return false;
        if (client == kDirtyClientSurfaceUpload) return surf_dirty_without_tracking();
        return true;
    }
    if (length == 0) return false;
    maybe_release_hot_pages();
    uint32_t first, last;
    if (!page_span(address, length, &first, &last)) return false;
    const bool surface_client = client == kDirtyClientSurfaceUpload || client == kDirtyClientSurfaceMemory;
    bool written = false;
    SpinGuard guard;
    {
        // Watch first, then take the bits: a write after the watch faults and
        // sets the bit again, one before it is in the bit already.
        RunBatch read_only(platform::Protect::Read);
        for (uint32_t p = first; p <= last; ++p) {
            if (g.hot[p].load(std::memory_order_relaxed)) {
                if (!surface_client) written = true;
            } else if (g.access_watch[p].load(std::memory_order_relaxed)) {
                g.write_watch[p].store(1, std::memory_order_relaxed);  // stays closed
            } else if (!g.write_watch[p].load(std::memory_order_relaxed)) {
                g.write_watch[p].store(1, std::memory_order_relaxed);
                read_only.add(p);
            }
        }
    }
    const bool head_partial = (address & (kDirtyPageSize - 1)) != 0;
    const bool tail_partial = ((uint64_t(address) + length) & (kDirtyPageSize - 1)) != 0;
    for (uint32_t p = first; p <= last; ++p) {
        if (g.hot[p].load(std::memory_order_relaxed) && !surface_client) continue;
        // Vertex data keeps the bits of pages it covers only in part: another
        // buffer may share them.
        const bool only_test =
            client == kDirtyClientVertex && ((p == first && head_partial) || (p == last && tail_partial));
        // A clean page costs a plain load; a write that lands after it keeps
        // its bit for the next test.
        std::atomic<uint8_t>& bit = g.dirty[client][p];
        if (bit.load(std::memory_order_acquire) == 0) continue;
        if (only_test || bit.exchange(0, std::memory_order_acq_rel) != 0) written = true;
    }
    return written;
}

void nv2a_mark_range_dirty(uint32_t address, uint64_t length, int client) {
    if (!nv2a_dirty_enabled() || client < 0 || client >= kDirtyClients) return;
    uint32_t first, last;
    if (!page_span(address, length, &first, &last)) return;
    for (uint32_t p = first; p <= last; ++p) {
        g.write_count[p].fetch_add(1, std::memory_order_relaxed);
        g.dirty[client][p].store(1, std::memory_order_release);
    }
}

bool nv2a_dirty_watch_range(const void* host, uint64_t length, uint64_t* sum) {
    if (!nv2a_dirty_enabled() || length == 0) return false;
    uint8_t* view;
    uint64_t offset;
    if (!view_of(host, length, &view, &offset)) return false;
    const auto first = static_cast<uint32_t>(offset >> 12);
    const auto last = static_cast<uint32_t>((offset + length - 1) >> 12);
    uint64_t total = 0;
    SpinGuard guard;
    RunBatch read_only(platform::Protect::Read);
    for (uint32_t p = first; p <= last; ++p) {
        if (g.hot[p].load(std::memory_order_relaxed)) return false;
        if (!g.write_watch[p].load(std::memory_order_relaxed)) {
            g.write_watch[p].store(1, std::memory_order_relaxed);
            if (!g.access_watch[p].load(std::memory_order_relaxed)) read_only.add(p);
        }
        total += g.write_count[p].load(std::memory_order_relaxed);
    }
    if (sum) *sum = total;
    return true;
}

namespace {
void change_access_watch(uint32_t address, uint64_t length, int delta) {
    if (!nv2a_dirty_enabled()) return;
    uint32_t first, last;
    if (!page_span(address, length, &first, &last)) return;
    SpinGuard guard;
    for (uint32_t p = first; p <= last; ++p) {
        const uint8_t before = g.access_watch[p].load(std::memory_order_relaxed);
        uint8_t after = before;
        if (delta > 0 && before < 255) after = before + 1;
        if (delta < 0 && before > 0) after = before - 1;
        g.access_watch[p].store(after, std::memory_order_relaxed);
        if ((before == 0) != (after == 0)) protect_pages(p, 1, page_protection(p));
    }
}
}  // namespace

void nv2a_watch_access(uint32_t address, uint64_t length) { change_access_watch(address, length, +1); }
void nv2a_unwatch_access(uint32_t address, uint64_t length) { change_access_watch(address, length, -1); }

void nv2a_set_access_callback(Nv2aAccessCallback callback) { g.access_callback.store(callback); }

void nv2a_dirty_set_pusher_thread() { t_pusher_thread = true; }

void nv2a_dirty_range_writable(void* host, size_t length) {
    if (!nv2a_dirty_enabled() || length == 0) return;
    const auto a = reinterpret_cast<uintptr_t>(host);
    const uint64_t end = uint64_t(a) + length;
    const std::pair<uint8_t*, uint64_t> views[2] = {{g.ram_view, g.ram_size}, {g.alias_view, g.alias_size}};
    for (const auto& [v, size] : views) {
        if (!v) continue;
        const auto b = reinterpret_cast<uintptr_t>(v);
        const uint64_t lo = std::max<uint64_t>(a, b), hi = std::min<uint64_t>(end, uint64_t(b) + size);
        if (lo >= hi) continue;
        const uint64_t start = lo & ~uint64_t(kDirtyPageSize - 1);
        nv2a_dirty_before_host_write(reinterpret_cast<void*>(start), hi - start);
        return;
    }
}

void nv2a_dirty_before_host_write(void* host, size_t length) {
    if (!nv2a_dirty_enabled() || length == 0) return;
    uint8_t* view;
    uint64_t offset;
    if (!view_of(host, length, &view, &offset)) return;
    const auto first = static_cast<uint32_t>(offset >> 12);
    const auto last = static_cast<uint32_t>((offset + length - 1) >> 12);
    // Surfaces the GPU holds go back to guest memory first.
    Nv2aAccessCallback cb = g.access_callback.load();
    if (cb && !t_pusher_thread) {
        for (uint32_t p = first; p <= last; ++p) {
            if (g.access_watch[p].load(std::memory_order_relaxed)) {
                cb(first * kDirtyPageSize, (last - first + 1) * kDirtyPageSize, true);
                break;
            }
        }
    }
    SpinGuard guard;
    RunBatch open(platform::Protect::ReadWrite);
    for (uint32_t p = first; p <= last; ++p) {
        g.write_count[p].fetch_add(1, std::memory_order_relaxed);
        for (int c = 0; c < kDirtyClients; ++c) g.dirty[c][p].store(1, std::memory_order_release);
        if (g.write_watch[p].load(std::memory_order_relaxed) || g.access_watch[p].load(std::memory_order_relaxed)) {
            g.write_watch[p].store(0, std::memory_order_relaxed);
            g.access_watch[p].store(0, std::memory_order_relaxed);
            open.add(p);
        }
    }
}

platform::TrapResult nv2a_dirty_fault(platform::TrapInfo& info) {
    guest::vcpu_unwind_redirect(info);
    if (info.kind != platform::TrapKind::AccessViolation || !nv2a_dirty_enabled()) return platform::TrapResult::Pass;
    uint8_t* view;
    uint64_t offset;
    if (!view_of(reinterpret_cast<void*>(info.fault_address), 1, &view, &offset)) return platform::TrapResult::Pass;
    const auto p = static_cast<uint32_t>(offset >> 12);

    if (g.access_watch[p].load(std::memory_order_acquire)) {
        Nv2aAccessCallback cb = g.access_callback.load();
        if (cb && !t_pusher_thread) cb(p * kDirtyPageSize, kDirtyPageSize, info.is_write);
        SpinGuard guard;
        if (g.access_watch[p].load(std::memory_order_relaxed)) {
            g.access_watch[p].store(0, std::memory_order_relaxed);
            g.access_traps.fetch_add(1, std::memory_order_relaxed);
            protect_pages(p, 1, page_protection(p));
        }
        return platform::TrapResult::Continue;  // the callback usually lifted the watch: retry
    }
    if (!info.is_write) return platform::TrapResult::Pass;

    SpinGuard guard;
    if (!g.write_watch[p].load(std::memory_order_relaxed)) {
        // Another thread opened the page meanwhile: retry. A page the tracker
        // does not hold closed (the game's own read-only memory) is not ours:
        // retrying would fault for ever.
        platform::AddressSpace* space = xbox_AddressSpace();
        const bool open = space && space->contains(reinterpret_cast<void*>(info.fault_address)) &&
                          space->page_protection(info.fault_address - reinterpret_cast<uintptr_t>(space->base())) ==
                              platform::Protect::ReadWrite;
        return open ? platform::TrapResult::Continue : platform::TrapResult::Pass;
    }
    g.write_count[p].fetch_add(1, std::memory_order_relaxed);
    for (int c = 0; c < kMarkedByFaults; ++c) g.dirty[c][p].store(1, std::memory_order_release);
    // The pusher writes what the GPU produced: the surfaces already hold it.
    if (!t_pusher_thread) {
        g.dirty[kDirtyClientSurfaceUpload][p].store(1, std::memory_order_release);
        g.dirty[kDirtyClientSurfaceMemory][p].store(1, std::memory_order_release);
    }
    const uint8_t writes = g.hot_count[p];
    if (writes != 255) g.hot_count[p] = writes + 1;
    if (writes + 1u >= kDirtyHotWrites) g.hot[p].store(1, std::memory_order_relaxed);
    g.write_watch[p].store(0, std::memory_order_relaxed);
    protect_pages(p, 1, page_protection(p));
    return platform::TrapResult::Continue;
}

uint32_t nv2a_dirty_write_count(uint32_t page) {
    return page < kMaxPages ? g.write_count[page].load(std::memory_order_relaxed) : 0;
}

bool nv2a_dirty_page_hot(uint32_t page) { return page < kMaxPages && g.hot[page].load(std::memory_order_relaxed); }
