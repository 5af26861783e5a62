#include "app/host_input.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/controls.h"
#include "app/keyboard_mouse.h"
#include "app/sdl_pads.h"
#include "app/settings.h"
#include "kernel/storage_paths.h"
#include "platform/env.h"

namespace {

QuickMenuInput g_quick;
SDL_SpinLock g_quick_lock = 0;
HostInputHooks g_hooks;
PointerHooks g_pointer;

uint64_t g_script_position = 0;
SDL_Joystick* g_virtual = nullptr;
char g_game_dir[4096] = {};

constexpr uint32_t kDpadBits = 0x0F;
constexpr uint32_t kStartBackBits = 0x30;
constexpr int kMaxLine = 99;

uint64_t now_ms() { return g_hooks.now_ms ? g_hooks.now_ms() : SDL_GetTicks64(); }

// 1 when the virtual controller is ready (made on first use; a failure is
// tried again next time).
bool virtual_controller_ready() {
    if (g_virtual) return true;
    SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
    const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 21, 0);
    if (index >= 0) g_virtual = SDL_JoystickOpen(index);
    std::fprintf(stdout, "[QUICK INPUT TEST] virtual controller: %s\n", g_virtual ? "ready" : SDL_GetError());
    std::fflush(stdout);
    return g_virtual != nullptr;
}

void play_line(const TestScriptLine& line) {
    std::fprintf(stdout, "[QUICK INPUT TEST] %c %d %d at %llu\n", line.letter, line.a, line.b,
                 static_cast<unsigned long long>(SDL_GetTicks64()));
    std::fflush(stdout);
    if (line.letter == 'p' && line.a >= 0 && line.a <= 20) {
        SDL_JoystickSetVirtualButton(g_virtual, line.a, line.b ? SDL_PRESSED : SDL_RELEASED);
    } else if (line.letter == 'a' && line.a >= 0 && line.a <= 5) {
        SDL_JoystickSetVirtualAxis(g_virtual, line.a, static_cast<int16_t>(line.b));
    } else if (line.letter == 'k' && line.a >= 1 && line.a <= 511) {
        SDL_Event event{};
        event.type = line.b ? SDL_KEYDOWN : SDL_KEYUP;
        event.key.state = line.b ? SDL_PRESSED : SDL_RELEASED;
        event.key.keysym.scancode = static_cast<SDL_Scancode>(line.a);
        event.key.keysym.sym = SDL_GetKeyFromScancode(event.key.keysym.scancode);
        SDL_PushEvent(&event);
    }
}

void run_test_script() {
    static const bool enabled = platform::env_exists("VLK_TEST_HIDDEN") && platform::env_get("VLK_TEST_INPUT");
    if (!enabled) return;
    static const char* path = platform::env_get("VLK_TEST_INPUT");
    if (!virtual_controller_ready()) return;
    std::vector<TestScriptLine> lines;
    test_script_read(path, &g_script_position, &lines);
    for (const TestScriptLine& line : lines) play_line(line);
    SDL_JoystickUpdate();
}

uint32_t action_mask() {
    const uint8_t* keys = g_hooks.keyboard_state ? g_hooks.keyboard_state() : SDL_GetKeyboardState(nullptr);
    uint32_t mouse = 0;
    if (g_hooks.mouse_buttons) {
        mouse = g_hooks.mouse_buttons();
    } else {
        const uint32_t state = SDL_GetMouseState(nullptr, nullptr);
        for (int b = 1; b <= 5; ++b)
            if (state & SDL_BUTTON(b)) mouse |= 1u << (b - 1);
    }
    const auto read = g_hooks.pad_read_raw ? g_hooks.pad_read_raw : pad_read_raw;
    const auto mask_of = g_hooks.quick_action_mask ? g_hooks.quick_action_mask : controls_quick_action_mask;
    uint32_t mask = 0;
    for (uint32_t pad = 0; pad < 4; ++pad) {
        PadState state{};
        const bool have = read(pad, &state) == 0;
        mask |= mask_of(keys, mouse, have ? &state : nullptr);
    }
    return mask;
}

int call_or(int (*f)(), int fallback) { return f ? f() : fallback; }

}  // namespace

QuickMenuInput& quick_menu_input() { return g_quick; }
void quick_menu_lock() { SDL_AtomicLock(&g_quick_lock); }
void quick_menu_unlock() { SDL_AtomicUnlock(&g_quick_lock); }
HostInputHooks& host_input_hooks() { return g_hooks; }
PointerHooks& pointer_hooks() { return g_pointer; }

bool test_script_read(const char* path, uint64_t* position, std::vector<TestScriptLine>* out) {
    std::FILE* file = path ? std::fopen(path, "rb") : nullptr;
    if (!file) return false;
    if (std::fseek(file, static_cast<long>(*position), SEEK_SET) != 0) {
        std::fclose(file);
        return false;
    }
    std::string line;
    uint64_t consumed = *position;
    int c;
    while ((c = std::fgetc(file)) != EOF) {
        if (c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        consumed += line.size() + 1;
        TestScriptLine parsed{};
        if (line.size() <= kMaxLine &&
            std::sscanf(line.c_str(), " %c %d %d", &parsed.letter, &parsed.a, &parsed.b) == 3)
            out->push_back(parsed);
        line.clear();
    }
    std::fclose(file);
    *position = consumed;  // a last line without its line feed is read again next time
    return true;
}

void host_input_step() {
    run_test_script();

    uint32_t mask = action_mask();
    QuickMenuInput& q = g_quick;
    // The HUD toggle acts on a new press only, and not while a pad button is
    // being captured for rebinding.
    if ((mask & kQuickActionHudToggle) && !(q.previous_mask & kQuickActionHudToggle) &&
        !call_or(g_hooks.pad_capture_active ? g_hooks.pad_capture_active : controls_pad_capture_active, 0)) {
        settings_set(SettingsOption::ShowHud, !settings_get(SettingsOption::ShowHud));
    }
    // Kept in the previous mask so that holding it does not count as new.
    const uint32_t hud_held = mask & kQuickActionHudToggle;
    mask &= ~kQuickActionHudToggle;

    const int32_t scale = settings_get(SettingsOption::QuickMenuScale);
    quick_menu_lock();
    const auto dpad_camera = g_hooks.dpad_camera_charging ? g_hooks.dpad_camera_charging : controls_dpad_camera_charging;
    if (dpad_camera() && call_or(g_hooks.player_charging, 0) &&
        (scale == 0 || (!q.open && !(q.close_pending & 1)))) {
        q.request_code = 0;
        q.request_step = 0;
        q.previous_mask = mask | hud_held;
        quick_menu_unlock();
        return;
    }
    if (scale != 0) {
        const uint32_t fresh = mask & ~q.previous_mask;
        if (q.open) {
            q.presses |= fresh;
            if (!(mask & kStartBackBits)) q.start_back_let_go = 1;
        } else if (!(q.close_pending & 1)) {
            if (fresh & kDpadBits) {
                q.request_code = (fresh & kPadDpadDown) ? 4 : 1;
                q.request_step = (fresh & kPadDpadLeft) ? -1 : (fresh & kPadDpadRight) ? 1 : 0;
                if (fresh & (kPadDpadUp | kPadDpadDown)) q.request_step = 0;
                q.request_ms = now_ms();
            }
        } else if (mask == 0) {
            q.close_pending &= ~1;
        }
        q.previous_mask = mask | hud_held;
    } else {
        q = QuickMenuInput{};
        q.previous_mask = mask | hud_held;
    }
    quick_menu_unlock();
}

void game_files_set_dir(const char* folder) {
    std::snprintf(g_game_dir, sizeof g_game_dir, "%s", folder ? folder : "");
}

int game_file_path(const char* name, char* out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = '\0';
    if (!name) return 0;
    if (mods_redirect_game_file(name, out, size) == 1) return 1;
    out[0] = '\0';
    if (g_game_dir[0] == '\0') return 0;
    const int n = std::snprintf(out, size, "%s/%s", g_game_dir, name);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        out[0] = '\0';  // a cut path would name another file
        return 0;
    }
    return 1;
}

void pointer_to_hud_coords(uint32_t window_id, float x, float y, float* out_x, float* out_y) {
    int w = 0, h = 0, dw = 0, dh = 0;
    if (g_pointer.window_sizes) {
        g_pointer.window_sizes(window_id, &w, &h, &dw, &dh);
    } else if (SDL_Window* window = SDL_GetWindowFromID(window_id)) {
        SDL_GetWindowSize(window, &w, &h);
        SDL_GetWindowSizeInPixels(window, &dw, &dh);
    }
    if (dw <= 0) dw = w;
    if (dh <= 0) dh = h;
    if (w > 0) x = x * static_cast<float>(dw) / static_cast<float>(w);
    if (h > 0) y = y * static_cast<float>(dh) / static_cast<float>(h);
    int left = 0, top = 0, width = 0, height = 0;
    if (g_pointer.picture_rect) g_pointer.picture_rect(&left, &top, &width, &height);
    float hx = width > 0 ? (x - static_cast<float>(left)) * 720.0f / static_cast<float>(width) : -1.0f;
    float hy = height > 0 ? (y - static_cast<float>(top)) * 480.0f / static_cast<float>(height) : -1.0f;
    const float s = g_pointer.hud_scale_x ? g_pointer.hud_scale_x() : 1.0f;
    float sx = s, sy = 1.0f;
    if (g_pointer.widescreen && g_pointer.widescreen()) {
        sx = std::min(4.0f * s / 3.0f, 1.0f);
        sy = s > 0 ? std::min(0.75f / s, 1.0f) : 0.0f;
    }
    if (hx >= 0 && sx > 0) hx = (hx - 360.0f) / sx + 360.0f;
    if (hy >= 0 && sy > 0) hy = (hy - 240.0f) / sy + 240.0f;
    if (out_x) *out_x = hx;
    if (out_y) *out_y = hy;
}

int overlay_tab_hit(float x, float y) {
    if (!g_pointer.hit_rects) return 0;
    std::vector<HudRect> rects(1024);
    const int count = std::clamp(g_pointer.hit_rects(rects.data(), 1024), 0, 1024);
    for (int i = 0; i < count; ++i) {
        const HudRect& r = rects[i];
        if (r.kind == 1 && x >= r.left - 3 && x < r.right + 3 && y >= r.top - 3 && y < r.bottom + 3) return 1;
    }
    return 0;
}

void host_input_reset() {
    g_quick = QuickMenuInput{};
    g_hooks = HostInputHooks{};
    g_pointer = PointerHooks{};
    g_script_position = 0;
    if (g_virtual) SDL_JoystickClose(g_virtual);
    g_virtual = nullptr;
    g_game_dir[0] = '\0';
}
