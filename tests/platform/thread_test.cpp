// Host threads: creation, exit codes, exits from deep frames, suspension with
// parked contexts, and the redirect to the preemption trampoline.
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <ucontext.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/time.h"

using namespace platform;

namespace {

// A loop that keeps values in the red zone, in xmm0, in r8..r11, in MXCSR and
// in the direction flag, and checks them on every iteration. A redirect that
// touched any of them would show as a non-zero *bad.
//   void redzone_spin(volatile int* stop, volatile int* bad, volatile uint64_t* iterations)
asm(R"(
    .text
    .globl vlk_test_redzone_spin
    .type vlk_test_redzone_spin, @function
vlk_test_redzone_spin:
    # Scratch memory lives 256 bytes down, below the red zone and below where
    # a signal frame would go while the stack pointer is lowered.
    leaq -256(%rsp), %rsp
    stmxcsr (%rsp)
    movl (%rsp), %r10d              # original MXCSR, restored at the end
    movl %r10d, %ecx
    orl $0x6000, %ecx               # round toward zero
    movl %ecx, (%rsp)
    ldmxcsr (%rsp)
    leaq 256(%rsp), %rsp
    movabsq $0x0123456789ABCDEF, %rax
    xorl %ecx, %ecx
1:  movq %rax, %r8
    addq %rcx, %r8
    negq %rcx
    movq %r8, -8(%rsp,%rcx,8)
    negq %rcx
    incq %rcx
    cmpq $16, %rcx
    jne 1b
    movq %rax, %xmm0
    movq $0x1111, %r8
    movq $0x2222, %r9
    movq $0x4444, %r11
    std
2:  xorl %ecx, %ecx
3:  movq %rax, %r8
    addq %rcx, %r8
    negq %rcx
    cmpq %r8, -8(%rsp,%rcx,8)
    je 4f
    movl $1, (%rsi)
4:  negq %rcx
    incq %rcx
    cmpq $16, %rcx
    jne 3b
    movq $0x1111, %r8
    movq %xmm0, %rcx
    cmpq %rax, %rcx
    je 5f
    movl $2, (%rsi)
5:  cmpq $0x2222, %r9
    je 6f
    movl $3, (%rsi)
6:  cmpq $0x4444, %r11
    je 7f
    movl $4, (%rsi)
7:  leaq -256(%rsp), %rsp
    pushfq
    popq %rcx
    leaq 256(%rsp), %rsp
    testq $0x400, %rcx
    jnz 8f
    movl $5, (%rsi)
8:  leaq -256(%rsp), %rsp
    stmxcsr (%rsp)
    movl (%rsp), %ecx
    leaq 256(%rsp), %rsp
    andl $0x6000, %ecx
    cmpl $0x6000, %ecx
    je 9f
    movl $6, (%rsi)
9:  incq (%rdx)
    cmpl $0, (%rdi)
    je 2b
    cld
    leaq -256(%rsp), %rsp
    movl %r10d, (%rsp)
    ldmxcsr (%rsp)
    leaq 256(%rsp), %rsp
    ret
    .size vlk_test_redzone_spin, .-vlk_test_redzone_spin
)");

extern "C" void vlk_test_redzone_spin(volatile int* stop, volatile int* bad, volatile uint64_t* iterations);

std::atomic<int> g_callee_runs{0};
std::atomic<uint32_t> g_callee_tid{0};
std::atomic<bool> g_callee_saw_df{false};

// Runs on the redirected thread: clobbers what the trampoline must keep.
void trampoline_callee() {
    uint64_t flags;
    asm volatile("pushfq; popq %0" : "=r"(flags));
    if (flags & 0x400) g_callee_saw_df = true;
    g_callee_tid = thread_current_id();
    volatile char buffer[4096];
    std::memset(const_cast<char*>(buffer), 0x5A, sizeof buffer);
    uint32_t csr = 0x1F80;
    asm volatile("ldmxcsr %0" ::"m"(csr));
    asm volatile("xorps %%xmm0, %%xmm0; movq $0, %%r8; movq $0, %%r9; movq $0, %%r10; movq $0, %%r11" ::
                     : "xmm0", "r8", "r9", "r10", "r11");
    g_callee_runs++;
}

uint32_t return_code(void* arg) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)); }

[[noreturn]] void deep_exit(int depth, uint32_t code, std::atomic<bool>* after) {
    if (depth == 0) thread_exit(code);
    deep_exit(depth - 1, code, after);
    *after = true;  // never reached
}

std::atomic<bool> g_after_exit{false};
uint32_t exits_deep(void*) {
    deep_exit(20, 77, &g_after_exit);
}

std::atomic<Thread*> g_hook_thread{nullptr};
std::atomic<uint32_t> g_hook_code{0};
void record_exit(Thread* t) {
    g_hook_thread = t;
    g_hook_code = thread_exit_code(t);
}

struct Spinner {
    volatile int stop = 0;
    volatile int bad = 0;
    volatile uint64_t iterations = 0;
};

uint32_t spin_routine(void* p) {
    auto* s = static_cast<Spinner*>(p);
    vlk_test_redzone_spin(&s->stop, &s->bad, &s->iterations);
    return 0;
}

void wait_iterations(const Spinner& s, uint64_t more) {
    uint64_t start = s.iterations;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (s.iterations < start + more && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

}  // namespace

TEST(Thread, ExitCodesFromReturnAndFromDeepExit) {
    thread_set_exit_hook(record_exit);
    Thread* t = thread_create(return_code, reinterpret_cast<void*>(uintptr_t{42}), 0, false);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(thread_id(t), 0u);
    ASSERT_TRUE(thread_join(t, 5000));
    EXPECT_FALSE(thread_active(t));
    EXPECT_EQ(thread_exit_code(t), 42u);
    EXPECT_EQ(g_hook_thread.load(), t);
    EXPECT_EQ(g_hook_code.load(), 42u);
    thread_release(t);

    // thread_exit from deep frames returns to the start routine: no frame
    // between runs on.
    t = thread_create(exits_deep, nullptr, 0, false);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(thread_join(t, 5000));
    EXPECT_EQ(thread_exit_code(t), 77u);
    EXPECT_FALSE(g_after_exit.load());
    thread_release(t);
    thread_set_exit_hook(nullptr);
}

TEST(Thread, CreatedSuspendedStartsOnResume) {
    std::atomic<int> ran{0};
    Thread* t = thread_create(
        [](void* p) -> uint32_t {
            static_cast<std::atomic<int>*>(p)->store(1);
            return 5;
        },
        &ran, 64 * 1024, true);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(thread_active(t));
    EXPECT_EQ(thread_exit_code(t), kThreadStillActive);
    EXPECT_FALSE(thread_join(t, 30));
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(thread_suspend_count(t), 1);
    EXPECT_EQ(thread_resume(t), 1);
    ASSERT_TRUE(thread_join(t, 5000));
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(thread_exit_code(t), 5u);
    // An ended thread can be neither suspended nor resumed.
    EXPECT_EQ(thread_suspend(t), -1);
    EXPECT_EQ(thread_resume(t), -1);
    thread_release(t);
}

TEST(Thread, SuspendStopsAndResumeContinues) {
    Spinner s;
    Thread* t = thread_create(spin_routine, &s, 0, false);
    ASSERT_NE(t, nullptr);
    wait_iterations(s, 1000);

    EXPECT_EQ(thread_suspend(t), 0);
    EXPECT_EQ(thread_suspend(t), 1);
    ThreadRegs regs{};
    ASSERT_TRUE(thread_get_context(t, &regs));
    EXPECT_TRUE(in_program_image(regs.ip));
    StackBounds b = thread_stack_bounds(t);
    EXPECT_GT(regs.sp, b.lo);
    EXPECT_LT(regs.sp, b.hi);
    uint64_t frozen = s.iterations;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(s.iterations, frozen);

    EXPECT_EQ(thread_resume(t), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(s.iterations, frozen);  // still one suspension left
    EXPECT_EQ(thread_resume(t), 1);
    EXPECT_EQ(thread_resume(t), 0);  // not suspended
    wait_iterations(s, 1000);
    EXPECT_GT(s.iterations, frozen);
    EXPECT_FALSE(thread_get_context(t, &regs));  // only while parked

    s.stop = 1;
    ASSERT_TRUE(thread_join(t, 5000));
    EXPECT_EQ(s.bad, 0);
    thread_release(t);
}

TEST(Thread, SelfSuspensionWaitsForResume) {
    struct Shared {
        Thread* self = nullptr;
        std::atomic<long> prev{-2};
        std::atomic<bool> parked{false};
    } sh;
    Thread* t = thread_create(
        [](void* p) -> uint32_t {
            auto* s = static_cast<Shared*>(p);
            s->parked = true;
            s->prev = thread_suspend(thread_current());
            return 0;
        },
        &sh, 0, false);
    ASSERT_NE(t, nullptr);
    while (!sh.parked) std::this_thread::yield();
    while (thread_suspend_count(t) == 0) std::this_thread::yield();
    EXPECT_FALSE(thread_join(t, 20));
    EXPECT_EQ(sh.prev.load(), -2);
    EXPECT_EQ(thread_resume(t), 1);
    ASSERT_TRUE(thread_join(t, 5000));
    EXPECT_EQ(sh.prev.load(), 0);
    thread_release(t);
}

// Redirects keep the interrupted code's red zone, registers, flags and MXCSR,
// and the callee runs on the redirected thread with the direction flag clear.
TEST(Thread, RedirectToTrampolineKeepsInterruptedState) {
    trampoline_set_callee(trampoline_callee);
    Spinner s;
    Thread* t = thread_create(spin_routine, &s, 0, false);
    ASSERT_NE(t, nullptr);
    wait_iterations(s, 1000);
    g_callee_runs = 0;
    int redirected = 0;
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(thread_suspend(t), 0);
        ThreadRegs before{};
        ASSERT_TRUE(thread_get_context(t, &before));
        uintptr_t ip = 0;
        if (thread_redirect_to_trampoline(t, &ip)) {
            ++redirected;
            EXPECT_EQ(ip, before.ip);
            ThreadRegs after{};
            ASSERT_TRUE(thread_get_context(t, &after));
            EXPECT_EQ(after.ip, trampoline_begin());
            EXPECT_EQ(after.sp, before.sp - kTrampolineFrameBytes);
        }
        ASSERT_EQ(thread_resume(t), 1);
        int expected = redirected;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (g_callee_runs.load() < expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        wait_iterations(s, 10);
    }
    EXPECT_EQ(redirected, 200);
    EXPECT_EQ(g_callee_runs.load(), redirected);
    EXPECT_EQ(g_callee_tid.load(), thread_id(t));
    EXPECT_FALSE(g_callee_saw_df.load());
    s.stop = 1;
    ASSERT_TRUE(thread_join(t, 5000));
    EXPECT_EQ(s.bad, 0) << "interrupted state changed (code " << s.bad << ")";
    thread_release(t);
    trampoline_set_callee(nullptr);
}

TEST(Thread, TrampolineFrameUndo) {
    alignas(16) uintptr_t stack[32] = {};
    uintptr_t interrupted = reinterpret_cast<uintptr_t>(&return_code) + 3;
    stack[0] = interrupted;
    ucontext_t uc{};
    uc.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(trampoline_begin());
    uc.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(reinterpret_cast<uintptr_t>(&stack[0]));
    uintptr_t ip = 0;
    ASSERT_TRUE(trampoline_frame_ip(&uc, &ip));
    EXPECT_EQ(ip, interrupted);
    trampoline_frame_undo(&uc);
    EXPECT_EQ(static_cast<uintptr_t>(uc.uc_mcontext.gregs[REG_RIP]), interrupted);
    EXPECT_EQ(static_cast<uintptr_t>(uc.uc_mcontext.gregs[REG_RSP]),
              reinterpret_cast<uintptr_t>(&stack[0]) + kTrampolineFrameBytes);
    // Anywhere else is not a trampoline frame.
    uc.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(trampoline_begin() + 1);
    EXPECT_FALSE(trampoline_frame_ip(&uc, &ip));
}

TEST(Thread, ImageRangeStackBoundsAndNames) {
    EXPECT_TRUE(in_program_image(reinterpret_cast<uintptr_t>(&return_code)));
    EXPECT_TRUE(in_program_image(trampoline_begin()));
    // Shared libraries are not this program's image.
    EXPECT_FALSE(in_program_image(reinterpret_cast<uintptr_t>(&pthread_self)));
    int local = 0;
    StackBounds b = thread_stack_bounds(thread_current());
    uintptr_t a = reinterpret_cast<uintptr_t>(&local);
    EXPECT_TRUE(a >= b.lo && a < b.hi);

    std::thread th([] {
        thread_set_name("a-very-long-thread-name");
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        EXPECT_STREQ(name, "a-very-long-thr");
    });
    th.join();
}

TEST(Thread, AdoptedThreadsHaveRecords) {
    std::atomic<uint32_t> id{0};
    std::atomic<Thread*> rec{nullptr};
    std::thread th([&] {
        rec = thread_current();
        thread_retain(rec);
        id = thread_current_id();
        thread_set_priority(rec, 64);
    });
    th.join();
    ASSERT_NE(rec.load(), nullptr);
    EXPECT_EQ(thread_id(rec), id.load());
    EXPECT_EQ(thread_priority(rec), 64);
    EXPECT_FALSE(thread_active(rec));
    EXPECT_TRUE(thread_join(rec, 0));
    thread_release(rec);
}
