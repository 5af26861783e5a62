#include "platform/address_space.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>

using namespace platform;

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kGuestSpan = (1ull << 32) + 64 * kKiB;  // 4 GiB + 64 KiB

class AddressSpaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        page_ = host_page_size();
        ASSERT_TRUE(space_.reserve(kGuestSpan));
        ASSERT_TRUE(memobj_create(&ram_, "test ram", 1 * kMiB));
    }
    void TearDown() override {
        space_.release();
        memobj_close(&ram_);
    }
    volatile uint32_t* at(uint64_t offset) { return reinterpret_cast<volatile uint32_t*>(space_.base() + offset); }

    uint64_t page_ = 0;
    AddressSpace space_;
    MemObject ram_;
};

TEST_F(AddressSpaceTest, ViewsOfOneObjectAlias) {
    // RAM at 0 and mirrored higher up, as the guest map does.
    const uint64_t views[] = {0, 0x10000000, 0xF0000000};
    for (uint64_t v : views) ASSERT_NE(space_.map_view(ram_, 0, v, ram_.size, "ram"), nullptr) << v;
    *at(0x1234 * 4) = 0xA5A5A5A5;
    *at(0xF0000000 + 0x8000) = 0x5A5A5A5A;
    for (uint64_t v : views) {
        EXPECT_EQ(*at(v + 0x1234 * 4), 0xA5A5A5A5u) << v;
        EXPECT_EQ(*at(v + 0x8000), 0x5A5A5A5Au) << v;
    }
    // A view of part of the object, from an offset inside it.
    ASSERT_NE(space_.map_view(ram_, 64 * kKiB, 0x20000000, 64 * kKiB, "part"), nullptr);
    *at(0x20000000) = 77;
    EXPECT_EQ(*at(64 * kKiB), 77u);
    EXPECT_EQ(*at(0x10000000 + 64 * kKiB), 77u);
    // Committed memory is private and zeroed.
    uint8_t* c = static_cast<uint8_t*>(space_.commit(0x30000000, 2 * page_, "private"));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c, space_.base() + 0x30000000);
    EXPECT_EQ(c[0] | c[2 * page_ - 1], 0);
}

TEST_F(AddressSpaceTest, OverlapIsRefusedWithoutClobbering) {
    ASSERT_NE(space_.map_view(ram_, 0, 0x100000, ram_.size, "ram"), nullptr);
    *at(0x100000) = 0x11;
    *at(0x100000 + ram_.size - 4) = 0x22;
    MemObject other;
    ASSERT_TRUE(memobj_create(&other, "other", 1 * kMiB));
    struct Case {
        uint64_t offset, size;
    } overlaps[] = {
        {0x100000, page_},                        // same start
        {0x100000 - page_, 2 * page_},            // over the start
        {0x100000 + ram_.size - page_, 2 * page_},  // over the end
        {0x80000, 2 * kMiB},                      // around it
        {0x100000 + 4 * page_, page_},            // inside it
    };
    for (const Case& k : overlaps) {
        EXPECT_EQ(space_.map_view(other, 0, k.offset, k.size, "mirror"), nullptr) << std::hex << k.offset;
        EXPECT_EQ(space_.commit(k.offset, k.size, "aperture"), nullptr) << std::hex << k.offset;
        EXPECT_FALSE(space_.is_free(k.offset, k.size));
    }
    EXPECT_EQ(space_.regions().size(), 1u);
    EXPECT_EQ(*at(0x100000), 0x11u);
    EXPECT_EQ(*at(0x100000 + ram_.size - 4), 0x22u);
    // Touching neighbours are fine.
    EXPECT_TRUE(space_.is_free(0x100000 - page_, page_));
    EXPECT_NE(space_.commit(0x100000 + ram_.size, page_, "after"), nullptr);
    EXPECT_NE(space_.commit(0x100000 - page_, page_, "before"), nullptr);
    EXPECT_EQ(space_.regions().size(), 3u);
    memobj_close(&other);
}

TEST_F(AddressSpaceTest, OutOfRangeAndUnalignedAreRefused) {
    const uint64_t top = kGuestSpan;
    struct Case {
        uint64_t offset, size;
        bool ok;
    } cases[] = {
        {top - 64 * kKiB, 64 * kKiB, true},    // the last 64 KiB past 4 GiB
        {1ull << 32, 64 * kKiB + page_, false},  // one page past the end
        {top, page_, false},
        {top - page_, 2 * page_, false},
        {~0ull - page_ + 1, 2 * page_, false},  // the sum wraps in 64 bits
        {0xFFFFFFFFull & ~(page_ - 1), ~0ull & ~(page_ - 1), false},
        {page_ / 2, page_, false},  // unaligned start
        {0, page_ + 1, false},      // unaligned size
        {0, 0, false},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(space_.commit(k.offset, k.size, "range") != nullptr, k.ok) << std::hex << k.offset << "+" << k.size;
    }
    // A view must also lie inside its object.
    EXPECT_EQ(space_.map_view(ram_, 0, 0x400000, ram_.size + page_, "big"), nullptr);
    EXPECT_EQ(space_.map_view(ram_, ram_.size, 0x400000, page_, "past"), nullptr);
    EXPECT_EQ(space_.map_view(ram_, ~0ull - page_ + 1, 0x400000, 2 * page_, "wrap"), nullptr);
    EXPECT_EQ(space_.map_view(ram_, page_ / 2, 0x400000, page_, "odd"), nullptr);
    // A refused view leaves its range free and usable.
    EXPECT_TRUE(space_.is_free(0x400000, ram_.size));
    EXPECT_NE(space_.map_view(ram_, 0, 0x400000, ram_.size, "ram"), nullptr);
    // The top region is usable to its last byte.
    *at(top - 4) = 9;
    EXPECT_EQ(*at(top - 4), 9u);
}

TEST_F(AddressSpaceTest, IsFreeAndQueryNearTheTop) {
    ASSERT_NE(space_.commit((1ull << 32) - page_, 2 * page_, "straddle"), nullptr);
    Region r;
    ASSERT_TRUE(space_.query(1ull << 32, &r));
    EXPECT_EQ(r.offset, (1ull << 32) - page_);
    EXPECT_EQ(r.size, 2 * page_);
    EXPECT_EQ(r.kind, RegionKind::Committed);
    EXPECT_EQ(r.name, "straddle");
    EXPECT_FALSE(space_.query((1ull << 32) + page_, &r));
    EXPECT_FALSE(space_.query((1ull << 32) - page_ - 1, &r));
    EXPECT_FALSE(space_.query(~0ull, &r));
    EXPECT_FALSE(space_.is_free((1ull << 32) - 2 * page_, 2 * page_ + 1));
    EXPECT_TRUE(space_.is_free((1ull << 32) + page_, page_));
    // A range whose end wraps past 2^64 still overlaps what lies above its start.
    EXPECT_FALSE(space_.is_free((1ull << 32) - page_, ~0ull));
}

TEST_F(AddressSpaceTest, QueryReportsTheRegion) {
    ASSERT_NE(space_.map_view(ram_, 0, 0x200000, ram_.size, "ram", Protect::Read), nullptr);
    Region r;
    ASSERT_TRUE(space_.query(0x200000 + ram_.size - 1, &r));
    EXPECT_EQ(r.offset, 0x200000u);
    EXPECT_EQ(r.size, ram_.size);
    EXPECT_EQ(r.kind, RegionKind::View);
    EXPECT_EQ(r.fd, ram_.fd);
    EXPECT_EQ(r.protect, Protect::Read);
    EXPECT_EQ(r.name, "ram");
    EXPECT_FALSE(space_.query(0x200000 + ram_.size, &r));
    EXPECT_FALSE(space_.query(0x200000 - 1, &r));
    EXPECT_TRUE(space_.query(0x200000, nullptr));
}

TEST_F(AddressSpaceTest, UnmapReturnsTheRangeToNoAccess) {
    ASSERT_NE(space_.map_view(ram_, 0, 0x100000, ram_.size, "ram"), nullptr);
    *at(0x100000) = 1234;
    EXPECT_FALSE(space_.unmap(0x100000 + page_));  // not a region start
    EXPECT_TRUE(space_.unmap(0x100000));
    EXPECT_FALSE(space_.unmap(0x100000));
    EXPECT_TRUE(space_.is_free(0x100000, ram_.size));
    EXPECT_FALSE(space_.query(0x100000, nullptr));
    EXPECT_EXIT(*at(0x100000) = 1, ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EXIT((void)*at(0x100000), ::testing::KilledBySignal(SIGSEGV), "");
    // The object kept its contents; the range can be mapped again.
    ASSERT_NE(space_.map_view(ram_, 0, 0x100000, ram_.size, "ram again"), nullptr);
    EXPECT_EQ(*at(0x100000), 1234u);
}

TEST_F(AddressSpaceTest, Protect) {
    ASSERT_NE(space_.map_view(ram_, 0, 0x100000, ram_.size, "ram"), nullptr);
    ASSERT_NE(space_.commit(0x100000 + ram_.size, 4 * page_, "next"), nullptr);
    *at(0x100000) = 5;

    ASSERT_TRUE(space_.protect(0x100000, ram_.size, Protect::Read));
    Region r;
    ASSERT_TRUE(space_.query(0x100000, &r));
    EXPECT_EQ(r.protect, Protect::Read);
    EXPECT_EQ(*at(0x100000), 5u);
    EXPECT_EXIT(*at(0x100000) = 1, ::testing::KilledBySignal(SIGSEGV), "");
    // Another view of the same object is still writable.
    ASSERT_NE(space_.map_view(ram_, 0, 0x800000, ram_.size, "mirror"), nullptr);
    *at(0x800000) = 6;
    EXPECT_EQ(*at(0x100000), 6u);

    // Byte ranges widen to whole pages; ranges may span adjacent regions.
    EXPECT_TRUE(space_.protect(0x100000 + ram_.size - 1, 2, Protect::None));
    EXPECT_EXIT((void)*at(0x100000 + ram_.size), ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EXIT((void)*at(0x100000 + ram_.size - 4), ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EQ(*at(0x100000 + ram_.size - page_ - 4), 0u);  // the page before is untouched
    EXPECT_TRUE(space_.protect(0x100000, ram_.size + 4 * page_, Protect::ReadWrite));
    *at(0x100000 + ram_.size) = 1;
    *at(0x100000) = 2;

    // Not everything mapped, or outside the reservation: refused.
    EXPECT_FALSE(space_.protect(0x100000 + ram_.size, 5 * page_, Protect::Read));
    EXPECT_FALSE(space_.protect(0, page_, Protect::Read));
    EXPECT_FALSE(space_.protect(kGuestSpan, page_, Protect::Read));
    EXPECT_FALSE(space_.protect(0x100000, ~0ull, Protect::Read));
    EXPECT_FALSE(space_.protect(0x100000, 0, Protect::Read));
    *at(0x100000) = 3;  // still writable after the refusals
}

// Protecting part of a region: a query anywhere in the region reports the run
// of pages around the address with the protection those pages really have
// (checked against the host: a write to a page the query calls read-only
// faults), while the mapping stays one region that unmap takes whole.
TEST_F(AddressSpaceTest, PartialProtectIsReportedPerRun) {
    const uint64_t base = 0x400000;
    ASSERT_NE(space_.commit(base, 8 * page_, "eight"), nullptr);
    ASSERT_NE(space_.map_view(ram_, 0, base + 8 * page_, 4 * page_, "four"), nullptr);
    struct Step {
        uint64_t first_page, pages;  // from base
        Protect protect;
    } steps[] = {
        {2, 3, Protect::Read},   // the middle of "eight"
        {0, 1, Protect::None},   // its first page
        {7, 3, Protect::Read},   // its last page and the first two of "four"
        {3, 1, Protect::ReadWrite},
    };
    // What each page of the 12 should hold, kept alongside.
    Protect want[12];
    for (Protect& p : want) p = Protect::ReadWrite;
    for (const Step& s : steps) {
        ASSERT_TRUE(space_.protect(base + s.first_page * page_, s.pages * page_, s.protect));
        for (uint64_t i = 0; i < s.pages; ++i) want[s.first_page + i] = s.protect;
    }
    // Expected runs: each a maximal stretch of equal protection inside one
    // region (0..7 "eight", 8..11 "four").
    for (uint64_t i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        const uint64_t region_lo = i < 8 ? 0 : 8, region_hi = i < 8 ? 8 : 12;
        uint64_t lo = i, hi = i + 1;
        while (lo > region_lo && want[lo - 1] == want[i]) --lo;
        while (hi < region_hi && want[hi] == want[i]) ++hi;
        Region r;
        ASSERT_TRUE(space_.query(base + i * page_ + page_ / 2, &r));
        EXPECT_EQ(r.offset, base + lo * page_);
        EXPECT_EQ(r.size, (hi - lo) * page_);
        EXPECT_EQ(r.protect, want[i]);
        EXPECT_EQ(r.name, i < 8 ? "eight" : "four");
        EXPECT_EQ(r.kind, i < 8 ? RegionKind::Committed : RegionKind::View);
        EXPECT_EQ(space_.page_protection(base + i * page_), want[i]);
        // The host agrees: writes fault exactly where the query says they may not go.
        volatile uint32_t* p = at(base + i * page_);
        if (want[i] == Protect::ReadWrite) {
            *p = uint32_t(i);
            EXPECT_EQ(*p, uint32_t(i));
        } else {
            EXPECT_EXIT(*p = 1, ::testing::KilledBySignal(SIGSEGV), "");
        }
    }
    // Still two regions; a protect of a whole region makes it uniform again,
    // record included.
    EXPECT_EQ(space_.regions().size(), 2u);
    ASSERT_TRUE(space_.protect(base, 8 * page_, Protect::Read));
    Region r;
    ASSERT_TRUE(space_.query(base + 5 * page_, &r));
    EXPECT_EQ(r.offset, base);
    EXPECT_EQ(r.size, 8 * page_);
    EXPECT_EQ(r.protect, Protect::Read);
    EXPECT_EQ(space_.regions()[0].protect, Protect::Read);
    // unmap takes the whole region back, whatever its runs.
    EXPECT_FALSE(space_.unmap(base + 9 * page_));
    EXPECT_TRUE(space_.unmap(base + 8 * page_));
    EXPECT_FALSE(space_.query(base + 9 * page_, nullptr));
    EXPECT_TRUE(space_.is_free(base + 8 * page_, 4 * page_));
}

TEST(AddressSpace, ReserveReleaseAndReserveAgain) {
    AddressSpace s;
    EXPECT_FALSE(s.reserved());
    EXPECT_EQ(s.commit(0, host_page_size(), "none"), nullptr);
    ASSERT_TRUE(s.reserve(kGuestSpan));
    EXPECT_FALSE(s.reserve(kGuestSpan));  // already reserved
    EXPECT_TRUE(s.contains(s.base()));
    EXPECT_TRUE(s.contains(s.base() + kGuestSpan - 1));
    EXPECT_FALSE(s.contains(s.base() + kGuestSpan));
    EXPECT_FALSE(s.contains(s.base() - 1));
    ASSERT_NE(s.commit(0, host_page_size(), "one"), nullptr);
    s.release();
    EXPECT_FALSE(s.reserved());
    EXPECT_TRUE(s.regions().empty());
    ASSERT_TRUE(s.reserve(kGuestSpan));
    EXPECT_TRUE(s.is_free(0, kGuestSpan));
}

// A fixed range has one holder at a time: a second reservation of it, or of a
// range overlapping it, is refused without disturbing the first, and succeeds
// once the first is released.
TEST(AddressSpace, ReserveAtHasOneHolderAtATime) {
    const uint64_t page = host_page_size();
    uint64_t at = 0;
    {
        AddressSpace probe;  // a range the host has just shown to be free
        ASSERT_TRUE(probe.reserve(kGuestSpan));
        at = reinterpret_cast<uintptr_t>(probe.base());
    }
    AddressSpace first;
    ASSERT_TRUE(first.reserve_at(kGuestSpan, at));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first.base()), at);
    EXPECT_EQ(first.size(), kGuestSpan);
    EXPECT_TRUE(first.is_free(0, kGuestSpan));
    auto* word = static_cast<volatile uint32_t*>(first.commit(kGuestSpan - page, page, "top"));
    ASSERT_NE(word, nullptr);
    *word = 0xC0FFEE;
    EXPECT_FALSE(first.reserve_at(kGuestSpan, at));  // already reserved

    AddressSpace second;
    const uint64_t overlapping[] = {at, at + kGuestSpan - page, at + (1ull << 32)};
    for (uint64_t a : overlapping) {
        errno = 0;
        EXPECT_FALSE(second.reserve_at(kGuestSpan, a)) << std::hex << a;
        EXPECT_EQ(errno, EEXIST) << std::hex << a;
        EXPECT_FALSE(second.reserved());
    }
    EXPECT_EQ(*word, 0xC0FFEEu);  // the refusals replaced nothing
    *word = 1;

    first.release();
    ASSERT_TRUE(second.reserve_at(kGuestSpan, at));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second.base()), at);
    auto* fresh = static_cast<volatile uint32_t*>(second.commit(kGuestSpan - page, page, "top"));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(*fresh, 0u);
}

TEST(AddressSpace, ReserveAtRefusesBadRanges) {
    const uint64_t page = host_page_size();
    const uint64_t at = 0x2000'0000'0000;
    struct Case {
        uint64_t size, address;
    } cases[] = {
        {0, at},                 // empty
        {page + 1, at},          // unaligned size
        {page, at + page / 2},   // unaligned address
        {page, 0},               // no address
        {2 * page, ~0ull - page + 1},  // the end passes 2^64
    };
    for (const Case& k : cases) {
        AddressSpace s;
        errno = 0;
        EXPECT_FALSE(s.reserve_at(k.size, k.address)) << std::hex << k.address << "+" << k.size;
        EXPECT_EQ(errno, EINVAL) << std::hex << k.address << "+" << k.size;
        EXPECT_FALSE(s.reserved());
    }
}

}  // namespace
