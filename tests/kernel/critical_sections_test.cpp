// Guest critical sections: recursion, contention between guest threads under
// the virtual CPU, the binding of records to host locks.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "guest/memory.h"
#include "guest/vcpu.h"
#include "guest/vcpu_helpers.h"
#include "kernel/xbox_critical_sections.h"
#include "kernel_exports_fixture.h"

using namespace guest;
using namespace kernel;
using kernel_test::call_export;
using kernel_test::find_export;
using platform::Handle;

namespace {

class CriticalSectionsTest : public kernel_test::KernelExportsFixture {
protected:
    KernelExport init = find_export(critical_section_exports(), "RtlInitializeCriticalSection");
    KernelExport enter = find_export(critical_section_exports(), "RtlEnterCriticalSection");
    KernelExport leave = find_export(critical_section_exports(), "RtlLeaveCriticalSection");
    KernelExport try_enter = find_export(critical_section_exports(), "RtlTryEnterCriticalSection");
    KernelExport enter_region = find_export(critical_section_exports(), "RtlEnterCriticalSectionAndRegion");
    KernelExport leave_region = find_export(critical_section_exports(), "RtlLeaveCriticalSectionAndRegion");

    static constexpr uint32_t kRecords = 0x220000;
    static constexpr uint32_t kCounter = 0x230000;

    // A call made on another host thread (its own guest stack); its eax.
    // When it took the lock (a try-enter answering 1), it leaves it again.
    uint32_t on_other_thread(KernelExport fn, uint32_t record) {
        std::atomic<uint32_t> r{0xFFFFFFFF};
        Handle t = vcpu_test::spawn([&] {
            kernel_test::use_guest_stack(0x500000);
            r = call_export(fn, {record});
            if (fn == try_enter && r == 1) call_export(leave, {record});
            return 0u;
        });
        EXPECT_TRUE(vcpu_test::join(t));
        return r.load();
    }
};

TEST_F(CriticalSectionsTest, RecursionMustBeUnwoundBeforeAnotherThreadGetsIn) {
    const uint32_t cs = kRecords;
    EXPECT_EQ(call_export(init, {cs}), 0u);
    EXPECT_EQ(call_export(enter, {cs}), 0u);
    EXPECT_EQ(call_export(enter_region, {cs}), 0u);
    EXPECT_EQ(call_export(try_enter, {cs}), 1u);  // the holder gets in again at once
    EXPECT_EQ(on_other_thread(try_enter, cs), 0u);
    call_export(leave, {cs});
    call_export(leave_region, {cs});
    EXPECT_EQ(on_other_thread(try_enter, cs), 0u);
    // Another thread's leave changes nothing.
    on_other_thread(leave, cs);
    EXPECT_EQ(on_other_thread(try_enter, cs), 0u);
    call_export(leave, {cs});
    EXPECT_EQ(on_other_thread(try_enter, cs), 1u);
    // The guest record itself is never written.
    for (uint32_t i = 0; i < 28; i += 4) EXPECT_EQ(ld32(cs + i), 0u);
}

// Two guest threads increment a guest counter inside the lock with a yield
// of the virtual CPU between the read and the write: the other thread then
// runs, finds the lock taken and waits (giving the virtual CPU back). No
// increment may be lost.
TEST_F(CriticalSectionsTest, ContentionBetweenTwoGuestThreads) {
    const uint32_t cs = kRecords + 0x40;
    st32(kCounter, 0);
    constexpr int kRounds = 200;
    const GuestLockStats before = guest_lock_stats();
    testing::internal::CaptureStderr();
    std::atomic<int> ready{0};
    auto body = [&](uint32_t stack) {
        return [=, this, &ready] {
            kernel_test::use_guest_stack(stack);
            vcpu_register_thread(0);
            // Both take part from the first round: a yield then always finds
            // the other thread ready.
            ready++;
            while (ready.load() < 2) vcpu_yield();
            for (int i = 0; i < kRounds; ++i) {
                call_export(enter, {cs});
                uint32_t v = ld32(kCounter);
                vcpu_yield();
                st32(kCounter, v + 1);
                call_export(leave, {cs});
            }
            return 0u;
        };
    };
    Handle a = vcpu_test::spawn(body(0x400000));
    Handle b = vcpu_test::spawn(body(0x500000));
    EXPECT_TRUE(vcpu_test::join(a, 30000));
    EXPECT_TRUE(vcpu_test::join(b, 30000));
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ld32(kCounter), 2u * kRounds);
    const GuestLockStats after = guest_lock_stats();
    EXPECT_GT(after.contended, before.contended);
    EXPECT_EQ(after.enters - before.enters, 2 * kRounds);
    EXPECT_EQ(after.leaves - before.leaves, 2 * kRounds);
    // The first 16 contentions of the process are reported.
    if (before.contended < 16) {
        EXPECT_NE(text.find("waiting on guest lock 0x00220040 (held by thread "), std::string::npos) << text;
        EXPECT_NE(text.find("  [CS]   holder thread "), std::string::npos) << text;
        EXPECT_NE(text.find(" acquired 0x00220040\n"), std::string::npos) << text;
    }
}

TEST_F(CriticalSectionsTest, RecordsAreBoundByAddress) {
    void* a = host_ptr(kRecords + 0x100);
    void* near = host_ptr(kRecords + 0x110);      // the next start index
    void* far = host_ptr(kRecords + 0x100 + 65536);  // the same start index
    platform::CriticalSection* la = guest_lock_lookup(a);
    ASSERT_NE(la, nullptr);
    EXPECT_EQ(guest_lock_lookup(a), la);
    EXPECT_NE(guest_lock_lookup(near), la);
    EXPECT_NE(guest_lock_lookup(far), la);
    EXPECT_NE(guest_lock_lookup(far), guest_lock_lookup(near));
    EXPECT_EQ(guest_lock_lookup(far), guest_lock_lookup(far));
    EXPECT_EQ(guest_lock_lookup(nullptr), nullptr);
    // Records that probe past each other keep their own locks.
    call_export(enter, {kRecords + 0x100});
    EXPECT_EQ(on_other_thread(try_enter, kRecords + 0x100 + 65536), 1u);
    EXPECT_EQ(on_other_thread(try_enter, kRecords + 0x100), 0u);
    call_export(leave, {kRecords + 0x100});
}

TEST_F(CriticalSectionsTest, NullRecordsDoNothing) {
    const GuestLockStats before = guest_lock_stats();
    EXPECT_EQ(call_export(init, {0}), 0u);
    EXPECT_EQ(call_export(enter, {0}), 0u);
    EXPECT_EQ(call_export(leave, {0}), 0u);
    EXPECT_EQ(call_export(try_enter, {0}), 1u);
    EXPECT_EQ(guest_lock_stats().enters, before.enters);
}

}  // namespace
