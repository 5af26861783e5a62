// The game's Direct3D entry points and library state used by the render
// utilities that game/unwritten.h (group xdk_direct3d) does not name yet: the
// entry points are the hooked ones of the host renderer's table, reached by
// dispatched calls so the renderer's hooks (and tests' fakes) see them. The
// library is compiled into the game and belongs to no game subsystem; its
// other entry points and state words are in game/unwritten.h.
#pragma once

#include <cstdint>

#include "d3d/hook_addresses.h"

namespace game::xdk_direct3d {

// The hooked entry points are named once, in the renderer's table of them.
// Their calls as the render utilities make them:
// - named render-state entry points: stack 1 = value; each releases 4;
// - SetRenderState_PSTextureModes: never called (the state cache writes the
//   modes inline);
// - SetTextureState_BorderColor, _ColorKeyColor: EAX = stage, EBX = value;
// - SetRenderTarget: stack 1 = colour surface, 2 = depth-stencil surface or 0;
//   releases 8;
// - SetViewport: stack 1 = viewport record; releases 4;
// - SetLight: stack 1 = light index, 2 = 104-byte light record; releases 8;
// - LightEnable: stack 1 = light index, 2 = on (1) or off (0); releases 8;
// - D3DResource_GetType: ECX = resource header; EAX = its resource type;
// - RunPushBuffer: stack 1 = push buffer, 2 = fix-up; releases 8;
// - DrawIndexedVertices: stack 1 = primitive type, 2 = index count, 3 = index
//   data; releases 12;
// - CreateVertexShader: stack 1 = declaration, 2 = microcode, 3 = address the
//   handle goes to, 4 = usage; releases 16; EAX = 0 on success.
using namespace ::d3d::entry_points;

// Library tables in the game's data (u32 per index): the push-buffer method
// word of each simple render state 0..91, the dirty bits of each deferred
// render state 92..135 (indexed from 0, so index 92's entry is the 93rd word)
// and the dirty bits of each texture-stage state 12..21 (indexed from 0).
inline constexpr uint32_t kD3dSimpleStateMethods = 0x3e9278;
inline constexpr uint32_t kD3dDeferredStateBits = 0x3e9058;
inline constexpr uint32_t kD3dTextureStateBits = 0x3e9170;

// Device record fields: the pixel-shader texture modes, the world transform
// (64 bytes) and the material (68 bytes).
inline constexpr uint32_t kD3dDevicePSTextureModes = 0x790;
inline constexpr uint32_t kD3dDeviceWorldTransform = 3552;
inline constexpr uint32_t kD3dDeviceMaterial = 3840;

// Dirty-word bits the render utilities set themselves: the world transform,
// the ambient colour, the material, the fog states and the pixel-shader
// texture modes.
inline constexpr uint32_t kD3dDirtyWorldTransform = 0x200;
inline constexpr uint32_t kD3dDirtyAmbient = 0x1000;
inline constexpr uint32_t kD3dDirtyMaterial = 0x9000;
inline constexpr uint32_t kD3dDirtyFog = 0x2000;
inline constexpr uint32_t kD3dDirtyPSTextureModes = 0x4000;

}  // namespace game::xdk_direct3d
