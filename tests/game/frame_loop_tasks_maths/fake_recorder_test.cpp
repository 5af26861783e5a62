// The fake recorder: a faked callee is reached by a dispatched call and by a
// direct call of a translated function alike, records what it was handed,
// returns what it was told to, and everything is as before once the recorder
// ends.
#include "support/fake_recorder.h"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "guest/capture.h"
#include "guest/translated.h"
#include "support/game_harness.h"

namespace {

using namespace testing_support;

constexpr uint32_t kCalleeAddress = 0x60000;
constexpr uint32_t kDirectCallerAddress = 0x60100;
constexpr uint32_t kDispatchCallerAddress = 0x60200;
constexpr uint32_t kUnlistedAddress = 0x60300;
constexpr uint32_t kBuffer = 0x100000;   // the callee's marker word, then the callers' result words
constexpr uint32_t kRecord = 0x100100;   // a record the callers hand over by address
constexpr uint32_t kOther = 0x100200;    // a word the fake finds through an argument

void Callee();
void DirectCaller();
void DispatchCaller();

// The real callee (stdcall, two arguments): EAX = stack 1 + stack 2, and a
// marker that shows it ran.
GUEST_FUNCTION(Callee) {
    guest::st32(kBuffer, 0xCA11EE);
    c.eax = guest::ld32(c.esp + 4) + guest::ld32(c.esp + 8);
    guest::ret(c, 8);
}

// Both callers hand the callee (ECX = kRecord, stack 1 = 5, stack 2 = 7), store
// its EAX and XMM0 lane 0, and change the record afterwards (the callee saw it
// as it was at the call). The first calls directly, the second dispatches.
void after_the_call(guest::GuestContext& c) {
    guest::st32(kBuffer + 4, c.eax);
    guest::st32(kBuffer + 8, c.xmm[0].u[0]);
    guest::st32(kRecord, 0xBADBAD);
}

GUEST_FUNCTION(DirectCaller) {
    c.ecx = kRecord;
    guest::push32(c, 7);
    guest::push32(c, 5);
    guest::call(c, Callee, kDirectCallerAddress + 0x10);
    after_the_call(c);
    guest::ret(c);
}

GUEST_FUNCTION(DispatchCaller) {
    c.ecx = kRecord;
    guest::push32(c, 7);
    guest::push32(c, 5);
    guest::call_dispatch(c, kCalleeAddress, kDispatchCallerAddress + 0x10);
    after_the_call(c);
    guest::ret(c);
}

const std::vector<guest::GuestFunctionEntry> kRows = {Callee_guest_row, DirectCaller_guest_row,
                                                      DispatchCaller_guest_row};

// A hook standing for capture or coverage: counts the addresses handed to it.
std::vector<uint32_t> g_hooked;
int32_t counting_hook(uint32_t address) {
    g_hooked.push_back(address);
    return 0;
}

// Puts the counting hook in place with the given capture word for one scope.
struct CountingHookInPlace {
    explicit CountingHookInPlace(uint32_t word) {
        guest::entry_hook = counting_hook;
        guest::capture_word = word;
    }
    ~CountingHookInPlace() {
        guest::entry_hook = hook;
        guest::capture_word = saved_word;
    }
    guest::EntryHook hook = guest::entry_hook;
    uint32_t saved_word = guest::capture_word;
};

class FakeRecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        guest::guest_table_install(kRows.data(), kRows.size());
        g_hooked.clear();
        guest::st32(kRecord, 0x5EC0AD);
        guest::st32(kRecord + 4, 0x5EC0AE);
    }
    void TearDown() override { guest::guest_table_install(nullptr, 0); }

    // Runs a caller through the harness: it changes EAX, ECX, the result words
    // and the record, and pops the callee's arguments only through the callee.
    ::testing::AssertionResult run_caller(guest::GuestFn caller) {
        GameCall call(caller);
        call.may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4,
                         Reg::XMM5, Reg::XMM6, Reg::XMM7})
            .may_write(kBuffer, 12)
            .may_write(kRecord, 4);
        return call.run();
    }

    GameHarness h;
};

TEST_F(FakeRecorderTest, DirectAndDispatchedCallsBothReachTheFake) {
    for (guest::GuestFn caller : {DirectCaller, DispatchCaller}) {
        SCOPED_TRACE(caller == DirectCaller ? "direct call" : "dispatched call");
        guest::st32(kBuffer, 0);
        FakeRecorder fakes(kRows);
        FakeFunction& callee = fakes.fake(kCalleeAddress, "FakeCallee").args(2).releases(8).sets(Reg::EAX, 0x1234);
        ASSERT_TRUE(run_caller(caller));
        ASSERT_EQ(callee.count(), 1u);
        EXPECT_EQ(guest::ld32(kBuffer), 0u) << "the real callee ran";
        EXPECT_EQ(guest::ld32(kBuffer + 4), 0x1234u) << "the caller did not get the fake's EAX";
        EXPECT_EQ(callee.call(0).args, (std::vector<uint32_t>{5, 7}));
        const uint32_t self = caller == DirectCaller ? kDirectCallerAddress : kDispatchCallerAddress;
        EXPECT_EQ(callee.call(0).return_address, self + 0x10);
    }
}

TEST_F(FakeRecorderTest, RecordsRegistersArgumentsAndWordsAsTheyAreAtTheCall) {
    FakeRecorder fakes(kRows);
    FakeFunction& callee = fakes.fake(kCalleeAddress)
                               .args(2)
                               .reads(kRecord + 4, 1)               // a fixed address
                               .reads_at(Reg::ECX, 0, 2)            // at a register
                               .reads_at_arg(1, kOther - 5, 1)      // at an argument's value (5) plus offset
                               .releases(8);
    guest::st32(kOther, 0xA5A5A5A5);
    for (guest::GuestFn caller : {DirectCaller, DispatchCaller}) {
        guest::st32(kRecord, 0x5EC0AD);
        ASSERT_TRUE(run_caller(caller));
    }
    ASSERT_EQ(callee.count(), 2u);
    for (const FakeCall& k : callee.calls()) {
        EXPECT_EQ(k.reg(Reg::ECX), kRecord);
        EXPECT_EQ(k.arg(1), 5u);
        EXPECT_EQ(k.arg(2), 7u);
        EXPECT_EQ(k.words[0], std::vector<uint32_t>{0x5EC0AE});
        EXPECT_EQ(k.words[1], (std::vector<uint32_t>{0x5EC0AD, 0x5EC0AE}));  // not yet 0xBADBAD
        EXPECT_EQ(k.words[2], std::vector<uint32_t>{0xA5A5A5A5});
        EXPECT_EQ(guest::ld32(k.entry.esp + 4), 5u) << "entry esp points at the return address";
    }
    EXPECT_EQ(guest::ld32(kRecord), 0xBADBADu);
}

TEST_F(FakeRecorderTest, ResultsReachTheCaller) {
    FakeRecorder fakes(kRows);
    FakeFunction& callee = fakes.fake(kCalleeAddress)
                               .args(2)
                               .clobbers_volatiles()
                               .sets(Reg::EAX, 77)
                               .sets_xmm(0, 2.5f)
                               .pushes_x87(0.75)
                               .computes([](guest::GuestContext& c, const FakeCall& k) {
                                   c.edx = k.arg(1) * 100 + k.arg(2);
                                   guest::fpush(c, k.st(0) + 1.0);
                               })
                               .releases(8);
    GameCall call(DirectCaller);
    call.x87_push(4.0)
        .x87_pushes(2)
        .may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4, Reg::XMM5,
                     Reg::XMM6, Reg::XMM7})
        .may_write(kBuffer, 12)
        .may_write(kRecord, 4);
    ASSERT_TRUE(call.run());  // esp: the fake released the 8 argument bytes
    ASSERT_EQ(callee.count(), 1u);
    EXPECT_EQ(guest::ld32(kBuffer + 4), 77u);
    EXPECT_EQ(guest::ld32(kBuffer + 8), std::bit_cast<uint32_t>(2.5f));
    EXPECT_EQ(call.after().edx, 507u);
    EXPECT_EQ(call.st(0), 5.0);  // computed from ST(0) at entry, then pushed over 0.75
    EXPECT_EQ(call.st(1), 0.75);
    EXPECT_EQ(call.st(2), 4.0);
    // Clobbered and not set: junk the caller must not use.
    EXPECT_EQ(call.after().ecx, 0xDEAD0000u | static_cast<uint32_t>(Reg::ECX));
    EXPECT_EQ(call.after().xmm[3].u[0] & 0xFFFFF000u, 0x7FBAD000u);
}

TEST_F(FakeRecorderTest, OtherAddressesGoOnToThePreviousHookAndAllIsRestoredAtTheEnd) {
    CountingHookInPlace hook(0);
    {
        FakeRecorder fakes(kRows);
        EXPECT_EQ(guest::capture_word, 0u) << "no fake yet: the entry check stays off";
        FakeFunction& callee = fakes.fake(kCalleeAddress).releases(8);
        EXPECT_NE(guest::capture_word, 0u);
        EXPECT_NE(guest::LookupGuestFunction(kCalleeAddress), &Callee);
        ASSERT_TRUE(run_caller(DirectCaller));
        EXPECT_EQ(callee.count(), 1u);
        // The caller's own entry went on to the previous hook; the callee's did not.
        EXPECT_EQ(g_hooked, std::vector<uint32_t>{kDirectCallerAddress});
    }
    EXPECT_EQ(guest::entry_hook, &counting_hook);
    EXPECT_EQ(guest::capture_word, 0u);
    EXPECT_EQ(guest::LookupGuestFunction(kCalleeAddress), &Callee);
    // Both routes reach the real callee again.
    for (guest::GuestFn caller : {DirectCaller, DispatchCaller}) {
        guest::st32(kBuffer, 0);
        ASSERT_TRUE(run_caller(caller));
        EXPECT_EQ(guest::ld32(kBuffer), 0xCA11EEu);
        EXPECT_EQ(guest::ld32(kBuffer + 4), 12u);
    }
}

TEST_F(FakeRecorderTest, ACaptureWordInEffectIsKeptAndPutBack) {
    CountingHookInPlace hook(kUnlistedAddress);  // what a single capture keeps there
    {
        FakeRecorder fakes(kRows);
        fakes.fake(kCalleeAddress).releases(8);
        EXPECT_EQ(guest::capture_word, kUnlistedAddress);
        ASSERT_TRUE(run_caller(DispatchCaller));
        EXPECT_EQ(g_hooked, std::vector<uint32_t>{kDispatchCallerAddress});
    }
    EXPECT_EQ(guest::capture_word, kUnlistedAddress);
    EXPECT_EQ(guest::entry_hook, &counting_hook);
}

TEST_F(FakeRecorderTest, AFakeAtAnAddressWithoutARowIsReachedByDispatch) {
    FakeRecorder fakes;  // over the table in effect
    FakeFunction& unlisted = fakes.fake(kUnlistedAddress).sets(Reg::EAX, 9);
    guest::GuestContext& c = guest::ctx();
    c.esp = GuestMemory::kStackTop;
    guest::call_dispatch(c, kUnlistedAddress, 0x1234);
    EXPECT_EQ(unlisted.count(), 1u);
    EXPECT_EQ(c.eax, 9u);
    EXPECT_EQ(c.esp, GuestMemory::kStackTop);
    EXPECT_EQ(guest::LookupGuestFunction(kCalleeAddress), &Callee);  // the rows underneath stay
}

TEST_F(FakeRecorderTest, NestedRecordersTheInnerWinsAndEachRestoresItsOwn) {
    FakeRecorder outer(kRows);
    FakeFunction& a = outer.fake(kCalleeAddress).releases(8).sets(Reg::EAX, 1);
    {
        FakeRecorder inner;
        FakeFunction& b = inner.fake(kCalleeAddress).releases(8).sets(Reg::EAX, 2);
        ASSERT_TRUE(run_caller(DirectCaller));
        ASSERT_TRUE(run_caller(DispatchCaller));
        EXPECT_EQ(b.count(), 2u);
        EXPECT_EQ(a.count(), 0u);
    }
    ASSERT_TRUE(run_caller(DirectCaller));
    ASSERT_TRUE(run_caller(DispatchCaller));
    EXPECT_EQ(a.count(), 2u);
    EXPECT_EQ(guest::ld32(kBuffer + 4), 1u);
}

}  // namespace
