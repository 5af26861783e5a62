// What start-up decides once and the rest of the run reads: the folders, the
// renderer's shape and the command line's switches. Written by start-up before
// the guest main thread exists, read-only afterwards (gpu_started is written
// by the guest main thread before the game runs).
#pragma once

#include <cstddef>

inline constexpr size_t kStartupPathCapacity = 4096;

struct StartupState {
    char game_dir[kStartupPathCapacity] = {};  // holds default.xbe
    char save_dir[kStartupPathCapacity] = {};
    bool has_window = false;     // VLK_RENDERER is not "none"
    bool null_renderer = false;  // VLK_RENDERER is "null"
    bool open_settings = false;  // "--settings" was given
    bool widescreen = false;     // the aspect setting is not 4:3
    bool gpu_started = false;
};

StartupState& startup_state();
