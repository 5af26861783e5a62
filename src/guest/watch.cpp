#include "guest/watch.h"

#include <atomic>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/context.h"
#include "guest/dispatch.h"
#include "guest/layout_addresses.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "guest/vcpu.h"
#include "platform/env.h"
#include "platform/signals.h"
#include "platform/sync.h"

using namespace guest;

namespace {

constexpr int kResolveTries = 15000;
constexpr uint32_t kResolveIntervalMs = 20;
constexpr int kStackScanDwords = 256;
constexpr int kStackScanReturns = 12;
constexpr int kRawDwords = 24;
constexpr size_t kPeekChars = 2047;
constexpr int kWatchdogStackDwords = 400;
constexpr uint32_t kWatchdogStackLast = kBootEsp - 1;  // the boot stack up to just below the boot esp
constexpr int kWatchdogExitCode = 3;
// The longest watchdog whose time in ms still fits the 32-bit sleep (below the
// infinite wait): 4,294,967 s, about 49 days.
constexpr int64_t kWatchdogMaxSecs = (platform::kInfinite - 1) / 1000;
constexpr uint32_t kDebugServicePrint = 1;
// Reports of the write watch; later writes are let through silently.
constexpr uint32_t kWriteWatchReports = 400;

// The memory watch. The signal handler reads it without locks.
struct MemoryWatch {
    std::atomic<uint32_t> address{0};
    std::atomic<uint32_t> last{0};
    std::atomic<uint8_t*> page{nullptr};  // non-null: armed
    int handler = 0;
    platform::Handle resolver = platform::kNullHandle;
    std::atomic<bool> stop_resolver{false};
    int depth = 0;
    uint32_t start = 0;
    uint32_t offset = 0;
};
MemoryWatch g_watch;
thread_local bool t_watch_step = false;  // this thread is stepping a write to the watched page

// The write watch of VLK_WATCH_WRITE. Its page stays read-only while armed;
// every write to it, by guest code or by the runtime's own threads, goes
// through the handler: reported when it touches the watched bytes, let
// through for one instruction, and the page closed again.
WriteWatch g_write_watch;
int g_write_handler = 0;
std::atomic<uint32_t> g_write_reports{0};
thread_local bool t_write_step = false;  // this thread is stepping a write to the write-watched page

// Removing a watch while other threads write to its page: a handler that is
// between a fault and its single step could close the page again after the
// remover opened it, leaving a closed page with no handler. The remover closes
// the gate and waits until no handler is inside; a handler that finds the gate
// closing lets writes through and never closes the page again.
struct WatchGate {
    std::atomic<bool> closing{false};
    std::atomic<int> inside{0};
};
WatchGate g_watch_gate, g_write_gate;

class GateEntry {
public:
    explicit GateEntry(WatchGate& g) : g_(g) {
        g_.inside.fetch_add(1, std::memory_order_seq_cst);
        closing = g_.closing.load(std::memory_order_seq_cst);
    }
    ~GateEntry() { g_.inside.fetch_sub(1, std::memory_order_seq_cst); }
    GateEntry(const GateEntry&) = delete;
    GateEntry& operator=(const GateEntry&) = delete;
    bool closing;

private:
    WatchGate& g_;
};

void close_gate(WatchGate& g) {
    g.closing.store(true, std::memory_order_seq_cst);
    while (g.inside.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}
void open_gate(WatchGate& g) { g.closing.store(false, std::memory_order_seq_cst); }

std::atomic<WatchdogReport> g_watchdog_report{nullptr};

struct Watchdog {
    unsigned seconds = 0;
    const uint32_t* esp = nullptr;
    const uint32_t* eax = nullptr;
    const uint32_t* ecx = nullptr;
    const uint32_t* edx = nullptr;
    const uint32_t* ebx = nullptr;
    const uint32_t* esi = nullptr;
    const uint32_t* edi = nullptr;
};
Watchdog g_watchdog;

bool ram_mapped() { return xbox_GetRamSize() != 0; }

// "[[0x5000]]+0x10": depth from the leading '[', the start address, any ']',
// an optional "+offset". False when no number follows the brackets.
bool parse_chain(const char*& p, int* depth, uint32_t* start, uint32_t* offset) {
    int d = 0;
    while (*p == '[') {
        d++;
        p++;
    }
    uint32_t v = 0;
    const char* end = platform::parse_u32(p, &v);
    if (!end) return false;
    p = end;
    while (*p == ']') p++;
    uint32_t off = 0;
    if (*p == '+') {
        const char* offset_end = platform::parse_u32(p + 1, &off);
        if (!offset_end) return false;
        p = offset_end;
    }
    *depth = d;
    *start = static_cast<uint32_t>(v);
    *offset = off;
    return true;
}

// Follows the chain; false (with the address reached in *out) when a link is
// not mapped or null.
bool follow_chain(int depth, uint32_t start, uint32_t offset, uint32_t* out) {
    uint32_t a = start;
    for (int i = 0; i < depth; ++i) {
        if (!xbox_IsMappedDword(a)) {
            *out = a;
            return false;
        }
        a = ld32(a);
        if (a == 0) {
            *out = a;
            return false;
        }
    }
    *out = a + offset;
    return true;
}

void report_stack(uint32_t esp) {
    if (esp == 0) return;
    int shown = 0;
    for (int i = 0; i < kStackScanDwords && shown < kStackScanReturns; ++i) {
        uint32_t a = esp + 4 * i;
        if (!xbox_IsMappedDword(a)) break;
        uint32_t v = ld32(a);
        if (exec_range.hi != 0 && v >= exec_range.lo && v < exec_range.hi) {
            std::fprintf(stderr, "         [esp+%-4u] %08X\n", 4u * i, v);
            shown++;
        }
    }
    static const bool raw = platform::env_exists("RECOMP_WATCH_RAW");
    if (raw) {
        for (int i = 0; i < kRawDwords; ++i) {
            uint32_t a = esp + 4 * i;
            if (!xbox_IsMappedDword(a)) break;
            std::fprintf(stderr, "         raw[esp+%-4u] %08X\n", 4u * i, ld32(a));
        }
    }
}

// Writes to the watched page: let the write through for one instruction, then
// report a change of the watched dword and close the page again.
platform::TrapResult watch_trap(platform::TrapInfo& info) {
    vcpu_unwind_redirect(info);
    GateEntry gate(g_watch_gate);
    uint8_t* page = g_watch.page.load(std::memory_order_acquire);
    size_t page_size = platform::host_page_size();
    if (info.kind == platform::TrapKind::SingleStep && t_watch_step) {
        t_watch_step = false;
        platform::ctx_set_single_step(info.context, false);
        if (!page || gate.closing) return platform::TrapResult::Continue;
        uint32_t a = g_watch.address.load(std::memory_order_relaxed);
        uint32_t old = g_watch.last.load(std::memory_order_relaxed);
        uint32_t now = ld32(a);
        if (now != old) {
            uint32_t esp = ctx().esp;
            std::fprintf(stderr, "[WATCH] [%08X] %08X -> %08X  (esp=%08X)\n", a, old, now, esp);
            g_watch.last.store(now, std::memory_order_relaxed);
            report_stack(esp);
            std::fflush(stderr);
        }
        xbox_ProtectPages(page, page_size, platform::Protect::Read);
        return platform::TrapResult::Continue;
    }
    if (!page) return platform::TrapResult::Pass;
    if (info.kind == platform::TrapKind::AccessViolation && info.is_write) {
        auto a = info.fault_address, p = reinterpret_cast<uintptr_t>(page);
        if (a < p || a - p >= page_size) return platform::TrapResult::Pass;
        if (!xbox_ProtectPages(page, page_size, platform::Protect::ReadWrite)) return platform::TrapResult::Pass;
        if (gate.closing) return platform::TrapResult::Continue;  // the page stays open
        t_watch_step = true;
        platform::ctx_set_single_step(info.context, true);
        return platform::TrapResult::Continue;
    }
    return platform::TrapResult::Pass;
}

// Writes to the write-watched page.
platform::TrapResult write_watch_trap(platform::TrapInfo& info) {
    vcpu_unwind_redirect(info);
    GateEntry gate(g_write_gate);
    const WriteWatch& w = g_write_watch;
    size_t page_size = platform::host_page_size();
    if (info.kind == platform::TrapKind::SingleStep && t_write_step) {
        // The step after a write let through: close the page again, unless
        // the watch is being removed.
        t_write_step = false;
        if (!gate.closing && w.bytes != 0 && ram_mapped())
            xbox_ProtectPages(host_ptr(w.page), page_size, platform::Protect::Read);
        platform::ctx_set_single_step(info.context, false);
        return platform::TrapResult::Continue;
    }
    if (w.bytes == 0 || !ram_mapped()) return platform::TrapResult::Pass;
    uint8_t* page = host_ptr(w.page);
    if (info.kind != platform::TrapKind::AccessViolation || !info.is_write) return platform::TrapResult::Pass;
    auto a = info.fault_address, p = reinterpret_cast<uintptr_t>(page);
    if (a < p || a - p >= page_size) return platform::TrapResult::Pass;
    uint32_t fault = w.page + static_cast<uint32_t>(a - p);
    // The fault names the first byte of the access, which may be up to 8 bytes
    // wide.
    bool touches = uint64_t(w.address) < uint64_t(fault) + 8 && fault < uint64_t(w.address) + w.bytes;
    if (touches && g_write_reports.fetch_add(1, std::memory_order_relaxed) < kWriteWatchReports) {
        uint32_t esp = ctx().esp;
        uint32_t ret[4] = {};
        if (esp != 0 && xbox_IsMappedRange(esp, sizeof ret))
            for (int i = 0; i < 4; ++i) ret[i] = ld32(esp + 4 * i);
        std::fprintf(stderr, "[WATCH] write 0x%08X at %p (esp=%08X ret %08X %08X %08X %08X)\n", fault,
                     reinterpret_cast<void*>(platform::ctx_ip(info.context)), esp, ret[0], ret[1], ret[2], ret[3]);
    }
    if (!xbox_ProtectPages(page, page_size, platform::Protect::ReadWrite)) return platform::TrapResult::Pass;
    if (gate.closing) return platform::TrapResult::Continue;  // the page stays open
    t_write_step = true;
    platform::ctx_set_single_step(info.context, true);
    return platform::TrapResult::Continue;
}

void remove_write_watch() {
    close_gate(g_write_gate);
    if (g_write_watch.bytes != 0 && xbox_AddressSpace())
        xbox_ProtectPages(host_ptr(g_write_watch.page), platform::host_page_size(), platform::Protect::ReadWrite);
    if (g_write_handler) platform::trap_remove_handler(g_write_handler);
    g_write_handler = 0;
    g_write_watch = WriteWatch{};
    g_write_reports.store(0, std::memory_order_relaxed);
    open_gate(g_write_gate);
}

void remove_watch() {
    close_gate(g_watch_gate);
    uint8_t* page = g_watch.page.exchange(nullptr, std::memory_order_acq_rel);
    if (page && xbox_AddressSpace()) xbox_ProtectPages(page, platform::host_page_size(), platform::Protect::ReadWrite);
    if (g_watch.handler) platform::trap_remove_handler(g_watch.handler);
    g_watch.handler = 0;
    g_watch.address.store(0, std::memory_order_relaxed);
    open_gate(g_watch_gate);
}

uint32_t resolver_main(void*) {
    const MemoryWatch& w = g_watch;
    for (int i = 0; i < kResolveTries; ++i) {
        if (g_watch.stop_resolver.load(std::memory_order_acquire)) return 0;
        if (g_watch.page.load(std::memory_order_acquire)) return 0;
        uint32_t a = 0;
        if (follow_chain(w.depth, w.start, w.offset, &a) && xbox_IsMappedDword(a) && xbox_WatchAddress(a)) return 0;
        vcpu_Sleep(kResolveIntervalMs);
    }
    std::fprintf(stderr, "  WATCH: %u-deep chain from 0x%08X never resolved\n", static_cast<unsigned>(w.depth),
                 w.start);
    return 0;
}

uint32_t watchdog_main(void*) {
    const Watchdog& w = g_watchdog;
    vcpu_Sleep(static_cast<uint32_t>(uint64_t{w.seconds} * 1000));
    uint32_t esp = *w.esp;
    std::fprintf(stderr,
                 "[WATCHDOG] no exit after %us; guest esp=0x%08X\n  regs: eax=%08X ecx=%08X edx=%08X ebx=%08X "
                 "esi=%08X edi=%08X\n",
                 w.seconds, esp, *w.eax, *w.ecx, *w.edx, *w.ebx, *w.esi, *w.edi);
    std::fprintf(stderr, "  icalls so far: %llu\n", static_cast<unsigned long long>(icall_recent.total));
    std::fprintf(stderr, "  recent ICALL targets:");
    for (uint32_t i = 0; i < 16; ++i) std::fprintf(stderr, " %08X", icall_recent.ring[(icall_recent.counter + i) & 15]);
    std::fprintf(stderr, "\n");
    xbox_Peek("peek");
    if (WatchdogReport report = g_watchdog_report.load(std::memory_order_acquire)) report();
    if (ram_mapped()) {
        for (int i = 0; i < kWatchdogStackDwords; ++i) {
            uint32_t a = esp + 4 * i;
            if (a < kBootStackLimit || a > kWatchdogStackLast || !xbox_IsMappedDword(a)) break;
            std::fprintf(stderr, "    GS %08X %08X\n", a, ld32(a));
        }
    }
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(kWatchdogExitCode);
}

}  // namespace

void xbox_ArmMemoryWatch() {
    const char* setting = platform::env_get("RECOMP_WATCH");
    if (!setting || !*setting || !ram_mapped() || g_watch.page.load() || g_watch.resolver) return;
    const char* p = setting;
    int depth = 0;
    uint32_t start = 0, offset = 0;
    if (!parse_chain(p, &depth, &start, &offset)) return;
    if (depth == 0) {
        xbox_WatchAddress(start + offset);
        return;
    }
    std::fprintf(stderr, "  WATCH: resolving %u-deep chain from 0x%08X +0x%X\n", static_cast<unsigned>(depth), start,
                 offset);
    g_watch.depth = depth;
    g_watch.start = start;
    g_watch.offset = offset;
    g_watch.stop_resolver.store(false);
    g_watch.resolver = vcpu_CreateThread(nullptr, 0, resolver_main, nullptr, 0, nullptr);
}

void xbox_DisarmMemoryWatch() {
    if (g_watch.resolver) {
        // The resolver reads guest memory: it must have ended before the
        // layout releases it.
        g_watch.stop_resolver.store(true, std::memory_order_release);
        platform::wait_one(g_watch.resolver, platform::kInfinite);
        platform::handle_close(g_watch.resolver);
        g_watch.resolver = platform::kNullHandle;
    }
    remove_watch();
    remove_write_watch();
}

int32_t xbox_WatchAddress(uint32_t a) {
    if (!xbox_IsMappedDword(a)) {
        std::fprintf(stderr, "  WATCH: 0x%08X is not in a mapped window; not armed\n", a);
        return 0;
    }
    remove_watch();  // one watch at a time
    size_t page_size = platform::host_page_size();
    uint8_t* page = host_ptr(a) - (reinterpret_cast<uintptr_t>(host_ptr(a)) % page_size);
    g_watch.address.store(a, std::memory_order_relaxed);
    g_watch.last.store(ld32(a), std::memory_order_relaxed);
    if (platform::trap_install()) g_watch.handler = platform::trap_add_handler(watch_trap, platform::kTrapOrderWatch);
    g_watch.page.store(page, std::memory_order_release);
    if (g_watch.handler && xbox_ProtectPages(page, page_size, platform::Protect::Read)) {
        std::fprintf(stderr, "  WATCH: writes to the page of 0x%08X are trapped (current %08X)\n", a,
                     g_watch.last.load(std::memory_order_relaxed));
        std::fflush(stderr);
        return 1;
    }
    g_watch.page.store(nullptr, std::memory_order_release);
    if (g_watch.handler) platform::trap_remove_handler(g_watch.handler);
    g_watch.handler = 0;
    g_watch.address.store(0, std::memory_order_relaxed);
    std::fprintf(stderr, "  WATCH: cannot trap 0x%08X; not armed\n", a);
    return 0;
}

uint32_t xbox_WatchedAddress() {
    return g_watch.page.load(std::memory_order_acquire) ? g_watch.address.load(std::memory_order_relaxed) : 0;
}

void xbox_Peek(const char* label) {
    const char* setting = platform::env_get("RECOMP_PEEK");
    if (!setting || !*setting || !ram_mapped()) return;
    char buf[kPeekChars + 1];
    std::snprintf(buf, sizeof buf, "%s", setting);
    std::fprintf(stderr, "  %s:", label ? label : "peek");
    const char* p = buf;
    while (*p) {
        int depth = 0;
        uint32_t start = 0, offset = 0;
        if (!parse_chain(p, &depth, &start, &offset)) break;
        uint32_t a = 0;
        if (follow_chain(depth, start, offset, &a) && xbox_IsMappedDword(a))
            std::fprintf(stderr, " [%08X]=%08X", a, ld32(a));
        else
            std::fprintf(stderr, " [%08X]=??", a);
        if (*p != ',') break;
        p++;
    }
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
}

void arm_exit_watchdog() {
    int s = platform::env_number("RECOMP_WATCHDOG_SECS", 0, 0, kWatchdogMaxSecs);
    if (s <= 0) return;
    GuestContext& c = ctx();
    g_watchdog = Watchdog{static_cast<unsigned>(s), &c.esp, &c.eax, &c.ecx, &c.edx, &c.ebx, &c.esi, &c.edi};
    platform::Handle t = vcpu_CreateThread(nullptr, 0, watchdog_main, nullptr, 0, nullptr);
    if (t) platform::handle_close(t);
}

void arm_write_watch() {
    const char* setting = platform::env_get("VLK_WATCH_WRITE");
    if (!setting || !*setting) return;
    uint32_t a = 0;
    const char* end = platform::parse_u32(setting, &a);
    if (!end) {
        std::fprintf(stderr, "  WATCH: VLK_WATCH_WRITE=\"%.64s\" is no 32-bit guest address; not armed\n", setting);
        return;
    }
    uint32_t bytes = 4;
    if (*end == ':') {
        uint32_t b = 0;
        if (platform::parse_u32(end + 1, &b) && b != 0) bytes = b;
    }
    if (!xbox_IsMappedDword(a)) {
        std::fprintf(stderr, "  WATCH: 0x%08X is not in a mapped window; not armed\n", a);
        return;
    }
    remove_write_watch();  // one write watch at a time
    uint32_t page = a & ~static_cast<uint32_t>(platform::host_page_size() - 1);
    g_write_watch = WriteWatch{a, bytes, page};
    if (platform::trap_install())
        g_write_handler = platform::trap_add_handler(write_watch_trap, platform::kTrapOrderWatch);
    if (!g_write_handler || !xbox_ProtectPages(host_ptr(page), platform::host_page_size(), platform::Protect::Read)) {
        remove_write_watch();
        std::fprintf(stderr, "  WATCH: cannot trap 0x%08X; not armed\n", a);
        return;
    }
    std::fprintf(stderr, "[WATCH] writes to 0x%08X+%u\n", a, bytes);
}

const WriteWatch& write_watch() { return g_write_watch; }

void watchdog_set_device_report(WatchdogReport report) { g_watchdog_report.store(report, std::memory_order_release); }

void guest_debug_service(uint32_t service, uint32_t argument) {
    if (service == kDebugServicePrint) {
        if (xbox_IsMappedRange(argument, 8)) {
            uint16_t length = ld16(argument);
            uint32_t buffer = ld32(argument + 4);
            if (length && buffer && xbox_IsMappedRange(buffer, length)) {
                const char* text = reinterpret_cast<const char*>(host_ptr(buffer));
                std::fprintf(stderr, "[GUEST] %.*s", static_cast<int>(length), text);
                if (text[length - 1] != '\n') std::fprintf(stderr, "\n");
            }
        }
    } else {
        std::fprintf(stderr, "[GUEST] DebugService %u (arg 0x%08X), ignored\n", service, argument);
    }
    std::fflush(stderr);
}
