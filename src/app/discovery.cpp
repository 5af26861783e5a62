#include "app/discovery.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "app/folders.h"
#include "app/installer.h"
#include "app/retail_check.h"
#include "app/setup_window.h"
#include "platform/env.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

std::mutex g_error_mutex;
char g_error_text[kLauncherErrorSize];

constexpr size_t kLocationLineMax = 4096;

std::string location_file(const std::string& save_dir) { return save_dir + "/" + kGameLocationFile; }

// A path from the command line or the environment, made absolute so that a
// remembered location does not depend on the folder the program started in.
std::string absolute_source(const std::string& source) {
    if (source.empty() || source[0] == '/' || source.rfind("/proc/self/fd/", 0) == 0) return source;
    std::error_code ec;
    fs::path p = fs::absolute(source, ec);
    return ec ? source : p.lexically_normal().string();
}

// The remembered game folder, or "" when there is none or it holds no
// default.xbe.
std::string remembered_game_folder(const std::string& save_dir) {
    const std::string file = location_file(save_dir);
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return {};
    char buf[kLocationLineMax + 1];
    size_t n = std::fread(buf, 1, kLocationLineMax, f);
    std::fclose(f);
    buf[n] = '\0';
    std::string line(buf, strnlen(buf, n));
    size_t cut = line.find_first_of("\r\n");
    if (cut != std::string::npos) line.resize(cut);
    if (line.empty()) return {};

    const bool relative = line.rfind("./", 0) == 0;
    std::string folder = line;
    if (relative) {
        char exe[kFolderPathCapacity];
        if (!exe_folder(exe, sizeof(exe))) return {};
        folder = std::string(exe) + "/" + line.substr(2);
    }
    if (!has_default_xbe(folder)) return {};
    if (!relative) {
        // In portable mode a location inside the program's folder is stored
        // relative to it, so the folder can move with the drive.
        char rel[kFolderPathCapacity];
        if (portable_relative_path(line.c_str(), rel)) {
            std::string text = std::string(rel) + "\n";
            platform::write_file_atomic(file.c_str(), text.data(), text.size(), nullptr);
        }
    }
    return folder;
}

// The final check of a folder that was found (not installed now).
int final_check(const std::string& folder, std::string* out, SetupUi& ui) {
    *out = folder;
    int check = xbe_check_retail(folder.c_str());
    if (check == 0) return 0;
    if (check < 0) {
        std::fprintf(stderr, "No default.xbe in %s\n", folder.c_str());
        return -1;
    }
    std::fprintf(stderr, "%s/default.xbe is not the retail USA Kestro Vandel Umbra this build was made from.\n",
                 folder.c_str());
    if (!xbe_check_table().filled)
        std::fprintf(stderr, "This build carries no digests of the retail file: set VLK_ANY_XBE=1 to run it anyway.\n");
    if (platform::env_exists("VLK_ANY_XBE")) return 0;
    ui.show_error("The installed game is not the retail USA Kestro Vandel Umbra (NTSC) this build was made from.");
    return -1;
}

}  // namespace

void launcher_error(const char* format, ...) {
    std::lock_guard<std::mutex> lock(g_error_mutex);
    va_list args;
    va_start(args, format);
    std::vsnprintf(g_error_text, sizeof(g_error_text), format, args);
    va_end(args);
    std::fprintf(stderr, "%s\n", g_error_text);
}

const char* launcher_error_text() { return g_error_text; }

void launcher_error_clear() {
    std::lock_guard<std::mutex> lock(g_error_mutex);
    g_error_text[0] = '\0';
}

int has_default_xbe(const std::string& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder + "/default.xbe", ec) ? 1 : 0;
}

int game_location_write(const std::string& save_dir, const std::string& default_dir, const std::string& game_dir) {
    if (game_dir == default_dir) return 0;
    char rel[kFolderPathCapacity];
    std::string line = portable_relative_path(game_dir.c_str(), rel) ? std::string(rel) : game_dir;
    line += "\n";
    make_folders(save_dir);
    return platform::write_file_atomic(location_file(save_dir).c_str(), line.data(), line.size(), nullptr) ? 0 : -1;
}

void game_location_remember(const std::string& save_dir, const std::string& game_dir) {
    game_location_write(save_dir, save_dir + "/game", game_dir);
}

int launcher_find_game(const char* argument, const std::string& save_dir, const std::string& exe_prefix,
                       std::string* out) {
    return launcher_find_game(argument, save_dir, exe_prefix, out, setup_ui_desktop());
}

int launcher_find_game(const char* argument, const std::string& save_dir, const std::string& exe_prefix,
                       std::string* out, SetupUi& ui) {
    const std::string default_game = save_dir + "/game";
    std::string source;
    bool remember = false;
    const char* env_dir = platform::env_get("VLK_GAME_DIR");
    if (argument && argument[0]) {
        source = absolute_source(argument);
        remember = true;
    } else if (env_dir && env_dir[0]) {
        source = absolute_source(env_dir);
    } else {
        if (has_default_xbe(default_game)) return final_check(default_game, out, ui);
        // Without a known executable folder there is no "game folder beside
        // it" (an empty prefix would mean the current folder).
        if (!exe_prefix.empty() && has_default_xbe(exe_prefix + "game")) return final_check(exe_prefix + "game", out, ui);
        std::string remembered = remembered_game_folder(save_dir);
        if (!remembered.empty()) return final_check(remembered, out, ui);
        if (setup_dialog_run(ui, save_dir, &source) != 0) return -1;
        remember = true;
    }

    if (install_with_progress(ui, source, default_game, out) != 0) {
        ui.show_error(std::string("The game could not be installed.\n\n") + launcher_error_text());
        return -1;
    }
    if (remember) game_location_write(save_dir, default_game, *out);
    return 0;
}
