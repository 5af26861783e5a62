// Host game controllers through SDL, driven by SDL's virtual joysticks (no
// real device, SDL's dummy video driver): the report bits of a read, the
// keyboard standing in for pad 1, hot-plug, promotion to the first slot,
// rumble de-duplication, keyboard-or-controller switching and the scripted
// test pad.
#include "app/sdl_pads.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "app/controls.h"
#include "app/keyboard_mouse.h"
#include "support/scoped_env.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;

uint64_t g_now = 1000;
uint8_t g_keys[512];
struct RumbleCall {
    SDL_GameController* controller;
    uint16_t low, high;
    uint32_t duration;
};
std::vector<RumbleCall> g_rumbles;
int g_driver_rumbles = 0;
uint16_t g_driver_low = 0, g_driver_high = 0;

int SDLCALL driver_rumble(void*, Uint16 low, Uint16 high) {
    ++g_driver_rumbles;
    g_driver_low = low;
    g_driver_high = high;
    return 0;
}

// One virtual controller: 6 axes and 15 buttons in SDL's game-controller order.
struct Virtual {
    SDL_JoystickID id = -1;
    SDL_Joystick* joystick = nullptr;

    void button(SDL_GameControllerButton b, bool down) { SDL_JoystickSetVirtualButton(joystick, b, down ? 1 : 0); }
    void axis(SDL_GameControllerAxis a, int16_t v) { SDL_JoystickSetVirtualAxis(joystick, a, v); }
};

class SdlPadsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
        // The joystick subsystem stays up for the whole program so that the
        // pads' own start and stop do not take the virtual devices with them.
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_JOYSTICK | SDL_INIT_EVENTS), 0) << SDL_GetError();
    }
    static void TearDownTestSuite() { SDL_Quit(); }

    void SetUp() override {
        env_.set("VLK_CONFIG_DIR", folder_.path().c_str());
        for (const char* v : {"RECOMP_KEYBOARD", "RECOMP_PAD_HOST", "RECOMP_PAD_HOST_IDLE"}) env_.set(v, nullptr);
        controls_reset();
        keyboard_mouse_reset();
        pad_host_reset();
        g_now = 1000;
        std::memset(g_keys, 0, sizeof g_keys);
        g_rumbles.clear();
        g_driver_rumbles = 0;
        input_hooks().now_ms = [] { return g_now; };
        set_hooks();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    void TearDown() override {
        pad_host_reset();
        for (Virtual& v : virtuals_) detach(v);
        keyboard_mouse_reset();
        controls_reset();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    static void set_hooks() {
        PadHostHooks& h = pad_host_hooks();
        h.keyboard_state = [] { return static_cast<const uint8_t*>(g_keys); };
        h.mouse_buttons = [] { return 0u; };
        h.rumble = [](SDL_GameController* c, uint16_t low, uint16_t high, uint32_t ms) {
            g_rumbles.push_back({c, low, high, ms});
            return SDL_GameControllerRumble(c, low, high, ms);
        };
    }
    void start() {
        pad_host_start();
        set_hooks();  // start keeps them; set again in case a test reset them
    }

    Virtual& attach(const char* name, uint16_t vendor = 0, uint16_t product = 0) {
        SDL_VirtualJoystickDesc desc;
        std::memset(&desc, 0, sizeof desc);
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = 6;
        desc.nbuttons = 15;
        desc.name = name;
        desc.vendor_id = vendor;
        desc.product_id = product;
        desc.Rumble = driver_rumble;
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        EXPECT_GE(index, 0) << SDL_GetError();
        Virtual v;
        v.joystick = SDL_JoystickOpen(index);
        EXPECT_NE(v.joystick, nullptr) << SDL_GetError();
        v.id = SDL_JoystickInstanceID(v.joystick);
        v.axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
        v.axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
        virtuals_.push_back(v);
        return virtuals_.back();
    }
    static void detach(Virtual& v) {
        if (v.joystick == nullptr) return;
        SDL_JoystickClose(v.joystick);
        v.joystick = nullptr;
        for (int i = 0; i < SDL_NumJoysticks(); ++i)
            if (SDL_JoystickGetDeviceInstanceID(i) == v.id) {
                SDL_JoystickDetachVirtual(i);
                break;
            }
    }
    // One pass of the window's loop and the start of the next: the pads'
    // pump (which may feed the test pad), SDL's events (which apply the
    // virtual state), the pads' pump again.
    static void pump() {
        pad_host_pump();
        SDL_PumpEvents();
        pad_host_pump();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    static PadState raw(uint32_t pad) {
        PadState s;
        EXPECT_EQ(pad_read_raw(pad, &s), 0u) << "pad " << pad;
        return s;
    }

    TempFolder folder_;
    ScopedEnv env_;
    std::deque<Virtual> virtuals_;  // references stay valid as pads are added
};

TEST_F(SdlPadsTest, WithoutAControllerPadOneIsTheKeyboard) {
    const struct {
        const char* mode;
        uint32_t pad0;
    } cases[] = {{nullptr, 0}, {"", 0}, {"1", 0}, {"0", kPadNotConnected}, {"07", kPadNotConnected}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode ? c.mode : "(unset)");
        pad_host_reset();
        ScopedEnv env{{"RECOMP_KEYBOARD", c.mode}};
        start();
        g_keys[44] = 1;  // Space: jump
        PadState s;
        s.analog[kPadB] = 99;
        EXPECT_EQ(pad_read(0, &s), c.pad0);
        if (c.pad0 == 0) {
            EXPECT_EQ(s.analog[kPadA], 255);
            PadState again;
            pad_read(0, &again);
            EXPECT_EQ(again.packet, s.packet + 1);
        } else {
            EXPECT_EQ(s.analog[kPadB], 99) << "a failed read leaves the record alone";
        }
        EXPECT_EQ(pad_read(1, &s), kPadNotConnected);
        EXPECT_EQ(pad_read_raw(0, &s), kPadNotConnected);  // raw reads never take the keyboard
        EXPECT_EQ(pad_read(4, &s), kPadNotConnected);
        EXPECT_EQ(pad_connected(0), 0);
        EXPECT_EQ(pad_keyboard_in_use(), 1);
    }
}

TEST_F(SdlPadsTest, ReadsTurnControllerStateIntoReportBits) {
    Virtual& v = attach("Pad under test");
    start();
    raw(0);
    EXPECT_EQ(pad_connected(0), 1);
    uint8_t caps[26];
    std::memset(caps, 0xEE, sizeof caps);
    ASSERT_EQ(pad_capabilities(0, 0, caps), 0u);
    EXPECT_EQ(caps[0], 1);
    EXPECT_EQ(caps[1], 1);
    for (int i = 2; i < 26; ++i) EXPECT_EQ(caps[i], 0);
    EXPECT_EQ(pad_capabilities(1, 0, caps), kPadNotConnected);

    const struct {
        SDL_GameControllerButton button;
        uint16_t digital;
        int analog;  // -1: none
    } buttons[] = {
        {SDL_CONTROLLER_BUTTON_DPAD_UP, kPadDpadUp, -1},      {SDL_CONTROLLER_BUTTON_DPAD_DOWN, kPadDpadDown, -1},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, kPadDpadLeft, -1},  {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, kPadDpadRight, -1},
        {SDL_CONTROLLER_BUTTON_START, kPadStart, -1},         {SDL_CONTROLLER_BUTTON_BACK, kPadBack, -1},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, kPadLeftThumb, -1}, {SDL_CONTROLLER_BUTTON_RIGHTSTICK, kPadRightThumb, -1},
        {SDL_CONTROLLER_BUTTON_A, 0, kPadA},                  {SDL_CONTROLLER_BUTTON_B, 0, kPadB},
        {SDL_CONTROLLER_BUTTON_X, 0, kPadX},                  {SDL_CONTROLLER_BUTTON_Y, 0, kPadY},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 0, kPadBlack},   {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 0, kPadWhite},
    };
    uint32_t last_packet = 0;
    for (const auto& b : buttons) {
        SCOPED_TRACE(b.button);
        v.button(b.button, true);
        pump();
        const PadState s = raw(0);
        EXPECT_GT(s.packet, last_packet);
        last_packet = s.packet;
        EXPECT_EQ(s.buttons, b.digital);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(s.analog[i], i == b.analog ? 255 : 0) << i;
        v.button(b.button, false);
    }

    // Sticks: Y is turned over (SDL's grows downwards) by a bitwise NOT; triggers take the top 8 of 15 bits.
    const struct {
        int16_t lx, ly, rx, ry, lt, rt;
        int16_t out[4];
        uint8_t lt_out, rt_out;
    } axes[] = {
        {0, 0, 0, 0, -32768, -32768, {0, -1, 0, -1}, 0, 0},
        {1234, 32767, -32768, -32768, 32767, -32768, {1234, -32768, -32768, 32767}, 255, 0},
        {-5, -1, 32767, 100, -32768, 32767, {-5, 0, 32767, -101}, 0, 255},
    };
    for (const auto& a : axes) {
        v.axis(SDL_CONTROLLER_AXIS_LEFTX, a.lx);
        v.axis(SDL_CONTROLLER_AXIS_LEFTY, a.ly);
        v.axis(SDL_CONTROLLER_AXIS_RIGHTX, a.rx);
        v.axis(SDL_CONTROLLER_AXIS_RIGHTY, a.ry);
        v.axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, a.lt);
        v.axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, a.rt);
        pump();
        const PadState s = raw(0);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(s.sticks[i], a.out[i]) << "stick " << i << " lx " << a.lx;
        EXPECT_EQ(s.analog[kPadLeftTrigger], a.lt_out);
        EXPECT_EQ(s.analog[kPadRightTrigger], a.rt_out);
    }
    // A half-pulled trigger: SDL's controller value (0..32767) without its low 7 bits.
    v.axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0);
    pump();
    SDL_GameController* own = SDL_GameControllerFromInstanceID(v.id);
    ASSERT_NE(own, nullptr);
    const int half = SDL_GameControllerGetAxis(own, SDL_CONTROLLER_AXIS_TRIGGERLEFT);
    ASSERT_GT(half, 16000);
    EXPECT_EQ(raw(0).analog[kPadLeftTrigger], half / 128);
}

TEST_F(SdlPadsTest, ReadAppliesTheBindingsAndRawReadDoesNot) {
    Virtual& v = attach("Pad");
    start();
    controls_set_binding(kActionJump, kPadSlot, input_pad(kPadButtonY));  // Y jumps (the game's A)
    v.button(SDL_CONTROLLER_BUTTON_Y, true);
    pump();
    g_now += 100;
    PadState s;
    ASSERT_EQ(pad_read(0, &s), 0u);
    EXPECT_EQ(s.analog[kPadA], 255);
    EXPECT_EQ(s.analog[kPadY], 0);
    const PadState r = raw(0);
    EXPECT_EQ(r.analog[kPadA], 0);
    EXPECT_EQ(r.analog[kPadY], 255);
    EXPECT_EQ(r.packet, s.packet + 1) << "one packet counter per slot";
}

TEST_F(SdlPadsTest, HotPlugFillsAndEmptiesSlots) {
    Virtual& first = attach("First");
    start();
    EXPECT_EQ(pad_any_controller(), 1);
    PadState s;
    EXPECT_EQ(pad_read_raw(1, &s), kPadNotConnected);
    // A stick below the threshold moves nothing but tells the pads apart
    // (a button press would promote the second pad).
    Virtual& second = attach("Second");
    pump();
    second.axis(SDL_CONTROLLER_AXIS_LEFTX, 5000);
    pump();
    EXPECT_EQ(raw(1).sticks[kPadLeftX], 5000);
    EXPECT_EQ(raw(0).sticks[kPadLeftX], 0);

    // The first goes away: its slot empties, the second stays where it is.
    detach(first);
    pump();
    EXPECT_EQ(pad_read_raw(0, &s), kPadNotConnected);
    EXPECT_EQ(pad_connected(0), 0);
    EXPECT_EQ(pad_read_raw(1, &s), 0u);
    // A new controller fills the gap.
    Virtual& third = attach("Third");
    third.axis(SDL_CONTROLLER_AXIS_LEFTX, -7000);
    pump();
    EXPECT_EQ(raw(0).sticks[kPadLeftX], -7000);
    EXPECT_EQ(raw(1).sticks[kPadLeftX], 5000);
}

TEST_F(SdlPadsTest, PressingAButtonPromotesTheControllerToPadOne) {
    attach("One");
    attach("Two");
    Virtual& three = attach("Three");
    start();
    testing::internal::CaptureStdout();
    three.button(SDL_CONTROLLER_BUTTON_X, true);
    pump();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[INPUT] pad 3 -> 1: Three"), std::string::npos) << out;
    EXPECT_NE(out.find("the one before: One"), std::string::npos) << out;
    EXPECT_EQ(raw(0).analog[kPadX], 255);
    EXPECT_EQ(raw(2).analog[kPadX], 0);  // "One" took the third slot
    EXPECT_EQ(pad_last_active_controller(), three.id);
    three.button(SDL_CONTROLLER_BUTTON_X, false);
    pump();

    // Both players press at once (within 50 ms): the order stays.
    Virtual& one = virtuals_[0];
    three.button(SDL_CONTROLLER_BUTTON_A, true);
    one.button(SDL_CONTROLLER_BUTTON_A, true);
    pump();
    EXPECT_EQ(raw(0).analog[kPadA], 255);
    EXPECT_EQ(raw(2).analog[kPadA], 255);
    one.button(SDL_CONTROLLER_BUTTON_A, false);
    three.button(SDL_CONTROLLER_BUTTON_A, false);
    pump();
    PadState s = raw(0);
    three.button(SDL_CONTROLLER_BUTTON_B, true);
    pump();
    EXPECT_EQ(raw(0).analog[kPadB], 255) << "Three is still pad 1";
    (void)s;
}

TEST_F(SdlPadsTest, IdenticalRumbleWithinHalfASecondIsSentOnce) {
    attach("Rumbler");
    start();
    const uint16_t a[2] = {1000, 2000}, b[2] = {1000, 2001};
    const struct {
        uint64_t dt;
        const uint16_t* speeds;
        size_t sent;
    } steps[] = {
        {0, a, 1},    // sent, for 1000 ms
        {100, a, 1},  // same within 500 ms: not again
        {399, a, 1},
        {1, a, 2},    // 500 ms after the last one sent
        {10, b, 3},   // other speeds
        {10, a, 4},
    };
    for (const auto& st : steps) {
        g_now += st.dt;
        EXPECT_EQ(pad_set_rumble(0, st.speeds), 0u);
        EXPECT_EQ(g_rumbles.size(), st.sent) << "at " << g_now;
    }
    for (const RumbleCall& c : g_rumbles) EXPECT_EQ(c.duration, 1000u);
    EXPECT_GE(g_driver_rumbles, 1);  // it reaches the device
    EXPECT_EQ(g_driver_low, 1000);
    EXPECT_EQ(g_driver_high, 2000);
    EXPECT_EQ(pad_set_rumble(1, a), kPadNotConnected);
    EXPECT_EQ(pad_set_rumble(0, nullptr), kPadNotConnected);
}

TEST_F(SdlPadsTest, LastInputDecidesBetweenKeyboardAndController) {
    Virtual& v = attach("Pad");
    start();
    EXPECT_EQ(pad_keyboard_in_use(), 0);  // a controller and no input yet
    g_keys[44] = 1;                       // Space on the keyboard, nothing on the pad
    const auto push = [](SDL_Event e) { SDL_PushEvent(&e); };
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.xrel = 2;
    motion.motion.yrel = -1;  // 3 pixels: not enough
    push(motion);
    EXPECT_EQ(pad_keyboard_in_use(), 0);
    motion.motion.yrel = -2;  // 4 pixels
    push(motion);
    EXPECT_EQ(pad_keyboard_in_use(), 1);
    // The motion also reached the mouse stick: 4 px right and 3 px up in the first 10 ms.
    int32_t mx = 0, my = 0;
    pad_mouse_stick(900.0f, &mx, &my);
    EXPECT_EQ(mx, static_cast<int32_t>(0.5 * 400.0 / 900.0 * 32767.0));
    EXPECT_EQ(my, static_cast<int32_t>(0.5 * 300.0 / 900.0 * 32767.0));
    PadState s;
    ASSERT_EQ(pad_read(0, &s), 0u);
    EXPECT_EQ(s.analog[kPadA], 255) << "pad 1 reads the keyboard now";

    // A stick barely past the threshold hands pad 1 back to the controller; 12000 is not past it.
    v.axis(SDL_CONTROLLER_AXIS_LEFTX, 12000);
    pump();
    EXPECT_EQ(pad_keyboard_in_use(), 1);
    v.axis(SDL_CONTROLLER_AXIS_LEFTX, -12001);
    pump();
    EXPECT_EQ(pad_keyboard_in_use(), 0);
    ASSERT_EQ(pad_read(0, &s), 0u);
    EXPECT_EQ(s.analog[kPadA], 0);
    EXPECT_EQ(s.sticks[kPadLeftX], -12001);

    // A key press (not a repeat) switches back; a repeat does not.
    SDL_Event key{};
    key.type = SDL_KEYDOWN;
    key.key.repeat = 1;
    push(key);
    EXPECT_EQ(pad_keyboard_in_use(), 0);
    key.key.repeat = 0;
    push(key);
    EXPECT_EQ(pad_keyboard_in_use(), 1);
    v.button(SDL_CONTROLLER_BUTTON_START, true);
    pump();
    EXPECT_EQ(pad_keyboard_in_use(), 0);

    // With RECOMP_KEYBOARD=1 the keyboard is always mixed into the controller.
    pad_host_reset();
    ScopedEnv env{{"RECOMP_KEYBOARD", "1"}};
    start();
    v.button(SDL_CONTROLLER_BUTTON_START, false);
    v.button(SDL_CONTROLLER_BUTTON_BACK, true);
    pump();
    ASSERT_EQ(pad_read(0, &s), 0u);
    EXPECT_EQ(s.buttons, kPadBack);
    EXPECT_EQ(s.analog[kPadA], 255);
    EXPECT_EQ(s.sticks[kPadLeftX], -12001);
}

TEST_F(SdlPadsTest, ActiveControllerTypeFollowsTheLastInput) {
    Virtual& ps4 = attach("PS4 pad", 0x054C, 0x09CC);
    Virtual& plain = attach("Plain pad");
    start();
    // No controller input yet: the first filled slot.
    const int ps4_type = pad_active_controller_type();
    if (ps4_type != SDL_CONTROLLER_TYPE_PS4) GTEST_SKIP() << "SDL reports type " << ps4_type << " for the PS4 ids";
    EXPECT_EQ(pad_active_is_playstation(), 1);
    EXPECT_EQ(pad_active_is_nintendo(), 0);
    plain.button(SDL_CONTROLLER_BUTTON_A, true);
    pump();
    EXPECT_EQ(pad_active_is_playstation(), 0);
    ps4.button(SDL_CONTROLLER_BUTTON_A, true);
    pump();
    EXPECT_EQ(pad_active_is_playstation(), 1);
    // The prompts ask through the controls' hooks, which start filled in.
    ASSERT_NE(controls_hooks().pad_active_is_playstation, nullptr);
    EXPECT_EQ(controls_hooks().pad_active_is_playstation(), 1);
}

TEST_F(SdlPadsTest, TestPadPlaysTheFeedFile) {
    TempFolder feed_folder;
    const std::string feed = feed_folder.write("feed.txt", "");
    attach("Real pad");  // ignored while the test pad runs
    ScopedEnv env{{"RECOMP_PAD_HOST", feed.c_str()}};
    testing::internal::CaptureStdout();
    start();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("PAD: host test pad from " + feed + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Real pad"), std::string::npos) << "real controllers are left out: " << out;
    feed_folder.write("feed.txt", "b\n&a:500\nx\nlsl50+rt+nonsense:100\nbogus\n");
    // b [1000, 1150); a chained at once [1150, 1650); x 200 ms later [1850, 2000); the stick [2200, 2300).
    const struct {
        uint64_t at;
        int analog;  // the one analog button expected, -1 none
        int16_t left_x;
    } steps[] = {{1000, kPadB, 0},  {1149, kPadB, 0}, {1150, kPadA, 0}, {1649, kPadA, 0},
                 {1650, -1, 0},     {1849, -1, 0},    {1850, kPadX, 0}, {2000, -1, 0},
                 {2200, kPadRightTrigger, -16383},    {2300, -1, 0}};
    for (const auto& st : steps) {
        g_now = st.at;
        pump();
        const PadState s = raw(0);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(s.analog[i], i == st.analog ? 255 : 0) << "analog " << i << " at " << st.at;
        EXPECT_EQ(s.sticks[kPadLeftX], st.left_x) << "at " << st.at;
    }
    PadState s;
    EXPECT_EQ(pad_read_raw(1, &s), kPadNotConnected);
}

}  // namespace
