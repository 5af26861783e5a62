// Finding the game folder at start-up: from the command line, VLK_GAME_DIR,
// the usual install places or the remembered location ("game-location.txt" in
// the save folder), else through the first-run set-up dialog. A disc image or
// archive is installed (app/installer.h); the chosen location is remembered.
#pragma once

#include <string>

class SetupUi;

inline constexpr char kLauncherTitle[] = "Kestro Vandel Umbra";
inline constexpr char kGameLocationFile[] = "game-location.txt";
inline constexpr size_t kLauncherErrorSize = 1024;

// The launcher's and the installer's last message: launcher_error formats it
// (printf-style, at most kLauncherErrorSize - 1 bytes) and also writes it to
// stderr with a newline.
void launcher_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* launcher_error_text();
void launcher_error_clear();

// 1 when "<folder>/default.xbe" exists and is a regular file.
int has_default_xbe(const std::string& folder);

// Finds the game folder: 0 with it in *out, -1 when no usable folder was
// obtained (the player has been told, or stderr says why). argument is the
// first command-line argument (null or "" for none); exe_prefix is the
// executable's folder with a trailing "/" ("" when unknown). The overload
// without a UI uses the desktop's (setup_ui_desktop, app/setup_window.h).
int launcher_find_game(const char* argument, const std::string& save_dir, const std::string& exe_prefix,
                       std::string* out);
int launcher_find_game(const char* argument, const std::string& save_dir, const std::string& exe_prefix,
                       std::string* out, SetupUi& ui);

// Remembers game_dir in the save folder's game-location.txt, with
// "<save_dir>/game" as the default (which is never written).
void game_location_remember(const std::string& save_dir, const std::string& game_dir);
// Writes nothing and returns 0 when game_dir equals default_dir; else writes
// the one line (the executable-relative "./" form in portable mode), replacing
// the file atomically, and returns 0 on success, -1 when it cannot be written.
int game_location_write(const std::string& save_dir, const std::string& default_dir, const std::string& game_dir);
