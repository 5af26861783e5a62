// The settings tab's pad input, the injected presses, Return to Main Menu and
// the runtime menu's keys, mouse and picture. Time and the pad are fakes.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/builtin_font.h"
#include "app/controls.h"
#include "app/input_report.h"
#include "app/runtime_menu.h"
#include "app/settings.h"
#include "app/settings_screen.h"
#include "support/scoped_env.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;

uint64_t g_now = 0;
PadState g_pad{};
int g_quits = 0;
int g_restarts = 0;
std::vector<int> g_pauses;

class RuntimeMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("VLK_CONFIG_DIR", dir_.path().c_str());
        env_.set("VLK_NO_SETTINGS", "1");
        env_.set("VLK_TO_MAIN_MENU", nullptr);
        env_.set("VLK_F1_MENU", nullptr);
        settings_reset();
        controls_reset();
        runtime_menu_reset();
        pad_synthetic_buttons = 0;
        pad_synthetic_analog = 0;
        pad_input_withheld = 0;
        g_now = 1000;
        g_pad = PadState{};
        g_quits = g_restarts = 0;
        g_pauses.clear();
        RuntimeMenuHooks& h = runtime_menu_hooks();
        h.pad_read = [](uint32_t, PadState* out) {
            *out = g_pad;
            return 0u;
        };
        h.keyboard_in_use = [] { return 0; };
        h.pad_capture_active = [] { return 0; };
        h.now_ms = [] { return g_now; };
        h.request_quit = [] { ++g_quits; };
        h.restart = [] {
            ++g_restarts;
            return 5ul;
        };
        h.audio_menu_pause = [](int paused) { g_pauses.push_back(paused); };
    }
    void TearDown() override {
        runtime_menu_reset();
        settings_reset();
        controls_reset();
        pad_synthetic_buttons = 0;
        pad_synthetic_analog = 0;
        pad_input_withheld = 0;
    }
    // Polls the tab every 10 ms for ms milliseconds; the codes with their times.
    std::vector<std::pair<uint64_t, int>> poll_for(uint64_t ms) {
        std::vector<std::pair<uint64_t, int>> codes;
        for (uint64_t end = g_now + ms; g_now < end; g_now += 10) {
            runtime_frame_tick();
            if (const int code = options_tab_poll()) codes.emplace_back(g_now, code);
        }
        return codes;
    }
    void open_menu() {
        runtime_menu_request();
        std::vector<uint32_t> out(96 * 74);
        ASSERT_EQ(runtime_menu_frame(out.data(), 96, 74, nullptr), 1);
    }
    TempFolder dir_;
    ScopedEnv env_;
};

TEST_F(RuntimeMenuTest, PadWordFoldsAnalogButtonsAndTheLeftStick) {
    struct Case {
        uint16_t buttons;
        uint8_t a, b, lt, rt, x;
        int16_t lx, ly;
        uint32_t word;
    };
    const Case cases[] = {
        {0x30, 0, 0, 0, 0, 0, 0, 0, 0x30},
        {0, 41, 40, 255, 0, 41, 0, 0, kPadWordA | kPadWordLeftTrigger | kPadWordX},
        {0, 0, 41, 0, 41, 0, 0, 0, kPadWordB | kPadWordRightTrigger},
        {0, 0, 0, 0, 0, 0, 16001, 16001, 0x1 | 0x8},
        {0, 0, 0, 0, 0, 0, -16001, -16001, 0x2 | 0x4},
        {0, 0, 0, 0, 0, 0, 16000, -16000, 0},
    };
    for (const Case& c : cases) {
        PadState s{};
        s.buttons = c.buttons;
        s.analog[kPadA] = c.a;
        s.analog[kPadB] = c.b;
        s.analog[kPadLeftTrigger] = c.lt;
        s.analog[kPadRightTrigger] = c.rt;
        s.analog[kPadX] = c.x;
        s.sticks[kPadLeftX] = c.lx;
        s.sticks[kPadLeftY] = c.ly;
        EXPECT_EQ(runtime_pad_word(s), c.word);
    }
}

TEST_F(RuntimeMenuTest, HeldDownRepeatsAfter380ThenEvery90) {
    options_tab_open();
    poll_for(20);
    g_pad.buttons = kPadDpadDown;
    const uint64_t pressed_at = g_now;
    const auto codes = poll_for(700);
    ASSERT_GE(codes.size(), 4u);
    for (const auto& c : codes) EXPECT_EQ(c.second, kNavDown);
    EXPECT_EQ(codes[0].first, pressed_at);
    EXPECT_EQ(codes[1].first - codes[0].first, 380u);
    EXPECT_EQ(codes[2].first - codes[1].first, 90u);
    EXPECT_EQ(codes[3].first - codes[2].first, 90u);
    EXPECT_EQ(codes.size(), 1u + 1u + (700u - 380u - 10u) / 90u);
}

TEST_F(RuntimeMenuTest, TabOpensWithAAndLetsGoOnlyOnceEveryButtonIsUp) {
    poll_for(20);
    g_pad.analog[kPadA] = 255;
    EXPECT_TRUE(poll_for(10).empty());  // select opens the tab and is not passed on
    EXPECT_TRUE(options_tab_is_open());
    EXPECT_EQ(pad_input_withheld.load(), 1);

    g_pad.analog[kPadB] = 255;  // A still held, B pressed: back
    const auto codes = poll_for(10);
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0].second, kNavBack);
    EXPECT_FALSE(options_tab_is_open());
    EXPECT_TRUE(options_tab_release_pending());
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(runtime_frame_step());
        g_now += 16;
        EXPECT_EQ(pad_input_withheld.load(), 1) << "the game must not see the held buttons";
    }
    g_pad.analog[kPadA] = 0;
    runtime_frame_step();
    EXPECT_EQ(pad_input_withheld.load(), 1);  // B still down
    g_pad.analog[kPadB] = 0;
    runtime_frame_step();
    EXPECT_EQ(pad_input_withheld.load(), 0);
    EXPECT_FALSE(options_tab_release_pending());
    EXPECT_EQ(pad_synthetic_buttons.load(), 0);
    EXPECT_EQ(pad_synthetic_analog.load(), 0);

    // A trigger lets go of the pad at once.
    options_tab_open();
    g_pad.analog[kPadRightTrigger] = 200;
    poll_for(10);
    EXPECT_FALSE(options_tab_is_open());
    EXPECT_FALSE(options_tab_release_pending());
    EXPECT_EQ(pad_input_withheld.load(), 0);
}

TEST_F(RuntimeMenuTest, InjectedPressesAreHeld45MsWithGapsOf40) {
    ASSERT_TRUE(inject_press(kInjectA));
    ASSERT_TRUE(inject_press(kInjectStart));
    std::vector<std::pair<uint64_t, uint16_t>> changes;  // time, analog << 8 | digital
    uint16_t last = 0;
    for (int i = 0; i < 300; ++i, ++g_now) {
        runtime_frame_step();
        const uint16_t now = static_cast<uint16_t>(pad_synthetic_analog.load() << 8 | pad_synthetic_buttons.load());
        if (now != last) changes.emplace_back(g_now, now);
        last = now;
    }
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[0].second, 0x0100);  // A
    EXPECT_EQ(changes[1].first - changes[0].first, 45u);
    EXPECT_EQ(changes[1].second, 0);
    EXPECT_EQ(changes[2].first - changes[1].first, 40u);
    EXPECT_EQ(changes[2].second, 0x0010);  // Start
    EXPECT_EQ(changes[3].first - changes[2].first, 45u);

    for (int i = 0; i < 16; ++i) EXPECT_TRUE(inject_press(kInjectEscape));
    EXPECT_FALSE(inject_press(kInjectEscape));  // full: dropped
}

TEST_F(RuntimeMenuTest, QuitNeedsTwoSelectsAndSavesAChangedCopy) {
    env_.set("VLK_NO_SETTINGS", nullptr);
    open_menu();
    EXPECT_TRUE(runtime_menu_is_open());
    EXPECT_EQ(runtime_menu_selected(), kRuntimeMenuResumeRow);
    EXPECT_EQ(pad_input_withheld.load(), 1);
    EXPECT_EQ(g_pauses, std::vector<int>{1});

    runtime_menu_key(kNavDown, -1);
    ASSERT_EQ(runtime_menu_selected(), kRuntimeMenuQuitRow);
    runtime_menu_key(kNavSelect, -1);
    EXPECT_TRUE(runtime_menu_quit_armed());
    runtime_menu_key(kNavLeft, -1);  // any other key clears it
    EXPECT_FALSE(runtime_menu_quit_armed());

    // Change a setting (row 0), then quit with two selects.
    runtime_menu_key(kNavDown, -1);  // the rows wrap around
    ASSERT_EQ(runtime_menu_selected(), 0);
    SettingsRecord expected = runtime_menu_copy();
    settings_screen_change(&expected, 0, 1);
    runtime_menu_key(kNavRight, -1);
    const SettingsRecord store = settings_snapshot();
    ASSERT_NE(std::memcmp(&expected, &store, sizeof expected), 0) << "row 0 must change";
    runtime_menu_key(kNavUp, -1);
    EXPECT_EQ(runtime_menu_selected(), kRuntimeMenuQuitRow);
    runtime_menu_key(kNavSelect, -1);
    EXPECT_EQ(g_quits, 0);
    runtime_menu_key(kNavSelect, -1);
    EXPECT_EQ(g_quits, 1);
    ASSERT_TRUE(std::filesystem::exists(dir_ / "settings.ini"));
    SettingsRecord saved;
    testing::internal::CaptureStdout();
    settings_load(&saved);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::memcmp(&saved, &expected, sizeof saved), 0);
}

TEST_F(RuntimeMenuTest, ResumeAndBackCloseAndGiveThePadBack) {
    open_menu();
    runtime_menu_key(kNavSelect, -1);  // Resume is selected on opening
    EXPECT_FALSE(runtime_menu_is_open());
    EXPECT_EQ(g_pauses, (std::vector<int>{1, 0}));
    runtime_frame_step();  // all buttons up: the pad goes back
    EXPECT_EQ(pad_input_withheld.load(), 0);

    open_menu();
    runtime_menu_key(kNavBack, -1);
    EXPECT_FALSE(runtime_menu_is_open());
}

TEST_F(RuntimeMenuTest, MouseRowsAndChangeSides) {
    struct Case {
        float x, y;
        int row, change;
    };
    const Case cases[] = {
        {570, 126 + 42 * 3 + 10, 3, -1}, {620, 126 + 42 * 3 + 10, 3, 1},  {100, 126, 0, 1},
        {899, 126 + 42 * 9 + 35, 9, 1},  {900, 130, -1, 0},                {59, 130, -1, 0},
        {480, 580, 10, 0},               {330, 604, 11, 0},                {630, 604, -1, 0},
        {480, 640, -1, 0},               {480, 600, -1, 0},
    };
    for (const Case& c : cases) {
        int change = 7;
        EXPECT_EQ(runtime_menu_row_at(c.x, c.y, &change), c.row) << c.x << "," << c.y;
        EXPECT_EQ(change, c.change) << c.x << "," << c.y;
    }

    // Through the queue on a 960 x 740 picture (scale 1): a move selects, a
    // click at x 570 steps down, at x 620 up.
    runtime_menu_request();
    std::vector<uint32_t> out(960 * 740);
    ASSERT_EQ(runtime_menu_frame(out.data(), 960, 740, nullptr), 1);
    const SettingsRecord start = runtime_menu_copy();
    const uint32_t y = 126 + 42 * 2 + 10;
    ASSERT_TRUE(menu_input_push(kMenuMouseMove | (570u << 14) | y));
    runtime_menu_frame(out.data(), 960, 740, nullptr);
    EXPECT_EQ(runtime_menu_selected(), 2);
    EXPECT_EQ(std::memcmp(&start, &runtime_menu_copy(), sizeof start), 0);
    SettingsRecord down = start, up = start;
    settings_screen_change(&down, 2, -1);
    settings_screen_change(&up, 2, 1);
    ASSERT_TRUE(menu_input_push(kMenuMouseClick | (570u << 14) | y));
    runtime_menu_frame(out.data(), 960, 740, nullptr);
    EXPECT_EQ(std::memcmp(&down, &runtime_menu_copy(), sizeof down), 0);
    ASSERT_TRUE(menu_input_push(kMenuMouseClick | (620u << 14) | y));
    ASSERT_TRUE(menu_input_push(kMenuMouseClick | (620u << 14) | y));
    runtime_menu_frame(out.data(), 960, 740, nullptr);
    SettingsRecord down_up_up = down;
    settings_screen_change(&down_up_up, 2, 1);
    settings_screen_change(&down_up_up, 2, 1);
    EXPECT_EQ(std::memcmp(&down_up_up, &runtime_menu_copy(), sizeof up), 0);

    // Coordinates beyond 14 bits are dropped.
    EXPECT_FALSE(menu_mouse_push(true, 0x4000, 10));
    EXPECT_FALSE(menu_mouse_push(false, 10, 0x4000));
    EXPECT_FALSE(menu_mouse_push(false, -1, 10));
    EXPECT_TRUE(menu_mouse_push(false, 0x3FFF, 0x3FFF));
}

TEST_F(RuntimeMenuTest, PictureIsTheDimmedGameUnderThePanelWithText) {
    runtime_menu_request();
    const int w = 960, h = 740;
    std::vector<uint32_t> game(static_cast<size_t>(w) * h, 0xFF808080u);
    std::vector<uint32_t> out(game.size());
    ASSERT_EQ(runtime_menu_frame(out.data(), w, h, game.data()), 1);
    // An independent blend: the game at 30%, the panel, then the header.
    auto mix = [](int d, int s, int a) { return d + a * (s - d) / 255; };
    const int dim = 0x80 * 19662 / 65536;
    const int header_r = mix(mix(dim, 0x0E, 200), 0x1A, 235);
    const int header_b = mix(mix(dim, 0x12, 200), 0x0A, 235);
    const uint32_t corner = out[static_cast<size_t>(5) * w + 5];
    EXPECT_EQ(static_cast<int>((corner >> 16) & 0xFF), header_r);
    EXPECT_EQ(static_cast<int>(corner & 0xFF), header_b);
    // The red line under the header.
    EXPECT_EQ(out[static_cast<size_t>(91) * w + 400] & 0xFFFFFFu, 0xC82028u);
    // The title's text lights pixels in its box; the panel around it stays dark.
    const double title_w = builtin_font_text_width("KESTRO VANDEL UMBRA", 42);
    int lit = 0;
    for (int y = 14; y < 14 + 42; ++y)
        for (int x = static_cast<int>(480 - title_w / 2); x < static_cast<int>(480 + title_w / 2); ++x)
            if (((out[static_cast<size_t>(y) * w + x] >> 8) & 0xFF) > 0xC0) ++lit;
    EXPECT_GT(lit, 200);
    EXPECT_LT(((out[static_cast<size_t>(14) * w + 20] >> 8) & 0xFF), 0x40u);
}

TEST_F(RuntimeMenuTest, StartBackRequestsTheMenuWithTheF1Switch) {
    g_pad.buttons = kPadStart | kPadBack;
    EXPECT_FALSE(runtime_frame_step());  // the switch is off
    g_pad.buttons = 0;
    runtime_frame_step();
    env_.set("VLK_F1_MENU", "1");
    controls_reset();  // the switch is taken when controls.ini loads
    g_pad.buttons = kPadStart | kPadBack;
    EXPECT_TRUE(runtime_frame_step());
    open_menu();
    EXPECT_FALSE(runtime_frame_step());  // already open
}

TEST_F(RuntimeMenuTest, ReturnToMainMenuRestartsOnlyWithoutTheTitle) {
    // The title shows up within 1.5 s: no restart.
    return_to_main_menu();
    EXPECT_EQ(pad_synthetic_buttons.load() & 0x30, 0x30);
    for (int i = 0; i < 100; ++i, g_now += 10) {
        if (g_now == 1800) title_screen_up();
        runtime_frame_step();
    }
    EXPECT_EQ(pad_synthetic_buttons.load() & 0x30, 0);
    g_now += 10000;
    runtime_frame_step();
    EXPECT_EQ(g_restarts, 0);

    // No title: Start+Back is let go after 1.5 s, the restart comes at 8 s.
    runtime_menu_reset();
    SetUp();
    return_to_main_menu();
    const uint64_t start = g_now;
    bool let_go_at_1500 = false;
    for (; g_now - start < 9000; g_now += 10) {
        runtime_frame_step();
        if (g_now - start == 1500) let_go_at_1500 = (pad_synthetic_buttons.load() & 0x30) == 0;
        if (g_now - start == 1490) {
            EXPECT_EQ(pad_synthetic_buttons.load() & 0x30, 0x30);
        }
        if (g_now - start == 7990) {
            EXPECT_EQ(g_restarts, 0);
        }
    }
    EXPECT_TRUE(let_go_at_1500);
    EXPECT_EQ(g_restarts, 1);
    EXPECT_EQ(g_quits, 1);  // the restart failed: quit
}

// Closing applies only what changed: a V-Sync change reaches the V-Sync hook
// and nothing else, and the copy becomes the store.
TEST_F(RuntimeMenuTest, CloseAppliesOnlyChangedSettings) {
    static std::vector<std::string> calls;
    calls.clear();
    SettingsHooks& effects = settings_hooks();
    effects.set_vsync_mode = [](int32_t mode) { calls.push_back("vsync " + std::to_string(mode)); };
    effects.set_render_options = [](int32_t, int32_t, int32_t, int32_t) { calls.push_back("render"); };
    effects.request_window_mode = [](int32_t, int32_t, int32_t) { calls.push_back("window"); };
    effects.set_fps_overlay = [](bool) { calls.push_back("fps"); };
    const SettingsRecord store = settings_snapshot();
    int vsync_row = -1;
    SettingsRecord changed{};
    for (int row = 0; row < 10 && vsync_row < 0; ++row) {
        SettingsRecord r = store;
        settings_screen_change(&r, row, 1);
        if (r.vsync != store.vsync) vsync_row = row, changed = r;
    }
    ASSERT_GE(vsync_row, 0) << "one row steps V-Sync";
    open_menu();
    runtime_menu_key(kNavDown, -1);
    runtime_menu_key(kNavDown, -1);  // row 0
    for (int i = 0; i < vsync_row; ++i) runtime_menu_key(kNavDown, -1);
    runtime_menu_key(kNavRight, -1);
    runtime_menu_key(kNavBack, -1);
    EXPECT_EQ(calls, std::vector<std::string>{"vsync " + std::to_string(changed.vsync)});
    EXPECT_EQ(settings_get(SettingsOption::Vsync), changed.vsync);
}

// The event router: keys of the open menu, the tab's keys while it is seen,
// and mouse input only while keyboard and mouse are in use.
TEST_F(RuntimeMenuTest, EventsBecomeMenuAndTabCodes) {
    auto key = [](SDL_Keycode sym, uint16_t mod = 0) {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.sym = sym;
        e.key.keysym.mod = mod;
        runtime_event(e);
    };
    open_menu();
    const struct {
        SDL_Keycode sym;
        int selected;
    } steps[] = {{SDLK_s, 11}, {SDLK_DOWN, 0}, {SDLK_w, 11}, {SDLK_UP, 10}};
    std::vector<uint32_t> out(96 * 74);
    for (const auto& st : steps) {
        key(st.sym);
        runtime_menu_frame(out.data(), 96, 74, nullptr);
        EXPECT_EQ(runtime_menu_selected(), st.selected) << st.sym;
    }
    key(SDLK_RETURN, KMOD_LALT);  // Alt+Enter is the window's
    runtime_menu_frame(out.data(), 96, 74, nullptr);
    EXPECT_TRUE(runtime_menu_is_open());

    // The mouse counts only while keyboard and mouse are the input in use.
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.y = 1;
    wheel.wheel.preciseY = 1.0f;
    runtime_event(wheel);
    runtime_menu_frame(out.data(), 96, 74, nullptr);
    EXPECT_EQ(runtime_menu_selected(), 10);
    runtime_menu_hooks().keyboard_in_use = [] { return 1; };
    runtime_event(wheel);
    runtime_menu_frame(out.data(), 96, 74, nullptr);
    EXPECT_EQ(runtime_menu_selected(), 9);
    SDL_Event right{};
    right.type = SDL_MOUSEBUTTONDOWN;
    right.button.button = SDL_BUTTON_RIGHT;
    runtime_event(right);
    runtime_menu_frame(out.data(), 96, 74, nullptr);
    EXPECT_FALSE(runtime_menu_is_open());

    // Tab keys go to its queue while it is seen.
    options_tab_open();
    key(SDLK_DELETE);
    key(SDLK_LEFT);
    EXPECT_EQ(options_tab_poll(), kNavExtra);
    EXPECT_EQ(options_tab_poll(), kNavLeft);
    EXPECT_EQ(options_tab_poll(), 0);
}

}  // namespace
