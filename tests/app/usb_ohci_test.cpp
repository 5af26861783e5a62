// The emulated USB host controllers: register semantics, the trapped register
// pages against the real CPU on memory, the schedule played over descriptors
// the test builds in guest memory, the pads' descriptors and requests, pad
// arrival and rumble.
#include "app/usb_ohci.h"

#include <gtest/gtest.h>
#include <ucontext.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/input_report.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "platform/env.h"
#include "platform/signals.h"
#include "support/irq_recorder.h"
#include "support/memory_layout_fixture.h"
#include "support/scoped_env.h"
#include "support/x86_forms.h"
#include "support/xbe_builder.h"

#if __has_attribute(noipa)
#define ACCESSOR __attribute__((noipa))
#else
#define ACCESSOR __attribute__((noinline))
#endif
// Translated code's register accesses: the typed guest accessors.
extern "C" {
ACCESSOR uint32_t usb_acc_ld8(uint32_t a) { return guest::ld8(a); }
ACCESSOR uint32_t usb_acc_ld16(uint32_t a) { return guest::ld16(a); }
ACCESSOR uint32_t usb_acc_ld32(uint32_t a) { return guest::ld32(a); }
ACCESSOR void usb_acc_st8(uint32_t a, uint8_t v) { guest::st8(a, v); }
ACCESSOR void usb_acc_st32(uint32_t a, uint32_t v) { guest::st32(a, v); }
ACCESSOR void usb_acc_or32(uint32_t a, uint32_t v) { guest::st32(a, guest::ld32(a) | v); }
ACCESSOR void usb_acc_and32_imm(uint32_t a) { guest::st32(a, guest::ld32(a) & ~0x10u); }
ACCESSOR bool usb_acc_test32(uint32_t a) { return (guest::ld32(a) & 0x100) != 0; }
ACCESSOR bool usb_acc_sign32(uint32_t a) { return static_cast<int32_t>(guest::ld32(a)) < 0; }
ACCESSOR uint32_t usb_acc_ld32_const() { return guest::ld32(0xFED00048); }
ACCESSOR void usb_acc_st32_const(uint32_t v) { guest::st32(0xFED00010, v); }
}

namespace {

using testing_support::XbeBuilder;

constexpr uint32_t kHc0 = 0xFED00000;
constexpr uint32_t kHcca = 0x00300000;  // 256-byte aligned
constexpr uint32_t kDescriptors = 0x00310000;
constexpr uint32_t kBuffers = 0x00320000;

// The trap as start-up wires it: a fault in guest memory goes to the model.
platform::TrapResult usb_test_trap(platform::TrapInfo& info) {
    if (info.kind != platform::TrapKind::AccessViolation) return platform::TrapResult::Pass;
    const auto base = reinterpret_cast<uintptr_t>(guest::guest_memory_base());
    if (info.fault_address < base || info.fault_address - base >= 0x100000000ull) return platform::TrapResult::Pass;
    return usb_trap_access(info.context, info.fault_address, static_cast<uint32_t>(info.fault_address - base),
                           info.is_write)
               ? platform::TrapResult::Continue
               : platform::TrapResult::Pass;
}

struct Rumble {
    uint32_t pad;
    uint16_t left, right;
};
std::vector<Rumble> g_rumbles;
uint32_t record_rumble(uint32_t pad, const uint16_t speeds[2]) {
    g_rumbles.push_back({pad, speeds[0], speeds[1]});
    return 0;
}

PadState g_pad;
uint32_t fake_pad(uint32_t pad, PadState* out) {
    if (pad != 0) return kPadNotConnected;
    *out = g_pad;
    return 0;
}
uint64_t g_now = 1000;
uint64_t fake_now() { return g_now; }

int32_t g_isr_calls = 0;
int32_t fake_isr(uint32_t) {
    ++g_isr_calls;
    return 1;
}

class UsbTest : public testing_support::MemoryLayoutFixture {
protected:
    void SetUp() override {
        MemoryLayoutFixture::SetUp();
        XbeBuilder b;
        b.add_section(".text", 0x11000, 0x1000, std::vector<uint8_t>(0x1000, 0xCC), XbeBuilder::kExecutable);
        ASSERT_EQ(init_layout(b.build()), 1);
        ASSERT_NE(xbox_Layout().mcpx, nullptr);
        usb_reset_for_tests();
        usb_reset_hooks();
        usb_hooks().raise_irq = testing_support::IrqRecorder::any_line;
        usb_hooks().pad_set_rumble = record_rumble;
        usb_hooks().call_isr = fake_isr;
        input_report_reset_for_tests();
        input_report_hooks().pad_read = fake_pad;
        input_report_hooks().now_ms = fake_now;
        g_rumbles.clear();
        g_pad = PadState{};
        g_isr_calls = 0;
        usb_model_init();
    }
    void TearDown() override {
        usb_reset_for_tests();
        usb_reset_hooks();
        input_report_reset_hooks();
        input_report_reset_for_tests();
        platform::env_reset_cache();
        MemoryLayoutFixture::TearDown();
    }

    static uint32_t rd(uint32_t a) {
        uint32_t v;
        std::memcpy(&v, guest::host_ptr(a), 4);
        return v;
    }
    static void wr(uint32_t a, uint32_t v) { std::memcpy(guest::host_ptr(a), &v, 4); }
    static uint32_t reg(uint32_t offset) { return usb_register_read(0, offset, 4); }
    static void set(uint32_t offset, uint32_t value) { usb_register_write(0, offset, value, 4); }

    // Runs the controller as the library leaves it after start-up: HCCA set,
    // operational, interrupts on, the pad attached and its port reset.
    void make_operational(uint32_t lists) {
        set(kHcHCCA, kHcca);
        set(kHcControl, kOhciStateOperational | lists);
        set(kHcInterruptEnable, kOhciMasterInterruptEnable | kOhciRootHubStatusChange | kOhciWritebackDoneHead);
        ASSERT_TRUE(usb_service_poll());
        ASSERT_EQ(usb_attached_pads(), 1);
        set(kHcRhPortStatus1, 0x10);  // SetPortReset
        acknowledge();
    }
    void acknowledge() { set(kHcInterruptStatus, reg(kHcInterruptStatus)); }

    // A TD at td: direction/PID dp, buffer at cbp of len bytes (0: none).
    static void make_td(uint32_t td, uint32_t dp, uint32_t cbp, uint32_t len, uint32_t next) {
        wr(td, (dp << 19) | (0xFu << 28));  // condition "not accessed"
        wr(td + 4, len ? cbp : 0);
        wr(td + 8, next);
        wr(td + 12, len ? cbp + len - 1 : 0);
    }
    static void make_ed(uint32_t ed, uint32_t address, uint32_t endpoint, uint32_t head, uint32_t tail, uint32_t next = 0) {
        wr(ed, address | (endpoint << 7) | (8u << 16));
        wr(ed + 4, tail);
        wr(ed + 8, head);
        wr(ed + 12, next);
    }

    // One control transfer on the control list: SETUP, IN data of in_length
    // in packets of 8 bytes (or an OUT of out), the status stage. Returns the
    // IN bytes; *stalled when a TD came back with condition 4.
    std::vector<uint8_t> control(const UsbSetup& s, uint32_t address, uint32_t in_length, bool* stalled = nullptr,
                                 const std::vector<uint8_t>& out = {}) {
        const uint32_t ed = kDescriptors, setup_buf = kBuffers, data = kBuffers + 0x100;
        const uint8_t raw[8] = {s.request_type, s.request, uint8_t(s.value), uint8_t(s.value >> 8),
                                uint8_t(s.index), uint8_t(s.index >> 8), uint8_t(s.length), uint8_t(s.length >> 8)};
        std::memcpy(guest::host_ptr(setup_buf), raw, 8);
        std::memset(guest::host_ptr(data), 0xEE, 0x100);
        std::vector<uint32_t> tds;
        uint32_t td = kDescriptors + 0x40;
        auto add = [&](uint32_t dp, uint32_t cbp, uint32_t len) {
            tds.push_back(td);
            make_td(td, dp, cbp, len, td + 0x10);
            td += 0x10;
        };
        add(0, setup_buf, 8);
        for (uint32_t sent = 0; sent < in_length; sent += 8) add(2, data + sent, std::min(8u, in_length - sent));
        if (!out.empty()) {
            std::memcpy(guest::host_ptr(data), out.data(), out.size());
            add(1, data, uint32_t(out.size()));
        }
        add(in_length ? 1 : 2, 0, 0);  // status stage, the other direction
        make_ed(ed, address, 0, tds.front(), td);
        set(kHcControlHeadED, ed);
        set(kHcCommandStatus, 0x02);  // ControlListFilled
        EXPECT_TRUE(usb_service_poll());
        if (stalled) *stalled = false;
        for (uint32_t t : tds)
            if (stalled && (rd(t) >> 28) == 4) *stalled = true;
        acknowledge();
        std::vector<uint8_t> bytes(guest::host_ptr(data), guest::host_ptr(data) + in_length);
        return bytes;
    }

    void enumerate() {
        control({0x00, 5, 1, 0, 0}, 0, 0);  // SET_ADDRESS 1
        control({0x00, 9, 1, 0, 0}, 1, 0);  // SET_CONFIGURATION 1
        ASSERT_EQ(usb_pad_info(0).address, 1);
        ASSERT_EQ(usb_pad_info(0).configuration, 1);
    }

    testing_support::IrqRecorder irqs_;
};

TEST_F(UsbTest, RegistersStartWithTheControllersValues) {
    const struct {
        uint32_t offset, value;
    } kCases[] = {
        {kHcRevision, 0x10},         {kHcControl, 0},          {kHcFmInterval, 0x27782EDF},
        {kHcPeriodicStart, 0x3E67},  {kHcLSThreshold, 0x628},  {kHcRhDescriptorA, 0x202},
        {kHcRhPortStatus1, 0x100},   {kHcRhPortStatus1 + 4, 0x100}, {kHcRhPortStatus1 + 8, 0},
        {kHcRhPortStatus1 + 12, 0},  {0x64, 0},                {0xFFC, 0},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(usb_register_read(0, c.offset, 4), c.value) << std::hex << c.offset;
        EXPECT_EQ(usb_register_read(1, c.offset, 4), c.value) << std::hex << c.offset;
    }
    // Narrow reads take the addressed lanes.
    EXPECT_EQ(usb_register_read(0, kHcFmInterval + 1, 1), 0x2Eu);
    EXPECT_EQ(usb_register_read(0, kHcFmInterval + 2, 2), 0x2778u);
}

TEST_F(UsbTest, FrameCountersMoveWithTheReadsOfTheController) {
    // The n-th read of a controller (every offset counts) sees frame n / 8
    // and remaining time n * 977 mod 0x4000.
    uint32_t n = 0;
    std::vector<uint32_t> frames;
    for (int i = 0; i < 24; ++i) {
        const uint32_t frame = usb_register_read(0, kHcFmNumber, 4);
        ++n;
        EXPECT_EQ(frame, n / 8);
        frames.push_back(frame);
        const uint32_t remaining = usb_register_read(0, kHcFmRemaining, 4);
        ++n;
        EXPECT_EQ(remaining, (n * 977) & 0x3FFF);
        usb_register_read(0, kHcControl, 4);
        ++n;
    }
    EXPECT_EQ(frames.back(), (3u * 24 - 2) / 8);
    // The other controller counts its own reads.
    EXPECT_EQ(usb_register_read(1, kHcFmNumber, 4), 0u);
}

TEST_F(UsbTest, WritesFollowEachRegistersRule) {
    struct Case {
        const char* what;
        uint32_t offset, before, value;
        unsigned size;
        uint32_t after;
    };
    const Case kCases[] = {
        {"revision is read-only", kHcRevision, 0x10, 0xFFFFFFFF, 4, 0x10},
        {"stored", kHcControlHeadED, 0x11223344, 0xAABBCCDD, 4, 0xAABBCCDD},
        {"byte lane", kHcControlHeadED + 1, 0x11223344, 0xAA, 1, 0x1122AA44},
        {"half lane", kHcBulkHeadED + 2, 0x11223344, 0xBEEF, 2, 0xBEEF3344},
        {"command bits stay set", kHcCommandStatus, 0x4, 0x2, 4, 0x6},
        {"enable sets bits", kHcInterruptEnable, 0x40, 0x2, 4, 0x42},
        {"port count kept", kHcRhDescriptorA, 0x202, 0x1234FF07, 4, 0x1234FF02},
        {"port count kept, byte", kHcRhDescriptorA, 0x202, 0x07, 1, 0x202},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        usb_model_init();
        if (c.offset != kHcRevision && c.offset != kHcRhDescriptorA) set(c.offset & ~3u, c.before);
        usb_register_write(0, c.offset, c.value, c.size);
        EXPECT_EQ(reg(c.offset & ~3u), c.after);
    }
    // HcInterruptDisable is no register of its own: it clears enable bits.
    set(kHcInterruptEnable, 0x80000042);
    set(kHcInterruptDisable, 0x40);
    EXPECT_EQ(reg(kHcInterruptEnable), 0x80000002u);
}

TEST_F(UsbTest, PortWritesAndTheRootHubStatus) {
    // No device: enable and reset find nothing connected.
    set(kHcRhPortStatus1, 0x2);
    EXPECT_EQ(reg(kHcRhPortStatus1), 0x100u);
    set(kHcRhPortStatus1, 0x10);
    EXPECT_EQ(reg(kHcRhPortStatus1), 0x100100u);
    EXPECT_EQ(reg(kHcInterruptStatus), kOhciRootHubStatusChange);
    set(kHcRhPortStatus1, 0x100000);  // write-1-to-clear change bit
    EXPECT_EQ(reg(kHcRhPortStatus1), 0x100u);
    set(kHcRhPortStatus1, 0x200);  // ClearPortPower
    EXPECT_EQ(reg(kHcRhPortStatus1), 0u);
    set(kHcRhPortStatus1, 0x100);
    // A device arrives on port 1 once the guest is operational and listens.
    set(kHcInterruptStatus, kOhciRootHubStatusChange);
    set(kHcControl, kOhciStateOperational);
    set(kHcInterruptEnable, kOhciMasterInterruptEnable | kOhciRootHubStatusChange);
    ASSERT_TRUE(usb_service_poll());
    EXPECT_EQ(reg(kHcRhPortStatus1), 0x10101u);
    set(kHcRhPortStatus1, 0x10000);
    set(kHcRhPortStatus1, 0x10);  // reset completes at once and enables
    EXPECT_EQ(reg(kHcRhPortStatus1), 0x100103u);
    set(kHcRhPortStatus1, 0x3);  // clear and set together: stays enabled
    EXPECT_EQ(reg(kHcRhPortStatus1) & 0x2, 0x2u);
    set(kHcRhPortStatus1, 0x1);
    EXPECT_EQ(reg(kHcRhPortStatus1) & 0x2, 0u);
}

TEST_F(UsbTest, TheInterruptLineFollowsEnableAndStatus) {
    set(kHcRhPortStatus1, 0x10);  // RootHubStatusChange, no line update
    EXPECT_EQ(irqs_.calls(1), 0u);
    set(kHcInterruptEnable, kOhciRootHubStatusChange);
    EXPECT_EQ(irqs_.level(1), 0);  // master enable still off
    set(kHcInterruptEnable, kOhciMasterInterruptEnable);
    EXPECT_EQ(irqs_.level(1), 1);
    set(kHcInterruptStatus, kOhciRootHubStatusChange);
    EXPECT_EQ(irqs_.level(1), 0);
    EXPECT_EQ(irqs_.calls(9), 0u);  // the other controller's line
    usb_register_write(1, kHcInterruptEnable, kOhciMasterInterruptEnable, 4);
    EXPECT_EQ(irqs_.level(9), 0);
    EXPECT_EQ(irqs_.calls(9), 1u);
}

TEST_F(UsbTest, AControllerResetClearsStatusAndEnableButKeepsThePads) {
    make_operational(kOhciControlListEnable);
    enumerate();
    set(kHcCommandStatus, 0x1);
    EXPECT_EQ(reg(kHcCommandStatus) & 1, 0u);
    EXPECT_EQ(reg(kHcControl) & kOhciStateMask, 0u);
    EXPECT_EQ(reg(kHcInterruptStatus), 0u);
    EXPECT_EQ(reg(kHcInterruptEnable), 0u);
    EXPECT_EQ(usb_pad_info(0).address, 1);
    EXPECT_EQ(usb_attached_pads(), 1);
}

// --- The trapped register pages ---

class UsbTrapTest : public UsbTest {
protected:
    void SetUp() override {
        UsbTest::SetUp();
        ASSERT_TRUE(platform::trap_install());
        handler_ = platform::trap_add_handler(usb_test_trap, platform::kTrapOrderDevice);
        ASSERT_GT(handler_, 0);
        ASSERT_TRUE(usb_trap_pages(true));
    }
    void TearDown() override {
        usb_trap_pages(false);
        platform::trap_remove_handler(handler_);
        UsbTest::TearDown();
    }
    int handler_ = 0;
};

// The displacement of a form's memory operand from its base register, with
// the index registers of the form template (rsi 2, r9 1).
int64_t operand_offset(const uint8_t* code) {
    size_t i = 0;
    uint8_t rex = 0;
    for (;; ++i) {
        if (code[i] == 0x66 || code[i] == 0xF2 || code[i] == 0xF3) continue;
        if ((code[i] & 0xF0) == 0x40) {
            rex = code[i];
            continue;
        }
        break;
    }
    i += code[i] == 0x0F ? 2 : 1;
    const uint8_t modrm = code[i++];
    const unsigned mod = modrm >> 6, rm = modrm & 7;
    int64_t offset = 0;
    if (rm == 4) {
        const uint8_t sib = code[i++];
        const unsigned index = ((sib >> 3) & 7) | ((rex & 2) ? 8 : 0);
        const int64_t value = index == platform::kX86Rsi ? 2 : index == platform::kX86R9 ? 1 : 0;
        if (index != 4) offset += value << (sib >> 6);
    }
    if (mod == 1) offset += static_cast<int8_t>(code[i]);
    if (mod == 2) {
        int32_t d;
        std::memcpy(&d, code + i, 4);
        offset += d;
    }
    return offset;
}

// Every accepted form, run by the CPU on memory and through the trap on the
// stored registers HcHCCA..HcFmInterval (0x18..0x37): registers, flags and the
// bytes written must agree. The operand lands at 0x20 plus its own alignment.
TEST_F(UsbTrapTest, EveryAcceptedFormOnARegisterPageEqualsTheCpuOnMemory) {
    constexpr uint32_t kFirst = kHcHCCA, kBytes = 0x20, kTarget = 0x20;
    uint64_t seed_state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        seed_state = seed_state * 6364136223846793005ull + 1442695040888963407ull;
        return seed_state ^ (seed_state >> 29);
    };
    alignas(8) static uint8_t mem[0x60];
    int forms = 0;
    for (const testing_support::X86FormCase& f : testing_support::x86_accepted_forms()) {
        platform::X86Decoded d;
        ASSERT_EQ(platform::x86_decode(f.code, 15, &d), platform::X86Status::Ok) << f.text;
        ASSERT_TRUE(kUsbTrapForms.has(d.form)) << f.text;
        const int64_t offset = operand_offset(f.code);
        const uint64_t at = kTarget + (uint64_t(offset) & 3);
        ++forms;
        for (int seed = 0; seed < 3; ++seed) {
            SCOPED_TRACE(std::string(f.text) + ", seed " + std::to_string(seed));
            for (uint8_t& b : mem) b = static_cast<uint8_t>(seed == 1 ? 0xFF : seed == 2 ? (next() & 0x81) : next());
            for (uint32_t w = 0; w < kBytes; w += 4) {
                uint32_t v;
                std::memcpy(&v, mem + kFirst + w, 4);
                set(kFirst + w, v);
            }
            platform::X86Regs start{};
            for (uint64_t& r : start.gpr) r = seed == 1 ? ~uint64_t(0) : next();
            start.gpr[platform::kX86Rsi] = 2;
            start.gpr[platform::kX86R9] = 1;
            start.rflags = 0x202 | (seed == 2 ? platform::kX86StatusFlags : 0);

            platform::X86Regs cpu = start;
            cpu.gpr[f.base] = reinterpret_cast<uint64_t>(mem) + at - offset;
            testing_support::x86_form_run(&cpu, f.code);
            platform::X86Regs emu = start;
            emu.gpr[f.base] = reinterpret_cast<uint64_t>(guest::host_ptr(kHc0)) + at - offset;
            testing_support::x86_form_run(&emu, f.code);

            for (int r = 0; r < 16; ++r) {
                if (r == platform::kX86Rsp || r == f.base) continue;
                EXPECT_EQ(emu.gpr[r], cpu.gpr[r]) << "register " << r;
            }
            uint64_t flags = platform::kX86StatusFlags;
            if (d.form == platform::X86Form::BitTestImm) flags = platform::kX86FlagCarry;
            if (d.alu == platform::X86Alu::Or || d.alu == platform::X86Alu::And || d.alu == platform::X86Alu::Xor ||
                d.alu == platform::X86Alu::Test)
                flags &= ~platform::kX86FlagAdjust;
            EXPECT_EQ(emu.rflags & flags, cpu.rflags & flags);
            for (uint32_t w = 0; w < kBytes; w += 4) {
                uint32_t want;
                std::memcpy(&want, mem + kFirst + w, 4);
                EXPECT_EQ(reg(kFirst + w), want) << "register +0x" << std::hex << kFirst + w;
            }
        }
    }
    EXPECT_GT(forms, 50);
    EXPECT_EQ(usb_undecoded_count(0), 0u);
}

// The accessors translated code uses reach the register semantics, including
// the forms the compiler picks for a constant register address.
TEST_F(UsbTrapTest, TranslatedCodesAccessorsReachTheRegisterSemantics) {
    EXPECT_EQ(usb_acc_ld32(kHc0 + kHcRevision), 0x10u);
    EXPECT_EQ(usb_acc_ld8(kHc0 + kHcRhDescriptorA), 0x02u);
    EXPECT_EQ(usb_acc_ld16(kHc0 + kHcFmInterval + 2), 0x2778u);
    EXPECT_EQ(usb_acc_ld32_const(), 0x202u);
    usb_acc_st32(kHc0 + kHcControlHeadED, 0x00310000);
    EXPECT_EQ(reg(kHcControlHeadED), 0x00310000u);
    usb_acc_st8(kHc0 + kHcControlHeadED + 3, 0x80);
    EXPECT_EQ(reg(kHcControlHeadED), 0x80310000u);
    usb_acc_st32_const(kOhciMasterInterruptEnable | 0x10);  // HcInterruptEnable
    usb_acc_and32_imm(kHc0 + kHcInterruptEnable);            // a store of the cleared value sets nothing new
    EXPECT_EQ(reg(kHcInterruptEnable), kOhciMasterInterruptEnable | 0x10);
    usb_acc_or32(kHc0 + kHcInterruptDisable, 0x10);
    EXPECT_EQ(reg(kHcInterruptEnable), kOhciMasterInterruptEnable);
    EXPECT_TRUE(usb_acc_sign32(kHc0 + kHcInterruptEnable));
    EXPECT_TRUE(usb_acc_test32(kHc0 + kHcRhPortStatus1));
    // HcFmNumber moves as the reads go on.
    const uint32_t first = usb_acc_ld32(kHc0 + kHcFmNumber);
    for (int i = 0; i < 16; ++i) usb_acc_ld32(kHc0 + kHcRevision);
    EXPECT_EQ(usb_acc_ld32(kHc0 + kHcFmNumber), first + 2);
}

// A form the decoder refuses is not emulated: the fault stays a fault, and
// each form is logged once.
TEST_F(UsbTrapTest, ARefusedFormIsLoggedOnceAndNotHandled) {
    ASSERT_FALSE(testing_support::x86_refused_forms().empty());
    const testing_support::X86FormCase& f = testing_support::x86_refused_forms().front();
    ucontext_t uc{};
    uc.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(reinterpret_cast<uintptr_t>(f.code));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(usb_trap_access(&uc, 0, kHc0 + 0x10, false));
    EXPECT_FALSE(usb_trap_access(&uc, 0, kHc0 + 0x10, false));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(usb_undecoded_count(0), 2u);
    const std::string line = "[OHCI0] undecoded access at +0x010:";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    // Outside the register pages the model does not answer.
    EXPECT_FALSE(usb_trap_access(&uc, 0, kHc0 + 0x10000, false));
    EXPECT_FALSE(usb_is_aperture_address(0xFED01000));
    EXPECT_TRUE(usb_is_aperture_address(0xFED08FFC));
}

TEST_F(UsbTest, DirectRegisterCallsServeOnlyTheRegisterPages) {
    uint32_t v = 0;
    ASSERT_TRUE(usb_mmio_read(0xFED08000, &v));
    EXPECT_EQ(v, 0x10u);
    ASSERT_TRUE(usb_mmio_write(0xFED08020, 0x1234));
    EXPECT_EQ(usb_register_read(1, kHcControlHeadED, 4), 0x1234u);
    EXPECT_EQ(reg(kHcControlHeadED), 0u);
    EXPECT_FALSE(usb_mmio_read(0xFED04000, &v));
    EXPECT_FALSE(usb_mmio_write(0xFED09000, 1));
    usb_reset_for_tests();  // disabled: nothing is served
    EXPECT_FALSE(usb_mmio_read(0xFED00000, &v));
}

// --- Descriptors and requests ---

TEST_F(UsbTest, ControlRequestsAnswerTheControllersTables) {
    const std::vector<uint8_t> dev(kXboxPadDeviceDescriptor, kXboxPadDeviceDescriptor + 18);
    const std::vector<uint8_t> cfg(kXboxPadConfigDescriptor, kXboxPadConfigDescriptor + 32);
    const std::vector<uint8_t> xid(kXboxPadXidDescriptor, kXboxPadXidDescriptor + 16);
    struct Case {
        UsbSetup setup;
        size_t capacity;
        int result;
        std::vector<uint8_t> bytes;
    };
    const Case kCases[] = {
        {{0x80, 6, 0x0100, 0, 18}, 64, 18, dev},
        {{0x80, 6, 0x0100, 0, 8}, 64, 8, {dev.begin(), dev.begin() + 8}},
        {{0x80, 6, 0x0200, 0, 255}, 64, 32, cfg},
        {{0x80, 6, 0x0200, 0, 9}, 64, 9, {cfg.begin(), cfg.begin() + 9}},
        {{0x80, 6, 0x0300, 0, 255}, 64, -1, {}},  // strings: none
        {{0xC1, 6, 0x4200, 0, 16}, 64, 16, xid},
        {{0xC1, 1, 0x0100, 0, 20}, 64, 20, {0x00, 0x14, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {{0xC1, 1, 0x0200, 0, 6}, 64, 6, {0x00, 0x06, 0xFF, 0xFF, 0xFF, 0xFF}},
        {{0xC1, 2, 0x0100, 0, 6}, 64, -1, {}},
        {{0x41, 3, 0, 0, 0}, 64, 0, {}},
        {{0x80, 0, 0, 0, 2}, 64, 2, {0, 0}},
        {{0x80, 0, 0, 0, 2}, 1, -1, {}},
        {{0x80, 8, 0, 0, 1}, 64, 1, {0}},
        {{0x80, 8, 0, 0, 1}, 0, -1, {}},
        {{0x00, 1, 0, 0, 0}, 64, 0, {}},
        {{0x00, 7, 0, 0, 0}, 64, -1, {}},
        {{0x21, 9, 0x0200, 0, 6}, 64, -1, {}},
        {{0x60, 1, 0, 0, 0}, 64, -1, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.setup.request_type) << " " << int(c.setup.request)
                                        << " " << c.setup.value);
        uint8_t out[64];
        std::memset(out, 0xEE, sizeof out);
        ASSERT_EQ(xbox_pad_control_request(0, c.setup, out, c.capacity), c.result);
        if (c.result > 0) {
            EXPECT_EQ(std::vector<uint8_t>(out, out + c.result), c.bytes);
        }
    }
    // The class GET_REPORT answers the current input report.
    g_pad.buttons = kPadStart;
    uint8_t out[64] = {};
    ASSERT_EQ(xbox_pad_control_request(0, {0xA1, 1, 0x0100, 0, 20}, out, sizeof out), 20);
    EXPECT_EQ(out[1], 0x14);
    EXPECT_EQ(out[2], kPadStart);
}

// A guest-built schedule: the library's enumeration over the control list,
// then the interrupt IN endpoint on the periodic list carries the report.
TEST_F(UsbTest, AGuestScheduleEnumeratesThePadAndReceivesItsReport) {
    make_operational(kOhciControlListEnable | kOhciPeriodicListEnable);
    bool stalled = true;
    // Device descriptor in packets of 8 at address 0.
    EXPECT_EQ(control({0x80, 6, 0x0100, 0, 18}, 0, 18, &stalled),
              std::vector<uint8_t>(kXboxPadDeviceDescriptor, kXboxPadDeviceDescriptor + 18));
    EXPECT_FALSE(stalled);
    enumerate();
    EXPECT_EQ(control({0x80, 6, 0x0200, 0, 32}, 1, 32, &stalled),
              std::vector<uint8_t>(kXboxPadConfigDescriptor, kXboxPadConfigDescriptor + 32));
    EXPECT_EQ(control({0xC1, 6, 0x4200, 0, 16}, 1, 16, &stalled),
              std::vector<uint8_t>(kXboxPadXidDescriptor, kXboxPadXidDescriptor + 16));
    EXPECT_FALSE(stalled);
    // The done queue of the last transfer lists its TDs newest first, each
    // retired with condition 0 and its buffer pointer consumed.
    EXPECT_EQ(reg(kHcDoneHead), 0u);  // acknowledged
    EXPECT_EQ(rd(kHcca + 0x84), 0u);

    // Periodic: one interrupt IN ED in slot 0 and slot 16 (served twice).
    const uint32_t ed = kDescriptors + 0x400, td1 = ed + 0x40, td2 = ed + 0x50, tail = ed + 0x60;
    const uint32_t buf1 = kBuffers + 0x800, buf2 = kBuffers + 0x840;
    make_td(td1, 2, buf1, 32, td2);
    make_td(td2, 2, buf2, 32, tail);
    make_ed(ed, 1, 1, td1, tail);
    for (uint32_t i = 0; i < 32; ++i) wr(kHcca + 4 * i, 0);
    wr(kHcca, ed);
    wr(kHcca + 64, ed);
    g_pad.buttons = kPadDpadUp | kPadStart;
    g_pad.analog[kPadA] = 200;
    g_pad.analog[kPadRightTrigger] = 17;
    g_pad.sticks[kPadLeftX] = -32768;
    g_pad.sticks[kPadRightY] = 0x1234;
    set(kHcControl, kOhciStateOperational | kOhciPeriodicListEnable);
    ASSERT_TRUE(usb_service_poll());
    const uint8_t want[20] = {0x00, 0x14, 0x11, 0x00, 200, 0, 0, 0, 0, 0, 0, 17,
                              0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x34, 0x12};
    EXPECT_EQ(std::memcmp(guest::host_ptr(buf1), want, 20), 0);
    EXPECT_EQ(std::memcmp(guest::host_ptr(buf2), want, 20), 0);
    // 20 of 32 bytes: CBP points past the data; the done queue is td2 then td1.
    EXPECT_EQ(rd(td1 + 4), buf1 + 20);
    EXPECT_EQ(rd(td1) >> 28, 0u);
    EXPECT_EQ(rd(kHcca + 0x84), td2);
    EXPECT_EQ(reg(kHcDoneHead), td2);
    EXPECT_EQ(rd(td2 + 8), td1);
    EXPECT_EQ(rd(ed + 8) & ~0xFu, tail);
    EXPECT_TRUE(reg(kHcInterruptStatus) & kOhciWritebackDoneHead);
    // Each of the seven polls so far moved the frame by 4 (one per ms) and
    // wrote it to the HCCA.
    EXPECT_EQ(rd(kHcca + 0x80), 7u * 4);
}

TEST_F(UsbTest, AStallHaltsTheEndpointAndItsLaterTransfersWait) {
    make_operational(kOhciControlListEnable);
    bool stalled = false;
    testing::internal::CaptureStderr();
    control({0x80, 6, 0x0303, 0, 16}, 0, 16, &stalled);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(stalled);
    EXPECT_NE(log.find("STALL: unhandled control request 80 06 value 0303"), std::string::npos) << log;
    const uint32_t head = rd(kDescriptors + 8);
    EXPECT_EQ(head & 1, 1u);  // halted
    // The status TD was not retired: it waits behind the halted head.
    const uint32_t waiting = head & ~0xFu;
    EXPECT_EQ(rd(waiting) >> 28, 0xFu);
    ASSERT_TRUE(usb_service_poll());
    EXPECT_EQ(rd(waiting) >> 28, 0xFu);
    // The guest clears Halted: the TD goes on.
    wr(kDescriptors + 8, waiting);
    ASSERT_TRUE(usb_service_poll());
    EXPECT_EQ(rd(waiting) >> 28, 0u);
}

TEST_F(UsbTest, TransfersWaitWhileTheGuestHasNotTakenTheLastDoneList) {
    make_operational(kOhciControlListEnable);
    const uint32_t ed = kDescriptors, td = kDescriptors + 0x40, tail = kDescriptors + 0x50;
    const uint8_t setup[8] = {0x00, 5, 1, 0, 0, 0, 0, 0};
    std::memcpy(guest::host_ptr(kBuffers), setup, 8);
    make_td(td, 0, kBuffers, 8, tail);
    make_ed(ed, 0, 0, td, tail);
    set(kHcControlHeadED, ed);
    ASSERT_TRUE(usb_service_poll());
    ASSERT_EQ(reg(kHcDoneHead), td);
    // A second TD while WDH is still set: nothing retires, nothing is lost.
    const uint32_t td2 = tail, tail2 = tail + 0x10;
    make_td(td2, 2, 0, 0, tail2);
    wr(ed + 4, tail2);
    ASSERT_TRUE(usb_service_poll());
    ASSERT_TRUE(usb_service_poll());
    EXPECT_EQ(rd(td2) >> 28, 0xFu);
    EXPECT_EQ(reg(kHcDoneHead), td);
    EXPECT_EQ(rd(kHcca + 0x84), td);
    acknowledge();
    EXPECT_EQ(rd(kHcca + 0x84), 0u);
    ASSERT_TRUE(usb_service_poll());
    EXPECT_EQ(rd(td2) >> 28, 0u);
    EXPECT_EQ(reg(kHcDoneHead), td2);
    EXPECT_EQ(usb_pad_info(0).address, 1);  // the SET_ADDRESS status stage ran
}

TEST_F(UsbTest, DescriptorsOutsideGuestMemoryAreNotTouched) {
    make_operational(kOhciControlListEnable | kOhciBulkListEnable);
    set(kHcControlHeadED, 0xFED00000);  // the register page itself
    set(kHcBulkHeadED, 0xF0000000);     // nothing mapped
    ASSERT_TRUE(usb_service_poll());
    EXPECT_EQ(reg(kHcDoneHead), 0u);
    // A TD whose buffer is unmapped: retired, nothing copied.
    const uint32_t ed = kDescriptors, td = ed + 0x40, tail = ed + 0x50;
    make_td(td, 0, 0xF0000000, 8, tail);
    make_ed(ed, 0, 0, td, tail);
    set(kHcControlHeadED, ed);
    set(kHcBulkHeadED, 0);
    ASSERT_TRUE(usb_service_poll());
    EXPECT_EQ(reg(kHcDoneHead), td);
    EXPECT_EQ(rd(td + 4), 0xF0000000u);  // nothing transferred
}

TEST_F(UsbTest, OutputReportsDriveTheRumble) {
    make_operational(kOhciControlListEnable | kOhciPeriodicListEnable);
    enumerate();
    struct Case {
        std::vector<uint8_t> report;
        bool sent;
    };
    const Case kCases[] = {
        {{0x00, 0x06, 0x34, 0x12, 0xFF, 0xFF}, true},
        {{0x00, 0x05, 0x34, 0x12, 0xFF, 0xFF}, false},  // length byte below 6
        {{0x00, 0x06, 0x34, 0x12, 0xFF}, false},        // transfer below 6
        {{0x00, 0x08, 0x00, 0x00, 0x01, 0x00, 0, 0}, true},
    };
    const uint32_t ed = kDescriptors + 0x400, td = ed + 0x40, tail = ed + 0x50;
    for (uint32_t i = 0; i < 32; ++i) wr(kHcca + 4 * i, 0);
    wr(kHcca, ed);
    for (const Case& c : kCases) {
        g_rumbles.clear();
        std::memcpy(guest::host_ptr(kBuffers), c.report.data(), c.report.size());
        make_td(td, 1, kBuffers, uint32_t(c.report.size()), tail);
        make_ed(ed, 1, 2, td, tail);
        ASSERT_TRUE(usb_service_poll());
        acknowledge();
        ASSERT_EQ(g_rumbles.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(g_rumbles[0].pad, 0u);
            EXPECT_EQ(g_rumbles[0].left, uint16_t(c.report[2] | c.report[3] << 8));
            EXPECT_EQ(g_rumbles[0].right, uint16_t(c.report[4] | c.report[5] << 8));
        }
    }
}

TEST_F(UsbTest, FurtherPadsArriveAfterTheOneBeforeIsConfigured) {
    testing_support::ScopedEnv env{{"RECOMP_USB_PADS", "3"}, {"RECOMP_USB_NDP", "2"}, {"RECOMP_USB_PORT", "1"}};
    platform::env_reset_cache();
    usb_model_init();
    EXPECT_EQ(reg(kHcRhDescriptorA) & 0xFF, 3u);  // raised to the pad count
    set(kHcControl, kOhciStateOperational);
    set(kHcInterruptEnable, kOhciMasterInterruptEnable | kOhciRootHubStatusChange);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(usb_service_poll());
    EXPECT_EQ(reg(kHcRhPortStatus1 + 4) & 1, 1u);  // port 2
    // Unconfigured: the second pad waits.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(usb_service_poll());
    EXPECT_EQ(usb_attached_pads(), 1);
    const UsbSetup configure{0x00, 9, 1, 0, 0};
    uint8_t out[8];
    xbox_pad_control_request(0, configure, out, sizeof out);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(usb_service_poll());
    EXPECT_EQ(usb_attached_pads(), 1);
    ASSERT_TRUE(usb_service_poll());  // the 51st
    EXPECT_EQ(usb_attached_pads(), 2);
    EXPECT_EQ(reg(kHcRhPortStatus1 + 8) & 1, 1u);  // port 3
    xbox_pad_control_request(1, configure, out, sizeof out);
    for (int i = 0; i < 51; ++i) ASSERT_TRUE(usb_service_poll());
    EXPECT_EQ(usb_attached_pads(), 3);
    EXPECT_EQ(reg(kHcRhPortStatus1) & 1, 1u);  // port 1
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("pad 2 arriving on port 3"), std::string::npos) << log;
    EXPECT_NE(log.find("pad 3 arriving on port 1"), std::string::npos) << log;
}

TEST_F(UsbTest, AnIdleControllerEndsTheThreadAfter1500Polls) {
    for (int i = 1; i < 1500; ++i) ASSERT_TRUE(usb_service_poll()) << i;
    EXPECT_FALSE(usb_service_poll());
}

}  // namespace

namespace {

TEST_F(UsbTest, StartServesThePagesOnlyWithTheSwitchSet) {
    usb_reset_for_tests();
    {
        testing_support::ScopedEnv env{{"RECOMP_USB", nullptr}};
        platform::env_reset_cache();
        usb_start();
        EXPECT_FALSE(usb_is_aperture_address(kHc0));
    }
    usb_reset_for_tests();
    testing_support::ScopedEnv env{{"RECOMP_USB", "1"}};
    platform::env_reset_cache();
    testing::internal::CaptureStderr();
    usb_start();
    usb_start();  // once only
    usb_reset_for_tests();  // waits for the service thread
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "OHCI: two controllers at 0xFED00000 and 0xFED08000, 2 ports each";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

TEST(UsbStart, WithoutGuestMemoryTheModelStaysDisabled) {
    testing_support::ScopedEnv env{{"RECOMP_USB", "1"}};
    platform::env_reset_cache();
    usb_reset_for_tests();
    testing::internal::CaptureStderr();
    usb_start();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("OHCI: guest memory not mapped yet; disabled"), std::string::npos) << log;
    EXPECT_FALSE(usb_is_aperture_address(kHc0));
    uint32_t v;
    EXPECT_FALSE(usb_mmio_read(kHc0, &v));
    usb_reset_for_tests();
    platform::env_reset_cache();
}

}  // namespace
