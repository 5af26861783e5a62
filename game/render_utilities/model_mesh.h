// Model meshes: the game's mesh records in the user blocks of a model's
// packed file (section 1), bound once to the file's resource headers.
//
// User block 0 (the texture set): +8 model flags (60 marks every mesh
// drawable), +12 texture header count, +24 written: the first texture header,
// +28 data range offset from the file start (0 = ranges per mesh), +32 its
// length. User block k (k >= 1) belongs to part k - 1: +8 geometry count G,
// +12 mesh count M, +16 G MeshGeometry records, then the M ModelMesh records,
// each followed by its MeshTextureStage items.
//
// MeshGeometry (32 bytes): +0 vertex shader, +4 animated-vertex word, +8
// vertex-buffer header (written), +12 u16 vertex count, +16 stride, +20
// number of resource headers it takes, +24 index-buffer header (taken from
// the file when 0).
//
// ModelMesh (96 bytes, 176 with lighting): +4 geometry index (written: its
// address), +8 item count, +16 draw kind (0 push buffer, 1 index data in the
// resource at +20, 2 index data in the geometry's index buffer at offset
// +20), +20, +24 index bytes, +28 draw switch, +32 lighting, +36 fog, +40
// alpha blend, +44 z write, +48 cull mode, +52 vertex blend, +56 source
// blend, +60 destination blend, +64 stencil enable, +68 stencil reference,
// +80 zero-terminated hook numbers; lit form: +96 the 68-byte material, +164
// specular enable, +168 diffuse and +172 ambient material source.
//
// MeshTextureStage (64 bytes, item n sets stage n): +4 texture index
// (written: the texture header, 0 for a negative index), +16..+44 stage
// states 12..19, +48 state 6, +56 state 21, +60 texture-coordinate index.
#pragma once

#include <cstdint>

namespace game::render_utilities {

// User block 0.
inline constexpr uint32_t kTextureBlockFlags = 8;
inline constexpr uint32_t kTextureBlockCount = 12;
inline constexpr uint32_t kTextureBlockFirst = 24;
inline constexpr uint32_t kTextureBlockRangeOffset = 28;
inline constexpr uint32_t kTextureBlockRangeBytes = 32;
inline constexpr uint32_t kModelFlagsAllDrawable = 60;
inline constexpr uint32_t kTextureHeaderSize = 20;
// Part blocks.
inline constexpr uint32_t kPartBlockGeometryCount = 8;
inline constexpr uint32_t kPartBlockMeshCount = 12;
inline constexpr uint32_t kPartBlockGeometries = 16;

// MeshGeometry.
inline constexpr uint32_t kGeometrySize = 32;
inline constexpr uint32_t kGeometryVertexShader = 0;
inline constexpr uint32_t kGeometryAnimated = 4;
inline constexpr uint32_t kGeometryVertexBuffer = 8;
inline constexpr uint32_t kGeometryVertexCount = 12;
inline constexpr uint32_t kGeometryStride = 16;
inline constexpr uint32_t kGeometryHeaderCount = 20;
inline constexpr uint32_t kGeometryIndexBuffer = 24;

// ModelMesh.
inline constexpr uint32_t kMeshSize = 96;
inline constexpr uint32_t kMeshLitSize = 176;
inline constexpr uint32_t kMeshGeometry = 4;
inline constexpr uint32_t kMeshItemCount = 8;
inline constexpr uint32_t kMeshDrawKind = 16;
inline constexpr uint32_t kMeshResource = 20;
inline constexpr uint32_t kMeshIndexBytes = 24;
inline constexpr uint32_t kMeshDrawSwitch = 28;
inline constexpr uint32_t kMeshLighting = 32;
inline constexpr uint32_t kMeshFog = 36;
inline constexpr uint32_t kMeshAlphaBlend = 40;
inline constexpr uint32_t kMeshZWrite = 44;
inline constexpr uint32_t kMeshCullMode = 48;
inline constexpr uint32_t kMeshVertexBlend = 52;
inline constexpr uint32_t kMeshSourceBlend = 56;
inline constexpr uint32_t kMeshDestinationBlend = 60;
inline constexpr uint32_t kMeshStencilEnable = 64;
inline constexpr uint32_t kMeshStencilReference = 68;
inline constexpr uint32_t kMeshHooks = 80;
inline constexpr uint32_t kMeshHookBytes = 16;
inline constexpr uint32_t kMeshMaterial = 96;
inline constexpr uint32_t kMeshSpecularEnable = 164;
inline constexpr uint32_t kMeshDiffuseSource = 168;
inline constexpr uint32_t kMeshAmbientSource = 172;
inline constexpr uint32_t kDrawKindPushBuffer = 0;
inline constexpr uint32_t kDrawKindIndexResource = 1;
inline constexpr uint32_t kDrawKindGeometryIndices = 2;
inline constexpr uint8_t kHookPartFlag = 3;

// MeshTextureStage.
inline constexpr uint32_t kStageItemSize = 64;
inline constexpr uint32_t kStageTexture = 4;
inline constexpr uint32_t kStageStates12 = 16;
inline constexpr uint32_t kStageState6 = 48;
inline constexpr uint32_t kStageState21 = 56;
inline constexpr uint32_t kStageTexCoordIndex = 60;

// The memory attributes of mesh data.
inline constexpr uint32_t kMeshDataProtection = 0x404;

inline constexpr uint32_t kBindModelResourcesAddress = 0x30b2e0;

// Stack 1: model resource, stack 2: its section 1 (the packed file); the
// caller removes them. Resolves the file, hangs each part's user block on its
// PartRecord and its meshes on the mesh slots, and turns the geometry, index,
// push-buffer and texture indices into resource-header addresses; sets the
// memory attributes of the mesh data. EAX = what the object's deletion
// returns, or 0 when the file's magic is wrong. Changes ECX, EDX, XMM0..XMM7.
void BindModelResources();

}  // namespace game::render_utilities
