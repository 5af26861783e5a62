// Launch page and relaunch: a title that ends itself through the kernel's
// firmware return names the executable to start next and hands over a
// 4096-byte launch data page. launch_title does what the console's dashboard
// would: it writes the page to "launch-page.bin" in the save folder, puts the
// folders and the current window into the environment, starts the program of
// that title and ends this process. A companion title that is missing or
// cannot run on this machine leads back into this game, with a notice.
//
// Title table: "default.xbe" is this game (the running executable itself);
// "KestroTarn.xbe" and "KestroOmnia.xbe" are the programs "KestroTarn" and
// "KestroOmnia" beside it. Names are compared without regard to case.
//
// Environment handed on: RECOMP_LAUNCH_PAGE (the page file), VLK_GAME_DIR,
// VLK_SAVE_DIR, VLK_LAUNCH_WINDOW ("width height mode", mode 0 windowed,
// 1 full screen, 2 borderless) and, with a notice, VLK_NOTICE.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t kLaunchPageSize = 4096;
// Offsets in the launch data page.
inline constexpr uint32_t kLaunchPagePath = 8;        // NUL-terminated launch path
inline constexpr uint32_t kLaunchPagePathEnd = 528;   // end of the path field
inline constexpr uint32_t kLaunchPageData = 1024;     // the started title's launch data
inline constexpr const char* kLaunchPathThisGame = "\\Device\\CdRom0;default.xbe";

// Stores the folders and the window to hand on and installs launch_title as the
// kernel's firmware-return hook. Called once by start-up.
void launcher_init(const char* game_folder, const char* save_folder, int width, int height, int display_mode);

// Starts the program for the title the path names and ends this process; returns
// (after a "[LAUNCH]" line) when the page file cannot be written or the program
// cannot be started. page may be null (length 0).
void launch_title(const char* path, const void* page, uint32_t length);

// Starts this game again with a notice for the player, carrying the page's
// launch data over (its path becomes this game's).
void launch_back_to_game(const char* notice, const void* page, uint32_t length);

// The window a started program inherits (VLK_LAUNCH_WINDOW, parsed once):
// 1280, 960 and 0 when the variable is missing, has fewer than three numbers,
// or a size that is not above 0.
int launch_window_width();
int launch_window_height();
int launch_window_mode();
struct LaunchWindow {
    int width = 1280;
    int height = 960;
    int mode = 0;
};
// The rule above for one value of the variable (null: unset).
LaunchWindow launch_window_parse(const char* text);

// What launch_title reaches outside itself; tests replace these.
struct LaunchHooks {
    // The running executable's path ("" when unknown): this game's program,
    // and the folder of the companion programs.
    std::string (*executable_path)();
    // Starts the program (argument vector, no shell); true when it started.
    bool (*start_program)(const std::vector<std::string>& argv);
    // Ends the process after a successful start.
    void (*end_process)(int code);
    // The presentation's window: -1 without a window, 1 full screen,
    // 2 borderless, else 0 with the current size written.
    int (*window_mode)(int* width, int* height);
    // Names of the device features the companion's renderer needs and this
    // GPU lacks, or null / "" when nothing is known to be missing.
    const char* (*missing_gpu_features)();
};
LaunchHooks& launch_hooks();
// Back to the default hooks and an empty launcher state (tests).
void launch_reset_for_tests();
