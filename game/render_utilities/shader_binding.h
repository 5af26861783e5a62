// The cached vertex-shader binding of the shadow-map pass and the two
// material-list accessors of the typed-object set-up.
//
// Material-list block: sub-section 5 of section 7 of a model resource. Table
// entry i is the list of material number i (80-byte material records); the
// low 16 bits of word i of the block's extension select the record shown.
#pragma once

#include <cstdint>

namespace game::render_utilities {

inline constexpr uint32_t kSetVertexShaderCachedAddress = 0xc59b0;
inline constexpr uint32_t kGetMaterialListBlockAddress = 0xc6d20;
inline constexpr uint32_t kGetSelectedMaterialAddress = 0xc6d50;

// Resource block header fields (a model resource, its sections and
// sub-sections): the entry count, the table offset and the extension offset
// (equal to the table offset when there is no extension).
inline constexpr uint32_t kBlockEntryCount = 16;
inline constexpr uint32_t kBlockTableOffset = 24;
inline constexpr uint32_t kBlockExtensionOffset = 28;
inline constexpr uint32_t kMaterialRecordSize = 80;

// EAX: vertex shader handle. Sent with D3DDevice_SetVertexShader and kept in
// the vertex-shader shadow when it differs from it. Changes EAX, ECX, EDX,
// XMM0..XMM7.
void SetVertexShaderCached();
// EAX: model resource. EAX = entry 5 of section 7 (the material-list block),
// or 0 when the resource has fewer than 8 sections, section 7 is absent or
// has 5 entries or fewer.
void GetMaterialListBlock();
// ECX: material-list block, EAX: material number i. EAX = the list of i plus
// 80 times its selected index; EDX = the block offset of the table word read.
// A block without extension selects record 0.
void GetSelectedMaterial();

}  // namespace game::render_utilities
