#include "guest/fiber_switch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "guest/translated.h"
#include "platform/env.h"
#include "support/guest_memory.h"

using namespace guest;
using testing_support::GuestMemory;

namespace {

// Guest layout of the fixture: the thread's TIB at fs_base 0x4000 with the TLS
// array pointer at +4; the library's TLS index (negative, as the game's is:
// the array pointer is the data block and the slot lies below it); the current
// fiber at +8 of the TLS data. Fiber records sit at the top of their guest
// stacks, 64 KiB apart.
constexpr uint32_t kTib = 0x4000;
constexpr uint32_t kTlsArray = 0x5100;
constexpr int32_t kTlsIndex = -16;  // slot at kTlsArray - 64
constexpr uint32_t kTlsData = 0x5200;
constexpr uint32_t kMainFiber = 0x100000;  // the converted thread's fiber record
constexpr uint32_t kFiberBase = 0x210000;
constexpr uint32_t kFiberStride = 0x10000;
constexpr uint32_t kCallerReturn = 0x401000;  // return address the callers push
constexpr uint32_t kCanary = 0xC0FFEE00;
constexpr uint32_t kMainChain = 0x00F7FF00;  // main thread's exception chain head

uint32_t fiber_at(uint32_t k) { return kFiberBase + k * kFiberStride; }

// Lays out a TIB and TLS block for the calling thread at tib.
void lay_out_thread(uint32_t tib, uint32_t tls_array, uint32_t tls_data, uint32_t current_fiber) {
    ctx().fs_base = tib;
    st32(tib, kMainChain);
    st32(tib + kTibTlsArrayOffset, tls_array);
    st32(tls_array + 4u * uint32_t(kTlsIndex), tls_data);
    st32(tls_data + kTlsCurrentFiberOffset, current_fiber);
}

uint32_t current_fiber() { return ld32(fiber_current_variable()); }

struct FiberScript {
    uint32_t next = 0;  // where the fiber switches to each round
    int starts = 0;
    int resumes = 0;
    int bad = 0;  // registers or stack found wrong after a switch
};
std::map<uint32_t, FiberScript> g_script;

// What translated code does for `push target; call SwitchToFiber`.
void switch_to(uint32_t target) {
    GuestContext& c = ctx();
    push32(c, target);
    call_dispatch(c, kSwitchToFiberAddress, kCallerReturn);
}

// The context is fetched again after every switch: the fiber may have been
// resumed on another thread. The compiler treats a thread-local's address as
// fixed within a function, and would carry it across the switch even through
// a plain out-of-line helper; the empty volatile asm keeps it from treating
// this one as a constant function.
__attribute__((noinline)) GuestContext& fresh_ctx() {
    __asm__ volatile("");
    return ctx();
}

// Stands in for the library's fiber start routine: a fiber body that loops
// forever, changing its registers, guest stack and exception chain each round
// and checking them after each switch.
void TestFiberStart() {
    GuestContext& c = ctx();
    uint32_t self = c.esp + 12;  // esp = fiber - 8, then the call's return address
    FiberScript& s = g_script[self];
    s.starts++;
    if (c.ebx != 0 || c.edi != 0 || c.seh_ebp != 0 || ld32(c.fs_base) != kEmptyExceptionChain ||
        current_fiber() != self)
        s.bad++;
    push32(c, self ^ kCanary);
    for (uint32_t round = 0;; round++) {
        GuestContext& g = fresh_ctx();
        g.ebx = self + round;
        g.esi = ~self - round;
        g.edi = self * 3 + round;
        g.seh_ebp = g.esp - 0x40 - round;
        st32(g.fs_base, self ^ 0x5EC0 ^ round);
        uint32_t esp = g.esp;
        switch_to(g_script[self].next);
        GuestContext& d = fresh_ctx();
        FiberScript& after = g_script[self];
        if (d.esp != esp || d.ebx != self + round || d.esi != ~self - round || d.edi != self * 3 + round ||
            d.seh_ebp != esp - 0x40 - round || ld32(d.fs_base) != (self ^ 0x5EC0 ^ round) ||
            ld32(d.esp) != (self ^ kCanary) || current_fiber() != self)
            after.bad++;
        after.resumes++;
    }
}

// A start routine that returns (a broken game).
void ReturningStart() { ret(ctx()); }

void install_table(GuestFn start) {
    const GuestFunctionEntry table[] = {
        {kFiberStartRoutineAddress, start, "start"},
        {kSwitchToFiberAddress, SwitchToFiber, "SwitchToFiber"},
    };
    guest_table_install(table, 2);
}

class FiberSwitchTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::env_set("VLK_FIBER_SLOTS", nullptr);
        platform::env_set("VLK_FIBER_TRACE", nullptr);
        fiber_switch_reset_for_tests();
        g_script.clear();
        install_table(TestFiberStart);
        st32(kFiberTlsIndexAddress, uint32_t(kTlsIndex));
        lay_out_thread(kTib, kTlsArray, kTlsData, kMainFiber);
    }
    void TearDown() override {
        fiber_switch_reset_for_tests();
        guest_table_install(nullptr, 0);
    }

    // Main side of one round: registers and a stack canary that the switch
    // must give back, then the switch itself.
    void main_round(uint32_t target, uint32_t round) {
        GuestContext& c = ctx();
        c.ebx = 0xB0 + round;
        c.esi = 0x51 + round;
        c.edi = 0xD1 + round;
        c.seh_ebp = 0x7700 + round;
        uint32_t esp = c.esp;
        switch_to(target);
        GuestContext& d = fresh_ctx();
        EXPECT_EQ(d.esp, esp);
        EXPECT_EQ(d.ebx, 0xB0 + round);
        EXPECT_EQ(d.esi, 0x51 + round);
        EXPECT_EQ(d.edi, 0xD1 + round);
        EXPECT_EQ(d.seh_ebp, 0x7700 + round);
        EXPECT_EQ(ld32(d.fs_base), kMainChain);
        EXPECT_EQ(ld32(d.esp), kCanary);
        EXPECT_EQ(current_fiber(), kMainFiber);
    }

    GuestMemory mem_;
};

TEST_F(FiberSwitchTest, IsOneOfTheGuestCoreOverrides) {
    GuestTable table;
    guest_register_overrides(table);
    guest_table_install(table);
    EXPECT_EQ(LookupGuestFunction(kSwitchToFiberAddress), SwitchToFiber);
    guest_table_install(nullptr, 0);
}

TEST_F(FiberSwitchTest, SwitchToTheCurrentFiberOnlyPopsItsReturnAddressAndArgument) {
    GuestContext& c = ctx();
    uint32_t esp = c.esp;
    c.ebx = 0x1234;
    switch_to(kMainFiber);
    EXPECT_EQ(c.esp, esp);
    EXPECT_EQ(c.ebx, 0x1234u);
    EXPECT_EQ(fiber_slot_index(kMainFiber), -1) << "no slot is named";
    EXPECT_EQ(ld32(kMainFiber + kFiberTagOffset), 0u);
}

TEST_F(FiberSwitchTest, FirstSwitchConvertsTheThreadAndSwitchingBackRestoresIt) {
    GuestContext& c = ctx();
    push32(c, kCanary);
    uint32_t f = fiber_at(0);
    g_script[f].next = kMainFiber;
    main_round(f, 0);

    int32_t main_slot = fiber_slot_index(kMainFiber);
    ASSERT_GE(main_slot, 0);
    EXPECT_EQ(ld32(kMainFiber + kFiberTagOffset), fiber_tag(uint32_t(main_slot)));
    const FiberSlot* ms = fiber_slot(uint32_t(main_slot));
    EXPECT_EQ(ms->started, 1);
    EXPECT_EQ(ms->created_fiber, nullptr) << "the thread's own fiber, not a created one";
    int32_t fs = fiber_slot_index(f);
    ASSERT_GE(fs, 0);
    EXPECT_EQ(ld32(f + kFiberTagOffset), fiber_tag(uint32_t(fs)));
    EXPECT_NE(fiber_slot(uint32_t(fs))->created_fiber, nullptr);
    EXPECT_EQ(fiber_slot(uint32_t(fs))->running.load(), 0) << "cleared once the main side ran again";
    EXPECT_EQ(g_script[f].starts, 1);
    EXPECT_EQ(g_script[f].bad, 0);

    main_round(f, 1);
    EXPECT_EQ(g_script[f].starts, 1);
    EXPECT_EQ(g_script[f].resumes, 1);
    EXPECT_EQ(g_script[f].bad, 0);
}

class FiberRing : public FiberSwitchTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(FiberRing, PingPongKeepsEveryFibersRegistersAndStack) {
    const uint32_t n = GetParam();
    for (uint32_t k = 0; k < n; k++) g_script[fiber_at(k)].next = k + 1 < n ? fiber_at(k + 1) : kMainFiber;
    push32(ctx(), kCanary);
    constexpr uint32_t kRounds = 25;
    for (uint32_t round = 0; round < kRounds; round++) main_round(fiber_at(0), round);
    for (uint32_t k = 0; k < n; k++) {
        const FiberScript& s = g_script[fiber_at(k)];
        EXPECT_EQ(s.starts, 1) << k;
        EXPECT_EQ(s.resumes, int(kRounds - 1)) << k;
        EXPECT_EQ(s.bad, 0) << k;
    }
}
INSTANTIATE_TEST_SUITE_P(Fibers, FiberRing, ::testing::Values(2u, 18u));

TEST_F(FiberSwitchTest, FibersSwitchAmongThemselvesInAnyOrder) {
    // 0 -> 2 -> 1 -> main, then 1 -> 0 -> 2 -> main: resumed fibers continue
    // where they switched away, whatever fiber they come from.
    uint32_t f0 = fiber_at(0), f1 = fiber_at(1), f2 = fiber_at(2);
    push32(ctx(), kCanary);
    g_script[f0].next = f2;
    g_script[f2].next = f1;
    g_script[f1].next = kMainFiber;
    main_round(f0, 0);
    g_script[f1].next = f0;
    g_script[f0].next = f2;
    g_script[f2].next = kMainFiber;
    main_round(f1, 1);
    for (uint32_t f : {f0, f1, f2}) {
        EXPECT_EQ(g_script[f].starts, 1);
        EXPECT_EQ(g_script[f].resumes, 1);
        EXPECT_EQ(g_script[f].bad, 0);
    }
}

TEST_F(FiberSwitchTest, AFiberRecordFreedAndReusedStartsAfresh) {
    uint32_t f = fiber_at(0);
    g_script[f].next = kMainFiber;
    push32(ctx(), kCanary);
    main_round(f, 0);
    int32_t slot = fiber_slot_index(f);
    ASSERT_GE(slot, 0);
    const platform::Fiber* old_host = fiber_slot(uint32_t(slot))->created_fiber;

    // The game frees the record without telling us and builds a new fiber at
    // the same address: the new record does not carry the tag.
    st32(f + kFiberTagOffset, 0);
    main_round(f, 1);
    EXPECT_EQ(g_script[f].starts, 2) << "the new fiber ran from its start";
    EXPECT_EQ(g_script[f].resumes, 0);
    EXPECT_EQ(fiber_slot_index(f), slot) << "same slot, fresh host fiber";
    EXPECT_NE(fiber_slot(uint32_t(slot))->created_fiber, nullptr);
    (void)old_host;
    EXPECT_EQ(g_script[f].bad, 0);
}

TEST_F(FiberSwitchTest, ReleasingASlotFreesItAndTheNextSwitchStartsAfresh) {
    uint32_t f = fiber_at(0);
    g_script[f].next = kMainFiber;
    push32(ctx(), kCanary);
    main_round(f, 0);
    ASSERT_GE(fiber_slot_index(f), 0);

    fiber_release_slot(kMainFiber);  // the calling thread's current fiber: refused
    EXPECT_GE(fiber_slot_index(kMainFiber), 0);

    fiber_release_slot(f);
    EXPECT_EQ(fiber_slot_index(f), -1);
    // The tag still names the old slot; the slot no longer names the fiber.
    main_round(f, 1);
    EXPECT_EQ(g_script[f].starts, 2);
    EXPECT_EQ(g_script[f].bad, 0);
}

TEST_F(FiberSwitchTest, ATagNamingAnotherFibersSlotIsNotTrusted) {
    uint32_t f0 = fiber_at(0), f1 = fiber_at(1);
    g_script[f0].next = kMainFiber;
    g_script[f1].next = kMainFiber;
    push32(ctx(), kCanary);
    main_round(f0, 0);
    main_round(f1, 1);
    // A forged tag in f1's record naming f0's slot must not resume f0.
    int32_t s0 = fiber_slot_index(f0);
    ASSERT_GE(s0, 0);
    st32(f1 + kFiberTagOffset, fiber_tag(uint32_t(s0)));
    main_round(f1, 2);
    EXPECT_EQ(g_script[f0].resumes, 0);
    EXPECT_EQ(g_script[f1].starts, 2) << "f1's slot no longer matched its record: started afresh";
    EXPECT_EQ(g_script[f0].bad + g_script[f1].bad, 0);
}

// A record whose tag names a slot past the ones searched (512 is one past the
// table; the tag holds 16 bits of index) is not trusted and never read as a
// slot: the fiber gets a slot of its own and starts.
TEST_F(FiberSwitchTest, ATagNamingASlotPastTheTableIsRefused) {
    struct Case {
        const char* slots;  // VLK_FIBER_SLOTS
        uint32_t forged_index;
    } cases[] = {{nullptr, kFiberSlotCount}, {nullptr, kFiberSlotCount + 1}, {nullptr, 0xFFFF},
                 {"3", 3},             {"3", 5},                      {"3", kFiberSlotCount}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.slots ? k.slots : "512") + " slots, tag index " + std::to_string(k.forged_index));
        platform::env_set("VLK_FIBER_SLOTS", k.slots);
        fiber_switch_reset_for_tests();
        g_script.clear();
        uint32_t f = fiber_at(0);
        g_script[f].next = kMainFiber;
        st32(f + kFiberTagOffset, fiber_tag(k.forged_index));
        push32(ctx(), kCanary);
        main_round(f, 0);
        main_round(f, 1);
        int32_t slot = fiber_slot_index(f);
        ASSERT_GE(slot, 0);
        EXPECT_LT(uint32_t(slot), fiber_slots_searched());
        EXPECT_EQ(ld32(f + kFiberTagOffset), fiber_tag(uint32_t(slot))) << "the real tag replaced the forged one";
        EXPECT_EQ(g_script[f].starts, 1);
        EXPECT_EQ(g_script[f].resumes, 1);
        EXPECT_EQ(g_script[f].bad, 0);
        ctx().esp += 4;  // the canary
    }
}

TEST_F(FiberSwitchTest, SlotCountSetting) {
    struct Case {
        const char* value;
        uint32_t slots;
    } cases[] = {{nullptr, 512}, {"2", 512}, {"3", 3}, {"100", 100}, {"511", 511},
                 {"512", 512},   {"0", 512}, {"-5", 512}, {"600", 512}, {"abc", 512}};
    for (const Case& c : cases) {
        platform::env_set("VLK_FIBER_SLOTS", c.value);
        fiber_switch_reset_for_tests();
        EXPECT_EQ(fiber_slots_searched(), c.slots) << (c.value ? c.value : "unset");
    }
}

TEST_F(FiberSwitchTest, TwoSlotsSettingStillRunsManyFibers) {
    platform::env_set("VLK_FIBER_SLOTS", "2");
    fiber_switch_reset_for_tests();
    for (uint32_t k = 0; k < 5; k++) g_script[fiber_at(k)].next = k + 1 < 5 ? fiber_at(k + 1) : kMainFiber;
    push32(ctx(), kCanary);
    main_round(fiber_at(0), 0);
    for (uint32_t k = 0; k < 5; k++) EXPECT_EQ(g_script[fiber_at(k)].starts, 1);
}

TEST_F(FiberSwitchTest, TraceLogsTheSwitchesAfterTheFirst2000) {
    platform::env_set("VLK_FIBER_TRACE", "2");
    fiber_switch_reset_for_tests();
    uint32_t f = fiber_at(0);
    g_script[f].next = kMainFiber;
    push32(ctx(), kCanary);
    testing::internal::CaptureStderr();
    // 2000 silent switches (1000 round trips), then two printed.
    for (uint32_t round = 0; round < 1001; round++) main_round(f, round);
    std::string err = testing::internal::GetCapturedStderr();
    char expect[256];
    std::snprintf(expect, sizeof expect,
                  "[FIBER] 0x%08X -> 0x%08X from 0x%08X (ret2 0x%08X)\n"
                  "[FIBER] 0x%08X -> 0x%08X from 0x%08X (ret2 0x%08X)\n",
                  kMainFiber, f, kCallerReturn, kCanary, f, kMainFiber, kCallerReturn, f ^ kCanary);
    EXPECT_EQ(err, expect);
}

TEST_F(FiberSwitchTest, AFiberResumedOnAnotherThreadRunsThereAndIsReportedOnce) {
    uint32_t f = fiber_at(0);
    g_script[f].next = kMainFiber;
    push32(ctx(), kCanary);
    main_round(f, 0);

    // A second thread with its own TIB and TLS, whose fiber record is kOther.
    constexpr uint32_t kOther = 0x180000;
    testing::internal::CaptureStderr();
    std::thread t([&] {
        GuestMemory::reset_context(0xE00000);
        lay_out_thread(0x6000, 0x6100, 0x6200, kOther);
        push32(ctx(), kCanary);
        g_script[f].next = kOther;
        for (uint32_t round = 0; round < 2; round++) {
            GuestContext& c = ctx();
            c.ebx = 0xAB + round;
            uint32_t esp = c.esp;
            switch_to(f);
            GuestContext& d = fresh_ctx();
            EXPECT_EQ(d.esp, esp);
            EXPECT_EQ(d.ebx, 0xAB + round);
            EXPECT_EQ(current_fiber(), kOther);
        }
    });
    t.join();
    std::string err = testing::internal::GetCapturedStderr();
    char expect[128];
    std::snprintf(expect, sizeof expect, "[FIBER] fiber %08X resumed on another host thread\n", f);
    EXPECT_EQ(err, expect);
    EXPECT_EQ(g_script[f].resumes, 2);
    EXPECT_EQ(g_script[f].bad, 0);
}

// A fiber body that parks (sleeps on the host) each time it runs, until the
// test lets it go on; then it switches on as its script says and checks its
// registers and stack when it is back.
std::atomic<uint32_t> g_parked{0};  // the fiber parked now, 0 = none
void ParkingStart() {
    GuestContext& c = ctx();
    uint32_t self = c.esp + 12;
    g_script[self].starts++;
    push32(c, self ^ kCanary);
    for (uint32_t round = 0;; round++) {
        g_parked = self;
        while (g_parked.load() == self) std::this_thread::sleep_for(std::chrono::microseconds(100));
        GuestContext& g = fresh_ctx();
        g.ebx = self + round;
        g.esi = ~self - round;
        uint32_t esp = g.esp;
        switch_to(g_script[self].next);
        GuestContext& d = fresh_ctx();
        FiberScript& after = g_script[self];
        if (d.esp != esp || d.ebx != self + round || d.esi != ~self - round || ld32(d.esp) != (self ^ kCanary) ||
            current_fiber() != self)
            after.bad++;
        after.resumes++;
    }
}

// Releasing the slot of a fiber that another thread runs right now is refused:
// its slot, host fiber and stack stay as they are, and the fiber goes on and
// switches back correctly. Once it no longer runs, the release goes through.
TEST_F(FiberSwitchTest, ReleasingAFiberThatAnotherThreadRunsIsRefused) {
    install_table(ParkingStart);
    uint32_t f = fiber_at(0);
    constexpr uint32_t kOther = 0x180000;  // the other thread's own fiber record
    g_script[f].next = kOther;
    g_parked = 0;
    std::atomic<int> rounds_done{0};
    std::atomic<bool> go_again{false};
    std::thread t([&] {
        GuestMemory::reset_context(0xE00000);
        lay_out_thread(0x6000, 0x6100, 0x6200, kOther);
        push32(ctx(), kCanary);
        for (int round = 0; round < 2; round++) {
            if (round == 1)
                while (!go_again.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
            GuestContext& c = ctx();
            c.ebx = 0xAB + uint32_t(round);
            uint32_t esp = c.esp;
            switch_to(f);
            GuestContext& d = fresh_ctx();
            EXPECT_EQ(d.esp, esp);
            EXPECT_EQ(d.ebx, 0xAB + uint32_t(round));
            EXPECT_EQ(ld32(d.esp), kCanary);
            EXPECT_EQ(current_fiber(), kOther);
            rounds_done++;
        }
    });
    struct Join {  // never leave the fiber parked
        std::thread& t;
        std::atomic<bool>& go;
        ~Join() {
            go = true;
            g_parked = 0;
            if (t.joinable()) t.join();
        }
    } join{t, go_again};

    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        auto parked = [&] { return g_parked.load() == f; };
        for (int i = 0; i < 100000 && !parked(); i++) std::this_thread::sleep_for(std::chrono::microseconds(100));
        ASSERT_TRUE(parked());
        int32_t slot = fiber_slot_index(f);
        ASSERT_GE(slot, 0);
        const FiberSlot* s = fiber_slot(uint32_t(slot));
        const platform::Fiber* host = s->created_fiber;
        ASSERT_NE(host, nullptr);
        EXPECT_EQ(s->running.load(), 1);

        fiber_release_slot(f);  // f runs on the other thread: refused
        EXPECT_EQ(fiber_slot_index(f), slot);
        EXPECT_EQ(s->guest_fiber.load(), f);
        EXPECT_EQ(s->created_fiber, host);
        EXPECT_EQ(s->host_fiber, host);
        EXPECT_EQ(s->running.load(), 1);
        EXPECT_EQ(s->started, 1);

        g_parked = 0;  // f goes on: back to the other thread's fiber
        for (int i = 0; i < 100000 && rounds_done.load() <= round; i++)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        ASSERT_GT(rounds_done.load(), round);
        EXPECT_EQ(s->running.load(), 0);
        go_again = true;
    }
    t.join();
    EXPECT_EQ(g_script[f].starts, 1);
    EXPECT_EQ(g_script[f].resumes, 1);
    EXPECT_EQ(g_script[f].bad, 0);

    // Now f sits switched away from: the release frees its slot.
    fiber_release_slot(f);
    EXPECT_EQ(fiber_slot_index(f), -1);
}

using FiberSwitchDeathTest = FiberSwitchTest;

TEST_F(FiberSwitchDeathTest, AStartRoutineThatReturnsStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    install_table(ReturningStart);
    EXPECT_DEATH(switch_to(fiber_at(0)), "\\[FIBER\\] fiber 0x00210000 returned from its start routine");
}

TEST_F(FiberSwitchDeathTest, AFullTableStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    platform::env_set("VLK_FIBER_SLOTS", "3");
    fiber_switch_reset_for_tests();
    for (uint32_t k = 0; k < 3; k++) g_script[fiber_at(k)].next = k + 1 < 3 ? fiber_at(k + 1) : kMainFiber;
    // main + 3 fibers need 4 slots.
    EXPECT_DEATH(switch_to(fiber_at(0)), "\\[FIBER\\] fiber table full");
}

}  // namespace
