#include "kernel/storage_paths.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guest/vcpu.h"
#include "kernel/kernel_layer.h"
#include "kernel/xbox_io_manager.h"
#include "platform/files.h"

namespace {

// One row of the prefix table: an Xbox path prefix and the folder it stands
// for (the game folder, or a subfolder of the storage root).
struct PrefixRow {
    const char* prefix;
    bool in_storage;
    const char* subfolder;  // below the storage root, for in_storage rows
};

// Tried in this order; the first prefix that starts the path wins. Partition 2
// with a backslash after the digit is the game folder (row 4); with anything
// else it is SystemData (row 7); partitions 3 to 5 all share the cache.
constexpr PrefixRow kPrefixTable[] = {
    {"\\Device\\CdRom0\\", false, nullptr},
    {"\\Device\\Harddisk0\\Partition1\\TDATA", true, "TitleData"},
    {"\\Device\\Harddisk0\\Partition1\\UDATA", true, "UserData"},
    {"\\Device\\Harddisk0\\Partition1\\", false, nullptr},
    {"\\Device\\Harddisk0\\Partition2\\", false, nullptr},
    {"C:\\", false, nullptr},
    {"\\??\\C:\\", false, nullptr},
    {"\\Device\\Harddisk0\\Partition2", true, "SystemData"},
    {"\\Device\\Harddisk0\\Partition3", true, "Cache"},
    {"\\Device\\Harddisk0\\Partition4", true, "Cache"},
    {"\\Device\\Harddisk0\\Partition5", true, "Cache"},
    {"D:\\", false, nullptr},
    {"d:\\", false, nullptr},
    {"Y:\\", false, nullptr},
    {"y:\\", false, nullptr},
    {"T:\\", true, "TitleData"},
    {"U:\\", true, "UserData"},
    {"Z:\\", true, "Cache"},
    {"\\??\\D:\\", false, nullptr},
    {"\\??\\Y:\\", false, nullptr},
    {"\\??\\y:\\", false, nullptr},
    {"\\??\\T:\\", true, "TitleData"},
};

constexpr const char* kStorageFolders[] = {"TitleData", "UserData", "Cache", "SystemData"};
constexpr const char* kRawPartitionPrefix = "\\Device\\Harddisk0\\Partition";
constexpr size_t kModRecordMax = 1024;

struct PathState {
    std::mutex init_lock;
    std::atomic<bool> initialised{false};
    std::string game;     // absolute, no trailing separator
    std::string storage;  // absolute, no trailing separator
    std::atomic<bool> partition_prepared[6] = {};

    std::mutex mods_lock;
    std::atomic<int> mods_state{-1};  // -1 undecided, 0 none, 1 active
    std::string game_final;
    std::string cache_final;

    platform::SrwLock records_lock;
    std::vector<std::string> records;
};

PathState& state() {
    static PathState s;
    return s;
}

thread_local char t_last_host_path[kHostPathCapacity];

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (fold(s[i]) != fold(prefix[i])) return false;
    }
    return true;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Normalises a relative path ("\" or "/" separators) into "/"-separated
// components without "", "." or "..". False when ".." would climb above the
// start.
bool normalise_relative(std::string_view relative, std::string* out) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = start;
        while (end < relative.size() && !is_separator(relative[end])) ++end;
        std::string_view part = relative.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    out->clear();
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) *out += '/';
        out->append(parts[i]);
    }
    return true;
}

// An absolute host path for a folder given at start-up: symbolic links and
// relative parts resolved when it exists; trailing separators removed.
std::string absolute_folder(std::string path) {
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    if (!path.empty() && path[0] != '/') {
        std::string cwd = platform::current_directory();
        path = cwd + "/" + path;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::string normal;
    if (normalise_relative(path, &normal)) path = "/" + normal;
    return path;
}

// Writes the partition table into Partition0.img (2048 bytes in).
void write_partition_table(const std::string& storage) {
    uint8_t table[512] = {};
    std::memcpy(table, "****PARTINFO****", 16);
    static constexpr const char* kNames[5] = {"XBOX_PART_X", "XBOX_PART_Y", "XBOX_PART_Z", "XBOX_PART_C",
                                              "XBOX_PART_E"};
    static constexpr uint32_t kFirst[5] = {0x400, 0x177400, 0x2EE400, 0x465400, 0x55F400};
    static constexpr uint32_t kCount[5] = {0x177000, 0x177000, 0x177000, 0xFA000, 0x465400};
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) table[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    for (int k = 0; k < 5; ++k) {
        size_t row = 48 + 32 * static_cast<size_t>(k);
        std::memset(table + row, ' ', 16);
        std::memcpy(table + row, kNames[k], std::strlen(kNames[k]));
        put32(row + 16, 0x80000000u);
        put32(row + 20, kFirst[k]);
        put32(row + 24, kCount[k]);
        put32(row + 28, 0);
    }
    std::string path = storage + "/Partition0.img";
    platform::FileOpenOptions options;
    options.write = true;
    options.disposition = platform::FileDisposition::OpenAlways;
    platform::Handle h = platform::file_open(path.c_str(), options, nullptr);
    if (h == platform::kNullHandle) return;
    uint32_t done = 0;
    platform::file_write(h, table, sizeof table, 2048, &done, nullptr);
    platform::handle_close(h);
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

std::string mods_folder() { return state().storage + "/mods"; }

// Trims mods-cache.txt: the lines whose mod still exists stay (and become the
// record list); for each line whose mod is gone, the game's own file is copied
// back over the copy in the cache.
void process_mod_records() {
    PathState& s = state();
    std::string record_path = s.storage + "/mods-cache.txt";
    std::string text;
    if (!platform::read_whole_file(record_path.c_str(), &text, nullptr)) return;
    std::string kept;
    size_t count = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (size_t cr = line.find('\r'); cr != std::string_view::npos) line = line.substr(0, cr);
        std::string relative;
        // Lines that cannot name a file below the roots are dropped: a record
        // file edited by hand must never make start-up copy outside them.
        if (line.empty() || !valid_utf8(line) || !normalise_relative(line, &relative) || relative.empty()) continue;
        std::string mod;
        platform::resolve_nocase(mods_folder(), relative, &mod);
        if (!platform::path_is_file(mod.c_str())) {
            std::string game_file, cache_file;
            platform::resolve_nocase(s.game, relative, &game_file);
            platform::resolve_nocase(s.storage + "/Cache", relative, &cache_file);
            if (platform::path_is_file(game_file.c_str()) && platform::path_is_file(cache_file.c_str()) &&
                platform::copy_file(game_file.c_str(), cache_file.c_str(), nullptr)) {
                std::fprintf(stderr, "[MODS] %s: the game's own file is back in the cache\n", cache_file.c_str());
            }
            continue;
        }
        if (s.records.size() < kModRecordMax) s.records.emplace_back(line);
        kept.append(line);
        kept += '\n';
        ++count;
    }
    if (count > 0) {
        platform::write_file_atomic(record_path.c_str(), kept.data(), kept.size(), nullptr);
    } else {
        platform::delete_file(record_path.c_str(), nullptr);
    }
}

bool copy_out(const std::string& path, char* out, uint32_t capacity) {
    if (path.size() + 1 > capacity) return false;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

bool mods_active() {
    PathState& s = state();
    int decided = s.mods_state.load(std::memory_order_acquire);
    if (decided >= 0) return decided == 1;
    if (!s.initialised.load(std::memory_order_acquire)) xbox_InitPaths(nullptr, nullptr);
    std::lock_guard<std::mutex> guard(s.mods_lock);
    decided = s.mods_state.load(std::memory_order_relaxed);
    if (decided >= 0) return decided == 1;
    std::string mods = mods_folder();
    if (platform::path_is_directory(mods.c_str())) {
        // The roots are already absolute with links resolved; the final forms
        // are the same folders as the host reports them.
        s.game_final = s.game;
        std::string cache = s.storage + "/Cache";
        platform::FileOpenOptions options;
        options.directory = true;
        platform::Handle h = platform::file_open(cache.c_str(), options, nullptr);
        s.cache_final = h ? platform::file_path(h) : "";
        if (h) platform::handle_close(h);
        std::fprintf(stderr, "[MODS] files in %s replace the game's\n", mods.c_str());
        s.mods_state.store(1, std::memory_order_release);
        return true;
    }
    s.mods_state.store(0, std::memory_order_release);
    return false;
}

void record_replaced_game_file(const std::string& relative) {
    PathState& s = state();
    guest::vcpu_AcquireSRWLockExclusive(&s.records_lock);
    bool known = s.records.size() >= kModRecordMax;
    for (size_t i = 0; !known && i < s.records.size(); ++i) {
        std::string normal;
        if (normalise_relative(s.records[i], &normal) && platform::names_equal_nocase(normal, relative)) known = true;
    }
    if (!known) {
        s.records.push_back(relative);
        std::string line = relative + "\n";
        std::string path = s.storage + "/mods-cache.txt";
        platform::append_file(path.c_str(), line.data(), line.size(), nullptr);
    }
    platform::srw_release_exclusive(&s.records_lock);
}

// The base folder of a row (created when missing for storage rows).
std::string row_base(const PrefixRow& row) {
    PathState& s = state();
    if (!row.in_storage) return s.game;
    std::string base = s.storage + "/" + row.subfolder;
    if (!platform::path_is_directory(base.c_str())) {
        platform::make_directory(s.storage.c_str(), nullptr);
        platform::make_directory(base.c_str(), nullptr);
    }
    return base;
}

bool is_raw_partition(std::string_view p, char* digit) {
    if (!starts_with_nocase(p, kRawPartitionPrefix)) return false;
    std::string_view rest = p.substr(std::strlen(kRawPartitionPrefix));
    if (rest.empty() || rest[0] < '0' || rest[0] > '9') return false;
    *digit = rest[0];
    rest.remove_prefix(1);
    if (rest.empty()) return true;
    return *digit == '0' && rest.size() == 1 && is_separator(rest[0]);
}

int32_t translate(std::string_view p, char* host_path, uint32_t capacity, int depth) {
    PathState& s = state();
    // Drive letters through the symbolic links the game made.
    if (depth == 0) {
        size_t colon = 0;
        if (p.size() >= 6 && p.substr(0, 4) == "\\??\\" && p[5] == ':') colon = 5;
        else if (p.size() >= 2 && p[1] == ':') colon = 1;
        if (colon) {
            char letter = p[colon - 1];
            if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
            char link[8] = {'\\', '?', '?', '\\', letter, ':', 0};
            std::optional<std::string> target = symbolic_link_lookup(link);
            if (target && !target->empty()) {
                std::string_view rest = p.substr(colon + 1);
                while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
                if (target->size() + rest.size() <= 510) {
                    std::string built = *target;
                    if (!is_separator(built.back())) built += '\\';
                    built.append(rest);
                    for (const PrefixRow& row : kPrefixTable) {
                        if (starts_with_nocase(built, row.prefix)) return translate(built, host_path, capacity, 1);
                    }
                }
            }
        }
    }

    char digit = 0;
    if (is_raw_partition(p, &digit)) {
        std::string image = s.storage + "/Partition" + digit + ".img";
        int n = digit - '0';
        if (n >= 1 && n <= 5 && !s.partition_prepared[n].load(std::memory_order_acquire)) {
            platform::make_sized_file(image.c_str(), kPartitionSectors[n] * 512, nullptr);
            s.partition_prepared[n].exchange(true);
        }
        std::fprintf(stderr, "  [PATH] %.*s -> partition image\n", static_cast<int>(p.size()), p.data());
        return copy_out(image, host_path, capacity) ? 1 : 0;
    }

    for (const PrefixRow& row : kPrefixTable) {
        if (!starts_with_nocase(p, row.prefix)) continue;
        std::fprintf(stderr, "  [PATH] %.*s\n", static_cast<int>(p.size()), p.data());
        std::string relative;
        if (!normalise_relative(p.substr(std::strlen(row.prefix)), &relative)) {
            xbox_Log(kXboxLogWarn, "PATH", "Path leaves its root: %.*s", static_cast<int>(p.size()), p.data());
            return 0;
        }
        std::string host;
        platform::resolve_nocase(row_base(row), relative, &host);
        if (!copy_out(host, host_path, capacity)) {
            xbox_Log(kXboxLogWarn, "PATH", "Host path too long: %.*s", static_cast<int>(p.size()), p.data());
            return 0;
        }
        if (host.size() < kHostPathCapacity) std::memcpy(t_last_host_path, host.c_str(), host.size() + 1);
        return 1;
    }
    xbox_Log(kXboxLogWarn, "PATH", "Unrecognized Xbox path: %.*s", static_cast<int>(p.size()), p.data());
    return 0;
}

// The root a host folder lies in: the longest of the game folder, the storage
// subfolders and the storage root that is the folder or contains it.
bool containing_root(const std::string& folder, std::string* root) {
    PathState& s = state();
    std::vector<std::string> roots = {s.game, s.storage};
    for (const char* sub : kStorageFolders) roots.push_back(s.storage + "/" + sub);
    root->clear();
    for (const std::string& r : roots) {
        if (r.empty() || r.size() <= root->size()) continue;
        if (folder == r || (folder.size() > r.size() && folder.compare(0, r.size(), r) == 0 && folder[r.size()] == '/')) {
            *root = r;
        }
    }
    return !root->empty();
}

}  // namespace

void xbox_InitPaths(const char* game_folder, const char* save_folder) {
    PathState& s = state();
    std::lock_guard<std::mutex> guard(s.init_lock);
    if (s.initialised.load(std::memory_order_acquire)) return;
    s.game = absolute_folder(game_folder && *game_folder ? game_folder : platform::current_directory());
    if (save_folder && *save_folder) {
        s.storage = absolute_folder(save_folder);
    } else {
        std::string app_data = platform::local_app_data_folder();
        s.storage = absolute_folder(app_data.empty() ? platform::current_directory() + "/SaveData"
                                                     : app_data + "/tarnwellix");
    }
    platform::make_directories(s.storage.c_str(), nullptr);
    for (const char* sub : kStorageFolders) {
        std::string folder = s.storage + "/" + sub;
        platform::make_directories(folder.c_str(), nullptr);
    }
    // Links in the roots are resolved once so that handle paths (which the host
    // reports resolved) compare with them.
    platform::FileOpenOptions options;
    options.directory = true;
    for (std::string* root : {&s.game, &s.storage}) {
        platform::Handle h = platform::file_open(root->c_str(), options, nullptr);
        if (h) {
            *root = platform::file_path(h);
            platform::handle_close(h);
        }
    }
    write_partition_table(s.storage);
    s.initialised.store(true, std::memory_order_release);
    xbox_Log(kXboxLogInfo, "PATH", "Path init: game=%s, save=%s", s.game.c_str(), s.storage.c_str());
    process_mod_records();
}

int32_t xbox_TranslatePath(const char* xbox_path, char* host_path, uint32_t capacity) {
    if (!xbox_path || !host_path || capacity == 0) return 0;
    if (!state().initialised.load(std::memory_order_acquire)) xbox_InitPaths(nullptr, nullptr);
    return translate(xbox_path, host_path, capacity, 0);
}

int32_t xbox_ObjectAttributesToHostPath(const XboxObjectAttributes* attributes, char* host_path) {
    if (!attributes || !attributes->object_name || !host_path) return 0;
    const XboxAnsiString* name_string = attributes->object_name;
    if (name_string->length && !name_string->buffer) return 0;
    std::string name(name_string->buffer ? name_string->buffer : "", name_string->length);
    if (size_t nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
    bool relative_name = name.empty() || (name[0] != '\\' && !(name.size() >= 2 && name[1] == ':'));
    if (attributes->root_directory != platform::kNullHandle && relative_name) {
        if (!state().initialised.load(std::memory_order_acquire)) xbox_InitPaths(nullptr, nullptr);
        const char* folder_path = platform::file_path(attributes->root_directory);
        if (!folder_path) return 0;
        const std::string folder(folder_path);
        std::string root;
        if (!containing_root(folder, &root)) return 0;
        std::string below = folder.substr(root.size());
        std::string relative;
        if (!normalise_relative(below + "/" + name, &relative)) {
            xbox_Log(kXboxLogWarn, "PATH", "Path leaves its root: %s", name.c_str());
            return 0;
        }
        std::string host;
        platform::resolve_nocase(root, relative, &host);
        return copy_out(host, host_path, kHostPathCapacity) ? 1 : 0;
    }
    return xbox_TranslatePath(name.c_str(), host_path, kHostPathCapacity);
}

const char* xbox_LastHostPath() { return t_last_host_path; }

int32_t mods_redirect_path(const char* host_path, char* out, uint32_t capacity) {
    if (!host_path || !out || !mods_active()) return 0;
    PathState& s = state();
    std::string_view h(host_path);
    std::string cache = s.storage + "/Cache";
    struct Base {
        const std::string* folder;
        bool game;
    };
    const Base bases[] = {{&cache, false}, {&s.cache_final, false}, {&s.game, true}, {&s.game_final, true}};
    const Base* found = nullptr;
    for (const Base& b : bases) {
        const std::string& f = *b.folder;
        if (!f.empty() && h.size() > f.size() && starts_with_nocase(h, f) && is_separator(h[f.size()])) {
            found = &b;
            break;
        }
    }
    if (!found) return 0;
    std::string_view rest = h.substr(found->folder->size());
    std::string relative;
    if (!normalise_relative(rest, &relative) || relative.empty()) return 0;
    std::string mod;
    platform::resolve_nocase(mods_folder(), relative, &mod);
    if (mod.size() + 1 > capacity) return 0;
    if (!platform::path_is_file(mod.c_str()) || !platform::path_is_file(host_path)) return 0;
    if (found->game) record_replaced_game_file(relative);
    return copy_out(mod, out, capacity) ? 1 : 0;
}

int32_t mods_redirect_game_file(const char* relative_path, char* out, size_t out_size) {
    if (!relative_path || !out || !mods_active() || !valid_utf8(relative_path)) return 0;
    PathState& s = state();
    if (s.game.size() + std::strlen(relative_path) + 2 > kHostPathCapacity) return 0;
    std::string relative;
    if (!normalise_relative(relative_path, &relative) || relative.empty()) return 0;
    std::string host;
    platform::resolve_nocase(s.game, relative, &host);
    char mod[kHostPathCapacity];
    if (!mods_redirect_path(host.c_str(), mod, sizeof mod)) return 0;
    size_t length = std::strlen(mod);
    if (length + 1 > out_size) return 0;
    std::memcpy(out, mod, length + 1);
    return 1;
}

const char* xbox_GameFolder() { return state().initialised.load() ? state().game.c_str() : ""; }
const char* xbox_StorageRoot() { return state().initialised.load() ? state().storage.c_str() : ""; }

void xbox_ResetPaths() {
    PathState& s = state();
    std::lock_guard<std::mutex> guard(s.init_lock);
    std::lock_guard<std::mutex> mods_guard(s.mods_lock);
    s.initialised.store(false);
    s.game.clear();
    s.storage.clear();
    for (auto& p : s.partition_prepared) p.store(false);
    s.mods_state.store(-1);
    s.game_final.clear();
    s.cache_final.clear();
    s.records.clear();
    t_last_host_path[0] = '\0';
    platform::resolve_nocase_reset();
}
