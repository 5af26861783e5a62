// The first layer's memory exports: contiguous memory (arena and pinned
// ranges), the GPU instance claim, pool blocks, virtual-memory reservations
// with their fall-backs, frees, queries and statistics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guest/guest_heap.h"
#include "guest/layout_addresses.h"
#include "guest/memory.h"
#include "kernel/exports.h"
#include "kernel/memory_exports.h"
#include "kernel/thunk_target.h"
#include "kernel/virtual_memory.h"
#include "kernel_exports_fixture.h"
#include "platform/env.h"

namespace {

using namespace guest;
using kernel_test::call_export;
using kernel_test::find_export;

constexpr const char* kSwitches[] = {"RECOMP_CONTIG_LOG", "RECOMP_PHYS_TRACE", "RECOMP_VFREE",
                                     "RECOMP_KERNEL_LOG_FROM", "RECOMP_KERNEL_LOG_BUDGET"};

class MemoryExportsTest : public kernel_test::KernelExportsFixture {
protected:
    void SetUp() override {
        for (const char* name : kSwitches) platform::env_set(name, nullptr);
        platform::env_reset_cache();
        kernel_bridge_reset();
        kernel::memory_exports_reset_for_tests();
        KernelExportsFixture::SetUp();
    }
    void TearDown() override {
        KernelExportsFixture::TearDown();
        for (const char* name : kSwitches) platform::env_set(name, nullptr);
        platform::env_reset_cache();
    }

    static uint32_t call(const char* name, std::initializer_list<uint32_t> args) {
        return call_export(find_export(kernel::memory_exports(), name), args);
    }
    // The call with standard error captured into *text.
    static uint32_t call_captured(const char* name, std::initializer_list<uint32_t> args, std::string* text) {
        testing::internal::CaptureStderr();
        const uint32_t r = call(name, args);
        *text = testing::internal::GetCapturedStderr();
        return r;
    }
    static bool all_bytes(uint32_t a, uint32_t n, uint8_t v) {
        for (uint32_t i = 0; i < n; ++i)
            if (ld8(a + i) != v) return false;
        return true;
    }

    static constexpr uint32_t kBase = kScratch;        // BaseAddress* slot
    static constexpr uint32_t kSize = kScratch + 4;    // RegionSize* slot
    static constexpr uint32_t kRecord = kScratch + 64; // out records
    static constexpr uint32_t kBadPointer = 0x10;      // first page: never a guest buffer
};

TEST_F(MemoryExportsTest, PinnedContiguousRequestZeroesThatPlaceAndLeavesTheArena) {
    fill(0x80003000, 0xAB, 0x2000);
    const uint32_t used = xbox_ContigUsed();
    EXPECT_EQ(call("MmAllocateContiguousMemoryEx", {0x1000, 0x3000, 0x3FFF, 0, 4}), 0x80003000u);
    EXPECT_TRUE(all_bytes(0x80003000, 0x1000, 0));
    EXPECT_TRUE(all_bytes(0x80004000, 0x1000, 0xAB));
    EXPECT_EQ(xbox_ContigUsed(), used);
    // The last page of the window is still a place.
    EXPECT_EQ(call("MmAllocateContiguousMemoryEx", {0x1000, 0x07FFF000, 0x07FFFFFF, 0, 4}), 0x87FFF000u);
    EXPECT_EQ(xbox_ContigUsed(), used);

    std::string text;
    platform::env_set("RECOMP_CONTIG_LOG", "");
    call_captured("MmAllocateContiguousMemoryEx", {0x1000, 0x3000, 0x3FFF, 0, 4}, &text);
    EXPECT_NE(text.find("[CONTIG] pinned 4096 at phys 00003000-00003FFF -> 80003000"), std::string::npos) << text;
}

// A pinned range that runs past the 128 MB window is refused, not zeroed
// beyond it; the sum is taken in 64 bits.
TEST_F(MemoryExportsTest, PinnedRangeOutsideTheWindowIsRefused) {
    struct Case {
        uint32_t size, lowest, highest;
    } const cases[] = {
        {0x2000, 0x07FFF000, 0x07FFFFFF},      // runs 4 KB past the top
        {0x1000, 0x08000000, 0x08000FFF},      // starts at the top
        {0x1000, 0x7FFF0000, 0x7FFF0FFF},      // would wrap into RAM
        {0xFFFFF000, 0x1000, 0x2000},          // size + 4096 overflows 32 bits
        {0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF},  // the largest of everything
    };
    const uint32_t used = xbox_ContigUsed();
    for (const Case& k : cases) {
        std::string text;
        EXPECT_EQ(call_captured("MmAllocateContiguousMemoryEx", {k.size, k.lowest, k.highest, 0, 4}, &text), 0u)
            << std::hex << k.size << " at " << k.lowest;
        EXPECT_EQ(xbox_ContigUsed(), used);
    }
}

TEST_F(MemoryExportsTest, UnpinnedRequestsTakeTheArenaWithTheirAlignment) {
    const uint32_t a = call("MmAllocateContiguousMemory", {100});
    ASSERT_NE(a, 0u);
    EXPECT_EQ(a % 4096, 0u);
    EXPECT_GE(a, 0x84000000u);
    // Lowest 0 never pins, whatever Highest is.
    const uint32_t b = call("MmAllocateContiguousMemoryEx", {0x1000, 0, 0x0FFF, 0, 4});
    EXPECT_GE(b, a + 100);
    EXPECT_EQ(b % 4096, 0u);
    const uint32_t c = call("MmAllocateContiguousMemoryEx", {0x100, 0, 0xFFFFFFFF, 0x10000, 4});
    EXPECT_EQ(c % 0x10000, 0u);
    EXPECT_GE(c, b + 0x1000);
    EXPECT_TRUE(all_bytes(c, 0x100, 0));
    // Contiguous memory is never reused.
    call("MmFreeContiguousMemory", {c});
    EXPECT_GT(call("MmAllocateContiguousMemory", {0x100}), c);

    EXPECT_EQ(call("MmGetPhysicalAddress", {c + 0x12}), c + 0x12 - 0x80000000u);
    EXPECT_EQ(call("MmGetPhysicalAddress", {0x00400000}), 0x00400000u);
}

TEST_F(MemoryExportsTest, GpuInstanceClaimNamesTheTopOfTheWindow) {
    struct Case {
        uint32_t size, result;
    } const cases[] = {
        {0xFFFFFFFF, 0x87FE0000}, {0x20000, 0x87FE0000}, {0x1000, 0x87FFF000},
        {0, 0x88000000},          {0x8000000, 0x80000000}, {0x8000001, 0},  // larger than the window
    };
    for (const Case& k : cases) {
        st32(kRecord, 0xFFFFFFFF);
        std::string text;
        EXPECT_EQ(call_captured("MmClaimGpuInstanceMemory", {k.size, kRecord}, &text), k.result) << std::hex << k.size;
        EXPECT_EQ(ld32(kRecord), 0u);
    }
    EXPECT_EQ(call("MmClaimGpuInstanceMemory", {0x1000, 0}), 0x87FFF000u);
}

TEST_F(MemoryExportsTest, PoolBlocksComeFromTheGuestHeap) {
    for (const char* name : {"ExAllocatePool", "ExAllocatePoolWithTag"}) {
        const uint32_t a = call(name, {100, 0x64636261});
        ASSERT_NE(a, 0u) << name;
        EXPECT_EQ(a % 16, 0u);
        EXPECT_TRUE(all_bytes(a, 100, 0));
        const uint32_t size = call("ExQueryPoolBlockSize", {a});
        EXPECT_GE(size, 100u);
        EXPECT_EQ(call("MmQueryAllocationSize", {a + 10}), size - 10);
        EXPECT_EQ(call("ExFreePool", {a}), 0u);
        EXPECT_EQ(call("ExQueryPoolBlockSize", {a}), 0u);
    }
    EXPECT_EQ(call("ExQueryPoolBlockSize", {0}), 0u);
    // The tag's bytes in memory order in the call log.
    std::string text;
    const uint32_t a = call_captured("ExAllocatePoolWithTag", {32, 0x64636261}, &text);
    EXPECT_NE(text.find("tag='abcd'"), std::string::npos) << text;
    call("ExFreePool", {a});
}

TEST_F(MemoryExportsTest, AllocateVirtualMemoryReservesFromTheHeap) {
    st32(kBase, 0);
    st32(kSize, 0);
    EXPECT_EQ(call("NtAllocateVirtualMemory", {kBase, 0, kSize, 0x3000, 4}), 0xC0000045u);
    st32(kSize, 0x10001);
    ASSERT_EQ(call("NtAllocateVirtualMemory", {kBase, 0, kSize, 0x3000, 4}), 0u);
    const uint32_t a = ld32(kBase);
    EXPECT_NE(a, 0u);
    EXPECT_EQ(a % 4096, 0u);
    EXPECT_EQ(ld32(kSize), 0x10001u);
    EXPECT_TRUE(all_bytes(a, 0x10001, 0));
    EXPECT_GE(xbox_HeapBytesFrom(a), 0x10001u);

    // A commit of a range the guest names changes nothing.
    std::string text;
    EXPECT_EQ(call_captured("NtAllocateVirtualMemory", {kBase, 0, kSize, 0x1000, 4}, &text), 0u);
    EXPECT_EQ(ld32(kBase), a);
    EXPECT_EQ(ld32(kSize), 0x10001u);
    EXPECT_NE(text.find("MEM_COMMIT on existing region"), std::string::npos) << text;

    // A reservation named above the mapped RAM still comes from the heap.
    st32(kBase, 0x08001000);
    st32(kSize, 0x1000);
    EXPECT_EQ(call_captured("NtAllocateVirtualMemory", {kBase, 0, kSize, 0x2000, 4}, &text), 0u);
    EXPECT_NE(text.find("allocation at 0x08001000 is above 64 MB mapped; it aliases 0x00001000"), std::string::npos)
        << text;
    EXPECT_LT(ld32(kBase), 0x04000000u);

    // Unreadable pointers.
    EXPECT_EQ(call_captured("NtAllocateVirtualMemory", {kBadPointer, 0, kSize, 0x3000, 4}, &text), 0xC0000005u);
    EXPECT_EQ(call_captured("NtAllocateVirtualMemory", {kBase, 0, kBadPointer, 0x3000, 4}, &text), 0xC0000005u);
}

TEST_F(MemoryExportsTest, PureReservationTooLargeForTheHeapIsHalvedUntilItFits) {
    const uint32_t asked = 0x40000000;  // 1 GB
    st32(kBase, 0);
    st32(kSize, asked);
    std::string text;
    // Only a pure reservation falls back.
    EXPECT_EQ(call_captured("NtAllocateVirtualMemory", {kBase, 0, kSize, 0x3000, 4}, &text), 0xC0000017u);
    ASSERT_EQ(call_captured("NtAllocateVirtualMemory", {kBase, 0, kSize, 0x2000, 4}, &text), 0u);
    const uint32_t granted = ld32(kSize);
    // A power-of-two fraction of the request, the largest the heap can back.
    ASSERT_LT(granted, asked);
    EXPECT_EQ(asked % granted, 0u);
    EXPECT_EQ(granted & (granted - 1), 0u);
    EXPECT_GE(xbox_HeapBytesFrom(ld32(kBase)), granted);
    EXPECT_NE(text.find("reserve of 1073741824 clamped to " + std::to_string(granted)), std::string::npos) << text;
    xbox_HeapFree(ld32(kBase));
    EXPECT_EQ(xbox_HeapAlloc(2 * granted, 4096), 0u);
}

TEST_F(MemoryExportsTest, PureReservationFailsWhenNotEvenSixtyFourKilobytesFit) {
    for (uint32_t block : {0x100000u, 0x10000u, 0x1000u})
        while (xbox_HeapAlloc(block, 4096) != 0) {
        }
    st32(kBase, 0);
    for (uint32_t size : {0x40000000u, 0x30000u, 0x10000u}) {
        st32(kSize, size);
        std::string text;
        EXPECT_EQ(call_captured("NtAllocateVirtualMemory", {kBase, 0, kSize, 0x2000, 4}, &text), 0xC0000017u)
            << std::hex << size;
        EXPECT_EQ(ld32(kSize), size);
        EXPECT_EQ(ld32(kBase), 0u);
    }
}

TEST_F(MemoryExportsTest, FreeVirtualMemoryReleasesOnlyWhenAsked) {
    const uint32_t a = xbox_HeapAlloc(0x3000, 4096);
    ASSERT_NE(a, 0u);
    st32(kBase, a);
    st32(kSize, 0);
    std::string text;
    EXPECT_EQ(call("NtFreeVirtualMemory", {0, kSize, 0x8000}), 0xC000000Du);
    EXPECT_EQ(call_captured("NtFreeVirtualMemory", {kBadPointer, kSize, 0x8000}, &text), 0xC0000005u);
    st32(kRecord, 0);
    EXPECT_EQ(call("NtFreeVirtualMemory", {kRecord, kSize, 0x8000}), 0xC000000Du);
    // Without RECOMP_VFREE: success, nothing freed.
    EXPECT_EQ(call("NtFreeVirtualMemory", {kBase, kSize, 0x8000}), 0u);
    EXPECT_GE(xbox_HeapBytesFrom(a), 0x3000u);
    platform::env_set("RECOMP_VFREE", "1");
    EXPECT_EQ(call("NtFreeVirtualMemory", {kBase, kSize, 0x4000}), 0u);  // decommit: kept
    EXPECT_GE(xbox_HeapBytesFrom(a), 0x3000u);
    const uint32_t bytes = xbox_HeapBytesFrom(a);
    EXPECT_EQ(call("NtFreeVirtualMemory", {kBase, kSize, 0x8000}), 0u);
    EXPECT_EQ(ld32(kSize), bytes);
    EXPECT_EQ(xbox_HeapBytesFrom(a), 0u);
}

TEST_F(MemoryExportsTest, QueryVirtualMemoryReportsRamAboveTheCodeAsCommitted) {
    struct Case {
        uint32_t address, base, alloc_protect, size, state, type;
    } const cases[] = {
        {0x00001234, 0x00001000, 0, 0x1000, 0x10000, 0},                   // below the code
        {0x00100000, 0x00100000, 4, 0x3F00000, 0x1000, 0x20000},           // RAM
        {0x00011FFF, 0x00011000, 4, 0x3FEF000, 0x1000, 0x20000},           // the code's first page
        {0x03FFFFFF, 0x03FFF000, 4, 0x1000, 0x1000, 0x20000},              // the last page
        {0x04000000, 0x04000000, 0, 0x1000, 0x10000, 0},                   // above 64 MB
        {0x80001000, 0x80001000, 0, 0x1000, 0x10000, 0},                   // the contiguous window
    };
    for (const Case& k : cases) {
        fill(kRecord, 0xEE, 32);
        std::string text;
        ASSERT_EQ(call_captured("NtQueryVirtualMemory", {k.address, kRecord}, &text), 0u);
        EXPECT_EQ(ld32(kRecord + 0), k.base) << std::hex << k.address;
        EXPECT_EQ(ld32(kRecord + 4), k.base);
        EXPECT_EQ(ld32(kRecord + 8), k.alloc_protect);
        EXPECT_EQ(ld32(kRecord + 12), k.size) << std::hex << k.address;
        EXPECT_EQ(ld32(kRecord + 16), k.state);
        EXPECT_EQ(ld32(kRecord + 20), 4u);
        EXPECT_EQ(ld32(kRecord + 24), k.type);
        EXPECT_EQ(ld32(kRecord + 28), 0xEEEEEEEEu);  // 28 bytes only
    }
    EXPECT_EQ(call("NtQueryVirtualMemory", {0x100000, 0}), 0xC000000Du);
    std::string text;
    EXPECT_EQ(call_captured("NtQueryVirtualMemory", {0x100000, kBadPointer}, &text), 0xC0000005u);
}

TEST_F(MemoryExportsTest, StatisticsProtectionAndIoMappings) {
    fill(kRecord, 0xCC, 40);
    ASSERT_EQ(call("MmQueryStatistics", {kRecord}), 0u);
    EXPECT_EQ(ld32(kRecord), 36u);
    EXPECT_EQ(ld32(kRecord + 4), 16384u);
    EXPECT_EQ(ld32(kRecord + 32), 0u);
    EXPECT_EQ(ld32(kRecord + 36), 0xCCCCCCCCu);
    EXPECT_EQ(call("MmQueryStatistics", {0}), 0xC000000Du);
    std::string text;
    EXPECT_EQ(call_captured("MmQueryStatistics", {kBadPointer}, &text), 0xC0000005u);

    EXPECT_EQ(call("MmQueryAddressProtect", {0}), 0u);
    EXPECT_EQ(call("MmQueryAddressProtect", {0x300000}), kPageReadWrite);
    EXPECT_EQ(call("MmSetAddressProtect", {0x300000, 0x1000, 0x202}), 0u);
    EXPECT_EQ(call("MmQueryAddressProtect", {0x300000}), kPageReadOnly);
    EXPECT_EQ(call("MmSetAddressProtect", {0x300000, 0x1000, 0x04}), 0u);
    EXPECT_EQ(call("MmQueryAddressProtect", {0x300000}), kPageReadWrite);
    // A range outside guest memory is refused below; the answer stays 0.
    EXPECT_EQ(call("MmSetAddressProtect", {0xFFFFF000, 0x2000, 0x02}), 0u);

    EXPECT_EQ(call("MmPersistContiguousMemory", {0x80003000, 0x1000, 1}), 0u);
    EXPECT_EQ(call("MmLockUnlockBufferPages", {0x300000, 0x1000, 0}), 0u);

    const uint32_t io = call_captured("MmMapIoSpace", {0xFD000000, 0x2000, 4}, &text);
    ASSERT_NE(io, 0u);
    EXPECT_EQ(io % 4096, 0u);
    EXPECT_LT(io, 0x04000000u);
    EXPECT_NE(text.find("MmMapIoSpace: phys=0xFD000000 size=8192"), std::string::npos) << text;
    EXPECT_GE(xbox_HeapBytesFrom(io), 0x2000u);
    EXPECT_EQ(call("MmUnmapIoSpace", {io, 0x2000}), 0u);
    EXPECT_EQ(xbox_HeapBytesFrom(io), 0u);
}

TEST_F(MemoryExportsTest, PhysicalAddressTraceIsLimited) {
    platform::env_set("RECOMP_PHYS_TRACE", "");
    testing::internal::CaptureStderr();
    for (int i = 0; i < 210; ++i) call("MmGetPhysicalAddress", {0x80001000});
    const std::string text = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t p = text.find("[PHYS] 0x80001000 -> 0x00001000"); p != std::string::npos;
         p = text.find("[PHYS]", p + 1))
        ++lines;
    EXPECT_EQ(lines, 200u);
}

}  // namespace
