// The first-run set-up window and the install progress. The dialogs sit behind
// SetupUi so the discovery runs headless in tests with a fake; the desktop one
// shows an SDL message box and runs zenity or kdialog as the file and folder
// pickers (platform/dialogs.h).
#pragma once

#include <cstdint>
#include <string>

class SetupUi {
public:
    enum class Choice { Image, Folder, Close };
    virtual ~SetupUi() = default;
    // The set-up message; returns the player's choice. When no picker can run,
    // the UI says how to pass the game's path instead and returns Close.
    virtual Choice ask(const std::string& text) = 0;
    // Pickers: true with the chosen path, false when cancelled.
    virtual bool pick_image(std::string* path) = 0;
    virtual bool pick_folder(std::string* path) = 0;
    // An error message box with the launcher's title.
    virtual void show_error(const std::string& text) = 0;
    // An install runs between these two calls; the UI may show a progress
    // window whose Cancel calls install_cancel (app/installer.h).
    virtual void progress_begin() {}
    virtual void progress_end() {}
    // Install progress in tenths of a percent (0..1000), or -1 while the size
    // is unknown. Called only when the value changes.
    virtual void progress(int value) = 0;
};

// The desktop's dialogs (one per process).
SetupUi& setup_ui_desktop();

// The set-up message, naming the folder a disc image is installed into.
std::string setup_dialog_text(const std::string& save_dir);

// Shows the set-up dialog until the player chooses a source (0, *source set,
// "\" turned into "/") or gives up (-1).
int setup_dialog_run(SetupUi& ui, const std::string& save_dir, std::string* source);

// install_game with progress shown through ui: 0 with the game folder in *out,
// or -1 with the reason in the launcher's error text.
int install_with_progress(SetupUi& ui, const std::string& source, const std::string& target, std::string* out);

// The progress hook the installer calls during install_with_progress: the
// value is done * 1000 / total, or -1 for a total of 0; it reaches the UI only
// when it differs from the last value reported (process-wide, starting at -2).
void install_progress(uint64_t done, uint64_t total, void* ui);
// Forgets the last value reported (tests).
void install_progress_reset();
