#include "game/frame_loop_tasks_maths/pad_input.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "game/registration.h"
#include "game/unwritten.h"
#include "guest/memory.h"
#include "support/fake_recorder.h"
#include "support/game_harness.h"

namespace {

using namespace game::frame_loop_tasks_maths;
using namespace game::xdk_input;
using namespace testing_support;

// The x87 control word the game runs with: 24-bit precision.
constexpr uint16_t kGameFpCw = 0x007F;

// Game buttons of the test's mapping tables.
constexpr uint32_t kUp = 0x1000, kStart = 0x0800;              // digital
constexpr uint32_t kA = 0x01, kB = 0x02;                        // analog, kind A
constexpr uint32_t kTrigger = 0x04;                             // analog, kind B
constexpr uint32_t kLyUp = 0x10, kLyDown = 0x20, kLxRight = 0x40, kLxLeft = 0x80;  // stick directions

uint32_t port_record(uint32_t port) { return kInputPortRecords + kInputPortRecordSize * port; }
uint32_t pad_record(uint32_t port) { return kPadRecords + kPadRecordSize * port; }
uint32_t handle_of(uint32_t port) { return 0x7000 + 0x10 * port; }
std::vector<uint8_t> bytes_at(uint32_t address, uint32_t count) {
    std::vector<uint8_t> v(count);
    guest::copy_out(v.data(), address, count);
    return v;
}

// The pads behind the input library: which ports have a pad, which opens
// fail, the changes the next poll reports, and each pad's state.
struct Pads {
    uint32_t present = 0;
    uint32_t open_fails = 0;
    uint32_t insertions = 0, removals = 0;
    uint8_t subtype[4] = {1, 2, 3, 1};
    struct State {
        uint16_t buttons = 0;
        uint8_t analog[8] = {};
        int16_t lx = 0, ly = 0, rx = 0, ry = 0;
    } state[4];
};

class PadInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Mapping tables and scales of the test's choosing.
        put_u32s(kDigitalButtonMap, {0x01, kUp, 0x10, kStart, 0, 0});
        put_u32s(kAnalogButtonMapA, {0, kA, 1, kB, 0, 0});
        put_u32s(kAnalogButtonMapB, {6, kTrigger, 0, 0});
        put_u32s(kStickDirectionMap, {0, kLyUp, 0, kLyDown, 1, kLxRight, 1, kLxLeft, 0, 0, 0, 0});
        std::vector<uint32_t> counters;
        for (uint32_t i = 0; i < kCounterButtonEntries; ++i) {
            counters.push_back(1u << i);
            counters.push_back(i < kPadCounterCount ? i : kPadCounterCount - 1);
        }
        put_u32s(kCounterButtonMap, counters);
        plant_f64(kAnalogButtonScaleConstant, 255.0 / 191.0);
        plant_f32(kStickScaleConstant, 2.0f);
    }

    // Everything the pad steps may write.
    static GameCall& contract(GameCall& call) {
        return call.fp_cw(kGameFpCw).x87_depth(1)
            .may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4, Reg::XMM5,
                         Reg::XMM6, Reg::XMM7})
            .may_write(kPadInsertions, 8)
            .may_write(kInputPortRecords, kPadPorts * kInputPortRecordSize)
            .may_write(kPadOpenPorts, 4)
            .may_write(kPadRecords, (kPadPorts + 1) * kPadRecordSize);
    }
    ::testing::AssertionResult step(guest::GuestFn fn) {
        GameCall call(fn);
        contract(call);
        return call.run();
    }
    // One frame's input steps.
    void frame() {
        ASSERT_TRUE(step(PollInputDevices));
        ASSERT_TRUE(step(UpdatePadInputs));
    }

    GameHarness h;
    Pads pads;
    FakeRecorder fakes{library_rows(game::frame_loop_tasks_maths::register_functions)};
    FakeFunction& get_devices = fakes.fake(kXGetDevicesAddress, "XGetDevices").args(1).releases(4).clobbers_volatiles()
        .computes([this](guest::GuestContext& c, const FakeCall&) { c.eax = pads.present; });
    FakeFunction& get_changes = fakes.fake(kXGetDeviceChangesAddress, "XGetDeviceChanges").args(3).releases(12)
        .clobbers_volatiles().computes([this](guest::GuestContext& c, const FakeCall& k) {
            guest::st32(k.arg(2), pads.insertions);
            guest::st32(k.arg(3), pads.removals);
            c.eax = (pads.insertions | pads.removals) != 0;
            pads.present = (pads.present | pads.insertions) & ~pads.removals;
            pads.insertions = pads.removals = 0;
        });
    FakeFunction& open = fakes.fake(kXInputOpenAddress, "XInputOpen").args(4).releases(16).clobbers_volatiles()
        .computes([this](guest::GuestContext& c, const FakeCall& k) {
            const uint32_t port = k.arg(2);
            c.eax = (pads.open_fails >> port) & 1 ? 0 : handle_of(port);
        });
    FakeFunction& close = fakes.fake(kXInputCloseAddress, "XInputClose").args(1).releases(4).clobbers_volatiles();
    FakeFunction& caps = fakes.fake(kXInputGetCapabilitiesAddress, "XInputGetCapabilities").args(2).releases(8)
        .clobbers_volatiles().computes([this](guest::GuestContext& c, const FakeCall& k) {
            guest::st8(k.arg(2), pads.subtype[(k.arg(1) - 0x7000) / 0x10]);
            c.eax = 0;
        });
    FakeFunction& get_state = fakes.fake(kXInputGetStateAddress, "XInputGetState").args(2).releases(8)
        .clobbers_volatiles().computes([this](guest::GuestContext& c, const FakeCall& k) {
            const Pads::State& s = pads.state[(k.arg(1) - 0x7000) / 0x10];
            const uint32_t out = k.arg(2);
            guest::st32(out, guest::ld32(out) + 1);  // packet number
            guest::st16(out + 4, s.buttons);
            for (uint32_t i = 0; i < 8; ++i) guest::st8(out + 6 + i, s.analog[i]);
            guest::st16(out + 14, static_cast<uint16_t>(s.lx));
            guest::st16(out + 16, static_cast<uint16_t>(s.ly));
            guest::st16(out + 18, static_cast<uint16_t>(s.rx));
            guest::st16(out + 20, static_cast<uint16_t>(s.ry));
            c.eax = 0;
        });
    FakeFunction& set_state = fakes.fake(kXInputSetStateAddress, "XInputSetState").args(2).releases(8)
        .reads_at_arg(2, 0, 1).clobbers_volatiles()
        .computes([](guest::GuestContext& c, const FakeCall&) { c.eax = kFeedbackPending; });
};

TEST_F(PadInputTest, InitOpensThePadsPresentAndSetsTheStartupValues) {
    fill_random(kPadInsertions, 8, 1);
    fill_random(kInputPortRecords, kPadPorts * kInputPortRecordSize, 2);
    fill_random(kPadRecords, (kPadPorts + 1) * kPadRecordSize, 3);
    pads.present = 0b1011;
    pads.open_fails = 0b0010;
    ASSERT_TRUE(step(InitInputDevices));

    EXPECT_EQ(get_devices.count(), 1u);
    EXPECT_EQ(get_devices.call(0).arg(1), kGamepadDeviceType);
    ASSERT_EQ(open.count(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const uint32_t port = std::array<uint32_t, 3>{0, 1, 3}[i];
        EXPECT_EQ(open.call(i).args, (std::vector<uint32_t>{kGamepadDeviceType, port, 0, 0}));
    }
    ASSERT_EQ(caps.count(), 2u);
    EXPECT_EQ(caps.call(1).args, (std::vector<uint32_t>{handle_of(3), port_record(3)}));
    EXPECT_EQ(guest::ld32(kPadOpenPorts), 0b1001u);
    EXPECT_EQ(guest::ld32(kPadInsertions), 0b1001u);
    EXPECT_EQ(guest::ld32(kPadRemovals), 0u);

    for (uint32_t port = 0; port < 4; ++port) {
        SCOPED_TRACE(port);
        std::vector<uint8_t> want(kInputPortRecordSize, 0);
        if (port == 0 || port == 3) {
            want[kPortCapabilities] = pads.subtype[port];
            for (int b = 0; b < 4; ++b) want[kPortHandle + b] = static_cast<uint8_t>(handle_of(port) >> (8 * b));
        }
        EXPECT_EQ(bytes_at(port_record(port), kInputPortRecordSize), want);
        std::vector<uint8_t> pad(kPadRecordSize, 0);
        pad[kPadRepeatDelay] = 30;
        pad[kPadRepeatInterval] = 5;
        pad[kPadPressWindow] = 12;
        EXPECT_EQ(bytes_at(pad_record(port), kPadRecordSize), pad);
    }
    EXPECT_EQ(bytes_at(kMergedPadRecord, kPadRecordSize), std::vector<uint8_t>(kPadRecordSize, 0));
}

// Pads plugged in and out between polls: a removed pad is closed and loses
// its stick rest values; an inserted one is opened; every open port's state is
// read into its record.
TEST_F(PadInputTest, PollFollowsInsertionsAndRemovals) {
    pads.present = 0b0011;
    ASSERT_TRUE(step(InitInputDevices));
    for (uint32_t port = 0; port < 4; ++port) put_u32s(pad_record(port) + kPadStickRest, {0x00050004, 0x00070006});
    pads.state[1].buttons = 0x21;
    pads.state[1].lx = -1234;

    pads.removals = 0b0101;   // port 2 was never open: its rest values stay
    pads.insertions = 0b1000;
    pads.open_fails = 0;
    ASSERT_TRUE(step(PollInputDevices));
    ASSERT_EQ(close.count(), 1u);
    EXPECT_EQ(close.call(0).arg(1), handle_of(0));
    EXPECT_EQ(guest::ld32(port_record(0) + kPortHandle), 0u);
    EXPECT_EQ(get_u32s(pad_record(0) + kPadStickRest, 2), (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(get_u32s(pad_record(2) + kPadStickRest, 2), (std::vector<uint32_t>{0x00050004, 0x00070006}));
    EXPECT_EQ(guest::ld32(port_record(3) + kPortHandle), handle_of(3));
    EXPECT_EQ(guest::ld32(kPadOpenPorts), 0b1010u);
    ASSERT_EQ(get_state.count(), 2u);
    EXPECT_EQ(get_state.call(0).args, (std::vector<uint32_t>{handle_of(1), port_record(1) + kPortState}));
    EXPECT_EQ(guest::ld16(port_record(1) + kPortButtons), 0x21u);
    EXPECT_EQ(guest::lds16(port_record(1) + kPortStickLX), -1234);

    // An insertion whose open fails leaves the port closed and unread.
    pads.insertions = 0b0100;
    pads.open_fails = 0b0100;
    get_state.clear();
    ASSERT_TRUE(step(PollInputDevices));
    EXPECT_EQ(guest::ld32(kPadOpenPorts), 0b1010u);
    EXPECT_EQ(get_state.count(), 2u);
}

// Analog buttons: clamped to 32..223, shifted down by 32 and rescaled, the
// product rounded to f32 before the truncation (191 x 255/191 is just below
// 255 in double precision and 255 in single). Kind A presses its button for
// every value from 32 up (32 itself included: it is not below 32, and the
// shift makes it 0 after the button is set); kind B only when the rescaled
// value is above 31.
TEST_F(PadInputTest, AnalogButtonsAreClampedShiftedAndRescaled) {
    pads.present = 0b0001;
    ASSERT_TRUE(step(InitInputDevices));
    struct Case {
        uint8_t raw;
        uint8_t byte;
        bool kind_a, kind_b;
    };
    const Case cases[] = {
        {0, 0, false, false},    {31, 0, false, false},   {32, 0, true, false},    {33, 1, true, false},
        {55, 30, true, false},   {56, 32, true, true},    {100, 90, true, true},   {223, 255, true, true},
        {224, 255, true, true},  {255, 255, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.raw));
        pads.state[0].analog[0] = k.raw;  // kind A
        pads.state[0].analog[6] = k.raw;  // kind B
        pads.state[0].analog[3] = k.raw;  // mapped by no table: passed through
        frame();
        const uint32_t held = guest::ld32(pad_record(0) + kPadHeld);
        EXPECT_EQ((held & kA) != 0, k.kind_a);
        EXPECT_EQ((held & kTrigger) != 0, k.kind_b);
        EXPECT_EQ(guest::ld8(pad_record(0) + kPadAnalog + 0), k.byte);
        EXPECT_EQ(guest::ld8(pad_record(0) + kPadAnalog + 6), k.byte);
        EXPECT_EQ(guest::ld8(pad_record(0) + kPadAnalog + 3), k.raw);
        EXPECT_EQ(guest::ld8(port_record(0) + kPortAnalogButtons), k.byte);
    }
    // The previous update's bytes move down.
    pads.state[0].analog[0] = 100;
    frame();
    EXPECT_EQ(guest::ld8(pad_record(0) + kPadAnalogPrevious), 255u);
    EXPECT_EQ(guest::ld8(pad_record(0) + kPadAnalog), 90u);
}

// Sticks: the rest value off, clamped to +-0x7FFF, a dead zone below 0x3000,
// the rest clamped to +-0x6FFF and moved 0x3000 toward 0, scaled (2.0 here),
// truncated, and the 16-bit result's high byte with sign. Stored in the order
// LY, LX, RY, RX.
TEST_F(PadInputTest, SticksLoseTheirDeadZoneAndKeepTheHighByte) {
    pads.present = 0b0001;
    ASSERT_TRUE(step(InitInputDevices));
    struct Case {
        int16_t raw, rest;
        int16_t want;
    };
    const Case cases[] = {
        {0x2FFF, 0, 0},       {0x3000, 0, 0},       {0x30FF, 0, 1},        {0x3100, 0, 2},
        {0x5000, 0, 0x40},    {0x7FFF, 0, 0x7F},    {0x6FFF, 0, 0x7F},     {-0x2FFF, 0, 0},
        {-0x3080, 0, -1},     {-0x3100, 0, -2},     {-0x8000, 0, -0x80},   {0x7FFF, -0x100, 0x7F},
        {0x3100, 0x100, 0},   {-0x8000, 0x100, -0x80}, {0x3000, -0x100, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.raw << " rest " << k.rest);
        put_u32s(pad_record(0) + kPadStickRest, {static_cast<uint16_t>(k.rest) * 0x10001u, static_cast<uint16_t>(k.rest) * 0x10001u});
        pads.state[0] = {};
        pads.state[0].ly = k.raw;
        pads.state[0].lx = static_cast<int16_t>(-k.raw - 1);
        pads.state[0].ry = k.raw;
        pads.state[0].rx = 0;
        frame();
        EXPECT_EQ(guest::lds16(pad_record(0) + kPadSticks + 0), k.want);  // LY
        EXPECT_EQ(guest::lds16(pad_record(0) + kPadSticks + 4), k.want);  // RY
        const uint32_t held = guest::ld32(pad_record(0) + kPadHeld);
        EXPECT_EQ((held & kLyUp) != 0, k.want > 0);
        EXPECT_EQ((held & kLyDown) != 0, k.want < 0);
    }
    // The x axes: LX second, RX last, each from its own raw value.
    put_u32s(pad_record(0) + kPadStickRest, {0, 0});
    pads.state[0].ly = 0;
    pads.state[0].lx = -0x7000;
    pads.state[0].ry = 0;
    pads.state[0].rx = 0x5000;
    frame();
    EXPECT_EQ(guest::lds16(pad_record(0) + kPadSticks + 2), -0x80);
    EXPECT_EQ(guest::lds16(pad_record(0) + kPadSticks + 6), 0x40);
    EXPECT_EQ(guest::ld32(pad_record(0) + kPadHeld) & (kLxLeft | kLxRight), kLxLeft);
    // The previous update's sticks move down.
    pads.state[0].lx = 0;
    frame();
    EXPECT_EQ(guest::lds16(pad_record(0) + kPadSticksPrevious + 2), -0x80);
    EXPECT_EQ(guest::lds16(pad_record(0) + kPadSticks + 2), 0);

    // The scaled value is cut to 16 bits before its high byte is taken: with
    // a scale of 4 a full deflection (0x3FFF x 4 = 0xFFFC) comes out as -1.
    plant_f32(kStickScaleConstant, 4.0f);
    pads.state[0].ly = 0x7FFF;
    frame();
    EXPECT_EQ(guest::lds16(pad_record(0) + kPadSticks + 0), -1);
}

// Held, pressed and released follow the buttons from update to update; the
// merged record ORs the pads; a closed port keeps its record at 0.
TEST_F(PadInputTest, ButtonWordsAndTheMergedRecord) {
    pads.present = 0b0101;
    ASSERT_TRUE(step(InitInputDevices));
    fill_random(pad_record(1) + kPadAnalog, 32, 9);  // a closed port's analog bytes and sticks are cleared
    pads.state[0].buttons = 0x01;  // up
    pads.state[2].buttons = 0x10;  // start
    frame();
    EXPECT_EQ(get_u32s(pad_record(0), 4), (std::vector<uint32_t>{kUp, 0, kUp, 0}));
    EXPECT_EQ(get_u32s(pad_record(2), 4), (std::vector<uint32_t>{kStart, 0, kStart, 0}));
    EXPECT_EQ(get_u32s(kMergedPadRecord, 4), (std::vector<uint32_t>{kUp | kStart, 0, kUp | kStart, 0}));
    std::vector<uint8_t> closed(kPadRecordSize, 0);
    closed[kPadRepeatDelay] = 30;
    closed[kPadRepeatInterval] = 5;
    closed[kPadPressWindow] = 12;
    for (uint32_t i = 0; i < kCounterButtonEntries; ++i) closed[kPadRepeatCounters + (i < 20 ? i : 19)] = 30;
    EXPECT_EQ(bytes_at(pad_record(1), kPadRecordSize), closed);

    pads.state[0].buttons = 0x11;  // up held, start pressed
    pads.state[2].buttons = 0;     // start released
    frame();
    EXPECT_EQ(get_u32s(pad_record(0), 4), (std::vector<uint32_t>{kUp | kStart, kUp, kStart, 0}));
    EXPECT_EQ(get_u32s(pad_record(2), 4), (std::vector<uint32_t>{0, kStart, 0, kStart}));
    EXPECT_EQ(get_u32s(kMergedPadRecord, 4), (std::vector<uint32_t>{kUp | kStart, kUp | kStart, kStart, kStart}));
}

// A button held from the first update repeats in that update, 30 updates
// later and then every 5; a press stays in the recent-press word for 12
// updates; a request clears the press windows at once.
TEST_F(PadInputTest, RepeatAndPressWindowTiming) {
    pads.present = 0b0001;
    ASSERT_TRUE(step(InitInputDevices));
    pads.state[0].analog[1] = 200;  // B held (counter entry 1)
    pads.state[0].buttons = 0x10;   // start: pressed in update 1 only
    std::vector<int> repeats, recent_start;
    for (int update = 1; update <= 45; ++update) {
        frame();
        if (update == 1) pads.state[0].buttons = 0;
        if (guest::ld32(pad_record(0) + kPadRepeat) & kB) repeats.push_back(update);
        if (guest::ld32(pad_record(0) + kPadRecentPress) & kStart) recent_start.push_back(update);
        EXPECT_EQ(guest::ld32(kMergedPadRecord + kPadRepeat), guest::ld32(pad_record(0) + kPadRepeat));
    }
    EXPECT_EQ(repeats, (std::vector<int>{1, 31, 36, 41}));
    std::vector<int> window;
    for (int u = 1; u <= 12; ++u) window.push_back(u);
    EXPECT_EQ(recent_start, window);

    pads.state[0].buttons = 0x10;
    frame();
    pads.state[0].buttons = 0;
    guest::st8(pad_record(0) + kPadClearWindows, 1);
    frame();
    EXPECT_EQ(guest::ld32(pad_record(0) + kPadRecentPress), 0u);
    EXPECT_EQ(guest::ld8(pad_record(0) + kPadClearWindows), 0u);
}

// The two sub-steps on their own take the pad record in EAX and keep it.
TEST_F(PadInputTest, SubStepsKeepTheirRecordArgument) {
    const uint32_t pad = pad_record(2);
    put_u32s(pad, {kA, 0, kA, 0, 0xFFFFFFFF, 0xFFFFFFFF});
    guest::st8(pad + kPadRepeatDelay, 7);
    guest::st8(pad + kPadPressWindow, 3);
    for (guest::GuestFn fn : {UpdatePadRepeat, UpdatePadPressWindow}) {
        GameCall call(fn);
        call.reg(Reg::EAX, pad).may_change({Reg::ECX, Reg::EDX}).may_write(pad, kPadRecordSize);
        ASSERT_TRUE(call.run());
    }
    EXPECT_EQ(guest::ld32(pad + kPadRepeat), kA);
    EXPECT_EQ(guest::ld8(pad + kPadRepeatCounters + 0), 7u);
    EXPECT_EQ(guest::ld32(pad + kPadRecentPress), kA);
    EXPECT_EQ(guest::ld8(pad + kPadWindowCounters + 0), 2u);
}

// Rumble: the countdown stops both motors when it runs out; a request is sent
// for every open port whose previous one is not pending.
TEST_F(PadInputTest, FeedbackCountsDownAndSendsWhenNotPending) {
    pads.present = 0b0111;
    ASSERT_TRUE(step(InitInputDevices));
    guest::st32(port_record(0) + kPortRumbleCountdown, 2);
    guest::st16(port_record(0) + kPortLeftMotor, 0x4000);
    guest::st16(port_record(0) + kPortRightMotor, 0x8000);
    guest::st32(port_record(1) + kPortFeedback, kFeedbackPending);
    guest::st32(port_record(2) + kPortFeedback, 5);
    guest::st32(port_record(3) + kPortRumbleCountdown, 0xFFFFFFFF);  // negative: left alone

    ASSERT_TRUE(step(UpdatePadFeedback));
    EXPECT_EQ(guest::ld32(port_record(0) + kPortRumbleCountdown), 1u);
    EXPECT_EQ(guest::ld16(port_record(0) + kPortLeftMotor), 0x4000u);
    EXPECT_EQ(guest::ld32(port_record(3) + kPortRumbleCountdown), 0xFFFFFFFFu);
    ASSERT_EQ(set_state.count(), 2u);  // ports 0 and 2; port 1 pending, port 3 closed
    EXPECT_EQ(set_state.call(0).args, (std::vector<uint32_t>{handle_of(0), port_record(0) + kPortFeedback}));
    EXPECT_EQ(set_state.call(1).args, (std::vector<uint32_t>{handle_of(2), port_record(2) + kPortFeedback}));
    EXPECT_EQ(set_state.call(1).words[0], std::vector<uint32_t>{0});  // the status cleared before sending

    // The requests are now pending: nothing is sent until the library
    // finishes them, but the countdown runs on and stops the motors.
    set_state.clear();
    guest::st32(port_record(0) + kPortFeedback, kFeedbackPending);
    guest::st32(port_record(2) + kPortFeedback, kFeedbackPending);
    ASSERT_TRUE(step(UpdatePadFeedback));
    EXPECT_EQ(set_state.count(), 0u);
    EXPECT_EQ(guest::ld32(port_record(0) + kPortRumbleCountdown), 0u);
    EXPECT_EQ(guest::ld16(port_record(0) + kPortLeftMotor), 0u);
    EXPECT_EQ(guest::ld16(port_record(0) + kPortRightMotor), 0u);
}

// StopPadRumble stops the motors of the open pads of subtype 1 or 2 for 60
// frames, whatever the low byte of EAX held.
TEST_F(PadInputTest, StopPadRumbleActsOnOpenPadsOfSubtypeOneOrTwo) {
    pads.present = 0b1111;
    pads.subtype[0] = 1;
    pads.subtype[1] = 2;
    pads.subtype[2] = 3;
    pads.subtype[3] = 1;
    ASSERT_TRUE(step(InitInputDevices));
    guest::st32(kPadOpenPorts, 0b0111);  // port 3 has a handle but is not open since the last poll
    for (uint32_t port = 0; port < 4; ++port) {
        guest::st16(port_record(port) + kPortLeftMotor, 0x1111);
        guest::st16(port_record(port) + kPortRightMotor, 0x2222);
    }
    GameCall call(StopPadRumble);
    contract(call).reg(Reg::EAX, 0xABCDEF00);
    ASSERT_TRUE(call.run());
    EXPECT_EQ(call.after().eax & 0xFFFFFF00u, 0xABCDEF00u);
    for (uint32_t port = 0; port < 4; ++port) {
        SCOPED_TRACE(port);
        const bool stopped = port < 2;
        EXPECT_EQ(guest::ld16(port_record(port) + kPortLeftMotor), stopped ? 0u : 0x1111u);
        EXPECT_EQ(guest::ld16(port_record(port) + kPortRightMotor), stopped ? 0u : 0x2222u);
        EXPECT_EQ(guest::ld32(port_record(port) + kPortRumbleCountdown), stopped ? 60u : 0u);
    }
}

}  // namespace
