// The first layer's fatal-error, firmware, display and hardware exports, called
// the way the bridge calls them on a guest memory layout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "guest/memory.h"
#include "kernel/hardware_exports.h"
#include "kernel/kernel_data.h"
#include "kernel/kernel_layer.h"
#include "kernel/xbox_hal.h"
#include "kernel_exports_fixture.h"

using namespace guest;
using kernel_test::call_export;

namespace {

kernel::KernelExport hw(const char* name) { return kernel_test::find_export(kernel::hardware_exports(), name); }

constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kUnmapped = 0xF0000000;  // outside guest RAM and the contiguous window

class HardwareExportsTest : public kernel_test::KernelExportsFixture {
protected:
    void SetUp() override {
        KernelExportsFixture::SetUp();
        kernel_test::use_guest_stack(0x300000);
        kernel_hardware_reset();
        xbox_HalReset();
        xbox_KernelLayerReset();
        st32(kernel_data::kLaunchDataPage, 0);
    }
    void TearDown() override {
        kernel_hardware_reset();
        xbox_HalReset();
        KernelExportsFixture::TearDown();
    }
    static constexpr uint32_t kPage = 0x210000;
};

TEST_F(HardwareExportsTest, KeBugCheckOnlyReportsAndShortensAfterTwentyCalls) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < 21; ++i) EXPECT_EQ(call_export(hw("KeBugCheck"), {0x100u + i}), 0u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(kernel_fatal_error_count(), 21u);
    EXPECT_NE(log.find("*** KeBugCheck: code=0x00000100 *** (from 0x"), std::string::npos) << log;
    EXPECT_NE(log.find("*** KeBugCheck: code=0x00000113 *** (from"), std::string::npos) << log;
    EXPECT_NE(log.find("*** KeBugCheck: code=0x00000114 ***\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("code=0x00000114 *** (from"), std::string::npos) << log;

    testing::internal::CaptureStderr();
    EXPECT_EQ(call_export(hw("KeBugCheckEx"), {0x7B, 1, 2, 3, 0xFFFFFFFF}), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "  [KERNEL] *** KeBugCheckEx: code=0x0000007B (0x00000001, 0x00000002, 0x00000003, 0xFFFFFFFF) ***\n");
}

struct DisplayCalls {
    static inline std::vector<std::pair<uint32_t, uint32_t>> recorded;
    static inline std::vector<uint32_t> handled;  // mode, format, pitch, frame buffer
    static void record(uint32_t address, uint32_t pitch) { recorded.emplace_back(address, pitch); }
    static void handle(uint32_t mode, uint32_t format, uint32_t pitch, uint32_t fb) {
        handled.insert(handled.end(), {mode, format, pitch, fb});
    }
};

TEST_F(HardwareExportsTest, AvSetDisplayModeRecordsTheFrameBufferInTheContiguousWindow) {
    DisplayCalls::recorded.clear();
    DisplayCalls::handled.clear();
    kernel_set_framebuffer_recorder(DisplayCalls::record);
    kernel_set_display_mode_handler(DisplayCalls::handle);
    testing::internal::CaptureStderr();
    EXPECT_EQ(call_export(hw("AvSetDisplayMode"), {0xFD000000, 0, 0x88080801, 0x1E, 2560, 0x03C00000}), 0u);
    EXPECT_EQ(call_export(hw("AvSetDisplayMode"), {0, 0, 0x44, 0x1E, 2560, 0xF0040000}), 0u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("  [AV] SetDisplayMode mode=0x88080801 format=0x0000001E pitch=2560 fb=0x03C00000\n"),
              std::string::npos)
        << log;
    using P = std::pair<uint32_t, uint32_t>;
    EXPECT_EQ(DisplayCalls::recorded, (std::vector<P>{{0x83C00000, 2560}, {0xF0040000, 2560}}));
    // The GPU model sees the frame buffer as the guest passed it.
    EXPECT_EQ(DisplayCalls::handled,
              (std::vector<uint32_t>{0x88080801, 0x1E, 2560, 0x03C00000, 0x44, 0x1E, 2560, 0xF0040000}));
    // The second layer keeps the mode for the TV encoder's option 1.
    EXPECT_EQ(call_export(hw("AvSendTVEncoderOption"), {0, 1, 0, kScratch}), 0u);
    EXPECT_EQ(ld32(kScratch), 0x44u);
    const struct {
        uint32_t in, out;
    } translations[] = {{0, 0}, {1, 0x80000001}, {0x7FFFFFF, 0x87FFFFFF}, {0x8000000, 0x8000000},
                        {0x80001000, 0x80001000}};
    for (const auto& t : translations) EXPECT_EQ(kernel_display_frame_buffer(t.in), t.out) << std::hex << t.in;
}

TEST_F(HardwareExportsTest, GuestOutputBuffersAreCheckedBeforeAnyWrite) {
    // Settings, SMBus, tray, PCI, TV encoder and clock exports refuse an unmapped
    // out-pointer with an access violation instead of writing through it.
    const struct {
        const char* name;
        std::vector<uint32_t> args;
    } cases[] = {
        {"ExQueryNonVolatileSetting", {0x07, kScratch, kUnmapped, 4, kScratch + 4}},
        {"ExQueryNonVolatileSetting", {0x07, kUnmapped, kScratch, 4, kScratch + 4}},
        {"ExQueryNonVolatileSetting", {0x42, 0, 0x3FFFFF0, 0x100000, 0}},  // runs past guest RAM
        {"HalReadSMBusValue", {0x20, 0x01, 0, kUnmapped}},
        {"HalReadSMCTrayState", {kUnmapped, 0}},
        {"HalReadWritePCISpace", {0, 0, 0, kUnmapped, 4, 0}},
        {"AvSendTVEncoderOption", {0, 6, 0, kUnmapped}},
        {"NtSetSystemTime", {0, kUnmapped}},
    };
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        ASSERT_LE(c.args.size(), 6u);
        fill(kScratch, 0xAA, 16);
        uint32_t eax = 0;
        switch (c.args.size()) {
            case 2: eax = call_export(hw(c.name), {c.args[0], c.args[1]}); break;
            case 4: eax = call_export(hw(c.name), {c.args[0], c.args[1], c.args[2], c.args[3]}); break;
            case 5: eax = call_export(hw(c.name), {c.args[0], c.args[1], c.args[2], c.args[3], c.args[4]}); break;
            case 6:
                eax = call_export(hw(c.name), {c.args[0], c.args[1], c.args[2], c.args[3], c.args[4], c.args[5]});
                break;
        }
        EXPECT_EQ(eax, kAccessViolation) << c.name;
        for (uint32_t i = 0; i < 16; ++i) ASSERT_EQ(ld8(kScratch + i), 0xAA) << c.name << " wrote byte " << i;
    }
    testing::internal::GetCapturedStderr();
}

TEST_F(HardwareExportsTest, SettingsAndHardwareAnswersReachGuestMemory) {
    XboxLanguage = 2;
    const uint32_t type = kScratch, value = kScratch + 4, result_length = kScratch + 8;
    fill(kScratch, 0xAA, 12);
    EXPECT_EQ(call_export(hw("ExQueryNonVolatileSetting"), {0x07, type, value, 4, result_length}), 0u);
    EXPECT_EQ(ld32(type), 4u);
    EXPECT_EQ(ld32(value), 2u);
    EXPECT_EQ(ld32(result_length), 4u);
    EXPECT_EQ(call_export(hw("ExQueryNonVolatileSetting"), {0x07, 0, 0, 4, 0}), 0xC000000Du);
    EXPECT_EQ(call_export(hw("ExSaveNonVolatileSetting"), {0x07, 4, value, 4}), 0u);

    EXPECT_EQ(call_export(hw("HalReadSMBusValue"), {0x98, 0x01, 0, value}), 0u);
    EXPECT_EQ(ld32(value), 40u);
    EXPECT_EQ(call_export(hw("HalReadSMBusValue"), {0x20, 0x01, 0, 0}), 0xC000000Du);
    EXPECT_EQ(call_export(hw("HalWriteSMBusValue"), {0x20, 0x0C, 0, 1}), 0u);

    fill(kScratch, 0xAA, 8);
    EXPECT_EQ(call_export(hw("HalReadSMCTrayState"), {kScratch, kScratch + 4}), 0u);
    EXPECT_EQ(ld32(kScratch), 0x10u);
    EXPECT_EQ(ld32(kScratch + 4), 0u);
    EXPECT_EQ(call_export(hw("HalReadSMCTrayState"), {0, 0}), 0u);

    fill(kScratch, 0xAA, 8);
    EXPECT_EQ(call_export(hw("HalReadWritePCISpace"), {0, 1, 0, kScratch, 6, 0}), 0u);
    EXPECT_EQ(ld32(kScratch), 0u);
    EXPECT_EQ(ld16(kScratch + 4), 0u);
    EXPECT_EQ(ld16(kScratch + 6), 0xAAAAu);

    EXPECT_EQ(call_export(hw("AvGetSavedDataAddress"), {}), 0u);
    EXPECT_EQ(call_export(hw("AvSetSavedDataAddress"), {0x80400000}), 0u);
    EXPECT_EQ(call_export(hw("AvGetSavedDataAddress"), {}), 0x80400000u);

    EXPECT_EQ(call_export(hw("FscGetCacheSize"), {}), 16u);
    EXPECT_EQ(call_export(hw("FscSetCacheSize"), {300}), 0u);
    EXPECT_EQ(call_export(hw("FscGetCacheSize"), {}), 300u);

    EXPECT_EQ(call_export(hw("PhyGetLinkState"), {0}), 1u);
    EXPECT_EQ(call_export(hw("PhyInitialize"), {0, 0}), 0u);
    EXPECT_EQ(call_export(hw("HalIsResetOrShutdownPending"), {}), 0u);
    EXPECT_EQ(call_export(hw("HalRegisterShutdownNotification"), {kScratch, 1}), 0u);
    fill(kScratch, 0xAA, 8);
    EXPECT_EQ(call_export(hw("WRITE_PORT_BUFFER_ULONG"), {0xC000, kScratch, 2}), 0u);
    EXPECT_EQ(call_export(hw("WRITE_PORT_BUFFER_USHORT"), {0xC000, kScratch, 4}), 0u);
    EXPECT_EQ(ld32(kScratch), 0xAAAAAAAAu);

    testing::internal::CaptureStderr();
    fill(kScratch, 0, 8);
    EXPECT_EQ(call_export(hw("NtSetSystemTime"), {0, kScratch}), 0u);
    EXPECT_NE(ld64(kScratch), 0u);
    EXPECT_EQ(call_export(hw("DbgBreakPoint"), {}), 0u);
    testing::internal::GetCapturedStderr();
}

TEST_F(HardwareExportsTest, TheEepromKeyIsOneZeroedBlock) {
    const uint32_t key = call_export(hw("XboxEEPROMKey"), {});
    ASSERT_NE(key, 0u);
    EXPECT_EQ(key % 16, 0u);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(ld8(key + i), 0) << i;
    EXPECT_EQ(call_export(hw("XboxEEPROMKey"), {}), key);
    EXPECT_EQ(call_export(hw("XboxEEPROMKey"), {}), key);
}

// --- The return to the firmware ends the process: run it in a child. ---

std::string last_launch;
void failing_launch(const char* path, void* page, uint32_t size) {
    // The page arrives as the guest's page itself.
    std::fprintf(stderr, "hook saw '%s' size %u type %u\n", path, size, *static_cast<uint32_t*>(page));
}

class HardwareExportsDeathTest : public HardwareExportsTest {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        HardwareExportsTest::SetUp();
    }
    void write_page(const char* path) {
        fill(kPage, 0, 4096);
        st32(kPage, 1);
        st32(kPage + 4, 0x4D530004);
        copy_in(kPage + 8, path, std::strlen(path) + 1);
        for (uint32_t i = 0; i < 8; ++i) st32(kPage + 1024 + 4 * i, 0x11111111u * (i + 1));
        st32(kernel_data::kLaunchDataPage, kPage);
    }
};

TEST_F(HardwareExportsDeathTest, AFailedRelaunchIsReportedAndTheProgramEnds) {
    write_page("\\Device\\CdRom0;default.xbe");
    kernel_set_launch_hook(failing_launch);
    EXPECT_EXIT(call_export(hw("HalReturnToFirmware"), {2}), testing::ExitedWithCode(0),
                "HalReturnToFirmware\\(2\\): launching '.Device.CdRom0;default.xbe'\n"
                "hook saw '.Device.CdRom0;default.xbe' size 4096 type 1\n"
                "  \\[KERNEL\\] could not launch '.Device.CdRom0;default.xbe'");
}

TEST_F(HardwareExportsDeathTest, WithoutAHookThePageAndStackAreReported) {
    write_page("\\Device\\CdRom0;default.xbe");
    EXPECT_EXIT(call_export(hw("HalReturnToFirmware"), {1}), testing::ExitedWithCode(0),
                "launch data page 0x00210000: type=1 titleid=0x4D530004 path='.Device.CdRom0;default.xbe'\n"
                "  \\[KERNEL\\]   launch data: 11111111 22222222 33333333 44444444 55555555 66666666 77777777 "
                "88888888\n"
                "  \\[KERNEL\\] exit requested, guest esp=0x[0-9A-F]+:\n"
                "    GS [0-9A-F]+ 00000001\n(.|\n)*"
                "HalReturnToFirmware: routine=1 - title is exiting");
}

TEST_F(HardwareExportsDeathTest, ALongPathIsCutAndAPageWithoutTerminatorIsSafe) {
    fill(kPage, 'x', 4096);
    st32(kernel_data::kLaunchDataPage, kPage);
    kernel_set_launch_hook(failing_launch);
    // The hook's path holds the page's 520 path bytes, the report line 63.
    EXPECT_EXIT(call_export(hw("HalReturnToFirmware"), {0}), testing::ExitedWithCode(0),
                "launching '" + std::string(520, 'x') + "'\n(.|\n)*path='" + std::string(63, 'x') + "'\n");
}

TEST_F(HardwareExportsDeathTest, WithoutAPageTheExitIsPlain) {
    EXPECT_EXIT(call_export(hw("HalReturnToFirmware"), {0}), testing::ExitedWithCode(0),
                "no launch data page set\n(.|\n)*title is exiting");
    st32(kernel_data::kLaunchDataPage, kUnmapped);
    EXPECT_EXIT(call_export(hw("HalReturnToFirmware"), {0}), testing::ExitedWithCode(0),
                "is not guest memory\n  \\[KERNEL\\] no launch data page set");
}

TEST_F(HardwareExportsDeathTest, HalInitiateShutdownEndsTheProgram) {
    EXPECT_EXIT(call_export(hw("HalInitiateShutdown"), {}), testing::ExitedWithCode(0), "");
}

}  // namespace
