#include "app/input_report.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "app/controls.h"
#include "app/sdl_pads.h"
#include "platform/env.h"
#include "platform/time.h"

std::atomic<uint8_t> pad_synthetic_buttons{0};
std::atomic<uint8_t> pad_synthetic_analog{0};
std::atomic<uint8_t> pad_input_withheld{0};

namespace {

uint64_t tick_ms() { return platform::tick_count_ms(); }

constexpr InputReportHooks kDefaultHooks = {pad_read, controls_f1_menu, tick_ms};
InputReportHooks g_hooks = kDefaultHooks;

constexpr uint32_t kDefaultStepMs = 150;
constexpr uint32_t kLiveGapMs = 200;
constexpr uint32_t kLivePollMs = 50;
constexpr size_t kLiveLineMax = 511;
constexpr size_t kScriptFileMax = 16383;

// Everything below is guarded by g_mutex: reports are asked for by the USB
// service thread and by runtime callers.
std::mutex g_mutex;
bool g_configured = false;
uint64_t g_first_ms = 0;
// Periodic press.
bool g_press_on = false;
uint8_t g_press_mask = 0;
uint32_t g_press_period = 2000, g_press_hold = 250;
uint64_t g_press_start = 0;
// Diagnostics.
bool g_diag = false;
uint64_t g_diag_last = 0;
bool g_diag_printed = false;
// Script.
ScriptStep g_steps[kPadScriptMaxSteps];
int g_step_count = 0;
bool g_script_loaded = false;
// Live input.
std::string g_live_path;
bool g_live_checked = false;
long g_live_offset = 0;
std::string g_live_line;
uint64_t g_live_last_poll = 0;
bool g_live_polled = false;
uint64_t g_live_free[4] = {};

void configure(uint64_t now) {
    g_configured = true;
    g_first_ms = now;
    g_diag = platform::env_exists("RECOMP_INPUT_DIAG");
    const char* press = platform::env_get("RECOMP_PAD_PRESS");
    if (!press || !*press) return;
    unsigned long values[3] = {0, 2000, 250};
    const char* p = press;
    for (int i = 0; i < 3; ++i) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 0);
        if (end == p) break;
        values[i] = v;
        p = end;
        if (*p != ',') break;
        ++p;
    }
    g_press_mask = static_cast<uint8_t>(values[0] & 0xFF);
    g_press_period = static_cast<uint32_t>(values[1] ? values[1] : 2000);
    g_press_hold = static_cast<uint32_t>(values[2]);
    if (g_press_hold == 0 || g_press_hold >= g_press_period) g_press_hold = g_press_period / 4;
    if (g_press_mask) {
        g_press_on = true;
        g_press_start = now;
        std::fprintf(stderr, "  PAD: synthesising button mask 0x%02X for %u ms every %u ms\n", g_press_mask,
                     g_press_hold, g_press_period);
    }
}

bool name_is(const char* name, size_t n, const char* want) {
    if (std::strlen(want) != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != want[i]) return false;
    return true;
}

// Adds one button name to a step; false when it is not a name.
bool add_name(const char* name, size_t n, ScriptStep& step) {
    static const char* const kSticks[8] = {"lleft", "lright", "lup", "ldown", "rleft", "rright", "rup", "rdown"};
    static const char* const kDigital[8] = {"up", "down", "left", "right", "start", "back", "lthumb", "rthumb"};
    static const char* const kAnalog[8] = {"a", "b", "x", "y", "black", "white", "lt", "rt"};
    for (int i = 0; i < 8; ++i) {
        if (name_is(name, n, kSticks[i])) { step.sticks |= uint8_t(1u << i); return true; }
        if (name_is(name, n, kDigital[i])) { step.digital |= uint8_t(1u << i); return true; }
        if (name_is(name, n, kAnalog[i])) { step.analog |= uint8_t(1u << i); return true; }
    }
    return false;
}

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ','; }
bool ends_name(char c) { return c == '+' || c == ':' || c == ',' || c == '\r' || c == '\n' || c == ' ' || c == 0; }

// Parses the steps of text; called with g_mutex held.
void parse_locked(const char* text) {
    const char* p = text;
    while (*p && g_step_count < kPadScriptMaxSteps) {
        while (*p && is_separator(*p)) ++p;
        if (!*p) break;
        char* end = nullptr;
        const unsigned long start = std::strtoul(p, &end, 0);
        if (end == p || *end != ':') {
            std::fprintf(stderr, "  PAD: script entry without <ms>: at \"%.20s\"\n", p);
            return;
        }
        p = end + 1;
        ScriptStep step{static_cast<uint32_t>(start), kDefaultStepMs, 0, 0, 0, 0, false};
        if ((p[0] == 'P' || p[0] == 'p') && p[1] >= '1' && p[1] <= '4' && p[2] == '-') {
            step.pad = static_cast<uint8_t>(p[1] - '1');
            p += 3;
        }
        for (;;) {
            const char* name = p;
            while (!ends_name(*p) && *p != '\t') ++p;
            if (p > name && !add_name(name, size_t(p - name), step))
                std::fprintf(stderr, "  PAD: unknown button \"%.*s\"\n", int(p - name), name);
            if (*p != '+') break;
            ++p;
        }
        if (*p == ':') {
            const unsigned long d = std::strtoul(p + 1, &end, 0);
            if (end != p + 1) step.duration_ms = static_cast<uint32_t>(d);
            p = end;
        }
        g_steps[g_step_count++] = step;
    }
}

void load_script_locked() {
    g_script_loaded = true;
    const char* script = platform::env_get("RECOMP_PAD_SCRIPT");
    if (!script || !*script) return;
    if (script[0] != '@') {
        parse_locked(script);
        return;
    }
    FILE* f = std::fopen(script + 1, "rb");
    if (!f) {
        std::fprintf(stderr, "  PAD: cannot open script %s\n", script + 1);
        return;
    }
    std::string text(kScriptFileMax, '\0');
    text.resize(std::fread(text.data(), 1, kScriptFileMax, f));
    std::fclose(f);
    parse_locked(text.c_str());
}

// One line of the live file: a step starting when its pad is free.
void live_line_locked(const std::string& line, uint64_t t) {
    int pad = 0;
    if (line.size() >= 3 && (line[0] == 'P' || line[0] == 'p') && line[1] >= '1' && line[1] <= '4' && line[2] == '-')
        pad = line[1] - '1';
    const uint64_t start = std::max(t, g_live_free[pad]);
    if (g_step_count > kPadScriptMaxSteps - 2) {
        int kept = 0;
        for (int i = 0; i < g_step_count; ++i)
            if (uint64_t(g_steps[i].start_ms) + g_steps[i].duration_ms > t) g_steps[kept++] = g_steps[i];
        g_step_count = kept;
    }
    const int before = g_step_count;
    parse_locked((std::to_string(start) + ":" + line).c_str());
    if (g_step_count > before) g_live_free[pad] = start + g_steps[g_step_count - 1].duration_ms + kLiveGapMs;
    std::fprintf(stderr, "  PAD: live \"%s\" at t=%lu ms\n", line.c_str(), static_cast<unsigned long>(start));
}

void poll_live_locked(uint64_t t) {
    if (!g_live_checked) {
        g_live_checked = true;
        const char* live = platform::env_get("RECOMP_PAD_LIVE");
        if (live && *live) {
            g_live_path = live;
            std::fprintf(stderr, "  PAD: live input from %s\n", live);
        }
    }
    if (g_live_path.empty()) return;
    if (g_live_polled && t - g_live_last_poll < kLivePollMs) return;
    g_live_polled = true;
    g_live_last_poll = t;
    FILE* f = std::fopen(g_live_path.c_str(), "rb");
    if (!f) return;
    if (std::fseek(f, g_live_offset, SEEK_SET) == 0) {
        int c;
        while ((c = std::fgetc(f)) != EOF) {
            ++g_live_offset;
            if (c == '\r' || c == '\n') {
                if (!g_live_line.empty()) live_line_locked(g_live_line, t);
                g_live_line.clear();
            } else if (g_live_line.size() < kLiveLineMax) {
                g_live_line.push_back(static_cast<char>(c));
            }
        }
    }
    std::fclose(f);
}

void put16(uint8_t* at, int16_t v) {
    const auto u = static_cast<uint16_t>(v);
    at[0] = static_cast<uint8_t>(u);
    at[1] = static_cast<uint8_t>(u >> 8);
}

void apply_locked(int pad, uint8_t* report, uint64_t now) {
    if (!g_script_loaded) load_script_locked();
    const uint64_t t = now - g_first_ms;
    poll_live_locked(t);
    for (int i = 0; i < g_step_count; ++i) {
        ScriptStep& s = g_steps[i];
        if (s.pad != pad || t < s.start_ms || t >= uint64_t(s.start_ms) + s.duration_ms) continue;
        if (!s.announced) {
            s.announced = true;
            std::fprintf(stderr, "  PAD: t=%lu ms step %d (digital 0x%02X analog 0x%02X)\n",
                         static_cast<unsigned long>(t), i, s.digital, s.analog);
        }
        report[2] |= s.digital;
        for (int b = 0; b < 8; ++b)
            if (s.analog & (1u << b)) report[4 + b] = 255;
        // Each axis: the first named direction (left, up) wins.
        for (int stick = 0; stick < 2; ++stick) {
            const uint8_t bits = static_cast<uint8_t>(s.sticks >> (4 * stick));
            uint8_t* x = report + 12 + 4 * stick;
            if (bits & 0x01) put16(x, -32767);
            else if (bits & 0x02) put16(x, 32767);
            if (bits & 0x04) put16(x + 2, 32767);
            else if (bits & 0x08) put16(x + 2, -32767);
        }
    }
}

}  // namespace

InputReportHooks& input_report_hooks() { return g_hooks; }
void input_report_reset_hooks() { g_hooks = kDefaultHooks; }

size_t xbox_pad_input_report(int pad, uint8_t* out, size_t capacity) {
    if (!out || capacity < kXboxPadReportBytes) return 0;
    uint8_t report[kXboxPadReportBytes] = {};
    report[1] = static_cast<uint8_t>(kXboxPadReportBytes);
    const uint64_t now = g_hooks.now_ms();
    std::unique_lock lock(g_mutex);
    if (!g_configured) configure(now);
    if (g_diag && (!g_diag_printed || now - g_diag_last > 1000)) {
        g_diag_printed = true;
        g_diag_last = now;
        PadState s;
        const uint32_t r = g_hooks.pad_read(0, &s);
        std::fprintf(stderr, "  [INPUT] kbd_env=%d window_has_RETURN=%d InputGetState=%lu buttons=0x%04X\n",
                     platform::env_exists("RECOMP_KEYBOARD") ? 1 : 0, 0, static_cast<unsigned long>(r),
                     r == 0 ? s.buttons : 0);
    }
    uint8_t synthetic = 0;
    if (pad == 0) {
        if (g_press_on && (now - g_press_start) % g_press_period < g_press_hold) synthetic |= g_press_mask;
        synthetic |= pad_synthetic_buttons.load(std::memory_order_relaxed);
    }
    lock.unlock();

    PadState s;
    const uint32_t r = pad >= 0 && pad < 4 ? g_hooks.pad_read(uint32_t(pad), &s) : kPadNotConnected;
    const bool withheld = pad_input_withheld.load(std::memory_order_relaxed) != 0;
    if (r != 0 || withheld) {
        report[2] = synthetic;
    } else {
        uint16_t buttons = s.buttons;
        // The game's Start + Back reset must not fire while the F1 menu is up.
        if (g_hooks.f1_menu() && (buttons & kPadBack)) buttons &= static_cast<uint16_t>(~kPadStart);
        report[2] = static_cast<uint8_t>(synthetic | (buttons & 0xFF));
        report[3] = static_cast<uint8_t>(buttons >> 8);
        std::memcpy(report + 4, s.analog, sizeof s.analog);
        for (int i = 0; i < 4; ++i) put16(report + 12 + 2 * i, s.sticks[i]);
    }
    if (pad == 0 && !withheld) {
        const uint8_t analog = pad_synthetic_analog.load(std::memory_order_relaxed);
        for (int b = 0; b < 8; ++b)
            if (analog & (1u << b)) report[4 + b] = 255;
    }
    lock.lock();
    apply_locked(pad, report, now);
    lock.unlock();
    std::memcpy(out, report, kXboxPadReportBytes);
    return kXboxPadReportBytes;
}

void pad_script_apply(int pad, uint8_t* report) {
    const uint64_t now = g_hooks.now_ms();
    std::lock_guard lock(g_mutex);
    if (!g_configured) configure(now);
    apply_locked(pad, report, now);
}

void pad_script_parse(const char* text) {
    if (!text) return;
    std::lock_guard lock(g_mutex);
    parse_locked(text);
}

int pad_script_step_count() {
    std::lock_guard lock(g_mutex);
    return g_step_count;
}

ScriptStep pad_script_step(int index) {
    std::lock_guard lock(g_mutex);
    return index >= 0 && index < g_step_count ? g_steps[index] : ScriptStep{};
}

void input_report_reset_for_tests() {
    std::lock_guard lock(g_mutex);
    g_configured = false;
    g_first_ms = 0;
    g_press_on = false;
    g_press_mask = 0;
    g_press_period = 2000;
    g_press_hold = 250;
    g_diag = false;
    g_diag_printed = false;
    g_step_count = 0;
    g_script_loaded = false;
    g_live_path.clear();
    g_live_checked = false;
    g_live_offset = 0;
    g_live_line.clear();
    g_live_polled = false;
    for (uint64_t& f : g_live_free) f = 0;
    pad_synthetic_buttons = 0;
    pad_synthetic_analog = 0;
    pad_input_withheld = 0;
}
