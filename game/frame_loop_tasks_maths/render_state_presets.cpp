// Render-state presets.
#include "game/frame_loop_tasks_maths/render_state_presets.h"

#include "game/frame_loop_tasks_maths/c_runtime.h"
#include "game/frame_loop_tasks_maths/game_main.h"
#include "game/frame_loop_tasks_maths/library_calls.h"
#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/frame_loop_tasks_maths/startup_setup.h"
#include "game/render_utilities/render_state_cache.h"
#include "game/render_utilities/render_groups.h"
#include "game/unwritten.h"
#include "guest/translated.h"

namespace game::frame_loop_tasks_maths {
using namespace guest;
using namespace xdk_direct3d;

namespace {

// Render-state indices.
constexpr uint32_t kAlphaFunc = 58;
constexpr uint32_t kAlphaBlendEnable = 59;
constexpr uint32_t kAlphaTestEnable = 60;
constexpr uint32_t kAlphaRef = 61;
constexpr uint32_t kSrcBlend = 62;
constexpr uint32_t kDestBlend = 63;
constexpr uint32_t kZWriteEnable = 64;
constexpr uint32_t kBlendOp = 74;
constexpr uint32_t kVertexBlend = 137;
constexpr uint32_t kFillMode = 139;
constexpr uint32_t kZEnable = 143;
constexpr uint32_t kStencilEnable = 144;
constexpr uint32_t kCullMode = 147;
constexpr uint32_t kEdgeAntiAlias = 151;
constexpr uint32_t kMultiSampleAntiAlias = 152;

// The push-buffer method word of a simple state: one parameter for the
// state's method.
constexpr uint32_t simple_method(uint32_t method) { return 0x40000 | method; }
constexpr uint32_t kAlphaFuncMethod = simple_method(0x33c);
constexpr uint32_t kAlphaBlendEnableMethod = simple_method(0x304);
constexpr uint32_t kAlphaTestEnableMethod = simple_method(0x300);
constexpr uint32_t kAlphaRefMethod = simple_method(0x340);
constexpr uint32_t kSrcBlendMethod = simple_method(0x344);
constexpr uint32_t kDestBlendMethod = simple_method(0x348);
constexpr uint32_t kZWriteEnableMethod = simple_method(0x35c);
constexpr uint32_t kBlendOpMethod = simple_method(0x350);

// Texture-stage states of the stage presets, in the order of a preset's words.
constexpr uint32_t kStagePresetStates[6] = {12, 14, 15, 16, 18, 19};
constexpr uint32_t kStageStateDirty = 0x800;

constexpr uint32_t kDefaultVertexShaderFvf = 0x112;
constexpr uint32_t kSolidFill = 0x1b02;
constexpr uint32_t kWireframeFill = 0x1b01;
constexpr uint32_t kBlendOpAdd = 0x8006;
constexpr uint32_t kBlendOpReverseSubtract = 0x800b;

uint32_t render_shadow(uint32_t index) { return kRenderStateShadowBlock + kShadowRenderStates + 4 * index; }
uint32_t texture_shadow(uint32_t stage, uint32_t state) {
    return kRenderStateShadowBlock + kShadowTextureStates + kShadowTextureStagePitch * stage + 4 * state;
}

// Deferred texture-stage state: shadow, library array and dirty bit.
void texture_deferred(uint32_t stage, uint32_t state, uint32_t value, uint32_t dirty) {
    const uint32_t shadow = texture_shadow(stage, state);
    if (ld32(shadow) == value) return;
    st32(shadow, value);
    st32(kD3dTextureStates + kD3dTextureStagePitch * stage + 4 * state, value);
    st32(kD3dDirtyFlags, ld32(kD3dDirtyFlags) | dirty);
}

// Deferred render state.
void render_deferred(uint32_t index, uint32_t value, uint32_t dirty) {
    const uint32_t shadow = render_shadow(index);
    if (ld32(shadow) == value) return;
    st32(shadow, value);
    st32(kD3dRenderStates + 4 * index, value);
    st32(kD3dDirtyFlags, ld32(kD3dDirtyFlags) | dirty);
}

// Simple render state: the library's array, then D3DDevice_SetRenderState_Simple.
void render_simple(GuestContext& c, uint32_t index, uint32_t method, uint32_t value, uint32_t ret_addr) {
    const uint32_t shadow = render_shadow(index);
    if (ld32(shadow) == value) return;
    st32(shadow, value);
    st32(kD3dRenderStates + 4 * index, value);
    c.ecx = method;
    c.edx = value;
    call_dispatch(c, kD3DDevice_SetRenderState_SimpleAddress, ret_addr);
}

// Render state through its named entry point (stack 1: value, released by the
// routine).
void render_entry(GuestContext& c, uint32_t index, uint32_t entry, uint32_t value, uint32_t ret_addr) {
    const uint32_t shadow = render_shadow(index);
    if (ld32(shadow) == value) return;
    st32(shadow, value);
    push32(c, value);
    call_stdcall(c, entry, ret_addr, 4);
}

// SetRenderStateCached: ESI = index, EDI = value (the caller keeps its own).
void render_cached(GuestContext& c, uint32_t index, uint32_t value, uint32_t ret_addr) {
    c.esi = index;
    c.edi = value;
    call_dispatch(c, render_utilities::kSetRenderStateCachedAddress, ret_addr);
}

// Bump-environment texture state of a stage (stack: state, value; released by
// the callee).
void texture_bump_env(GuestContext& c, uint32_t stage, uint32_t state, uint32_t value, uint32_t ret_addr) {
    const uint32_t shadow = texture_shadow(stage, state);
    if (ld32(shadow) == value) return;
    st32(shadow, value);
    push32(c, value);
    push32(c, state);
    c.eax = stage;
    call_stdcall(c, kD3DDevice_SetTextureState_BumpEnvAddress, ret_addr, 8);
}

void pixel_shader(GuestContext& c, uint32_t shader, uint32_t ret_addr) {
    const uint32_t shadow = kRenderStateShadowBlock + kShadowPixelShader;
    if (ld32(shadow) == shader) return;
    st32(shadow, shader);
    c.eax = shader;
    call_dispatch(c, kD3DDevice_SetPixelShaderAddress, ret_addr);
}

// The states from multisampling to the alpha reference, which the frame's
// defaults and the screen passes share.
void depth_and_deferred_states(GuestContext& c, uint32_t ret_addr) {
    render_entry(c, kMultiSampleAntiAlias, kD3DDevice_SetRenderState_MultiSampleAntiAliasAddress, 0, ret_addr);
    render_entry(c, kZEnable, kD3DDevice_SetRenderState_ZEnableAddress, 1, ret_addr);
    render_simple(c, kZWriteEnable, kZWriteEnableMethod, 1, ret_addr);
    render_deferred(92, 0, 0x2000);
    render_deferred(102, 1, 0x1200);
    render_deferred(115, 0xff202020, 0x1000);
    render_simple(c, kAlphaTestEnable, kAlphaTestEnableMethod, 0, ret_addr);
    render_simple(c, kAlphaRef, kAlphaRefMethod, 0, ret_addr);
}

// The states from stencil to the cull mode, shared the same way.
void stencil_to_cull_states(GuestContext& c, uint32_t ret_addr) {
    render_entry(c, kStencilEnable, kD3DDevice_SetRenderState_StencilEnableAddress, 0, ret_addr);
    render_cached(c, 65, 1, ret_addr);
    render_cached(c, kFillMode, kSolidFill, ret_addr);
    render_entry(c, kEdgeAntiAlias, kD3DDevice_SetRenderState_EdgeAntiAliasAddress, 0, ret_addr);
    render_cached(c, 142, 0, ret_addr);
    render_cached(c, 104, 0, ret_addr);
    render_entry(c, kCullMode, kD3DDevice_SetRenderState_CullModeAddress, 0, ret_addr);
}

}  // namespace

GUEST_FUNCTION(ResetRenderStates) {
    constexpr uint32_t r = kResetRenderStatesAddress;
    push32(c, c.ebx);
    push32(c, c.esi);
    push32(c, c.edi);

    texture_deferred(0, 12, 4, kStageStateDirty);
    texture_deferred(0, 14, 2, kStageStateDirty);
    texture_deferred(0, 15, 0, kStageStateDirty);
    texture_deferred(0, 16, 3, kStageStateDirty);
    texture_deferred(0, 18, 2, kStageStateDirty);
    texture_deferred(0, 19, 0, kStageStateDirty);
    texture_deferred(0, 21, 0, 0x400);

    // The texture-coordinate index of stage 0 through its entry point.
    const uint32_t tex_coord = texture_shadow(0, 28);
    if (ld32(tex_coord) != 0) {
        st32(tex_coord, 0);
        push32(c, 0);
        c.esi = 0;
        call_stdcall(c, kD3DDevice_SetTextureState_TexCoordIndexAddress, r, 4);
    }

    texture_deferred(0, 0, 1, 0x01);
    texture_deferred(0, 1, 1, 0x01);
    for (uint32_t stage = 0; stage < 4; ++stage) {
        texture_deferred(stage, 4, 2, 1u << stage);
        texture_deferred(stage, 3, 2, 1u << stage);
        const uint32_t bound = kRenderStateShadowBlock + kShadowBoundTextures + 4 * stage;
        if (ld32(bound) != 0) {
            st32(bound, 0);
            push32(c, 0);
            c.eax = stage;
            call_stdcall(c, kD3DDevice_SetTextureAddress, r, 4);
        }
    }

    render_entry(c, kVertexBlend, kD3DDevice_SetRenderState_VertexBlendAddress, 0, r);

    const uint32_t vertex_shader = kRenderStateShadowBlock + kShadowVertexShader;
    if (ld32(vertex_shader) != kDefaultVertexShaderFvf) {
        st32(vertex_shader, kDefaultVertexShaderFvf);
        push32(c, kDefaultVertexShaderFvf);
        call_stdcall(c, kD3DDevice_SetVertexShaderAddress, r, 4);
    }

    depth_and_deferred_states(c, r);
    render_cached(c, kAlphaFunc, 0x204, r);
    render_cached(c, kAlphaBlendEnable, 0, r);
    render_cached(c, kSrcBlend, 0x302, r);
    render_cached(c, kDestBlend, 0x303, r);
    stencil_to_cull_states(c, r);

    // Diffuse and ambient white, specular, emissive and power 0.
    const uint32_t unit = ld32(kUnitConstant);
    for (uint32_t i = 0; i < kMaterialFloats; ++i) st32(kDefaultMaterial + 4 * i, i < 8 ? unit : 0);
    c.ebx = kDefaultMaterial;
    call_dispatch(c, render_utilities::kSetMaterialCachedAddress, r);

    render_cached(c, 118, 0, r);
    render_cached(c, 119, 0, r);

    c.edi = pop32(c);
    c.esi = pop32(c);
    c.ebx = pop32(c);
    ret(c);
}

GUEST_FUNCTION(ResetRenderStateShadow) {
    const uint32_t block = c.esi;
    move(block + kShadowRenderStates, kD3dRenderStates, 4 * kD3dRenderStateCount);
    move(block + kShadowTextureStates, kD3dTextureStates, 4 * kD3dTextureStateCount);
    const uint32_t device = ld32(kD3dDevice);
    st32(block + kShadowPixelShader, ld32(device + kD3dDeviceField784));
    st32(block + kShadowVertexShader, ld32(device + kD3dDeviceField798));
    fill(block + kShadowPairs, 0, 4 * kShadowPairWords);
    ret(c);
}

GUEST_FUNCTION(SetClearColor) {
    const uint32_t colour = c.esi;
    uint32_t channel[4];
    for (uint32_t i = 0; i < 4; ++i) {
        fpush(c, static_cast<double>(ldf(colour + 4 * i)));
        call(c, _ftol, kSetClearColorAddress);
        channel[i] = c.eax;
    }
    st32(kClearColor, channel[3] << 24 | (channel[0] & 0xff) << 16 | (channel[1] & 0xff) << 8 | (channel[2] & 0xff));
    ret(c);
}

GUEST_FUNCTION(SetScreenPassRenderStates) {
    constexpr uint32_t r = kSetScreenPassRenderStatesAddress;
    push32(c, c.esi);
    push32(c, c.edi);
    depth_and_deferred_states(c, r);
    render_simple(c, kAlphaFunc, kAlphaFuncMethod, 0x204, r);
    render_simple(c, kAlphaBlendEnable, kAlphaBlendEnableMethod, 0, r);
    render_simple(c, kSrcBlend, kSrcBlendMethod, 0x302, r);
    render_simple(c, kDestBlend, kDestBlendMethod, 0x303, r);
    stencil_to_cull_states(c, r);
    c.edi = pop32(c);
    c.esi = pop32(c);
    ret(c);
}

GUEST_FUNCTION(SetBlendPreset) {
    constexpr uint32_t r = kSetBlendPresetAddress;
    const uint32_t preset = kBlendPresets + kBlendPresetSize * c.eax;
    render_simple(c, kAlphaBlendEnable, kAlphaBlendEnableMethod, ld32(preset + 0), r);
    render_simple(c, kSrcBlend, kSrcBlendMethod, ld32(preset + 4), r);
    render_simple(c, kDestBlend, kDestBlendMethod, ld32(preset + 8), r);
    ret(c);
}

GUEST_FUNCTION(SetBlendOpPreset) {
    render_simple(c, kBlendOp, kBlendOpMethod, ld32(kBlendOpPresets + 4 * c.eax), kSetBlendOpPresetAddress);
    ret(c);
}

GUEST_FUNCTION(SetTextureStagePreset) {
    const uint32_t stage = c.eax;
    const uint32_t preset = kTextureStagePresets + kTextureStagePresetSize * c.ecx;
    for (uint32_t i = 0; i < 6; ++i) texture_deferred(stage, kStagePresetStates[i], ld32(preset + 4 * i), kStageStateDirty);
    ret(c);
}

GUEST_FUNCTION(SetWireframeEdgeAA) {
    constexpr uint32_t r = kSetWireframeEdgeAAAddress;
    render_entry(c, kEdgeAntiAlias, kD3DDevice_SetRenderState_EdgeAntiAliasAddress, 1, r);
    render_entry(c, kFillMode, kD3DDevice_SetRenderState_FillModeAddress, kWireframeFill, r);
    ret(c);
}

GUEST_FUNCTION(SetSolidNoEdgeAA) {
    constexpr uint32_t r = kSetSolidNoEdgeAAAddress;
    render_entry(c, kEdgeAntiAlias, kD3DDevice_SetRenderState_EdgeAntiAliasAddress, 0, r);
    render_entry(c, kFillMode, kD3DDevice_SetRenderState_FillModeAddress, kSolidFill, r);
    ret(c);
}

GUEST_FUNCTION(SetBlendOpReverseSubtract) {
    render_simple(c, kBlendOp, kBlendOpMethod, kBlendOpReverseSubtract, kSetBlendOpReverseSubtractAddress);
    ret(c);
}

GUEST_FUNCTION(SetBlendOpAdd) {
    render_simple(c, kBlendOp, kBlendOpMethod, kBlendOpAdd, kSetBlendOpAddAddress);
    ret(c);
}

GUEST_FUNCTION(SetBumpMapPreset) {
    constexpr uint32_t r = kSetBumpMapPresetAddress;
    texture_deferred(1, 10, 0xe0000000, 0x02);
    const uint32_t half = ld32(kHalfConstant);
    texture_bump_env(c, 2, 22, half, r);
    texture_bump_env(c, 2, 23, 0, r);
    texture_bump_env(c, 2, 25, 0, r);
    texture_bump_env(c, 2, 24, half, r);
    texture_bump_env(c, 2, 26, ld32(kBumpLuminanceConstant), r);
    texture_bump_env(c, 2, 27, 0, r);
    texture_deferred(2, 6, ld32(kBumpLuminanceConstant), 0x04);
    pixel_shader(c, ld32(kDefaultPixelShader), r);
    ret(c);
}

GUEST_FUNCTION(ClearBumpMapPreset) {
    constexpr uint32_t r = kClearBumpMapPresetAddress;
    pixel_shader(c, 0, r);
    texture_deferred(1, 10, 0, 0x02);
    texture_bump_env(c, 2, 22, 0, r);
    texture_bump_env(c, 2, 24, 0, r);
    texture_bump_env(c, 2, 26, 0, r);
    ret(c);
}

}  // namespace game::frame_loop_tasks_maths
