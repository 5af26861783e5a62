#include "app/controls.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "app/button_prompts.h"
#include "app/settings.h"
#include "guest/context.h"
#include "guest/memory.h"
#include "platform/env.h"
#include "platform/files.h"

namespace {

constexpr int kMouseButtons = 5;
constexpr const char* kMouseNames[kMouseButtons] = {"Mouse Left", "Mouse Middle", "Mouse Right", "Mouse 4", "Mouse 5"};
// Pad button names of controls.ini and of Xbox-style texts.
constexpr const char* kPadNames[kPadButtonCount] = {"A",  "B",  "X",     "Y",    "LB",       "RB",
                                                    "LT", "RT", "Start", "Back", "LS",       "RS",
                                                    "D-Pad Up", "D-Pad Down", "D-Pad Left", "D-Pad Right"};
constexpr const char* kPlayStationNames[12] = {"Cross", "Circle", "Square", "Triangle", "L1",     "R1",
                                               "L2",    "R2",     "Start",  "Select",   "L3",     "R3"};
constexpr const char* kNintendoNames[12] = {"A", "B", "X", "Y", "L", "R", "ZL", "ZR", "+", "-", "L Stick", "R Stick"};
constexpr const char* kPromptNames[5] = {"Auto", "Xbox", "Playstation", "Nintendo", "PC"};
constexpr const char* kPromptFileNames[5] = {"auto", "xbox", "playstation", "nintendo", "pc"};
// The analog rows' game codes by analog button (A, B, X, Y, black, white, LT, RT).
constexpr int32_t kAnalogGameCodes[8] = {3, 4, 5, 6, 9, 10, 7, 8};

constexpr int kSensitivityStep = 25;
constexpr int kSensitivityMax = 300;
constexpr int kSensitivitySteps = kSensitivityMax / kSensitivityStep;

// Key names SDL gives that controls.ini cannot hold as they are: a comma would
// split the value, a leading "-" means "unbound". The file holds the alias;
// reading accepts it.
struct KeyAlias {
    const char* sdl;
    const char* file;
};
constexpr KeyAlias kKeyAliases[] = {{",", "Comma"}, {"Keypad ,", "Keypad Comma"}, {"-", "Minus"}};

// The store: every field one 32-bit word, read and written whole.
struct Store {
    std::atomic<int32_t> bindings[kControlActionCount][kBindingSlots];
    std::atomic<int32_t> invert[2][2];
    std::atomic<int32_t> third_person_on_load, start_back_reset, dpad_camera_charging, mouse_sensitivity;
    std::atomic<int32_t> button_prompts, button_resolution_high;
    std::atomic<int32_t> f1_menu, pad_bindings_changed, use_button_labels;
    std::atomic<uint32_t> generation;
    std::atomic<bool> loaded;
};

Store& store() {
    static Store* s = new Store{};  // never destroyed: read from other threads until the end
    return *s;
}

int32_t get(const std::atomic<int32_t>& field) { return field.load(std::memory_order_relaxed); }
void put(std::atomic<int32_t>& field, int32_t v) { field.store(v, std::memory_order_relaxed); }

void ensure_loaded() {
    if (!store().loaded.load(std::memory_order_acquire)) controls_load();
}

bool valid_action(int action) { return action >= 0 && action < kControlActionCount; }
bool valid_slot(int slot) { return slot >= 0 && slot < kBindingSlots; }
bool same_group(int a, int b) { return (a <= kLastGameAction) == (b <= kLastGameAction); }

// Whether code may stand in slot of action: keys and mouse buttons in the two
// key slots, pad buttons in the pad slot, chords only on the chord rows.
bool code_fits(int action, int slot, InputCode code) {
    if (code == 0) return true;
    if (slot != kPadSlot) return input_is_key(code) || (input_is_mouse(code) && (code & 0xFF) >= 1 &&
                                                        (code & 0xFF) <= kMouseButtons);
    if (!input_is_pad(code) || input_pad_button(code) >= kPadButtonCount) return false;
    if (!input_is_chord(code)) return true;
    const int second = input_chord_second(code);
    return controls_is_chord_action(action) && second < kPadButtonCount && input_pad_button(code) < second;
}

void recompute_f1_menu() {
    put(store().f1_menu, get(store().start_back_reset) == 0 || platform::env_exists("VLK_F1_MENU") ? 1 : 0);
}

void recompute_pad_bindings_changed() {
    int changed = 0;
    for (int a = 0; a < kControlActionCount && !changed; ++a) {
        const ControlAction& row = kControlActions[a];
        const InputCode code = get(store().bindings[a][kPadSlot]);
        if (code == row.default_pad) continue;
        if (controls_is_chord_action(a) && input_is_chord(code)) {
            const int lo = input_pad_button(code), hi = input_chord_second(code);
            const int v = row.target.value, e = row.target.extra;
            if ((lo == v && hi == e) || (lo == e && hi == v)) continue;
        }
        changed = 1;
    }
    put(store().pad_bindings_changed, changed);
}

void raise_generation() { store().generation.fetch_add(1, std::memory_order_relaxed); }

void apply_defaults() {
    Store& s = store();
    for (int a = 0; a < kControlActionCount; ++a) {
        put(s.bindings[a][0], kControlActions[a].default_keys[0]);
        put(s.bindings[a][1], kControlActions[a].default_keys[1]);
        put(s.bindings[a][kPadSlot], kControlActions[a].default_pad);
    }
    for (auto& row : s.invert)
        for (auto& flag : row) put(flag, 0);
    put(s.third_person_on_load, 1);
    put(s.start_back_reset, 1);
    put(s.dpad_camera_charging, 0);
    put(s.mouse_sensitivity, 100);
    put(s.button_prompts, 0);
    put(s.button_resolution_high, 0);
    put(s.use_button_labels, 0);
}

// --- Reading controls.ini ---

// A whole number of the file, clamped to the int range (atoi's reading, without
// its undefined result on overflow).
int32_t file_int(const char* text) {
    errno = 0;
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    return static_cast<int32_t>(v);
}

int32_t round_sensitivity(int32_t value) {
    const long long v = (static_cast<long long>(value) + 12) / kSensitivityStep * kSensitivityStep;
    if (v < 26) return kSensitivityStep;
    if (v >= kSensitivityMax) return kSensitivityMax;
    return static_cast<int32_t>(v);
}

// The code a token of an action line names; false when the token is not
// understood (the slot keeps what it had).
bool token_code(const char* token, InputCode* out) {
    if (token[0] == '\0' || token[0] == '-') {
        *out = 0;
        return true;
    }
    for (int i = 0; i < kMouseButtons; ++i)
        if (strcasecmp(token, kMouseNames[i]) == 0) {
            *out = input_mouse(i + 1);
            return true;
        }
    if (strncasecmp(token, "Pad ", 4) == 0) {
        const char* rest = token + 4;
        const char* plus = std::strchr(rest, '+');
        if (!plus) {
            const int b = controls_pad_button_from_name(rest);
            if (b < 0) return false;
            *out = input_pad(b);
            return true;
        }
        const std::string first(rest, plus);
        const int a = controls_pad_button_from_name(first.c_str());
        const int b = controls_pad_button_from_name(plus + 1);
        if (a < 0 || b < 0 || a == b) return false;
        *out = input_pad_chord(a, b);
        return true;
    }
    SDL_Scancode sc = SDL_GetScancodeFromName(token);
    if (sc == SDL_SCANCODE_UNKNOWN)
        for (const KeyAlias& alias : kKeyAliases)
            if (strcasecmp(token, alias.file) == 0) sc = SDL_GetScancodeFromName(alias.sdl);
    if (sc == SDL_SCANCODE_UNKNOWN) return false;
    *out = static_cast<InputCode>(sc);
    return true;
}

void load_action(int action, const char* value) {
    const char* p = value;
    for (int slot = 0; slot < kBindingSlots; ++slot) {
        const char* comma = std::strchr(p, ',');
        const char* end = comma ? comma : p + std::strlen(p);
        while (p < end && *p == ' ') ++p;
        char token[64];
        const size_t n = std::min<size_t>(static_cast<size_t>(end - p), sizeof token - 1);
        std::memcpy(token, p, n);
        token[n] = '\0';
        for (size_t len = n; len > 0 && token[len - 1] == ' ';) token[--len] = '\0';

        InputCode code = 0;
        if (token_code(token, &code)) {
            const bool pad_code = input_is_pad(code);
            bool take;
            if (slot != kPadSlot) {
                take = !pad_code;
            } else {
                take = !controls_action_is_stick(action) && (code == 0 || pad_code) &&
                       (!input_is_chord(code) || controls_is_chord_action(action));
            }
            if (take) put(store().bindings[action][slot], code);
        }
        if (!comma) break;
        p = comma + 1;
    }
}

int action_of_key(const char* key) {
    for (int a = 0; a < kControlActionCount; ++a)
        if (std::strcmp(key, kControlActions[a].key_name) == 0) return a;
    return -1;
}

// --- Writing controls.ini ---

void append_key_text(std::string* text, InputCode code) {
    char buffer[128];
    controls_binding_text(code, buffer, sizeof buffer);
    const char* name = buffer;
    if (input_is_key(code))
        for (const KeyAlias& alias : kKeyAliases)
            if (std::strcmp(buffer, alias.sdl) == 0) name = alias.file;
    *text += name;
}

void append_pad_text(std::string* text, InputCode code) {
    if (!input_is_pad(code) || input_pad_button(code) >= kPadButtonCount) {
        *text += "-";
        return;
    }
    *text += "Pad ";
    *text += kPadNames[input_pad_button(code)];
    if (input_is_chord(code)) {
        const int second = input_chord_second(code);
        *text += "+";
        *text += second < kPadButtonCount ? kPadNames[second] : "?";
    }
}

std::string format_file() {
    std::string text =
        "# Kestro Vandel Umbra controls in play (the Controls page writes this file):\n"
        "# action = key or mouse button, another, Pad <button>\n"
        "defaults = 1\n";
    for (int a = 0; a < kControlActionCount; ++a) {
        text += kControlActions[a].key_name;
        text += " = ";
        append_key_text(&text, get(store().bindings[a][0]));
        text += ", ";
        append_key_text(&text, get(store().bindings[a][1]));
        text += ", ";
        append_pad_text(&text, get(store().bindings[a][kPadSlot]));
        text += "\n";
    }
    const Store& s = store();
    const auto line = [&text](const char* key, const std::string& value) {
        text += std::string(key) + " = " + value + "\n";
    };
    line("invert_camera_x", std::to_string(get(s.invert[0][0])));
    line("invert_camera_y", std::to_string(get(s.invert[0][1])));
    line("invert_first_person_x", std::to_string(get(s.invert[1][0])));
    line("third_person_on_load", std::to_string(get(s.third_person_on_load)));
    line("start_back_reset", std::to_string(get(s.start_back_reset)));
    line("dpad_camera_charging", std::to_string(get(s.dpad_camera_charging)));
    line("mouse_sensitivity", std::to_string(get(s.mouse_sensitivity)));
    const int32_t prompts = get(s.button_prompts);
    line("button_prompts", kPromptFileNames[prompts >= 0 && prompts < 5 ? prompts : 0]);
    line("button_resolution", get(s.button_resolution_high) ? "high" : "original");
    return text;
}

void changed_and_save() {
    raise_generation();
    controls_save();
}

// --- Capture ---

constexpr int32_t kPendingNone = 0;
constexpr int32_t kPendingCancel = -1;
constexpr int kPressed = 120;   // a value above this is a press
constexpr int kReleased = 41;   // a value below this is a release
constexpr uint64_t kChordHoldMs = 1500;
constexpr uint64_t kCaptureTimeoutMs = 6000;

struct Capture {
    std::atomic<int> action{-1};  // -1 idle
    int slot = 0;
    int32_t pending = kPendingNone;
    uint64_t start_ms = 0;
    int first = -1;  // the first chord button, -1 none
    uint64_t first_ms = 0;
    uint8_t previous[kPadButtonCount] = {};
};

Capture& capture() {
    static Capture c;
    return c;
}

uint64_t now_ms() {
    const auto now = controls_hooks().now_ms;
    return now ? now() : SDL_GetTicks64();
}

// Pad 1 unremapped as 16 values 0..255 in PadButton order; nothing pressed
// when it cannot be read.
void read_capture_pad(uint8_t values[kPadButtonCount]) {
    PadState state{};
    const auto read = controls_hooks().pad_read_raw;
    if (!read || read(0, &state) != 0) state = PadState{};
    for (int i = 0; i < 8; ++i) values[i] = state.analog[i];  // A B X Y, black = LB, white = RB, LT, RT
    const uint16_t digital[8] = {kPadStart,    kPadBack,     kPadLeftThumb, kPadRightThumb,
                                 kPadDpadUp,   kPadDpadDown, kPadDpadLeft,  kPadDpadRight};
    for (int i = 0; i < 8; ++i) values[8 + i] = (state.buttons & digital[i]) ? 255 : 0;
}

void end_capture() {
    Capture& c = capture();
    c.pending = kPendingNone;
    c.first = -1;
    c.action.store(-1, std::memory_order_relaxed);
}

}  // namespace

// --- The game's button configuration ---

bool controls_game_button_config(int32_t out[kGameButtonConfigEntries]) {
    if (guest::guest_base != nullptr) {
        int32_t entries[kGameButtonConfigEntries];
        bool valid = true, any = false;
        for (int k = 0; k < kGameButtonConfigEntries; ++k) {
            entries[k] = guest::lds32(kGameButtonConfigAddress + 4 * k);
            valid = valid && entries[k] >= 0 && entries[k] <= 10;
            any = any || entries[k] != 0;
        }
        if (valid && any) {
            std::memcpy(out, entries, sizeof entries);
            return true;
        }
    }
    std::memcpy(out, kDefaultGameButtonConfig, sizeof kDefaultGameButtonConfig);
    return false;
}

int32_t controls_action_game_code(int action) {
    if (!valid_action(action)) return -1;
    const ActionTarget& t = kControlActions[action].target;
    if (t.kind == kTargetAnalog && t.value < 8) return kAnalogGameCodes[t.value];
    if (t.kind == kTargetChord) return action == kActionDuver ? 1 : action == kActionWindRun ? 2 : -1;
    return -1;
}

int controls_game_slot_of_code(int32_t code) {
    int32_t config[kGameButtonConfigEntries];
    controls_game_button_config(config);
    for (int k = 0; k < 8; ++k)
        if (config[k] == code) return k;
    return -1;
}

// --- Store and file ---

void controls_load() {
    Store& s = store();
    s.loaded.store(true, std::memory_order_release);
    apply_defaults();
    char path[kSettingsPathCapacity];
    const int length = controls_file_path(path, sizeof path, 0);
    std::FILE* f = length > 0 && static_cast<size_t>(length) < sizeof path ? std::fopen(path, "r") : nullptr;
    if (f) {
        bool first_person_x_seen = false;
        int32_t version = 0;
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            if (line[0] == '#') continue;
            char key[64], value[400];
            if (std::sscanf(line, " %63[^= ] = %399[^\r\n]", key, value) != 2) continue;
            const auto flag = [&value] { return file_int(value) != 0 ? 1 : 0; };
            if (std::strcmp(key, "invert_camera_x") == 0) {
                put(s.invert[0][0], flag());
            } else if (std::strcmp(key, "invert_camera_y") == 0) {
                put(s.invert[0][1], flag());
            } else if (std::strcmp(key, "invert_first_person_x") == 0) {
                put(s.invert[1][0], flag());
                first_person_x_seen = true;
            } else if (std::strcmp(key, "third_person_on_load") == 0) {
                put(s.third_person_on_load, flag());
            } else if (std::strcmp(key, "start_back_reset") == 0) {
                put(s.start_back_reset, flag());
            } else if (std::strcmp(key, "dpad_camera_charging") == 0) {
                put(s.dpad_camera_charging, flag());
            } else if (std::strcmp(key, "defaults") == 0) {
                version = file_int(value);
            } else if (std::strcmp(key, "button_prompts") == 0) {
                for (int i = 0; i < 5; ++i)
                    if (strcasecmp(value, kPromptFileNames[i]) == 0) put(s.button_prompts, i);
            } else if (std::strcmp(key, "button_resolution") == 0) {
                put(s.button_resolution_high, strcasecmp(value, "high") == 0 ? 1 : 0);
            } else if (std::strcmp(key, "mouse_sensitivity") == 0) {
                put(s.mouse_sensitivity, round_sensitivity(file_int(value)));
            } else if (const int action = action_of_key(key); action >= 0) {
                load_action(action, value);
            }
            // nintendo_layout and every other key: ignored.
        }
        std::fclose(f);
        if (!first_person_x_seen) put(s.invert[1][0], get(s.invert[0][0]));
        // Files from before the option existed get its default.
        if (version <= 0) put(s.third_person_on_load, 1);
    }
    put(s.use_button_labels, 0);
    recompute_f1_menu();
    recompute_pad_bindings_changed();
    raise_generation();
}

bool controls_save() {
    char path[kSettingsPathCapacity];
    const int length = controls_file_path(path, sizeof path, 1);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return false;
    const std::string text = format_file();
    uint32_t error = 0;
    return platform::write_file_atomic(path, text.data(), text.size(), &error);
}

void controls_set_defaults() {
    apply_defaults();
    recompute_f1_menu();
    recompute_pad_bindings_changed();
    raise_generation();
}

int controls_file_path(char* out, size_t size, int create) {
    char settings_path[kSettingsPathCapacity];
    const int length = settings_config_dir(settings_path, sizeof settings_path, create);
    static constexpr char kSettingsName[] = "/settings.ini";
    constexpr size_t kNameLength = sizeof kSettingsName - 1;
    if (length < static_cast<int>(kNameLength) || static_cast<size_t>(length) >= sizeof settings_path) {
        if (size > 0) out[0] = '\0';
        return -1;
    }
    settings_path[length - kNameLength] = '\0';
    return std::snprintf(out, size, "%s/controls.ini", settings_path);
}

// --- Getters ---

InputCode controls_binding(int action, int slot) {
    ensure_loaded();
    if (!valid_action(action) || !valid_slot(slot)) return 0;
    return get(store().bindings[action][slot]);
}

const char* controls_action_label(int action) {
    ensure_loaded();
    return valid_action(action) ? kControlActions[action].display_name : "";
}

const char* controls_action_help(int action) {
    ensure_loaded();
    return valid_action(action) ? kControlActions[action].help : "";
}

int controls_action_is_stick(int action) { return action >= kActionMoveForward && action <= kActionCameraRight; }
int controls_is_chord_action(int action) { return action == kActionDuver || action == kActionWindRun; }

int controls_invert(int a, int b) {
    ensure_loaded();
    if (a < 0 || a > 1 || b < 0 || b > 1) return 0;
    return get(store().invert[a][b]);
}

int controls_third_person_on_load() {
    ensure_loaded();
    return get(store().third_person_on_load);
}
int controls_start_back_reset() {
    ensure_loaded();
    return get(store().start_back_reset);
}
int controls_dpad_camera_charging() {
    ensure_loaded();
    return get(store().dpad_camera_charging);
}
int controls_mouse_sensitivity() {
    ensure_loaded();
    return get(store().mouse_sensitivity);
}
float controls_mouse_sensitivity_scale() {
    const int v = controls_mouse_sensitivity();
    return v <= 100 ? 1.0f : static_cast<float>(v) / 100.0f;
}
int controls_prompt_setting() {
    ensure_loaded();
    return get(store().button_prompts);
}
const char* controls_prompt_setting_name(int setting) {
    return setting >= 0 && setting < 5 ? kPromptNames[setting] : "";
}
int controls_high_res_buttons() {
    ensure_loaded();
    return get(store().button_resolution_high);
}
uint32_t controls_generation() {
    ensure_loaded();
    return store().generation.load(std::memory_order_relaxed);
}
int controls_f1_menu() {
    ensure_loaded();
    return get(store().f1_menu);
}
int controls_pad_bindings_changed() {
    ensure_loaded();
    return get(store().pad_bindings_changed);
}
int controls_use_button_labels() {
    ensure_loaded();
    return get(store().use_button_labels);
}

namespace {

const char* pad_button_text(int b) {
    if (b < 0 || b >= kPadButtonCount) return "?";
    const bool playstation = controls_prompts_playstation() != 0;
    const bool nintendo = !playstation && controls_prompts_nintendo() != 0;
    if (nintendo && b < 4) b ^= 1;  // A<->B, X<->Y: the same positions
    if (b >= 12) return kPadNames[b];
    if (playstation) return kPlayStationNames[b];
    if (nintendo) return kNintendoNames[b];
    return kPadNames[b];
}

}  // namespace

int controls_binding_text(InputCode code, char* out, size_t size) {
    if (code == 0) return std::snprintf(out, size, "-");
    if (input_is_pad(code)) {
        if (input_is_chord(code))
            return std::snprintf(out, size, "%s + %s", pad_button_text(input_pad_button(code)),
                                 pad_button_text(input_chord_second(code)));
        return std::snprintf(out, size, "%s", pad_button_text(input_pad_button(code)));
    }
    if (input_is_mouse(code)) {
        const int n = code & 0xFF;
        return std::snprintf(out, size, "%s", n >= 1 && n <= kMouseButtons ? kMouseNames[n - 1] : "Mouse ?");
    }
    const char* name = code > 0 && code < SDL_NUM_SCANCODES ? SDL_GetScancodeName(static_cast<SDL_Scancode>(code)) : "";
    return std::snprintf(out, size, "%s", name && *name ? name : "?");
}

int controls_pad_button_from_name(const char* text) {
    if (!text) return -1;
    while (*text == ' ') ++text;
    char name[64];
    size_t n = std::min(std::strlen(text), sizeof name - 1);
    std::memcpy(name, text, n);
    while (n > 0 && name[n - 1] == ' ') --n;
    name[n] = '\0';
    for (int b = 0; b < kPadButtonCount; ++b)
        if (strcasecmp(name, kPadNames[b]) == 0) return b;
    return -1;
}

// --- Setters ---

void controls_set_binding(int action, int slot, InputCode code) {
    ensure_loaded();
    if (!valid_action(action) || !valid_slot(slot)) return;
    // A code the slot cannot hold would be written as something else and come
    // back changed from controls.ini.
    if (!code_fits(action, slot, code)) return;
    Store& s = store();
    const InputCode old_pad = get(s.bindings[action][kPadSlot]);
    if (slot == kPadSlot) {
        if (controls_action_is_stick(action)) return;
        if (action == kActionPause && code == 0) return;
        // The pause button is exchanged, never taken away: pause keeps a pad button.
        if (action <= kLastGameAction && action != kActionPause && code != 0 &&
            code == get(s.bindings[kActionPause][kPadSlot]) && (old_pad == 0 || input_is_chord(old_pad)))
            return;
    }
    if (code != 0) {
        for (int a = 0; a < kControlActionCount; ++a) {
            if (!same_group(a, action)) continue;
            for (int k = 0; k < kBindingSlots; ++k) {
                if (get(s.bindings[a][k]) != code) continue;
                if (a == action) {
                    if (k != slot) put(s.bindings[a][k], 0);
                } else if (a == kActionPause && slot == kPadSlot) {
                    put(s.bindings[a][k], old_pad);
                } else {
                    put(s.bindings[a][k], 0);
                }
            }
        }
    }
    put(s.bindings[action][slot], code);
    if (slot != kPadSlot && get(s.bindings[action][0]) == 0 && get(s.bindings[action][1]) != 0) {
        put(s.bindings[action][0], get(s.bindings[action][1]));
        put(s.bindings[action][1], 0);
    }
    recompute_pad_bindings_changed();
    changed_and_save();
}

void controls_set_invert(int a, int b, int on) {
    ensure_loaded();
    if (a < 0 || a > 1 || b < 0 || b > 1) return;
    put(store().invert[a][b], on ? 1 : 0);
    changed_and_save();
}

void controls_set_third_person_on_load(int on) {
    ensure_loaded();
    put(store().third_person_on_load, on ? 1 : 0);
    changed_and_save();
}

void controls_set_start_back_reset(int on) {
    ensure_loaded();
    put(store().start_back_reset, on ? 1 : 0);
    recompute_f1_menu();
    changed_and_save();
}

void controls_set_dpad_camera_charging(int on) {
    ensure_loaded();
    put(store().dpad_camera_charging, on ? 1 : 0);
    changed_and_save();
}

void controls_mouse_sensitivity_step(int direction) {
    ensure_loaded();
    const int v = get(store().mouse_sensitivity);
    // The step of the smallest ladder value not below v.
    int step = (v + kSensitivityStep - 1) / kSensitivityStep - 1;
    if (v <= kSensitivityStep) step = 0;
    if (step >= kSensitivitySteps) step = kSensitivitySteps - 1;
    step = direction >= 0 ? (step + 1) % kSensitivitySteps : (step + kSensitivitySteps - 1) % kSensitivitySteps;
    put(store().mouse_sensitivity, (step + 1) * kSensitivityStep);
    changed_and_save();
}

void controls_cycle_prompt_setting(int direction) {
    ensure_loaded();
    const int v = get(store().button_prompts);
    put(store().button_prompts, direction < 0 ? (v + 4) % 5 : (v + 1) % 5);
    changed_and_save();
}

void controls_toggle_high_res_buttons() {
    ensure_loaded();
    put(store().button_resolution_high, get(store().button_resolution_high) ? 0 : 1);
    changed_and_save();
}

// --- Rebinding capture ---

void controls_pad_capture_begin(int action, int slot) {
    ensure_loaded();
    if (!valid_action(action) || !valid_slot(slot)) return;
    Capture& c = capture();
    c.pending = kPendingNone;
    c.slot = slot;
    c.start_ms = now_ms();
    c.first = -1;
    read_capture_pad(c.previous);
    c.action.store(action, std::memory_order_relaxed);
}

int controls_pad_capture_poll() {
    Capture& c = capture();
    const int action = c.action.load(std::memory_order_relaxed);
    if (action < 0) return 0;
    if (c.pending != kPendingNone) {
        const int32_t code = c.pending;
        end_capture();
        if (code > 0) controls_set_binding(action, c.slot, code);
        return 0;
    }
    if (c.slot != kPadSlot) return 1;

    const uint64_t now = now_ms();
    uint8_t values[kPadButtonCount];
    read_capture_pad(values);
    const auto newly = [&](int b) { return values[b] > kPressed && c.previous[b] <= kPressed; };
    InputCode taken = 0;
    if (controls_is_chord_action(action)) {
        for (int b = 0; b < kPadButtonCount && taken == 0; ++b) {
            if (!newly(b)) continue;
            if (c.first < 0) {
                c.first = b;
                c.first_ms = now;
            } else if (b != c.first) {
                taken = input_pad_chord(c.first, b);
            }
        }
        if (taken == 0 && c.first >= 0 && (values[c.first] < kReleased || now - c.first_ms > kChordHoldMs))
            taken = input_pad(c.first);
    } else {
        for (int b = 0; b < kPadButtonCount && taken == 0; ++b)
            if (newly(b)) taken = input_pad(b);
    }
    std::memcpy(c.previous, values, sizeof values);
    if (taken == 0) {
        if (c.first < 0 && now - c.start_ms > kCaptureTimeoutMs) {
            end_capture();
            return 0;
        }
        return 1;
    }
    const int slot = c.slot;
    end_capture();
    controls_set_binding(action, slot, taken);
    return 0;
}

void controls_pad_capture_cancel() { end_capture(); }

int controls_pad_capture_active() { return capture().action.load(std::memory_order_relaxed) >= 0 ? 1 : 0; }

int controls_capture_event(const SDL_Event* event) {
    Capture& c = capture();
    if (!event || c.action.load(std::memory_order_relaxed) < 0) return 0;
    switch (event->type) {
        case SDL_KEYDOWN:
            if (!event->key.repeat && c.pending == kPendingNone) {
                const SDL_Scancode sc = event->key.keysym.scancode;
                if (sc == SDL_SCANCODE_ESCAPE || c.slot == kPadSlot)
                    c.pending = kPendingCancel;
                else
                    c.pending = static_cast<int32_t>(sc);
            }
            return 1;
        case SDL_MOUSEBUTTONDOWN:
            if (c.pending == kPendingNone) {
                const int button = event->button.button;
                if (button == SDL_BUTTON_RIGHT)
                    c.pending = c.slot == kPadSlot ? kPendingCancel : input_mouse(button);
                else if (button >= 1 && button <= kMouseButtons && c.slot != kPadSlot)
                    c.pending = input_mouse(button);
            }
            return 1;
        case SDL_KEYUP:
        case SDL_MOUSEBUTTONUP:
        case SDL_MOUSEWHEEL: return 1;
        default: return 0;
    }
}

ControlsHooks& controls_hooks() {
    static ControlsHooks hooks;
    return hooks;
}

void controls_reset() {
    end_capture();
    store().loaded.store(false, std::memory_order_release);
    store().generation.store(0, std::memory_order_relaxed);
    controls_hooks() = ControlsHooks{};
    button_prompts_reset();
}
