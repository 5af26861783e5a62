// The vertex-shader cache: reference-counted shader pairs shared by every
// caller that asks with the same three input addresses (vertex-shader
// declaration, microcode, pixel-shader definition; compared as addresses).
//
// Entry (24 bytes): +0 i32 reference count (0 = free), +4 declaration, +8
// microcode, +12 vertex shader handle (0 = none), +16 pixel-shader definition,
// +20 pixel shader object made here (0 = none).
//
// Pixel shader object (252 bytes of attributed memory): +0 reference count,
// +4 owned flag, +8 address of the definition copy (object + 12), +12 the
// 240-byte copy of the caller's definition. A vertex shader handle is the
// library's shader object plus 1; the object's first word is its count.
#pragma once

#include <cstdint>

namespace game::render_utilities {

inline constexpr uint32_t kAcquireVertexShaderAddress = 0x309020;
inline constexpr uint32_t kReleaseResourceRefAddress = 0x309120;

inline constexpr uint32_t kVertexShaderCache = 0xc05e48;
inline constexpr uint32_t kVertexShaderCacheCount = 16;
inline constexpr uint32_t kVertexShaderEntrySize = 24;
inline constexpr uint32_t kVertexShaderEntryRefs = 0;
inline constexpr uint32_t kVertexShaderEntryDeclaration = 4;
inline constexpr uint32_t kVertexShaderEntryMicrocode = 8;
inline constexpr uint32_t kVertexShaderEntryHandle = 12;
inline constexpr uint32_t kVertexShaderEntryDefinition = 16;
inline constexpr uint32_t kVertexShaderEntryPixelShader = 20;

inline constexpr uint32_t kPixelShaderObjectSize = 252;
inline constexpr uint32_t kPixelShaderRefs = 0;
inline constexpr uint32_t kPixelShaderOwned = 4;
inline constexpr uint32_t kPixelShaderDefinitionPointer = 8;
inline constexpr uint32_t kPixelShaderDefinition = 12;
inline constexpr uint32_t kPixelShaderDefinitionSize = 240;
// The memory attributes of the shader objects' allocations and releases.
inline constexpr uint32_t kShaderMemoryAttributes = 0x24800000;

// EAX: pixel-shader definition or 0, EDX: declaration or 0, stack 1:
// microcode or 0 (the caller removes it). EAX = the entry holding the three
// (its count raised), a new entry (the vertex shader created when declaration
// and microcode are both non-zero, the pixel shader object made when the
// definition is), or 0 when all 16 are in use. Changes ECX, EDX, XMM0..XMM7.
void AcquireVertexShader();
// EAX: an entry or 0. Drops one reference; the last one releases both shader
// objects (each when its own count reaches 0). EAX = 0, or -1 when EAX was 0
// or the entry was free. Changes ECX, EDX, XMM0..XMM7.
void ReleaseResourceRef();

}  // namespace game::render_utilities
