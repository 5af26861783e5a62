// The register aperture as a live device: translated code's plain loads and
// stores fault into the register model, PRAMIN stays memory, unknown forms are
// reported once and left to the crash report, and polling a register hands the
// virtual CPU on and then naps.
#include "nv2a/register_trap.h"

#include <gtest/gtest.h>
#include <ucontext.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "guest/vcpu.h"
#include "nv2a/device.h"
#include "nv2a/kelvin_context.h"
#include "platform/signals.h"
#include "support/memory_layout_fixture.h"
#include "support/x86_forms.h"
#include "support/xbe_builder.h"

using testing_support::XbeBuilder;

// Functions made of the typed guest accessors, as translated code uses them on
// registers: the compiler's forms for each are what the trap must serve. Kept
// out of inter-procedural analysis, so a load whose result goes unused (a
// register poll) is still made.
#if __has_attribute(noipa)
#define ACCESSOR __attribute__((noipa))
#else
#define ACCESSOR __attribute__((noinline))
#endif
extern "C" {
ACCESSOR uint32_t acc_ld8(uint32_t a) { return guest::ld8(a); }
ACCESSOR uint32_t acc_ld16(uint32_t a) { return guest::ld16(a); }
ACCESSOR uint32_t acc_ld32(uint32_t a) { return guest::ld32(a); }
ACCESSOR uint64_t acc_ld64(uint32_t a) { return guest::ld64(a); }
ACCESSOR int32_t acc_lds8(uint32_t a) { return guest::lds8(a); }
ACCESSOR int32_t acc_lds16(uint32_t a) { return guest::lds16(a); }
ACCESSOR int64_t acc_lds8_64(uint32_t a) { return guest::lds8(a); }
ACCESSOR int64_t acc_lds16_64(uint32_t a) { return guest::lds16(a); }
ACCESSOR int64_t acc_lds32_64(uint32_t a) { return guest::lds32(a); }
ACCESSOR void acc_st8(uint32_t a, uint8_t v) { guest::st8(a, v); }
ACCESSOR void acc_st16(uint32_t a, uint16_t v) { guest::st16(a, v); }
ACCESSOR void acc_st32(uint32_t a, uint32_t v) { guest::st32(a, v); }
ACCESSOR void acc_st64(uint32_t a, uint64_t v) { guest::st64(a, v); }
ACCESSOR void acc_st8_imm(uint32_t a) { guest::st8(a, 0x5A); }
ACCESSOR void acc_st16_imm(uint32_t a) { guest::st16(a, 0x8001); }
ACCESSOR void acc_st32_imm(uint32_t a) { guest::st32(a, 0x12345678); }
ACCESSOR void acc_st64_imm(uint32_t a) { guest::st64(a, 0x0000000300000004ull); }
ACCESSOR void acc_or32(uint32_t a, uint32_t v) { guest::st32(a, guest::ld32(a) | v); }
ACCESSOR void acc_or32_imm(uint32_t a) { guest::st32(a, guest::ld32(a) | 0x10); }
ACCESSOR void acc_and32_imm(uint32_t a) { guest::st32(a, guest::ld32(a) & ~0x10u); }
ACCESSOR void acc_add32(uint32_t a, uint32_t v) { guest::st32(a, guest::ld32(a) + v); }
ACCESSOR void acc_add32_imm(uint32_t a) { guest::st32(a, guest::ld32(a) + 1); }
ACCESSOR void acc_sub32_imm(uint32_t a) { guest::st32(a, guest::ld32(a) - 1); }
ACCESSOR void acc_xor32(uint32_t a, uint32_t v) { guest::st32(a, guest::ld32(a) ^ v); }
ACCESSOR void acc_or8_imm(uint32_t a) { guest::st8(a, guest::ld8(a) | 0x80); }
ACCESSOR void acc_and16_imm(uint32_t a) { guest::st16(a, guest::ld16(a) & 0x0FF0); }
ACCESSOR bool acc_test32(uint32_t a) { return (guest::ld32(a) & 0x100) != 0; }
ACCESSOR bool acc_sign32(uint32_t a) { return static_cast<int32_t>(guest::ld32(a)) < 0; }
ACCESSOR bool acc_cmp32(uint32_t a, uint32_t v) { return guest::ld32(a) == v; }
ACCESSOR bool acc_cmp32_imm(uint32_t a) { return guest::ld32(a) == 0x1234; }
ACCESSOR bool acc_cmp8_imm(uint32_t a) { return guest::ld8(a) == 7; }
ACCESSOR uint32_t acc_add_load(uint32_t a, uint32_t v) { return v + guest::ld32(a); }
// Constant register addresses: beyond 32 bits once the guest base is added.
ACCESSOR uint32_t acc_ld32_const() { return guest::ld32(0xFD100200); }
ACCESSOR uint32_t acc_ld8_const() { return guest::ld8(0xFD100200); }
ACCESSOR void acc_st32_const(uint32_t v) { guest::st32(0xFD100200, v); }
ACCESSOR void acc_st64_const(uint64_t v) { guest::st64(0xFD100200, v); }
}

namespace {

constexpr const char* kAccessors[] = {
    "acc_ld8",      "acc_ld16",     "acc_ld32",     "acc_ld64",      "acc_lds8",      "acc_lds16",
    "acc_lds8_64",  "acc_lds16_64", "acc_lds32_64", "acc_st8",       "acc_st16",      "acc_st32",
    "acc_st64",     "acc_st8_imm",  "acc_st16_imm", "acc_st32_imm",  "acc_st64_imm",  "acc_or32",
    "acc_or32_imm", "acc_and32_imm", "acc_add32",   "acc_add32_imm", "acc_sub32_imm", "acc_xor32",
    "acc_or8_imm",  "acc_and16_imm", "acc_test32",  "acc_sign32",    "acc_cmp32",     "acc_cmp32_imm",
    "acc_cmp8_imm", "acc_add_load", "acc_ld32_const", "acc_ld8_const", "acc_st32_const", "acc_st64_const",
};

constexpr uint32_t kAperture = 0xFD000000;
constexpr uint32_t kPcrtcIntr = 0x600100;
constexpr uint32_t kPfbScratch = 0x100200;   // PFB cells keep what is written
constexpr uint32_t kPgraphScratch = 0x400B00;
constexpr uint32_t kPfifoScratch = 0x002600;

class RegisterTrapTest : public testing_support::MemoryLayoutFixture {
protected:
    void SetUp() override {
        MemoryLayoutFixture::SetUp();
        XbeBuilder b;
        b.add_section(".text", 0x11000, 0x1000, std::vector<uint8_t>(0x1000, 0xCC), XbeBuilder::kExecutable);
        ASSERT_EQ(init_layout(b.build()), 1);
        aperture_ = xbox_Layout().nv2a;
        ASSERT_NE(aperture_, nullptr);
        Nv2aDeviceSetup setup;
        setup.ram = xbox_Layout().contiguous;
        setup.ramin = aperture_ + kNv2aPraminOffset;
        nv2a_device_reset(&nv2a_device, setup);
        ASSERT_TRUE(nv2a_register_trap_install(aperture_));
    }
    void TearDown() override {
        nv2a_register_trap_remove();
        MemoryLayoutFixture::TearDown();
    }

    // Runs an assembled form with rbx pointing disp bytes below the register.
    platform::X86Regs run(const char* text, uint32_t offset, uint64_t disp, platform::X86Regs regs = {}) {
        const testing_support::X86FormCase* f = testing_support::x86_find_form(text);
        EXPECT_NE(f, nullptr) << text;
        if (!f) return regs;
        regs.rflags = regs.rflags ? regs.rflags : 0x202;
        regs.gpr[platform::kX86Rbx] = reinterpret_cast<uint64_t>(aperture_) + offset - disp;
        testing_support::x86_form_run(&regs, f->code);
        return regs;
    }

    uint8_t* aperture_ = nullptr;
};

TEST_F(RegisterTrapTest, AMoveLoadOfTheInterruptStatusZeroExtendsAndResumesAfterTheDisplacement) {
    nv2a_device.pcrtc_intr = 0x1;
    platform::X86Regs regs{};
    regs.gpr[platform::kX86Rax] = 0xDEADBEEFCAFEF00Dull;
    regs = run("mov eax, dword ptr [rbx+0x18]", kPcrtcIntr, 0x18, regs);
    EXPECT_EQ(regs.gpr[platform::kX86Rax], 1u);
}

TEST_F(RegisterTrapTest, TestOfARegisterSetsTheFlagsAndWritesNothing) {
    nv2a_mmio_write(kPgraphScratch, 0x80000000, 4);
    const uint32_t before = static_cast<uint32_t>(nv2a_mmio_read(kPgraphScratch, 4));
    platform::X86Regs regs{};
    regs.rflags = 0x202 | platform::kX86FlagZero | platform::kX86FlagCarry;
    regs = run("test dword ptr [rbx+0x18], 0x80000000", kPgraphScratch, 0x18, regs);
    EXPECT_EQ(regs.rflags & (platform::kX86FlagZero | platform::kX86FlagSign | platform::kX86FlagCarry),
              platform::kX86FlagSign);
    EXPECT_EQ(nv2a_mmio_read(kPgraphScratch, 4), before);
}

TEST_F(RegisterTrapTest, OrOfAnImmediateReadsOrsAndWritesBackThroughTheModel) {
    nv2a_mmio_write(kPfifoScratch, 0x101, 4);
    run("or dword ptr [rbx+0x18], 0x10", kPfifoScratch, 0x18);
    EXPECT_EQ(nv2a_mmio_read(kPfifoScratch, 4), 0x111u);
}

TEST_F(RegisterTrapTest, PraminStaysPlainMemoryAndEverythingElseIsClosed) {
    platform::AddressSpace* space = xbox_AddressSpace();
    struct Row {
        uint32_t offset;
        platform::Protect protect;
    };
    for (const Row& r : {Row{0x000000, platform::Protect::None}, Row{0x6FF000, platform::Protect::None},
                         Row{0x700000, platform::Protect::ReadWrite}, Row{0x7FF000, platform::Protect::ReadWrite},
                         Row{0x800000, platform::Protect::None}, Row{0xFFF000, platform::Protect::None}})
        EXPECT_EQ(space->page_protection(kAperture + r.offset), r.protect) << std::hex << r.offset;
    guest::st32(kAperture + 0x700010, 0xA1B2C3D4);
    EXPECT_EQ(guest::ld32(kAperture + 0x700010), 0xA1B2C3D4u);
    uint32_t raw;
    std::memcpy(&raw, aperture_ + 0x700010, 4);
    EXPECT_EQ(raw, 0xA1B2C3D4u);
}

TEST_F(RegisterTrapTest, AccessorsRoundTripThroughTheRegisterModel) {
    const uint32_t a = kAperture + kPfbScratch;
    acc_st32(a, 0x89ABCDEF);
    EXPECT_EQ(nv2a_mmio_read(kPfbScratch, 4), 0x89ABCDEFu);
    EXPECT_EQ(acc_ld32(a), 0x89ABCDEFu);
    acc_or32_imm(a);
    acc_and32_imm(a + 4);  // the next cell: nothing there yet
    EXPECT_EQ(acc_ld32(a), 0x89ABCDFFu);
    acc_add32(a, 1);
    acc_xor32(a, 0xFF);
    EXPECT_EQ(acc_ld32(a), (0x89ABCDFFu + 1) ^ 0xFF);
    EXPECT_TRUE(acc_sign32(a));
    EXPECT_TRUE(acc_cmp32(a, (0x89ABCDFFu + 1) ^ 0xFF));
    acc_st64(a, 0x1122334455667788ull);
    EXPECT_EQ(nv2a_mmio_read(kPfbScratch, 4), 0x55667788u);  // the low word first, at the lower offset
    EXPECT_EQ(nv2a_mmio_read(kPfbScratch + 4, 4), 0x11223344u);
    EXPECT_EQ(acc_ld64(a), 0x1122334455667788ull);
    acc_st32_imm(a);
    EXPECT_FALSE(acc_cmp32_imm(a));
    EXPECT_EQ(acc_lds32_64(a), 0x12345678);
    acc_st32(a, 0xFFFFFF80);
    EXPECT_EQ(acc_lds8(a), -128);
    EXPECT_EQ(acc_lds16_64(a), -128);
    EXPECT_EQ(acc_add_load(a, 0x80), 0u);
    acc_st32_const(0x0BADF00D);
    EXPECT_EQ(acc_ld32_const(), 0x0BADF00Du);
    EXPECT_EQ(acc_ld8_const(), 0x0Du);
    acc_st64_const(0x0102030405060708ull);
    EXPECT_EQ(nv2a_mmio_read(kPfbScratch, 4), 0x05060708u);
    EXPECT_EQ(nv2a_mmio_read(kPfbScratch + 4, 4), 0x01020304u);
}

// Our compiler narrows word accesses of translated code: a bit test of a
// register becomes a byte test at offset + 1, an OR of a bit a byte OR. Such
// accesses see and change the register word's byte lanes.
TEST_F(RegisterTrapTest, NarrowedAccessesReachTheRegisterWordAsByteLanes) {
    const uint32_t a = kAperture + kPfbScratch;
    nv2a_mmio_write(kPfbScratch, 0xA1B2C3D4, 4);
    EXPECT_EQ(acc_ld8(a + 1), 0xC3u);
    EXPECT_EQ(acc_ld16(a + 2), 0xA1B2u);
    EXPECT_EQ(acc_ld16(a + 3), 0x00A1u | (static_cast<uint32_t>(nv2a_mmio_read(kPfbScratch + 4, 4) & 0xFF) << 8));
    acc_or8_imm(a + 1);
    EXPECT_EQ(nv2a_mmio_read(kPfbScratch, 4), 0xA1B2C3D4u | 0x8000u);
    acc_st16(a + 2, 0x0102);
    EXPECT_EQ(nv2a_mmio_read(kPfbScratch, 4), 0x0102C3D4u | 0x8000u);
    nv2a_mmio_write(kPfbScratch + 4, 0x55667788, 4);
    acc_st32(a + 2, 0xCAFEBABE);  // straddles two registers
    EXPECT_EQ(nv2a_mmio_read(kPfbScratch, 4), 0xBABEC3D4u | 0x8000u);
    EXPECT_EQ(nv2a_mmio_read(kPfbScratch + 4, 4), 0x5566CAFEu);
    EXPECT_EQ(acc_ld32(a + 2), 0xCAFEBABEu);
}

// Every accepted form, run by the CPU on ordinary memory and through the trap
// on PGRAPH cells: registers, flags and what was written must agree. The cells
// are laid out as a sliding view of the memory (cell X holds the four bytes
// from X), so a read of any size at any offset sees what the memory holds
// there; a write of size s at X must leave cell X equal to the memory's s
// bytes from X, and every byte the CPU changed must lie in such a write.
TEST_F(RegisterTrapTest, EveryAcceptedFormOnTheApertureEqualsTheCpuOnMemory) {
    constexpr uint32_t kBlock = 0x400000, kCells = pgraph::kRegisterBytes, kBase = 0xC00;
    static uint8_t mem[kCells + 8];
    static uint8_t before[kCells + 8];
    static uint32_t initial[kCells];
    uint32_t* cells = nv2a_device.kelvin.pgraph_regs;
    uint64_t seed_state = 0x243F6A8885A308D3ull;
    auto next = [&] {
        seed_state = seed_state * 6364136223846793005ull + 1442695040888963407ull;
        return seed_state ^ (seed_state >> 31);
    };
    for (const testing_support::X86FormCase& f : testing_support::x86_accepted_forms()) {
        platform::X86Decoded d;
        ASSERT_EQ(platform::x86_decode(f.code, 15, &d), platform::X86Status::Ok) << f.text;
        const unsigned access = d.size == 8 ? 4 : d.size;
        for (int seed = 0; seed < 3; ++seed) {
            SCOPED_TRACE(std::string(f.text) + ", seed " + std::to_string(seed));
            for (uint8_t& b : mem) b = static_cast<uint8_t>(seed == 1 ? 0xFF : seed == 2 ? (next() & 0x81) : next());
            std::memcpy(before, mem, sizeof mem);
            for (uint32_t x = 0; x < kCells; ++x) std::memcpy(&cells[x], mem + x, 4);
            std::memcpy(initial, cells, sizeof initial);
            platform::X86Regs start{};
            for (uint64_t& r : start.gpr) r = seed == 1 ? ~uint64_t(0) : next();
            start.gpr[platform::kX86Rsi] = 2;
            start.gpr[platform::kX86R9] = 1;
            start.rflags = 0x202 | (seed == 2 ? platform::kX86StatusFlags : 0);

            platform::X86Regs cpu = start;
            cpu.gpr[f.base] = reinterpret_cast<uint64_t>(mem) + kBase;
            testing_support::x86_form_run(&cpu, f.code);
            platform::X86Regs emu = start;
            emu.gpr[f.base] = reinterpret_cast<uint64_t>(aperture_) + kBlock + kBase;
            testing_support::x86_form_run(&emu, f.code);

            for (int r = 0; r < 16; ++r) {
                if (r == platform::kX86Rsp || r == f.base) continue;
                EXPECT_EQ(emu.gpr[r], cpu.gpr[r]) << "register " << r;
            }
            // The flags the architecture defines for the form: the carry of the
            // bit tests; all six for arithmetic; all but AF for logic.
            uint64_t flags = platform::kX86StatusFlags;
            if (d.form == platform::X86Form::BitTestImm) flags = platform::kX86FlagCarry;
            if (d.alu == platform::X86Alu::Or || d.alu == platform::X86Alu::And || d.alu == platform::X86Alu::Xor ||
                d.alu == platform::X86Alu::Test)
                flags &= ~platform::kX86FlagAdjust;
            EXPECT_EQ(emu.rflags & flags, cpu.rflags & flags);

            // Registers are words: a narrower or unaligned access reaches the
            // aligned cells it covers as byte lanes, so only aligned cells
            // change, each to the memory's four bytes there.
            (void)access;
            std::vector<bool> covered(kCells + 8, false);
            for (uint32_t x = 0; x < kCells; ++x) {
                if (cells[x] == initial[x]) continue;
                EXPECT_EQ(x % 4, 0u) << "cell " << std::hex << x;
                uint32_t want = 0;
                std::memcpy(&want, mem + x, 4);
                EXPECT_EQ(cells[x], want) << "cell " << std::hex << x;
                for (unsigned b = 0; b < 4; ++b) covered[x + b] = true;
            }
            for (uint32_t b = 0; b < kCells + 8; ++b) {
                if (mem[b] == before[b]) continue;
                EXPECT_TRUE(covered[b]) << "byte " << std::hex << b << " not written";
            }
        }
    }
}

// Compiled in an optimised build, every form the compiler emits for a guest
// access in the accessor functions above is one the trap performs.
TEST(RegisterTrapForms, EveryFormTheCompilerEmitsForGuestAccessesIsPerformed) {
#if !defined(__OPTIMIZE__) || !VLK_FIXED_GUEST_BASE || defined(VLK_GUEST_BASE_ASAN)
    GTEST_SKIP() << "the forms that matter are those of the optimised build with the fixed guest base";
#else
    for (const char* name : kAccessors) {
        const auto lines = testing_support::objdump_instructions(name);
        ASSERT_FALSE(lines.empty()) << "objdump of " << name;
        int accesses = 0;
        for (const auto& l : lines) {
            // These functions touch no stack: every memory operand (but the
            // padding's nops) is a guest access.
            auto has = [&](const char* part) { return l.text.find(part) != std::string::npos; };
            const bool memory = has("PTR [") || has("ds:");
            if (!memory || has("nop") || has("lea") || has("rsp") || has("rip")) continue;
            ++accesses;
            platform::X86Decoded d;
            ASSERT_EQ(platform::x86_decode(l.bytes.data(), l.bytes.size(), &d), platform::X86Status::Ok)
                << name << ": " << l.text;
            EXPECT_EQ(d.length, l.bytes.size()) << name << ": " << l.text;
            EXPECT_TRUE(kNv2aTrapForms.has(d.form)) << name << ": " << l.text;
        }
        EXPECT_GT(accesses, 0) << name << " has no guest access";
    }
#endif
}

TEST_F(RegisterTrapTest, FortyReadsOfOneRegisterNapSevenTimes) {
    ASSERT_NE(guest::vcpu_register_thread(0), nullptr);
    const uint64_t before = nv2a_mmio_nap_count();
    acc_ld32(kAperture + 0x000000);  // another register first
    for (int i = 0; i < 40; ++i) acc_ld32(kAperture + kPcrtcIntr);
    EXPECT_EQ(nv2a_mmio_nap_count() - before, 7u);
    // Another register starts the count again.
    acc_ld32(kAperture + kPfbScratch);
    for (int i = 0; i < 33; ++i) acc_ld32(kAperture + kPcrtcIntr);
    EXPECT_EQ(nv2a_mmio_nap_count() - before, 7u);
    guest::vcpu_unregister_thread();
}

TEST_F(RegisterTrapTest, ReadsOnAThreadOutsideTheVirtualCpuNeverNap) {
    const uint64_t before = nv2a_mmio_nap_count();
    for (int i = 0; i < 40; ++i) nv2a_mmio_read(kPcrtcIntr, 4);
    EXPECT_EQ(nv2a_mmio_nap_count(), before);
}

using RegisterTrapDeathTest = RegisterTrapTest;

TEST_F(RegisterTrapDeathTest, AnUnknownFormIsReportedOnceAndReachesTheCrashReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            nv2a_device.pcrtc_intr = 5;
            run("adc dword ptr [rbx+0x18], eax", kPcrtcIntr, 0x18);
        },
        "undecoded register access at \\+0x600100: 11 43 18");
    EXPECT_DEATH(run("movss xmm0, dword ptr [rbx+0x18]", kPcrtcIntr, 0x18),
                 "undecoded register access at \\+0x600100: F3 0F 10 43 18");
}

TEST_F(RegisterTrapTest, EachUnknownFormIsLoggedOnlyOnce) {
    // The trap passes on a refused form; called directly it reports without
    // the fault reaching the crash report.
    const testing_support::X86FormCase* adc = testing_support::x86_find_form("adc dword ptr [rbx+0x18], 1");
    ASSERT_NE(adc, nullptr);
    ucontext_t uc{};
    uc.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(reinterpret_cast<uintptr_t>(adc->code));
    platform::TrapInfo info{platform::TrapKind::AccessViolation, SIGSEGV,
                            reinterpret_cast<uintptr_t>(aperture_) + kPcrtcIntr, true, &uc};
    const uint32_t before = nv2a_undecoded_count();
    testing::internal::CaptureStderr();
    EXPECT_EQ(nv2a_register_trap(info), platform::TrapResult::Pass);
    EXPECT_EQ(nv2a_register_trap(info), platform::TrapResult::Pass);
    const std::string log = testing::internal::GetCapturedStderr();
    // Once per process (a repeated run of this test has seen the form).
    EXPECT_EQ(log, before == 0 ? "[NV2A] undecoded register access at +0x600100: 83 53 18 01 C3 CC\n" : "");
    EXPECT_EQ(nv2a_undecoded_count(), 1u);
    // Outside the aperture the trap is not concerned.
    info.fault_address = reinterpret_cast<uintptr_t>(aperture_) - 4;
    EXPECT_EQ(nv2a_register_trap(info), platform::TrapResult::Pass);
}

}  // namespace
