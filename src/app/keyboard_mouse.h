// The keyboard, the mouse and host game controllers turned into the Xbox
// controller state the game reads. Two modes, decided afresh on every call:
// "menu" while a game menu is on screen (a fixed keyboard layout; a host pad
// passes unchanged) and "play" otherwise (the player's bindings from
// controls.h, routed through the game's own button configuration). Also owns
// mouse capture, the mouse as the right stick, camera sensitivity and
// inversion, and a few queries other parts poll.
#pragma once

#include <cstdint>

#include "app/pad_state.h"

// The game-side and overlay queries this translation asks. Each entry may be
// null: the stand-in answers as a game without that part would (no menu, not
// charging, no first-person view, no quick menu). Tests replace entries and
// the clock.
struct InputHooks {
    int (*game_menu_active)() = nullptr;
    int (*player_charging)() = nullptr;
    int (*first_person_view)() = nullptr;
    int (*quick_menu_is_open)() = nullptr;
    int (*quick_menu_owns_inputs)() = nullptr;
    // Milliseconds (SDL_GetTicks64 when null).
    uint64_t (*now_ms)() = nullptr;
    // Whether the game window has keyboard focus (for mouse capture; SDL's
    // keyboard focus when null).
    int (*window_has_focus)() = nullptr;
};
InputHooks& input_hooks();

// Keyboard (state array indexed by SDL scancode, at least 512 entries) and
// mouse button mask (bit n-1 = SDL button n) into a pad state; the packet
// number is left to the caller. Returns 1.
int controls_keyboard_pad_state(const uint8_t* keys, uint32_t mouse_buttons, PadState* out);
// A host controller's state as the game should see it; applied by the pad
// reader to every read that is not raw. `pad` 0..3 (larger share one set).
void controls_remap_pad_state(PadState* state, uint32_t pad);
// Produces one action's target at strength `value` (0..255); stick targets add
// to `axes` (left X, left Y, right X, right Y).
void controls_press_action_target(PadState* state, int action, int value, int32_t axes[4]);
// Camera inversion and sensitivity on the right stick.
void controls_adjust_right_stick(PadState* state);
// Relative mouse motion (from the event watch).
void pad_mouse_add_motion(int32_t dx, int32_t dy);
// Recent mouse motion as a stick deflection; `scale` pixels per second is full.
void pad_mouse_stick(float scale, int32_t* x, int32_t* y);
// Relative mouse mode and cursor, from the window's event pump on every pass.
void controls_update_mouse_capture();
// 1 within 300 ms of the last change of the relative mouse mode.
int controls_mouse_capture_changed_recently();
// Bits 0x01..0x40 of the quick-menu actions whose inputs are held (pad may be null).
uint32_t controls_quick_action_mask(const uint8_t* keys, uint32_t mouse_buttons, const PadState* pad);
int controls_shift_held();
int controls_ctrl_held();
// 1 when code is non-zero and bound to any quick-menu action.
int controls_is_quick_input(int32_t code);

// Forgets every translation state and empties the hooks (tests).
void keyboard_mouse_reset();
