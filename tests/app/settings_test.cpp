// The settings store and settings.ini.
#include "app/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;
using R = SettingsRecord;
using O = SettingsOption;

// The defaults as the settings screen documents them, field by field.
SettingsRecord documented_defaults() {
    SettingsRecord r;
    std::memset(&r, 0, sizeof r);
    r.aspect = 1;
    r.window_width = 1280;
    r.window_height = 720;
    r.render_scale = 1;
    r.anisotropic_filtering = 16;
    r.msaa = 1;
    r.shadow_resolution = 1;
    r.quick_menu_freeze = 1;
    r.show_settings_at_startup = 1;
    r.positional_audio = 1;
    r.show_hud = 1;
    r.revival_item_used_up = 1;
    r.touch_layout = 1;
    r.touch_opacity = 100;
    r.bloom = 2;
    return r;
}

bool same(const SettingsRecord& a, const SettingsRecord& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string describe(const SettingsRecord& r) {
    std::string s;
    const int32_t* f = reinterpret_cast<const int32_t*>(&r);
    for (int i = 0; i < 41; ++i) s += std::to_string(f[i]) + (i == 40 ? "" : ",");
    return s;
}

// What the store's live effects did, one line each.
std::vector<std::string> g_calls;
std::mutex g_calls_lock;
void record(std::string line) {
    std::lock_guard<std::mutex> guard(g_calls_lock);
    g_calls.push_back(std::move(line));
}
int32_t g_game_options[10];
int32_t g_window_w = 0, g_window_h = 0;  // 0 x 0: no window

void install_recording_hooks() {
    SettingsHooks& h = settings_hooks();
    h.set_render_options = [](int32_t s, int32_t a, int32_t sh, int32_t m) {
        record("render " + std::to_string(s) + " " + std::to_string(a) + " " + std::to_string(sh) + " " +
               std::to_string(m));
    };
    h.request_window_mode = [](int32_t w, int32_t hh, int32_t f) {
        record("window " + std::to_string(w) + "x" + std::to_string(hh) + " " + std::to_string(f));
    };
    h.set_vsync_mode = [](int32_t v) { record("vsync " + std::to_string(v)); };
    h.set_fps_overlay = [](bool on) { record(std::string("fps ") + (on ? "on" : "off")); };
    h.set_display_aspect = [](double r) { record("display " + std::to_string(r)); };
    h.get_window_size = [](int32_t* w, int32_t* hh) {
        if (!g_window_w) return 5;
        *w = g_window_w;
        *hh = g_window_h;
        return 0;
    };
    h.apply_aspect = [](bool wide, double r) { record("aspect " + std::to_string(wide) + " " + std::to_string(r)); };
    h.set_all_difficulties = [](int32_t v) { record("difficulties " + std::to_string(v)); };
    h.set_all_costumes = [](int32_t v) { record("costumes " + std::to_string(v)); };
    h.set_menu_unlock = [](int32_t i, bool on) { record("menu " + std::to_string(i) + " " + std::to_string(on)); };
    h.get_game_option = [](int32_t i) { return g_game_options[i]; };
    h.set_game_option = [](int32_t i, int32_t v) {
        g_game_options[i] = v;
        record("game option " + std::to_string(i) + " " + std::to_string(v));
    };
    h.set_positional_mode = [](int32_t v) { record("positional " + std::to_string(v)); };
    h.set_speaker_output = [](int32_t v) { record("speakers " + std::to_string(v)); };
}

class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("VLK_CONFIG_DIR", dir_.path().c_str());
        env_.set("VLK_NO_SETTINGS", nullptr);
        settings_reset();
        g_calls.clear();
        std::memset(g_game_options, 0, sizeof g_game_options);
        g_window_w = g_window_h = 0;
    }
    void TearDown() override { settings_reset(); }

    std::string ini() const { return dir_ / "settings.ini"; }
    void write_ini(const std::string& text) const { dir_.write("settings.ini", text); }
    SettingsRecord load() const {
        SettingsRecord r;
        testing::internal::CaptureStdout();
        settings_load(&r);
        testing::internal::GetCapturedStdout();
        return r;
    }
    // Any settings.ini (or leftover temporary file) in the folder.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
        return names;
    }

    TempFolder dir_;
    ScopedEnv env_;
};

TEST_F(Settings, ConfigFolder) {
    TempFolder home;
    const struct {
        const char *config, *xdg, *appdata, *profile, *home;
        std::string expected;
    } cases[] = {
        {"/c", "/x", "/a", "/p", "/h", "/c/settings.ini"},
        {"", "/x", "/a", "/p", "/h", "/x/KestroVandelUmbra/settings.ini"},
        {nullptr, "", "/a", "/p", "/h", "/a/KestroVandelUmbra/settings.ini"},
        {nullptr, nullptr, nullptr, "/p", "/h", "/p/.config/KestroVandelUmbra/settings.ini"},
        {nullptr, nullptr, nullptr, "", home.path().c_str(), home / ".config/KestroVandelUmbra/settings.ini"},
        {nullptr, nullptr, nullptr, nullptr, nullptr, "./.config/KestroVandelUmbra/settings.ini"},
    };
    for (const auto& k : cases) {
        ScopedEnv env{{"VLK_CONFIG_DIR", k.config},
                      {"XDG_CONFIG_HOME", k.xdg},
                      {"APPDATA", k.appdata},
                      {"USERPROFILE", k.profile},
                      {"HOME", k.home}};
        char out[kSettingsPathCapacity];
        const bool create = k.home && std::string(k.home) == home.path();
        EXPECT_EQ(settings_config_dir(out, sizeof out, create), static_cast<int>(k.expected.size()));
        EXPECT_EQ(std::string(out), k.expected);
        if (create) {
            EXPECT_TRUE(std::filesystem::is_directory(home / ".config/KestroVandelUmbra"));
        }
    }
}

TEST_F(Settings, WithoutAFileTheDefaultsAndNothingWritten) {
    SettingsRecord r;
    testing::internal::CaptureStdout();
    settings_load(&r);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: " + ini() + " (not there yet: the defaults)\n");
    EXPECT_TRUE(same(r, documented_defaults())) << describe(r);
    EXPECT_EQ(settings_get(O::Aspect), 1);
    EXPECT_TRUE(files().empty());
}

TEST_F(Settings, SavedFileHasItsFixedLayout) {
    SettingsRecord r = documented_defaults();
    r.aspect = 3;
    r.window_width = 2560;
    r.window_height = 1080;
    r.movie_ratio = 1;
    r.text_language = 2;
    r.touch_opacity = 34;    // written rounded
    r.quick_menu_scale = 130;
    settings_save(r);
    EXPECT_EQ(TempFolder::read(ini()).value_or(""),
              "# Kestro Vandel Umbra settings (the settings screen writes this file)\n"
              "defaults = 7\n"
              "aspect = 21:9\n"
              "window = 2560x1080\n"
              "fullscreen = 0\n"
              "render_scale = 1\n"
              "vsync = 0\n"
              "show_fps = 0\n"
              "anisotropic_filtering = 16\n"
              "msaa = 1\n"
              "unlock_all_difficulties = 0\n"
              "unlock_all_costumes = 0\n"
              "unlock_missions = 0\n"
              "unlock_arcade = 0\n"
              "unlock_movie_theater = 0\n"
              "movie_ratio = 4:3\n"
              "shadow_resolution = 1\n"
              "bloom = 2\n"
              "detail_under_load = 0\n"
              "render_thread = 0\n"
              "intercept = 0\n"
              "essence_only_charging = 0\n"
              "skip_any_cutscene = 0\n"
              "responsive_menus = 0\n"
              "positional_audio = 1\n"
              "show_hud = 1\n"
              "hud_style = 0\n"
              "hud_aspect = 0\n"
              "cheats_unlocked = 0\n"
              "zizideze_ro_vovodod = 1\n"
              "bow_crosshair = 0\n"
              "shuriken_icon = 0\n"
              "touch_layout = 1\n"
              "touch_opacity = 30\n"
              "touch_autohide = 0\n"
              "text_language = japanese\n"
              "frame_interpolation = 0\n"
              "audio_output = 0\n"
              "quick_menu_freeze = 1\n"
              "quick_menu_scale = 125\n"
              "skip_intro = 0\n"
              "show_settings_at_startup = 1\n");
    EXPECT_EQ(files(), std::vector<std::string>{"settings.ini"});  // no temporary file left
}

TEST_F(Settings, EveryFieldSurvivesARoundTrip) {
    // A value other than the default in every field, each one the loader keeps.
    SettingsRecord r;
    r.aspect = 2;
    r.window_width = 1680;
    r.window_height = 1050;
    r.fullscreen = 2;
    r.render_scale = 7;
    r.vsync = 3;
    r.show_fps = 1;
    r.anisotropic_filtering = 4;
    r.msaa = 8;
    r.shadow_resolution = 10;
    r.quick_menu_freeze = 0;
    r.quick_menu_scale = 75;
    r.skip_intro = 1;
    r.show_settings_at_startup = 0;
    r.unlock_all_difficulties = 1;
    r.unlock_all_costumes = 1;
    r.unlock_missions = 1;
    r.unlock_arcade = 1;
    r.unlock_movie_theater = 1;
    r.movie_ratio = 1;
    r.positional_audio = 0;
    r.show_hud = 0;
    r.hud_style = 1;
    r.revival_item_used_up = 0;
    r.frame_interpolation = 2;
    r.text_language = 1;
    r.bow_crosshair = 1;
    r.touch_layout = 0;
    r.touch_opacity = 60;
    r.touch_autohide = 1;
    r.shuriken_icon = 1;
    r.cheats_unlocked = 1;
    r.hud_aspect = 1;
    r.audio_output = 2;
    r.bloom = 3;
    r.detail_under_load = 1;
    r.render_thread = 1;
    r.intercept = 2;
    r.essence_only_charging = 1;
    r.skip_any_cutscene = 1;
    r.responsive_menus = 1;
    const SettingsRecord defaults = documented_defaults();
    const int32_t* a = reinterpret_cast<const int32_t*>(&r);
    const int32_t* d = reinterpret_cast<const int32_t*>(&defaults);
    for (int i = 0; i < 41; ++i) ASSERT_NE(a[i], d[i]) << "field " << i << " keeps its default";

    settings_save(r);
    // A key nobody knows is ignored, and the next save drops it.
    dir_.write("settings.ini", TempFolder::read(ini()).value_or("") + "future_key = 5\n");
    SettingsRecord back = load();
    EXPECT_TRUE(same(back, r)) << describe(back) << "\n" << describe(r);
    settings_save(back);
    EXPECT_EQ(TempFolder::read(ini()).value_or("").find("future_key"), std::string::npos);
}

TEST_F(Settings, LoadingClampsEachValue) {
    const struct {
        const char* lines;  // after "defaults = 7"
        int32_t R::*field;
        int32_t expected;
    } cases[] = {
        {"render_scale = 0", &R::render_scale, 1},
        {"render_scale = 11", &R::render_scale, 10},
        {"render_scale = 99999999999", &R::render_scale, 10},  // saturates, never wraps
        {"render_scale = 3x", &R::render_scale, 3},            // leading digits count
        {"render_scale = x", &R::render_scale, 1},             // none: 0, clamped
        {"fullscreen = -1", &R::fullscreen, 0},
        {"fullscreen = 5", &R::fullscreen, 2},
        {"vsync = 7", &R::vsync, 3},
        {"intercept = -3", &R::intercept, 0},
        {"frame_interpolation = 9", &R::frame_interpolation, 3},
        {"audio_output = 3", &R::audio_output, 2},
        {"shadow_resolution = 9", &R::shadow_resolution, 8},
        {"shadow_resolution = 10", &R::shadow_resolution, 10},
        {"shadow_resolution = 3", &R::shadow_resolution, 2},
        {"shadow_resolution = 0", &R::shadow_resolution, 1},
        {"anisotropic_filtering = 15", &R::anisotropic_filtering, 8},
        {"anisotropic_filtering = 100", &R::anisotropic_filtering, 16},
        {"anisotropic_filtering = 1", &R::anisotropic_filtering, 0},
        {"msaa = 3", &R::msaa, 2},
        {"msaa = 7", &R::msaa, 4},
        {"msaa = 9", &R::msaa, 8},
        {"msaa = 0", &R::msaa, 1},
        {"positional_audio = 0", &R::positional_audio, 0},
        {"positional_audio = 4", &R::positional_audio, 1},
        {"positional_audio = -1", &R::positional_audio, 1},
        {"touch_layout = 2", &R::touch_layout, 0},
        {"touch_autohide = 1", &R::touch_autohide, 1},
        {"touch_autohide = 3", &R::touch_autohide, 0},
        {"touch_opacity = 34", &R::touch_opacity, 30},
        {"touch_opacity = 35", &R::touch_opacity, 40},
        {"touch_opacity = 250", &R::touch_opacity, 100},
        {"quick_menu_scale = 130", &R::quick_menu_scale, 125},
        {"quick_menu_scale = 200", &R::quick_menu_scale, 0},
        {"quick_menu_scale = 1", &R::quick_menu_scale, 25},
        {"movie_ratio = 4:3", &R::movie_ratio, 1},
        {"movie_ratio = 16:9", &R::movie_ratio, 0},
        {"movie_ratio = 1", &R::movie_ratio, 0},
        {"text_language = English (US)", &R::text_language, 1},
        {"text_language = JA", &R::text_language, 2},
        {"text_language = french", &R::text_language, 0},
        {"bloom = 3", &R::bloom, 3},
        {"bloom = 5", &R::bloom, 2},
        {"show_hud = 0", &R::show_hud, 0},
        {"skip_intro = -7", &R::skip_intro, 1},
        {"aspect = 21:9", &R::aspect, 3},
        {"aspect = wide", &R::aspect, 1},  // not a name: the field stays
        {"aspect = 4:3 ", &R::aspect, 1},  // trailing blanks belong to the value
        {"Render_Scale = 5", &R::render_scale, 1},  // keys are case-sensitive
        {"render_scale=4", &R::render_scale, 4},
        {"   render_scale   =   6", &R::render_scale, 6},
        {"render_scale 4", &R::render_scale, 1},
        {"texture_filter = original", &R::anisotropic_filtering, 0},
        {"texture_filter = linear", &R::anisotropic_filtering, 16},
        {"texture_filter = original\nanisotropic_filtering = 4", &R::anisotropic_filtering, 4},
        {"anisotropic_filtering = 4\ntexture_filter = original", &R::anisotropic_filtering, 0},
        {"bloom = 3\nsmoother_glow = 0", &R::bloom, 2},
    };
    for (const auto& k : cases) {
        write_ini(std::string("# header\n\ndefaults = 7\n") + k.lines + "\n");
        SettingsRecord r = load();
        EXPECT_EQ(r.*k.field, k.expected) << k.lines;
    }
}

TEST_F(Settings, WindowSizeSnapsToTheAspectsPresets) {
    const struct {
        const char* lines;
        int32_t width, height;
    } cases[] = {
        {"window = 1000x700", 1280, 720},  // nearest height
        {"window = 300x700", 1280, 720},   // refused (width below 320): the first preset
        {"window = 1000x199", 1280, 720},  // refused (height below 200)
        {"window = 1000", 1280, 720},
        {"window = x900", 1280, 720},
        {"window = 1600x900", 1600, 900},
        {"window = 4000x2000", 3840, 2160},
        {"window = 1600x1000", 1920, 1080},  // 1000 is nearer 1080 than 900
        {"window = 1600x990", 1600, 900},    // as near 900 as 1080: the first wins
        {"window = 1600x810", 1280, 720},   // 810: as near 720 as 900, the first wins
        {"aspect = 4:3", 960, 720},         // no window line: the aspect's first preset
        {"aspect = 21:9\nwindow = 2560x1080", 2560, 1080},
        {"aspect = 32:9\nwindow = 1280x720", 2560, 720},
    };
    for (const auto& k : cases) {
        write_ini(std::string("defaults = 7\n") + k.lines + "\n");
        SettingsRecord r = load();
        EXPECT_EQ(r.window_width, k.width) << k.lines;
        EXPECT_EQ(r.window_height, k.height) << k.lines;
    }
}

TEST_F(Settings, OlderFilesAreMigrated) {
    const struct {
        const char* version_line;
        int32_t render_thread, skip_any_cutscene, positional_audio, touch_layout;
    } cases[] = {
        {"", 1, 1, 1, 1},  // no version: 0
        {"defaults = 0\n", 1, 1, 1, 1},
        {"defaults = -4\n", 1, 1, 1, 1},
        {"defaults = 1\n", 0, 1, 1, 1},
        {"defaults = 2\n", 0, 1, 1, 1},
        {"defaults = 3\n", 1, 0, 1, 1},
        {"defaults = 4\n", 1, 1, 1, 1},
        {"defaults = 5\n", 1, 1, 1, 1},
        {"defaults = 6\n", 1, 1, 0, 1},
        {"defaults = 7\n", 1, 1, 0, 0},
        {"defaults = 8\n", 1, 1, 0, 0},
    };
    for (const auto& k : cases) {
        write_ini(std::string(k.version_line) +
                  "render_thread = 1\nskip_any_cutscene = 1\npositional_audio = 0\ntouch_layout = 0\n");
        SettingsRecord r = load();
        EXPECT_EQ(r.render_thread, k.render_thread) << k.version_line;
        EXPECT_EQ(r.skip_any_cutscene, k.skip_any_cutscene) << k.version_line;
        EXPECT_EQ(r.positional_audio, k.positional_audio) << k.version_line;
        EXPECT_EQ(r.touch_layout, k.touch_layout) << k.version_line;
    }

    // A file whose only line sets the aspect: the first 4:3 window, the
    // version-0 migration, everything else at its default.
    write_ini("aspect = 4:3\n");
    SettingsRecord expected = documented_defaults();
    expected.aspect = 0;
    expected.window_width = 960;
    expected.window_height = 720;
    SettingsRecord r = load();
    EXPECT_TRUE(same(r, expected)) << describe(r);
}

TEST_F(Settings, TheStoreLoadsLazilyAndSavesEachChange) {
    write_ini("defaults = 7\nrender_scale = 3\n");
    EXPECT_EQ(settings_get(O::RenderScale), 3);
    settings_set(O::Msaa, 4);
    SettingsRecord r = load();
    EXPECT_EQ(r.render_scale, 3);
    EXPECT_EQ(r.msaa, 4);

    // Installing replaces the store; the next change writes that record.
    SettingsRecord installed = documented_defaults();
    installed.render_scale = 5;
    settings_install(installed);
    EXPECT_EQ(settings_get(O::RenderScale), 5);
    settings_set(O::ShowHud, 0);
    installed.show_hud = 0;
    r = load();
    EXPECT_TRUE(same(r, installed)) << describe(r);
}

TEST_F(Settings, OptionsStoreByTheirRules) {
    const struct {
        O option;
        int32_t value;
        int32_t read_back;
    } cases[] = {
        {O::RenderScale, 50, 50},  // the menus pass kept values: stored as given
        {O::Fullscreen, 2, 2},
        {O::SkipIntro, 1, 1},
        {O::MovieRatio, 5, 1},
        {O::Bloom, 5, 2},
        {O::Bloom, 3, 3},
        {O::QuickMenuFreeze, -1, 1},
        {O::QuickMenuScale, 130, 125},
        {O::QuickMenuScale, 151, 0},
        {O::PositionalAudio, 7, 1},
        {O::PositionalAudio, -1, 1},
        {O::PositionalAudio, 3, 3},
        {O::AudioOutput, 9, 2},
        {O::AudioOutput, -9, 0},
        {O::Intercept, 5, 2},
        {O::FrameInterpolation, -2, 0},
        {O::FrameInterpolation, 2, 2},
        {O::TouchLayout, 2, 0},
        {O::TouchAutohide, 1, 1},
        {O::TouchOpacity, 34, 30},
        {O::TouchOpacity, 95, 100},
        {O::HudStyle, 9, 1},
        {O::RevivalItemUsedUp, 0, 0},
        {O::UnlockMissions, 4, 1},
        {O::UnlockAllDifficulties, 1, 1},
        {O::DetailUnderLoad, 2, 1},
        {O::ResponsiveMenus, 1, 1},
        {O::CheatsUnlocked, 1, 1},
        {O::Aspect, 9, 4},
        {O::Aspect, -1, 0},
    };
    settings_install(documented_defaults());
    for (const auto& k : cases) {
        settings_set(k.option, k.value);
        EXPECT_EQ(settings_get(k.option), k.read_back) << int(k.option) << " = " << k.value;
    }

    // Numbers that name no setting answer show_fps and store nothing, but save.
    settings_set(O::ShowFps, 1);
    std::filesystem::remove(ini());
    for (int32_t n : {35, 40, 51, 1000, -3}) {
        EXPECT_EQ(settings_get(static_cast<O>(n)), 1) << n;
        settings_set(static_cast<O>(n), 0);
        EXPECT_TRUE(std::filesystem::exists(ini())) << n;
        std::filesystem::remove(ini());
    }
    EXPECT_EQ(settings_get(O::ShowFps), 1);
}

TEST_F(Settings, WindowPresetOption) {
    SettingsRecord r = documented_defaults();
    r.window_width = 1000;  // no preset
    r.window_height = 700;
    settings_install(r);
    EXPECT_EQ(settings_get(O::WindowPreset), 8);  // aspect 16:9 x 8, index 0

    install_recording_hooks();
    settings_set(O::WindowPreset, 8 + 2);
    EXPECT_EQ(settings_get(O::WindowPreset), 10);
    EXPECT_EQ(g_calls, std::vector<std::string>{"window 1920x1080 0"});
    EXPECT_EQ(load().window_width, 1920);

    // Another aspect's preset, or an index past the list: nothing changes,
    // but the file is still written.
    for (int32_t v : {0 * 8 + 1, 8 + 6, 8 + 7, -8}) {
        std::filesystem::remove(ini());
        settings_set(O::WindowPreset, v);
        EXPECT_EQ(settings_get(O::WindowPreset), 10) << v;
        EXPECT_TRUE(std::filesystem::exists(ini())) << v;
    }
    EXPECT_EQ(g_calls.size(), 1u);
}

TEST_F(Settings, ChangesReachTheirServices) {
    settings_install(documented_defaults());
    install_recording_hooks();
    const struct {
        O option;
        int32_t value;
        std::vector<std::string> calls;
    } cases[] = {
        {O::RenderScale, 4, {"render 4 16 1 1"}},
        {O::AnisotropicFiltering, 8, {"render 4 8 1 1"}},
        {O::ShadowResolution, 2, {"render 4 8 2 1"}},
        {O::Msaa, 4, {"render 4 8 2 4"}},
        {O::Fullscreen, 2, {"window 1280x720 2"}},
        {O::Vsync, 3, {"vsync 3"}},
        {O::ShowFps, 5, {"fps on"}},
        {O::UnlockAllDifficulties, 1, {"difficulties 1"}},
        {O::UnlockAllCostumes, 1, {"costumes 1"}},
        {O::UnlockMissions, 1, {"menu 0 1"}},
        {O::UnlockArcade, 1, {"menu 1 1"}},
        {O::UnlockMovieTheater, 0, {"menu 2 0"}},
        {O::PositionalAudio, 7, {"positional 1"}},
        {O::AudioOutput, 9, {"speakers 2"}},
        {O::ShowHud, 0, {}},
        {O::Aspect, 0, {"aspect 0 1.333333", "display 1.333333", "window 960x720 2"}},
        // Cheats go to the game patches only.
        {O::InfiniteHealth, 1, {"game option 0 1"}},
        {O::AllWeapons, 2, {"game option 6 2"}},
        {O::OneHitKill, 1, {"game option 9 1"}},
    };
    for (const auto& k : cases) {
        g_calls.clear();
        settings_set(k.option, k.value);
        EXPECT_EQ(g_calls, k.calls) << int(k.option);
    }
    EXPECT_EQ(settings_get(O::AllWeapons), 2);
    EXPECT_EQ(settings_get(O::InfiniteDuver), 0);

    // A cheat is never written to the file.
    std::filesystem::remove(ini());
    settings_set(O::InfiniteEssence, 1);
    EXPECT_FALSE(std::filesystem::exists(ini()));
    EXPECT_EQ(g_game_options[2], 1);
}

// The window's own fullscreen switch (F11) is recorded and saved, but asks
// for no second window-mode change; VLK_NO_SETTINGS keeps it out of the file.
TEST_F(Settings, StoringTheWindowsFullscreenSwitchRequestsNoModeChange) {
    settings_install(documented_defaults());
    install_recording_hooks();
    for (int32_t mode : {1, 2, 0, 7}) {
        std::filesystem::remove(ini());
        settings_store_fullscreen(mode);
        const int32_t kept = mode > 2 ? 2 : mode;
        EXPECT_EQ(settings_get(O::Fullscreen), kept);
        EXPECT_EQ(load().fullscreen, kept) << "saved in settings.ini";
    }
    EXPECT_TRUE(g_calls.empty());
    env_.set("VLK_NO_SETTINGS", "");
    std::filesystem::remove(ini());
    settings_store_fullscreen(1);
    EXPECT_EQ(settings_get(O::Fullscreen), 1);
    EXPECT_FALSE(std::filesystem::exists(ini()));
}

TEST_F(Settings, NoSettingsVariableKeepsChangesOutOfTheFile) {
    env_.set("VLK_NO_SETTINGS", "");
    settings_set(O::RenderScale, 2);
    settings_set_text_language(1);
    settings_set(O::UnlockArcade, 1);
    EXPECT_EQ(settings_unlock_cheats(), 1);
    EXPECT_EQ(settings_get(O::RenderScale), 2);
    EXPECT_TRUE(files().empty());
}

TEST_F(Settings, TextLanguageAndCheatUnlock) {
    settings_install(documented_defaults());
    settings_set_text_language(7);
    EXPECT_EQ(load().text_language, 2);
    settings_set_text_language(0);
    EXPECT_EQ(load().text_language, 1);

    install_recording_hooks();
    EXPECT_EQ(settings_unlock_cheats(), 0);  // nothing earned
    EXPECT_EQ(settings_get(O::CheatsUnlocked), 0);
    g_game_options[4] = 3;
    g_game_options[7] = 1;
    EXPECT_EQ(settings_unlock_cheats(), 3);  // the first non-zero game option
    EXPECT_EQ(load().cheats_unlocked, 1);
    EXPECT_EQ(settings_unlock_cheats(), 1);  // unlocked already

    SettingsRecord r = documented_defaults();
    r.unlock_movie_theater = 1;
    settings_install(r);
    EXPECT_EQ(settings_unlock_cheats(), 1);
    EXPECT_EQ(settings_get(O::CheatsUnlocked), 1);
}

TEST_F(Settings, DisplayAspect) {
    install_recording_hooks();
    const struct {
        int32_t aspect, width, height, fullscreen;
        int32_t known_w, known_h;  // the window's size, 0: none
        double expected;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, 4.0 / 3.0},
        {1, 0, 0, 0, 0, 0, 16.0 / 9.0},
        {2, 0, 0, 0, 0, 0, 1.6},
        {4, 0, 0, 0, 0, 0, 32.0 / 9.0},
        {9, 0, 0, 0, 0, 0, 16.0 / 9.0},
        {3, 1720, 720, 0, 0, 0, 1720.0 / 720.0},
        {3, 1720, 720, 1, 0, 0, 64.0 / 27.0},       // full screen, window unknown
        {3, 1720, 720, 1, 2000, 1000, 2.0},          // the window's own size wins
        {3, 1990, 1000, 0, 0, 0, 2.0},               // clamped up
        {3, 2412, 1000, 0, 0, 0, 2.4},               // clamped down
        {3, 2413, 1000, 0, 0, 0, 64.0 / 27.0},       // too wide: the nominal ratio
        {3, 1980, 1000, 0, 0, 0, 64.0 / 27.0},       // too narrow
        {3, 1720, 0, 0, 0, 0, 64.0 / 27.0},
    };
    for (const auto& k : cases) {
        SettingsRecord r = documented_defaults();
        r.aspect = k.aspect;
        r.window_width = k.width;
        r.window_height = k.height;
        r.fullscreen = k.fullscreen;
        g_window_w = k.known_w;
        g_window_h = k.known_h;
        EXPECT_DOUBLE_EQ(settings_display_aspect(r), k.expected) << k.aspect << " " << k.width << "x" << k.height;
    }
}

TEST_F(Settings, WindowResizeFollowsOnlyA219Picture) {
    SettingsRecord r = documented_defaults();
    r.aspect = 3;
    r.window_width = 2560;
    r.window_height = 1080;
    settings_install(r);
    EXPECT_EQ(settings_window_resized(), -1);  // no window service at all
    install_recording_hooks();
    EXPECT_EQ(settings_window_resized(), 5);  // the size query's error
    g_window_w = 2200;
    g_window_h = 1000;
    EXPECT_EQ(settings_window_resized(), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"aspect 1 2.200000", "display 2.200000"}));
    g_calls.clear();
    EXPECT_EQ(settings_window_resized(), 0);  // same size: nothing
    EXPECT_TRUE(g_calls.empty());

    settings_set(O::Aspect, 1);
    g_calls.clear();
    g_window_w = 1600;
    EXPECT_EQ(settings_window_resized(), 0);
    EXPECT_TRUE(g_calls.empty());  // 16:9 does not follow the window
}

TEST_F(Settings, EnvironmentOverrides) {
    const struct {
        const char *widescreen, *fullscreen, *vsync;
        int32_t aspect, full, sync;
    } cases[] = {
        {nullptr, nullptr, nullptr, 3, 1, 3},  // unset: the record's own
        {"0", "0", "0", 0, 0, 0},
        {"1", "2", "2", 1, 2, 2},
        {"0x", "1", "3", 0, 1, 1},
        {"", "", "", 1, 1, 1},
        {"yes", "20", "no", 1, 2, 1},
    };
    for (const auto& k : cases) {
        ScopedEnv env{{"VLK_WIDESCREEN", k.widescreen}, {"VLK_FULLSCREEN", k.fullscreen}, {"VLK_VSYNC", k.vsync}};
        SettingsRecord r = documented_defaults();
        r.aspect = 3;
        r.fullscreen = 1;
        r.vsync = 3;
        settings_apply_env_overrides(&r);
        EXPECT_EQ(r.aspect, k.aspect);
        EXPECT_EQ(r.fullscreen, k.full);
        EXPECT_EQ(r.vsync, k.sync);
    }
}

TEST(SettingsRules, PresetsAndRounding) {
    const struct {
        int aspect, count;
        int32_t first_w, first_h, last_w, last_h;
    } lists[] = {
        {0, 7, 960, 720, 2880, 2160},  {1, 6, 1280, 720, 3840, 2160}, {2, 6, 1280, 800, 3840, 2400},
        {3, 5, 1720, 720, 5120, 2160}, {4, 4, 2560, 720, 7680, 2160}, {5, 6, 1280, 720, 3840, 2160},
        {-1, 6, 1280, 720, 3840, 2160},
    };
    for (const auto& k : lists) {
        ASSERT_EQ(settings_window_preset_count(k.aspect), k.count) << k.aspect;
        int32_t w = 0, h = 0;
        ASSERT_TRUE(settings_window_preset(k.aspect, 0, &w, &h));
        EXPECT_EQ(w, k.first_w);
        EXPECT_EQ(h, k.first_h);
        ASSERT_TRUE(settings_window_preset(k.aspect, k.count - 1, &w, &h));
        EXPECT_EQ(w, k.last_w);
        EXPECT_EQ(h, k.last_h);
        EXPECT_FALSE(settings_window_preset(k.aspect, k.count, &w, &h));
        EXPECT_FALSE(settings_window_preset(k.aspect, -1, &w, &h));
        // Every preset of 4:3 and 16:9 keeps its list's shape.
        for (int i = 0; i < k.count && (k.aspect == 0 || k.aspect == 1); ++i) {
            settings_window_preset(k.aspect, i, &w, &h);
            EXPECT_EQ(w * (k.aspect == 0 ? 3 : 9), h * (k.aspect == 0 ? 4 : 16)) << w << "x" << h;
        }
    }

    // Opacity: to the nearest ten, 30..100 (below 40 is 30).
    for (int32_t v = -100; v <= 300; ++v) {
        const int32_t got = settings_round_opacity(v);
        const int32_t nearest_ten = static_cast<int32_t>(std::floor((v + 5) / 10.0)) * 10;
        const int32_t expected = nearest_ten < 40 ? 30 : nearest_ten > 100 ? 100 : nearest_ten;
        // Integer division cuts towards zero; below zero the result is 30 either way.
        ASSERT_EQ(got, expected) << v;
    }
    EXPECT_EQ(settings_round_opacity(INT32_MAX), 100);
    EXPECT_EQ(settings_round_opacity(INT32_MIN), 30);

    // Quick-menu scale: 0 outside 1..150, else the nearest multiple of 25 (at least 25).
    for (int32_t v = -50; v <= 200; ++v) {
        int32_t expected = 0;
        if (v >= 1 && v <= 150) expected = std::max(25, static_cast<int32_t>(std::lround(v / 25.0)) * 25);
        ASSERT_EQ(settings_round_quick_menu_scale(v), expected) << v;
    }
    EXPECT_EQ(settings_round_quick_menu_scale(INT32_MAX), 0);
}

TEST(SettingsRules, MenuCycles) {
    // Each cycle, walked forward from its first value, visits every value
    // once and comes back; backward is the reverse.
    const struct {
        const char* what;
        int32_t (*step)(int32_t, int);
        std::vector<int32_t> cycle;
        int forward;  // dir that moves forward
    } cycles[] = {
        {"quick menu", settings_step_quick_menu_scale, {150, 125, 100, 75, 50, 25, 0}, 0},
        {"vsync", settings_step_vsync, {0, 1, 3, 2}, 0},
        {"positional audio", settings_step_positional_audio, {1, 3, 2, 0}, 1},
    };
    for (const auto& c : cycles) {
        const size_t n = c.cycle.size();
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(c.step(c.cycle[i], c.forward), c.cycle[(i + 1) % n]) << c.what << " " << c.cycle[i];
            EXPECT_EQ(c.step(c.cycle[i], -1), c.cycle[(i + n - 1) % n]) << c.what << " " << c.cycle[i];
        }
    }
    EXPECT_EQ(settings_step_quick_menu_scale(130, 1), 100);  // 130 counts as 125
    EXPECT_EQ(settings_step_quick_menu_scale(999, 1), 150);  // outside: counts as 0
    EXPECT_EQ(settings_step_vsync(9, 0), 0);                 // above 3: counts as 2
    EXPECT_EQ(settings_step_vsync(9, -1), 3);
    EXPECT_EQ(settings_step_positional_audio(3, 0), 1);      // dir 0 moves backward
    EXPECT_EQ(settings_step_positional_audio(-5, 1), 3);     // outside: counts as 1
    EXPECT_EQ(settings_step_bloom(3), 2);
    EXPECT_EQ(settings_step_bloom(2), 3);
    EXPECT_EQ(settings_step_bloom(0), 3);
    EXPECT_STREQ(settings_vsync_name(1), "Mailbox");
    EXPECT_STREQ(settings_vsync_name(2), "Adaptive");
    EXPECT_STREQ(settings_vsync_name(3), "FIFO");
    EXPECT_STREQ(settings_vsync_name(0), "Off");
    EXPECT_STREQ(settings_vsync_name(4), "Off");
}

TEST_F(Settings, SavesAtTheSameTimeNeverMixTheirFiles) {
    settings_install(documented_defaults());
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kRounds; ++i) settings_set(t % 2 ? O::RenderScale : O::Msaa, t % 2 ? 1 + i % 10 : 8);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no save failed
    EXPECT_EQ(files(), std::vector<std::string>{"settings.ini"});
    // The file is one whole save: every key once, in order, and it loads.
    const std::string text = TempFolder::read(ini()).value_or("");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 42) << text;
    EXPECT_EQ(load().msaa, 8);
}

TEST_F(Settings, AFailedSaveSaysSoAndLosesNothing) {
    // The config "folder" is a file: nothing can be written below it.
    const std::string blocker = dir_.write("not-a-folder", "keep me");
    env_.set("VLK_CONFIG_DIR", blocker.c_str());
    testing::internal::CaptureStderr();
    settings_save(documented_defaults());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("settings: cannot write " + blocker + "/settings.ini"), std::string::npos) << err;
    EXPECT_EQ(TempFolder::read(blocker).value_or(""), "keep me");
}

}  // namespace
