#include "app/folders.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"

namespace {

// The executable's path: the packed image's when the program runs from one.
std::string executable_path() {
    const char* image = platform::env_get("APPIMAGE");
    if (image && *image) return image;
    return platform::executable_path();
}

char fold(char c) {
    if (c == '\\') return '/';
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
}

}  // namespace

int exe_folder(char* out, size_t size) {
    std::string path = executable_path();
    if (!out || path.empty() || path.size() >= size) return 0;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return 0;
    std::memcpy(out, path.data(), slash);
    out[slash] = '\0';
    return 1;
}

bool portable_mode_apply(const char* program_folder) {
    if (!program_folder || !*program_folder) return false;
    std::string marker = std::string(program_folder) + "/portable.txt";
    // Only the file's presence counts, not its content.
    std::FILE* f = std::fopen(marker.c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    std::string userdata = std::string(program_folder) + "/userdata";
    platform::make_directory(userdata.c_str(), nullptr);
    platform::env_set("VLK_PORTABLE", "1");
    platform::env_set_default("VLK_SAVE_DIR", userdata.c_str());
    platform::env_set_default("VLK_CONFIG_DIR", userdata.c_str());
    platform::env_set_default("NV2A_SHADER_CACHE", (userdata + "/shaders").c_str());
    return true;
}

int make_portable() {
    char folder[kFolderPathCapacity];
    if (!exe_folder(folder, sizeof folder)) return 0;
    static const char kText[] =
        "This file makes Kestro Vandel Umbra keep its game files, saves and settings in the \"userdata\" folder "
        "here. Delete it to use your profile's folders again.\n";
    std::string path = std::string(folder) + "/portable.txt";
    return platform::write_file_atomic(path.c_str(), kText, sizeof kText - 1, nullptr) ? 1 : 0;
}

void restart_for_portable(const char* chosen_source) {
    std::string self = executable_path();
    platform::SpawnResult r;
    if (!self.empty()) r = platform::spawn({self, chosen_source ? chosen_source : ""}, /*wait=*/false);
    if (!r.started) {
        std::fputs("Could not start again for portable mode; carrying on as before.\n", stderr);
        return;
    }
    std::fflush(nullptr);
    std::_Exit(0);
}

int portable_relative_path(const char* path, char* out) {
    if (!path || !out || !platform::env_exists("VLK_PORTABLE")) return 0;
    char folder[kFolderPathCapacity];
    if (!exe_folder(folder, sizeof folder) || !folder[0]) return 0;
    size_t n = std::strlen(folder);
    if (std::strlen(path) <= n) return 0;
    for (size_t i = 0; i < n; ++i)
        if (fold(path[i]) != fold(folder[i])) return 0;
    if (path[n] != '/' && path[n] != '\\') return 0;
    const char* rest = path + n + 1;
    if (std::strlen(rest) + 2 >= kFolderPathCapacity) return 0;
    std::snprintf(out, kFolderPathCapacity, "./%s", rest);
    return 1;
}

void save_folder_path(char* out, size_t size) {
    if (!out || size == 0) return;
    const char* save = platform::env_get("VLK_SAVE_DIR");
    if (save && *save) {
        std::snprintf(out, size, "%s", save);
        return;
    }
    std::string base = platform::local_app_data_folder();
    std::snprintf(out, size, "%s/KestroVandelUmbra", base.empty() ? "." : base.c_str());
}

void log_redirect(const char* folder, const char* file_name) {
    if (!folder || !file_name || !platform::standard_error_discarded()) return;
    platform::make_directory(folder, nullptr);
    std::string path = std::string(folder) + "/" + file_name;
    std::FILE* f = std::fopen(path.c_str(), "w");  // empties the log of the last run
    if (!f) return;
    std::fclose(f);
    std::fflush(stdout);
    std::fflush(stderr);
    std::freopen(path.c_str(), "a", stdout);
    std::freopen(path.c_str(), "a", stderr);
}
