// The audio processor's front-end methods: a write to the method window
// (aperture offsets 0x20000..0x2FFFF; the method is the offset - 0x20000, the
// parameter the value) is performed at once on the faulting guest thread. The
// methods edit voice descriptors in guest memory, link voices into the three
// voice lists, fill the HRIR table and the stream segment and scatter-gather
// tables, and count every method for the statistics.
//
// The host arrays hold 256 voices and 128 HRIR entries: a method naming a
// voice of 256 or more is not performed (only the last-method registers and
// the count change), and coefficient writes to an HRIR entry of 128 or more
// are dropped.
#pragma once

#include <cstdint>

#include "audio/apu_state.h"

namespace audio {

// Voice descriptor words (128 bytes per voice at register 0x202C + n x 128).
inline constexpr uint32_t kApuVoiceBytes = 128;
inline constexpr uint32_t kVdMisc = 0x18;
inline constexpr uint32_t kVdPositional = 0x1C;
inline constexpr uint32_t kVdEnvCounters = 0x34;
inline constexpr uint32_t kVdState = 0x54;
inline constexpr uint32_t kVdPosition = 0x58;
inline constexpr uint32_t kVdAmpRelease = 0x6C;
inline constexpr uint32_t kVdPitchLink = 0x7C;
inline constexpr uint32_t kVdStatePaused = 1u << 18;
inline constexpr uint32_t kVdStateActive = 1u << 21;

inline constexpr uint32_t kApuMethodCounts = 16384;

void apu_fe_method(MCPXAPUState* state, uint32_t method, uint32_t value);
// A read of the method window: 0x80 at offset 0x10, else 0.
uint32_t apu_method_read(uint32_t method);

// Sets or clears a voice's lock bit under the model lock and wakes the APU
// thread. Voices of 256 or more are ignored.
void apu_voice_lock(MCPXAPUState* state, uint32_t voice, bool on);
bool apu_voice_locked(const MCPXAPUState* state, uint32_t voice);

// A voice's positional targets from an HRIR entry (63 floats): the delay
// clamped to -42..42, the taps scaled so that the sum of the absolute left and
// right tap sums is 2.
void apu_hrtf_set_target(ApuVoicePositional* positional, const float* entry, float delay);

// The statistics lines: up to eight most counted methods, then every count
// cleared.
void apu_log_fe_methods();
uint32_t apu_method_count(uint32_t method);
void apu_clear_method_counts();

// The host address of a voice descriptor word, or null (voice of 256 or more,
// or a descriptor outside mapped guest memory).
uint8_t* apu_voice_word(MCPXAPUState* state, uint32_t voice, uint32_t offset);

}  // namespace audio
