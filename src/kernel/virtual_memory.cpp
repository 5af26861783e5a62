// The second kernel layer's virtual memory. Inside the guest window the guest
// core's page services do the work (xbox_ProtectPages, xbox_CommitPages);
// outside it only regions and blocks that the kernel itself allocated on the
// host are touched.
#include "kernel/virtual_memory.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "guest/layout_addresses.h"
#include "guest/memory_layout.h"
#include "kernel/kernel_layer.h"
#include "platform/address_space.h"
#include "platform/host_memory.h"

namespace {

constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusUnsuccessful = 0xC0000001;
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr uint32_t kStatusNoMemory = 0xC0000017;

constexpr uint32_t kPageBytes = 4096;
constexpr uint32_t kStatisticsPages = 16384;      // 64 MB in 4 KB pages
constexpr uint32_t kStatisticsFallbackPages = 8192;

// One bit per 4 KB physical page of the first 64 MB: set when the game asked
// for the page's physical address through the contiguous window.
std::atomic<uint8_t> g_contiguous_pages[kContiguousMarkedBytes >> 15];

platform::Protect to_platform(uint32_t protect) {
    switch (protect & 0xFF) {
        case kPageNoAccess: return platform::Protect::None;
        case kPageReadOnly:
        case kPageExecute:
        case kPageExecuteRead: return platform::Protect::Read;
        default: return platform::Protect::ReadWrite;
    }
}

uint32_t to_host(platform::Protect p) {
    switch (p) {
        case platform::Protect::None: return kPageNoAccess;
        case platform::Protect::Read: return kPageReadOnly;
        case platform::Protect::ReadWrite: return kPageReadWrite;
    }
    return kPageNoAccess;
}

bool in_guest_window(const void* p) {
    platform::AddressSpace* space = xbox_AddressSpace();
    return space && space->contains(p);
}

// A committed read-write host region, or null.
void* new_region(size_t size, uint32_t host_protect = kPageReadWrite) {
    return platform::host_region_alloc(size, to_platform(host_protect), true);
}

// Frees what the allocations above handed out: the region starting at p, else
// an aligned block at p; anything else is left alone.
void free_host_memory(void* p) {
    if (!p) return;
    if (platform::host_region_release(p)) return;
    platform::host_aligned_free(p);
}

// Told after a guest range became writable (the GPU's dirty tracking).
std::atomic<KernelWriteTrackCallback> g_write_track{nullptr};

void track_writable(void* address, size_t size, uint32_t protect) {
    if (to_platform(protect) != platform::Protect::ReadWrite) return;
    if (KernelWriteTrackCallback cb = g_write_track.load(std::memory_order_acquire)) cb(address, size);
}

}  // namespace

void kernel_set_write_track_callback(KernelWriteTrackCallback callback) {
    g_write_track.store(callback, std::memory_order_release);
}

bool xbox_VirtualProtect(void* address, size_t size, uint32_t protect, uint32_t* old_protect) {
    platform::Protect old = platform::Protect::None;
    if (in_guest_window(address) || !address) {
        if (!xbox_ProtectPages(address, size, to_platform(protect), &old)) return false;
    } else if (!platform::host_region_protect(address, size, to_platform(protect), &old)) {
        return false;
    }
    if (old_protect) *old_protect = to_host(old);
    track_writable(address, size, protect);
    return true;
}

void* xbox_VirtualAlloc(void* address, size_t size, uint32_t type, uint32_t protect) {
    if (!(type & kMemCommit)) {
        // Everything in the window is reserved already: only check the range.
        platform::AddressSpace* space = xbox_AddressSpace();
        const auto* p = static_cast<const uint8_t*>(address);
        if (!space || !space->contains(address) || size == 0 ||
            static_cast<uint64_t>(size) > space->size() - static_cast<uint64_t>(p - space->base())) {
            errno = EINVAL;
            return nullptr;
        }
        return address;
    }
    void* p = xbox_CommitPages(address, size, to_platform(protect));
    if (p) track_writable(p, size, protect);
    return p;
}

uint32_t xbox_ConvertProtection(uint32_t xbox_protect) {
    const uint32_t low = xbox_protect & 0xFF;
    if (low != 0 && (low & (low - 1)) == 0 && low <= kPageExecuteReadWrite) return low;
    return kPageReadWrite;
}

uint32_t xbox_MmGetPhysicalAddress(uint32_t address) {
    const uint32_t window = address - guest::kContiguousBase;
    if (window < kContiguousMarkedBytes) {
        const uint32_t page = window >> 12;
        g_contiguous_pages[page >> 3].fetch_or(static_cast<uint8_t>(1u << (page & 7)), std::memory_order_relaxed);
    }
    if (window < guest::kContiguousSize) return window;
    return address;
}

uint32_t xbox_IsPageCommitted(uint32_t physical) {
    if (physical >= kContiguousSectionEnd) return 0;
    if (physical >= kContiguousMarkedBytes) return 1;
    const uint32_t page = physical >> 12;
    return (g_contiguous_pages[page >> 3].load(std::memory_order_relaxed) >> (page & 7)) & 1u;
}

void xbox_ResetContiguousPages() {
    for (auto& b : g_contiguous_pages) b.store(0, std::memory_order_relaxed);
}

uint32_t xbox_MmQueryStatistics(XboxMemoryStatistics* record) {
    if (!record) return kStatusInvalidParameter;
    uint64_t available = 0;
    if (!platform::host_available_memory(&available)) return kStatusUnsuccessful;
    const uint64_t pages = available / kPageBytes;
    std::memset(record, 0, sizeof *record);
    record->length = sizeof *record;
    record->total_physical_pages = kStatisticsPages;
    record->available_pages = pages <= kStatisticsPages ? static_cast<uint32_t>(pages) : kStatisticsFallbackPages;
    return kStatusSuccess;
}

uint32_t xbox_MmQueryAddressProtect(const void* address) {
    if (platform::AddressSpace* space = xbox_AddressSpace(); space && space->contains(address))
        return to_host(space->page_protection(static_cast<const uint8_t*>(address) - space->base()));
    platform::HostRegionInfo info;
    if (platform::host_region_query(address, &info)) return to_host(info.protect);
    return kPageNoAccess;
}

void xbox_MmSetAddressProtect(void* address, size_t size, uint32_t xbox_protect) {
    xbox_VirtualProtect(address, size, xbox_ConvertProtection(xbox_protect), nullptr);
}

void xbox_MmLockUnlockBufferPages(void*, size_t, uint32_t) {}
void xbox_MmLockUnlockPhysicalPage(uint32_t, uint32_t) {}

void* xbox_MmAllocateContiguousMemory(size_t size) { return new_region(size); }

void* xbox_MmAllocateContiguousMemoryEx(size_t size, uint32_t, uint32_t, uint32_t alignment, uint32_t xbox_protect) {
    if (alignment != 0 && (alignment & (alignment - 1)) == 0) {
        size_t a = alignment < sizeof(void*) ? sizeof(void*) : alignment;
        if (void* p = platform::host_aligned_alloc(size, a)) return p;
    }
    return new_region(size, xbox_ConvertProtection(xbox_protect));
}

void xbox_MmFreeContiguousMemory(void* address) { free_host_memory(address); }

void* xbox_MmAllocateSystemMemory(size_t size, uint32_t xbox_protect) {
    return new_region(size, xbox_ConvertProtection(xbox_protect));
}

void xbox_MmFreeSystemMemory(void* address, size_t) { platform::host_region_release(address); }

void* xbox_MmMapIoSpace(uint32_t, size_t size, uint32_t) { return new_region(size); }

void xbox_MmUnmapIoSpace(void* address, size_t) { platform::host_region_release(address); }

void* xbox_MmClaimGpuInstanceMemory(size_t size, uint32_t* extra) {
    if (extra) *extra = 0;
    return new_region(size);
}

void* xbox_MmCreateKernelStack(size_t size, uint32_t) {
    auto* base = static_cast<uint8_t*>(new_region(size));
    return base ? base + size : nullptr;
}

void xbox_MmDeleteKernelStack(void*, void* base) { platform::host_region_release(base); }

void xbox_MmPersistContiguousMemory(void*, size_t, uint32_t) {}

uint32_t xbox_MmQueryAllocationSize(const void* address) {
    platform::HostRegionInfo info;
    if (!platform::host_region_query(address, &info)) return 0;
    return static_cast<uint32_t>(info.size);
}

uint32_t xbox_NtAllocateVirtualMemory(void** base, uint32_t, size_t* size, uint32_t type, uint32_t xbox_protect) {
    if (!base || !size) return kStatusInvalidParameter;
    const uint32_t protect = xbox_ConvertProtection(xbox_protect);
    void* want = *base;
    void* got = nullptr;
    platform::HostRegionInfo info;
    if (*size == 0) {
        errno = EINVAL;
    } else if (!want) {
        got = platform::host_region_alloc(*size, to_platform(protect), (type & kMemCommit) != 0);
    } else if (in_guest_window(want)) {
        got = xbox_VirtualAlloc(want, *size, type, protect);
    } else if (platform::host_region_query(want, &info)) {
        got = !(type & kMemCommit) || platform::host_region_protect(want, *size, to_platform(protect)) ? want : nullptr;
    } else {
        errno = EINVAL;
    }
    if (!got) {
        xbox_Log(kXboxLogWarn, "MEM", "NtAllocateVirtualMemory failed: base=%p size=%u type=0x%X err=%u", want,
                 static_cast<unsigned>(*size), type, static_cast<unsigned>(errno));
        return kStatusNoMemory;
    }
    *base = got;
    return kStatusSuccess;
}

uint32_t xbox_NtFreeVirtualMemory(void** base, size_t* size, uint32_t type) {
    if (!base || !*base) return kStatusInvalidParameter;
    const bool release = (type & kMemRelease) != 0;
    bool ok = false;
    platform::HostRegionInfo info;
    if (release) {
        // Only regions the kernel allocated go back; the guest window belongs to
        // the memory layout.
        ok = platform::host_region_release(*base);
    } else if (platform::host_region_query(*base, &info)) {
        const size_t n = size && *size ? *size : info.size - (static_cast<uint8_t*>(*base) -
                                                              static_cast<uint8_t*>(info.base));
        ok = platform::host_region_decommit(*base, n);
    } else {
        errno = EINVAL;
    }
    if (!ok) {
        xbox_Log(kXboxLogWarn, "MEM", "NtFreeVirtualMemory failed: base=%p type=0x%X err=%u", *base, type,
                 static_cast<unsigned>(errno));
        return kStatusUnsuccessful;
    }
    if (release) *base = nullptr;
    return kStatusSuccess;
}

uint32_t xbox_NtQueryVirtualMemory(const void* address, void* buffer, size_t length, size_t* returned) {
    HostMemoryRegionRecord r{};
    platform::HostRegionInfo info;
    platform::Region region;
    platform::AddressSpace* space = xbox_AddressSpace();
    if (!buffer && length != 0) return kStatusInvalidParameter;
    if (space && space->contains(address)) {
        const uint64_t off = static_cast<const uint8_t*>(address) - space->base();
        if (space->query(off, &region)) {
            r.base_address = reinterpret_cast<uintptr_t>(space->base()) + region.offset;
            r.allocation_base = r.base_address;
            r.allocation_protect = to_host(region.protect);
            r.region_size = region.size;
            r.state = kMemCommit;
            r.protect = to_host(region.protect);
            r.type = region.kind == platform::RegionKind::View ? kMemMapped : kMemPrivate;
        } else {
            // Reserved space of the window between its regions: one page.
            const uint64_t page = platform::host_page_size();
            r.base_address = reinterpret_cast<uintptr_t>(space->base()) + off / page * page;
            r.allocation_base = reinterpret_cast<uintptr_t>(space->base());
            r.allocation_protect = kPageNoAccess;
            r.region_size = page;
            r.state = kMemReserve;
            r.protect = 0;
            r.type = kMemPrivate;
        }
    } else if (platform::host_region_query(address, &info)) {
        r.base_address = reinterpret_cast<uintptr_t>(info.base);
        r.allocation_base = r.base_address;
        r.allocation_protect = to_host(info.initial);
        r.region_size = info.size;
        r.state = info.committed ? kMemCommit : kMemReserve;
        r.protect = info.committed ? to_host(info.protect) : 0;
        r.type = kMemPrivate;
    } else {
        return kStatusInvalidParameter;
    }
    const size_t n = length < sizeof r ? length : sizeof r;
    if (n) std::memcpy(buffer, &r, n);
    if (returned) *returned = n;
    return kStatusSuccess;
}
