// The fiber deletion replacement: it frees the fiber's host slot, so a game
// that creates and deletes many more fibers than there are slots keeps
// running, and it still makes the kernel call with the record's two words.
#include "patches/fiber_deletion.h"

#include <gtest/gtest.h>

#include <vector>

#include "guest/fiber_switch.h"
#include "guest/translated.h"
#include "platform/env.h"
#include "support/guest_memory.h"

namespace {

using namespace guest;

// Thread layout as the console library leaves it: TIB at fs_base, TLS array
// at +4, the library's TLS slot (a negative index) naming the data block that
// holds the current fiber at +8.
constexpr uint32_t kTib = 0x4000;
constexpr uint32_t kTlsArray = 0x5100;
constexpr int32_t kTlsIndex = -16;
constexpr uint32_t kTlsData = 0x5200;
constexpr uint32_t kMainFiber = 0x100000;
constexpr uint32_t kFiberBase = 0x210000;
constexpr uint32_t kFiberStride = 0x1000;
constexpr uint32_t kKernelRoutine = 0x600000;  // stands in for the kernel export
constexpr uint32_t kCallerReturn = 0x401000;

struct KernelCall {
    uint32_t word1, word2;
};
std::vector<KernelCall> g_kernel_calls;

// The kernel routine: stdcall with two arguments, answers 0x1234.
void FakeKernelRoutine() {
    GuestContext& c = ctx();
    g_kernel_calls.push_back({ld32(c.esp + 4), ld32(c.esp + 8)});
    c.eax = 0x1234;
    ret(c, 8);
}

__attribute__((noinline)) GuestContext& fresh_ctx() {
    __asm__ volatile("");
    return ctx();
}

void switch_to(uint32_t target) {
    GuestContext& c = ctx();
    push32(c, target);
    call_dispatch(c, kSwitchToFiberAddress, kCallerReturn);
}

// A fiber body that only ever switches back to the main fiber.
void BounceStart() {
    for (;;) switch_to(kMainFiber);
}

void delete_fiber(uint32_t fiber) {
    GuestContext& c = ctx();
    push32(c, fiber);
    call_dispatch(c, kDeleteFiberAddress, kCallerReturn);
}

class FiberDeletionTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::env_set("VLK_FIBER_SLOTS", nullptr);
        fiber_switch_reset_for_tests();
        GuestTable table;
        table.add({kFiberStartRoutineAddress, BounceStart, "BounceStart"});
        table.add({kKernelRoutine, FakeKernelRoutine, "FakeKernelRoutine"});
        guest_register_overrides(table);
        patches::register_overrides(table);
        guest_table_install(table);
        st32(patches::kDeleteFiberKernelThunk, kKernelRoutine);
        st32(kFiberTlsIndexAddress, uint32_t(kTlsIndex));
        GuestContext& c = ctx();
        c.fs_base = kTib;
        st32(kTib, 0xFFFFFFFF);
        st32(kTib + kTibTlsArrayOffset, kTlsArray);
        st32(kTlsArray + 4u * uint32_t(kTlsIndex), kTlsData);
        st32(kTlsData + kTlsCurrentFiberOffset, kMainFiber);
        g_kernel_calls.clear();
    }
    void TearDown() override {
        fiber_switch_reset_for_tests();
        guest_table_install(nullptr, 0);
    }
    testing_support::GuestMemory mem_;
};

TEST_F(FiberDeletionTest, ManyMoreFibersThanSlotsComeAndGo) {
    // Three times the slot count, one live fiber at a time: without the
    // release the 513th switch finds the table full and stops the process.
    constexpr uint32_t kFibers = 3 * kFiberSlotCount;
    for (uint32_t i = 0; i < kFibers; i++) {
        uint32_t f = kFiberBase + (i % 64) * kFiberStride;
        st32(f + kFiberTagOffset, 0);  // a new record: no tag
        st32(f + patches::kFiberRecordKernelWord1, 0xA000 + i);
        st32(f + patches::kFiberRecordKernelWord2, 0xB000 + i);
        uint32_t esp = fresh_ctx().esp;
        switch_to(f);
        ASSERT_GE(fiber_slot_index(f), 0) << i;
        GuestContext& c = fresh_ctx();
        c.eax = 0;
        delete_fiber(f);
        ASSERT_EQ(fiber_slot_index(f), -1) << i;
        ASSERT_EQ(c.eax, 0x1234u) << "the kernel routine's result";
        ASSERT_EQ(c.esp, esp) << "argument and return address popped";
    }
    ASSERT_EQ(g_kernel_calls.size(), size_t(kFibers));
    EXPECT_EQ(g_kernel_calls[7].word1, 0xA007u);
    EXPECT_EQ(g_kernel_calls[7].word2, 0xB007u);
}

TEST_F(FiberDeletionTest, ARecordWithoutAHostFiberStillReachesTheKernel) {
    uint32_t f = kFiberBase;
    st32(f + patches::kFiberRecordKernelWord1, 0x11);
    st32(f + patches::kFiberRecordKernelWord2, 0x22);
    GuestContext& c = ctx();
    uint32_t esp = c.esp;
    delete_fiber(f);
    ASSERT_EQ(g_kernel_calls.size(), 1u);
    EXPECT_EQ(g_kernel_calls[0].word1, 0x11u);
    EXPECT_EQ(g_kernel_calls[0].word2, 0x22u);
    EXPECT_EQ(c.eax, 0x1234u);
    EXPECT_EQ(c.esp, esp);
}

TEST_F(FiberDeletionTest, AnUnreachableKernelRoutineLeavesTheStackSound) {
    st32(patches::kDeleteFiberKernelThunk, 0);  // import never filled in
    GuestContext& c = ctx();
    uint32_t esp = c.esp;
    c.eax = 0x77;
    testing::internal::CaptureStderr();
    delete_fiber(kFiberBase);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(g_kernel_calls.empty());
    EXPECT_EQ(c.eax, 0u);
    EXPECT_EQ(c.esp, esp);
}

}  // namespace
