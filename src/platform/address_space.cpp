#include "platform/address_space.h"
#include "platform/protect_bits.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

uint64_t host_page_size() {
    static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return size;
}

bool memobj_create(MemObject* out, const char* name, uint64_t size) {
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        std::fprintf(stderr, "[MEM] memfd_create(%s) failed: %s\n", name, std::strerror(e));
        errno = e;
        return false;
    }
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        int e = errno;
        std::fprintf(stderr, "[MEM] cannot size %s to %llu bytes: %s\n", name,
                     static_cast<unsigned long long>(size), std::strerror(e));
        close(fd);
        errno = e;
        return false;
    }
    out->fd = fd;
    out->size = size;
    return true;
}

void memobj_close(MemObject* obj) {
    if (obj->fd >= 0) close(obj->fd);
    obj->fd = -1;
    obj->size = 0;
}

AddressSpace::~AddressSpace() { release(); }

bool AddressSpace::reserve(uint64_t size) {
    if (base_) return false;
    void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        int e = errno;
        std::fprintf(stderr, "[MEM] cannot reserve %llu bytes: %s\n", static_cast<unsigned long long>(size),
                     std::strerror(e));
        errno = e;
        return false;
    }
    return adopt(p, size);
}

bool AddressSpace::reserve_at(uint64_t size, uint64_t address) {
    if (base_) return false;
    const uint64_t page = host_page_size();
    if (size == 0 || address == 0 || address % page != 0 || size % page != 0 || size > UINT64_MAX - address) {
        errno = EINVAL;
        return false;
    }
    void* want = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
    // MAP_FIXED_NOREPLACE fails with EEXIST where anything is mapped, instead
    // of replacing it as MAP_FIXED would. A kernel too old to know the flag
    // takes the address as a hint and may place the range elsewhere: that
    // counts as taken too.
    void* p = mmap(want, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) return false;
    if (p != want) {
        munmap(p, size);
        errno = EEXIST;
        return false;
    }
    return adopt(p, size);
}

bool AddressSpace::adopt(void* p, uint64_t size) {
    // One byte per page; calloc hands out untouched zero pages (Protect::None).
    uint64_t pages = (size + host_page_size() - 1) / host_page_size();
    page_prot_.reset(static_cast<uint8_t*>(std::calloc(pages, 1)));
    if (!page_prot_) {
        munmap(p, size);
        errno = ENOMEM;
        return false;
    }
    base_ = static_cast<uint8_t*>(p);
    size_ = size;
    regions_.clear();
    return true;
}

void AddressSpace::release() {
    if (!base_) return;
    munmap(base_, size_);
    base_ = nullptr;
    size_ = 0;
    regions_.clear();
    page_prot_.reset();
}

bool AddressSpace::check_range(uint64_t offset, uint64_t size, const char* name) const {
    if (!base_) {
        std::fprintf(stderr, "[MEM] %s: no reservation\n", name);
        errno = EINVAL;
        return false;
    }
    if (size == 0 || offset % host_page_size() != 0 || size % host_page_size() != 0 || offset > size_ ||
        size > size_ - offset) {
        std::fprintf(stderr, "[MEM] %s: range 0x%llx+0x%llx is not a page-aligned range of the reservation\n",
                     name, static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size));
        errno = EINVAL;
        return false;
    }
    if (!is_free(offset, size)) {
        std::fprintf(stderr, "[MEM] %s: range 0x%llx+0x%llx overlaps a mapped region; skipped\n", name,
                     static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size));
        errno = EEXIST;
        return false;
    }
    return true;
}

void AddressSpace::add_region(Region r) {
    auto it = std::lower_bound(regions_.begin(), regions_.end(), r.offset,
                               [](const Region& a, uint64_t off) { return a.offset < off; });
    regions_.insert(it, std::move(r));
}

void* AddressSpace::map_view(const MemObject& obj, uint64_t obj_offset, uint64_t offset, uint64_t size,
                             const char* name, Protect protect) {
    if (!check_range(offset, size, name)) return nullptr;
    if (obj.fd < 0 || obj_offset > obj.size || size > obj.size - obj_offset) {
        std::fprintf(stderr, "[MEM] %s: view outside its object\n", name);
        errno = EINVAL;
        return nullptr;
    }
    void* want = base_ + offset;
    void* p = mmap(want, size, prot_bits(protect), MAP_SHARED | MAP_FIXED, obj.fd, static_cast<off_t>(obj_offset));
    if (p == MAP_FAILED) {
        int e = errno;
        std::fprintf(stderr, "[MEM] %s: mmap failed: %s\n", name, std::strerror(e));
        // MAP_FIXED may have dropped the reservation there: put it back.
        mmap(want, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
        errno = e;
        return nullptr;
    }
    add_region(Region{offset, size, RegionKind::View, protect, obj.fd, name});
    set_page_protection(offset, size, protect);
    return p;
}

void* AddressSpace::commit(uint64_t offset, uint64_t size, const char* name, Protect protect) {
    if (!check_range(offset, size, name)) return nullptr;
    void* want = base_ + offset;
    void* p = mmap(want, size, prot_bits(protect), MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (p == MAP_FAILED) {
        int e = errno;
        std::fprintf(stderr, "[MEM] %s: commit failed: %s\n", name, std::strerror(e));
        mmap(want, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
        errno = e;
        return nullptr;
    }
    add_region(Region{offset, size, RegionKind::Committed, protect, -1, name});
    set_page_protection(offset, size, protect);
    return p;
}

bool AddressSpace::unmap(uint64_t offset) {
    for (auto it = regions_.begin(); it != regions_.end(); ++it) {
        if (it->offset != offset) continue;
        void* p = mmap(base_ + it->offset, it->size, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
        if (p == MAP_FAILED) return false;
        set_page_protection(it->offset, it->size, Protect::None);
        regions_.erase(it);
        return true;
    }
    return false;
}

bool AddressSpace::protect(uint64_t offset, uint64_t size, Protect protect) {
    if (!base_ || size == 0 || offset >= size_) {
        errno = EINVAL;
        return false;
    }
    uint64_t page = host_page_size();
    uint64_t lo = offset / page * page;
    uint64_t hi = offset + size;
    if (hi > size_ || hi < offset) {
        errno = EINVAL;
        return false;
    }
    hi = (hi + page - 1) / page * page;
    // Every byte must belong to a mapped region. (No Region copies here: trap
    // handlers call this and must not allocate.)
    for (uint64_t at = lo; at < hi;) {
        const Region* r = find(at);
        if (!r) {
            errno = ENOMEM;
            return false;
        }
        at = r->offset + r->size;
    }
    if (mprotect(base_ + lo, hi - lo, prot_bits(protect)) != 0) return false;
    set_page_protection(lo, hi - lo, protect);
    // Whole regions take the new protection in their record; a partial change
    // lives in the page table, which query() reports from.
    for (auto& r : regions_)
        if (r.offset >= lo && r.offset + r.size <= hi) r.protect = protect;
    return true;
}

void AddressSpace::set_page_protection(uint64_t offset, uint64_t size, Protect protect) {
    uint64_t page = host_page_size();
    std::memset(page_prot_.get() + offset / page, static_cast<int>(protect), (size + page - 1) / page);
}

Protect AddressSpace::page_protection(uint64_t offset) const {
    if (!base_ || offset >= size_) return Protect::None;
    return static_cast<Protect>(page_prot_[offset / host_page_size()]);
}

const Region* AddressSpace::find(uint64_t offset) const {
    auto it = std::upper_bound(regions_.begin(), regions_.end(), offset,
                               [](uint64_t off, const Region& a) { return off < a.offset; });
    if (it == regions_.begin()) return nullptr;
    --it;
    if (offset - it->offset >= it->size) return nullptr;
    return &*it;
}

bool AddressSpace::query(uint64_t offset, Region* out) const {
    const Region* r = find(offset);
    if (!r) return false;
    if (!out) return true;
    *out = *r;
    // A protect of part of a region leaves runs of pages with different
    // protections in it (the mapping itself stays one region, so unmap still
    // takes it whole): report the run around offset and its protection.
    const uint64_t page = host_page_size();
    const uint64_t first = r->offset / page, last = (r->offset + r->size - 1) / page;
    const uint64_t at = offset / page;
    const uint8_t prot = page_prot_[at];
    uint64_t lo = at, hi = at;
    while (lo > first && page_prot_[lo - 1] == prot) --lo;
    while (hi < last && page_prot_[hi + 1] == prot) ++hi;
    out->offset = lo * page;
    out->size = (hi + 1 - lo) * page;
    out->protect = static_cast<Protect>(prot);
    return true;
}

bool AddressSpace::is_free(uint64_t offset, uint64_t size) const {
    // Saturate: a range running past 2^64 must not wrap round to a small end.
    uint64_t end = size > UINT64_MAX - offset ? UINT64_MAX : offset + size;
    for (const auto& r : regions_) {
        if (r.offset < end && offset < r.offset + r.size) return false;
    }
    return true;
}

}  // namespace platform
