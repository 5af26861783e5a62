// The draw callbacks of model parts: the meshes of one part drawn with a
// world matrix and the node's render groups, all of them, those of one pass
// group, or one; only on the last task pass of a frame.
//
// A part's group list: a group keyed -1 (first, when present) applies to the
// whole part: its before list runs once before the meshes, its after list
// once after them, and its state list runs in front of every mesh's own. A
// group keyed j supplies mesh j's three lists.
#pragma once

#include <cstdint>

namespace game::render_utilities {

inline constexpr uint32_t kDrawModelWithMatrixAddress = 0x3078b0;
inline constexpr uint32_t kDrawModelMeshGroupAddress = 0x307a10;
inline constexpr uint32_t kDrawPartMeshWithMatrixAddress = 0x307b80;

// EAX: world matrix, stack 1: part record, stack 2: first render group or 0,
// stack 3: f32 opacity (the caller removes them). Draws every mesh. Changes
// EAX, ECX, EDX, XMM0..XMM7.
void DrawModelWithMatrix();
// EAX: world matrix, stack 1: part record, stack 2: first group, stack 3:
// pass group (low byte), stack 4: f32 opacity (the caller removes them).
// Draws the meshes of that pass group. Changes EAX, ECX, EDX, XMM0..XMM7.
void DrawModelMeshGroup();
// EAX: world matrix, ECX: part record, stack 1: first group, stack 2: mesh
// index, stack 3: f32 opacity (the caller removes them). Draws one mesh.
// Changes EAX, ECX, EDX, XMM0..XMM7.
void DrawPartMeshWithMatrix();

}  // namespace game::render_utilities
