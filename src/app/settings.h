// The settings store: the player's display, sound, gameplay and unlock choices
// in one record of 41 integers, loaded from settings.ini in the config folder
// and written back after every change.
//
// Everything else reads and changes settings by option number through
// settings_get and settings_set. The option numbers are the store's own
// numbering (not the order of the record's fields); callers never spell them
// as bare numbers. Some option numbers are cheat switches that the game
// patches keep until the program ends: the store only forwards those.
//
// Start-up loads a private record (settings_load), lets the settings screen
// and the environment change it, then installs it (settings_install). A
// process that reads a setting before that loads settings.ini lazily.
#pragma once

#include <cstddef>
#include <cstdint>

enum class SettingsOption : int32_t {
    RenderScale = 0,
    AnisotropicFiltering = 1,
    ShadowResolution = 2,
    Fullscreen = 3,
    Vsync = 4,
    ShowFps = 5,
    WindowPreset = 6,  // aspect x 8 + index of the window-size preset
    Aspect = 7,
    SkipIntro = 8,
    ShowSettingsAtStartup = 9,
    Msaa = 10,
    InfiniteHealth = 11,  // cheat switches, kept by the game patches
    InfiniteDuver = 12,
    InfiniteEssence = 13,
    UnlockAllDifficulties = 14,
    DuredoVuruzar = 15,
    UnlockAllCostumes = 16,
    MovieRatio = 17,
    Bloom = 18,
    QuickMenuFreeze = 19,
    QuickMenuScale = 20,
    InfiniteItems = 21,
    InfiniteProjectiles = 22,
    PositionalAudio = 23,
    ShowHud = 24,
    AudioOutput = 25,
    UnlockMissions = 26,
    UnlockArcade = 27,
    UnlockMovieTheater = 28,
    DetailUnderLoad = 29,  // ease detail off when the game is busy (the GPU load is measured)
    RenderThread = 30,
    Intercept = 31,
    AllWeapons = 32,
    EssenceOnlyCharging = 33,
    SkipAnyCutscene = 34,
    ResponsiveMenus = 36,
    AllArmlets = 37,
    AllTechniqueScrolls = 38,
    OneHitKill = 39,
    HudStyle = 41,
    HudAspect = 42,
    RevivalItemUsedUp = 43,
    BowCrosshair = 44,
    FrameInterpolation = 45,
    CheatsUnlocked = 46,
    ShurikenIcon = 47,
    TouchLayout = 48,
    TouchOpacity = 49,
    TouchAutohide = 50,
};

// The record, field by field in its fixed order (164 bytes). The comments name
// the kept values; settings.ini keys are the field names unless noted.
struct SettingsRecord {
    int32_t aspect;                    // 0 4:3, 1 16:9, 2 16:10, 3 21:9, 4 32:9 (written by name)
    int32_t window_width;              // key "window" (WxH), at least 320
    int32_t window_height;             // key "window", at least 200
    int32_t fullscreen;                // 0 window, 1 full screen, 2 borderless window
    int32_t render_scale;              // 1..10 times 720x480
    int32_t vsync;                     // 0 off, 1 mailbox, 2 adaptive, 3 FIFO
    int32_t show_fps;                  // 0, 1
    int32_t anisotropic_filtering;     // 0 (the console's filtering), 2, 4, 8, 16
    int32_t msaa;                      // 1, 2, 4, 8 samples
    int32_t shadow_resolution;         // 1, 2, 4, 8, 10
    int32_t quick_menu_freeze;         // 0, 1
    int32_t quick_menu_scale;          // 0 (no quick menu), 25..150 in steps of 25
    int32_t skip_intro;                // 0, 1
    int32_t show_settings_at_startup;  // 0, 1
    int32_t unlock_all_difficulties;   // 0, 1
    int32_t unlock_all_costumes;       // 0, 1
    int32_t unlock_missions;           // 0, 1
    int32_t unlock_arcade;             // 0, 1
    int32_t unlock_movie_theater;      // 0, 1
    int32_t movie_ratio;               // 0 16:9, 1 4:3 (written by name)
    int32_t positional_audio;          // 0 off, 1 console, 2 clear, 3 mixed
    int32_t show_hud;                  // 0, 1
    int32_t hud_style;                 // 0 the game's, 1 compact
    int32_t revival_item_used_up;      // key "zizideze_ro_vovodod"; 0: never used up on death
    int32_t frame_interpolation;       // 0..3
    int32_t text_language;             // 0 auto, 1 english, 2 japanese (written by name)
    int32_t bow_crosshair;             // 0, 1
    int32_t touch_layout;              // 0, 1
    int32_t touch_opacity;             // 30..100 in steps of 10
    int32_t touch_autohide;            // 0, 1
    int32_t shuriken_icon;             // 0, 1
    int32_t cheats_unlocked;           // 0, 1
    int32_t hud_aspect;                // 0 stretched, 1 corrected
    int32_t audio_output;              // 0 auto, 1 stereo, 2 six channels
    int32_t bloom;                     // 2, 3
    int32_t detail_under_load;         // 0, 1
    int32_t render_thread;             // 0, 1
    int32_t intercept;                 // 0..2
    int32_t essence_only_charging;     // 0, 1
    int32_t skip_any_cutscene;         // 0, 1
    int32_t responsive_menus;          // 0, 1
};
static_assert(sizeof(SettingsRecord) == 41 * sizeof(int32_t), "the record is 41 packed integers");

// Size of the buffer settings_config_dir writes into.
inline constexpr size_t kSettingsPathCapacity = 1100;

// Full path of settings.ini into out (size bytes); returns the formatted
// length. With create non-zero the folders on the way are made (errors
// ignored). The folder: VLK_CONFIG_DIR; else XDG_CONFIG_HOME, APPDATA or
// $USERPROFILE/.config ($HOME/.config, ./.config) followed by
// "/KestroVandelUmbra".
int settings_config_dir(char* out, size_t size, int create);

// Defaults, then settings.ini when it exists (clamped and migrated). Never
// fails; prints one "Settings: <path>" line on standard output.
void settings_load(SettingsRecord* record);
// Writes the record to settings.ini through a temporary file that is synced
// and renamed over it; failures are reported on standard error.
void settings_save(const SettingsRecord& record);

// The value of an option. Numbers that name no setting answer show_fps.
int32_t settings_get(SettingsOption option);
// Stores the value by the option's rule, applies its live effect and saves
// the whole store (unless VLK_NO_SETTINGS exists). Cheat options only go to
// the game patches and save nothing.
void settings_set(SettingsOption option, int32_t value);
// Records a window mode the window itself already switched to (F11,
// Alt+Enter) and saves: unlike settings_set, no window-mode request follows.
void settings_store_fullscreen(int32_t mode);

// The whole store as a record (loaded first when needed).
SettingsRecord settings_snapshot();
// Makes record the store (start-up, once its own copy is final).
void settings_install(const SettingsRecord& record);
// Start-up's overrides by the environment (VLK_WIDESCREEN, VLK_FULLSCREEN,
// VLK_VSYNC), applied to a record that is not written back to settings.ini.
void settings_apply_env_overrides(SettingsRecord* record);

// The picture's aspect ratio for the record (21:9 measures the window).
double settings_display_aspect(const SettingsRecord& record);
// Hands the aspect to the game patches and the presentation; with_window also
// asks for the record's window mode.
void settings_apply_aspect(const SettingsRecord& record, bool with_window);
// The game patches' menu-aspect step calls this: a 21:9 picture follows the
// window's size. Returns the window-size query's error, else 0.
int settings_window_resized();
// Records the game's language choice (japanese non-zero: 2, else 1) and saves.
void settings_set_text_language(int japanese);
// 1 when the cheats page is unlocked (and records that it is), else 0 (or the
// first non-zero game option value that unlocked it).
int32_t settings_unlock_cheats();

// Window sizes offered per aspect. An aspect outside 0..4 uses the 16:9 list.
int settings_window_preset_count(int aspect);
// False (and the outputs untouched) for an index outside the aspect's list.
bool settings_window_preset(int aspect, int index, int32_t* width, int32_t* height);
// Index of the record's exact window size in its aspect's list, -1 when absent.
int settings_find_window_preset(const SettingsRecord& record);
// Keeps an exact preset; else takes the preset with the nearest height.
void settings_snap_window(SettingsRecord* record);

// Value rules shared with the menus.
int32_t settings_round_opacity(int32_t v);
int32_t settings_round_quick_menu_scale(int32_t v);
int32_t settings_step_quick_menu_scale(int32_t v, int dir);
const char* settings_vsync_name(int32_t v);
int32_t settings_step_vsync(int32_t v, int dir);
int32_t settings_step_positional_audio(int32_t v, int dir);
int32_t settings_step_bloom(int32_t v);

// The services the store's live effects reach. The store sits below the GPU
// model, the audio path and the game patches, so they (or start-up) fill
// these in; an empty entry does nothing (get_window_size: no size known,
// get_game_option: 0). Filled before other threads run.
struct SettingsHooks {
    void (*set_render_options)(int32_t render_scale, int32_t anisotropic_filtering, int32_t shadow_resolution,
                               int32_t msaa) = nullptr;
    void (*request_window_mode)(int32_t width, int32_t height, int32_t fullscreen) = nullptr;
    void (*set_vsync_mode)(int32_t mode) = nullptr;
    void (*set_fps_overlay)(bool on) = nullptr;
    void (*set_display_aspect)(double ratio) = nullptr;
    // 0 with the window's size, or a non-zero error when there is none.
    int (*get_window_size)(int32_t* width, int32_t* height) = nullptr;
    void (*apply_aspect)(bool widescreen, double ratio) = nullptr;
    void (*set_all_difficulties)(int32_t on) = nullptr;
    void (*set_all_costumes)(int32_t on) = nullptr;
    void (*set_menu_unlock)(int32_t index, bool on) = nullptr;
    int32_t (*get_game_option)(int32_t index) = nullptr;
    void (*set_game_option)(int32_t index, int32_t value) = nullptr;
    void (*set_positional_mode)(int32_t mode) = nullptr;
    void (*set_speaker_output)(int32_t mode) = nullptr;
};
SettingsHooks& settings_hooks();

// Forgets the store and the remembered window size, and empties the hooks
// (tests).
void settings_reset();
