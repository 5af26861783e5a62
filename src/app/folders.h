// The program's folders and portable mode.
//
// Normally the game copy, saves, settings and caches live in the player's
// folders. A file "portable.txt" beside the executable switches portable mode
// on: everything then lives in the "userdata" folder beside the executable,
// so the whole installation can be carried on a removable drive.
#pragma once

#include <cstddef>

// Size of the path buffers of this module (with the terminator).
inline constexpr size_t kFolderPathCapacity = 4096;

// The executable's folder (no trailing "/") into out: the folder of the
// APPIMAGE path when that variable is set and not empty (the program runs from
// a packed image), else of the running executable. Returns 1; 0 when the path
// is unknown, needs size bytes or more, or holds no "/".
int exe_folder(char* out, size_t size);

// Start-up's portable-mode switch: when program_folder is not empty and holds
// a readable "portable.txt", makes "<program_folder>/userdata", sets
// VLK_PORTABLE to "1" (always), VLK_SAVE_DIR and VLK_CONFIG_DIR to that folder
// and NV2A_SHADER_CACHE to its "shaders" folder, each unless already set.
// Returns whether portable mode is on.
bool portable_mode_apply(const char* program_folder);

// Writes "portable.txt" into the executable's folder. 1 on success; 0 when
// the folder is unknown or the file cannot be created there.
int make_portable();

// Starts the program's own executable again with the chosen source as its one
// argument and ends this process with exit code 0. When it cannot start, says
// so on standard error and returns.
void restart_for_portable(const char* chosen_source);

// In portable mode only (VLK_PORTABLE set): when path lies inside the
// executable's folder (compared without regard to ASCII case, "\" taken as
// "/"), writes "./<rest of the path>" into out (kFolderPathCapacity bytes)
// and returns 1; else 0 and out is untouched.
int portable_relative_path(const char* path, char* out);

// The save folder into out: VLK_SAVE_DIR when set and not empty, else the
// local application-data folder's "KestroVandelUmbra" folder (LOCALAPPDATA,
// else XDG_DATA_HOME, else ~/.local/share; "." when none is known). The text
// is cut to fit size.
void save_folder_path(char* out, size_t size);

// Sends standard output and standard error to "<folder>/<file_name>" (made
// empty, then appended to) when standard error leads nowhere (closed or the
// null device); a console, pipe or file keeps them. The folder is made first
// (one level). Nothing changes when the file cannot be created.
void log_redirect(const char* folder, const char* file_name);
