// The host mixer's mixing pass: every playing voice is fetched from guest
// memory (PCM or IMA ADPCM), interpolated at its pitch with an 8-point Lagrange
// kernel, looped or stopped, filtered, and summed into ten mix bins and a
// reverb send with ramped gains (3D distance, front/rear and centre split,
// Doppler). Mono 3D voices may take the positional path (hrtf.h). The reverb,
// the one-shot clip, the crosstalk and the output conversion complete the
// pass.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/mixer.h"

namespace audio {

// The pass's mix buffer: bins holds frames x 10 floats (frame-major, float k
// of a frame is mix bin k), send one reverb-send float per frame.
struct MixBuffer {
    std::vector<float> bins;
    std::vector<float> send;
};
const MixBuffer& dsound_mix_buffer();

// Renders frames of 48 kHz output into output (the output's channel count,
// mixer_output.h). Runs on the audio thread; takes the mixer lock itself.
void dsound_mixer_render(float* output, uint32_t frames);

// The mixing part of a pass: fills the mix buffer with the voices, the clip,
// the reverb (under the mixer lock) and the crosstalk. Without the output
// conversion, for tests and for dsound_mixer_render.
void dsound_mixer_mix(uint32_t frames);

// One sample of one channel at an integer frame of the voice's data, in
// -1..1. A read that would leave [data, data + bytes) gives 0.
float dsound_voice_fetch(DSoundVoice& voice, uint64_t frame, uint32_t channel);

// One channel of an IMA ADPCM block: the header's predictor and step index
// (0..88), then the eight 4-byte code groups of the channel (low nibble
// first). Writes 65 samples at out[0], out[stride], ...: the predictor, then
// one per code.
void dsound_ima_decode_channel(int32_t predictor, int32_t index, const uint32_t words[8], int16_t* out,
                               uint32_t stride);

// The eight Lagrange weights for taps at -3..4 around a fraction x in [0, 1).
void dsound_lagrange_weights(double x, double weights[8]);

// What a voice's position makes of its gains.
struct Voice3D {
    float attenuation = 1.0f;  // distance t
    float front = 1.0f;        // f (bins 6, 7)
    float rear = 0.0f;         // q (bins 8, 9)
    float centre = 1.0f;       // c (bin 2)
    float azimuth = 0.0f;      // degrees, 0 ahead, positive to +x
    float elevation = 0.0f;    // degrees, positive to +y
    float distance = 0.0f;
};
Voice3D dsound_voice_3d(const DSoundVoice& voice, const float listener[3], bool six_channels);

// The voice's gains per channel and output bin and its reverb sends.
struct VoiceGains {
    float bins[2][kOutputBinCount] = {};
    float sends[2] = {};
};
VoiceGains dsound_voice_gains(const DSoundVoice& voice, const Voice3D& where, const uint8_t bin_headroom[kMixBinCount]);

// Frames of data per output frame: the playback rate over 48000, shifted by
// the Doppler effect for 3D voices (listener velocity given).
double dsound_voice_step(const DSoundVoice& voice, const float listener_position[3],
                         const float listener_velocity[3]);

// The load sampler the pass calls with slot 2 at its start (the GPU model's,
// filled at start-up; nothing when unset).
void dsound_set_load_sampler(void (*sampler)(uint32_t slot));

// Drops the cached VLK_DSOUND_ONLY switch (tests).
void dsound_mix_pass_reset_for_tests();

}  // namespace audio
