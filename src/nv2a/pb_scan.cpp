// The least of the scanner until the NV2A model exists: it counts the segments
// and words handed to it and decodes nothing, so it finds no jumps, calls or
// methods.
#include "nv2a/pb_scan.h"

#include <algorithm>
#include <cstdio>

#include "platform/env.h"

namespace {

constexpr uint32_t kMaxScanBytes = 4u << 20;

struct Totals {
    uint32_t segments = 0;
    uint32_t words = 0;
    uint32_t jumps = 0;
    uint32_t calls = 0;
    uint32_t unrecognised = 0;
};
Totals g_totals;

bool exec_on() {
    static const bool on = platform::env_exists("RECOMP_PB_EXEC");
    return on;
}
bool scan_on() {
    static const bool on = platform::env_exists("RECOMP_PB_SCAN");
    return on;
}

}  // namespace

uint32_t pb_scan_range(uint32_t start, uint32_t end) {
    if (!(exec_on() || scan_on()) || start >= end) return 0;
    uint32_t bytes = std::min(end - start, kMaxScanBytes);
    g_totals.segments++;
    g_totals.words += bytes / 4;
    return 0;
}

void pb_report() {
    if (exec_on()) std::fprintf(stderr, "[PB] %u pushbuffer calls followed\n", g_totals.calls);
    if (scan_on())
        std::fprintf(stderr,
                     "[PB] %u segments, %u words, %u jumps, %u calls, %u unrecognised -- %d distinct (subchannel, "
                     "method) pairs\n",
                     g_totals.segments, g_totals.words, g_totals.jumps, g_totals.calls, g_totals.unrecognised, 0);
}
