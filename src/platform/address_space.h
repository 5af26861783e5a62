// The guest address space on the host: one reservation of 4 GiB + 64 KiB, with
// shared-memory objects mapped into it as views (RAM and its mirrors, the
// contiguous window and its tiled alias) and plain committed regions (device
// apertures). A registry of what is mapped where guards every fixed mapping,
// because a fixed mapping silently replaces whatever was there.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace platform {

enum class Protect : uint8_t {
    None,       // no access
    Read,       // read-only
    ReadWrite,  // read and write
};

// A shared-memory object that can be mapped several times.
struct MemObject {
    int fd = -1;
    uint64_t size = 0;
};

// Creates an anonymous shared-memory object of size bytes, zero-filled.
// On failure errno still holds the host's error after the log line.
bool memobj_create(MemObject* out, const char* name, uint64_t size);
void memobj_close(MemObject* obj);

enum class RegionKind : uint8_t { View, Committed };

struct Region {
    uint64_t offset = 0;  // offset from the base of the reservation (= guest address)
    uint64_t size = 0;
    RegionKind kind = RegionKind::Committed;
    Protect protect = Protect::ReadWrite;
    int fd = -1;  // the object of a view
    std::string name;
};

uint64_t host_page_size();

class AddressSpace {
public:
    AddressSpace() = default;
    AddressSpace(const AddressSpace&) = delete;
    AddressSpace& operator=(const AddressSpace&) = delete;
    ~AddressSpace();

    // Reserves size bytes of inaccessible address space where the host
    // chooses. False when the host refuses (or when already reserved).
    bool reserve(uint64_t size);
    // Reserves size bytes of inaccessible address space at exactly address,
    // never over anything already mapped there: a fixed range has one holder at
    // a time, and the next reservation of it succeeds only once that holder has
    // released it. False when already reserved, when address or size is not
    // page-aligned or the range would pass the top of the address space
    // (EINVAL), when anything lies in the range (EEXIST), or on the host's
    // error; nothing is logged (the caller knows what the failure means).
    bool reserve_at(uint64_t size, uint64_t address);
    // Unmaps everything and releases the reservation.
    void release();

    uint8_t* base() const { return base_; }
    uint64_t size() const { return size_; }
    bool reserved() const { return base_ != nullptr; }

    // Maps size bytes of obj from obj_offset at offset. Refused (null, with a
    // log line) when the range leaves the reservation, overlaps a region already
    // mapped, or the host mapping fails. After a refusal errno holds the reason
    // (EINVAL for a bad range, EEXIST for an overlap, else the host's error).
    void* map_view(const MemObject& obj, uint64_t obj_offset, uint64_t offset, uint64_t size,
                   const char* name, Protect protect = Protect::ReadWrite);
    // Commits size zeroed bytes at offset (private memory, not aliasable).
    void* commit(uint64_t offset, uint64_t size, const char* name, Protect protect = Protect::ReadWrite);
    // Returns the region starting exactly at offset to inaccessible reserved
    // space and forgets it. False when no region starts there.
    bool unmap(uint64_t offset);
    // Changes the protection of [offset, offset + size); the range must lie in
    // mapped regions. Page-granular (the range is widened to whole pages).
    // Allocates nothing, so trap handlers may call it.
    bool protect(uint64_t offset, uint64_t size, Protect protect);
    // The current protection of the page containing offset (None outside any
    // region). Follows page-granular changes that the region record does not.
    Protect page_protection(uint64_t offset) const;

    // The region containing offset, if any. After a protect of part of a
    // region, out describes the run of the region's pages around offset that
    // share one protection (offset, size and protect of that run); the
    // region's record in regions() stays whole.
    bool query(uint64_t offset, Region* out) const;
    // True when [offset, offset + size) overlaps no region.
    bool is_free(uint64_t offset, uint64_t size) const;
    const std::vector<Region>& regions() const { return regions_; }

    // True when host address p lies inside the reservation.
    bool contains(const void* p) const {
        auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(base_);
        return base_ && a >= b && a - b < size_;
    }

private:
    bool adopt(void* p, uint64_t size);
    bool check_range(uint64_t offset, uint64_t size, const char* name) const;
    const Region* find(uint64_t offset) const;
    void add_region(Region r);
    void set_page_protection(uint64_t offset, uint64_t size, Protect protect);

    struct FreeDeleter {
        void operator()(uint8_t* p) const { std::free(p); }
    };

    uint8_t* base_ = nullptr;
    uint64_t size_ = 0;
    std::vector<Region> regions_;  // sorted by offset
    std::unique_ptr<uint8_t[], FreeDeleter> page_prot_;  // one Protect per page of the reservation
};

}  // namespace platform
