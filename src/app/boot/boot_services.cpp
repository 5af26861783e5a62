#include "app/boot/boot_services.h"

#include <cstdio>
#include <cstring>

#include "nv2a/window.h"
#include "nv2a/vk/renderer_vk.h"
#include "nv2a/vk/setup.h"
#include "nv2a/vk/swapchain.h"
#include "app/usb_ohci.h"
#include "app/keyboard_mouse.h"
#include "app/sdl_pads.h"
#include "app/controls.h"
#include "app/host_input.h"
#include "app/intro_skip.h"
#include "app/runtime_menu.h"
#include "app/settings_screen.h"
#include "audio/apu_state.h"
#include "audio/dsound_hooks.h"
#include "audio/mixer.h"
#include "platform/env.h"

namespace {

// The game window, with the shell's services it calls that exist so far.
int open_window(const char* title, int width, int height, int fullscreen, double aspect, int vsync) {
    WindowShellHooks& hooks = nv2a_window_hooks();
    if (!hooks.settings_store_fullscreen) hooks.settings_store_fullscreen = display_mode_store;
    if (!hooks.app_handle_event) hooks.app_handle_event = runtime_event;
    if (!hooks.pads_host_poll) hooks.pads_host_poll = pad_host_pump;
    if (!hooks.mouse_capture_update) hooks.mouse_capture_update = controls_update_mouse_capture;
    return nv2a_window_create(title, width, height, fullscreen, aspect, vsync);
}

// Stand-ins for the subsystems that are not part of the program yet. Each
// answers as a machine without that subsystem would.

// The presentation's hooks and the Vulkan renderer's row are in place before
// the pusher selects and starts a renderer.
int start_gpu(const GpuStartConfig& config) {
    nv2a_presenter_install();
    pgraph_vk_register_renderer();
    return nv2a_gpu_start(config);
}

void ignore_int(int) {}
void ignore_two_ints(int, int) {}
void ignore_text(const char*) {}
void ignore_double(double) {}
void nothing() {}

// The settings screen, with the presentation's event filter and the window
// icon (when the window code has one) in place.
int run_settings_screen(SettingsRecord* record) {
    SettingsScreenHooks& hooks = settings_screen_hooks();
    if (!hooks.install_event_filter) hooks.install_event_filter = nv2a_install_event_filter;
    if (!hooks.set_window_icon) hooks.set_window_icon = nv2a_window_hooks().set_window_icon;
    return settings_screen_run(record);
}

// The intro skip hides and shows the picture through the table's entry.
void intro_skip_use_window() {
    IntroSkipHooks& hooks = intro_skip_hooks();
    if (!hooks.set_picture_hidden)
        hooks.set_picture_hidden = [](int hidden) { boot_services().nv2a_set_picture_hidden(hidden); };
}
void start_intro_give_up() {
    intro_skip_use_window();
    intro_skip_start_give_up();
}
void install_intro_read_hook() {
    intro_skip_use_window();
    intro_skip_install_read_hook();
}

constexpr BootServices kDefaults = {
    .nv2a_open_window = open_window,
    .nv2a_pump_events = nv2a_pump_events,
    .nv2a_set_render_options = nv2a_set_render_options,
    .nv2a_set_picture_hidden = nv2a_set_picture_hidden,
    .nv2a_start_gpu = start_gpu,
    .nv2a_format_status = nv2a_format_status,
    .nv2a_window_mode = nv2a_window_get_state,
    .nv2a_vk_missing_features = pgraph_vk_missing_features,
    .dsound_engine_is_host = audio::dsound_engine_is_host,
    .apu_init = audio::apu_boot_start,
    .dsound_set_positional_mode = audio::dsound_set_positional_mode,
    .dsound_set_speaker_output = audio::dsound_set_speaker_output,
    // The two words are the game's head-related filter tables.
    .dsound_mixer_set_guest_listener = audio::dsound_mixer_set_hrtf_tables,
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
    .settings_screen_run = run_settings_screen,
    .controls_load = controls_load,
    .pad_host_start = pad_host_start,
    .host_input_step = host_input_step,
    .game_files_set_dir = game_files_set_dir,
    .intro_skip_start_give_up = start_intro_give_up,
    .intro_skip_install_read_hook = install_intro_read_hook,
    .usb_start = usb_start,
    .usb_trap_access = usb_trap_access,
    .gpu_stop_requested = gpu_stop_requested,
};

BootServices g_services = kDefaults;

}  // namespace

BootServices& boot_services() { return g_services; }

void boot_services_reset() { g_services = kDefaults; }
