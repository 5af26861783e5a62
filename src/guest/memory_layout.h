// The guest address space of the emulated console, built once at boot inside
// one host reservation (guest address a is guest_base + a): RAM from 0 with its
// mirrors, the contiguous window and its tiled alias, the device apertures. The
// build also loads the executable's header and sections, registers its kernel
// import table and gives the boot thread its stack, TIB and TLS block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/address_space.h"

inline constexpr int kXboxMirrorCount = 28;

// What the layout built (host pointers, null when absent).
struct XboxMemoryLayout {
    platform::MemObject ram_section;
    platform::MemObject contiguous_section;
    uint8_t* base = nullptr;  // the RAM view at guest 0 (= guest_base)
    uint64_t ram_size = 0;    // mapped RAM size, 0 when not built
    uint8_t* mirrors[kXboxMirrorCount] = {};
    uint8_t* contiguous = nullptr;  // the window at guest 0x80000000 (view or plain memory)
    bool contiguous_is_view = false;
    uint8_t* tiled = nullptr;
    uint8_t* nv2a = nullptr;
    uint8_t* mcpx = nullptr;
    uint8_t* flash = nullptr;
    uint8_t* kernel_pe = nullptr;
    bool kernel_pe_separate = false;  // committed on its own (no contiguous window)
    bool tls_built = false;
    uint32_t tls_block_size = 0;  // TLS size + 4
    bool apu_trapped = false;
    bool nv2a_trace = false;  // RECOMP_NV2A_TRACE, RECOMP_PB_SCAN or RECOMP_PB_EXEC
    // The loaded image's range: the lowest section start and the highest
    // section end of the sections loaded (both 0 until one is).
    uint32_t image_lowest = 0;
    uint32_t image_highest = 0;
};

// The services of later subsystems that the layout starts or registers. The
// guest core sits below them, so they reach it only through these seams, which
// each subsystem fills at start-up (kernel_install_seams, nv2a_install_seams,
// audio_install_seams); tests replace them with fakes. A null entry is the
// safe default: nothing is registered, started or trapped.
struct MemoryLayoutHooks {
    // The kernel bridge: the executable's import table (guest address, count).
    void (*set_thunk_table)(uint32_t address, uint32_t count);
    // The headless device acknowledgement thread: started once the NV2A
    // aperture exists, stopped (and waited for) by the shutdown.
    void (*start_headless)();
    void (*stop_headless)();
    // The memory watch of RECOMP_WATCH (the core's own, watch.h, by default).
    void (*arm_memory_watch)();
    void (*disarm_memory_watch)();
    // The audio processor's register trap: emulates a faulting access to the
    // APU registers (guest 0xFE800000, 192 KB) and answers true when it did.
    // Only when one is installed does RECOMP_AC97_READY close those registers;
    // without one they stay plain memory.
    bool (*apu_access)(void* context, void* host_address, uint32_t guest_address, bool write);
};
MemoryLayoutHooks& memory_layout_hooks();
// Back to the defaults: only the core's own memory watch, nothing installed.
void memory_layout_reset_hooks();

// Builds the address space and loads the executable image (n bytes). 1 when
// the address space is usable (aperture failures are only warned about); 0 when
// it was already built or the RAM cannot be mapped. Runs on the boot thread: it
// sets that thread's esp and fills the TIB at its fs_base.
int32_t xbox_MemoryLayoutInit(const uint8_t* image, size_t n);
// Releases everything; a later init builds afresh.
void xbox_MemoryLayoutShutdown();

// The RAM size of the next init: the override when set, else the default.
void xbox_SetRamSize(size_t bytes);
void xbox_SetDefaultRamSize(size_t bytes);
size_t xbox_DefaultRamSize();

size_t xbox_GetRamSize();
uint8_t* xbox_GuestBase();
uint8_t* xbox_RamView();
const platform::MemObject* xbox_RamSection();
// 1 when 0xFFFF < a < RAM size + 0x10000 (the tail reaches into the first
// mirror, so without that mirror the limit is the RAM size).
int32_t xbox_IsRamAddress(uint32_t a);
int32_t xbox_ApuTrapped();
// Reopens trapped APU registers as plain memory and removes their trap (for a
// model that failed to start, whose accesses would otherwise each end in the
// crash report). 1 when they were trapped.
int32_t xbox_ApuReleaseTrap();
// Debugging aid: every mirror read-only.
void xbox_ProtectMirrors();

// Host page protection inside the guest window, the one place the core (its
// traps, watches and debugging aids) and the kernel's memory exports change
// it. [address, address + size) must lie in mapped guest memory; the previous
// protection of its first page goes to *old when given. False (errno set) when
// refused. Allocates nothing: trap handlers call it.
bool xbox_ProtectPages(void* address, size_t size, platform::Protect protect, platform::Protect* old = nullptr);
// Commits zeroed memory at a fixed host address inside the guest window (whole
// host pages). A range that is already mapped as a whole only takes the new
// protection and keeps its contents; a range partly mapped, outside the window
// or at a null address is refused (null, errno set).
void* xbox_CommitPages(void* address, size_t size, platform::Protect protect);

const XboxMemoryLayout& xbox_Layout();
// The reservation, or null when the layout is not built.
platform::AddressSpace* xbox_AddressSpace();

// True when the 4-byte access at guest a lies in a mapped window (RAM from
// 0x10000, the contiguous window, the apertures) that runtime code may read
// and write directly: registers closed for a device's trap (the APU while
// trapped) do not count.
bool xbox_IsMappedDword(uint32_t a);
// True when [a, a + n) lies inside one mapped window (n of 0 counts as 1).
bool xbox_IsMappedRange(uint32_t a, uint64_t n);
