// Page protection and fixed-address commits inside the guest window.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "guest/context.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "kernel/virtual_memory.h"
#include "support/memory_layout_fixture.h"
#include "support/xbe_builder.h"

using namespace guest;

namespace {

class VirtualMemoryTest : public testing_support::MemoryLayoutFixture {
protected:
    void SetUp() override {
        MemoryLayoutFixture::SetUp();
        testing_support::XbeBuilder b;
        b.add_section(".text", 0x11000, 0x1000, std::vector<uint8_t>(16, 1), testing_support::XbeBuilder::kExecutable);
        ASSERT_EQ(init_layout(b.build()), 1);
    }
};

TEST_F(VirtualMemoryTest, ProtectReportsThePreviousProtectionOfThePage) {
    uint32_t old = 0;
    ASSERT_TRUE(xbox_VirtualProtect(host_ptr(0x200000), 0x2000, kPageReadOnly, &old));
    EXPECT_EQ(old, kPageReadWrite);
    ASSERT_TRUE(xbox_VirtualProtect(host_ptr(0x201000), 1, kPageNoAccess, &old));
    EXPECT_EQ(old, kPageReadOnly);
    ASSERT_TRUE(xbox_VirtualProtect(host_ptr(0x201000), 1, kPageExecuteReadWrite, &old));
    EXPECT_EQ(old, kPageNoAccess);
    ASSERT_TRUE(xbox_VirtualProtect(host_ptr(0x200000), 0x2000, kPageReadWrite | 0x200, &old));  // no-cache dropped
    st32(0x201000, 5);
    EXPECT_EQ(ld32(0x201000), 5u);
}

TEST_F(VirtualMemoryTest, RefusesRangesOutsideMappedMemory) {
    uint8_t* base = xbox_GuestBase();
    EXPECT_FALSE(xbox_VirtualProtect(host_ptr(0xFE000000), 4096, kPageReadOnly, nullptr));  // not mapped
    EXPECT_FALSE(xbox_VirtualProtect(base - 4096, 4096, kPageReadOnly, nullptr));
    EXPECT_FALSE(xbox_VirtualProtect(host_ptr(0xFFFFF000), 0x10000, kPageReadOnly, nullptr));
    EXPECT_EQ(xbox_VirtualAlloc(host_ptr(0xFDFFF000), 0x2000, kMemCommit, kPageReadWrite), nullptr);  // partly mapped
    EXPECT_EQ(xbox_VirtualAlloc(nullptr, 4096, kMemCommit, kPageReadWrite), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(VirtualMemoryTest, CommitsFreeRangesAndKeepsCommittedContents) {
    void* p = xbox_VirtualAlloc(host_ptr(0xFE000000), 100, kMemCommit | kMemReserve, kPageReadWrite);
    ASSERT_EQ(p, host_ptr(0xFE000000));
    st32(0xFE000010, 0x1234);
    EXPECT_EQ(xbox_VirtualAlloc(host_ptr(0xFE000000), 4096, kMemCommit, kPageReadOnly), p);
    EXPECT_EQ(ld32(0xFE000010), 0x1234u);
    EXPECT_EQ(xbox_AddressSpace()->page_protection(0xFE000000), platform::Protect::Read);
    // A reservation alone changes nothing.
    EXPECT_EQ(xbox_VirtualAlloc(host_ptr(0xFE100000), 4096, kMemReserve, kPageReadWrite), host_ptr(0xFE100000));
    EXPECT_EQ(xbox_AddressSpace()->page_protection(0xFE100000), platform::Protect::None);
}

}  // namespace
