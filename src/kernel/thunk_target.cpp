// The kernel thunk bridge: the slot table, the data exports, the launch data
// page and the call path of every kernel import.
#include "kernel/thunk_target.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "guest/guest_heap.h"
#include "guest/memory_layout.h"
#include "guest/translated.h"
#include "guest/vcpu.h"
#include "kernel/clock.h"
#include "kernel/export_table.h"
#include "kernel/kernel_data.h"
#include "kernel/virtual_memory.h"
#include "platform/diagnostic_clock.h"
#include "platform/env.h"
#include "platform/thread.h"

thread_local constinit int32_t kernel_slot = -1;
thread_local constinit uint32_t kernel_return_va = 0;

namespace {

using namespace guest;
using kernel::KernelExport;

constexpr uint32_t kOrdinalTopBit = 0x80000000;
constexpr uint32_t kExtraThunkWords = 16;
constexpr uint32_t kSummaryIntervalMs = 2000;
constexpr uint32_t kSummaryAfterCalls = 200;
constexpr int kSummaryLines = 6;
constexpr int64_t kDefaultLogBudget = 200;
constexpr uint32_t kWatchNothingPrinted = 0xDEADBEEF;
constexpr char kLaunchPageFileName[] = "launch-page.bin";

struct KernelSlot {
    uint32_t ordinal;
    KernelExport fn;
    uint8_t no_size;
    uint32_t argument_bytes;
    uint8_t warned;
};

// A counter of the bridge: plain relaxed loads and stores (guest threads run
// one at a time under the virtual CPU; with it switched off a count may be
// lost, never torn).
template <class T>
inline T bump(std::atomic<T>& v) {
    T n = v.load(std::memory_order_relaxed) + 1;
    v.store(n, std::memory_order_relaxed);
    return n;
}

struct BridgeState {
    uint32_t thunk_address = 0;
    uint32_t thunk_count = 0;
    std::vector<uint16_t> remap;
    KernelSlot slots[kKernelSlotCount] = {};
    std::atomic<uint64_t> counts[kKernelSlotCount] = {};
    std::atomic<uint32_t> total{0};

    // Switches read at the first call.
    bool config_read = false;
    uint64_t log_from = 0;
    uint64_t log_budget = kDefaultLogBudget;
    bool watch_set = false;
    uint32_t watch = 0;
    uint32_t watch_last_printed = kWatchNothingPrinted;

    bool summary_started = false;
    uint64_t summary_ms = 0;

    bool spawn_workers = false;
    std::string launch_page_folder;
};

BridgeState g;

void read_config() {
    g.log_from = static_cast<uint64_t>(platform::env_number("RECOMP_KERNEL_LOG_FROM", 0, 0, UINT32_MAX));
    const int64_t budget = platform::env_number("RECOMP_KERNEL_LOG_BUDGET", kDefaultLogBudget, INT64_MIN, INT64_MAX);
    g.log_budget = budget > 0 ? static_cast<uint64_t>(budget) : 0;
    const int64_t watch = platform::env_number("RECOMP_KERNEL_WATCH", -1, 0, UINT32_MAX);
    g.watch_set = watch >= 0;
    g.watch = g.watch_set ? static_cast<uint32_t>(watch) : 0;
    g.watch_last_printed = kWatchNothingPrinted;
    g.config_read = true;
}

inline bool log_window(uint64_t total) { return total >= g.log_from && total - g.log_from <= g.log_budget; }

bool is_data_export(uint32_t ordinal, uint32_t* address) {
    using namespace kernel_data;
    struct Row {
        uint32_t ordinal, address;
    };
    static constexpr Row kRows[] = {
        {322, kXboxHardwareInfo},       {324, kXboxKrnlVersion},     {156, kKeTickCount},
        {164, kLaunchDataPage},         {259, kPsThreadObjectType},  {16, kExEventObjectType},
        {326, kXeImageFileName},        {64, kIoCompletionObjectType}, {70, kIoDeviceObjectType},
        {22, kExMutantObjectType},      {30, kExSemaphoreObjectType}, {31, kExTimerObjectType},
        {71, kIoFileObjectType},        {157, kKeTimeIncrement},     {356, kHalBootSMCVideoMode},
        {323, kXboxHDKey},              {325, kXboxSignatureKey},    {353, kXboxLANKey},
        {354, kXboxAlternateSignatureKeys}, {355, kXePublicKeyData}, {41, kHalDiskModelNumber},
        {42, kHalDiskSerialNumber},     {40, kHalDiskCachePartitionCount}, {357, kIdexChannelObject},
    };
    for (const Row& r : kRows) {
        if (r.ordinal == ordinal) {
            *address = r.address;
            return true;
        }
    }
    return false;
}

void write_counted_string(uint32_t record, uint32_t text_address, const char* text) {
    const auto n = static_cast<uint16_t>(std::strlen(text));
    st16(record, n);
    st16(record + 2, static_cast<uint16_t>(n + 1));
    st32(record + 4, text_address);
    copy_in(text_address, text, n + 1u);
}

// True when path names the launcher's own page file: "launch-page.bin" in the
// folder set by kernel_set_launch_page_folder.
bool is_launcher_page_file(const std::string& path) {
    namespace fs = std::filesystem;
    if (g.launch_page_folder.empty()) return false;
    const fs::path p(path);
    if (p.filename() != kLaunchPageFileName) return false;
    std::error_code ec;
    fs::path parent = p.parent_path();
    if (parent.empty()) parent = ".";
    return fs::equivalent(parent, fs::path(g.launch_page_folder), ec) && !ec;
}

// The launch data page: from RECOMP_CMDLINE, else from the file named by
// RECOMP_LAUNCH_PAGE. Returns its guest address, 0 when none.
uint32_t make_launch_page() {
    using namespace kernel_data;
    const char* cmdline = platform::env_get("RECOMP_CMDLINE");
    if (cmdline && *cmdline) {
        const uint32_t page = xbox_HeapAlloc(kCommandLinePageSize, kLaunchPageSize);
        if (page == 0) return 0;
        const size_t n = std::min<size_t>(std::strlen(cmdline), kCommandLineMax);
        st32(page + kLaunchPageType, kCommandLineLaunchType);
        st32(page + kLaunchPageTitle, kCommandLineTitleId);
        copy_in(page + kLaunchPageData, cmdline, n);
        st8(page + kLaunchPageData + static_cast<uint32_t>(n), 0);
        std::fprintf(stderr, "  Launch data: type 3 at 0x%08X, command line %s\n", page, cmdline);
        return page;
    }
    const char* file = platform::env_get("RECOMP_LAUNCH_PAGE");
    if (!file || !*file) return 0;
    const std::string path = file;  // the cache entry changes below
    std::error_code ec;
    // Only a regular file: a FIFO or device named here would block or never end.
    if (!std::filesystem::is_regular_file(path, ec)) return 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    std::vector<char> bytes(kLaunchPageSize);
    in.read(bytes.data(), kLaunchPageSize);
    const bool whole = in.gcount() == static_cast<std::streamsize>(kLaunchPageSize);
    in.close();
    uint32_t page = 0;
    if (whole) {
        page = xbox_HeapAlloc(kLaunchPageSize, kLaunchPageSize);
        if (page != 0) {
            copy_in(page, bytes.data(), kLaunchPageSize);
            char shown[65];
            std::memcpy(shown, bytes.data() + kLaunchPagePath, 64);
            shown[64] = '\0';
            uint32_t type = 0, title = 0;
            std::memcpy(&type, bytes.data() + kLaunchPageType, 4);
            std::memcpy(&title, bytes.data() + kLaunchPageTitle, 4);
            std::fprintf(stderr, "  Launch data: type %u from title 0x%08X, path '%s'\n", type, title, shown);
        }
    }
    // The page is for this start only. The file goes only when it is the
    // launcher's own: the variable may name any file.
    if (is_launcher_page_file(path)) std::filesystem::remove(path, ec);
    platform::env_set("RECOMP_LAUNCH_PAGE", "");
    return page;
}

void write_data_exports() {
    using namespace kernel_data;
    if (!xbox_IsMappedRange(kBlock, kBlockSize)) {
        std::fprintf(stderr, "  [KERNEL] kernel data block at 0x%08X is not mapped; data exports not written\n",
                     kBlock);
        return;
    }
    // Some objects overlap (the public key data runs into the disk strings);
    // the zero fill comes first so that every object with content keeps it.
    fill(kBlock, 0, kBlockSize);
    st32(kXboxHardwareInfo, 0);
    st8(kXboxHardwareInfo + 4, kGpuRevision);
    st8(kXboxHardwareInfo + 5, kMcpRevision);
    st16(kXboxKrnlVersion, 1);
    st16(kXboxKrnlVersion + 2, 0);
    st16(kXboxKrnlVersion + 4, kKernelBuild);
    st16(kXboxKrnlVersion + 6, 0);
    st32(kKeTickCount, kernel_tick_count());
    for (uint32_t self : {kPsThreadObjectType, kExEventObjectType, kExMutantObjectType, kExSemaphoreObjectType,
                          kExTimerObjectType, kIoFileObjectType})
        st32(self, self);
    st32(kIoCompletionObjectType, 0);
    st32(kIoDeviceObjectType, 0);
    st32(kKeTimeIncrement, kTimeIncrement);
    st32(kHalBootSMCVideoMode, 0);
    write_counted_string(kXeImageFileName, kImageFileNameText, kImageFileName);
    write_counted_string(kHalDiskModelNumber, kDiskModelText, kDiskModel);
    write_counted_string(kHalDiskSerialNumber, kDiskSerialText, kDiskSerial);
    st32(kHalDiskCachePartitionCount, kCachePartitionCount);
    st32(kIdexChannelListHead, kIdexChannelListHead);
    st32(kIdexChannelListHead + 4, kIdexChannelListHead);
    st32(kLaunchDataPage, make_launch_page());
    std::fprintf(stderr, "  Kernel data exports: initialized at Xbox VA 0x%08X\n", kBlock);
}

// Records the export and argument bytes of ordinal o in slot s. True when an
// export exists.
bool bind_slot(uint32_t s, uint32_t o) {
    KernelSlot& slot = g.slots[s];
    slot.ordinal = o;
    slot.fn = kernel::kernel_export_for_ordinal(o);
    const int32_t bytes = kernel::stdcall_args_for_ordinal(o);
    slot.no_size = bytes < 0;
    slot.argument_bytes = bytes < 0 ? 0 : static_cast<uint32_t>(bytes);
    slot.warned = 0;
    return slot.fn != nullptr;
}

void print_summary(uint32_t total, uint32_t ordinal, int32_t s, uint32_t esp) {
    std::fprintf(stderr, "  [KERNEL] summary: %u total calls, latest ordinal %u (slot %d) esp=0x%08X\n", total,
                 ordinal, s, esp);
    bool shown[kKernelSlotCount] = {};
    for (int line = 0; line < kSummaryLines; ++line) {
        uint32_t best = kKernelSlotCount;
        uint64_t best_count = 0;
        for (uint32_t o = 0; o < kKernelSlotCount; ++o) {
            const uint64_t n = g.counts[o].load(std::memory_order_relaxed);
            if (!shown[o] && n > best_count) {
                best = o;
                best_count = n;
            }
        }
        if (best == kKernelSlotCount) break;
        shown[best] = true;
        std::fprintf(stderr, "  [KERNEL]   ordinal %3u x%llu\n", best, static_cast<unsigned long long>(best_count));
    }
    std::fflush(stderr);
}

}  // namespace

void kernel_set_thunk_table(uint32_t address, uint32_t count) {
    if (address == 0) return;
    g.thunk_address = address;
    if (count > kKernelSlotCount) {
        std::fprintf(stderr, "  Kernel thunk bridge: XBE declares %u thunk slots, clamping to %d\n", count,
                     static_cast<int>(kKernelSlotCount));
        count = kKernelSlotCount;
    }
    if (count != 0) g.thunk_count = count;
}

void kernel_get_thunk_table(uint32_t* address, uint32_t* count) {
    if (address) *address = g.thunk_address;
    if (count) *count = g.thunk_count;
}

void kernel_set_ordinal_remap(const uint16_t* remap, uint32_t length) {
    if (!remap || length == 0)
        g.remap.clear();
    else
        g.remap.assign(remap, remap + length);
}

void kernel_thunk_bridge_init() {
    const uint32_t table = g.thunk_address;
    const uint32_t count = g.thunk_count;
    std::fprintf(stderr, "  Kernel thunk bridge: resolving %d entries at 0x%08X\n", static_cast<int>(count), table);
    uint32_t table_protect = 0, extra_protect = 0;
    const bool table_open =
        table != 0 && count != 0 && xbox_VirtualProtect(host_ptr(table), 4ull * count, kPageReadWrite, &table_protect);

    write_data_exports();

    int resolved = 0, bridged = 0, stubs = 0;
    for (uint32_t i = 0; table != 0 && i < count; ++i) {
        const uint32_t at = table + 4 * i;
        if (!xbox_IsMappedDword(at)) break;
        const uint32_t word = ld32(at);
        if (!(word & kOrdinalTopBit)) continue;
        uint32_t o = word & ~kOrdinalTopBit;
        if (o < g.remap.size() && g.remap[o] != 0) o = g.remap[o];
        g.slots[i].ordinal = o;
        uint32_t data = 0;
        if (is_data_export(o, &data)) {
            st32(at, data);
            ++bridged;
        } else {
            if (bind_slot(i, o)) {
                ++bridged;
            } else {
                ++stubs;
                std::fprintf(stderr, "  [KERNEL] unbridged function thunk: ordinal %lu (slot %u, VA 0x%08X)\n",
                             static_cast<unsigned long>(o), i, kKernelSyntheticBase + 4 * i);
            }
            st32(at, kKernelSyntheticBase + 4 * i);
        }
        ++resolved;
    }

    // Imports the executable keeps in the words just before the table.
    const uint32_t before = table - 4 * kExtraThunkWords;
    const bool extra_open = table >= 4 * kExtraThunkWords && xbox_IsMappedRange(before, 4 * kExtraThunkWords) &&
                            xbox_VirtualProtect(host_ptr(before), 4 * kExtraThunkWords, kPageReadWrite, &extra_protect);
    for (uint32_t k = 1; table >= 4 * kExtraThunkWords && k <= kExtraThunkWords; ++k) {
        const uint32_t at = table - 4 * k;
        if (!xbox_IsMappedDword(at)) continue;
        const uint32_t word = ld32(at);
        if (!(word & kOrdinalTopBit)) continue;
        if (count + k > kKernelSlotCount - 1) break;
        const uint32_t slot = count + k;
        bind_slot(slot, word & ~kOrdinalTopBit);
        st32(at, kKernelSyntheticBase + 4 * slot);
        std::fprintf(stderr, "  [KERNEL] extra thunk at 0x%08X: ordinal %u (slot %d)\n", at, word & ~kOrdinalTopBit,
                     static_cast<int>(slot));
    }
    if (table_open) xbox_VirtualProtect(host_ptr(table), 4ull * count, table_protect, nullptr);
    if (extra_open) xbox_VirtualProtect(host_ptr(before), 4 * kExtraThunkWords, extra_protect, nullptr);

    std::fprintf(stderr, "  Kernel thunk bridge: %d/%d resolved (%d bridged, %d stub)\n", resolved,
                 static_cast<int>(count), bridged, stubs);
    std::fprintf(stderr, "  Synthetic VA range: 0x%08X-0x%08X\n", kKernelSyntheticBase,
                 kKernelSyntheticBase + 4u * static_cast<uint32_t>(resolved) - 4u);
    std::fflush(stderr);
}

GuestFn kernel_thunk_target(uint32_t address) {
    const uint32_t offset = address - kKernelSyntheticBase;
    if (offset > kKernelSyntheticSpan) return nullptr;
    kernel_slot = static_cast<int32_t>(offset / 4);
    return kernel_bridge_dispatch;
}

void kernel_bridge_dispatch() {
    vcpu_host_call_enter();
    GuestContext& c = ctx();
    const int32_t s = kernel_slot;
    if (static_cast<uint32_t>(s) >= kKernelSlotCount) {
        std::fprintf(stderr, "  [KERNEL] bad slot %d\n", s);
        c.eax = 0;
        c.esp += 4;
        vcpu_host_call_leave();
        return;
    }
    KernelSlot& slot = g.slots[s];
    const uint32_t o = slot.ordinal;
    const uint32_t total = bump(g.total);
    if (o < kKernelSlotCount) bump(g.counts[o]);

    if (__builtin_expect(!g.config_read, 0)) read_config();
    const bool logged = log_window(total);
    if (__builtin_expect(logged, 0)) {
        std::fprintf(stderr, "  [KERNEL] #%u: ordinal %u (slot %d) esp=0x%08X ret=0x%08X tid %lu\n", total, o, s,
                     c.esp, c.esp ? ld32(c.esp) : 0u, static_cast<unsigned long>(platform::thread_current_id()));
        std::fflush(stderr);
    }

    if (__builtin_expect(!g.summary_started, 0)) {
        g.summary_started = true;
        g.summary_ms = platform::coarse_tick_count_ms();
    } else if (total > kSummaryAfterCalls) {
        const uint64_t now = platform::coarse_tick_count_ms();
        if (now - g.summary_ms >= kSummaryIntervalMs) {
            print_summary(total, o, s, c.esp);
            g.summary_ms = now;
        }
    }

    kernel_return_va = c.esp ? ld32(c.esp) : 0;
    c.esp += 4;

    uint32_t watched = 0;
    const bool watching = g.watch_set && xbox_IsMappedDword(g.watch);
    if (__builtin_expect(watching, 0)) {
        watched = ld32(g.watch);
        if (platform::env_exists("RECOMP_KERNEL_WATCH_ALL") && watched != g.watch_last_printed) {
            std::fprintf(stderr, "  [KWATCH] 0x%08X = %08X before ordinal %u (call #%u)\n", g.watch, watched, o, total);
            g.watch_last_printed = watched;
        }
    }

    if (__builtin_expect(slot.fn != nullptr, 1)) {
        slot.fn();
    } else {
        if (!slot.warned) {
            slot.warned = 1;
            std::fprintf(stderr, "  [KERNEL] WARNING: no bridge for ordinal %u (slot %d), returning 0\n", o, s);
            if (slot.no_size)
                std::fprintf(stderr,
                             "  [KERNEL]   ordinal %u has no entry in stdcall_args_for_ordinal(). If it takes "
                             "arguments, this call is corrupting the caller's stack -- add its argument size there "
                             "before anything else.\n",
                             o);
            std::fflush(stderr);
        }
        c.eax = 0;
    }
    c.esp += slot.argument_bytes;

    if (__builtin_expect(watching, 0)) {
        const uint32_t now = ld32(g.watch);
        if (now != watched)
            std::fprintf(stderr, "  [KWATCH] ordinal %u changed Xbox VA 0x%08X: %08X -> %08X\n", o, g.watch, watched,
                         now);
    }
    if (__builtin_expect(logged, 0)) {
        std::fprintf(stderr, "  [KERNEL] \u2192 returned 0x%08X\n", c.eax);
        std::fflush(stderr);
    }
    vcpu_host_call_leave();
}

void kernel_set_spawn_workers(bool on) { g.spawn_workers = on; }
bool kernel_spawn_workers() { return g.spawn_workers; }

void kernel_set_launch_page_folder(const char* folder) { g.launch_page_folder = folder ? folder : ""; }

bool kernel_call_log_window_open() {
    if (!g.config_read) read_config();
    return log_window(g.total.load(std::memory_order_relaxed));
}

bool kernel_call_log_half_window_open() {
    if (!g.config_read) read_config();
    const uint64_t total = g.total.load(std::memory_order_relaxed);
    return total >= g.log_from && total - g.log_from <= g.log_budget / 2;
}

KernelSlotInfo kernel_bridge_slot(uint32_t slot) {
    if (slot >= kKernelSlotCount) return KernelSlotInfo{0, nullptr, false, 0};
    const KernelSlot& s = g.slots[slot];
    return KernelSlotInfo{s.ordinal, s.fn, s.no_size != 0, s.argument_bytes};
}

uint32_t kernel_bridge_total_calls() { return g.total.load(std::memory_order_relaxed); }

uint64_t kernel_bridge_ordinal_calls(uint32_t ordinal) {
    return ordinal < kKernelSlotCount ? g.counts[ordinal].load(std::memory_order_relaxed) : 0;
}

void kernel_bridge_reset() {
    g.thunk_address = 0;
    g.thunk_count = 0;
    g.remap.clear();
    std::memset(static_cast<void*>(g.slots), 0, sizeof g.slots);
    for (auto& n : g.counts) n.store(0, std::memory_order_relaxed);
    g.total.store(0, std::memory_order_relaxed);
    g.config_read = false;
    g.summary_started = false;
    g.summary_ms = 0;
    g.spawn_workers = false;
    g.launch_page_folder.clear();
}
