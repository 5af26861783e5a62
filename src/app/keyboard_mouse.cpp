#include "app/keyboard_mouse.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/controls.h"
#include "app/sdl_pads.h"
#include "platform/env.h"

namespace {

// SDL scancodes of the fixed layout and the menu-held keys.
enum : int {
    kKeyA = 4,
    kKeyC = 6,
    kKeyD = 7,
    kKeyE = 8,
    kKeyF = 9,
    kKeyJ = 13,
    kKeyK = 14,
    kKeyQ = 20,
    kKeyR = 21,
    kKeyS = 22,
    kKeyV = 25,
    kKeyW = 26,
    kKeyZ = 29,
    kKeyReturn = 40,
    kKeyEscape = 41,
    kKeyBackspace = 42,
    kKeyTab = 43,
    kKeySpace = 44,
    kKeyRight = 79,
    kKeyLeft = 80,
    kKeyDown = 81,
    kKeyUp = 82,
    kKeyKeypadEnter = 88,
    kKeyKeypad4 = 92,
    kKeyKeypad5 = 93,
    kKeyKeypad6 = 94,
    kKeyKeypad8 = 96,
    kKeyLeftCtrl = 224,
    kKeyLeftShift = 225,
    kKeyRightCtrl = 228,
    kKeyRightShift = 229,
};
constexpr int kKeyCount = 512;

// Mouse button mask bits (bit n - 1 for SDL button n).
constexpr uint32_t kMouseLeft = 0x1, kMouseMiddle = 0x2, kMouseRight = 0x4;

constexpr int32_t kFull = 0x7FFF;
// A value above this counts as a held button (pad remap, menu-held release).
constexpr int kHeld = 40;
// Digital and stick targets are produced only above this.
constexpr int kTargetThreshold = 30;
// A chord member is held back this long in case its partner follows.
constexpr uint64_t kChordWindowMs = 60;
// A held-back tap is delivered this long after its release.
constexpr uint64_t kReplayMs = 50;
// The game's stick dead zone; the smallest mouse motion lands just past it.
constexpr int32_t kDeadZone = 18000;

InputHooks g_hooks;

int ask(int (*query)()) { return query != nullptr ? query() : 0; }

uint64_t now_ms() { return g_hooks.now_ms != nullptr ? g_hooks.now_ms() : SDL_GetTicks64(); }
bool menu_mode() { return ask(g_hooks.game_menu_active) != 0; }

int32_t clamp_stick(int32_t v) { return std::clamp<int32_t>(v, -32767, 32767); }

// --- keyboard translation state ---
struct KeyboardState {
    bool menu_keys[4] = {};  // Return, Keypad Enter, Space, Escape held through a menu
    uint32_t menu_mouse = 0;
    uint32_t dpad_charge_mask = 0;  // rows 22..25
    int last_mode = -1;
};
KeyboardState g_keys;
constexpr int kMenuHeldKeys[4] = {kKeyReturn, kKeyKeypadEnter, kKeySpace, kKeyEscape};

// --- pad remap state, per pad (pads above 3 share the fifth) ---
struct RemapState {
    uint8_t chord_active[kControlActionCount] = {};
    bool first_press_set[kPadButtonCount] = {};
    uint64_t first_press[kPadButtonCount] = {};
    uint64_t replay_until[kPadButtonCount] = {};
    bool analog_down[8] = {};
    uint64_t analog_down_at[8] = {};
    bool analog_blocked[8] = {};
    uint32_t menu_held = 0;  // bits: 1 A, 2 B, 4 Start, 8 Back
    uint32_t dpad_charge_mask = 0;
};
RemapState g_remap[5];
int g_pad0_last_mode = -1;

// Clears chord flags, timers and press tracking. The menu-held buttons and
// the D-pad directions held through a charge stay: both must still be let go
// once before they reach the game.
void clear_remap(RemapState& r) {
    const uint32_t held = r.menu_held, dpad = r.dpad_charge_mask;
    r = RemapState{};
    r.menu_held = held;
    r.dpad_charge_mask = dpad;
}

// Pad 0's trigger state for the Shift and Ctrl queries.
std::atomic<bool> g_pad0_rt{false}, g_pad0_lt{false};
std::atomic<uint64_t> g_pad0_trigger_time{0};
std::atomic<bool> g_pad0_trigger_seen{false};

// --- mouse stick ---
std::atomic<int32_t> g_mouse_acc_x{0}, g_mouse_acc_y{0};
std::atomic_flag g_mouse_lock = ATOMIC_FLAG_INIT;
double g_mouse_vx = 0, g_mouse_vy = 0;
uint64_t g_mouse_last = 0;
bool g_mouse_sampled = false;

// --- mouse capture ---
bool g_relative = false;
int g_cursor_shown = -1;
uint64_t g_capture_changed_at = 0;
bool g_capture_changed = false;

int g_sens_log_count = 0;

// The 16 host-pad button values (analog 0..255, digital 0 or 255) in InputCode order.
void pad_values(const PadState& s, int out[kPadButtonCount]) {
    for (int i = 0; i < 8; ++i) out[i] = s.analog[i];
    static constexpr uint16_t kDigital[8] = {kPadStart, kPadBack,     kPadLeftThumb, kPadRightThumb,
                                             kPadDpadUp, kPadDpadDown, kPadDpadLeft,  kPadDpadRight};
    for (int i = 0; i < 8; ++i) out[8 + i] = (s.buttons & kDigital[i]) ? 255 : 0;
}

bool input_held(InputCode code, const uint8_t* keys, uint32_t mouse) {
    if (input_is_key(code)) return keys[code] != 0;
    if (input_is_mouse(code)) {
        const int n = code & 0xFF;
        return n >= 1 && n <= 32 && (mouse & (1u << (n - 1))) != 0;
    }
    return false;
}

// Analog buttons that a game code reaches through the game's button
// configuration; returns how many (0..2).
int analog_outputs_of(int action, int out[2]) {
    const int32_t code = controls_action_game_code(action);
    if (code < 0) return 0;
    int32_t cfg[kGameButtonConfigEntries];
    controls_game_button_config(cfg);
    for (int k = 0; k < kGameButtonConfigEntries; ++k) {
        if (cfg[k] != code) continue;
        if (k < 8) {
            out[0] = k;
            return 1;
        }
        if (k == 8) {
            out[0] = kPadX;
            out[1] = kPadA;
        } else {
            out[0] = kPadY;
            out[1] = kPadB;
        }
        return 2;
    }
    return 0;
}

void log_key_mode(bool menu) {
    const int mode = menu ? 1 : 0;
    if (mode == g_keys.last_mode) return;
    g_keys.last_mode = mode;
    if (platform::env_exists("VLK_MENU_UP_LOG"))
        std::printf("[KEYS] %s\n", menu ? "menu layout (a game menu ran)" : "play: the bindings");
}

// The fixed keyboard layout (menus, or VLK_FIXED_KEYS).
void fixed_layout(const uint8_t* k, uint32_t mouse, bool menu, PadState* out) {
    const bool play = !menu;
    uint16_t b = 0;
    if (k[kKeyUp]) b |= kPadDpadUp;
    if (k[kKeyDown]) b |= kPadDpadDown;
    if (k[kKeyLeft]) b |= kPadDpadLeft;
    if (k[kKeyRight]) b |= kPadDpadRight;
    if (k[kKeyReturn] || k[kKeyKeypadEnter] || (play && k[kKeyEscape])) b |= kPadStart;
    if (k[kKeyBackspace]) b |= kPadBack;
    if (k[kKeyZ]) b |= kPadLeftThumb;
    if (k[kKeyV]) b |= kPadRightThumb;
    out->buttons = b;

    bool a[8] = {};
    a[kPadA] = k[kKeySpace] || k[kKeyC];
    a[kPadX] = k[kKeyJ] || k[kKeyC] || (play && (mouse & kMouseLeft));
    a[kPadY] = k[kKeyK] || k[kKeyF] || (play && (mouse & kMouseRight));
    a[kPadB] = play && (k[kKeyF] || k[kKeyE]);
    a[kPadLeftTrigger] = play ? (k[kKeyLeftShift] || k[kKeyRightShift]) : k[kKeyQ] != 0;
    a[kPadRightTrigger] = play ? (k[kKeyQ] || (mouse & kMouseMiddle)) : k[kKeyE] != 0;
    a[kPadBlack] = k[kKeyTab] != 0;
    a[kPadWhite] = k[kKeyR] != 0;
    for (int i = 0; i < 8; ++i) out->analog[i] = a[i] ? 255 : 0;

    int32_t lx = (k[kKeyD] ? kFull : 0) - (k[kKeyA] ? kFull : 0);
    int32_t ly = (k[kKeyW] ? kFull : 0) - (k[kKeyS] ? kFull : 0);
    int32_t rx = (k[kKeyKeypad6] ? kFull : 0) - (k[kKeyKeypad4] ? kFull : 0);
    int32_t ry = (k[kKeyKeypad8] ? kFull : 0) - (k[kKeyKeypad5] ? kFull : 0);
    if (play && g_relative) {
        int32_t mx = 0, my = 0;
        pad_mouse_stick(900.0f, &mx, &my);
        rx += mx;
        ry += my;
    }
    out->sticks[kPadLeftX] = static_cast<int16_t>(lx);
    out->sticks[kPadLeftY] = static_cast<int16_t>(ly);
    out->sticks[kPadRightX] = static_cast<int16_t>(clamp_stick(rx));
    out->sticks[kPadRightY] = static_cast<int16_t>(clamp_stick(ry));
}

// The bindings in play mode; mx, my are the mouse's right-stick values.
void apply_bindings(const uint8_t* keys, uint32_t mouse, int32_t mx, int32_t my, PadState* out) {
    if (ask(g_hooks.quick_menu_is_open)) {
        out->buttons = 0;
        std::memset(out->analog, 0, sizeof out->analog);
        std::memset(out->sticks, 0, sizeof out->sticks);
        return;
    }
    out->buttons = 0;
    std::memset(out->analog, 0, sizeof out->analog);
    int32_t axes[4] = {0, 0, mx, my};

    const bool quick_owns = ask(g_hooks.quick_menu_owns_inputs) != 0;
    const bool charge_camera = controls_dpad_camera_charging() && ask(g_hooks.player_charging) && !quick_owns;

    for (int row = 0; row <= kLastGameAction; ++row) {
        const InputCode k0 = controls_binding(row, 0), k1 = controls_binding(row, 1);
        if (row >= kActionDpadUp && row <= kActionDpadRight) {
            const uint32_t bit = 1u << (row - kActionDpadUp);
            const bool any = input_held(k0, keys, mouse) || input_held(k1, keys, mouse);
            if (charge_camera) {
                if (any) g_keys.dpad_charge_mask |= bit;
                continue;
            }
            if (g_keys.dpad_charge_mask & bit) {
                if (!any) g_keys.dpad_charge_mask &= ~bit;
                continue;
            }
        }
        bool held = false;
        for (InputCode c : {k0, k1}) {
            if (quick_owns && controls_is_quick_input(c)) continue;
            held = held || input_held(c, keys, mouse);
        }
        if (held) controls_press_action_target(out, row, 255, axes);
    }

    if (charge_camera) {
        static constexpr struct {
            int row, axis, sign;
        } kTurn[4] = {{kActionDpadUp, kPadRightY, 1},
                      {kActionDpadDown, kPadRightY, -1},
                      {kActionDpadLeft, kPadRightX, -1},
                      {kActionDpadRight, kPadRightX, 1}};
        for (const auto& t : kTurn)
            if (input_held(controls_binding(t.row, 0), keys, mouse) ||
                input_held(controls_binding(t.row, 1), keys, mouse))
                axes[t.axis] += t.sign * kFull;
    }

    for (int i = 0; i < 4; ++i) out->sticks[i] = static_cast<int16_t>(clamp_stick(axes[i]));
    controls_adjust_right_stick(out);
}

}  // namespace

InputHooks& input_hooks() { return g_hooks; }

int controls_keyboard_pad_state(const uint8_t* keys, uint32_t mouse_buttons, PadState* out) {
    const bool menu = menu_mode();
    log_key_mode(menu);
    if (menu) {
        for (int i = 0; i < 4; ++i) g_keys.menu_keys[i] = keys[kMenuHeldKeys[i]] != 0;
        g_keys.menu_mouse = mouse_buttons;
    }
    if (menu || platform::env_exists("VLK_FIXED_KEYS")) {
        fixed_layout(keys, mouse_buttons, menu, out);
        return 1;
    }

    // Whatever confirmed or cancelled the last menu acts in play only after
    // it was released once.
    uint8_t copy[kKeyCount];
    std::memcpy(copy, keys, kKeyCount);
    for (int i = 0; i < 4; ++i) {
        const int key = kMenuHeldKeys[i];
        if (!copy[key])
            g_keys.menu_keys[i] = false;
        else if (g_keys.menu_keys[i])
            copy[key] = 0;
    }
    g_keys.menu_mouse &= mouse_buttons;
    const uint32_t mouse = mouse_buttons & ~g_keys.menu_mouse;

    int32_t mx = 0, my = 0;
    if (g_relative) {
        pad_mouse_stick(900.0f, &mx, &my);
        // The smallest motion already passes the game's dead zone.
        for (int32_t* v : {&mx, &my})
            if (*v != 0) *v = (*v > 0 ? 1 : -1) * (kDeadZone + std::abs(*v) * 14767 / 32767);
    }
    apply_bindings(copy, mouse, mx, my, out);
    return 1;
}

void controls_press_action_target(PadState* state, int action, int value, int32_t axes[4]) {
    if (action < 0 || action >= kControlActionCount) return;
    const ActionTarget& t = kControlActions[action].target;
    switch (t.kind) {
    case kTargetDigital:
        if (value > kTargetThreshold) state->buttons = static_cast<uint16_t>(state->buttons | t.value);
        return;
    case kTargetAxis:
        if (value > kTargetThreshold && t.value < 4) axes[t.value] += t.extra ? -kFull : kFull;
        return;
    case kTargetAnalog:
    case kTargetChord: {
        int outputs[2];
        const int n = analog_outputs_of(action, outputs);
        for (int i = 0; i < n; ++i)
            state->analog[outputs[i]] = static_cast<uint8_t>(std::max<int>(state->analog[outputs[i]], value));
        return;
    }
    default:
        return;  // runtime actions: the quick menu polls its own mask
    }
}

void controls_adjust_right_stick(PadState* state) {
    const int set = ask(g_hooks.first_person_view) ? 1 : 0;
    int32_t rx = state->sticks[kPadRightX], ry = state->sticks[kPadRightY];
    if (controls_invert(set, 0)) rx = rx == -32768 ? 32767 : -rx;
    if (controls_invert(set, 1)) ry = ry == -32768 ? 32767 : -ry;
    const int32_t before = rx;
    const int s = controls_mouse_sensitivity();
    if (s <= 99) {
        for (int32_t* v : {&rx, &ry}) {
            const int32_t mag = std::abs(*v);
            if (mag >= kDeadZone + 1) *v = (*v > 0 ? 1 : -1) * (kDeadZone + (mag - kDeadZone) * s / 100);
            *v = clamp_stick(*v);
        }
    }
    state->sticks[kPadRightX] = static_cast<int16_t>(std::clamp<int32_t>(rx, -32768, 32767));
    state->sticks[kPadRightY] = static_cast<int16_t>(std::clamp<int32_t>(ry, -32768, 32767));
    if (before != 0 && platform::env_exists("VLK_CAMERA_SENS_LOG")) {
        if (g_sens_log_count++ % 30 == 0)
            std::printf("[CAMERA] sensitivity %d%%: right stick x %d -> %d\n", s, before, rx);
    }
}

void pad_mouse_add_motion(int32_t dx, int32_t dy) {
    g_mouse_acc_x.fetch_add(dx, std::memory_order_relaxed);
    g_mouse_acc_y.fetch_add(dy, std::memory_order_relaxed);
}

void pad_mouse_stick(float scale, int32_t* x, int32_t* y) {
    const uint64_t now = now_ms();
    while (g_mouse_lock.test_and_set(std::memory_order_acquire)) {
    }
    if (!g_mouse_sampled || now - g_mouse_last >= 10) {
        double dt = g_mouse_sampled ? static_cast<double>(now - g_mouse_last) / 1000.0 : 0.01;
        dt = std::min(dt, 0.1);
        const double ax = g_mouse_acc_x.exchange(0, std::memory_order_relaxed);
        const double ay = g_mouse_acc_y.exchange(0, std::memory_order_relaxed);
        g_mouse_vx = 0.5 * g_mouse_vx + 0.5 * (ax / dt);
        g_mouse_vy = 0.5 * g_mouse_vy + 0.5 * (ay / dt);
        g_mouse_last = now;
        g_mouse_sampled = true;
    }
    const double vx = g_mouse_vx, vy = g_mouse_vy;
    g_mouse_lock.clear(std::memory_order_release);
    const double s = scale > 0 ? scale : 1.0;
    *x = static_cast<int32_t>(std::clamp(vx / s, -1.0, 1.0) * 32767.0);
    *y = static_cast<int32_t>(std::clamp(-vy / s, -1.0, 1.0) * 32767.0);
}

void controls_update_mouse_capture() {
    static const bool no_capture = platform::env_exists("VLK_NO_MOUSE_CAPTURE");
    const bool keyboard = pad_keyboard_in_use() != 0;
    const bool menu = menu_mode();
    const bool focus = g_hooks.window_has_focus ? g_hooks.window_has_focus() != 0 : SDL_GetKeyboardFocus() != nullptr;
    const bool want = focus && keyboard && !menu && !no_capture;
    if (want != g_relative) {
        g_relative = want;
        SDL_SetRelativeMouseMode(want ? SDL_TRUE : SDL_FALSE);
        g_capture_changed_at = now_ms();
        g_capture_changed = true;
    }
    const int shown = keyboard && menu ? 1 : 0;
    if (shown != g_cursor_shown) {
        g_cursor_shown = shown;
        SDL_ShowCursor(shown ? SDL_ENABLE : SDL_DISABLE);
    }
}

int controls_mouse_capture_changed_recently() {
    return g_capture_changed && now_ms() - g_capture_changed_at < 300 ? 1 : 0;
}

void controls_remap_pad_state(PadState* state, uint32_t pad) {
    RemapState& r = g_remap[std::min<uint32_t>(pad, 4)];
    if (ask(g_hooks.quick_menu_is_open)) {
        state->buttons = 0;
        std::memset(state->analog, 0, sizeof state->analog);
        std::memset(state->sticks, 0, sizeof state->sticks);
        clear_remap(r);
        return;
    }
    const uint64_t now = now_ms();
    const bool menu = menu_mode();
    if (pad == 0) {
        g_pad0_rt = state->analog[kPadRightTrigger] > kHeld;
        g_pad0_lt = state->analog[kPadLeftTrigger] > kHeld;
        g_pad0_trigger_time = now;
        g_pad0_trigger_seen = true;
        const int mode = menu ? 1 : 0;
        if (mode != g_pad0_last_mode) {
            g_pad0_last_mode = mode;
            if (platform::env_exists("VLK_MENU_UP_LOG"))
                std::printf("[PADMODE] %s at %llu ms\n", menu ? "menu (as it is)" : "play (as bound)",
                            static_cast<unsigned long long>(now));
        }
    }
    if (menu) {
        clear_remap(r);
        r.menu_held = (state->analog[kPadA] > kHeld ? 1u : 0u) | (state->analog[kPadB] > kHeld ? 2u : 0u) |
                      ((state->buttons & kPadStart) ? 4u : 0u) | ((state->buttons & kPadBack) ? 8u : 0u);
        return;
    }

    // The D-pad turns the camera while charging, and a direction held through
    // the charge stays out of the game until released.
    const bool quick_owns = ask(g_hooks.quick_menu_owns_inputs) != 0;
    const uint32_t dpad = state->buttons & 0xF;
    r.dpad_charge_mask &= dpad;
    state->buttons = static_cast<uint16_t>(state->buttons & ~r.dpad_charge_mask);
    if (controls_dpad_camera_charging() && ask(g_hooks.player_charging) && !quick_owns) {
        r.dpad_charge_mask = dpad;
        if (dpad) {
            int32_t rx = state->sticks[kPadRightX], ry = state->sticks[kPadRightY];
            if (dpad & kPadDpadLeft) rx -= kFull;
            if (dpad & kPadDpadRight) rx += kFull;
            if (dpad & kPadDpadUp) ry += kFull;
            if (dpad & kPadDpadDown) ry -= kFull;
            state->sticks[kPadRightX] = static_cast<int16_t>(clamp_stick(rx));
            state->sticks[kPadRightY] = static_cast<int16_t>(clamp_stick(ry));
            state->buttons = static_cast<uint16_t>(state->buttons & ~dpad);
        }
    }
    controls_adjust_right_stick(state);

    if (!quick_owns) {
        int32_t cfg[kGameButtonConfigEntries];
        controls_game_button_config(cfg);
        const bool default_cfg = std::memcmp(cfg, kDefaultGameButtonConfig, sizeof cfg) == 0;
        if ((!controls_pad_bindings_changed() && default_cfg) || platform::env_exists("VLK_NO_PAD_REMAP")) {
            clear_remap(r);
            return;
        }
    }
    // Menu-held buttons stay out until released once.
    if ((r.menu_held & 1) && state->analog[kPadA] <= kHeld) r.menu_held &= ~1u;
    if ((r.menu_held & 2) && state->analog[kPadB] <= kHeld) r.menu_held &= ~2u;
    if ((r.menu_held & 4) && !(state->buttons & kPadStart)) r.menu_held &= ~4u;
    if ((r.menu_held & 8) && !(state->buttons & kPadBack)) r.menu_held &= ~8u;
    if (r.menu_held & 1) state->analog[kPadA] = 0;
    if (r.menu_held & 2) state->analog[kPadB] = 0;
    if (r.menu_held & 4) state->buttons = static_cast<uint16_t>(state->buttons & ~kPadStart);
    if (r.menu_held & 8) state->buttons = static_cast<uint16_t>(state->buttons & ~kPadBack);

    int v[kPadButtonCount];
    pad_values(*state, v);
    if (quick_owns)
        for (int b = 0; b < kPadButtonCount; ++b)
            if (controls_is_quick_input(input_pad(b))) v[b] = 0;

    state->buttons = 0;
    std::memset(state->analog, 0, sizeof state->analog);
    int32_t axes[4] = {state->sticks[0], state->sticks[1], state->sticks[2], state->sticks[3]};

    // Chords.
    bool member[kPadButtonCount] = {}, consumed[kPadButtonCount] = {};
    for (int row = 0; row < kControlActionCount; ++row) {
        const InputCode code = controls_binding(row, kPadSlot);
        if (!input_is_chord(code)) continue;
        const int b1 = input_pad_button(code), b2 = input_chord_second(code);
        if (b1 < 0 || b1 >= kPadButtonCount || b2 < 0 || b2 >= kPadButtonCount) continue;
        member[b1] = member[b2] = true;
        if (v[b1] > kHeld && v[b2] > kHeld) {
            controls_press_action_target(state, row, std::min(v[b1], v[b2]), axes);
            r.chord_active[row] = 1;
        } else if (v[b1] <= kHeld && v[b2] <= kHeld) {
            r.chord_active[row] = 0;
        }
        if (r.chord_active[row]) consumed[b1] = consumed[b2] = true;
    }

    // A chord member is held back for a moment; a short tap still arrives after its release.
    bool suppressed[kPadButtonCount] = {};
    for (int b = 0; b < kPadButtonCount; ++b) {
        if (!member[b]) continue;
        if (consumed[b]) {
            suppressed[b] = true;
            r.first_press_set[b] = false;
        } else if (v[b] > kHeld) {
            if (!r.first_press_set[b]) {
                r.first_press_set[b] = true;
                r.first_press[b] = now;
            }
            if (now - r.first_press[b] < kChordWindowMs) suppressed[b] = true;
        } else {
            if (r.first_press_set[b] && now - r.first_press[b] < kChordWindowMs) r.replay_until[b] = now + kReplayMs;
            r.first_press_set[b] = false;
        }
    }
    for (int b = 0; b < kPadButtonCount; ++b) {
        if (suppressed[b])
            v[b] = 0;
        else if (now < r.replay_until[b] && v[b] == 0)
            v[b] = 255;
    }

    for (int row = 0; row < kControlActionCount; ++row) {
        const InputCode code = controls_binding(row, kPadSlot);
        if (!input_is_pad(code) || input_is_chord(code)) continue;
        const int b = input_pad_button(code);
        if (b < kPadButtonCount && v[b] != 0) controls_press_action_target(state, row, v[b], axes);
    }

    // The game fires its own chord action (X + A, Y + B) from two buttons
    // pressed together; when the player moved that action elsewhere, two
    // buttons pressed together for other actions must not fire it.
    for (int k = 0; k < 8; ++k) {
        const bool down = state->analog[k] != 0;
        if (down && !r.analog_down[k]) r.analog_down_at[k] = now;
        r.analog_down[k] = down;
        if (!down) r.analog_blocked[k] = false;
    }
    int32_t cfg[kGameButtonConfigEntries];
    controls_game_button_config(cfg);
    for (int row : {kActionDuver, kActionWindRun}) {
        if (r.chord_active[row]) continue;
        const InputCode code = controls_binding(row, kPadSlot);
        if (code == kControlActions[row].default_pad) continue;
        if (input_is_pad(code) && !input_is_chord(code) && input_pad_button(code) < kPadButtonCount &&
            v[input_pad_button(code)] != 0)
            continue;
        const int32_t game_code = controls_action_game_code(row);
        int k = 0;
        while (k < kGameButtonConfigEntries && cfg[k] != game_code) ++k;
        if (k < 8 || k >= kGameButtonConfigEntries) continue;
        const int first = k == 8 ? kPadX : kPadY, second = k == 8 ? kPadA : kPadB;
        if (!r.analog_down[first] || !r.analog_down[second]) continue;
        if (r.analog_blocked[first] || r.analog_blocked[second]) continue;
        const uint64_t t1 = r.analog_down_at[first], t2 = r.analog_down_at[second];
        if ((t1 > t2 ? t1 - t2 : t2 - t1) > 99) continue;
        r.analog_blocked[t1 > t2 ? first : second] = true;
    }
    for (int k = 0; k < 8; ++k)
        if (r.analog_blocked[k]) state->analog[k] = 0;
    for (int i = 0; i < 4; ++i) state->sticks[i] = static_cast<int16_t>(clamp_stick(axes[i]));
}

uint32_t controls_quick_action_mask(const uint8_t* keys, uint32_t mouse_buttons, const PadState* pad) {
    int v[kPadButtonCount] = {};
    if (pad != nullptr) pad_values(*pad, v);
    uint32_t mask = 0;
    for (int row = kLastGameAction + 1; row < kControlActionCount; ++row) {
        bool held = input_held(controls_binding(row, 0), keys, mouse_buttons) ||
                    input_held(controls_binding(row, 1), keys, mouse_buttons);
        const InputCode code = controls_binding(row, kPadSlot);
        if (pad != nullptr && input_is_pad(code) && !input_is_chord(code) && input_pad_button(code) < kPadButtonCount &&
            v[input_pad_button(code)] >= 41)
            held = true;
        if (held) mask |= kControlActions[row].target.value;
    }
    return mask;
}

namespace {
bool pad0_trigger_recent(const std::atomic<bool>& trigger) {
    return g_pad0_trigger_seen && trigger && now_ms() - g_pad0_trigger_time < 500;
}
}  // namespace

int controls_shift_held() {
    const uint8_t* keys = SDL_GetKeyboardState(nullptr);
    return (keys != nullptr && (keys[kKeyLeftShift] || keys[kKeyRightShift])) || pad0_trigger_recent(g_pad0_rt) ? 1 : 0;
}

int controls_ctrl_held() {
    const uint8_t* keys = SDL_GetKeyboardState(nullptr);
    return (keys != nullptr && (keys[kKeyLeftCtrl] || keys[kKeyRightCtrl])) || pad0_trigger_recent(g_pad0_lt) ? 1 : 0;
}

int controls_is_quick_input(int32_t code) {
    if (code == 0) return 0;
    for (int row = kLastGameAction + 1; row < kControlActionCount; ++row)
        for (int slot = 0; slot < kBindingSlots; ++slot)
            if (controls_binding(row, slot) == code) return 1;
    return 0;
}

void keyboard_mouse_reset() {
    g_hooks = InputHooks{};
    g_keys = KeyboardState{};
    for (RemapState& r : g_remap) r = RemapState{};
    g_pad0_last_mode = -1;
    g_pad0_rt = false;
    g_pad0_lt = false;
    g_pad0_trigger_time = 0;
    g_pad0_trigger_seen = false;
    g_mouse_acc_x = 0;
    g_mouse_acc_y = 0;
    g_mouse_vx = g_mouse_vy = 0;
    g_mouse_last = 0;
    g_mouse_sampled = false;
    g_relative = false;
    g_cursor_shown = -1;
    g_capture_changed_at = 0;
    g_capture_changed = false;
    g_sens_log_count = 0;
}
