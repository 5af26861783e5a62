// The least of the scanner until the NV2A model exists: it counts the segments
// and words handed to it and decodes nothing. Its report therefore names only
// those two counts; jumps, calls and methods wait for the decoder.
#include "nv2a/pb_scan.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "platform/env.h"

namespace {

constexpr uint32_t kMaxScanBytes = 4u << 20;

std::atomic<uint32_t> g_segments{0};
std::atomic<uint32_t> g_words{0};

bool scan_on() { return platform::env_exists("RECOMP_PB_SCAN"); }

}  // namespace

uint32_t pb_scan_range(uint32_t start, uint32_t end) {
    if (!(platform::env_exists("RECOMP_PB_EXEC") || scan_on()) || start >= end) return 0;
    uint32_t bytes = std::min(end - start, kMaxScanBytes);
    g_segments.fetch_add(1, std::memory_order_relaxed);
    g_words.fetch_add(bytes / 4, std::memory_order_relaxed);
    return 0;
}

void pb_report() {
    if (!scan_on()) return;
    std::fprintf(stderr, "[PB] %u segments, %u words handed to the scanner (commands not decoded)\n",
                 g_segments.load(std::memory_order_relaxed), g_words.load(std::memory_order_relaxed));
}

void pb_scan_reset() {
    g_segments.store(0, std::memory_order_relaxed);
    g_words.store(0, std::memory_order_relaxed);
}
