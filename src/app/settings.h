// The settings store: integer options, each read and written by its name.
// The option numbers are the store's own numbering (not the order of the
// fields in settings.ini); callers never spell them as bare numbers.
#pragma once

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

// The value of an option; 0 for an option that is not set.
int32_t settings_get(SettingsOption option);
void settings_set(SettingsOption option, int32_t value);

