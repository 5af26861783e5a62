// Model resources: the memory form of a loaded model and its accessors.
//
// Every block (the model, its sections, sub-sections and chunks) starts with a
// 32-byte header: +0 tag, +4 version (four characters each), +8 relocated flag
// (0 in the file, 1 once the table holds addresses), +16 entry count N, +24
// table offset, +28 extension offset (equal to +24 when there is none). Table
// entry i is the u32 at B + (B +24) + 4 i: an offset from B in the file, the
// child's address after relocation, 0 for an absent child. The extension is
// the data between the header and the table.
//
// The model itself ("KMD\0"): section s is table entry s; its extension holds
// the i16 part count at +2 and one set-up byte per section from +4.
//
// PartRecord (section 0 entry k): +3 byte (0 allows the default scale), +8
// mesh count M, +16 pose group count, +19 byte hook-3 flag, +20 user block, +24
// f32 scale word, +28 byte part flag, +128 bounding sphere (x, y, z, radius; a
// negative radius hides the part), +144 M mesh slots of 32 bytes: +1 pass
// group, +3 hook-3 flag, +4 the ModelMesh, +16 bounding sphere.
#pragma once

#include <cstdint>

namespace game::render_utilities {

// Block header fields.
inline constexpr uint32_t kBlockTag = 0;
inline constexpr uint32_t kBlockVersion = 4;
inline constexpr uint32_t kBlockRelocated = 8;
inline constexpr uint32_t kBlockEntryCount = 16;
inline constexpr uint32_t kBlockTableOffset = 24;
inline constexpr uint32_t kBlockExtensionOffset = 28;
inline constexpr uint32_t kBlockHeaderSize = 32;

// The model's extension: part count and the set-up byte of each section.
inline constexpr uint32_t kModelPartCount = 2;
inline constexpr uint32_t kModelSetupBytes = 4;
// Set-up byte values: relocate the section and run its handler; any other
// non-zero value runs the handler only.
inline constexpr uint8_t kSetupRelocate = 1;

// Sections.
inline constexpr uint32_t kSectionParts = 0;
inline constexpr uint32_t kSectionPackedFile = 1;
inline constexpr uint32_t kSectionHierarchy = 2;
inline constexpr uint32_t kSectionNodeTrees = 4;
inline constexpr uint32_t kSectionMotions = 5;
inline constexpr uint32_t kSectionPoses = 6;
inline constexpr uint32_t kSectionExtraData = 7;
inline constexpr uint32_t kSectionPartFlags = 8;
inline constexpr uint32_t kSectionIdRecords = 9;
// Section 1: the model's first texture header after binding.
inline constexpr uint32_t kPackedFileFirstTexture = 36;
// Sub-sections of section 7.
inline constexpr uint32_t kExtraRandChunk = 2;
inline constexpr uint32_t kExtraPositionList = 4;
inline constexpr uint32_t kExtraMaterialAnimations = 5;

// "RAND" and "0001" as little-endian words.
inline constexpr uint32_t kRandTag = 0x444e4152;
inline constexpr uint32_t kRandVersion = 0x31303030;

// PositionList: u32 count at +0, 32-byte entries from +16 (+0 id, +16 x, +20
// y, +24 z).
inline constexpr uint32_t kPositionListCount = 0;
inline constexpr uint32_t kPositionListEntries = 16;
inline constexpr uint32_t kPositionEntrySize = 32;
inline constexpr uint32_t kPositionEntryId = 0;
inline constexpr uint32_t kPositionEntryXyz = 16;

// RandInfo (16 bytes): chunk table entries 0 and 1, extension words 0 and 1.
inline constexpr uint32_t kRandInfoSize = 16;

// Hierarchy node: +4 i16 child count, +8 i16 child indices.
inline constexpr uint32_t kHierarchyChildCount = 4;
inline constexpr uint32_t kHierarchyChildren = 8;

// PartRecord fields.
inline constexpr uint32_t kPartNoDefaultScale = 3;
inline constexpr uint32_t kPartMeshCount = 8;
inline constexpr uint32_t kPartPoseGroupCount = 16;
inline constexpr uint32_t kPartHook3 = 19;
inline constexpr uint32_t kPartUserBlock = 20;
inline constexpr uint32_t kPartScale = 24;
inline constexpr uint32_t kPartFlag = 28;
inline constexpr uint32_t kPartSphere = 128;
inline constexpr uint32_t kPartRadius = 140;
inline constexpr uint32_t kPartMeshSlots = 144;
// MeshSlot fields.
inline constexpr uint32_t kMeshSlotSize = 32;
inline constexpr uint32_t kMeshSlotPassGroup = 1;
inline constexpr uint32_t kMeshSlotHook3 = 3;
inline constexpr uint32_t kMeshSlotMesh = 4;
inline constexpr uint32_t kMeshSlotSphere = 16;
inline constexpr uint32_t kMeshSlotRadius = 28;

inline constexpr uint32_t kGetResourcePositionCountAddress = 0x307130;
inline constexpr uint32_t kGetResourceEntryPositionAddress = 0x307160;
inline constexpr uint32_t kFindResourceEntryByIdAddress = 0x3071b0;
inline constexpr uint32_t kLowerBoundU16Address = 0x307220;
inline constexpr uint32_t kReadRandChunkAddress = 0x3076f0;
inline constexpr uint32_t kWalkModelHierarchyAddress = 0x307510;

// EAX: model resource. EAX = the count of section 7's position list, 0 when
// the resource, section 7 (with more than 4 entries) or the list is absent.
void GetResourcePositionCount();
// EAX: model resource, ECX: entry index i (not checked), stack 1: address of
// 3 f32 (the caller removes it). EAX = the entry's id with its x, y, z copied
// out, or -1 (nothing written) when the list is absent. Changes ECX, EDX.
void GetResourceEntryPosition();
// EAX: model resource, stack 1: id (low 16 bits; the caller removes it).
// EAX = the section-9 record of that id, or 0. Changes ECX, EDX.
void FindResourceEntryById();
// EAX: address of the u16 key, EDX: first element, ECX: one past the last.
// EAX = the first element not below the key (the end when none). Changes ECX,
// EDX.
void LowerBoundU16();
// EAX: model resource, ECX: a 16-byte RandInfo. Clears it, then fills it from
// the "RAND" chunk (sub-section 2 of section 7): EAX = 1, or 0 when the chunk
// or any of its four words is missing. Changes ECX, EDX.
void ReadRandChunk();
// Stack 1: model resource, 2: node index (i32, negative = the root), 3:
// enter(index, context), 4: filter(child, context), 5: context (the caller
// removes them). Calls enter for the node, then for each child the filter
// accepts walks that child's subtree, depth first. Changes EAX, ECX, EDX.
void WalkModelHierarchy();

}  // namespace game::render_utilities
