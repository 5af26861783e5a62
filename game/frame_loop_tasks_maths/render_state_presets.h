// Render-state presets: the frame's default render and texture-stage states,
// the re-synchronisation of the game's state shadow with the Direct3D
// library's own arrays, and the small preset setters of the drawing code.
// Every setter compares the wanted value with the shadow and sends nothing
// when they are equal; otherwise the shadow takes the value and the library
// gets it by one of three paths: a named entry point, the simple path
// (D3DDevice_SetRenderState_Simple with the state's push-buffer method word,
// the value also stored in the library's render-state array), or deferred (the
// value stored in the library's render-state or texture-state array and a
// dirty bit OR-ed into the library's dirty word). A routine that sends
// anything also leaves the XMM registers as the library's entry points and the
// render-utility setters leave them.
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

inline constexpr uint32_t kResetRenderStatesAddress = 0x30cee0;
inline constexpr uint32_t kSetClearColorAddress = 0x30d330;
inline constexpr uint32_t kResetRenderStateShadowAddress = 0x30d380;
inline constexpr uint32_t kSetScreenPassRenderStatesAddress = 0x30d420;
inline constexpr uint32_t kSetBlendPresetAddress = 0x30d6d0;
inline constexpr uint32_t kSetBlendOpPresetAddress = 0x30d750;
inline constexpr uint32_t kSetTextureStagePresetAddress = 0x30d780;
inline constexpr uint32_t kSetWireframeEdgeAAAddress = 0x30c3d0;
inline constexpr uint32_t kSetSolidNoEdgeAAAddress = 0x30c410;
inline constexpr uint32_t kSetBlendOpReverseSubtractAddress = 0x30c450;
inline constexpr uint32_t kSetBlendOpAddAddress = 0x30c480;
inline constexpr uint32_t kSetBumpMapPresetAddress = 0x30c4b0;
inline constexpr uint32_t kClearBumpMapPresetAddress = 0x30c630;

// The state shadow block, 1308 bytes: the one the game's cached setters use
// in play, and the start-up copy built when the device is created.
inline constexpr uint32_t kRenderStateShadowBlock = 0x9776c8;
inline constexpr uint32_t kStartupRenderStateShadowBlock = 0x977160;
inline constexpr uint32_t kShadowBlockSize = 1308;
// Block fields: the current vertex shader (handle or FVF) and pixel shader,
// one u32 per render-state index, the texture bound to each of the 4 stages,
// 4 stages of 32 texture-stage states, and 5 pairs of words.
inline constexpr uint32_t kShadowVertexShader = 0;
inline constexpr uint32_t kShadowPixelShader = 4;
inline constexpr uint32_t kShadowRenderStates = 8;
inline constexpr uint32_t kShadowBoundTextures = 672;
inline constexpr uint32_t kShadowTextureStates = 688;
inline constexpr uint32_t kShadowTextureStagePitch = 128;
inline constexpr uint32_t kShadowPairs = 1268;
inline constexpr uint32_t kShadowPairWords = 10;

// The material ResetRenderStates hands to the material setter: 17 f32
// (diffuse, ambient, specular, emissive as RGBA, then the power).
inline constexpr uint32_t kDefaultMaterial = 0x977110;
inline constexpr uint32_t kMaterialFloats = 17;

// Preset tables of the game's data: blend presets (12 bytes: alpha-blend
// enable, source blend, destination blend), blend-operation presets (u32) and
// texture-stage presets (24 bytes: the values of stage states 12, 14, 15, 16,
// 18 and 19).
inline constexpr uint32_t kBlendPresets = 0x44b788;
inline constexpr uint32_t kBlendPresetSize = 12;
inline constexpr uint32_t kBlendOpPresets = 0x44b870;
inline constexpr uint32_t kTextureStagePresets = 0x44b7e0;
inline constexpr uint32_t kTextureStagePresetSize = 24;

// f32 game-data values of the bump-map preset: the bump-environment scale and
// the luminance scale. (One half, at 0x4148c0, is the half constant.)
inline constexpr uint32_t kBumpLuminanceConstant = 0x4148cc;

// ResetRenderStates: the frame's default states (stage 0 unless named):
// stage states 12, 14, 15, 16, 18, 19 and 21 deferred; the texture-coordinate
// index; stage states 0 and 1; states 4 and 3 of every stage, whose bound
// texture is unbound; vertex blend, the vertex shader (FVF 0x112),
// multisampling, depth, depth write, render states 92, 102 and 115, the alpha
// test and reference, alpha function and blending through SetRenderStateCached,
// stencil, 65 and 139, edge antialiasing, 142 and 104, cull mode, the default
// material, 118 and 119. Changes EAX, ECX, EDX and writes the play shadow, the
// library's state arrays, its dirty word and the default material.
void ResetRenderStates();
// ESI: a shadow block. Copies the library's render-state and texture-state
// arrays into it, takes the device's two shader words (device +0x798 into the
// vertex-shader word, +0x784 into the pixel-shader word) and clears the five
// pairs. Changes EAX, ECX, EDX.
void ResetRenderStateShadow();
// ESI: four f32 r, g, b, a. ClearColor = a << 24 | r << 16 | g << 8 | b, each
// truncated toward zero and the three colours cut to 8 bits. Changes EAX, EDX.
void SetClearColor();
// The base states of the screen passes: the states of ResetRenderStates from
// multisampling to the cull mode, the blend states sent by the simple path,
// and no material; the texture stages are left alone. Changes EAX, ECX, EDX.
void SetScreenPassRenderStates();
// EAX: blend preset. Alpha-blend enable, source and destination blend.
// Changes EAX, ECX, EDX.
void SetBlendPreset();
// EAX: blend-operation preset. Changes EAX, ECX, EDX.
void SetBlendOpPreset();
// EAX: stage, ECX: texture-stage preset. Changes EAX, ECX, EDX.
void SetTextureStagePreset();
// Edge antialiasing on and wireframe fill; changes EAX, ECX, EDX.
void SetWireframeEdgeAA();
// Edge antialiasing off and solid fill; changes EAX, ECX, EDX.
void SetSolidNoEdgeAA();
// Blend operation reverse-subtract / add; changes EAX, ECX, EDX.
void SetBlendOpReverseSubtract();
void SetBlendOpAdd();
// Stage 1 and 2 states of the bump-mapping pass and the game's default pixel
// shader; changes EAX, ECX, EDX.
void SetBumpMapPreset();
// Undoes SetBumpMapPreset (pixel shader none, the bump states 0); changes
// EAX, ECX, EDX.
void ClearBumpMapPreset();

}  // namespace game::frame_loop_tasks_maths
