// The virtual CPU: mutual exclusion, priorities, starvation, time slicing,
// releases around waits, host-call brackets, the growing table, thread ends.
#include "guest/vcpu.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "guest/memory.h"
#include "support/guest_memory.h"
#include "vcpu_helpers.h"

using namespace guest;
using namespace vcpu_test;
using platform::Handle;

namespace {

constexpr uint32_t kCounter = 0x1000;

// A thread of priority `holder` takes the virtual CPU and spins on it (never
// giving it up by itself); then a thread of priority `waiter` registers. The
// microseconds the waiter's registration took, -1 when it did not finish.
int64_t register_behind_spinner(int holder, int waiter) {
    std::atomic<bool> spinning{false}, stop{false};
    Handle a = spawn([&] {
        vcpu_register_thread(holder);
        spinning = true;
        spin_until(stop);
        return 0u;
    });
    const bool started = wait_for([&] { return spinning.load(); });
    EXPECT_TRUE(started) << "the holder never got the virtual CPU";
    std::atomic<int64_t> waited_us{-1};
    if (started) {
        Handle b = spawn([&] {
            uint64_t t0 = now_us();
            vcpu_register_thread(waiter);
            waited_us = int64_t(now_us() - t0);
            stop = true;
            return 0u;
        });
        EXPECT_TRUE(join(b, 5000));
    }
    stop = true;
    EXPECT_TRUE(join(a));
    return waited_us.load();
}

}  // namespace

// N threads increment a guest counter with plain loads and stores and meet in
// waits, sleeps and yields between; preemption may strike anywhere outside
// the marked stretch. Never are two of them inside at once, every increment
// counts, and whoever is inside holds the virtual CPU.
TEST(Vcpu, MutualExclusionUnderStress) {
    testing_support::GuestMemory mem;
    st32(kCounter, 0);
    constexpr int kThreads = 4;
    constexpr int kIterations = 3000;
    std::atomic<int> inside{0}, overlaps{0}, not_holder{0};
    Handle idle = platform::event_create(true, false);
    Handle sem = platform::semaphore_create(0, 1 << 20);
    std::vector<Handle> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(spawn([&] {
            vcpu_register_thread(0);
            for (int i = 0; i < kIterations; ++i) {
                vcpu_block_preemption();
                if (inside.exchange(1) != 0) overlaps++;
                if (!vcpu_is_holder()) not_holder++;
                uint32_t v = ld32(kCounter);
                burn(20);
                st32(kCounter, v + 1);
                inside.store(0);
                vcpu_allow_preemption();
                burn(200);
                switch (i % 64) {
                    case 0: vcpu_WaitForSingleObject(idle, 1); break;  // times out: releases
                    case 16:
                        platform::semaphore_release(sem, 1);
                        vcpu_WaitForSingleObject(sem, platform::kInfinite);
                        break;
                    case 32: vcpu_Sleep(0); break;
                    case 48: vcpu_yield(); break;
                    default: break;
                }
            }
            return 0u;
        }));
    }
    for (Handle h : threads) EXPECT_TRUE(join(h));
    EXPECT_EQ(ld32(kCounter), uint32_t(kThreads * kIterations));
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(not_holder.load(), 0);
    platform::handle_close(idle);
    platform::handle_close(sem);
}

// A priority-64 thread that becomes ready while a priority-0 holder spins gets
// the virtual CPU by preemption: the spinner never gives it up by itself.
TEST(Vcpu, HigherPriorityPreemptsSpinningHolder) {
    const int64_t latency_us = register_behind_spinner(0, 64);
    EXPECT_GE(latency_us, 0);
    EXPECT_LT(latency_us, 200000);
    RecordProperty("preempt_latency_us", std::to_string(latency_us));
}

// A lower-priority thread waits behind a spinning higher-priority holder until
// it has been ready for the starvation threshold (50 ms), then gets in.
TEST(Vcpu, StarvingThreadGetsIn) {
    const int64_t waited_us = register_behind_spinner(64, 0);
    EXPECT_GE(waited_us, 45000);
    EXPECT_LT(waited_us, 2000000);
}

// Equal priorities take turns in the order they became ready.
TEST(Vcpu, EqualPrioritiesAlternate) {
    ASSERT_NE(vcpu_register_thread(0), nullptr);
    vcpu_block_preemption();
    std::mutex mu;
    std::vector<uint32_t> order;
    std::vector<Handle> threads;
    for (int t = 0; t < 3; ++t) {
        threads.push_back(spawn([&] {
            vcpu_register_thread(0);
            for (int i = 0; i < 6; ++i) {
                {
                    std::lock_guard<std::mutex> lk(mu);
                    order.push_back(vcpu_thread_id(vcpu_current()));
                }
                vcpu_yield();
            }
            return 0u;
        }));
        ASSERT_TRUE(wait_for([&] { return ready_count() == t + 1; }));
    }
    vcpu_allow_preemption();
    vcpu_unregister_thread();
    for (Handle h : threads) EXPECT_TRUE(join(h));
    ASSERT_EQ(order.size(), 18u);
    EXPECT_NE(order[0], order[1]);
    EXPECT_NE(order[1], order[2]);
    EXPECT_NE(order[0], order[2]);
    for (size_t i = 3; i < order.size(); ++i) EXPECT_EQ(order[i], order[i - 3]) << "at " << i;
}

// A thread that becomes ready at the holder's own priority does not ask the
// holder to give way: only the watchdog does that, once the holder has held
// for more than 9 ms. The holder here blocks preemption so that a request
// would stay visible (as "preempt 1") instead of being acted on; a sample
// taken after 9 ms of holding says nothing and is taken again.
TEST(Vcpu, AnEqualPriorityThreadBecomingReadyDoesNotPreemptTheHolder) {
    int conclusive = 0;
    for (int attempt = 0; attempt < 50 && conclusive < 3; ++attempt) {
        ASSERT_NE(vcpu_register_thread(7), nullptr);
        vcpu_block_preemption();
        Handle go = platform::event_create(true, false);
        std::atomic<bool> b_in{false};
        uint32_t b_tid = 0;
        Handle b = spawn(
            [&] {
                platform::wait_one(go, platform::kInfinite);  // not registered yet: a plain host wait
                vcpu_register_thread(7);
                b_in = true;
                vcpu_unregister_thread();
                return 0u;
            },
            &b_tid);
        // A fresh hold: give the virtual CPU up and take it back while nobody
        // else is ready.
        vcpu_release();
        vcpu_reacquire();
        ASSERT_TRUE(vcpu_is_holder());
        platform::event_set(go);
        ASSERT_TRUE(wait_for([&] { return ready_ms(b_tid) >= 0; }));
        HolderLine h;
        ASSERT_TRUE(holder_line(&h));
        EXPECT_EQ(h.tid, vcpu_thread_id(vcpu_current()));
        if (h.ms <= 8) {
            ++conclusive;
            EXPECT_EQ(h.preempt, 0) << "asked to give way after " << h.ms << " ms of holding";
        }
        EXPECT_FALSE(b_in.load());
        vcpu_allow_preemption();
        vcpu_unregister_thread();
        EXPECT_TRUE(join(b));
        EXPECT_TRUE(b_in.load());
        platform::handle_close(go);
    }
    EXPECT_GE(conclusive, 1) << "every sample came after the hold limit";
}

// The starvation rule: when the holder gives way, a thread that has been ready
// for the threshold (50 ms) goes first, before a higher-priority thread that
// has just become ready; among starving threads the one ready longest goes
// first, whatever the priorities.
TEST(Vcpu, StarvingThreadsGoBeforeAFreshHigherPriorityOne) {
    ASSERT_NE(vcpu_register_thread(100), nullptr);
    vcpu_block_preemption();  // hold on until the stage is set
    std::mutex mu;
    std::vector<uint32_t> order;
    auto entrant = [&](int32_t priority, uint32_t* tid) {
        return spawn(
            [&mu, &order, priority] {
                vcpu_register_thread(priority);
                {
                    std::lock_guard<std::mutex> lk(mu);
                    order.push_back(vcpu_thread_id(vcpu_current()));
                }
                vcpu_unregister_thread();
                return 0u;
            },
            tid);
    };
    uint32_t low = 0, mid = 0, high = 0;
    Handle a = entrant(0, &low);
    // The next one becomes ready a few ticks later, so the two differ in time,
    // not only in order.
    ASSERT_TRUE(wait_for([&] { return ready_ms(low) >= 5; }));
    Handle b = entrant(10, &mid);
    ASSERT_TRUE(wait_for([&] { return ready_ms(mid) >= 0; }));
    // Both past the threshold, with a margin.
    ASSERT_TRUE(wait_for([&] { return ready_ms(low) >= 60 && ready_ms(mid) >= 60; }));
    Handle c = entrant(64, &high);
    ASSERT_TRUE(wait_for([&] { return ready_ms(high) >= 0; }));
    vcpu_allow_preemption();
    vcpu_unregister_thread();
    EXPECT_TRUE(join(a));
    EXPECT_TRUE(join(b));
    EXPECT_TRUE(join(c));
    EXPECT_EQ(order, (std::vector<uint32_t>{low, mid, high}));
}

// vcpu_Sleep(0) by the only registered thread returns at once and keeps the
// virtual CPU.
TEST(Vcpu, SleepZeroAloneReturnsAtOnce) {
    ASSERT_NE(vcpu_register_thread(0), nullptr);
    uint64_t t0 = now_us();
    for (int i = 0; i < 1000; ++i) vcpu_Sleep(0);
    uint64_t elapsed = now_us() - t0;
    EXPECT_TRUE(vcpu_is_holder());
    EXPECT_LT(elapsed, 50000u);
    vcpu_unregister_thread();
    EXPECT_FALSE(vcpu_is_holder());
    EXPECT_EQ(vcpu_current(), nullptr);
}

// A wait on a signalled object never releases the virtual CPU; a wait that
// really blocks does.
TEST(Vcpu, SignalledWaitKeepsTheCpu) {
    ASSERT_NE(vcpu_register_thread(10), nullptr);
    std::atomic<bool> ran{false};
    Handle b = spawn([&] {
        vcpu_register_thread(0);
        ran = true;
        return 0u;
    });
    ASSERT_TRUE(wait_for([] { return ready_count() == 1; }));
    Handle manual = platform::event_create(true, true);
    Handle automatic = platform::event_create(false, true);
    Handle never = platform::event_create(true, false);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(vcpu_WaitForSingleObject(manual, platform::kInfinite), 0u);
    EXPECT_EQ(vcpu_WaitForSingleObject(automatic, platform::kInfinite), 0u);
    Handle both[2] = {manual, automatic};
    platform::event_set(automatic);
    EXPECT_EQ(vcpu_WaitForMultipleObjects(2, both, true, platform::kInfinite), 0u);
    EXPECT_EQ(vcpu_WaitForSingleObject(never, 0), platform::kWaitTimeout);  // a poll: no release
    EXPECT_FALSE(ran.load());
    EXPECT_TRUE(vcpu_is_holder());

    EXPECT_EQ(vcpu_WaitForSingleObject(never, 30), platform::kWaitTimeout);
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(vcpu_is_holder());
    vcpu_unregister_thread();
    EXPECT_TRUE(join(b));
    platform::handle_close(manual);
    platform::handle_close(automatic);
    platform::handle_close(never);
}

// Host code called from guest code is never preempted: the higher-priority
// thread gets in only when the bracket closes.
TEST(Vcpu, HostCallBracketDefersPreemption) {
    std::atomic<bool> in_host{false}, leave_host{false}, b_in{false}, stop{false};
    Handle a = spawn([&] {
        vcpu_register_thread(0);
        vcpu_host_call_enter();
        in_host = true;
        spin_until(leave_host);
        vcpu_host_call_leave();
        spin_until(stop);
        return 0u;
    });
    ASSERT_TRUE(wait_for([&] { return in_host.load(); }));
    Handle b = spawn([&] {
        vcpu_register_thread(64);
        b_in = true;
        stop = true;
        return 0u;
    });
    platform::sleep_us(40000);
    EXPECT_FALSE(b_in.load());
    leave_host = true;
    EXPECT_TRUE(wait_for([&] { return b_in.load(); }, 2000));
    stop = true;
    EXPECT_TRUE(join(b));
    EXPECT_TRUE(join(a));
}

// More threads than the first table holds all register, run and leave.
TEST(Vcpu, TableGrowsPastInitialSize) {
    constexpr int kThreads = 300;
    std::atomic<int> registered{0}, done{0};
    Handle go = platform::event_create(true, false);
    std::vector<Handle> threads;
    for (int i = 0; i < kThreads; ++i) {
        Handle h = spawn(
            [&] {
                vcpu_register_thread(0);
                registered++;
                vcpu_WaitForSingleObject(go, platform::kInfinite);
                done++;
                return 0u;
            },
            nullptr, 64 * 1024);
        ASSERT_NE(h, platform::kNullHandle);
        threads.push_back(h);
    }
    EXPECT_TRUE(wait_for([&] { return registered.load() == kThreads; }, 20000)) << registered.load();
    platform::event_set(go);
    uint64_t deadline = now_us() + 20000000;
    for (Handle h : threads) {
        uint64_t now = now_us();
        EXPECT_TRUE(join(h, now < deadline ? uint32_t((deadline - now) / 1000) : 0));
    }
    EXPECT_EQ(done.load(), kThreads);
    platform::handle_close(go);
}

TEST(Vcpu, FormatStatus) {
    ASSERT_NE(vcpu_register_thread(5), nullptr);
    uint32_t main_tid = vcpu_thread_id(vcpu_current());
    uint32_t b_tid = 0;
    Handle b = spawn(
        [&] {
            vcpu_register_thread(3);
            return 0u;
        },
        &b_tid);
    ASSERT_TRUE(wait_for([] { return ready_count() == 1; }));
    EXPECT_EQ(vcpu_priority(vcpu_thread_of_handle(b)), 3);
    EXPECT_TRUE(vcpu_is_thread_handle(b));
    char buffer[1024];
    size_t n = vcpu_format_status(buffer, sizeof buffer);
    std::string text(buffer, n);
    std::string holder_line = "\\[VCPU\\] holder tid " + std::to_string(main_tid) +
                              " prio 5 for [0-9]+ ms, preempt 0 redirected 0 in_exception 0 depth 0\n";
    std::regex expected(holder_line + "\\[VCPU\\]   ready tid " + std::to_string(b_tid) +
                        " prio 3 for [0-9]+ ms\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    // Lines that do not fit are left out whole.
    size_t first = text.find('\n') + 1;
    n = vcpu_format_status(buffer, first + 10);
    EXPECT_TRUE(std::regex_match(std::string(buffer, n), std::regex(holder_line))) << buffer;
    vcpu_unregister_thread();
    EXPECT_TRUE(join(b));

    n = vcpu_format_status(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n),
              "[VCPU] holder tid 0 prio 0 for 0 ms, preempt 0 redirected 0 in_exception 0 depth 0\n");
}

namespace {
[[noreturn]] void exit_from_depth(int depth) {
    if (depth == 0) vcpu_ExitThread(9);
    exit_from_depth(depth - 1);
}
}  // namespace

// vcpu_ExitThread from deep frames ends the thread with its code, signals its
// handle and hands the virtual CPU on.
TEST(Vcpu, ExitThreadSignalsHandleAndHandsOn) {
    std::atomic<bool> in{false};
    Handle t = spawn([&]() -> uint32_t {
        vcpu_register_thread(0);
        in = true;
        exit_from_depth(10);
    });
    ASSERT_TRUE(wait_for([&] { return in.load(); }));
    ASSERT_EQ(platform::wait_one(t, 5000), platform::kWaitObject0);
    uint32_t code = 0;
    EXPECT_TRUE(platform::thread_object_exit_code(t, &code));
    EXPECT_EQ(code, 9u);
    EXPECT_EQ(vcpu_thread_of_handle(t), nullptr);
    platform::handle_close(t);
    uint64_t t0 = now_us();
    ASSERT_NE(vcpu_register_thread(0), nullptr);
    EXPECT_LT(now_us() - t0, 1000000u);
    vcpu_unregister_thread();
}

// A thread that blocks on a critical section releases the virtual CPU, so the
// owner can run on and leave it.
TEST(Vcpu, CriticalSectionWaitReleases) {
    platform::CriticalSection cs;
    std::atomic<int> step{0};
    Handle a = spawn([&] {
        vcpu_register_thread(0);
        vcpu_EnterCriticalSection(&cs);
        step = 1;
        vcpu_Sleep(20);  // b runs and blocks on the section
        step = 2;
        platform::cs_leave(&cs);
        return 0u;
    });
    ASSERT_TRUE(wait_for([&] { return step.load() == 1; }));
    std::atomic<int> seen{-1};
    Handle b = spawn([&] {
        vcpu_register_thread(0);
        vcpu_EnterCriticalSection(&cs);
        seen = step.load();
        EXPECT_TRUE(vcpu_is_holder());
        platform::cs_leave(&cs);
        return 0u;
    });
    EXPECT_TRUE(join(a));
    EXPECT_TRUE(join(b));
    EXPECT_EQ(seen.load(), 2);
}
