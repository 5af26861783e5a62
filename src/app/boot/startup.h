// Process start-up, from the C entry point to the end of the run: the folders
// the run uses, the environment defaults through which every subsystem is
// steered, the log destination, the renderer and audio path, the game folder,
// the settings, the window, the controllers, the guest main thread and then
// the host event loop. Each step is a function of its own, called in this
// order by startup_run; nothing is torn down in order (the run ends with
// _Exit, or through the guest).
//
// Environment defaults are written into the process environment so that the
// subsystems that read a variable later (once, cached) see one value; a
// variable already set by the real environment or by env.txt always wins
// unless a step says otherwise.
#pragma once

#include <string>

#include "app/settings.h"

// The whole start-up. Returns main's exit code when start-up ends early: 1
// when no game was found or the window cannot be opened, 0 when the settings
// screen was closed without starting. Otherwise it does not return.
// install_program_table installs the program's guest function table (the
// program links it; start-up sits below it).
int startup_run(int argc, char** argv, void (*install_program_table)());

// --- The steps, in order ---

// Portable mode and env.txt (the save folder's, then the program folder's).
void startup_folders_and_env();
// Standard output and standard error to log.txt in the save folder when
// standard error leads nowhere; the env.txt line.
void startup_log_output();
// The memory tracer (VLK_MEM_TRACE) and the hang sampler (VLK_HANG_DUMP).
void startup_diagnostic_threads();
// Removes every "--settings" (sets open_settings); returns the game path (the
// first remaining argument) or null. argc and argv are updated.
const char* startup_parse_command_line(int* argc, char** argv);
// VLK_RENDERER and the variables it implies; sets has_window and null_renderer.
void startup_renderer();
// The audio path's variables, and RECOMP_USB.
void startup_audio_and_usb();
// Finds and checks the game folder (game_dir); fixes save_dir. 0, or 1 when
// there is no usable game (the launcher has said why).
int startup_find_game(const char* game_path);
// The banner and the game folder handed to the subsystems that keep it.
void startup_announce();
// Crash reports: the crash handler at the end of the trap chain.
void startup_crash_handler();
// settings.ini, then the settings screen with "--settings". False when the
// screen was closed without starting the game.
bool startup_settings(SettingsRecord* record);
// The GPU model's variables derived from the settings and the folders.
void startup_gpu_variables(const SettingsRecord& record);
// Installs the settings into the store and hands the rest of the record to
// the renderer options, the unlocks, the frame counter and the intro skip.
void startup_install_settings(const SettingsRecord& record);
// The text language (1 English, 2 Japanese) for the setting (0 the system's,
// 1 English, 2 Japanese) and the language of the first preferred locale
// (null when none is known): Japanese only for exactly "ja".
int startup_choose_language(int setting, const char* first_locale_language);
// The emulated console's language and video flags, and the aspect.
void startup_language_and_aspect(const SettingsRecord& record);
// The window (with a presentation renderer): 0, or 1 when it cannot be opened.
int startup_window(const SettingsRecord& record);
// The launcher's state, the controls and the controllers.
void startup_launcher_and_controls(const SettingsRecord& record);
// The guest's services and the program's table, then the guest main thread.
void startup_start_guest(void (*install_program_table)());
// The first thread's last work: the host loop with a window, else sleeping.
[[noreturn]] void startup_host_loop();

// Remembers the game folder in the save folder's game-location.txt (for the
// runtime menu): only when both folders are known and VLK_GAME_DIR did not
// choose the game for this run.
void remember_game_folder();

// The save folder rule: VLK_SAVE_DIR when set and not empty, else the local
// application-data folder's "KestroVandelUmbra" folder.
std::string startup_save_folder();
