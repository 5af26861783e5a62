// The settings screen: the value steps and texts of its rows, its input
// handling driven with made-up events and times (keys, mouse, controller,
// auto-repeat), its drawing checked pixel by pixel against the built-in
// font's atlas on SDL's software renderer, whole runs under SDL's dummy video
// driver with scripted keys, and one real window on a private Xvfb display.
//
// The real-window test runs in the normal build only: the sanitizer build
// skips it (the X libraries are not built for it).
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/builtin_font.h"
#include "app/settings.h"
#include "app/settings_screen.h"
#include "support/scoped_env.h"
#include "support/xvfb.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;
using testing_support::XvfbDisplay;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

SettingsRecord base_record() {
    SettingsRecord r{};
    r.aspect = 1;
    r.window_width = 1920;
    r.window_height = 1080;
    r.fullscreen = 0;
    r.render_scale = 2;
    r.vsync = 3;
    r.show_fps = 0;
    r.anisotropic_filtering = 16;
    r.msaa = 1;
    r.shadow_resolution = 1;
    r.skip_intro = 0;
    return r;
}

bool same(const SettingsRecord& a, const SettingsRecord& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---------------------------------------------------------------------------
// Row values.

TEST(SettingsScreenChange, EachRowStepsItsValueInACycle) {
    struct Case {
        int row, direction;
        void (*before)(SettingsRecord&);
        void (*want)(SettingsRecord&);
    };
    const Case cases[] = {
        // Aspect wraps both ways and snaps the window to the preset with the nearest height.
        {0, -1, [](SettingsRecord& r) { r.aspect = 1; },
         [](SettingsRecord& r) { r.aspect = 0, r.window_width = 1440, r.window_height = 1080; }},
        {0, -1, [](SettingsRecord& r) { r.aspect = 0, r.window_width = 960, r.window_height = 720; },
         [](SettingsRecord& r) { r.aspect = 4, r.window_width = 2560, r.window_height = 720; }},
        {0, +1, [](SettingsRecord& r) { r.aspect = 4, r.window_width = 2560, r.window_height = 720; },
         [](SettingsRecord& r) { r.aspect = 0, r.window_width = 960, r.window_height = 720; }},
        // Window size: the next preset, wrapping; a size that is no preset gives the first or the last.
        {1, +1, [](SettingsRecord&) {}, [](SettingsRecord& r) { r.window_width = 2560, r.window_height = 1440; }},
        {1, +1, [](SettingsRecord& r) { r.window_width = 3840, r.window_height = 2160; },
         [](SettingsRecord& r) { r.window_width = 1280, r.window_height = 720; }},
        {1, +1, [](SettingsRecord& r) { r.window_width = 1000, r.window_height = 700; },
         [](SettingsRecord& r) { r.window_width = 1280, r.window_height = 720; }},
        {1, -1, [](SettingsRecord& r) { r.window_width = 1000, r.window_height = 700; },
         [](SettingsRecord& r) { r.window_width = 3840, r.window_height = 2160; }},
        {1, -1, [](SettingsRecord& r) { r.aspect = 4, r.window_width = 1, r.window_height = 1; },
         [](SettingsRecord& r) { r.aspect = 4, r.window_width = 7680, r.window_height = 2160; }},
        // Display: Windowed, Fullscreen, Borderless in a cycle.
        {2, +1, [](SettingsRecord& r) { r.fullscreen = 2; }, [](SettingsRecord& r) { r.fullscreen = 0; }},
        {2, -1, [](SettingsRecord& r) { r.fullscreen = 0; }, [](SettingsRecord& r) { r.fullscreen = 2; }},
        {2, -1, [](SettingsRecord& r) { r.fullscreen = 1; }, [](SettingsRecord& r) { r.fullscreen = 0; }},
        // Render scale 1..10.
        {3, +1, [](SettingsRecord& r) { r.render_scale = 10; }, [](SettingsRecord& r) { r.render_scale = 1; }},
        {3, -1, [](SettingsRecord& r) { r.render_scale = 1; }, [](SettingsRecord& r) { r.render_scale = 10; }},
        // Lists: a value not in the list counts as the last entry.
        {4, +1, [](SettingsRecord& r) { r.anisotropic_filtering = 16; },
         [](SettingsRecord& r) { r.anisotropic_filtering = 0; }},
        {4, +1, [](SettingsRecord& r) { r.anisotropic_filtering = 3; },
         [](SettingsRecord& r) { r.anisotropic_filtering = 0; }},
        {4, -1, [](SettingsRecord& r) { r.anisotropic_filtering = 3; },
         [](SettingsRecord& r) { r.anisotropic_filtering = 8; }},
        {5, -1, [](SettingsRecord& r) { r.msaa = 1; }, [](SettingsRecord& r) { r.msaa = 8; }},
        {5, +1, [](SettingsRecord& r) { r.msaa = 0; }, [](SettingsRecord& r) { r.msaa = 1; }},
        {6, +1, [](SettingsRecord& r) { r.shadow_resolution = 8; },
         [](SettingsRecord& r) { r.shadow_resolution = 10; }},
        {6, -1, [](SettingsRecord& r) { r.shadow_resolution = 5; },
         [](SettingsRecord& r) { r.shadow_resolution = 8; }},
        // V-Sync follows the store's own cycle: Off, Mailbox, FIFO, Adaptive.
        {7, +1, [](SettingsRecord& r) { r.vsync = 1; }, [](SettingsRecord& r) { r.vsync = 3; }},
        {7, -1, [](SettingsRecord& r) { r.vsync = 0; }, [](SettingsRecord& r) { r.vsync = 2; }},
        // Toggles, either direction.
        {8, -1, [](SettingsRecord&) {}, [](SettingsRecord& r) { r.show_fps = 1; }},
        {9, +1, [](SettingsRecord& r) { r.skip_intro = 1; }, [](SettingsRecord& r) { r.skip_intro = 0; }},
        // The buttons, rows outside the table and other directions change nothing.
        {10, +1, [](SettingsRecord&) {}, [](SettingsRecord&) {}},
        {11, -1, [](SettingsRecord&) {}, [](SettingsRecord&) {}},
        {-1, +1, [](SettingsRecord&) {}, [](SettingsRecord&) {}},
        {12, +1, [](SettingsRecord&) {}, [](SettingsRecord&) {}},
        {3, 0, [](SettingsRecord&) {}, [](SettingsRecord&) {}},
        {3, 2, [](SettingsRecord&) {}, [](SettingsRecord&) {}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(testing::Message() << "case " << i << " row " << cases[i].row << " dir " << cases[i].direction);
        SettingsRecord got = base_record();
        cases[i].before(got);
        SettingsRecord want = got;
        cases[i].want(want);
        settings_screen_change(&got, cases[i].row, cases[i].direction);
        EXPECT_TRUE(same(got, want)) << "aspect " << got.aspect << " window " << got.window_width << "x"
                                     << got.window_height << " display " << got.fullscreen << " scale "
                                     << got.render_scale << " af " << got.anisotropic_filtering << " msaa "
                                     << got.msaa << " shadow " << got.shadow_resolution << " vsync " << got.vsync;
    }
    settings_screen_change(nullptr, 0, +1);  // no record: nothing to do, no crash
}

// Every cycle comes back to where it started after as many steps as it has
// values, in either direction, and +1 then -1 is the identity on its values.
TEST(SettingsScreenChange, CyclesAreClosedAndStepsInvertEachOther) {
    const int lengths[10] = {5, 0, 3, 10, 5, 4, 5, 4, 2, 2};  // row 1: the preset list's length
    for (int row = 0; row < 10; ++row) {
        for (int direction : {-1, +1}) {
            SCOPED_TRACE(testing::Message() << "row " << row << " dir " << direction);
            SettingsRecord start = base_record();
            const int n = row == 1 ? settings_window_preset_count(start.aspect) : lengths[row];
            SettingsRecord r = start;
            for (int k = 0; k < n; ++k) {
                settings_screen_change(&r, row, direction);
                if (k + 1 < n) {
                    EXPECT_FALSE(same(r, start)) << "back early after " << k + 1 << " steps";
                }
            }
            EXPECT_TRUE(same(r, start));
            settings_screen_change(&r, row, direction);
            settings_screen_change(&r, row, -direction);
            EXPECT_TRUE(same(r, start));
        }
    }
}

TEST(SettingsScreenRowText, LabelsAndValuesOfEveryRow) {
    SettingsRecord r = base_record();
    r.anisotropic_filtering = 0;
    r.msaa = 4;
    r.shadow_resolution = 10;
    r.render_scale = 7;
    r.vsync = 2;
    r.show_fps = 1;
    r.skip_intro = 1;
    r.fullscreen = 2;
    const struct {
        int row;
        const char* label;
        const char* value;
    } cases[] = {
        {0, "Aspect ratio", "16:9"},
        {1, "Window size", "1920 x 1080"},
        {2, "Display", "Borderless"},
        {3, "Render resolution", "7x 5040x3360"},
        {4, "Anisotropic filtering", "Off"},
        {5, "Anti-aliasing (MSAA)", "4x"},
        {6, "Shadow resolution", "10x"},
        {7, "V-Sync", "Adaptive"},
        {8, "Show FPS", "On"},
        {9, "Skip intros and warnings", "Yes"},
        {10, "Start game", ""},
        {11, "Quit", ""},
    };
    for (const auto& c : cases) {
        const char* label = nullptr;
        char value[32];
        std::memset(value, 'x', sizeof value);
        settings_screen_row_text(r, c.row, &label, value, sizeof value);
        ASSERT_NE(label, nullptr) << c.row;
        EXPECT_STREQ(label, c.label);
        EXPECT_STREQ(value, c.value) << c.row;
    }
    // The other spellings of the value columns.
    r.anisotropic_filtering = 8, r.msaa = 1, r.shadow_resolution = 1, r.show_fps = 0, r.skip_intro = 0;
    r.aspect = 3, r.fullscreen = 1;
    const struct {
        int row;
        const char* value;
    } more[] = {{0, "21:9"}, {2, "Fullscreen"}, {4, "8x"}, {5, "Off"}, {6, "Original"}, {8, "Off"}, {9, "No"}};
    for (const auto& c : more) {
        char value[32];
        settings_screen_row_text(r, c.row, nullptr, value, sizeof value);
        EXPECT_STREQ(value, c.value) << c.row;
    }
    // Outside the rows: no label; a short buffer is truncated and terminated.
    const char* label = "unchanged";
    char value[4] = "abc";
    settings_screen_row_text(r, 12, &label, value, sizeof value);
    EXPECT_EQ(label, nullptr);
    EXPECT_STREQ(value, "");
    settings_screen_row_text(r, 3, nullptr, value, sizeof value);
    EXPECT_STREQ(value, "7x ");
}

// ---------------------------------------------------------------------------
// Input handling.

SDL_Event key(SDL_Keycode sym) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = sym;
    return e;
}
SDL_Event motion(int x, int y) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    return e;
}
SDL_Event click(int x, int y, uint8_t button = SDL_BUTTON_LEFT) {
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.x = x;
    e.button.y = y;
    e.button.button = button;
    return e;
}
SDL_Event pad_button(uint8_t button, bool down = true) {
    SDL_Event e{};
    e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
    e.cbutton.button = button;
    return e;
}
SDL_Event axis(uint8_t which, int16_t value) {
    SDL_Event e{};
    e.type = SDL_CONTROLLERAXISMOTION;
    e.caxis.axis = which;
    e.caxis.value = value;
    return e;
}

TEST(SettingsScreenInput, KeysMoveChangeActivateAndQuit) {
    SettingsRecord r = base_record();
    SettingsScreen s(&r, 0);
    EXPECT_EQ(s.selected(), kSettingsScreenStartRow);
    EXPECT_EQ(s.result(), -1);

    // Up and "w" go up, wrapping; Down and "s" down.
    const struct {
        SDL_Keycode sym;
        int want_row;
    } moves[] = {{SDLK_DOWN, 11}, {SDLK_s, 0}, {SDLK_UP, 11}, {SDLK_w, 10}, {SDLK_w, 9}, {SDLK_UP, 8}};
    for (const auto& m : moves) {
        s.handle_event(key(m.sym), 1000);
        EXPECT_EQ(s.selected(), m.want_row) << SDL_GetKeyName(m.sym);
    }
    // Right/"d" and Left/"a" change the selected row; Return, keypad Enter and
    // Space change a setting row by +1. Other keys do nothing.
    s.handle_event(key(SDLK_UP), 1000);  // row 7: V-Sync, 3 (FIFO)
    s.handle_event(key(SDLK_RIGHT), 1000);
    EXPECT_EQ(r.vsync, 2);
    s.handle_event(key(SDLK_a), 1000);
    EXPECT_EQ(r.vsync, 3);
    s.handle_event(key(SDLK_LEFT), 1000);
    EXPECT_EQ(r.vsync, 1);
    s.handle_event(key(SDLK_d), 1000);
    s.handle_event(key(SDLK_RETURN), 1000);
    s.handle_event(key(SDLK_KP_ENTER), 1000);
    s.handle_event(key(SDLK_SPACE), 1000);
    EXPECT_EQ(r.vsync, settings_step_vsync(settings_step_vsync(settings_step_vsync(3, 1), 1), 1));
    const SettingsRecord before = r;
    s.handle_event(key(SDLK_q), 1000);
    s.handle_event(key(SDLK_F1), 1000);
    EXPECT_TRUE(same(r, before));
    EXPECT_EQ(s.selected(), 7);
    EXPECT_EQ(s.result(), -1);

    // Left/Right on a button row change nothing; Return on "Quit" quits.
    s.handle_event(key(SDLK_DOWN), 1000);
    s.handle_event(key(SDLK_DOWN), 1000);
    s.handle_event(key(SDLK_DOWN), 1000);
    s.handle_event(key(SDLK_DOWN), 1000);
    EXPECT_EQ(s.selected(), 11);
    s.handle_event(key(SDLK_RIGHT), 1000);
    EXPECT_TRUE(same(r, before));
    s.handle_event(key(SDLK_RETURN), 1000);
    EXPECT_EQ(s.result(), 0);

    // Return on "Start game" starts; Escape and a quit request quit.
    SettingsScreen start(&r, 0);
    start.handle_event(key(SDLK_SPACE), 10);
    EXPECT_EQ(start.result(), 1);
    SettingsScreen escape(&r, 0);
    escape.handle_event(key(SDLK_ESCAPE), 10);
    EXPECT_EQ(escape.result(), 0);
    SettingsScreen closed(&r, 0);
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    closed.handle_event(quit, 10);
    EXPECT_EQ(closed.result(), 0);
}

TEST(SettingsScreenInput, RowsUnderThePointer) {
    const struct {
        int y, row;
    } cases[] = {
        {0, -1},   {127, -1}, {128, 0},  {171, 0},  {172, 1},  {567, 9},
        {568, 9},  {583, 9},  {584, 10}, {627, 10}, {628, 11}, {671, 11},
        {672, -1}, {747, -1}, {-5, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(SettingsScreen::row_at(c.y), c.row) << "y " << c.y;
    // Each row's drawn slot maps back to the row.
    for (int row = 0; row < kSettingsScreenRows; ++row) {
        EXPECT_EQ(SettingsScreen::row_at(SettingsScreen::row_top(row)), row);
        EXPECT_EQ(SettingsScreen::row_at(SettingsScreen::row_top(row) + 43), row);
    }
}

TEST(SettingsScreenInput, MouseSelectsAfterHalfASecondAndClicksChangeOrActivate) {
    SettingsRecord r = base_record();
    SettingsScreen s(&r, 5000);
    // Motion in the first 500 ms after the window opened is ignored.
    s.handle_event(motion(300, SettingsScreen::row_top(2) + 10), 5000);
    s.handle_event(motion(300, SettingsScreen::row_top(2) + 10), 5499);
    EXPECT_EQ(s.selected(), kSettingsScreenStartRow);
    s.handle_event(motion(300, SettingsScreen::row_top(2) + 10), 5500);
    EXPECT_EQ(s.selected(), 2);
    // Above the rows or below them: the selection stays.
    s.handle_event(motion(300, 50), 6000);
    s.handle_event(motion(300, 700), 6000);
    EXPECT_EQ(s.selected(), 2);

    // Clicks work at once, select the row and change it: left half or the
    // right button -1, right half +1.
    SettingsScreen c(&r, 5000);
    const int y3 = SettingsScreen::row_top(3) + 20;
    c.handle_event(click(700, y3), 5000);
    EXPECT_EQ(c.selected(), 3);
    EXPECT_EQ(r.render_scale, 3);
    c.handle_event(click(599, y3), 5000);
    EXPECT_EQ(r.render_scale, 2);
    c.handle_event(click(600, y3, SDL_BUTTON_RIGHT), 5000);
    EXPECT_EQ(r.render_scale, 1);
    c.handle_event(click(600, y3), 5000);
    EXPECT_EQ(r.render_scale, 2);
    // A click outside the rows does nothing; on a button it activates it.
    c.handle_event(click(480, 20), 5000);
    EXPECT_EQ(c.selected(), 3);
    EXPECT_EQ(c.result(), -1);
    c.handle_event(click(480, SettingsScreen::row_top(11) + 5), 5000);
    EXPECT_EQ(c.selected(), 11);
    EXPECT_EQ(c.result(), 0);
    SettingsScreen d(&r, 5000);
    d.handle_event(click(100, SettingsScreen::row_top(10) + 5, SDL_BUTTON_RIGHT), 5000);
    EXPECT_EQ(d.result(), 1);
}

TEST(SettingsScreenInput, HeldDpadRepeatsAfter400msThenEvery140ms) {
    SettingsRecord r = base_record();
    SettingsScreen s(&r, 0);
    // Down: one row at once, then one at 400 ms and every 140 ms after.
    s.handle_event(pad_button(SDL_CONTROLLER_BUTTON_DPAD_DOWN), 1000);
    EXPECT_EQ(s.selected(), 11);
    EXPECT_EQ(s.held(), 2);
    const struct {
        uint64_t t;
        int row;
    } steps[] = {{1001, 11}, {1399, 11}, {1400, 0}, {1539, 0}, {1540, 1}, {1680, 2}, {1819, 2}, {1820, 3}};
    for (const auto& step : steps) {
        s.tick(step.t);
        EXPECT_EQ(s.selected(), step.row) << "t " << step.t;
    }
    // Release: no more repeats.
    s.handle_event(pad_button(SDL_CONTROLLER_BUTTON_DPAD_DOWN, false), 1830);
    EXPECT_EQ(s.held(), 0);
    s.tick(5000);
    EXPECT_EQ(s.selected(), 3);

    // Right on row 3 changes the render scale and repeats the change.
    s.handle_event(pad_button(SDL_CONTROLLER_BUTTON_DPAD_RIGHT), 6000);
    EXPECT_EQ(r.render_scale, 3);
    s.tick(6399);
    EXPECT_EQ(r.render_scale, 3);
    s.tick(6400);
    s.tick(6540);
    EXPECT_EQ(r.render_scale, 5);
    s.handle_event(pad_button(SDL_CONTROLLER_BUTTON_DPAD_LEFT), 6600);
    EXPECT_EQ(r.render_scale, 4);
    EXPECT_EQ(s.held(), -1);
    s.tick(6999);  // re-armed by the new button: not yet
    EXPECT_EQ(r.render_scale, 4);
    s.tick(7000);
    EXPECT_EQ(r.render_scale, 3);

    // A change direction held on a button row changes nothing.
    SettingsScreen b(&r, 0);
    const SettingsRecord before = r;
    b.handle_event(pad_button(SDL_CONTROLLER_BUTTON_DPAD_RIGHT), 100);
    EXPECT_EQ(b.held(), 1);
    b.tick(500);
    b.tick(640);
    EXPECT_TRUE(same(r, before));
    EXPECT_EQ(b.selected(), kSettingsScreenStartRow);
    EXPECT_EQ(b.result(), -1);
}

TEST(SettingsScreenInput, ControllerButtonsSelectStartAndQuit) {
    SettingsRecord r = base_record();
    {
        SettingsScreen s(&r, 0);
        s.handle_event(pad_button(SDL_CONTROLLER_BUTTON_DPAD_UP), 0);  // row 9: Skip intros
        s.handle_event(pad_button(SDL_CONTROLLER_BUTTON_A), 0);
        EXPECT_EQ(r.skip_intro, 1);
        s.handle_event(pad_button(SDL_CONTROLLER_BUTTON_X), 0);  // ignored
        EXPECT_EQ(s.result(), -1);
        // Start selects "Start game" from anywhere and starts.
        s.handle_event(pad_button(SDL_CONTROLLER_BUTTON_START), 0);
        EXPECT_EQ(s.selected(), kSettingsScreenStartRow);
        EXPECT_EQ(s.result(), 1);
    }
    {
        SettingsScreen s(&r, 0);
        s.handle_event(pad_button(SDL_CONTROLLER_BUTTON_B), 0);
        EXPECT_EQ(s.result(), 0);
    }
}

TEST(SettingsScreenInput, LeftStickActsOnceOnEachNewDirectionAndRepeatsWhileHeld) {
    SettingsRecord r = base_record();
    SettingsScreen s(&r, 0);
    // Vertical: beyond the threshold moves at once; the same direction again
    // does nothing; inside the dead zone on this axis clears the hold.
    s.handle_event(axis(SDL_CONTROLLER_AXIS_LEFTY, -20000), 100);  // not beyond
    EXPECT_EQ(s.selected(), 10);
    s.handle_event(axis(SDL_CONTROLLER_AXIS_LEFTY, -20001), 100);
    EXPECT_EQ(s.selected(), 9);
    EXPECT_EQ(s.held(), -2);
    s.handle_event(axis(SDL_CONTROLLER_AXIS_LEFTY, -32768), 200);
    EXPECT_EQ(s.selected(), 9);
    s.tick(499);
    EXPECT_EQ(s.selected(), 9);
    s.tick(500);
    EXPECT_EQ(s.selected(), 8);
    // The other axis back in its dead zone leaves this axis's hold alone.
    s.handle_event(axis(SDL_CONTROLLER_AXIS_LEFTX, 0), 510);
    EXPECT_EQ(s.held(), -2);
    // The right stick and the triggers are ignored.
    s.handle_event(axis(SDL_CONTROLLER_AXIS_RIGHTY, 32767), 520);
    s.handle_event(axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767), 520);
    EXPECT_EQ(s.selected(), 8);
    s.handle_event(axis(SDL_CONTROLLER_AXIS_LEFTY, 100), 530);
    EXPECT_EQ(s.held(), 0);
    s.tick(2000);
    EXPECT_EQ(s.selected(), 8);
    // Straight from up to down: a new direction acts at once.
    s.handle_event(axis(SDL_CONTROLLER_AXIS_LEFTY, -30000), 3000);
    s.handle_event(axis(SDL_CONTROLLER_AXIS_LEFTY, 30000), 3010);
    EXPECT_EQ(s.selected(), 8);
    EXPECT_EQ(s.held(), 2);

    // Horizontal changes the selected row (Show FPS).
    s.handle_event(axis(SDL_CONTROLLER_AXIS_LEFTY, 0), 3020);
    s.handle_event(axis(SDL_CONTROLLER_AXIS_LEFTX, 25000), 4000);
    EXPECT_EQ(r.show_fps, 1);
    EXPECT_EQ(s.held(), 1);
    s.handle_event(axis(SDL_CONTROLLER_AXIS_LEFTX, 26000), 4100);
    EXPECT_EQ(r.show_fps, 1);
    s.tick(4400);
    EXPECT_EQ(r.show_fps, 0);
    s.handle_event(axis(SDL_CONTROLLER_AXIS_LEFTY, 0), 4410);  // other axis: hold stays
    EXPECT_EQ(s.held(), 1);
    s.handle_event(axis(SDL_CONTROLLER_AXIS_LEFTX, -100), 4420);
    EXPECT_EQ(s.held(), 0);
}

// ---------------------------------------------------------------------------
// Drawing, on SDL's software renderer.

struct Canvas {
    SDL_Surface* surface = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* font = nullptr;
    Canvas() {
        surface = SDL_CreateRGBSurfaceWithFormat(0, kSettingsScreenWidth, kSettingsScreenHeight, 32,
                                                 SDL_PIXELFORMAT_ARGB8888);
        if (surface) renderer = SDL_CreateSoftwareRenderer(surface);
        if (renderer) font = settings_screen_make_font_texture(renderer);
    }
    ~Canvas() {
        if (font) SDL_DestroyTexture(font);
        if (renderer) SDL_DestroyRenderer(renderer);
        if (surface) SDL_FreeSurface(surface);
    }
    uint32_t pixel(int x, int y) const {
        return static_cast<const uint32_t*>(surface->pixels)[static_cast<size_t>(y) * (surface->pitch / 4) + x];
    }
};

// The coverage the text should leave at each pixel of a box, computed from
// the atlas alone: each glyph covers (width x size / 32) pixels from where the
// last one ended, sampled bilinearly at the pixel's centre.
std::vector<float> expected_coverage(const char* text, float x0, float y0, int size, int bx, int by, int bw, int bh) {
    std::vector<float> out(static_cast<size_t>(bw) * bh, 0.0f);
    const float scale = static_cast<float>(kBuiltinFontHeight) / size;
    float x = x0;
    for (const char* p = text; *p; ++p) {
        const int g = builtin_font_glyph(static_cast<unsigned char>(*p));
        const float w = builtin_font_glyph_width(g) * static_cast<float>(size) / kBuiltinFontHeight;
        for (int py = by; py < by + bh; ++py) {
            for (int px = bx; px < bx + bw; ++px) {
                const float cx = px + 0.5f, cy = py + 0.5f;
                if (cx < x || cx >= x + w || cy < y0 || cy >= y0 + size) continue;
                // Keep the sample inside the glyph so that neighbours do not bleed in.
                float u = (cx - x) * scale;
                u = std::fmin(std::fmax(u, 0.5f), builtin_font_glyph_width(g) - 0.5f);
                const float v = (cy - y0) * scale;
                out[static_cast<size_t>(py - by) * bw + (px - bx)] =
                    builtin_font_sample(builtin_font_glyph_x(g) + u, v) / 255.0f;
            }
        }
        x += w;
    }
    return out;
}

// Pearson correlation of two pictures of the same size.
double correlation(const std::vector<float>& a, const std::vector<float>& b) {
    double ma = 0, mb = 0;
    for (size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
    ma /= a.size(), mb /= b.size();
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
}

TEST(SettingsScreenDraw, RowTextMatchesTheAtlasAndTheLayoutColours) {
    Canvas c;
    ASSERT_NE(c.font, nullptr) << SDL_GetError();
    SettingsRecord r = base_record();
    SettingsScreen s(&r, 0);
    s.draw(c.renderer, c.font);
    SDL_RenderPresent(c.renderer);

    auto rgb = [](uint32_t p) { return p & 0xFFFFFF; };
    // Background, header band, the red line, an unselected odd row's light bar
    // (255 at alpha 18 over (14,14,18)), the selected "Start game" bar (120,16,22
    // at alpha 200 over the background).
    EXPECT_EQ(rgb(c.pixel(5, 740)), 0x0E0E12u);
    EXPECT_EQ(rgb(c.pixel(5, 50)), 0x1A080Au);
    EXPECT_EQ(rgb(c.pixel(5, 95)), 0xC82028u);
    const int odd_bar_y = SettingsScreen::row_top(1) + 4;
    auto blend = [](int dst, int src, int alpha) { return dst + (src - dst) * alpha / 255; };
    const uint32_t odd = c.pixel(62, odd_bar_y);
    EXPECT_NEAR(static_cast<int>((odd >> 16) & 0xFF), blend(14, 255, 18), 1);
    EXPECT_NEAR(static_cast<int>(odd & 0xFF), blend(18, 255, 18), 1);
    EXPECT_EQ(rgb(c.pixel(62, SettingsScreen::row_top(0) + 4)), 0x0E0E12u);  // even rows have no bar
    const uint32_t sel = c.pixel(352, SettingsScreen::row_top(10) + 4);
    EXPECT_NEAR(static_cast<int>((sel >> 16) & 0xFF), blend(14, 120, 200), 1);
    EXPECT_NEAR(static_cast<int>((sel >> 8) & 0xFF), blend(14, 16, 200), 1);
    EXPECT_NEAR(static_cast<int>(sel & 0xFF), blend(18, 22, 200), 1);

    // Row 0's label, "Aspect ratio" at (84, y + 9) size 24 in (150, 150, 155)
    // over the plain background: the green channel gives the coverage.
    const char* label = "Aspect ratio";
    const int y = SettingsScreen::row_top(0) + 9;
    const int bx = 80, by = y - 2, bw = static_cast<int>(builtin_font_text_width(label, 24)) + 8, bh = 28;
    std::vector<float> got(static_cast<size_t>(bw) * bh);
    for (int py = 0; py < bh; ++py)
        for (int px = 0; px < bw; ++px)
            got[static_cast<size_t>(py) * bw + px] =
                (static_cast<float>((c.pixel(bx + px, by + py) >> 8) & 0xFF) - 14.0f) / (150.0f - 14.0f);
    const std::vector<float> want = expected_coverage(label, 84, static_cast<float>(y), 24, bx, by, bw, bh);
    double ink_got = 0, ink_want = 0;
    for (size_t i = 0; i < got.size(); ++i) ink_got += got[i], ink_want += want[i];
    EXPECT_GT(correlation(got, want), 0.85);
    EXPECT_NEAR(ink_got / ink_want, 1.0, 0.15);
    // The same check has the power to tell another text (or the text shifted
    // by a few pixels) apart.
    EXPECT_LT(correlation(got, expected_coverage("Window size", 84, static_cast<float>(y), 24, bx, by, bw, bh)), 0.5);
    EXPECT_LT(correlation(got, expected_coverage(label, 87, static_cast<float>(y), 24, bx, by, bw, bh)), 0.6);

    // Nothing is drawn right of the label before the "<" at x 560.
    for (int px = bx + bw + 2; px < 555; ++px)
        for (int py = by; py < by + bh; ++py) ASSERT_EQ(rgb(c.pixel(px, py)), 0x0E0E12u) << px << "," << py;
}

TEST(SettingsScreenDraw, CentredTextIsShiftedByHalfItsTruncatedWidth) {
    Canvas c;
    ASSERT_NE(c.font, nullptr) << SDL_GetError();
    // "|" is a narrow vertical bar: the ink's centre shows where it was put.
    const int g = builtin_font_glyph('|');
    auto ink_centre = [&]() {
        double sum = 0, weight = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 400; ++x) {
                const double v = (c.pixel(x, y) >> 8) & 0xFF;
                sum += v * x, weight += v;
            }
        return weight > 0 ? sum / weight : -1.0;
    };
    auto draw = [&](float x, bool centred) {
        SDL_SetRenderDrawColor(c.renderer, 0, 0, 0, 255);
        SDL_RenderClear(c.renderer);
        settings_screen_draw_text(c.renderer, c.font, "||||", x, 0, 64, 0xFFFFFF, centred);
        SDL_RenderPresent(c.renderer);
        return ink_centre();
    };
    const double plain = draw(200, false);
    const double centred = draw(200, true);
    const double width = std::trunc(4 * builtin_font_glyph_width(g) * 64.0 / 32.0);
    EXPECT_NEAR(plain - centred, width / 2, 1.0);
    // A character outside 32..126 is drawn as '?'.
    auto picture = [&](const char* text) {
        SDL_SetRenderDrawColor(c.renderer, 0, 0, 0, 255);
        SDL_RenderClear(c.renderer);
        settings_screen_draw_text(c.renderer, c.font, text, 10, 10, 32, 0xFFFFFF, false);
        SDL_RenderPresent(c.renderer);
        std::vector<uint32_t> p;
        for (int y = 0; y < 50; ++y)
            for (int x = 0; x < 60; ++x) p.push_back(c.pixel(x, y));
        return p;
    };
    EXPECT_EQ(picture("\x7f\x01"), picture("??"));
    EXPECT_NE(picture("?"), picture("!"));
    // Nothing to draw with: no crash.
    settings_screen_draw_text(c.renderer, nullptr, "x", 0, 0, 10, 0, false);
    settings_screen_draw_text(c.renderer, c.font, nullptr, 0, 0, 10, 0, false);
}

// ---------------------------------------------------------------------------
// Whole runs under SDL's dummy video driver.

class SettingsScreenRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(config_.path().empty());
        settings_reset();
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        // A script that does not end the screen fails the test instead of
        // hanging it: after 10 s a quit request ends the run.
        watchdog_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cv_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; })) {
                fired_ = true;
                SDL_Event quit{};
                quit.type = SDL_QUIT;
                SDL_PushEvent(&quit);
            }
        });
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        if (watchdog_.joinable()) watchdog_.join();
        EXPECT_FALSE(fired_) << "the scripted keys did not end the screen";
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        settings_reset();
    }
    static void push_keys(std::initializer_list<SDL_Keycode> keys) {
        for (SDL_Keycode k : keys) {
            SDL_Event e = key(k);
            ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
        }
    }
    std::string ini() const { return config_ / "settings.ini"; }

    std::thread watchdog_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    bool fired_ = false;
    TempFolder config_;
    ScopedEnv env_{{"SDL_VIDEODRIVER", "dummy"}, {"VLK_CONFIG_DIR", config_.path().c_str()}};
};

TEST_F(SettingsScreenRun, ScriptedKeysChangeASettingAndStartSavesIt) {
    SettingsRecord record;
    settings_load(&record);
    const int32_t scale = record.render_scale;
    // From "Start game" up to "Render resolution", two steps right, back down
    // to "Start game" and Enter.
    push_keys({SDLK_UP, SDLK_w, SDLK_UP, SDLK_w, SDLK_UP, SDLK_w, SDLK_UP, SDLK_RIGHT, SDLK_d, SDLK_DOWN, SDLK_s,
               SDLK_DOWN, SDLK_s, SDLK_DOWN, SDLK_s, SDLK_DOWN, SDLK_RETURN});
    EXPECT_EQ(settings_screen_run(&record), 1);
    EXPECT_EQ(record.render_scale, (scale + 1) % 10 + 1);
    ASSERT_TRUE(std::filesystem::exists(ini()));
    SettingsRecord reloaded;
    settings_load(&reloaded);
    EXPECT_TRUE(same(reloaded, record));
}

TEST_F(SettingsScreenRun, StartWritesTheFileEvenWhenNothingChanged) {
    SettingsRecord record;
    settings_load(&record);
    const SettingsRecord before = record;
    push_keys({SDLK_KP_ENTER});
    EXPECT_EQ(settings_screen_run(&record), 1);
    EXPECT_TRUE(same(record, before));
    EXPECT_TRUE(std::filesystem::exists(ini()));
}

TEST_F(SettingsScreenRun, EscapeQuitsAndWritesNothing) {
    SettingsRecord record;
    settings_load(&record);
    push_keys({SDLK_UP, SDLK_RIGHT, SDLK_ESCAPE});
    EXPECT_EQ(settings_screen_run(&record), 0);
    EXPECT_FALSE(std::filesystem::exists(ini()));
    // "Quit" quits the same way.
    push_keys({SDLK_DOWN, SDLK_RETURN});
    EXPECT_EQ(settings_screen_run(&record), 0);
    EXPECT_FALSE(std::filesystem::exists(ini()));
}

TEST_F(SettingsScreenRun, AScreenThatCannotOpenLetsTheGameStartUnchanged) {
    ScopedEnv env{{"SDL_VIDEODRIVER", "no-such-driver"}};
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);  // the fixture's dummy video: let the run start its own
    SettingsRecord record;
    settings_load(&record);
    const SettingsRecord before = record;
    testing::internal::CaptureStderr();
    EXPECT_EQ(settings_screen_run(&record), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("settings screen: "), std::string::npos) << err;
    EXPECT_TRUE(same(record, before));
    EXPECT_FALSE(std::filesystem::exists(ini()));
    EXPECT_EQ(settings_screen_run(nullptr), 1);
}

TEST_F(SettingsScreenRun, HooksRunWhenTheWindowOpens) {
    static int filters = 0, icons = 0;
    static SDL_Window* icon_window = nullptr;
    filters = icons = 0;
    settings_screen_hooks().install_event_filter = [] { ++filters; };
    settings_screen_hooks().set_window_icon = [](SDL_Window* w) {
        ++icons;
        icon_window = w;
    };
    SettingsRecord record;
    settings_load(&record);
    push_keys({SDLK_ESCAPE});
    EXPECT_EQ(settings_screen_run(&record), 0);
    settings_screen_hooks() = SettingsScreenHooks{};
    EXPECT_EQ(filters, 1);
    EXPECT_EQ(icons, 1);
    EXPECT_NE(icon_window, nullptr);
}

// ---------------------------------------------------------------------------
// One real window on a private X server.

TEST(SettingsScreenWindow, OpensOnXAndShowsThePicture) {
    if (kSanitizerBuild) GTEST_SKIP() << "window tests run in the normal build only";
    std::string why;
    XvfbDisplay::Options options;
    options.width = 1280;
    options.height = 1024;
    auto display = XvfbDisplay::start(options, &why);
    if (!display) GTEST_SKIP() << why;
    if (!XvfbDisplay::have("import") || !XvfbDisplay::have("xdotool"))
        GTEST_SKIP() << "ImageMagick's import or xdotool is missing";
    TempFolder config;
    ScopedEnv env{{"SDL_VIDEODRIVER", "x11"}, {"VLK_CONFIG_DIR", config.path().c_str()}};
    settings_reset();

    SettingsRecord record;
    settings_load(&record);
    std::atomic<int> result{-2};
    std::thread screen([&] { result = settings_screen_run(&record); });

    // Wait for the window, then for a few frames.
    bool shown = false;
    for (int i = 0; i < 100 && !shown && result == -2; ++i) {
        std::string out;
        shown = display->xdotool({"search", "--onlyvisible", "--name", "Kestro Vandel Umbra"}, &out) == 0;
        if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    const bool shot = display->screenshot(&rgb, &w, &h);

    // Close it the way the window manager would.
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    for (int i = 0; i < 50 && result == -2; ++i) {
        if (SDL_WasInit(SDL_INIT_VIDEO)) SDL_PushEvent(&quit);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    screen.join();
    EXPECT_TRUE(shown);
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(config / "settings.ini"));
    ASSERT_TRUE(shot);
    ASSERT_EQ(rgb.size(), static_cast<size_t>(w) * h * 3);

    // Not blank: the background, the header's red line and bright text are all there.
    size_t background = 0, line = 0, bright = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
        const int r = rgb[i], g = rgb[i + 1], b = rgb[i + 2];
        if (r == 14 && g == 14 && b == 18) ++background;
        if (std::abs(r - 200) <= 2 && std::abs(g - 32) <= 2 && std::abs(b - 40) <= 2) ++line;
        if (r > 200 && g > 200 && b > 200) ++bright;
    }
    EXPECT_GT(background, 300000u);
    EXPECT_GE(line, 1800u);
    EXPECT_GT(bright, 500u);
    settings_reset();
}

}  // namespace
