// What happens when the process-wide tables fill up: the guest lock table,
// the Ke shadow table and the event signal counts. They are never emptied, so
// these tests have a program of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "guest/memory.h"
#include "guest/vcpu_helpers.h"
#include "kernel/nt_status.h"
#include "kernel/waits.h"
#include "kernel/xbox_critical_sections.h"
#include "kernel_exports_fixture.h"
#include "platform/time.h"

using namespace guest;
using namespace kernel;
using kernel_test::call_export;
using kernel_test::find_export;
using platform::Handle;

namespace {

class TableLimitsTest : public kernel_test::KernelExportsFixture {};

// Count of a substring.
int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Past 4096 records, every further record shares one recursive lock: it
// still keeps other threads out, and the holder may take any of them.
TEST_F(TableLimitsTest, FullLockTableSharesOneLock) {
    KernelExport init = find_export(critical_section_exports(), "RtlInitializeCriticalSection");
    KernelExport enter = find_export(critical_section_exports(), "RtlEnterCriticalSection");
    KernelExport leave = find_export(critical_section_exports(), "RtlLeaveCriticalSection");
    KernelExport try_enter = find_export(critical_section_exports(), "RtlTryEnterCriticalSection");
    const uint32_t base = 0x300000;
    // A repeated run finds the table full already (it is never emptied).
    const bool first_run = !guest_lock_stats().table_full;
    if (first_run) {
        const int start = guest_lock_stats().entries;
        testing::internal::CaptureStderr();
        for (int i = start; i < static_cast<int>(kGuestLockTableSize); ++i) call_export(init, {base + 32u * i});
        EXPECT_EQ(guest_lock_stats().entries, static_cast<int>(kGuestLockTableSize));
        EXPECT_FALSE(guest_lock_stats().table_full);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }

    const uint32_t over1 = base + 32u * kGuestLockTableSize;
    const uint32_t over2 = over1 + 32;
    testing::internal::CaptureStderr();
    call_export(init, {over1});
    call_export(init, {over2});
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(guest_lock_stats().table_full);
    EXPECT_EQ(count_of(text, "critical-section table full at 4096 entries"), first_run ? 1 : 0) << text;
    EXPECT_NE(guest_lock_lookup(host_ptr(over1)), nullptr);
    EXPECT_EQ(guest_lock_lookup(host_ptr(over1)), guest_lock_lookup(host_ptr(over2)));

    auto other_thread_try = [&](uint32_t record) {
        std::atomic<uint32_t> r{0xFFFFFFFF};
        Handle t = vcpu_test::spawn([&] {
            kernel_test::use_guest_stack(0x500000);
            r = call_export(try_enter, {record});
            if (r == 1) call_export(leave, {record});
            return 0u;
        });
        EXPECT_TRUE(vcpu_test::join(t));
        return r.load();
    };
    call_export(enter, {over1});
    EXPECT_EQ(other_thread_try(over1), 0u);
    EXPECT_EQ(other_thread_try(over2), 0u) << "the overflowing locks share one lock";
    EXPECT_EQ(call_export(try_enter, {over2}), 1u);  // recursive for its holder
    call_export(leave, {over2});
    EXPECT_EQ(other_thread_try(base), 1u) << "table locks are their own";
    call_export(leave, {over1});
    EXPECT_EQ(other_thread_try(over2), 1u);
}

// A full shadow table drops (and closes) the new host object; a guest event
// that finds no room waits with no host event: it times out at once unless a
// signal is pending.
TEST_F(TableLimitsTest, FullShadowTable) {
    const uint32_t base = 0x400000;
    Handle last = 0;
    for (uint32_t i = 0; i < kShadowSlots; ++i) kernel_shadow_set(base + 16 * i, last = platform::event_create(true, false));
    EXPECT_EQ(kernel_shadow_get(base + 16 * (kShadowSlots - 1)), last);
    Handle dropped = platform::event_create(true, false);
    testing::internal::CaptureStderr();
    kernel_shadow_set(base + 16 * kShadowSlots, dropped);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "  [KERNEL] Ke shadow table full; dropping VA 0x00410000\n");
    EXPECT_FALSE(platform::handle_valid(dropped));
    // Replacing a shadow still works.
    Handle replacement = platform::event_create(true, false);
    kernel_shadow_set(base, replacement);
    EXPECT_EQ(kernel_shadow_get(base), replacement);

    const uint32_t event = 0x500000;
    st8(event, kSynchronizationEvent);
    st8(event + 2, kEventSizeDwords);
    st32(event + 4, 0);
    st64(0x501000, static_cast<uint64_t>(-10000000));  // 1 s
    KernelExport wait = find_export(wait_exports(), "KeWaitForSingleObject");
    KernelExport set = find_export(wait_exports(), "KeSetEvent");
    testing::internal::CaptureStderr();
    uint64_t t0 = platform::tick_count_ms();
    EXPECT_EQ(call_export(wait, {event, 0, 0, 0, 0x501000}), kStatusTimeout);
    EXPECT_LT(platform::tick_count_ms() - t0, 500u);
    EXPECT_EQ(kernel_shadow_get(event), 0u);
    EXPECT_EQ(call_export(set, {event, 0, 0}), 0u);
    EXPECT_EQ(call_export(wait, {event, 0, 0, 0, 0x501000}), kStatusSuccess);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Ke shadow table full; dropping VA 0x00500000"),
              std::string::npos);
}

TEST_F(TableLimitsTest, SignalCountsRunOut) {
    // Other tests of this program may have claimed a few already.
    // (A repeated run finds its own earlier claims.)
    const uint32_t base = 0x600000;
    uint32_t claimed = 0;
    while (claimed <= kEventSignalCountSlots && kernel_event_signal_count(base + 16 * claimed)) ++claimed;
    EXPECT_LE(claimed, kEventSignalCountSlots);
    EXPECT_GT(claimed, kEventSignalCountSlots - 8);
    EXPECT_EQ(kernel_event_signal_count(base + 16 * (claimed + 1)), nullptr);
    // Claimed entries stay with their events.
    auto* first = kernel_event_signal_count(base);
    ASSERT_NE(first, nullptr);
    const int32_t count = first->fetch_add(1) + 1;
    EXPECT_EQ(kernel_event_signal_count(base)->load(), count);
    EXPECT_NE(kernel_event_signal_count(base + 16 * (claimed - 1)), nullptr);
}

}  // namespace
