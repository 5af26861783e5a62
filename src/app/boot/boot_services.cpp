#include "app/boot/boot_services.h"

#include <cstdio>
#include <cstring>

#include "platform/env.h"

namespace {

// Stand-ins for the subsystems that are not part of the program yet. Each
// answers as a machine without that subsystem would.

int no_window(const char*, int, int, int, double, int) {
    std::fprintf(stderr, "nv2a: window: the presentation is not part of this build (set VLK_RENDERER=none)\n");
    return -1;
}
bool no_events() { return false; }
void no_render_options(int, int, int, int) {}
void no_picture_hidden(int) {}
int no_window_mode(int*, int*) { return -1; }
const char* nothing_missing() { return nullptr; }

// DirectSound runs on the host mixer unless VLK_AUDIO_ENGINE is "apu" (read once).
bool engine_is_host() {
    static const bool host = [] {
        const char* engine = platform::env_get("VLK_AUDIO_ENGINE");
        return engine == nullptr || std::strcmp(engine, "apu") != 0;
    }();
    return host;
}
void* no_apu(uint8_t*) { return nullptr; }
void ignore_int(int) {}
void ignore_two_ints(int, int) {}
void ignore_two_words(uint32_t, uint32_t) {}
void ignore_text(const char*) {}
void ignore_double(double) {}
void nothing() {}

int no_settings_screen(SettingsRecord*) {
    std::fprintf(stderr, "[BOOT] --settings: the settings screen is not part of this build; starting the game\n");
    return 1;
}
bool no_usb_trap(void*, uintptr_t, uint32_t, bool) { return false; }
bool no_gpu_stop() { return false; }

constexpr BootServices kDefaults = {
    .nv2a_open_window = no_window,
    .nv2a_pump_events = no_events,
    .nv2a_set_render_options = no_render_options,
    .nv2a_set_picture_hidden = no_picture_hidden,
    .nv2a_start_gpu = nv2a_gpu_start,
    .nv2a_format_status = nv2a_format_status,
    .nv2a_window_mode = no_window_mode,
    .nv2a_vk_missing_features = nothing_missing,
    .dsound_engine_is_host = engine_is_host,
    .apu_init = no_apu,
    .dsound_set_positional_mode = ignore_int,
    .dsound_set_speaker_output = ignore_int,
    .dsound_mixer_set_guest_listener = ignore_two_words,
    .patch_set_game_dir = ignore_text,
    .patch_set_display_aspect = ignore_double,
    .patch_set_widescreen = ignore_int,
    .patch_tidy_save_slots = ignore_text,
    .patch_set_all_difficulties = ignore_int,
    .patch_set_all_costumes = ignore_int,
    .patch_set_menu_unlock = ignore_two_ints,
    .patch_set_skip_intro_movies = ignore_int,
    .ui_load_touch_art = ignore_text,
    .ui_dump_window_icons = ignore_text,
    .ui_inject_runtime_texts = nothing,
    .settings_screen_run = no_settings_screen,
    .controls_load = nothing,
    .pad_host_start = nothing,
    .host_input_step = nothing,
    .game_files_set_dir = ignore_text,
    .intro_skip_start_give_up = nothing,
    .intro_skip_install_read_hook = nothing,
    .usb_start = nothing,
    .usb_trap_access = no_usb_trap,
    .gpu_stop_requested = no_gpu_stop,
};

BootServices g_services = kDefaults;

}  // namespace

BootServices& boot_services() { return g_services; }

void boot_services_reset() { g_services = kDefaults; }
