// The guest CPU state of one host thread, and the few process-wide words that
// every translated function reads.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Host address of guest address 0. Written once before guest code runs;
// translated code reloads it after every call it makes.
extern uint8_t* guest_base;

// Non-zero only while capture or coverage is configured.
extern uint32_t capture_word;

}  // namespace guest
