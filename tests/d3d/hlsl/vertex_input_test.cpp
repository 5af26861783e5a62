// The vertex input part of generated vertex shaders, the fetch table of the
// Direct3D vertex data types and the layout of flexible vertex formats.
#include "d3d/hlsl/vertex_input.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using d3d::d3d_vertex_input_hlsl;
using d3d::VertexElement;

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(VertexInputHlsl, Forms) {
    struct Case {
        const char* what;
        uint16_t mask;
        uint64_t codes;
        const char* text;
    } cases[] = {
        {"no data: only the vertex index", 0, 0,
         "struct VIn {\n    uint id : SV_VertexID;\n};\nVOut main(VIn i) {\n"},
        {"position and texture coordinates 0, in register order", 0x0201, 0,
         "struct VIn {\n    float4 v0 : ATTR0;\n    float4 v9 : ATTR9;\n};\nVOut main(VIn i) {\n"},
        {"packed normal and short: uint and int4, UnpackNp3 once, conversions after VIn i", 0x0006,
         0x4ull << 8 | 0x2ull << 4,
         "struct VRaw {\n    int4 v1 : ATTR1;\n    uint v2 : ATTR2;\n};\n"
         "struct VIn {\n    float4 v1;\n    float4 v2;\n};\n"
         "float4 UnpackNp3(uint u) {\n"
         "    int3 v = int3(int(u << 21) >> 21, int(u << 10) >> 21, int(u) >> 22);\n"
         "    return float4(max(float3(v) / float3(1023, 1023, 511), -1), 1);\n"
         "}\n"
         "VOut main(VRaw ri) {\n    VIn i;\n"
         "    i.v1 = float4(ri.v1);\n    i.v2 = UnpackNp3(ri.v2);\n"},
        {"a code on an absent register only selects the VRaw form", 0x0001, 0x4ull << 8,
         "struct VRaw {\n    float4 v0 : ATTR0;\n};\nstruct VIn {\n    float4 v0;\n};\n"
         "VOut main(VRaw ri) {\n    VIn i;\n    i.v0 = ri.v0;\n"},
        {"codes 1, 3, 5 and 9 (as 0); register 15 from bits 60..63", 0x800F,
         0x5ull << 60 | 0x9ull << 12 | 0x3ull << 8 | 0x1ull << 4 | 0x0ull,
         "struct VRaw {\n    float4 v0 : ATTR0;\n    float4 v1 : ATTR1;\n    int4 v2 : ATTR2;\n"
         "    float4 v3 : ATTR3;\n    float4 v15 : ATTR15;\n};\n"
         "struct VIn {\n    float4 v0;\n    float4 v1;\n    float4 v2;\n    float4 v3;\n    float4 v15;\n};\n"
         "VOut main(VRaw ri) {\n    VIn i;\n"
         "    i.v0 = ri.v0;\n    i.v1 = float4(ri.v1.xyz, 1);\n    i.v2 = float4(float3(ri.v2.xyz), 1);\n"
         "    i.v3 = ri.v3;\n    i.v15 = float4(ri.v15.xy, 0, ri.v15.z);\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(d3d_vertex_input_hlsl(c.mask, c.codes), c.text) << c.what;
    // Two packed normals still define the unpacking once.
    EXPECT_EQ(count_of(d3d_vertex_input_hlsl(0x0006, 0x44ull << 4), "float4 UnpackNp3("), 1u);
}

TEST(VertexTypeInfo, FetchTable) {
    // The fetch never reads past the element except for the three-component
    // short and byte types (fetched as four); FLOAT2H fetches its three floats.
    int supported = 0;
    for (uint32_t type = 0; type < 256; ++type) {
        const d3d::VertexTypeInfo info = d3d::d3d_vertex_type_info(type);
        if (info.format == 0) {
            EXPECT_EQ(info, (d3d::VertexTypeInfo{0, 0, 0})) << type;
            continue;
        }
        ++supported;
        const uint32_t size = d3d::d3d_vertex_element_size(type);
        if (type == 0x31 || type == 0x35)
            EXPECT_EQ(info.bytes, size + 2) << std::hex << type;
        else if (type == 0x34)
            EXPECT_EQ(info.bytes, size + 1) << std::hex << type;
        else if (type == 0x72)
            EXPECT_EQ(info.bytes, 12u);
        else
            EXPECT_EQ(info.bytes, size) << std::hex << type;
    }
    EXPECT_EQ(supported, 19);
    struct Row {
        uint32_t type;
        d3d::VertexTypeInfo info;
    } rows[] = {
        {0x11, {58, 0, 2}}, {0x16, {42, 4, 4}},  {0x25, {38, 2, 4}},  {0x31, {13, 1, 8}}, {0x34, {28, 1, 4}},
        {0x35, {14, 3, 8}}, {0x40, {87, 0, 4}},  {0x42, {2, 0, 16}},  {0x45, {14, 2, 8}}, {0x72, {6, 5, 12}},
        {0x15, {59, 2, 2}}, {0x24, {49, 0, 2}},  {0x14, {61, 0, 1}},
    };
    for (const Row& r : rows) EXPECT_EQ(d3d::d3d_vertex_type_info(r.type), r.info) << std::hex << r.type;
}

TEST(FvfLayout, Formats) {
    struct Elem {
        int reg;
        uint32_t offset, type;
    };
    struct Case {
        const char* what;
        uint32_t fvf;
        uint32_t size;
        std::vector<Elem> elements;
    } cases[] = {
        {"xyz, normal, diffuse, one float2 set", 0x2 | 0x10 | 0x40 | 0x100, 36,
         {{0, 0, 0x32}, {2, 12, 0x32}, {3, 24, 0x40}, {9, 28, 0x22}}},
        {"pre-transformed with diffuse and specular", 0x4 | 0x40 | 0x80, 24, {{0, 0, 0x42}, {3, 16, 0x40}, {4, 20, 0x40}}},
        {"blend weights 1..4 floats", 0x6, 16, {{0, 0, 0x32}, {1, 12, 0x12}}},
        {"blend weights 4 floats and point size", 0xC | 0x20, 32, {{0, 0, 0x32}, {1, 12, 0x42}, {6, 28, 0x12}}},
        {"coordinate set sizes by the two bits at 16 + 2t", 0x2 | 0x400 | (1u << 16) | (2u << 18) | (3u << 20), 12 + 12 + 16 + 4 + 8,
         {{0, 0, 0x32}, {9, 12, 0x32}, {10, 24, 0x42}, {11, 40, 0x12}, {12, 44, 0x22}}},
        {"set count capped at 4", 0x800, 32, {{9, 0, 0x22}, {10, 8, 0x22}, {11, 16, 0x22}, {12, 24, 0x22}}},
        {"position bits 0xE: no position", 0xE | 0x40, 4, {{3, 0, 0x40}}},
    };
    for (const Case& c : cases) {
        d3d::VertexLayout layout;
        layout.element[5] = VertexElement{3, 9, 9};  // stale contents are cleared
        layout.stride[2] = 7;
        EXPECT_EQ(d3d::d3d_fvf_layout(c.fvf, layout), c.size) << c.what;
        d3d::VertexLayout want;
        for (const Elem& e : c.elements) want.element[e.reg] = VertexElement{0, e.offset, e.type};
        want.stride[0] = c.size;
        EXPECT_EQ(layout.element, want.element) << c.what;
        EXPECT_EQ(layout.stride, want.stride) << c.what;
    }
}

}  // namespace
