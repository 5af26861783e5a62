// Positional filters of the host mixer: with a positional-audio mode other than
// "Off", each mono 3D voice is rendered through a pair of 31-tap head-related
// filters taken from the tables the game's sound library carries in guest
// memory. "Console" convolves with the filters as the console decodes them
// (times the chip gain), "Clear" keeps only each side's broadband level, and
// "Mixed" blends normalised filtering with a plain delayed level pan. Each pass
// cross-fades from the previous pass's filters to the new ones.
#pragma once

#include <cstdint>

#include "audio/mixer.h"

namespace audio {

// Where the filters of a direction are in the game's tables: the index-table
// entry, and whether the halves are exchanged (sources on the left).
struct HrtfTableIndex {
    uint32_t index;
    bool swap;
};
// The table index of azimuth az and elevation el (degrees, |az| <= 180,
// |el| <= 90): elevation quantised to 6 degrees, azimuth to 3, 6 or 12 degrees
// by elevation band.
HrtfTableIndex dsound_hrtf_table_index(float az, float el);

// One coefficient byte decoded for a mode: "Console" as the console's
// floating-point byte (times chip_gain), "Clear" and "Mixed" as sign and
// magnitude over 128.
float dsound_hrtf_decode(uint8_t byte, int32_t mode, float chip_gain);

// The inputs of a pass that do not depend on the voice.
struct PositionalSettings {
    int32_t mode = kPositionalClear;
    float blend = 0.5f;      // the "Mixed" blend X, 0..1
    float pan_db = 6.0f;     // pan pair depth; 0 or less: no pan pair
    float chip_gain = 1.0f;  // "Console" coefficient scale
    uint32_t index_table = 0;
    uint32_t coefficient_table = 0;
};

// The filters of a direction. A direction out of range (|az| > 180, |el| > 90,
// or not finite) and tables outside mapped guest memory give zero filters with
// all gains 1 (silence on the filtered path).
PositionalFilters dsound_positional_filters(float az, float el, const PositionalSettings& settings);

// The convolution of one filter with the voice's history ring, whose newest
// sample sits at index `current` (modulo 64).
float dsound_positional_fir(const PositionalFilter& f, const float* history, uint32_t current);

// One frame of the positional path: writes the dry sample s into the voice's
// history and gives the two side outputs, cross-faded from old to now by
// w = (frame + 1) / frames. Passing the same set as old and now skips the
// cross-fade.
void dsound_positional_frame(DSoundVoice& voice, const PositionalFilters& old, const PositionalFilters& now,
                             const PositionalSettings& settings, float s, float w, float* left, float* right);

// The positional path over m consecutive frames of a pass, frame by frame the
// same as dsound_positional_frame: dry[k] is frame first + k's dry sample,
// left[k] and right[k] receive its side outputs, cross-faded with
// w = (first + k + 1) * inv_frames. The convolutions run over the block at
// once, several frames per instruction.
void dsound_positional_block(DSoundVoice& voice, const PositionalFilters& old, const PositionalFilters& now,
                             const PositionalSettings& settings, const float* dry, uint32_t m, uint32_t first,
                             float inv_frames, float* left, float* right);

// VLK_DSOUND_CHIP_GAIN in decibels (unset or empty: 9.5) as a linear gain,
// read once: at most +30 dB, 10^-3 below -60 dB, 1.0 for a value that is no
// finite number.
float dsound_chip_gain();
// The same rule for a given value (null = unset).
float dsound_chip_gain_from(const char* value);

// The pan pair depth in decibels. The first call of a run reads VLK_MIX_PAN_DB
// (default 6; a value that is no finite number keeps the default) and
// VLK_MIX_PAN_FILE. With a pan file, every 48000 rendered frames (and at the
// first pass) the file's first number becomes the depth when it differs.
// Called once per pass with the pass's frame count.
float dsound_pan_depth_for_pass(uint32_t frames);

// Drops the cached switches and the pan state (tests).
void dsound_hrtf_reset_for_tests();

}  // namespace audio
