// The emulated controller's input report: the host pad's state, presses
// synthesised by the runtime, the periodic test press, the timed script and
// the live command file, all on an injected clock.
#include "app/input_report.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/env.h"
#include "support/scoped_env.h"

namespace {

using Report = std::array<uint8_t, 20>;

PadState g_pad;
bool g_pad_connected = true;
int g_f1 = 0;
uint64_t g_now = 5000;

uint32_t fake_pad(uint32_t pad, PadState* out) {
    if (pad != 0 || !g_pad_connected) return kPadNotConnected;
    *out = g_pad;
    return 0;
}
int fake_f1() { return g_f1; }
uint64_t fake_now() { return g_now; }

class InputReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::env_reset_cache();
        input_report_reset_for_tests();
        input_report_hooks() = {fake_pad, fake_f1, fake_now};
        g_pad = PadState{};
        g_pad_connected = true;
        g_f1 = 0;
        g_now = 5000;
    }
    void TearDown() override {
        input_report_reset_hooks();
        input_report_reset_for_tests();
        platform::env_reset_cache();
    }
    static Report report(int pad) {
        Report r;
        r.fill(0xEE);
        EXPECT_EQ(xbox_pad_input_report(pad, r.data(), r.size()), 20u);
        return r;
    }
    // The report's fields, read back independently of how they were written.
    static uint16_t buttons(const Report& r) { return uint16_t(r[2] | r[3] << 8); }
    static int16_t stick(const Report& r, int i) { return int16_t(uint16_t(r[12 + 2 * i] | r[13 + 2 * i] << 8)); }
};

TEST_F(InputReportTest, TheHostPadFillsEveryFieldOfTheReport) {
    g_pad.buttons = kPadDpadRight | kPadBack | kPadRightThumb | 0x0300;
    for (int i = 0; i < 8; ++i) g_pad.analog[i] = uint8_t(10 * i + 1);
    const int16_t sticks[4] = {-32768, 32767, -1, 0x1234};
    std::memcpy(g_pad.sticks, sticks, sizeof sticks);
    const Report r = report(0);
    EXPECT_EQ(r[0], 0x00);
    EXPECT_EQ(r[1], 0x14);
    EXPECT_EQ(buttons(r), g_pad.buttons);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(r[4 + i], 10 * i + 1) << i;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(stick(r, i), sticks[i]) << i;

    // A short buffer is left alone.
    uint8_t small[19];
    std::memset(small, 0xAB, sizeof small);
    EXPECT_EQ(xbox_pad_input_report(0, small, sizeof small), 0u);
    for (uint8_t b : small) EXPECT_EQ(b, 0xAB);
}

TEST_F(InputReportTest, SyntheticPressesReachPadZeroOnly) {
    struct Case {
        const char* what;
        bool connected;
        uint8_t withheld;
        uint16_t host_buttons;
        int pad;
        uint16_t want_buttons;
        uint8_t want_a;  // analog A
    };
    const Case kCases[] = {
        {"merged with the host pad", true, 0, kPadDpadUp | 0x100, 0, kPadDpadUp | kPadStart | 0x100, 255},
        {"no host pad", false, 0, kPadDpadUp, 0, kPadStart, 255},
        {"withheld: synthetic digital only", true, 1, kPadDpadUp, 0, kPadStart, 0},
        {"another pad gets none", false, 0, 0, 1, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        g_pad_connected = c.connected;
        g_pad.buttons = c.host_buttons;
        pad_input_withheld = c.withheld;
        pad_synthetic_buttons = kPadStart;
        pad_synthetic_analog = 1u << kPadA;
        const Report r = report(c.pad);
        EXPECT_EQ(r[1], 0x14);
        EXPECT_EQ(buttons(r), c.want_buttons);
        EXPECT_EQ(r[4 + kPadA], c.want_a);
    }
}

TEST_F(InputReportTest, WithTheF1MenuOnBackAndStartSendOnlyBack) {
    g_pad.buttons = kPadBack | kPadStart;
    EXPECT_EQ(buttons(report(0)), kPadBack | kPadStart);
    g_f1 = 1;
    EXPECT_EQ(buttons(report(0)), kPadBack);
    g_pad.buttons = kPadStart;
    EXPECT_EQ(buttons(report(0)), kPadStart);
}

TEST_F(InputReportTest, ThePeriodicPressFollowsItsPeriodAndHold) {
    struct Case {
        const char* value;
        uint32_t period, hold;
    };
    const Case kCases[] = {
        {"0x10", 2000, 250},
        {"0x10,1000,2000", 1000, 250},  // a hold not below the period: a quarter
        {"16,0,100", 2000, 100},        // period 0: 2000
        {"0x110,800", 800, 250},        // the mask's low byte
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value);
        testing_support::ScopedEnv env{{"RECOMP_PAD_PRESS", c.value}};
        platform::env_reset_cache();
        input_report_reset_for_tests();
        g_pad_connected = false;
        const uint64_t start = g_now = 10000;
        for (uint64_t t : {uint64_t(0), uint64_t(c.hold - 1), uint64_t(c.hold), uint64_t(c.period - 1),
                           uint64_t(c.period), uint64_t(c.period + c.hold - 1), uint64_t(c.period + c.hold)}) {
            g_now = start + t;
            const bool pressed = t % c.period < c.hold;
            EXPECT_EQ(buttons(report(0)), pressed ? kPadStart : 0) << "t=" << t;
            EXPECT_EQ(buttons(report(1)), 0) << "t=" << t;
        }
    }
}

TEST_F(InputReportTest, TheScriptPressesItsStepsAtTheirTimes) {
    testing_support::ScopedEnv env{{"RECOMP_PAD_SCRIPT", "500:start 1500:P2-a+lup:300, 0x7D0:rright+rdown+ldown+lup"}};
    platform::env_reset_cache();
    g_pad_connected = false;
    const uint64_t first = g_now;
    report(0);  // the first report starts script time
    ASSERT_EQ(pad_script_step_count(), 3);
    struct Probe {
        uint64_t t;
        int pad;
        uint16_t buttons;
        uint8_t a;
        int16_t lx, ly, rx, ry;
    };
    const Probe kProbes[] = {
        {499, 0, 0, 0, 0, 0, 0, 0},
        {500, 0, kPadStart, 0, 0, 0, 0, 0},
        {649, 0, kPadStart, 0, 0, 0, 0, 0},
        {650, 0, 0, 0, 0, 0, 0, 0},
        {1600, 0, 0, 0, 0, 0, 0, 0},
        {1499, 1, 0, 0, 0, 0, 0, 0},
        {1500, 1, 0, 255, 0, 32767, 0, 0},
        {1799, 1, 0, 255, 0, 32767, 0, 0},
        {1800, 1, 0, 0, 0, 0, 0, 0},
        // Both directions of an axis: the first named (up) wins.
        {2000, 0, 0, 0, 0, 32767, 32767, -32767},
    };
    for (const Probe& p : kProbes) {
        SCOPED_TRACE(testing::Message() << "t=" << p.t << " pad " << p.pad);
        g_now = first + p.t;
        const Report r = report(p.pad);
        EXPECT_EQ(buttons(r), p.buttons);
        EXPECT_EQ(r[4 + kPadA], p.a);
        EXPECT_EQ(stick(r, 0), p.lx);
        EXPECT_EQ(stick(r, 1), p.ly);
        EXPECT_EQ(stick(r, 2), p.rx);
        EXPECT_EQ(stick(r, 3), p.ry);
    }
}

TEST_F(InputReportTest, ScriptParsingSkipsUnknownNamesAndStopsAtAnEntryWithoutATime) {
    testing::internal::CaptureStderr();
    pad_script_parse("100:A+bogus+BLACK:20\t200:p4-rthumb start:5 300:x");
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(pad_script_step_count(), 2);
    const ScriptStep a = pad_script_step(0), b = pad_script_step(1);
    EXPECT_EQ(a.start_ms, 100u);
    EXPECT_EQ(a.duration_ms, 20u);
    EXPECT_EQ(a.analog, (1u << kPadA) | (1u << kPadBlack));
    EXPECT_EQ(b.pad, 3);
    EXPECT_EQ(b.digital, kPadRightThumb);
    EXPECT_EQ(b.duration_ms, 150u);
    EXPECT_NE(log.find("unknown button \"bogus\""), std::string::npos) << log;
    EXPECT_NE(log.find("script entry without <ms>: at \"start:5 300:x\""), std::string::npos) << log;

    // The table holds 256 steps; the rest is dropped.
    std::string many;
    for (int i = 0; i < 300; ++i) many += std::to_string(i) + ":a ";
    pad_script_parse(many.c_str());
    EXPECT_EQ(pad_script_step_count(), kPadScriptMaxSteps);
}

TEST_F(InputReportTest, AScriptFileIsReadAndAMissingOneIsReported) {
    testing_support::TempFolder folder;
    const std::string path = folder.write("script.txt", "10:back\n20:y:40\n");
    {
        testing_support::ScopedEnv env{{"RECOMP_PAD_SCRIPT", ("@" + path).c_str()}};
        platform::env_reset_cache();
        report(0);
        ASSERT_EQ(pad_script_step_count(), 2);
        EXPECT_EQ(pad_script_step(1).duration_ms, 40u);
    }
    input_report_reset_for_tests();
    testing_support::ScopedEnv env{{"RECOMP_PAD_SCRIPT", ("@" + folder / "none.txt").c_str()}};
    platform::env_reset_cache();
    testing::internal::CaptureStderr();
    report(0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pad_script_step_count(), 0);
    EXPECT_NE(log.find("PAD: cannot open script"), std::string::npos) << log;
}

TEST_F(InputReportTest, ALiveLineWaitsForThePadsRunningStep) {
    testing_support::TempFolder folder;
    const std::string path = folder.write("live.txt", "");
    testing_support::ScopedEnv env{{"RECOMP_PAD_LIVE", path.c_str()}};
    platform::env_reset_cache();
    g_pad_connected = false;
    const uint64_t first = g_now;
    report(0);
    std::ofstream(path, std::ios::app) << "a:500\n";
    g_now = first + 100;
    EXPECT_EQ(report(0)[4 + kPadA], 255);  // starts at once: t = 100
    std::ofstream(path, std::ios::app) << "b\nP2-x\n";
    g_now = first + 200;
    EXPECT_EQ(report(0)[4 + kPadB], 0);
    EXPECT_EQ(report(1)[4 + kPadX], 255);  // pad 1 is free
    ASSERT_EQ(pad_script_step_count(), 3);
    // b starts 200 ms after a ends (100 + 500 + 200).
    EXPECT_EQ(pad_script_step(1).start_ms, 800u);
    g_now = first + 799;
    EXPECT_EQ(report(0)[4 + kPadB], 0);
    g_now = first + 800;
    EXPECT_EQ(report(0)[4 + kPadB], 255);
    // A line without its line feed waits for it.
    std::ofstream(path, std::ios::app) << "y";
    g_now = first + 900;
    report(0);
    EXPECT_EQ(pad_script_step_count(), 3);
}

}  // namespace
