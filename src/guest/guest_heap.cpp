#include "guest/guest_heap.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "guest/layout_addresses.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"

using namespace guest;

namespace {

constexpr uint32_t kMinBlock = 16;
constexpr uint32_t kMinAlign = 4;
constexpr int kMaxThreadStacks = 8;
constexpr uint32_t kContigMinAlign = 4096;
constexpr uint32_t kHighRamAlign = 4096;
constexpr size_t kTallySizes = 256;
constexpr uint64_t kTallyReportBytes = 0xFFFFF;

// The record list in allocation order. A block is never split; a record whose
// block merged into its predecessor keeps address 0 and size 0 for good.
struct Record {
    uint32_t address;
    uint32_t size;
    bool free;
};

struct Heap {
    std::vector<Record> records;
    std::set<uint32_t> free_list;          // indices of free records with a block, in list order
    std::map<uint32_t, uint32_t> used;     // block address -> index of its used record
    uint64_t top = kHeapBase;
    uint32_t allocations = 0;
    uint32_t free_requests = 0;
    uint32_t free_matched = 0;
    bool oom_reported = false;
};

Heap g_heap;
int g_thread_stacks = 0;
std::atomic<uint8_t> g_service_stacks[kServiceStackCount];
uint64_t g_contig_top = kContigArenaBase;
uint64_t g_high_top = 0;  // 0: not started (starts at the default RAM size)

uint64_t align_up(uint64_t v, uint32_t alignment) { return (v + alignment - 1) / alignment * alignment; }

void report_out_of_memory(uint32_t size) {
    uint64_t limit = guest_heap_limit();
    std::fprintf(stderr, "xbox_HeapAlloc: out of memory (requested %u, used %u/%u)\n", size,
                 static_cast<uint32_t>(g_heap.top - kHeapBase), static_cast<uint32_t>(limit - kHeapBase));
    if (!g_heap.oom_reported) {
        g_heap.oom_reported = true;
        std::vector<std::pair<uint32_t, uint32_t>> tally;  // size, count in first-seen order
        for (const Record& r : g_heap.records) {
            if (r.free) continue;
            auto it = std::find_if(tally.begin(), tally.end(), [&](const auto& t) { return t.first == r.size; });
            if (it != tally.end())
                it->second++;
            else if (tally.size() < kTallySizes)
                tally.push_back({r.size, 1});
        }
        for (const auto& [bytes, count] : tally) {
            uint64_t total = uint64_t(count) * bytes;
            if (total > kTallyReportBytes)
                std::fprintf(stderr, "  [HEAP] %d live blocks of %u bytes (%u KB)\n", static_cast<int>(count), bytes,
                             static_cast<uint32_t>(total / 1024));
        }
    }
    std::fflush(stderr);
}

}  // namespace

uint64_t guest_heap_limit() {
    uint64_t ram = xbox_GetRamSize();
    uint64_t def = xbox_DefaultRamSize();
    return ram > def ? def : ram;
}

uint32_t guest_heap_record_count() { return static_cast<uint32_t>(g_heap.records.size()); }

uint32_t xbox_HeapAlloc(uint32_t size, uint32_t alignment) {
    if (!xbox_GetRamSize()) return 0;
    if (size <= kMinBlock) size = kMinBlock;
    if (alignment <= kMinAlign) alignment = kMinAlign;

    for (uint32_t idx : g_heap.free_list) {
        Record& r = g_heap.records[idx];
        if (r.size < size || r.address % alignment != 0) continue;
        r.free = false;
        g_heap.free_list.erase(idx);
        g_heap.used.emplace(r.address, idx);
        fill(r.address, 0, size);
        return r.address;
    }

    uint64_t address = align_up(g_heap.top, alignment);
    uint64_t end = address + size;
    uint64_t limit = guest_heap_limit();
    if (end > limit) {
        report_out_of_memory(size);
        return 0;
    }
    g_heap.top = end;
    uint32_t a = static_cast<uint32_t>(address);
    fill(a, 0, size);
    uint32_t idx = static_cast<uint32_t>(g_heap.records.size());
    g_heap.records.push_back({a, size, false});
    g_heap.used.emplace(a, idx);
    uint32_t n = ++g_heap.allocations;
    if (n <= 32 || n % 512 == 0) {
        std::fprintf(stderr, "  [HEAP] #%d: size=%u align=%u → 0x%08X..0x%08X (used %u/%u)\n", static_cast<int>(n),
                     size, alignment, a, static_cast<uint32_t>(end), static_cast<uint32_t>(g_heap.top - kHeapBase),
                     static_cast<uint32_t>(limit - kHeapBase));
        std::fflush(stderr);
    }
    return a;
}

void xbox_HeapFree(uint32_t a) {
    if (a == 0) return;
    uint32_t n = ++g_heap.free_requests;
    if (n <= 8) {
        std::fprintf(stderr, "  [HEAP] free #%d va=0x%08X blocks=%d\n", static_cast<int>(n), a,
                     static_cast<int>(g_heap.records.size()));
        std::fflush(stderr);
    }
    auto it = g_heap.used.find(a);
    if (it == g_heap.used.end()) return;
    uint32_t idx = it->second;
    g_heap.used.erase(it);
    auto& recs = g_heap.records;
    recs[idx].free = true;
    uint32_t matched = ++g_heap.free_matched;
    if (matched % 512 == 0)
        std::fprintf(stderr, "  [HEAP] frees=%d matched=%d blocks=%d\n", static_cast<int>(n), static_cast<int>(matched),
                     static_cast<int>(recs.size()));

    if (idx + 1 < recs.size()) {
        Record& next = recs[idx + 1];
        if (next.free && next.size != 0 && uint64_t(next.address) == uint64_t(a) + recs[idx].size) {
            recs[idx].size += next.size;
            next.address = 0;
            next.size = 0;
            g_heap.free_list.erase(idx + 1);
        }
    }
    if (idx > 0) {
        Record& prev = recs[idx - 1];
        if (prev.free && prev.size != 0 && uint64_t(prev.address) + prev.size == a) {
            prev.size += recs[idx].size;
            recs[idx].address = 0;
            recs[idx].size = 0;
            return;
        }
    }
    g_heap.free_list.insert(idx);
}

uint32_t xbox_HeapBytesFrom(uint32_t a) {
    auto it = g_heap.used.upper_bound(a);
    if (it == g_heap.used.begin()) return 0;
    --it;
    const Record& r = g_heap.records[it->second];
    uint64_t end = uint64_t(r.address) + r.size;
    return a < end ? static_cast<uint32_t>(end - a) : 0;
}

uint32_t xbox_AllocThreadStack() {
    if (g_thread_stacks >= kMaxThreadStacks) return 0;
    uint32_t block = xbox_HeapAlloc(kThreadStackSize, 4096);
    if (!block) return 0;
    g_thread_stacks++;
    return block + kThreadStackSize - kStackTopGap;
}

void xbox_FreeThreadStack(uint32_t top) {
    if (top == 0) return;
    xbox_HeapFree(top - (kThreadStackSize - kStackTopGap));
    if (g_thread_stacks > 0) g_thread_stacks--;
}

uint32_t xbox_CreateThreadTib() {
    uint32_t l = xbox_Layout().tls_block_size;
    if (l == 0) return 0;
    uint32_t b = xbox_HeapAlloc(l + 128, 16);
    if (!b) return 0;
    move(b, kBootTib, kTibCopyBytes);
    move(b + kTibCopyBytes, kBootTlsBlock, l);
    uint32_t d = b + kTibCopyBytes + l;
    fill(d, 0, kBootTlsDataSize);
    st32(b + kTibExceptionList, 0xFFFFFFFF);
    st32(b + kTibCopyBytes, d);
    st32(b + kTibStackBase, d);
    return b;
}

int32_t xbox_ClaimServiceStack() {
    for (int s = 0; s < kServiceStackCount; ++s) {
        uint8_t expected = 0;
        if (g_service_stacks[s].compare_exchange_strong(expected, 1)) return s;
    }
    return -1;
}

void xbox_ReleaseServiceStack(int32_t slot) {
    if (slot >= 0 && slot < kServiceStackCount) g_service_stacks[slot].store(0);
}

uint32_t xbox_ServiceStackTop(int32_t slot) {
    return kServiceStackBase + static_cast<uint32_t>(slot) * kServiceStackSize + kServiceStackSize - kStackTopGap;
}

uint32_t xbox_ContigAlloc(uint32_t size, uint32_t alignment) {
    if (!xbox_Layout().contiguous) return 0;
    alignment = std::max(alignment, kContigMinAlign);
    uint64_t address = align_up(g_contig_top, alignment);
    if (address + size <= kContigArenaLimit) {
        g_contig_top = address + size;
        fill(static_cast<uint32_t>(address), 0, size);
        return static_cast<uint32_t>(address);
    }
    std::fprintf(stderr, "  [CONTIG] arena exhausted (%u requested, %u of %u used)\n", size,
                 static_cast<uint32_t>(g_contig_top - kContiguousBase), kContiguousSize);
    std::fflush(stderr);
    return 0;
}

uint32_t xbox_ContigUsed() { return static_cast<uint32_t>(g_contig_top - kContiguousBase); }

uint32_t xbox_AllocHighRam(uint32_t size, uint32_t alignment) {
    uint64_t ram = xbox_GetRamSize();
    uint64_t def = xbox_DefaultRamSize();
    if (ram <= def || size == 0) return 0;
    if (alignment == 0) alignment = kHighRamAlign;
    if (g_high_top == 0) g_high_top = def;
    uint64_t address = align_up(g_high_top, alignment);
    if (address + size > ram) return 0;
    g_high_top = address + size;
    return static_cast<uint32_t>(address);
}

void guest_heap_reset() {
    g_heap = Heap{};
    g_thread_stacks = 0;
    g_contig_top = kContigArenaBase;
    g_high_top = 0;
}
