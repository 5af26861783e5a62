// The host loop's input step: the test script reader, the HUD toggle, the
// quick menu's opening requests and cleared state, the game-file path and the
// pointer mapping into the HUD's 720 x 480 space.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/host_input.h"
#include "app/settings.h"
#include "support/scoped_env.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;

uint32_t g_mask = 0;
int g_charging = 0;
int g_dpad_camera = 0;
uint64_t g_now = 0;
uint8_t g_keys[512] = {};

class HostInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("VLK_CONFIG_DIR", dir_.path().c_str());
        env_.set("VLK_NO_SETTINGS", "1");
        settings_reset();
        host_input_reset();
        g_mask = 0;
        g_charging = g_dpad_camera = 0;
        g_now = 1000;
        HostInputHooks& h = host_input_hooks();
        h.keyboard_state = [] { return static_cast<const uint8_t*>(g_keys); };
        h.mouse_buttons = [] { return 0u; };
        h.pad_read_raw = [](uint32_t, PadState*) { return kPadNotConnected; };
        h.quick_action_mask = [](const uint8_t*, uint32_t, const PadState*) { return g_mask; };
        h.pad_capture_active = [] { return 0; };
        h.dpad_camera_charging = [] { return g_dpad_camera; };
        h.player_charging = [] { return g_charging; };
        h.now_ms = [] { return g_now; };
    }
    void TearDown() override {
        host_input_reset();
        settings_reset();
    }
    TempFolder dir_;
    ScopedEnv env_;
};

TEST_F(HostInputTest, ScriptLinesArePlayedAsTheFileGrows) {
    const std::string path = dir_ / "script.txt";
    std::ofstream out(path, std::ios::binary);
    uint64_t position = 0;
    std::vector<TestScriptLine> lines;

    out << "k 4 1\n p 3 1\nnonsense\n" << std::string(120, ' ') << "k 5 1\n" << "a 2 -1";
    out.flush();
    ASSERT_TRUE(test_script_read(path.c_str(), &position, &lines));
    ASSERT_EQ(lines.size(), 2u);  // the over-long line and the nonsense are skipped
    EXPECT_EQ(lines[0].letter, 'k');
    EXPECT_EQ(lines[0].a, 4);
    EXPECT_EQ(lines[0].b, 1);
    EXPECT_EQ(lines[1].letter, 'p');
    EXPECT_EQ(lines[1].a, 3);

    // The half-written line waits until its line feed arrives.
    lines.clear();
    ASSERT_TRUE(test_script_read(path.c_str(), &position, &lines));
    EXPECT_TRUE(lines.empty());
    out << "6000\nk 4 0\n";
    out.flush();
    ASSERT_TRUE(test_script_read(path.c_str(), &position, &lines));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].letter, 'a');
    EXPECT_EQ(lines[0].b, -16000);
    EXPECT_EQ(lines[1].b, 0);

    EXPECT_FALSE(test_script_read((dir_ / "missing.txt").c_str(), &position, &lines));
}

TEST_F(HostInputTest, HoldingTheHudToggleSwitchesOnce) {
    const int32_t before = settings_get(SettingsOption::ShowHud);
    g_mask = kQuickActionHudToggle;
    for (int i = 0; i < 50; ++i) host_input_step();
    EXPECT_EQ(settings_get(SettingsOption::ShowHud), !before);
    g_mask = 0;
    host_input_step();
    g_mask = kQuickActionHudToggle;
    host_input_step();
    EXPECT_EQ(settings_get(SettingsOption::ShowHud), before);
}

TEST_F(HostInputTest, NewDpadPressesRequestTheQuickMenu) {
    settings_set(SettingsOption::QuickMenuScale, 100);
    struct Case {
        uint32_t mask;
        int code, step;
    };
    const Case cases[] = {{0x1, 1, 0}, {0x2, 4, 0}, {0x4, 1, -1}, {0x8, 1, 1}, {0x10, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        quick_menu_input() = QuickMenuInput{};
        g_mask = 0;
        host_input_step();
        g_now += 10;
        g_mask = c.mask;
        host_input_step();
        EXPECT_EQ(quick_menu_input().request_code, c.code);
        EXPECT_EQ(quick_menu_input().request_step, c.step);
        if (c.code) {
            EXPECT_EQ(quick_menu_input().request_ms, g_now);
        }
        // Held: no new request once the old one is taken.
        quick_menu_input().request_code = 0;
        host_input_step();
        EXPECT_EQ(quick_menu_input().request_code, 0);
    }

    // While open, new presses are collected and the let-go flag follows Start/Back.
    quick_menu_input() = QuickMenuInput{};
    quick_menu_input().open = 1;
    g_mask = 0x20;
    host_input_step();
    EXPECT_EQ(quick_menu_input().presses, 0x20u);
    EXPECT_EQ(quick_menu_input().start_back_let_go, 0);
    g_mask = 0x20 | 0x1;
    host_input_step();
    EXPECT_EQ(quick_menu_input().presses, 0x21u);
    g_mask = 0;
    host_input_step();
    EXPECT_EQ(quick_menu_input().start_back_let_go, 1);

    // Charging with the d-pad on the camera: no opening.
    quick_menu_input() = QuickMenuInput{};
    g_dpad_camera = g_charging = 1;
    g_mask = 0x1;
    host_input_step();
    EXPECT_EQ(quick_menu_input().request_code, 0);
}

TEST_F(HostInputTest, QuickMenuOffClearsItsInputEveryStep) {
    settings_set(SettingsOption::QuickMenuScale, 0);
    QuickMenuInput& q = quick_menu_input();
    q.open = 1;
    q.close_pending = 1;
    q.request_code = 4;
    q.presses = 0x7;
    q.start_back_let_go = 1;
    g_mask = 0x1;
    host_input_step();
    EXPECT_EQ(q.open, 0);
    EXPECT_EQ(q.close_pending, 0);
    EXPECT_EQ(q.request_code, 0);
    EXPECT_EQ(q.presses, 0u);
    EXPECT_EQ(q.start_back_let_go, 0);
}

TEST_F(HostInputTest, GameFilePathNeedsTheFolder) {
    char out[64];
    EXPECT_EQ(game_file_path("data/menu.afs", out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    game_files_set_dir("/games/kvu");
    EXPECT_EQ(game_file_path("data/menu.afs", out, sizeof out), 1);
    EXPECT_STREQ(out, "/games/kvu/data/menu.afs");
    // Too small for the whole path: nothing rather than a cut path.
    char small[12];
    EXPECT_EQ(game_file_path("data/menu.afs", small, sizeof small), 0);
    EXPECT_STREQ(small, "");
}

// The window is 800 x 600 with a 1600 x 1200 drawable and the picture a
// 1200 x 1200 rectangle at (200, 0); the expected values are the closed form.
TEST_F(HostInputTest, PointerMapsIntoHudSpace) {
    static float scale = 1.0f;
    static int wide = 0;
    PointerHooks& p = pointer_hooks();
    p.window_sizes = [](uint32_t, int* w, int* h, int* dw, int* dh) {
        *w = 800, *h = 600, *dw = 1600, *dh = 1200;
    };
    p.picture_rect = [](int* l, int* t, int* w, int* h) { *l = 200, *t = 0, *w = 1200, *h = 1200; };
    p.hud_scale_x = [] { return scale; };
    p.widescreen = [] { return wide; };
    struct Case {
        float s;
        int wide;
        float x, y;
    };
    const Case cases[] = {{1.0f, 0, 400, 300}, {1.0f, 0, 100, 0}, {0.75f, 0, 700, 100}, {0.75f, 1, 250, 590},
                          {1.2f, 1, 610, 20}};
    for (const Case& c : cases) {
        scale = c.s;
        wide = c.wide;
        float hx = 0, hy = 0;
        pointer_to_hud_coords(1, c.x, c.y, &hx, &hy);
        double ex = (c.x * 2 - 200) * 720.0 / 1200, ey = (c.y * 2) * 480.0 / 1200;
        const double sx = c.wide ? std::min(4.0 * c.s / 3.0, 1.0) : c.s;
        const double sy = c.wide ? std::min(0.75 / c.s, 1.0) : 1.0;
        if (ex >= 0) ex = (ex - 360) / sx + 360;
        if (ey >= 0) ey = (ey - 240) / sy + 240;
        EXPECT_NEAR(hx, ex, 1e-3) << c.x;
        EXPECT_NEAR(hy, ey, 1e-3) << c.y;
    }
    // No picture: -1 on both axes.
    p.picture_rect = [](int* l, int* t, int* w, int* h) { *l = *t = *w = *h = 0; };
    float hx = 0, hy = 0;
    pointer_to_hud_coords(1, 10, 10, &hx, &hy);
    EXPECT_EQ(hx, -1.0f);
    EXPECT_EQ(hy, -1.0f);
}

TEST_F(HostInputTest, TabHitHasThreePixelsOfSlack) {
    EXPECT_EQ(overlay_tab_hit(50, 50), 0);  // no overlay
    pointer_hooks().hit_rects = [](HudRect* out, int max) {
        if (max < 2) return 0;
        out[0] = HudRect{100, 20, 160, 40, 1};
        out[1] = HudRect{0, 0, 720, 480, 0};  // not a tab
        return 2;
    };
    struct Case {
        float x, y;
        int hit;
    };
    const Case cases[] = {{97, 17, 1}, {96.9f, 30, 0}, {162.9f, 42.9f, 1}, {163, 30, 0}, {130, 43, 0}, {300, 300, 0}};
    for (const Case& c : cases) EXPECT_EQ(overlay_tab_hit(c.x, c.y), c.hit) << c.x << "," << c.y;
}

}  // namespace
