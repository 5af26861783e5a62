#include "kernel/virtual_memory.h"

#include <cerrno>

#include "guest/memory_layout.h"
#include "platform/address_space.h"

namespace {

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

// Offset of [address, address + size) inside the guest window, or false.
bool window_offset(platform::AddressSpace* space, const void* address, size_t size, uint64_t* offset) {
    if (!space || !space->contains(address) || size == 0) return false;
    uint64_t off = static_cast<uint64_t>(static_cast<const uint8_t*>(address) - space->base());
    if (static_cast<uint64_t>(size) > space->size() - off) return false;
    *offset = off;
    return true;
}

}  // namespace

bool xbox_VirtualProtect(void* address, size_t size, uint32_t protect, uint32_t* old_protect) {
    platform::AddressSpace* space = xbox_AddressSpace();
    uint64_t off = 0;
    if (!window_offset(space, address, size, &off)) {
        errno = EINVAL;
        return false;
    }
    platform::Protect old = space->page_protection(off);
    if (!space->protect(off, size, to_platform(protect))) return false;
    if (old_protect) *old_protect = to_host(old);
    return true;
}

void* xbox_VirtualAlloc(void* address, size_t size, uint32_t type, uint32_t protect) {
    platform::AddressSpace* space = xbox_AddressSpace();
    uint64_t off = 0;
    if (!window_offset(space, address, size, &off)) {
        errno = EINVAL;
        return nullptr;
    }
    uint64_t page = platform::host_page_size();
    uint64_t lo = off / page * page;
    uint64_t hi = (off + size + page - 1) / page * page;
    if (hi > space->size()) {
        errno = EINVAL;
        return nullptr;
    }
    if (!(type & kMemCommit)) return address;  // everything in the window is reserved already
    if (space->is_free(lo, hi - lo)) {
        if (!space->commit(lo, hi - lo, "committed", to_platform(protect))) return nullptr;
        return address;
    }
    // Committing committed memory keeps its contents; a range only partly
    // mapped is refused by the protection change.
    if (!space->protect(lo, hi - lo, to_platform(protect))) return nullptr;
    return address;
}
