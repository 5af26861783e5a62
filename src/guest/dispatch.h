// Guest function table and dispatched calls: guest address in, host function
// out, with the diagnostics of the dispatched-call path.
#pragma once

#include <cstddef>
#include <cstdint>

#include <string>
#include <vector>

#include "guest/context.h"
#include "guest/function.h"

namespace guest {

// The range the flat table covers: the first and last function of the game.
inline constexpr uint32_t kFlatDispatchFirst = 0x11000;
inline constexpr uint32_t kFlatDispatchLast = 0xDC1918;
inline constexpr uint32_t kFlatDispatchSlots = kFlatDispatchLast - kFlatDispatchFirst + 1;  // 14,354,713

// Synthetic kernel-import addresses begin here; the not-code test never applies
// to them.
inline constexpr uint32_t kKernelThunkBase = 0xFE000000;

// Installs a table of plain rows: a copy, sorted by address, where a later
// row for an address replaces an earlier one (tests lay fakes over a library's
// rows this way). Drops any flat table built from the previous one. Not for
// use while guest threads run.
void guest_table_install(const GuestFunctionEntry* entries, size_t count);

// The program's table under construction: every library's registration
// function appends its rows, the runtime libraries their overrides.
class GuestTable {
public:
    void add(const GuestFunctionEntry& row) { functions_.push_back(row); }
    void add_override(const GuestOverride& o) { overrides_.push_back(o); }
    const std::vector<GuestFunctionEntry>& functions() const { return functions_; }
    const std::vector<GuestOverride>& overrides() const { return overrides_; }

private:
    std::vector<GuestFunctionEntry> functions_;
    std::vector<GuestOverride> overrides_;
};

// What is wrong with a table, one line each: two rows for one address, a row
// without a function, two overrides of one address. Empty when sound.
std::vector<std::string> guest_table_problems(const GuestTable& table);

// Installs the program's table: the rows (for an address defined twice the
// first row stays and the clash is logged; the tests keep this from
// happening), then each override in place of the row at its address, with
// *original set to the row it replaced (null when there was none).
void guest_table_install(const GuestTable& table);

// The guest core's own overrides (the fiber switch).
void guest_register_overrides(GuestTable& table);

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

// The kernel bridge's resolver for synthetic kernel-import addresses
// (kKernelThunkBase and up), installed by the kernel at start-up; null until
// then, and a dispatched call there resolves to nothing.
extern GuestFn (*kernel_thunk_resolver)(uint32_t address);

// Resets the diagnostics state (ring, totals, non-code record, histogram) and
// re-reads the histogram switch. For tests.
void icall_reset_for_tests();

namespace detail {
extern GuestFn* flat_table;
GuestFn bisect(uint32_t a);
}  // namespace detail


}  // namespace guest
