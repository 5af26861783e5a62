// The push-buffer scanner of the headless mode: walks the stretches of push
// buffer the headless monitor hands it (RECOMP_PB_SCAN, RECOMP_PB_EXEC),
// follows one level of calls, counts what it sees, keeps an inventory of every
// (subchannel, method) pair and, with RECOMP_PB_EXEC, feeds each method word
// to the executor (pb_exec.h).
//
// Only the monitor thread calls it; counters and the inventory are plain
// process-wide state that only grows.
#pragma once

#include <cstdint>

// Totals since start-up.
struct PushBufferScanStats {
    uint32_t segments = 0;      // stretches scanned
    uint32_t words = 0;         // command and data words consumed
    uint32_t jumps = 0;         // jump words met
    uint32_t calls = 0;         // calls followed
    uint32_t unrecognised = 0;  // words that are no header, jump, call or return
};

inline constexpr uint32_t kPbInventoryEntries = 4096;

struct MethodInventory {
    struct Entry {
        uint32_t method = 0;      // 0x0000..0x1FFC (an increasing run may count on past it)
        uint32_t subchannel = 0;  // 0..7
        uint32_t count = 0;
    };
    Entry entries[kPbInventoryEntries];
    uint32_t count = 0;          // entries in use, in order of first appearance
    bool full_warned = false;    // the full-table line has been printed
};

// Walks [start, end) (guest addresses in the contiguous window; at most 4 MB
// from start) when RECOMP_PB_SCAN or RECOMP_PB_EXEC is set and start < end.
// A jump ends the stretch; a call is followed one level deep until its return
// (a call inside a call is skipped). Every word is read only after the guest
// range check: a word that is not mapped, or a jump or call target outside
// the 128 MB contiguous window, ends the walk of the stretch there.
void pbscan_ScanRange(uint32_t start, uint32_t end);

// Prints the executor's report and the calls followed (RECOMP_PB_EXEC), then
// the totals and the inventory (RECOMP_PB_SCAN), on standard error.
void pbscan_Report();

// The label of a method in the inventory lines ("" when it has none).
const char* pbscan_MethodLabel(uint32_t method);

const PushBufferScanStats& pbscan_Stats();
const MethodInventory& pbscan_Inventory();
// Forgets every count, the inventory and the cached switches (tests).
void pbscan_Reset();
