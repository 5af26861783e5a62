// The game window: render options and the letterbox (no display needed), the
// event pump's hotkeys, key repeats and the mouse-motion filter with pushed
// events on a private Xvfb display, window modes and the F11 / Alt+Enter round
// trips with real key presses under a window manager, and the window's Vulkan
// answers on the software Vulkan device.
//
// Window tests run in the normal build only: the sanitizer build skips them
// (the X and Vulkan libraries are not built for it).
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan_core.h>
#include <SDL2/SDL_vulkan.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nv2a/gpu_start.h"
#include "nv2a/window.h"
#include "platform/env.h"
#include "support/scoped_env.h"
#include "support/xvfb.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::XvfbDisplay;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

// ---------------------------------------------------------------------------
// Render options and letterbox: plain state, no window.

class RenderOptionsTest : public ::testing::Test {
protected:
    void SetUp() override { nv2a_window_reset(); }
    void TearDown() override {
        nv2a_window_reset();
        nv2a_scale = 1;
    }
    ScopedEnv env_{{"NV2A_TEX_FILTER", nullptr}, {"NV2A_MSAA", nullptr}, {"NV2A_SHADOW_SCALE", nullptr}};
};

struct Options {
    int scale, anisotropy, shadow, msaa, raw_msaa;
};

Options read_options() {
    Options o{};
    o.raw_msaa = nv2a_get_render_options(&o.scale, &o.anisotropy, &o.shadow, &o.msaa);
    return o;
}

TEST_F(RenderOptionsTest, PushedOptionsAreClampedToTheValuesTheRenderersSupport) {
    const struct {
        int scale, anisotropy, shadow, msaa;
        Options want;
    } cases[] = {
        {0, 0, 0, 0, {1, 0, 1, 1, 0}},       {1, -5, 1, 1, {1, 0, 1, 1, 1}},
        {2, 1, 2, 2, {2, 2, 2, 2, 2}},       {5, 3, 5, 3, {5, 2, 5, 2, 3}},
        {10, 4, 10, 4, {10, 4, 10, 4, 4}},   {11, 7, 11, 7, {10, 4, 10, 4, 7}},
        {12, 8, 12, 8, {10, 8, 10, 8, 8}},   {-3, 15, -3, 9, {1, 8, 1, 8, 9}},
        {3, 16, 4, 100, {3, 16, 4, 8, 100}}, {7, 64, 8, -1, {7, 16, 8, 1, -1}},
    };
    for (const auto& c : cases) {
        nv2a_set_render_options(c.scale, c.anisotropy, c.shadow, c.msaa);
        const Options got = read_options();
        SCOPED_TRACE(testing::Message() << "pushed " << c.scale << "," << c.anisotropy << "," << c.shadow << ","
                                        << c.msaa);
        EXPECT_EQ(got.scale, c.want.scale);
        EXPECT_EQ(got.anisotropy, c.want.anisotropy);
        EXPECT_EQ(got.shadow, c.want.shadow);
        EXPECT_EQ(got.msaa, c.want.msaa);
        EXPECT_EQ(got.raw_msaa, c.want.raw_msaa);
    }
    // Every push raises the pending flag the renderer's present takes.
    nv2a_window_state().options_pending.store(0);
    nv2a_set_render_options(2, 4, 2, 4);
    EXPECT_EQ(nv2a_window_state().options_pending.load(), 1);
    // Outputs are optional.
    EXPECT_EQ(nv2a_get_render_options(nullptr, nullptr, nullptr, nullptr), 4);
}

TEST_F(RenderOptionsTest, WithoutPushedOptionsTheConfigurationAndEnvironmentDecide) {
    const struct {
        int32_t config_scale;
        const char* tex_filter;
        const char* shadow;
        const char* msaa;
        Options want;
    } cases[] = {
        {1, nullptr, nullptr, nullptr, {1, 16, 1, 1, 1}},
        {0, "original", "0", "0", {1, 0, 1, 1, 0}},
        {12, "smooth", "12", "3", {10, 16, 10, 2, 3}},
        {4, "8", "4", "5", {4, 16, 4, 4, 5}},  // any text but "original" is 16
        {2, "", "3x", "16", {2, 16, 3, 8, 16}},
    };
    for (const auto& c : cases) {
        nv2a_scale = c.config_scale;
        platform::env_set("NV2A_TEX_FILTER", c.tex_filter);
        platform::env_set("NV2A_SHADOW_SCALE", c.shadow);
        platform::env_set("NV2A_MSAA", c.msaa);
        const Options got = read_options();
        SCOPED_TRACE(testing::Message() << "scale " << c.config_scale << " filter "
                                        << (c.tex_filter ? c.tex_filter : "(unset)"));
        EXPECT_EQ(got.scale, c.want.scale);
        EXPECT_EQ(got.anisotropy, c.want.anisotropy);
        EXPECT_EQ(got.shadow, c.want.shadow);
        EXPECT_EQ(got.msaa, c.want.msaa);
        EXPECT_EQ(got.raw_msaa, c.want.raw_msaa);
    }
}

TEST_F(RenderOptionsTest, TheRenderersOwnFilterAndShadowScaleWinOverTheEnvironment) {
    platform::env_set("NV2A_TEX_FILTER", "original");
    platform::env_set("NV2A_SHADOW_SCALE", "6");
    WindowShellHooks& hooks = nv2a_window_hooks();
    hooks.renderer_texture_filter = [] { return int32_t{5}; };
    hooks.renderer_shadow_scale = [] { return int32_t{3}; };
    Options got = read_options();
    EXPECT_EQ(got.anisotropy, 4);
    EXPECT_EQ(got.shadow, 3);
    // A negative filter and a zero shadow scale mean "none of its own".
    hooks.renderer_texture_filter = [] { return int32_t{-1}; };
    hooks.renderer_shadow_scale = [] { return int32_t{0}; };
    got = read_options();
    EXPECT_EQ(got.anisotropy, 0);
    EXPECT_EQ(got.shadow, 6);
}

TEST(LetterboxTest, KnownAreas) {
    const struct {
        double aspect;
        int width, height;
        int x, y, w, h;
    } cases[] = {
        {4.0 / 3.0, 1920, 1080, 240, 0, 1440, 1080},  // pillarbox
        {4.0 / 3.0, 800, 600, 0, 0, 800, 600},        // exact
        {16.0 / 9.0, 800, 600, 0, 75, 800, 450},      // letterbox
        {4.0 / 3.0, 1001, 1000, 0, 125, 1001, 750},   // 750.75 truncated
        {4.0 / 3.0, 640, 479, 1, 0, 638, 479},        // too tall by a row: height wins, 638.67 truncated
        {0.0, 1280, 720, 0, 0, 1280, 720},            // stretch
        {2.4, 1000, 1000, 0, 292, 1000, 416},
        {16.0 / 9.0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        int x = -1, y = -1, w = -1, h = -1;
        nv2a_letterbox_for(c.aspect, c.width, c.height, &x, &y, &w, &h);
        EXPECT_EQ(std::vector<int>({x, y, w, h}), std::vector<int>({c.x, c.y, c.w, c.h}))
            << c.aspect << " in " << c.width << "x" << c.height;
    }
}

// For any area: the picture lies inside it, is centred, fills one side, and
// keeps the aspect to within the one pixel truncation can cost.
TEST(LetterboxTest, PictureFillsOneSideCentredWithItsAspect) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> side(1, 4000);
    const double aspects[] = {4.0 / 3.0, 16.0 / 9.0, 1.6, 64.0 / 27.0, 32.0 / 9.0, 0.75};
    for (int i = 0; i < 3000; ++i) {
        const double a = aspects[i % 6];
        const int W = side(rng), H = side(rng);
        int x, y, w, h;
        nv2a_letterbox_for(a, W, H, &x, &y, &w, &h);
        ASSERT_TRUE(w <= W && h <= H && x >= 0 && y >= 0) << W << "x" << H << " " << a;
        ASSERT_TRUE(w == W || h == H) << W << "x" << H << " " << a;
        ASSERT_EQ(x, (W - w) / 2);
        ASSERT_EQ(y, (H - h) / 2);
        // |w - a h| < a + 1 covers the truncation of either side.
        ASSERT_LT(std::fabs(w - a * h), a + 1.0) << W << "x" << H << " " << a;
    }
}

TEST(LetterboxTest, UsesTheStoredAspect) {
    nv2a_window_reset();
    int x, y, w, h;
    nv2a_letterbox(1920, 1080, &x, &y, &w, &h);  // 4:3 to begin with
    EXPECT_EQ(w, 1440);
    EXPECT_EQ(nv2a_set_aspect(-2.0), 0.0);  // a negative ratio means stretch
    nv2a_letterbox(1920, 1080, &x, &y, &w, &h);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    EXPECT_DOUBLE_EQ(nv2a_set_aspect(16.0 / 9.0), 16.0 / 9.0);
    nv2a_letterbox(1920, 1200, &x, &y, &w, &h);
    EXPECT_EQ(std::vector<int>({x, y, w, h}), std::vector<int>({0, 60, 1920, 1080}));
    nv2a_window_reset();
}

TEST(WindowStateTest, AnswersWithoutAWindow) {
    nv2a_window_reset();
    int w = 7, h = 7;
    EXPECT_EQ(nv2a_window_get_state(&w, &h), -1);
    uint32_t count = 5;
    EXPECT_EQ(nv2a_vulkan_instance_extensions(&count), nullptr);
    EXPECT_EQ(count, 0u);
    nv2a_vulkan_create_surface(nullptr);
    EXPECT_EQ(nv2a_vulkan_surface(), nullptr);
    EXPECT_TRUE(nv2a_vulkan_can_present(nullptr, 0));

    // V-Sync: only a change asks for a new swapchain.
    WindowState& s = nv2a_window_state();
    nv2a_set_vsync(0);
    EXPECT_EQ(s.recreate_swapchain.load(), 0);
    nv2a_set_vsync(3);
    EXPECT_EQ(s.recreate_swapchain.load(), 1);
    EXPECT_EQ(nv2a_get_vsync(), 3);
    s.recreate_swapchain.store(0);
    nv2a_set_vsync(3);
    EXPECT_EQ(s.recreate_swapchain.load(), 0);

    nv2a_request_window_mode(800, 600, 2);
    EXPECT_EQ(s.mode_request_pending.load(), 1);
    EXPECT_EQ(s.pending_mode.load(), 2);
    EXPECT_EQ(s.pending_width.load(), 800);
    nv2a_window_reset();
}

// ---------------------------------------------------------------------------
// Windows on a private X display.

constexpr const char* kTitle = "Kestro Vandel Umbra window test";

class WindowTest : public ::testing::Test {
protected:
    void start_display(bool window_manager, int width = 1024, int height = 768) {
        if (kSanitizerBuild) GTEST_SKIP() << "window tests run in the normal build only";
        std::string why;
        XvfbDisplay::Options options;
        options.width = width;
        options.height = height;
        options.window_manager = window_manager;
        display_ = XvfbDisplay::start(options, &why);
        if (!display_) GTEST_SKIP() << why;
    }
    void SetUp() override { nv2a_window_reset(); }
    void TearDown() override {
        nv2a_window_reset();
        display_.reset();
    }

    SDL_Window* window() { return nv2a_window_state().window.load(); }

    // Pumps until pred holds or the time is up; the last answer of pred.
    bool pump_until(const std::function<bool()>& pred, int timeout_ms = 3000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            nv2a_pump_events();
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pred();
    }

    // Lets the X server and the window manager answer what was asked so far.
    void settle(int ms = 300) {
        pump_until([] { return false; }, ms);
    }

    static SDL_Event key_down(SDL_Keycode sym, uint16_t mod = KMOD_NONE, bool repeat = false) {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.state = SDL_PRESSED;
        e.key.repeat = repeat ? 1 : 0;
        e.key.keysym.sym = sym;
        e.key.keysym.mod = mod;
        return e;
    }

    std::unique_ptr<XvfbDisplay> display_;
    ScopedEnv env_{{"VLK_TEST_HIDDEN", nullptr}};
};

// Events handed to the host shell, in order.
std::vector<SDL_Event> g_app_events;
std::vector<std::string> g_calls;
std::vector<int32_t> g_stored_modes;

// Only the kinds of event the tests push are kept: the X server may add its
// own (focus, exposure) at any time.
void record_app_event(const SDL_Event& e) {
    const bool pushed_kind = e.type == SDL_KEYDOWN ||
                             (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED);
    if (pushed_kind) g_app_events.push_back(e);
    g_calls.push_back("event");
}

void install_recording_hooks() {
    g_app_events.clear();
    g_calls.clear();
    g_stored_modes.clear();
    WindowShellHooks& hooks = nv2a_window_hooks();
    hooks.pads_host_poll = [] { g_calls.push_back("pads"); };
    hooks.mouse_capture_update = [] { g_calls.push_back("mouse"); };
    hooks.app_handle_event = record_app_event;
    hooks.settings_store_fullscreen = [](int32_t mode) { g_stored_modes.push_back(mode); };
}

TEST_F(WindowTest, CreationShrinksAnOversizedWindowAndKeepsTheAspect) {
    start_display(false);
    if (IsSkipped()) return;
    // Aspect at creation: positive stored, negative stretches, zero keeps 4:3.
    const struct {
        double given, kept;
    } aspects[] = {{1.6, 1.6}, {-1.0, 0.0}, {0.0, 4.0 / 3.0}};
    for (const auto& a : aspects) {
        ASSERT_EQ(nv2a_window_create(kTitle, 2000, 1000, kWindowFramed, a.given, 2), 0);
        int w = 0, h = 0;
        EXPECT_EQ(nv2a_window_get_state(&w, &h), 0);
        // 2000x1000 on a 1024x768 screen: scaled by 1024/2000 on both sides.
        EXPECT_EQ(w, 1024);
        EXPECT_EQ(h, 512);
        WindowState& s = nv2a_window_state();
        EXPECT_EQ(s.saved_mode, kWindowFramed);
        EXPECT_EQ(s.saved_width, 1024);
        EXPECT_EQ(s.saved_height, 512);
        EXPECT_DOUBLE_EQ(s.aspect.load(), a.kept);
        EXPECT_EQ(nv2a_get_vsync(), 2);
        EXPECT_TRUE(SDL_GetWindowFlags(window()) & SDL_WINDOW_VULKAN);
        nv2a_window_reset();
    }
}

TEST_F(WindowTest, HiddenWindowForTests) {
    start_display(false);
    if (IsSkipped()) return;
    ScopedEnv hidden{{"VLK_TEST_HIDDEN", "1"}};
    ASSERT_EQ(nv2a_window_create(kTitle, 640, 480, kWindowFramed, 0.0, 0), 0);
    EXPECT_TRUE(SDL_GetWindowFlags(window()) & SDL_WINDOW_HIDDEN);
}

TEST_F(WindowTest, PumpCallsTheShellInOrderAndHandsOnEveryEventButQuit) {
    start_display(false);
    if (IsSkipped()) return;
    ASSERT_EQ(nv2a_window_create(kTitle, 640, 480, kWindowFramed, 0.0, 0), 0);
    settle(200);
    install_recording_hooks();
    WindowState& s = nv2a_window_state();
    s.recreate_swapchain.store(0);

    SDL_Event resized{};
    resized.type = SDL_WINDOWEVENT;
    resized.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
    resized.window.windowID = SDL_GetWindowID(window());
    SDL_Event enter = key_down(SDLK_RETURN);  // Enter without Alt: passed on only
    SDL_Event f10 = key_down(SDLK_F10);
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_Event after = key_down(SDLK_a);
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    for (SDL_Event* e : {&resized, &enter, &f10, &quit, &after}) ASSERT_EQ(SDL_PushEvent(e), 1);

    EXPECT_FALSE(nv2a_pump_events());  // the quit ends the pass
    ASSERT_GE(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0], "pads");
    EXPECT_EQ(g_calls[1], "mouse");
    ASSERT_EQ(g_app_events.size(), 3u);
    EXPECT_EQ(g_app_events[0].type, SDL_WINDOWEVENT);
    EXPECT_EQ(g_app_events[1].key.keysym.sym, SDLK_RETURN);
    EXPECT_EQ(g_app_events[2].key.keysym.sym, SDLK_F10);
    EXPECT_EQ(s.recreate_swapchain.load(), 1);
    EXPECT_TRUE(nv2a_fps_overlay_enabled());
    EXPECT_TRUE(g_stored_modes.empty());
    EXPECT_EQ(nv2a_window_get_state(nullptr, nullptr), 0);

    // The event after the quit stayed queued for the next pass.
    g_app_events.clear();
    EXPECT_TRUE(nv2a_pump_events());
    ASSERT_EQ(g_app_events.size(), 1u);
    EXPECT_EQ(g_app_events[0].key.keysym.sym, SDLK_a);
}

TEST_F(WindowTest, HeldF9AndF10ActOnceButHeldF11KeepsToggling) {
    start_display(false);
    if (IsSkipped()) return;
    ASSERT_EQ(nv2a_window_create(kTitle, 640, 480, kWindowFramed, 0.0, 0), 0);
    settle(200);
    install_recording_hooks();
    WindowState& s = nv2a_window_state();

    // key, repeat, then the expected overlay, capture count and stored modes.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    SDL_Event e = key_down(SDLK_F10);
    SDL_PushEvent(&e);
    e = key_down(SDLK_F10, KMOD_NONE, true);
    SDL_PushEvent(&e);
    SDL_PushEvent(&e);
    nv2a_pump_events();
    EXPECT_TRUE(nv2a_fps_overlay_enabled());  // toggled once, not three times

    s.capture_frames.store(0);
    e = key_down(SDLK_F9, KMOD_NONE, true);
    SDL_PushEvent(&e);
    nv2a_pump_events();
    EXPECT_EQ(s.capture_frames.load(), 0);  // a repeat starts no capture
    e = key_down(SDLK_F9);
    SDL_PushEvent(&e);
    nv2a_pump_events();
    EXPECT_EQ(s.capture_frames.load(), 120);

    // F11 held: the first press and each repeat switch the mode.
    e = key_down(SDLK_F11);
    SDL_PushEvent(&e);
    e = key_down(SDLK_F11, KMOD_NONE, true);
    SDL_PushEvent(&e);
    SDL_PushEvent(&e);
    nv2a_pump_events();
    EXPECT_EQ(g_stored_modes, std::vector<int32_t>({1, 0, 1}));
    EXPECT_EQ(nv2a_window_get_state(nullptr, nullptr), 1);
    // Right Alt + Enter toggles like F11, repeats included.
    e = key_down(SDLK_RETURN, KMOD_RALT, true);
    SDL_PushEvent(&e);
    nv2a_pump_events();
    EXPECT_EQ(g_stored_modes.back(), 0);
    EXPECT_EQ(nv2a_window_get_state(nullptr, nullptr), 0);
    // Every one of those keys went on to the host shell too.
    const auto keys = std::count_if(g_app_events.begin(), g_app_events.end(),
                                    [](const SDL_Event& ev) { return ev.type == SDL_KEYDOWN; });
    EXPECT_EQ(keys, 9);
}

TEST_F(WindowTest, MouseFilterDropsMotionsThatAreNotThePlayers) {
    start_display(false);
    if (IsSkipped()) return;
    ASSERT_EQ(nv2a_window_create(kTitle, 640, 480, kWindowFramed, 0.0, 0), 0);
    settle(200);
    SDL_Window* w = window();
    auto motion = [&](int xrel, int yrel, uint32_t which = 0) {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.windowID = SDL_GetWindowID(w);
        e.motion.which = which;
        e.motion.x = 10;
        e.motion.y = 10;
        e.motion.xrel = xrel;
        e.motion.yrel = yrel;
        return SDL_PushEvent(&e) == 1;  // false: the filter dropped it
    };
    auto window_event = [&](uint8_t what) {
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.event = what;
        e.window.windowID = SDL_GetWindowID(w);
        return SDL_PushEvent(&e) == 1;
    };
    nv2a_install_event_filter();
    EXPECT_FALSE(motion(3, 1));   // first motion: only takes the snapshot
    EXPECT_TRUE(motion(3, 1));    // the player's
    EXPECT_FALSE(motion(0, 0));   // no movement
    EXPECT_TRUE(motion(-2, 0));

    // Window events that move the window under the pointer ask for a new
    // snapshot; they pass themselves.
    for (uint8_t what : {SDL_WINDOWEVENT_SHOWN, SDL_WINDOWEVENT_MAXIMIZED, SDL_WINDOWEVENT_RESTORED,
                         SDL_WINDOWEVENT_ENTER, SDL_WINDOWEVENT_FOCUS_GAINED}) {
        EXPECT_TRUE(window_event(what)) << int(what);
        EXPECT_FALSE(motion(1, 1)) << int(what);
        EXPECT_TRUE(motion(1, 1)) << int(what);
    }
    // Other window events do not.
    EXPECT_TRUE(window_event(SDL_WINDOWEVENT_FOCUS_LOST));
    EXPECT_TRUE(motion(1, 1));

    // A moved or resized window is a new snapshot.
    int x, y;
    SDL_GetWindowPosition(w, &x, &y);
    SDL_SetWindowPosition(w, x + 40, y + 30);
    settle(200);
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    int nx, ny;
    SDL_GetWindowPosition(w, &nx, &ny);
    ASSERT_NE(std::make_pair(nx, ny), std::make_pair(x, y)) << "the X server did not move the window";
    EXPECT_FALSE(motion(1, 1));
    EXPECT_TRUE(motion(1, 1));
    SDL_SetWindowSize(w, 500, 400);
    settle(200);
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    EXPECT_FALSE(motion(1, 1));
    EXPECT_TRUE(motion(1, 1));

    // Touch and the shell's scripted motions always pass.
    nv2a_install_event_filter();
    EXPECT_TRUE(motion(0, 0, SDL_TOUCH_MOUSEID));
    EXPECT_TRUE(motion(0, 0, kScriptedMouseId));
    EXPECT_FALSE(motion(5, 5));  // reinstalling forgot the snapshot

    // In relative mouse mode every motion passes and the next absolute one
    // starts over.
    if (SDL_SetRelativeMouseMode(SDL_TRUE) == 0 && SDL_GetRelativeMouseMode()) {
        EXPECT_TRUE(motion(0, 0));
        SDL_SetRelativeMouseMode(SDL_FALSE);
        EXPECT_FALSE(motion(1, 1));
        EXPECT_TRUE(motion(1, 1));
    }
}

// ---------------------------------------------------------------------------
// Window modes under a window manager.

struct Rect {
    int x, y, w, h;
    bool operator==(const Rect&) const = default;
};

Rect window_rect(SDL_Window* w) {
    Rect r{};
    SDL_GetWindowPosition(w, &r.x, &r.y);
    SDL_GetWindowSize(w, &r.w, &r.h);
    return r;
}

std::ostream& operator<<(std::ostream& os, const Rect& r) {
    return os << r.w << "x" << r.h << "+" << r.x << "+" << r.y;
}

class WindowModeTest : public WindowTest {
protected:
    void open(int mode, int width = 800, int height = 600) {
        start_display(true);
        if (IsSkipped()) return;
        ASSERT_EQ(nv2a_window_create(kTitle, width, height, mode, 0.0, 0), 0);
        install_recording_hooks();
        // Until the window manager has framed (or placed) the window.
        if (mode == kWindowFramed)
            pump_until([] { return borders_top() > 0; }, 2000);
        else
            pump_until([&] { return window_rect(window()) == display_bounds(); }, 2000);
        settle(100);
    }
    static int borders_top() {
        int top = 0;
        SDL_GetWindowBordersSize(nv2a_window_state().window.load(), &top, nullptr, nullptr, nullptr);
        return top;
    }
    // Presses keys on the focused window as a player would (XTEST).
    void press(const char* keys) {
        std::string id;
        ASSERT_EQ(display_->xdotool({"search", "--sync", "--name", kTitle}, &id), 0);
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        id = id.substr(0, id.find('\n'));
        display_->xdotool({"windowactivate", "--sync", id});
        ASSERT_EQ(display_->xdotool({"key", "--clearmodifiers", keys}), 0);
    }
    int state() { return nv2a_window_get_state(nullptr, nullptr); }
    Rect display_bounds() {
        SDL_Rect b{};
        SDL_GetDisplayBounds(0, &b);
        return {b.x, b.y, b.w, b.h};
    }
};

TEST_F(WindowModeTest, TheThreeModesAtCreation) {
    start_display(true);
    if (IsSkipped()) return;
    const struct {
        int mode;
        int state;
    } cases[] = {{kWindowFramed, 0}, {kWindowFullscreen, 1}, {kWindowBorderless, 2}};
    for (const auto& c : cases) {
        ASSERT_EQ(nv2a_window_create(kTitle, 800, 600, c.mode, 0.0, 0), 0);
        if (c.mode == kWindowFramed)
            pump_until([] { return borders_top() > 0; }, 2000);
        else
            pump_until([&] { return window_rect(window()) == display_bounds(); }, 2000);
        settle(100);
        int w = 0, h = 0;
        EXPECT_EQ(nv2a_window_get_state(&w, &h), c.state) << c.mode;
        EXPECT_EQ(nv2a_window_state().saved_mode, c.mode == kWindowBorderless ? 2 : 0);
        if (c.mode == kWindowFramed) {
            EXPECT_EQ(w, 800);
            EXPECT_EQ(h, 600);
            int top = 0, left = 0, bottom = 0, right = 0;
            EXPECT_EQ(SDL_GetWindowBordersSize(window(), &top, &left, &bottom, &right), 0);
            EXPECT_GT(top, 0) << "the window manager framed the window";
            // Centred in the usable area inside the frame.
            Rect r = window_rect(window());
            SDL_Rect usable{};
            SDL_GetDisplayUsableBounds(0, &usable);
            EXPECT_NEAR(r.x, usable.x + left + (usable.w - left - right - 800) / 2, 1);
        }
        if (c.mode == kWindowBorderless) {
            EXPECT_EQ(window_rect(window()), display_bounds());
            EXPECT_TRUE(SDL_GetWindowFlags(window()) & SDL_WINDOW_BORDERLESS);
        }
        if (c.mode == kWindowFullscreen) {
            EXPECT_EQ(window_rect(window()).w, display_bounds().w);
        }
        nv2a_window_reset();
    }
}

TEST_F(WindowModeTest, F11AndAltEnterRoundTripFromAFramedWindow) {
    open(kWindowFramed, 800, 600);
    if (IsSkipped()) return;
    const Rect before = window_rect(window());
    const struct {
        const char* keys;
    } presses[] = {{"F11"}, {"alt+Return"}};
    for (const auto& p : presses) {
        SCOPED_TRACE(p.keys);
        g_stored_modes.clear();
        press(p.keys);
        ASSERT_TRUE(pump_until([&] { return state() == 1; })) << "no switch to fullscreen";
        EXPECT_TRUE(pump_until([&] { return window_rect(window()) == display_bounds(); }));
        EXPECT_EQ(nv2a_window_state().saved_width, 800);
        EXPECT_EQ(nv2a_window_state().saved_height, 600);
        press(p.keys);
        ASSERT_TRUE(pump_until([&] { return state() == 0; })) << "no way back";
        // Back to the saved size.
        EXPECT_TRUE(pump_until([&] {
            const Rect after = window_rect(window());
            return after.w == before.w && after.h == before.h && borders_top() > 0;
        })) << window_rect(window());
        settle(100);
        EXPECT_EQ(g_stored_modes, std::vector<int32_t>({1, 0}));
        EXPECT_GE(nv2a_window_state().mode_settle_deadline.load(), 1);
    }
    // Enter alone changes nothing.
    press("Return");
    settle(150);
    EXPECT_EQ(state(), 0);
    EXPECT_TRUE(g_stored_modes.size() == 2);
}

TEST_F(WindowModeTest, F11FromBorderlessComesBackBorderless) {
    open(kWindowBorderless);
    if (IsSkipped()) return;
    ASSERT_EQ(state(), 2);
    press("F11");
    ASSERT_TRUE(pump_until([&] { return state() == 1; }));
    EXPECT_EQ(nv2a_window_state().saved_mode, 2);  // going fullscreen keeps it
    settle(150);
    press("F11");
    ASSERT_TRUE(pump_until([&] { return state() == 2; })) << "returned to " << state();
    EXPECT_TRUE(pump_until([&] { return window_rect(window()) == display_bounds(); })) << window_rect(window());
    EXPECT_EQ(g_stored_modes, std::vector<int32_t>({1, 2}));
}

TEST_F(WindowModeTest, RequestedModesApplyOnTheNextPump) {
    open(kWindowFullscreen);
    if (IsSkipped()) return;
    WindowState& s = nv2a_window_state();
    s.recreate_swapchain.store(0);
    // A framed window with a size from fullscreen: that size, saved.
    nv2a_request_window_mode(640, 400, kWindowFramed);
    EXPECT_EQ(state(), 1);  // nothing until the pump
    nv2a_pump_events();
    int w = 0, h = 0;
    pump_until([&] { return nv2a_window_get_state(&w, &h) == 0 && w == 640 && borders_top() > 0; });
    EXPECT_EQ(nv2a_window_get_state(&w, &h), 0);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 400);
    EXPECT_EQ(s.saved_width, 640);
    EXPECT_EQ(s.saved_mode, 0);
    EXPECT_EQ(s.recreate_swapchain.load(), 1);
    const int64_t deadline = s.mode_settle_deadline.load();
    EXPECT_GT(deadline, 0);

    // Too large for the screen (the frame included): shrunk, aspect kept,
    // centred.
    nv2a_request_window_mode(2048, 1536, kWindowFramed);
    nv2a_pump_events();
    settle(150);
    EXPECT_EQ(nv2a_window_get_state(&w, &h), 0);
    EXPECT_LT(w, 1024);
    EXPECT_NEAR(static_cast<double>(w) / h, 4.0 / 3.0, 0.01);

    // Borderless covers the display and becomes the mode fullscreen returns to.
    nv2a_request_window_mode(0, 0, kWindowBorderless);
    nv2a_pump_events();
    EXPECT_EQ(state(), 2);
    EXPECT_TRUE(pump_until([&] { return window_rect(window()) == display_bounds(); })) << window_rect(window());
    EXPECT_EQ(s.saved_mode, 2);
}

TEST_F(WindowTest, ModeChangeWaitsForAPresentUnderWay) {
    start_display(false);
    if (IsSkipped()) return;
    ASSERT_EQ(nv2a_window_create(kTitle, 640, 480, kWindowFramed, 0.0, 0), 0);
    WindowState& s = nv2a_window_state();
    // A present under way for 60 ms: the change waits for it, then holds
    // mode_change_busy while it works.
    s.present_busy.store(1);
    std::atomic<bool> saw_busy{false};
    std::thread presenter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        saw_busy = s.mode_change_busy.load() == 1;
        s.present_busy.store(0);
    });
    const auto t0 = std::chrono::steady_clock::now();
    nv2a_window_set_mode(kWindowBorderless, 0, 0);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    presenter.join();
    EXPECT_TRUE(saw_busy);
    EXPECT_GE(ms.count(), 60 + 20);
    EXPECT_EQ(s.mode_change_busy.load(), 0);
    EXPECT_EQ(nv2a_window_get_state(nullptr, nullptr), 2);
}

// ---------------------------------------------------------------------------
// The window's Vulkan answers on the software Vulkan device.

TEST_F(WindowTest, SurfaceOnTheSoftwareDevice) {
    start_display(false);
    if (IsSkipped()) return;
    const char* icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
    if (!std::filesystem::exists(icd)) GTEST_SKIP() << "the software Vulkan device is not installed";
    ScopedEnv vk{{"VK_DRIVER_FILES", icd}, {"VK_ICD_FILENAMES", icd}};
    ASSERT_EQ(nv2a_window_create(kTitle, 320, 240, kWindowFramed, 0.0, 0), 0);

    uint32_t count = 0;
    const char* const* names = nv2a_vulkan_instance_extensions(&count);
    ASSERT_NE(names, nullptr);
    std::vector<std::string> extensions(names, names + count);
    EXPECT_NE(std::find(extensions.begin(), extensions.end(), "VK_KHR_surface"), extensions.end());

    auto get_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(SDL_Vulkan_GetVkGetInstanceProcAddr());
    ASSERT_NE(get_proc, nullptr);
    auto create_instance = reinterpret_cast<PFN_vkCreateInstance>(get_proc(nullptr, "vkCreateInstance"));
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = count;
    info.ppEnabledExtensionNames = names;
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(create_instance(&info, nullptr, &instance), VK_SUCCESS);
    auto destroy_instance = reinterpret_cast<PFN_vkDestroyInstance>(get_proc(instance, "vkDestroyInstance"));
    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(get_proc(instance, "vkEnumeratePhysicalDevices"));
    auto destroy_surface = reinterpret_cast<PFN_vkDestroySurfaceKHR>(get_proc(instance, "vkDestroySurfaceKHR"));

    nv2a_vulkan_create_surface(instance);
    VkSurfaceKHR surface = nv2a_vulkan_surface();
    ASSERT_NE(surface, VK_NULL_HANDLE);
    uint32_t devices = 1;
    VkPhysicalDevice device = VK_NULL_HANDLE;
    ASSERT_GE(enumerate(instance, &devices, &device), VK_SUCCESS);
    ASSERT_EQ(devices, 1u);
    // The software device presents to X windows from its one queue family.
    EXPECT_TRUE(nv2a_vulkan_can_present(device, 0));

    destroy_surface(instance, surface, nullptr);
    nv2a_vulkan_forget_surface();
    EXPECT_TRUE(nv2a_vulkan_can_present(device, 0));  // no surface: every family can
    destroy_instance(instance, nullptr);
}

// ---------------------------------------------------------------------------
// The display fixture itself: its own server, a screenshot of the root, and
// nothing left behind.

TEST(XvfbFixtureTest, OwnDisplayScreenshotAndTeardown) {
    if (kSanitizerBuild) GTEST_SKIP() << "window tests run in the normal build only";
    const char* before = platform::env_get("DISPLAY");
    const std::string old_display = before ? before : "";
    std::string why, name;
    {
        XvfbDisplay::Options options;
        options.width = 320;
        options.height = 200;
        auto display = XvfbDisplay::start(options, &why);
        if (!display) GTEST_SKIP() << why;
        name = display->name();
        ASSERT_EQ(name[0], ':');

        EXPECT_STREQ(platform::env_get("DISPLAY"), name.c_str());
        if (!XvfbDisplay::have("import")) GTEST_SKIP() << "ImageMagick is not installed";
        std::vector<uint8_t> rgb;
        int w = 0, h = 0;
        ASSERT_TRUE(display->screenshot(&rgb, &w, &h));
        EXPECT_EQ(w, 320);
        EXPECT_EQ(h, 200);
        ASSERT_EQ(rgb.size(), 320u * 200u * 3u);
        EXPECT_EQ(std::count(rgb.begin(), rgb.end(), 0), static_cast<std::ptrdiff_t>(rgb.size()));  // black root
    }
    // DISPLAY is back and the server is gone.
    const char* after = platform::env_get("DISPLAY");
    EXPECT_EQ(after ? after : "", old_display);
    // Whether the server itself is gone cannot be asked of its display
    // number: tests run in parallel and another test's server may take the
    // number at once. The fixture reaps its server when it ends.
}

}  // namespace
