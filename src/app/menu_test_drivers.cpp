#include "app/menu_test_drivers.h"

#include <SDL2/SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/host_input.h"
#include "app/hover.h"
#include "app/runtime_menu.h"
#include "platform/env.h"

namespace {

constexpr uint64_t kOptionsFirstMs = 1000;
constexpr uint64_t kOptionsEveryMs = 400;
constexpr uint64_t kMenuKeyEveryMs = 120;
constexpr uint64_t kMouseFirstMs = 1000;
constexpr uint64_t kMouseEveryMs = 500;

int options_code(char letter) {
    switch (letter) {
        case 'b': return kNavBack;
        case 'd': return kNavDown;
        case 'l': return kNavLeft;
        case 'o': return kNavSelect;
        case 'r': return kNavRight;
        case 'u': return kNavUp;
        default: return 0;
    }
}

int menu_code(char letter) {
    switch (letter) {
        case 'u': return kNavUp;
        case 'd': return kNavDown;
        case 'l': return kNavLeft;
        case 'r': return kNavRight;
        case 'o': return kNavSelect;
        case 'b': return kNavBack;
        default: return 0;
    }
}

MenuTestHooks g_hooks;

struct Wired {
    bool options_read = false, menu_read = false, mouse_read = false;
    std::unique_ptr<OptionsTestScript> options;
    bool go_was_on = false;
    std::unique_ptr<MenuTestScript> menu;
    std::unique_ptr<MouseTestScript> mouse;
    bool mouse_on_tab = false;
};
Wired g_wired;

}  // namespace

// --- Options tab ---

void OptionsTestScript::restart(uint64_t now_ms) {
    started_ = true;
    due_ms_ = now_ms + kOptionsFirstMs;
}

int OptionsTestScript::next(uint64_t now_ms, char* letter) {
    if (letter) *letter = 0;
    if (!started_) restart(now_ms);
    if (done() || now_ms < due_ms_) return 0;
    const char c = letters_[index_++];
    due_ms_ = now_ms + kOptionsEveryMs;
    if (letter) *letter = c;
    return options_code(c);
}

// --- Runtime menu ---

bool MenuTestScript::parse(const char* text) {
    if (!text) return false;
    char* end = nullptr;
    if (*text < '0' || *text > '9') return false;
    const unsigned long long ms = std::strtoull(text, &end, 10);
    if (*end != 0 && *end != ',') return false;
    *this = MenuTestScript{};
    delay_ms_ = ms;
    if (*end == ',') letters_ = end + 1;
    return true;
}

MenuTestAction MenuTestScript::step(uint64_t now_ms, bool menu_open) {
    if (!started_) {
        started_ = true;
        start_ms_ = now_ms;
    }
    if (!requested_) {
        if (now_ms - start_ms_ < delay_ms_) return {};
        requested_ = true;
        next_ms_ = now_ms + kMenuKeyEveryMs;
        return {MenuTestAction::kOpen, 0};
    }
    if (!menu_open || index_ >= letters_.size() || now_ms < next_ms_) return {};
    next_ms_ = now_ms + kMenuKeyEveryMs;
    const char c = letters_[index_++];
    if (c == 'C') return {MenuTestAction::kClick, 0};
    const int code = menu_code(c);
    return code ? MenuTestAction{MenuTestAction::kKey, code} : MenuTestAction{};
}

// --- Mouse ---

bool mouse_test_parse(const char* text, std::vector<MouseTestStep>* out) {
    if (!text || !out) return false;
    std::vector<MouseTestStep> steps;
    float x = 360, y = 240;
    const char* p = text;
    while (*p) {
        if (*p == ' ' || *p == ',') {
            ++p;
            continue;
        }
        const char letter = *p++;
        if (!std::strchr("UDLRM", letter)) return false;
        if ((*p >= '0' && *p <= '9') || *p == '-' || *p == '.') {
            char* end = nullptr;
            const float nx = std::strtof(p, &end);
            if (end == p || *end != ',') return false;
            p = end + 1;
            const float ny = std::strtof(p, &end);
            if (end == p || !std::isfinite(nx) || !std::isfinite(ny)) return false;
            p = end;
            x = nx;
            y = ny;
        }
        steps.push_back({letter, x, y});
    }
    *out = std::move(steps);
    return true;
}

const MouseTestStep* MouseTestScript::step(uint64_t now_ms, bool start_seen) {
    if (!seen_) {
        if (!start_seen) return nullptr;
        seen_ = true;
        next_ms_ = now_ms + kMouseFirstMs;
    }
    if (index_ >= steps_.size() || now_ms < next_ms_) return nullptr;
    next_ms_ = now_ms + kMouseEveryMs;
    return &steps_[index_++];
}

MenuTestHooks& menu_test_hooks() { return g_hooks; }

std::vector<SDL_Event> mouse_test_events(const MouseTestStep& step, uint32_t window_id) {
    // Game picture point -> drawable pixels -> window coordinates.
    int left = 0, top = 0, width = 0, height = 0;
    if (pointer_hooks().picture_rect) pointer_hooks().picture_rect(&left, &top, &width, &height);
    float dx = step.x, dy = step.y;
    if (width > 0 && height > 0) {
        dx = static_cast<float>(left) + step.x * static_cast<float>(width) / 720.0f;
        dy = static_cast<float>(top) + step.y * static_cast<float>(height) / 480.0f;
    }
    int w = 0, h = 0, dw = 0, dh = 0;
    if (pointer_hooks().window_sizes) {
        pointer_hooks().window_sizes(window_id, &w, &h, &dw, &dh);
    } else if (SDL_Window* window = SDL_GetWindowFromID(window_id)) {
        SDL_GetWindowSize(window, &w, &h);
        SDL_GetWindowSizeInPixels(window, &dw, &dh);
    }
    if (w > 0 && dw > 0) dx = dx * static_cast<float>(w) / static_cast<float>(dw);
    if (h > 0 && dh > 0) dy = dy * static_cast<float>(h) / static_cast<float>(dh);
    const int x = static_cast<int>(std::lround(dx));
    const int y = static_cast<int>(std::lround(dy));

    std::vector<SDL_Event> events;
    SDL_Event e{};
    switch (step.letter) {
        case 'U':
        case 'D':
            e.type = SDL_MOUSEWHEEL;
            e.wheel.windowID = window_id;
            e.wheel.y = step.letter == 'U' ? 1 : -1;
            e.wheel.preciseY = static_cast<float>(e.wheel.y);
            e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
            events.push_back(e);
            break;
        case 'L':
        case 'R':
            for (const Uint32 type : {static_cast<Uint32>(SDL_MOUSEBUTTONDOWN), static_cast<Uint32>(SDL_MOUSEBUTTONUP)}) {
                e = SDL_Event{};
                e.type = type;
                e.button.windowID = window_id;
                e.button.button = step.letter == 'L' ? SDL_BUTTON_LEFT : SDL_BUTTON_RIGHT;
                e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
                e.button.clicks = 1;
                e.button.x = x;
                e.button.y = y;
                events.push_back(e);
            }
            break;
        case 'M':
            e.type = SDL_MOUSEMOTION;
            e.motion.windowID = window_id;
            e.motion.x = x;
            e.motion.y = y;
            events.push_back(e);
            break;
        default: break;
    }
    return events;
}

// --- Wired to the variables ---

int options_test_poll(uint64_t now_ms) {
    if (!g_wired.options_read) {
        g_wired.options_read = true;
        const char* text = platform::env_get("VLK_OPTIONS_TEST");
        if (text && *text) g_wired.options = std::make_unique<OptionsTestScript>(text);
    }
    if (!g_wired.options) return 0;
    // A true number in VLK_OPTIONS_TEST_GO restarts the wait when it turns on.
    const char* go = platform::env_get("VLK_OPTIONS_TEST_GO");
    const bool go_on = go && std::atoi(go) != 0;
    if (go_on && !g_wired.go_was_on) g_wired.options->restart(now_ms);
    g_wired.go_was_on = go_on;
    char letter = 0;
    const int code = g_wired.options->next(now_ms, &letter);
    if (letter) std::fprintf(stderr, "[OPTIONS] test key %c\n", letter);
    return code;
}

void menu_test_frame(uint64_t now_ms) {
    if (!g_wired.menu_read) {
        g_wired.menu_read = true;
        const char* text = platform::env_get("VLK_MENU_TEST");
        if (text && *text) {
            auto script = std::make_unique<MenuTestScript>();
            if (script->parse(text))
                g_wired.menu = std::move(script);
            else
                std::fprintf(stderr, "[MENU] test: VLK_MENU_TEST \"%s\" is not ms[,letters]; ignored\n", text);
        }
    }
    if (!g_wired.menu) return;
    const MenuTestAction action = g_wired.menu->step(now_ms, runtime_menu_is_open());
    switch (action.kind) {
        case MenuTestAction::kOpen:
            std::fprintf(stderr, "[MENU] test: open\n");
            runtime_menu_request();
            break;
        case MenuTestAction::kKey:
            std::fprintf(stderr, "[MENU] test key %d\n", action.code);
            menu_input_push(static_cast<uint32_t>(action.code));
            break;
        case MenuTestAction::kClick: {
            int x = 0, y = 0;
            runtime_menu_layout_to_drawable(kMenuTestClickX, kMenuTestClickY, &x, &y);
            menu_mouse_push(true, x, y);
            break;
        }
        case MenuTestAction::kNone: break;
    }
}

void mouse_test_frame(uint64_t now_ms) {
    if (!g_wired.mouse_read) {
        g_wired.mouse_read = true;
        const char* text = platform::env_get("VLK_MOUSE_TEST");
        std::vector<MouseTestStep> steps;
        if (text && *text) {
            if (mouse_test_parse(text, &steps))
                g_wired.mouse = std::make_unique<MouseTestScript>(std::move(steps));
            else
                std::fprintf(stderr, "[MOUSE] test: VLK_MOUSE_TEST \"%s\" is not a list of U, D, L, R, M steps; ignored\n",
                             text);
        }
        const char* on = platform::env_get("VLK_MOUSE_TEST_ON");
        g_wired.mouse_on_tab = on && std::strcmp(on, "tab") == 0;
    }
    if (!g_wired.mouse) return;
    bool seen = false;
    if (g_wired.mouse_on_tab)
        seen = options_tab_seen() != 0;
    else
        seen = hover_sources().menu_drawn_recently && hover_sources().menu_drawn_recently() != 0;
    const MouseTestStep* step = g_wired.mouse->step(now_ms, seen);
    if (!step) return;
    std::fprintf(stderr, "[MOUSE] test %c %.0f,%.0f\n", step->letter, step->x, step->y);
    SDL_Window* focus = SDL_WasInit(SDL_INIT_VIDEO) ? SDL_GetMouseFocus() : nullptr;
    const uint32_t window_id = focus ? SDL_GetWindowID(focus) : 0;
    for (SDL_Event& e : mouse_test_events(*step, window_id)) {
        if (g_hooks.push_event)
            g_hooks.push_event(&e);
        else
            SDL_PushEvent(&e);
    }
}

void menu_test_drivers_reset() {
    g_hooks = MenuTestHooks{};
    g_wired.options.reset();
    g_wired.menu.reset();
    g_wired.mouse.reset();
    g_wired = Wired{};
}
