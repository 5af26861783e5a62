// The game's Direct3D entry points and library state used by the render
// utilities that game/unwritten.h (group xdk_direct3d) does not name yet: the
// entry points are the hooked ones of the host renderer's table, reached by
// dispatched calls so the renderer's hooks (and tests' fakes) see them. The
// library is compiled into the game and belongs to no game subsystem; its
// other entry points and state words are in game/unwritten.h.
#pragma once

#include <cstdint>

namespace game::xdk_direct3d {

// Named render-state entry points: stack 1 = value; each releases 4.
inline constexpr uint32_t kD3DDevice_SetRenderState_ShadowFuncAddress = 0x3c52a0;
inline constexpr uint32_t kD3DDevice_SetRenderState_FogColorAddress = 0x3c52e0;
inline constexpr uint32_t kD3DDevice_SetRenderState_FrontFaceAddress = 0x3c53c0;
inline constexpr uint32_t kD3DDevice_SetRenderState_NormalizeNormalsAddress = 0x3c5410;
inline constexpr uint32_t kD3DDevice_SetRenderState_StencilFailAddress = 0x3c55b0;
inline constexpr uint32_t kD3DDevice_SetRenderState_TextureFactorAddress = 0x3c5630;
inline constexpr uint32_t kD3DDevice_SetRenderState_LineWidthAddress = 0x3c56a0;
inline constexpr uint32_t kD3DDevice_SetRenderState_Dxt1NoiseEnableAddress = 0x3c5710;
inline constexpr uint32_t kD3DDevice_SetRenderState_YuvEnableAddress = 0x3c57a0;
inline constexpr uint32_t kD3DDevice_SetRenderState_OcclusionCullEnableAddress = 0x3c57e0;
inline constexpr uint32_t kD3DDevice_SetRenderState_StencilCullEnableAddress = 0x3c5850;
inline constexpr uint32_t kD3DDevice_SetRenderState_RopZCmpAlwaysReadAddress = 0x3c58c0;
inline constexpr uint32_t kD3DDevice_SetRenderState_RopZReadAddress = 0x3c58e0;
inline constexpr uint32_t kD3DDevice_SetRenderState_DoNotCullUncompressedAddress = 0x3c5900;
inline constexpr uint32_t kD3DDevice_SetRenderState_ZBiasAddress = 0x3c5920;
inline constexpr uint32_t kD3DDevice_SetRenderState_MultiSampleModeAddress = 0x3c59d0;
inline constexpr uint32_t kD3DDevice_SetRenderState_MultiSampleRenderTargetModeAddress = 0x3c5a00;
inline constexpr uint32_t kD3DDevice_SetRenderState_MultiSampleMaskAddress = 0x3c5a70;
inline constexpr uint32_t kD3DDevice_SetRenderState_SampleAlphaAddress = 0x3c5a90;
inline constexpr uint32_t kD3DDevice_SetRenderState_LogicOpAddress = 0x3c5ab0;
inline constexpr uint32_t kD3DDevice_SetRenderState_BackFillModeAddress = 0x3c5b60;
inline constexpr uint32_t kD3DDevice_SetRenderState_TwoSidedLightingAddress = 0x3c5b80;
// The pixel-shader texture modes: the state cache writes them inline and
// never calls this entry point.
inline constexpr uint32_t kD3DDevice_SetRenderState_PSTextureModesAddress = 0x3c5c30;

// EAX = stage, EBX = value; no stack arguments.
inline constexpr uint32_t kD3DDevice_SetTextureState_BorderColorAddress = 0x3c5e10;
inline constexpr uint32_t kD3DDevice_SetTextureState_ColorKeyColorAddress = 0x3c5e60;

// Stack 1 = colour surface, stack 2 = depth-stencil surface or 0; releases 8.
inline constexpr uint32_t kD3DDevice_SetRenderTargetAddress = 0x3c6a80;
// Stack 1 = viewport record; releases 4.
inline constexpr uint32_t kD3DDevice_SetViewportAddress = 0x3c7270;
// Stack 1 = light index, stack 2 = 104-byte light record; releases 8.
inline constexpr uint32_t kD3DDevice_SetLightAddress = 0x3c7490;
// Stack 1 = light index, stack 2 = on (1) or off (0); releases 8.
inline constexpr uint32_t kD3DDevice_LightEnableAddress = 0x3c7850;
// ECX = resource header; EAX = its resource type.
inline constexpr uint32_t kD3DResource_GetTypeAddress = 0x3ca060;
// Stack 1 = push buffer, stack 2 = fix-up; releases 8.
inline constexpr uint32_t kD3DDevice_RunPushBufferAddress = 0x3cafc0;
// Stack 1 = primitive type, 2 = index count, 3 = index data; releases 12.
inline constexpr uint32_t kD3DDevice_DrawIndexedVerticesAddress = 0x3c9b40;
// Stack 1 = declaration, 2 = microcode, 3 = address the handle goes to,
// 4 = usage; releases 16. EAX = 0 on success.
inline constexpr uint32_t kD3DDevice_CreateVertexShaderAddress = 0x3c8dc0;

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
