// Drawing one model mesh: its command lists around the draw, its shader,
// stream, render states and texture stages through the shadows, its fade by
// an opacity, the game's draw hooks and the draw call.
//
// Command-list triple (12 bytes, built by the caller): +0 the list run before
// the mesh's states, +4 the list run after them, +8 the list run after the
// draw.
#pragma once

#include <cstdint>

namespace game::render_utilities {

// Globals of the game's data.
inline constexpr uint32_t kMeshStagesUsed = 0xc0ebb0;  // stages the last mesh used
inline constexpr uint32_t kMeshDrawOpacity = 0x44b3c4;
inline constexpr uint32_t kMeshOpacityOverrideFlag = 0xc05fcc;
inline constexpr uint32_t kMeshOpacityOverride = 0x44b438;
inline constexpr uint32_t kGlobalFogSwitch = 0x44b3c0;
// The draw hooks: one function per hook number 1..4 (entry h at + 4 h).
inline constexpr uint32_t kMeshPreDrawHooks = 0x44b410;
inline constexpr uint32_t kMeshPostDrawHooks = 0x44b424;
// The texture transform of stages with a texture-coordinate index.
inline constexpr uint32_t kMeshFixedTextureMatrix = 0x44b3d0;

// Command-list triple.
inline constexpr uint32_t kTripleBefore = 0;
inline constexpr uint32_t kTripleState = 4;
inline constexpr uint32_t kTripleAfter = 8;
inline constexpr uint32_t kTripleSize = 12;

// The texture stages the shadows hold.
inline constexpr uint32_t kShadowStageCount = 4;

inline constexpr uint32_t kDrawModelMeshAddress = 0x30bca0;
inline constexpr uint32_t kSetMeshRenderStatesAddress = 0x30b7e0;
inline constexpr uint32_t kSetMeshTextureStageAddress = 0x30ba30;
inline constexpr uint32_t kRunRenderCommandsAddress = 0x30c240;
inline constexpr uint32_t kRunDeviceCommandAddress = 0x30c2a0;
inline constexpr uint32_t kRunStageCommandAddress = 0x30c370;
inline constexpr uint32_t kRunStateCommandsAddress = 0x30c1a0;
inline constexpr uint32_t kDrawMeshGeometryAddress = 0x30c110;
inline constexpr uint32_t kSetWorldMatrixDirectAddress = 0x30c160;
inline constexpr uint32_t kGetMeshTextureStageAddress = 0x30c220;

// Stack 1: ModelMesh, 2: command-list triple, 3: f32 opacity (the caller
// removes them). Nothing for an opacity not above 0. Changes EAX, ECX, EDX,
// XMM0..XMM7 (as every routine here that may reach Direct3D or a callback).
void DrawModelMesh();
// ESI: ModelMesh. Its shader, stream 0 and render states (the material too
// when lit).
void SetMeshRenderStates();
// EAX: stage, EDI: MeshTextureStage. The stage's texture and states.
void SetMeshTextureStage();
// EAX: first RenderCommand, EDI: the mesh handed to two-argument calls.
void RunRenderCommands();
// EAX: a device command.
void RunDeviceCommand();
// ECX: a stage command, EAX: its stage.
void RunStageCommand();
// EAX: first RenderCommand: every target of 128 or more as a device command.
void RunStateCommands();
// EAX: ModelMesh. Issues its draw; EAX = the draw call's result.
void DrawMeshGeometry();
// EAX: 64-byte matrix. Puts it into the device's world transform unless it is
// the one there already.
void SetWorldMatrixDirect();
// EAX: item n, ECX: ModelMesh. EAX = the item's address, 0 when n is not
// below the mesh's item count. Changes nothing else.
void GetMeshTextureStage();

}  // namespace game::render_utilities
