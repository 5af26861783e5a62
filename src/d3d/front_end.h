// The renderer front end's call handler: turns each hooked Direct3D call into
// changes of the one renderer state and into back-end operations, and decides
// which calls the renderer takes (the library code is then skipped).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "d3d/hooks.h"

namespace d3d {

// Guards d3d_state, the shader tables and every back-end call of the front end.
extern std::recursive_mutex d3d_mutex;

// 0 until start-up has run; back to 0 when start-up must be tried again.
extern uint8_t d3d_initialised;
// The renderer mirrors the GPU model instead of drawing to the window.
extern bool d3d_mirror;

// Which hook indices the renderer takes, and the argument bytes a taken call
// releases. Written once, at the first call after a successful start-up.
extern bool d3d_taken[kD3dHookCount];
extern int32_t d3d_taken_bytes[kD3dHookCount];
// Set at the first call of an index the handler has nothing to do for; later
// calls of that index skip the lock. Only ever goes from clear to set.
extern std::atomic<bool> d3d_no_work[kD3dHookCount];

// The argument of the last D3DDevice_EndVisibilityTest.
extern uint32_t d3d_pending_visibility_index;

// The game code addresses found on the guest stack at the last draw call,
// read by the back end to recognise the game's draw sites.
struct DrawCallerTrace {
    uint32_t count = 0;          // 0..8
    uint32_t address[8] = {};    // nearest first, each in the game's code range
    uint32_t marker_argument = 0;  // the word after the first marker word, or 0
};
extern DrawCallerTrace d3d_draw_caller_trace;

// The game's code range as the draw-caller scan sees it, and the marker word.
inline constexpr uint32_t kGameCodeFirst = 0x11000;
inline constexpr uint32_t kGameCodeEnd = 0x37A480;
inline constexpr uint32_t kDrawCallerMarker = 0x308D6F;

// Guest address of the 20-byte substitute vertex-buffer resource of
// D3DDevice_DrawVerticesUP (0 until the first UP draw takes it from the heap).
extern uint32_t d3d_up_buffer;

// The offset in the library's device object of its visibility report block
// pointers (one block per 256 report indices, 16 bytes per report).
inline constexpr uint32_t kDeviceReportBlocks = 2004;

// Before the library code of a hooked call: 1 when the renderer took it
// (regs' eax and esp then hold the call's result and released stack).
int d3d_handle_call(int index, HookRegisters& regs);
// After the library code of a call that was not taken.
void d3d_after_call(int index, const HookRegisters& regs);

// Builds d3d_taken from VLK_D3D_TAKE (whole items only) unless mirroring or
// VLK_D3D_KEEP_NV2A is set. Run once after a successful start-up.
void d3d_build_take_list();

// Fills d3d_draw_caller_trace from the guest stack at esp.
void d3d_scan_draw_callers(uint32_t esp);

// The one guest-span check of the front end: true when [a, a + n) lies in
// mapped guest memory. A refusal logs one line (what, address, length),
// rate-limited over the run, and the caller drops its work.
bool d3d_guest_span(uint32_t a, uint64_t n, const char* what);
// Refusal lines printed so far (tests).
uint32_t d3d_guest_span_refusals();

// Forgets the take list, the no-work flags, the once-read switches and the
// logs' budgets. For tests.
void d3d_front_end_reset_for_tests();

}  // namespace d3d
