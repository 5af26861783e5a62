// Scripted input for automated runs (options tab, runtime menu, mouse), the
// F7/F8 keys and the mouse routed into the overlay's settings page and into
// the game. Time, the pad, the window and the overlay are fakes.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <iterator>
#include <utility>
#include <vector>

#include "app/controls.h"
#include "app/host_input.h"
#include "app/hover.h"
#include "app/input_report.h"
#include "app/keyboard_mouse.h"
#include "app/menu_test_drivers.h"
#include "app/runtime_menu.h"
#include "app/settings.h"
#include "app/settings_screen.h"
#include "support/scoped_env.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;

uint64_t g_now = 0;
int g_game_menu = 0;
int g_traces = 0, g_dumps = 0;
struct RowAnswer {
    int row, side, kind;
};
RowAnswer g_row{-1, 0, 0};
std::vector<SDL_Event> g_pushed;

// --- The scripts on their own ---

TEST(OptionsTestScript, FirstLetterAfter1000ThenEvery400AndRestartWaitsAgain) {
    OptionsTestScript script("udlrobx");
    std::vector<std::pair<uint64_t, char>> taken;
    std::vector<int> codes;
    for (uint64_t t = 5000; t <= 5000 + 1000 + 400 * 6 + 50; t += 10) {
        char letter = 0;
        const int code = script.next(t, &letter);
        if (letter) {
            taken.emplace_back(t - 5000, letter);
            codes.push_back(code);
        }
    }
    ASSERT_EQ(taken.size(), 7u);
    for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i].first, 1000 + 400 * i) << i;
    EXPECT_EQ(codes, (std::vector<int>{kNavUp, kNavDown, kNavLeft, kNavRight, kNavSelect, kNavBack, 0}));
    EXPECT_TRUE(script.done());

    OptionsTestScript again("du");
    char letter = 0;
    EXPECT_EQ(again.next(0, &letter), 0);
    again.restart(900);  // the wait starts over
    EXPECT_EQ(again.next(1000, &letter), 0);
    EXPECT_EQ(letter, 0);
    EXPECT_EQ(again.next(1900, &letter), kNavDown);
    EXPECT_EQ(letter, 'd');
}

TEST(MenuTestScript, ParsesDelayAndLettersAndRejectsOtherText) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {{"0", true}, {"2500", true}, {"300,udC", true}, {"300,", true}, {"", false},
                 {"abc", false}, {"-5", false}, {"300x", false}, {" 300", false}};
    for (const auto& c : cases) {
        MenuTestScript s;
        EXPECT_EQ(s.parse(c.text), c.ok) << c.text;
    }
    MenuTestScript none;
    EXPECT_FALSE(none.parse(nullptr));
}

TEST(MenuTestScript, OpensAfterTheDelayThenPlaysOneLetterEvery120WhileOpen) {
    MenuTestScript s;
    ASSERT_TRUE(s.parse("300,dzCb"));
    std::vector<std::pair<uint64_t, MenuTestAction>> actions;
    bool open = false;
    for (uint64_t t = 100; t <= 1200; t += 10) {
        if (t == 600) open = true;  // the presentation opens it a while later
        const MenuTestAction a = s.step(t, open);
        if (a.kind != MenuTestAction::kNone) actions.emplace_back(t, a);
    }
    // Open at 400 (300 after the first step); keys from 600 on, 120 apart; the
    // unknown "z" takes its turn (720) without an action.
    ASSERT_EQ(actions.size(), 4u);
    EXPECT_EQ(actions[0].first, 400u);
    EXPECT_EQ(actions[0].second.kind, MenuTestAction::kOpen);
    EXPECT_EQ(actions[1].first, 600u);
    EXPECT_EQ(actions[1].second.kind, MenuTestAction::kKey);
    EXPECT_EQ(actions[1].second.code, kNavDown);
    EXPECT_EQ(actions[2].first, 840u);
    EXPECT_EQ(actions[2].second.kind, MenuTestAction::kClick);
    EXPECT_EQ(actions[3].first, 960u);
    EXPECT_EQ(actions[3].second.kind, MenuTestAction::kKey);
    EXPECT_EQ(actions[3].second.code, kNavBack);
}

TEST(MouseTestScript, ParsesStepsWithKeptPositions) {
    std::vector<MouseTestStep> steps;
    ASSERT_TRUE(mouse_test_parse("M100,200 L R300.5,40 U,D", &steps));
    const MouseTestStep want[] = {{'M', 100, 200}, {'L', 100, 200}, {'R', 300.5f, 40}, {'U', 300.5f, 40},
                                  {'D', 300.5f, 40}};
    ASSERT_EQ(steps.size(), std::size(want));
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].letter, want[i].letter) << i;
        EXPECT_FLOAT_EQ(steps[i].x, want[i].x) << i;
        EXPECT_FLOAT_EQ(steps[i].y, want[i].y) << i;
    }
    ASSERT_TRUE(mouse_test_parse("L", &steps));
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_FLOAT_EQ(steps[0].x, 360);  // the centre until a position is given
    EXPECT_FLOAT_EQ(steps[0].y, 240);

    steps.assign(3, MouseTestStep{'M', 1, 1});
    for (const char* bad : {"Q", "M100", "M100,", "M,5", "m1,2", "Mnan,2"})
        EXPECT_FALSE(mouse_test_parse(bad, &steps)) << bad;
    EXPECT_EQ(steps.size(), 3u);  // untouched on failure
}

TEST(MouseTestScript, StartsAfterTheMenuIsSeenThenEvery500) {
    MouseTestScript s({{'M', 1, 1}, {'L', 1, 1}, {'U', 1, 1}});
    std::vector<uint64_t> at;
    for (uint64_t t = 0; t <= 4000; t += 10) {
        const bool seen = t >= 700 && t < 800;  // seen once; the clock keeps running
        if (s.step(t, seen)) at.push_back(t);
    }
    EXPECT_EQ(at, (std::vector<uint64_t>{1700, 2200, 2700}));
}

// --- Wired into the tab, the menu and the event router ---

class MenuDriversTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("VLK_CONFIG_DIR", dir_.path().c_str());
        env_.set("VLK_NO_SETTINGS", "1");
        for (const char* name : {"VLK_OPTIONS_TEST", "VLK_OPTIONS_TEST_GO", "VLK_MENU_TEST", "VLK_MOUSE_TEST",
                                 "VLK_MOUSE_TEST_ON", "VLK_F1_MENU", "VLK_TO_MAIN_MENU", "VLK_TAB_LOG"})
            env_.set(name, nullptr);
        settings_reset();
        controls_reset();
        runtime_menu_reset();
        hover_reset();
        host_input_reset();
        pad_synthetic_buttons = 0;
        pad_synthetic_analog = 0;
        pad_input_withheld = 0;
        g_now = 1000;
        g_game_menu = 0;
        g_traces = g_dumps = 0;
        g_row = {-1, 0, 0};
        g_pushed.clear();
        RuntimeMenuHooks& h = runtime_menu_hooks();
        h.pad_read = [](uint32_t, PadState* out) {
            *out = PadState{};
            return 0u;
        };
        h.keyboard_in_use = [] { return 1; };
        h.pad_capture_active = [] { return 0; };
        h.now_ms = [] { return g_now; };
        h.request_quit = [] {};
        h.frame_trace_request = [] { ++g_traces; };
        h.positions_dump_request = [] { ++g_dumps; };
        h.overlay_row_at = [](float, float, int* side, int* kind) {
            *side = g_row.side;
            *kind = g_row.kind;
            return g_row.row;
        };
        input_hooks().game_menu_active = [] { return g_game_menu; };
        // A 720 x 480 window showing the picture 1:1: HUD = window coordinates.
        pointer_hooks().window_sizes = [](uint32_t, int* w, int* hh, int* dw, int* dh) {
            *w = *dw = 720;
            *hh = *dh = 480;
        };
        pointer_hooks().picture_rect = [](int* l, int* t, int* w, int* hh) {
            *l = *t = 0;
            *w = 720;
            *hh = 480;
        };
        menu_test_hooks().push_event = [](SDL_Event* e) {
            g_pushed.push_back(*e);
            return 1;
        };
    }
    void TearDown() override {
        runtime_menu_reset();
        hover_reset();
        host_input_reset();
        input_hooks() = InputHooks{};
        settings_reset();
        controls_reset();
        pad_synthetic_buttons = 0;
        pad_synthetic_analog = 0;
        pad_input_withheld = 0;
    }
    static SDL_Event button(uint8_t which, float x = 0, float y = 0) {
        SDL_Event e{};
        e.type = SDL_MOUSEBUTTONDOWN;
        e.button.button = which;
        e.button.x = static_cast<int>(x);
        e.button.y = static_cast<int>(y);
        return e;
    }
    static SDL_Event wheel(int y) {
        SDL_Event e{};
        e.type = SDL_MOUSEWHEEL;
        e.wheel.y = y;
        e.wheel.preciseY = static_cast<float>(y);
        return e;
    }
    static SDL_Event motion(float x, float y) {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.x = static_cast<int>(x);
        e.motion.y = static_cast<int>(y);
        return e;
    }
    // Every code the tab hands out until its queue is empty (a select that
    // opened the tab shows as 0).
    static std::vector<int> drain_tab() {
        std::vector<int> codes;
        for (int i = 0; i < 8; ++i) {
            const bool was_open = options_tab_is_open();
            const int code = options_tab_poll();
            if (code == 0 && was_open == options_tab_is_open()) break;
            codes.push_back(code);
        }
        return codes;
    }
    TempFolder dir_;
    ScopedEnv env_;
};

TEST_F(MenuDriversTest, OptionsScriptFeedsTheTabAndOpensItWithSelect) {
    env_.set("VLK_OPTIONS_TEST", "odb");
    std::vector<std::pair<uint64_t, int>> codes;
    for (const uint64_t end = g_now + 2000; g_now < end; g_now += 10) {
        runtime_frame_tick();
        if (const int code = options_tab_poll()) codes.emplace_back(g_now, code);
        if (g_now == 2000) {
            EXPECT_TRUE(options_tab_is_open());  // "o" at 2000 opened it
        }
    }
    // "o" opened the tab (no code), "d" down at 2400, "b" back at 2800 lets go.
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_EQ(codes[0], (std::pair<uint64_t, int>{2400, kNavDown}));
    EXPECT_EQ(codes[1], (std::pair<uint64_t, int>{2800, kNavBack}));
    EXPECT_FALSE(options_tab_is_open());
    EXPECT_TRUE(options_tab_release_pending());
}

TEST_F(MenuDriversTest, MenuScriptOpensTheMenuAndItsClickChangesRowFive) {
    env_.set("VLK_MENU_TEST", "200,dC");
    const SettingsRecord before = settings_snapshot();
    // Half-size picture with a letterbox: the click goes through the scale.
    const int w = 600, h = 370;
    std::vector<uint32_t> out(static_cast<size_t>(w) * h);
    bool requested = false;
    for (int i = 0; i < 100; ++i, g_now += 10) {
        requested = runtime_frame_step() || requested;
        runtime_menu_frame(out.data(), w, h, nullptr);
    }
    EXPECT_TRUE(requested);
    ASSERT_TRUE(runtime_menu_is_open());
    // "d" moved from Resume to Quit game; the click at (860, 354) selected
    // settings row 5 and stepped it up (right of the "<" area).
    EXPECT_EQ(runtime_menu_selected(), 5);
    SettingsRecord want = before;
    settings_screen_change(&want, 5, +1);
    char got_text[64], want_text[64];
    const char* label = nullptr;
    settings_screen_row_text(runtime_menu_copy(), 5, &label, got_text, sizeof got_text);
    settings_screen_row_text(want, 5, &label, want_text, sizeof want_text);
    EXPECT_STREQ(got_text, want_text);
}

TEST_F(MenuDriversTest, MouseScriptPushesEventsThatMapBackToItsPoints) {
    // A 1280 x 800 window with a 2x drawable and the picture letterboxed in it.
    pointer_hooks().window_sizes = [](uint32_t, int* w, int* h, int* dw, int* dh) {
        *w = 1280;
        *h = 800;
        *dw = 2560;
        *dh = 1600;
    };
    pointer_hooks().picture_rect = [](int* l, int* t, int* w, int* h) {
        *l = 80;
        *t = 40;
        *w = 2400;
        *h = 1600;
    };
    hover_sources().menu_drawn_recently = [] { return g_now >= 3000 ? 1 : 0; };
    env_.set("VLK_MOUSE_TEST", "M180,120 L U R600,450 D");
    for (; g_now <= 7000; g_now += 10) runtime_frame_step();
    ASSERT_EQ(g_pushed.size(), 7u);  // move, down+up, wheel, down+up, wheel
    const struct {
        Uint32 type;
        uint8_t button;
        float hx, hy;
    } want[] = {{SDL_MOUSEMOTION, 0, 180, 120},          {SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 180, 120},
                {SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 180, 120}, {SDL_MOUSEWHEEL, 0, 0, 0},
                {SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 600, 450}, {SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT, 600, 450},
                {SDL_MOUSEWHEEL, 0, 0, 0}};
    for (size_t i = 0; i < g_pushed.size(); ++i) {
        const SDL_Event& e = g_pushed[i];
        ASSERT_EQ(e.type, want[i].type) << i;
        if (e.type == SDL_MOUSEWHEEL) {
            EXPECT_EQ(e.wheel.y, i == 3 ? 1 : -1);
            continue;
        }
        const bool is_motion = e.type == SDL_MOUSEMOTION;
        if (!is_motion) {
            EXPECT_EQ(e.button.button, want[i].button) << i;
        }
        float hx = 0, hy = 0;
        pointer_to_hud_coords(0, static_cast<float>(is_motion ? e.motion.x : e.button.x),
                              static_cast<float>(is_motion ? e.motion.y : e.button.y), &hx, &hy);
        EXPECT_NEAR(hx, want[i].hx, 0.6f) << i;
        EXPECT_NEAR(hy, want[i].hy, 0.6f) << i;
    }
}

TEST_F(MenuDriversTest, F7AndF8ReachTheirServicesOnFirstPressOnly) {
    auto key = [](SDL_Keycode sym, bool repeat) {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.sym = sym;
        e.key.repeat = repeat ? 1 : 0;
        runtime_event(e);
    };
    key(SDLK_F7, false);
    key(SDLK_F7, true);
    key(SDLK_F8, false);
    key(SDLK_F8, true);
    key(SDLK_F8, false);
    EXPECT_EQ(g_traces, 1);
    EXPECT_EQ(g_dumps, 2);
    SDL_Event up{};
    up.type = SDL_KEYUP;
    up.key.keysym.sym = SDLK_F7;
    runtime_event(up);
    EXPECT_EQ(g_traces, 1);
    // Without services the keys do nothing.
    runtime_menu_hooks().frame_trace_request = nullptr;
    runtime_menu_hooks().positions_dump_request = nullptr;
    key(SDLK_F7, false);
    key(SDLK_F8, false);
}

TEST_F(MenuDriversTest, ClicksOnOverlayRowsBecomeTabCodes) {
    g_game_menu = 1;
    const struct {
        int row, side, kind;
        bool open;
        std::vector<int> codes;  // what the tab hands out, 0 for the select that opens it
    } cases[] = {
        {3, 1, 0, false, {0, 0x10003, kNavRight}},
        {3, 0, 0, true, {0x10003, kNavLeft}},
        {70, 1, 0, true, {0x10046}},                    // rows 64..127 are only selected
        {130, 0, 0, true, {0x10082, kNavSelect}},       // 128 and up select
        {131, 0, 0, true, {0x10083}},                   // ...unless both low bits are set
        {5, 1, 1, true, {0x10005, kNavSelect}},         // page kind 1 selects
        {9, 0, 2, true, {0x10009, kNavSelect}},         // page kind 2: row then select
        {9, 0, 2, false, {0x10009, 0}},                 // ...where that select opens a free tab
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row * 100 + c.kind * 10 + (c.open ? 1 : 0));
        options_tab_poll();  // the tab is on screen
        if (c.open) options_tab_open();
        else {
            options_tab_back();
            options_tab_poll();
        }
        g_row = {c.row, c.side, c.kind};
        runtime_event(button(SDL_BUTTON_LEFT, 100, 200));
        EXPECT_EQ(drain_tab(), c.codes);
    }
}

TEST_F(MenuDriversTest, RightClickMotionWheelAndTabClicksOnTheOverlay) {
    g_game_menu = 1;
    options_tab_poll();
    runtime_event(button(SDL_BUTTON_RIGHT));
    runtime_event(wheel(1));
    EXPECT_TRUE(drain_tab().empty());  // nothing while the tab is not open

    options_tab_open();
    g_row = {4, 0, 0};
    runtime_event(motion(10, 10));
    runtime_event(motion(12, 10));  // same row: not selected again
    g_row = {6, 0, 0};
    runtime_event(motion(10, 40));
    runtime_event(wheel(-1));
    runtime_event(wheel(1));
    EXPECT_EQ(drain_tab(), (std::vector<int>{0x10004, 0x10006, kNavDown, kNavUp}));
    runtime_event(button(SDL_BUTTON_RIGHT));
    EXPECT_EQ(drain_tab(), (std::vector<int>{kNavBack}));

    // A click on one of the overlay's tabs lets go of the pad.
    pointer_hooks().hit_rects = [](HudRect* out, int max) {
        if (max < 1) return 0;
        out[0] = HudRect{100, 20, 200, 50, 1};
        return 1;
    };
    options_tab_open();
    ASSERT_EQ(pad_input_withheld, 1);
    g_row = {-1, 0, 0};
    runtime_event(button(SDL_BUTTON_LEFT, 150, 30));
    EXPECT_FALSE(options_tab_is_open());
    EXPECT_FALSE(options_tab_release_pending());
    EXPECT_EQ(pad_input_withheld, 0);
}

TEST_F(MenuDriversTest, MouseWithoutAGameMenuInjectsPresses) {
    const struct {
        SDL_Event event;
        uint8_t buttons, analog;
    } cases[] = {
        {wheel(1), 0x01, 0},          {wheel(-1), 0x02, 0},
        {button(SDL_BUTTON_RIGHT), 0, 0x02}, {button(SDL_BUTTON_X1), 0, 0x40},
        {button(SDL_BUTTON_X2), 0, 0x80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event.type * 10 + c.event.button.button);
        runtime_event(c.event);
        runtime_frame_step();
        EXPECT_EQ(pad_synthetic_buttons.load(), c.buttons);
        EXPECT_EQ(pad_synthetic_analog.load(), c.analog);
        g_now += 200;
        runtime_frame_step();  // released
        EXPECT_EQ(pad_synthetic_buttons.load(), 0);
        EXPECT_EQ(pad_synthetic_analog.load(), 0);
        g_now += 200;
    }
    // Keyboard and mouse not in use: the mouse is not the player's input.
    runtime_menu_hooks().keyboard_in_use = [] { return 0; };
    runtime_event(button(SDL_BUTTON_RIGHT));
    runtime_frame_step();
    EXPECT_EQ(pad_synthetic_analog.load(), 0);
}

}  // namespace
