// IRQL tracking: levels, the guest mirror, the raised-thread count, the holder
// report and the misuse checks of the raise/lower exports.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "guest/translated.h"
#include "kernel/irql.h"
#include "kernel_exports_fixture.h"

using namespace guest;
using kernel_test::call_export;
using kernel_test::find_export;

namespace {

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class IrqlTest : public kernel_test::KernelExportsFixture {
protected:
    void SetUp() override {
        KernelExportsFixture::SetUp();
        kernel_irql_reset_for_tests();
    }
    void TearDown() override {
        kernel_irql_reset_for_tests();
        KernelExportsFixture::TearDown();
    }
};

TEST_F(IrqlTest, OnlyCrossingsOfDispatchLevelCount) {
    EXPECT_EQ(kernel_raise_irql(2), 0u);
    EXPECT_EQ(kernel_raise_irql(16), 2u);
    EXPECT_EQ(kernel_irql_raised_count(), 1);
    EXPECT_EQ(kernel_irql_transitions(), 1);
    EXPECT_TRUE(kernel_irql_raised());
    kernel_lower_irql(2);
    kernel_lower_irql(0);
    EXPECT_EQ(kernel_irql_raised_count(), 0);
    EXPECT_EQ(kernel_irql_transitions(), 2);
    EXPECT_FALSE(kernel_irql_raised());
    // Passive levels below 2 never count.
    kernel_raise_irql(1);
    kernel_lower_irql(0);
    EXPECT_EQ(kernel_irql_transitions(), 2);
}

TEST_F(IrqlTest, LevelIsMirroredIntoTheTibOnlyWhenThereIsOne) {
    GuestContext& c = ctx();
    const uint32_t tib = kScratch;
    c.fs_base = tib;
    st8(tib + kPcrIrqlOffset, 0xAA);
    kernel_raise_irql(5);
    EXPECT_EQ(ld8(tib + kPcrIrqlOffset), 5u);
    kernel_lower_irql(0);
    EXPECT_EQ(ld8(tib + kPcrIrqlOffset), 0u);

    c.fs_base = 0;
    st8(kPcrIrqlOffset, 0x5A);
    kernel_raise_irql(2);
    EXPECT_EQ(kernel_current_irql(), 2u);
    EXPECT_EQ(ld8(kPcrIrqlOffset), 0x5Au) << "no TIB: guest memory is not written";
    kernel_lower_irql(0);
}

TEST_F(IrqlTest, ExportsTakeTheLevelInEcx) {
    kernel::KernelExport raise = find_export(kernel::timer_exports(), "KfRaiseIrql");
    kernel::KernelExport lower = find_export(kernel::timer_exports(), "KfLowerIrql");
    kernel::KernelExport to_dpc = find_export(kernel::timer_exports(), "KeRaiseIrqlToDpcLevel");
    GuestContext& c = ctx();
    c.ecx = 0xFFFFFF01;  // only the low byte is the level
    EXPECT_EQ(call_export(raise, {}), 0u);
    EXPECT_EQ(kernel_current_irql(), 1u);
    EXPECT_EQ(call_export(to_dpc, {}), 1u);
    EXPECT_EQ(kernel_current_irql(), 2u);
    c.ecx = 0;
    call_export(lower, {});
    EXPECT_EQ(kernel_current_irql(), 0u);
    EXPECT_EQ(kernel_irql_raised_count(), 0);
}

TEST_F(IrqlTest, MisusedRaiseAndLowerAreLoggedAndStillDone) {
    kernel_raise_irql(16);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kernel_KfRaiseIrql(2), 16u);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("KfRaiseIrql: attempt to lower IRQL from 16 to 2 (use KfLowerIrql)"), std::string::npos)
        << out;
    EXPECT_EQ(kernel_current_irql(), 2u);
    kernel_lower_irql(0);

    const int32_t before = kernel_irql_raised_count();
    testing::internal::CaptureStderr();
    kernel_KfLowerIrql(5);
    out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("[IRQLBUG] tid "), std::string::npos) << out;
    EXPECT_NE(out.find("KfLowerIrql(5) while at 0 -- counted as a raise"), std::string::npos) << out;
    EXPECT_NE(out.find("KfLowerIrql: attempt to raise IRQL from 0 to 5 (use KfRaiseIrql)"), std::string::npos) << out;
    EXPECT_EQ(kernel_current_irql(), 5u);
    EXPECT_EQ(kernel_irql_raised_count(), before + 1);

    // The [IRQLBUG] line is printed for the first 20 occurrences only.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 25; ++i) {
        kernel_lower_irql(0);
        kernel_KfLowerIrql(5);
    }
    out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(out, "[IRQLBUG]"), 19u);
    kernel_lower_irql(0);
}

TEST_F(IrqlTest, HolderReportListsEightOfNineRaisedThreads) {
    constexpr int kThreads = 9;
    std::atomic<int> raised{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            ctx() = kContextTemplate;
            ctx().fs_base = 0;
            kernel_raise_irql(kDispatchLevel);
            raised.fetch_add(1);
            while (!release.load()) std::this_thread::yield();
            kernel_lower_irql(0);
        });
    }
    while (raised.load() < kThreads) std::this_thread::yield();
    EXPECT_EQ(kernel_irql_raised_count(), kThreads);
    testing::internal::CaptureStderr();
    kernel_report_irql_holders();
    const std::string out = testing::internal::GetCapturedStderr();
    release.store(true);
    for (auto& t : threads) t.join();
    EXPECT_NE(out.find("[IRQLHOLD] depth=9 transitions=9, raised threads:"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "raised from host"), static_cast<size_t>(kIrqlHolderSlots)) << out;
    EXPECT_EQ(kernel_irql_raised_count(), 0);
    // Every slot was freed: a new raise is listed again.
    kernel_raise_irql(kDispatchLevel);
    testing::internal::CaptureStderr();
    kernel_report_irql_holders();
    EXPECT_EQ(count_of(testing::internal::GetCapturedStderr(), "raised from host"), 1u);
    kernel_lower_irql(0);
}

}  // namespace
