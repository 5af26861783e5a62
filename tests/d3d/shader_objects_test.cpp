// Shader objects: declaration layout, vertex-shader creation and selection,
// the 136-slot program memory, pixel-shader definitions into the Kelvin
// shadow, pixel-shader constants into the combiner factors, pack, and the
// refusal of guest ranges that are not mapped.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "d3d/front_end.h"
#include "d3d/gpu_state.h"
#include "d3d/shader_objects.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "support/d3d_fixture.h"

namespace {

using namespace d3d;
using testing_support::D3dFixture;

// Declaration tokens, built from the token format.
uint32_t stream_sel(uint32_t s) { return 1u << 29 | s; }
uint32_t element(uint32_t reg, uint32_t type) { return 2u << 29 | type << 16 | reg; }
uint32_t skip_words(uint32_t n) { return 2u << 29 | 1u << 28 | n << 16; }
uint32_t skip_bytes(uint32_t n) { return 2u << 29 | 1u << 28 | 1u << 27 | n << 16; }
uint32_t constants(uint32_t reg, uint32_t n) { return 4u << 29 | n << 25 | reg; }
constexpr uint32_t kEnd = 0xFFFFFFFFu;
constexpr uint32_t kUnmapped = 0x8000;  // below guest RAM's first mapped page

// Lines of the front end's refusal log in captured text.
int refusal_lines(const std::string& text) {
    int n = 0;
    for (size_t at = 0; (at = text.find("is not guest memory", at)) != std::string::npos; ++at) ++n;
    return n;
}

gpu::VertexShader laid_out(std::vector<uint32_t> tokens) {
    gpu::VertexShader s;
    s.declaration = std::move(tokens);
    d3d_layout_declaration(s);
    return s;
}

uint32_t f2u(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

TEST(DeclarationLayout, TwoStreams) {
    // Stream 0: register 0 float3, register 3 colour; stream 1: register 7 float2.
    const auto s = laid_out({stream_sel(0), element(0, 0x32), element(3, 0x40), stream_sel(1), element(7, 0x22), kEnd});
    EXPECT_EQ(s.input[0], (gpu::VertexInput{0, 0, 0x32}));
    EXPECT_EQ(s.input[3], (gpu::VertexInput{0, 12, 0x40}));
    EXPECT_EQ(s.input[7], (gpu::VertexInput{1, 0, 0x22}));
    EXPECT_EQ(s.stride[0], 16u);
    EXPECT_EQ(s.stride[1], 8u);
    for (int r : {1, 2, 4, 5, 6, 8, 15}) EXPECT_EQ(s.input[r].stream, gpu::VertexInput::kNotFed) << r;
    for (int c = 2; c < 16; ++c) EXPECT_EQ(s.stride[c], 0u) << c;
}

TEST(DeclarationLayout, ElementSizesByDataType) {
    // The register after the element under test lands at the element's size.
    const struct {
        uint32_t type;
        uint32_t bytes;
    } cases[] = {
        {0x12, 4}, {0x22, 8}, {0x32, 12}, {0x42, 16},  // floats
        {0x40, 4},                                     // packed colour
        {0x16, 4},                                     // packed normal
        {0x11, 2}, {0x21, 4}, {0x41, 8},               // normalised shorts
        {0x15, 2}, {0x25, 4}, {0x45, 8},               // shorts
        {0x14, 1}, {0x24, 2}, {0x44, 4},               // bytes
        {0x02, 0},                                     // no data
    };
    for (const auto& c : cases) {
        const auto s = laid_out({stream_sel(0), element(0, c.type), element(1, 0x12), kEnd});
        EXPECT_EQ(s.input[1].offset, c.bytes) << std::hex << c.type;
        EXPECT_EQ(s.stride[0], c.bytes + 4) << std::hex << c.type;
        if (c.type == 0x02) {
            EXPECT_EQ(s.input[0].stream, gpu::VertexInput::kNotFed);
        }
    }
}

TEST(DeclarationLayout, SkipsReselectsAndConstants) {
    // A skip of 2 words moves the next element 8 bytes; with bit 27, 2 bytes.
    auto s = laid_out({stream_sel(0), element(0, 0x12), skip_words(2), element(1, 0x12), kEnd});
    EXPECT_EQ(s.input[1].offset, 12u);
    EXPECT_EQ(s.stride[0], 16u);
    s = laid_out({stream_sel(0), element(0, 0x12), skip_bytes(2), element(1, 0x12), kEnd});
    EXPECT_EQ(s.input[1].offset, 6u);

    // A stream selected again continues after its last element.
    s = laid_out({stream_sel(0), element(0, 0x22), stream_sel(1), element(1, 0x12), stream_sel(0), element(2, 0x12),
                  kEnd});
    EXPECT_EQ(s.input[2], (gpu::VertexInput{0, 8, 0x12}));
    EXPECT_EQ(s.stride[0], 12u);
    EXPECT_EQ(s.stride[1], 4u);

    // Constant values are loaded and stepped over, even when one looks like a token.
    s = laid_out({constants(5, 2), f2u(1), f2u(2), f2u(3), f2u(4), stream_sel(3), 0, 0, 0, stream_sel(0),
                  element(4, 0x12), kEnd});
    ASSERT_EQ(s.constants.size(), 2u);
    EXPECT_EQ(s.constants[0].reg, 5u);
    EXPECT_EQ(s.constants[0].value[3], 4.0f);
    EXPECT_EQ(s.constants[1].reg, 6u);
    uint32_t bits;
    std::memcpy(&bits, &s.constants[1].value[0], 4);
    EXPECT_EQ(bits, stream_sel(3));
    EXPECT_EQ(s.input[4], (gpu::VertexInput{0, 0, 0x12}));
    EXPECT_EQ(s.stride[3], 0u);

    // A value that would run past the end ends the layout; the values before it stay.
    s = laid_out({stream_sel(0), element(0, 0x12), constants(0, 2), 1, 2, 3, 4, 5, 6, kEnd});
    EXPECT_EQ(s.constants.size(), 1u);
    EXPECT_EQ(s.stride[0], 4u);

    // Nothing declared, nothing laid out.
    s = laid_out({kEnd});
    EXPECT_TRUE(s.constants.empty());
    for (int r = 0; r < 16; ++r) EXPECT_EQ(s.input[r].stream, gpu::VertexInput::kNotFed);
    for (int c = 0; c < 16; ++c) EXPECT_EQ(s.stride[c], 0u);
}

TEST(Pack, ChannelsClampAndRound) {
    const struct {
        float r, g, b, a;
        uint32_t word;
    } cases[] = {
        {1.5f, -0.2f, 0.5f, 1.0f, 0xFFFF0080},
        {0, 0, 0, 0, 0x00000000},
        {1, 1, 1, 1, 0xFFFFFFFF},
        {0.5f, 0.25f, 0.75f, 0.5f, 0x808040BF},
        {std::numeric_limits<float>::quiet_NaN(), 2.0f, -1.0f, 0.001f, 0x0000FF00},
        {1.0f / 255, 0.4f / 255, 1.6f / 255, 254.6f / 255, 0xFF010002},
    };
    for (const auto& c : cases) EXPECT_EQ(pack(c.r, c.g, c.b, c.a), c.word) << c.r << " " << c.g << " " << c.b;
}

class ShaderObjectsTest : public D3dFixture {
protected:
    uint32_t guest_words(const std::vector<uint32_t>& w) {
        return heap_bytes(static_cast<uint32_t>(w.size() * 4), w.data());
    }
    // Creates a vertex shader through the two steps of the create call.
    void create_vs(uint32_t handle, uint32_t declaration, uint32_t function) {
        const uint32_t out = heap_bytes(4);
        d3d_vertex_shader_create_begin(declaration, function, out);
        guest::st32(out, handle);  // the library's code writes the handle
        d3d_vertex_shader_create_end();
    }
    std::shared_ptr<const gpu::VertexShader> table_vs(uint32_t h) {
        auto it = d3d_vertex_shaders.find(h);
        return it == d3d_vertex_shaders.end() ? nullptr : it->second;
    }
    static std::vector<uint32_t> program(uint32_t type, uint32_t instructions, uint32_t first_word) {
        std::vector<uint32_t> f{instructions << 16 | type};
        for (uint32_t i = 0; i < 4 * instructions; ++i) f.push_back(first_word + i);
        return f;
    }
    static std::array<uint32_t, 60> definition(uint32_t base) {
        std::array<uint32_t, 60> d;
        for (uint32_t i = 0; i < 60; ++i) d[i] = base + i;
        return d;
    }
};

TEST_F(ShaderObjectsTest, CreateVertexShaderCopiesDeclarationAndProgram) {
    const std::vector<uint32_t> decl{stream_sel(0), element(0, 0x32), element(3, 0x40), kEnd, 0x12345678};
    const uint32_t d = guest_words(decl);
    const uint32_t f = guest_words(program(0x7778, 2, 0xA0));
    testing::internal::CaptureStderr();
    {
        testing_support::ScopedEnv env{{"VLK_D3D_VPLOG", "1"}};
        create_vs(0x80001001, d, f);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    char expect[128];
    std::snprintf(expect, sizeof expect, "[VP] func %08X n 2 first 000000A0 000000A1 000000A2 000000A3\n", f);
    EXPECT_NE(log.find(expect), std::string::npos) << log;

    auto s = table_vs(0x80001001);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->handle, 0x80001001u);
    EXPECT_EQ(s->declaration, std::vector<uint32_t>(decl.begin(), decl.begin() + 4));  // up to the end token
    EXPECT_EQ(s->program_type, 0x7778);
    ASSERT_EQ(s->program.size(), 8u);
    EXPECT_EQ(s->program[0], 0xA0u);
    EXPECT_EQ(s->program[7], 0xA7u);
    EXPECT_EQ(s->input[3], (gpu::VertexInput{0, 12, 0x40}));
    EXPECT_EQ(s->stride[0], 16u);
}

TEST_F(ShaderObjectsTest, CreateVertexShaderEdgeCases) {
    // A declaration without an end token is cut at 1024 tokens.
    const uint32_t d = guest_words(std::vector<uint32_t>(1100, 0));
    create_vs(0x11, d, 0);
    ASSERT_TRUE(table_vs(0x11));
    EXPECT_EQ(table_vs(0x11)->declaration.size(), 1024u);
    EXPECT_TRUE(table_vs(0x11)->program.empty());

    // A function of zero instructions keeps its type and no program.
    create_vs(0x13, 0, guest_words({0x00002078}));
    ASSERT_TRUE(table_vs(0x13));
    EXPECT_EQ(table_vs(0x13)->program_type, 0x2078);
    EXPECT_TRUE(table_vs(0x13)->program.empty());
    EXPECT_TRUE(table_vs(0x13)->declaration.empty());

    // No handle written, or no output: nothing stored.
    create_vs(0, guest_words({kEnd}), 0);
    d3d_vertex_shader_create_begin(guest_words({kEnd}), 0, 0);
    d3d_vertex_shader_create_end();
    EXPECT_EQ(d3d_vertex_shaders.size(), 2u);

    // The same handle again: a new object; holders of the old keep it.
    d3d_set_vertex_shader(0x11);
    auto old = d3d_state.vertex_shader;
    create_vs(0x11, guest_words({stream_sel(0), element(0, 0x12), kEnd}), 0);
    EXPECT_NE(table_vs(0x11), old);
    EXPECT_EQ(d3d_state.vertex_shader, old);
    EXPECT_EQ(old->declaration.size(), 1024u);
}

TEST_F(ShaderObjectsTest, SetVertexShaderByHandle) {
    create_vs(0x21, guest_words({kEnd}), 0);
    const struct {
        uint32_t handle;
        bool object;
    } cases[] = {{0x21, true}, {0x23, false}, {0x142, false}, {0x20, false}};
    for (const auto& c : cases) {
        d3d_set_vertex_shader(0x21);
        d3d_set_vertex_shader(c.handle);
        EXPECT_EQ(d3d_state.vertex_shader_handle, c.handle);
        EXPECT_EQ(bool(d3d_state.vertex_shader), c.object) << std::hex << c.handle;
    }
}

TEST_F(ShaderObjectsTest, LoadAndSelectProgramSlots) {
    const uint32_t decl = guest_words({constants(10, 1), 1, 2, 3, 4, stream_sel(0), element(0, 0x32), kEnd});
    auto fn = program(0x2078, 3, 0x100);  // instruction i word w: 0x100 + 4i + w
    fn[4] &= ~1u;   // instruction 0 does not end the program,
    fn[12] &= ~1u;  // nor does instruction 2; instruction 1 (fourth word 0x107) does
    create_vs(0x31, decl, guest_words(fn));

    d3d_load_vertex_shader(0x31, 10);
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t w = 0; w < 4; ++w) EXPECT_EQ(d3d_program_slots[10 + i][w], fn[1 + 4 * i + w]);
    // Cut at slot 135; a first slot past it, or an unknown handle, loads nothing.
    d3d_load_vertex_shader(0x31, 134);
    EXPECT_EQ(d3d_program_slots[134][0], 0x100u);
    EXPECT_EQ(d3d_program_slots[135][0], 0x104u);
    d3d_load_vertex_shader(0x31, 136);
    d3d_load_vertex_shader(0x99, 0);
    EXPECT_EQ(d3d_program_slots[0][0], 0u);

    // Select from slot 10: stops after the slot whose fourth word has bit 0 set
    // (slot 11 here).
    d3d_select_vertex_shader(0x31, 10);
    auto s = d3d_state.vertex_shader;
    ASSERT_TRUE(s);
    EXPECT_EQ(s->program.size(), 8u);
    EXPECT_EQ(s->program_type, kSlotProgramType);
    EXPECT_EQ(s->handle, 0x31u);
    EXPECT_EQ(d3d_state.vertex_shader_handle, 0x31u);
    EXPECT_EQ(s->input[0], (gpu::VertexInput{0, 0, 0x32}));
    EXPECT_EQ(s->stride[0], 12u);
    EXPECT_EQ(s->declaration, table_vs(0x31)->declaration);
    EXPECT_TRUE(s->constants.empty());      // the declaration's constants are not copied
    EXPECT_NE(table_vs(0x31), s);           // nor is the new object stored
    EXPECT_EQ(table_vs(0x31)->constants.size(), 1u);

    // From slot 130 with no last-instruction flag to the end: 6 instructions.
    std::memset(d3d_program_slots, 0, sizeof d3d_program_slots);
    d3d_select_vertex_shader(0x30, 130);
    EXPECT_EQ(d3d_state.vertex_shader->program.size(), 24u);
    EXPECT_EQ(d3d_state.vertex_shader_handle, 0x31u);
    EXPECT_EQ(d3d_state.vertex_shader->declaration.size(), 0u);  // unknown handle: no declaration
    // A first slot past 135: an empty program.
    d3d_select_vertex_shader(0x30, 200);
    EXPECT_TRUE(d3d_state.vertex_shader->program.empty());
}

TEST_F(ShaderObjectsTest, SetPixelShaderCopiesTheDefinitionIntoKelvin) {
    const auto def = definition(0x5000);
    const uint32_t ps = pixel_shader_object(def);
    d3d_set_pixel_shader(ps);
    ASSERT_TRUE(d3d_state.pixel_shader);
    EXPECT_EQ(d3d_state.pixel_shader->handle, ps);
    EXPECT_EQ(d3d_state.pixel_shader->definition, def);

    // (definition word, Kelvin method)
    std::vector<std::pair<uint32_t, uint32_t>> map;
    for (uint32_t i = 0; i < 8; ++i) {
        map.push_back({i, 0x260 + 4 * i});
        map.push_back({10 + i, 0xA60 + 4 * i});
        map.push_back({18 + i, 0xA80 + 4 * i});
        map.push_back({26 + i, 0xAA0 + 4 * i});
        map.push_back({34 + i, 0xAC0 + 4 * i});
        map.push_back({45 + i, 0x1E40 + 4 * i});
    }
    map.insert(map.end(), {{8, 0x288}, {9, 0x28C}, {42, 0x17F8}, {43, 0x1E20}, {44, 0x1E24}, {53, 0x1E60},
                           {55, 0x1E74}, {56, 0x1E78}});
    uint32_t written = 0;
    for (auto [word, method] : map) EXPECT_EQ(d3d_state.kelvin_method(method), 0x5000 + word) << std::hex << method;
    for (uint32_t m = 0; m < 2048; ++m) written += d3d_state.kelvin[m] != 0;
    EXPECT_EQ(written, map.size());  // words 54, 57..59 go nowhere in Kelvin
    EXPECT_EQ(d3d_state.render_state[136], 0x5000u + 54);

    // The same bytes again reuse the object; a definition changed in place
    // makes a new one, and the old one stays as it was.
    auto first = d3d_state.pixel_shader;
    d3d_set_pixel_shader(ps);
    EXPECT_EQ(d3d_state.pixel_shader, first);
    guest::st32(ps + 12 + 4 * 53, 0x77);
    d3d_set_pixel_shader(ps);
    EXPECT_NE(d3d_state.pixel_shader, first);
    EXPECT_EQ(first->definition[53], 0x5000u + 53);
    EXPECT_EQ(d3d_state.kelvin_method(0x1E60), 0x77u);
    EXPECT_EQ(d3d_pixel_shaders.at(ps), d3d_state.pixel_shader);

    // Handle 0: no pixel shader, Kelvin untouched.
    d3d_set_pixel_shader(0);
    EXPECT_FALSE(d3d_state.pixel_shader);
    EXPECT_EQ(d3d_state.kelvin_method(0x1E60), 0x77u);
}

TEST_F(ShaderObjectsTest, CreatePixelShaderStoresTheDefinition) {
    const auto def = definition(0x100);
    const uint32_t src = heap_bytes(240, def.data());
    const uint32_t out = heap_bytes(4);
    d3d_pixel_shader_create_begin(src, out);
    guest::st32(out, 0x00ABC000);
    d3d_pixel_shader_create_end();
    ASSERT_EQ(d3d_pixel_shaders.count(0x00ABC000), 1u);
    EXPECT_EQ(d3d_pixel_shaders.at(0x00ABC000)->definition, def);
    // No definition, or no handle: nothing.
    d3d_pixel_shader_create_begin(0, out);
    guest::st32(out, 0x00ABD000);
    d3d_pixel_shader_create_end();
    d3d_pixel_shader_create_begin(src, out);
    guest::st32(out, 0);
    d3d_pixel_shader_create_end();
    EXPECT_EQ(d3d_pixel_shaders.size(), 1u);
}

TEST_F(ShaderObjectsTest, PixelShaderConstantsRefreshTheirFactors) {
    auto def = definition(0);
    def[57] = 0x00000400;  // stage 2 factor 0 <- register 4, the others <- 0
    def[58] = 0;           // every stage's factor 1 <- register 0
    def[59] = 0x21;        // final constant 0 <- register 1, 1 <- register 2
    d3d_set_pixel_shader(pixel_shader_object(def));
    uint32_t before[2048];
    std::memcpy(before, d3d_state.kelvin, sizeof before);

    const float data[2][4] = {{0.0f, 1.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 0.0f, 0.5f}};
    d3d_set_pixel_shader_constant(3, 2, heap_bytes(32, data));
    EXPECT_EQ(d3d_state.ps_constant[3][1], 1.0f);
    EXPECT_EQ(d3d_state.ps_constant[4][0], 1.0f);
    for (uint32_t m = 0; m < 2048; ++m) {
        if (m == 0xA68 / 4) {
            EXPECT_EQ(d3d_state.kelvin[m], 0x80FF0000u);  // register 4 packed
        } else {
            EXPECT_EQ(d3d_state.kelvin[m], before[m]) << std::hex << m * 4;
        }
    }

    // Final combiner constants: register e when first <= e < first + count and e < 8.
    const float two[2][4] = {{1, 1, 1, 1}, {0, 0, 1, 0}};
    d3d_set_pixel_shader_constant(1, 2, heap_bytes(32, two));
    EXPECT_EQ(d3d_state.kelvin_method(0x1E20), 0xFFFFFFFFu);
    EXPECT_EQ(d3d_state.kelvin_method(0x1E24), 0x000000FFu);
    // Register 0 feeds every factor 1 and the stage factors 0 other than stage 2.
    const float red[4] = {1, 0, 0, 1};
    d3d_set_pixel_shader_constant(0, 1, heap_bytes(16, red));
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(d3d_state.kelvin_method(0xA80 + 4 * i), 0xFFFF0000u) << i;
        EXPECT_EQ(d3d_state.kelvin_method(0xA60 + 4 * i), i == 2 ? 0x80FF0000u : 0xFFFF0000u) << i;
    }
    // A final-constant register of 8 or more is never packed.
    def[59] = 0x9;
    def[57] = def[58] = 0x99999999;
    d3d_set_pixel_shader(pixel_shader_object(def));
    std::memcpy(before, d3d_state.kelvin, sizeof before);
    const float many[8][4] = {};
    d3d_set_pixel_shader_constant(8, 8, heap_bytes(sizeof many, many));
    EXPECT_EQ(std::memcmp(before, d3d_state.kelvin, sizeof before), 0);
}

TEST_F(ShaderObjectsTest, PixelShaderConstantsStopAtRegister15) {
    float data[4][4];
    for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 4; ++k) data[r][k] = float(10 * r + k);
    // Only two registers fit.
    const uint32_t at = heap_bytes(64, data);
    d3d_set_pixel_shader_constant(14, 4, at);
    EXPECT_EQ(d3d_state.ps_constant[14][0], 0.0f);
    EXPECT_EQ(d3d_state.ps_constant[15][3], 13.0f);
    // A first register past 15 or a count of 0 copies nothing.
    d3d_set_pixel_shader_constant(16, 1, at);
    d3d_set_pixel_shader_constant(0, 0, at);
    EXPECT_EQ(d3d_state.ps_constant[0][1], 0.0f);
}

TEST_F(ShaderObjectsTest, UnmappedGuestRangesAreRefused) {
    ASSERT_FALSE(xbox_IsMappedRange(kUnmapped, 4));
    const uint32_t before = d3d_guest_span_refusals();
    testing::internal::CaptureStderr();
    create_vs(0x41, kUnmapped, 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(table_vs(0x41), nullptr);
    EXPECT_EQ(d3d_guest_span_refusals(), before + 1);
    EXPECT_EQ(refusal_lines(log), 1) << log;

    // A program longer than the mapped memory behind it.
    const uint32_t top = 0x87FFFFFC;  // the contiguous window's last word
    guest::st32(top, 0x10002078);     // 0x1000 instructions
    create_vs(0x43, 0, top);
    EXPECT_EQ(table_vs(0x43), nullptr);

    // Pixel shaders: the definition behind the handle, the constants' data.
    const auto def = definition(0x900);
    d3d_set_pixel_shader(pixel_shader_object(def));
    auto ps = d3d_state.pixel_shader;
    uint32_t kelvin[2048];
    std::memcpy(kelvin, d3d_state.kelvin, sizeof kelvin);
    testing::internal::CaptureStderr();
    d3d_set_pixel_shader(kUnmapped);
    d3d_set_pixel_shader_constant(0, 4, kUnmapped);
    const std::string log2 = testing::internal::GetCapturedStderr();
    EXPECT_EQ(d3d_state.pixel_shader, ps);
    EXPECT_EQ(std::memcmp(kelvin, d3d_state.kelvin, sizeof kelvin), 0);
    EXPECT_EQ(d3d_state.ps_constant[0][0], 0.0f);
    EXPECT_EQ(refusal_lines(log2), 2) << log2;
}

}  // namespace
