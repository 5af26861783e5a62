// System threads: the title's main thread inline, workers on their own host
// threads and guest stacks under the virtual CPU, termination, thread objects,
// priorities, suspension and delays.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "guest/dispatch.h"
#include "guest/guest_heap.h"
#include "guest/memory.h"
#include "guest/vcpu.h"
#include "guest/vcpu_helpers.h"
#include "kernel/handles.h"
#include "kernel/nt_status.h"
#include "kernel/threads.h"
#include "kernel/xbox_threads.h"
#include "kernel_exports_fixture.h"
#include "platform/env.h"
#include "platform/thread.h"
#include "platform/time.h"

using namespace guest;
using namespace kernel;
using kernel_test::call_export;
using kernel_test::find_export;
using platform::Handle;

namespace {

constexpr uint32_t kMainRoutine = 0x11000;
constexpr uint32_t kWorkerRoutine = 0x11010;
constexpr uint32_t kTerminatingRoutine = 0x11020;
constexpr uint32_t kReturnsEaxRoutine = 0x11030;
constexpr uint32_t kStartRoutine = 0x22000;  // the XAPI start routine the system routine would call
constexpr uint32_t kOut = 0x213000;

KernelExport ps_create;
KernelExport ps_terminate;
KernelExport nt_wait_single;

// What the routines saw.
struct Seen {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> esp{0}, arg_routine{0}, arg_context{0}, return_address{0};
    std::atomic<uint32_t> fs_base{0};
    std::atomic<bool> holder{false}, worker{false};
    std::atomic<int32_t> host_call_depth{-1};
    std::atomic<uint32_t> stack{0};
    std::atomic<bool> after_terminate{false};
    std::atomic<uint32_t> nested_status{0xFFFFFFFF}, nested_handle{0}, nested_wait{0xFFFFFFFF};
};
Seen g_main, g_worker;

void record(Seen& s) {
    GuestContext& c = ctx();
    s.esp = c.esp;
    s.return_address = ld32(c.esp);
    s.arg_routine = ld32(c.esp + 4);
    s.arg_context = ld32(c.esp + 8);
    s.fs_base = c.fs_base;
    s.holder = vcpu_is_holder();
    s.worker = kernel_worker_thread != 0;
    s.host_call_depth = vcpu_host_call_depth();
    s.stack = kernel_worker_stack;
    s.calls++;
}

// The title's main routine: starts a worker, waits for it, returns.
void MainRoutine() {
    GuestContext& c = ctx();
    record(g_main);
    g_main.nested_status =
        call_export(ps_create, {kOut + 0x20, 0, 0, 0, 0, kStartRoutine, 0x77, 0, 0, kWorkerRoutine});
    g_main.nested_handle = ld32(kOut + 0x20);
    g_main.nested_wait = call_export(nt_wait_single, {g_main.nested_handle.load(), 0, 0});
    c.eax = 0x5A5A;
    c.esp += 4;  // ret
}

void WorkerRoutine() {
    GuestContext& c = ctx();
    record(g_worker);
    c.eax = 0xC0DE;
    c.esp += 4;
}

void TerminatingRoutine() {
    GuestContext& c = ctx();
    record(g_worker);
    call_export(ps_terminate, {0x1234});
    g_worker.after_terminate = true;  // never reached on a worker
    c.esp += 4;
}

void ReturnsEaxRoutine() {
    GuestContext& c = ctx();
    record(g_worker);
    c.eax = 0xBEEF;
    c.esp += 12;  // ret 8: whatever the routine pops, the caller's esp comes back
}

const GuestFunctionEntry kRoutines[] = {
    {kMainRoutine, MainRoutine, "MainRoutine"},
    {kWorkerRoutine, WorkerRoutine, "WorkerRoutine"},
    {kTerminatingRoutine, TerminatingRoutine, "TerminatingRoutine"},
    {kReturnsEaxRoutine, ReturnsEaxRoutine, "ReturnsEaxRoutine"},
};

void reset(Seen& s) {
    s.calls = 0;
    s.after_terminate = false;
    s.holder = false;
    s.worker = false;
    s.nested_status = 0xFFFFFFFF;
    s.nested_wait = 0xFFFFFFFF;
}

class ThreadsTest : public kernel_test::KernelExportsFixture {
protected:
    void SetUp() override {
        KernelExportsFixture::SetUp();
        ps_create = find_export(thread_exports(), "PsCreateSystemThreadEx");
        ps_terminate = find_export(thread_exports(), "PsTerminateSystemThread");
        nt_wait_single = find_export(wait_exports(), "NtWaitForSingleObject");
        guest_table_install(kRoutines, std::size(kRoutines));
        kernel_threads_reset_for_tests();
        reset(g_main);
        reset(g_worker);
        testing::internal::CaptureStderr();
        vcpu_register_thread(0);
    }
    void TearDown() override {
        vcpu_unregister_thread();
        kernel_set_thread_create_for_tests(nullptr);
        platform::env_set("RECOMP_WORKERS", nullptr);
        log();
        KernelExportsFixture::TearDown();
    }
    std::string log() {
        if (!capturing_) return {};
        capturing_ = false;
        return testing::internal::GetCapturedStderr();
    }

    // PsCreateSystemThreadEx as the guest calls it.
    static uint32_t create(uint32_t system_routine, uint32_t handle_out = kOut, uint32_t suspended = 0) {
        return call_export(ps_create,
                           {handle_out, 0, 0, 0, 0, kStartRoutine, 0x77, suspended, 0, system_routine});
    }
    // Waits for a guest thread handle with the virtual CPU released.
    static bool join(uint32_t guest_handle) {
        return vcpu_WaitForSingleObject(kernel_handle_to_host(guest_handle), 10000) == platform::kWaitObject0;
    }
    // Thread stacks that can still be had (the allocation is undone).
    static int free_thread_stacks() {
        uint32_t tops[9];
        int n = 0;
        while (n < 9 && (tops[n] = xbox_AllocThreadStack()) != 0) ++n;
        for (int i = 0; i < n; ++i) xbox_FreeThreadStack(tops[i]);
        return n;
    }

    bool capturing_ = true;
};

// The first call is the title's main thread: it runs inside the call, as
// preemptible guest code, and a second call made inside it starts a worker
// whose handle names a host thread.
TEST_F(ThreadsTest, FirstCallRunsTheMainThreadInline) {
    vcpu_host_call_enter();  // as the bridge does around every export
    const uint32_t esp = ctx().esp;
    st32(kOut, 0);
    EXPECT_EQ(create(kMainRoutine), kStatusSuccess);
    EXPECT_EQ(vcpu_host_call_depth(), 1) << "the bracket comes back";
    vcpu_host_call_leave();
    EXPECT_EQ(ctx().esp, esp);
    EXPECT_EQ(ld32(kOut), kUnstartedThreadHandle);
    EXPECT_EQ(g_main.calls.load(), 1);
    EXPECT_EQ(g_main.host_call_depth.load(), 0);
    EXPECT_FALSE(g_main.worker.load());
    EXPECT_EQ(g_main.return_address.load(), 0u);
    EXPECT_EQ(g_main.arg_routine.load(), kStartRoutine);
    EXPECT_EQ(g_main.arg_context.load(), 0x77u);
    // The worker it started ran to completion before it returned.
    EXPECT_EQ(g_main.nested_status.load(), kStatusSuccess);
    EXPECT_EQ(g_main.nested_handle.load() & 0xFF000000, kGuestHandleBase);
    EXPECT_EQ(g_main.nested_wait.load(), kStatusSuccess);
    EXPECT_EQ(g_worker.calls.load(), 1);
    EXPECT_EQ(kernel_thread_creation_count(), 2);
    std::string text = log();
    EXPECT_NE(text.find("  [KERNEL] PsCreateSystemThreadEx #1: routine=0x00011000 ctx1=0x00022000 ctx2=0x00000077\n"),
              std::string::npos);
    EXPECT_NE(text.find("  [KERNEL] PsCreateSystemThreadEx: main thread returned (g_eax=0x00005A5A)\n"),
              std::string::npos);
}

// A worker runs guest code on its own host thread and guest stack, holding
// the virtual CPU, with the routine's arguments on its stack; its stack goes
// back when it returns.
TEST_F(ThreadsTest, WorkerRunsGuestCodeUnderTheVirtualCpu) {
    kernel_take_thread_creation();  // the main thread has started
    ASSERT_EQ(create(kWorkerRoutine), kStatusSuccess);
    uint32_t handle = ld32(kOut);
    ASSERT_EQ(handle & 0xFF000000, kGuestHandleBase);
    Handle host = kernel_handle_to_host(handle);
    EXPECT_EQ(platform::handle_kind(host), platform::HandleKind::Thread);
    ASSERT_TRUE(join(handle));
    EXPECT_EQ(g_worker.calls.load(), 1);
    EXPECT_TRUE(g_worker.holder.load());
    EXPECT_TRUE(g_worker.worker.load());
    uint32_t top = g_worker.stack.load();
    ASSERT_NE(top, 0u);
    EXPECT_EQ(g_worker.esp.load(), top - 12);  // below StartContext, StartRoutine and the return address 0
    EXPECT_EQ(g_worker.arg_routine.load(), kStartRoutine);
    EXPECT_EQ(g_worker.arg_context.load(), 0x77u);
    EXPECT_EQ(g_worker.return_address.load(), 0u);
    EXPECT_EQ(free_thread_stacks(), 8);
    uint32_t exit_code = 0;
    ASSERT_TRUE(platform::thread_object_exit_code(host, &exit_code));
    EXPECT_EQ(exit_code, 0u);
    std::string text = log();
    EXPECT_NE(text.find("  [KERNEL] PsCreateSystemThreadEx: spawned worker 0x00011010 (ctx=0x00022000, stack top 0x"),
              std::string::npos);
    EXPECT_NE(text.find("  [KERNEL] worker thread returned (eax=0x0000C0DE)\n"), std::string::npos);
}

// PsTerminateSystemThread ends a worker where it stands: the code after the
// call never runs, the thread's exit code is the status, its stack goes back,
// and its thread object shows it ended.
TEST_F(ThreadsTest, TerminateLeavesAWorkerThroughItsStartRoutine) {
    kernel_take_thread_creation();
    ASSERT_EQ(create(kTerminatingRoutine), kStatusSuccess);
    uint32_t handle = ld32(kOut);
    ASSERT_TRUE(join(handle));
    EXPECT_EQ(g_worker.calls.load(), 1);
    EXPECT_FALSE(g_worker.after_terminate.load());
    EXPECT_EQ(free_thread_stacks(), 8);
    KernelExport by_handle = find_export(thread_exports(), "ObReferenceObjectByHandle");
    EXPECT_EQ(call_export(by_handle, {handle, 0, kOut}), kStatusSuccess);
    uint32_t object = ld32(kOut);
    ASSERT_NE(object, 0u);
    EXPECT_EQ(ld8(object), kThreadObjectType);
    EXPECT_EQ(ld32(object + kThreadObjectSignalState), 1u);
    EXPECT_EQ(ld32(object + kThreadObjectExitCode), 0x1234u);
    std::string text = log();
    EXPECT_NE(text.find("  [KERNEL] PsTerminateSystemThread: status=0x00001234 (worker)\n"), std::string::npos);
    EXPECT_EQ(text.find("worker thread returned"), std::string::npos);
}

TEST_F(ThreadsTest, TerminateOnTheMainThreadReturns) {
    EXPECT_EQ(call_export(ps_terminate, {0x55}), 0x55u);
    EXPECT_NE(log().find("  [KERNEL] PsTerminateSystemThread: status=0x00000055 (main)\n"), std::string::npos);
}

TEST_F(ThreadsTest, InlineWorkersAnswerTheRoutinesEax) {
    kernel_take_thread_creation();
    platform::env_set("RECOMP_WORKERS", "inline");
    const uint32_t esp = ctx().esp;
    EXPECT_EQ(create(kReturnsEaxRoutine), 0xBEEFu);
    EXPECT_EQ(ctx().esp, esp);
    EXPECT_EQ(g_worker.calls.load(), 1);
    EXPECT_FALSE(g_worker.worker.load());
    EXPECT_EQ(ld32(kOut), kUnstartedThreadHandle);
    EXPECT_NE(log().find("  [KERNEL] RECOMP_WORKERS=inline: running worker 0x00011030 on this thread\n"),
              std::string::npos);
}

TEST_F(ThreadsTest, WithoutAFreeStackTheWorkerRunsInline) {
    kernel_take_thread_creation();
    uint32_t tops[8];
    for (uint32_t& t : tops) ASSERT_NE(t = xbox_AllocThreadStack(), 0u);
    EXPECT_EQ(create(kReturnsEaxRoutine), kStatusSuccess);
    EXPECT_EQ(g_worker.calls.load(), 1);
    EXPECT_FALSE(g_worker.worker.load());
    for (uint32_t t : tops) xbox_FreeThreadStack(t);
    EXPECT_NE(log().find("  [KERNEL] PsCreateSystemThreadEx: out of thread stacks, running worker 0x00011030 inline\n"),
              std::string::npos);
}

// When the host refuses the thread, the call fails and nothing is kept: not
// the guest stack, not a handle.
TEST_F(ThreadsTest, HostThreadFailureIsReportedAndFreesTheStack) {
    kernel_take_thread_creation();
    kernel_set_thread_create_for_tests(
        [](void*, size_t, platform::ThreadRoutine, void*, uint32_t, uint32_t*) { return platform::kNullHandle; });
    EXPECT_EQ(create(kWorkerRoutine), kStatusInsufficientResources);
    EXPECT_EQ(ld32(kOut), 0u);
    EXPECT_EQ(free_thread_stacks(), 8);
    EXPECT_EQ(g_worker.calls.load(), 0);
    EXPECT_EQ(kernel_handle_count(), 0u);
}

TEST_F(ThreadsTest, UnresolvedOrMissingRoutinesStartNothing) {
    kernel_take_thread_creation();
    EXPECT_EQ(create(0x33330), kStatusSuccess);
    EXPECT_EQ(ld32(kOut), kUnstartedThreadHandle);
    EXPECT_EQ(create(0), kStatusSuccess);
    EXPECT_EQ(create(kWorkerRoutine, 0x20), kStatusAccessViolation);
    EXPECT_EQ(g_worker.calls.load(), 0);
    EXPECT_EQ(free_thread_stacks(), 8);
    EXPECT_NE(log().find("  [KERNEL] PsCreateSystemThreadEx: start routine 0x00033330 not found in dispatch!\n"),
              std::string::npos);
}

TEST_F(ThreadsTest, SuspendedWorkerWaitsForResume) {
    kernel_take_thread_creation();
    ASSERT_EQ(create(kWorkerRoutine, kOut, 1), kStatusSuccess);
    uint32_t handle = ld32(kOut);
    vcpu_Sleep(30);
    EXPECT_EQ(g_worker.calls.load(), 0);
    st32(kOut + 4, 0xCCCCCCCC);
    EXPECT_EQ(call_export(find_export(thread_exports(), "NtResumeThread"), {handle, kOut + 4}), kStatusSuccess);
    EXPECT_EQ(ld32(kOut + 4), 1u);
    ASSERT_TRUE(join(handle));
    EXPECT_EQ(g_worker.calls.load(), 1);
    // A handle that names nothing is refused.
    EXPECT_EQ(call_export(find_export(thread_exports(), "NtResumeThread"), {0x48003FFF, 0}), kStatusUnsuccessful);
    EXPECT_EQ(call_export(find_export(thread_exports(), "NtSuspendThread"), {kDvdDeviceHandle, 0}),
              kStatusUnsuccessful);
}

TEST_F(ThreadsTest, ThreadObjectsAreOnePerThread) {
    KernelExport by_handle = find_export(thread_exports(), "ObReferenceObjectByHandle");
    EXPECT_EQ(call_export(by_handle, {kCurrentThreadPseudoHandle, 0, kOut}), kStatusSuccess);
    uint32_t self = ld32(kOut);
    ASSERT_NE(self, 0u);
    EXPECT_EQ(ld8(self), kThreadObjectType);
    EXPECT_EQ(ld32(self + kThreadObjectSignalState), 0u);
    EXPECT_EQ(call_export(by_handle, {kCurrentThreadPseudoHandle, 0, kOut}), kStatusSuccess);
    EXPECT_EQ(ld32(kOut), self);

    kernel_take_thread_creation();
    ASSERT_EQ(create(kWorkerRoutine), kStatusSuccess);
    uint32_t handle = ld32(kOut);
    ASSERT_TRUE(join(handle));
    call_export(by_handle, {handle, 0, kOut});
    uint32_t worker = ld32(kOut);
    EXPECT_NE(worker, 0u);
    EXPECT_NE(worker, self);
    call_export(by_handle, {handle, 0, kOut});
    EXPECT_EQ(ld32(kOut), worker);

    // Not a thread: success with no object.
    ASSERT_EQ(call_export(find_export(handle_exports(), "NtCreateEvent"), {kOut + 8, 0, 0, 0}), kStatusSuccess);
    st32(kOut, 0xCCCCCCCC);
    EXPECT_EQ(call_export(by_handle, {ld32(kOut + 8), 0, kOut}), kStatusSuccess);
    EXPECT_EQ(ld32(kOut), 0u);
    st32(kOut, 0xCCCCCCCC);
    EXPECT_EQ(call_export(by_handle, {0x12345678, 0, kOut}), kStatusSuccess);
    EXPECT_EQ(ld32(kOut), 0u);
}

TEST_F(ThreadsTest, PrioritiesOfThreadObjects) {
    KernelExport by_handle = find_export(thread_exports(), "ObReferenceObjectByHandle");
    KernelExport query = find_export(thread_exports(), "KeQueryBasePriorityThread");
    KernelExport set = find_export(thread_exports(), "KeSetBasePriorityThread");
    call_export(by_handle, {kCurrentThreadPseudoHandle, 0, kOut});
    uint32_t self = ld32(kOut);
    EXPECT_EQ(call_export(query, {self}), 0u);
    EXPECT_EQ(call_export(set, {self, 9}), 0u);
    EXPECT_EQ(call_export(query, {self}), 9u);
    EXPECT_EQ(vcpu_priority(vcpu_current()), 9);
    EXPECT_EQ(call_export(set, {self, 0}), 9u);

    // A worker's object: the host thread's priority (the guest value as it is).
    kernel_take_thread_creation();
    ASSERT_EQ(create(kWorkerRoutine, kOut, 1), kStatusSuccess);
    uint32_t handle = ld32(kOut);
    call_export(by_handle, {handle, 0, kOut});
    uint32_t worker = ld32(kOut);
    EXPECT_EQ(call_export(set, {worker, 5}), 0u);
    auto* t = static_cast<platform::Thread*>(platform::thread_object_record(kernel_handle_to_host(handle)));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(platform::thread_priority(t), 5);
    EXPECT_EQ(call_export(query, {worker}), 5u);
    call_export(find_export(thread_exports(), "NtResumeThread"), {handle, 0});
    ASSERT_TRUE(join(handle));

    // Anything else goes to the host layer as a handle, which knows no such
    // thread: increment 0, nothing changed.
    EXPECT_EQ(call_export(query, {0x00300000}), 0u);
    EXPECT_EQ(call_export(set, {0x00300000, 2}), 0u);
}

TEST_F(ThreadsTest, HostPriorityMapping) {
    struct Case {
        int32_t increment;
        int host;
        int32_t read_back;
    } cases[] = {
        {-16, -15, -15}, {-15, -15, -15}, {-14, -2, -2}, {-3, -2, -2}, {-2, -2, -2}, {-1, -1, -1},
        {0, 0, 0},       {1, 1, 1},       {2, 2, 2},     {3, 15, 15},  {16, 15, 15},
    };
    platform::Thread* self = platform::thread_current();
    Handle h = platform::handle_create_thread_object(self);
    ASSERT_NE(h, 0u);
    int before = platform::thread_priority(self);
    for (const Case& c : cases) {
        xbox_KeSetBasePriorityThread(h, c.increment);
        EXPECT_EQ(platform::thread_priority(self), c.host) << c.increment;
        EXPECT_EQ(xbox_KeQueryBasePriorityThread(h), c.read_back) << c.increment;
    }
    // Host priorities off the table read as 0.
    platform::thread_set_priority(self, 7);
    EXPECT_EQ(xbox_KeQueryBasePriorityThread(h), 0);
    EXPECT_EQ(xbox_KeSetBasePriorityThread(h, 1), 0);
    platform::thread_set_priority(self, before);
    platform::handle_close(h);
}

TEST_F(ThreadsTest, DelaysInHundredNanosecondUnits) {
    KernelExport delay = find_export(thread_exports(), "KeDelayExecutionThread");
    const uint32_t interval = kOut + 16;
    auto delay_ms = [&](int64_t value, uint32_t* status) {
        st64(interval, static_cast<uint64_t>(value));
        uint64_t t0 = platform::monotonic_us();
        *status = call_export(delay, {1, 0, interval});
        return (platform::monotonic_us() - t0) / 1000.0;
    };
    uint32_t status;
    EXPECT_GE(delay_ms(-5000, &status), 0.9);  // 0.5 ms rounds up to 1 ms
    EXPECT_EQ(status, kStatusSuccess);
    EXPECT_GE(delay_ms(-20000, &status), 1.9);
    EXPECT_LT(delay_ms(int64_t(platform::system_time_1601()) - 10000000, &status), 5.0);  // in the past
    EXPECT_EQ(status, kStatusSuccess);
    EXPECT_LT(delay_ms(0, &status), 5.0);
    EXPECT_EQ(call_export(delay, {1, 0, 0}), kStatusInvalidParameter);
}

// An alertable delay ends with 0x101 when the thread is alerted.
TEST_F(ThreadsTest, AlertEndsAnAlertableDelay) {
    KernelExport delay = find_export(thread_exports(), "KeDelayExecutionThread");
    std::atomic<bool> sleeping{false};
    std::atomic<uint32_t> status{0xFFFFFFFF};
    Handle t = vcpu_test::spawn([&] {
        kernel_test::use_guest_stack(0x400000);
        vcpu_register_thread(0);
        st64(0x401000, static_cast<uint64_t>(-50000000));  // 5 s
        sleeping = true;
        status = call_export(delay, {1, 1, 0x401000});
        return 0u;
    });
    // This thread holds the virtual CPU: poll with it released.
    for (int i = 0; i < 5000 && !sleeping.load(); ++i) vcpu_Sleep(1);
    ASSERT_TRUE(sleeping.load());
    vcpu_Sleep(20);
    uint32_t guest = kernel_handle_from_host(platform::handle_duplicate(t));
    uint64_t t0 = platform::tick_count_ms();
    EXPECT_EQ(call_export(find_export(thread_exports(), "KeAlertThread"), {guest, 1}), kStatusSuccess);
    EXPECT_EQ(vcpu_WaitForSingleObject(t, 10000), platform::kWaitObject0);
    platform::handle_close(t);
    EXPECT_LT(platform::tick_count_ms() - t0, 1000u);
    EXPECT_EQ(status.load(), kStatusAlerted);
}


// The older PsCreateSystemThread: the routine at esp + 24 gets the two context
// words; the first creation runs it in the call (placeholder handle 0xBEEF0002),
// a later one starts a worker on a stack of its own. eax is always 0.
TEST_F(ThreadsTest, OlderCreationPassesBothContextWords) {
    KernelExport older = find_export(thread_exports(), "PsCreateSystemThread");
    const uint32_t esp = ctx().esp;
    st32(kOut, 0);
    EXPECT_EQ(call_export(older, {kOut, 0, 0, 0, 0x31, 0x32, kWorkerRoutine}), 0u);
    EXPECT_EQ(ctx().esp, esp);
    EXPECT_EQ(ld32(kOut), 0xBEEF0002u);
    EXPECT_EQ(g_worker.calls.load(), 1);
    EXPECT_FALSE(g_worker.worker.load());
    EXPECT_EQ(g_worker.arg_routine.load(), 0x31u);
    EXPECT_EQ(g_worker.arg_context.load(), 0x32u);
    EXPECT_EQ(g_worker.return_address.load(), 0u);

    EXPECT_EQ(call_export(older, {kOut, 0, 0, 0, 0x41, 0x42, kWorkerRoutine}), 0u);
    const uint32_t handle = ld32(kOut);
    ASSERT_EQ(handle & 0xFF000000, kGuestHandleBase);
    ASSERT_TRUE(join(handle));
    EXPECT_EQ(g_worker.calls.load(), 2);
    EXPECT_TRUE(g_worker.worker.load());
    EXPECT_EQ(g_worker.arg_routine.load(), 0x41u);
    EXPECT_EQ(g_worker.arg_context.load(), 0x42u);
    EXPECT_EQ(kernel_thread_creation_count(), 2);
    // A routine that is not guest code starts nothing.
    EXPECT_EQ(call_export(older, {kOut, 0, 0, 0, 0, 0, 0x00099990}), 0u);
    EXPECT_NE(log().find("  [KERNEL] PsCreateSystemThread: start routine 0x00099990 not found in dispatch!\n"),
              std::string::npos);
}
}  // namespace
