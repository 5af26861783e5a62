// The second kernel layer's virtual memory: host page protection and
// fixed-address commits inside the guest window, the guest-physical address
// translation that tells RAM pages from pages of the contiguous section, the
// memory statistics, and the host-side allocations of the kernel's memory
// calls. Protection values are the host values (no access 0x01, read-only
// 0x02, read-write 0x04, ...); the guest core's own page services
// (guest/memory_layout.h) do the work inside the guest window, and runtime code
// below the kernel calls those directly.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kPageNoAccess = 0x01;
inline constexpr uint32_t kPageReadOnly = 0x02;
inline constexpr uint32_t kPageReadWrite = 0x04;
inline constexpr uint32_t kPageWriteCopy = 0x08;
inline constexpr uint32_t kPageExecute = 0x10;
inline constexpr uint32_t kPageExecuteRead = 0x20;
inline constexpr uint32_t kPageExecuteReadWrite = 0x40;
inline constexpr uint32_t kPageExecuteWriteCopy = 0x80;

inline constexpr uint32_t kMemCommit = 0x1000;
inline constexpr uint32_t kMemReserve = 0x2000;
inline constexpr uint32_t kMemDecommit = 0x4000;
inline constexpr uint32_t kMemRelease = 0x8000;
inline constexpr uint32_t kMemFree = 0x10000;
inline constexpr uint32_t kMemPrivate = 0x20000;
inline constexpr uint32_t kMemMapped = 0x40000;

// Changes the protection of the host pages of [address, address + size): pages
// of mapped guest memory, or of a region the kernel allocated on the host. The
// previous protection of the first page goes to old_protect when given. False
// (errno set) when refused. Allocates nothing inside the guest window: trap
// handlers call it.
bool xbox_VirtualProtect(void* address, size_t size, uint32_t protect, uint32_t* old_protect);

// Commits zeroed memory at a fixed host address inside the guest window. A
// range that is already mapped as a whole only takes the new protection (its
// contents stay); a reservation without commit only checks the range. Null
// (errno set) when the range is outside the window, partly mapped, or the host
// refuses. A null address (anywhere) is not served.
void* xbox_VirtualAlloc(void* address, size_t size, uint32_t type, uint32_t protect);

// The write-tracking callback: after xbox_VirtualProtect or xbox_VirtualAlloc
// made a range writable (read-write on the host) it is told (address, size),
// so page watches on that range know their protection is gone. Installed by
// the GPU's dirty tracking; null removes it.
using KernelWriteTrackCallback = void (*)(void* address, size_t size);
void kernel_set_write_track_callback(KernelWriteTrackCallback callback);

// An Xbox protection value as a host one: a low byte with exactly one of bits
// 0..6 set keeps that bit; any other low byte (none, several, or 0x80) becomes
// read-write. The no-cache and write-combine bits above the low byte go.
uint32_t xbox_ConvertProtection(uint32_t xbox_protect);

// --- Physical addresses ---

// Physical pages below 64 MB are RAM unless marked; from 64 MB to the end of
// the 128 MB contiguous section they always belong to the section.
inline constexpr uint32_t kContiguousMarkedBytes = 0x4000000;  // 64 MB
inline constexpr uint32_t kContiguousSectionEnd = 0x8000000;   // 128 MB

// Guest address to physical address. An address in the window's first 64 MB
// also marks its page as living in the contiguous section.
uint32_t xbox_MmGetPhysicalAddress(uint32_t address);
// 1 when the physical address lies in the contiguous section: below 64 MB when
// its page was marked, from 64 MB to 128 MB always, above never. Any thread.
uint32_t xbox_IsPageCommitted(uint32_t physical);
// Forgets every mark (tests; the layout's contents go with it).
void xbox_ResetContiguousPages();

// --- Statistics and protection queries ---

struct XboxMemoryStatistics {
    uint32_t length;
    uint32_t total_physical_pages;
    uint32_t available_pages;
    uint32_t virtual_memory_bytes_committed;
    uint32_t virtual_memory_bytes_reserved;
    uint32_t cache_pages_committed;
    uint32_t pool_pages_committed;
    uint32_t stack_pages_committed;
    uint32_t image_pages_committed;
};
static_assert(sizeof(XboxMemoryStatistics) == 36, "the kernel's statistics record");

// Fills the record: 0, 0xC000000D for a null record, 0xC0000001 when the host
// does not report its memory.
uint32_t xbox_MmQueryStatistics(XboxMemoryStatistics* record);
// The host protection of the page at address, 0x01 (no access) when neither
// the guest window nor the kernel's host regions hold it.
uint32_t xbox_MmQueryAddressProtect(const void* address);
// Converts the Xbox protection and applies it to the host pages.
void xbox_MmSetAddressProtect(void* address, size_t size, uint32_t xbox_protect);
// Pages are never paged out here: both do nothing.
void xbox_MmLockUnlockBufferPages(void* address, size_t size, uint32_t unlock);
void xbox_MmLockUnlockPhysicalPage(uint32_t physical, uint32_t unlock);

// --- Host allocations (reached only through the second layer's own ordinal
// table; they work on host addresses). Releases accept only what these
// functions handed out: any other address is ignored. ---

void* xbox_MmAllocateContiguousMemory(size_t size);
// A power-of-two alignment gives a zeroed block of that alignment; otherwise
// (or when that fails) a committed region with the converted protection.
void* xbox_MmAllocateContiguousMemoryEx(size_t size, uint32_t lowest, uint32_t highest, uint32_t alignment,
                                        uint32_t xbox_protect);
void xbox_MmFreeContiguousMemory(void* address);
void* xbox_MmAllocateSystemMemory(size_t size, uint32_t xbox_protect);
void xbox_MmFreeSystemMemory(void* address, size_t size);
// A new read-write region (the physical address is not used).
void* xbox_MmMapIoSpace(uint32_t physical, size_t size, uint32_t xbox_protect);
void xbox_MmUnmapIoSpace(void* address, size_t size);
// Writes 0 to *extra (when given) and returns a new read-write region.
void* xbox_MmClaimGpuInstanceMemory(size_t size, uint32_t* extra);
// A new read-write region; returns its end (base + size), or null.
void* xbox_MmCreateKernelStack(size_t size, uint32_t debugger_thread);
void xbox_MmDeleteKernelStack(void* top, void* base);
void xbox_MmPersistContiguousMemory(void* address, size_t size, uint32_t persist);
// Size of the host region holding address (low 32 bits), 0 when none does.
uint32_t xbox_MmQueryAllocationSize(const void* address);

// *base null: a new host region; inside the guest window: a fixed commit
// there; inside a kernel host region: its pages committed. 0, 0xC000000D
// (null pointers), 0xC0000017 (refused, with a WARN record).
uint32_t xbox_NtAllocateVirtualMemory(void** base, uint32_t zero_bits, size_t* size, uint32_t type,
                                      uint32_t xbox_protect);
// Release (the whole region at *base, which is then cleared) or decommit
// (*size bytes, all of the region when 0). 0, 0xC000000D (null base),
// 0xC0000001 (refused, with a WARN record).
uint32_t xbox_NtFreeVirtualMemory(void** base, size_t* size, uint32_t type);

// The host's description of the region holding an address.
struct HostMemoryRegionRecord {
    uint64_t base_address;
    uint64_t allocation_base;
    uint32_t allocation_protect;
    uint32_t reserved0;
    uint64_t region_size;
    uint32_t state;    // kMemCommit, kMemReserve or kMemFree
    uint32_t protect;  // host protection value
    uint32_t type;     // kMemPrivate or kMemMapped
    uint32_t reserved1;
};
static_assert(sizeof(HostMemoryRegionRecord) == 48, "the host's region record");

// Copies the first min(length, 48) bytes of the record into buffer and that
// count into *returned (when given). 0, or 0xC000000D when no region holds the
// address or the buffer is null.
uint32_t xbox_NtQueryVirtualMemory(const void* address, void* buffer, size_t length, size_t* returned);
