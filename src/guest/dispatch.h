// Guest function table and dispatched calls: guest address in, host function
// out, with the diagnostics of the dispatched-call path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "guest/context.h"

namespace guest {

struct GuestFunctionEntry {
    uint32_t address;
    uint32_t zero;
    GuestFn fn;
};

// The range the flat table covers: the first and last function of the game.
inline constexpr uint32_t kFlatDispatchFirst = 0x11000;
inline constexpr uint32_t kFlatDispatchLast = 0xDC1918;
inline constexpr uint32_t kFlatDispatchSlots = kFlatDispatchLast - kFlatDispatchFirst + 1;  // 14,354,713

// Synthetic kernel-import addresses begin here; the not-code test never applies
// to them.
inline constexpr uint32_t kKernelThunkBase = 0xFE000000;

// Installs the function table: a copy of entries, sorted by address (a later
// duplicate address replaces an earlier one). Drops any flat table built from
// the previous one. Not for use while guest threads run.
void guest_table_install(const GuestFunctionEntry* entries, size_t count);

// The program's own table: every table registered with GUEST_FUNCTION_TABLE
// (the game libraries, linked whole), then the runtime's overrides, which win
// over a translation at the same address (runtime_overrides.cpp).
void guest_table_install_program();

// Registration of a library's functions at start-up. In a .cpp:
//   GUEST_FUNCTION_TABLE(kMatrixStackFunctions,
//       {kPushMatrixAddress, 0, PushMatrix},
//       {kPopMatrixAddress, 0, PopMatrix});
struct GuestFunctionRegistrar {
    GuestFunctionRegistrar(const GuestFunctionEntry* entries, size_t count);
};
#define GUEST_FUNCTION_TABLE(name, ...)                                        \
    const ::guest::GuestFunctionEntry name[] = {__VA_ARGS__};                  \
    static const ::guest::GuestFunctionRegistrar name##_registrar(name, sizeof(name) / sizeof(name[0]))
// Everything registered so far, in registration order.
size_t guest_registered_count();
const GuestFunctionEntry* guest_registered_data();

uint32_t GuestFunctionCount();
const GuestFunctionEntry* GuestFunctionTableData();

// Builds the flat array over kFlatDispatchFirst..kFlatDispatchLast. 1 when it
// exists or was built, 0 when its allocation failed (lookups then bisect).
int32_t BuildFlatDispatch();
uint64_t FlatDispatchSize();
// Frees the flat array (tests switch between the two lookup modes).
void FreeFlatDispatch();

GuestFn LookupGuestFunction(uint32_t a);
uint32_t CallAllGuestFunctions();

// The executable's code range, set by the memory layout; hi = 0 means unknown
// and disables the not-code test.
struct ExecRange {
    uint32_t lo;
    uint32_t hi;
};
extern ExecRange exec_range;

// The ring of the 16 most recent dispatched-call targets and the call total.
struct IcallRecentTargets {
    uint32_t ring[16];
    uint32_t counter;
    uint64_t total;
};
extern IcallRecentTargets icall_recent;

GuestFn icall_prelookup(uint32_t target);
void icall_report_unresolved(uint32_t target);
void icall_skip_non_code(uint32_t target);

// Histogram switch (VLK_ICALL_HIST), read once; exposed so the hot path tests a
// plain flag.
extern bool icall_hist_enabled;
// Counts one dispatched call of target; prints the report when 5 s have passed
// since the last one.
void icall_hist_record(uint32_t target);
// The report itself: the busiest targets, then every count back to zero.
void icall_hist_report();

// Resets the diagnostics state (ring, totals, non-code record, histogram) and
// re-reads the histogram switch. For tests.
void icall_reset_for_tests();

namespace detail {
extern GuestFn* flat_table;
GuestFn bisect(uint32_t a);
}  // namespace detail

// The runtime's replacement of the game's GPU frame-time routine, which only
// dispatched calls reach.
inline constexpr uint32_t kGpuFrameDoneAddress = 0x30E060;

}  // namespace guest
