#include "app/boot/startup.h"

#include <SDL2/SDL.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/boot/boot_services.h"
#include "app/boot/crash_report.h"
#include "app/boot/guest_main_thread.h"
#include "app/boot/launch.h"
#include "app/boot/samplers.h"
#include "app/boot/startup_state.h"
#include "app/discovery.h"
#include "app/env_txt.h"
#include "app/folders.h"
#include "app/keyboard_mouse.h"
#include "app/quick_menu.h"
#include "app/runtime_menu.h"
#include "app/seams.h"
#include "audio/apu_state.h"
#include "audio/mix_pass.h"
#include "audio/seams.h"
#include "d3d/timing.h"
#include "guest/vcpu.h"
#include "kernel/seams.h"
#include "kernel/xbox_hal.h"
#include "nv2a/gpu_start.h"
#include "nv2a/renderer.h"
#include "nv2a/seams.h"
#include "nv2a/window.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/time.h"

namespace {

constexpr uint32_t kGuestMainStackBytes = 0x4000000;  // 64 MiB
constexpr uint32_t kInfinite = 0xFFFFFFFF;

std::string program_folder() {
    char folder[kStartupPathCapacity];
    return exe_folder(folder, sizeof folder) ? std::string(folder) : std::string();
}

void set_default_number(const char* name, int value) {
    char text[32];
    std::snprintf(text, sizeof text, "%d", value);
    platform::env_set_default(name, text);
}

bool readable_file(const std::string& path) {
    if (!platform::path_is_file(path.c_str())) return false;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

const char* non_empty(const char* value) { return value && *value ? value : nullptr; }

void start_diagnostic_thread(platform::ThreadRoutine routine, void* argument) {
    platform::Handle h = guest::vcpu_CreateThread(nullptr, 0, routine, argument, 0, nullptr);
    if (h != platform::kNullHandle) platform::handle_close(h);
}

}  // namespace

std::string startup_save_folder() {
    char save[kStartupPathCapacity];
    save_folder_path(save, sizeof save);
    return save;
}

void remember_game_folder() {
    const StartupState& state = startup_state();
    const char* chosen = platform::env_get("VLK_GAME_DIR");
    if (!state.save_dir[0] || !state.game_dir[0] || (chosen && *chosen)) return;
    game_location_remember(state.save_dir, state.game_dir);
}

void startup_folders_and_env() {
    const std::string program = program_folder();
    portable_mode_apply(program.c_str());
    env_txt_load(startup_save_folder().c_str());
    if (!program.empty()) env_txt_load(program.c_str());
    // A 1 ms timer resolution needs no request: sleeps already run with a
    // timer slack of 1 ns (platform/time.h).
}

void startup_log_output() {
    log_redirect(startup_save_folder().c_str(), "log.txt");
    const char* read = env_files_read();
    if (read && *read) std::fprintf(stderr, "env.txt read: %s\n", read);
}

void startup_diagnostic_threads() {
    if (platform::env_exists("VLK_MEM_TRACE")) start_diagnostic_thread(mem_tracer, nullptr);
    if (const char* delay = platform::env_get("VLK_HANG_DUMP")) {
        const long seconds = std::strtol(delay, nullptr, 10);
        start_diagnostic_thread(hang_sampler, reinterpret_cast<void*>(static_cast<intptr_t>(
                                                  seconds < 0 ? 0 : seconds > INT_MAX ? INT_MAX : seconds)));
    }
}

const char* startup_parse_command_line(int* argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strcmp(argv[i], "--settings") == 0) {
            startup_state().open_settings = true;
            continue;
        }
        argv[kept++] = argv[i];
    }
    for (int i = kept; i < *argc; ++i) argv[i] = nullptr;
    *argc = kept;
    return kept > 1 ? argv[1] : nullptr;
}

void startup_renderer() {
    StartupState& state = startup_state();
    platform::env_set_default("VLK_RENDERER", "d3d");
    const char* renderer = platform::env_get("VLK_RENDERER");
    if (std::strcmp(renderer, "d3d") == 0 && !platform::env_exists("VLK_D3D_KEEP_NV2A")) {
        // The GPU model keeps running for the game's registers and push buffer
        // but neither compiles pipelines ahead nor draws.
        platform::env_set_default("NV2A_NO_PREWARM", "1");
        platform::env_set_default("NV2A_NO_DRAWS", "1");
    }
    state.null_renderer = std::strcmp(renderer, "null") == 0;
    state.has_window = std::strcmp(renderer, "none") != 0;
    // Without a GPU model the kernel raises the vertical-blank interrupt itself.
    if (!state.has_window) platform::env_set_default("RECOMP_VBLANK", "1");
}

void startup_audio_and_usb() {
    if (!boot_services().dsound_engine_is_host()) {
        platform::env_set_default("RECOMP_AC97_READY", "1");
        platform::env_set_default("RECOMP_DSP_ACK", "0x86BF8810");
    } else if (platform::env_exists("RECOMP_AC97_READY")) {
        std::fprintf(stderr, "[BOOT] RECOMP_AC97_READY ignored: DirectSound runs on the host mixer\n");
        platform::env_set("RECOMP_AC97_READY", nullptr);
    }
    platform::env_set_default("RECOMP_USB", "1");
}

int startup_find_game(const char* game_path) {
    StartupState& state = startup_state();
    const std::string save = startup_save_folder();
    // The executable's own folder (not a packed image's), with its trailing slash.
    const std::string exe_dir = platform::executable_dir();
    const std::string exe_prefix = exe_dir.empty() ? std::string() : exe_dir + "/";
    std::string game;
    if (launcher_find_game(game_path, save, exe_prefix, &game) != 0) return 1;
    if (game.size() >= sizeof state.game_dir || save.size() >= sizeof state.save_dir) {
        std::fprintf(stderr, "The game folder's path is too long: %s\n", game.c_str());
        return 1;
    }
    std::snprintf(state.game_dir, sizeof state.game_dir, "%s", game.c_str());
    std::snprintf(state.save_dir, sizeof state.save_dir, "%s", save.c_str());
    return 0;
}

void startup_announce() {
    const StartupState& state = startup_state();
    BootServices& services = boot_services();
    std::printf("=== Kestro Vandel Umbra - Static Recompilation ===\n");
    std::printf("Game directory: %s\n", state.game_dir);
    services.game_files_set_dir(state.game_dir);
    services.patch_set_game_dir(state.game_dir);
    services.ui_dump_window_icons(state.game_dir);
    services.ui_load_touch_art(state.save_dir);
}

void startup_crash_handler() {
    if (!crash_handler_install()) std::fprintf(stderr, "[BOOT] crash reports unavailable: the trap chain is full\n");
}

bool startup_settings(SettingsRecord* record) {
    const StartupState& state = startup_state();
    settings_load(record);
    if (state.has_window && !state.null_renderer && state.open_settings && !platform::env_exists("VLK_NO_SETTINGS"))
        return boot_services().settings_screen_run(record) != 0;
    return true;
}

void startup_gpu_variables(const SettingsRecord& record) {
    const StartupState& state = startup_state();
    if (record.render_scale >= 2) set_default_number("NV2A_SCALE", record.render_scale);
    platform::env_set_default("NV2A_TEX_REPLACE", (std::string(state.save_dir) + "/textures").c_str());

    const char* cache = non_empty(platform::env_get("XDG_CACHE_HOME"));
    if (!cache) cache = non_empty(platform::env_get("LOCALAPPDATA"));
    const char* home = non_empty(platform::env_get("USERPROFILE"));
    if (!home) home = non_empty(platform::env_get("HOME"));
    if (cache) {
        platform::env_set_default("NV2A_SHADER_CACHE", (std::string(cache) + "/KestroVandelUmbra/shaders").c_str());
    } else if (home) {
        platform::env_set_default("NV2A_SHADER_CACHE",
                                  (std::string(home) + "/.cache/KestroVandelUmbra/shaders").c_str());
    }

    const std::string exe_dir = platform::executable_dir();
    if (!exe_dir.empty()) {
        std::string seed = exe_dir + "/../share/KestroVandelUmbra/shader-seed";
        if (!readable_file(seed)) seed = exe_dir + "/share/KestroVandelUmbra/shader-seed";
        if (readable_file(seed)) platform::env_set_default("NV2A_SHADER_SEED", seed.c_str());
    }
    platform::env_set_default("NV2A_SHADER_SEED_XBE", (std::string(state.game_dir) + "/default.xbe").c_str());
}

void startup_install_settings(const SettingsRecord& record) {
    BootServices& services = boot_services();
    const StartupState& state = startup_state();
    // The store's live effects reach the subsystems above it through its hooks.
    SettingsHooks& hooks = settings_hooks();
    hooks.set_render_options = [](int32_t scale, int32_t anisotropic, int32_t shadow, int32_t msaa) {
        boot_services().nv2a_set_render_options(scale, anisotropic, shadow, msaa);
    };
    // The window's own settings go straight to the window.
    hooks.request_window_mode = [](int32_t width, int32_t height, int32_t fullscreen) {
        nv2a_request_window_mode(width, height, fullscreen);
    };
    hooks.set_vsync_mode = [](int32_t mode) { nv2a_set_vsync(mode); };
    hooks.set_fps_overlay = [](bool on) { nv2a_set_fps_overlay(on ? 1 : 0); };
    hooks.set_display_aspect = [](double ratio) { nv2a_set_aspect(ratio); };
    hooks.get_window_size = [](int32_t* width, int32_t* height) -> int {
        int w = 0, h = 0;
        if (nv2a_window_size(&w, &h) != 0) return 1;
        *width = w;
        *height = h;
        return 0;
    };
    hooks.set_all_difficulties = [](int32_t on) { boot_services().patch_set_all_difficulties(on); };
    hooks.set_all_costumes = [](int32_t on) { boot_services().patch_set_all_costumes(on); };
    hooks.set_menu_unlock = [](int32_t index, bool on) { boot_services().patch_set_menu_unlock(index, on ? 1 : 0); };
    hooks.set_positional_mode = [](int32_t mode) { boot_services().dsound_set_positional_mode(mode); };
    hooks.set_speaker_output = [](int32_t output) { boot_services().dsound_set_speaker_output(output); };
    settings_install(record);

    set_default_number("NV2A_SHADOW_SCALE", record.shadow_resolution);
    if (record.anisotropic_filtering == 0)
        platform::env_set_default("NV2A_TEX_FILTER", "original");
    else
        set_default_number("NV2A_TEX_FILTER", record.anisotropic_filtering);

    services.nv2a_set_render_options(record.render_scale, record.anisotropic_filtering, record.shadow_resolution,
                                     record.msaa);
    services.patch_set_all_difficulties(record.unlock_all_difficulties);
    services.patch_set_all_costumes(record.unlock_all_costumes);
    services.patch_set_menu_unlock(0, record.unlock_missions);
    services.patch_set_menu_unlock(1, record.unlock_arcade);
    services.patch_set_menu_unlock(2, record.unlock_movie_theater);

    if (record.show_fps) platform::env_set_default("NV2A_SHOW_FPS", "1");

    // The intro skip: the movie watch skips the intro movies; the warning and
    // logo screens are passed with the picture hidden.
    const bool keep_warnings = platform::env_exists("VLK_KEEP_WARNINGS");
    if (record.skip_intro) services.patch_set_skip_intro_movies(1);
    if (!keep_warnings && !state.null_renderer) {
        services.nv2a_set_picture_hidden(1);
        services.intro_skip_start_give_up();
    }
    if (record.skip_intro || !keep_warnings) services.intro_skip_install_read_hook();
}

int startup_choose_language(int setting, const char* first_locale_language) {
    if (setting == 1) return 1;
    if (setting == 2) return 2;
    return first_locale_language && std::strcmp(first_locale_language, "ja") == 0 ? 2 : 1;
}

void startup_language_and_aspect(const SettingsRecord& record) {
    BootServices& services = boot_services();
    StartupState& state = startup_state();
    state.widescreen = record.aspect != 0;

    std::string locale;
    if (record.text_language == 0) {
        if (SDL_Locale* list = SDL_GetPreferredLocales()) {
            if (list[0].language) locale = list[0].language;
            SDL_free(list);
        }
    }
    XboxLanguage = static_cast<uint32_t>(
        startup_choose_language(record.text_language, locale.empty() ? nullptr : locale.c_str()));
    std::fprintf(stderr, "Text language: %s%s\n", XboxLanguage == 2 ? "Japanese" : "English",
                 record.text_language == 0 ? " (the system's)" : "");

    if (state.widescreen) {
        XboxVideoFlags |= kXboxVideoWidescreen;
        services.patch_set_display_aspect(settings_display_aspect(record));
        services.patch_set_widescreen(1);
    }
}

int startup_window(const SettingsRecord& record) {
    const StartupState& state = startup_state();
    if (!state.has_window || state.null_renderer) return 0;
    if (boot_services().nv2a_open_window("Kestro Vandel Umbra", record.window_width, record.window_height,
                                         record.fullscreen, settings_display_aspect(record), record.vsync) != 0) {
        std::fprintf(stderr, "Cannot open the game window.\n");
        return 1;
    }
    return 0;
}

void startup_launcher_and_controls(const SettingsRecord& record) {
    const StartupState& state = startup_state();
    launcher_init(state.game_dir, state.save_dir, record.window_width, record.window_height, record.fullscreen);
    if (state.has_window && !state.null_renderer) {
        boot_services().controls_load();
        boot_services().pad_host_start();
    }
    // The keyboard and mouse step asks the quick menu whether it is open and
    // whether it still owns the inputs that drove it.
    InputHooks& input = input_hooks();
    if (!input.quick_menu_is_open) input.quick_menu_is_open = quick_menu_is_open;
    if (!input.quick_menu_owns_inputs) input.quick_menu_owns_inputs = quick_menu_owns_inputs;
    // The runtime menu pauses the game's sound while it is open.
    RuntimeMenuHooks& menu = runtime_menu_hooks();
    if (!menu.audio_menu_pause) menu.audio_menu_pause = [](int paused) { audio::apu_set_paused(paused != 0); };
}

void startup_start_guest(void (*install_program_table)()) {
    // The guest core reaches the subsystems above it only through the seams
    // they fill here, from the bottom up, before any guest memory or code.
    kernel_install_seams();
    nv2a_install_seams();
    audio_install_seams();
    // The mixer's passes report their CPU time to the GPU model's load report.
    audio::dsound_set_load_sampler(nv2a_load_sample_thread);
    // The Direct3D front end's timing reaches the GPU model through these.
    d3d::D3dTimingServices& d3d_timing = d3d::d3d_timing_services();
    d3d_timing.load_sample_thread = nv2a_load_sample_thread;
    d3d_timing.load_report = nv2a_load_report;
    d3d_timing.gpu_model_running = nv2a_gpu_started;
    d3d_timing.gpu_wait = nv2a_gpu_wait;
    d3d_timing.gpu_wait_reference = nv2a_gpu_wait_reference;
    app_install_seams();
    install_program_table();
    platform::Handle h =
        guest::vcpu_CreateThread(nullptr, kGuestMainStackBytes, guest_main_thread, nullptr, 0, nullptr);
    if (h == platform::kNullHandle) {
        std::fprintf(stderr, "Cannot start the guest main thread.\n");
        std::fflush(stderr);
        std::_Exit(1);
    }
    platform::handle_close(h);
}

void startup_host_loop() {
    const StartupState& state = startup_state();
    if (!state.has_window || state.null_renderer) {
        // The run ends through the guest or the kernel.
        for (;;) guest::vcpu_Sleep(kInfinite);
    }
    BootServices& services = boot_services();
    while (services.nv2a_pump_events()) {
        services.host_input_step();
        platform::sleep_us(2000);
    }
    std::printf("Window closed.\n");
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

int startup_run(int argc, char** argv, void (*install_program_table)()) {
    startup_folders_and_env();
    startup_log_output();
    startup_diagnostic_threads();
    const char* game_path = startup_parse_command_line(&argc, argv);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    startup_renderer();
    startup_audio_and_usb();
    if (startup_find_game(game_path) != 0) return 1;
    startup_announce();
    startup_crash_handler();

    SettingsRecord record{};
    if (!startup_settings(&record)) return 0;
    settings_apply_env_overrides(&record);
    startup_gpu_variables(record);
    startup_install_settings(record);
    startup_language_and_aspect(record);
    if (startup_window(record) != 0) return 1;
    startup_launcher_and_controls(record);
    startup_start_guest(install_program_table);
    startup_host_loop();
}
