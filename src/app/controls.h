// The player's controls: the fixed table of 33 actions, each action's
// bindings (two keyboard or mouse inputs and one host-pad input), a handful of
// control options, and controls.ini in the config folder that keeps them. Also
// the rebinding capture the Controls page uses to learn a new key, mouse
// button, pad button or two-button pad chord.
//
// The store loads itself lazily: every getter and setter loads controls.ini
// first unless that happened already. Every setter writes the whole file again
// (through a temporary file that is synced and renamed over it).
//
// Threads: the event thread writes the store (Controls page, capture) while
// the pad reader reads it from wherever pads are read. Every binding and
// option is one naturally aligned 32-bit word read and written whole, so a
// reader never sees half a code. No lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/pad_state.h"

union SDL_Event;

// --- Inputs ---

// One physical input:
//   0                      nothing (unbound)
//   1..511                 a keyboard key by SDL scancode
//   0x1000 | n, n = 1..5   mouse button n (SDL numbering: 1 left, 2 middle, 3 right, 4, 5)
//   0x2000 | b, b = 0..15  host pad button b (kPadButton* order below)
//   0x2000 | lo | ((hi + 1) << 16), lo < hi   a two-button pad chord
using InputCode = int32_t;

inline constexpr InputCode kInputMouse = 0x1000;
inline constexpr InputCode kInputPad = 0x2000;
inline constexpr InputCode kInputChordMask = 0x1F0000;

// Host pad buttons in InputCode order (a modern controller's positions).
enum PadButton : int {
    kPadButtonA = 0,
    kPadButtonB = 1,
    kPadButtonX = 2,
    kPadButtonY = 3,
    kPadButtonLB = 4,
    kPadButtonRB = 5,
    kPadButtonLT = 6,
    kPadButtonRT = 7,
    kPadButtonStart = 8,
    kPadButtonBack = 9,
    kPadButtonLS = 10,
    kPadButtonRS = 11,
    kPadButtonDpadUp = 12,
    kPadButtonDpadDown = 13,
    kPadButtonDpadLeft = 14,
    kPadButtonDpadRight = 15,
};
inline constexpr int kPadButtonCount = 16;

inline constexpr bool input_is_key(InputCode c) { return c >= 1 && c <= 511; }
inline constexpr bool input_is_mouse(InputCode c) { return (c & ~0xFF) == kInputMouse; }
inline constexpr bool input_is_pad(InputCode c) { return (c & ~(kInputChordMask | 0xFF)) == kInputPad; }
inline constexpr bool input_is_chord(InputCode c) { return input_is_pad(c) && (c & kInputChordMask) != 0; }
inline constexpr InputCode input_mouse(int button) { return kInputMouse | button; }
inline constexpr InputCode input_pad(int button) { return kInputPad | button; }
// A chord of two different buttons 0..15, lower number in the low byte.
inline constexpr InputCode input_pad_chord(int a, int b) {
    const int lo = a < b ? a : b, hi = a < b ? b : a;
    return kInputPad | lo | ((hi + 1) << 16);
}
// The (first) pad button of a pad code, and the second button of a chord (-1 for a single button).
inline constexpr int input_pad_button(InputCode c) { return c & 0xFF; }
inline constexpr int input_chord_second(InputCode c) { return ((c & kInputChordMask) >> 16) - 1; }

// --- Actions ---

// What an action produces on the emulated Xbox pad.
enum ActionTargetKind : uint16_t {
    kTargetDigital = 0,  // value: a PadState digital bit
    kTargetAnalog = 1,   // value: a PadAnalog index, routed through GameButtonConfig
    kTargetChord = 2,    // value, extra: the two analog buttons of one of the game's chords
    kTargetAxis = 3,     // value: a PadStick index; extra 1 negative, 0 positive
    kTargetRuntime = 4,  // value: a quick-menu action bit
};
struct ActionTarget {
    uint16_t kind;
    uint16_t value;
    uint16_t extra;
};

struct ControlAction {
    const char* display_name;
    const char* key_name;  // the controls.ini key
    const char* help;      // one line for the Controls page
    InputCode default_keys[2];
    InputCode default_pad;  // 0 = none
    ActionTarget target;
};

// Action numbers (the table's row indices).
enum ControlActionId : int {
    kActionAttack = 0,
    kActionSpecialAttack = 1,
    kActionJump = 2,
    kActionProjectile = 3,
    kActionDuver = 4,
    kActionWindRun = 5,
    kActionGuard = 6,
    kActionCenterCamera = 7,
    kActionMap = 8,
    kActionKarmaWindow = 9,
    kActionPause = 10,
    kActionBack = 11,
    kActionFirstPerson = 12,
    kActionRightStick = 13,
    kActionMoveForward = 14,
    kActionMoveBack = 15,
    kActionMoveLeft = 16,
    kActionMoveRight = 17,
    kActionCameraUp = 18,
    kActionCameraDown = 19,
    kActionCameraLeft = 20,
    kActionCameraRight = 21,
    kActionDpadUp = 22,
    kActionDpadDown = 23,
    kActionDpadLeft = 24,
    kActionDpadRight = 25,
    kActionQuickWeapons = 26,
    kActionQuickItems = 27,
    kActionQuickLeft = 28,
    kActionQuickRight = 29,
    kActionQuickConfirm = 30,
    kActionQuickCancel = 31,
    kActionToggleHud = 32,
};
inline constexpr int kControlActionCount = 33;
inline constexpr int kLastGameAction = 25;  // rows 0..25 game actions, 26..32 quick-menu actions
inline constexpr int kBindingSlots = 3;     // 0, 1 keyboard or mouse; 2 host pad
inline constexpr int kPadSlot = 2;

// The table (kControlActionCount rows, read-only).
extern const ControlAction kControlActions[kControlActionCount];

// --- The game's own button configuration ---

// Ten signed 32-bit entries in guest memory: entry k is the game's action code
// of pad output k (0..7 the analog buttons A, B, X, Y, black, white, left and
// right trigger; 8 the chord X + A; 9 the chord Y + B).
inline constexpr uint32_t kGameButtonConfigAddress = 0xDB9420;
inline constexpr int kGameButtonConfigEntries = 10;
// The game's defaults, assumed whenever the guest's table is missing or not valid.
inline constexpr int32_t kDefaultGameButtonConfig[kGameButtonConfigEntries] = {3, 4, 5, 6, 9, 10, 7, 8, 2, 1};
// The table in force into out: the guest's when guest memory exists, every
// entry is 0..10 and not all are zero; else the defaults. True for the guest's.
bool controls_game_button_config(int32_t out[kGameButtonConfigEntries]);
// The game's action code of a row: analog rows {3, 4, 5, 6, 9, 10, 7, 8}[value],
// duver 1, wind run 2; -1 for every other row.
int32_t controls_action_game_code(int action);
// The first analog output k (0..7) to which the game assigns code, else -1.
int controls_game_slot_of_code(int32_t code);

// --- Store and file ---

void controls_load();
// Writes controls.ini; false (quietly, the state in memory kept) when the
// file cannot be written.
bool controls_save();
// The defaults; raises the generation (writes nothing).
void controls_set_defaults();
// Full path of controls.ini in the config folder (the settings store's
// folder) into out (size bytes, kSettingsPathCapacity suffices); the
// formatted length. With create non-zero the folders on the way are made.
int controls_file_path(char* out, size_t size, int create);

// --- Getters (0, "" or -1 for arguments out of range) ---

InputCode controls_binding(int action, int slot);
const char* controls_action_label(int action);
const char* controls_action_help(int action);
int controls_action_is_stick(int action);  // rows 14..21
int controls_is_chord_action(int action);  // rows 4 and 5
int controls_invert(int a, int b);         // [0] camera, [1] first person; [x][0] X, [x][1] Y
int controls_third_person_on_load();
int controls_start_back_reset();
int controls_dpad_camera_charging();
int controls_mouse_sensitivity();  // percent, 25..300
// 1.0 up to 100 percent, else percent / 100.
float controls_mouse_sensitivity_scale();
// 0 Auto, 1 Xbox, 2 Playstation, 3 Nintendo, 4 PC.
int controls_prompt_setting();
const char* controls_prompt_setting_name(int setting);
int controls_high_res_buttons();
uint32_t controls_generation();
// On when start_back_reset is 0 or VLK_F1_MENU is set.
int controls_f1_menu();
// On when a pad binding differs from the table's default (a row 4 or 5 chord
// of the row's own two buttons counts as the default).
int controls_pad_bindings_changed();
// Always 0 after load: SDL keeps buttons at their positions.
int controls_use_button_labels();

// A binding's display text ("-" for none; pad buttons in the prompt style in
// force). Returns the formatted length.
int controls_binding_text(InputCode code, char* out, size_t size);
// A pad button's file name (A, B, ..., D-Pad Right; without case, spaces
// around ignored) to 0..15, else -1.
int controls_pad_button_from_name(const char* text);

// --- Setters (each loads first, raises the generation and saves) ---

void controls_set_binding(int action, int slot, InputCode code);
void controls_set_invert(int a, int b, int on);
void controls_set_third_person_on_load(int on);
void controls_set_start_back_reset(int on);
void controls_set_dpad_camera_charging(int on);
// Next (direction >= 0) or previous step of 25, 50, ..., 300, wrapping.
void controls_mouse_sensitivity_step(int direction);
void controls_cycle_prompt_setting(int direction);
void controls_toggle_high_res_buttons();

// --- Rebinding capture ---

void controls_pad_capture_begin(int action, int slot);
// 1 while the capture goes on, 0 once it ended.
int controls_pad_capture_poll();
void controls_pad_capture_cancel();
int controls_pad_capture_active();
// 1 when the capture consumed the event (the window offers every event first).
int controls_capture_event(const SDL_Event* event);

// --- Services of the host pads ---

// What the store and the prompts ask of the host pads. The SDL controller
// host fills these when it starts; an empty entry answers as a machine
// without controllers (no pad, no controller type, keyboard not in use).
// Tests replace entries and the clock.
struct ControlsHooks {
    // The controller unchanged (no remapping, no keyboard): 0 or kPadNotConnected.
    uint32_t (*pad_read_raw)(uint32_t pad, PadState* out) = nullptr;
    int (*pad_keyboard_in_use)() = nullptr;
    int (*pad_active_is_playstation)() = nullptr;
    int (*pad_active_is_nintendo)() = nullptr;
    // Milliseconds (SDL_GetTicks64 when null).
    uint64_t (*now_ms)() = nullptr;
};
ControlsHooks& controls_hooks();

// Forgets the store (not loaded), the capture and the cached prompt override,
// and empties the hooks (tests).
void controls_reset();
