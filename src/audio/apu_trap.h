// The audio processor's trapped register access: a host instruction of the
// translated code whose memory operand lies in the closed register part of the
// aperture faults; the trap decodes it with the shared x86-64 decoder,
// performs it against the register model (one whole 32-bit cell per access),
// updates the thread's saved registers and flags and resumes after it.
//
// RECOMP_APU_TRACE=n prints the first n accesses (values below 2 mean 400).
#pragma once

#include <cstdint>

#include "audio/apu_state.h"
#include "platform/x86_decode.h"

namespace audio {

// Every form the decoder performs exactly: the plain, logical and arithmetic
// accesses, compares, tests, bit tests, and the widening loads.
extern const platform::X86FormSet kApuTrapForms;

// Serves one access: context is the saved ucontext_t, guest_address the
// faulting guest address (offset = guest_address - 0xFE800000 in 32 bits).
// The low byte of the result is 1 when the access was performed and the
// context rewritten, 0 when not (the fault then goes on to the crash report:
// the first 20 failures print one line each).
uint32_t apu_mmio_access(MCPXAPUState* state, void* context, void* host_address, uint32_t guest_address,
                         bool write);

// The memory layout's trap seam: serves the 512 KB from 0xFE800000 while a
// model exists.
bool apu_trap_access(void* context, void* host_address, uint32_t guest_address, bool write);

// ModRM, SIB and displacement bytes of a ModRM byte.
uint32_t apu_modrm_length(uint8_t modrm);

uint32_t apu_decode_failures();
// Clears the failure and trace counters and re-reads RECOMP_APU_TRACE (tests).
void apu_trap_reset_counters();

}  // namespace audio
