#include "app/sdl_pads.h"

#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "app/controls.h"
#include "app/keyboard_mouse.h"
#include "platform/env.h"

namespace {

constexpr int kSlots = 4;

struct Slot {
    SDL_GameController* controller = nullptr;
    int connected = 0;
    int type = 0;  // SDL_GameControllerType
    SDL_JoystickID instance = -1;
    uint32_t packet = 0;
};

struct RumbleMemory {
    SDL_GameController* controller = nullptr;
    uint16_t left = 0, right = 0;
    uint64_t time = 0;
    bool sent = false;
};

// One scripted entry of the test pad.
struct FeedEntry {
    uint32_t buttons = 0;  // SDL button bits 0..14, triggers at 16 and 17
    int16_t axes[4] = {};
    uint64_t start = 0, end = 0;
};

struct PadHost {
    SDL_mutex* mutex = nullptr;
    Slot slots[kSlots];
    RumbleMemory rumble[kSlots];
    uint32_t keyboard_packet = 0;
    bool watch_added = false;

    // Test pad feed.
    bool test_pad = false;
    SDL_JoystickID test_instance = -1, idle_instance = -1;
    SDL_Joystick* test_joystick = nullptr;
    SDL_Joystick* idle_joystick = nullptr;
    std::string feed_path;
    long feed_offset = 0;
    std::string feed_line;
    std::deque<FeedEntry> feed;
    uint64_t feed_last_end = 0;
    bool feed_has_last = false;
    FeedEntry applied;
    bool applied_valid = false;
    // Last state logged for the title.
    uint16_t logged_buttons = 0;
    uint32_t logged_analog = 0;
    bool logged_valid = false;
};
PadHost g_host;
PadHostHooks g_hooks;

// Single words written by the event watch.
std::atomic<int> g_keyboard_flag{-1};
std::atomic<int32_t> g_last_active{-1};
std::atomic<int32_t> g_promote{-1};
std::atomic<uint32_t> g_slot0_press{0}, g_other_press{0};
std::atomic<bool> g_slot0_pressed{false};
std::atomic<SDL_JoystickID> g_slot0_instance{-1};
std::atomic<bool> g_rescan{false};

int g_keyboard_mode = -1;

uint64_t now_ms() {
    const InputHooks& h = input_hooks();
    return h.now_ms != nullptr ? h.now_ms() : SDL_GetTicks64();
}

// RECOMP_KEYBOARD (read once): unset or empty 2 (keyboard when it was used
// last), "0..." 0 (never), anything else 1 (always mixed in).
int keyboard_mode() {
    if (g_keyboard_mode < 0) {
        const char* v = platform::env_get("RECOMP_KEYBOARD");
        g_keyboard_mode = (v == nullptr || *v == 0) ? 2 : (v[0] == '0' ? 0 : 1);
    }
    return g_keyboard_mode;
}

bool slot_attached(const Slot& s) { return s.controller != nullptr && SDL_GameControllerGetAttached(s.controller); }

void publish_slot0() { g_slot0_instance = g_host.slots[0].controller ? g_host.slots[0].instance : -1; }

bool is_test_pad_name(const char* name) {
    return name != nullptr && (std::strcmp(name, "Test pad") == 0 || std::strcmp(name, "Idle pad") == 0);
}

// Under the mutex.
void rescan_locked() {
    for (Slot& s : g_host.slots) {
        if (s.controller != nullptr && !SDL_GameControllerGetAttached(s.controller)) {
            SDL_GameControllerClose(s.controller);
            s = Slot{.packet = s.packet};
        }
    }
    const int n = SDL_NumJoysticks();
    for (int i = 0; i < n; ++i) {
        if (!SDL_IsGameController(i)) continue;
        const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(i);
        bool taken = false;
        for (const Slot& s : g_host.slots) taken = taken || (s.controller != nullptr && s.instance == id);
        if (taken) continue;
        if (g_host.test_pad && !is_test_pad_name(SDL_JoystickNameForIndex(i))) continue;
        int free_slot = -1;
        for (int k = 0; k < kSlots && free_slot < 0; ++k)
            if (g_host.slots[k].controller == nullptr) free_slot = k;
        if (free_slot < 0) break;
        SDL_GameController* gc = SDL_GameControllerOpen(i);
        if (gc == nullptr) continue;
        Slot& s = g_host.slots[free_slot];
        s.controller = gc;
        s.connected = 1;
        s.type = SDL_GameControllerGetType(gc);
        s.instance = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(gc));
        const char* name = SDL_GameControllerName(gc);
        std::printf("[INPUT] pad %d: %s\n", free_slot + 1, name ? name : "?");
    }
    publish_slot0();
}

void rescan() {
    if (g_host.mutex == nullptr) return;
    SDL_LockMutex(g_host.mutex);
    rescan_locked();
    SDL_UnlockMutex(g_host.mutex);
}

int SDLCALL event_watch(void*, SDL_Event* e) {
    switch (e->type) {
    case SDL_KEYDOWN:
        if (!e->key.repeat) g_keyboard_flag = 1;
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEWHEEL:
        g_keyboard_flag = 1;
        break;
    case SDL_MOUSEMOTION:
        pad_mouse_add_motion(e->motion.xrel, e->motion.yrel);
        if (std::abs(e->motion.xrel) + std::abs(e->motion.yrel) >= 4) g_keyboard_flag = 1;
        break;
    case SDL_CONTROLLERAXISMOTION:
        if (std::abs(static_cast<int>(e->caxis.value)) > 12000) {
            g_keyboard_flag = 0;
            g_last_active = e->caxis.which;
        }
        break;
    case SDL_CONTROLLERBUTTONDOWN:
        g_keyboard_flag = 0;
        g_last_active = e->cbutton.which;
        if (e->cbutton.which == g_slot0_instance.load()) {
            g_slot0_press = e->cbutton.timestamp;
            g_slot0_pressed = true;
        } else {
            g_other_press = e->cbutton.timestamp;
            g_promote = e->cbutton.which;
        }
        break;
    case SDL_CONTROLLERDEVICEADDED:
    case SDL_CONTROLLERDEVICEREMOVED:
    case SDL_JOYDEVICEADDED:
    case SDL_JOYDEVICEREMOVED:
        g_rescan = true;
        break;
    default:
        break;
    }
    return 0;  // never consumes
}

const char* controller_name(SDL_GameController* gc) {
    const char* n = gc != nullptr ? SDL_GameControllerName(gc) : nullptr;
    return n != nullptr ? n : "none";
}

void promote() {
    const int32_t id = g_promote.exchange(-1);
    if (id < 0 || g_host.mutex == nullptr) return;
    // Both controllers pressed at once: keep the order.
    if (g_slot0_pressed) {
        const uint32_t a = g_slot0_press, b = g_other_press;
        if ((a > b ? a - b : b - a) < 50) return;
    }
    SDL_LockMutex(g_host.mutex);
    int from = -1;
    for (int k = 1; k < kSlots && from < 0; ++k)
        if (g_host.slots[k].controller != nullptr && g_host.slots[k].instance == id) from = k;
    if (from < 0) {
        SDL_UnlockMutex(g_host.mutex);
        return;
    }
    Slot& first = g_host.slots[0];
    Slot& other = g_host.slots[from];
    if (first.controller != nullptr) {
        // An unknown kind of controller does not displace a recognised one.
        if (other.type == SDL_CONTROLLER_TYPE_UNKNOWN && first.type != SDL_CONTROLLER_TYPE_UNKNOWN) {
            SDL_UnlockMutex(g_host.mutex);
            return;
        }
        SDL_GameControllerRumble(first.controller, 0, 0, 0);
    }
    const Slot old_first = first;
    std::swap(first.controller, other.controller);
    std::swap(first.type, other.type);
    std::swap(first.instance, other.instance);
    std::swap(first.connected, other.connected);
    g_slot0_press = g_other_press.load();
    g_slot0_pressed = true;
    publish_slot0();
    std::printf("[INPUT] pad %d -> 1: %s (type %d; the one before: %s, type %d)\n", from + 1,
                controller_name(first.controller), first.type, controller_name(old_first.controller), old_first.type);
    SDL_UnlockMutex(g_host.mutex);
}

// --- the test pad ---

SDL_JoystickID attach_virtual(const char* name, SDL_Joystick** opened) {
    SDL_VirtualJoystickDesc desc;
    std::memset(&desc, 0, sizeof desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = 6;
    desc.nbuttons = 15;
    desc.name = name;
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    if (index < 0) return -1;
    SDL_Joystick* j = SDL_JoystickOpen(index);
    if (j == nullptr) return -1;
    // Triggers start released.
    SDL_JoystickSetVirtualAxis(j, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
    SDL_JoystickSetVirtualAxis(j, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    *opened = j;
    return SDL_JoystickInstanceID(j);
}

// One line of the feed; queues it when it presses anything.
void feed_line(const std::string& line) {
    const char* p = line.c_str();
    bool chained = false;
    if (*p == '&') {
        chained = true;
        ++p;
    }
    FeedEntry e;
    bool any = false;
    uint64_t duration = 150;
    std::string body = p;
    const size_t colon = body.find(':');
    if (colon != std::string::npos) {
        duration = std::strtoul(body.c_str() + colon + 1, nullptr, 0);
        body.resize(colon);
    }
    static constexpr struct {
        const char* name;
        int bit;
    } kButtons[] = {{"a", 0},     {"b", 1},      {"x", 2},    {"y", 3},     {"back", 4},  {"start", 6},
                    {"ls", 7},    {"rs", 8},     {"lb", 9},   {"rb", 10},   {"up", 11},   {"down", 12},
                    {"left", 13}, {"right", 14}, {"lt", 16},  {"rt", 17}};
    static constexpr struct {
        const char* prefix;
        int axis, sign;
    } kSticks[] = {{"lsl", 0, -1}, {"lsr", 0, 1}, {"lsu", 1, -1}, {"lsd", 1, 1},
                   {"rsl", 2, -1}, {"rsr", 2, 1}, {"rsu", 3, -1}, {"rsd", 3, 1}};
    size_t start = 0;
    while (start <= body.size()) {
        size_t plus = body.find('+', start);
        if (plus == std::string::npos) plus = body.size();
        const std::string name = body.substr(start, plus - start);
        start = plus + 1;
        bool matched = false;
        for (const auto& b : kButtons)
            if (name == b.name) {
                e.buttons |= 1u << b.bit;
                any = matched = true;
            }
        if (matched) continue;
        for (const auto& s : kSticks) {
            if (name.compare(0, 3, s.prefix) != 0) continue;
            const std::string digits = name.substr(3);
            bool all_digits = true;
            for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
            if (!all_digits) continue;
            unsigned long v = 100;
            if (!digits.empty()) v = std::min<unsigned long>(std::strtoul(digits.c_str(), nullptr, 10), 100);
            e.axes[s.axis] = static_cast<int16_t>(s.sign * static_cast<long>(v * 32767 / 100));
            any = true;
        }
    }
    if (!any || g_host.feed.size() >= 64) return;
    const uint64_t now = now_ms();
    uint64_t begin = now;
    if (g_host.feed_has_last) begin = std::max(now, g_host.feed_last_end + (chained ? 0 : 200));
    e.start = begin;
    e.end = begin + duration;
    g_host.feed.push_back(e);
    g_host.feed_last_end = e.end;
    g_host.feed_has_last = true;
    std::printf("  PAD: host \"%s\"\n", line.c_str());
}

void feed_test_pad() {
    if (g_host.test_joystick == nullptr) return;
    if (FILE* f = std::fopen(g_host.feed_path.c_str(), "rb")) {
        std::fseek(f, 0, SEEK_END);
        const long size = std::ftell(f);
        if (size < g_host.feed_offset) g_host.feed_offset = 0;
        std::fseek(f, g_host.feed_offset, SEEK_SET);
        for (int c; (c = std::fgetc(f)) != EOF;) {
            ++g_host.feed_offset;
            if (c == '\n') {
                std::string line;
                line.swap(g_host.feed_line);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                feed_line(line);
            } else if (g_host.feed_line.size() < 127) {
                g_host.feed_line.push_back(static_cast<char>(c));
            }
        }
        std::fclose(f);
    }
    const uint64_t now = now_ms();
    while (!g_host.feed.empty() && g_host.feed.front().end <= now) g_host.feed.pop_front();
    FeedEntry want;
    if (!g_host.feed.empty() && g_host.feed.front().start <= now) want = g_host.feed.front();
    const bool same = g_host.applied_valid && want.buttons == g_host.applied.buttons &&
                      std::memcmp(want.axes, g_host.applied.axes, sizeof want.axes) == 0;
    if (same) return;
    g_host.applied = want;
    g_host.applied_valid = true;
    SDL_Joystick* j = g_host.test_joystick;
    for (int a = 0; a < 4; ++a) SDL_JoystickSetVirtualAxis(j, a, want.axes[a]);
    for (int b = 0; b < 15; ++b) SDL_JoystickSetVirtualButton(j, b, (want.buttons >> b) & 1 ? 1 : 0);
    SDL_JoystickSetVirtualAxis(j, 4, (want.buttons & (1u << 16)) ? 32767 : -32768);
    SDL_JoystickSetVirtualAxis(j, 5, (want.buttons & (1u << 17)) ? 32767 : -32768);
}

// Reads a slot's controller; without remapping and keyboard when raw.
uint32_t read_slot(uint32_t pad, PadState* out, bool raw) {
    if (pad > 3 || out == nullptr || g_host.mutex == nullptr) return kPadNotConnected;
    const bool first_player = pad == 0 && !raw;
    SDL_LockMutex(g_host.mutex);
    Slot& s = g_host.slots[pad];
    s.connected = slot_attached(s) ? 1 : 0;
    const bool keyboard = first_player && (s.connected ? keyboard_mode() == 2 && pad_keyboard_in_use()
                                                       : keyboard_mode() != 0);
    if (!s.connected || keyboard) {
        SDL_UnlockMutex(g_host.mutex);
        if (!keyboard) return kPadNotConnected;
        pad_keyboard_state(out);
        return 0;
    }
    SDL_GameController* gc = s.controller;
    out->packet = ++s.packet;
    static constexpr struct {
        SDL_GameControllerButton button;
        uint16_t bit;
    } kDigital[] = {{SDL_CONTROLLER_BUTTON_DPAD_UP, kPadDpadUp},       {SDL_CONTROLLER_BUTTON_DPAD_DOWN, kPadDpadDown},
                    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, kPadDpadLeft},   {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, kPadDpadRight},
                    {SDL_CONTROLLER_BUTTON_START, kPadStart},          {SDL_CONTROLLER_BUTTON_BACK, kPadBack},
                    {SDL_CONTROLLER_BUTTON_LEFTSTICK, kPadLeftThumb}, {SDL_CONTROLLER_BUTTON_RIGHTSTICK, kPadRightThumb}};
    uint16_t buttons = 0;
    for (const auto& d : kDigital)
        if (SDL_GameControllerGetButton(gc, d.button)) buttons = static_cast<uint16_t>(buttons | d.bit);
    out->buttons = buttons;
    static constexpr SDL_GameControllerButton kAnalog[6] = {
        SDL_CONTROLLER_BUTTON_A, SDL_CONTROLLER_BUTTON_B, SDL_CONTROLLER_BUTTON_X,
        SDL_CONTROLLER_BUTTON_Y, SDL_CONTROLLER_BUTTON_LEFTSHOULDER, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER};
    for (int i = 0; i < 6; ++i) out->analog[i] = SDL_GameControllerGetButton(gc, kAnalog[i]) ? 255 : 0;
    const auto trigger = [&](SDL_GameControllerAxis axis) {
        const int v = SDL_GameControllerGetAxis(gc, axis);
        return static_cast<uint8_t>(v > 0 ? v >> 7 : 0);
    };
    out->analog[kPadLeftTrigger] = trigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT);
    out->analog[kPadRightTrigger] = trigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
    // SDL's Y grows downwards; the pad's upwards.
    out->sticks[kPadLeftX] = SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_LEFTX);
    out->sticks[kPadLeftY] = static_cast<int16_t>(~SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_LEFTY));
    out->sticks[kPadRightX] = SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_RIGHTX);
    out->sticks[kPadRightY] = static_cast<int16_t>(~SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_RIGHTY));
    SDL_UnlockMutex(g_host.mutex);

    if (raw) return 0;
    controls_remap_pad_state(out, pad);

    if (pad == 0 && g_host.test_pad) {
        uint32_t analog = 0;
        for (int i = 0; i < 8; ++i) analog |= (out->analog[i] > 30 ? 1u : 0u) << i;
        if (!g_host.logged_valid || out->buttons != g_host.logged_buttons || analog != g_host.logged_analog) {
            g_host.logged_valid = true;
            g_host.logged_buttons = out->buttons;
            g_host.logged_analog = analog;
            std::printf("  PAD: title gets %04X A%d B%d X%d Y%d Bk%d Wh%d LT%d RT%d\n", out->buttons, analog & 1,
                        (analog >> 1) & 1, (analog >> 2) & 1, (analog >> 3) & 1, (analog >> 4) & 1, (analog >> 5) & 1,
                        (analog >> 6) & 1, (analog >> 7) & 1);
        }
    }
    if (pad == 0 && keyboard_mode() == 1) {
        PadState k;
        pad_keyboard_state(&k);
        out->buttons = static_cast<uint16_t>(out->buttons | k.buttons);
        for (int i = 0; i < 8; ++i)
            if (k.analog[i] != 0) out->analog[i] = k.analog[i];
        for (int i = 0; i < 4; ++i)
            if (k.sticks[i] != 0) out->sticks[i] = k.sticks[i];
    }
    return 0;
}

// The active controller's SDL type, -1 when there is none. Under no lock:
// single words.
int active_type() {
    const int32_t id = g_last_active.load();
    for (const Slot& s : g_host.slots) {
        if (s.controller == nullptr) continue;
        if (id < 0 || s.instance == id) return s.type;
    }
    return -1;
}

}  // namespace

void pad_host_start() {
    if (g_host.mutex != nullptr) return;
    g_host.mutex = SDL_CreateMutex();
    const int labels = controls_use_button_labels();
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, labels ? "1" : "0");
    if (SDL_WasInit(SDL_INIT_GAMECONTROLLER) && labels == 0) SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    if (!SDL_WasInit(SDL_INIT_GAMECONTROLLER) && SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0)
        std::fprintf(stderr, "[INPUT] game controllers unavailable: %s\n", SDL_GetError());

    const char* path = platform::env_get("RECOMP_PAD_HOST");
    if (path != nullptr && *path != 0) {
        g_host.test_pad = true;
        g_host.feed_path = path;
        if (platform::env_flag("RECOMP_PAD_HOST_IDLE"))
            g_host.idle_instance = attach_virtual("Idle pad", &g_host.idle_joystick);
        g_host.test_instance = attach_virtual("Test pad", &g_host.test_joystick);
        std::printf("  PAD: host test pad from %s%s\n", path, g_host.test_joystick ? "" : " (not attached)");
    }

    ControlsHooks& ch = controls_hooks();
    ch.pad_read_raw = pad_read_raw;
    ch.pad_keyboard_in_use = pad_keyboard_in_use;
    ch.pad_active_is_playstation = pad_active_is_playstation;
    ch.pad_active_is_nintendo = pad_active_is_nintendo;

    rescan();
    SDL_AddEventWatch(event_watch, nullptr);
    g_host.watch_added = true;
}

void pad_host_pump() {
    if (g_host.test_pad) feed_test_pad();
    if (g_rescan.exchange(false)) rescan();
    promote();
}

uint32_t pad_read(uint32_t pad, PadState* out) { return read_slot(pad, out, false); }
uint32_t pad_read_raw(uint32_t pad, PadState* out) { return read_slot(pad, out, true); }

PadHostHooks& pad_host_hooks() { return g_hooks; }

int pad_keyboard_state(PadState* out) {
    const uint8_t* keys = g_hooks.keyboard_state ? g_hooks.keyboard_state() : SDL_GetKeyboardState(nullptr);
    static const uint8_t kNoKeys[512] = {};
    const uint32_t mouse = g_hooks.mouse_buttons ? g_hooks.mouse_buttons() : SDL_GetMouseState(nullptr, nullptr);
    controls_keyboard_pad_state(keys != nullptr ? keys : kNoKeys, mouse, out);
    out->packet = ++g_host.keyboard_packet;
    return 1;
}

uint32_t pad_set_rumble(uint32_t pad, const uint16_t speeds[2]) {
    if (pad > 3 || speeds == nullptr || g_host.mutex == nullptr) return kPadNotConnected;
    SDL_LockMutex(g_host.mutex);
    Slot& s = g_host.slots[pad];
    if (s.controller == nullptr) {
        SDL_UnlockMutex(g_host.mutex);
        return kPadNotConnected;
    }
    RumbleMemory& m = g_host.rumble[pad];
    const uint64_t now = now_ms();
    const bool repeat = m.sent && m.controller == s.controller && m.left == speeds[0] && m.right == speeds[1] &&
                        now - m.time < 500;
    if (!repeat) {
        if (g_hooks.rumble != nullptr)
            g_hooks.rumble(s.controller, speeds[0], speeds[1], 1000);
        else
            SDL_GameControllerRumble(s.controller, speeds[0], speeds[1], 1000);
        m = RumbleMemory{s.controller, speeds[0], speeds[1], now, true};
    }
    SDL_UnlockMutex(g_host.mutex);
    return 0;
}

int pad_connected(uint32_t pad) { return pad > 3 ? 0 : g_host.slots[pad].connected; }

uint32_t pad_capabilities(uint32_t pad, uint32_t, uint8_t out[26]) {
    if (pad > 3 || out == nullptr || !slot_attached(g_host.slots[pad])) return kPadNotConnected;
    std::memset(out, 0, 26);
    out[0] = 1;
    out[1] = 1;
    return 0;
}

int pad_keyboard_in_use() {
    const int flag = g_keyboard_flag.load();
    if (flag == 0 || flag == 1) return flag;
    return pad_any_controller() ? 0 : 1;
}

int pad_any_controller() {
    for (const Slot& s : g_host.slots)
        if (s.controller != nullptr) return 1;
    return 0;
}

int pad_take_keyboard_flag() {
    int flag = g_keyboard_flag.load();
    if (flag == 1) g_keyboard_flag = 0;
    return flag;
}

int32_t pad_last_active_controller() { return g_last_active.load(); }

int pad_active_controller_type() { return active_type(); }

int pad_active_is_playstation() {
    const int t = active_type();
    return t == SDL_CONTROLLER_TYPE_PS3 || t == SDL_CONTROLLER_TYPE_PS4 || t == SDL_CONTROLLER_TYPE_PS5 ? 1 : 0;
}

int pad_active_is_nintendo() {
    const int t = active_type();
    return t == SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO || t == SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT ||
                   t == SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT ||
                   t == SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR
               ? 1
               : 0;
}

void pad_host_reset() {
    if (g_host.watch_added) SDL_DelEventWatch(event_watch, nullptr);
    for (Slot& s : g_host.slots)
        if (s.controller != nullptr) SDL_GameControllerClose(s.controller);
    for (SDL_Joystick* j : {g_host.test_joystick, g_host.idle_joystick}) {
        if (j == nullptr) continue;
        const SDL_JoystickID id = SDL_JoystickInstanceID(j);
        SDL_JoystickClose(j);
        for (int i = 0; i < SDL_NumJoysticks(); ++i)
            if (SDL_JoystickGetDeviceInstanceID(i) == id) {
                SDL_JoystickDetachVirtual(i);
                break;
            }
    }
    if (g_host.mutex != nullptr) SDL_DestroyMutex(g_host.mutex);
    g_host = PadHost{};
    g_keyboard_flag = -1;
    g_last_active = -1;
    g_promote = -1;
    g_slot0_press = 0;
    g_other_press = 0;
    g_slot0_pressed = false;
    g_slot0_instance = -1;
    g_rescan = false;
    g_keyboard_mode = -1;
    g_hooks = PadHostHooks{};
}
