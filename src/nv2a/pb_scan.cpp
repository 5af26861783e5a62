// The push-buffer scanner: decodes the command words of each stretch the
// headless monitor hands it, keeps the totals and the method inventory, and
// feeds the executor.
#include "nv2a/pb_scan.h"

#include <cstdio>
#include <cstring>

#include "guest/memory_layout.h"
#include "nv2a/pb_exec.h"
#include "nv2a/sw_dump.h"
#include "platform/env.h"

namespace {

constexpr uint32_t kMaxStretchBytes = 0x400000;  // 4 MB from the start of a stretch or call
constexpr uint32_t kMaxLevelWords = 0x100000;    // words one level may consume
constexpr uint32_t kWindowBase = 0x80000000u;
constexpr uint32_t kWindowEnd = 0x88000000u;  // the 128 MB contiguous window

struct Switches {
    bool read = false;
    bool exec = false;
    bool scan = false;
};
Switches g_switches;

PushBufferScanStats g_stats;
MethodInventory g_inventory;
// Inventory position + 1 of each (subchannel, method) pair, 0 when absent:
// the entry's lookup in O(1) while the entries keep their order of appearance.
// An increasing run may step past 0x1FFC (up to 0x1FFC + 4 * 2047), so each
// subchannel has 4096 slots.
constexpr uint32_t kSlotsPerSubchannel = 4096;
uint16_t g_slot[8 * kSlotsPerSubchannel];

struct Label {
    uint32_t method;
    const char* text;
};
constexpr Label kLabels[36] = {
    {0x0000, "SET_OBJECT"},
    {0x0100, "NO_OPERATION"},
    {0x0104, "SET_WARNING_ENABLE"},
    {0x0130, "SET_FLIP_READ"},
    {0x0200, "SET_SURFACE_CLIP_HORIZONTAL"},
    {0x0204, "SET_SURFACE_CLIP_VERTICAL"},
    {0x0208, "SET_SURFACE_FORMAT"},
    {0x020C, "SET_SURFACE_PITCH"},
    {0x0210, "SET_SURFACE_COLOR_OFFSET"},
    {0x0214, "SET_SURFACE_ZETA_OFFSET"},
    {0x0300, "SET_ALPHA_TEST_ENABLE"},
    {0x0304, "SET_BLEND_ENABLE"},
    {0x030C, "SET_DEPTH_TEST_ENABLE"},
    {0x0310, "SET_DITHER_ENABLE"},
    {0x0314, "SET_LIGHTING_ENABLE"},
    {0x033C, "SET_CULL_FACE_ENABLE"},
    {0x0340, "SET_DEPTH_MASK"},
    {0x0350, "SET_CLEAR_DEPTH_VALUE"},
    {0x1D8C, "SET_CLEAR_DEPTH"},
    {0x1D90, "SET_COLOR_CLEAR_VALUE"},
    {0x1D94, "CLEAR_SURFACE"},
    {0x1D6C, "SET_ZSTENCIL_CLEAR"},
    {0x0B80, "SET_TRANSFORM_PROGRAM"},
    {0x0B00, "SET_TRANSFORM_CONSTANT"},
    {0x1720, "SET_VERTEX_DATA_ARRAY_OFFSET"},
    {0x1760, "SET_VERTEX_DATA_ARRAY_FORMAT"},
    {0x17FC, "SET_BEGIN_END"},
    {0x1800, "ARRAY_ELEMENT16"},
    {0x1808, "INLINE_ARRAY"},
    {0x1810, "DRAW_ARRAYS"},
    {0x1B00, "SET_TEXTURE_OFFSET"},
    {0x1B04, "SET_TEXTURE_FORMAT"},
    {0x1B08, "SET_TEXTURE_ADDRESS"},
    {0x1B0C, "SET_TEXTURE_CONTROL0"},
    {0x1B14, "SET_TEXTURE_IMAGE_RECT"},
    {0x0FD8, "SET_COMBINER_*"},
};

void note_method(uint32_t method, uint32_t subchannel) {
    uint16_t& slot = g_slot[subchannel * kSlotsPerSubchannel + (method >> 2)];
    if (slot != 0) {
        g_inventory.entries[slot - 1].count++;
        return;
    }
    if (g_inventory.count < kPbInventoryEntries) {
        g_inventory.entries[g_inventory.count++] = {method, subchannel, 1};
        slot = static_cast<uint16_t>(g_inventory.count);
        return;
    }
    if (!g_inventory.full_warned) {
        g_inventory.full_warned = true;
        std::fprintf(stderr, "[PB] method table full at %d -- inventory is truncated\n",
                     static_cast<int>(kPbInventoryEntries));
    }
}

// The word at a guest address, when the guest range check allows the read.
bool read_word(uint32_t address, uint32_t* out) {
    uint8_t* base = xbox_GuestBase();
    if (!base || !xbox_IsMappedRange(address, 4)) return false;
    std::memcpy(out, base + address, 4);
    return true;
}

uint32_t target_of(uint32_t w) { return (w & 0x0FFFFFFCu) + kWindowBase; }
bool in_window(uint32_t target) { return target < kWindowEnd; }

// Walks one level from address to end; returns the words it consumed
// (including those of the nested level it opened). *stop is set when the
// walk met memory it may not read or a target outside the window.
uint32_t walk(uint32_t address, uint32_t end, bool nested, bool* stop) {
    uint32_t consumed = 0;
    while (address < end && consumed < kMaxLevelWords) {
        uint32_t w;
        if (!read_word(address, &w)) {
            *stop = true;
            break;
        }
        consumed++;
        if ((w & 3) == 1 || (w & 0xE0000003u) == 0x20000000u) {
            g_stats.jumps++;
            if (!nested) break;
            uint32_t target = target_of(w);
            if (!in_window(target)) {
                *stop = true;
                break;
            }
            address = target;
            end = target + kMaxStretchBytes;
            continue;
        }
        address += 4;
        if ((w & 0xFFFF0003u) == 0x00020000u) {
            if (nested) break;
            continue;
        }
        if ((w & 3) == 2) {
            if (nested) continue;
            uint32_t target = target_of(w);
            if (!in_window(target)) {
                *stop = true;
                break;
            }
            g_stats.calls++;
            consumed += walk(target, target + kMaxStretchBytes, true, stop);
            if (*stop) break;
            continue;
        }
        if (w & 0x00030003u) {
            g_stats.unrecognised++;
            continue;
        }
        uint32_t count = (w >> 18) & 0x7FF;
        uint32_t subchannel = (w >> 13) & 7;
        uint32_t method = w & 0x1FFC;
        bool non_increasing = (w & 0xE0000000u) == 0x40000000u;
        for (uint32_t i = 0; i < count && address < end; ++i) {
            uint32_t data;
            if (!read_word(address, &data)) {
                *stop = true;
                break;
            }
            consumed++;
            address += 4;
            uint32_t m = non_increasing ? method : method + 4 * i;
            note_method(m, subchannel);
            if (g_switches.exec) pbexec_Method(subchannel, m, data);
        }
        if (*stop) break;
    }
    return consumed;
}

}  // namespace

void pbscan_ScanRange(uint32_t start, uint32_t end) {
    if (!g_switches.read) {
        g_switches.read = true;
        g_switches.exec = platform::env_exists("RECOMP_PB_EXEC");
        g_switches.scan = platform::env_exists("RECOMP_PB_SCAN");
    }
    if (start >= end || !(g_switches.exec || g_switches.scan)) return;
    if (end - start > kMaxStretchBytes) end = start + kMaxStretchBytes;
    bool stop = false;
    g_stats.words += walk(start, end, false, &stop);
    g_stats.segments++;
}

void pbscan_Report() {
    if (platform::env_exists("RECOMP_PB_EXEC")) {
        pbexec_Report();
        std::fprintf(stderr, "[PB] %u pushbuffer calls followed\n", g_stats.calls);
    }
    if (g_inventory.count != 0 && platform::env_exists("RECOMP_PB_SCAN")) {
        std::fprintf(stderr,
                     "[PB] %u segments, %u words, %u jumps, %u calls, %u unrecognised -- %d distinct (subchannel, "
                     "method) pairs\n",
                     g_stats.segments, g_stats.words, g_stats.jumps, g_stats.calls, g_stats.unrecognised,
                     static_cast<int>(g_inventory.count));
        for (uint32_t i = 0; i < g_inventory.count; ++i) {
            const MethodInventory::Entry& e = g_inventory.entries[i];
            std::fprintf(stderr, "  [PB]   subch %u  method 0x%04X  x%-6u %s\n", e.subchannel, e.method, e.count,
                         pbscan_MethodLabel(e.method));
        }
    }
    std::fflush(stderr);
}

const char* pbscan_MethodLabel(uint32_t method) {
    for (const Label& l : kLabels)
        if (l.method == method) return l.text;
    return "";
}

const PushBufferScanStats& pbscan_Stats() { return g_stats; }
const MethodInventory& pbscan_Inventory() { return g_inventory; }

void pbscan_Reset() {
    g_switches = Switches{};
    g_stats = PushBufferScanStats{};
    g_inventory.count = 0;
    g_inventory.full_warned = false;
    std::memset(g_slot, 0, sizeof g_slot);
}
