// The second layer's HAL, AV and non-volatile settings answers.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "kernel/kernel_layer.h"
#include "kernel/xbox_hal.h"
#include "platform/env.h"
#include "platform/time.h"

namespace {

class XboxHalTest : public ::testing::Test {
protected:
    void SetUp() override {
        xbox_KernelLayerReset();
        xbox_HalReset();
        platform::env_set("RECOMP_FACTORY0", nullptr);
        platform::env_reset_cache();
    }
    void TearDown() override {
        platform::env_set("RECOMP_FACTORY0", nullptr);
        platform::env_reset_cache();
        xbox_HalReset();
    }

    // One dword setting through a 4-byte buffer: status, value, type, length.
    struct Dword {
        uint32_t status, value, type, result_length;
    };
    static Dword query(uint32_t index) {
        Dword d{0xFFFFFFFF, 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF};
        d.status = xbox_ExQueryNonVolatileSetting(index, &d.type, &d.value, 4, &d.result_length);
        return d;
    }
};

TEST_F(XboxHalTest, KnownSettingsReportARetailNorthAmericanConsole) {
    XboxLanguage = 2;
    XboxVideoFlags = kXboxVideoWidescreen;
    const struct {
        uint32_t index, value;
    } cases[] = {
        {0x00, static_cast<uint32_t>(-300)}, {0x07, 2}, {0x08, 0x00010000}, {0x09, 0}, {0x0A, 0}, {0x0C, 0},
        {0x11, 0}, {0x12, 1}, {0x103, 1}, {0x104, 0x400100},
    };
    for (const auto& c : cases) {
        const Dword d = query(c.index);
        EXPECT_EQ(d.status, 0u) << std::hex << c.index;
        EXPECT_EQ(d.value, c.value) << std::hex << c.index;
        EXPECT_EQ(d.type, 4u) << std::hex << c.index;
        EXPECT_EQ(d.result_length, 4u) << std::hex << c.index;
    }
}

TEST_F(XboxHalTest, FactoryRegionsReadZeroWhenAsked) {
    platform::env_set("RECOMP_FACTORY0", "1");
    platform::env_reset_cache();
    EXPECT_EQ(query(0x103).value, 0u);
    EXPECT_EQ(query(0x104).value, 0u);
    EXPECT_EQ(query(0x07).value, 1u);  // other indices are unaffected
}

TEST_F(XboxHalTest, AKnownSettingInAShortBufferWritesNothing) {
    XboxVideoFlags = kXboxVideoWidescreen;
    uint8_t buffer[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    uint32_t type = 7, result_length = 7;
    EXPECT_EQ(xbox_ExQueryNonVolatileSetting(0x08, &type, buffer, 2, &result_length), 0u);
    for (uint8_t b : buffer) EXPECT_EQ(b, 0xAA);
    EXPECT_EQ(type, 7u);
    EXPECT_EQ(result_length, 7u);
    // Without the optional out-values the value still arrives.
    uint32_t value = 0;
    EXPECT_EQ(xbox_ExQueryNonVolatileSetting(0x08, nullptr, &value, 4, nullptr), 0u);
    EXPECT_EQ(value, kXboxVideoWidescreen);
}

TEST_F(XboxHalTest, ANullSettingBufferIsAnInvalidParameter) {
    uint32_t type = 0, result_length = 0;
    EXPECT_EQ(xbox_ExQueryNonVolatileSetting(0x07, &type, nullptr, 4, &result_length), 0xC000000Du);
}

TEST_F(XboxHalTest, AnUnknownSettingReadsZerosAndIsReportedOnce) {
    std::array<uint8_t, 16> buffer;
    buffer.fill(0xAA);
    uint32_t type = 0, result_length = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(xbox_ExQueryNonVolatileSetting(0x42, &type, buffer.data(), 16, &result_length), 0u);
    EXPECT_EQ(xbox_ExQueryNonVolatileSetting(0x42, &type, buffer.data(), 16, &result_length), 0u);
    const std::string log = testing::internal::GetCapturedStderr();
    for (uint8_t b : buffer) EXPECT_EQ(b, 0);
    EXPECT_EQ(type, 4u);
    EXPECT_EQ(result_length, 16u);
    const std::string warn = "unhandled index 0x42";
    ASSERT_NE(log.find(warn), std::string::npos) << log;
    EXPECT_EQ(log.find(warn, log.find(warn) + 1), std::string::npos) << "reported twice:\n" << log;
}

TEST_F(XboxHalTest, OnceSixteenIndicesAreNotedNewOnesAreReportedEveryTime) {
    uint32_t value = 0;
    testing::internal::CaptureStderr();
    for (uint32_t i = 0; i < 16; ++i) xbox_ExQueryNonVolatileSetting(0x200 + i, nullptr, &value, 4, nullptr);
    xbox_ExQueryNonVolatileSetting(0x300, nullptr, &value, 4, nullptr);
    xbox_ExQueryNonVolatileSetting(0x300, nullptr, &value, 4, nullptr);
    xbox_ExQueryNonVolatileSetting(0x200, nullptr, &value, 4, nullptr);  // noted: quiet
    const std::string log = testing::internal::GetCapturedStderr();
    size_t count = 0;
    for (size_t at = log.find("unhandled index"); at != std::string::npos; at = log.find("unhandled index", at + 1))
        ++count;
    EXPECT_EQ(count, 18u) << log;
}

TEST_F(XboxHalTest, SettingBlocksCarryTheLanguageWhenItIsNotEnglish) {
    testing::internal::CaptureStderr();
    std::array<uint8_t, 256> block;
    uint32_t word = 0;
    // English: the blocks stay zero.
    block.fill(0xAA);
    xbox_ExQueryNonVolatileSetting(0xFFFF, nullptr, block.data(), 148, nullptr);
    std::memcpy(&word, block.data() + 144, 4);
    EXPECT_EQ(word, 0u);
    XboxLanguage = 2;
    const struct {
        uint32_t index, length, offset;
        bool carried;
    } cases[] = {
        {0xFFFF, 148, 144, true}, {0xFFFF, 147, 144, false}, {0xFF, 52, 48, true}, {0xFF, 51, 48, false},
    };
    for (const auto& c : cases) {
        block.fill(0xAA);
        uint32_t result_length = 0;
        EXPECT_EQ(xbox_ExQueryNonVolatileSetting(c.index, nullptr, block.data(), c.length, &result_length), 0u);
        EXPECT_EQ(result_length, c.length);
        if (c.offset + 4 <= c.length) {
            std::memcpy(&word, block.data() + c.offset, 4);
            EXPECT_EQ(word, c.carried ? 2u : 0u) << std::hex << c.index << " " << std::dec << c.length;
        }
        EXPECT_EQ(block[c.length], 0xAA) << "wrote past the buffer";
    }
    testing::internal::GetCapturedStderr();
}

TEST_F(XboxHalTest, SavesAreIgnored) {
    const uint32_t value = 2;
    EXPECT_EQ(xbox_ExSaveNonVolatileSetting(0x07, 4, &value, 4), 0u);
    EXPECT_EQ(query(0x07).value, 1u);
}

TEST_F(XboxHalTest, SmbusReadsGiveTheFixedReadings) {
    const struct {
        uint8_t slave, command;
        uint32_t value;
    } cases[] = {
        {0x20, 0x01, 0x50}, {0x20, 0x03, 0x60}, {0x20, 0x04, 0x04}, {0x20, 0x09, 40}, {0x20, 0x0A, 35},
        {0x20, 0x0E, 0},    {0x20, 0x10, 50},   {0x20, 0x11, 0},    {0x20, 0x77, 0},  {0x98, 0x00, 35},
        {0x98, 0x01, 40},   {0x98, 0x05, 30},   {0xD4, 0x01, 0},    {0x8A, 0x01, 0},
    };
    for (const auto& c : cases) {
        uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(xbox_HalReadSMBusValue(c.slave, c.command, 0, &value), 0u);
        EXPECT_EQ(value, c.value) << std::hex << int(c.slave) << " " << int(c.command);
    }
    EXPECT_EQ(xbox_HalReadSMBusValue(0x20, 0x01, 0, nullptr), 0xC000000Du);
    EXPECT_EQ(xbox_HalWriteSMBusValue(0x20, 0x0C, 0, 1), 0u);
}

TEST_F(XboxHalTest, TheTvEncoderKeepsTheDisplayModeAndAnswersCapabilities) {
    XboxVideoFlags = 0x00C10000 | 0x00FF;  // widescreen plus bits the answer masks out
    uint32_t r = 0xDEADBEEF;
    xbox_AvSendTVEncoderOption(nullptr, 6, 0, &r);
    EXPECT_EQ(r, (0x00010000u | 0x00400104u));
    xbox_AvSendTVEncoderOption(nullptr, 2, 0x1234, &r);
    EXPECT_EQ(r, 0u);
    xbox_AvSendTVEncoderOption(nullptr, 1, 0, &r);
    EXPECT_EQ(r, 0x1234u);
    xbox_AvSetDisplayMode(nullptr, 0, 0x8888, 0, 640 * 4, 0x3C00000);
    xbox_AvSendTVEncoderOption(nullptr, 1, 0, &r);
    EXPECT_EQ(r, 0x8888u);
    // Without a result pointer option 2 changes nothing.
    xbox_AvSendTVEncoderOption(nullptr, 2, 0x5555, nullptr);
    xbox_AvSendTVEncoderOption(nullptr, 1, 0, &r);
    EXPECT_EQ(r, 0x8888u);
    const struct {
        uint32_t option, value;
    } fixed[] = {{8, 4}, {9, 87}, {14, 87}, {10, 0}, {11, 0}, {12, 0}, {13, 0}, {0x40, 0}};
    testing::internal::CaptureStderr();
    for (const auto& f : fixed) {
        r = 0xDEADBEEF;
        EXPECT_EQ(xbox_AvSendTVEncoderOption(nullptr, f.option, 0, &r), 0u);
        EXPECT_EQ(r, f.value) << f.option;
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("unknown option 0x40"), std::string::npos);
}

TEST_F(XboxHalTest, SavedDataAddressAndFixedAnswers) {
    EXPECT_EQ(xbox_AvGetSavedDataAddress(), 0u);
    xbox_AvSetSavedDataAddress(0x80123000);
    EXPECT_EQ(xbox_AvGetSavedDataAddress(), 0x80123000u);
    EXPECT_EQ(xbox_HalIsResetOrShutdownPending(), 0u);
    EXPECT_EQ(xbox_PhyGetLinkState(0), 1u);
    EXPECT_EQ(xbox_PhyInitialize(0, nullptr), 0u);
    uint32_t state = 0, count = 9;
    EXPECT_EQ(xbox_HalReadSMCTrayState(&state, &count), 0u);
    EXPECT_EQ(state, 0x10u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(xbox_HalReadSMCTrayState(nullptr, nullptr), 0u);
}

TEST_F(XboxHalTest, PciReadsAreZerosAndWritesLeaveTheBufferAlone) {
    std::array<uint8_t, 12> buffer;
    buffer.fill(0xAA);
    xbox_HalReadWritePCISpace(0, 1, 0x10, buffer.data(), 8, 0);
    for (size_t i = 0; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], i < 8 ? 0 : 0xAA) << i;
    buffer.fill(0xAA);
    xbox_HalReadWritePCISpace(0, 1, 0x10, buffer.data(), 8, 1);
    for (uint8_t b : buffer) EXPECT_EQ(b, 0xAA);
    xbox_HalReadWritePCISpace(0, 1, 0x10, nullptr, 8, 0);  // no buffer: nothing to fill
}

TEST_F(XboxHalTest, SettingTheSystemTimeOnlyReportsTheCurrentOne) {
    testing::internal::CaptureStderr();
    const uint64_t before = platform::system_time_1601();
    uint64_t previous = 0;
    const uint64_t wanted = 1;
    EXPECT_EQ(xbox_NtSetSystemTime(&wanted, &previous), 0u);
    const uint64_t after = platform::system_time_1601();
    EXPECT_GE(previous, before);
    EXPECT_LE(previous, after);
    EXPECT_EQ(xbox_NtSetSystemTime(&wanted, nullptr), 0u);
    testing::internal::GetCapturedStderr();
}

using XboxHalDeathTest = XboxHalTest;

TEST_F(XboxHalDeathTest, ExitsEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(xbox_HalReturnToFirmware(2), testing::ExitedWithCode(0), "HalReturnToFirmware: routine=2");
    EXPECT_EXIT(xbox_HalInitiateShutdown(), testing::ExitedWithCode(0), "HalInitiateShutdown");
    EXPECT_EXIT(xbox_KeBugCheck(0x42), testing::ExitedWithCode(0x42), "KeBugCheck: code=0x00000042");
    EXPECT_EXIT(xbox_KeBugCheckEx(0x17, nullptr, nullptr, nullptr, nullptr), testing::ExitedWithCode(0x17),
                "KeBugCheckEx: code=0x00000017");
}

}  // namespace
