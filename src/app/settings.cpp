#include "app/settings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/env.h"
#include "platform/files.h"

namespace {

using Member = int32_t SettingsRecord::*;

// How settings.ini's value of a key becomes the field.
enum class Load : uint8_t {
    AspectName,    // "4:3" .. "32:9"; any other text leaves the field
    WindowSize,    // "WxH", both read, W >= 320 and H >= 200
    Clamp,         // number clamped to lo..hi
    Flag,          // number != 0
    ExactlyOne,    // number == 1
    Floor,         // the largest kept value not above the number (else the smallest)
    PositionalAudio,
    Opacity,
    QuickMenuScale,
    MovieRatio,    // 1 only for exactly "4:3"
    TextLanguage,  // "en..." 1, "ja..." 2 (any case), else 0
    Bloom,         // 3 for 3, else 2
};

// How settings_set stores a value.
enum class Store : uint8_t {
    Raw,  // the menus only pass values of the kept ranges
    Flag,
    ExactlyOne,
    Clamp,
    PositionalAudio,
    Opacity,
    QuickMenuScale,
    Bloom,
    Aspect,  // clamped to 0..4, then the window snapped to the aspect's list
    None,    // no option number
};

// What a stored change sets off.
enum class Effect : uint8_t {
    None,
    Quality,     // the render options
    WindowMode,  // the fullscreen mode
    Vsync,
    FpsOverlay,
    Aspect,
    AllDifficulties,
    AllCostumes,
    MenuUnlock,  // index = option - UnlockMissions
    PositionalMode,
    SpeakerOutput,
};

constexpr int32_t kNoOption = -1;

struct Setting {
    const char* key;  // in settings.ini
    Member member;
    int32_t fallback;  // the default
    Load load;
    int32_t lo, hi;        // Clamp ranges (load and store)
    const int32_t* kept;   // Floor: kept values, ascending, kept_count of them
    int kept_count;
    int32_t option;  // option number, kNoOption when none
    Store store;
    Effect effect;
};

constexpr int32_t kShadowSteps[] = {1, 2, 4, 8, 10};
constexpr int32_t kFilterSteps[] = {0, 2, 4, 8, 16};
constexpr int32_t kMsaaSteps[] = {1, 2, 4, 8};

constexpr int32_t id(SettingsOption o) { return static_cast<int32_t>(o); }

#define STEPS(a) a, static_cast<int>(sizeof(a) / sizeof(a[0]))
using O = SettingsOption;
using R = SettingsRecord;

// Every setting, in the order settings.ini lists them. The window's height
// shares the "window" row with its width (kWindowHeightDefault).
constexpr Setting kSettings[] = {
    {"aspect", &R::aspect, 1, Load::AspectName, 0, 4, nullptr, 0, id(O::Aspect), Store::Aspect, Effect::Aspect},
    {"window", &R::window_width, 1280, Load::WindowSize, 0, 0, nullptr, 0, kNoOption, Store::None, Effect::None},
    {"fullscreen", &R::fullscreen, 0, Load::Clamp, 0, 2, nullptr, 0, id(O::Fullscreen), Store::Raw, Effect::WindowMode},
    {"render_scale", &R::render_scale, 1, Load::Clamp, 1, 10, nullptr, 0, id(O::RenderScale), Store::Raw,
     Effect::Quality},
    {"vsync", &R::vsync, 0, Load::Clamp, 0, 3, nullptr, 0, id(O::Vsync), Store::Raw, Effect::Vsync},
    {"show_fps", &R::show_fps, 0, Load::Flag, 0, 0, nullptr, 0, id(O::ShowFps), Store::Raw, Effect::FpsOverlay},
    {"anisotropic_filtering", &R::anisotropic_filtering, 16, Load::Floor, 0, 0, STEPS(kFilterSteps),
     id(O::AnisotropicFiltering), Store::Raw, Effect::Quality},
    {"msaa", &R::msaa, 1, Load::Floor, 0, 0, STEPS(kMsaaSteps), id(O::Msaa), Store::Raw, Effect::Quality},
    {"unlock_all_difficulties", &R::unlock_all_difficulties, 0, Load::Flag, 0, 0, nullptr, 0,
     id(O::UnlockAllDifficulties), Store::Raw, Effect::AllDifficulties},
    {"unlock_all_costumes", &R::unlock_all_costumes, 0, Load::Flag, 0, 0, nullptr, 0, id(O::UnlockAllCostumes),
     Store::Raw, Effect::AllCostumes},
    {"unlock_missions", &R::unlock_missions, 0, Load::Flag, 0, 0, nullptr, 0, id(O::UnlockMissions), Store::Flag,
     Effect::MenuUnlock},
    {"unlock_arcade", &R::unlock_arcade, 0, Load::Flag, 0, 0, nullptr, 0, id(O::UnlockArcade), Store::Flag,
     Effect::MenuUnlock},
    {"unlock_movie_theater", &R::unlock_movie_theater, 0, Load::Flag, 0, 0, nullptr, 0, id(O::UnlockMovieTheater),
     Store::Flag, Effect::MenuUnlock},
    {"movie_ratio", &R::movie_ratio, 0, Load::MovieRatio, 0, 0, nullptr, 0, id(O::MovieRatio), Store::Flag,
     Effect::None},
    {"shadow_resolution", &R::shadow_resolution, 1, Load::Floor, 0, 0, STEPS(kShadowSteps),
     id(O::ShadowResolution), Store::Raw, Effect::Quality},
    {"bloom", &R::bloom, 2, Load::Bloom, 0, 0, nullptr, 0, id(O::Bloom), Store::Bloom, Effect::None},
    {"detail_under_load", &R::detail_under_load, 0, Load::Flag, 0, 0, nullptr, 0, id(O::DetailUnderLoad),
     Store::Flag, Effect::None},
    {"render_thread", &R::render_thread, 0, Load::Flag, 0, 0, nullptr, 0, id(O::RenderThread), Store::Flag,
     Effect::None},
    {"intercept", &R::intercept, 0, Load::Clamp, 0, 2, nullptr, 0, id(O::Intercept), Store::Clamp, Effect::None},
    {"essence_only_charging", &R::essence_only_charging, 0, Load::Flag, 0, 0, nullptr, 0,
     id(O::EssenceOnlyCharging), Store::Flag, Effect::None},
    {"skip_any_cutscene", &R::skip_any_cutscene, 0, Load::Flag, 0, 0, nullptr, 0, id(O::SkipAnyCutscene),
     Store::Flag, Effect::None},
    {"responsive_menus", &R::responsive_menus, 0, Load::Flag, 0, 0, nullptr, 0, id(O::ResponsiveMenus), Store::Flag,
     Effect::None},
    {"positional_audio", &R::positional_audio, 1, Load::PositionalAudio, 0, 0, nullptr, 0, id(O::PositionalAudio),
     Store::PositionalAudio, Effect::PositionalMode},
    {"show_hud", &R::show_hud, 1, Load::Flag, 0, 0, nullptr, 0, id(O::ShowHud), Store::Flag, Effect::None},
    {"hud_style", &R::hud_style, 0, Load::Flag, 0, 0, nullptr, 0, id(O::HudStyle), Store::Flag, Effect::None},
    {"hud_aspect", &R::hud_aspect, 0, Load::Flag, 0, 0, nullptr, 0, id(O::HudAspect), Store::Flag, Effect::None},
    {"cheats_unlocked", &R::cheats_unlocked, 0, Load::Flag, 0, 0, nullptr, 0, id(O::CheatsUnlocked), Store::Flag,
     Effect::None},
    {"zizideze_ro_vovodod", &R::revival_item_used_up, 1, Load::Flag, 0, 0, nullptr, 0, id(O::RevivalItemUsedUp),
     Store::Flag, Effect::None},
    {"bow_crosshair", &R::bow_crosshair, 0, Load::Flag, 0, 0, nullptr, 0, id(O::BowCrosshair), Store::Flag,
     Effect::None},
    {"shuriken_icon", &R::shuriken_icon, 0, Load::Flag, 0, 0, nullptr, 0, id(O::ShurikenIcon), Store::Flag,
     Effect::None},
    {"touch_layout", &R::touch_layout, 1, Load::ExactlyOne, 0, 0, nullptr, 0, id(O::TouchLayout), Store::ExactlyOne,
     Effect::None},
    {"touch_opacity", &R::touch_opacity, 100, Load::Opacity, 0, 0, nullptr, 0, id(O::TouchOpacity), Store::Opacity,
     Effect::None},
    {"touch_autohide", &R::touch_autohide, 0, Load::ExactlyOne, 0, 0, nullptr, 0, id(O::TouchAutohide),
     Store::ExactlyOne, Effect::None},
    {"text_language", &R::text_language, 0, Load::TextLanguage, 0, 0, nullptr, 0, kNoOption, Store::None,
     Effect::None},
    {"frame_interpolation", &R::frame_interpolation, 0, Load::Clamp, 0, 3, nullptr, 0, id(O::FrameInterpolation),
     Store::Clamp, Effect::None},
    {"audio_output", &R::audio_output, 0, Load::Clamp, 0, 2, nullptr, 0, id(O::AudioOutput), Store::Clamp,
     Effect::SpeakerOutput},
    {"quick_menu_freeze", &R::quick_menu_freeze, 1, Load::Flag, 0, 0, nullptr, 0, id(O::QuickMenuFreeze),
     Store::Flag, Effect::None},
    {"quick_menu_scale", &R::quick_menu_scale, 0, Load::QuickMenuScale, 0, 0, nullptr, 0, id(O::QuickMenuScale),
     Store::QuickMenuScale, Effect::None},
    {"skip_intro", &R::skip_intro, 0, Load::Flag, 0, 0, nullptr, 0, id(O::SkipIntro), Store::Raw, Effect::None},
    {"show_settings_at_startup", &R::show_settings_at_startup, 1, Load::Flag, 0, 0, nullptr, 0,
     id(O::ShowSettingsAtStartup), Store::Raw, Effect::None},
};
#undef STEPS
constexpr int32_t kWindowHeightDefault = 720;
static_assert(sizeof(kSettings) / sizeof(kSettings[0]) == 40, "40 rows: the window row holds two fields");

// The version settings_save writes, and what loading an older file resets.
constexpr int32_t kDefaultsVersion = 7;
struct Migration {
    int32_t from, to;  // file versions this applies to
    Member member;
    int32_t value;
};
constexpr Migration kMigrations[] = {
    {1, 2, &R::render_thread, 0},
    {3, 3, &R::skip_any_cutscene, 0},
    {INT32_MIN, 5, &R::positional_audio, 1},
    {INT32_MIN, 6, &R::touch_layout, 1},
};

const char* const kAspectNames[] = {"4:3", "16:9", "16:10", "21:9", "32:9"};

struct Preset {
    int32_t width, height;
};
constexpr Preset kPresets43[] = {{960, 720},   {1024, 768},  {1280, 960}, {1440, 1080},
                                 {1600, 1200}, {1920, 1440}, {2880, 2160}};
constexpr Preset kPresets169[] = {{1280, 720},  {1600, 900},  {1920, 1080},
                                  {2560, 1440}, {3200, 1800}, {3840, 2160}};
constexpr Preset kPresets1610[] = {{1280, 800},  {1440, 900},  {1680, 1050},
                                   {1920, 1200}, {2560, 1600}, {3840, 2400}};
constexpr Preset kPresets219[] = {{1720, 720}, {2560, 1080}, {3440, 1440}, {3840, 1600}, {5120, 2160}};
constexpr Preset kPresets329[] = {{2560, 720}, {3840, 1080}, {5120, 1440}, {7680, 2160}};
struct PresetList {
    const Preset* presets;
    int count;
};
constexpr PresetList kPresetLists[] = {{kPresets43, 7}, {kPresets169, 6}, {kPresets1610, 6}, {kPresets219, 5},
                                       {kPresets329, 4}};

PresetList presets_of(int aspect) { return kPresetLists[aspect >= 0 && aspect <= 4 ? aspect : 1]; }

// The cheat switches: option number -> the game patches' option index.
struct Cheat {
    SettingsOption option;
    int32_t index;
};
constexpr Cheat kCheats[] = {
    {O::InfiniteHealth, 0}, {O::InfiniteDuver, 1},       {O::InfiniteEssence, 2},     {O::DuredoVuruzar, 3},
    {O::InfiniteItems, 4},  {O::InfiniteProjectiles, 5}, {O::AllWeapons, 6},          {O::AllArmlets, 7},
    {O::AllTechniqueScrolls, 8}, {O::OneHitKill, 9},
};
constexpr int32_t kGameOptionCount = 10;

const Setting* setting_of_option(int32_t option) {
    if (option < 0) return nullptr;
    for (const Setting& s : kSettings)
        if (s.option == option) return &s;
    return nullptr;
}

const Cheat* cheat_of_option(int32_t option) {
    for (const Cheat& c : kCheats)
        if (id(c.option) == option) return &c;
    return nullptr;
}

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// The C library's decimal reading (leading digits, none gives 0), saturated
// to 32 bits instead of overflowing.
int32_t to_number(const char* text, const char** end = nullptr) {
    char* e = nullptr;
    long long v = std::strtoll(text, &e, 10);
    if (end) *end = e;
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

bool starts_with_nocase(const char* text, const char* prefix) {
    for (; *prefix; ++text, ++prefix) {
        char c = *text;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != *prefix) return false;
    }
    return true;
}

int32_t floor_to_kept(int32_t v, const int32_t* kept, int count) {
    int32_t result = kept[0];
    for (int i = 0; i < count; ++i)
        if (v >= kept[i]) result = kept[i];
    return result;
}

void set_defaults(SettingsRecord* r) {
    for (const Setting& s : kSettings) r->*s.member = s.fallback;
    r->window_height = kWindowHeightDefault;
}

// One "key = value" of settings.ini; the defaults version goes to *version.
void load_value(SettingsRecord* r, const char* key, const char* value, int32_t* version) {
    if (std::strcmp(key, "defaults") == 0) {
        *version = to_number(value);
        return;
    }
    // Keys of older versions.
    if (std::strcmp(key, "texture_filter") == 0) {
        r->anisotropic_filtering = std::strcmp(value, "original") == 0 ? 0 : 16;
        return;
    }
    if (std::strcmp(key, "smoother_glow") == 0) {
        r->bloom = 2;
        return;
    }
    for (const Setting& s : kSettings) {
        if (std::strcmp(key, s.key) != 0) continue;
        int32_t& field = r->*s.member;
        const int32_t n = to_number(value);
        switch (s.load) {
            case Load::AspectName:
                for (int32_t i = 0; i < 5; ++i)
                    if (std::strcmp(value, kAspectNames[i]) == 0) field = i;
                break;
            case Load::WindowSize: {
                const char* e = nullptr;
                int32_t w = to_number(value, &e);
                if (e == value || *e != 'x') break;
                const char* h_text = e + 1;
                int32_t h = to_number(h_text, &e);
                if (e == h_text || w < 320 || h < 200) break;
                r->window_width = w;
                r->window_height = h;
                break;
            }
            case Load::Clamp: field = clamp(n, s.lo, s.hi); break;
            case Load::Flag: field = n != 0; break;
            case Load::ExactlyOne: field = n == 1; break;
            case Load::Floor: field = floor_to_kept(n, s.kept, s.kept_count); break;
            case Load::PositionalAudio: field = static_cast<uint32_t>(n) <= 3 ? n : 1; break;
            case Load::Opacity: field = settings_round_opacity(n); break;
            case Load::QuickMenuScale: field = settings_round_quick_menu_scale(n); break;
            case Load::MovieRatio: field = std::strcmp(value, "4:3") == 0; break;
            case Load::TextLanguage:
                field = starts_with_nocase(value, "en") ? 1 : starts_with_nocase(value, "ja") ? 2 : 0;
                break;
            case Load::Bloom: field = n == 3 ? 3 : 2; break;
        }
        return;
    }
    // Keys nobody knows are ignored.
}

std::string format_record(const SettingsRecord& r) {
    std::string text = "# Kestro Vandel Umbra settings (the settings screen writes this file)\n";
    text += "defaults = " + std::to_string(kDefaultsVersion) + "\n";
    for (const Setting& s : kSettings) {
        const int32_t v = r.*s.member;
        std::string value;
        switch (s.load) {
            case Load::AspectName: value = v >= 0 && v <= 4 ? kAspectNames[v] : "16:9"; break;
            case Load::WindowSize:
                value = std::to_string(r.window_width) + "x" + std::to_string(r.window_height);
                break;
            case Load::MovieRatio: value = v ? "4:3" : "16:9"; break;
            case Load::TextLanguage: value = v == 2 ? "japanese" : v == 1 ? "english" : "auto"; break;
            case Load::Opacity: value = std::to_string(settings_round_opacity(v)); break;
            case Load::QuickMenuScale: value = std::to_string(settings_round_quick_menu_scale(v)); break;
            default: value = std::to_string(v); break;
        }
        text += std::string(s.key) + " = " + value + "\n";
    }
    return text;
}

// The store: one record, read and written a field at a time without a lock
// (each field is a naturally aligned 32-bit integer read and written whole).
struct SettingsStore {
    SettingsRecord record{};
    std::atomic<bool> loaded{false};
    std::mutex resize_lock;  // the remembered window size
    int32_t seen_width = 0, seen_height = 0;
};

SettingsStore& store() {
    static SettingsStore* s = new SettingsStore;  // never destroyed: read from other threads until the end
    return *s;
}

int32_t load_field(Member m) { return std::atomic_ref<int32_t>(store().record.*m).load(std::memory_order_relaxed); }
void store_field(Member m, int32_t v) {
    std::atomic_ref<int32_t>(store().record.*m).store(v, std::memory_order_relaxed);
}

void copy_into_store(const SettingsRecord& r) {
    for (const Setting& s : kSettings) store_field(s.member, r.*s.member);
    store_field(&R::window_height, r.window_height);
}

// The loaded flag is set only after the record is filled; two threads that
// both find it clear load the same file twice, which is harmless.
void ensure_loaded() {
    if (store().loaded.load(std::memory_order_acquire)) return;
    SettingsRecord r;
    settings_load(&r);
    copy_into_store(r);
    store().loaded.store(true, std::memory_order_release);
}

SettingsRecord snapshot() {
    SettingsRecord r;
    for (const Setting& s : kSettings) r.*s.member = load_field(s.member);
    r.window_height = load_field(&R::window_height);
    return r;
}

void save_store() {
    if (platform::env_exists("VLK_NO_SETTINGS")) return;
    settings_save(snapshot());
}

void apply_effect(const Setting& s, int32_t stored) {
    const SettingsHooks& h = settings_hooks();
    switch (s.effect) {
        case Effect::None: break;
        case Effect::Quality:
            if (h.set_render_options)
                h.set_render_options(load_field(&R::render_scale), load_field(&R::anisotropic_filtering),
                                     load_field(&R::shadow_resolution), load_field(&R::msaa));
            break;
        case Effect::WindowMode:
            if (h.request_window_mode)
                h.request_window_mode(load_field(&R::window_width), load_field(&R::window_height), stored);
            break;
        case Effect::Vsync:
            if (h.set_vsync_mode) h.set_vsync_mode(stored);
            break;
        case Effect::FpsOverlay:
            if (h.set_fps_overlay) h.set_fps_overlay(stored != 0);
            break;
        case Effect::Aspect: settings_apply_aspect(snapshot(), true); break;
        case Effect::AllDifficulties:
            if (h.set_all_difficulties) h.set_all_difficulties(stored);
            break;
        case Effect::AllCostumes:
            if (h.set_all_costumes) h.set_all_costumes(stored);
            break;
        case Effect::MenuUnlock:
            if (h.set_menu_unlock) h.set_menu_unlock(s.option - id(O::UnlockMissions), stored != 0);
            break;
        case Effect::PositionalMode:
            if (h.set_positional_mode) h.set_positional_mode(stored);
            break;
        case Effect::SpeakerOutput:
            if (h.set_speaker_output) h.set_speaker_output(stored);
            break;
    }
}

// Option WindowPreset: a preset of the current aspect's list, as aspect x 8
// + index. A value naming another aspect's list changes nothing.
void set_window_preset(int32_t v) {
    const int32_t aspect = load_field(&R::aspect);
    int32_t w, h;
    if (v < 0 || v / 8 != aspect || !settings_window_preset(aspect, v % 8, &w, &h)) return;
    store_field(&R::window_width, w);
    store_field(&R::window_height, h);
    if (const auto request = settings_hooks().request_window_mode)
        request(w, h, load_field(&R::fullscreen));
}

}  // namespace

SettingsHooks& settings_hooks() {
    static SettingsHooks hooks;
    return hooks;
}

int settings_config_dir(char* out, size_t size, int create) {
    std::string folder;
    const char* config = platform::env_get("VLK_CONFIG_DIR");
    const char* xdg = platform::env_get("XDG_CONFIG_HOME");
    const char* appdata = platform::env_get("APPDATA");
    if (config && *config) {
        folder = config;
    } else if (xdg && *xdg) {
        folder = std::string(xdg) + "/KestroVandelUmbra";
    } else if (appdata && *appdata) {
        folder = std::string(appdata) + "/KestroVandelUmbra";
    } else {
        const char* profile = platform::env_get("USERPROFILE");
        const char* home = platform::env_get("HOME");
        std::string base = profile && *profile ? profile : home && *home ? home : ".";
        folder = base + "/.config/KestroVandelUmbra";
    }
    // Every missing folder on the way is made: a first save must not fail
    // because the configuration folder itself does not exist yet.
    if (create) platform::make_directories(folder.c_str(), nullptr);
    return std::snprintf(out, size, "%s/settings.ini", folder.c_str());
}

void settings_load(SettingsRecord* record) {
    set_defaults(record);
    char path[kSettingsPathCapacity];
    int length = settings_config_dir(path, sizeof path, 0);
    std::FILE* f = length > 0 && static_cast<size_t>(length) < sizeof path ? std::fopen(path, "rb") : nullptr;
    std::printf("Settings: %s%s\n", path, f ? "" : " (not there yet: the defaults)");
    if (!f) return;
    // A file without a usable "window" line ends with the aspect's first preset.
    record->window_width = 0;
    record->window_height = 0;
    int32_t version = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        char key[64], value[128];
        if (std::sscanf(line, " %63[^= ] = %127[^\r\n]", key, value) != 2) continue;
        load_value(record, key, value, &version);
    }
    std::fclose(f);
    for (const Migration& m : kMigrations)
        if (version >= m.from && version <= m.to) record->*m.member = m.value;
    settings_snap_window(record);
}

void settings_save(const SettingsRecord& record) {
    char path[kSettingsPathCapacity];
    int length = settings_config_dir(path, sizeof path, 1);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) {
        std::fprintf(stderr, "settings: cannot write %s: the path is too long\n", path);
        return;
    }
    const std::string text = format_record(record);
    uint32_t error = 0;
    if (!platform::write_file_atomic(path, text.data(), text.size(), &error))
        std::fprintf(stderr, "settings: cannot write %s (error %u)\n", path, error);
}

int32_t settings_get(SettingsOption option) {
    const int32_t o = id(option);
    if (const Cheat* c = cheat_of_option(o)) {
        const auto get = settings_hooks().get_game_option;
        return get ? get(c->index) : 0;
    }
    ensure_loaded();
    if (option == O::WindowPreset) {
        const int index = settings_find_window_preset(snapshot());
        return load_field(&R::aspect) * 8 + (index < 0 ? 0 : index);
    }
    if (option == O::TouchOpacity) return settings_round_opacity(load_field(&R::touch_opacity));
    const Setting* s = setting_of_option(o);
    return load_field(s ? s->member : &R::show_fps);
}

void settings_set(SettingsOption option, int32_t v) {
    const int32_t o = id(option);
    if (const Cheat* c = cheat_of_option(o)) {
        if (const auto set = settings_hooks().set_game_option) set(c->index, v);
        return;
    }
    ensure_loaded();
    if (option == O::WindowPreset) {
        set_window_preset(v);
    } else if (const Setting* s = setting_of_option(o)) {
        int32_t stored = v;
        switch (s->store) {
            case Store::Raw: break;
            case Store::Flag: stored = v != 0; break;
            case Store::ExactlyOne: stored = v == 1; break;
            case Store::Clamp: stored = clamp(v, s->lo, s->hi); break;
            case Store::PositionalAudio: stored = static_cast<uint32_t>(v) <= 3 ? v : 1; break;
            case Store::Opacity: stored = settings_round_opacity(v); break;
            case Store::QuickMenuScale: stored = settings_round_quick_menu_scale(v); break;
            case Store::Bloom: stored = v == 3 ? 3 : 2; break;
            case Store::Aspect: {
                SettingsRecord r = snapshot();
                r.aspect = clamp(v, s->lo, s->hi);
                settings_snap_window(&r);
                store_field(&R::window_width, r.window_width);
                store_field(&R::window_height, r.window_height);
                stored = r.aspect;
                break;
            }
            case Store::None: return;
        }
        store_field(s->member, stored);
        apply_effect(*s, stored);
    }
    // Numbers that name no setting store nothing but still save.
    save_store();
}

void settings_store_fullscreen(int32_t mode) {
    ensure_loaded();
    store_field(&R::fullscreen, clamp(mode, 0, 2));
    save_store();
}

SettingsRecord settings_snapshot() {
    ensure_loaded();
    return snapshot();
}

void settings_install(const SettingsRecord& record) {
    copy_into_store(record);
    store().loaded.store(true, std::memory_order_release);
}

void settings_apply_env_overrides(SettingsRecord* record) {
    // Each variable chooses by its first character: one of the listed digits
    // is taken as that number, anything else gives 1.
    const struct {
        const char* value;
        Member member;
        const char* digits;
    } overrides[] = {
        {platform::env_get("VLK_WIDESCREEN"), &R::aspect, "0"},
        {platform::env_get("VLK_FULLSCREEN"), &R::fullscreen, "02"},
        {platform::env_get("VLK_VSYNC"), &R::vsync, "02"},
    };
    for (const auto& o : overrides) {
        if (!o.value) continue;
        const char first = o.value[0];
        record->*o.member = first && std::strchr(o.digits, first) ? first - '0' : 1;
    }
}

double settings_display_aspect(const SettingsRecord& r) {
    switch (r.aspect) {
        case 0: return 4.0 / 3.0;
        case 2: return 1.6;
        case 3: break;
        case 4: return 32.0 / 9.0;
        default: return 16.0 / 9.0;
    }
    // 21:9 screens differ: the ratio follows the window.
    int32_t w = r.window_width, h = r.window_height;
    int32_t known_w = 0, known_h = 0;
    const auto get = settings_hooks().get_window_size;
    if (get && get(&known_w, &known_h) == 0) {
        w = known_w;
        h = known_h;
    } else if (r.fullscreen != 0) {
        return 64.0 / 27.0;
    }
    const double ratio = h > 0 ? static_cast<double>(w) / h : 0.0;
    if (ratio >= 1.99 && ratio <= 2.412) return ratio < 2.0 ? 2.0 : ratio > 2.4 ? 2.4 : ratio;
    return 64.0 / 27.0;
}

void settings_apply_aspect(const SettingsRecord& record, bool with_window) {
    const SettingsHooks& h = settings_hooks();
    const double ratio = settings_display_aspect(record);
    if (h.apply_aspect) h.apply_aspect(record.aspect != 0, ratio);
    if (h.set_display_aspect) h.set_display_aspect(ratio);
    if (with_window && h.request_window_mode)
        h.request_window_mode(record.window_width, record.window_height, record.fullscreen);
}

int settings_window_resized() {
    const SettingsHooks& h = settings_hooks();
    if (!h.get_window_size) return -1;
    int32_t w = 0, hgt = 0;
    if (int error = h.get_window_size(&w, &hgt)) return error;
    SettingsStore& s = store();
    {
        std::lock_guard<std::mutex> guard(s.resize_lock);
        if (w == s.seen_width && hgt == s.seen_height) return 0;
        s.seen_width = w;
        s.seen_height = hgt;
    }
    ensure_loaded();
    if (load_field(&R::aspect) != 3) return 0;
    const double ratio = settings_display_aspect(snapshot());
    if (h.apply_aspect) h.apply_aspect(true, ratio);
    if (h.set_display_aspect) h.set_display_aspect(ratio);
    return 0;
}

void settings_set_text_language(int japanese) {
    ensure_loaded();
    store_field(&R::text_language, japanese ? 2 : 1);
    save_store();
}

int32_t settings_unlock_cheats() {
    ensure_loaded();
    if (load_field(&R::cheats_unlocked)) return 1;
    int32_t result = 0;
    for (Member m : {&R::unlock_all_difficulties, &R::unlock_all_costumes, &R::unlock_missions, &R::unlock_arcade,
                     &R::unlock_movie_theater})
        if (load_field(m)) result = 1;
    if (!result) {
        const auto get = settings_hooks().get_game_option;
        for (int32_t i = 0; get && i < kGameOptionCount && !result; ++i) result = get(i);
        if (!result) return 0;
    }
    store_field(&R::cheats_unlocked, 1);
    save_store();
    return result;
}

int settings_window_preset_count(int aspect) { return presets_of(aspect).count; }

bool settings_window_preset(int aspect, int index, int32_t* width, int32_t* height) {
    const PresetList list = presets_of(aspect);
    if (index < 0 || index >= list.count) return false;
    *width = list.presets[index].width;
    *height = list.presets[index].height;
    return true;
}

int settings_find_window_preset(const SettingsRecord& record) {
    const PresetList list = presets_of(record.aspect);
    for (int i = 0; i < list.count; ++i)
        if (list.presets[i].width == record.window_width && list.presets[i].height == record.window_height) return i;
    return -1;
}

void settings_snap_window(SettingsRecord* record) {
    if (settings_find_window_preset(*record) >= 0) return;
    const PresetList list = presets_of(record->aspect);
    int best = 0;
    for (int i = 1; i < list.count; ++i) {
        const int64_t d = std::llabs(int64_t{list.presets[i].height} - record->window_height);
        if (d < std::llabs(int64_t{list.presets[best].height} - record->window_height)) best = i;
    }
    record->window_width = list.presets[best].width;
    record->window_height = list.presets[best].height;
}

int32_t settings_round_opacity(int32_t v) {
    const int64_t r = (int64_t{v} + 5) / 10 * 10;
    if (r < 40) return 30;
    return r > 100 ? 100 : static_cast<int32_t>(r);
}

int32_t settings_round_quick_menu_scale(int32_t v) {
    if (v < 1 || v > 150) return 0;
    const int32_t r = (v + 12) / 25 * 25;
    return r < 25 ? 25 : r;
}

int32_t settings_step_quick_menu_scale(int32_t v, int dir) {
    static const int32_t kCycle[] = {150, 125, 100, 75, 50, 25, 0};
    constexpr int kCount = 7;
    const int32_t current = settings_round_quick_menu_scale(v);
    int at = 0;
    for (int i = 0; i < kCount; ++i)
        if (kCycle[i] == current) at = i;
    at = dir >= 0 ? (at + 1) % kCount : (at + kCount - 1) % kCount;
    return kCycle[at];
}

const char* settings_vsync_name(int32_t v) {
    switch (v) {
        case 1: return "Mailbox";
        case 2: return "Adaptive";
        case 3: return "FIFO";
        default: return "Off";
    }
}

int32_t settings_step_vsync(int32_t v, int dir) {
    static const int32_t kCycle[] = {0, 1, 3, 2};
    if (v > 3) v = 2;
    int at = 0;
    for (int i = 0; i < 4; ++i)
        if (kCycle[i] == v) at = i;
    return kCycle[dir >= 0 ? (at + 1) % 4 : (at + 3) % 4];
}

int32_t settings_step_positional_audio(int32_t v, int dir) {
    static const int32_t kCycle[] = {1, 3, 2, 0};
    if (static_cast<uint32_t>(v) > 3) v = 1;
    int at = 0;
    for (int i = 0; i < 4; ++i)
        if (kCycle[i] == v) at = i;
    return kCycle[dir >= 1 ? (at + 1) % 4 : (at + 3) % 4];
}

int32_t settings_step_bloom(int32_t v) { return v == 3 ? 2 : 3; }

void settings_reset() {
    SettingsStore& s = store();
    s.loaded.store(false, std::memory_order_release);
    s.record = SettingsRecord{};
    {
        std::lock_guard<std::mutex> guard(s.resize_lock);
        s.seen_width = s.seen_height = 0;
    }
    settings_hooks() = SettingsHooks{};
}
