// The audio processor's last stage: the mixdown of each frame's 32 mix bins
// into 16-bit stereo (with a small reverb on bin 10), the SDL queued output
// that receives the 256-frame output block every eighth frame, the optional
// WAV capture (VLK_DSOUND_WAV), a table of 64 host PCM voices mixed into the
// output, and a diagnostic 440 Hz tone.
//
// Only SDL is tried: without a device the model runs silent, paced by the
// APU thread's own clock. RECOMP_APU_MIXDOWN_ALL=0 keeps only bins 0 and 1
// (no reverb); read once.
#pragma once

#include <cstdint>

#include "audio/apu_state.h"
#include "audio/apu_voices.h"

namespace audio {

// One frame's mixdown into the output block at slot (frame counter mod 8) x 32.
void apu_mixdown(MCPXAPUState* state, ApuBins bins);
// One sample of the reverb, channel 0 (left) or 1 (right).
float apu_reverb_sample(int channel, float input);

// Chooses and opens the output (SDL only).
void apu_output_start(MCPXAPUState* state);
// The fallback output does not exist here: nothing to stop.
void apu_waveout_stop();
// Called every APU frame; on frames whose counter & 7 is 7 it adds the test
// tone and the PCM voices to the block, queues it and zeroes it.
void apu_output_block(MCPXAPUState* state);

bool apu_sdl_open();
bool apu_sdl_active();
// Queued bytes / 4 while open and started, else -1.
int32_t apu_sdl_queued_frames();
// Appends frames to the capture, clears a queue over 96000 bytes, queues the
// frames and starts the device once more than 6143 bytes wait.
void apu_sdl_queue(const int16_t* data, uint32_t frames);
// Pauses the device (or resumes it: it restarts at the threshold), clearing
// its queue.
void apu_sdl_pause(bool paused);

// The other host back end is not provided: its probe reports unavailable.
bool apu_xaudio2_open();
bool apu_xaudio2_active();
void apu_xaudio2_submit(const int16_t* data, uint32_t frames);
int32_t apu_xaudio2_free_frames();
void apu_xaudio2_close();

// Host PCM voices, 64 slots under one process-wide lock.
struct ApuPcmVoice {
    int32_t active;
    int32_t loop;
    const int16_t* data;
    uint32_t length;    // bytes
    uint32_t channels;  // 1 or 2
    uint32_t rate;      // Hz
    uint64_t position;  // frames, 16.16 fixed point
    float volume;
};
inline constexpr int32_t kApuPcmVoices = 64;
void apu_pcm_table_init();
int32_t apu_pcm_voice_alloc();
// The slot to fill (data, length, channels, rate, volume); null for a bad slot.
ApuPcmVoice* apu_pcm_voice_get(int32_t slot);
bool apu_pcm_voice_play(int32_t slot, bool loop);
void apu_pcm_voice_stop(int32_t slot);
void apu_pcm_voice_free(int32_t slot);
bool apu_pcm_voice_seek(int32_t slot, uint32_t byte_offset);
struct ApuPcmQuery {
    uint32_t position_bytes;
    bool playing, looping;
};
bool apu_pcm_voice_query(int32_t slot, ApuPcmQuery* out);
int32_t apu_pcm_playing();
// Adds the active slots to n frames of the block, saturating.
void apu_pcm_mix(int16_t (*block)[2], uint32_t frames);

void apu_test_tone_toggle(MCPXAPUState* state);
bool apu_test_tone_on();
// Adds the tone (while on) to n frames, saturating.
void apu_test_tone_add(int16_t (*block)[2], uint32_t frames);

// Tests: closes the device and the capture, forgets the failed flag, drops
// the reverb lines, the tone and the PCM slots, and re-reads the switches.
void apu_output_reset_for_tests();
// Tests: the data bytes at which the capture stops (default the 4 GiB limit).
void apu_output_set_capture_limit_for_tests(uint64_t data_bytes);

}  // namespace audio
