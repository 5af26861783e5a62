// RECOMP_CS_MODE=single: every guest lock is one recursive host lock. The
// mode is read once, so this has a program of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "guest/memory.h"
#include "guest/vcpu_helpers.h"
#include "kernel/xbox_critical_sections.h"
#include "kernel_exports_fixture.h"
#include "platform/env.h"

using namespace guest;
using namespace kernel;
using kernel_test::call_export;
using kernel_test::find_export;

namespace {

class SingleModeTest : public kernel_test::KernelExportsFixture {};

TEST_F(SingleModeTest, DifferentLocksExcludeEachOther) {
    platform::env_set("RECOMP_CS_MODE", "single");
    KernelExport enter = find_export(critical_section_exports(), "RtlEnterCriticalSection");
    KernelExport leave = find_export(critical_section_exports(), "RtlLeaveCriticalSection");
    KernelExport try_enter = find_export(critical_section_exports(), "RtlTryEnterCriticalSection");
    const uint32_t a = 0x220000, b = 0x220100;
    static int run = 0;  // the mode is read, and announced, once per process
    testing::internal::CaptureStderr();
    EXPECT_EQ(guest_lock_lookup(host_ptr(a)), guest_lock_lookup(host_ptr(b)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              run++ == 0 ? "  [CS] RECOMP_CS_MODE=single: every guest lock shares one recursive lock\n" : "");
    // One thread takes both, in either order.
    call_export(enter, {b});
    call_export(enter, {a});
    auto other_try = [&](uint32_t record) {
        std::atomic<uint32_t> r{0xFFFFFFFF};
        platform::Handle t = vcpu_test::spawn([&] {
            kernel_test::use_guest_stack(0x500000);
            r = call_export(try_enter, {record});
            if (r == 1) call_export(leave, {record});
            return 0u;
        });
        EXPECT_TRUE(vcpu_test::join(t));
        return r.load();
    };
    call_export(leave, {b});
    EXPECT_EQ(other_try(b), 0u) << "a is still held, and a and b are one lock";
    call_export(leave, {a});
    EXPECT_EQ(other_try(b), 1u);
    EXPECT_EQ(guest_lock_stats().entries, 0);
    platform::env_set("RECOMP_CS_MODE", nullptr);
}

}  // namespace
