// Packed resource files: a header area (user blocks of the game, then
// Direct3D resource headers, then a terminator word) and a data area the
// headers describe, resolved in place from "XPR0" to "REG0".
//
// File: +0 magic, +4 total size, +8 header size (the data area's offset), +12
// the entries. A user block is 0x80000000, a body length L and L bytes. A
// resource header's size follows from its Direct3D type (3..9); the list ends
// at the first word, at a header position, of 0x2000000 or above.
//
// PackedResourceInfo (24 bytes): +0 file, +4 first resource header or 0, +8
// resource cursor (-1 before the first step, 0 after the last), +12 first user
// block or 0, +16 user-block cursor, +20 1 when resolved.
//
// PackedResourceFile (32 bytes, from operator new): +0 class table, +4 the
// info, +28 the current user block.
#pragma once

#include <cstdint>

namespace game::render_utilities {

inline constexpr uint32_t kPackedMagicUnresolved = 0x30525058;  // "XPR0"
inline constexpr uint32_t kPackedMagicResolved = 0x30474552;    // "REG0"
inline constexpr uint32_t kPackedTotalSize = 4;
inline constexpr uint32_t kPackedHeaderSize = 8;
inline constexpr uint32_t kPackedEntries = 12;
inline constexpr uint32_t kPackedUserBlockMark = 0x80000000;
inline constexpr uint32_t kPackedUserBlockLength = 4;
inline constexpr uint32_t kPackedUserBlockBody = 8;
inline constexpr uint32_t kPackedEndWord = 0x2000000;
// The first user block's data range: offset from the file start (0 = none)
// and byte length.
inline constexpr uint32_t kFirstBlockDataOffset = 28;
inline constexpr uint32_t kFirstBlockDataBytes = 32;

// Resource header fields and common-word kinds.
inline constexpr uint32_t kResourceCommon = 0;
inline constexpr uint32_t kResourceData = 4;
inline constexpr uint32_t kResourceLock = 8;
// Push-buffer and index resources: the byte size of their data.
inline constexpr uint32_t kResourceDataBytes = 12;
inline constexpr uint32_t kResourceKindMask = 0x70000;
inline constexpr uint32_t kResourceIndexBufferMask = 0x80070000;
inline constexpr uint32_t kResourceKindIndexBuffer = 0x10000;
inline constexpr uint32_t kResourceKindPushBuffer = 0x20000;
inline constexpr uint32_t kResolvedIndexBufferCommon = 0x00010001;
inline constexpr uint32_t kPhysicalAddressMask = 0x0fffffff;

// PackedResourceInfo fields.
inline constexpr uint32_t kInfoFile = 0;
inline constexpr uint32_t kInfoFirstResource = 4;
inline constexpr uint32_t kInfoResourceCursor = 8;
inline constexpr uint32_t kInfoFirstUserBlock = 12;
inline constexpr uint32_t kInfoUserBlockCursor = 16;
inline constexpr uint32_t kInfoResolved = 20;
inline constexpr uint32_t kInfoSize = 24;

// PackedResourceFile fields.
inline constexpr uint32_t kPackedObjectSize = 32;
inline constexpr uint32_t kPackedObjectClass = 0;
inline constexpr uint32_t kPackedObjectInfo = 4;
inline constexpr uint32_t kPackedObjectUserBlock = 28;
inline constexpr uint32_t kPackedResourceFileClass = 0x41446c;

// The header-size switch of the game's code: a 7-entry table for types 3..9
// and the three cases it names (20, 12 and 24 bytes).
inline constexpr uint32_t kHeaderSizeJumpTable = 0x30c71c;
inline constexpr uint32_t kHeaderSizeCase20 = 0x30c704;
inline constexpr uint32_t kHeaderSizeCase12 = 0x30c70a;
inline constexpr uint32_t kHeaderSizeCase24 = 0x30c710;

inline constexpr uint32_t kResolvePackedResourceAddress = 0x30c740;
inline constexpr uint32_t kGetResourceHeaderSizeAddress = 0x30c6f0;
inline constexpr uint32_t kGetNextPackedResourceAddress = 0x30c870;
inline constexpr uint32_t kInitPackedResourceFileAddress = 0x30b250;
inline constexpr uint32_t kDestroyPackedResourceFileAddress = 0x30b2b0;
inline constexpr uint32_t kDeletePackedResourceFileAddress = 0x30b2c0;
inline constexpr uint32_t kPreparePackedResourceDataAddress = 0x30b770;

// EAX: file, EDI: info to fill. Resolves an "XPR0" file in place (data
// offsets become addresses, index-buffer headers get their resolved common
// and lock words) and fills the info; a "REG0" file only fills the info; any
// other magic sets info +20 = 0. EAX = EDI. Changes ECX, EDX, XMM0..XMM7.
void ResolvePackedResource();
// ECX: resource header. EAX = its byte size by its Direct3D type, 0 outside
// 3..9. Changes ECX, EDX, XMM0..XMM7.
void GetResourceHeaderSize();
// ESI: info. EAX = the next resource header, or 0 at the end (and from then
// on). Changes ECX, EDX, XMM0..XMM7.
void GetNextPackedResource();
// ESI: 32-byte object, EAX: file. Sets the class table, resolves the file into
// the object's info and steps to the first user block (+28). EAX = ESI.
// Changes ECX, EDX, XMM0..XMM7.
void InitPackedResourceFile();
// ECX: object. Resets its class table pointer.
void DestroyPackedResourceFile();
// ECX: object, stack 1: flags; ret 4. Resets the class table and, with bit 0
// of the flags, frees the object (operator delete). EAX = the object.
// Changes ECX, EDX, XMM0..XMM7.
void DeletePackedResourceFile();
// EDI: file. Sets the memory attributes of the model's data range (from the
// first user block) or of the whole data area. Changes EAX, ECX, EDX,
// XMM0..XMM7.
void PreparePackedResourceData();

}  // namespace game::render_utilities
