// The first layer's memory exports: contiguous memory in the window at
// 0x80000000, pool blocks, virtual-memory reservations, I/O mappings and their
// queries. None of them maps host memory: the guest address space exists
// whole, and the exports hand out parts of it from the guest heap or the
// contiguous arena (guest/guest_heap.h). The group is memory_exports()
// (kernel/exports.h).
#pragma once

#include <cstdint>

namespace kernel {

// The contiguous window stands for physical memory: guest 0x80000000 + p is
// physical p (p < 128 MB). Its top 0x20000 bytes are the GPU instance memory.
inline constexpr uint32_t kGpuInstanceBase = 0x87FE0000;
inline constexpr uint32_t kGpuInstanceEnd = 0x88000000;

// The guest MEMORY_BASIC_INFORMATION that NtQueryVirtualMemory writes.
inline constexpr uint32_t kMemoryInfoSize = 28;
inline constexpr uint32_t kMemoryInfoBaseAddress = 0;
inline constexpr uint32_t kMemoryInfoAllocationBase = 4;
inline constexpr uint32_t kMemoryInfoAllocationProtect = 8;
inline constexpr uint32_t kMemoryInfoRegionSize = 12;
inline constexpr uint32_t kMemoryInfoState = 16;
inline constexpr uint32_t kMemoryInfoProtect = 20;
inline constexpr uint32_t kMemoryInfoType = 24;

// Forgets the counters of the exports' limited lines (tests).
void memory_exports_reset_for_tests();

}  // namespace kernel
