// Trapped accesses to the audio processor's registers: real faults on the
// closed aperture, served by the model and compared with the CPU running the
// same instruction on ordinary memory; the decode failure and its crash path.
#include <gtest/gtest.h>
#include <ucontext.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apu_fixture.h"
#include "audio/apu_state.h"
#include "audio/apu_trap.h"
#include "support/x86_forms.h"

namespace {

using apu_test::ApuFixture;
using namespace audio;

const bool g_vcpu_off = [] { return ::setenv("RECOMP_VCPU", "0", 1) == 0; }();

class ApuTrap : public ApuFixture {
protected:
    void SetUp() override {
        ApuFixture::SetUp();
        ASSERT_TRUE(g_vcpu_off);
        ASSERT_NE(start(), nullptr);
    }
};

uint64_t flags_of(uint64_t rflags) { return rflags & platform::kX86StatusFlags; }

TEST_F(ApuTrap, MovOrTestAndBtsOnTheApertureActOnTheModel) {
    volatile uint32_t* enable = reg_ptr(kApuIntrEnable);
    state_->regs[kApuIntrEnable] = 0x00000005;

    // MOV load: the cell, upper half of RAX cleared.
    uint64_t rax = 0xFFFFFFFFFFFFFFFFull;
    asm volatile("movl (%1), %k0" : "+a"(rax) : "r"(enable) : "memory");
    EXPECT_EQ(rax, 0x5u);

    // OR immediate (83 /1): read, or, write; ZF and CF clear.
    uint64_t fl = 0;
    asm volatile("stc\n\torl $0x20, (%1)\n\tpushfq\n\tpopq %0" : "=r"(fl) : "r"(enable) : "memory", "cc");
    EXPECT_EQ(state_->regs[kApuIntrEnable], 0x25u);
    EXPECT_EQ(fl & (platform::kX86FlagZero | platform::kX86FlagCarry), 0u);

    // TEST byte with 1 (F6 /0): flags only.
    asm volatile("testb $0x2, (%1)\n\tpushfq\n\tpopq %0" : "=r"(fl) : "r"(enable) : "memory", "cc");
    EXPECT_NE(fl & platform::kX86FlagZero, 0u);
    EXPECT_EQ(state_->regs[kApuIntrEnable], 0x25u);

    // BTS 5 then BTS 6: CF = the old bit, the bit set.
    asm volatile("btsl $5, (%1)\n\tpushfq\n\tpopq %0" : "=r"(fl) : "r"(enable) : "memory", "cc");
    EXPECT_NE(fl & platform::kX86FlagCarry, 0u);
    asm volatile("btsl $6, (%1)\n\tpushfq\n\tpopq %0" : "=r"(fl) : "r"(enable) : "memory", "cc");
    EXPECT_EQ(fl & platform::kX86FlagCarry, 0u);
    EXPECT_EQ(state_->regs[kApuIntrEnable], 0x65u);

    // A byte store replaces the whole cell; a 16-bit immediate store too.
    state_->regs[kApuFectl] = 0x12345678;
    asm volatile("movb $0x5A, (%0)" : : "r"(reg_ptr(kApuFectl)) : "memory");
    EXPECT_EQ(state_->regs[kApuFectl], 0x5Au);
    state_->regs[0x1800] = 0xFFFFFFFF;
    asm volatile("movw $0x8001, (%0)" : : "r"(reg_ptr(0x1800)) : "memory");
    EXPECT_EQ(state_->regs[0x1800], 0x8001u);
    // Byte offset 0x1801 is a cell of its own.
    state_->regs[0x1801] = 0x77;
    uint32_t b = 0;
    asm volatile("movzbl 1(%1), %0" : "=r"(b) : "r"(reg_ptr(0x1800)) : "memory");
    EXPECT_EQ(b, 0x77u);
    // A method through the window.
    asm volatile("movl $0x1234, (%0)" : : "r"(reg_ptr(0x20000 + 0x2F8)) : "memory");
    EXPECT_EQ(state_->regs[kApuCurrentVoice], 0x1234u);
    EXPECT_EQ(state_->regs[kApuLastMethod], 0x2F8u);
}

// A signed branch after a trapped compare needs an exact overflow flag.
TEST_F(ApuTrap, ACompareOnTheApertureSetsOverflowForSignedBranches) {
    state_->regs[0x1804] = 0x80000000;  // INT_MIN
    int less = -1;
    // INT_MIN - 1 overflows: OF = 1, SF = 0, so "less" (SF != OF) is true.
    asm volatile("cmpl $1, (%1)\n\tsetl %b0" : "=q"(less) : "r"(reg_ptr(0x1804)) : "memory", "cc");
    EXPECT_EQ(less & 0xFF, 1);
    int native = -1;
    volatile int32_t m = INT32_MIN;
    asm volatile("cmpl $1, (%1)\n\tsetl %b0" : "=q"(native) : "r"(&m) : "memory", "cc");
    EXPECT_EQ(less & 0xFF, native & 0xFF);
}

// Every 4-byte form of the decoder's table: natively on ordinary words and
// trapped on register cells (which hold whole words at 4-byte steps), with
// the same register inputs; registers, flags and words must agree.
TEST_F(ApuTrap, EveryDwordFormOnTheModelEqualsTheCpu) {
    constexpr uint32_t kRegion = 0x1000;  // cells kCells.. mirror the words
    constexpr uint32_t kCells = 0x4000;   // away from the registers with side effects
    constexpr uint32_t kBase = 0x800;     // where the base register points
    static uint32_t native alignas(64)[kRegion / 4];
    int ran = 0;
    std::vector<testing_support::X86FormCase> forms = testing_support::x86_accepted_forms();
    for (const auto& f : testing_support::x86_atomic_forms()) forms.push_back(f);
    for (const testing_support::X86FormCase& f : forms) {
        platform::X86Decoded d;
        ASSERT_EQ(platform::x86_decode(f.code, 15, &d), platform::X86Status::Ok) << f.text;
        if (d.size != 4) continue;
        for (int seed = 0; seed < 3; ++seed) {
            SCOPED_TRACE(std::string(f.text) + ", seed " + std::to_string(seed));
            uint64_t s = 0x9E3779B97F4A7C15ull * (seed + 1);
            auto next = [&s] {
                s = s * 6364136223846793005ull + 1442695040888963407ull;
                return s ^ (s >> 29);
            };
            platform::X86Regs start{};
            for (uint64_t& r : start.gpr) r = seed == 1 ? 0x7FFFFFFF7FFFFFFFull : next();
            start.gpr[platform::kX86Rsi] = 2;  // the index registers of the forms
            start.gpr[platform::kX86R9] = 1;
            start.gpr[platform::kX86Rsp] = 0;
            start.rflags = 0x202 | (seed == 2 ? platform::kX86StatusFlags : 0);
            for (uint32_t i = 0; i < kRegion / 4; ++i) {
                native[i] = seed == 2 ? 0x80000000u : static_cast<uint32_t>(next());
                state_->regs[kCells + i * 4] = native[i];
            }
            platform::X86Regs cpu = start;
            cpu.gpr[f.base] = reinterpret_cast<uint64_t>(native) + kBase;
            testing_support::x86_form_run(&cpu, f.code);

            platform::X86Regs emu = start;
            emu.gpr[f.base] = reinterpret_cast<uint64_t>(reg_ptr(kCells)) + kBase;
            testing_support::x86_form_run(&emu, f.code);
            ASSERT_EQ(apu_decode_failures(), 0u);

            for (int r = 0; r < 16; ++r) {
                if (r == platform::kX86Rsp || r == f.base) continue;
                EXPECT_EQ(emu.gpr[r], cpu.gpr[r]) << "register " << r;
            }
            uint64_t mask = platform::kX86StatusFlags;
            if (d.form == platform::X86Form::BitTestImm) mask = platform::kX86FlagCarry;
            if (d.alu == platform::X86Alu::Or || d.alu == platform::X86Alu::And ||
                d.alu == platform::X86Alu::Xor || d.alu == platform::X86Alu::Test)
                mask &= ~platform::kX86FlagAdjust;  // undefined for the logical forms
            EXPECT_EQ(flags_of(emu.rflags) & mask, flags_of(cpu.rflags) & mask);
            for (uint32_t i = 0; i < kRegion / 4; ++i)
                ASSERT_EQ(state_->regs[kCells + i * 4], native[i]) << "word " << i;
        }
        ++ran;
    }
    EXPECT_GE(ran, 48);
}

// The decode failure, without a real fault: the context as a trap would see it.
TEST_F(ApuTrap, AnUnknownFormIsOneLineAndLeavesTheContextUnchanged) {
    static const uint8_t adc[] = {0x11, 0x02, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};  // adc [rdx], eax
    ucontext_t uc{};
    uc.uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(adc);
    uc.uc_mcontext.gregs[REG_RAX] = 1;
    uc.uc_mcontext.gregs[REG_EFL] = 0x203;
    const ucontext_t before = uc;
    state_->regs[kApuIntrEnable] = 7;
    ::testing::internal::CaptureStderr();
    const uint32_t r = apu_mmio_access(state_, &uc, nullptr, 0xFE801004, true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r & 0xFF, 0u);
    char want[128];
    std::snprintf(want, sizeof want, "[APU] MMIO decode fail at RIP=%p offset=0x1004: 11 02 90 90 90 90\n",
                  static_cast<const void*>(adc));
    EXPECT_EQ(err, want);
    EXPECT_EQ(std::memcmp(&uc.uc_mcontext.gregs, &before.uc_mcontext.gregs, sizeof uc.uc_mcontext.gregs), 0);
    EXPECT_EQ(state_->regs[kApuIntrEnable], 7u);
    // Only the first 20 failures are reported.
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 25; ++i) apu_mmio_access(state_, &uc, nullptr, 0xFE801004, true);
    const std::string more = ::testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (char c : more) lines += c == '\n';
    EXPECT_EQ(lines, 19u);
    EXPECT_EQ(apu_decode_failures(), 26u);
    // Beyond the aperture's 512 KB the trap seam declines the access.
    EXPECT_FALSE(apu_trap_access(&uc, nullptr, 0xFE880000, true));
    EXPECT_EQ(apu_decode_failures(), 26u);
}

TEST_F(ApuTrap, TheTraceListsAccessesUpToItsLimit) {
    platform::env_set("RECOMP_APU_TRACE", "3");
    apu_trap_reset_counters();
    ::testing::internal::CaptureStdout();
    *reg_ptr(0x1800) = 0x1234;
    (void)*reg_ptr(0x1800);
    *reg_ptr(0x1804) = 1;
    *reg_ptr(0x1808) = 2;  // beyond the limit
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "  [APUMMIO] write 0x01800 = 00001234\n"
              "  [APUMMIO] read  0x01800 = 00001234\n"
              "  [APUMMIO] write 0x01804 = 00000001\n");
    EXPECT_EQ(state_->regs[0x1808], 2u);
}

TEST_F(ApuTrap, ModrmLengths) {
    struct Case {
        uint8_t modrm;
        uint32_t length;
    } const cases[] = {
        {0xC0, 1},  // register operand
        {0x05, 5},  // rip-relative
        {0x03, 1},  // [rbx]
        {0x04, 2},  // SIB
        {0x43, 2},  // [rbx+disp8]
        {0x44, 3},  // SIB + disp8
        {0x83, 5},  // [rbx+disp32]
        {0x84, 6},  // SIB + disp32
    };
    for (const Case& c : cases) EXPECT_EQ(apu_modrm_length(c.modrm), c.length) << int(c.modrm);
}

// An ADC on the aperture cannot be performed: the line, then the crash path.
TEST_F(ApuTrap, AnAdcOnTheApertureEndsTheProcessThroughTheCrashPath) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    volatile uint32_t* p = reg_ptr(kApuIntrEnable);
    EXPECT_DEATH(
        {
            uint32_t one = 1;
            asm volatile("stc\n\tadcl %%eax, (%%rdx)" : : "d"(p), "a"(one) : "memory", "cc");
        },
        "\\[APU\\] MMIO decode fail at RIP=0x[0-9a-f]+ offset=0x1004: 11 02 ");
}

}  // namespace
