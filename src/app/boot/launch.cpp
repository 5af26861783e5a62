#include "app/boot/launch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/boot/boot_services.h"
#include "kernel/hardware_exports.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"

namespace {

struct LauncherState {
    std::string game_folder;
    std::string save_folder;
    int width = 0;
    int height = 0;
    int mode = 0;
};
LauncherState g_state;

bool default_start_program(const std::vector<std::string>& argv) {
    return platform::spawn(argv, /*wait=*/false).started;
}

[[noreturn]] void default_end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

int default_window_mode(int* width, int* height) { return boot_services().nv2a_window_mode(width, height); }

const char* default_missing_gpu_features() { return boot_services().nv2a_vk_missing_features(); }

constexpr LaunchHooks kDefaultHooks = {platform::executable_path, default_start_program, default_end_process,
                                      default_window_mode, default_missing_gpu_features};
LaunchHooks g_hooks = kDefaultHooks;

struct TitleRow {
    const char* executable;
    const char* program;  // null: the running executable itself
};
// This game relaunches the running executable whatever its file is called; the
// companion titles are programs of their own beside it.
constexpr TitleRow kTitles[] = {
    {"default.xbe", nullptr},
    {"KestroTarn.xbe", "KestroTarn"},
    {"KestroOmnia.xbe", "KestroOmnia"},
};

const TitleRow* find_title(const char* name) {
    for (const TitleRow& row : kTitles)
        if (platform::names_equal_nocase(name, row.executable)) return &row;
    return nullptr;
}

// The part of the launch path after its last ';' or '\'.
const char* title_name(const char* path) {
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == ';' || *p == '\\') name = p + 1;
    return name;
}

void back_to_game(const char* notice, const void* page, uint32_t length);

}  // namespace

LaunchHooks& launch_hooks() { return g_hooks; }

void launch_reset_for_tests() {
    g_hooks = kDefaultHooks;
    g_state = LauncherState{};
}

void launcher_init(const char* game_folder, const char* save_folder, int width, int height, int display_mode) {
    g_state.game_folder = game_folder ? game_folder : "";
    g_state.save_folder = save_folder ? save_folder : "";
    g_state.width = width;
    g_state.height = height;
    g_state.mode = display_mode;
    kernel_set_launch_hook([](const char* path, void* page, uint32_t size) { launch_title(path, page, size); });
}

void launch_title(const char* path, const void* page, uint32_t length) {
    if (path == nullptr) path = "";
    if (page == nullptr) length = 0;
    const char* name = title_name(path);
    const TitleRow* title = find_title(name);
    const bool this_game = title != nullptr && title->program == nullptr;

    // 1. The program of the title.
    std::string program;
    const std::string exe = g_hooks.executable_path();
    if (title != nullptr && !exe.empty()) {
        if (this_game) {
            program = exe;
        } else {
            const size_t slash = exe.rfind('/');
            program = exe.substr(0, slash + 1) + title->program;
        }
    }
    // A companion that is not there leads back into the game like one the
    // table does not know (the player is never left without a program).
    if (program.empty() || (!this_game && !platform::program_on_path(program))) {
        std::fprintf(stderr, "[LAUNCH] no program for %s\n", path);
        if (this_game) return;
        back_to_game("The arcade Kestro Vandel is not installed", page, length);
        return;
    }

    // 2. A companion's renderer must find what it needs on this GPU.
    if (!this_game) {
        const char* test = platform::env_get("VLK_TEST_ARCADE_NO_GPU");
        const char* missing = test != nullptr && std::strcmp(test, "1") == 0
                                  ? "geometryShader (VLK_TEST_ARCADE_NO_GPU)"
                                  : g_hooks.missing_gpu_features();
        if (missing != nullptr && missing[0] != '\0') {
            std::fprintf(stderr, "[LAUNCH] the arcade's renderer needs what this GPU lacks: %s\n", missing);
            back_to_game("The arcade cannot run on this GPU", page, length);
            return;
        }
    }

    // 3. The page file.
    const std::string page_path = g_state.save_folder + "/launch-page.bin";
    uint32_t error = 0;
    if (!platform::write_file_atomic(page_path.c_str(), page, length, &error)) {
        std::fprintf(stderr, "[LAUNCH] cannot write %s\n", page_path.c_str());
        return;
    }

    // 4. The window to hand on: the live window's mode and size when there is one.
    int width = g_state.width, height = g_state.height, mode = g_state.mode;
    int live_width = 0, live_height = 0;
    const int live = g_hooks.window_mode(&live_width, &live_height);
    if (live >= 0) {
        mode = live;
        if (live == 0 && live_width > 0 && live_height > 0) {
            width = live_width;
            height = live_height;
        }
    }
    char window[64];
    std::snprintf(window, sizeof window, "%d %d %d", width, height, mode);

    // 5. Environment, then the program.
    platform::env_set("RECOMP_LAUNCH_PAGE", page_path.c_str());
    platform::env_set("VLK_GAME_DIR", g_state.game_folder.c_str());
    platform::env_set("VLK_SAVE_DIR", g_state.save_folder.c_str());
    platform::env_set("VLK_LAUNCH_WINDOW", window);
    std::fprintf(stderr, "[LAUNCH] %s: starting %s (window %s)\n", path, program.c_str(), window);
    std::fflush(stderr);
    if (g_hooks.start_program({program})) g_hooks.end_process(0);
    std::fprintf(stderr, "[LAUNCH] could not start %s\n", program.c_str());
}

void launch_back_to_game(const char* notice, const void* page, uint32_t length) {
    back_to_game(notice, page, length);
}

namespace {

void back_to_game(const char* notice, const void* page, uint32_t length) {
    uint8_t bytes[kLaunchPageSize] = {};
    const uint32_t kept = page != nullptr ? std::min(length, kLaunchPageSize) : 0;
    if (kept) std::memcpy(bytes, page, kept);
    // The path field becomes this game's; the header bytes after it are cleared.
    std::memset(bytes + kLaunchPagePath, 0, kLaunchPagePathEnd - kLaunchPagePath);
    std::memcpy(bytes + kLaunchPagePath, kLaunchPathThisGame, std::strlen(kLaunchPathThisGame) + 1);
    std::fprintf(stderr, "[LAUNCH] back to the game: %s\n", notice);
    platform::env_set("VLK_NOTICE", notice);
    launch_title(kLaunchPathThisGame, bytes, page != nullptr ? kept : kLaunchPageSize);
}

const LaunchWindow& launch_window() {
    static const LaunchWindow w = launch_window_parse(platform::env_get("VLK_LAUNCH_WINDOW"));
    return w;
}

}  // namespace

LaunchWindow launch_window_parse(const char* text) {
    LaunchWindow out;
    int width = 0, height = 0, mode = 0;
    if (text != nullptr && std::sscanf(text, "%d %d %d", &width, &height, &mode) == 3 && width > 0 && height > 0) {
        out.width = width;
        out.height = height;
        out.mode = mode;
    }
    return out;
}

int launch_window_width() { return launch_window().width; }
int launch_window_height() { return launch_window().height; }
int launch_window_mode() { return launch_window().mode; }
