// Guest exception unwinding over the registration list on the boot stack, a
// worker's own stack and a task fiber's stack; raising, asserts and the
// context stubs.
#include <gtest/gtest.h>

#include <cfenv>
#include <vector>

#include "guest/dispatch.h"
#include "guest/guest_heap.h"
#include "guest/layout_addresses.h"
#include "guest/memory.h"
#include "guest/translated.h"
#include "kernel/exceptions.h"
#include "kernel/exports.h"
#include "kernel/threads.h"
#include "kernel_exports_fixture.h"

using namespace guest;
using kernel_test::call_export;
using kernel_test::find_export;

namespace {

struct HandlerCall {
    uint32_t handler, record, frame, code, flags, head, ret;
};
std::vector<HandlerCall> g_calls;

// Guest handler addresses in the kernel import range, resolved by the test's
// own resolver: a plain handler and one that also pops its arguments.
constexpr uint32_t kHandlerA = 0xFE000010, kHandlerB = 0xFE000020, kPopping = 0xFE000030;
constexpr uint32_t kUnknownHandler = 0x00123456;

template <uint32_t Address>
void record_handler() {
    GuestContext& c = ctx();
    const uint32_t record = ld32(c.esp + 4);
    g_calls.push_back({Address, record, ld32(c.esp + 8), ld32(record), ld32(record + 4), ld32(c.fs_base), ld32(c.esp)});
    c.eax = 1;  // a disposition the unwind ignores
    ret(c, Address == kPopping ? 16 : 0);
}

GuestFn test_resolver(uint32_t a) {
    switch (a) {
        case kHandlerA: return record_handler<kHandlerA>;
        case kHandlerB: return record_handler<kHandlerB>;
        case kPopping: return record_handler<kPopping>;
        default: return nullptr;
    }
}

class UnwindTest : public kernel_test::KernelExportsFixture {
protected:
    void SetUp() override {
        KernelExportsFixture::SetUp();
        saved_resolver_ = kernel_thunk_resolver;
        kernel_thunk_resolver = test_resolver;
        g_calls.clear();
        kernel_test::use_guest_stack(kStackEsp);
        st32(ctx().fs_base, 0xFFFFFFFF);
    }
    void TearDown() override {
        ::kernel_worker_stack = 0;
        kernel_thunk_resolver = saved_resolver_;
        KernelExportsFixture::TearDown();
    }
    // Registrations at the given addresses, chained in order, ending 0xFFFFFFFF.
    static void chain(const std::vector<std::pair<uint32_t, uint32_t>>& frames) {
        for (size_t i = 0; i < frames.size(); ++i) {
            st32(frames[i].first, i + 1 < frames.size() ? frames[i + 1].first : 0xFFFFFFFF);
            st32(frames[i].first + 4, frames[i].second);
        }
        st32(ctx().fs_base, frames.empty() ? 0xFFFFFFFF : frames[0].first);
    }
    static uint32_t unwind(uint32_t target, uint32_t record) {
        ctx().eax = 0x5EED;
        return call_export(find_export(kernel::exception_exports(), "RtlUnwind"), {target, 0, record, 0});
    }
    static uint32_t head() { return ld32(ctx().fs_base); }

    static constexpr uint32_t kStackEsp = 0xE00000;  // on the boot stack
    GuestFn (*saved_resolver_)(uint32_t) = nullptr;
};

TEST_F(UnwindTest, ExitUnwindCallsEveryHandlerWithATemporaryRecord) {
    const uint32_t f1 = kStackEsp + 0x100, f2 = kStackEsp + 0x200, f3 = kStackEsp + 0x300;
    chain({{f1, kHandlerA}, {f2, 0}, {f3, kHandlerB}});
    const uint32_t esp_before = ctx().esp;
    EXPECT_EQ(unwind(0, 0), 0x5EEDu);  // eax unchanged
    EXPECT_EQ(ctx().esp, esp_before);
    ASSERT_EQ(g_calls.size(), 2u);  // the registration without a handler is only unlinked
    EXPECT_EQ(g_calls[0].handler, kHandlerA);
    EXPECT_EQ(g_calls[0].frame, f1);
    EXPECT_EQ(g_calls[0].code, 0xC0000027u);
    EXPECT_EQ(g_calls[0].flags, 6u);
    EXPECT_EQ(g_calls[0].head, f2);  // unlinked before its handler ran
    EXPECT_EQ(g_calls[0].ret, 0u);
    EXPECT_EQ(g_calls[1].handler, kHandlerB);
    EXPECT_EQ(g_calls[1].frame, f3);
    EXPECT_EQ(g_calls[1].head, 0xFFFFFFFFu);
    EXPECT_LT(g_calls[0].record, esp_before);  // the record lay below the caller's stack
    EXPECT_EQ(head(), 0xFFFFFFFFu);
}

TEST_F(UnwindTest, UnwindStopsAtTheTargetAndUsesTheCallersRecord) {
    const uint32_t f1 = kStackEsp + 0x100, f2 = kStackEsp + 0x200, f3 = kStackEsp + 0x300;
    chain({{f1, kPopping}, {f2, kHandlerA}, {f3, kHandlerB}});
    const uint32_t record = kScratch;
    fill(record, 0, 80);
    st32(record, 0xC0000005);
    st32(record + 4, 1);
    unwind(f3, record);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].record, record);
    EXPECT_EQ(g_calls[1].frame, f2);  // the popping handler did not shift the next call
    EXPECT_EQ(g_calls[1].flags, 3u);
    EXPECT_EQ(ld32(record + 4), 3u);
    EXPECT_EQ(head(), f3);
}

TEST_F(UnwindTest, BadRegistrationsEndTheWalkQuietly) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, uint32_t>> frames;
        size_t calls;
    } cases[] = {
        {"descending", {{kStackEsp + 0x200, kHandlerA}, {kStackEsp + 0x100, kHandlerB}}, 1},
        {"misaligned", {{kStackEsp + 0x100, kHandlerA}, {kStackEsp + 0x202, kHandlerB}}, 1},
        {"off the stack", {{kScratch, kHandlerA}}, 0},
        {"unresolved handler", {{kStackEsp + 0x100, kUnknownHandler}, {kStackEsp + 0x200, kHandlerB}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_calls.clear();
        chain(c.frames);
        const uint32_t target = kStackEsp + 0x800;
        unwind(target, 0);
        EXPECT_EQ(g_calls.size(), c.calls);
        EXPECT_EQ(head(), target);
    }
    // At most 64 registrations are walked.
    std::vector<std::pair<uint32_t, uint32_t>> many;
    for (uint32_t i = 0; i < 70; ++i) many.push_back({kStackEsp + 0x100 + 16 * i, kHandlerA});
    g_calls.clear();
    chain(many);
    unwind(0, 0);
    EXPECT_EQ(g_calls.size(), 64u);
    EXPECT_EQ(head(), many[64].first);
}

// A worker's registrations live on its own 512 KB stack from the guest heap,
// and a task fiber's on a stack the game allocated: both unwind.
TEST_F(UnwindTest, WorkerAndFiberStacksUnwind) {
    const uint32_t top = xbox_AllocThreadStack();
    ASSERT_NE(top, 0u);
    ::kernel_worker_stack = top;
    kernel_test::use_guest_stack(top - 0x1000);
    st32(ctx().fs_base, 0xFFFFFFFF);
    chain({{top - 0x800, kHandlerA}, {top - 0x400, kHandlerB}});
    const auto worker = kernel::kernel_current_guest_stack();
    EXPECT_EQ(worker.low, top + 0x10 - 0x80000);
    EXPECT_EQ(worker.high, top + 0x10);
    unwind(0, 0);
    EXPECT_EQ(g_calls.size(), 2u);
    ::kernel_worker_stack = 0;
    xbox_FreeThreadStack(top);

    const uint32_t block = xbox_HeapAlloc(0x10000, 16);
    ASSERT_NE(block, 0u);
    kernel_test::use_guest_stack(block + 0x8000);
    st32(ctx().fs_base, 0xFFFFFFFF);
    // The block may be a larger freed one, reused whole: its end is where the
    // fiber's stack ends.
    const uint32_t block_end = ctx().esp + xbox_HeapBytesFrom(ctx().esp);
    ASSERT_GE(block_end, block + 0x10000);
    chain({{block + 0x9000, kHandlerB}, {block_end - 0x100, kHandlerA}, {block_end + 0x100, kHandlerA}});
    g_calls.clear();
    unwind(0, 0);
    EXPECT_EQ(g_calls.size(), 2u);  // the third lies past the end of the stack block
    xbox_HeapFree(block);
    kernel_test::use_guest_stack(kStackEsp);
}

class RtlExceptionsTest : public kernel_test::KernelExportsFixture {
protected:
    void SetUp() override {
        KernelExportsFixture::SetUp();
        kernel_test::use_guest_stack(0x400000);
    }
    static uint32_t call(const char* name, std::initializer_list<uint32_t> args) {
        return call_export(find_export(kernel::exception_exports(), name), args);
    }
};

TEST_F(RtlExceptionsTest, RaiseReportsAndClearsArithmeticFlags) {
    st32(kScratch, 0xC0000094);
    std::feraiseexcept(FE_DIVBYZERO);
    const uint32_t before = kernel::kernel_raise_exception_count();
    testing::internal::CaptureStderr();
    EXPECT_EQ(call("RtlRaiseException", {kScratch}), 0u);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), 0);
    EXPECT_EQ(kernel::kernel_raise_exception_count(), before + 1);
    if (before < 10) {
        EXPECT_NE(out.find("code=0xC0000094"), std::string::npos) << out;
    }

    std::feraiseexcept(FE_INEXACT);
    st32(kScratch, 0xC0000005);
    testing::internal::CaptureStderr();
    call("RtlRaiseException", {kScratch});
    testing::internal::GetCapturedStderr();
    EXPECT_NE(std::fetestexcept(FE_INEXACT), 0);  // not an arithmetic fault
    std::feclearexcept(FE_ALL_EXCEPT);
}

TEST_F(RtlExceptionsTest, ContextAndCallerStubsWriteOnlyTheirRecords) {
    fill(kScratch, 0xAB, 800);
    EXPECT_EQ(call("RtlCaptureContext", {kScratch}), 0u);
    EXPECT_EQ(ld8(kScratch), 0);
    EXPECT_EQ(ld8(kScratch + 715), 0);
    EXPECT_EQ(ld8(kScratch + 716), 0xAB);
    EXPECT_EQ(call("RtlCaptureContext", {0}), 0u);

    st32(kScratch, 7);
    st32(kScratch + 4, 7);
    EXPECT_EQ(call("RtlGetCallersAddress", {kScratch, kScratch + 4}), 0u);
    EXPECT_EQ(ld32(kScratch), 0u);
    EXPECT_EQ(ld32(kScratch + 4), 0u);
    EXPECT_EQ(call("RtlCaptureStackBackTrace", {1, 2, 3, 4, 5}), 0u);
    EXPECT_EQ(call("RtlWalkFrameChain", {1, 2, 3}), 0u);
}

TEST_F(RtlExceptionsTest, AssertLogsFileLineAndTextAndGoesOn) {
    const char assertion[] = "count == 3", file[] = "task.c";
    copy_in(kScratch, assertion, sizeof assertion);
    copy_in(kScratch + 0x40, file, sizeof file);
    testing::internal::CaptureStderr();
    EXPECT_EQ(call("RtlAssert", {kScratch, kScratch + 0x40, 212}), 0u);
    EXPECT_EQ(call("RtlAssert", {0, 0, 12}), 0u);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("[RTL   ] RtlAssert: task.c:212 count == 3"), std::string::npos) << out;
    EXPECT_NE(out.find("RtlAssert: ?:12 ?"), std::string::npos) << out;
}

}  // namespace
