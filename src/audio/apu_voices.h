// The audio processor's voice processor: once per APU frame (32 samples at
// 48 kHz) it walks the three voice lists, steps every active voice's
// envelopes, fetches its samples from guest memory (buffers through the
// scatter-gather table, streams through segment lists; PCM or IMA ADPCM),
// resamples them at the voice's pitch, filters them, applies the positional
// filters to voices 0..63 and adds them into up to eight of the 32 mix bins.
//
// Every guest access (descriptors, scatter-gather entries, segments, samples,
// notifiers) goes through the shared range check: outside mapped guest memory
// a read gives 0 and a write is dropped, with a rate-limited line.
//
// RECOMP_APU_RESAMPLE=sinc selects the windowed-sinc interpolator; anything
// else (or unset) the linear one. Read once.
#pragma once

#include <cstdint>

#include "audio/apu_state.h"

namespace audio {

inline constexpr uint32_t kApuFrameSamples = 32;
inline constexpr uint32_t kApuBins = 32;
using ApuBins = float[kApuBins][kApuFrameSamples];
using ApuFrame = float[2];

// Descriptor words the voice processor reads besides those of apu_methods.h.
inline constexpr uint32_t kVdBins = 0x00;
inline constexpr uint32_t kVdFormat = 0x04;
inline constexpr uint32_t kVdAmpEnvA = 0x08;
inline constexpr uint32_t kVdAmpEnvB = 0x0C;
inline constexpr uint32_t kVdModEnvA = 0x10;
inline constexpr uint32_t kVdModEnvB = 0x14;
inline constexpr uint32_t kVdBufferBase = 0x20;
inline constexpr uint32_t kVdLoopStart = 0x24;
inline constexpr uint32_t kVdEnd = 0x5C;
inline constexpr uint32_t kVdVolume0 = 0x60;
inline constexpr uint32_t kVdFilterA = 0x74;
inline constexpr uint32_t kVdFilterB = 0x78;

// Format word bits.
inline constexpr uint32_t kFmtMultipass = 1u << 21;
inline constexpr uint32_t kFmtPersistent = 1u << 23;
inline constexpr uint32_t kFmtStream = 1u << 24;
inline constexpr uint32_t kFmtLoop = 1u << 25;
inline constexpr uint32_t kFmtClearSource = 1u << 26;
inline constexpr uint32_t kFmtStereo = 1u << 27;

// --- Envelopes, fetch, voice off ---

// One step of an envelope (once per APU frame): the descriptor offsets of its
// A, B and release words and of its level word, its counter and state masks.
// Returns the level, nominally 0..1.
float apu_envelope_step(MCPXAPUState* state, uint32_t voice, uint32_t a_offset, uint32_t b_offset,
                        uint32_t release_offset, uint32_t level_offset, uint32_t counter_mask, uint32_t state_mask);
float apu_amp_envelope_step(MCPXAPUState* state, uint32_t voice);
float apu_mod_envelope_step(MCPXAPUState* state, uint32_t voice);

// Decodes up to max_frames stereo frames of the voice at its position and
// advances it (looping, stream switching, notifications). Returns the frames
// produced, or -1 when the voice is paused, starved or switched off.
int32_t apu_voice_fetch(MCPXAPUState* state, uint32_t voice, ApuFrame* out, int32_t max_frames);

// Clears the voice's active bit, signals its notifier (bytes 15, then 14 := 1)
// and raises the voice notification status (bits 5 and 6).
void apu_voice_off(MCPXAPUState* state, uint32_t voice);

// Replaces the masked bits of a descriptor word with value shifted to the
// mask's lowest set bit; mask 0 leaves the word unchanged.
void apu_voice_set_field(MCPXAPUState* state, uint32_t voice, uint32_t offset, uint32_t mask, uint32_t value);

// Descriptor word access with the range check (0 / dropped outside memory).
uint32_t apu_vd_read(MCPXAPUState* state, uint32_t voice, uint32_t offset);
void apu_vd_write(MCPXAPUState* state, uint32_t voice, uint32_t offset, uint32_t value);

// The guest address of a notifier: register 0x115C + 0x20 + (voice x 4 + list) x 16.
uint32_t apu_notifier_address(MCPXAPUState* state, uint32_t voice, uint32_t list);

// Accesses that fell outside mapped guest memory since the last reset.
uint64_t apu_voice_bad_accesses();

// --- Voice processor ---

// Diagnostics of a voice, filled by each frame it is processed in.
struct ApuVoiceStatus {
    uint8_t seen, paused, stereo, multipass;
    uint8_t bins[8];
    uint16_t volumes[8];
    uint32_t source_bin;
    float rate;
};
const ApuVoiceStatus& apu_voice_status(uint32_t voice);

// Counters of the statistics lines (reset by their reader).
struct ApuVoiceCounters {
    uint64_t listed, active, paused, multipass;
    float voice_peak;   // largest |sample| a voice added
    float max_amp_env;  // largest amplitude envelope level
};
ApuVoiceCounters& apu_voice_counters();

// Adds one frame of every active listed voice into the 32 x 32 bins.
void apu_process_voices(MCPXAPUState* state, ApuBins bins);

// One per-sample step of the positional filter towards its targets (1%).
void apu_hrtf_smooth(ApuVoicePositional* positional);

// The voice's rate r = 2^(-(depth x modulation + pitch) / 4096): the source
// advances 1 / max(r, 1/64) frames per output frame.
double apu_voice_rate(int32_t pitch, int32_t depth, float modulation);

// The sinc table for a cutoff (257 phases x 16 taps, each phase summing to 1),
// built for the cutoff rounded to 0.01 (so within 0.005 of it) on first use
// and kept. Tables built so far.
const float (*apu_sinc_table(float cutoff))[16];
uint64_t apu_sinc_rebuilds();
// I0, the modified Bessel function of the first kind, from its power series
// through the term (y/2)^48 / (24!)^2.
double apu_bessel_i0(double y);

// Tests and benchmarks: chooses the interpolator (true = sinc) in place of
// RECOMP_APU_RESAMPLE; reset re-reads the switch, drops the sinc tables and
// clears the statuses and counters.
void apu_voices_set_sinc(bool sinc);
void apu_voices_reset_for_tests();

}  // namespace audio
