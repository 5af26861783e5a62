// The renderer's interception of the game's Direct3D library: one override
// (a hook thunk) per entry point of D3dHookTable, plus the game's occlusion
// query begin. A thunk tells the front end about the call, lets it take the
// call (the library code is then skipped) or runs the library code and tells
// the front end again afterwards.
#pragma once

#include <cstdint>

#include "guest/context.h"

namespace guest {
class GuestTable;
}

namespace d3d {

inline constexpr int kD3dHookCount = 94;

// One row of the hook table; the row number is the hook index used
// everywhere in the renderer. stack_bytes is -1 where the call's argument
// bytes are not described; reg[k] names the register that carries argument
// k + 1, or is null when that argument is on the stack (or absent).
struct D3dHookRow {
    uint32_t address;
    const char* name;
    int32_t stack_bytes;
    const char* reg[3];
};
extern const D3dHookRow D3dHookTable[kD3dHookCount];

// Hook indices the renderer names.
enum D3dHookIndex : int {
    kHookSetRenderStateFogColor = 2,
    kHookSetRenderStateSimple = 30,
    kHookSetTextureStateTexCoordIndex = 31,
    kHookSetTextureStateBumpEnv = 32,
    kHookSetTextureStateBorderColor = 33,
    kHookSetTextureStateColorKeyColor = 34,
    kHookSetTextureStageStateNotInline = 35,
    kHookSetRenderTarget = 41,
    kHookSetGammaRamp = 42,
    kHookCopyRects = 43,
    kHookSetTransform = 44,
    kHookSetViewport = 45,
    kHookSetLight = 46,
    kHookLightEnable = 47,
    kHookSetTexture = 48,
    kHookSetPalette = 49,
    kHookEndVisibilityTest = 50,
    kHookSetScissors = 53,
    kHookSetScreenSpaceOffset = 56,
    kHookSetStreamSource = 57,
    kHookLoadVertexShader = 58,
    kHookSelectVertexShader = 59,
    kHookCreateVertexShader = 61,
    kHookSetVertexShader = 62,
    kHookCreatePixelShader = 65,
    kHookSetPixelShader = 66,
    kHookSetPixelShaderConstant = 67,
    kHookDrawVerticesUP = 69,
    kHookDrawVertices = 70,
    kHookDrawIndexedVertices = 71,
    kHookClear = 77,
    kHookBlockOnTime = 79,
    kHookRunPushBuffer = 84,
    kHookSwap = 85,
    kHookCreateDevice = 86,
    kHookSetStateVB = 92,
};

// The game's own function that begins an occlusion query.
inline constexpr uint32_t kBeginOcclusionQueryAddress = 0x1A0BB0;

// The eight guest general registers of the calling thread at hook entry or
// exit. A handler that takes a call writes eax (its result) and esp (after
// releasing the arguments); only these two go back to the context.
struct HookRegisters {
    uint32_t eax, ecx, edx, ebx, esp, ebp, esi, edi;

    static HookRegisters from(const guest::GuestContext& c) {
        return {c.eax, c.ecx, c.edx, c.ebx, c.esp, c.ebp, c.esi, c.edi};
    }
    // A register by its name in the hook table ("eax" ...); 0 for an unknown name.
    uint32_t by_name(const char* reg) const;
};

// Stack argument k (1, 2, ...) of a hooked call: the guest word at esp + 4k,
// or 0 when that word is not mapped guest memory.
uint32_t d3d_stack_arg(const HookRegisters& r, uint32_t k);

// Thread-local hook state (one copy per thread that runs guest code), one
// record so that a hook finds all of it from one thread-pointer address.
struct D3dHookThreadState {
    // Set at the thread's first D3DDevice_Swap: only this thread's frame
    // clock is compensated.
    bool title_thread = false;
    // Nesting depth of hooked calls on the thread.
    int32_t depth = 0;
    // Host time stamp at the outermost hook entry, 0 when not measured.
    uint64_t entry_tsc = 0;
    // Low word of the game's frame start stamp at the outermost hook entry.
    uint32_t entry_clock = 0;
};
extern thread_local constinit D3dHookThreadState d3d_hook_thread;

// -1 not yet read, 0 off, 1 on (VLK_RENDERER "d3d" or "mirror").
extern int32_t d3d_renderer_enabled;
// Index of the hooked call in progress, -1 outside the hooks.
extern volatile int32_t d3d_current_hook;
// Its start in milliseconds of the monotonic clock, kept while the watchdog runs.
extern volatile int32_t d3d_hook_entry_ms;

// 1 when the renderer took the call (its eax and esp are set), else 0.
int d3d_hook_enter(int index);
// After the library code of a call that was not taken.
void d3d_hook_leave(int index);

// The body every hook thunk runs for its index.
void d3d_hook_thunk(int index);
// The thunk of an index (the function the override table holds).
guest::GuestFn d3d_hook_thunk_fn(int index);

// The library routine a thunk runs when the call is not taken. By default the
// routine the program's table held at the row's address when the overrides
// were installed; a test or the runtime may put another in its place (null
// goes back to the default).
void d3d_hook_set_library(int index, guest::GuestFn fn);
guest::GuestFn d3d_hook_library(int index);

// The override of the game's occlusion query begin: tells the renderer (when
// it is on), then runs the game's own body.
void BeginOcclusionQuery();
void d3d_set_begin_occlusion_query_base(guest::GuestFn fn);

// Adds the 94 thunks and BeginOcclusionQuery to the override table.
void d3d_register_hook_overrides(guest::GuestTable& table);

// The trace's clock: seconds of wall-clock time (replaceable for tests;
// null goes back to the real clock).
void d3d_trace_set_clock(uint64_t (*seconds)());

// Forgets the once-read switches (VLK_RENDERER, VLK_D3D_TRACE,
// VLK_D3D_WATCHDOG), the trace counters and the calling thread's hook state.
// For tests.
void d3d_hooks_reset_for_tests();

}  // namespace d3d
