#include "platform/fiber.h"

#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>
#include <xmmintrin.h>

using namespace platform;

namespace {

uint16_t read_fcw() {
    uint16_t v;
    __asm__ volatile("fnstcw %0" : "=m"(v));
    return v;
}
void write_fcw(uint16_t v) { __asm__ volatile("fldcw %0" : : "m"(v)); }

struct PingPong {
    Fiber* main = nullptr;
    Fiber* other = nullptr;
    std::vector<int> log;
};

void ping_entry(void* arg) {
    auto* p = static_cast<PingPong*>(arg);
    // Values held in callee-saved registers and on this stack across switches.
    volatile uint64_t local = 0xF1BE;
    uint64_t a = uint64_t(reinterpret_cast<uintptr_t>(p)), b = a * 3, c = a ^ 0x55, d = a + 7;
    for (int i = 0;; i++) {
        p->log.push_back(100 + i);
        fiber_switch(p->main);
        EXPECT_EQ(local, 0xF1BEu);
        EXPECT_EQ(b, a * 3);
        EXPECT_EQ(c, a ^ 0x55);
        EXPECT_EQ(d, a + 7);
        a++;
        b += 3;
        c = a ^ 0x55;
        d++;
    }
}

}  // namespace

TEST(Fiber, PingPongKeepsEachSidesStateAndStack) {
    PingPong p;
    p.main = fiber_convert_thread();
    ASSERT_NE(p.main, nullptr);
    EXPECT_EQ(fiber_convert_thread(), p.main) << "converting twice gives the same fiber";
    EXPECT_TRUE(fiber_is_thread_fiber(p.main));
    p.other = fiber_create(64 * 1024, ping_entry, &p);
    ASSERT_NE(p.other, nullptr);
    EXPECT_FALSE(fiber_is_thread_fiber(p.other));
    EXPECT_EQ(fiber_arg(p.other), &p);

    volatile int mine = 42;
    for (int i = 0; i < 100; i++) {
        p.log.push_back(i);
        fiber_switch(p.other);
        EXPECT_EQ(fiber_current(), p.main);
        EXPECT_EQ(mine, 42);
    }
    ASSERT_EQ(p.log.size(), 200u);
    for (int i = 0; i < 100; i++) {
        EXPECT_EQ(p.log[2 * i], i);
        EXPECT_EQ(p.log[2 * i + 1], 100 + i);
    }
    fiber_delete(p.other);
}

namespace {
struct Ring {
    Fiber* main;
    std::vector<Fiber*> fibers;
    std::vector<int> visits;
};
Ring* g_ring;
void ring_entry(void* arg) {
    auto index = size_t(reinterpret_cast<uintptr_t>(arg));
    // The start frame is 16-byte aligned as the ABI requires.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) % 16, 0u);
    alignas(16) float v[4] = {1, 2, 3, float(index)};
    __m128 x = _mm_load_ps(v);  // faults on a misaligned stack
    for (;;) {
        g_ring->visits[index]++;
        Fiber* next = index + 1 < g_ring->fibers.size() ? g_ring->fibers[index + 1] : g_ring->main;
        fiber_switch(next);
        alignas(16) float out[4];
        _mm_store_ps(out, x);
        EXPECT_EQ(out[3], float(index));
    }
}
}  // namespace

TEST(Fiber, RingOfManyFibersEachStartOnceAndResume) {
    Ring r;
    g_ring = &r;
    r.main = fiber_convert_thread();
    for (uintptr_t i = 0; i < 50; i++) {
        r.fibers.push_back(fiber_create(0, ring_entry, reinterpret_cast<void*>(i)));
        ASSERT_NE(r.fibers.back(), nullptr);
    }
    r.visits.assign(r.fibers.size(), 0);
    for (int round = 0; round < 20; round++) fiber_switch(r.fibers[0]);
    for (int v : r.visits) EXPECT_EQ(v, 20);
    for (Fiber* f : r.fibers) fiber_delete(f);
}

namespace {
struct FpState {
    Fiber* main;
    uint32_t start_mxcsr;
    uint16_t start_fcw;
    uint32_t seen_mxcsr;
    uint16_t seen_fcw;
};
void fp_entry(void* arg) {
    auto* s = static_cast<FpState*>(arg);
    s->start_mxcsr = _mm_getcsr();
    s->start_fcw = read_fcw();
    // This fiber rounds towards zero with single precision.
    _mm_setcsr((_mm_getcsr() & ~0x6000u) | 0x6000u);
    write_fcw(0x007F);
    for (;;) {
        fiber_switch(s->main);
        s->seen_mxcsr = _mm_getcsr();
        s->seen_fcw = read_fcw();
    }
}
}  // namespace

TEST(Fiber, MxcsrAndX87ControlWordBelongToTheFiber) {
    FpState s{};
    s.main = fiber_convert_thread();
    uint32_t main_mxcsr = _mm_getcsr();
    uint16_t main_fcw = read_fcw();
    // A new fiber starts with its creator's settings.
    _mm_setcsr((main_mxcsr & ~0x6000u) | 0x2000u);  // round down
    write_fcw(0x027F);
    Fiber* f = fiber_create(0, fp_entry, &s);
    ASSERT_NE(f, nullptr);
    _mm_setcsr(main_mxcsr);
    write_fcw(main_fcw);

    fiber_switch(f);
    EXPECT_EQ(s.start_mxcsr & 0x6000u, 0x2000u);
    EXPECT_EQ(s.start_fcw, 0x027F);
    EXPECT_EQ(_mm_getcsr(), main_mxcsr) << "the fiber's rounding mode stayed with it";
    EXPECT_EQ(read_fcw(), main_fcw);
    fiber_switch(f);
    EXPECT_EQ(s.seen_mxcsr & 0x6000u, 0x6000u);
    EXPECT_EQ(s.seen_fcw, 0x007F);
    EXPECT_EQ(_mm_getcsr(), main_mxcsr);
    fiber_delete(f);
}

namespace {
struct Migrate {
    Fiber* back;
    std::atomic<int> steps{0};
    uint32_t ran_on[2];  // host thread ids
};
void migrate_entry(void* arg) {
    auto* m = static_cast<Migrate*>(arg);
    for (int i = 0;; i++) {
        // Read through a call into another file: the thread's identity must
        // not be one the compiler derived before the switch.
        m->ran_on[i & 1] = sync_thread_id();
        m->steps++;
        fiber_switch(m->back);
    }
}
}  // namespace

TEST(Fiber, AFiberMayResumeOnAnotherThread) {
    Migrate m;
    Fiber* f = fiber_create(0, migrate_entry, &m);
    ASSERT_NE(f, nullptr);
    // Thread a stays alive until b is done, so their ids differ.
    std::atomic<bool> a_done{false}, b_done{false};
    std::atomic<uint32_t> a_id{0}, b_id{0};
    std::thread a([&] {
        a_id = sync_thread_id();
        m.back = fiber_convert_thread();
        fiber_switch(f);
        EXPECT_EQ(fiber_current(), m.back);
        a_done = true;
        while (!b_done) std::this_thread::yield();
    });
    while (!a_done) std::this_thread::yield();
    std::thread b([&] {
        b_id = sync_thread_id();
        m.back = fiber_convert_thread();
        fiber_switch(f);
        EXPECT_EQ(fiber_current(), m.back);
    });
    b.join();
    b_done = true;
    a.join();
    EXPECT_EQ(m.steps.load(), 2);
    EXPECT_EQ(m.ran_on[1], b_id.load());
    EXPECT_EQ(m.ran_on[0], a_id.load());
    fiber_delete(f);
}

namespace {
Fiber* g_death_main;
void overflow_entry(void* arg) {
    void* lo = nullptr;
    fiber_stack(static_cast<Fiber*>(arg) ? static_cast<Fiber*>(arg) : fiber_current(), &lo, nullptr);
    // One byte below the usable stack is the guard page.
    *(static_cast<volatile char*>(lo) - 1) = 1;
    fiber_switch(g_death_main);
}
void returning_entry(void*) {}
}  // namespace

TEST(FiberDeathTest, GuardPageStopsAStackOverflow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            g_death_main = fiber_convert_thread();
            Fiber* f = fiber_create(16 * 1024, overflow_entry, nullptr);
            fiber_switch(f);
        },
        "");
}

TEST(FiberDeathTest, EntryThatReturnsEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            fiber_convert_thread();
            fiber_switch(fiber_create(0, returning_entry, nullptr));
        },
        "fiber: entry routine returned");
}

TEST(FiberDeathTest, DeletingTheRunningFiberEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(fiber_delete(fiber_convert_thread()), "cannot delete itself");
}

TEST(Fiber, CreateRefusesWhatCannotBeMapped) {
    EXPECT_EQ(fiber_create(0, nullptr, nullptr), nullptr);
    EXPECT_EQ(fiber_create(SIZE_MAX - 4096, returning_entry, nullptr), nullptr);
    Fiber* f = fiber_create(1, returning_entry, nullptr);  // rounded up to a page
    ASSERT_NE(f, nullptr);
    size_t size = 0;
    fiber_stack(f, nullptr, &size);
    EXPECT_GE(size, 4096u);
    fiber_delete(f);  // never ran
}
