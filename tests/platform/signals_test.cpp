#include "platform/signals.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/address_space.h"
#include "platform/time.h"

using namespace platform;

namespace {

// A small reservation with one committed region, shared by the handlers below
// (a signal handler has no closure: the state lives in globals).
AddressSpace* g_space = nullptr;
uint64_t g_page = 0;
constexpr uint64_t kRegion = 0x10000;

struct WatchState {
    uint64_t watched = 0;  // offset of the watched page
    Protect rest = Protect::Read;  // protection restored after the step
    std::atomic<int> faults{0};
    std::atomic<int> steps{0};
    std::atomic<bool> stepping{false};
    uintptr_t last_address = 0;
    bool last_write = false;
};
WatchState g_watch;

// Accesses that trap: the handlers run in between, on this thread, so the
// compiler must not keep what they change in registers across the access.
void poke(volatile uint32_t* p, uint32_t v) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    *p = v;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}
uint32_t peek(volatile uint32_t* p) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    uint32_t v = *p;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return v;
}

bool on_watched_page(uintptr_t address) {
    uintptr_t page = reinterpret_cast<uintptr_t>(g_space->base()) + g_watch.watched;
    return address >= page && address - page < g_page;
}

// The memory-watch pattern: open the page, step the one access, close it again.
TrapResult watch_fault(TrapInfo& info) {
    if (info.kind != TrapKind::AccessViolation || !on_watched_page(info.fault_address)) return TrapResult::Pass;
    g_watch.last_address = info.fault_address;
    g_watch.last_write = info.is_write;
    g_watch.faults++;
    g_space->protect(g_watch.watched, g_page, Protect::ReadWrite);
    ctx_set_single_step(info.context, true);
    g_watch.stepping = true;
    return TrapResult::Continue;
}

TrapResult watch_step(TrapInfo& info) {
    if (info.kind != TrapKind::SingleStep || !g_watch.stepping) return TrapResult::Pass;
    g_watch.stepping = false;
    g_watch.steps++;
    g_space->protect(g_watch.watched, g_page, g_watch.rest);
    return TrapResult::Continue;
}

class TrapTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(trap_install());
        g_page = host_page_size();
        g_space = new AddressSpace;
        ASSERT_TRUE(g_space->reserve(0x100000));
        ASSERT_NE(g_space->commit(kRegion, 4 * g_page, "trap test"), nullptr);
    }
    static void TearDownTestSuite() {
        delete g_space;
        g_space = nullptr;
    }
    void SetUp() override {
        g_watch.watched = kRegion + g_page;
        g_watch.faults = 0;
        g_watch.steps = 0;
        g_watch.stepping = false;
        g_watch.last_address = 0;
        g_watch.last_write = false;
    }
    void TearDown() override {
        for (int id : ids_) trap_remove_handler(id);
        g_space->protect(kRegion, 4 * g_page, Protect::ReadWrite);
    }
    int add(TrapHandler h, int order) {
        int id = trap_add_handler(h, order);
        EXPECT_GT(id, 0);
        ids_.push_back(id);
        return id;
    }
    static volatile uint32_t* at(uint64_t offset) {
        return reinterpret_cast<volatile uint32_t*>(g_space->base() + offset);
    }
    std::vector<int> ids_;
};

TEST_F(TrapTest, WatchedAccessCompletesAndPageIsClosedAgain) {
    struct Case {
        Protect closed;
        bool write;
    };
    const Case cases[] = {
        {Protect::Read, true},   // write watch on a readable page
        {Protect::None, false},  // read watch
        {Protect::None, true},
    };
    add(watch_fault, kTrapOrderWatch);
    add(watch_step, kTrapOrderWatch);
    for (const Case& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.closed) * 10 + k.write);
        SetUp();
        g_watch.rest = k.closed;
        volatile uint32_t* p = at(g_watch.watched + 8);
        g_space->protect(g_watch.watched, g_page, Protect::ReadWrite);
        *p = 0x11111111;
        ASSERT_TRUE(g_space->protect(g_watch.watched, g_page, k.closed));

        uint32_t seen = 0;
        if (k.write) {
            poke(p, 0xCAFEF00D);
        } else {
            seen = peek(p);
        }

        EXPECT_EQ(g_watch.faults, 1);
        EXPECT_EQ(g_watch.steps, 1);
        EXPECT_EQ(g_watch.last_address, reinterpret_cast<uintptr_t>(p));
        EXPECT_EQ(g_watch.last_write, k.write);
        // The access went through once.
        g_space->protect(g_watch.watched, g_page, Protect::ReadWrite);
        EXPECT_EQ(k.write ? *p : seen, k.write ? 0xCAFEF00Du : 0x11111111u);
        g_space->protect(g_watch.watched, g_page, k.closed);

        // Closed again: the next access traps again.
        if (k.write) {
            poke(p, 0xCAFEF00E);
        } else {
            seen = peek(p);
        }
        EXPECT_EQ(g_watch.faults, 2);
        EXPECT_EQ(g_watch.steps, 2);
        g_space->protect(g_watch.watched, g_page, Protect::ReadWrite);
        EXPECT_EQ(*p, k.write ? 0xCAFEF00Eu : 0x11111111u);
    }
    // A neighbouring page of the same region never trapped.
    *at(kRegion + 8) = 5;
    EXPECT_EQ(g_watch.faults, 2);
}

// Handlers run lowest order first, equal orders in the order they were added;
// Pass hands on, Continue ends the chain.
std::vector<char>* g_calls = nullptr;
TrapResult rec_a(TrapInfo&) { g_calls->push_back('a'); return TrapResult::Pass; }
TrapResult rec_b(TrapInfo&) { g_calls->push_back('b'); return TrapResult::Pass; }
TrapResult rec_c(TrapInfo& info) {
    g_calls->push_back('c');
    return watch_fault(info);
}
TrapResult rec_d(TrapInfo&) { g_calls->push_back('d'); return TrapResult::Continue; }

TEST_F(TrapTest, ChainOrderPassAndContinue) {
    std::vector<char> calls;
    g_calls = &calls;
    g_watch.rest = Protect::Read;
    add(rec_d, kTrapOrderCrash);
    add(rec_c, kTrapOrderDevice);
    add(rec_a, kTrapOrderWatch);
    add(rec_b, kTrapOrderWatch);
    add(watch_step, kTrapOrderWatch - 1);
    ASSERT_TRUE(g_space->protect(g_watch.watched, g_page, Protect::Read));
    poke(at(g_watch.watched), 1);
    // The step trap: watch_step (order 99) answered first, nobody else saw it.
    EXPECT_EQ(std::string(calls.begin(), calls.end()), "abc");
    EXPECT_EQ(g_watch.steps, 1);
    g_calls = nullptr;
}

TEST_F(TrapTest, RemovedHandlerIsNotCalledAndStaleIdsAreHarmless) {
    std::vector<char> calls;
    g_calls = &calls;
    g_watch.rest = Protect::Read;
    int a = trap_add_handler(rec_a, kTrapOrderWatch);
    ASSERT_GT(a, 0);
    add(watch_fault, kTrapOrderDevice);
    add(watch_step, kTrapOrderDevice);
    trap_remove_handler(a);
    // The freed slot is taken again; the old id must not remove the new entry.
    int b = add(rec_b, kTrapOrderWatch);
    EXPECT_NE(a, b);
    trap_remove_handler(a);
    trap_remove_handler(0);
    trap_remove_handler(-3);

    ASSERT_TRUE(g_space->protect(g_watch.watched, g_page, Protect::Read));
    poke(at(g_watch.watched), 1);
    // rec_b saw the fault and the step trap; rec_a saw neither.
    EXPECT_EQ(std::string(calls.begin(), calls.end()), "bb");
    EXPECT_EQ(g_watch.faults, 1);
    g_calls = nullptr;
}

TEST_F(TrapTest, ChainHoldsAFixedNumberOfHandlers) {
    std::vector<int> extra;
    for (int i = 0; i < 1000; ++i) {
        int id = trap_add_handler(rec_a, 5000 + i);
        if (id == 0) break;
        extra.push_back(id);
    }
    EXPECT_LT(extra.size(), 1000u);
    EXPECT_EQ(trap_add_handler(rec_a, 1), 0);
    for (int id : extra) trap_remove_handler(id);
    int id = trap_add_handler(rec_a, 1);
    EXPECT_GT(id, 0);
    trap_remove_handler(id);
    EXPECT_EQ(trap_add_handler(nullptr, 1), 0);
}

// Breakpoints and illegal instructions are told apart from single steps and
// resume where the handler puts the instruction pointer.
std::atomic<int> g_kind_seen{-1};
TrapResult record_kind(TrapInfo& info) {
    g_kind_seen = static_cast<int>(info.kind);
    return TrapResult::Continue;
}

TEST_F(TrapTest, SignalsSentByKillAreClassified) {
    add(record_kind, kTrapOrderWatch);
    struct Case {
        int signo;
        TrapKind kind;
    } cases[] = {
        {SIGTRAP, TrapKind::Breakpoint},
        {SIGILL, TrapKind::IllegalInstruction},
        {SIGFPE, TrapKind::Arithmetic},
        {SIGSEGV, TrapKind::AccessViolation},
    };
    for (const Case& k : cases) {
        g_kind_seen = -1;
        std::raise(k.signo);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        EXPECT_EQ(g_kind_seen, static_cast<int>(k.kind)) << k.signo;
    }
}

// A fault on a thread: the handler runs there and the thread goes on.
TEST_F(TrapTest, FaultOnAnotherThread) {
    add(watch_fault, kTrapOrderWatch);
    add(watch_step, kTrapOrderWatch);
    g_watch.rest = Protect::Read;
    ASSERT_TRUE(g_space->protect(g_watch.watched, g_page, Protect::Read));
    std::thread t([] {
        EXPECT_TRUE(trap_thread_alt_stack());
        EXPECT_TRUE(trap_thread_alt_stack());
        *at(g_watch.watched + 4) = 77;
    });
    t.join();
    EXPECT_EQ(g_watch.faults, 1);
    EXPECT_EQ(g_watch.steps, 1);
    g_space->protect(g_watch.watched, g_page, Protect::ReadWrite);
    EXPECT_EQ(*at(g_watch.watched + 4), 77u);
}

TrapResult pass_all(TrapInfo&) { return TrapResult::Pass; }

// The chain changes under a thread that keeps faulting: every fault still
// reaches the stable handlers exactly once.
TEST_F(TrapTest, ChainChangesWhileAnotherThreadTraps) {
    add(watch_fault, kTrapOrderDevice);
    add(watch_step, kTrapOrderDevice);
    g_watch.rest = Protect::Read;
    ASSERT_TRUE(g_space->protect(g_watch.watched, g_page, Protect::Read));
    constexpr int kWrites = 2000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        trap_thread_alt_stack();
        for (int i = 0; i < kWrites; ++i) *at(g_watch.watched + 4 * (i % 16)) = static_cast<uint32_t>(i);
        done = true;
    });
    while (!done) {
        int a = trap_add_handler(pass_all, kTrapOrderWatch);
        int b = trap_add_handler(pass_all, kTrapOrderCrash);
        trap_remove_handler(a);
        trap_remove_handler(b);
    }
    writer.join();
    EXPECT_EQ(g_watch.faults, kWrites);
    EXPECT_EQ(g_watch.steps, kWrites);
}

// A handler that stays inside until told to leave, on one chosen thread.
std::atomic<uint32_t> g_hold_tid{0};
std::atomic<bool> g_hold_inside{false}, g_hold_leave{false};
std::atomic<int> g_hold_calls{0};
std::atomic<uint64_t> g_hold_word_inside{0};
TrapResult hold_until_told(TrapInfo& info) {
    if (info.kind != TrapKind::Breakpoint || static_cast<uint32_t>(gettid()) != g_hold_tid.load())
        return TrapResult::Pass;
    g_hold_calls++;
    g_hold_word_inside = trap_handling_word()->load();
    g_hold_inside = true;
    while (!g_hold_leave.load()) sched_yield();
    g_hold_inside = false;
    return TrapResult::Continue;
}

// Polls pred for up to ms milliseconds.
template <typename Pred>
bool wait_until(Pred pred, uint64_t ms = 10000) {
    uint64_t end = tick_count_ms() + ms;
    while (!pred()) {
        if (tick_count_ms() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Removing a handler that another thread is running waits until that thread
// has left it (its data may be freed once removal returns); the next trap no
// longer reaches it. Meanwhile the trapped thread's handling word shows when
// it entered, and goes back to 0 when the chain has answered.
TEST_F(TrapTest, RemovalWaitsUntilNoThreadIsInsideTheHandler) {
    int id = trap_add_handler(hold_until_told, kTrapOrderWatch);
    ASSERT_GT(id, 0);
    add(record_kind, kTrapOrderCrash);  // catches the trap once the holder is gone
    g_hold_leave = false;
    g_hold_calls = 0;
    std::atomic<const std::atomic<uint64_t>*> word{nullptr};
    std::atomic<bool> trap_again{false}, done{false};
    const uint64_t before = tick_count_ms();
    std::thread t([&] {
        trap_thread_alt_stack();
        word = trap_handling_word();
        g_hold_tid = static_cast<uint32_t>(gettid());
        std::raise(SIGTRAP);
        EXPECT_EQ(trap_handling_word()->load(), 0u) << "cleared once the chain answered";
        while (!trap_again.load()) sched_yield();
        g_kind_seen = -1;
        std::raise(SIGTRAP);
        done = true;
    });
    struct Finish {  // on any exit: let the thread out of the handler and end it
        std::thread& t;
        std::atomic<bool>& again;
        ~Finish() {
            g_hold_leave = true;
            again = true;
            t.join();
        }
    } finish{t, trap_again};
    ASSERT_TRUE(wait_until([] { return g_hold_inside.load(); }));
    // Seen from this thread: the entry tick, bit 0 set.
    uint64_t w = word.load()->load();
    EXPECT_EQ(w & 1, 1u);
    EXPECT_GE(w | 1, before | 1);
    EXPECT_LE(w, tick_count_ms() | 1);
    EXPECT_EQ(g_hold_word_inside.load(), w);
    EXPECT_EQ(trap_handling_word()->load(), 0u) << "this thread handles nothing";

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        trap_remove_handler(id);
        removed = true;
    });
    // Give a faulty removal every chance to return early.
    EXPECT_FALSE(wait_until([&] { return removed.load(); }, 300)) << "removal returned while the handler ran";
    g_hold_leave = true;
    remover.join();
    EXPECT_TRUE(removed.load());
    EXPECT_TRUE(wait_until([&] { return word.load()->load() == 0; }));

    trap_again = true;
    ASSERT_TRUE(wait_until([&] { return done.load(); }));
    EXPECT_EQ(g_hold_calls.load(), 1) << "a removed handler is not called again";
    EXPECT_EQ(g_kind_seen.load(), static_cast<int>(TrapKind::Breakpoint));
}

// A handler that removes itself does not wait for its own frame.
int g_self_id = 0;
std::atomic<int> g_self_calls{0};
TrapResult remove_self(TrapInfo&) {
    g_self_calls++;
    trap_remove_handler(g_self_id);
    return TrapResult::Continue;
}

TEST_F(TrapTest, AHandlerMayRemoveItself) {
    add(record_kind, kTrapOrderCrash);
    g_self_calls = 0;
    g_self_id = trap_add_handler(remove_self, kTrapOrderWatch);
    ASSERT_GT(g_self_id, 0);
    std::raise(SIGTRAP);  // returns: no wait for itself
    g_kind_seen = -1;
    std::raise(SIGTRAP);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    EXPECT_EQ(g_self_calls.load(), 1);
    EXPECT_EQ(g_kind_seen.load(), static_cast<int>(TrapKind::Breakpoint));
}

using TrapDeathTest = TrapTest;

TEST_F(TrapDeathTest, UnhandledFaultKillsWithTheSignal) {
    EXPECT_EXIT(
        {
            trap_add_handler(pass_all, kTrapOrderWatch);
            g_space->protect(kRegion, g_page, Protect::None);
            *at(kRegion) = 1;
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EXIT(
        {
            trap_add_handler(pass_all, kTrapOrderWatch);
            std::raise(SIGTRAP);
        },
        ::testing::KilledBySignal(SIGTRAP), "");
}

// Stack overflow: only an alternate stack lets a handler run at all.
TrapResult exit_on_fault(TrapInfo& info) {
    if (info.kind == TrapKind::AccessViolation) std::_Exit(42);
    return TrapResult::Pass;
}

__attribute__((noinline)) int recurse(volatile char* prev, int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    frame[511] = prev ? prev[0] : 0;
    if (depth == -1) return 0;  // never: the stack runs out first
    return recurse(frame, depth + 1) + frame[1];
}

TEST_F(TrapDeathTest, StackOverflowIsHandledOnTheAlternateStack) {
    EXPECT_EXIT(
        {
            trap_add_handler(exit_on_fault, kTrapOrderCrash);
            std::thread t([] {
                trap_thread_alt_stack();
                recurse(nullptr, 0);
            });
            t.join();
        },
        ::testing::ExitedWithCode(42), "");
}

}  // namespace
