// Capture, coverage, call trace and profile.
#include "guest/capture.h"
#include "guest/function.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "guest/dispatch.h"
#include "guest/translated.h"
#include "platform/env.h"

namespace guest {

namespace {

// ---------------------------------------------------------------------------
// Clock

uint64_t steady_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::atomic<uint64_t (*)()> g_clock{nullptr};

uint64_t now_ms() {
    auto fn = g_clock.load(std::memory_order_relaxed);
    return fn ? fn() : steady_ms();
}

// ---------------------------------------------------------------------------
// Configuration (read once at start-up)

enum class Mode { None, Cover, Capture };

constexpr size_t kCaptureListMax = 256;
constexpr uint32_t kCoverSlots = 65536;

// The guest ranges a state dump writes.
constexpr uint32_t kDumpLowAddress = 0;
constexpr uint64_t kDumpLowBytes = 0x4000000;
constexpr uint32_t kDumpContigAddress = 0x80000000;
constexpr uint64_t kDumpContigBytes = 0x8000000;

struct State {
    Mode mode = Mode::None;
    uint64_t start_ms = 0;

    // Coverage.
    int64_t window_start = 0;
    int64_t window_end = -1;  // -1: unbounded
    std::string cover_file;
    std::string snap_base;  // empty unless RECOMP_COVER_SNAP
    int snap_number = 0;
    std::unique_ptr<std::atomic<uint32_t>[]> cover_addr;
    std::unique_ptr<std::atomic<uint32_t>[]> cover_count;

    // Capture.
    std::vector<uint32_t> list;       // the addresses still to capture (list mode)
    std::vector<long> list_skip;      // per-address skip counters (list mode)
    bool list_mode = false;
    uint32_t remaining = 0;
    int64_t delay_ms = 0;
    long single_skip = 0;  // matching entries still to let pass (single mode)
    std::FILE* calls = nullptr;
};

// Never destroyed: guest threads may still enter functions while the process
// exits, and the hook must not meet freed tables or names then.
State& g_state = *new State;
// Serialises the capture decisions (list, counters, files). Never held while the
// captured function runs.
std::mutex g_capture_mutex;
std::atomic<bool> g_cover_done{false};
std::atomic<bool> g_snapshot_request{false};
std::atomic<bool> g_capture_running{false};
thread_local bool t_inside_capture = false;

// ---------------------------------------------------------------------------
// Parsing

// RECOMP_COVER: start[-end][:file], times in any base.
void parse_cover(const char* v) {
    char* p = nullptr;
    g_state.window_start = std::strtoll(v, &p, 0);
    g_state.window_end = -1;
    if (*p == '-') g_state.window_end = std::strtoll(p + 1, &p, 0);
    g_state.cover_file = *p == ':' && p[1] ? std::string(p + 1) : std::string("cover.txt");
}

// RECOMP_CAPTURE: a[,b...][@delay], addresses in any base.
void parse_capture(const char* v) {
    const char* p = v;
    while (*p && *p != '@' && g_state.list.size() < kCaptureListMax) {
        uint32_t a = 0;
        const char* end = platform::parse_u32(p, &a);
        if (!end) break;
        g_state.list.push_back(a);
        p = end;
        if (*p == ',') p++;
    }
    p = std::strchr(v, '@');
    g_state.delay_ms = p ? std::strtoll(p + 1, nullptr, 0) : 0;
}

void alloc_cover_tables() {
    g_state.cover_addr.reset(new std::atomic<uint32_t>[kCoverSlots]);
    g_state.cover_count.reset(new std::atomic<uint32_t>[kCoverSlots]);
    for (uint32_t i = 0; i < kCoverSlots; i++) {
        g_state.cover_addr[i].store(0, std::memory_order_relaxed);
        g_state.cover_count[i].store(0, std::memory_order_relaxed);
    }
}

// ---------------------------------------------------------------------------
// Coverage

bool write_cover_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "[COVER] cannot write %s\n", path.c_str());
        return false;
    }
    for (uint32_t i = 0; i < kCoverSlots; i++) {
        uint32_t a = g_state.cover_addr[i].load(std::memory_order_relaxed);
        if (a) std::fprintf(f, "%08X %u\n", a, g_state.cover_count[i].load(std::memory_order_relaxed));
    }
    std::fclose(f);
    return true;
}

void cover_count(uint32_t a) {
    if (a == 0) return;  // 0 marks an empty slot; no function starts there
    uint32_t h = (a * 0x9E3779B1u) >> 16;
    for (uint32_t i = 0; i < kCoverSlots; i++) {
        uint32_t slot = (h + i) & (kCoverSlots - 1);
        uint32_t cur = g_state.cover_addr[slot].load(std::memory_order_relaxed);
        if (cur == 0) {
            // Claim the empty slot; another thread may take it first.
            if (g_state.cover_addr[slot].compare_exchange_strong(cur, a, std::memory_order_relaxed)) cur = a;
        }
        if (cur == a) {
            g_state.cover_count[slot].fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    // Every slot holds another address: the entry is dropped.
}

int32_t cover_hook(uint32_t a) {
    if (g_snapshot_request.exchange(false)) {
        std::string name = g_state.snap_base + "." + std::to_string(g_state.snap_number++);
        write_cover_file(name);
        for (uint32_t i = 0; i < kCoverSlots; i++) {
            g_state.cover_addr[i].store(0, std::memory_order_relaxed);
            g_state.cover_count[i].store(0, std::memory_order_relaxed);
        }
        std::fprintf(stderr, "[COVER] snapshot %s\n", name.c_str());
    }
    if (g_cover_done.load(std::memory_order_relaxed)) return 0;
    int64_t elapsed = static_cast<int64_t>(now_ms() - g_state.start_ms);
    if (elapsed < g_state.window_start) return 0;
    if (g_state.window_end >= 0 && elapsed >= g_state.window_end) {
        if (!g_cover_done.exchange(true)) {
            if (write_cover_file(g_state.cover_file))
                std::fprintf(stderr, "[COVER] written to %s\n", g_state.cover_file.c_str());
        }
        return 0;
    }
    cover_count(a);
    return 0;
}

// ---------------------------------------------------------------------------
// Capture

int32_t capture_hook(uint32_t a) {
    if (t_inside_capture) {
        if (g_state.calls) std::fprintf(g_state.calls, "%08X\n", a);
        return 0;
    }
    // A capture already running on another thread: this entry runs normally
    // (two captures would share the calls file and the dump directory).
    if (g_capture_running.load(std::memory_order_acquire)) return 0;

    GuestFn fn = nullptr;
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(g_capture_mutex);
        if (capture_word == 0) return 0;  // finished meanwhile
        size_t index = 0;
        if (g_state.list_mode) {
            auto it = std::find(g_state.list.begin(), g_state.list.end(), a);
            if (it == g_state.list.end()) return 0;
            index = static_cast<size_t>(it - g_state.list.begin());
        } else if (a != capture_word) {
            return 0;
        }
        if (g_state.delay_ms > 0 && static_cast<int64_t>(now_ms() - g_state.start_ms) < g_state.delay_ms) return 0;
        if (g_state.list_mode) {
            if (g_state.list_skip[index] > 0) {
                g_state.list_skip[index]--;
                return 0;
            }
        } else if (g_state.single_skip > 0) {
            g_state.single_skip--;
            return 0;
        }
        fn = LookupGuestFunction(a);
        if (!fn) return 0;
        bool expected = false;
        if (!g_capture_running.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return 0;

        const char* base = platform::env_get("RECOMP_CAPTURE_DIR");
        dir = base && *base ? base : "capture";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (g_state.list_mode) {
            char sub[16];
            std::snprintf(sub, sizeof sub, "%08X", a);
            dir += "/";
            dir += sub;
            std::filesystem::create_directories(dir, ec);
            g_state.list.erase(g_state.list.begin() + static_cast<std::ptrdiff_t>(index));
            g_state.list_skip.erase(g_state.list_skip.begin() + static_cast<std::ptrdiff_t>(index));
        }

        std::fprintf(stderr, "[CAPTURE] 0x%08X: pre-state\n", a);
        capture_dump_state(dir.c_str(), "pre");
        g_state.calls = std::fopen((dir + "/calls.txt").c_str(), "w");
    }

    t_inside_capture = true;
    fn();
    t_inside_capture = false;

    {
        std::lock_guard<std::mutex> lock(g_capture_mutex);
        if (g_state.calls) std::fclose(g_state.calls);
        g_state.calls = nullptr;
        if (!g_state.list_mode) {
            capture_word = 0;
        } else if (g_state.remaining > 0 && --g_state.remaining == 0) {
            capture_word = 0;
        }
    }
    capture_dump_state(dir.c_str(), "post");
    std::fprintf(stderr, "[CAPTURE] 0x%08X: post-state written to %s\n", a, dir.c_str());
    g_capture_running.store(false, std::memory_order_release);
    return 1;
}

// ---------------------------------------------------------------------------
// Trace and profile

struct TraceConfig {
    bool profile = false;
    uint64_t profile_every = 20000000;
    int args = 0;  // stack arguments to print, 0: none
    bool deref = false;
};

std::mutex g_trace_mutex;
std::atomic<bool> g_trace_loaded{false};
TraceConfig g_trace;
std::atomic<int64_t> g_trace_budget{0};
bool g_profile_at_exit = false;

constexpr uint32_t kProfileSlots = 8192;
struct ProfileEntry {
    uint32_t address;
    uint64_t count;
    const char* name;
};
ProfileEntry g_profile[kProfileSlots];
int g_profile_functions = 0;
bool g_profile_full = false;
uint64_t g_profile_entries = 0;

const TraceConfig& trace_config() {
    if (g_trace_loaded.load(std::memory_order_acquire)) return g_trace;
    std::lock_guard<std::mutex> lock(g_trace_mutex);
    if (g_trace_loaded.load(std::memory_order_relaxed)) return g_trace;
    TraceConfig t;
    t.profile = platform::env_exists("RECOMP_TRACE_PROFILE");
    if (t.profile) {
        long n = platform::env_number("RECOMP_TRACE_PROFILE", 0, 0, INT64_MAX);
        t.profile_every = n >= 2 ? static_cast<uint64_t>(n) : 20000000;
        if (!g_profile_at_exit) {
            g_profile_at_exit = true;
            std::atexit(profile_report);
        }
    }
    if (platform::env_exists("RECOMP_TRACE_ARGS")) {
        long n = platform::env_number("RECOMP_TRACE_ARGS", 8, 1, 32);
        t.args = n >= 1 && n <= 32 ? static_cast<int>(n) : 8;
    }
    t.deref = platform::env_exists("RECOMP_TRACE_DEREF");
    long budget = platform::env_number("RECOMP_TRACE_BUDGET", 400000, INT64_MIN, INT64_MAX);
    g_trace_budget.store(budget < 1 ? 0 : budget, std::memory_order_relaxed);
    g_trace = t;
    g_trace_loaded.store(true, std::memory_order_release);
    return g_trace;
}

// One line of trace output: false once the budget is spent.
bool take_line() {
    if (g_trace_budget.load(std::memory_order_relaxed) <= 0) return false;
    return g_trace_budget.fetch_sub(1, std::memory_order_relaxed) > 0;
}

void dump_dwords(uint32_t a, int n) {
    for (int i = 0; i < n; i++) std::fprintf(stderr, " %08X", ld32(a + 4 * static_cast<uint32_t>(i)));
    std::fprintf(stderr, "\n");
}

void profile_count(const char* name, uint32_t a) {
    uint32_t h = (a * 6577u) % kProfileSlots;
    for (uint32_t i = 0; i < kProfileSlots; i++) {
        ProfileEntry& e = g_profile[(h + i) % kProfileSlots];
        if (e.address == a && e.count) {
            e.count++;
            return;
        }
        if (e.count == 0) {
            e.address = a;
            e.name = name;
            e.count = 1;
            g_profile_functions++;
            return;
        }
    }
    g_profile_full = true;
}

void reset_trace_state() {
    std::lock_guard<std::mutex> lock(g_trace_mutex);
    g_trace_loaded.store(false, std::memory_order_release);
    g_trace = TraceConfig{};
    for (auto& e : g_profile) e = ProfileEntry{};
    g_profile_functions = 0;
    g_profile_full = false;
    g_profile_entries = 0;
}

}  // namespace

// ---------------------------------------------------------------------------

void recomp_capture_init() {
    g_state.start_ms = now_ms();
    const char* snap = platform::env_get("RECOMP_COVER_SNAP");
    const char* cover = platform::env_get("RECOMP_COVER");
    const char* capture = platform::env_get("RECOMP_CAPTURE");
    if (snap && *snap) {
        g_state.mode = Mode::Cover;
        g_state.snap_base = snap;
        g_state.cover_file = snap;
        g_state.window_start = 0;
        g_state.window_end = -1;
        alloc_cover_tables();
        capture_word = 1;
    } else if (cover && *cover) {
        g_state.mode = Mode::Cover;
        parse_cover(cover);
        alloc_cover_tables();
        capture_word = 1;
    } else if (capture && *capture) {
        parse_capture(capture);
        if (g_state.list.empty()) return;
        g_state.mode = Mode::Capture;
        g_state.list_mode = g_state.list.size() > 1;
        g_state.remaining = static_cast<uint32_t>(g_state.list.size());
        long skip = platform::env_number("RECOMP_CAPTURE_SKIP", 0, 0, INT64_MAX);
        g_state.single_skip = skip;
        g_state.list_skip.assign(g_state.list.size(), skip);
        capture_word = g_state.list.front();
    }
}

void recomp_capture_reinit() {
    {
        std::lock_guard<std::mutex> lock(g_capture_mutex);
        if (g_state.calls) std::fclose(g_state.calls);
        g_state = State{};
        capture_word = 0;
        g_cover_done.store(false);
        g_snapshot_request.store(false);
        g_capture_running.store(false);
        t_inside_capture = false;
    }
    reset_trace_state();
    recomp_capture_init();
}

int32_t recomp_capture_hook(uint32_t address) {
    switch (g_state.mode) {
        case Mode::Cover: return cover_hook(address);
        case Mode::Capture: return capture_hook(address);
        default: return 0;
    }
}

EntryHook entry_hook = recomp_capture_hook;

bool capture_running() { return g_capture_running.load(std::memory_order_acquire); }

void capture_request_snapshot() { g_snapshot_request.store(true); }

void capture_set_clock(uint64_t (*fn)()) { g_clock.store(fn); }

void capture_write_file(const char* dir, const char* file, const void* data, size_t n) {
    std::string path = std::string(dir) + "/" + file;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "[CAPTURE] cannot write %s\n", path.c_str());
        return;
    }
    // Unbuffered, so every block goes to the host straight from guest memory:
    // a range the host cannot read (an aperture that is not mapped, a page
    // made inaccessible) makes the write fail instead of faulting, and the
    // file ends there.
    std::setvbuf(f, nullptr, _IONBF, 0);
    constexpr size_t kBlock = 1 << 20;
    const auto* p = static_cast<const uint8_t*>(data);
    bool complete = true;
    for (size_t done = 0; done < n;) {
        size_t len = std::min(kBlock, n - done);
        size_t wrote = std::fwrite(p + done, 1, len, f);
        done += wrote;
        if (wrote != len) {
            complete = false;
            break;
        }
    }
    if (std::fclose(f) != 0) complete = false;
    if (!complete) std::fprintf(stderr, "[CAPTURE] cannot write %s\n", path.c_str());
}

void capture_dump_state(const char* dir, const char* name) {
    std::string n = name;
    capture_write_file(dir, (n + "_low.bin").c_str(), host_ptr(kDumpLowAddress), kDumpLowBytes);
    capture_write_file(dir, (n + "_contig.bin").c_str(), host_ptr(kDumpContigAddress), kDumpContigBytes);
    std::string path = std::string(dir) + "/" + n + "_regs.txt";
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return;
    const GuestContext& c = ctx();
    std::fprintf(f, "eax %u\necx %u\nedx %u\nebx %u\nesp %u\nesi %u\nedi %u\n", c.eax, c.ecx, c.edx, c.ebx, c.esp,
                 c.esi, c.edi);
    std::fprintf(f, "ebp %u\nseh_ebp %u\nfs_base %u\ndf %d\n", c.ebp, c.seh_ebp, c.fs_base, c.df);
    std::fprintf(f, "fp_top %d\nfp_cw %u\n", c.fp_top, static_cast<unsigned>(c.fp_cw));
    for (int i = 0; i < 8; i++) std::fprintf(f, "fp%d %.17g\n", i, c.fp[i]);
    for (int i = 0; i < 8; i++)
        std::fprintf(f, "xmm%d %u %u %u %u\n", i, c.xmm[i].u[0], c.xmm[i].u[1], c.xmm[i].u[2], c.xmm[i].u[3]);
    std::fclose(f);
}

void trace_enter(const char* name, uint32_t address) {
    const TraceConfig& t = trace_config();
    if (t.profile) {
        if (++g_profile_entries % t.profile_every == 0) profile_report();
        profile_count(name, address);
        return;
    }
    const GuestContext& c = ctx();
    if (!take_line()) return;
    std::fprintf(stderr,
                 "[TRACE] -> %s (0x%08X)  from=%08X esp=%08X eax=%08X ecx=%08X esi=%08X edi=%08X ebx=%08X\n", name,
                 address, ld32(c.esp), c.esp, c.eax, c.ecx, c.esi, c.edi, c.ebx);
    if (t.args == 0) return;
    if (take_line()) {
        std::fprintf(stderr, "         args:");
        for (int i = 1; i <= t.args; i++)
            std::fprintf(stderr, " %d=%08X", i, ld32(c.esp + 4 * static_cast<uint32_t>(i)));
        std::fprintf(stderr, "\n");
    }
    if (!t.deref) return;
    for (int i = 1; i <= t.args; i++) {
        uint32_t v = ld32(c.esp + 4 * static_cast<uint32_t>(i));
        if (v < 0x10000 || v > 0x3FFFFFF || !take_line()) continue;
        std::fprintf(stderr, "         arg%d -> [%08X]:", i, v);
        dump_dwords(v, 12);
    }
    if (c.eax >= 0x10001 && c.eax <= 0x3FFFFFF && take_line()) {
        std::fprintf(stderr, "         [eax=%08X]:", c.eax);
        dump_dwords(c.eax, 24);
    }
}

void trace_leave(const char* name, uint32_t address) {
    if (trace_config().profile || !take_line()) return;
    const GuestContext& c = ctx();
    std::fprintf(stderr, "[TRACE] <- %s (0x%08X)  esp=%08X eax=%08X ecx=%08X esi=%08X edi=%08X ebx=%08X\n", name,
                 address, c.esp, c.eax, c.ecx, c.esi, c.edi, c.ebx);
}

void trace_esp(const char* name, const char* where) {
    if (trace_config().profile || !take_line()) return;
    const GuestContext& c = ctx();
    std::fprintf(stderr, "[ESP] %s @%s  esp=%08X esi=%08X edi=%08X\n", name, where, c.esp, c.esi, c.edi);
}

void profile_report() {
    if (g_profile_functions == 0) return;
    std::fprintf(stderr, "\n[PROFILE] %d functions entered%s, hottest first:\n", g_profile_functions,
                 g_profile_full ? " (table full, some dropped)" : "");
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < kProfileSlots; i++)
        if (g_profile[i].count) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [](uint32_t x, uint32_t y) { return g_profile[x].count > g_profile[y].count; });
    if (order.size() > 40) order.resize(40);
    for (uint32_t i : order) {
        const ProfileEntry& e = g_profile[i];
        std::fprintf(stderr, "  %14llu  %s (0x%08X)\n", static_cast<unsigned long long>(e.count),
                     e.name ? e.name : "?", e.address);
    }
}

namespace {
// Configuration is read before main, as the process starts.
[[maybe_unused]] const bool g_capture_initialised = (recomp_capture_init(), true);
}  // namespace

}  // namespace guest
