// The calling conventions of translated code: calls and returns, the
// non-local jumps of the guest C library, untranslated instructions.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "guest/translated.h"
#include "platform/env.h"
#include "support/guest_memory.h"

namespace {

using namespace guest;
using testing_support::GuestMemory;

TEST(GuestContextTemplate, StartValues) {
    GuestMemory mem;
    GuestContext& c = ctx();
    EXPECT_EQ(c.fs_base, 0x4000u);
    EXPECT_EQ(c.fp_cw, 0x037F);
    EXPECT_EQ(c.fp_sw, 0x4000);
    EXPECT_EQ(c.fp_cmp, 0);
    EXPECT_EQ(c.eax | c.ebx | c.ecx | c.edx | c.esi | c.edi | c.ebp | c.seh_ebp, 0u);
}

// ret 8 at esp = X leaves X + 12.
void Stdcall8() {
    GuestContext& c = ctx();
    c.eax = ld32(c.esp + 4) + ld32(c.esp + 8);
    ret(c, 8);
}

TEST(GuestCalls, ReturnsRemoveReturnAddressAndArguments) {
    GuestMemory mem;
    GuestContext& c = ctx();
    c.esp = 0x100000;
    ret(c, 8);
    EXPECT_EQ(c.esp, 0x10000Cu);

    c.esp = 0x100000;
    push32(c, 7);
    push32(c, 5);
    c.ebx = 0x4242;
    call(c, Stdcall8, 0x1234);
    EXPECT_EQ(c.esp, 0x100000u);
    EXPECT_EQ(c.eax, 12u);
    EXPECT_EQ(ld32(0x100000 - 12), 0x1234u);  // the pushed return address
    EXPECT_EQ(c.ebx, 0x4242u);

    struct {
        GuestFn stub;
        uint32_t pops;
    } stubs[] = {{ReturnStub0, 4}, {ReturnStub12, 16}, {ReturnStub20, 24}};
    for (const auto& s : stubs) {
        c.esp = 0x200000;
        c.eax = 0x99;
        s.stub();
        EXPECT_EQ(c.esp, 0x200000 + s.pops);
        EXPECT_EQ(c.eax, 0x99u);  // a return never touches eax
    }
}

TEST(GuestCalls, FrameAndTailJump) {
    GuestMemory mem;
    GuestContext& c = ctx();
    c.esp = 0x300000;
    uint32_t entry_seh = c.seh_ebp = 0x1111;
    push32(c, 0xAB);
    EXPECT_EQ(set_frame(c), 0x2FFFFCu);
    EXPECT_EQ(c.ebp, 0x2FFFFCu);
    EXPECT_EQ(c.seh_ebp, 0x2FFFFCu);
    c.esp += 4;
    push32(c, 0x55);  // the return address a tail-jumped function returns to
    tail_jump(c, entry_seh, ReturnStub0);
    EXPECT_EQ(c.seh_ebp, entry_seh);
    EXPECT_EQ(c.esp, 0x300000u);
}

// --- non-local jumps -------------------------------------------------------

constexpr uint32_t kJb1 = 0x50000, kJb2 = 0x50040, kJb3 = 0x50080;

void write_jb(uint32_t jb, uint32_t ebp, uint32_t ebx, uint32_t edi, uint32_t esi, uint32_t esp) {
    st32(jb + 0, ebp);
    st32(jb + 4, ebx);
    st32(jb + 8, edi);
    st32(jb + 12, esi);
    st32(jb + 16, esp);
}

class GuestJmp : public ::testing::Test {
protected:
    void SetUp() override { guest_jmp_reset(); }
    void TearDown() override { guest_jmp_reset(); }
    GuestMemory mem;
};

TEST_F(GuestJmp, LongjmpRestoresRegistersAndReturnsValue) {
    write_jb(kJb1, 0x1000, 0x2000, 0x3000, 0x4000, 0x5000);
    GuestContext& c = ctx();
    c.eax = 0xEEEE;
    volatile int rounds = 0;
    std::jmp_buf* hb = guest_setjmp(kJb1);
    ASSERT_NE(hb, nullptr);
    int r = setjmp(*hb);
    rounds = rounds + 1;
    if (r == 0) {
        guest_longjmp(kJb1, 0);
        FAIL() << "guest_longjmp returned for a registered buffer";
    }
    EXPECT_EQ(rounds, 2);
    EXPECT_EQ(r, 1);  // a value of 0 arrives as 1
    EXPECT_EQ(c.ebp, 0x1000u);
    EXPECT_EQ(c.seh_ebp, 0x1000u);
    EXPECT_EQ(c.ebx, 0x2000u);
    EXPECT_EQ(c.edi, 0x3000u);
    EXPECT_EQ(c.esi, 0x4000u);
    EXPECT_EQ(c.esp, 0x5004u);  // past the setjmp call's return address
    EXPECT_EQ(c.eax, 0xEEEEu);
}

TEST_F(GuestJmp, LongjmpDropsNewerRecords) {
    write_jb(kJb2, 1, 2, 3, 4, 0x6000);
    std::jmp_buf* b1 = guest_setjmp(kJb1);
    std::jmp_buf* b2 = guest_setjmp(kJb2);
    std::jmp_buf* b3 = guest_setjmp(kJb3);
    EXPECT_NE(b1, b2);
    EXPECT_NE(b2, b3);
    EXPECT_EQ(guest_setjmp(kJb2), b2);  // a registered buffer keeps its record
    int r = setjmp(*b2);
    if (r == 0) guest_longjmp(kJb2, 42);
    EXPECT_EQ(r, 42);
    // kJb3 was registered after kJb2: gone. kJb1 stays.
    GuestContext before = ctx();
    EXPECT_EQ(guest_longjmp(kJb3, 1), 0);
    EXPECT_EQ(std::memcmp(&before, &ctx(), sizeof before), 0);
    EXPECT_EQ(guest_setjmp(kJb1), b1);
    EXPECT_EQ(guest_setjmp(kJb3), b3);  // re-registered in the freed record
}

TEST_F(GuestJmp, UnregisteredBufferChangesNothing) {
    write_jb(kJb1, 1, 2, 3, 4, 5);
    GuestContext& c = ctx();
    c.ebp = c.seh_ebp = 0x77;
    c.ebx = 0x88;
    GuestContext before = c;
    EXPECT_EQ(guest_longjmp(kJb1, 3), 0);
    EXPECT_EQ(std::memcmp(&before, &c, sizeof before), 0);
    guest_setjmp(kJb2);
    EXPECT_EQ(guest_longjmp(kJb1, 3), 0);
    EXPECT_EQ(std::memcmp(&before, &c, sizeof before), 0);
}

TEST_F(GuestJmp, RecordsBeyondThirtyTwoShareTheLast) {
    std::jmp_buf* first = guest_setjmp(0x60000);
    std::jmp_buf* slot31 = nullptr;
    for (uint32_t i = 1; i < 40; i++) {
        std::jmp_buf* b = guest_setjmp(0x60000 + 0x40 * i);
        if (i == 31) slot31 = b;
        if (i > 31) {
            EXPECT_EQ(b, slot31) << i;
        }
    }
    EXPECT_EQ(guest_setjmp(0x60000), first);
    // The last record now belongs to the newest buffer; the ones it replaced
    // are forgotten.
    EXPECT_EQ(guest_longjmp(0x60000 + 0x40 * 35, 1), 0);
}

// --- untranslated instructions ---------------------------------------------

// The line budget is per process, so the count runs in a fresh one (the
// threadsafe style starts the test program again): a repeated run, or an
// earlier test that reported, would otherwise find it spent.
TEST(UnimplementedDeathTest, FiftyLinesThenSilent) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            platform::env_set("RECOMP_UNIMPL_TRAP", nullptr);
            testing::internal::CaptureStderr();
            for (int i = 0; i < 60; i++) recomp_unimplemented("cli", 0x123456 + static_cast<uint32_t>(i));
            std::string err = testing::internal::GetCapturedStderr();
            size_t lines = 0;
            for (char ch : err) lines += ch == '\n';
            bool ok = lines == 50 &&
                      err.find("[UNIMPL] untranslated instruction REACHED: `cli` at 0x00123456 (a no-op; set "
                               "RECOMP_UNIMPL_TRAP=1 to stop here)\n") == 0 &&
                      err.find("at 0x00123487 ") != std::string::npos &&  // the 50th
                      err.find("at 0x00123488 ") == std::string::npos;    // the 51st
            if (!ok) std::fprintf(stderr, "%zu lines:\n%s", lines, err.c_str());
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(UnimplementedDeathTest, TrapStopsAfterPrinting) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process reads the switch
    EXPECT_DEATH(
        {
            platform::env_set("RECOMP_UNIMPL_TRAP", "1");
            recomp_unimplemented("hlt", 0x32B385);
        },
        "\\[UNIMPL\\] untranslated instruction REACHED: `hlt` at 0x0032B385");
}

TEST(UnimplementedDeathTest, TrapSwitchNeedsANonZeroValue) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // "0..." is off: the 51st call stays silent and nothing stops.
    EXPECT_EXIT(
        {
            platform::env_set("RECOMP_UNIMPL_TRAP", "0");
            for (int i = 0; i < 60; i++) recomp_unimplemented("sti", 1);
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

}  // namespace
