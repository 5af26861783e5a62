// The audio processor's register model: whole-cell registers, the time
// register, start detection, the interrupt status, address translation, and
// the start and failed start of the model. The virtual CPU is off here (the
// interrupt line under the virtual CPU is checked in apu_vcpu_test).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "apu_fixture.h"
#include "audio/apu_methods.h"
#include "audio/apu_state.h"
#include "kernel/virtual_memory.h"
#include "platform/sync.h"
#include "platform/time.h"

namespace {

using apu_test::ApuFixture;
using namespace audio;

// Before anything reads it.
const bool g_vcpu_off = [] { return ::setenv("RECOMP_VCPU", "0", 1) == 0; }();

class ApuState : public ApuFixture {};

TEST_F(ApuState, StartUpParksTheThreadAndLogsTheModel) {
    ASSERT_TRUE(g_vcpu_off);
    std::string log;
    MCPXAPUState* s = start(&log);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(apu_current(), s);
    EXPECT_EQ(s->halted, 1);
    EXPECT_EQ(s->parked, 1);
    EXPECT_EQ(s->ram, xbox_RamView());
    const std::string want = std::string("[APU] MCPX APU initialized (standalone)\n") +
                             "[APU]   RAM pointer: " + [] {
                                 char b[32];
                                 std::snprintf(b, sizeof b, "%p", static_cast<void*>(xbox_RamView()));
                                 return std::string(b);
                             }() + "\n[APU]   MMIO base: 0xFE800000 (512KB)\n[APU]   VP: 256 max voices, 32 samples/frame\n";
    EXPECT_EQ(log, want);

    ::testing::internal::CaptureStdout();
    apu_shutdown(s);
    state_ = nullptr;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[APU] Shutting down MCPX APU...\n[APU] Shutdown complete\n");
    EXPECT_EQ(apu_current(), nullptr);
}

TEST_F(ApuState, RegistersAreWholeCellsPerByteOffset) {
    MCPXAPUState* s = start();
    ASSERT_NE(s, nullptr);
    apu_reg_write(s, 0x1800, 0xDEADBEEF);
    apu_reg_write(s, 0x1801, 0x11);
    EXPECT_EQ(apu_reg_read(s, 0x1800), 0xDEADBEEFu);
    EXPECT_EQ(apu_reg_read(s, 0x1801), 0x11u);
    // Outside the register file and the method window: nothing held.
    apu_reg_write(s, 0x30000, 5);
    EXPECT_EQ(apu_reg_read(s, 0x30000), 0u);
    EXPECT_EQ(apu_reg_read(s, 0x7FFFC), 0u);
    // The method window reads 0x80 at 0x10 only.
    EXPECT_EQ(apu_reg_read(s, 0x20010), 0x80u);
    EXPECT_EQ(apu_reg_read(s, 0x20014), 0u);
    EXPECT_EQ(apu_reg_read(nullptr, 0x1800), 0u);
    apu_reg_write(nullptr, 0x1800, 1);  // no model: nothing
}

TEST_F(ApuState, TheTimeRegisterCountsTheMonotonicClockIn100ns) {
    MCPXAPUState* s = start();
    ASSERT_NE(s, nullptr);
    const uint64_t a0 = platform::monotonic_ns();
    const uint32_t r0 = apu_reg_read(s, kApuTime);
    const uint64_t a1 = platform::monotonic_ns();
    platform::sleep_ms(1);
    const uint64_t b0 = platform::monotonic_ns();
    const uint32_t r1 = apu_reg_read(s, kApuTime);
    const uint64_t b1 = platform::monotonic_ns();
    const uint32_t d = r1 - r0;  // wraps like the register
    EXPECT_GE(d, 10000u - 1);
    EXPECT_GE(uint64_t(d) + 1, (b0 - a1) / 100);
    EXPECT_LE(uint64_t(d), (b1 - a0) / 100 + 1);
}

TEST_F(ApuState, TheTitleStartsTheModelOnceWithItsFrontEndOutOfTheHaltMode) {
    MCPXAPUState* s = start();
    ASSERT_NE(s, nullptr);
    ::testing::internal::CaptureStdout();
    apu_reg_write(s, kApuFectl, 0x80);
    apu_reg_write(s, kApuSectl, 0x18);  // halt mode: still halted
    EXPECT_EQ(s->halted, 1);
    apu_reg_write(s, kApuFectl, 0x00);  // starts
    EXPECT_EQ(s->halted, 0);
    apu_reg_write(s, kApuFectl, 0x20);  // already running: no second line
    apu_reg_write(s, kApuSectl, 0x08);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[APU] started by the title (SECTL=00000018 FECTL=00000000)\n");
}

TEST_F(ApuState, StatusWriteOneToClearReassertsWhileAnEnabledBitStays) {
    MCPXAPUState* s = start();
    ASSERT_NE(s, nullptr);
    s->regs[kApuIntrStatus] = 0x60;  // voice and stream notifications
    apu_reg_write(s, kApuIntrEnable, 0x21);
    apu_update_interrupt(s);
    EXPECT_EQ(apu_reg_read(s, kApuIntrStatus), 0x61u);
    EXPECT_EQ(apu_interrupt_pending(), 1u);

    apu_reg_write(s, kApuIntrStatus, 0x01);  // clears bit 0; bit 5 is still enabled
    EXPECT_EQ(apu_reg_read(s, kApuIntrStatus), 0x61u);
    EXPECT_EQ(apu_interrupt_pending(), 1u);

    apu_reg_write(s, kApuIntrStatus, 0x20);  // bit 6 is not enabled: deasserted
    EXPECT_EQ(apu_reg_read(s, kApuIntrStatus), 0x40u);
    EXPECT_EQ(apu_interrupt_pending(), 0u);

    // A front end not free-running sets bit 4; enabled, it asserts.
    apu_reg_write(s, kApuIntrEnable, 0x11);
    apu_reg_write(s, kApuFectl, 0x20);
    apu_update_interrupt(s);
    EXPECT_EQ(apu_reg_read(s, kApuIntrStatus), 0x51u);
    EXPECT_EQ(apu_interrupt_pending(), 1u);
    // Master enable off: deasserted whatever the status.
    apu_reg_write(s, kApuIntrEnable, 0x10);
    apu_update_interrupt(s);
    EXPECT_EQ(apu_reg_read(s, kApuIntrStatus), 0x50u);
    EXPECT_EQ(apu_interrupt_pending(), 0u);
}

TEST_F(ApuState, FrontEndMemoryDataIsStoredAtTheTranslatedAddress) {
    MCPXAPUState* s = start();
    ASSERT_NE(s, nullptr);
    apu_reg_write(s, kApuFeMemAddress, 0x00300010);
    apu_reg_write(s, kApuFeMemData, 0xCAFEF00D);
    EXPECT_EQ(guest::ld32(0x300010), 0xCAFEF00Du);
    EXPECT_EQ(apu_reg_read(s, kApuFeMemData), 0xCAFEF00Du);
    // An address outside mapped guest memory: the cell only.
    apu_reg_write(s, kApuFeMemAddress, 0x00000100);
    apu_reg_write(s, kApuFeMemData, 7);
    EXPECT_EQ(apu_reg_read(s, kApuFeMemData), 7u);
}

TEST_F(ApuState, PhysicalAddressesMapToTheImageTheWindowOrTheLow64MB) {
    MCPXAPUState* s = start();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(xbox_Layout().image_lowest, apu_test::kImageStart);
    ASSERT_EQ(xbox_Layout().image_highest, apu_test::kImageEnd);
    xbox_ResetContiguousPages();
    xbox_MmGetPhysicalAddress(0x80200000);  // marks physical page 0x200000
    struct Case {
        uint32_t physical;
        uint32_t guest;
    } const cases[] = {
        {0x00011010, 0x00011010},  // inside the image
        {0xF0011FFC, 0x00011FFC},  // only the low 28 bits count
        {0x00012000, 0x00012000},  // the image's end: not committed, low 26 bits
        {0x00200040, 0x80200040},  // committed page: the contiguous window
        {0x04100000, 0x84100000},  // 64..128 MB count as committed
        {0x0C123456, 0x00123456},  // above 128 MB, not committed: wraps into 64 MB
        {0x00300000, 0x00300000},  // not committed below 64 MB
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.physical);
        EXPECT_EQ(apu_phys_to_guest(c.physical), c.guest);
        EXPECT_EQ(apu_phys_to_host(s, c.physical), xbox_RamView() + c.guest);
    }
    // Outside mapped memory (below 0x10000).
    EXPECT_EQ(apu_phys_to_host(s, 0x100), nullptr);
    uint32_t v = 1;
    EXPECT_FALSE(apu_phys_read32(s, 0x100, &v));
    EXPECT_EQ(v, 0u);
    EXPECT_FALSE(apu_phys_write32(s, 0x100, 5));
    xbox_ResetContiguousPages();
}

platform::Handle no_thread(uint32_t (*)(void*), void*) { return platform::kNullHandle; }
int g_paused_calls = 0;
bool g_paused_last = false;
void record_pause(bool on) {
    ++g_paused_calls;
    g_paused_last = on;
}

TEST_F(ApuState, AFailedStartReopensTheTrappedRegistersAsPlainMemory) {
    apu_seams().create_thread = no_thread;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(apu_boot_start(xbox_RamView()), nullptr);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "[APU] Failed to start the APU thread\n"
              "[APU] no model: registers 0xFE800000..0xFE830000 reopened as plain memory\n");
    EXPECT_EQ(apu_current(), nullptr);
    EXPECT_EQ(xbox_ApuTrapped(), 0);
    EXPECT_TRUE(xbox_IsMappedDword(0xFE801000));
    // The game's accesses now land in memory instead of the crash report.
    *reg_ptr(0x1004) = 0x21;
    EXPECT_EQ(*reg_ptr(0x1004), 0x21u);
    // A second failure finds nothing to reopen: no second line.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(apu_boot_start(xbox_RamView()), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[APU] Failed to start the APU thread\n");
}

TEST_F(ApuState, SwitchesReachTheModelAndTheOutput) {
    apu_seams().sdl_pause = record_pause;
    g_paused_calls = 0;
    MCPXAPUState* s = start();
    ASSERT_NE(s, nullptr);
    struct Case {
        int32_t mode;
        bool level_only;
        uint8_t on;
    } const modes[] = {{0, false, 0}, {1, false, 1}, {2, true, 1}, {3, false, 1}};
    for (const Case& c : modes) {
        EXPECT_EQ(apu_set_positional_mode(c.mode), c.level_only);
        EXPECT_EQ(apu_positional_mode(), c.mode);
        EXPECT_EQ(s->positional_on, c.on);
        EXPECT_EQ(s->positional_level_only, c.level_only ? 1 : 0);
    }
    apu_set_positional_mode(0);
    apu_set_paused(true);
    EXPECT_TRUE(apu_paused());
    EXPECT_EQ(g_paused_calls, 1);
    EXPECT_TRUE(g_paused_last);
    apu_set_paused(false);
    EXPECT_FALSE(apu_paused());
    EXPECT_FALSE(g_paused_last);
}

// The seams are called in start-up order, the PCM table only once per process
// (whichever start came first in this process built it; the test may run
// again in the same process).
std::string g_order;
int g_pcm_builds = 0;
void seam_dsp(MCPXAPUState*) { g_order += "dsp "; }
void seam_pcm() {
    g_order += "pcm ";
    ++g_pcm_builds;
}
void seam_output(MCPXAPUState*) { g_order += "output "; }

TEST_F(ApuState, StartUpReachesTheLaterPartsThroughSeams) {
    apu_seams().dsp_init = seam_dsp;
    apu_seams().pcm_table_init = seam_pcm;
    apu_seams().output_start = seam_output;
    g_order.clear();
    ASSERT_NE(start(), nullptr);
    apu_shutdown(state_);
    state_ = nullptr;
    ASSERT_NE(start(), nullptr);
    const bool built_here = g_order.find("pcm") != std::string::npos;
    EXPECT_EQ(g_order, built_here ? "dsp pcm output dsp output " : "dsp output dsp output ");
    EXPECT_LE(g_pcm_builds, 1);
}

}  // namespace
