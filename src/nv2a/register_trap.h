// The NV2A register aperture as a live device. Translated code treats the
// aperture (guest 0xFD000000, 16 MB) as plain memory; once the GPU model
// serves it, everything but PRAMIN (offsets 0x700000..0x7FFFFF, left as
// ordinary memory) is closed, so each register load or store faults into
// nv2a_register_trap. The trap decodes the instruction with the shared x86-64
// decoder (platform/x86_decode.h), performs the access through the register
// model and resumes after it. Host code that knows it talks to the GPU calls
// nv2a_mmio_read / nv2a_mmio_write directly.
//
// Polling rule (reads only, per guest thread): a read of the channel-0 DMA get
// register, or a read of the same register as the thread's previous read,
// yields the virtual CPU; from the 33rd repeat on (the 34th read in a row of
// one register) each read naps 100 us with the virtual CPU released instead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/x86_decode.h"

namespace platform {
struct TrapInfo;
enum class TrapResult : uint8_t;
}  // namespace platform

// The instruction forms the trap performs: the register loads and stores, the
// read-modify-write and compare forms the game's graphics library uses, and
// every form the compiler emits for the typed guest accessors (sign-extending
// loads, ADD/SUB/XOR into memory).
inline constexpr platform::X86FormSet kNv2aTrapForms{
    platform::X86Form::MovStore, platform::X86Form::MovLoad,  platform::X86Form::MovStoreImm,
    platform::X86Form::Movzx,    platform::X86Form::Movsx,    platform::X86Form::Movsxd,
    platform::X86Form::AluLoad,  platform::X86Form::CmpLoad,  platform::X86Form::OrStore,
    platform::X86Form::AndStore, platform::X86Form::AddStore, platform::X86Form::SubStore,
    platform::X86Form::XorStore, platform::X86Form::CmpStore, platform::X86Form::TestReg,
    platform::X86Form::AluImm,   platform::X86Form::CmpImm,   platform::X86Form::TestImm,
    platform::X86Form::BitTestImm,
};

inline constexpr uint32_t kNv2aApertureSize = 0x1000000;
inline constexpr uint32_t kNv2aPraminOffset = 0x700000;
inline constexpr uint32_t kNv2aPraminSize = 0x100000;
// The channel-0 DMA get register: polled by the game while it waits for the
// pusher.
inline constexpr uint32_t kNv2aDmaGetOffset = 0x800044;
// Reads of one register in a row beyond which every read naps.
inline constexpr uint32_t kNv2aPollRepeatsBeforeNap = 33;
inline constexpr uint32_t kNv2aPollNapMicroseconds = 100;

// True while the GPU model serves the aperture (the trap is installed).
bool nv2a_mmio_enabled();
// The aperture's host address while served, else null.
uint8_t* nv2a_aperture();

// Register access at an offset into the aperture (0..0xFFFFFF); size 1, 2, 4
// or 8. Reads apply the polling rule. NV2A_MMIO_TRACE (an integer) traces that
// many accesses.
uint64_t nv2a_mmio_read(uint32_t offset, unsigned size);
uint32_t nv2a_mmio_read32(uint32_t offset);
void nv2a_mmio_write(uint32_t offset, uint64_t value, unsigned size);
void nv2a_mmio_write32(uint32_t offset, uint32_t value);

// Serves the 16 MB aperture at host address aperture (inside the guest
// window): installs nv2a_register_trap at the device order and closes every
// page but PRAMIN. False, with "[NV2A] cannot trap the register aperture",
// when the pages cannot be closed (nothing stays installed then).
bool nv2a_register_trap_install(uint8_t* aperture);
// Opens the aperture again and removes the handler (tests).
void nv2a_register_trap_remove();

// The trap handler: emulates a faulting access inside the served aperture and
// resumes after the instruction; anything else passes. A form it does not
// emulate is logged once per form ("[NV2A] undecoded register access ...")
// and passes on to the crash report.
platform::TrapResult nv2a_register_trap(platform::TrapInfo& info);

// Naps taken by the polling rule so far (all threads).
uint64_t nv2a_mmio_nap_count();
// Distinct undecoded forms reported so far.
uint32_t nv2a_undecoded_count();
