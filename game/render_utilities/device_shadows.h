// The game's shadows of the Direct3D device state, as the render utilities
// address them, and the three ways a changed render state reaches the
// library. The shadow block itself (vertex and pixel shader, render states,
// bound textures, texture-stage states, material, transform pointers) is laid
// out in game/frame_loop_tasks_maths/render_state_presets.h; the names here are
// its fields.
#pragma once

#include <cstdint>

#include "game/frame_loop_tasks_maths/library_calls.h"
#include "game/frame_loop_tasks_maths/render_state_presets.h"
#include "game/render_utilities/d3d_entries.h"
#include "game/unwritten.h"
#include "guest/translated.h"

namespace game::render_utilities {

namespace shadow {
using frame_loop_tasks_maths::kRenderStateShadowBlock;
// The handles last set (VertexShaderShadow, PixelShaderShadow).
inline constexpr uint32_t kVertexShader = kRenderStateShadowBlock + frame_loop_tasks_maths::kShadowVertexShader;
inline constexpr uint32_t kPixelShader = kRenderStateShadowBlock + frame_loop_tasks_maths::kShadowPixelShader;
// RenderStateShadow: u32 per render-state index 0..165.
inline constexpr uint32_t kRenderStates = kRenderStateShadowBlock + frame_loop_tasks_maths::kShadowRenderStates;
inline constexpr uint32_t kRenderStateCount = 166;
// StageTextureShadow: the texture bound on each stage 0..3.
inline constexpr uint32_t kStageTextures = kRenderStateShadowBlock + frame_loop_tasks_maths::kShadowBoundTextures;
// TextureStateShadow: 4 stages of 32 u32.
inline constexpr uint32_t kTextureStates = kRenderStateShadowBlock + frame_loop_tasks_maths::kShadowTextureStates;
inline constexpr uint32_t kTextureStagePitch = frame_loop_tasks_maths::kShadowTextureStagePitch;
// The material last set (68 bytes: diffuse, ambient, specular, emissive RGBA,
// then the f32 power), right after the texture-stage states.
inline constexpr uint32_t kMaterial = kTextureStates + 4 * kTextureStagePitch;
inline constexpr uint32_t kMaterialBytes = 68;
// The matrix last set per transform state (u32 addresses from state 0; the
// view is state 0, the projection 1, stage s's texture transform s + 2, the
// world 6).
inline constexpr uint32_t kTransforms = kRenderStateShadowBlock + frame_loop_tasks_maths::kShadowPairs;
inline constexpr uint32_t kWorldTransformState = 6;
inline constexpr uint32_t kWorldTransform = kTransforms + 4 * kWorldTransformState;

inline constexpr uint32_t render_state(uint32_t index) { return kRenderStates + 4 * index; }
inline constexpr uint32_t texture_state(uint32_t stage, uint32_t state) {
    return kTextureStates + kTextureStagePitch * stage + 4 * state;
}
}  // namespace shadow

// The library's render-state array entry of an index.
inline constexpr uint32_t library_render_state(uint32_t index) { return xdk_direct3d::kD3dRenderStates + 4 * index; }

// A deferred render state: shadow, library array, dirty bits; no call.
inline void set_deferred_state(uint32_t index, uint32_t value, uint32_t dirty) {
    using namespace guest;
    const uint32_t s = shadow::render_state(index);
    if (ld32(s) == value) return;
    st32(s, value);
    st32(library_render_state(index), value);
    st32(xdk_direct3d::kD3dDirtyFlags, ld32(xdk_direct3d::kD3dDirtyFlags) | dirty);
}

// A simple render state: shadow, then D3DDevice_SetRenderState_Simple (ECX =
// method word, EDX = value), then the library array.
inline void set_simple_state(guest::GuestContext& c, uint32_t index, uint32_t method, uint32_t value, uint32_t ret_addr) {
    using namespace guest;
    const uint32_t s = shadow::render_state(index);
    if (ld32(s) == value) return;
    st32(s, value);
    c.ecx = method;
    c.edx = value;
    call_dispatch(c, xdk_direct3d::kD3DDevice_SetRenderState_SimpleAddress, ret_addr);
    st32(library_render_state(index), value);
}

// A render state with its own entry point (stack 1 = value, released by the
// entry point).
inline void set_named_state(guest::GuestContext& c, uint32_t index, uint32_t entry, uint32_t value, uint32_t ret_addr) {
    using namespace guest;
    const uint32_t s = shadow::render_state(index);
    if (ld32(s) == value) return;
    st32(s, value);
    push32(c, value);
    frame_loop_tasks_maths::call_stdcall(c, entry, ret_addr, 4);
}

}  // namespace game::render_utilities
