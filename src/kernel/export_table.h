// The bridge's tables by ordinal (1..378): the first layer's export of each
// ordinal, joined from the service groups of kernel/exports.h, and the stdcall
// argument bytes each export leaves for the bridge to remove.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/exports.h"

inline constexpr uint32_t kKernelOrdinalCount = 378;

namespace kernel {

// The host export of an ordinal, or null (outside 1..378, data exports, and
// ordinals no group serves yet).
KernelExport kernel_export_for_ordinal(uint32_t ordinal);
// The bytes the ordinal's export removes from the guest stack, or -1 (outside
// 1..378, data exports, ordinals without an entry).
int32_t stdcall_args_for_ordinal(uint32_t ordinal);
// The kernel's export name of an ordinal, or null when the table has none.
const char* kernel_ordinal_name(uint32_t ordinal);

// Puts fn in place of the export of an ordinal (1..378) and returns the one it
// replaced. Slots resolved by the bridge afterwards call it. For tests and
// benchmarks, which plant exports of their own; not while guest threads run.
KernelExport kernel_replace_export(uint32_t ordinal, KernelExport fn);

// What is wrong with the groups, one line each: a row outside 1..378, without
// a function, for an ordinal another row serves, for a data export or an
// ordinal without an argument size, or whose name is not the ordinal's name.
// Empty when sound.
std::vector<std::string> kernel_export_table_problems();

}  // namespace kernel
