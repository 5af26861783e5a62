#include "app/button_prompts.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <strings.h>

#include "platform/env.h"

namespace {

// The VLK_PAD_PROMPTS override, read once.
enum Override : int { kUnread = -1, kNoOverride = 0, kOverridePlayStation, kOverrideNintendo, kOverrideXbox };
std::atomic<int> g_override{kUnread};

int prompt_override() {
    int v = g_override.load(std::memory_order_relaxed);
    if (v != kUnread) return v;
    const char* text = platform::env_get("VLK_PAD_PROMPTS");
    if (!text)
        v = kNoOverride;
    else if (strcasecmp(text, "ps") == 0)
        v = kOverridePlayStation;
    else if (strcasecmp(text, "nintendo") == 0)
        v = kOverrideNintendo;
    else
        v = kOverrideXbox;
    g_override.store(v, std::memory_order_relaxed);
    return v;
}

enum Setting : int { kAuto = 0, kXbox = 1, kPlayStation = 2, kNintendo = 3, kPc = 4 };

int ask(int (*hook)()) { return hook ? hook() : 0; }

constexpr const char* kPlayStationRows[8] = {"PS3_Cross", "PS3_Circle", "PS3_Square", "PS3_Triangle",
                                             "PS3_L1",    "PS3_R1",     "PS3_L2",     "PS3_R2"};
constexpr const char* kSwitchRows[8] = {"Switch_A",  "Switch_B",  "Switch_X",  "Switch_Y",
                                        "Switch_LB", "Switch_RB", "Switch_LT", "Switch_RT"};
constexpr const char* kXboxRows[8] = {"360_A", "360_B", "360_X", "360_Y", "360_LB", "360_RB", "360_LT", "360_RT"};

constexpr int kPictureButtons = 18;
constexpr const char* kPictureSets[3][kPictureButtons] = {
    {"360_A", "360_B", "360_X", "360_Y", "360_LB", "360_RB", "360_LT", "360_RT", "360_Start", "360_Back",
     "360_Left_Stick_Click", "360_Right_Stick_Click", "360_Dpad_Up", "360_Dpad_Down", "360_Dpad_Left",
     "360_Dpad_Right", "360_Left_Stick", "360_Right_Stick"},
    {"PS3_Cross", "PS3_Circle", "PS3_Square", "PS3_Triangle", "PS3_L1", "PS3_R1", "PS3_L2", "PS3_R2", "PS3_Start",
     "PS3_Select", "PS3_Left_Stick_Click", "PS3_Right_Stick_Click", "PS3_Dpad_Up", "PS3_Dpad_Down", "PS3_Dpad_Left",
     "PS3_Dpad_Right", "PS3_Left_Stick", "PS3_Right_Stick"},
    {"Switch_A", "Switch_B", "Switch_X", "Switch_Y", "Switch_LB", "Switch_RB", "Switch_LT", "Switch_RT",
     "Switch_Plus", "Switch_Minus", "Switch_Left_Stick_Click", "Switch_Right_Stick_Click", "Switch_Dpad_Up",
     "Switch_Dpad_Down", "Switch_Dpad_Left", "Switch_Dpad_Right", "Switch_Left_Stick", "Switch_Right_Stick"},
};

// The chord output (8 X + A, 9 Y + B) from which the game serves the action, else -1.
int chord_output(int action) {
    if (action < 0 || action >= kControlActionCount) return -1;
    const uint16_t kind = kControlActions[action].target.kind;
    if (kind != kTargetAnalog && kind != kTargetChord) return -1;
    const int32_t code = controls_action_game_code(action);
    int32_t config[kGameButtonConfigEntries];
    controls_game_button_config(config);
    for (int k = 0; k < kGameButtonConfigEntries; ++k)
        if (config[k] == code) return k >= 8 ? k : -1;
    return -1;
}

}  // namespace

int controls_prompts_playstation() {
    const int setting = controls_prompt_setting();
    if (const int o = prompt_override(); o != kNoOverride) return o == kOverridePlayStation;
    return setting == kPlayStation || (setting == kAuto && ask(controls_hooks().pad_active_is_playstation) != 0);
}

int controls_prompts_nintendo() {
    const int setting = controls_prompt_setting();
    if (const int o = prompt_override(); o != kNoOverride) return o == kOverrideNintendo;
    return setting == kNintendo || (setting == kAuto && ask(controls_hooks().pad_active_is_nintendo) != 0);
}

int controls_prompts_pc() {
    const int setting = controls_prompt_setting();
    if (prompt_override() != kNoOverride) return 0;
    return setting == kPc || (setting == kAuto && ask(controls_hooks().pad_keyboard_in_use) != 0);
}

int controls_prompt_family() {
    if (controls_prompts_playstation()) return 1;
    if (controls_prompts_nintendo()) return 2;
    return 0;
}

int controls_prompt_family_pc() { return controls_prompts_pc() ? -1 : controls_prompt_family(); }

const char* controls_pad_button_image_name(int style, int row) {
    if (row < 0 || row > 7) return nullptr;
    switch (style) {
        case 1: return kPlayStationRows[row];
        case 2: return kSwitchRows[row < 4 ? row ^ 1 : row];  // A<->B, X<->Y: the same positions
        case 3: return kXboxRows[row];
        default: return nullptr;
    }
}

const char* controls_360_button_name(int set, int button) {
    if (set < 0 || set > 2 || button < 0 || button >= kPictureButtons) return nullptr;
    if (set == 2 && button < 4) button ^= 1;
    return kPictureSets[set][button];
}

const char* controls_action_combo_label(int action) {
    const int output = chord_output(action);
    if (output < 0) return nullptr;
    const bool playstation = controls_prompts_playstation() != 0;
    const bool nintendo = !playstation && controls_prompts_nintendo() != 0;
    if (output == 8) return playstation ? "Square + Cross" : nintendo ? "Y + B" : "X + A";
    return playstation ? "Triangle + Circle" : nintendo ? "X + A" : "Y + B";
}

int controls_action_game_slot(int action) { return chord_output(action); }

InputCode controls_face_button_binding(int row) {
    static constexpr int kRowActions[8] = {kActionJump, kActionProjectile, kActionAttack, kActionSpecialAttack,
                                           kActionMap,  kActionKarmaWindow, kActionGuard, kActionCenterCamera};
    if (row < 0 || row > 7) return 0;
    const InputCode first = controls_binding(kRowActions[row], 0);
    return first != 0 ? first : controls_binding(kRowActions[row], 1);
}

int controls_key_short_label(InputCode code, char* out, size_t size) {
    if (size > 0) out[0] = '\0';
    if (code == 0) return 1;
    if (input_is_mouse(code) || input_is_pad(code)) return 0;
    const auto put = [out, size](const char* text) { std::snprintf(out, size, "%s", text); };
    switch (code) {
        case SDL_SCANCODE_RETURN:
        case SDL_SCANCODE_KP_ENTER: put("ENT"); return 1;
        case SDL_SCANCODE_ESCAPE: put("ESC"); return 1;
        case SDL_SCANCODE_BACKSPACE: put("BS"); return 1;
        case SDL_SCANCODE_TAB: put("TAB"); return 1;
        case SDL_SCANCODE_SPACE: put("SPC"); return 1;
        case SDL_SCANCODE_CAPSLOCK: put("CAP"); return 1;
        case SDL_SCANCODE_UP: put("\x01"); return 1;
        case SDL_SCANCODE_DOWN: put("\x02"); return 1;
        case SDL_SCANCODE_LEFT: put("\x03"); return 1;
        case SDL_SCANCODE_RIGHT: put("\x04"); return 1;
        case SDL_SCANCODE_LCTRL:
        case SDL_SCANCODE_RCTRL: put("CTL"); return 1;
        case SDL_SCANCODE_LSHIFT:
        case SDL_SCANCODE_RSHIFT: put("^"); return 1;
        case SDL_SCANCODE_LALT:
        case SDL_SCANCODE_RALT: put("ALT"); return 1;
        case SDL_SCANCODE_KP_0: put("N0"); return 1;
        default: break;
    }
    if (code >= SDL_SCANCODE_KP_1 && code <= SDL_SCANCODE_KP_9) {
        std::snprintf(out, size, "N%c", static_cast<char>('1' + (code - SDL_SCANCODE_KP_1)));
        return 1;
    }
    if (code >= SDL_SCANCODE_F1 && code <= SDL_SCANCODE_F12) {
        std::snprintf(out, size, "F%d", 1 + (code - SDL_SCANCODE_F1));
        return 1;
    }
    const char* name = code > 0 && code < SDL_NUM_SCANCODES ? SDL_GetScancodeName(static_cast<SDL_Scancode>(code)) : "";
    if (!name || !*name) return 1;
    char label[4] = {};
    int n = 0;
    if (name[1] == '\0') {
        label[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    } else {
        for (const char* p = name; *p && n < 3; ++p)
            if (*p != ' ') label[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    }
    put(label);
    return 1;
}

int controls_nintendo_hint_variant() { return 1; }

void button_prompts_reset() { g_override.store(kUnread, std::memory_order_relaxed); }
