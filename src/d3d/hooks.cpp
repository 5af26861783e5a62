#include "d3d/hooks.h"

#include "d3d/hook_addresses.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "d3d/d3d_startup.h"
#include "d3d/draw.h"
#include "d3d/front_end.h"
#include "d3d/timing.h"
#include "game/frame_loop_tasks_maths/game_main.h"
#include "guest/memory_layout.h"
#include "guest/translated.h"
#include "guest/vcpu.h"
#include "platform/env.h"
#include "platform/thread.h"
#include "platform/time.h"

namespace d3d {

using namespace guest;

// The Direct3D library's entry points the renderer intercepts. Stack bytes
// and registers describe the call for the trace; the handling of each index
// is the front end's.
const D3dHookRow D3dHookTable[kD3dHookCount] = {
    {entry_points::kD3DDevice_SetRenderState_EdgeAntiAliasAddress, "D3DDevice_SetRenderState_EdgeAntiAlias", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_ShadowFuncAddress, "D3DDevice_SetRenderState_ShadowFunc", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_FogColorAddress, "D3DDevice_SetRenderState_FogColor", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_CullModeAddress, "D3DDevice_SetRenderState_CullMode", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_FrontFaceAddress, "D3DDevice_SetRenderState_FrontFace", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_NormalizeNormalsAddress, "D3DDevice_SetRenderState_NormalizeNormals", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_ZEnableAddress, "D3DDevice_SetRenderState_ZEnable", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_StencilEnableAddress, "D3DDevice_SetRenderState_StencilEnable", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_StencilFailAddress, "D3DDevice_SetRenderState_StencilFail", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_TextureFactorAddress, "D3DDevice_SetRenderState_TextureFactor", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_LineWidthAddress, "D3DDevice_SetRenderState_LineWidth", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_Dxt1NoiseEnableAddress, "D3DDevice_SetRenderState_Dxt1NoiseEnable", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_YuvEnableAddress, "D3DDevice_SetRenderState_YuvEnable", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_OcclusionCullEnableAddress, "D3DDevice_SetRenderState_OcclusionCullEnable", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_StencilCullEnableAddress, "D3DDevice_SetRenderState_StencilCullEnable", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_RopZCmpAlwaysReadAddress, "D3DDevice_SetRenderState_RopZCmpAlwaysRead", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_RopZReadAddress, "D3DDevice_SetRenderState_RopZRead", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_DoNotCullUncompressedAddress, "D3DDevice_SetRenderState_DoNotCullUncompressed", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_ZBiasAddress, "D3DDevice_SetRenderState_ZBias", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_MultiSampleModeAddress, "D3DDevice_SetRenderState_MultiSampleMode", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_MultiSampleRenderTargetModeAddress, "D3DDevice_SetRenderState_MultiSampleRenderTargetMode", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_MultiSampleAntiAliasAddress, "D3DDevice_SetRenderState_MultiSampleAntiAlias", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_MultiSampleMaskAddress, "D3DDevice_SetRenderState_MultiSampleMask", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_SampleAlphaAddress, "D3DDevice_SetRenderState_SampleAlpha", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_LogicOpAddress, "D3DDevice_SetRenderState_LogicOp", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_FillModeAddress, "D3DDevice_SetRenderState_FillMode", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_BackFillModeAddress, "D3DDevice_SetRenderState_BackFillMode", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_TwoSidedLightingAddress, "D3DDevice_SetRenderState_TwoSidedLighting", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_VertexBlendAddress, "D3DDevice_SetRenderState_VertexBlend", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_PSTextureModesAddress, "D3DDevice_SetRenderState_PSTextureModes", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderState_SimpleAddress, "D3DDevice_SetRenderState_Simple", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetTextureState_TexCoordIndexAddress, "D3DDevice_SetTextureState_TexCoordIndex", 4, {"esi", nullptr, nullptr}},
    {entry_points::kD3DDevice_SetTextureState_BumpEnvAddress, "D3DDevice_SetTextureState_BumpEnv", 8, {"eax", nullptr, nullptr}},
    {entry_points::kD3DDevice_SetTextureState_BorderColorAddress, "D3DDevice_SetTextureState_BorderColor", 0, {"eax", "ebx", nullptr}},
    {entry_points::kD3DDevice_SetTextureState_ColorKeyColorAddress, "D3DDevice_SetTextureState_ColorKeyColor", 0, {"eax", "ebx", nullptr}},
    {entry_points::kD3DDevice_SetTextureStageStateNotInlineAddress, "D3DDevice_SetTextureStageStateNotInline", 0, {"eax", "edx", "ecx"}},
    {entry_points::kD3DDevice_GetViewportOffsetAndScaleAddress, "D3DDevice_GetViewportOffsetAndScale", 0, {"edx", "ecx", nullptr}},
    {entry_points::kD3D_CommonSetDebugRegistersAddress, "D3D_CommonSetDebugRegisters", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3D_CommonSetMultiSampleModeAndScaleAddress, "D3D_CommonSetMultiSampleModeAndScale", 4, {"eax", nullptr, nullptr}},
    {entry_points::kD3D_UpdateProjectionViewportTransformAddress, "D3D_UpdateProjectionViewportTransform", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_ResetAddress, "D3DDevice_Reset", 0, {"ebx", nullptr, nullptr}},
    {entry_points::kD3DDevice_SetRenderTargetAddress, "D3DDevice_SetRenderTarget", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetGammaRampAddress, "D3DDevice_SetGammaRamp", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_CopyRectsAddress, "D3DDevice_CopyRects", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetTransformAddress, "D3DDevice_SetTransform", 0, {"eax", "edx", nullptr}},
    {entry_points::kD3DDevice_SetViewportAddress, "D3DDevice_SetViewport", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetLightAddress, "D3DDevice_SetLight", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_LightEnableAddress, "D3DDevice_LightEnable", 4, {"eax", nullptr, nullptr}},
    {entry_points::kD3DDevice_SetTextureAddress, "D3DDevice_SetTexture", 4, {"eax", nullptr, nullptr}},
    {entry_points::kD3DDevice_SetPaletteAddress, "D3DDevice_SetPalette", 4, {"eax", nullptr, nullptr}},
    {entry_points::kD3DDevice_EndVisibilityTestAddress, "D3DDevice_EndVisibilityTest", 0, {"eax", nullptr, nullptr}},
    {entry_points::kD3DDevice_BlockUntilVerticalBlankAddress, "D3DDevice_BlockUntilVerticalBlank", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3D_SetTileNoWaitAddress, "D3D_SetTileNoWait", 0, {"eax", "ecx", nullptr}},
    {entry_points::kD3DDevice_SetScissorsAddress, "D3DDevice_SetScissors", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_PersistDisplayAddress, "D3DDevice_PersistDisplay", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetFlickerFilterAddress, "D3DDevice_SetFlickerFilter", 0, {"esi", nullptr, nullptr}},
    {entry_points::kD3DDevice_SetScreenSpaceOffsetAddress, "D3DDevice_SetScreenSpaceOffset", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetStreamSourceAddress, "D3DDevice_SetStreamSource", 4, {"eax", "ebx", nullptr}},
    {entry_points::kD3DDevice_LoadVertexShaderAddress, "D3DDevice_LoadVertexShader", 4, {"eax", nullptr, nullptr}},
    {entry_points::kD3DDevice_SelectVertexShaderAddress, "D3DDevice_SelectVertexShader", 0, {"eax", "ebx", nullptr}},
    {entry_points::kD3DDevice_SetShaderConstantModeAddress, "D3DDevice_SetShaderConstantMode", 0, {"eax", nullptr, nullptr}},
    {entry_points::kD3DDevice_CreateVertexShaderAddress, "D3DDevice_CreateVertexShader", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetVertexShaderAddress, "D3DDevice_SetVertexShader", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetVertexShaderConstant1Address, "D3DDevice_SetVertexShaderConstant1", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetVertexShaderConstant4Address, "D3DDevice_SetVertexShaderConstant4", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_CreatePixelShaderAddress, "D3DDevice_CreatePixelShader", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SetPixelShaderAddress, "D3DDevice_SetPixelShader", 0, {"eax", nullptr, nullptr}},
    {entry_points::kD3DDevice_SetPixelShaderConstantAddress, "D3DDevice_SetPixelShaderConstant", 4, {"ecx", nullptr, "eax"}},
    {entry_points::kD3DDevice_CreateVertexBuffer2Address, "D3DDevice_CreateVertexBuffer2", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_DrawVerticesUPAddress, "D3DDevice_DrawVerticesUP", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_DrawVerticesAddress, "D3DDevice_DrawVertices", 4, {nullptr, "ecx", "eax"}},
    {entry_points::kD3DDevice_DrawIndexedVerticesAddress, "D3DDevice_DrawIndexedVertices", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_EndAddress, "D3DDevice_End", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3D_DestroyResourceAddress, "D3D_DestroyResource", 0, {"edi", nullptr, nullptr}},
    {entry_points::kD3DResource_AddRefAddress, "D3DResource_AddRef", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DResource_ReleaseAddress, "D3DResource_Release", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DResource_GetTypeAddress, "D3DResource_GetType", 0, {"ecx", nullptr, nullptr}},
    {entry_points::kD3DDevice_ClearAddress, "D3DDevice_Clear", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3D_SetFenceAddress, "D3D_SetFence", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3D_BlockOnTimeAddress, "D3D_BlockOnTime", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3D_MakeRequestedSpaceAddress, "D3D_MakeRequestedSpace", 4, {nullptr, "eax", nullptr}},
    {entry_points::kD3DDevice_MakeSpaceAddress, "D3DDevice_MakeSpace", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kCDevice_KickOffAddress, "CDevice_KickOff", 0, {"edx", nullptr, nullptr}},
    {entry_points::kD3D_BlockOnResourceAddress, "D3D_BlockOnResource", 0, {"eax", nullptr, nullptr}},
    {entry_points::kD3DDevice_RunPushBufferAddress, "D3DDevice_RunPushBuffer", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kD3DDevice_SwapAddress, "D3DDevice_Swap", 0, {"eax", nullptr, nullptr}},
    {entry_points::kDirect3D_CreateDeviceAddress, "Direct3D_CreateDevice", 4, {"eax", nullptr, "ecx"}},
    {entry_points::kCDevice_FreeFrameBuffersAddress, "CDevice_FreeFrameBuffers", 4, {nullptr, nullptr, nullptr}},
    {entry_points::kCDevice_InitializeFrameBuffersAddress, "CDevice_InitializeFrameBuffers", 4, {"edi", nullptr, nullptr}},
    {entry_points::kGet2DSurfaceDescAddress, "Get2DSurfaceDesc", 0, {"edi", "ebx", "esi"}},
    {entry_points::kCMiniport_InitHardwareAddress, "CMiniport_InitHardware", 4, {nullptr, nullptr, nullptr}},
    {entry_points::kCMiniport_GetDisplayCapabilitiesAddress, "CMiniport_GetDisplayCapabilities", -1, {nullptr, nullptr, nullptr}},
    {entry_points::kCDevice_SetStateVBAddress, "CDevice_SetStateVB", 8, {nullptr, nullptr, nullptr}},
    {entry_points::kCDevice_SetStateUPAddress, "CDevice_SetStateUP", 0, {"esi", nullptr, nullptr}},
};

thread_local constinit D3dHookThreadState d3d_hook_thread;

int32_t d3d_renderer_enabled = -1;
volatile int32_t d3d_current_hook = -1;
volatile int32_t d3d_hook_entry_ms = 0;

namespace {

// The library routine of each row: what the program's table held at the
// address (filled when the overrides are installed), and a replacement.
GuestFn g_original[kD3dHookCount] = {};
GuestFn g_library[kD3dHookCount] = {};
GuestFn g_begin_occlusion_base = nullptr;

bool g_watchdog_running = false;

// The call trace (VLK_D3D_TRACE): -1 not read yet.
int64_t g_trace_limit = -1;
uint32_t g_trace_lines[kD3dHookCount] = {};
uint32_t g_trace_second_counts[kD3dHookCount] = {};
uint64_t g_trace_second = 0;
bool g_trace_second_set = false;

uint64_t real_seconds() { return static_cast<uint64_t>(std::time(nullptr)); }
uint64_t (*g_trace_clock)() = real_seconds;

int32_t now_ms() { return static_cast<int32_t>(platform::tick_count_ms()); }

uint32_t watchdog_thread(void*) {
    for (;;) {
        platform::sleep_ms(2000);
        const D3dTimingServices& s = d3d_timing_services();
        const unsigned long frames = s.presented_frames ? s.presented_frames() : 0;
        const int32_t hook = d3d_current_hook;
        if (hook >= 0 && hook < kD3dHookCount)
            std::fprintf(stderr, "[D3D] watchdog: presenter frames %lu; title thread %s%s (%ld ms)\n", frames, "in ",
                         D3dHookTable[hook].name, static_cast<long>(now_ms() - d3d_hook_entry_ms));
        else
            std::fprintf(stderr, "[D3D] watchdog: presenter frames %lu; title thread %s%s (%ld ms)\n", frames,
                         "outside the hooks", "", 0L);
    }
    return 0;
}

void first_call() {
    const char* r = platform::env_get("VLK_RENDERER");
    d3d_renderer_enabled = r && (std::strcmp(r, "d3d") == 0 || std::strcmp(r, "mirror") == 0) ? 1 : 0;
    if (platform::env_get("VLK_D3D_WATCHDOG") && !g_watchdog_running) {
        // Without the thread the program runs on, silently.
        if (platform::Thread* t = platform::thread_create(watchdog_thread, nullptr, 0, false)) {
            g_watchdog_running = true;
            platform::thread_release(t);
        }
    }
}

void set_current(int index) {
    d3d_current_hook = index;
    if (g_watchdog_running) d3d_hook_entry_ms = now_ms();
}

[[gnu::always_inline]] inline void leave_depth(D3dHookThreadState& t) {
    if (t.depth <= 0) return;
    if (--t.depth == 0 && t.title_thread && t.entry_tsc != 0) {
        d3d_clock_compensate();
        t.entry_tsc = 0;
    }
}

void trace(int index, const GuestContext& c) {
    if (g_trace_limit < 0) g_trace_limit = platform::env_number("VLK_D3D_TRACE", 0, 0, INT32_MAX);
    if (g_trace_limit <= 0) return;
    const D3dHookRow& row = D3dHookTable[index];
    if (g_trace_lines[index] < g_trace_limit) {
        g_trace_lines[index]++;
        const HookRegisters r = HookRegisters::from(c);
        char line[512];
        int n = std::snprintf(line, sizeof line, "[D3D] %-46s", row.name);
        for (int k = 0; k < 3; k++)
            if (row.reg[k])
                n += std::snprintf(line + n, sizeof line - n, " a%d(%s)=%08X", k + 1, row.reg[k], r.by_name(row.reg[k]));
        n += std::snprintf(line + n, sizeof line - n, " stack:");
        const int words = row.stack_bytes < 0 ? 4 : row.stack_bytes < 24 ? row.stack_bytes / 4 : 6;
        for (int k = 1; k <= words; k++) n += std::snprintf(line + n, sizeof line - n, " %08X", d3d_stack_arg(r, k));
        const uint32_t from = xbox_IsMappedRange(r.esp, 4) ? ld32(r.esp) : 0;
        std::snprintf(line + n, sizeof line - n, "  (from %08X)\n", from);
        std::fputs(line, stderr);
    }
    const uint64_t second = g_trace_clock();
    if (!g_trace_second_set || second != g_trace_second) {
        bool any = false;
        for (uint32_t v : g_trace_second_counts) any |= v != 0;
        if (any) {
            std::string s = "[D3D] calls/s:";
            char item[96];
            for (int i = 0; i < kD3dHookCount; i++) {
                if (!g_trace_second_counts[i]) continue;
                std::snprintf(item, sizeof item, " %s=%u", D3dHookTable[i].name, g_trace_second_counts[i]);
                s += item;
            }
            s += "\n";
            std::fputs(s.c_str(), stderr);
        }
        std::memset(g_trace_second_counts, 0, sizeof g_trace_second_counts);
        g_trace_second = second;
        g_trace_second_set = true;
    }
    g_trace_second_counts[index]++;
}

// The indices with work after the library code.
constexpr bool has_after_call(int index) {
    return index == kHookEndVisibilityTest || index == kHookCreateVertexShader || index == kHookCreatePixelShader ||
           index == kHookSwap;
}

// The body of d3d_hook_enter. Inlined into each index's thunk, where the
// index is a constant: the checks of the few special indices then cost
// nothing on the others, and a call the front end has nothing to do for
// touches only the switches, the thread's hook state and its flags.
[[gnu::always_inline]] inline int hook_enter(int index) {
    GuestContext& c = ctx();
    D3dHookThreadState& t = d3d_hook_thread;
    if (index == kHookSwap) d3d_swap_bookkeeping();
    if (__builtin_expect(d3d_renderer_enabled < 0, 0)) first_call();
    set_current(index);
    if (index == kHookCreateDevice)
        d3d_kickoff_size_step();
    else if (index == kHookRunPushBuffer)
        d3d_push_dump();
    if (d3d_renderer_enabled == 1) {
        if (t.depth++ == 0 && t.title_thread) d3d_clock_enter();
        int taken;
        if (__builtin_expect(d3d_initialised != 0, 1) && d3d_no_work[index].load(std::memory_order_relaxed)) {
            // The handler has nothing to do for this index: only the take
            // decision remains, without the registers' copy or the bracket.
            taken = d3d_taken[index];
            if (taken) {
                c.eax = 0;
                c.esp += 4 + static_cast<uint32_t>(d3d_taken_bytes[index]);
            }
        } else {
            HookRegisters r = HookRegisters::from(c);
            vcpu_host_call_enter();
            taken = d3d_handle_call(index, r);
            vcpu_host_call_leave();
            if (index == kHookSwap) d3d_wait_frame();
            if (taken) {
                c.eax = r.eax;
                c.esp = r.esp;
            }
        }
        if (taken) {
            d3d_current_hook = -1;
            leave_depth(t);
            return 1;
        }
    }
    if (__builtin_expect(g_trace_limit != 0, 0)) trace(index, c);
    d3d_current_hook = -1;
    return 0;
}

// The body of d3d_hook_leave, inlined as hook_enter is.
[[gnu::always_inline]] inline void hook_leave(int index) {
    if (d3d_renderer_enabled != 1) return;
    // Only four indices (and a start-up still to be done) have after-call work.
    if (__builtin_expect(!d3d_initialised, 0) || has_after_call(index)) {
        const HookRegisters r = HookRegisters::from(ctx());
        set_current(index);
        vcpu_host_call_enter();
        d3d_after_call(index, r);
        vcpu_host_call_leave();
    }
    leave_depth(d3d_hook_thread);
    d3d_current_hook = -1;
}

// No library routine at the address: as a dispatched call that resolves to
// nothing, the caller sees 0 and its stack unchanged.
[[gnu::noinline]] void no_library_routine(int index) {
    GuestContext& c = ctx();
    icall_report_unresolved(D3dHookTable[index].address);
    c.esp += 4;
    c.eax = 0;
}

[[gnu::always_inline]] inline void hook_thunk_body(int index) {
    if (hook_enter(index)) return;
    if (GuestFn fn = g_library[index] ? g_library[index] : g_original[index])
        fn();
    else
        no_library_routine(index);
    hook_leave(index);
}

template <int I>
void hook_thunk() {
    hook_thunk_body(I);
}

template <int... I>
constexpr std::array<GuestFn, sizeof...(I)> make_thunks(std::integer_sequence<int, I...>) {
    return {&hook_thunk<I>...};
}
constexpr std::array<GuestFn, kD3dHookCount> kThunks = make_thunks(std::make_integer_sequence<int, kD3dHookCount>{});

}  // namespace

int d3d_hook_enter(int index) { return hook_enter(index); }

void d3d_hook_leave(int index) { hook_leave(index); }

void d3d_hook_thunk(int index) { hook_thunk_body(index); }

uint32_t HookRegisters::by_name(const char* reg) const {
    static constexpr const char* kNames[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
    const uint32_t v[8] = {eax, ecx, edx, ebx, esp, ebp, esi, edi};
    for (int i = 0; i < 8; i++)
        if (reg && std::strcmp(reg, kNames[i]) == 0) return v[i];
    return 0;
}

uint32_t d3d_stack_arg(const HookRegisters& r, uint32_t k) {
    const uint32_t a = r.esp + 4 * k;
    return xbox_IsMappedRange(a, 4) ? ld32(a) : 0;
}

GuestFn d3d_hook_thunk_fn(int index) {
    return index >= 0 && index < kD3dHookCount ? kThunks[index] : nullptr;
}

void d3d_hook_set_library(int index, GuestFn fn) {
    if (index >= 0 && index < kD3dHookCount) g_library[index] = fn;
}

GuestFn d3d_hook_library(int index) {
    if (index < 0 || index >= kD3dHookCount) return nullptr;
    return g_library[index] ? g_library[index] : g_original[index];
}

void BeginOcclusionQuery() {
    if (__builtin_expect(d3d_renderer_enabled < 0, 0)) first_call();
    // With the renderer off nothing may start it: the query is the game's alone.
    if (d3d_renderer_enabled == 1) {
        vcpu_host_call_enter();
        d3d_begin_visibility_test();
        vcpu_host_call_leave();
    }
    if (g_begin_occlusion_base) {
        g_begin_occlusion_base();
        return;
    }
    GuestContext& c = ctx();
    icall_report_unresolved(kBeginOcclusionQueryAddress);
    c.esp += 4;
    c.eax = 0;
}

void d3d_set_begin_occlusion_query_base(GuestFn fn) { g_begin_occlusion_base = fn; }

void d3d_register_hook_overrides(GuestTable& table) {
    for (int i = 0; i < kD3dHookCount; i++)
        table.add_override({D3dHookTable[i].address, kThunks[i], D3dHookTable[i].name, &g_original[i]});
    table.add_override({kBeginOcclusionQueryAddress, BeginOcclusionQuery, "BeginOcclusionQuery",
                        &g_begin_occlusion_base});
    table.add_override({kFlushWriteCombineAddress, FlushWriteCombine, "FlushWriteCombine", nullptr});
}

void d3d_trace_set_clock(uint64_t (*seconds)()) { g_trace_clock = seconds ? seconds : real_seconds; }

void d3d_hooks_reset_for_tests() {
    d3d_renderer_enabled = -1;
    d3d_current_hook = -1;
    g_trace_limit = -1;
    std::memset(g_trace_lines, 0, sizeof g_trace_lines);
    std::memset(g_trace_second_counts, 0, sizeof g_trace_second_counts);
    g_trace_second_set = false;
    g_trace_clock = real_seconds;
    d3d_hook_thread = D3dHookThreadState{};
    std::memset(g_library, 0, sizeof g_library);
}

}  // namespace d3d
