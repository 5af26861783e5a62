#include "d3d/hlsl/vertex_input.h"

#include <cstdio>

namespace d3d {

namespace {

// DXGI format numbers of the fetch formats.
enum : uint32_t {
    kR32G32B32A32Float = 2,
    kR32G32B32Float = 6,
    kR16G16B16A16Snorm = 13,
    kR16G16B16A16Sint = 14,
    kR32G32Float = 16,
    kR8G8B8A8Unorm = 28,
    kR16G16Snorm = 37,
    kR16G16Sint = 38,
    kR32Float = 41,
    kR32Uint = 42,
    kR8G8Unorm = 49,
    kR16Snorm = 58,
    kR16Sint = 59,
    kR8Unorm = 61,
    kB8G8R8A8Unorm = 87,
};

// The declared type in VRaw and the conversion line of each code (r in every
// %d); codes 6..15 read as code 0.
struct Conversion {
    const char* type;
    const char* line;
};
constexpr Conversion kConversions[6] = {
    {"float4", "    i.v%d = ri.v%d;\n"},
    {"float4", "    i.v%d = float4(ri.v%d.xyz, 1);\n"},
    {"int4", "    i.v%d = float4(ri.v%d);\n"},
    {"int4", "    i.v%d = float4(float3(ri.v%d.xyz), 1);\n"},
    {"uint", "    i.v%d = UnpackNp3(ri.v%d);\n"},
    {"float4", "    i.v%d = float4(ri.v%d.xy, 0, ri.v%d.z);\n"},
};

const Conversion& conversion_of(uint32_t code) { return kConversions[code < 6 ? code : 0]; }

template <class... Args>
void append(std::string& s, const char* format, Args... args) {
    char buffer[160];
    const int n = std::snprintf(buffer, sizeof buffer, format, args...);
    if (n > 0) s.append(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1);
}

}  // namespace

VertexTypeInfo d3d_vertex_type_info(uint32_t type) {
    switch (type) {
        case kVsdtNormShort1: return {kR16Snorm, 0, 2};
        case kVsdtFloat1: return {kR32Float, 0, 4};
        case kVsdtPByte1: return {kR8Unorm, 0, 1};
        case kVsdtShort1: return {kR16Sint, 2, 2};
        case kVsdtNormPacked3: return {kR32Uint, 4, 4};
        case kVsdtNormShort2: return {kR16G16Snorm, 0, 4};
        case kVsdtFloat2: return {kR32G32Float, 0, 8};
        case kVsdtPByte2: return {kR8G8Unorm, 0, 2};
        case kVsdtShort2: return {kR16G16Sint, 2, 4};
        case kVsdtNormShort3: return {kR16G16B16A16Snorm, 1, 8};
        case kVsdtFloat3: return {kR32G32B32Float, 0, 12};
        case kVsdtPByte3: return {kR8G8B8A8Unorm, 1, 4};
        case kVsdtShort3: return {kR16G16B16A16Sint, 3, 8};
        case kVsdtD3dColor: return {kB8G8R8A8Unorm, 0, 4};
        case kVsdtNormShort4: return {kR16G16B16A16Snorm, 0, 8};
        case kVsdtFloat4: return {kR32G32B32A32Float, 0, 16};
        case kVsdtPByte4: return {kR8G8B8A8Unorm, 0, 4};
        case kVsdtShort4: return {kR16G16B16A16Sint, 2, 8};
        case kVsdtFloat2H: return {kR32G32B32Float, 5, 12};
        default: return {0, 0, 0};
    }
}

uint32_t d3d_vertex_element_size(uint32_t type) {
    const uint32_t components = (type >> 4) & 0xF;
    switch (type & 0xF) {
        case 0:
        case 6: return 4;
        case 1:
        case 5: return 2 * components;
        case 4: return components;
        default: return 4 * components;
    }
}

uint32_t d3d_fvf_layout(uint32_t fvf, VertexLayout& layout) {
    layout.element.fill(VertexElement{});
    layout.stride.fill(0);
    uint32_t offset = 0;
    auto put = [&](int reg, uint32_t type) {
        layout.element[reg] = VertexElement{0, offset, type};
        offset += d3d_vertex_element_size(type);
    };
    const uint32_t position = fvf & 0xE;
    switch (position) {
        case 0x2: put(0, kVsdtFloat3); break;
        case 0x4: put(0, kVsdtFloat4); break;
        case 0x6:
        case 0x8:
        case 0xA:
        case 0xC: {
            static constexpr uint32_t kWeights[4] = {kVsdtFloat1, kVsdtFloat2, kVsdtFloat3, kVsdtFloat4};
            put(0, kVsdtFloat3);
            put(1, kWeights[(position - 0x6) / 2]);
            break;
        }
        default: break;
    }
    if (fvf & 0x10) put(2, kVsdtFloat3);
    if (fvf & 0x20) put(6, kVsdtFloat1);
    if (fvf & 0x40) put(3, kVsdtD3dColor);
    if (fvf & 0x80) put(4, kVsdtD3dColor);
    uint32_t sets = (fvf >> 8) & 0xF;
    if (sets > 4) sets = 4;
    static constexpr uint32_t kCoordinates[4] = {kVsdtFloat2, kVsdtFloat3, kVsdtFloat4, kVsdtFloat1};
    for (uint32_t t = 0; t < sets; ++t) put(static_cast<int>(9 + t), kCoordinates[(fvf >> (16 + 2 * t)) & 3]);
    layout.stride[0] = offset;
    return offset;
}

std::string d3d_vertex_input_hlsl(uint16_t attribute_mask, uint64_t conversion_codes) {
    std::string s;
    s.reserve(1024);
    auto present = [&](int r) { return (attribute_mask >> r) & 1; };
    auto code = [&](int r) { return static_cast<uint32_t>((conversion_codes >> (4 * r)) & 0xF); };
    if (conversion_codes == 0) {
        s += "struct VIn {\n";
        for (int r = 0; r < 16; ++r)
            if (present(r)) append(s, "    float4 v%d : ATTR%d;\n", r, r);
        if (attribute_mask == 0) s += "    uint id : SV_VertexID;\n";
        s += "};\n";
        s += "VOut main(VIn i) {\n";
        return s;
    }
    s += "struct VRaw {\n";
    bool packed_normal = false;
    for (int r = 0; r < 16; ++r) {
        if (!present(r)) continue;
        append(s, "    %s v%d : ATTR%d;\n", conversion_of(code(r)).type, r, r);
        if (code(r) == 4) packed_normal = true;
    }
    s += "};\n";
    s += "struct VIn {\n";
    for (int r = 0; r < 16; ++r)
        if (present(r)) append(s, "    float4 v%d;\n", r);
    s += "};\n";
    if (packed_normal) {
        s += "float4 UnpackNp3(uint u) {\n";
        s += "    int3 v = int3(int(u << 21) >> 21, int(u << 10) >> 21, int(u) >> 22);\n";
        s += "    return float4(max(float3(v) / float3(1023, 1023, 511), -1), 1);\n";
        s += "}\n";
    }
    s += "VOut main(VRaw ri) {\n    VIn i;\n";
    for (int r = 0; r < 16; ++r)
        if (present(r)) append(s, conversion_of(code(r)).line, r, r, r);
    return s;
}

}  // namespace d3d
