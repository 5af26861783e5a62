// The services of other subsystems that start-up and the guest main thread
// call, gathered in one table of function pointers. Each entry points at the
// subsystem's real function where that exists; where the subsystem is not part
// of the program yet, at a stand-in that does what an absent subsystem would
// (nothing, or the answer of a machine without it) and says so where the
// player would otherwise be misled. Tests replace entries to watch the order
// of start-up or to make a service fail.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/settings.h"
#include "nv2a/gpu_start.h"

struct BootServices {
    // --- Presentation and the GPU model ---
    // Opens the game window; 0, or -1 after a line on standard error.
    int (*nv2a_open_window)(const char* title, int width, int height, int fullscreen, double aspect, int vsync);
    // One pass of the host event loop; false once the window was closed.
    bool (*nv2a_pump_events)();
    void (*nv2a_set_render_options)(int render_scale, int anisotropic, int shadow_scale, int msaa);
    void (*nv2a_set_picture_hidden)(int hidden);
    // Starts the GPU model on the guest memory; 0, or -1 on failure.
    int (*nv2a_start_gpu)(const GpuStartConfig& config);
    // One status line for the hang report; the length written.
    size_t (*nv2a_format_status)(char* buffer, size_t size);
    // -1 without a window, 1 full screen, 2 borderless, else 0 with the size.
    int (*nv2a_window_mode)(int* width, int* height);
    // Device features the companion title's renderer lacks ("" or null: none).
    const char* (*nv2a_vk_missing_features)();

    // --- Host audio ---
    bool (*dsound_engine_is_host)();
    // The emulated audio processor on the guest RAM view; null on failure.
    void* (*apu_init)(uint8_t* ram);
    void (*dsound_set_positional_mode)(int mode);
    void (*dsound_set_speaker_output)(int output);
    void (*dsound_mixer_set_guest_listener)(uint32_t position, uint32_t orientation);

    // --- Game patches ---
    void (*patch_set_game_dir)(const char* folder);
    void (*patch_set_display_aspect)(double aspect);
    void (*patch_set_widescreen)(int on);
    void (*patch_tidy_save_slots)(const char* save_folder);
    void (*patch_set_all_difficulties)(int on);
    void (*patch_set_all_costumes)(int on);
    void (*patch_set_menu_unlock)(int index, int on);
    // The movie watch's intro flag: the two intro movies are skipped.
    void (*patch_set_skip_intro_movies)(int on);

    // --- Runtime overlay ---
    void (*ui_load_touch_art)(const char* save_folder);
    void (*ui_dump_window_icons)(const char* folder);
    void (*ui_inject_runtime_texts)();

    // --- The shell's later parts: settings screen, controls, pads, input ---
    // Runs the settings screen on the record; 0 when it was closed without
    // starting the game.
    int (*settings_screen_run)(SettingsRecord* record);
    void (*controls_load)();
    void (*pad_host_start)();
    void (*host_input_step)();
    void (*game_files_set_dir)(const char* folder);
    // The intro skip: the thread that gives up after a while, and the hook on
    // the kernel's file reads.
    void (*intro_skip_start_give_up)();
    void (*intro_skip_install_read_hook)();
    // The emulated USB host controllers and pads (only with RECOMP_USB).
    void (*usb_start)();
    // A fault in the USB controllers' register pages: true when emulated.
    bool (*usb_trap_access)(void* context, uintptr_t host_address, uint32_t guest_address, bool write);
    // True while the renderer's "GPU unsupported" message is up.
    bool (*gpu_stop_requested)();
};

BootServices& boot_services();
// Back to the defaults (tests).
void boot_services_reset();
