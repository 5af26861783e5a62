// First layer: Ke shadows, guest events, and the event and wait exports.
#include "kernel/waits.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "guest/layout_addresses.h"
#include "guest/machine.h"
#include "guest/memory_layout.h"
#include "guest/translated.h"
#include "guest/vcpu.h"
#include "kernel/exports.h"
#include "kernel/handles.h"
#include "kernel/nt_status.h"
#include "kernel/xbox_sync.h"
#include "platform/time.h"

using namespace guest;
using namespace kernel;

namespace {

constexpr uint32_t kGuestEventRamLimit = 0x4000000;
constexpr int kFirstUseLines = 16;
constexpr int kWaitLogCalls = 20;

// --- Ke shadow table ---
//
// Open addressing by guest address. Entries are never removed, only given a
// new handle, so lookups probe without the lock: an entry's address is
// published (release) after it is filled. Insertions and replacements take
// the lock.

struct ShadowEntry {
    std::atomic<uint32_t> address{0};
    std::atomic<uint32_t> in_use{0};
    std::atomic<platform::Handle> handle{0};
};

ShadowEntry g_shadows[kShadowSlots];
platform::CriticalSection g_shadow_lock;
std::atomic<int> g_first_use_lines{0};

uint32_t shadow_start(uint32_t address) { return (address >> 4) % kShadowSlots; }

// The live entry of an address, else null; *free_entry (when given) receives
// the first unused entry of the probe.
ShadowEntry* shadow_find(uint32_t address, ShadowEntry** free_entry = nullptr) {
    uint32_t h = shadow_start(address);
    for (uint32_t i = 0; i < kShadowSlots; ++i) {
        ShadowEntry& e = g_shadows[(h + i) % kShadowSlots];
        if (!e.in_use.load(std::memory_order_acquire)) {
            if (free_entry) *free_entry = &e;
            return nullptr;
        }
        if (e.address.load(std::memory_order_relaxed) == address) return &e;
    }
    if (free_entry) *free_entry = nullptr;
    return nullptr;
}

// Under the lock. False when the table is full (the handle is then the
// caller's to close).
bool shadow_set_locked(uint32_t address, platform::Handle host) {
    ShadowEntry* free_entry = nullptr;
    if (ShadowEntry* e = shadow_find(address, &free_entry)) {
        platform::Handle old = e->handle.exchange(host);
        if (old && old != host) platform::handle_close(old);
        return true;
    }
    if (!free_entry) return false;
    free_entry->address.store(address, std::memory_order_relaxed);
    free_entry->handle.store(host, std::memory_order_relaxed);
    free_entry->in_use.store(1, std::memory_order_release);
    return true;
}

// --- Event signal counts ---

struct SignalCountEntry {
    std::atomic<uint32_t> address{0};
    std::atomic<int32_t> count{0};
};

SignalCountEntry g_signal_counts[kEventSignalCountSlots];
std::atomic<uint64_t> g_event_sets{0};

std::atomic_ref<int32_t> signal_state(uint32_t event) {
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(host_ptr(event + kDispatcherSignalState)));
}

uint32_t arg(uint32_t index) { return ld32(ctx().esp + 4 * index); }

// A guest pointer that the host layer reads or writes: 0 stays null; an
// unmapped one fails the export (false).
bool host_pointer(uint32_t guest, uint32_t length, const char* name, void** host) {
    *host = nullptr;
    if (guest == 0) return true;
    if (!kernel_check_guest_buffer(guest, length, name)) return false;
    *host = host_ptr(guest);
    return true;
}

}  // namespace

bool kernel_is_guest_event(uint32_t address) {
    if (address & 3) return false;  // dispatcher records are dword aligned (their state is updated atomically)
    const XboxMemoryLayout& l = xbox_Layout();
    uint64_t ram_end = l.base ? std::min<uint64_t>(kGuestEventRamLimit, l.ram_size) : 0;
    bool mapped = (address > 0xFFFF && range_within(address, kDispatcherHeaderBytes, 0, ram_end)) ||
                  (l.contiguous && range_within(address, kDispatcherHeaderBytes, kContiguousBase,
                                                uint64_t(kContiguousBase) + kContiguousSize));
    if (!mapped) return false;
    uint8_t type = ld8(address + kDispatcherType);
    return (type == kNotificationEvent || type == kSynchronizationEvent) &&
           ld8(address + kDispatcherSize) == kEventSizeDwords;
}

void kernel_shadow_set(uint32_t address, platform::Handle host) {
    if (address == 0) return;
    vcpu_EnterCriticalSection(&g_shadow_lock);
    bool stored = shadow_set_locked(address, host);
    platform::cs_leave(&g_shadow_lock);
    if (!stored) {
        std::fprintf(stderr, "  [KERNEL] Ke shadow table full; dropping VA 0x%08X\n", address);
        std::fflush(stderr);
        if (host) platform::handle_close(host);
    }
}

platform::Handle kernel_shadow_get(uint32_t address) {
    if (address == 0) return 0;
    if (ShadowEntry* e = shadow_find(address)) {
        if (platform::Handle h = e->handle.load(std::memory_order_acquire)) return h;
    }
    if (!kernel_is_guest_event(address)) return 0;
    // First use of a guest event: a manual-reset host event (for both event
    // types: the guest record decides who takes a signal), created once even
    // when two threads get here together.
    vcpu_EnterCriticalSection(&g_shadow_lock);
    ShadowEntry* e = shadow_find(address);
    platform::Handle h = e ? e->handle.load() : 0;
    bool created = false;
    bool dropped = false;
    bool signalled = false;
    if (!h) {
        signalled = signal_state(address).load() != 0;
        h = platform::event_create(true, signalled);
        if (h && !shadow_set_locked(address, h)) {
            platform::handle_close(h);
            h = 0;
            dropped = true;
        } else {
            created = h != 0;
        }
    }
    platform::cs_leave(&g_shadow_lock);
    if (dropped) {
        std::fprintf(stderr, "  [KERNEL] Ke shadow table full; dropping VA 0x%08X\n", address);
        std::fflush(stderr);
    }
    if (created && g_first_use_lines.fetch_add(1) < kFirstUseLines) {
        std::fprintf(stderr, "  [KERNEL] event at 0x%08X first used without KeInitializeEvent: %s, %s\n", address,
                     ld8(address) == kSynchronizationEvent ? "synchronization" : "notification",
                     signalled ? "signalled" : "clear");
        std::fflush(stderr);
    }
    return h;
}

std::atomic<int32_t>* kernel_event_signal_count(uint32_t address) {
    if (address == 0) return nullptr;
    uint32_t h = (address >> 4) % kEventSignalCountSlots;
    for (uint32_t i = 0; i < kEventSignalCountSlots; ++i) {
        SignalCountEntry& e = g_signal_counts[(h + i) % kEventSignalCountSlots];
        uint32_t a = e.address.load(std::memory_order_acquire);
        if (a == address) return &e.count;
        if (a == 0) {
            uint32_t expected = 0;
            if (e.address.compare_exchange_strong(expected, address) || expected == address) return &e.count;
        }
    }
    return nullptr;
}

uint64_t kernel_event_set_count() { return g_event_sets.load(std::memory_order_relaxed); }

namespace kernel {
namespace {

// --- Waits on guest events ---

// One object of a wait: a guest event (judged by its record, woken through
// its shadow) or a host object.
struct WaitItem {
    uint32_t guest = 0;
    bool event = false;
    bool sync = false;
    platform::Handle host = 0;  // the object, or the event's shadow
    std::atomic<int32_t>* count = nullptr;
    int32_t start = 0;
};

WaitItem make_item(uint32_t guest) {
    WaitItem w;
    w.guest = guest;
    if (kernel_is_guest_event(guest)) {
        w.event = true;
        w.sync = ld8(guest + kDispatcherType) == kSynchronizationEvent;
        w.host = kernel_shadow_get(guest);
        w.count = kernel_event_signal_count(guest);
        w.start = w.count ? w.count->load() : 0;
    } else if (guest) {
        w.host = kernel_shadow_get(guest);
        if (!w.host) w.host = kernel_handle_to_host(guest);
    }
    return w;
}

bool event_signalled(const WaitItem& w) { return signal_state(w.guest).load() != 0; }
// A synchronization event gives its signal to the first taker.
bool event_take(const WaitItem& w) {
    return w.sync ? signal_state(w.guest).exchange(0) != 0 : signal_state(w.guest).load() != 0;
}
bool count_moved(const WaitItem& w) { return w.count && w.count->load() != w.start; }

// Time left of a wait: false when the deadline has passed.
struct Deadline {
    bool infinite;
    uint64_t at;
    explicit Deadline(uint32_t ms)
        : infinite(ms == platform::kInfinite), at(infinite ? 0 : platform::tick_count_ms() + ms) {}
    bool remaining(uint32_t* ms) const {
        if (infinite) {
            *ms = platform::kInfinite;
            return true;
        }
        uint64_t now = platform::tick_count_ms();
        if (now >= at) return false;
        *ms = static_cast<uint32_t>(at - now);
        return true;
    }
};

uint32_t wait_single_event(uint32_t event, const int64_t* timeout) {
    // A signal that is there already needs neither the shadow nor the count.
    if (ld8(event + kDispatcherType) == kSynchronizationEvent ? signal_state(event).exchange(0) != 0
                                                               : signal_state(event).load() != 0)
        return kStatusSuccess;
    uint32_t ms = xbox_TimeoutToMilliseconds(timeout);
    WaitItem w = make_item(event);
    Deadline deadline(ms);
    for (;;) {
        if (event_take(w)) return kStatusSuccess;
        if (w.count) {
            // Set while this thread looked, and taken or cleared since.
            if (count_moved(w)) return kStatusSuccess;
            if (!w.host || ms == 0) return kStatusTimeout;
            platform::event_reset(w.host);
            if (event_signalled(w) || count_moved(w)) continue;
        } else {
            if (!w.host || ms == 0) return kStatusTimeout;
            platform::event_reset(w.host);
            if (event_signalled(w)) continue;
        }
        uint32_t left;
        if (!deadline.remaining(&left)) return kStatusTimeout;
        if (vcpu_WaitForSingleObject(w.host, left) == platform::kWaitFailed) {
            // The shadow was replaced (and closed) meanwhile: go on with the
            // table's handle, after a pause when it is still the same one.
            platform::Handle now = kernel_shadow_get(event);
            if (now == w.host) recomp_usleep(1000);
            w.host = now;
        }
    }
}

// Puts back what a wait-all took from host objects whose guest events were
// taken by someone else meanwhile (a synchronization timer's expiry cannot be
// put back).
void give_back(const platform::Handle* handles, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        switch (platform::handle_kind(handles[i])) {
            case platform::HandleKind::Event:
                platform::event_set(handles[i]);  // a manual-reset event is still set anyway
                break;
            case platform::HandleKind::Semaphore:
                platform::semaphore_release(handles[i], 1);
                break;
            case platform::HandleKind::Mutant:
                platform::mutant_release(handles[i]);
                break;
            default:
                break;
        }
    }
}

void refresh_shadows(WaitItem* items, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (items[i].event) items[i].host = kernel_shadow_get(items[i].guest);
}

// Sleeps up to 1 ms when there is nothing to block on; 0x101 when an
// alertable sleep ran APCs.
bool nap(bool alertable) { return vcpu_SleepEx(1, alertable) == platform::kWaitIoCompletion; }

uint32_t wait_any_with_events(WaitItem* items, uint32_t n, uint32_t ms, bool alertable) {
    Deadline deadline(ms);
    platform::Handle handles[platform::kMaxWaitObjects];
    uint32_t index[platform::kMaxWaitObjects];
    for (;;) {
        // The lowest index that can be satisfied now wins.
        for (uint32_t i = 0; i < n; ++i) {
            const WaitItem& w = items[i];
            if (w.event) {
                if (event_take(w) || count_moved(w)) return i;
                continue;
            }
            uint32_t r = platform::wait_one(w.host, 0);
            if (r == platform::kWaitObject0) return i;
            if (r == platform::kWaitAbandoned0) return kStatusAbandonedWait0 + i;
        }
        if (ms == 0) return kStatusTimeout;
        for (uint32_t i = 0; i < n; ++i)
            if (items[i].event && items[i].host) platform::event_reset(items[i].host);
        bool ready = false;
        for (uint32_t i = 0; i < n && !ready; ++i)
            ready = items[i].event && (event_signalled(items[i]) || count_moved(items[i]));
        if (ready) continue;
        uint32_t left;
        if (!deadline.remaining(&left)) return kStatusTimeout;
        uint32_t k = 0;
        for (uint32_t i = 0; i < n; ++i) {
            if (!items[i].host) continue;
            handles[k] = items[i].host;
            index[k++] = i;
        }
        if (k == 0) {
            if (nap(alertable)) return kStatusAlerted;
            continue;
        }
        uint32_t r = vcpu_WaitForMultipleObjectsEx(k, handles, false, left, alertable);
        if (r < k) {
            if (!items[index[r]].event) return index[r];  // the wait took it
            continue;                                     // a wake-up hint: judge the records
        }
        if (r >= platform::kWaitAbandoned0 && r < platform::kWaitAbandoned0 + k)
            return kStatusAbandonedWait0 + index[r - platform::kWaitAbandoned0];
        if (r == platform::kWaitIoCompletion) return kStatusAlerted;
        if (r == platform::kWaitFailed) {
            refresh_shadows(items, n);
            recomp_usleep(1000);
        }
    }
}

uint32_t wait_all_with_events(WaitItem* items, uint32_t n, uint32_t ms, bool alertable) {
    Deadline deadline(ms);
    platform::Handle objects[platform::kMaxWaitObjects];  // the host objects among the items
    uint32_t object_index[platform::kMaxWaitObjects];
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (items[i].event) continue;
        objects[k] = items[i].host;
        object_index[k++] = i;
    }
    auto take_events = [&] {
        for (uint32_t i = 0; i < n; ++i)
            if (items[i].event && items[i].sync) signal_state(items[i].guest).store(0);
    };
    auto all_events = [&] {
        for (uint32_t i = 0; i < n; ++i)
            if (items[i].event && !event_signalled(items[i])) return false;
        return true;
    };
    // The status of a successful wait-all: 0, or the first abandoned mutant.
    auto done = [&](uint32_t r) {
        take_events();
        return r == platform::kWaitObject0 ? kStatusSuccess
                                           : kStatusAbandonedWait0 + object_index[r - platform::kWaitAbandoned0];
    };
    auto taken = [&](uint32_t r) {
        return r == platform::kWaitObject0 || (r >= platform::kWaitAbandoned0 && r < platform::kWaitAbandoned0 + k);
    };
    platform::Handle shadows[platform::kMaxWaitObjects];
    for (;;) {
        // Guest threads run one at a time, so the records cannot change
        // between this check and the taking below.
        bool events_ready = all_events();
        if (events_ready) {
            if (k == 0) return done(platform::kWaitObject0);
            uint32_t r = platform::wait_many(k, objects, true, 0);
            if (taken(r)) return done(r);
            if (r == platform::kWaitFailed) return kStatusUnsuccessful;
        }
        if (ms == 0) return kStatusTimeout;
        uint32_t left;
        if (!deadline.remaining(&left)) return kStatusTimeout;
        uint32_t r;
        if (!events_ready) {
            uint32_t s = 0;
            for (uint32_t i = 0; i < n; ++i) {
                if (!items[i].event || event_signalled(items[i]) || !items[i].host) continue;
                platform::event_reset(items[i].host);
                shadows[s++] = items[i].host;
            }
            if (all_events()) continue;
            if (s == 0) {
                if (nap(alertable)) return kStatusAlerted;
                continue;
            }
            r = vcpu_WaitForMultipleObjectsEx(s, shadows, false, left, alertable);
            if (r == platform::kWaitFailed) {
                refresh_shadows(items, n);
                recomp_usleep(1000);
            }
        } else {
            r = vcpu_WaitForMultipleObjectsEx(k, objects, true, left, alertable);
            if (taken(r)) {
                if (all_events()) return done(r);
                give_back(objects, k);
                continue;
            }
            if (r == platform::kWaitFailed) return kStatusUnsuccessful;
        }
        if (r == platform::kWaitIoCompletion) return kStatusAlerted;
    }
}

// --- Exports ---

void KeSetEvent() {
    GuestContext& c = ctx();
    uint32_t event = arg(0);
    if (kernel_is_guest_event(event)) {
        platform::Handle host = kernel_shadow_get(event);
        std::atomic<int32_t>* count = kernel_event_signal_count(event);
        int32_t previous = signal_state(event).exchange(1);
        if (count) count->fetch_add(1);
        if (host) platform::event_set(host);
        g_event_sets.fetch_add(1, std::memory_order_relaxed);
        c.eax = static_cast<uint32_t>(previous);
        return;
    }
    platform::Handle host = kernel_shadow_get(event);
    if (!host) host = kernel_handle_to_host(event);
    c.eax = host && platform::event_set(host) ? 1 : 0;
}

void KeWaitForSingleObject() {
    GuestContext& c = ctx();
    uint32_t object = arg(0);
    void* timeout;
    if (!host_pointer(arg(4), 8, "KeWaitForSingleObject", &timeout)) {
        c.eax = kStatusAccessViolation;
        return;
    }
    if (kernel_is_guest_event(object)) {
        c.eax = wait_single_event(object, static_cast<const int64_t*>(timeout));
        return;
    }
    platform::Handle host = kernel_shadow_get(object);
    if (!host) host = kernel_handle_to_host(object);
    c.eax = xbox_KeWaitForSingleObject(host, arg(1), arg(2), static_cast<uint8_t>(arg(3)),
                                       static_cast<const int64_t*>(timeout));
}

void KeWaitForMultipleObjects() {
    GuestContext& c = ctx();
    uint32_t count = arg(0);
    uint32_t objects = arg(1);
    uint32_t wait_type = arg(2);
    uint32_t wait_mode = arg(4);
    bool alertable = (arg(5) & 0xFF) != 0;
    if (count == 0) {
        c.eax = kStatusInvalidParameter;
        return;
    }
    uint32_t n = std::min(count, platform::kMaxWaitObjects);
    void* timeout;
    if ((objects && !kernel_check_guest_buffer(objects, 4 * n, "KeWaitForMultipleObjects")) ||
        !host_pointer(arg(6), 8, "KeWaitForMultipleObjects", &timeout)) {
        c.eax = kStatusAccessViolation;
        return;
    }
    // Each object as KeWaitForSingleObject sees it: guest events by their
    // records, other dispatcher objects through their shadows, else as
    // guest handles.
    WaitItem items[platform::kMaxWaitObjects];
    platform::Handle hosts[platform::kMaxWaitObjects];
    bool events = false;
    for (uint32_t i = 0; i < n; ++i) {
        items[i] = make_item(objects ? ld32(objects + 4 * i) : 0);
        hosts[i] = items[i].host;
        events |= items[i].event;
    }
    const auto* t = static_cast<const int64_t*>(timeout);
    if (!events) {
        c.eax = xbox_KeWaitForMultipleObjects(n, hosts, wait_type, 0, wait_mode, alertable, t);
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (!items[i].event && !platform::handle_valid(items[i].host)) {
            c.eax = kStatusUnsuccessful;  // as the host wait answers an unknown handle
            return;
        }
    }
    uint32_t ms = xbox_TimeoutToMilliseconds(t);
    c.eax = wait_type == 0 ? wait_all_with_events(items, n, ms, alertable)
                           : wait_any_with_events(items, n, ms, alertable);
}

void NtSetEvent() {
    GuestContext& c = ctx();
    void* previous;
    if (!host_pointer(arg(1), 4, "NtSetEvent", &previous)) {
        c.eax = kStatusAccessViolation;
        return;
    }
    int32_t state = 0;
    c.eax = xbox_NtSetEvent(kernel_handle_to_host(arg(0)), previous ? &state : nullptr);
    if (previous) std::memcpy(previous, &state, 4);
}

void NtClearEvent() { ctx().eax = xbox_NtClearEvent(kernel_handle_to_host(arg(0))); }

void NtPulseEvent() {
    platform::Handle host = kernel_handle_to_host(arg(0));
    if (host) platform::event_pulse(host);
    ctx().eax = kStatusSuccess;
}

void NtReleaseMutant() {
    GuestContext& c = ctx();
    void* previous;
    if (!host_pointer(arg(1), 4, "NtReleaseMutant", &previous)) {
        c.eax = kStatusAccessViolation;
        return;
    }
    int32_t count = 0;
    c.eax = xbox_NtReleaseMutant(kernel_handle_to_host(arg(0)), previous ? &count : nullptr);
    if (previous && nt_success(c.eax)) std::memcpy(previous, &count, 4);
}

void NtReleaseSemaphore() {
    GuestContext& c = ctx();
    void* previous;
    if (!host_pointer(arg(2), 4, "NtReleaseSemaphore", &previous)) {
        c.eax = kStatusAccessViolation;
        return;
    }
    int32_t count = 0;
    c.eax = xbox_NtReleaseSemaphore(kernel_handle_to_host(arg(0)), static_cast<int32_t>(arg(1)),
                                    previous ? &count : nullptr);
    if (previous && nt_success(c.eax)) std::memcpy(previous, &count, 4);
}

void NtWaitForSingleObject() {
    GuestContext& c = ctx();
    void* timeout;
    if (!host_pointer(arg(2), 8, "NtWaitForSingleObject", &timeout)) {
        c.eax = kStatusAccessViolation;
        return;
    }
    c.eax = xbox_NtWaitForSingleObject(kernel_handle_to_host(arg(0)), static_cast<uint8_t>(arg(1)),
                                       static_cast<const int64_t*>(timeout));
}

std::atomic<int> g_single_ex_logs{0};
std::atomic<int> g_multiple_ex_logs{0};

void NtWaitForSingleObjectEx() {
    GuestContext& c = ctx();
    uint32_t handle = arg(0);
    uint32_t timeout_ptr = arg(3);
    void* timeout;
    if (!host_pointer(timeout_ptr, 8, "NtWaitForSingleObjectEx", &timeout)) {
        c.eax = kStatusAccessViolation;
        return;
    }
    platform::Handle host = kernel_handle_to_host(handle);
    if (g_single_ex_logs.fetch_add(1) < kWaitLogCalls) {
        std::fprintf(stderr, "  [KERNEL] NtWaitForSingleObjectEx: token=0x%08X handle=%p timeout=%s\n", handle,
                     reinterpret_cast<void*>(host), timeout_ptr ? "finite" : "INFINITE");
        std::fflush(stderr);
    }
    c.eax = xbox_NtWaitForSingleObjectEx(host, arg(1), static_cast<uint8_t>(arg(2)),
                                         static_cast<const int64_t*>(timeout));
}

void NtWaitForMultipleObjectsEx() {
    GuestContext& c = ctx();
    uint32_t count = arg(0);
    uint32_t handles = arg(1);
    uint32_t wait_type = arg(2);
    uint32_t timeout_ptr = arg(5);
    if (count == 0 || count > platform::kMaxWaitObjects || handles == 0) {
        c.eax = kStatusInvalidParameter;
        return;
    }
    void* timeout;
    if (!kernel_check_guest_buffer(handles, 4 * count, "NtWaitForMultipleObjectsEx") ||
        !host_pointer(timeout_ptr, 8, "NtWaitForMultipleObjectsEx", &timeout)) {
        c.eax = kStatusAccessViolation;
        return;
    }
    platform::Handle hosts[platform::kMaxWaitObjects];
    for (uint32_t i = 0; i < count; ++i) hosts[i] = kernel_handle_to_host(ld32(handles + 4 * i));
    if (g_multiple_ex_logs.fetch_add(1) < kWaitLogCalls) {
        std::fprintf(stderr, "  [KERNEL] NtWaitForMultipleObjectsEx: count=%u type=%u timeout=%s\n", count, wait_type,
                     timeout_ptr ? "finite" : "INFINITE");
        for (uint32_t i = 0; i < count; ++i)
            std::fprintf(stderr, "      [%u] token=0x%08X host=%p\n", i, ld32(handles + 4 * i),
                         reinterpret_cast<void*>(hosts[i]));
        std::fflush(stderr);
    }
    c.eax = xbox_NtWaitForMultipleObjectsEx(count, hosts, wait_type, static_cast<uint8_t>(arg(4)),
                                            static_cast<const int64_t*>(timeout));
}

constexpr KernelExportRow kWaitExports[] = {
    {145, KeSetEvent, "KeSetEvent"},
    {158, KeWaitForMultipleObjects, "KeWaitForMultipleObjects"},
    {159, KeWaitForSingleObject, "KeWaitForSingleObject"},
    {186, NtClearEvent, "NtClearEvent"},
    {205, NtPulseEvent, "NtPulseEvent"},
    {221, NtReleaseMutant, "NtReleaseMutant"},
    {222, NtReleaseSemaphore, "NtReleaseSemaphore"},
    {225, NtSetEvent, "NtSetEvent"},
    {233, NtWaitForSingleObject, "NtWaitForSingleObject"},
    {234, NtWaitForSingleObjectEx, "NtWaitForSingleObjectEx"},
    {235, NtWaitForMultipleObjectsEx, "NtWaitForMultipleObjectsEx"},
};

}  // namespace

std::span<const KernelExportRow> wait_exports() { return kWaitExports; }

}  // namespace kernel
