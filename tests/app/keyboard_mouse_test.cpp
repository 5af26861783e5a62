// Keyboard, mouse and host-pad translation into the Xbox pad state: the fixed
// menu layout, the bindings of play, keys held through a menu, the game's own
// button configuration, chords and held-back taps on a host pad (with an
// injected clock), camera sensitivity and inversion, the mouse as a stick.
#include "app/keyboard_mouse.h"

#include <gtest/gtest.h>

#include <cstring>

#include "app/controls.h"
#include "guest/memory.h"
#include "support/guest_memory.h"
#include "support/scoped_env.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;

uint64_t g_now = 1000;
int g_menu = 0, g_charging = 0, g_first_person = 0, g_quick_open = 0, g_quick_owns = 0;

class KeyboardMouseTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("VLK_CONFIG_DIR", folder_.path().c_str());
        for (const char* v : {"VLK_FIXED_KEYS", "VLK_NO_PAD_REMAP", "VLK_F1_MENU"}) env_.set(v, nullptr);
        controls_reset();
        keyboard_mouse_reset();
        g_now = 1000;
        g_menu = g_charging = g_first_person = g_quick_open = g_quick_owns = 0;
        InputHooks& h = input_hooks();
        h.now_ms = [] { return g_now; };
        h.game_menu_active = [] { return g_menu; };
        h.player_charging = [] { return g_charging; };
        h.first_person_view = [] { return g_first_person; };
        h.quick_menu_is_open = [] { return g_quick_open; };
        h.quick_menu_owns_inputs = [] { return g_quick_owns; };
        h.window_has_focus = [] { return 1; };
        std::memset(keys_, 0, sizeof keys_);
    }
    void TearDown() override {
        keyboard_mouse_reset();
        controls_reset();
    }

    PadState keyboard(uint32_t mouse = 0) {
        PadState s;
        EXPECT_EQ(controls_keyboard_pad_state(keys_, mouse, &s), 1);
        return s;
    }
    // A host pad state with the given analog values (A, B, X, Y, black, white, LT, RT) and buttons.
    static PadState pad(std::initializer_list<int> analog, uint16_t buttons = 0) {
        PadState s;
        int i = 0;
        for (int v : analog) s.analog[i++] = static_cast<uint8_t>(v);
        s.buttons = buttons;
        return s;
    }
    PadState remap(PadState s, uint32_t index = 0) {
        controls_remap_pad_state(&s, index);
        return s;
    }

    TempFolder folder_;
    ScopedEnv env_;
    uint8_t keys_[512];
};

// What a single key or mouse button produces; checks every field.
struct KeyCase {
    int key;           // scancode, or 0 for a mouse-only case
    uint32_t mouse;    // mouse button mask
    uint16_t buttons;  // expected digital bits
    uint8_t analog[8];
    int16_t sticks[4];
};

void expect_state(const PadState& s, const KeyCase& c) {
    EXPECT_EQ(s.buttons, c.buttons);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(s.analog[i], c.analog[i]) << "analog " << i;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s.sticks[i], c.sticks[i]) << "stick " << i;
}

TEST_F(KeyboardMouseTest, MenuModeFollowsTheFixedLayout) {
    g_menu = 1;
    const KeyCase cases[] = {
        {82, 0, 0x01, {}, {}},                                 // Up
        {81, 0, 0x02, {}, {}},                                 // Down
        {40, 0, 0x10, {}, {}},                                 // Return: Start
        {88, 0, 0x10, {}, {}},                                 // Keypad Enter: Start
        {41, 0, 0x00, {}, {}},                                 // Escape: nothing in menus
        {42, 0, 0x20, {}, {}},                                 // Backspace: Back
        {44, 0, 0, {255, 0, 0, 0, 0, 0, 0, 0}, {}},            // Space: A
        {6, 0, 0, {255, 0, 255, 0, 0, 0, 0, 0}, {}},           // C: A and X
        {9, 0, 0, {0, 0, 0, 255, 0, 0, 0, 0}, {}},             // F: Y (no B in menus)
        {8, 0, 0, {0, 0, 0, 0, 0, 0, 0, 255}, {}},             // E: right trigger in menus
        {20, 0, 0, {0, 0, 0, 0, 0, 0, 255, 0}, {}},            // Q: left trigger in menus
        {43, 0, 0, {0, 0, 0, 0, 255, 0, 0, 0}, {}},            // Tab: black
        {0, 0x1, 0, {}, {}},                                   // mouse left: nothing in menus
        {26, 0, 0, {}, {0, 32767, 0, 0}},                      // W
        {4, 0, 0, {}, {-32767, 0, 0, 0}},                      // A
        {94, 0, 0, {}, {0, 0, 32767, 0}},                      // Keypad 6
        {93, 0, 0, {}, {0, 0, 0, -32767}},                     // Keypad 5
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.key << " mouse " << c.mouse);
        std::memset(keys_, 0, sizeof keys_);
        if (c.key) keys_[c.key] = 1;
        expect_state(keyboard(c.mouse), c);
    }
}

TEST_F(KeyboardMouseTest, PlayModeAppliesTheDefaultBindings) {
    const KeyCase cases[] = {
        {26, 0, 0, {}, {0, 32767, 0, 0}},                      // W: move forward
        {22, 0, 0, {}, {0, -32767, 0, 0}},                     // S: move back
        {7, 0, 0, {}, {32767, 0, 0, 0}},                       // D: move right
        {96, 0, 0, {}, {0, 0, 0, 32767}},                      // Keypad 8: camera up
        {92, 0, 0, {}, {0, 0, -32767, 0}},                     // Keypad 4: camera left
        {44, 0, 0, {255, 0, 0, 0, 0, 0, 0, 0}, {}},            // Space: jump = A
        {13, 0, 0, {0, 0, 255, 0, 0, 0, 0, 0}, {}},            // J: attack = X
        {8, 0, 0, {0, 255, 0, 0, 0, 0, 0, 0}, {}},             // E: projectile = B
        {9, 0, 0, {0, 255, 0, 255, 0, 0, 0, 0}, {}},           // F: duver = Y + B
        {6, 0, 0, {255, 0, 255, 0, 0, 0, 0, 0}, {}},           // C: wind run = X + A
        {225, 0, 0, {0, 0, 0, 0, 0, 0, 255, 0}, {}},           // Left Shift: guard = LT
        {20, 0, 0, {0, 0, 0, 0, 0, 0, 0, 255}, {}},            // Q: center camera = RT
        {21, 0, 0, {0, 0, 0, 0, 0, 255, 0, 0}, {}},            // R: karma window = white
        {41, 0, 0x10, {}, {}},                                 // Escape: pause = Start
        {25, 0, 0x80, {}, {}},                                 // V: right stick press
        {82, 0, 0x01, {}, {}},                                 // Up: D-pad up
        {0, 0x1, 0, {0, 0, 255, 0, 0, 0, 0, 0}, {}},           // mouse left: attack
        {0, 0x4, 0, {0, 0, 0, 255, 0, 0, 0, 0}, {}},           // mouse right: special attack = Y
        {0, 0x2, 0, {0, 0, 0, 0, 0, 0, 0, 255}, {}},           // mouse middle: center camera
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.key << " mouse " << c.mouse);
        std::memset(keys_, 0, sizeof keys_);
        if (c.key) keys_[c.key] = 1;
        expect_state(keyboard(c.mouse), c);
    }
    // Opposite directions cancel; a rebinding moves the output.
    std::memset(keys_, 0, sizeof keys_);
    keys_[26] = keys_[22] = 1;
    EXPECT_EQ(keyboard().sticks[kPadLeftY], 0);
    controls_set_binding(kActionJump, 0, 14);  // K jumps now
    keys_[26] = keys_[22] = 0;
    keys_[14] = 1;
    EXPECT_EQ(keyboard().analog[kPadA], 255);
    EXPECT_EQ(keyboard().analog[kPadY], 0);  // K left special attack
}

TEST_F(KeyboardMouseTest, FixedKeysSwitchKeepsTheLayoutInPlay) {
    ScopedEnv env{{"VLK_FIXED_KEYS", "1"}};
    keys_[41] = 1;  // Escape is Start in play
    keys_[9] = 1;   // F: Y and B in play
    const PadState s = keyboard(0x1);
    EXPECT_EQ(s.buttons, kPadStart);
    EXPECT_EQ(s.analog[kPadX], 255);  // mouse left in play
    EXPECT_EQ(s.analog[kPadY], 255);
    EXPECT_EQ(s.analog[kPadB], 255);
}

TEST_F(KeyboardMouseTest, KeysHeldThroughAMenuActOnlyAfterRelease) {
    g_menu = 1;
    keys_[40] = 1;  // Return confirms the menu
    EXPECT_EQ(keyboard(0x1).buttons, kPadStart);
    g_menu = 0;  // the game leaves the menu while Return and the mouse button are still down
    PadState s = keyboard(0x1);
    EXPECT_EQ(s.buttons, 0);
    EXPECT_EQ(s.analog[kPadX], 0);
    keys_[40] = 0;
    s = keyboard(0);
    EXPECT_EQ(s.buttons, 0);
    keys_[40] = 1;  // pressed again in play
    s = keyboard(0x1);
    EXPECT_EQ(s.buttons, kPadStart);
    EXPECT_EQ(s.analog[kPadX], 255);
}

TEST_F(KeyboardMouseTest, ActionsFollowTheGamesButtonConfiguration) {
    testing_support::GuestMemory memory;
    // The player moved attack (code 5) to A, jump (code 3) to X, duver (code 1)
    // onto the X + A chord entry and wind run (code 2) onto Y + B.
    const int32_t config[10] = {5, 4, 3, 6, 9, 10, 7, 8, 1, 2};
    for (int k = 0; k < 10; ++k) guest::st32(kGameButtonConfigAddress + 4 * k, static_cast<uint32_t>(config[k]));
    const struct {
        int key;
        uint8_t analog[8];
    } cases[] = {
        {13, {255, 0, 0, 0, 0, 0, 0, 0}},    // J: attack now on A
        {44, {0, 0, 255, 0, 0, 0, 0, 0}},    // Space: jump now on X
        {9, {255, 0, 255, 0, 0, 0, 0, 0}},   // F: duver now X + A
        {6, {0, 255, 0, 255, 0, 0, 0, 0}},   // C: wind run now Y + B
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        std::memset(keys_, 0, sizeof keys_);
        keys_[c.key] = 1;
        const PadState s = keyboard();
        for (int i = 0; i < 8; ++i) EXPECT_EQ(s.analog[i], c.analog[i]) << i;
    }
    // An invalid table (an entry above 10) falls back to the defaults.
    guest::st32(kGameButtonConfigAddress, 11);
    std::memset(keys_, 0, sizeof keys_);
    keys_[13] = 1;
    EXPECT_EQ(keyboard().analog[kPadX], 255);
}

TEST_F(KeyboardMouseTest, QuickMenuOpenGivesANeutralPad) {
    g_quick_open = 1;
    keys_[44] = keys_[26] = keys_[41] = 1;
    PadState k = keyboard(0x1);
    PadState p = remap(pad({255, 255, 0, 0, 0, 0, 200, 0}, kPadStart | kPadDpadUp));
    p.sticks[0] = 1234;
    controls_remap_pad_state(&p, 0);
    for (const PadState& s : {k, p}) {
        EXPECT_EQ(s.buttons, 0);
        for (uint8_t a : s.analog) EXPECT_EQ(a, 0);
        for (int16_t v : s.sticks) EXPECT_EQ(v, 0);
    }
}

TEST_F(KeyboardMouseTest, QuickMenuOwningInputsHidesItsKeysFromTheGame) {
    g_quick_owns = 1;
    keys_[82] = 1;  // Up: D-pad up and a quick-menu key
    keys_[26] = 1;  // W: not a quick-menu key
    PadState s = keyboard();
    EXPECT_EQ(s.buttons, 0);
    EXPECT_EQ(s.sticks[kPadLeftY], 32767);
    EXPECT_EQ(controls_quick_action_mask(keys_, 0, nullptr), 0x01u);
    // A pad: A (quick confirm) is hidden from the game, X is not.
    s = remap(pad({255, 0, 255}));
    EXPECT_EQ(s.analog[kPadA], 0);
    EXPECT_EQ(s.analog[kPadX], 255);
}

TEST_F(KeyboardMouseTest, RightStickSensitivityAndInversion) {
    controls_mouse_sensitivity_step(-1);
    controls_mouse_sensitivity_step(-1);
    ASSERT_EQ(controls_mouse_sensitivity(), 50);
    // Values past the dead zone of 18000 are scaled towards it: 18000 + (|v| - 18000) * s / 100.
    const struct {
        int16_t in, out;
    } cases[] = {{30000, 24000}, {18000, 18000}, {18001, 18000}, {-30000, -24000}, {32767, 25383}, {0, 0}};
    for (const auto& c : cases) {
        PadState s;
        s.sticks[kPadRightX] = c.in;
        s.sticks[kPadRightY] = c.in;
        s.sticks[kPadLeftX] = c.in;
        controls_adjust_right_stick(&s);
        EXPECT_EQ(s.sticks[kPadRightX], c.out) << c.in;
        EXPECT_EQ(s.sticks[kPadRightY], c.out) << c.in;
        EXPECT_EQ(s.sticks[kPadLeftX], c.in) << "left stick untouched";
    }
    for (int i = 0; i < 4; ++i) controls_mouse_sensitivity_step(1);  // 150: the camera patches scale instead
    ASSERT_EQ(controls_mouse_sensitivity(), 150);
    PadState s;
    s.sticks[kPadRightX] = 30000;
    controls_adjust_right_stick(&s);
    EXPECT_EQ(s.sticks[kPadRightX], 30000);

    // Inversion: the camera pair normally, the first-person pair in first-person view.
    controls_set_invert(0, 0, 1);
    controls_set_invert(1, 1, 1);
    s.sticks[kPadRightX] = -32768;
    s.sticks[kPadRightY] = 100;
    controls_adjust_right_stick(&s);
    EXPECT_EQ(s.sticks[kPadRightX], 32767);
    EXPECT_EQ(s.sticks[kPadRightY], 100);
    g_first_person = 1;
    s.sticks[kPadRightX] = 5;
    s.sticks[kPadRightY] = 100;
    controls_adjust_right_stick(&s);
    EXPECT_EQ(s.sticks[kPadRightX], 5);
    EXPECT_EQ(s.sticks[kPadRightY], -100);
}

TEST_F(KeyboardMouseTest, MouseMotionBecomesASmoothedStick) {
    // First sample: dt is taken as 10 ms. 9 px -> 900 px/s, smoothed with the
    // stored 0 to 450 px/s, half of the full scale of 900.
    pad_mouse_add_motion(9, -9);
    int32_t x = 0, y = 0;
    pad_mouse_stick(900.0f, &x, &y);
    EXPECT_EQ(x, 16383);
    EXPECT_EQ(y, 16383);  // screen up is stick up
    // Within 10 ms the stored velocity is reused, the new motion waits.
    g_now += 5;
    pad_mouse_add_motion(100, 0);
    pad_mouse_stick(900.0f, &x, &y);
    EXPECT_EQ(x, 16383);
    // 20 ms after the first sample: 100 px / 0.02 s = 5000 px/s; smoothed 2725 -> clamped full.
    g_now += 15;
    pad_mouse_stick(900.0f, &x, &y);
    EXPECT_EQ(x, 32767);
    EXPECT_EQ(y, 8191);  // the Y velocity halves: 450 / 2 = 225 px/s
    // A long pause counts as 100 ms at most.
    // -300 px / 0.1 s = -3000 px/s; smoothed (2725 - 3000) / 2 = -137.5 px/s.
    g_now += 5000;
    pad_mouse_add_motion(-300, 0);
    pad_mouse_stick(900.0f, &x, &y);
    EXPECT_EQ(x, -5006);
}

TEST_F(KeyboardMouseTest, OnePixelOfMouseMotionPassesTheDeadZone) {
    controls_update_mouse_capture();  // focus, keyboard in use, play: relative mode
    EXPECT_EQ(controls_mouse_capture_changed_recently(), 1);
    g_now += 300;
    EXPECT_EQ(controls_mouse_capture_changed_recently(), 0);
    pad_mouse_add_motion(1, 1);
    PadState s = keyboard();
    EXPECT_GE(s.sticks[kPadRightX], 18000);
    EXPECT_LE(s.sticks[kPadRightY], -18000);
    // In a menu the capture ends and the mouse is not a stick.
    g_menu = 1;
    controls_update_mouse_capture();
    g_now += 20;
    pad_mouse_add_motion(50, 0);
    s = keyboard();
    EXPECT_EQ(s.sticks[kPadRightX], 0);
}

TEST_F(KeyboardMouseTest, DefaultPadPassesUnchangedInPlay) {
    PadState in = pad({255, 0, 17, 41, 0, 200, 90, 3}, kPadStart | kPadDpadLeft | kPadRightThumb);
    in.sticks[0] = -20000;
    in.sticks[1] = 12;
    in.sticks[2] = 30000;
    in.sticks[3] = -1;
    for (int i = 0; i < 3; ++i) {
        const PadState out = remap(in);
        EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
        g_now += 16;
    }
}

TEST_F(KeyboardMouseTest, PadChordAndHeldBackTapByTime) {
    // Duver on LB + RB; LB stays the map (black), RB the karma window (white).
    controls_set_binding(kActionDuver, kPadSlot, input_pad_chord(kPadButtonLB, kPadButtonRB));
    ASSERT_EQ(controls_pad_bindings_changed(), 1);
    const PadState lb = pad({0, 0, 0, 0, 255}), both = pad({0, 0, 0, 0, 255, 255}), none = pad({});

    // A tap of LB under 60 ms is held back, then delivered for 50 ms after the release.
    EXPECT_EQ(remap(lb).analog[kPadBlack], 0);
    g_now += 30;
    EXPECT_EQ(remap(lb).analog[kPadBlack], 0);
    g_now += 10;
    EXPECT_EQ(remap(none).analog[kPadBlack], 255);
    g_now += 49;
    EXPECT_EQ(remap(none).analog[kPadBlack], 255);
    g_now += 1;
    EXPECT_EQ(remap(none).analog[kPadBlack], 0);

    // Held for 60 ms it arrives while held.
    g_now += 100;
    EXPECT_EQ(remap(lb).analog[kPadBlack], 0);
    g_now += 59;
    EXPECT_EQ(remap(lb).analog[kPadBlack], 0);
    g_now += 1;
    EXPECT_EQ(remap(lb).analog[kPadBlack], 255);
    g_now += 10;
    EXPECT_EQ(remap(none).analog[kPadBlack], 0);  // held long: no replay

    // Both together: the chord (Y + B through the game's chord entry), the members consumed.
    g_now += 100;
    PadState s = remap(both);
    EXPECT_EQ(s.analog[kPadY], 255);
    EXPECT_EQ(s.analog[kPadB], 255);
    EXPECT_EQ(s.analog[kPadBlack], 0);
    EXPECT_EQ(s.analog[kPadWhite], 0);
    // Letting go of one keeps the chord; the other alone never becomes the map.
    g_now += 100;
    s = remap(lb);
    EXPECT_EQ(s.analog[kPadY], 0);
    EXPECT_EQ(s.analog[kPadBlack], 0);
    g_now += 100;
    EXPECT_EQ(remap(none).analog[kPadBlack], 0);
    // Each pad index keeps its own timers.
    EXPECT_EQ(remap(lb, 1).analog[kPadBlack], 0);
    g_now += 60;
    EXPECT_EQ(remap(lb, 1).analog[kPadBlack], 255);
    EXPECT_EQ(remap(none, 0).analog[kPadBlack], 0);
}

TEST_F(KeyboardMouseTest, GameChordGuardBlocksTheLaterButton) {
    // Wind run moves to the pad's LB; the game would still fire it from X + A.
    controls_set_binding(kActionWindRun, kPadSlot, input_pad(kPadButtonLB));
    struct Step {
        uint64_t dt;
        PadState in;
        uint8_t x, a;
    };
    const PadState x = pad({0, 0, 255}), xa = pad({255, 0, 255}), a = pad({255}), none = pad({});
    const Step steps[] = {
        {0, x, 255, 0},      // attack (X)
        {20, xa, 255, 0},    // jump (A) 20 ms later: A blocked
        {50, xa, 255, 0},    // still blocked while held
        {100, x, 255, 0},    // A released: unblocked
        {10, xa, 255, 255},  // A again, 190 ms after X went down: no block
        {10, none, 0, 0},
        {200, a, 0, 255},    // A first,
        {150, xa, 255, 255}, // X 150 ms later: apart enough
        {10, none, 0, 0},
        {100, xa, 255, 0},   // both in the same millisecond: A is blocked
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        g_now += steps[i].dt;
        const PadState s = remap(steps[i].in);
        EXPECT_EQ(s.analog[kPadX], steps[i].x) << "step " << i;
        EXPECT_EQ(s.analog[kPadA], steps[i].a) << "step " << i;
    }
    // LB fires wind run itself, through the game's X + A chord.
    g_now += 100;
    remap(none);
    g_now += 100;
    const PadState s = remap(pad({0, 0, 0, 0, 255}));
    EXPECT_EQ(s.analog[kPadX], 255);
    EXPECT_EQ(s.analog[kPadA], 255);
}

TEST_F(KeyboardMouseTest, PadButtonsHeldThroughAMenuWaitForRelease) {
    controls_set_binding(kActionJump, kPadSlot, input_pad(kPadButtonY));  // remapping in force
    g_menu = 1;
    PadState s = remap(pad({255}, kPadStart));  // A and Start pass unchanged in menus
    EXPECT_EQ(s.analog[kPadA], 255);
    EXPECT_EQ(s.buttons, kPadStart);
    g_menu = 0;
    s = remap(pad({0, 0, 0, 255}, kPadStart));  // Y (jump now) and Start still held
    EXPECT_EQ(s.buttons, 0);
    EXPECT_EQ(s.analog[kPadA], 255);  // Y was not held in the menu
    g_now += 16;
    s = remap(pad({}));
    s = remap(pad({}, kPadStart));
    EXPECT_EQ(s.buttons, kPadStart);
}

TEST_F(KeyboardMouseTest, DpadTurnsTheCameraWhileCharging) {
    controls_set_dpad_camera_charging(1);
    g_charging = 1;
    keys_[80] = 1;  // Left
    PadState s = keyboard();
    EXPECT_EQ(s.buttons, 0);
    EXPECT_EQ(s.sticks[kPadRightX], -32767);
    // The charge ends while Left is still held: it stays out until released.
    g_charging = 0;
    s = keyboard();
    EXPECT_EQ(s.buttons, 0);
    EXPECT_EQ(s.sticks[kPadRightX], 0);
    keys_[80] = 0;
    keyboard();
    keys_[80] = 1;
    EXPECT_EQ(keyboard().buttons, kPadDpadLeft);

    // The same on a host pad (default bindings pass the pad through otherwise).
    g_charging = 1;
    s = remap(pad({}, kPadDpadUp | kPadDpadRight));
    EXPECT_EQ(s.buttons, 0);
    EXPECT_EQ(s.sticks[kPadRightX], 32767);
    EXPECT_EQ(s.sticks[kPadRightY], 32767);
    g_charging = 0;
    s = remap(pad({}, kPadDpadUp | kPadDpadRight));
    EXPECT_EQ(s.buttons, 0);
    s = remap(pad({}, kPadDpadRight));
    EXPECT_EQ(s.buttons, 0);
    s = remap(pad({}, kPadDpadUp | kPadDpadRight));
    EXPECT_EQ(s.buttons, kPadDpadUp);
}

TEST_F(KeyboardMouseTest, QuickActionMaskFromKeysMouseAndPad) {
    controls_set_binding(kActionToggleHud, 0, input_mouse(5));
    const struct {
        int key;
        uint32_t mouse;
        PadState pad;
        bool with_pad;
        uint32_t mask;
    } cases[] = {
        {82, 0, {}, false, 0x01},                  // Up
        {31, 0, {}, false, 0x02},                  // 2
        {42, 0, {}, false, 0x20},                  // Backspace
        {0, 0x10, {}, false, 0x40},                // mouse 5
        {0, 0, pad({41}), true, 0x10},             // pad A just held
        {0, 0, pad({40}), true, 0x00},             // pad A not yet
        {0, 0, pad({0, 200}, kPadDpadRight), true, 0x28},
        {13, 0, {}, false, 0x00},                  // J: no quick action
    };
    for (const auto& c : cases) {
        std::memset(keys_, 0, sizeof keys_);
        if (c.key) keys_[c.key] = 1;
        EXPECT_EQ(controls_quick_action_mask(keys_, c.mouse, c.with_pad ? &c.pad : nullptr), c.mask) << c.key;
    }
    EXPECT_EQ(controls_is_quick_input(40), 1);  // Return
    EXPECT_EQ(controls_is_quick_input(13), 0);
    EXPECT_EQ(controls_is_quick_input(0), 0);
}

TEST_F(KeyboardMouseTest, PadTriggersCountAsShiftAndCtrlForAWhile) {
    EXPECT_EQ(controls_shift_held(), 0);
    remap(pad({0, 0, 0, 0, 0, 0, 41, 255}));
    EXPECT_EQ(controls_shift_held(), 1);
    EXPECT_EQ(controls_ctrl_held(), 1);
    remap(pad({0, 0, 0, 0, 0, 0, 0, 255}), 1);  // other pads do not count
    EXPECT_EQ(controls_ctrl_held(), 1);
    g_now += 499;
    EXPECT_EQ(controls_shift_held(), 1);
    g_now += 1;
    EXPECT_EQ(controls_shift_held(), 0);
    remap(pad({0, 0, 0, 0, 0, 0, 40, 0}));
    EXPECT_EQ(controls_ctrl_held(), 0);
}

}  // namespace
