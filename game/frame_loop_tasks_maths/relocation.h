// Relocation of loaded data blocks: their internal references are stored as
// byte offsets, which become guest addresses in place before use.
//
// ResourceBlock header at B (u32 words): +8 relocated flag (0 while the table
// holds offsets, 1 afterwards), +16 entry count, +24 the table's offset from
// B (an offset still after relocation). Each table word is an offset from B,
// or 0 for an absent section; relocation adds B to the non-zero words. The
// other header words belong to the formats that carry the header.
//
// Nested lists: arrays of u32 ended by a 0 word; in a tree of depth d each
// entry of a list above the last level names a list of the next level. An
// entry below the base is an offset from it; one at or above it is already an
// address.
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

// ResourceBlock fields.
inline constexpr uint32_t kResourceRelocated = 8;
inline constexpr uint32_t kResourceEntryCount = 16;
inline constexpr uint32_t kResourceTableOffset = 24;

// The deepest tree RelocateNestedLists walks.
inline constexpr uint32_t kNestedListsMaxDepth = 3;

inline constexpr uint32_t kRelocateNestedListsAddress = 0x327a60;
inline constexpr uint32_t kRelocateResourceAddress = 0x327ad0;

// EDX: B. Relocates the block's table once: EAX = 0 when this call did it, 1
// when the block was relocated already (nothing changes). Changes ECX.
void RelocateResource();
// EAX: the top-level list; EBX: depth (0 and 1 mean one list; above 3
// nothing is done); EDI: base. Adds the base to every entry below it, walking
// the tree depth first: an entry is relocated before the list it names.
// Changes EAX, ECX, EDX.
void RelocateNestedLists();

}  // namespace game::frame_loop_tasks_maths
