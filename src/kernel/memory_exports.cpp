// The first layer's memory exports. Every guest record or out-pointer is
// checked against mapped guest memory before it is read or written; a bad one
// answers STATUS_ACCESS_VIOLATION (the allocating exports that answer an
// address answer 0 instead). Guest heap and contiguous arena do the
// allocation (guest/guest_heap.h); the second layer (kernel/virtual_memory.h)
// answers the physical-address, protection and statistics queries.
#include "kernel/memory_exports.h"

#include <cstdarg>
#include <cstdio>

#include "guest/dispatch.h"
#include "guest/guest_heap.h"
#include "guest/layout_addresses.h"
#include "guest/memory_layout.h"
#include "guest/translated.h"
#include "kernel/exports.h"
#include "kernel/handles.h"
#include "kernel/nt_status.h"
#include "kernel/thunk_target.h"
#include "kernel/virtual_memory.h"
#include "platform/env.h"

namespace kernel {

namespace {

using namespace guest;

constexpr uint32_t kStatusInvalidPageProtection = 0xC0000045;
constexpr uint32_t kPage = 4096;
constexpr uint32_t kPoolAlignment = 16;
// NtQueryVirtualMemory reports the first 64 MB of guest RAM.
constexpr uint32_t kQueriedRamEnd = 0x4000000;
// A pure reservation the heap cannot back is halved down to about 64 KB.
constexpr uint32_t kSmallestClampedReservation = 65536;
constexpr uint32_t kClampStop = 0x20002;
constexpr int kAboveRamWarnings = 8;
constexpr int kPhysTraceLines = 200;

struct Counters {
    int above_ram = 0;
    int phys_trace = 0;
    int refused_pinned = 0;
    int refused_claim = 0;
};
Counters g_counters;

uint32_t arg(const GuestContext& c, uint32_t i) { return ld32(c.esp + 4 * i); }

__attribute__((format(printf, 1, 2))) void line(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fflush(stderr);
}

bool contig_log() { return platform::env_exists("RECOMP_CONTIG_LOG"); }

// Read once: the environment cache keeps the first answer.
bool phys_trace() { return platform::env_exists("RECOMP_PHYS_TRACE"); }

// 165: NumberOfBytes.
void MmAllocateContiguousMemory() {
    GuestContext& c = ctx();
    const uint32_t size = arg(c, 0);
    const uint32_t address = xbox_ContigAlloc(size, kPage);
    if (contig_log()) line("[CONTIG] alloc %u -> %08X (caller %08X)\n", size, address, kernel_return_va);
    if (kernel_call_log_half_window_open())
        line("  [KERNEL] MmAllocateContiguousMemory: size=%u \xE2\x86\x92 Xbox VA 0x%08X\n", size, address);
    c.eax = address;
}

// 166: NumberOfBytes, LowestAcceptableAddress, HighestAcceptableAddress,
// Alignment, ProtectionType (not used).
void MmAllocateContiguousMemoryEx() {
    GuestContext& c = ctx();
    const uint32_t size = arg(c, 0), lowest = arg(c, 1), highest = arg(c, 2), alignment = arg(c, 3);
    // A range barely wider than the request: the caller wants that one
    // physical place, whatever the arena has handed out there.
    if (lowest - 1 < highest && uint64_t(highest) - lowest < uint64_t(size) + kPage) {
        const uint32_t address = kContiguousBase + lowest;
        // The block must lie inside the 128 MB window.
        if (uint64_t(lowest) + size > kContiguousSize || !xbox_IsMappedRange(address, size)) {
            if (g_counters.refused_pinned < 16) {
                ++g_counters.refused_pinned;
                line("  [KERNEL] MmAllocateContiguousMemoryEx: pinned %u bytes at phys 0x%08X do not fit the "
                     "contiguous window; refused\n",
                     size, lowest);
            }
            c.eax = 0;
            return;
        }
        fill(address, 0, size);
        if (contig_log())
            line("[CONTIG] pinned %u at phys %08X-%08X -> %08X (bump at %08X, caller %08X)\n", size, lowest, highest,
                 address, xbox_ContigUsed(), kernel_return_va);
        if (kernel_call_log_half_window_open())
            line("  [KERNEL] MmAllocateContiguousMemoryEx: size=%u pinned phys 0x%08X -> Xbox VA 0x%08X (zeroed)\n",
                 size, lowest, address);
        c.eax = address;
        return;
    }
    const uint32_t align = alignment < kPage + 1 ? kPage : alignment;
    const uint32_t address = xbox_ContigAlloc(size, align);
    if (contig_log())
        line("[CONTIG] allocEx %u align %u range %08X-%08X -> %08X (caller %08X)\n", size, align, lowest, highest,
             address, kernel_return_va);
    if (kernel_call_log_half_window_open())
        line("  [KERNEL] MmAllocateContiguousMemoryEx: size=%u align=%u \xE2\x86\x92 Xbox VA 0x%08X\n", size, align,
             address);
    c.eax = address;
}

// 171: BaseAddress. Contiguous memory is never reused; a heap block goes back.
void MmFreeContiguousMemory() {
    GuestContext& c = ctx();
    const uint32_t address = arg(c, 0);
    if (contig_log()) line("[CONTIG] free %08X (caller %08X)\n", address, kernel_return_va);
    xbox_HeapFree(address);
    c.eax = 0;
}

// 173: BaseAddress.
void MmGetPhysicalAddress() {
    GuestContext& c = ctx();
    const uint32_t address = arg(c, 0);
    const uint32_t physical = xbox_MmGetPhysicalAddress(address);
    if (phys_trace() && g_counters.phys_trace < kPhysTraceLines) {
        ++g_counters.phys_trace;
        line("  [PHYS] 0x%08X -> 0x%08X (ret 0x%08X)\n", address, physical, kernel_return_va);
    }
    c.eax = physical;
}

// 168: NumberOfBytes, ExtraBytes*. Names the top of the window; reserves
// nothing.
void MmClaimGpuInstanceMemory() {
    GuestContext& c = ctx();
    const uint32_t size = arg(c, 0), extra = arg(c, 1);
    if (extra != 0 && kernel_check_guest_buffer(extra, 4, "MmClaimGpuInstanceMemory")) st32(extra, 0);
    if (size == 0xFFFFFFFF) {
        c.eax = kGpuInstanceBase;
    } else if (size > kContiguousSize) {
        // The answer would lie below the window.
        if (g_counters.refused_claim < 16) {
            ++g_counters.refused_claim;
            line("  [KERNEL] MmClaimGpuInstanceMemory: %u bytes exceed the contiguous window; refused\n", size);
        }
        c.eax = 0;
    } else {
        c.eax = kGpuInstanceEnd - size;
    }
}

// 178: BaseAddress, NumberOfBytes, Persist. 175: BaseAddress, NumberOfBytes,
// UnlockPages. Nothing to do: memory is never lost or paged out.
void MmPersistContiguousMemory() { ctx().eax = 0; }
void MmLockUnlockBufferPages() { ctx().eax = 0; }

// 180 and 23: BaseAddress / PoolBlock.
void MmQueryAllocationSize() {
    GuestContext& c = ctx();
    c.eax = xbox_HeapBytesFrom(arg(c, 0));
}

// 179: VirtualAddress.
void MmQueryAddressProtect() {
    GuestContext& c = ctx();
    const uint32_t address = arg(c, 0);
    c.eax = address ? xbox_MmQueryAddressProtect(host_ptr(address)) : 0;
}

// 182: BaseAddress, NumberOfBytes, NewProtect. The second layer refuses a
// range outside mapped guest memory; the answer is 0 either way.
void MmSetAddressProtect() {
    GuestContext& c = ctx();
    const uint32_t address = arg(c, 0);
    xbox_MmSetAddressProtect(address ? host_ptr(address) : nullptr, arg(c, 1), arg(c, 2));
    c.eax = 0;
}

// 181: MemoryStatistics*.
void MmQueryStatistics() {
    GuestContext& c = ctx();
    const uint32_t record = arg(c, 0);
    if (record == 0) {
        c.eax = xbox_MmQueryStatistics(nullptr);
        return;
    }
    if (!kernel_check_guest_buffer(record, sizeof(XboxMemoryStatistics), "MmQueryStatistics")) {
        c.eax = kStatusAccessViolation;
        return;
    }
    XboxMemoryStatistics r{};
    c.eax = xbox_MmQueryStatistics(&r);
    if (nt_success(c.eax)) copy_in(record, &r, sizeof r);
}

// 177: PhysicalAddress, NumberOfBytes, ProtectionType (not used). Fresh zeroed
// guest RAM stands in for the device.
void MmMapIoSpace() {
    GuestContext& c = ctx();
    const uint32_t physical = arg(c, 0), size = arg(c, 1);
    const uint32_t address = xbox_HeapAlloc(size, kPage);
    line("  [KERNEL] MmMapIoSpace: phys=0x%08X size=%u \xE2\x86\x92 Xbox VA 0x%08X\n", physical, size, address);
    c.eax = address;
}

// 183: BaseAddress, NumberOfBytes (not used).
void MmUnmapIoSpace() {
    GuestContext& c = ctx();
    xbox_HeapFree(arg(c, 0));
    c.eax = 0;
}

// Reads an optional in/out dword: true with *value (0 when the pointer is 0),
// false when the pointer is not mapped guest memory.
bool read_optional(uint32_t pointer, uint32_t* value, const char* what) {
    *value = 0;
    if (pointer == 0) return true;
    if (!kernel_check_guest_buffer(pointer, 4, what)) return false;
    *value = ld32(pointer);
    return true;
}

// 184: BaseAddress*, ZeroBits (not used), RegionSize*, AllocationType,
// Protect.
void NtAllocateVirtualMemory() {
    GuestContext& c = ctx();
    const uint32_t base_ptr = arg(c, 0), size_ptr = arg(c, 2), type = arg(c, 3), protect = arg(c, 4);
    uint32_t base = 0, size = 0;
    if (!read_optional(base_ptr, &base, "NtAllocateVirtualMemory") ||
        !read_optional(size_ptr, &size, "NtAllocateVirtualMemory")) {
        c.eax = kStatusAccessViolation;
        return;
    }
    const bool logging = kernel_call_log_window_open();
    if (logging)
        line("  [KERNEL] NtAllocateVirtualMemory: base=0x%08X size=%u type=0x%X prot=0x%X\n", base, size, type,
             protect);
    if (size == 0) {
        c.eax = kStatusInvalidPageProtection;
        return;
    }
    const uint64_t ram = xbox_GetRamSize();
    if (ram != 0 && base >= ram && g_counters.above_ram < kAboveRamWarnings) {
        ++g_counters.above_ram;
        const uint32_t alias = static_cast<uint32_t>(base % ram);
        line("  [KERNEL] WARNING: allocation at 0x%08X is above %u MB mapped; it aliases 0x%08X\n", base,
             static_cast<uint32_t>(ram >> 20), alias);
    }
    if (base != 0 && !(type & kMemReserve)) {
        if (logging) line("  [KERNEL] \xE2\x86\x92 MEM_COMMIT on existing region 0x%08X, no-op\n", base);
        c.eax = kStatusSuccess;
        return;
    }
    uint32_t address = xbox_HeapAlloc(size, kPage);
    if (address == 0) {
        if ((type & (kMemCommit | kMemReserve)) != kMemReserve) {
            c.eax = kStatusNoMemory;
            return;
        }
        address = xbox_AllocHighRam(size, kPage);
        if (address != 0) {
            line("  [KERNEL] NtAllocateVirtualMemory: reserve of %u granted at 0x%08X above RAM\n", size, address);
        } else {
            if (size <= kSmallestClampedReservation) {
                c.eax = kStatusNoMemory;
                return;
            }
            uint32_t current = size, granted = 0;
            do {
                const uint32_t half = current >> 1;
                address = xbox_HeapAlloc(half, kPage);
                if (address != 0) granted = half;
                current = half;
            } while (address == 0 && current >= kClampStop);
            if (address == 0) {
                c.eax = kStatusNoMemory;
                return;
            }
            line("  [KERNEL] NtAllocateVirtualMemory: reserve of %u clamped to %u (heap cannot back the full range)\n",
                 size, granted);
            size = granted;
        }
    }
    if (base_ptr) st32(base_ptr, address);
    if (size_ptr) st32(size_ptr, size);
    c.eax = kStatusSuccess;
}

// 199: BaseAddress*, RegionSize*, FreeType. Memory goes back only with
// RECOMP_VFREE and MEM_RELEASE.
void NtFreeVirtualMemory() {
    GuestContext& c = ctx();
    const uint32_t base_ptr = arg(c, 0), size_ptr = arg(c, 1), type = arg(c, 2);
    if (base_ptr == 0) {
        c.eax = kStatusInvalidParameter;
        return;
    }
    uint32_t base = 0, ignored = 0;
    if (!read_optional(base_ptr, &base, "NtFreeVirtualMemory") ||
        !read_optional(size_ptr, &ignored, "NtFreeVirtualMemory")) {
        c.eax = kStatusAccessViolation;
        return;
    }
    if (base == 0) {
        c.eax = kStatusInvalidParameter;
        return;
    }
    if (platform::env_exists("RECOMP_VFREE") && (type & kMemRelease)) {
        const uint32_t bytes = xbox_HeapBytesFrom(base);
        if (bytes != 0) {
            if (size_ptr) st32(size_ptr, bytes);
            xbox_HeapFree(base);
        }
    }
    c.eax = kStatusSuccess;
}

// 217: BaseAddress, MemoryInformation*.
void NtQueryVirtualMemory() {
    GuestContext& c = ctx();
    const uint32_t address = arg(c, 0), info = arg(c, 1);
    if (info == 0) {
        c.eax = kStatusInvalidParameter;
        return;
    }
    if (!kernel_check_guest_buffer(info, kMemoryInfoSize, "NtQueryVirtualMemory")) {
        c.eax = kStatusAccessViolation;
        return;
    }
    const uint32_t page = address & ~(kPage - 1);
    const bool free = address >= kQueriedRamEnd || page < exec_range.lo;
    const uint32_t size = free ? kPage : kQueriedRamEnd - page;
    const uint32_t state = free ? kMemFree : kMemCommit;
    st32(info + kMemoryInfoBaseAddress, page);
    st32(info + kMemoryInfoAllocationBase, page);
    st32(info + kMemoryInfoAllocationProtect, free ? 0 : kPageReadWrite);
    st32(info + kMemoryInfoRegionSize, size);
    st32(info + kMemoryInfoState, state);
    st32(info + kMemoryInfoProtect, kPageReadWrite);
    st32(info + kMemoryInfoType, free ? 0 : kMemPrivate);
    if (kernel_call_log_window_open())
        line("  [KERNEL] NtQueryVirtualMemory: base=0x%08X -> state=0x%X size=%u\n", address, state, size);
    c.eax = kStatusSuccess;
}

// 14: NumberOfBytes.
void ExAllocatePool() {
    GuestContext& c = ctx();
    const uint32_t size = arg(c, 0);
    const uint32_t address = xbox_HeapAlloc(size, kPoolAlignment);
    if (kernel_call_log_window_open())
        line("  [KERNEL] ExAllocatePool: size=%u \xE2\x86\x92 Xbox VA 0x%08X\n", size, address);
    c.eax = address;
}

// 15: NumberOfBytes, Tag.
void ExAllocatePoolWithTag() {
    GuestContext& c = ctx();
    const uint32_t size = arg(c, 0), tag = arg(c, 1);
    const uint32_t address = xbox_HeapAlloc(size, kPoolAlignment);
    if (kernel_call_log_window_open()) {
        auto ch = [tag](int i) { return static_cast<char>((tag >> (8 * i)) & 0xFF); };
        line("  [KERNEL] ExAllocatePoolWithTag: size=%u tag='%c%c%c%c' \xE2\x86\x92 Xbox VA 0x%08X\n", size, ch(0),
             ch(1), ch(2), ch(3), address);
    }
    c.eax = address;
}

// 17: P.
void ExFreePool() {
    GuestContext& c = ctx();
    xbox_HeapFree(arg(c, 0));
    c.eax = 0;
}

constexpr KernelExportRow kRows[] = {
    {14, ExAllocatePool, "ExAllocatePool"},
    {15, ExAllocatePoolWithTag, "ExAllocatePoolWithTag"},
    {17, ExFreePool, "ExFreePool"},
    {23, MmQueryAllocationSize, "ExQueryPoolBlockSize"},
    {165, MmAllocateContiguousMemory, "MmAllocateContiguousMemory"},
    {166, MmAllocateContiguousMemoryEx, "MmAllocateContiguousMemoryEx"},
    {168, MmClaimGpuInstanceMemory, "MmClaimGpuInstanceMemory"},
    {171, MmFreeContiguousMemory, "MmFreeContiguousMemory"},
    {173, MmGetPhysicalAddress, "MmGetPhysicalAddress"},
    {175, MmLockUnlockBufferPages, "MmLockUnlockBufferPages"},
    {177, MmMapIoSpace, "MmMapIoSpace"},
    {178, MmPersistContiguousMemory, "MmPersistContiguousMemory"},
    {179, MmQueryAddressProtect, "MmQueryAddressProtect"},
    {180, MmQueryAllocationSize, "MmQueryAllocationSize"},
    {181, MmQueryStatistics, "MmQueryStatistics"},
    {182, MmSetAddressProtect, "MmSetAddressProtect"},
    {183, MmUnmapIoSpace, "MmUnmapIoSpace"},
    {184, NtAllocateVirtualMemory, "NtAllocateVirtualMemory"},
    {199, NtFreeVirtualMemory, "NtFreeVirtualMemory"},
    {217, NtQueryVirtualMemory, "NtQueryVirtualMemory"},
};

}  // namespace

std::span<const KernelExportRow> memory_exports() { return kRows; }

void memory_exports_reset_for_tests() { g_counters = Counters{}; }

}  // namespace kernel
