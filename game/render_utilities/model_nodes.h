// Model nodes: the live instances of model parts, in a fixed pool of 2048
// records of 84 bytes, each hung on an owner's node list in part order.
//
// ModelNode: +0 next node of the same part index (duplicates, creation
// order), +4 next node of the owner's list (ascending part index), +8 owner,
// +12 part index, +16 byte in use, +17 byte set when taken, +20 PartRecord,
// +24 render-group list head (per frame), +28, +32 0 when taken, +36 and +40
// f32 unit when taken, +44..+52 0 when taken and released, +56 NodeTree, +60
// dynamic-buffer chain, +64 motion list, +68 PoseBuffer, +72 the creation
// hook's result, +76 fade chain head, +80 f32 fade factor.
//
// An owner is any record whose +8 heads a node list.
//
// PoseBuffer (12 bytes, model heap): +0 PoseGroup array, +4 byte group count,
// +5 byte 0, +8 0. PoseGroup (20 bytes): +0 PoseEntry array (16-byte
// aligned), +4 entry count, +8 i16 -1, +10, +11 bytes 0, +12 0, +16 source.
// PoseEntry (48 bytes): (x, y, z, 1) twice, then (0, 0, 0, 1); its source is a
// 96-byte record whose first three f32 are x, y, z.
#pragma once

#include <cstdint>

namespace game::render_utilities {

inline constexpr uint32_t kModelNodePool = 0xd28680;
inline constexpr uint32_t kModelNodeCount = 2048;
inline constexpr uint32_t kModelNodeSize = 84;
inline constexpr uint32_t kModelNodePoolEnd = 0xd52680;
static_assert(kModelNodePool + kModelNodeCount * kModelNodeSize == kModelNodePoolEnd);

// ModelNode fields.
inline constexpr uint32_t kNodeNextSamePart = 0;
inline constexpr uint32_t kNodeNext = 4;
inline constexpr uint32_t kNodeOwner = 8;
inline constexpr uint32_t kNodePartIndex = 12;
inline constexpr uint32_t kNodeInUse = 16;
inline constexpr uint32_t kNodeTaken = 17;
inline constexpr uint32_t kNodePartRecord = 20;
inline constexpr uint32_t kNodeRenderGroups = 24;
inline constexpr uint32_t kNodeWord28 = 28;
inline constexpr uint32_t kNodeWord32 = 32;
inline constexpr uint32_t kNodeTranslucency = 36;
inline constexpr uint32_t kNodeWord44 = 44;
inline constexpr uint32_t kNodeTree = 56;
inline constexpr uint32_t kNodeDynamicBuffers = 60;
inline constexpr uint32_t kNodeMotions = 64;
inline constexpr uint32_t kNodePoseBuffer = 68;
inline constexpr uint32_t kNodeHookResult = 72;
inline constexpr uint32_t kNodeFadeChain = 76;
inline constexpr uint32_t kNodeFadeFactor = 80;
// The owner's node-list head.
inline constexpr uint32_t kOwnerNodes = 8;

// Globals of the game's data.
inline constexpr uint32_t kModelHeapHandle = 0xc05e20;
inline constexpr uint32_t kModelNodeCreateHook = 0xc05e24;
inline constexpr uint32_t kModelNodeReleaseHook = 0xc05e28;

// PoseBuffer, PoseGroup, PoseEntry.
inline constexpr uint32_t kPoseBufferSize = 12;
inline constexpr uint32_t kPoseBufferGroups = 0;
inline constexpr uint32_t kPoseBufferGroupCount = 4;
inline constexpr uint32_t kPoseGroupSize = 20;
inline constexpr uint32_t kPoseGroupEntries = 0;
inline constexpr uint32_t kPoseGroupCount = 4;
inline constexpr uint32_t kPoseGroupSource = 16;
inline constexpr uint32_t kPoseEntrySize = 48;
inline constexpr uint32_t kPoseSourceRecordSize = 96;

inline constexpr uint32_t kCreateModelNodeAddress = 0x307fd0;
inline constexpr uint32_t kInitModelNodeAddress = 0x307da0;
inline constexpr uint32_t kFreeModelNodeAddress = 0x308080;
inline constexpr uint32_t kFreeModelNodeTreeAddress = 0x307e80;
inline constexpr uint32_t kFreeModelNodeListsAddress = 0x307f10;
inline constexpr uint32_t kFindModelNodeByPartAddress = 0x308110;
inline constexpr uint32_t kClearModelNodePoolAddress = 0x307d70;
inline constexpr uint32_t kCreatePoseBufferAddress = 0x306f30;
inline constexpr uint32_t kInitPoseEntriesAddress = 0x307080;
inline constexpr uint32_t kFreePoseBufferAddress = 0x3070f0;

// EAX: owner, ECX: model resource, stack 1: part index (the caller removes
// it). Takes the highest free pool record, links it into the owner's list in
// part order (behind an existing node of the same part, through +0) and
// fills it (InitModelNode). EAX = the node, or 0 (nothing changed) when the
// index is not below the part count or the pool is full. Changes ECX, EDX and
// XMM0..XMM7 (as every routine here that calls a neighbour or a hook).
void CreateModelNode();
// ESI: node (+12 set), EAX: owner, EDI: model resource. Fills the node: part
// record, node tree, dynamic buffers, motions, pose buffer, the creation
// hook's result. Changes EAX, ECX, EDX, XMM0..XMM7.
void InitModelNode();
// EAX: owner, EDX: node. Releases the node (FreeModelNodeTree) and unlinks it;
// a node not on the owner's list is left alone. Changes EAX, ECX, EDX,
// XMM0..XMM7.
void FreeModelNode();
// Stack 1: node (the caller removes it). Releases what the node holds (tree,
// buffers, motions, pose buffer, the release hook, its fade chain) and marks
// the record free; links are left as they are. Changes EAX, ECX, EDX,
// XMM0..XMM7.
void FreeModelNodeTree();
// EAX: first node of a list or 0. Releases every node of the list and of
// each node's duplicate chain. Changes EAX, ECX, EDX, XMM0..XMM7.
void FreeModelNodeLists();
// EAX: owner, ECX: part index. EAX = the first node with that index, or 0.
void FindModelNodeByPart();
// Zeroes every pool record. Changes EAX, ECX.
void ClearModelNodePool();
// Stack 1: model resource (the caller removes it), ECX: part index. EAX = a
// PoseBuffer from the model heap, or 0. Changes ECX, EDX.
void CreatePoseBuffer();
// EAX: count n, ECX: first source record, stack 1: first PoseEntry (the
// caller removes it). Fills n entries. Changes EAX, EDX.
void InitPoseEntries();
// ESI: PoseBuffer or 0. Returns its entry arrays, group array and itself to
// the model heap. Changes EAX, ECX, EDX.
void FreePoseBuffer();

}  // namespace game::render_utilities
