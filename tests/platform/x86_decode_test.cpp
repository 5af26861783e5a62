// The access emulator against the CPU: every form, assembled by GNU as, runs
// natively on ordinary memory and again on a closed page whose faults the
// emulator serves from a fake device holding the same bytes; registers, memory
// and status flags must come out equal. Lengths are checked against objdump.
#include "platform/x86_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/host_memory.h"
#include "platform/signals.h"
#include "support/x86_forms.h"

namespace {

using platform::X86Decoded;
using platform::X86Form;
using platform::X86FormSet;
using platform::X86Regs;
using platform::X86Status;
using testing_support::X86FormCase;

constexpr size_t kDeviceBytes = 0x3000;
constexpr uint64_t kBaseOffset = 0x800;  // where the base register points

struct Access {
    bool write;
    uint64_t offset;
    uint64_t value;
    unsigned size;
    bool operator==(const Access&) const = default;
};

// Memory behind the closed page, with a log of the accesses.
class FakeDevice : public platform::X86Device {
public:
    uint8_t mem[kDeviceBytes] = {};
    std::vector<Access> log;

    uint64_t read(uint64_t offset, unsigned size) override {
        uint64_t v = 0;
        std::memcpy(&v, mem + offset, size);
        log.push_back({false, offset, v, size});
        return v;
    }
    void write(uint64_t offset, uint64_t value, unsigned size) override {
        std::memcpy(mem + offset, &value, size);
        log.push_back({true, offset, value, size});
    }
};

// ---- the closed page and its trap handler ----

uint8_t* g_closed = nullptr;
FakeDevice* g_device = nullptr;
int g_refused_faults = 0;

platform::TrapResult serve_closed_page(platform::TrapInfo& info) {
    if (info.kind != platform::TrapKind::AccessViolation || !g_closed) return platform::TrapResult::Pass;
    const uintptr_t a = info.fault_address, b = reinterpret_cast<uintptr_t>(g_closed);
    if (a < b || a - b >= kDeviceBytes) return platform::TrapResult::Pass;
    if (platform::x86_emulate_trap(info.context, X86FormSet::all(), a - b, *g_device) == X86Status::Ok)
        return platform::TrapResult::Continue;
    ++g_refused_faults;
    return platform::TrapResult::Pass;
}

class X86Emulator : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(platform::trap_install());
        g_closed = static_cast<uint8_t*>(platform::host_region_alloc(kDeviceBytes, platform::Protect::None));
        ASSERT_NE(g_closed, nullptr);
        handler_ = platform::trap_add_handler(serve_closed_page, platform::kTrapOrderDevice);
        ASSERT_GT(handler_, 0);
    }
    static void TearDownTestSuite() {
        platform::trap_remove_handler(handler_);
        platform::host_region_release(g_closed);
        g_closed = nullptr;
    }
    static int handler_;
};
int X86Emulator::handler_ = 0;

// ---- inputs ----

uint64_t lcg(uint64_t& s) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return s ^ (s >> 29);
}

// Register and memory seeds chosen to reach carries, borrows, overflows, zero
// and sign results at every size.
void fill_seed(int seed, X86Regs* regs, uint8_t* mem) {
    uint64_t s = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (int i = 0; i < 16; ++i) {
        switch (seed) {
        case 0: regs->gpr[i] = lcg(s); break;
        case 1: regs->gpr[i] = 0; break;
        case 2: regs->gpr[i] = ~uint64_t(0); break;
        case 3: regs->gpr[i] = (i & 1) ? 0x7FFFFFFF7FFF7F7Full : 0x8000000080008080ull; break;
        default: regs->gpr[i] = lcg(s) & 0x8000000F8000800Full; break;
        }
    }
    for (size_t i = 0; i < kDeviceBytes; ++i) {
        switch (seed) {
        case 0: mem[i] = static_cast<uint8_t>(lcg(s)); break;
        case 1: mem[i] = 0xFF; break;
        case 2: mem[i] = (i % 4 == 3) ? 0x80 : 0x00; break;
        case 3: mem[i] = (i % 2) ? 0x80 : 0x01; break;
        default: mem[i] = static_cast<uint8_t>(lcg(s) & 0x81); break;
        }
    }
    regs->gpr[platform::kX86Rsi] = 2;  // the index registers of the forms
    regs->gpr[platform::kX86R9] = 1;
    regs->gpr[platform::kX86Rsp] = 0;
    regs->rip = 0;
    regs->rflags = 0x202 | ((seed & 1) ? platform::kX86StatusFlags : 0);
}

// Status flags the architecture defines for the form.
uint64_t defined_flags(const X86Decoded& d) {
    if (d.form == X86Form::BitTestImm) return platform::kX86FlagCarry | platform::kX86FlagZero;
    // The logical operations leave the adjust flag undefined.
    if (d.alu == platform::X86Alu::Or || d.alu == platform::X86Alu::And || d.alu == platform::X86Alu::Xor ||
        d.alu == platform::X86Alu::Test)
        return platform::kX86StatusFlags & ~platform::kX86FlagAdjust;
    return platform::kX86StatusFlags;
}

std::string hex(const std::vector<uint8_t>& b) {
    std::string s;
    char t[4];
    for (uint8_t x : b) {
        std::snprintf(t, sizeof t, "%02X ", x);
        s += t;
    }
    return s;
}

// ---- lengths against the assembler's disassembler ----

void check_list_against_objdump(const std::vector<X86FormCase>& forms, const char* symbol, bool accepted) {
    const std::vector<testing_support::ObjdumpLine> lines = testing_support::objdump_instructions(symbol);
    ASSERT_EQ(lines.size(), forms.size() * 3) << "objdump of " << symbol << " (is binutils installed?)";
    for (size_t i = 0; i < forms.size(); ++i) {
        const auto& insn = lines[3 * i];
        SCOPED_TRACE(std::string(forms[i].text) + " = " + hex(insn.bytes) + "(" + insn.text + ")");
        ASSERT_EQ(lines[3 * i + 1].text, "ret");
        ASSERT_EQ(std::memcmp(insn.bytes.data(), forms[i].code, insn.bytes.size()), 0);
        X86Decoded d;
        const X86Status s = platform::x86_decode(forms[i].code, 15, &d);
        if (accepted) {
            ASSERT_EQ(s, X86Status::Ok);
            EXPECT_EQ(d.length, insn.bytes.size());
        } else {
            EXPECT_EQ(s, X86Status::Unknown);
        }
    }
}

TEST(X86Decode, LengthsEqualObjdumpsAndUnlistedFormsAreUnknown) {
    check_list_against_objdump(testing_support::x86_accepted_forms(), testing_support::kX86AcceptedSymbol, true);
    check_list_against_objdump(testing_support::x86_atomic_forms(), testing_support::kX86AtomicSymbol, true);
    check_list_against_objdump(testing_support::x86_decode_only_forms(), testing_support::kX86DecodeOnlySymbol, true);
    check_list_against_objdump(testing_support::x86_refused_forms(), testing_support::kX86RefusedSymbol, false);
}

TEST(X86Decode, BytesEndingInsideTheInstructionAreTruncatedNeverReadPast) {
    for (const auto& lists : {&testing_support::x86_accepted_forms, &testing_support::x86_atomic_forms,
                              &testing_support::x86_decode_only_forms}) {
        for (const X86FormCase& f : lists()) {
            X86Decoded d;
            ASSERT_EQ(platform::x86_decode(f.code, 15, &d), X86Status::Ok) << f.text;
            for (size_t n = 0; n < d.length; ++n) {
                // A copy of exactly n bytes: a read past it is a heap overflow
                // the sanitizer build reports.
                std::vector<uint8_t> cut(f.code, f.code + n);
                X86Decoded e;
                EXPECT_EQ(platform::x86_decode(cut.data(), n, &e), X86Status::Truncated) << f.text << " with " << n;
            }
        }
    }
}

// ---- the same form natively and trapped ----

TEST_F(X86Emulator, EveryFormOnATrappedPageEqualsTheCpuOnOrdinaryMemory) {
    static uint8_t native_mem alignas(64)[kDeviceBytes];
    FakeDevice device;
    g_device = &device;
    std::vector<X86FormCase> forms = testing_support::x86_accepted_forms();
    for (const X86FormCase& f : testing_support::x86_atomic_forms()) forms.push_back(f);
    for (const X86FormCase& f : forms) {
        X86Decoded d;
        ASSERT_EQ(platform::x86_decode(f.code, 15, &d), X86Status::Ok) << f.text;
        for (int seed = 0; seed < 5; ++seed) {
            SCOPED_TRACE(std::string(f.text) + ", seed " + std::to_string(seed));
            X86Regs start;
            fill_seed(seed, &start, native_mem);
            std::memcpy(device.mem, native_mem, kDeviceBytes);

            X86Regs cpu = start;
            cpu.gpr[f.base] = reinterpret_cast<uint64_t>(native_mem) + kBaseOffset;
            testing_support::x86_form_run(&cpu, f.code);

            X86Regs emu = start;
            emu.gpr[f.base] = reinterpret_cast<uint64_t>(g_closed) + kBaseOffset;
            device.log.clear();
            g_refused_faults = 0;
            testing_support::x86_form_run(&emu, f.code);
            ASSERT_EQ(g_refused_faults, 0);
            ASSERT_FALSE(device.log.empty()) << "the form never reached the device";

            for (int r = 0; r < 16; ++r) {
                if (r == platform::kX86Rsp) continue;
                if (r == f.base) {
                    EXPECT_EQ(emu.gpr[r] - reinterpret_cast<uint64_t>(g_closed),
                              cpu.gpr[r] - reinterpret_cast<uint64_t>(native_mem));
                    continue;
                }
                EXPECT_EQ(emu.gpr[r], cpu.gpr[r]) << "register " << r;
            }
            const uint64_t mask = defined_flags(d);
            EXPECT_EQ(emu.rflags & mask, cpu.rflags & mask)
                << std::hex << "flags cpu " << cpu.rflags << " emulated " << emu.rflags;
            EXPECT_EQ(std::memcmp(device.mem, native_mem, kDeviceBytes), 0) << "memory differs";
        }
    }
    g_device = nullptr;
}

TEST_F(X86Emulator, EightByteMovesAreTwoDwordAccessesLowWordFirst) {
    FakeDevice device;
    g_device = &device;
    struct Case {
        const char* text;
        uint64_t reg_value;
        std::vector<Access> want;
    };
    const uint64_t v = 0x1122334455667788ull;
    const std::vector<Case> cases = {
        {"mov qword ptr [rbx+0x40], rax", v, {{true, 0x840, 0x55667788, 4}, {true, 0x844, 0x11223344, 4}}},
        {"mov qword ptr [rbx+0x40], -5", 0, {{true, 0x840, 0xFFFFFFFB, 4}, {true, 0x844, 0xFFFFFFFF, 4}}},
        {"mov rdx, qword ptr [rbx+0x40]", 0, {{false, 0x840, 0x04030201, 4}, {false, 0x844, 0x08070605, 4}}},
    };
    for (const Case& c : cases) {
        const X86FormCase* form = testing_support::x86_find_form(c.text);
        ASSERT_NE(form, nullptr) << c.text;
        for (int i = 0; i < 8; ++i) device.mem[0x840 + i] = static_cast<uint8_t>(i + 1);
        device.log.clear();
        X86Regs regs{};
        regs.rflags = 0x202;
        regs.gpr[platform::kX86Rax] = c.reg_value;
        regs.gpr[platform::kX86Rbx] = reinterpret_cast<uint64_t>(g_closed) + kBaseOffset;
        testing_support::x86_form_run(&regs, form->code);
        EXPECT_EQ(device.log, c.want) << c.text;
        if (std::string(c.text).starts_with("mov rdx")) {
            EXPECT_EQ(regs.gpr[platform::kX86Rdx], 0x0807060504030201ull);
        }
    }
    g_device = nullptr;
}

// CMPXCHG both ways, against the CPU: equal, memory takes the register;
// unequal, the accumulator takes memory (zero-extended at 4 bytes) and the
// device sees no store.
TEST_F(X86Emulator, CompareExchangeMatchesTheCpuAndAFailedCompareStoresNothing) {
    static uint8_t native_mem alignas(64)[kDeviceBytes];
    FakeDevice device;
    g_device = &device;
    struct Case {
        const char* text;
        uint64_t at;  // the operand's offset from the base
        unsigned size;
    };
    const Case cases[] = {{"lock cmpxchg dword ptr [rbx+0x18], edx", 0x18, 4},
                          {"lock cmpxchg word ptr [rbx+0x14], si", 0x14, 2},
                          {"cmpxchg byte ptr [rbx+0x10], dil", 0x10, 1}};
    for (const Case& c : cases) {
        const X86FormCase* f = testing_support::x86_find_form(c.text);
        ASSERT_NE(f, nullptr) << c.text;
        for (bool equal : {true, false}) {
            SCOPED_TRACE(std::string(c.text) + (equal ? ", equal" : ", unequal"));
            X86Regs start{};
            start.rflags = 0x202;
            start.gpr[platform::kX86Rax] = 0xFFFFFFFF87654321ull;
            start.gpr[platform::kX86Rdx] = 0x1111111155555555ull;
            start.gpr[platform::kX86Rsi] = 0x2222222266666666ull;
            start.gpr[platform::kX86Rdi] = 0x3333333377777777ull;
            std::memset(native_mem, 0xEE, kDeviceBytes);
            const uint64_t m = equal ? start.gpr[platform::kX86Rax] : 0x0F0F0F0F0F0F0F0Full;
            std::memcpy(native_mem + kBaseOffset + c.at, &m, c.size);
            std::memcpy(device.mem, native_mem, kDeviceBytes);

            X86Regs cpu = start;
            cpu.gpr[platform::kX86Rbx] = reinterpret_cast<uint64_t>(native_mem) + kBaseOffset;
            testing_support::x86_form_run(&cpu, f->code);
            X86Regs emu = start;
            emu.gpr[platform::kX86Rbx] = reinterpret_cast<uint64_t>(g_closed) + kBaseOffset;
            device.log.clear();
            testing_support::x86_form_run(&emu, f->code);

            for (int r : {platform::kX86Rax, platform::kX86Rdx, platform::kX86Rsi, platform::kX86Rdi})
                EXPECT_EQ(emu.gpr[r], cpu.gpr[r]) << "register " << r;
            EXPECT_EQ(emu.rflags & platform::kX86StatusFlags, cpu.rflags & platform::kX86StatusFlags);
            EXPECT_EQ(std::memcmp(device.mem, native_mem, kDeviceBytes), 0);
            EXPECT_EQ((cpu.rflags & platform::kX86FlagZero) != 0, equal);
            size_t writes = 0;
            for (const Access& a : device.log) writes += a.write;
            EXPECT_EQ(writes, equal ? 1u : 0u);
        }
    }
    g_device = nullptr;
}

// A locked form is performed only by a device that accepts locked forms.
TEST(X86Decode, ALockedFormNeedsTheLockRowAndItsOwn) {
    const X86FormCase* lock_or = testing_support::x86_find_form("lock or dword ptr [rbx+0x18], eax");
    ASSERT_NE(lock_or, nullptr);
    FakeDevice device;
    X86Regs regs{};
    const X86FormSet plain{X86Form::OrStore};
    EXPECT_EQ(platform::x86_emulate(lock_or->code, 15, plain, regs, 0x18, device), X86Status::Refused);
    EXPECT_EQ(platform::x86_emulate(lock_or->code, 15, X86FormSet{X86Form::LockRmw}, regs, 0x18, device),
              X86Status::Refused);
    EXPECT_TRUE(device.log.empty());
    EXPECT_EQ(platform::x86_emulate(lock_or->code, 15, plain.with(X86Form::LockRmw), regs, 0x18, device),
              X86Status::Ok);
    EXPECT_EQ(regs.rip, 4u);
}

TEST(X86Decode, AFormOutsideTheDevicesSetIsRefusedUntouched) {
    const X86FormCase* test_imm = testing_support::x86_find_form("test dword ptr [rbx+0x18], 0x80000000");
    ASSERT_NE(test_imm, nullptr);
    FakeDevice device;
    X86Regs regs{};
    regs.rip = 0x1000;
    regs.rflags = 0x202;
    const X86FormSet moves{X86Form::MovLoad, X86Form::MovStore};
    EXPECT_EQ(platform::x86_emulate(test_imm->code, 15, moves, regs, 0x18, device), X86Status::Refused);
    EXPECT_TRUE(device.log.empty());
    EXPECT_EQ(regs.rip, 0x1000u);
    EXPECT_EQ(platform::x86_emulate(test_imm->code, 15, moves.with(X86Form::TestImm), regs, 0x18, device),
              X86Status::Ok);
    EXPECT_EQ(device.log.size(), 1u);
    EXPECT_EQ(regs.rip, 0x1000u + 7);
}

TEST(X86Decode, TheFormLogReportsEachFormOnce) {
    platform::X86FormLog log;
    const std::vector<std::vector<uint8_t>> first_seen = {
        {0x11, 0x43, 0x18},              // adc [rbx+0x18], eax
        {0x83, 0x53, 0x18, 0x01},        // adc [rbx+0x18], 1 (group 1, /2)
        {0x83, 0x5B, 0x18, 0x01},        // sbb: same opcode, other reg field
        {0x48, 0x03, 0x43, 0x40},        // add rax, [rbx+0x40]
        {0xF3, 0x0F, 0x10, 0x43, 0x18},  // movss xmm0, [rbx+0x18]
        {0x66, 0x0F, 0x7E, 0x4B, 0x18},  // movd [rbx+0x18], xmm1
    };
    for (const auto& b : first_seen) EXPECT_TRUE(log.first(b.data(), b.size())) << hex(b);
    const std::vector<std::vector<uint8_t>> again = {
        {0x11, 0x83, 0x00, 0x01, 0x00, 0x00},  // adc [rbx+0x100], eax: another displacement
        {0x83, 0x50, 0x10, 0x07},              // adc [rax+0x10], 7
        {0x4C, 0x03, 0x43, 0x40},              // add r8, [rbx+0x40]: REX.W again
    };
    for (const auto& b : again) EXPECT_FALSE(log.first(b.data(), b.size())) << hex(b);
    EXPECT_EQ(log.count(), first_seen.size());
}

}  // namespace
