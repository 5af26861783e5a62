// Start-up's steps one by one, with the neighbouring subsystems replaced by
// recorders: the command line, the environment defaults, the settings screen,
// the settings handed to the subsystems, the language and aspect, the window.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/boot/boot_services.h"
#include "app/boot/startup.h"
#include "app/boot/startup_state.h"
#include "app/env_txt.h"
#include "kernel/xbox_hal.h"
#include "platform/env.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> g_calls;
int g_screen_result = 1;
int g_window_result = 0;

void record(const std::string& call) { g_calls.push_back(call); }

// Every variable a step reads or writes, cleared around each test.
constexpr const char* kVariables[] = {
    "VLK_RENDERER",       "VLK_D3D_KEEP_NV2A", "NV2A_NO_PREWARM",    "NV2A_NO_DRAWS",     "RECOMP_VBLANK",
    "RECOMP_AC97_READY",  "RECOMP_DSP_ACK",    "RECOMP_USB",         "VLK_NO_SETTINGS",   "NV2A_SCALE",
    "NV2A_TEX_REPLACE",   "NV2A_SHADER_CACHE", "NV2A_SHADER_SEED",   "NV2A_SHADER_SEED_XBE", "XDG_CACHE_HOME",
    "LOCALAPPDATA",       "USERPROFILE",       "HOME",               "NV2A_SHADOW_SCALE", "NV2A_TEX_FILTER",
    "NV2A_SHOW_FPS",      "VLK_KEEP_WARNINGS", "VLK_CONFIG_DIR",     "VLK_SAVE_DIR",
    "VLK_GAME_DIR",       "APPIMAGE",          "VLK_PORTABLE",       "STARTUP_TEST_A",
    "STARTUP_TEST_B",     "STARTUP_TEST_C",    "STARTUP_TEST_D",
};

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kVariables) saved_.emplace_back(name, value(name));
        for (const char* name : kVariables) platform::env_set(name, nullptr);
        dir_ = fs::temp_directory_path() / ("vlk-startup-steps-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        platform::env_set("VLK_CONFIG_DIR", dir_.c_str());
        g_calls.clear();
        g_screen_result = 1;
        g_window_result = 0;
        startup_state() = StartupState{};
        std::snprintf(startup_state().game_dir, kStartupPathCapacity, "/games/kvu");
        std::snprintf(startup_state().save_dir, kStartupPathCapacity, "/saves");
        BootServices& s = boot_services();
        s.settings_screen_run = [](SettingsRecord*) {
            record("settings_screen_run");
            return g_screen_result;
        };
        s.nv2a_open_window = [](const char* title, int w, int h, int full, double aspect, int vsync) {
            char text[160];
            std::snprintf(text, sizeof text, "open_window %s %dx%d %d %.4f %d", title, w, h, full, aspect, vsync);
            record(text);
            return g_window_result;
        };
        s.nv2a_set_render_options = [](int scale, int aniso, int shadow, int msaa) {
            record("render_options " + std::to_string(scale) + " " + std::to_string(aniso) + " " +
                   std::to_string(shadow) + " " + std::to_string(msaa));
        };
        s.nv2a_set_picture_hidden = [](int on) { record("picture_hidden " + std::to_string(on)); };
        s.patch_set_all_difficulties = [](int on) { record("all_difficulties " + std::to_string(on)); };
        s.patch_set_all_costumes = [](int on) { record("all_costumes " + std::to_string(on)); };
        s.patch_set_menu_unlock = [](int i, int on) {
            record("menu_unlock " + std::to_string(i) + " " + std::to_string(on));
        };
        s.patch_set_skip_intro_movies = [](int on) { record("skip_intro_movies " + std::to_string(on)); };
        s.intro_skip_start_give_up = [] { record("intro_give_up"); };
        s.intro_skip_install_read_hook = [] { record("intro_read_hook"); };
        s.patch_set_display_aspect = [](double a) {
            char text[64];
            std::snprintf(text, sizeof text, "display_aspect %.4f", a);
            record(text);
        };
        s.patch_set_widescreen = [](int on) { record("widescreen " + std::to_string(on)); };
        XboxLanguage = 1;
        XboxVideoFlags = 0;
    }
    void TearDown() override {
        boot_services_reset();
        settings_reset();
        for (const auto& [name, v] : saved_) platform::env_set(name, v.empty() ? nullptr : v.c_str());
        fs::remove_all(dir_);
        XboxLanguage = 1;
        XboxVideoFlags = 0;
    }
    static std::string value(const char* name) {
        const char* v = platform::env_get(name);
        return v ? v : "";
    }
    static std::string env(const char* name) {
        const char* v = platform::env_get(name);
        return v ? v : "<unset>";
    }
    static SettingsRecord defaults() {
        SettingsRecord r{};
        r.window_width = 1280;
        r.window_height = 720;
        r.render_scale = 1;
        r.shadow_resolution = 2;
        r.anisotropic_filtering = 16;
        r.msaa = 1;
        r.vsync = 1;
        r.aspect = 1;
        return r;
    }

    std::vector<std::pair<const char*, std::string>> saved_;
    fs::path dir_;
};

TEST_F(StartupTest, TheRealEnvironmentBeatsTheSaveFoldersEnvTxtWhichBeatsTheProgramFolders) {
    // The program folder is the packed image's folder when APPIMAGE is set.
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "save");
    platform::env_set("APPIMAGE", (dir_ / "bin" / "vlk.AppImage").c_str());
    platform::env_set("VLK_SAVE_DIR", (dir_ / "save").c_str());
    platform::env_set("STARTUP_TEST_C", "real");
    std::ofstream(dir_ / "save" / "env.txt") << "STARTUP_TEST_A=save\nSTARTUP_TEST_B=save\n";
    std::ofstream(dir_ / "bin" / "env.txt") << "STARTUP_TEST_A=prog\nSTARTUP_TEST_C=prog\nSTARTUP_TEST_D=prog\n";
    env_files_read_clear();
    startup_folders_and_env();
    EXPECT_EQ(env("STARTUP_TEST_A"), "save");
    EXPECT_EQ(env("STARTUP_TEST_B"), "save");
    EXPECT_EQ(env("STARTUP_TEST_C"), "real");
    EXPECT_EQ(env("STARTUP_TEST_D"), "prog");
    EXPECT_EQ(std::string(env_files_read()),
              (dir_ / "save" / "env.txt").string() + ", then " + (dir_ / "bin" / "env.txt").string());

    // portable.txt: the userdata folder beside the program becomes the save
    // folder before env.txt is looked for, so its env.txt is the one read first.
    for (const char* name : {"VLK_SAVE_DIR", "STARTUP_TEST_A", "STARTUP_TEST_B", "STARTUP_TEST_D"})
        platform::env_set(name, nullptr);
    std::ofstream(dir_ / "bin" / "portable.txt").close();
    fs::create_directories(dir_ / "bin" / "userdata");
    std::ofstream(dir_ / "bin" / "userdata" / "env.txt") << "STARTUP_TEST_A=userdata\n";
    env_files_read_clear();
    startup_folders_and_env();
    EXPECT_EQ(env("VLK_PORTABLE"), "1");
    EXPECT_EQ(env("VLK_SAVE_DIR"), (dir_ / "bin" / "userdata").string());
    EXPECT_EQ(env("STARTUP_TEST_A"), "userdata");
    EXPECT_EQ(env("STARTUP_TEST_D"), "prog");
    env_files_read_clear();
}

TEST_F(StartupTest, SettingsSwitchesAreRemovedAndTheFirstRemainingArgumentIsTheGamePath) {
    struct Case {
        std::vector<std::string> args;
        const char* game;
        bool settings;
        int argc;
    } cases[] = {
        {{}, nullptr, false, 1},
        {{"--settings"}, nullptr, true, 1},
        {{"--settings", "--settings"}, nullptr, true, 1},
        {{"--settings", "/games/x"}, "/games/x", true, 2},
        {{"/games/x", "--settings", "/games/y"}, "/games/x", true, 3},
        {{"--SETTINGS"}, "--SETTINGS", false, 2},
    };
    for (const Case& c : cases) {
        startup_state().open_settings = false;
        std::vector<std::string> text = {"vlk"};
        text.insert(text.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& t : text) argv.push_back(t.data());
        argv.push_back(nullptr);
        int argc = static_cast<int>(text.size());
        const char* game = startup_parse_command_line(&argc, argv.data());
        const std::string label = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(game ? std::string(game) : "<none>", c.game ? c.game : "<none>") << label;
        EXPECT_EQ(startup_state().open_settings, c.settings) << label;
        EXPECT_EQ(argc, c.argc) << label;
        EXPECT_EQ(argv[argc], nullptr) << label;
    }
}

TEST_F(StartupTest, TheRendererDecidesTheWindowAndTheGpuModelsVariables) {
    struct Case {
        const char* renderer;  // null: unset
        bool keep_nv2a;
        const char* no_draws_before;
        bool has_window, null_renderer;
        const char* renderer_after;
        const char* no_draws, *no_prewarm, *vblank;
    } cases[] = {
        {nullptr, false, nullptr, true, false, "d3d", "1", "1", "<unset>"},
        {"d3d", false, "0", true, false, "d3d", "0", "1", "<unset>"},  // a preset value wins
        {"d3d", true, nullptr, true, false, "d3d", "<unset>", "<unset>", "<unset>"},
        {"none", false, nullptr, false, false, "none", "<unset>", "<unset>", "1"},
        {"null", false, nullptr, true, true, "null", "<unset>", "<unset>", "<unset>"},
        {"vulkan", false, nullptr, true, false, "vulkan", "<unset>", "<unset>", "<unset>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.renderer ? c.renderer : "unset");
        for (const char* name : {"VLK_RENDERER", "VLK_D3D_KEEP_NV2A", "NV2A_NO_PREWARM", "NV2A_NO_DRAWS",
                                 "RECOMP_VBLANK"})
            platform::env_set(name, nullptr);
        platform::env_set("VLK_RENDERER", c.renderer);
        if (c.keep_nv2a) platform::env_set("VLK_D3D_KEEP_NV2A", "");
        platform::env_set("NV2A_NO_DRAWS", c.no_draws_before);
        startup_renderer();
        EXPECT_EQ(startup_state().has_window, c.has_window);
        EXPECT_EQ(startup_state().null_renderer, c.null_renderer);
        EXPECT_EQ(env("VLK_RENDERER"), c.renderer_after);
        EXPECT_EQ(env("NV2A_NO_DRAWS"), c.no_draws);
        EXPECT_EQ(env("NV2A_NO_PREWARM"), c.no_prewarm);
        EXPECT_EQ(env("RECOMP_VBLANK"), c.vblank);
    }
}

TEST_F(StartupTest, TheAudioPathPresetsTheAudioProcessorsVariablesOrDropsThem) {
    // The emulated audio processor: its variables are preset, a set one kept.
    boot_services().dsound_engine_is_host = [] { return false; };
    platform::env_set("RECOMP_DSP_ACK", "0x1");
    startup_audio_and_usb();
    EXPECT_EQ(env("RECOMP_AC97_READY"), "1");
    EXPECT_EQ(env("RECOMP_DSP_ACK"), "0x1");
    EXPECT_EQ(env("RECOMP_USB"), "1");

    // The host mixer: RECOMP_AC97_READY is removed with a line; RECOMP_USB kept.
    boot_services().dsound_engine_is_host = [] { return true; };
    platform::env_set("RECOMP_USB", "0");
    ::testing::internal::CaptureStderr();
    startup_audio_and_usb();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[BOOT] RECOMP_AC97_READY ignored: DirectSound runs on the host mixer\n");
    EXPECT_EQ(env("RECOMP_AC97_READY"), "<unset>");
    EXPECT_EQ(env("RECOMP_USB"), "0");
}

TEST_F(StartupTest, TheSettingsScreenRunsOnlyWhenAskedForWithAWindow) {
    struct Case {
        bool open_settings, has_window, null_renderer, no_settings_env;
        int screen_result;
        bool called, go_on;
    } cases[] = {
        {true, true, false, false, 1, true, true},
        {true, true, false, false, 0, true, false},  // closed without starting
        {false, true, false, false, 0, false, true},
        {true, false, false, false, 0, false, true},  // no window
        {true, true, true, false, 0, false, true},    // null renderer
        {true, true, false, true, 0, false, true},    // VLK_NO_SETTINGS
    };
    for (const Case& c : cases) {
        g_calls.clear();
        startup_state().open_settings = c.open_settings;
        startup_state().has_window = c.has_window;
        startup_state().null_renderer = c.null_renderer;
        platform::env_set("VLK_NO_SETTINGS", c.no_settings_env ? "1" : nullptr);
        g_screen_result = c.screen_result;
        SettingsRecord record{};
        ::testing::internal::CaptureStdout();
        const bool go_on = startup_settings(&record);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(go_on, c.go_on);
        EXPECT_EQ(g_calls, c.called ? std::vector<std::string>{"settings_screen_run"} : std::vector<std::string>{});
        // The record was loaded (defaults: a window size is always set).
        EXPECT_GT(record.window_width, 0);
    }
}

TEST_F(StartupTest, TheGpuModelsVariablesFollowTheSettingsAndTheFolders) {
    SettingsRecord r = defaults();
    platform::env_set("HOME", "/home/p");
    startup_gpu_variables(r);
    EXPECT_EQ(env("NV2A_SCALE"), "<unset>");  // render scale 1
    EXPECT_EQ(env("NV2A_TEX_REPLACE"), "/saves/textures");
    EXPECT_EQ(env("NV2A_SHADER_CACHE"), "/home/p/.cache/KestroVandelUmbra/shaders");
    EXPECT_EQ(env("NV2A_SHADER_SEED_XBE"), "/games/kvu/default.xbe");

    struct Case {
        const char* xdg, *local, *profile, *home;
        const char* expected;
    } caches[] = {
        {"/x", "/l", "/u", "/h", "/x/KestroVandelUmbra/shaders"},
        {"", "/l", "/u", "/h", "/l/KestroVandelUmbra/shaders"},
        {nullptr, nullptr, "/u", "/h", "/u/.cache/KestroVandelUmbra/shaders"},
        {nullptr, nullptr, "", "/h", "/h/.cache/KestroVandelUmbra/shaders"},
        {nullptr, nullptr, nullptr, nullptr, "<unset>"},
    };
    for (const Case& c : caches) {
        for (const char* name : {"NV2A_SHADER_CACHE", "NV2A_SCALE"}) platform::env_set(name, nullptr);
        platform::env_set("XDG_CACHE_HOME", c.xdg);
        platform::env_set("LOCALAPPDATA", c.local);
        platform::env_set("USERPROFILE", c.profile);
        platform::env_set("HOME", c.home);
        r.render_scale = 3;
        startup_gpu_variables(r);
        EXPECT_EQ(env("NV2A_SHADER_CACHE"), c.expected) << c.expected;
        EXPECT_EQ(env("NV2A_SCALE"), "3");
    }
}

TEST_F(StartupTest, InstalledSettingsReachTheRendererThePatchesAndTheIntroSkip) {
    SettingsRecord r = defaults();
    r.render_scale = 2;
    r.anisotropic_filtering = 0;
    r.shadow_resolution = 4;
    r.msaa = 8;
    r.unlock_all_difficulties = 1;
    r.unlock_arcade = 1;
    r.show_fps = 1;
    r.skip_intro = 1;
    startup_state().has_window = true;
    startup_install_settings(r);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"render_options 2 0 4 8", "all_difficulties 1", "all_costumes 0",
                                                 "menu_unlock 0 0", "menu_unlock 1 1", "menu_unlock 2 0",
                                                 "skip_intro_movies 1", "picture_hidden 1", "intro_give_up",
                                                 "intro_read_hook"}));
    EXPECT_EQ(env("NV2A_TEX_FILTER"), "original");
    EXPECT_EQ(env("NV2A_SHADOW_SCALE"), "4");
    EXPECT_EQ(env("NV2A_SHOW_FPS"), "1");
    EXPECT_EQ(settings_get(SettingsOption::Msaa), 8);

    // The intro skip by skip_intro, VLK_KEEP_WARNINGS and the null renderer.
    struct Case {
        bool skip_intro, keep_warnings, null_renderer;
        std::vector<std::string> calls;
    } cases[] = {
        {false, false, false, {"picture_hidden 1", "intro_give_up", "intro_read_hook"}},
        {false, false, true, {"intro_read_hook"}},
        {true, true, false, {"skip_intro_movies 1", "intro_read_hook"}},
        {false, true, false, {}},
    };
    for (const Case& c : cases) {
        r.skip_intro = c.skip_intro;
        platform::env_set("VLK_KEEP_WARNINGS", c.keep_warnings ? "" : nullptr);
        startup_state().null_renderer = c.null_renderer;
        g_calls.clear();
        startup_install_settings(r);
        std::vector<std::string> intro;
        for (const std::string& call : g_calls)
            if (call.rfind("render_options", 0) && call.rfind("all_", 0) && call.rfind("menu_unlock", 0))
                intro.push_back(call);
        EXPECT_EQ(intro, c.calls) << c.skip_intro << c.keep_warnings << c.null_renderer;
    }
    // Anisotropic filtering other than 0 is its number.
    platform::env_set("NV2A_TEX_FILTER", nullptr);
    r.anisotropic_filtering = 8;
    startup_install_settings(r);
    EXPECT_EQ(env("NV2A_TEX_FILTER"), "8");
}

TEST_F(StartupTest, JapaneseOnlyForExactlyJaOrTheSetting) {
    struct Case {
        int setting;
        const char* locale;
        int expected;
    } cases[] = {
        {0, "ja", 2}, {0, "jam", 1}, {0, "en", 1}, {0, nullptr, 1}, {1, "ja", 1}, {2, nullptr, 2}, {2, "en", 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(startup_choose_language(c.setting, c.locale), c.expected)
            << c.setting << " " << (c.locale ? c.locale : "none");
}

TEST_F(StartupTest, LanguageAndAspectReachTheConsoleSettingsAndThePatches) {
    SettingsRecord r = defaults();
    r.text_language = 2;
    r.aspect = 1;
    ::testing::internal::CaptureStderr();
    startup_language_and_aspect(r);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Text language: Japanese\n");
    EXPECT_EQ(XboxLanguage, 2u);
    EXPECT_EQ(XboxVideoFlags & kXboxVideoWidescreen, kXboxVideoWidescreen);
    EXPECT_TRUE(startup_state().widescreen);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"display_aspect 1.7778", "widescreen 1"}));

    g_calls.clear();
    XboxVideoFlags = 0;
    r.text_language = 1;
    r.aspect = 0;
    ::testing::internal::CaptureStderr();
    startup_language_and_aspect(r);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Text language: English\n");
    EXPECT_EQ(XboxLanguage, 1u);
    EXPECT_EQ(XboxVideoFlags, 0u);
    EXPECT_FALSE(startup_state().widescreen);
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(StartupTest, TheWindowOpensOnlyForAPresentationRendererAndItsFailureEndsStartUp) {
    SettingsRecord r = defaults();
    r.fullscreen = 2;
    startup_state().has_window = true;
    EXPECT_EQ(startup_window(r), 0);
    EXPECT_EQ(g_calls, std::vector<std::string>{"open_window Kestro Vandel Umbra 1280x720 2 1.7778 1"});

    g_calls.clear();
    g_window_result = -1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(startup_window(r), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Cannot open the game window.\n");

    for (bool null_renderer : {false, true}) {
        g_calls.clear();
        startup_state().has_window = null_renderer;
        startup_state().null_renderer = null_renderer;
        EXPECT_EQ(startup_window(r), 0);
        EXPECT_TRUE(g_calls.empty());
    }
}

TEST_F(StartupTest, TheGameFolderIsRememberedOnlyWhenTheEnvironmentDidNotChooseIt) {
    const fs::path save = dir_ / "save";
    fs::create_directories(save);
    const fs::path location = save / "game-location.txt";
    struct Case {
        const char* game_dir_env;
        const char* game;
        bool written;
    } cases[] = {
        {nullptr, "/games/elsewhere", true},
        {"", "/games/elsewhere", true},            // empty counts as unset
        {"/games/elsewhere", "/games/elsewhere", false},
        {nullptr, "", false},                      // no game folder known
    };
    for (const Case& c : cases) {
        fs::remove(location);
        platform::env_set("VLK_GAME_DIR", c.game_dir_env);
        std::snprintf(startup_state().save_dir, kStartupPathCapacity, "%s", save.c_str());
        std::snprintf(startup_state().game_dir, kStartupPathCapacity, "%s", c.game);
        remember_game_folder();
        EXPECT_EQ(fs::exists(location), c.written) << (c.game_dir_env ? c.game_dir_env : "unset") << " " << c.game;
    }
}

}  // namespace
