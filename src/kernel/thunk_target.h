// The kernel thunk bridge. The executable imports the kernel by ordinal through
// a table of import slots. The bridge fills every function slot with a
// synthetic guest address 0xFE000000 + 4 x slot that no memory backs, and every
// data slot with the address of a prepared object in guest RAM at 0x740000
// (kernel/kernel_data.h). A dispatched call that reaches a synthetic address
// resolves to kernel_bridge_dispatch, which pops the guest return address,
// calls the first layer's export of the slot's ordinal (kernel/export_table.h),
// removes the ordinal's stdcall argument bytes and returns to the guest.
#pragma once

#include <cstdint>

#include "guest/context.h"
#include "kernel/exports.h"

inline constexpr uint32_t kKernelSlotCount = 378;
inline constexpr uint32_t kKernelSyntheticBase = 0xFE000000;
// The last byte offset from kKernelSyntheticBase that still names a slot.
inline constexpr uint32_t kKernelSyntheticSpan = 0x5E7;

// The slot of the kernel call in progress on this thread (-1 before any), and
// its guest return address (exports report it as the caller).
extern thread_local constinit int32_t kernel_slot;
extern thread_local constinit uint32_t kernel_return_va;

// Registers the executable's import table (the memory layout's hook): ignored
// for address 0; a count above 378 is clamped with a line, a count of 0 leaves
// the count as it was.
void kernel_set_thunk_table(uint32_t address, uint32_t count);
void kernel_get_thunk_table(uint32_t* address, uint32_t* count);
// An optional ordinal remap: a non-zero remap[o] (o < length) replaces ordinal
// o read from a slot. Copied; null or length 0 removes it.
void kernel_set_ordinal_remap(const uint16_t* remap, uint32_t length);

// Once, on the guest main thread, after the memory layout, the heap and the
// kernel layers are up and before the game runs: writes the data exports and
// the launch data page, then rewrites the import slots.
void kernel_thunk_bridge_init();

// The last stage of every dispatched call: kernel_bridge_dispatch for an
// address in the synthetic range (the slot is noted for it), else null.
guest::GuestFn kernel_thunk_target(uint32_t address);
// The call path of a kernel import, run as the target of the dispatched call.
void kernel_bridge_dispatch();

// Makes PsCreateSystemThreadEx start even the first system thread on a worker
// thread of its own.
void kernel_set_spawn_workers(bool on);
bool kernel_spawn_workers();

// The folder where the launcher writes launch-page.bin (the save folder, known
// once the storage paths are set up). The bridge deletes the page file named by
// RECOMP_LAUNCH_PAGE after reading it only when it is that folder's
// launch-page.bin; while no folder is set the file is never deleted.
void kernel_set_launch_page_folder(const char* folder);

// True while the kernel call log of RECOMP_KERNEL_LOG_FROM and
// RECOMP_KERNEL_LOG_BUDGET is open for the current call total (exports that
// log only inside it ask here).
bool kernel_call_log_window_open();
// The first half of that window: the call total lies no more than half the
// budget past RECOMP_KERNEL_LOG_FROM.
bool kernel_call_log_half_window_open();

// Diagnostics and tests.
struct KernelSlotInfo {
    uint32_t ordinal;
    kernel::KernelExport fn;
    bool no_size;             // no argument size was known
    uint32_t argument_bytes;  // removed after the call
};
KernelSlotInfo kernel_bridge_slot(uint32_t slot);
uint32_t kernel_bridge_total_calls();
uint64_t kernel_bridge_ordinal_calls(uint32_t ordinal);  // 0..377
// Forgets the registration, the slots, the counters and the switches read
// from the environment (tests; not while guest threads run).
void kernel_bridge_reset();
