// The fixed-function vertex pipeline (transform, vertex blending, lighting,
// texture-coordinate generation and transforms, fog) as HLSL, specialised for
// the states gathered in a 28-byte key. Values that only change numbers
// (matrices, lights, material, fog range) reach the shader through the draw
// constants. The key is hashed into the draw's vertex-shader key and stored
// whole in the recipe files, so its layout is a file format.
#pragma once

#include <cstdint>
#include <string>

#include "d3d/gpu_state.h"

namespace d3d {

// Seven words; every bit not named is 0.
struct FixedVertexKey {
    // 0 when lighting is off; else bit 0 set, bit 1 specular, bit 2 local
    // viewer, bit 3 normalize normals, bits 8-9/10-11/12-13/14-15 the diffuse,
    // specular, ambient and emissive material sources (0 without colour vertex).
    uint32_t lighting = 0;
    // Light i's type (1 point, 2 spot, 3 directional) in bits 2i..2i+1 when
    // enabled; 0 when lighting is off.
    uint32_t light_types = 0;
    // Per stage: bits 0-1 coordinate set, 4-6 generation mode, 8-10 transform
    // output count, 11 projected, 12-14 the set's component count.
    uint32_t stage[4] = {};
    // D3DRS_VERTEXBLEND when below 7, else 0.
    uint32_t vertex_blend = 0;
    bool operator==(const FixedVertexKey&) const = default;
};
static_assert(sizeof(FixedVertexKey) == 28, "the fixed-function key is a 28-byte file record");

// Render-state and texture-stage-state numbers the key reads.
enum FixedFunctionState : uint32_t {
    kRsSpecularEnable = 103,
    kRsLocalViewer = 104,
    kRsColorVertex = 105,
    kRsSpecularMaterialSource = 110,
    kRsDiffuseMaterialSource = 111,
    kRsAmbientMaterialSource = 112,
    kRsEmissiveMaterialSource = 113,
    kRsNormalizeNormals = 142,
    kTssTextureTransformFlags = 21,
    kTssTexCoordIndex = 28,
};

// The key of a draw from the renderer state.
FixedVertexKey d3d_fixed_vertex_key(const gpu::State& state);

// The component count (1..4) of texture coordinate set t (0..3) in the draw's
// vertex format or vertex declaration.
uint32_t d3d_texcoord_components(const gpu::State& state, uint32_t set);

// The complete vertex shader: attribute_mask, pretransformed and
// conversion_codes from the draw's vertex data, key from
// d3d_fixed_vertex_key. Pure.
std::string d3d_fixed_vertex_hlsl(uint16_t attribute_mask, uint8_t pretransformed, uint64_t conversion_codes,
                                  const FixedVertexKey& key);

}  // namespace d3d
