// The guest CPU state of one host thread, and the few process-wide words that
// every translated function reads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {
class AddressSpace;
}

namespace guest {

// One SSE register. Unions of arrays keep every view addressable without
// aliasing tricks; the record is 8-byte aligned, which is all the context has.
union Xmm {
    float f[4];
    uint32_t u[4];
    int32_t i[4];
    double d[2];
    uint64_t q[2];
    uint16_t w[8];
    uint8_t b[16];
};

union Mmx {
    uint64_t q;
    uint32_t u[2];
    uint16_t w[4];
    uint8_t b[8];
};

// 312 bytes, field order fixed: overrides, the kernel and diagnostics all read
// it by name, and dumps print it in this order.
struct GuestContext {
    uint32_t eax, ecx, edx, esp, ebx, esi, edi, ebp;
    uint32_t fs_base;
    uint32_t seh_ebp;   // the frame pointer copy that fiber switches and longjmp restore
    int32_t df;         // direction flag: non-zero runs string instructions downwards
    int32_t fp_top;     // x87 stack top 0..7
    int32_t fp_cmp;     // last x87 comparison: -1 below, 0 equal, 1 above, 2 unordered
    uint16_t fp_cw;     // x87 control word
    uint16_t fp_sw;     // x87 status word (written where the game stores it)
    double fp[8];       // x87 registers, physical order
    Xmm xmm[8];
    Mmx mm[8];          // MMX registers, kept apart from the x87 stack
};
static_assert(sizeof(GuestContext) == 312, "GuestContext layout");
static_assert(offsetof(GuestContext, fp) == 56, "GuestContext layout");
static_assert(offsetof(GuestContext, xmm) == 120, "GuestContext layout");
static_assert(offsetof(GuestContext, mm) == 248, "GuestContext layout");

inline constexpr uint32_t kTemplateFsBase = 0x4000;
inline constexpr uint16_t kTemplateFpCw = 0x037F;
inline constexpr uint16_t kTemplateFpSw = 0x4000;

// The value every thread's context starts from.
inline constexpr GuestContext kContextTemplate = [] {
    GuestContext c{};
    c.fs_base = kTemplateFsBase;
    c.fp_cw = kTemplateFpCw;
    c.fp_sw = kTemplateFpSw;
    return c;
}();

// A translated function: no host arguments, no meaningful host result. It works
// on the calling thread's context and on guest memory.
using GuestFn = void (*)();

// The calling thread's context. Translated functions fetch it once (ctx()) and
// keep the reference. constinit tells every includer that the variable has no
// dynamic initialiser, so an access is one thread-pointer-relative address
// instead of a call through the thread-local init wrapper.
extern thread_local constinit GuestContext tls_context;
inline GuestContext& ctx() { return tls_context; }

// The guest window: one host reservation holding all 4 GiB of guest
// addresses, plus 64 KiB so that an access starting just below 4 GiB stays
// inside it.
inline constexpr uint64_t kGuestWindowSize = (4ull << 30) + 0x10000;

// Where the window lies when the build fixes it (VLK_FIXED_GUEST_BASE, on
// unless the build turns it off). The accessors in guest/memory.h then add
// this constant instead of loading a variable, so translated code never
// reloads the base after a store or a call.
//
// 1 GiB: below 2 GiB, so the base is a 32-bit displacement. An access with the
// guest address in a register is one instruction with no base register
// ([reg + 0x40000000]), and a constant guest address below 1 GiB (the game's
// own data) is a plain absolute address. The range from 1 GiB to 5 GiB is
// empty in a position-independent program (the host places the image, its
// heap, libraries and stacks near the top of the address space) and leaves
// 1 GiB below for a program linked at a fixed low address.
//
// AddressSanitizer keeps its shadow memory from just below 2 GiB upwards, so
// its builds use 32 TiB instead: ordinary application memory there (the
// shadow and the gap below it end at 0x10007fff7fff), where the base takes a
// register.
#ifndef VLK_FIXED_GUEST_BASE
#define VLK_FIXED_GUEST_BASE 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VLK_GUEST_BASE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VLK_GUEST_BASE_ASAN 1
#endif
#endif
#ifdef VLK_GUEST_BASE_ASAN
inline constexpr uint64_t kFixedGuestBase = 0x2000'0000'0000;
#else
inline constexpr uint64_t kFixedGuestBase = 0x4000'0000;
#endif

// Host address of guest address 0 while a window exists, null otherwise. Set
// by whoever reserves the window. With the fixed base it equals
// kFixedGuestBase and the accessors do not read it; otherwise it is the base
// the accessors load.
extern uint8_t* guest_base;

// The base the accessors add: a compile-time constant with the fixed base.
inline uint8_t* guest_memory_base() {
#if VLK_FIXED_GUEST_BASE
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(kFixedGuestBase));
#else
    return guest_base;
#endif
}

// Reserves the guest window (size bytes) in space: at kFixedGuestBase with
// the fixed base, where the host chooses otherwise. Sets nothing else (the
// caller sets guest_base once the window is usable). On failure one line on
// stderr says why; with the fixed base that is either another window still
// held in this process or a host that refuses the address, and such a build
// cannot run elsewhere (VLK_FIXED_GUEST_BASE=OFF builds one that can).
bool reserve_guest_window(platform::AddressSpace& space, uint64_t size = kGuestWindowSize);

// Non-zero only while capture or coverage is configured.
extern uint32_t capture_word;

}  // namespace guest
