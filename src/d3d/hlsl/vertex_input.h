// How a draw's vertices reach the vertex shader: the Direct3D vertex data
// types and the fetch format each one gets, the layout a flexible vertex
// format implies, and the input part every generated vertex shader opens
// `main` with (ATTRr semantics for input register r, and a conversion to the
// float4 the body reads where the fetch cannot hand the register over as one).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace d3d {

// One input register's source: stream (-1 none), byte offset in the stream's
// vertex, Direct3D vertex data type.
struct VertexElement {
    int32_t stream = -1;
    uint32_t offset = 0;
    uint32_t type = 0;
    bool operator==(const VertexElement&) const = default;
};

// The 16 input registers, then each stream's vertex size (0 = not given).
struct VertexLayout {
    std::array<VertexElement, 16> element{};
    std::array<uint32_t, 16> stride{};
};

// The fetch of a vertex data type: the DXGI format number of the fetch format
// (0 = unsupported), the conversion code of the shader's input part and the
// bytes one fetch reads.
struct VertexTypeInfo {
    uint32_t format = 0;
    uint32_t conversion = 0;
    uint32_t bytes = 0;
    bool operator==(const VertexTypeInfo&) const = default;
};

// Direct3D vertex data types (high nibble: component count).
enum VertexDataType : uint32_t {
    kVsdtNormShort1 = 0x11,
    kVsdtFloat1 = 0x12,
    kVsdtPByte1 = 0x14,
    kVsdtShort1 = 0x15,
    kVsdtNormPacked3 = 0x16,
    kVsdtNormShort2 = 0x21,
    kVsdtFloat2 = 0x22,
    kVsdtPByte2 = 0x24,
    kVsdtShort2 = 0x25,
    kVsdtNormShort3 = 0x31,
    kVsdtFloat3 = 0x32,
    kVsdtPByte3 = 0x34,
    kVsdtShort3 = 0x35,
    kVsdtD3dColor = 0x40,
    kVsdtNormShort4 = 0x41,
    kVsdtFloat4 = 0x42,
    kVsdtPByte4 = 0x44,
    kVsdtShort4 = 0x45,
    kVsdtFloat2H = 0x72,
    kVsdtNone = 0x02,
};

// The fetch description of a type; {0, 0, 0} for every type the table lacks.
VertexTypeInfo d3d_vertex_type_info(uint32_t type);

// The bytes an element of the type occupies in a flexible-format vertex
// (low nibble 0 or 6: 4; 1 or 5: 2 per component; 4: 1 per component;
// otherwise 4 per component).
uint32_t d3d_vertex_element_size(uint32_t type);

// Fills layout from a flexible vertex format word (every element on stream 0,
// packed in the format's order) and returns the vertex size in bytes.
uint32_t d3d_fvf_layout(uint32_t fvf, VertexLayout& layout);

// The input structures and the opening of `main` of a vertex shader:
// attribute_mask bit r = register r has data; conversion_codes holds a 4-bit
// conversion code per register (register r in bits 4r..4r+3). The text ends
// inside `main`, with i.vr the float4 of every present register r.
std::string d3d_vertex_input_hlsl(uint16_t attribute_mask, uint64_t conversion_codes);

}  // namespace d3d
