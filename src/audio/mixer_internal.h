// Declarations shared by the mixer's own files (mixer.cpp, mixer_voices.cpp,
// dsound_hooks.cpp) and its tests; not for the rest of the program.
#pragma once

#include <cstdint>

#include "audio/mixer.h"

namespace audio {

// Guest pointers that passed the range checks of the dispatcher, or were
// refused (a rate-limited line each). For tests and diagnostics.
uint64_t dsound_bad_pointer_count();

// "Off", "Console", "Clear", "Mixed", or "?".
const char* dsound_positional_mode_name(int32_t mode);

namespace detail {

// [address, address + bytes) lies in one mapped guest window.
bool guest_range_ok(uint32_t address, uint64_t bytes);
// An out-pointer the dispatcher may write a u32 through: null (skipped) or
// mapped.
bool out_pointer_ok(uint32_t pointer);
// Sample memory: [address, address + bytes) in guest RAM or the contiguous
// window, never in an aperture. Empty ranges pass.
bool sample_range_ok(uint32_t address, uint64_t bytes);
// Logs a refused pointer (rate-limited) and returns E_FAIL.
uint32_t bad_pointer(uint32_t operation, uint32_t pointer);
void report_bad_pointer(uint32_t operation, uint32_t pointer);

// Operations served in mixer_voices.cpp (under the mixer lock).
uint32_t op_create_sound_buffer(const uint32_t* args);
uint32_t op_buffer(uint32_t operation, DSoundVoice& voice, const uint32_t* args);
// Restarts the clock of the Lock log lines.
void reset_lock_log_clock();

}  // namespace detail
}  // namespace audio
