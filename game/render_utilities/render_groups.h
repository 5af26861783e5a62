// Render groups and commands: per-frame command lists hung on a model node.
//
// RenderGroup (20 bytes): +0 i32 key (-1 = the whole node, k = mesh k), +4
// before list, +8 state list, +12 after list (first RenderCommand each, 0 =
// none), +16 next group of the node (keys ascending). A node's list head is the
// u32 at its +24.
//
// RenderCommand (16 bytes): +0 byte target (stage 0..127, 255 device command,
// 254 call command), +1 byte kind, +4 operand A, +8 operand B, +12 next
// command of the list (0 = end).
//
// Both come from fixed pools bump-allocated per frame and emptied by the
// render task: 511 groups and 1023 commands at most (the count is raised
// before the limit is checked and stays raised).
#pragma once

#include <cstdint>

namespace game::render_utilities {

inline constexpr uint32_t kGetRenderGroupAddress = 0x308d80;
inline constexpr uint32_t kAllocRenderCommandsAddress = 0x308df0;
inline constexpr uint32_t kAddGroupStateToggleAddress = 0x308190;
inline constexpr uint32_t kAddNodeStateCommandsAddress = 0x309180;
inline constexpr uint32_t kSetMaterialCachedAddress = 0x30d630;

// RenderGroup fields.
inline constexpr uint32_t kRenderGroupKey = 0;
inline constexpr uint32_t kRenderGroupBefore = 4;
inline constexpr uint32_t kRenderGroupState = 8;
inline constexpr uint32_t kRenderGroupAfter = 12;
inline constexpr uint32_t kRenderGroupNext = 16;
inline constexpr uint32_t kRenderGroupSize = 20;
// The group-list head in an owner record (a ModelNode).
inline constexpr uint32_t kOwnerRenderGroups = 24;

// RenderCommand fields, targets and the kinds the game builds.
inline constexpr uint32_t kRenderCommandTarget = 0;
inline constexpr uint32_t kRenderCommandKind = 1;
inline constexpr uint32_t kRenderCommandA = 4;
inline constexpr uint32_t kRenderCommandB = 8;
inline constexpr uint32_t kRenderCommandNext = 12;
inline constexpr uint32_t kRenderCommandSize = 16;
inline constexpr uint8_t kCommandTargetDevice = 255;
inline constexpr uint8_t kCommandTargetCall = 254;
inline constexpr uint8_t kCommandKindRenderState = 3;
inline constexpr uint8_t kCommandKindVertexShader = 4;
inline constexpr uint8_t kCommandKindPixelShader = 5;
inline constexpr uint8_t kCommandKindCall = 10;
inline constexpr uint8_t kCommandKindCallWithContext = 11;

// The pools and their per-frame counts.
inline constexpr uint32_t kRenderGroupPool = 0xd25e80;
inline constexpr uint32_t kRenderGroupPoolCount = 512;
inline constexpr uint32_t kRenderGroupCount = 0xc05e38;
inline constexpr uint32_t kRenderCommandPool = 0xd21e80;
inline constexpr uint32_t kRenderCommandPoolCount = 1024;
inline constexpr uint32_t kRenderCommandCount = 0xc05e3c;

// EDI: key, stack 1: address of a group-list head (the caller removes it).
// EAX = the group with that key, else a new empty group linked in key order,
// or 0 when the pool refuses. Changes EDX.
void GetRenderGroup();
// EDX: command count n. EAX = the first of n consecutive commands (their next
// words cleared) or 0 when refused; ECX = the new count. n = 0 answers the next
// free command without taking it.
void AllocRenderCommands();
// EAX: owner record. Pushes a device command "render state 142 = 1" on the
// front of the before list of the owner's group keyed -1, and "142 = 0" on the
// front of its after list. EAX = 1, or 0 when the group or a command is
// refused. Changes ECX, EDX.
void AddGroupStateToggle();
// EAX: owner record, ECX: vertex-shader cache entry, EDI: group key, stack
// 1..6: before function, its argument, state function, its argument, after
// function, its argument (the caller removes them). Adds, each on the front of
// its list: the entry's vertex shader (kind 4) and pixel shader (kind 5) to the
// state list, a kind-10 call of the before function to the before list, a
// kind-11 call of the state function to the state list and a kind-10 call of
// the after function to the after list, each only when its word is non-zero.
// EAX = 0, or -1 when the owner or the entry is 0, no group could be had or the
// commands are refused (nothing added). Changes ECX, EDX.
void AddNodeStateCommands();
// EBX: a 68-byte material (diffuse, ambient, specular, emissive RGBA f32,
// then the f32 power). When it differs from the material shadow (compared as
// floats), copies it there and into the device's material and sets the
// material dirty bits. EAX = 0; changes ECX, EDX.
void SetMaterialCached();

}  // namespace game::render_utilities
