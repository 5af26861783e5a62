// The host mixer's voices and dispatcher: one voice record per sound buffer the
// game creates through the hooked DirectSound entry points, the mixer state
// they share with the mixing pass, and dsound_mixer_call, which serves each
// hooked call.
//
// Guest objects handed to the game are small blocks of guest heap whose
// addresses are only keys; the sample data stays in guest memory, where the
// game writes it through the pointers Lock hands out and the mixing pass reads
// it. Every read and write of voices and mixer state happens under the one
// recursive mixer lock (dsound_mixer_lock), entered on guest threads through
// the wrapper that releases the virtual CPU while it blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/sync.h"

namespace audio {

// Results the guest receives in EAX.
inline constexpr uint32_t kDsOk = 0;
inline constexpr uint32_t kDsErrFail = 0x80004005;
inline constexpr uint32_t kDsErrOutOfMemory = 0x8007000E;
inline constexpr uint32_t kDsErrInvalidParam = 0x88780032;

// Format tags the mixer knows: PCM, and IMA ADPCM in 36-byte blocks of 64
// frames per channel.
inline constexpr uint16_t kFormatPcm = 1;
inline constexpr uint16_t kFormatImaAdpcm = 0x69;
inline constexpr uint32_t kAdpcmBlockBytes = 36;
inline constexpr uint32_t kAdpcmBlockFrames = 64;

inline constexpr uint32_t kMixBinCount = 32;     // bins the game may name (0..31)
inline constexpr uint32_t kOutputBinCount = 10;  // bins 0..9 reach the output
inline constexpr uint32_t kReverbSendBin = 10;
inline constexpr uint32_t kVoiceMaxBins = 8;
inline constexpr uint32_t kHrtfTaps = 31;
inline constexpr uint32_t kHistoryLength = 64;

// One side's head-related filter of a pass.
struct PositionalFilter {
    float coefficients[kHrtfTaps];
    float delay;   // frames
    int32_t peak;  // index of the largest coefficient magnitude
};

// The filters of a 3D mono voice: A feeds the left bins (0, 4, 6, 8), B the
// right bins (1, 5, 7, 9).
struct PositionalFilters {
    PositionalFilter a;
    PositionalFilter b;
    float level_a;
    float level_b;
    float normaliser;
    float pan_a;
    float pan_b;
};

// One host voice per guest buffer object.
struct DSoundVoice {
    uint32_t object = 0;     // guest address of the buffer object (the map key)
    int32_t references = 1;
    uint16_t format_tag = kFormatPcm;
    uint16_t channels = 1;     // 1 or 2 are mixed; a wider frame plays its first two
    uint16_t bits = 16;        // 8 or 16 (PCM)
    uint16_t block_align = 2;  // bytes per PCM frame, at least 1
    uint32_t sample_rate = 48000;
    // The sample memory. The dispatcher keeps data 0 unless [data, data +
    // bytes) lies in guest RAM or the contiguous window, so a pass that
    // reads only inside that range never leaves mapped memory.
    uint32_t data = 0;
    uint32_t bytes = 0;
    uint32_t loop_start = 0;   // bytes
    uint32_t loop_length = 0;  // bytes
    uint32_t own_memory = 0;   // sample memory the mixer allocated (0: the game's)
    uint32_t own_size = 0;     // the true size of that block
    uint8_t playing = 0;
    uint8_t looping = 0;
    double position = 0.0;     // frames, with fraction
    uint32_t frequency = 0;    // playback rate in Hz; 0 = the sample rate
    float volume = 1.0f;       // linear
    float headroom = 1.0f;     // linear
    uint8_t bin_count = 0;     // 0..8; 0 = bins 0 and 1 at the bin volume
    uint8_t bins[kVoiceMaxBins] = {};
    int32_t bin_volumes[kMixBinCount] = {};  // hundredths of a decibel, by bin number
    uint8_t is_3d = 0;
    float position3d[3] = {};
    float min_distance = 1.0f;
    float max_distance = 1e9f;
    float rolloff = 1.0f;
    float velocity[3] = {};
    float distance_factor = 1.0f;
    uint8_t filter_on = 0;
    float filter_frequency = 1.0f;
    float filter_damping = 1.0f;
    float filter_input_gain = 1.0f;
    float filter_low[2] = {};
    float filter_band[2] = {};
    // Gains and reverb sends per channel reached at the end of the last pass.
    float ramp_gains[2][kOutputBinCount] = {};
    float ramp_sends[2] = {};
    uint8_t ramp_valid = 0;
    // Positional history and the filters of the last pass.
    float history[kHistoryLength] = {};
    uint32_t history_count = 0;
    PositionalFilters filters = {};
    uint8_t filters_valid = 0;
    // ADPCM cache: two decoded blocks (start address, -1 = empty), 65
    // interleaved frames of up to two channels each, and the slot replaced next.
    int64_t adpcm_block[2] = {-1, -1};
    int16_t adpcm_samples[2][2 * (kAdpcmBlockFrames + 1)] = {};
    uint8_t adpcm_next = 0;
};

// Guest buffer object -> voice, iterated in address order by the mixing pass.
using DSoundVoiceMap = std::map<uint32_t, std::unique_ptr<DSoundVoice>>;
// Freed sample memory by block size (smallest fitting block first; among equal
// sizes the one returned first).
using DSoundMemoryCache = std::multimap<uint32_t, uint32_t>;

// Positional-audio modes.
inline constexpr int32_t kPositionalOff = 0;
inline constexpr int32_t kPositionalConsole = 1;
inline constexpr int32_t kPositionalClear = 2;
inline constexpr int32_t kPositionalMixed = 3;

// The process's mixer state. The reverb parameters (reverb.h) and the one-shot
// clip (mixer_output.h) are kept by their own files, under the same lock.
struct DSoundMixerState {
    platform::CriticalSection lock{};
    DSoundVoiceMap voices;
    std::vector<uint32_t> free_objects;  // reused last-in first-out
    DSoundMemoryCache memory_cache;
    uint32_t device_object = 0;
    float listener_position[3] = {};
    float listener_velocity[3] = {};
    uint8_t bin_headroom[kMixBinCount] = {};  // 0..7, a shift of the bin's gains
    // Settings from the shell: read by the mixing pass without the lock.
    std::atomic<int32_t> positional_mode{kPositionalClear};
    std::atomic<int32_t> speaker_output{0};  // 0 automatic, 1 stereo, 2 six channels
    float pos_mix_blend = 0.5f;              // the "Mixed" blend, 0..1
    uint32_t hrtf_index_table = 0;           // guest addresses of the game's tables
    uint32_t hrtf_coefficient_table = 0;
};

DSoundMixerState& dsound_mixer_state();

// The mixer lock (recursive). Guest threads release the virtual CPU while
// they wait for it; other threads simply block.
void dsound_mixer_lock();
void dsound_mixer_unlock();
class DSoundMixerLockGuard {
public:
    DSoundMixerLockGuard() { dsound_mixer_lock(); }
    ~DSoundMixerLockGuard() { dsound_mixer_unlock(); }
    DSoundMixerLockGuard(const DSoundMixerLockGuard&) = delete;
    DSoundMixerLockGuard& operator=(const DSoundMixerLockGuard&) = delete;
};

// Serves hooked operation `operation` (the row of DSoundHookTable) with the
// eight stack argument words in args (word 0 is the object for the object
// methods). result receives what the guest gets in EAX. False for an
// operation number the mixer does not serve (the translated entry point then
// runs). guest_address is not used.
bool dsound_mixer_call(uint32_t operation, uint32_t guest_address, const uint32_t args[8], uint32_t* result);

// Voice helpers (callers hold the lock).
uint32_t dsound_voice_alloc_memory(DSoundVoice& voice, uint32_t bytes);
void dsound_voice_release_memory(DSoundVoice& voice);
void dsound_voice_set_bins(DSoundVoice& voice, uint32_t list);
void dsound_voice_set_bin_volumes(DSoundVoice& voice, uint32_t list);
void dsound_voice_erase(DSoundVoice& voice);
// The voice of a guest buffer object, or null.
DSoundVoice* dsound_voice_find(uint32_t object);

// Byte/frame conversions of a voice's format (PCM: block align; ADPCM: 36 x
// channels bytes per 64 frames), in integers.
inline uint64_t dsound_voice_bytes_from_frames(const DSoundVoice& voice, uint64_t frames) {
    if (voice.format_tag == kFormatImaAdpcm) return frames / kAdpcmBlockFrames * kAdpcmBlockBytes * voice.channels;
    return frames * voice.block_align;
}
inline uint64_t dsound_voice_frames_from_bytes(const DSoundVoice& voice, uint64_t bytes) {
    if (voice.format_tag == kFormatImaAdpcm) return bytes / (uint64_t(kAdpcmBlockBytes) * voice.channels) * kAdpcmBlockFrames;
    return bytes / voice.block_align;
}

// Settings the interception layer passes on (dsound_hooks.h has the setters
// the shell calls).
void dsound_mixer_set_positional_mode(int32_t mode);
void dsound_mixer_load_pos_mix();
void dsound_mixer_set_output(int32_t output);
void dsound_mixer_set_hrtf_tables(uint32_t index_table, uint32_t coefficient_table);

// The I3DL2 listener record as the game passes it (levels in hundredths of a
// decibel, times in seconds), copied out of guest memory by the dispatcher.
struct DSoundI3dl2Listener {
    int32_t room;
    int32_t room_hf;
    float decay_time;
    float decay_hf_ratio;
    int32_t reflections;
    float reflections_delay;
    int32_t reverb;
    float reverb_delay;
    float diffusion;
    float density;
    float hf_reference;
};
// Reads the 48-byte listener record at guest address record (the caller has
// checked the range).
DSoundI3dl2Listener dsound_read_i3dl2_listener(uint32_t record);

// Provided by the reverb (reverb.cpp): derive and install new parameters.
// Called under the mixer lock.
void dsound_reverb_set_listener(const DSoundI3dl2Listener& listener);
// Provided by the output (mixer_output.cpp): open the output once per run
// (called under the mixer lock), and whether it has six channels.
void dsound_mixer_open_output();
bool dsound_mixer_output_six_channels();

// Log switch VLK_DSOUND_LOG: its first character ('\0' when unset).
char dsound_log_level();

// Forgets voices, objects, the cache, the device object, listener and
// headrooms, the first-call flags and the cached switches (tests). Does not
// touch the lock.
void dsound_mixer_reset_for_tests();

}  // namespace audio
