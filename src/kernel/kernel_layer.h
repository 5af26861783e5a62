// The second kernel layer's shared parts: its logger, its start-up and its own
// ordinal table.
//
// The kernel has two layers. Every guest kernel call goes through the thunk
// bridge (kernel/thunk_target.h) to the first layer's export for its ordinal
// (kernel/exports.h); the first layer does the guest-facing work (guest stack,
// handles, records, completion) and calls the second layer's xbox_ functions
// for host work. The second layer keeps a table of its own, one host entry per
// import slot of the executable, which start-up fills and reports; nothing
// dispatches through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Log levels; a record is written when its level is at or below the threshold.
enum XboxLogLevel : int32_t {
    kXboxLogError = 0,
    kXboxLogWarn = 1,
    kXboxLogInfo = 2,
    kXboxLogDebug = 3,
    kXboxLogTrace = 4,
};

// One record: "[hh:mm:ss.mmm] LEVEL [CATEGORY] message\n", flushed, written
// whole under the log lock once start-up has made it.
void xbox_Log(int32_t level, const char* category, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The current threshold (2 until start-up chooses).
int32_t xbox_LogThreshold();

// Start-up: the log destination and threshold (XBOX_KERNEL_LOG,
// XBOX_LOG_LEVEL), then the ordinal table from the executable's import words,
// which must still be unchanged: it runs before the bridge rewrites them.
void xbox_KernelLayerInit();

// The host entry point or host data object the layer provides for an ordinal,
// or null (ordinal 0 silently; any other unknown one with an ERROR record).
const void* xbox_ResolveKernelOrdinal(uint32_t ordinal);
// The entry of every slot that did not resolve: logs an ERROR record.
void xbox_UnresolvedThunk();

inline constexpr size_t kKernelLayerSlots = 378;
// The table start-up filled: one entry per import slot, null before start-up.
std::span<const void* const> xbox_KernelLayerTable();
// The ordinals used when the executable's import table cannot be read: 147
// ordinals, then zeros up to 378.
std::span<const uint32_t> xbox_DefaultKernelImports();

// The fixed mapping behind xbox_ResolveKernelOrdinal: every ordinal the layer
// serves, with the name of its entry. entry is null while the service that
// provides it is not part of the program yet; such an ordinal does not
// resolve.
struct KernelLayerRow {
    uint32_t ordinal;
    const char* name;  // the kernel's export name
    const void* entry;
    bool data;  // a host data object rather than a function
};
std::span<const KernelLayerRow> xbox_KernelLayerRows();

// Back to the state before start-up: threshold 2, standard error, no lock, an
// empty table (a log file opened by start-up is closed). For tests.
void xbox_KernelLayerReset();
