// The host mixer's output: an SDL callback device at 48 kHz in 32-bit float,
// stereo or six channels, or without a device a mix thread that renders at
// real-time pace so the game's buffers still play out and stop on time. Also
// the conversion of the ten mix bins into the device's channels, the optional
// WAV capture (VLK_DSOUND_WAV) and the one-shot clip that the voice-line patch
// plays beside the game's sound.
//
// dsound_mixer_open_output and dsound_mixer_output_six_channels are declared
// in mixer.h (the dispatcher calls them).
#pragma once

#include <cstdint>

namespace audio {

// Channels of the output: 6 or 2 (fixed once the output is open).
uint32_t dsound_output_channels();
// Whether an SDL device plays the output (false: the mix thread runs, or the
// output is not open yet).
bool dsound_output_has_device();

// SDL's audio callback: renders length / (4 x channels) frames into stream.
void dsound_mixer_sdl_callback(void* userdata, uint8_t* stream, int length);
// The mix thread's body: 480 frames every 10 ms on the steady clock until the
// output is reset (tests) or the process ends.
void dsound_mixer_thread();
// Frames the mix thread has rendered since the output opened.
uint64_t dsound_mix_thread_frames();

// Replaces the one-shot clip with count 16-bit mono samples at rate Hz,
// resampled to 48 kHz and scaled by gain / 32768. A call with no samples,
// count above 16777216, rate outside 4000..96000 or a gain that is no finite
// number is ignored (the current clip plays on).
void dsound_mixer_play_pcm(const int16_t* samples, uint32_t count, uint32_t rate, float gain);
// Adds the clip to bins 0 and 1 of n frames (the mixing pass, under the mixer
// lock).
void dsound_clip_mix(float* bins, uint32_t n);
// Samples of the current clip and its read index (tests).
uint64_t dsound_clip_length();
uint64_t dsound_clip_index();

// Converts n frames of 10 mix bins into the output's channels, each clamped
// to -1..1 (a value that is not a number becomes 0).
void dsound_output_convert(const float* bins, uint32_t n, bool six_channels, float* out);
// Appends n converted frames to the capture file, when one is open.
void dsound_output_capture(const float* out, uint32_t n);

// Tests: closes the device, stops the mix thread, closes the capture and lets
// the next dsound_mixer_open_output open afresh (switches read again). Call
// without the mixer lock held.
void dsound_output_reset_for_tests();
// Tests: while held, the mix thread skips its renders (so a test renders
// alone). Survives a reset.
void dsound_output_hold_thread_for_tests(bool hold);
// Tests: the data bytes at which the capture stops (default: the 4 GiB RIFF
// limit).
void dsound_output_set_capture_limit_for_tests(uint64_t data_bytes);

}  // namespace audio
