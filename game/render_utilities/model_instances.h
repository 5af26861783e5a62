// The model instance table: one record per model loaded as a whole scene
// piece, owning one model node per part; opened one at a time, closed all at
// once. Two iterators visit an instance's meshes.
//
// ModelInstance (20 bytes): +0 model resource, +4 ready word (the owner
// record starts here: +4 ready, +8 word, +12 node-list head), +16 status: 0
// free, 2 in use; the last record uses -1 and 1, and its odd status ends
// every scan.
//
// MeshCursor (20 bytes, on the iterator's stack): +0 instance, +4 part
// record, +8 mesh slot, +12 part index, +16 mesh index. Callbacks take
// (cursor, context) and return EAX = 0 to stop the current part.
#pragma once

#include <cstdint>

namespace game::render_utilities {

inline constexpr uint32_t kModelInstanceTable = 0x9504c0;
inline constexpr uint32_t kModelInstanceCount = 73;
inline constexpr uint32_t kModelInstanceSize = 20;
inline constexpr uint32_t kInstanceModel = 0;
inline constexpr uint32_t kInstanceOwner = 4;
inline constexpr uint32_t kInstanceReady = 4;
inline constexpr uint32_t kInstanceWord8 = 8;
inline constexpr uint32_t kInstanceNodes = 12;
inline constexpr uint32_t kInstanceStatus = 16;
inline constexpr int32_t kInstanceTaken = 2;

// Material animations: the table's address, the used count; 176-byte entries
// with +0 byte in use and +4 owner.
inline constexpr uint32_t kMaterialAnimationTable = 0xc05e2c;
inline constexpr uint32_t kMaterialAnimationUsed = 0xc05e34;
inline constexpr uint32_t kMaterialAnimationSize = 176;
inline constexpr uint32_t kMaterialAnimationOwner = 4;

// MeshCursor.
inline constexpr uint32_t kCursorInstance = 0;
inline constexpr uint32_t kCursorPart = 4;
inline constexpr uint32_t kCursorSlot = 8;
inline constexpr uint32_t kCursorPartIndex = 12;
inline constexpr uint32_t kCursorMeshIndex = 16;
inline constexpr uint32_t kCursorSize = 20;

inline constexpr uint32_t kOpenModelInstanceAddress = 0x307780;
inline constexpr uint32_t kBuildInstanceNodesAddress = 0x307f40;
inline constexpr uint32_t kCloseAllModelInstancesAddress = 0x307810;
inline constexpr uint32_t kForEachInstanceMeshAddress = 0x307cc0;
inline constexpr uint32_t kForEachPartMeshAddress = 0x307d00;

// EAX: model resource, stack 1: build flag (the caller removes it). Takes the
// first free record, prepares the model and builds its nodes. EAX = the
// record, or 0 (the table full, a negative part count or the node pool used
// up). Changes ECX, EDX, XMM0..XMM7 (as every routine here).
void OpenModelInstance();
// EAX: build flag, ECX: model resource, EBX: the owner (instance + 4). With a
// non-zero flag one node per part in part order; then ready. EAX = 1, or 0
// when the pool ran out.
void BuildInstanceNodes();
// Closes every used record up to the last one: its material animations and
// nodes released.
void CloseAllModelInstances();
// EAX: context, stack 1: instance, stack 2: callback (the caller removes
// them). ForEachPartMesh for every part.
void ForEachInstanceMesh();
// EAX: instance, ECX: part index, EDI: callback, ESI: context. Calls the
// callback for each mesh of the part until it returns 0.
void ForEachPartMesh();

}  // namespace game::render_utilities
