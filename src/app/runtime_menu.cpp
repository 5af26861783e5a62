#include "app/runtime_menu.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/builtin_font.h"
#include "app/controls.h"
#include "app/fatal.h"
#include "app/host_input.h"
#include "app/hover.h"
#include "app/input_report.h"
#include "app/keyboard_mouse.h"
#include "app/menu_test_drivers.h"
#include "app/quick_menu.h"
#include "app/sdl_pads.h"
#include "app/settings_screen.h"
#include "platform/env.h"
#include "platform/process.h"

namespace {

constexpr uint64_t kRepeatDelayMs = 380;
constexpr uint64_t kRepeatEveryMs = 90;
constexpr uint64_t kSeenWithinMs = 250;
constexpr uint64_t kInjectHoldMs = 45;
constexpr uint64_t kInjectGapMs = 40;
constexpr uint64_t kMainMenuHoldMs = 1500;
constexpr uint64_t kMainMenuRestartMs = 8000;
constexpr uint64_t kRestartStartWindowMs = 60000;
constexpr uint64_t kRestartStartEveryMs = 3000;
constexpr uint64_t kTitleRecentMs = 200;
constexpr uint32_t kDpadBits = 0xF;
constexpr uint32_t kStartBack = 0x30;

RuntimeMenuHooks g_hooks;

struct OptionsTabState {
    std::atomic<bool> open{false};
    std::atomic<bool> release_pending{false};
    std::atomic<bool> escape_on_release{false};
    std::atomic<uint64_t> poll_ms{0};
    std::atomic<uint32_t> poll_frame{0};
    uint32_t previous = 0;
    uint32_t held = 0;  // the d-pad bit that repeats
    uint64_t repeat_ms = 0;
};
OptionsTabState g_tab;
std::atomic<uint32_t> g_frames{0};

// One writer and one reader each; the counters only grow.
template <size_t N>
struct CodeQueue {
    uint32_t slots[N] = {};
    std::atomic<uint32_t> written{0};
    std::atomic<uint32_t> read{0};
    bool push(uint32_t code) {
        const uint32_t w = written.load();
        if (w - read.load() >= N) return false;
        slots[w % N] = code;
        written.store(w + 1);
        return true;
    }
    bool pop(uint32_t* code) {
        const uint32_t r = read.load();
        if (r == written.load()) return false;
        *code = slots[r % N];
        read.store(r + 1);
        return true;
    }
    void clear() { read.store(written.load()); }
};
CodeQueue<16> g_tab_keys;
CodeQueue<32> g_menu_input;

struct InjectQueue {
    SDL_SpinLock lock = 0;
    uint32_t slots[16] = {};
    uint32_t count = 0;
    bool holding = false;
    uint32_t held = 0;
    uint64_t held_since = 0;
    uint64_t released_at = 0;
    bool released_once = false;
};
InjectQueue g_inject;

struct RuntimeMenuState {
    std::atomic<bool> open{false};
    std::atomic<bool> requested{false};
    SettingsRecord copy{};
    int selected = kRuntimeMenuResumeRow;
    bool quit_armed = false;
    uint32_t previous = 0;
    uint32_t held = 0;
    uint64_t repeat_ms = 0;
    float scale = 1, offset_x = 0, offset_y = 0;
};
RuntimeMenuState g_menu;

struct MainMenuReturn {
    bool active = false;
    bool holding = false;
    uint64_t start_ms = 0;
    std::atomic<uint64_t> title_ms{0};
    std::atomic<bool> main_menu{false};
    bool after_restart = false;
    bool restart_checked = false;
    uint64_t restart_start_ms = 0;
    uint64_t last_start_ms = 0;
    bool title_logged = false;
};
MainMenuReturn g_return;
uint32_t g_previous_frame_word = 0;

std::atomic<bool> g_gpu_stopping{false};
thread_local bool t_gpu_stopper = false;

uint64_t now_ms() { return g_hooks.now_ms ? g_hooks.now_ms() : SDL_GetTicks64(); }
bool keyboard_in_use() { return g_hooks.keyboard_in_use ? g_hooks.keyboard_in_use() != 0 : pad_keyboard_in_use() != 0; }
bool capture_active() {
    return g_hooks.pad_capture_active ? g_hooks.pad_capture_active() != 0 : controls_pad_capture_active() != 0;
}
bool game_menu_active() { return input_hooks().game_menu_active && input_hooks().game_menu_active() != 0; }
bool tab_log() { return platform::env_exists("VLK_TAB_LOG"); }

uint32_t read_pad_word() {
    PadState state{};
    const auto read = g_hooks.pad_read ? g_hooks.pad_read : pad_read;
    if (read(0, &state) != 0) return 0;
    return runtime_pad_word(state);
}

// The first navigation code of new presses, by priority.
int code_of_presses(uint32_t pressed) {
    static constexpr struct {
        uint32_t bit;
        int code;
    } kOrder[] = {{kPadDpadUp, kNavUp},   {kPadDpadDown, kNavDown}, {kPadDpadLeft, kNavLeft},
                  {kPadDpadRight, kNavRight}, {kPadWordA, kNavSelect}, {kPadWordB, kNavBack},
                  {kPadStart, kNavBack},  {kPadWordX, kNavExtra}};
    for (const auto& o : kOrder)
        if (pressed & o.bit) return o.code;
    return 0;
}

int dpad_code(uint32_t bit) {
    switch (bit) {
        case kPadDpadUp: return kNavUp;
        case kPadDpadDown: return kNavDown;
        case kPadDpadLeft: return kNavLeft;
        case kPadDpadRight: return kNavRight;
        default: return 0;
    }
}

// New presses and the held d-pad's repeat: 380 ms after the press, then every 90 ms.
int navigation_with_repeat(uint32_t word, uint32_t pressed, uint32_t* held, uint64_t* repeat_ms, uint64_t now) {
    const int code = code_of_presses(pressed);
    if (code >= kNavUp && code <= kNavRight) {
        for (uint32_t bit = 1; bit <= 8; bit <<= 1)
            if (dpad_code(bit) == code) *held = bit;
        *repeat_ms = now + kRepeatDelayMs;
        return code;
    }
    if (*held && !(word & *held)) *held = 0;
    if (code == 0 && *held && now >= *repeat_ms) {
        *repeat_ms = now + kRepeatEveryMs;
        return dpad_code(*held);
    }
    return code;
}

void tab_let_go() {
    g_tab.open = false;
    g_tab.release_pending = false;
    pad_input_withheld = 0;
}

void release_injected_bits(uint32_t entry) {
    if (entry & kInjectAnalog)
        pad_synthetic_analog.fetch_and(static_cast<uint8_t>(~(entry & 0xFF)));
    else
        pad_synthetic_buttons.fetch_and(static_cast<uint8_t>(~(entry & 0xFF)));
}

void press_injected_bits(uint32_t entry) {
    if (entry & kInjectAnalog)
        pad_synthetic_analog.fetch_or(static_cast<uint8_t>(entry & 0xFF));
    else
        pad_synthetic_buttons.fetch_or(static_cast<uint8_t>(entry & 0xFF));
}

void step_injected_presses(uint64_t now) {
    SDL_AtomicLock(&g_inject.lock);
    if (g_inject.holding && now - g_inject.held_since >= kInjectHoldMs) {
        release_injected_bits(g_inject.held);
        g_inject.holding = false;
        g_inject.released_at = now;
        g_inject.released_once = true;
    }
    if (!g_inject.holding && g_inject.count > 0 &&
        (!g_inject.released_once || now - g_inject.released_at >= kInjectGapMs)) {
        g_inject.held = g_inject.slots[0];
        std::memmove(g_inject.slots, g_inject.slots + 1, (g_inject.count - 1) * sizeof(uint32_t));
        --g_inject.count;
        g_inject.holding = true;
        g_inject.held_since = now;
        press_injected_bits(g_inject.held);
    }
    SDL_AtomicUnlock(&g_inject.lock);
}

// Starts the program's own executable again (it inherits VLK_TO_MAIN_MENU)
// and ends this process; returns 1 only when it could not start.
unsigned long restart_program() {
    const std::string self = platform::executable_path();
    if (self.empty()) return 1;
    const platform::SpawnResult started = platform::spawn({self}, false);
    if (!started.started) return 1;
    std::fflush(nullptr);
    std::_Exit(0);
}

void step_main_menu_return(uint64_t now) {
    MainMenuReturn& r = g_return;
    if (!r.restart_checked) {
        r.restart_checked = true;
        if (platform::env_exists("VLK_TO_MAIN_MENU")) {
            platform::env_set("VLK_TO_MAIN_MENU", nullptr);
            r.after_restart = true;
            r.restart_start_ms = now;
        }
    }
    if (r.active) {
        const uint64_t since = now - r.start_ms;
        if (r.holding && since >= kMainMenuHoldMs) {
            pad_synthetic_buttons.fetch_and(static_cast<uint8_t>(~kStartBack));
            r.holding = false;
        }
        const uint64_t title = r.title_ms.load();
        if (title != 0 && title >= r.start_ms) {
            if (r.holding) pad_synthetic_buttons.fetch_and(static_cast<uint8_t>(~kStartBack));
            r.holding = false;
            r.active = false;
        } else if (since >= kMainMenuRestartMs) {
            r.active = false;
            std::fprintf(stderr, "[MENU] Return to Main Menu: no title after Start+Back\n");
            if (g_hooks.remember_game_folder) g_hooks.remember_game_folder();
            platform::env_set("VLK_TO_MAIN_MENU", "1");
            std::fprintf(stderr, "[MENU] Return to Main Menu: starting the program again\n");
            std::fflush(stderr);
            const unsigned long error = g_hooks.restart ? g_hooks.restart() : restart_program();
            std::fprintf(stderr, "[MENU] could not start again (error %lu); exiting\n", error);
            request_quit();
        }
    }
    if (r.after_restart) {
        if (r.main_menu.load() || now - r.restart_start_ms > kRestartStartWindowMs) {
            r.after_restart = false;
        } else {
            const uint64_t title = r.title_ms.load();
            if (title != 0 && now - title <= kTitleRecentMs &&
                (r.last_start_ms == 0 || now - r.last_start_ms >= kRestartStartEveryMs)) {
                r.last_start_ms = now;
                std::fprintf(stderr, "[MENU] Return to Main Menu: Start at the title\n");
                inject_press(kInjectStart);
            }
        }
    }
}

// --- Drawing ---

uint32_t blend(uint32_t dst, uint32_t rgb, int alpha) {
    uint32_t out = 0xFF000000u;
    for (int shift = 0; shift <= 16; shift += 8) {
        const int d = static_cast<int>((dst >> shift) & 0xFF);
        const int s = static_cast<int>((rgb >> shift) & 0xFF);
        const int v = d + alpha * (s - d) / 255;
        out |= static_cast<uint32_t>(std::clamp(v, 0, 255)) << shift;
    }
    return out;
}

struct Canvas {
    uint32_t* pixels;
    int width, height;
    float scale, ox, oy;

    void rect(float x, float y, float w, float h, uint32_t rgb, int alpha) const {
        const int x0 = std::max(0, static_cast<int>(std::lround(ox + x * scale)));
        const int y0 = std::max(0, static_cast<int>(std::lround(oy + y * scale)));
        const int x1 = std::min(width, static_cast<int>(std::lround(ox + (x + w) * scale)));
        const int y1 = std::min(height, static_cast<int>(std::lround(oy + (y + h) * scale)));
        for (int py = y0; py < y1; ++py)
            for (int px = x0; px < x1; ++px) {
                uint32_t& p = pixels[static_cast<size_t>(py) * width + px];
                p = blend(p, rgb, alpha);
            }
    }

    void text(const char* s, float x, float y, int size, uint32_t rgb, bool centred) const {
        if (centred) x -= std::floor(builtin_font_text_width(s, size)) / 2;
        const float glyph_scale = static_cast<float>(size) / kBuiltinFontHeight;  // layout px per atlas px
        float pen = x;
        for (const char* c = s; *c; ++c) {
            const int glyph = builtin_font_glyph(static_cast<unsigned char>(*c));
            const float gw = builtin_font_glyph_width(glyph) * glyph_scale;
            const float gx = static_cast<float>(builtin_font_glyph_x(glyph));
            const int px0 = std::max(0, static_cast<int>(std::floor(ox + pen * scale)));
            const int px1 = std::min(width, static_cast<int>(std::ceil(ox + (pen + gw) * scale)));
            const int py0 = std::max(0, static_cast<int>(std::floor(oy + y * scale)));
            const int py1 = std::min(height, static_cast<int>(std::ceil(oy + (y + size) * scale)));
            const float atlas_per_px = 1.0f / (glyph_scale * scale);
            for (int py = py0; py < py1; ++py) {
                const float ay = (static_cast<float>(py) + 0.5f - (oy + y * scale)) * atlas_per_px;
                for (int px = px0; px < px1; ++px) {
                    const float ax = (static_cast<float>(px) + 0.5f - (ox + pen * scale)) * atlas_per_px;
                    if (ax < 0 || ax >= builtin_font_glyph_width(glyph)) continue;
                    const float coverage = builtin_font_sample(gx + ax, ay);
                    const int alpha = static_cast<int>(coverage + 0.5f);
                    if (alpha <= 0) continue;
                    uint32_t& p = pixels[static_cast<size_t>(py) * width + px];
                    p = blend(p, rgb, alpha);
                }
            }
            pen += gw;
        }
    }
};

constexpr int kRowTop0 = 126;
constexpr int kRowStep = 42;
constexpr int kRowHeight = 36;
constexpr int kResumeTop = 562;
constexpr int kQuitTop = 604;

void draw_menu(const Canvas& c) {
    c.rect(0, 0, 960, 740, 0x0E0E12, 200);
    c.rect(0, 0, 960, 92, 0x1A080A, 235);
    c.rect(0, 90, 960, 2, 0xC82028, 255);
    c.text("KESTRO VANDEL UMBRA", 480, 14, 42, 0xEBEBEB, true);
    c.text("Options", 480, 58, 22, 0x96969B, true);
    for (int row = 0; row < 10; ++row) {
        const float top = static_cast<float>(kRowTop0 + kRowStep * row);
        const float y = top + 6;
        if (row == g_menu.selected)
            c.rect(60, top, 840, 36, 0x781016, 220);
        else if (row & 1)
            c.rect(60, top, 840, 36, 0xFFFFFF, 18);
        const char* label = nullptr;
        char value[64];
        settings_screen_row_text(g_menu.copy, row, &label, value, sizeof value);
        c.text(label ? label : "", 84, y, 23, 0xEBEBEB, false);
        c.text("<", 560, y, 23, 0xEBEBEB, false);
        c.text(value, 736, y, 23, 0xEBEBEB, true);
        c.text(">", 868, y, 23, 0xEBEBEB, false);
    }
    const struct {
        int row, top;
        const char* text;
    } buttons[] = {{kRuntimeMenuResumeRow, kResumeTop, "Resume"},
                   {kRuntimeMenuQuitRow, kQuitTop, g_menu.quit_armed ? "Press again to quit" : "Quit game"}};
    for (const auto& b : buttons) {
        c.rect(330, static_cast<float>(b.top), 300, 36, b.row == g_menu.selected ? 0x781016 : 0xFFFFFF,
               b.row == g_menu.selected ? 220 : 18);
        c.text(b.text, 480, static_cast<float>(b.top + 6), 25, 0xEBEBEB, true);
    }
    c.text("Up/Down or mouse: choose    Left/Right or click: change    A / Enter: select    B / Esc / F1: resume", 480,
           684, 17, 0x96969B, true);
    c.text("Changes apply when you resume. Skip intros and the startup screen take effect next start.", 480, 708, 15,
           0x96969B, true);
}

void open_menu() {
    std::fprintf(stderr, "[MENU] opened\n");
    g_menu.copy = settings_snapshot();
    g_menu.selected = kRuntimeMenuResumeRow;
    g_menu.quit_armed = false;
    g_menu.previous = read_pad_word();
    g_menu.held = 0;
    g_menu_input.clear();
    pad_input_withheld = 1;
    if (g_hooks.audio_menu_pause) g_hooks.audio_menu_pause(1);
    g_menu.open = true;
}

void keep_live_touch_settings(SettingsRecord* copy, const SettingsRecord& store) {
    copy->touch_layout = store.touch_layout;
    copy->touch_opacity = store.touch_opacity;
    copy->touch_autohide = store.touch_autohide;
}

void save_if_changed(const SettingsRecord& copy, const SettingsRecord& store) {
    if (std::memcmp(&copy, &store, sizeof copy) != 0 && !platform::env_exists("VLK_NO_SETTINGS")) settings_save(copy);
}

void handle_menu_mouse(uint32_t entry) {
    const float x = static_cast<float>((entry >> 14) & 0x3FFF);
    const float y = static_cast<float>(entry & 0x3FFF);
    const float lx = (x - g_menu.offset_x) / g_menu.scale;
    const float ly = (y - g_menu.offset_y) / g_menu.scale;
    int change = 0;
    const int row = runtime_menu_row_at(lx, ly, &change);
    if (row < 0) return;
    g_menu.selected = row;
    if (!(entry & kMenuMouseClick)) return;
    if (row < 10)
        runtime_menu_key(change < 0 ? kNavLeft : kNavRight, static_cast<int>(lx));
    else
        runtime_menu_key(kNavSelect, static_cast<int>(lx));
}

}  // namespace

RuntimeMenuHooks& runtime_menu_hooks() { return g_hooks; }

uint32_t runtime_pad_word(const PadState& s) {
    uint32_t w = s.buttons;
    if (s.analog[kPadA] > 40) w |= kPadWordA;
    if (s.analog[kPadB] > 40) w |= kPadWordB;
    if (s.analog[kPadLeftTrigger] > 40) w |= kPadWordLeftTrigger;
    if (s.analog[kPadRightTrigger] > 40) w |= kPadWordRightTrigger;
    if (s.analog[kPadX] > 40) w |= kPadWordX;
    if (s.sticks[kPadLeftY] > 16000) w |= kPadDpadUp;
    if (s.sticks[kPadLeftY] < -16000) w |= kPadDpadDown;
    if (s.sticks[kPadLeftX] < -16000) w |= kPadDpadLeft;
    if (s.sticks[kPadLeftX] > 16000) w |= kPadDpadRight;
    return w;
}

// --- The tab ---

int options_tab_seen() {
    const uint64_t now = now_ms();
    const uint64_t poll = g_tab.poll_ms.load();
    if (poll == 0 && g_tab.poll_frame.load() == 0) return 0;
    return (now - poll < kSeenWithinMs || g_frames.load() - g_tab.poll_frame.load() <= 1) ? 1 : 0;
}

int options_tab_poll() {
    const uint64_t now = now_ms();
    if (capture_active() && g_tab.open) {
        g_tab.poll_ms = now;
        g_tab.poll_frame = g_frames.load();
        g_tab.previous = read_pad_word();
        return 0;
    }
    if (!options_tab_seen()) g_tab.previous = read_pad_word();
    const uint32_t word = read_pad_word();
    uint32_t pressed = word & ~g_tab.previous;
    if (keyboard_in_use()) pressed &= 0x1FFFFFu & ~uint32_t{kPadStart};
    g_tab.previous = word;
    g_tab.poll_ms = now;
    g_tab.poll_frame = g_frames.load();

    uint32_t queued = 0;
    int code = 0;
    if (g_tab_keys.pop(&queued)) {
        code = static_cast<int>(queued);
    } else if (const int scripted = options_test_poll(now)) {
        code = scripted;
    } else {
        code = navigation_with_repeat(word, pressed, &g_tab.held, &g_tab.repeat_ms, now);
    }

    if (g_tab.open) {
        if (code == kNavBack) {
            g_tab.open = false;
            g_tab.release_pending = true;
            if (tab_log())
                std::fprintf(stderr, "[TAB] back: pad %08X pressed %08X (B %d, Start %d, queued %d)\n", word, pressed,
                             (pressed & kPadWordB) ? 1 : 0, (pressed & kPadStart) ? 1 : 0, queued ? 1 : 0);
        } else if (pressed & (kPadWordLeftTrigger | kPadWordRightTrigger)) {
            if (tab_log())
                std::fprintf(stderr, "[TAB] let go: L/R pad %08X pressed %08X (triggers %d %d)\n", word, pressed,
                             (pressed & kPadWordLeftTrigger) ? 1 : 0, (pressed & kPadWordRightTrigger) ? 1 : 0);
            tab_let_go();
        }
    } else if (code == kNavSelect && !g_menu.open) {
        options_tab_open();
        return 0;
    }
    return code;
}

void options_tab_open() {
    g_tab.open = true;
    g_tab.release_pending = false;
    g_tab.escape_on_release = false;
    pad_input_withheld = 1;
    g_tab.poll_ms = now_ms();
    g_tab.poll_frame = g_frames.load();
    g_tab.previous = read_pad_word();
}

void options_tab_release() {
    g_tab.open = false;
    g_tab.release_pending = true;
}

void options_tab_release_with_escape() {
    g_tab.escape_on_release = true;
    options_tab_release();
}

void options_tab_back() {
    tab_let_go();
    inject_press(kInjectStart);
}

void options_tab_arm() {
    g_tab.open = true;
    g_tab.release_pending = false;
}

bool options_tab_is_open() { return g_tab.open; }
bool options_tab_release_pending() { return g_tab.release_pending; }
bool tab_key_push(uint32_t code) { return g_tab_keys.push(code); }

// --- Injected presses ---

bool inject_press(uint32_t code) {
    SDL_AtomicLock(&g_inject.lock);
    const bool room = g_inject.count < 16;
    if (room) g_inject.slots[g_inject.count++] = code;
    SDL_AtomicUnlock(&g_inject.lock);
    return room;
}

int inject_action_key() {
    const int slot = g_hooks.game_slot_of_code ? g_hooks.game_slot_of_code(10) : controls_game_slot_of_code(10);
    if (slot < 0) return slot;
    inject_press(kInjectAnalog | (1u << slot));
    return slot;
}

void request_quit() {
    if (g_hooks.request_quit) {
        g_hooks.request_quit();
        return;
    }
    SDL_Event event{};
    event.type = SDL_QUIT;
    SDL_PushEvent(&event);
}

void runtime_frame_tick() { g_frames.fetch_add(1); }
uint32_t runtime_frame_count() { return g_frames.load(); }
void runtime_menu_request() { g_menu.requested = true; }

void return_to_main_menu() {
    std::fprintf(stderr, "[MENU] Return to Main Menu: Start+Back\n");
    g_return.active = true;
    g_return.holding = true;
    g_return.start_ms = now_ms();
    pad_synthetic_buttons.fetch_or(kStartBack);
}

void main_menu_reached() { g_return.main_menu = true; }

void title_screen_up() {
    g_return.title_ms = std::max<uint64_t>(now_ms(), 1);
    if (!g_return.title_logged && platform::env_exists("VLK_MENU_LOG")) {
        g_return.title_logged = true;
        std::fprintf(stderr, "[MENU] title up\n");
    }
}

// --- Frame step and events ---

bool runtime_frame_step() {
    const uint64_t now = now_ms();
    menu_test_frame(now);
    step_injected_presses(now);

    // The mouse over the game's own menus steers them through the hover engine.
    if (!g_menu.open && keyboard_in_use() && !(g_tab.open && options_tab_seen())) {
        SDL_AtomicLock(&g_inject.lock);
        const bool busy = g_inject.holding || g_inject.count > 0;
        SDL_AtomicUnlock(&g_inject.lock);
        if (const uint32_t code = hover_frame_step(now, busy)) inject_press(code);
    }
    mouse_test_frame(now);

    // A tab that was not drawn for a while gives the pad back.
    if (g_tab.open && now - g_tab.poll_ms.load() > kSeenWithinMs && g_frames.load() - g_tab.poll_frame.load() > 1) {
        if (tab_log())
            std::fprintf(stderr, "[TAB] page let go of the pad: not seen for %llu ms\n",
                         static_cast<unsigned long long>(now - g_tab.poll_ms.load()));
        tab_let_go();
    }
    const uint32_t word = read_pad_word();
    if (g_tab.release_pending && word == 0) {
        g_tab.release_pending = false;
        pad_input_withheld = 0;
        if (g_tab.escape_on_release.exchange(false)) inject_press(kInjectEscape);
    }

    step_main_menu_return(now);

    const uint32_t fresh = word & ~g_previous_frame_word;
    g_previous_frame_word = word;
    if (controls_f1_menu() && (word & kStartBack) == kStartBack && (fresh & kStartBack) && !g_tab.release_pending)
        g_menu.requested = true;
    return g_menu.requested && !g_menu.open;
}

namespace {

// A window position in the drawable's pixels.
void to_drawable(uint32_t window_id, int x, int y, int* dx, int* dy) {
    *dx = x;
    *dy = y;
    SDL_Window* window = SDL_GetWindowFromID(window_id);
    if (!window) return;
    int w = 0, h = 0, pw = 0, ph = 0;
    SDL_GetWindowSize(window, &w, &h);
    SDL_GetWindowSizeInPixels(window, &pw, &ph);
    if (w > 0 && pw > 0) *dx = static_cast<int>(static_cast<int64_t>(x) * pw / w);
    if (h > 0 && ph > 0) *dy = static_cast<int>(static_cast<int64_t>(y) * ph / h);
}

// Mouse input of the open runtime menu; the overlay's page and the game's own
// menus are not steered by the mouse here.
void menu_mouse_event(const SDL_Event& event) {
    int x = 0, y = 0;
    switch (event.type) {
        case SDL_MOUSEWHEEL: {
            const float amount = event.wheel.preciseY;
            const bool up = amount > 0.5f || (amount == 0 && event.wheel.y > 0);
            const bool down = amount < -0.5f || (amount == 0 && event.wheel.y < 0);
            if (up) menu_input_push(kNavUp);
            if (down) menu_input_push(kNavDown);
            break;
        }
        case SDL_MOUSEBUTTONDOWN:
            if (event.button.button == SDL_BUTTON_RIGHT) {
                menu_input_push(kNavBack);
            } else if (event.button.button == SDL_BUTTON_LEFT) {
                to_drawable(event.button.windowID, event.button.x, event.button.y, &x, &y);
                menu_mouse_push(true, x, y);
            }
            break;
        case SDL_MOUSEMOTION:
            to_drawable(event.motion.windowID, event.motion.x, event.motion.y, &x, &y);
            menu_mouse_push(false, x, y);
            break;
        default: break;
    }
}

bool wheel_up(const SDL_MouseWheelEvent& w) { return w.preciseY > 0.5f || (w.preciseY == 0 && w.y > 0); }
bool wheel_down(const SDL_MouseWheelEvent& w) { return w.preciseY < -0.5f || (w.preciseY == 0 && w.y < 0); }

int g_last_tab_row = -1;

// Mouse over the overlay's settings page, turned into the tab's key codes.
void tab_mouse_event(const SDL_Event& event) {
    if (event.type == SDL_MOUSEWHEEL) {
        if (g_tab.open && wheel_up(event.wheel)) tab_key_push(kNavUp);
        if (g_tab.open && wheel_down(event.wheel)) tab_key_push(kNavDown);
        return;
    }
    const bool motion = event.type == SDL_MOUSEMOTION;
    if (!motion && event.type != SDL_MOUSEBUTTONDOWN) return;
    float hx = 0, hy = 0;
    pointer_to_hud_coords(motion ? event.motion.windowID : event.button.windowID,
                          static_cast<float>(motion ? event.motion.x : event.button.x),
                          static_cast<float>(motion ? event.motion.y : event.button.y), &hx, &hy);
    int side = 0, kind = 0;
    const int row = g_hooks.overlay_row_at ? g_hooks.overlay_row_at(hx, hy, &side, &kind) : -1;
    if (motion) {
        if (g_tab.open && row >= 0 && row != g_last_tab_row) tab_key_push(kTabSelectRow | static_cast<uint32_t>(row));
        g_last_tab_row = row;
        hover_note_pointer(hx, hy, false);
        return;
    }
    const int touch = event.button.which == SDL_TOUCH_MOUSEID ? 1 : 0;
    if (event.button.button == SDL_BUTTON_RIGHT) {
        if (!g_tab.open) return;
        if (tab_log()) std::fprintf(stderr, "[TAB] back: right click (touch %d)\n", touch);
        tab_key_push(kNavBack);
        return;
    }
    if (event.button.button != SDL_BUTTON_LEFT) return;
    if (kind != 2 && overlay_tab_hit(hx, hy)) {
        if (g_tab.open) {
            if (tab_log()) std::fprintf(stderr, "[TAB] let go: click on a tab at %.0f,%.0f (touch %d)\n", hx, hy, touch);
            tab_let_go();
        }
        hover_note_pointer(hx, hy, true);
        return;
    }
    if (row < 0) return;
    const uint32_t select = kTabSelectRow | static_cast<uint32_t>(row);
    if (kind == 2) {
        tab_key_push(select);
        tab_key_push(kNavSelect);
        return;
    }
    if (!g_tab.open) tab_key_push(kNavSelect);  // opens the tab
    tab_key_push(select);
    if (kind == 1 || (row >= 128 && (row & 3) != 3))
        tab_key_push(kNavSelect);
    else if (row < 64)
        tab_key_push(side ? kNavRight : kNavLeft);
}

// Mouse input while no game menu is active; true when the event was used.
bool game_mouse_event(const SDL_Event& event) {
    if (event.type == SDL_MOUSEWHEEL) {
        if (wheel_up(event.wheel)) inject_press(kPadDpadUp);
        if (wheel_down(event.wheel)) inject_press(kPadDpadDown);
        return true;
    }
    if (event.type != SDL_MOUSEBUTTONDOWN) return false;
    switch (event.button.button) {
        case SDL_BUTTON_RIGHT: inject_press(kInjectEscape); return true;
        case SDL_BUTTON_X1: inject_press(kInjectLeftTrigger); return true;
        case SDL_BUTTON_X2: inject_press(kInjectRightTrigger); return true;
        default: return false;  // the left click is noted as a pointer click below
    }
}

}  // namespace

void runtime_event(const SDL_Event& event) {
    // The quick menu sees every event first and may keep it.
    if (quick_menu_event(&event)) return;
    if (event.type == SDL_KEYDOWN && !event.key.repeat) {
        if (event.key.keysym.sym == SDLK_F8 && g_hooks.positions_dump_request) g_hooks.positions_dump_request();
        if (event.key.keysym.sym == SDLK_F7 && g_hooks.frame_trace_request) g_hooks.frame_trace_request();
    }
    const bool mouse = event.type == SDL_MOUSEMOTION || event.type == SDL_MOUSEBUTTONDOWN ||
                       event.type == SDL_MOUSEBUTTONUP || event.type == SDL_MOUSEWHEEL;
    if (mouse) {
        if (!keyboard_in_use()) return;
        if (event.type == SDL_MOUSEMOTION && SDL_GetRelativeMouseMode()) return;
        if (g_menu.open) {
            menu_mouse_event(event);
        } else if (game_menu_active() && options_tab_seen()) {
            tab_mouse_event(event);
        } else if (!game_menu_active() && game_mouse_event(event)) {
            // wheel, right, X1 and X2 buttons went to the game as presses
        } else if (event.type == SDL_MOUSEMOTION ||
                   (event.type == SDL_MOUSEBUTTONDOWN && event.button.button == SDL_BUTTON_LEFT)) {
            // Noted for the hover engine in the HUD's space.
            const bool click = event.type == SDL_MOUSEBUTTONDOWN;
            float hx = 0, hy = 0;
            pointer_to_hud_coords(click ? event.button.windowID : event.motion.windowID,
                                  static_cast<float>(click ? event.button.x : event.motion.x),
                                  static_cast<float>(click ? event.button.y : event.motion.y), &hx, &hy);
            hover_note_pointer(hx, hy, click);
        }
        return;
    }
    if (event.type != SDL_KEYDOWN) return;
    const SDL_Keycode key = event.key.keysym.sym;
    const bool alt = (event.key.keysym.mod & KMOD_ALT) != 0;
    const bool f1 = key == SDLK_F1 && platform::env_exists("VLK_F1_MENU");
    if (g_menu.open) {
        int code = 0;
        if (key == SDLK_BACKSPACE || key == SDLK_ESCAPE || f1) code = kNavBack;
        else if ((key == SDLK_RETURN || key == SDLK_SPACE || key == SDLK_KP_ENTER) && !alt) code = kNavSelect;
        else if (key == SDLK_a || key == SDLK_LEFT) code = kNavLeft;
        else if (key == SDLK_d || key == SDLK_RIGHT) code = kNavRight;
        else if (key == SDLK_s || key == SDLK_DOWN) code = kNavDown;
        else if (key == SDLK_w || key == SDLK_UP) code = kNavUp;
        if (code) menu_input_push(static_cast<uint32_t>(code));
        return;
    }
    const bool seen = options_tab_seen() != 0;
    if (key == SDLK_ESCAPE && !event.key.repeat && game_menu_active() && (!g_tab.open || !seen))
        inject_press(kInjectEscape);
    if (seen) {
        int code = 0;
        if (key == SDLK_BACKSPACE || key == SDLK_ESCAPE) code = kNavBack;
        else if ((key == SDLK_RETURN || key == SDLK_KP_ENTER) && !alt) code = kNavSelect;
        else if (key == SDLK_DELETE) code = kNavExtra;
        else if (key == SDLK_UP) code = kNavUp;
        else if (key == SDLK_DOWN) code = kNavDown;
        else if (key == SDLK_LEFT) code = kNavLeft;
        else if (key == SDLK_RIGHT) code = kNavRight;
        if (code) tab_key_push(static_cast<uint32_t>(code));
    }
    if (f1) runtime_menu_request();
}

// --- The runtime menu ---

bool menu_input_push(uint32_t entry) { return g_menu_input.push(entry); }

bool menu_mouse_push(bool click, int x, int y) {
    if (x < 0 || y < 0 || x > 0x3FFF || y > 0x3FFF) return false;
    return g_menu_input.push((click ? kMenuMouseClick : kMenuMouseMove) | static_cast<uint32_t>(x) << 14 |
                             static_cast<uint32_t>(y));
}

int runtime_menu_row_at(float x, float y, int* change) {
    if (change) *change = 0;
    for (int row = 0; row < 10; ++row) {
        const float top = static_cast<float>(kRowTop0 + kRowStep * row);
        if (y >= top && y < top + kRowHeight && x >= 60 && x < 900) {
            if (change) *change = (x >= 530 && x < 610) ? -1 : 1;
            return row;
        }
    }
    if (x >= 330 && x < 630) {
        if (y >= kResumeTop && y < kResumeTop + kRowHeight) return kRuntimeMenuResumeRow;
        if (y >= kQuitTop && y < kQuitTop + kRowHeight) return kRuntimeMenuQuitRow;
    }
    return -1;
}

int runtime_menu_frame(uint32_t* out, int width, int height, const uint32_t* game) {
    if (!g_menu.open) {
        if (!g_menu.requested) return 0;
        g_menu.requested = false;
        open_menu();
    }
    if (width <= 0 || height <= 0 || !out) return g_menu.open ? 1 : 0;
    const float s = std::min(static_cast<float>(width) / kRuntimeMenuLayoutWidth,
                             static_cast<float>(height) / kRuntimeMenuLayoutHeight);
    g_menu.scale = s;
    g_menu.offset_x = (static_cast<float>(width) - kRuntimeMenuLayoutWidth * s) / 2;
    g_menu.offset_y = (static_cast<float>(height) - kRuntimeMenuLayoutHeight * s) / 2;

    uint32_t entry = 0;
    while (g_menu.open && g_menu_input.pop(&entry)) {
        if (entry & (kMenuMouseMove | kMenuMouseClick))
            handle_menu_mouse(entry);
        else
            runtime_menu_key(static_cast<int>(entry), -1);
    }
    if (g_menu.open) {
        const uint64_t now = now_ms();
        const uint32_t word = read_pad_word();
        const uint32_t pressed = word & ~g_menu.previous;
        g_menu.previous = word;
        int code = navigation_with_repeat(word, pressed & (kDpadBits | kPadWordA | kPadWordB | kPadStart), &g_menu.held,
                                          &g_menu.repeat_ms, now);
        if (code == kNavExtra) code = 0;
        if (code) runtime_menu_key(code, -1);
    }
    if (!g_menu.open) return 0;

    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t p = game ? game[i] : 0;
        uint32_t dim = 0xFF000000u;
        for (int shift = 0; shift <= 16; shift += 8)
            dim |= ((((p >> shift) & 0xFF) * 19662u) >> 16) << shift;
        out[i] = dim;
    }
    draw_menu(Canvas{out, width, height, s, g_menu.offset_x, g_menu.offset_y});
    return 1;
}

void runtime_menu_key(int code, int /*x*/) {
    if (!(code == kNavSelect && g_menu.selected == kRuntimeMenuQuitRow)) g_menu.quit_armed = false;
    switch (code) {
        case kNavUp: g_menu.selected = (g_menu.selected + 11) % 12; break;
        case kNavDown: g_menu.selected = (g_menu.selected + 1) % 12; break;
        case kNavLeft:
        case kNavRight:
            if (g_menu.selected < 10) settings_screen_change(&g_menu.copy, g_menu.selected, code == kNavLeft ? -1 : 1);
            break;
        case kNavSelect:
            if (g_menu.selected < 10) {
                settings_screen_change(&g_menu.copy, g_menu.selected, 1);
            } else if (g_menu.selected == kRuntimeMenuResumeRow) {
                runtime_menu_close();
            } else if (!g_menu.quit_armed) {
                g_menu.quit_armed = true;
            } else {
                const SettingsRecord store = settings_snapshot();
                keep_live_touch_settings(&g_menu.copy, store);
                save_if_changed(g_menu.copy, store);
                request_quit();
            }
            break;
        case kNavBack: runtime_menu_close(); break;
        default: break;
    }
}

void runtime_menu_close() {
    const SettingsRecord store = settings_snapshot();
    SettingsRecord& c = g_menu.copy;
    const SettingsHooks& effects = settings_hooks();
    if (c.aspect != store.aspect) settings_apply_aspect(c, false);
    if ((c.window_width != store.window_width || c.window_height != store.window_height ||
         c.fullscreen != store.fullscreen) &&
        effects.request_window_mode)
        effects.request_window_mode(c.window_width, c.window_height, c.fullscreen);
    if (c.vsync != store.vsync && effects.set_vsync_mode) effects.set_vsync_mode(c.vsync);
    if (c.show_fps != store.show_fps && effects.set_fps_overlay) effects.set_fps_overlay(c.show_fps != 0);
    if ((c.render_scale != store.render_scale || c.anisotropic_filtering != store.anisotropic_filtering ||
         c.shadow_resolution != store.shadow_resolution || c.msaa != store.msaa) &&
        effects.set_render_options)
        effects.set_render_options(c.render_scale, c.anisotropic_filtering, c.shadow_resolution, c.msaa);
    keep_live_touch_settings(&c, store);
    save_if_changed(c, store);
    settings_install(c);
    g_menu.open = false;
    g_menu.quit_armed = false;
    g_tab.open = false;
    g_tab.release_pending = true;
    std::fprintf(stderr, "[MENU] closed\n");
    if (g_hooks.audio_menu_pause) g_hooks.audio_menu_pause(0);
}

bool runtime_menu_is_open() { return g_menu.open; }
int runtime_menu_selected() { return g_menu.selected; }
bool runtime_menu_quit_armed() { return g_menu.quit_armed; }
const SettingsRecord& runtime_menu_copy() { return g_menu.copy; }

void runtime_menu_layout_to_drawable(float x, float y, int* out_x, int* out_y) {
    if (out_x) *out_x = static_cast<int>(std::lround(g_menu.offset_x + x * g_menu.scale));
    if (out_y) *out_y = static_cast<int>(std::lround(g_menu.offset_y + y * g_menu.scale));
}

void display_mode_store(int mode) {
    g_menu.copy.fullscreen = mode;
    settings_store_fullscreen(mode);
}

// --- GPU-unsupported stop ---

void gpu_unsupported_stop(const char* detail) {
    if (!g_gpu_stopping.exchange(true)) t_gpu_stopper = true;
    ui_fatal_missing_vulkan13(detail);
}

bool gpu_stop_requested() { return g_gpu_stopping.load() && !t_gpu_stopper; }

void runtime_menu_reset() {
    g_hooks = RuntimeMenuHooks{};
    g_tab.open = false;
    g_tab.release_pending = false;
    g_tab.escape_on_release = false;
    g_tab.poll_ms = 0;
    g_tab.poll_frame = 0;
    g_tab.previous = g_tab.held = 0;
    g_tab.repeat_ms = 0;
    g_frames = 0;
    g_tab_keys.clear();
    g_menu_input.clear();
    SDL_AtomicLock(&g_inject.lock);
    g_inject.count = 0;
    g_inject.holding = false;
    g_inject.released_once = false;
    SDL_AtomicUnlock(&g_inject.lock);
    g_menu.open = false;
    g_menu.requested = false;
    g_menu.selected = kRuntimeMenuResumeRow;
    g_menu.quit_armed = false;
    g_menu.previous = g_menu.held = 0;
    g_return.active = g_return.holding = false;
    g_return.title_ms = 0;
    g_return.main_menu = false;
    g_return.after_restart = false;
    g_return.restart_checked = false;
    g_return.last_start_ms = 0;
    g_return.title_logged = false;
    g_previous_frame_word = 0;
    g_last_tab_row = -1;
    menu_test_drivers_reset();
}
