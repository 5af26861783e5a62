#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace platform;

namespace {

uint64_t now_ms() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// Closes the handles a test made, so leaks between tests show in the count.
struct Handles {
    std::vector<Handle> hs;
    Handle add(Handle h) {
        EXPECT_NE(h, kNullHandle);
        hs.push_back(h);
        return h;
    }
    ~Handles() {
        for (Handle h : hs) handle_close(h);
    }
};

// Waits (briefly) until a thread has had time to block.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

}  // namespace

TEST(SyncEvent, ManualStaysSignalledAutoIsConsumedByOneWait) {
    Handles k;
    Handle manual = k.add(event_create(true, true));
    Handle autoe = k.add(event_create(false, true));
    for (int i = 0; i < 3; i++) EXPECT_EQ(wait_one(manual, 0), kWaitObject0);
    EXPECT_EQ(wait_one(autoe, 0), kWaitObject0);
    EXPECT_EQ(wait_one(autoe, 0), kWaitTimeout);

    int32_t prev = -1;
    ASSERT_TRUE(event_reset(manual, &prev));
    EXPECT_EQ(prev, 1);
    EXPECT_EQ(wait_one(manual, 0), kWaitTimeout);
    ASSERT_TRUE(event_set(manual, &prev));
    EXPECT_EQ(prev, 0);
    EXPECT_EQ(wait_one(manual, 0), kWaitObject0);
}

TEST(SyncEvent, SetWakesABlockedWaiterAndPulseReleasesOnlyCurrentWaiters) {
    Handles k;
    Handle manual = k.add(event_create(true, false));
    std::atomic<int> woken{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; i++)
        ts.emplace_back([&] {
            if (wait_one(manual, 5000) == kWaitObject0) woken++;
        });
    settle();
    ASSERT_TRUE(event_pulse(manual));
    for (auto& t : ts) t.join();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_EQ(wait_one(manual, 0), kWaitTimeout) << "a pulse leaves the event clear";

    // An auto-reset pulse releases exactly one of two waiters.
    Handle autoe = k.add(event_create(false, false));
    std::atomic<int> got{0}, timed_out{0};
    ts.clear();
    for (int i = 0; i < 2; i++)
        ts.emplace_back([&] {
            uint32_t r = wait_one(autoe, 300);
            if (r == kWaitObject0) got++;
            if (r == kWaitTimeout) timed_out++;
        });
    settle();
    ASSERT_TRUE(event_pulse(autoe));
    for (auto& t : ts) t.join();
    EXPECT_EQ(got.load(), 1);
    EXPECT_EQ(timed_out.load(), 1);
    EXPECT_EQ(wait_one(autoe, 0), kWaitTimeout);
}

TEST(SyncSemaphore, CountsAndRefusesReleasePastTheMaximum) {
    Handles k;
    Handle s = k.add(semaphore_create(1, 2));
    int32_t prev = -1;
    EXPECT_FALSE(semaphore_release(s, 2, &prev));
    EXPECT_EQ(sync_last_error(), kSyncErrorTooManyPosts);
    ASSERT_TRUE(semaphore_release(s, 1, &prev));
    EXPECT_EQ(prev, 1);
    EXPECT_EQ(wait_one(s, 0), kWaitObject0);
    EXPECT_EQ(wait_one(s, 0), kWaitObject0);
    EXPECT_EQ(wait_one(s, 0), kWaitTimeout);

    EXPECT_EQ(semaphore_create(3, 2), kNullHandle);
    EXPECT_EQ(semaphore_create(0, 0), kNullHandle);
    EXPECT_EQ(semaphore_create(-1, 2), kNullHandle);
}

TEST(SyncSemaphore, EveryReleasedUnitIsTakenExactlyOnceUnderContention) {
    Handles k;
    Handle s = k.add(semaphore_create(0, 1 << 20));
    constexpr int kThreads = 4, kUnits = 4000;
    std::atomic<int> taken{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; i++)
        ts.emplace_back([&] {
            while (!stop.load()) {
                if (wait_one(s, 10) == kWaitObject0) taken++;
            }
        });
    for (int i = 0; i < kUnits; i++) ASSERT_TRUE(semaphore_release(s, 1));
    uint64_t t0 = now_ms();
    while (taken.load() < kUnits && now_ms() - t0 < 10000) std::this_thread::yield();
    stop = true;
    for (auto& t : ts) t.join();
    EXPECT_EQ(taken.load(), kUnits);
    EXPECT_EQ(wait_one(s, 0), kWaitTimeout);
}

TEST(SyncMutant, RecursionOwnershipAndNotOwnerRelease) {
    Handles k;
    Handle m = k.add(mutant_create(true));
    EXPECT_EQ(wait_one(m, 0), kWaitObject0);  // owner re-enters: recursion 2

    std::thread other([&] {
        EXPECT_EQ(wait_one(m, 0), kWaitTimeout);
        EXPECT_FALSE(mutant_release(m));
        EXPECT_EQ(sync_last_error(), kSyncErrorNotOwner);
    });
    other.join();

    int32_t prev = 0;
    ASSERT_TRUE(mutant_release(m, &prev));
    EXPECT_EQ(prev, 2);
    std::thread still_owned([&] { EXPECT_EQ(wait_one(m, 0), kWaitTimeout); });
    still_owned.join();
    ASSERT_TRUE(mutant_release(m));
    EXPECT_FALSE(mutant_release(m));

    std::thread takes([&] {
        EXPECT_EQ(wait_one(m, 0), kWaitObject0);
        EXPECT_TRUE(mutant_release(m));
    });
    takes.join();
}

TEST(SyncMutant, OwnerThreadEndingAbandonsIt) {
    Handles k;
    Handle m = k.add(mutant_create(false));
    Handle e = k.add(event_create(true, false));

    // Owner ends while a waiter already sleeps on the mutant.
    std::atomic<bool> held{false}, end_owner{false};
    std::atomic<uint32_t> blocked_result{0};
    std::thread owner([&] {
        EXPECT_EQ(wait_one(m, 0), kWaitObject0);
        EXPECT_EQ(wait_one(m, 0), kWaitObject0);  // recursion 2, never released
        held = true;
        while (!end_owner) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    std::thread waiter([&] {
        blocked_result = wait_one(m, 5000);
        if (blocked_result == kWaitAbandoned0) mutant_release(m);
    });
    settle();
    end_owner = true;
    owner.join();
    waiter.join();
    EXPECT_EQ(blocked_result.load(), kWaitAbandoned0);

    // An owner that ends without a waiter: the next wait-any reports the
    // abandoned mutant with its index, and owns it (recursion 1).
    std::thread owner2([&] { EXPECT_EQ(wait_one(m, 0), kWaitObject0); });
    owner2.join();
    Handle hs[2] = {e, m};
    EXPECT_EQ(wait_many(2, hs, false, 0), kWaitAbandoned0 + 1);
    EXPECT_EQ(wait_one(m, 0), kWaitObject0);
    EXPECT_TRUE(mutant_release(m));
    EXPECT_TRUE(mutant_release(m));
}

TEST(SyncMutant, ThreadExitSignalAbandonsMutantsOfTheBoundThread) {
    Handles k;
    Handle m = k.add(mutant_create(false));
    Handle th = k.add(handle_create_thread_object(nullptr));
    std::atomic<bool> took{false}, go_on{false};
    std::thread t([&] {
        ASSERT_TRUE(handle_bind_current_thread(th));
        EXPECT_EQ(wait_one(m, 0), kWaitObject0);
        took = true;
        while (!go_on) std::this_thread::yield();
    });
    while (!took) std::this_thread::yield();
    // Reported ended (as the thread layer does) while the host thread still
    // lingers: waiters on the thread and on its mutant both go.
    std::atomic<uint32_t> r_thread{0};
    std::thread w([&] {
        Handle hs[2] = {th, m};
        r_thread = wait_many(2, hs, true, 2000);
        if (r_thread == kWaitAbandoned0 + 1) mutant_release(m);
    });
    settle();
    ASSERT_TRUE(handle_signal_thread_exit(th, 7));
    w.join();
    EXPECT_EQ(r_thread.load(), kWaitAbandoned0 + 1) << "wait-all reports the abandoned object's index";
    go_on = true;
    t.join();
    uint32_t code = 0;
    ASSERT_TRUE(thread_object_exit_code(th, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_TRUE(handle_signal_thread_exit(th, 9));  // later calls change nothing
    ASSERT_TRUE(thread_object_exit_code(th, &code));
    EXPECT_EQ(code, 7u);
}

TEST(SyncThreadObject, RecordIsReleasedWhenTheLastReferenceGoes) {
    static std::atomic<int> released;
    released = 0;
    int record = 0;
    Handle th = handle_create_thread_object(&record, [](void* r) {
        EXPECT_EQ(*static_cast<int*>(r), 0);
        released++;
    });
    ASSERT_NE(th, kNullHandle);
    Handle dup = handle_duplicate(th);
    std::atomic<bool> bound{false}, end{false};
    std::thread t([&] {
        ASSERT_TRUE(handle_bind_current_thread(th));
        bound = true;
        while (!end) std::this_thread::yield();
    });
    while (!bound) std::this_thread::yield();
    ASSERT_TRUE(handle_close(th));
    ASSERT_TRUE(handle_close(dup));
    EXPECT_EQ(released.load(), 0) << "the running bound thread still holds the object";
    end = true;
    t.join();
    EXPECT_EQ(released.load(), 1);
}

TEST(SyncThreadObject, UnsignalledWhileRunningThenCarriesTheExitCode) {
    Handles k;
    int record = 0;
    Handle th = k.add(handle_create_thread_object(&record));
    EXPECT_EQ(handle_kind(th), HandleKind::Thread);
    EXPECT_EQ(thread_object_record(th), &record);
    uint32_t code = 0;
    ASSERT_TRUE(thread_object_exit_code(th, &code));
    EXPECT_EQ(code, kSyncStillActive);
    EXPECT_EQ(wait_one(th, 0), kWaitTimeout);
    std::thread ender([&] {
        settle();
        handle_signal_thread_exit(th, 3);
    });
    EXPECT_EQ(wait_one(th, 5000), kWaitObject0);
    ender.join();
    EXPECT_EQ(wait_one(th, 0), kWaitObject0) << "an ended thread stays signalled";
}

TEST(SyncWait, AnyReturnsTheFirstReadyIndexAndAllTakesEverythingAtOnce) {
    Handles k;
    Handle e = k.add(event_create(false, false));
    Handle s = k.add(semaphore_create(0, 5));
    Handle m = k.add(mutant_create(false));
    Handle hs[3] = {e, s, m};

    // The mutant is held by another thread: nothing is ready.
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        EXPECT_EQ(wait_one(m, 0), kWaitObject0);
        held = true;
        while (!release) std::this_thread::yield();
        EXPECT_TRUE(mutant_release(m));
    });
    while (!held) std::this_thread::yield();
    EXPECT_EQ(wait_many(3, hs, false, 0), kWaitTimeout);
    ASSERT_TRUE(semaphore_release(s, 2));
    EXPECT_EQ(wait_many(3, hs, false, 0), kWaitObject0 + 1);

    // Wait-all with the event clear takes nothing.
    EXPECT_EQ(wait_many(3, hs, true, 0), kWaitTimeout);
    ASSERT_TRUE(event_set(e));
    EXPECT_EQ(wait_many(3, hs, true, 0), kWaitTimeout) << "mutant still held";
    EXPECT_EQ(wait_one(e, 0), kWaitObject0) << "a failed wait-all must not consume the event";
    EXPECT_EQ(wait_one(s, 0), kWaitObject0) << "nor the semaphore unit";
    EXPECT_EQ(wait_one(s, 0), kWaitTimeout);
    ASSERT_TRUE(semaphore_release(s, 1));

    // The blocked wait-all completes when the last object becomes free.
    std::atomic<uint32_t> r{0};
    std::thread all([&] {
        r = wait_many(3, hs, true, 5000);
        if (r == kWaitObject0) {
            EXPECT_TRUE(mutant_release(m));
        }
    });
    settle();
    ASSERT_TRUE(event_set(e));
    settle();
    EXPECT_EQ(r.load(), 0u);
    release = true;
    holder.join();
    all.join();
    EXPECT_EQ(r.load(), kWaitObject0);
    EXPECT_EQ(wait_one(e, 0), kWaitTimeout) << "wait-all consumed the auto-reset event";
    EXPECT_EQ(wait_one(s, 0), kWaitTimeout) << "and the semaphore unit";
}

TEST(SyncWait, TimeoutsRunOnTheMonotonicClock) {
    Handles k;
    Handle e = k.add(event_create(true, false));
    Handle hs[2] = {e, e};
    struct Case {
        uint32_t ms;
        bool many;
    } cases[] = {{0, false}, {40, false}, {40, true}};
    for (const Case& c : cases) {
        uint64_t t0 = now_ms();
        uint32_t r = c.many ? wait_many(2, hs, false, c.ms) : wait_one(e, c.ms);
        uint64_t took = now_ms() - t0;
        EXPECT_EQ(r, kWaitTimeout) << c.ms;
        EXPECT_GE(took, c.ms);
        EXPECT_LT(took, c.ms + 1000);
    }
    uint64_t t0 = now_ms();
    EXPECT_EQ(sleep_ex(30, false), 0u);
    EXPECT_GE(now_ms() - t0, 30u);
}

TEST(SyncWait, RefusesBadArgumentsAndStaleOrForgedHandles) {
    Handle e = event_create(true, true);
    ASSERT_NE(e, kNullHandle);
    EXPECT_GE(e, Handle(1) << 32) << "ids never look like guest numbers";
    Handle dup = handle_duplicate(e);
    ASSERT_NE(dup, kNullHandle);
    EXPECT_NE(dup, e);
    ASSERT_TRUE(handle_close(e));

    const Handle bad[] = {e, kNullHandle, 1, 0x48000001, 0xDECD0001, 0xBEEF0001, ~Handle(0),
                          dup ^ (Handle(1) << 32), (dup & ~Handle(0xFFFFFFFF)) | 0x00FFFFFF};
    for (Handle h : bad) {
        sync_set_last_error(0);
        EXPECT_EQ(wait_one(h, 0), kWaitFailed) << std::hex << h;
        EXPECT_EQ(sync_last_error(), kSyncErrorInvalidHandle);
        EXPECT_FALSE(event_set(h));
        EXPECT_FALSE(handle_close(h));
        EXPECT_EQ(handle_kind(h), HandleKind::None);
    }
    // The duplicate keeps the object alive.
    EXPECT_EQ(wait_one(dup, 0), kWaitObject0);
    // Kinds are checked: an event is not a semaphore.
    EXPECT_FALSE(semaphore_release(dup, 1));
    EXPECT_FALSE(mutant_release(dup));

    Handle hs[2] = {dup, dup};
    EXPECT_EQ(wait_many(2, hs, true, 0), kWaitFailed) << "the same object twice in a wait-all";
    EXPECT_EQ(sync_last_error(), kSyncErrorInvalidParameter);
    EXPECT_EQ(wait_many(2, hs, false, 0), kWaitObject0);
    EXPECT_EQ(wait_many(0, hs, false, 0), kWaitFailed);
    EXPECT_EQ(wait_many(kMaxWaitObjects + 1, hs, false, 0), kWaitFailed);
    ASSERT_TRUE(handle_close(dup));

    // A slot freed and reused never answers to its old id.
    Handle a = event_create(true, false);
    ASSERT_TRUE(handle_close(a));
    std::vector<Handle> many;
    for (int i = 0; i < 3000; i++) many.push_back(event_create(true, false));
    for (Handle h : many) EXPECT_NE(h, a);
    EXPECT_EQ(handle_kind(a), HandleKind::None);
    for (Handle h : many) handle_close(h);
}

TEST(SyncWait, ClosingTheLastHandleDuringAWaitKeepsTheObjectAlive) {
    uint32_t before = handle_live_count();
    Handle e = event_create(true, false);
    std::atomic<uint32_t> r{0};
    std::thread w([&] { r = wait_one(e, 150); });
    settle();
    ASSERT_TRUE(handle_close(e));
    w.join();
    EXPECT_EQ(r.load(), kWaitTimeout);
    EXPECT_EQ(handle_live_count(), before);
}

TEST(SyncWait, SignalAndWaitHandsOverWithoutLosingASignal) {
    Handles k;
    Handle ping = k.add(event_create(false, false));
    Handle pong = k.add(event_create(false, false));
    constexpr int kRounds = 500;
    std::thread other([&] {
        for (int i = 0; i < kRounds; i++) {
            ASSERT_EQ(wait_one(ping, 5000), kWaitObject0);
            ASSERT_TRUE(event_set(pong));
        }
    });
    for (int i = 0; i < kRounds; i++) ASSERT_EQ(signal_and_wait(ping, pong, 5000), kWaitObject0) << i;
    other.join();

    // A mutant the caller does not own cannot be signalled; nothing is waited.
    Handle m = k.add(mutant_create(false));
    EXPECT_EQ(signal_and_wait(m, pong, 0), kWaitFailed);
    EXPECT_EQ(sync_last_error(), kSyncErrorNotOwner);
    // Releasing an owned mutant and waiting on a semaphore.
    Handle s = k.add(semaphore_create(0, 1));
    EXPECT_EQ(wait_one(m, 0), kWaitObject0);
    EXPECT_EQ(signal_and_wait(m, s, 0), kWaitTimeout);
    std::thread t([&] { EXPECT_EQ(wait_one(m, 0), kWaitObject0); });
    t.join();
}

TEST(SyncTimer, OneShotPeriodicAndManual) {
    Handles k;
    Handle once = k.add(timer_create(false));
    ASSERT_TRUE(timer_set(once, -30 * 10000, 0));  // 30 ms
    EXPECT_EQ(wait_one(once, 0), kWaitTimeout);
    uint64_t t0 = now_ms();
    EXPECT_EQ(wait_one(once, 2000), kWaitObject0);
    EXPECT_GE(now_ms() - t0, 25u);
    EXPECT_EQ(wait_one(once, 50), kWaitTimeout) << "auto reset, fires once";

    Handle periodic = k.add(timer_create(false));
    ASSERT_TRUE(timer_set(periodic, -10 * 10000, 10));
    t0 = now_ms();
    for (int i = 0; i < 3; i++) ASSERT_EQ(wait_one(periodic, 2000), kWaitObject0);
    EXPECT_GE(now_ms() - t0, 25u);
    bool active = false;
    ASSERT_TRUE(timer_cancel(periodic, &active));
    EXPECT_TRUE(active);
    (void)wait_one(periodic, 0);  // a tick that was due before the cancel
    EXPECT_EQ(wait_one(periodic, 50), kWaitTimeout);

    Handle manual = k.add(timer_create(true));
    ASSERT_TRUE(timer_set(manual, 1, 0));  // absolute time long past: due at once
    EXPECT_EQ(wait_one(manual, 0), kWaitObject0);
    EXPECT_EQ(wait_one(manual, 0), kWaitObject0);
    ASSERT_TRUE(timer_set(manual, -3600ll * 10000000, 0));  // an hour away: clear again
    EXPECT_EQ(wait_one(manual, 0), kWaitTimeout);
}

TEST(SyncTimer, ASleepingWaiterSeesTheTimerMovedEarlier) {
    Handles k;
    Handle t = k.add(timer_create(true));
    ASSERT_TRUE(timer_set(t, -3600ll * 10000000, 0));
    std::atomic<uint32_t> r{0};
    std::thread w([&] { r = wait_one(t, 3000); });
    settle();
    uint64_t t0 = now_ms();
    ASSERT_TRUE(timer_set(t, -20 * 10000, 0));
    w.join();
    EXPECT_EQ(r.load(), kWaitObject0);
    EXPECT_LT(now_ms() - t0, 1500u);
}

namespace {
std::atomic<int> g_apc_runs{0};
std::atomic<uint32_t> g_apc_tid{0};
void count_apc(uintptr_t arg) {
    g_apc_runs += int(arg);
    g_apc_tid = sync_thread_id();
}
}  // namespace

TEST(SyncApc, AlertableWaitsRunQueuedApcsOnTheTargetThread) {
    Handles k;
    Handle e = k.add(event_create(true, false));
    Handle th = k.add(handle_create_thread_object(nullptr));
    g_apc_runs = 0;
    std::atomic<uint32_t> tid{0}, r1{0}, r2{0}, r3{0}, r4{0};
    std::atomic<int> stage{0};
    std::thread t([&] {
        ASSERT_TRUE(handle_bind_current_thread(th));
        tid = sync_thread_id();
        // Not alertable: an APC queued meanwhile waits.
        r1 = wait_one(e, 100, false);
        stage = 1;
        // Alertable with an APC already queued: runs it at once.
        r2 = wait_one(e, kInfinite, true);
        stage = 2;
        // Alertable, blocked until the APC arrives.
        r3 = wait_one(e, kInfinite, true);
        stage = 3;
        r4 = sleep_ex(kInfinite, true);
    });
    while (tid == 0) std::this_thread::yield();
    ASSERT_TRUE(queue_apc(th, count_apc, 1));
    while (stage < 2) std::this_thread::yield();
    EXPECT_EQ(r1.load(), kWaitTimeout);
    EXPECT_EQ(r2.load(), kWaitIoCompletion);
    EXPECT_EQ(g_apc_runs.load(), 1);
    EXPECT_EQ(g_apc_tid.load(), tid.load());
    settle();
    ASSERT_TRUE(queue_apc(th, count_apc, 10));
    while (stage < 3) std::this_thread::yield();
    EXPECT_EQ(r3.load(), kWaitIoCompletion);
    EXPECT_EQ(g_apc_runs.load(), 11);
    settle();
    ASSERT_TRUE(queue_apc(th, count_apc, 100));
    t.join();
    EXPECT_EQ(r4.load(), kWaitIoCompletion);
    EXPECT_EQ(g_apc_runs.load(), 111);

    EXPECT_FALSE(queue_apc(e, count_apc, 1)) << "APCs go only to thread objects";
}

TEST(SyncCriticalSection, RecursionOwnerAndTryEnter) {
    CriticalSection cs;
    cs_init(&cs);
    EXPECT_EQ(cs_owner(&cs), 0u);
    cs_enter(&cs);
    EXPECT_TRUE(cs_try_enter(&cs));
    EXPECT_EQ(cs_owner(&cs), sync_thread_id());
    EXPECT_EQ(cs_recursion(&cs), 2u);

    auto other_try = [&] {
        bool got = false;
        std::thread t([&] {
            EXPECT_FALSE(cs_leave(&cs)) << "only the holder leaves";
            got = cs_try_enter(&cs);
            if (got) cs_leave(&cs);
        });
        t.join();
        return got;
    };
    EXPECT_FALSE(other_try());
    ASSERT_TRUE(cs_leave(&cs));
    EXPECT_FALSE(other_try()) << "one level still held";
    ASSERT_TRUE(cs_leave(&cs));
    EXPECT_EQ(cs_owner(&cs), 0u);
    EXPECT_TRUE(other_try());
    EXPECT_FALSE(cs_leave(&cs));
}

TEST(SyncCriticalSection, ExcludesUnderContention) {
    CriticalSection cs;
    cs_init(&cs);
    long counter = 0;
    constexpr int kThreads = 4, kIters = 50000;
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; i++)
        ts.emplace_back([&] {
            for (int j = 0; j < kIters; j++) {
                cs_enter(&cs);
                cs_enter(&cs);
                long v = counter;
                counter = v + 1;
                cs_leave(&cs);
                cs_leave(&cs);
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(counter, long(kThreads) * kIters);
    EXPECT_EQ(cs_owner(&cs), 0u);
}

TEST(SyncSrw, SharedAdmitsReadersExclusiveAdmitsOne) {
    SrwLock l;
    srw_init(&l);
    srw_acquire_shared(&l);
    EXPECT_TRUE(srw_try_acquire_shared(&l));
    EXPECT_FALSE(srw_try_acquire_exclusive(&l));
    srw_release_shared(&l);
    srw_release_shared(&l);
    ASSERT_TRUE(srw_try_acquire_exclusive(&l));
    EXPECT_FALSE(srw_try_acquire_shared(&l));
    EXPECT_FALSE(srw_try_acquire_exclusive(&l));

    // A blocked writer goes once the readers leave; a blocked reader once the
    // writer leaves.
    srw_release_exclusive(&l);
    srw_acquire_shared(&l);
    std::atomic<bool> writer_in{false};
    std::thread w([&] {
        srw_acquire_exclusive(&l);
        writer_in = true;
        srw_release_exclusive(&l);
    });
    settle();
    EXPECT_FALSE(writer_in.load());
    srw_release_shared(&l);
    w.join();
    EXPECT_TRUE(writer_in.load());
}

// A reader that arrives while a writer waits queues behind it: the writer gets
// the lock when the first reader leaves, the new reader only after the writer.
// A try-acquisition is not held back.
TEST(SyncSrw, NewReaderQueuesBehindAWaitingWriter) {
    SrwLock l;
    srw_init(&l);
    srw_acquire_shared(&l);
    std::mutex order_mu;
    std::vector<char> order;
    auto note = [&](char who) {
        std::lock_guard<std::mutex> lk(order_mu);
        order.push_back(who);
    };
    auto wait_until = [](auto pred) {
        uint64_t end = now_ms() + 10000;
        while (!pred() && now_ms() < end) std::this_thread::sleep_for(std::chrono::microseconds(200));
        return pred();
    };
    std::thread writer([&] {
        srw_acquire_exclusive(&l);
        note('W');
        srw_release_exclusive(&l);
    });
    ASSERT_TRUE(wait_until([&] { return l.writers_waiting.load() == 1; }));
    std::atomic<bool> reader_in{false};
    std::thread reader([&] {
        srw_acquire_shared(&l);
        reader_in = true;
        note('R');
        srw_release_shared(&l);
    });
    // The new reader either sleeps beside the writer or (the fault) got in.
    EXPECT_TRUE(wait_until([&] { return l.waiters.load() == 2 || reader_in.load(); }));
    EXPECT_FALSE(reader_in.load()) << "a new reader overtook the waiting writer";
    // Try-acquisitions do not wait for writers.
    ASSERT_TRUE(srw_try_acquire_shared(&l));
    srw_release_shared(&l);
    srw_release_shared(&l);  // the first reader leaves
    writer.join();
    reader.join();
    EXPECT_EQ(std::string(order.begin(), order.end()), "WR");
    EXPECT_EQ(l.state.load(), 0u);
    EXPECT_EQ(l.writers_waiting.load(), 0u);
}

TEST(SyncSrw, ReadersNeverSeeAHalfWrittenRecord) {
    SrwLock l;
    srw_init(&l);
    long a = 0, b = 0;
    std::atomic<bool> stop{false};
    std::atomic<long> torn{0}, reads{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; i++)
        ts.emplace_back([&] {
            while (!stop) {
                srw_acquire_shared(&l);
                if (a != b) torn++;
                reads++;
                srw_release_shared(&l);
            }
        });
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; i++)
        writers.emplace_back([&] {
            for (int j = 0; j < 20000; j++) {
                srw_acquire_exclusive(&l);
                a++;
                b++;
                srw_release_exclusive(&l);
            }
        });
    for (auto& t : writers) t.join();
    stop = true;
    for (auto& t : ts) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(a, 40000);
    EXPECT_GT(reads.load(), 0);
}

TEST(SyncConditionVariable, OverCriticalSectionKeepsRecursionAndTimesOut) {
    CriticalSection cs;
    cs_init(&cs);
    ConditionVariable cv;
    cv_init(&cv);
    int queue = 0;
    constexpr int kItems = 2000;
    std::thread consumer([&] {
        int got = 0;
        cs_enter(&cs);
        cs_enter(&cs);
        while (got < kItems) {
            while (queue == 0) cv_sleep_cs(&cv, &cs, kInfinite);
            EXPECT_EQ(cs_recursion(&cs), 2u);
            got += queue;
            queue = 0;
            cv_wake_all(&cv);
        }
        cs_leave(&cs);
        cs_leave(&cs);
    });
    for (int i = 0; i < kItems; i++) {
        cs_enter(&cs);
        while (queue >= 4) cv_sleep_cs(&cv, &cs, kInfinite);
        queue++;
        cv_wake_all(&cv);
        cs_leave(&cs);
    }
    consumer.join();

    cs_enter(&cs);
    uint64_t t0 = now_ms();
    EXPECT_FALSE(cv_sleep_cs(&cv, &cs, 30));
    EXPECT_GE(now_ms() - t0, 30u);
    EXPECT_EQ(cs_owner(&cs), sync_thread_id());
    cs_leave(&cs);
    EXPECT_FALSE(cv_sleep_cs(&cv, &cs, 10)) << "sleeping without holding the lock is refused";
    EXPECT_EQ(cs_owner(&cs), 0u);
}

TEST(SyncConditionVariable, OverSrwInBothModes) {
    SrwLock l;
    srw_init(&l);
    ConditionVariable cv;
    cv_init(&cv);
    bool ready = false;
    std::atomic<int> woke{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; i++)
        ts.emplace_back([&, i] {
            bool shared = i == 0;
            if (shared)
                srw_acquire_shared(&l);
            else
                srw_acquire_exclusive(&l);
            while (!ready) cv_sleep_srw(&cv, &l, kInfinite, shared);
            woke++;
            if (shared)
                srw_release_shared(&l);
            else
                srw_release_exclusive(&l);
        });
    settle();
    srw_acquire_exclusive(&l);
    ready = true;
    cv_wake_all(&cv);
    srw_release_exclusive(&l);
    for (auto& t : ts) t.join();
    EXPECT_EQ(woke.load(), 2);
    EXPECT_TRUE(srw_try_acquire_exclusive(&l));
    srw_release_exclusive(&l);

    srw_acquire_shared(&l);
    EXPECT_FALSE(cv_sleep_srw(&cv, &l, 20, true));
    EXPECT_FALSE(srw_try_acquire_exclusive(&l)) << "shared mode taken back";
    srw_release_shared(&l);
}

TEST(SyncFileObject, PayloadIsDestroyedWithTheLastReference) {
    static int destroyed;
    destroyed = 0;
    int payload = 5;
    Handle f = handle_create_object(HandleKind::File, &payload, [](void* p) { destroyed += *static_cast<int*>(p); });
    ASSERT_NE(f, kNullHandle);
    EXPECT_EQ(handle_payload(f, HandleKind::File), &payload);
    EXPECT_EQ(handle_payload(f, HandleKind::Event), nullptr);
    Handle d = handle_duplicate(f);
    ASSERT_TRUE(handle_close(f));
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(wait_one(d, 0), kWaitObject0);
    ASSERT_TRUE(handle_close(d));
    EXPECT_EQ(destroyed, 5);
    EXPECT_EQ(handle_create_object(HandleKind::Event, nullptr, nullptr), kNullHandle);
}
