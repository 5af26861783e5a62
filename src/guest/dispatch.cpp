#include "guest/dispatch.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "guest/memory.h"
#include "platform/env.h"
#include "platform/large_alloc.h"

namespace guest {

namespace {

constexpr size_t kFlatTableBytes = size_t(kFlatDispatchSlots) * sizeof(GuestFn);

std::vector<GuestFunctionEntry> g_table;

struct NonCodeEntry {
    uint32_t address;
    uint64_t count;
};
NonCodeEntry g_non_code[16];
uint32_t g_non_code_count = 0;

constexpr uint32_t kHistSlots = 8192;
struct HistSlot {
    uint32_t address;
    std::atomic<uint32_t> count;
};
HistSlot g_hist[kHistSlots];
std::atomic<int64_t> g_hist_last_report{0};

bool read_hist_switch() { return platform::env_exists("VLK_ICALL_HIST"); }

bool by_address(const GuestFunctionEntry& a, const GuestFunctionEntry& b) { return a.address < b.address; }

std::string hex(uint32_t a) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", a);
    return b;
}
std::string row_name(const char* n) { return n ? n : "(unnamed)"; }

}  // namespace

GuestFn (*kernel_thunk_resolver)(uint32_t address) = nullptr;

namespace detail {
GuestFn* flat_table = nullptr;

GuestFn bisect(uint32_t a) {
    size_t lo = 0, hi = g_table.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        uint32_t m = g_table[mid].address;
        if (m == a) return g_table[mid].fn;
        if (m < a)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}
}  // namespace detail

ExecRange exec_range = {0, 0};
IcallRecentTargets icall_recent = {};
bool icall_hist_enabled = read_hist_switch();

void guest_table_install(const GuestFunctionEntry* entries, size_t count) {
    FreeFlatDispatch();
    std::vector<GuestFunctionEntry> t(entries, entries + count);
    std::stable_sort(t.begin(), t.end(), by_address);
    // A later row for the same address replaces the earlier one.
    std::vector<GuestFunctionEntry> out;
    out.reserve(t.size());
    for (const auto& e : t) {
        if (!out.empty() && out.back().address == e.address)
            out.back() = e;
        else
            out.push_back(e);
    }
    g_table = std::move(out);
}

std::vector<std::string> guest_table_problems(const GuestTable& table) {
    std::vector<std::string> problems;
    std::vector<GuestFunctionEntry> t = table.functions();
    std::stable_sort(t.begin(), t.end(), by_address);
    for (size_t i = 0; i < t.size(); i++) {
        if (!t[i].fn) problems.push_back(hex(t[i].address) + " " + row_name(t[i].name) + ": no function");
        if (i > 0 && t[i].address == t[i - 1].address)
            problems.push_back(hex(t[i].address) + ": defined twice, as " + row_name(t[i - 1].name) + " and " +
                               row_name(t[i].name));
    }
    std::vector<GuestOverride> o = table.overrides();
    std::stable_sort(o.begin(), o.end(), [](const GuestOverride& a, const GuestOverride& b) { return a.address < b.address; });
    for (size_t i = 0; i < o.size(); i++) {
        if (!o[i].fn) problems.push_back(hex(o[i].address) + " " + row_name(o[i].name) + ": override without a function");
        if (i > 0 && o[i].address == o[i - 1].address)
            problems.push_back(hex(o[i].address) + ": overridden twice, by " + row_name(o[i - 1].name) + " and " +
                               row_name(o[i].name));
    }
    return problems;
}

void guest_table_install(const GuestTable& table) {
    for (const std::string& p : guest_table_problems(table)) std::fprintf(stderr, "[TABLE] %s\n", p.c_str());
    FreeFlatDispatch();
    std::vector<GuestFunctionEntry> t = table.functions();
    std::stable_sort(t.begin(), t.end(), by_address);
    std::vector<GuestFunctionEntry> out;
    out.reserve(t.size() + table.overrides().size());
    for (const auto& e : t) {
        if (!e.fn) continue;
        if (out.empty() || out.back().address != e.address) out.push_back(e);
    }
    std::vector<uint32_t> overridden;
    for (const GuestOverride& o : table.overrides()) {
        // A second override of one address is a fault the problems list
        // names; the first stays.
        if (!o.fn || std::find(overridden.begin(), overridden.end(), o.address) != overridden.end()) continue;
        overridden.push_back(o.address);
        auto it = std::lower_bound(out.begin(), out.end(), GuestFunctionEntry{o.address, nullptr, nullptr}, by_address);
        bool replaces = it != out.end() && it->address == o.address;
        if (o.original) *o.original = replaces ? it->fn : nullptr;
        if (replaces) {
            it->fn = o.fn;
            it->name = o.name;
        } else {
            out.insert(it, GuestFunctionEntry{o.address, o.fn, o.name});
        }
    }
    g_table = std::move(out);
}

uint32_t GuestFunctionCount() { return static_cast<uint32_t>(g_table.size()); }
const GuestFunctionEntry* GuestFunctionTableData() { return g_table.data(); }

int32_t BuildFlatDispatch() {
    if (detail::flat_table) return 1;
    auto* t = static_cast<GuestFn*>(platform::large_alloc_zeroed(kFlatTableBytes));
    if (!t) return 0;
    for (const auto& e : g_table) {
        uint32_t d = e.address - kFlatDispatchFirst;
        if (d < kFlatDispatchSlots) t[d] = e.fn;
    }
    detail::flat_table = t;
    return 1;
}

uint64_t FlatDispatchSize() {
    return detail::flat_table ? uint64_t(kFlatDispatchSlots) * sizeof(GuestFn) : 0;
}

void FreeFlatDispatch() {
    platform::large_free(detail::flat_table, kFlatTableBytes);
    detail::flat_table = nullptr;
}

GuestFn LookupGuestFunction(uint32_t a) {
    if (detail::flat_table) {
        uint32_t d = a - kFlatDispatchFirst;
        return d < kFlatDispatchSlots ? detail::flat_table[d] : nullptr;
    }
    return detail::bisect(a);
}

uint32_t CallAllGuestFunctions() {
    for (const auto& e : g_table) e.fn();
    return static_cast<uint32_t>(g_table.size());
}

void icall_hist_record(uint32_t target) {
    uint32_t h = (target * 6577u) % kHistSlots;
    // Bounded probe: when every slot holds another address the sample is dropped.
    for (uint32_t i = 0; i < kHistSlots; i++) {
        HistSlot& s = g_hist[(h + i) % kHistSlots];
        if (s.address == target || s.address == 0) {
            s.address = target;
            s.count.fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    int64_t last = g_hist_last_report.load(std::memory_order_relaxed);
    if (now - last < 5) return;
    if (!g_hist_last_report.compare_exchange_strong(last, now)) return;
    icall_hist_report();
}

void icall_hist_report() {
    std::fprintf(stderr, "[ICALLS] last 5 s:\n");
    for (int line = 0; line < 30; line++) {
        uint32_t best = 0, best_count = 0;
        for (uint32_t i = 0; i < kHistSlots; i++) {
            uint32_t n = g_hist[i].count.load(std::memory_order_relaxed);
            if (n > best_count) {
                best_count = n;
                best = i;
            }
        }
        if (best_count == 0) break;
        std::fprintf(stderr, "  %8u  0x%08X\n", best_count, g_hist[best].address);
        g_hist[best].count.store(0, std::memory_order_relaxed);
    }
    for (auto& s : g_hist) s.count.store(0, std::memory_order_relaxed);
}

void icall_report_unresolved(uint32_t target) {
    std::fprintf(stderr, "[ICALL] Failed to resolve VA 0x%08X (total calls: %llu)\n", target,
                 static_cast<unsigned long long>(icall_recent.total));
    std::fprintf(stderr, "  Recent ICALL targets:\n");
    for (int k = 0; k < 16; k++) {
        uint32_t a = icall_recent.ring[(icall_recent.counter + k) & 15];
        if (a) std::fprintf(stderr, "    [%2d] 0x%08X\n", k, a);
    }
    std::fflush(stderr);
}

static bool is_power_of_ten(uint64_t n) {
    if (n == 0) return false;
    while (n % 10 == 0) n /= 10;
    return n == 1;
}

void icall_skip_non_code(uint32_t target) {
    NonCodeEntry* e = nullptr;
    for (uint32_t i = 0; i < g_non_code_count; i++) {
        if (g_non_code[i].address == target) {
            e = &g_non_code[i];
            break;
        }
    }
    if (!e) {
        if (g_non_code_count >= 16) return;
        e = &g_non_code[g_non_code_count++];
        e->address = target;
        e->count = 0;
    }
    e->count++;
    if (is_power_of_ten(e->count)) {
        const GuestContext& c = ctx();
        uint32_t ret_addr = c.esp ? ld32(c.esp) : 0;
        std::fprintf(stderr,
                     "[ICALL] target 0x%08X is not code -- skipped %llu time(s) (null or wild function pointer, "
                     "at call #%llu, returning to 0x%08X)\n",
                     target, static_cast<unsigned long long>(e->count),
                     static_cast<unsigned long long>(icall_recent.total), ret_addr);
        std::fflush(stderr);
    }
}

void icall_reset_for_tests() {
    icall_recent = {};
    g_non_code_count = 0;
    for (auto& s : g_hist) {
        s.address = 0;
        s.count.store(0);
    }
    g_hist_last_report.store(0);
    icall_hist_enabled = read_hist_switch();
}

}  // namespace guest
