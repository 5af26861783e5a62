// The host loop's input step (every 2 ms on the first thread): an optional
// test script played into a virtual game controller and the keyboard, the
// quick-menu actions gathered from every input device and handed to the quick
// menu, and the HUD toggle. Also the path of a game file for the runtime's own
// readers and the window pointer in the HUD's 720 x 480 space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/pad_state.h"

// --- Quick-menu input, shared with the quick menu under quick_menu_lock ---

struct QuickMenuInput {
    int open = 0;               // 0/1
    int close_pending = 0;      // bit 0
    int request_code = 0;       // 0 none, 1 or 4
    int request_step = 0;       // -1, 0, +1
    uint64_t request_ms = 0;
    uint32_t presses = 0;       // new action bits collected while open
    int start_back_let_go = 0;  // Start and Back were both up while open
    uint32_t previous_mask = 0;
};
QuickMenuInput& quick_menu_input();
void quick_menu_lock();
void quick_menu_unlock();

// Action bits of the quick-menu actions (controls_quick_action_mask).
inline constexpr uint32_t kQuickActionHudToggle = 0x40;

// --- The step ---

// Where the step reads the devices and the game; tests replace entries. Null
// entries: SDL's keyboard and mouse, the SDL pads, the controls store, no
// charging, SDL's tick count.
struct HostInputHooks {
    const uint8_t* (*keyboard_state)() = nullptr;  // 512 entries by scancode
    uint32_t (*mouse_buttons)() = nullptr;
    uint32_t (*pad_read_raw)(uint32_t pad, PadState* out) = nullptr;
    // Bits 0x01..0x40 held (controls_quick_action_mask when null).
    uint32_t (*quick_action_mask)(const uint8_t* keys, uint32_t mouse, const PadState* pad) = nullptr;
    int (*pad_capture_active)() = nullptr;
    int (*dpad_camera_charging)() = nullptr;
    int (*player_charging)() = nullptr;
    uint64_t (*now_ms)() = nullptr;
};
HostInputHooks& host_input_hooks();

void host_input_step();

// --- Test input script ---

struct TestScriptLine {
    char letter;
    int a, b;
};
// Reads the complete lines of the file at path from *position on (lines of at
// most 99 characters and a line feed, each " %c %d %d"; other lines are
// skipped) and moves *position past the last complete line. A last line
// without a line feed waits for the next call. False when the file cannot be
// opened.
bool test_script_read(const char* path, uint64_t* position, std::vector<TestScriptLine>* out);

// --- Game files and the pointer ---

void game_files_set_dir(const char* folder);
// The path the runtime reads game file name from: a mod's replacement, else
// "<game folder>/<name>"; 1, or 0 when neither is known (out then "").
int game_file_path(const char* name, char* out, size_t size);

// The presentation's and overlay's answers the pointer mapping needs; tests
// replace them. Null entries: no picture (size 0), HUD scale 1, no widescreen,
// no hit rectangles.
struct HudRect {
    float left, top, right, bottom;
    int kind;  // 1: a settings tab
};
struct PointerHooks {
    // Window size and drawable size in pixels.
    void (*window_sizes)(uint32_t window_id, int* w, int* h, int* dw, int* dh) = nullptr;
    // The game picture inside the drawable.
    void (*picture_rect)(int* left, int* top, int* width, int* height) = nullptr;
    float (*hud_scale_x)() = nullptr;
    int (*widescreen)() = nullptr;
    // Fills up to max rectangles; the count.
    int (*hit_rects)(HudRect* out, int max) = nullptr;
};
PointerHooks& pointer_hooks();

void pointer_to_hud_coords(uint32_t window_id, float x, float y, float* out_x, float* out_y);
int overlay_tab_hit(float x, float y);

// Forgets the script position, the virtual controller, the quick-menu input,
// the game folder and the hooks (tests).
void host_input_reset();
