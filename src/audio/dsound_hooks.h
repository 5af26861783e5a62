// DirectSound interception: the engine choice, DSoundHookTable, the hook
// thunks and the setters through which the shell's settings reach the mixer.
//
// By default 34 entry points of the game's DirectSound library are overridden
// by host thunks served by the host mixer (mixer.h). With VLK_AUDIO_ENGINE
// exactly "apu" every thunk runs the translated entry point instead.
#pragma once

#include <cstdint>

namespace guest {
class GuestTable;
}

namespace audio {

// One row of DSoundHookTable: the row number is the hook index and the
// mixer's operation number.
struct DSoundHookRow {
    uint32_t guest_address;  // 0 for an empty row
    const char* name;        // null for an empty row
    int32_t arg_bytes;       // stack argument bytes the entry point releases
};

inline constexpr uint32_t kDSoundHookCount = 36;
extern const DSoundHookRow DSoundHookTable[kDSoundHookCount];

// Hook indices used by name.
enum DSoundHook : uint32_t {
    kHookDirectSoundCreate = 0,
    kHookUseFullHrtf = 2,
    kHookGetCurrentPosition = 3,
    kHookGetStatus = 4,
    kHookLock = 5,
    kHookPlay = 6,
    kHookBufferRelease = 7,
    kHookSetBufferData = 8,
    kHookSetCurrentPosition = 9,
    kHookSetDistanceFactor = 10,
    kHookSetFilter = 11,
    kHookSetFrequency = 12,
    kHookSetHeadroom = 13,
    kHookSetLoopRegion = 14,
    kHookSetMaxDistance = 15,
    kHookSetMinDistance = 16,
    kHookSetMixBinVolumes = 17,
    kHookSetMixBins = 18,
    kHookSetPosition = 20,
    kHookSetRolloffFactor = 21,
    kHookSetVelocity = 22,
    kHookSetVolume = 23,
    kHookStop = 24,
    kHookStopEx = 25,
    kHookUnlock = 26,
    kHookCommitDeferredSettings = 27,
    kHookCreateSoundBuffer = 28,
    kHookDownloadEffectsImage = 29,
    kHookGetSpeakerConfig = 30,
    kHookDeviceRelease = 31,
    kHookSetI3dl2Listener = 32,
    kHookSetMixBinHeadroom = 33,
    kHookListenerSetPosition = 34,
    kHookListenerSetVelocity = 35,
};

// True when the host mixer serves DirectSound: VLK_AUDIO_ENGINE unset or not
// exactly "apu". Read once and cached for the run.
bool dsound_engine_is_host();

// Serves a hooked call on the calling guest thread: 1 when the mixer
// completed it (EAX = result, stdcall return), 0 when the translated entry
// point must run.
int dsound_hook_call(uint32_t index);

// Adds the 34 thunks to the program's table as overrides of their entry
// points. Each thunk falls back to the entry point it overrides.
void dsound_register_overrides(guest::GuestTable& table);

// The shell's settings.
void dsound_set_positional_mode(int32_t mode);
void dsound_set_speaker_output(int32_t output);

// Forgets the cached engine choice (tests).
void dsound_hooks_reset_for_tests();

}  // namespace audio
