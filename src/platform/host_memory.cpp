#include "platform/host_memory.h"
#include "platform/protect_bits.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace platform {

namespace {

struct HostRegion {
    size_t size = 0;
    Protect initial = Protect::None;
    std::vector<Protect> pages;     // current protection per page
    std::vector<uint8_t> committed;  // per page
};

std::mutex g_lock;
std::map<uintptr_t, HostRegion> g_regions;  // by base
std::set<uintptr_t> g_blocks;               // aligned blocks

// The region holding p, or end(). Caller holds g_lock.
std::map<uintptr_t, HostRegion>::iterator find_region(uintptr_t p) {
    auto it = g_regions.upper_bound(p);
    if (it == g_regions.begin()) return g_regions.end();
    --it;
    return p - it->first < it->second.size ? it : g_regions.end();
}

// Page range [first, last) of [p, p + size) inside region it; false when it
// leaves the region. Caller holds g_lock.
bool page_range(std::map<uintptr_t, HostRegion>::iterator it, uintptr_t p, size_t size, size_t* first,
                size_t* last) {
    const uint64_t page = host_page_size();
    const uint64_t off = p - it->first;
    if (size == 0 || size > it->second.size - off) return false;
    *first = static_cast<size_t>(off / page);
    *last = static_cast<size_t>((off + size + page - 1) / page);
    return true;
}

}  // namespace

void* host_region_alloc(size_t size, Protect protect, bool commit) {
    const uint64_t page = host_page_size();
    if (size == 0 || size > SIZE_MAX - page) {
        errno = EINVAL;
        return nullptr;
    }
    const size_t whole = static_cast<size_t>((size + page - 1) / page * page);
    const Protect now = commit ? protect : Protect::None;
    void* p = mmap(nullptr, whole, prot_bits(now), MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    HostRegion r;
    r.size = whole;
    r.initial = protect;
    r.pages.assign(whole / page, now);
    r.committed.assign(whole / page, commit ? 1 : 0);
    std::lock_guard<std::mutex> lk(g_lock);
    g_regions[reinterpret_cast<uintptr_t>(p)] = std::move(r);
    return p;
}

bool host_region_release(void* base) {
    std::lock_guard<std::mutex> lk(g_lock);
    auto it = g_regions.find(reinterpret_cast<uintptr_t>(base));
    if (it == g_regions.end()) {
        errno = EINVAL;
        return false;
    }
    munmap(base, it->second.size);
    g_regions.erase(it);
    return true;
}

bool host_region_query(const void* p, HostRegionInfo* out) {
    std::lock_guard<std::mutex> lk(g_lock);
    auto it = find_region(reinterpret_cast<uintptr_t>(p));
    if (it == g_regions.end()) return false;
    const size_t i = static_cast<size_t>((reinterpret_cast<uintptr_t>(p) - it->first) / host_page_size());
    out->base = reinterpret_cast<void*>(it->first);
    out->size = it->second.size;
    out->protect = it->second.pages[i];
    out->initial = it->second.initial;
    out->committed = it->second.committed[i] != 0;
    return true;
}

bool host_region_protect(void* p, size_t size, Protect protect, Protect* old) {
    std::lock_guard<std::mutex> lk(g_lock);
    const auto a = reinterpret_cast<uintptr_t>(p);
    auto it = find_region(a);
    size_t first = 0, last = 0;
    if (it == g_regions.end() || !page_range(it, a, size, &first, &last)) {
        errno = EINVAL;
        return false;
    }
    const uint64_t page = host_page_size();
    if (mprotect(reinterpret_cast<void*>(it->first + first * page), (last - first) * page, prot_bits(protect)) != 0)
        return false;
    if (old) *old = it->second.pages[first];
    for (size_t i = first; i < last; ++i) {
        it->second.pages[i] = protect;
        it->second.committed[i] = 1;
    }
    return true;
}

bool host_region_decommit(void* p, size_t size) {
    std::lock_guard<std::mutex> lk(g_lock);
    const auto a = reinterpret_cast<uintptr_t>(p);
    auto it = find_region(a);
    size_t first = 0, last = 0;
    if (it == g_regions.end() || !page_range(it, a, size, &first, &last)) {
        errno = EINVAL;
        return false;
    }
    const uint64_t page = host_page_size();
    void* at = reinterpret_cast<void*>(it->first + first * page);
    const size_t n = (last - first) * page;
    // A fresh anonymous mapping over the pages drops their contents.
    if (mmap(at, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED)
        return false;
    for (size_t i = first; i < last; ++i) {
        it->second.pages[i] = Protect::None;
        it->second.committed[i] = 0;
    }
    return true;
}

void* host_aligned_alloc(size_t size, size_t alignment) {
    if (size == 0 || alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return nullptr;
    void* p = nullptr;
    if (posix_memalign(&p, alignment, size) != 0) return nullptr;
    std::memset(p, 0, size);
    std::lock_guard<std::mutex> lk(g_lock);
    g_blocks.insert(reinterpret_cast<uintptr_t>(p));
    return p;
}

bool host_aligned_free(void* p) {
    {
        std::lock_guard<std::mutex> lk(g_lock);
        if (g_blocks.erase(reinterpret_cast<uintptr_t>(p)) == 0) return false;
    }
    std::free(p);
    return true;
}

bool host_aligned_owns(const void* p) {
    std::lock_guard<std::mutex> lk(g_lock);
    return g_blocks.count(reinterpret_cast<uintptr_t>(p)) != 0;
}

bool host_available_memory(uint64_t* bytes) {
    long pages = sysconf(_SC_AVPHYS_PAGES);
    long size = sysconf(_SC_PAGESIZE);
    if (pages < 0 || size <= 0) return false;
    *bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
    return true;
}

}  // namespace platform
