// Host memory that the program maps for its own use outside the guest window
// (the kernel's host-side allocations), with a registry of what it handed out:
// a release, a size query or a protection change of an address that no region
// or block of this registry holds is refused instead of reaching the host, so a
// number that came from the guest can never free or unmap foreign memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/address_space.h"

namespace platform {

struct HostRegionInfo {
    void* base = nullptr;           // start of the region (page-aligned)
    size_t size = 0;                // whole pages
    Protect protect = Protect::None;  // current protection of the page asked about
    Protect initial = Protect::None;  // protection given when the region was made
    bool committed = false;         // false while the page is only reserved
};

// A region of whole pages (size rounded up), zero-filled. With commit false
// the pages are reserved only (no access) until committed by a protection
// change. Null (errno set) for size 0 or when the host refuses.
void* host_region_alloc(size_t size, Protect protect, bool commit = true);
// Unmaps the region that starts exactly at base. False when none does.
bool host_region_release(void* base);
// The region holding p. False when p lies in none.
bool host_region_query(const void* p, HostRegionInfo* out);
// Changes the protection of the pages of [p, p + size) (widened to whole
// pages), which must lie inside one region; the pages count as committed
// afterwards. The previous protection of the first page goes to *old.
bool host_region_protect(void* p, size_t size, Protect protect, Protect* old = nullptr);
// Gives the pages of [p, p + size) back to the host (their contents read as
// zero when committed again) and leaves them reserved, no access.
bool host_region_decommit(void* p, size_t size);

// A zero-filled block of size bytes aligned to alignment (a power of two of at
// least the pointer size). Null when the arguments are unusable or memory is
// short.
void* host_aligned_alloc(size_t size, size_t alignment);
// Frees a block from host_aligned_alloc. False (nothing freed) for any other
// pointer.
bool host_aligned_free(void* p);
// True when p is a live block of host_aligned_alloc.
bool host_aligned_owns(const void* p);

// Physical memory the host can still hand out, in bytes. False when the host
// does not say.
bool host_available_memory(uint64_t* bytes);

}  // namespace platform
