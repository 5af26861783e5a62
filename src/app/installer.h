// The installer: turns what the player chose (a game folder, a default.xbe, a
// disc image or an archive holding one) into a game folder with an accepted
// default.xbe. A disc image is extracted into a staging folder beside the
// target ("<target>.partial"), checked against the retail build, marked as an
// install and only then moved into place, so a failed or cancelled install
// never leaves a half-filled game folder.
//
// Failures return -1 with one message in the launcher's error text
// (launcher_error, app/discovery.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The marker file of an installed game folder.
inline constexpr char kInstallMarkerName[] = ".vlk-install";
inline constexpr char kInstallMarkerText[] =
    "Kestro Vandel Umbra's game files, installed from the player's disc. A new install replaces this folder.\n";

// Installs source into target: 0 with the game folder in *out (target, or the
// source's own folder when it is used in place), -1 with the reason in the
// launcher's error text (cleared first).
int install_game(const std::string& source, const std::string& target, std::string* out);

// 1: source is (or names) a folder that already holds default.xbe; 0: a disc
// image was extracted into destination; -1: failure (reason given).
int unpack_source(const std::string& source, const std::string& destination);

// 1 when folder may be filled or replaced by an install: missing, empty, an
// earlier install (marker), or a folder named "game" holding default.xbe.
int install_target_usable(const std::string& folder);

// Deletes a file or a folder with everything in it. A symbolic link is
// removed itself, never followed. Errors are ignored.
void remove_tree(const std::string& path);

// Creates the folder with every missing parent: 0, or -1 with the failure
// recorded for report_folder_error.
int make_folders(const std::string& path);
// Raises the message for the last failed make_folders of path.
void report_folder_error(const std::string& path);
// The same message as text (the unpack and extraction steps use it).
std::string folder_error_text(const std::string& path);

// 1 with "<folder>/<name>" in *out for the first entry of folder (not its
// subfolders) ending in ".iso" or ".xiso" (any case); else 0.
int find_iso_in_folder(const std::string& folder, std::string* out);

// Runs an external program (argv[0] searched on PATH; the arguments are passed
// as given, never through a shell) and returns its exit code; -1 when it
// cannot run, was killed, or an install cancel is pending.
int run_tool(const std::vector<std::string>& argv);

// Asks the running install to stop: sets the cancel flag and ends a running
// archiver. Safe from any thread.
void install_cancel();
bool install_cancel_requested();
void install_clear_cancel();

// Progress of the running install: (bytes done, bytes total, context); a total
// of 0 means "unknown" (an archiver is running). Set by the set-up code around
// an install; null clears it.
using InstallProgressFn = void (*)(uint64_t done, uint64_t total, void* context);
void install_set_progress_hook(InstallProgressFn fn, void* context);
// Reports through the hook when one is set.
void install_report_progress(uint64_t done, uint64_t total);
