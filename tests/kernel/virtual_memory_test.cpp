// Page protection and fixed-address commits inside the guest window.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "guest/context.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "kernel/virtual_memory.h"
#include "support/xbe_builder.h"

using namespace guest;

namespace {

void no_op() {}
void no_thunks(uint32_t, uint32_t) {}

class VirtualMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        MemoryLayoutHooks& h = memory_layout_hooks();
        h.set_thunk_table = no_thunks;
        h.start_headless = no_op;
        h.stop_headless = no_op;
        h.arm_memory_watch = no_op;
        h.disarm_memory_watch = no_op;
        ctx() = kContextTemplate;
        testing_support::XbeBuilder b;
        b.add_section(".text", 0x11000, 0x1000, std::vector<uint8_t>(16, 1), testing_support::XbeBuilder::kExecutable);
        std::vector<uint8_t> image = b.build();
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(xbox_MemoryLayoutInit(image.data(), image.size()), 1);
        ::testing::internal::GetCapturedStderr();
    }
    void TearDown() override {
        xbox_MemoryLayoutShutdown();
        memory_layout_reset_hooks();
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
