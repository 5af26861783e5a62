#include "app/installer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "app/discovery.h"
#include "app/retail_check.h"
#include "app/xdvdfs.h"
#include "platform/env.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

constexpr char kProcFdPrefix[] = "/proc/self/fd/";

std::atomic<bool> g_cancel{false};

// The archiver that runs now, so a cancel from another thread can end it.
std::mutex g_tool_mutex;
platform::ChildProcess* g_tool = nullptr;

std::atomic<InstallProgressFn> g_progress_fn{nullptr};
std::atomic<void*> g_progress_context{nullptr};

// The last failed make_folders: its error number and where it failed.
std::mutex g_folder_error_mutex;
int g_folder_errno = 0;
std::string g_folder_error_path;

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// The extension of the path's last component, lower case, without the dot;
// has_dot tells whether there is one at all.
std::string extension_of(const std::string& path, bool* has_dot = nullptr) {
    size_t slash = path.rfind('/');
    size_t name = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    bool found = dot != std::string::npos && dot >= name;
    if (has_dot) *has_dot = found;
    return found ? lower(path.substr(dot + 1)) : std::string();
}

std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool is_real_directory(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

bool is_directory(const std::string& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// An archiver takes a relative path that starts with "-" for an option: such
// a path is given as "./-name".
std::string as_operand(const std::string& path) {
    return starts_with(path, "-") ? "./" + path : path;
}

bool any_xbe() { return platform::env_exists("VLK_ANY_XBE"); }

int unpack_archive(const std::string& source, const std::string& destination) {
    const std::string unpack = destination + ".unpack";
    remove_tree(unpack);
    install_report_progress(0, 0);
    if (make_folders(unpack) != 0) {
        report_folder_error(unpack);
        return -1;
    }
    std::fprintf(stderr, "Unpacking %s (this needs about 8 GB free for a while) ...\n", source.c_str());
    const std::string operand = as_operand(source);
    const std::vector<std::vector<std::string>> tools = {
        {"bsdtar", "-xf", operand, "-C", unpack},
        {"7z", "x", "-y", "-o" + unpack, operand},
        {"7za", "x", "-y", "-o" + unpack, operand},
    };
    bool unpacked = false;
    for (const auto& argv : tools) {
        if (run_tool(argv) == 0) {
            unpacked = true;
            break;
        }
        // A cancel ends the running archiver; the others are not tried.
        if (install_cancel_requested()) break;
    }
    if (!unpacked) {
        if (install_cancel_requested())
            launcher_error("Cancelled.");
        else
            launcher_error(
                "Cannot unpack %s: install bsdtar (libarchive) or 7-Zip, or extract the .iso from it yourself and "
                "choose that.",
                source.c_str());
        remove_tree(unpack);
        return -1;
    }
    std::string iso;
    int result;
    if (find_iso_in_folder(unpack, &iso)) {
        result = xdvdfs_extract_image(iso, destination);
    } else {
        launcher_error("There is no .iso inside %s.", source.c_str());
        result = -1;
    }
    remove_tree(unpack);
    return result;
}

}  // namespace

void install_cancel() {
    g_cancel.store(true);
    std::lock_guard<std::mutex> lock(g_tool_mutex);
    if (g_tool) g_tool->terminate();
}

bool install_cancel_requested() { return g_cancel.load(); }
void install_clear_cancel() { g_cancel.store(false); }

void install_set_progress_hook(InstallProgressFn fn, void* context) {
    g_progress_fn.store(nullptr);
    g_progress_context.store(context);
    g_progress_fn.store(fn);
}

void install_report_progress(uint64_t done, uint64_t total) {
    InstallProgressFn fn = g_progress_fn.load();
    if (fn) fn(done, total, g_progress_context.load());
}

int run_tool(const std::vector<std::string>& argv) {
    if (install_cancel_requested() || argv.empty()) return -1;
    platform::ChildProcess child;
    if (!child.start(argv)) return -1;
    {
        std::lock_guard<std::mutex> lock(g_tool_mutex);
        g_tool = &child;
    }
    // A cancel that came between the check above and publishing the child.
    if (install_cancel_requested()) child.terminate();
    int code = child.wait();
    {
        std::lock_guard<std::mutex> lock(g_tool_mutex);
        g_tool = nullptr;
    }
    return code;
}

void remove_tree(const std::string& path) {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(path, ec);
    if (ec || st.type() == fs::file_type::not_found) return;
    if (st.type() == fs::file_type::directory) {
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
        for (const fs::path& entry : entries) {
            if (is_real_directory(entry))
                remove_tree(entry.string());
            else
                fs::remove(entry, ec);  // files and links themselves, never their targets
        }
    }
    fs::remove(path, ec);
}

int make_folders(const std::string& path) {
    auto make = [&](const std::string& folder) {
        if (folder.empty()) return true;
        std::error_code ec;
        fs::create_directory(folder, ec);
        if (!ec || is_directory(folder)) return true;
        int err = ec.value() == EEXIST ? ENOTDIR : ec.value();
        std::lock_guard<std::mutex> lock(g_folder_error_mutex);
        g_folder_errno = err;
        g_folder_error_path = folder;
        errno = err;
        return false;
    };
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/' && path[i - 1] != '/' && !make(path.substr(0, i))) return -1;
    }
    return make(path) ? 0 : -1;
}

std::string folder_error_text(const std::string& path) {
    int err;
    std::string at;
    {
        std::lock_guard<std::mutex> lock(g_folder_error_mutex);
        err = g_folder_errno;
        at = g_folder_error_path;
    }
    std::string detail;
    if (err == ENOENT)
        detail = "\n(at " + at + ": the folder it goes in can't be opened, perhaps a broken link)";
    else if (at != path)
        detail = "\n(at " + at + ")";
    return "Cannot create the folder " + path + ": " + std::strerror(err) + detail +
           "\n\nTo install next to the program instead, put an empty file \"portable.txt\" beside it.";
}

void report_folder_error(const std::string& path) { launcher_error("%s", folder_error_text(path).c_str()); }

int find_iso_in_folder(const std::string& folder, std::string* out) {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Regular files only: an archive may carry a link named like an image.
        if (fs::symlink_status(it->path(), ec).type() != fs::file_type::regular) continue;
        std::string ext = extension_of(it->path().filename().string());
        if (ext == "iso" || ext == "xiso") names.push_back(it->path().filename().string());
    }
    if (names.empty()) return 0;
    std::sort(names.begin(), names.end());
    *out = folder + "/" + names.front();
    return 1;
}

int install_target_usable(const std::string& folder) {
    std::error_code ec;
    fs::file_type type = fs::symlink_status(folder, ec).type();
    if (type == fs::file_type::not_found) return 1;
    if (type != fs::file_type::directory) return 0;  // a link, a file or anything else in the way
    fs::directory_iterator it(folder, ec);
    if (ec || it == fs::directory_iterator()) return 1;
    if (fs::symlink_status(folder + "/" + kInstallMarkerName, ec).type() == fs::file_type::regular) return 1;
    std::string name = fs::path(folder).filename().string();
    if (name == "game") return has_default_xbe(folder);
    return 0;
}

int unpack_source(const std::string& source, const std::string& destination) {
    if (has_default_xbe(source)) return 1;
    bool has_dot = false;
    const std::string ext = extension_of(source, &has_dot);
    const bool proc_fd = starts_with(source, kProcFdPrefix);
    if (!has_dot && !proc_fd) {
        launcher_error("%s is not a disc image, an archive or a game folder.", source.c_str());
        return -1;
    }
    if (has_dot && ext == "xbe") {
        const std::string folder = parent_of(source);
        if (has_default_xbe(folder)) return 1;
        launcher_error("There is no default.xbe in %s.", folder.c_str());
        return -1;
    }
    if (ext == "iso" || ext == "xiso" || proc_fd) return xdvdfs_extract_image(source, destination);
    if (ext == "7z" || ext == "zip") return unpack_archive(source, destination);
    launcher_error("%s is not a disc image, an archive or a game folder.", source.c_str());
    return -1;
}

int install_game(const std::string& source, const std::string& target, std::string* out) {
    launcher_error_clear();
    std::string result;
    if (has_default_xbe(source)) {
        result = source;
    } else {
        const std::string ext = extension_of(source);
        const bool image_or_archive =
            ext == "iso" || ext == "xiso" || ext == "7z" || ext == "zip" || starts_with(source, kProcFdPrefix);
        int r;
        if (!image_or_archive) {
            r = unpack_source(source, target);
        } else {
            if (!install_target_usable(target)) {
                launcher_error("%s is not empty and is not an earlier install of the game: choose an empty folder.",
                               target.c_str());
                return -1;
            }
            const std::string staging = target + ".partial";
            remove_tree(staging);
            install_clear_cancel();
            r = unpack_source(source, staging);
            if (r == 0) {
                int check = xbe_check_retail(staging.c_str());
                if (check < 0) {
                    // Nothing to run: keep whatever game folder is there now.
                    launcher_error("There is no default.xbe in %s.", source.c_str());
                    r = -1;
                } else if (check == 0 || any_xbe()) {
                    std::FILE* marker = std::fopen((staging + "/" + kInstallMarkerName).c_str(), "wb");
                    if (marker) {
                        std::fputs(kInstallMarkerText, marker);
                        std::fclose(marker);
                    }
                    if (install_target_usable(target)) remove_tree(target);
                    std::error_code ec;
                    fs::rename(staging, target, ec);
                    if (ec) {
                        launcher_error("Cannot move the game into %s: %s", target.c_str(), ec.message().c_str());
                        r = -1;
                    }
                } else {
                    launcher_error("This is not the retail USA Kestro Vandel Umbra (NTSC) this build was made from.");
                    r = -1;
                }
            }
            if (r != 0) remove_tree(staging);
            if (r == 0) {
                result = target;
                r = 2;  // installed: straight to the final check
            }
        }
        if (r < 0) return -1;
        if (r == 1) result = is_directory(source) ? source : parent_of(source);
        if (r == 0) result = target;
    }
    *out = result;
    int check = xbe_check_retail(result.c_str());
    if (check == 0) return 0;
    if (check == 1) {
        if (any_xbe()) return 0;
        launcher_error("%s/default.xbe is not the retail USA Kestro Vandel Umbra (NTSC) this build was made from.",
                       result.c_str());
        return -1;
    }
    launcher_error("There is no default.xbe in %s.", result.c_str());
    return -1;
}
