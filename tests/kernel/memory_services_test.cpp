// The second layer's virtual memory: physical addresses and the contiguous
// section's pages, protection conversion, statistics, protection queries and
// the host-side allocations.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "guest/memory.h"
#include "kernel/kernel_layer.h"
#include "kernel/virtual_memory.h"
#include "support/bridge_fixture.h"

using namespace guest;

namespace {

class PhysicalAddressTest : public ::testing::Test {
protected:
    void SetUp() override { xbox_ResetContiguousPages(); }
    void TearDown() override { xbox_ResetContiguousPages(); }
};

TEST_F(PhysicalAddressTest, TheWindowMapsToPhysicalAndMarksItsPages) {
    EXPECT_EQ(xbox_IsPageCommitted(0x00123000), 0u);
    EXPECT_EQ(xbox_MmGetPhysicalAddress(0x80123456), 0x00123456u);
    EXPECT_EQ(xbox_IsPageCommitted(0x00123000), 1u);
    EXPECT_EQ(xbox_IsPageCommitted(0x00123FFF), 1u);
    EXPECT_EQ(xbox_IsPageCommitted(0x00122FFF), 0u);
    EXPECT_EQ(xbox_IsPageCommitted(0x00124000), 0u);
    // The upper half of the window is always the section, and is not marked.
    EXPECT_EQ(xbox_MmGetPhysicalAddress(0x86000000), 0x06000000u);
    EXPECT_EQ(xbox_MmGetPhysicalAddress(0x87FFFFFF), 0x07FFFFFFu);
    EXPECT_EQ(xbox_MmGetPhysicalAddress(0x88000000), 0x88000000u);
    EXPECT_EQ(xbox_MmGetPhysicalAddress(0x00400000), 0x00400000u);
    EXPECT_EQ(xbox_MmGetPhysicalAddress(0x7FFFFFFF), 0x7FFFFFFFu);
    EXPECT_EQ(xbox_IsPageCommitted(0x00400000), 0u);
    EXPECT_EQ(xbox_IsPageCommitted(0x05000000), 1u);
    EXPECT_EQ(xbox_IsPageCommitted(0x04000000), 1u);
    EXPECT_EQ(xbox_IsPageCommitted(0x07FFFFFF), 1u);
    EXPECT_EQ(xbox_IsPageCommitted(0x08000000), 0u);
    EXPECT_EQ(xbox_IsPageCommitted(0xFFFFFFFF), 0u);
    // The first and last marked pages.
    xbox_MmGetPhysicalAddress(0x80000000);
    xbox_MmGetPhysicalAddress(0x83FFFFFF);
    EXPECT_EQ(xbox_IsPageCommitted(0), 1u);
    EXPECT_EQ(xbox_IsPageCommitted(0x03FFF000), 1u);
}

// Eight threads mark the eight pages of one bitmap byte at once, over and
// over; no mark may be lost.
TEST_F(PhysicalAddressTest, ConcurrentMarksKeepEachOthersBits) {
    for (int round = 0; round < 200; ++round) {
        xbox_ResetContiguousPages();
        std::vector<std::thread> threads;
        for (uint32_t page = 0; page < 8; ++page)
            threads.emplace_back([page] { xbox_MmGetPhysicalAddress(0x80200000 + (page << 12)); });
        for (auto& t : threads) t.join();
        for (uint32_t page = 0; page < 8; ++page) ASSERT_EQ(xbox_IsPageCommitted(0x200000 + (page << 12)), 1u);
    }
}

TEST(ProtectionConversion, OneBitKeepsItAnythingElseIsReadWrite) {
    struct Case {
        uint32_t xbox, host;
    } const cases[] = {
        {0x01, 0x01}, {0x02, 0x02}, {0x04, 0x04}, {0x08, 0x08}, {0x10, 0x10}, {0x20, 0x20}, {0x40, 0x40},
        {0x80, 0x04}, {0x00, 0x04}, {0x06, 0x04}, {0x204, 0x04}, {0x402, 0x02}, {0x220, 0x20}, {0xFF, 0x04},
        {0x200, 0x04},
    };
    for (const Case& k : cases) EXPECT_EQ(xbox_ConvertProtection(k.xbox), k.host) << std::hex << k.xbox;
}

TEST(MemoryStatistics, TheRecordHasTheKernelsLayout) {
    EXPECT_EQ(xbox_MmQueryStatistics(nullptr), 0xC000000Du);
    XboxMemoryStatistics r;
    std::memset(&r, 0xCC, sizeof r);
    ASSERT_EQ(xbox_MmQueryStatistics(&r), 0u);
    EXPECT_EQ(r.length, 36u);
    EXPECT_EQ(r.total_physical_pages, 16384u);
    EXPECT_TRUE(r.available_pages <= 16384u) << r.available_pages;
    EXPECT_GT(r.available_pages, 0u);
    EXPECT_EQ(r.virtual_memory_bytes_committed, 0u);
    EXPECT_EQ(r.image_pages_committed, 0u);
}

class GuestWindowProtectionTest : public kernel_testing::BridgeFixture {
protected:
    void SetUp() override {
        BridgeFixture::SetUp();
        ASSERT_NE(load({74}), 0u);
    }
};

TEST_F(GuestWindowProtectionTest, QueryAndSetFollowThePages) {
    EXPECT_EQ(xbox_MmQueryAddressProtect(host_ptr(0x300000)), kPageReadWrite);
    xbox_MmSetAddressProtect(host_ptr(0x300000), 0x1000, 0x202);  // read-only, no-cache
    EXPECT_EQ(xbox_MmQueryAddressProtect(host_ptr(0x300000)), kPageReadOnly);
    EXPECT_EQ(xbox_MmQueryAddressProtect(host_ptr(0x301000)), kPageReadWrite);
    xbox_MmSetAddressProtect(host_ptr(0x300000), 0x1000, 0x06);  // two bits: read-write
    EXPECT_EQ(xbox_MmQueryAddressProtect(host_ptr(0x300000)), kPageReadWrite);
    st32(0x300000, 1);
    // Unmapped guest space and host memory the kernel does not own.
    EXPECT_EQ(xbox_MmQueryAddressProtect(host_ptr(0xFC000000)), kPageNoAccess);
    int local = 0;
    EXPECT_EQ(xbox_MmQueryAddressProtect(&local), kPageNoAccess);
}

TEST_F(GuestWindowProtectionTest, QueryVirtualMemoryDescribesRegions) {
    HostMemoryRegionRecord r{};
    size_t n = 0;
    ASSERT_EQ(xbox_NtQueryVirtualMemory(host_ptr(0x300010), &r, sizeof r, &n), 0u);
    EXPECT_EQ(n, 48u);
    EXPECT_EQ(r.state, kMemCommit);
    EXPECT_EQ(r.protect, kPageReadWrite);
    EXPECT_LE(r.base_address, reinterpret_cast<uintptr_t>(host_ptr(0x300010)));
    EXPECT_GT(r.base_address + r.region_size, reinterpret_cast<uintptr_t>(host_ptr(0x300010)));
    // A short buffer takes the first bytes only.
    uint8_t small[12];
    std::memset(small, 0xEE, sizeof small);
    ASSERT_EQ(xbox_NtQueryVirtualMemory(host_ptr(0x300010), small, 8, &n), 0u);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(std::memcmp(small, &r.base_address, 8), 0);
    EXPECT_EQ(small[8], 0xEE);
    int local = 0;
    EXPECT_EQ(xbox_NtQueryVirtualMemory(&local, &r, sizeof r, &n), 0xC000000Du);
    EXPECT_EQ(xbox_NtQueryVirtualMemory(host_ptr(0x300010), nullptr, 48, &n), 0xC000000Du);
}

class HostAllocationTest : public ::testing::Test {
protected:
    void SetUp() override { xbox_KernelLayerReset(); }
};

TEST_F(HostAllocationTest, RegionsAndAlignedBlocks) {
    auto* contiguous = static_cast<uint8_t*>(xbox_MmAllocateContiguousMemory(5000));
    ASSERT_NE(contiguous, nullptr);
    contiguous[4999] = 1;
    EXPECT_EQ(xbox_MmQueryAllocationSize(contiguous + 100), 8192u);
    EXPECT_EQ(xbox_MmQueryAddressProtect(contiguous), kPageReadWrite);
    xbox_MmFreeContiguousMemory(contiguous);
    EXPECT_EQ(xbox_MmQueryAllocationSize(contiguous), 0u);

    auto* aligned = static_cast<uint8_t*>(xbox_MmAllocateContiguousMemoryEx(100, 0, 0xFFFFFFFF, 0x10000, 0x04));
    ASSERT_NE(aligned, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 0x10000, 0u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(aligned[i], 0);
    xbox_MmFreeContiguousMemory(aligned);
    // Not a power of two: a region with the converted protection.
    void* region = xbox_MmAllocateContiguousMemoryEx(100, 0, 0xFFFFFFFF, 3000, 0x02);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(xbox_MmQueryAddressProtect(region), kPageReadOnly);
    xbox_MmFreeContiguousMemory(region);

    // What was never handed out is left alone.
    int local = 0;
    xbox_MmFreeContiguousMemory(&local);
    xbox_MmFreeSystemMemory(&local, 4);
    xbox_MmUnmapIoSpace(&local, 4);
    xbox_MmDeleteKernelStack(nullptr, &local);
    xbox_MmFreeContiguousMemory(nullptr);

    uint32_t extra = 9;
    void* gpu = xbox_MmClaimGpuInstanceMemory(4096, &extra);
    ASSERT_NE(gpu, nullptr);
    EXPECT_EQ(extra, 0u);
    xbox_MmFreeContiguousMemory(gpu);

    auto* top = static_cast<uint8_t*>(xbox_MmCreateKernelStack(0x4000, 0));
    ASSERT_NE(top, nullptr);
    top[-1] = 1;
    EXPECT_EQ(xbox_MmQueryAllocationSize(top - 1), 0x4000u);
    xbox_MmDeleteKernelStack(top, top - 0x4000);
    EXPECT_EQ(xbox_MmQueryAllocationSize(top - 1), 0u);

    void* system = xbox_MmAllocateSystemMemory(4096, 0x204);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(xbox_MmQueryAddressProtect(system), kPageReadWrite);
    xbox_MmFreeSystemMemory(system, 4096);
    void* io = xbox_MmMapIoSpace(0xFD000000, 4096, 0x04);
    ASSERT_NE(io, nullptr);
    xbox_MmUnmapIoSpace(io, 4096);
}

TEST_F(HostAllocationTest, AllocateAndFreeVirtualMemory) {
    size_t size = 3 * 4096;
    void* base = nullptr;
    EXPECT_EQ(xbox_NtAllocateVirtualMemory(nullptr, 0, &size, kMemCommit, 0x04), 0xC000000Du);
    EXPECT_EQ(xbox_NtAllocateVirtualMemory(&base, 0, nullptr, kMemCommit, 0x04), 0xC000000Du);
    ASSERT_EQ(xbox_NtAllocateVirtualMemory(&base, 0, &size, kMemReserve, 0x04), 0u);
    ASSERT_NE(base, nullptr);
    HostMemoryRegionRecord r{};
    ASSERT_EQ(xbox_NtQueryVirtualMemory(base, &r, sizeof r, nullptr), 0u);
    EXPECT_EQ(r.state, kMemReserve);
    // Commit the second page of the reservation.
    void* second = static_cast<uint8_t*>(base) + 4096;
    size_t one = 4096;
    ASSERT_EQ(xbox_NtAllocateVirtualMemory(&second, 0, &one, kMemCommit, 0x04), 0u);
    static_cast<uint8_t*>(second)[0] = 5;
    ASSERT_EQ(xbox_NtQueryVirtualMemory(second, &r, sizeof r, nullptr), 0u);
    EXPECT_EQ(r.state, kMemCommit);
    EXPECT_EQ(r.protect, kPageReadWrite);
    // Decommit it: its contents go.
    ASSERT_EQ(xbox_NtFreeVirtualMemory(&second, &one, kMemDecommit), 0u);
    EXPECT_NE(second, nullptr);
    ASSERT_EQ(xbox_NtAllocateVirtualMemory(&second, 0, &one, kMemCommit, 0x04), 0u);
    EXPECT_EQ(static_cast<uint8_t*>(second)[0], 0);
    // Release: the base is cleared; a second release fails.
    void* keep = base;
    size_t zero = 0;
    ASSERT_EQ(xbox_NtFreeVirtualMemory(&base, &zero, kMemRelease), 0u);
    EXPECT_EQ(base, nullptr);
    EXPECT_EQ(xbox_NtFreeVirtualMemory(&keep, &zero, kMemRelease), 0xC0000001u);
    EXPECT_EQ(xbox_NtFreeVirtualMemory(&base, &zero, kMemRelease), 0xC000000Du);
    EXPECT_EQ(xbox_NtFreeVirtualMemory(nullptr, &zero, kMemRelease), 0xC000000Du);
    // Foreign host memory is never released or committed.
    int local = 0;
    void* foreign = &local;
    EXPECT_EQ(xbox_NtFreeVirtualMemory(&foreign, &zero, kMemRelease), 0xC0000001u);
    EXPECT_EQ(xbox_NtAllocateVirtualMemory(&foreign, 0, &one, kMemCommit, 0x04), 0xC0000017u);
    size_t none = 0;
    void* any = nullptr;
    EXPECT_EQ(xbox_NtAllocateVirtualMemory(&any, 0, &none, kMemCommit, 0x04), 0xC0000017u);
}

}  // namespace
