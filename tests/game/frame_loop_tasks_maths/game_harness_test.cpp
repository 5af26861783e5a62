// The game-function harness itself: it must catch each kind of contract
// breach it promises to catch, and pass a function that keeps its contract.
#include "support/game_harness.h"

#include <gtest/gtest.h>

#include "guest/translated.h"

namespace {

using namespace testing_support;
using guest::ctx;

constexpr uint32_t kBuffer = 0x100000;

// Well-behaved: EAX = [esp+4] + 1, writes the word at kBuffer, ret 4.
void GoodFn() {
    guest::GuestContext& c = ctx();
    c.eax = guest::ld32(c.esp + 4) + 1;
    guest::push32(c, c.ebx);  // saved and restored register: a write below the arguments
    c.ebx = 0;
    guest::st32(kBuffer, c.eax);
    c.ebx = guest::pop32(c);
    guest::ret(c, 4);
}
void StrayWriteFn() {
    guest::st8(kBuffer + 0x41, 0x5A);
    guest::ret(ctx());
}
void ClobberEbxFn() {
    ctx().ebx ^= 1;
    guest::ret(ctx());
}
void ClobberXmm5Fn() {
    ctx().xmm[5].u[2] ^= 0x80000000u;
    guest::ret(ctx());
}
void PushesX87Fn() {
    guest::fpush(ctx(), 42.0);
    guest::ret(ctx());
}
void PlainReturnFn() { guest::ret(ctx()); }
// Writes a word at kBuffer + 8 and 0xFEED into its stack 2 slot.
void WritesWordsFn() {
    guest::st32(kBuffer + 8, 0x11223344);
    guest::st32(ctx().esp + 8, 0xFEED);
    guest::ret(ctx());
}

TEST(GameHarnessTest, PassesAFunctionThatKeepsItsContract) {
    GameHarness h;
    GameCall call(GoodFn);
    call.stack_arg(41).callee_pops(4).may_change({Reg::EAX}).may_write(kBuffer, 4);
    EXPECT_TRUE(call.run());
    EXPECT_EQ(call.after().eax, 42u);
    EXPECT_EQ(guest::ld32(kBuffer), 42u);
    EXPECT_EQ(call.before().esp, call.arg_address(1));
}

TEST(GameHarnessTest, ReportsEachKindOfBreach) {
    GameHarness h;
    struct Case {
        const char* what;
        guest::GuestFn fn;
        uint32_t pops;
        const char* expected_text;
    };
    const Case cases[] = {
        {"undeclared register", GoodFn, 4, "EAX changed"},
        {"undeclared memory", [] { guest::st32(kBuffer, 1), guest::ret(ctx(), 4); }, 4, "stray writes in 0x00100000"},
        {"stray byte", StrayWriteFn, 0, "[5A]"},
        {"callee-saved register", ClobberEbxFn, 0, "EBX changed"},
        {"XMM register", ClobberXmm5Fn, 0, "XMM5 changed"},
        {"x87 push", PushesX87Fn, 0, "x87 top"},
        {"wrong release", PlainReturnFn, 4, "esp after return"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        GameCall call(k.fn);
        call.stack_arg(1).callee_pops(k.pops);
        ::testing::AssertionResult r = call.run();
        ASSERT_FALSE(r);
        EXPECT_NE(std::string(r.message()).find(k.expected_text), std::string::npos) << r.message();
        EXPECT_NE(std::string(r.message()).find("seed 0x"), std::string::npos);
    }
}

TEST(GameHarnessTest, SameSeedGivesSameRegisters) {
    GameHarness h;
    GameCall a(PlainReturnFn), b(PlainReturnFn), d(PlainReturnFn);
    a.seed(5);
    b.seed(5);
    d.seed(6);
    ASSERT_TRUE(a.run());
    ASSERT_TRUE(b.run());
    ASSERT_TRUE(d.run());
    EXPECT_EQ(a.before().esi, b.before().esi);
    EXPECT_EQ(a.before().xmm[3].q[1], b.before().xmm[3].q[1]);
    EXPECT_NE(a.before().esi, d.before().esi);
}

TEST(GameHarnessTest, ExpectedBytesMustBeThereAfterTheCall) {
    GameHarness h;
    GameCall good(WritesWordsFn);
    good.stack_arg(1).stack_arg(2).expect_written_u32(kBuffer + 8, {0x11223344}).expect_written_arg(2, 0xFEED);
    EXPECT_TRUE(good.run());

    struct Case {
        const char* what;
        guest::GuestFn fn;
        uint32_t address;
        uint32_t word;
        int arg;  // 0: address and word; else the argument slot that must hold word
        const char* expected_text;
    };
    const Case cases[] = {
        {"wrong value", WritesWordsFn, kBuffer + 8, 0x11223345, 0, "[45]"},
        {"not written", PlainReturnFn, kBuffer + 12, 1, 0, "0x0010000C..0x0010000F does not hold"},
        {"wrong argument slot value", WritesWordsFn, 0, 0xFEEE, 2, "[EE]"},
        {"argument slot not written", PlainReturnFn, 0, 0xFEED, 1, "does not hold"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        GameCall call(k.fn);
        call.stack_arg(1).stack_arg(2).may_write(kBuffer + 8, 4).may_write_arg(2);
        if (k.arg)
            call.expect_written_arg(k.arg, k.word);
        else
            call.expect_written_u32(k.address, {k.word});
        ::testing::AssertionResult r = call.run();
        ASSERT_FALSE(r);
        EXPECT_NE(std::string(r.message()).find(k.expected_text), std::string::npos) << r.message();
    }
}

TEST(GameHarnessTest, X87PushesAreDeclaredAndReadable) {
    GameHarness h;
    GameCall call(PushesX87Fn);
    call.x87_pushes(1);
    ASSERT_TRUE(call.run());
    EXPECT_EQ(call.st(0), 42.0);
}

}  // namespace
