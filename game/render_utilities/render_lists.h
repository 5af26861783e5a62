// Render lists: per-frame sorted trees of render nodes, one per layer (0..6)
// and sort mode (0..4), drawn layer by layer in mode order and key order.
//
// RenderNode (20 bytes): +0 argument handed to the callback, +4 callback (a
// guest function taking the argument as stack 1, which the caller removes),
// +8 key (f32 or i32 by mode), +12 left child (earlier keys), +16 right child
// (later keys, and equal keys queued later). A source record is the first 12
// bytes of that layout.
//
// The insert and the walks keep no guest or host frame per tree level: a tree
// built from sorted keys is a chain as long as the node pools, and a task
// fiber's guest stack is 16 KiB.
#pragma once

#include <cstdint>

namespace game::render_utilities {

inline constexpr uint32_t kQueueRenderNodeAddress = 0x308bc0;
inline constexpr uint32_t kInsertRenderNodeAddress = 0x308bf0;
inline constexpr uint32_t kResetRenderListsAddress = 0x308aa0;
inline constexpr uint32_t kDrawRenderLayerAddress = 0x308ce0;
inline constexpr uint32_t kDrawRenderSubtreeAddress = 0x308d50;

// RenderNode fields.
inline constexpr uint32_t kRenderNodeArgument = 0;
inline constexpr uint32_t kRenderNodeCallback = 4;
inline constexpr uint32_t kRenderNodeKey = 8;
inline constexpr uint32_t kRenderNodeLeft = 12;
inline constexpr uint32_t kRenderNodeRight = 16;
inline constexpr uint32_t kRenderNodeSize = 20;
inline constexpr uint32_t kRenderNodeSourceSize = 12;

// The game's node pool (768 nodes, taken in address order) and its bump
// pointer (the next free node).
inline constexpr uint32_t kRenderNodePool = 0x950a78;
inline constexpr uint32_t kRenderNodePoolCount = 768;
inline constexpr uint32_t kRenderNodeNext = 0x954724;
// Per-layer progress word (7 used, room for 8): while layer L is drawn, the
// sort mode being walked, then 5; 5 after a reset.
inline constexpr uint32_t kRenderLayerProgress = 0x954678;
// Tree roots, index layer * 5 + mode; 0 = empty.
inline constexpr uint32_t kRenderTreeRoots = 0x954698;
inline constexpr uint32_t kRenderLayerCount = 7;
inline constexpr uint32_t kRenderSortModeCount = 5;
// The layer being drawn; 7 (none) after a reset.
inline constexpr uint32_t kRenderLayerDrawn = 0x44b3b8;

// The insert's per-mode case table (five code addresses in the game's code)
// and the three comparisons its entries name: ascending floats (the source
// goes left when the node's key is greater), descending floats (left when the
// source key is greater) and ascending signed integers.
inline constexpr uint32_t kInsertRenderNodeCaseTable = 0x308cc4;
inline constexpr uint32_t kInsertCaseFloatAscending = 0x308c6d;
inline constexpr uint32_t kInsertCaseFloatDescending = 0x308cb9;
inline constexpr uint32_t kInsertCaseIntegerAscending = 0x308c8e;

// EAX: sort mode (0..4), ECX: layer (0..6), stack 1: source record (the
// caller removes it). Inserts the source into the tree of (layer, mode)
// through the insert at kInsertRenderNodeAddress (a dispatched call, so the
// runtime's replacement takes it) and stores the returned root. EAX = the
// root; changes ECX, EDX.
void QueueRenderNode();
// Stack 1: subtree root (0 = empty), stack 2: source record, stack 3: sort
// mode (the caller removes them). Empty subtree: the next node of the game's
// pool takes the source, children 0; none left (768 taken): 0. Otherwise the
// source descends by the mode's comparison (a mode above 4 always left; an
// equal or unordered key right) and the child word where it lands takes the
// new node. EAX = the subtree root after the insert; changes ECX, EDX.
void InsertRenderNode();
// Clears the 35 roots, sets the seven progress words to 5, the bump pointer
// to the pool's start and the layer being drawn to 7. Changes EAX, ECX.
void ResetRenderLists();
// ESI: layer. Draws the layer's five trees in mode order, each in key order
// (left subtree, node, right subtree; child words read when reached, so a
// node a callback adds to the unvisited part is drawn in the same walk). The
// layer-being-drawn word is restored afterwards. Changes EAX, ECX, EDX and
// whatever the callbacks change.
void DrawRenderLayer();
// Stack 1: a node or 0 (the caller removes it). Draws the subtree in key
// order. Changes EAX, ECX, EDX and whatever the callbacks change.
void DrawRenderSubtree();

}  // namespace game::render_utilities
