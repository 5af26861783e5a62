#include "app/intro_skip.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "app/input_report.h"
#include "kernel/xbox_files.h"

namespace {

constexpr int64_t kIntroArchiveOffset = 0x151000;
constexpr uint8_t kStartBit = 0x10;
constexpr int kMaxPresses = 37;

std::atomic<bool> g_started{false};
std::atomic<bool> g_other_archive_read{false};
std::atomic<uint32_t> g_matching_reads{0};
IntroSkipHooks g_hooks;

void sleep_ms(uint32_t ms) {
    if (g_hooks.sleep_ms)
        g_hooks.sleep_ms(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void set_picture_hidden(int hidden) {
    if (g_hooks.set_picture_hidden) g_hooks.set_picture_hidden(hidden);
}

void start_detached(void (*routine)()) {
    if (g_hooks.start_thread)
        g_hooks.start_thread(routine);
    else
        std::thread(routine).detach();
}

// The part of the path after its last '/' or '\'.
const char* base_name(const char* path) {
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

bool is_intro_archive(const char* name) {
    return std::strcmp(name, "bgm.afs") == 0 || std::strcmp(name, "sse.afs") == 0 ||
           std::strcmp(name, "demo.afs") == 0;
}

}  // namespace

IntroSkipHooks& intro_skip_hooks() { return g_hooks; }

void intro_skip_on_read(const char* path, int64_t offset, uint32_t /*count*/) {
    if (!path) return;
    if (g_hooks.note_file_read) g_hooks.note_file_read(path);
    const char* name = base_name(path);
    if (!g_started.load()) {
        if (std::strcmp(name, "demo.afs") != 0 || offset != kIntroArchiveOffset) return;
        // Only the first matching read starts the presses.
        if (g_matching_reads.fetch_add(1) != 0) return;
        g_started.store(true);
        set_picture_hidden(1);
        start_detached(intro_skip_press_start);
        return;
    }
    if (!is_intro_archive(name)) g_other_archive_read.store(true);
}

void intro_skip_press_start() {
    sleep_ms(500);
    for (int press = 0; press < kMaxPresses && !g_other_archive_read.load(); ++press) {
        if (press > 0) {
            sleep_ms(400);
            if (g_other_archive_read.load()) break;
        }
        pad_synthetic_buttons.fetch_or(kStartBit);
        sleep_ms(150);
        pad_synthetic_buttons.fetch_and(static_cast<uint8_t>(~kStartBit));
    }
    sleep_ms(300);
    set_picture_hidden(0);
}

void intro_skip_give_up() {
    sleep_ms(15000);
    if (!g_started.load()) set_picture_hidden(0);
}

void intro_skip_start_give_up() { start_detached(intro_skip_give_up); }

void intro_skip_install_read_hook() { kernel_set_file_read_hook(intro_skip_on_read); }

bool intro_skip_started() { return g_started.load(); }
bool intro_skip_other_archive_read() { return g_other_archive_read.load(); }

void intro_skip_reset() {
    g_started = false;
    g_other_archive_read = false;
    g_matching_reads = 0;
    g_hooks = IntroSkipHooks{};
}
