#include "app/setup_window.h"

#include <SDL.h>

#include <atomic>
#include <cstdio>

#include "app/discovery.h"
#include "app/installer.h"
#include "platform/dialogs.h"

namespace {

constexpr char kSetupTitle[] = "Kestro Vandel Umbra - Setup";
constexpr int kButtonImage = 101;
constexpr int kButtonFolder = 102;
constexpr int kButtonClose = 0;
constexpr char kPathHint[] =
    "start the program with the disc image, default.xbe or the game's folder as its argument, or set VLK_GAME_DIR "
    "to the game's folder.";

std::atomic<int> g_last_progress{-2};

void to_forward_slashes(std::string* path) {
    for (char& c : *path)
        if (c == '\\') c = '/';
}

// A message box; the id of the button pressed, or -1 when none could be shown.
int show_box(Uint32 flags, const char* title, const std::string& text, const SDL_MessageBoxButtonData* buttons,
             int count) {
    SDL_MessageBoxData data{};
    data.flags = flags;
    data.title = title;
    data.message = text.c_str();
    data.numbuttons = count;
    data.buttons = buttons;
    int pressed = -1;
    if (SDL_ShowMessageBox(&data, &pressed) != 0) return -1;
    return pressed;
}

class DesktopSetupUi final : public SetupUi {
public:
    Choice ask(const std::string& text) override {
        if (!platform::picker_available()) {
            std::string message = text + "\n\nNo file picker (zenity or kdialog) is installed here: " + kPathHint;
            const SDL_MessageBoxButtonData close{SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT |
                                                     SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT,
                                                 kButtonClose, "Close"};
            // Also on stderr: without a display no box appears at all.
            std::fprintf(stderr, "%s\n", message.c_str());
            show_box(SDL_MESSAGEBOX_INFORMATION, kSetupTitle, message, &close, 1);
            return Choice::Close;
        }
        // Left to right: "Choose disc image..." (Return), "Choose folder...",
        // "Close" (Escape).
        const SDL_MessageBoxButtonData buttons[] = {
            {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, kButtonImage, "Choose disc image..."},
            {0, kButtonFolder, "Choose folder..."},
            {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, kButtonClose, "Close"},
        };
        int pressed = show_box(SDL_MESSAGEBOX_INFORMATION | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT, kSetupTitle, text,
                               buttons, 3);
        if (pressed < 0)
            std::fprintf(stderr, "%s\n\nNo dialog could be shown (%s): %s\n", text.c_str(), SDL_GetError(), kPathHint);
        if (pressed == kButtonImage) return Choice::Image;
        if (pressed == kButtonFolder) return Choice::Folder;
        return Choice::Close;
    }

    bool pick_image(std::string* path) override {
        return platform::pick_file("Kestro Vandel Umbra: choose your disc image",
                                   "Xbox disc image (.iso, .7z, .zip) or default.xbe",
                                   {"*.iso", "*.ISO", "*.xiso", "*.XISO", "*.7z", "*.7Z", "*.zip", "*.ZIP", "default.xbe"},
                                   path) == platform::PickResult::Chosen;
    }

    bool pick_folder(std::string* path) override {
        return platform::pick_folder("Choose the folder with the game's files (default.xbe)", path) ==
               platform::PickResult::Chosen;
    }

    void show_error(const std::string& text) override {
        if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, kLauncherTitle, text.c_str(), nullptr) != 0)
            std::fprintf(stderr, "%s\n", text.c_str());
    }

    void progress_begin() override {
        last_tenth_ = -2;
        window_.open(kLauncherTitle, "Installing the game from your disc image. This takes a minute or two.",
                     [] { install_cancel(); });
    }

    void progress_end() override { window_.close(); }

    void progress(int value) override {
        // The window when zenity shows one; a line on stderr per tenth in any
        // case (the log).
        window_.set(value, "Unpacking the archive. This takes a while.");
        if (value < 0) {
            if (last_tenth_ != -1) std::fprintf(stderr, "Installing: unpacking the archive ...\n");
            last_tenth_ = -1;
            return;
        }
        int tenth = value / 100;
        if (tenth != last_tenth_) {
            last_tenth_ = tenth;
            std::fprintf(stderr, "Installing: %d%%\n", tenth * 10);
        }
    }

private:
    int last_tenth_ = -2;
    platform::ProgressWindow window_;
};

}  // namespace

SetupUi& setup_ui_desktop() {
    static DesktopSetupUi ui;
    return ui;
}

std::string setup_dialog_text(const std::string& save_dir) {
    return "The game itself is not included. To play, choose your own copy of the Xbox game (the retail USA "
           "release):\n\n"
           "\xE2\x80\xA2  a disc image: .iso, including a full Redump dump, or the .7z / .zip it came in\n"
           "\xE2\x80\xA2  or a folder of extracted files, with default.xbe\n\n"
           "A disc image is installed once (about 6 GB) into\n" +
           save_dir + "/game\nand the game starts from there from then on.";
}

int setup_dialog_run(SetupUi& ui, const std::string& save_dir, std::string* source) {
    const std::string text = setup_dialog_text(save_dir);
    for (;;) {
        std::string path;
        bool chosen;
        switch (ui.ask(text)) {
        case SetupUi::Choice::Image:
            chosen = ui.pick_image(&path);
            break;
        case SetupUi::Choice::Folder:
            chosen = ui.pick_folder(&path);
            break;
        default:
            return -1;
        }
        if (chosen && !path.empty()) {
            to_forward_slashes(&path);
            *source = path;
            return 0;
        }
    }
}

void install_progress(uint64_t done, uint64_t total, void* ui) {
    int value = total > 0 ? int(done * 1000 / total) : -1;
    if (g_last_progress.exchange(value) == value) return;
    static_cast<SetupUi*>(ui)->progress(value);
}

void install_progress_reset() { g_last_progress.store(-2); }

int install_with_progress(SetupUi& ui, const std::string& source, const std::string& target, std::string* out) {
    install_progress_reset();
    ui.progress_begin();
    install_set_progress_hook(install_progress, &ui);
    int r = install_game(source, target, out);
    install_set_progress_hook(nullptr, nullptr);
    ui.progress_end();
    return r;
}
