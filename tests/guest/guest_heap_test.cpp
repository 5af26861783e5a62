// The guest heap, thread stacks and TIBs, service stacks, the contiguous arena
// and high RAM, on a layout built from a synthetic executable.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "guest/context.h"
#include "guest/guest_heap.h"
#include "guest/layout_addresses.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "support/memory_layout_fixture.h"
#include "support/xbe_builder.h"

using testing_support::MemoryLayoutFixture;
using testing_support::XbeBuilder;
using namespace guest;

namespace {

class GuestHeapTest : public MemoryLayoutFixture {
protected:
    void build(bool with_tls = true) {
        XbeBuilder b;
        b.add_section(".text", 0x11000, 0x1000, std::vector<uint8_t>(0x1000, 0xCC), XbeBuilder::kExecutable);
        if (with_tls) b.tls({0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}, 0x18);
        ASSERT_EQ(init_layout(b.build()), 1);
    }
    static bool zero(uint32_t a, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            if (ld8(a + i) != 0) return false;
        return true;
    }
};

TEST_F(GuestHeapTest, AllocationsAreZeroedAlignedAndReusedWhole) {
    build();
    uint32_t a = xbox_HeapAlloc(1, 1);
    EXPECT_EQ(a, kHeapBase);
    EXPECT_EQ(a % 4, 0u);
    fill(a, 0xEE, 16);
    uint32_t b = xbox_HeapAlloc(100, 64);
    EXPECT_EQ(b % 64, 0u);
    EXPECT_GE(b, a + 16);  // the 16-byte minimum
    EXPECT_EQ(xbox_HeapBytesFrom(b + 10), 90u);
    EXPECT_EQ(xbox_HeapBytesFrom(a + 15), 1u);
    EXPECT_EQ(xbox_HeapBytesFrom(b + 100), 0u);

    // A freed block comes back whole for a smaller request it satisfies, zeroed
    // over the requested size.
    fill(b, 0xEE, 100);
    xbox_HeapFree(b);
    EXPECT_EQ(xbox_HeapBytesFrom(b), 0u);
    uint32_t c = xbox_HeapAlloc(40, 32);
    EXPECT_EQ(c, b);
    EXPECT_TRUE(zero(c, 40));
    EXPECT_EQ(xbox_HeapBytesFrom(c), 100u);  // the record keeps its full size
    // An alignment the freed block does not satisfy goes past it.
    xbox_HeapFree(c);
    uint32_t d = xbox_HeapAlloc(40, 4096);
    EXPECT_NE(d, b);
    EXPECT_EQ(d % 4096, 0u);

    // 0 and unknown addresses are ignored.
    uint32_t before = guest_heap_record_count();
    xbox_HeapFree(0);
    xbox_HeapFree(b + 4);
    xbox_HeapFree(0x12345678);
    EXPECT_EQ(guest_heap_record_count(), before);
    EXPECT_EQ(xbox_HeapAlloc(40, 32), b);
}

TEST_F(GuestHeapTest, FreedNeighboursMerge) {
    build();
    struct Case {
        int order[3];
    };
    for (const Case& k : {Case{{0, 2, 1}}, Case{{2, 1, 0}}}) {
        uint32_t blk[3];
        for (auto& x : blk) x = xbox_HeapAlloc(0x100, 16);
        ASSERT_EQ(blk[1], blk[0] + 0x100);
        ASSERT_EQ(blk[2], blk[1] + 0x100);
        for (int i : k.order) xbox_HeapFree(blk[i]);
        // One free block of the combined size: a request for all of it gets it.
        uint32_t whole = xbox_HeapAlloc(0x300, 16);
        EXPECT_EQ(whole, blk[0]) << k.order[0] << k.order[1] << k.order[2];
        EXPECT_EQ(xbox_HeapBytesFrom(whole), 0x300u);
    }
}

TEST_F(GuestHeapTest, ExhaustionReturnsZeroAndTalliesOnce) {
    build();
    const uint64_t limit = guest_heap_limit();
    ASSERT_EQ(limit, 64u << 20);
    // Many live blocks of one size, then one that ends exactly at the limit.
    for (int i = 0; i < 300; ++i) ASSERT_NE(xbox_HeapAlloc(0x1000, 16), 0u);
    uint32_t top = kHeapBase + 300 * 0x1000;
    uint32_t rest = static_cast<uint32_t>(limit - top);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(xbox_HeapAlloc(rest + 1, 4), 0u);
    std::string first = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(first.find("xbox_HeapAlloc: out of memory (requested " + std::to_string(rest + 1) + ", used"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("  [HEAP] 300 live blocks of 4096 bytes (1200 KB)\n"), std::string::npos) << first;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(xbox_HeapAlloc(rest + 1, 4), 0u);
    std::string second = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(second.find("live blocks"), std::string::npos) << second;

    // Sizes and alignments whose end lies beyond 4 GB never wrap into range.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(xbox_HeapAlloc(0xFFFFFFF0u, 16), 0u);
    EXPECT_EQ(xbox_HeapAlloc(64, 0x80000000u), 0u);
    ::testing::internal::GetCapturedStderr();

    uint32_t last = xbox_HeapAlloc(rest, 4);
    EXPECT_EQ(last, top);
    EXPECT_EQ(xbox_HeapBytesFrom(last), rest);
}

TEST_F(GuestHeapTest, ThreadStacksAndTibs) {
    build();
    std::vector<uint32_t> tops;
    for (int i = 0; i < 8; ++i) {
        uint32_t t = xbox_AllocThreadStack();
        ASSERT_NE(t, 0u);
        EXPECT_EQ((t + 0x10) % 4096, 0u);
        EXPECT_EQ(xbox_HeapBytesFrom(t), 0x10u);
        tops.push_back(t);
    }
    EXPECT_EQ(xbox_AllocThreadStack(), 0u);
    xbox_FreeThreadStack(tops[3]);
    EXPECT_EQ(xbox_AllocThreadStack(), tops[3]);
    xbox_FreeThreadStack(0);
    EXPECT_EQ(xbox_AllocThreadStack(), 0u);

    // A TIB is a copy of the boot TIB with its own TLS block and data area.
    GuestContext& c = ctx();
    const uint32_t l = xbox_Layout().tls_block_size;
    ASSERT_EQ(l, 36u);  // (8 + 24 + 15) / 16 * 16 + 4
    uint32_t b = xbox_CreateThreadTib();
    ASSERT_NE(b, 0u);
    EXPECT_EQ(b % 16, 0u);
    uint32_t d = b + 64 + l;
    EXPECT_EQ(ld32(b + 0x00), 0xFFFFFFFFu);
    EXPECT_EQ(ld32(b + 0x04), d);
    EXPECT_EQ(ld32(b + 64), d);
    EXPECT_EQ(ld32(b + 0x18), c.fs_base);       // still names the boot TIB
    EXPECT_EQ(ld32(b + 0x28), kFakeThreadObject);
    EXPECT_EQ(ld8(b + 64 + 4), 0xA5);           // the template after the index slot
    EXPECT_TRUE(zero(d, 64));
    // The game's negative index reaches the slot from fs:[4].
    EXPECT_EQ(ld32(ld32(b + 4) - l), d);
}

TEST_F(GuestHeapTest, NoTibWithoutTls) {
    build(/*with_tls=*/false);
    EXPECT_EQ(xbox_CreateThreadTib(), 0u);
}

TEST_F(GuestHeapTest, ServiceStacksAreClaimedOnceEach) {
    // Claimed from many threads at once: every slot exactly once.
    std::vector<int> got(64, -2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 64; ++i) threads.emplace_back([&got, i] { got[i] = xbox_ClaimServiceStack(); });
    for (auto& t : threads) t.join();
    std::multiset<int> slots(got.begin(), got.end());
    for (int s = 0; s < 16; ++s) EXPECT_EQ(slots.count(s), 1u) << s;
    EXPECT_EQ(slots.count(-1), 48u);
    xbox_ReleaseServiceStack(3);
    xbox_ReleaseServiceStack(99);
    EXPECT_EQ(xbox_ClaimServiceStack(), 3);
    EXPECT_EQ(xbox_ClaimServiceStack(), -1);
    EXPECT_EQ(xbox_ServiceStackTop(0), 0x7BFFF0u);
    EXPECT_EQ(xbox_ServiceStackTop(15), 0xB7FFF0u);
    for (int s = 0; s < 16; ++s) xbox_ReleaseServiceStack(s);
}

TEST_F(GuestHeapTest, ContiguousArena) {
    build();
    uint32_t a = xbox_ContigAlloc(100, 16);
    EXPECT_GE(a, 0x84000000u);
    EXPECT_EQ(a % 4096, 0u);
    fill(a, 0xEE, 100);
    uint32_t b = xbox_ContigAlloc(100, 0x10000);
    EXPECT_EQ(b % 0x10000, 0u);
    EXPECT_GT(b, a);
    EXPECT_TRUE(zero(b, 100));
    EXPECT_EQ(xbox_ContigUsed(), b + 100 - 0x80000000u);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(xbox_ContigAlloc(0xFFFFF000u, 4096), 0u);  // would wrap in 32 bits
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("  [CONTIG] arena exhausted (4294963200 requested,"), std::string::npos) << log;
    // Up to the arena's limit exactly.
    uint32_t rest = 0x87FE0000u - ((b + 100 + 4095) & ~4095u);
    EXPECT_NE(xbox_ContigAlloc(rest, 4096), 0u);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(xbox_ContigAlloc(1, 4096), 0u);
    ::testing::internal::GetCapturedStderr();
}

TEST_F(GuestHeapTest, HighRamOnlyAboveTheDefaultSize) {
    build();
    EXPECT_EQ(xbox_AllocHighRam(4096, 0), 0u);  // 64 MB mapped: nothing above the default
}

TEST_F(GuestHeapTest, HighRamAndHeapNeverOverlap) {
    xbox_SetRamSize(128u << 20);
    build();
    EXPECT_EQ(guest_heap_limit(), 64u << 20);
    uint32_t a = xbox_AllocHighRam(100, 0);
    EXPECT_EQ(a, 64u << 20);
    uint32_t b = xbox_AllocHighRam(100, 0x100000);
    EXPECT_EQ(b, (64u << 20) + 0x100000);
    EXPECT_EQ(xbox_AllocHighRam(0, 0), 0u);
    EXPECT_EQ(xbox_AllocHighRam(0xFFFFFFFFu, 0), 0u);
    uint32_t rest = (128u << 20) - (b + 4096);
    EXPECT_EQ(xbox_AllocHighRam(rest, 4096), b + 4096);
    EXPECT_EQ(xbox_AllocHighRam(1, 1), 0u);
    // The heap stops at the default size: it cannot hand out high RAM.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(xbox_HeapAlloc(static_cast<uint32_t>((64u << 20) - kHeapBase) + 1, 4), 0u);
    ::testing::internal::GetCapturedStderr();
}

}  // namespace
