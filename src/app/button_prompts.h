// Button prompts: which controller style the on-screen prompts and the
// Controls page show (Xbox, PlayStation, Nintendo or keyboard keys), the names
// of the prompt pictures, the labels of the game's two-button chords and the
// key that stands in for an Xbox button on the keyboard.
//
// The style comes from the prompt setting of the controls store, overridden by
// VLK_PAD_PROMPTS (read once: "ps" PlayStation, "nintendo" Nintendo, anything
// else Xbox; never keyboard prompts). With the setting Auto it follows the
// type of the controller last used, and keyboard prompts follow the keyboard
// and mouse being the input in use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/controls.h"

int controls_prompts_playstation();
int controls_prompts_nintendo();
int controls_prompts_pc();
// 1 PlayStation, 2 Nintendo, 0 otherwise.
int controls_prompt_family();
// -1 with keyboard prompts, else controls_prompt_family().
int controls_prompt_family_pc();

// Picture name of analog row 0..7 (A, B, X, Y, black, white, left and right
// trigger) in style 1 PlayStation, 2 Nintendo, 3 Xbox; null otherwise.
const char* controls_pad_button_image_name(int style, int row);
// Picture name of button 0..17 (the PadButton order, then left and right
// stick) in set 0 Xbox, 1 PlayStation, 2 Nintendo; null otherwise.
const char* controls_360_button_name(int set, int button);
// The chord label ("Y + B", "Triangle + Circle", ...) under which the game
// expects the action, or null when it serves the action from a single button.
const char* controls_action_combo_label(int action);
// 8 or 9 when the game serves the action from its chord output X + A or Y + B, else -1.
int controls_action_game_slot(int action);
// The keyboard or mouse code shown for Xbox analog row 0..7; 0 above.
InputCode controls_face_button_binding(int row);
// A label of at most three characters for a key, for prompts in small boxes.
// 1 for a key or code 0 (empty label), 0 for mouse and pad codes (empty label).
int controls_key_short_label(InputCode code, char* out, size_t size);
// Which of its two hints the Controls page shows with Nintendo prompts: always 1.
int controls_nintendo_hint_variant();

// Forgets the cached VLK_PAD_PROMPTS override (tests; controls_reset calls it).
void button_prompts_reset();
