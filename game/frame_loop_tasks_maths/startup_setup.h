// The game's start-up set-up, run by GameInit in a fixed order before the
// first frame: the console's settings, two physically contiguous arenas, the
// Direct3D device with present parameters from the video settings, pads,
// random seed, matrix stack, gamma ramp, view state, pools and heaps, and the
// first task.
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

inline constexpr uint32_t kInitGameSystemsAddress = 0x30cb20;
inline constexpr uint32_t kCreateGraphicsDeviceAddress = 0x30cc50;
inline constexpr uint32_t kInitSystemInfoAddress = 0x30e420;
inline constexpr uint32_t kStartStartupTasksAddress = 0x30e4d0;
inline constexpr uint32_t kAllocateMemoryArenasAddress = 0x30e530;
inline constexpr uint32_t kInitViewStateAddress = 0x311380;
inline constexpr uint32_t kCreateDefaultPixelShaderAddress = 0x311f30;
inline constexpr uint32_t kInitRenderPoolsAddress = 0x316ca0;
inline constexpr uint32_t kBuildGammaRampAddress = 0x317c50;
inline constexpr uint32_t kLoadResidentBankAddress = 0x31c440;

// The console's settings as InitSystemInfo records them.
inline constexpr uint32_t kConsoleLanguage = 0xd2173c;
inline constexpr uint32_t kConsoleAvPack = 0xd21740;
inline constexpr uint32_t kConsoleVideoStandard = 0xd21744;
inline constexpr uint32_t kConsoleVideoFlags = 0xd21748;
inline constexpr uint32_t kConsoleAudioFlagsLow = 0xd2174c;   // the low 16 bits
inline constexpr uint32_t kConsoleAudioFlagsHigh = 0xd21750;  // the low 16 bits cleared
inline constexpr uint32_t kSystemInfoWords = 0xd2176c;        // three words: 1, 1, 0
// The two arenas: {base, size} each; the sizes to try first are game data.
inline constexpr uint32_t kArena0 = 0xd21754;
inline constexpr uint32_t kArena1 = 0xd2175c;
inline constexpr uint32_t kArena0PresetSize = 0x44ba0c;
inline constexpr uint32_t kArena1PresetSize = 0x44ba10;
inline constexpr uint32_t kArenaStep = 4096;  // a failed allocation retries this much smaller
inline constexpr uint32_t kArenaProtection = 4;

// Video settings.
inline constexpr uint32_t kVideoFlagWidescreen = 0x01;
inline constexpr uint32_t kVideoFlag480p = 0x08;
inline constexpr uint32_t kVideoFlagPal60 = 0x40;
inline constexpr uint32_t kVideoStandardPalI = 3;
inline constexpr uint32_t kAvPackHdtv = 1;

// PresentParameters: 17 words in the library's order.
inline constexpr uint32_t kPresentParameters = 0x977680;
inline constexpr uint32_t kPresentParameterWords = 17;
inline constexpr uint32_t kPpWidth = 0;
inline constexpr uint32_t kPpHeight = 4;
inline constexpr uint32_t kPpFormat = 8;
inline constexpr uint32_t kPpBackBufferCount = 12;
inline constexpr uint32_t kPpMultisample = 16;
inline constexpr uint32_t kPpSwapEffect = 20;
inline constexpr uint32_t kPpAutoDepthStencil = 32;
inline constexpr uint32_t kPpDepthStencilFormat = 36;
inline constexpr uint32_t kPpFlags = 40;
inline constexpr uint32_t kPpRefreshRate = 44;
inline constexpr uint32_t kPpPresentInterval = 48;
// Their values.
inline constexpr uint32_t kBackBufferWidth = 720;
inline constexpr uint32_t kBackBufferHeight = 480;
inline constexpr uint32_t kFormatLinearA8R8G8B8 = 18;
inline constexpr uint32_t kMultisampleNone = 17;
inline constexpr uint32_t kSwapEffectDiscard = 1;
inline constexpr uint32_t kFormatLinearD24S8 = 46;
inline constexpr uint32_t kPpFlagEmulateRefresh = 0x200;
inline constexpr uint32_t kPpFlagWidescreen = 0x10;
inline constexpr uint32_t kPpFlagProgressive = 0x40;
inline constexpr uint32_t kPalRefreshRate = 60;
inline constexpr uint32_t kDefaultPresentInterval = 0x44b77c;  // game data
inline constexpr uint32_t kCreateDeviceBehaviour = 0x40;
// The game's device word, which device creation fills.
inline constexpr uint32_t kGameDevice = 0x9570f4;
// Set to 1 before the device is made.
inline constexpr uint32_t kGraphicsStarted = 0xc05fd0;
inline constexpr uint32_t kPushBufferBytes = 0x100000;
inline constexpr uint32_t kKickOffBytes = 0x8000;
// The render-state shadow block made at start-up and its copy used by the
// cached setters.
inline constexpr uint32_t kStartupRenderStateShadow = 0x977160;
inline constexpr uint32_t kRenderStateShadowBytes = 1308;
inline constexpr uint32_t kStartupPresentMode = 4;

// Gamma settings (f32) and the ramp: red, green, blue, 256 bytes each.
inline constexpr uint32_t kGammaContrast = 0x9abd94;
inline constexpr uint32_t kGammaValue = 0x9abd98;
inline constexpr uint32_t kGammaBrightness = 0x9abd9c;
inline constexpr uint32_t kGammaRamp = 0x9abda0;
// The game data's gamma factors (f32).
inline constexpr uint32_t kGammaContrastBias = 0x4148f8;
inline constexpr uint32_t kGammaContrastScale = 0x4149cc;
inline constexpr uint32_t kGammaInputScale = 0x414a24;
inline constexpr uint32_t kGammaOutputScale = 0x414d24;

// View state.
inline constexpr uint32_t kViewFieldOfView = 0x977e30;
inline constexpr uint32_t kViewNear = 0x977e34;
inline constexpr uint32_t kViewFar = 0x977e38;
inline constexpr uint32_t kViewMatrices = 0x977ce0;  // four matrices, the second the projection
inline constexpr uint32_t kViewStateReady = 0x977e40;
inline constexpr uint32_t kViewFieldOfViewSource = 0x414d34;
inline constexpr uint32_t kView977E08Source = 0x3ec1c8;
inline constexpr uint32_t kViewNearSource = 0x41492c;
inline constexpr uint32_t kViewFarSource = 0x414d30;
inline constexpr uint32_t kViewWord977E08 = 0x977e08;
// View parameters set to the unit, and to 0.
inline constexpr uint32_t kViewUnitWords[] = {0x977e0c, 0x977e1c, 0x977df0, 0x977df4, 0x977df8};
inline constexpr uint32_t kViewZeroWords[] = {0x977e00, 0x977e04, 0x977e10, 0x977e14, 0x977e18, 0x977e20,
                                              0x977e24, 0x977e2c, 0x977de0, 0x977de4, 0x977de8};

// Render pools: {records, count, size}; the first word of each record is 1
// when the record is free.
inline constexpr uint32_t kRenderPool0 = 0x9aab78;
inline constexpr uint32_t kRenderPool1 = 0x9a6348;
inline constexpr uint32_t kRenderPool2 = 0x977fb8;
inline constexpr uint32_t kRenderPoolMatrix = 0x9aab30;
inline constexpr uint32_t kRenderPoolWords = 0x9aab50;  // two words: 0

// InitGameSystems' own tables and words.
inline constexpr uint32_t kNodeRecords = 0x9504c0;  // 73 records of 20 bytes, word +16
inline constexpr uint32_t kNodeRecordCount = 73;
inline constexpr uint32_t kNodeRecordSize = 20;
inline constexpr uint32_t kNodeRecordWord = 16;
inline constexpr uint32_t kChannelWords = 0x9b18a0;  // four words, 112 bytes apart
inline constexpr uint32_t kChannelWordStride = 112;
inline constexpr uint32_t kChannelSource = 0x9b1890;
inline constexpr uint32_t kChannelSourceValue = 0xc0606c;
// Arena 1's layout.
inline constexpr uint32_t kResidentBankOffset = 0x1f1800;
inline constexpr uint32_t kResidentBankBytes = 0xe800;
inline constexpr uint32_t kRenderArenaBytes = 0x1e0000;
inline constexpr uint32_t kGameHeapBytes = 0xc000;
inline constexpr uint32_t kGameHeapFreeUnits = 3070;
inline constexpr uint32_t kGameHeapPointer = 0xc05e20;  // 0 when arena 1 is not 16-byte aligned
inline constexpr uint32_t kLoadSlotPoolOffset = 0x1ec000;
inline constexpr uint32_t kLoadSlotPool = 0xc05e2c;  // {address, count 128, 0}
inline constexpr uint32_t kLoadSlotCount = 128;
inline constexpr uint32_t kLoadSlotSize = 176;

// LoadResidentBank: the holder record (its address is a word of the game
// data) {+0 buffer, +4 size, +8 loaded byte} and the file's name.
inline constexpr uint32_t kResidentBankHolder = 0x44d430;
inline constexpr uint32_t kResidentBankName = 0x40372c;

// CreateDefaultPixelShader: the shader block (0 until made).
inline constexpr uint32_t kDefaultPixelShader = 0xc05fec;
inline constexpr uint32_t kPixelShaderDefinitionBytes = 240;
inline constexpr uint32_t kPixelShaderBlockBytes = 252;
inline constexpr uint32_t kPixelShaderAllocAttributes = 0x24800000;

// No arguments unless stated. Each changes EAX, ECX, EDX and XMM0..XMM7 unless
// stated.
void InitSystemInfo();
// Loops for ever when not even 4096 bytes can be had for an arena.
void AllocateMemoryArenas();
void CreateGraphicsDevice();
void InitGameSystems();
void BuildGammaRamp();
// Changes EAX, ECX, EDX.
void InitViewState();
// Changes EAX, ECX, EDX.
void InitRenderPools();
// EAX: buffer, EDX: size.
void LoadResidentBank();
void CreateDefaultPixelShader();
void StartStartupTasks();

}  // namespace game::frame_loop_tasks_maths
