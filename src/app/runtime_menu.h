// The input side of the runtime overlay's settings tab and the in-game
// runtime menu (F1): pad, keyboard and mouse turned into navigation codes,
// the tab holding the pad while the player uses it, short button presses
// injected into the game on the player's behalf, Return to Main Menu, and the
// runtime menu drawn into the presented picture.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/pad_state.h"
#include "app/settings.h"

union SDL_Event;

// Navigation codes shared by the tab, the runtime menu and the test scripts.
inline constexpr int kNavUp = 1;
inline constexpr int kNavDown = 2;
inline constexpr int kNavLeft = 3;
inline constexpr int kNavRight = 4;
inline constexpr int kNavSelect = 5;
inline constexpr int kNavBack = 6;
inline constexpr int kNavExtra = 7;

// Pad-word bits above the digital buttons.
inline constexpr uint32_t kPadWordA = 0x10000;
inline constexpr uint32_t kPadWordB = 0x20000;
inline constexpr uint32_t kPadWordLeftTrigger = 0x40000;
inline constexpr uint32_t kPadWordRightTrigger = 0x80000;
inline constexpr uint32_t kPadWordX = 0x100000;

// Injected press codes.
inline constexpr uint32_t kInjectStart = 16;
inline constexpr uint32_t kInjectAnalog = 0x100;
inline constexpr uint32_t kInjectA = 0x101;
inline constexpr uint32_t kInjectEscape = 0x102;  // B
inline constexpr uint32_t kInjectLeftTrigger = 0x140;
inline constexpr uint32_t kInjectRightTrigger = 0x180;

// A row-select entry of the tab's key queue.
inline constexpr uint32_t kTabSelectRow = 0x10000;
// Mouse entries of the runtime menu's queue: kind | (x << 14) | y.
inline constexpr uint32_t kMenuMouseMove = 0x10000000;
inline constexpr uint32_t kMenuMouseClick = 0x20000000;

// Runtime menu rows: 0..9 settings, then the two buttons.
inline constexpr int kRuntimeMenuResumeRow = 10;
inline constexpr int kRuntimeMenuQuitRow = 11;
inline constexpr int kRuntimeMenuLayoutWidth = 960;
inline constexpr int kRuntimeMenuLayoutHeight = 740;

// The services the tab and the menu call; tests replace entries. Null
// entries: the SDL pads, SDL's tick count, the controls store, and the
// effects do nothing (quit pushes SDL_QUIT).
struct RuntimeMenuHooks {
    uint32_t (*pad_read)(uint32_t pad, PadState* out) = nullptr;
    int (*keyboard_in_use)() = nullptr;
    int (*pad_capture_active)() = nullptr;
    uint64_t (*now_ms)() = nullptr;
    int (*game_slot_of_code)(int32_t code) = nullptr;
    void (*audio_menu_pause)(int paused) = nullptr;
    void (*request_quit)() = nullptr;
    // Records the game folder before a restart.
    void (*remember_game_folder)() = nullptr;
    // Starts the program again and ends this process; returns only on failure
    // (the error number).
    unsigned long (*restart)() = nullptr;
    // F7: the renderer records a trace of the next frame.
    void (*frame_trace_request)() = nullptr;
    // F8: the game patches append the player's position on the next frame.
    void (*positions_dump_request)() = nullptr;
    // The overlay's settings row under a HUD point (720 x 480), or -1; *side
    // 0 when the point is on the row's left half, 1 on its right; *page_kind
    // the kind of the page shown (1 and 2 select rows differently). Null: no
    // rows.
    int (*overlay_row_at)(float x, float y, int* side, int* page_kind) = nullptr;
};
// Closing the menu applies changed settings through the store's hooks
// (settings_hooks: window mode, V-Sync, FPS counter, render options) and
// settings_apply_aspect.
RuntimeMenuHooks& runtime_menu_hooks();

// Pad 0 reduced to the 32-bit pad word (0 without a controller).
uint32_t runtime_pad_word(const PadState& state);

// --- The overlay's settings tab ---

int options_tab_poll();
int options_tab_seen();
void options_tab_open();
void options_tab_release();
void options_tab_release_with_escape();
void options_tab_back();
void options_tab_arm();
bool options_tab_is_open();
bool options_tab_release_pending();
// Appends to the tab's key queue; false (dropped) when it is full.
bool tab_key_push(uint32_t code);

// --- Injected presses and small requests ---

// False (dropped) when the queue is full.
bool inject_press(uint32_t code);
// Injects the game button slot that holds the action code 10; the negative
// slot answer when none holds it.
int inject_action_key();
void request_quit();
void runtime_frame_tick();
uint32_t runtime_frame_count();
void runtime_menu_request();
void return_to_main_menu();
void main_menu_reached();
void title_screen_up();

// --- The presentation's calls ---

// The event router for every SDL event of the window's pump.
void runtime_event(const SDL_Event& event);
// Once per frame; true when the runtime menu should open.
bool runtime_frame_step();
// Draws one frame of the runtime menu into out (w x h 0xAARRGGBB pixels) from
// the game's picture (same size); 1 while the menu stays open.
int runtime_menu_frame(uint32_t* out, int width, int height, const uint32_t* game);

// --- The runtime menu ---

// Appends to the menu's input queue (a code or a mouse entry); false
// (dropped) when full.
bool menu_input_push(uint32_t entry);
// A mouse move or left click at drawable pixels; dropped (false) when a
// coordinate is outside 0..0x3FFF or the queue is full.
bool menu_mouse_push(bool click, int x, int y);
void runtime_menu_key(int code, int x);
void runtime_menu_close();
bool runtime_menu_is_open();
int runtime_menu_selected();
bool runtime_menu_quit_armed();
const SettingsRecord& runtime_menu_copy();
// The row under a layout point, or -1; for a settings row *change is the step
// a click there makes (-1 or +1).
int runtime_menu_row_at(float x, float y, int* change);
void display_mode_store(int mode);
// A point of the menu's 960 x 740 layout in the drawable pixels of the last
// frame drawn.
void runtime_menu_layout_to_drawable(float x, float y, int* out_x, int* out_y);

// --- GPU-unsupported stop ---

// Logs the message, shows it in a message box and ends the process with
// exit code 1; a second thread arriving here waits forever.
[[noreturn]] void gpu_unsupported_stop(const char* detail);
// True on threads other than the stopping one while a stop is under way.
bool gpu_stop_requested();

// Forgets every state and empties the hooks (tests).
void runtime_menu_reset();
