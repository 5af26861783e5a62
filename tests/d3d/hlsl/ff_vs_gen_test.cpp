// The fixed-function vertex shader: the 28-byte key built from the renderer
// state (a file format), the few text facts other parts rely on, and compile
// sweeps over every branch of the generator through the shared SPIR-V check.
#include "d3d/hlsl/ff_vs_gen.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "d3d/hlsl/text_rewrites.h"
#include "d3d/hlsl/vertex_input.h"
#include "support/spirv_check.h"

namespace {

using d3d::d3d_fixed_vertex_hlsl;
using d3d::d3d_fixed_vertex_key;
using d3d::FixedVertexKey;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::vector<uint32_t> locations_of(uint16_t mask) {
    std::vector<uint32_t> l;
    for (uint32_t r = 0; r < 16; ++r)
        if (mask >> r & 1) l.push_back(r);
    return l;
}

TEST(FixedVertexKey, LayoutIsTheFileRecord) {
    EXPECT_EQ(sizeof(FixedVertexKey), 28u);
    EXPECT_EQ(offsetof(FixedVertexKey, light_types), 4u);
    EXPECT_EQ(offsetof(FixedVertexKey, stage), 8u);
    EXPECT_EQ(offsetof(FixedVertexKey, vertex_blend), 24u);
}

TEST(FixedVertexKey, LightingWords) {
    auto state = std::make_unique<gpu::State>();
    uint32_t* rs = state->render_state;
    state->light[0].type = 3;
    state->light[1].type = 2;
    state->light[2].type = 1;
    state->light[5].type = 2;
    state->light_enable = 0b100101;  // lights 0, 2 and 5
    rs[d3d::kRsNormalizeNormals] = 1;
    rs[d3d::kRsSpecularEnable] = 1;
    rs[d3d::kRsDiffuseMaterialSource] = 1;
    rs[d3d::kRsSpecularMaterialSource] = 2;
    rs[d3d::kRsAmbientMaterialSource] = 6;  // low two bits: 2
    rs[d3d::kRsEmissiveMaterialSource] = 1;

    // Lighting off: both words 0, normalization included.
    FixedVertexKey k = d3d_fixed_vertex_key(*state);
    EXPECT_EQ(k.lighting, 0u);
    EXPECT_EQ(k.light_types, 0u);

    // Lighting on, colour vertex off: the material slots, whatever the sources say.
    rs[gpu::kRsLighting] = 1;
    k = d3d_fixed_vertex_key(*state);
    EXPECT_EQ(k.lighting, 0x1u | 0x2u | 0x8u);
    EXPECT_EQ(k.light_types, 3u | 1u << 4 | 2u << 10);

    rs[d3d::kRsColorVertex] = 1;
    rs[d3d::kRsLocalViewer] = 1;
    k = d3d_fixed_vertex_key(*state);
    EXPECT_EQ(k.lighting, 0xFu | 1u << 8 | 2u << 10 | 2u << 12 | 1u << 14);
}

TEST(FixedVertexKey, VertexBlendAndStageWords) {
    auto state = std::make_unique<gpu::State>();
    for (const auto& [blend, stored] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {1, 1}, {6, 6}, {7, 0}, {0xFFFF, 0}}) {
        state->render_state[gpu::kRsVertexBlend] = blend;
        EXPECT_EQ(d3d_fixed_vertex_key(*state).vertex_blend, stored) << blend;
    }

    // A flexible vertex format: two-bit size fields at bits 16 + 2t
    // (0: 2 components, 1: 3, 2: 4, 3: 1).
    state->vertex_shader_handle = 0x0244u | (1u << 16) | (2u << 18) | (3u << 20);  // set 0: 3, set 1: 4, set 2: 1, set 3: 2
    state->texture_state[0][d3d::kTssTexCoordIndex] = 0x30000u | 1;  // camera-space reflection from set 1
    state->texture_state[0][d3d::kTssTextureTransformFlags] = 0x103;  // three outputs, projected
    state->texture_state[1][d3d::kTssTexCoordIndex] = 0x70002u;  // mode 7, set 2
    state->texture_state[1][d3d::kTssTextureTransformFlags] = 0xFF;  // count 7, not projected
    state->texture_state[2][d3d::kTssTexCoordIndex] = 7;  // set 3 (low two bits)
    FixedVertexKey k = d3d_fixed_vertex_key(*state);
    EXPECT_EQ(k.stage[0], 1u | 0x30u | 3u << 8 | 0x800u | 4u << 12);
    EXPECT_EQ(k.stage[1], 2u | 0x70u | 7u << 8 | 1u << 12);
    EXPECT_EQ(k.stage[2], 3u | 2u << 12);
    EXPECT_EQ(k.stage[3], 0u | 3u << 12);

    // A vertex shader object: register 9 + t's data type decides.
    auto vs = std::make_shared<gpu::VertexShader>();
    struct Row {
        uint32_t type, components;
    };
    const Row rows[] = {{0x02, 2}, {0x0F, 2}, {0x12, 1}, {0x16, 3}, {0x21, 2}, {0x32, 3},
                        {0x40, 4}, {0x45, 4}, {0x4F, 4}, {0x50, 3}, {0x72, 3}, {0xFF, 3}};
    state->vertex_shader_handle = 0x81;
    for (const Row& row : rows) {
        vs->input[9 + 2].data_type = row.type;
        state->vertex_shader = vs;
        EXPECT_EQ(d3d::d3d_texcoord_components(*state, 2), row.components) << std::hex << row.type;
    }
    // A programmable handle without its object reads the handle as a format.
    state->vertex_shader.reset();
    EXPECT_EQ(d3d::d3d_texcoord_components(*state, 2), 2u);
}

TEST(FixedVertexShader, BlendMatrixCountAndImplicitWeight) {
    // Matrices per blend value; odd values take the last weight as 1 - the others.
    const uint32_t matrices[7] = {0, 2, 2, 3, 3, 4, 4};
    for (uint32_t b = 1; b <= 6; ++b) {
        FixedVertexKey key;
        key.vertex_blend = b;
        const std::string text = d3d_fixed_vertex_hlsl(0x7, 0, 0, key);
        EXPECT_EQ(count(text, "mul(ip, wvb["), matrices[b]) << b;
        EXPECT_EQ(count(text, "mul(in_n, wvbn["), matrices[b]) << b;
        EXPECT_EQ(count(text, "wl -= bw["), b % 2 == 1 ? matrices[b] - 1 : 0u) << b;
        EXPECT_EQ(count(text, "* wl;"), b % 2 == 1 ? 2u : 0u) << b;
        EXPECT_EQ(count(text, "mul(float4(vp, 1), pv)"), 1u);
    }
}

TEST(FixedVertexShader, PretransformedVerticesSkipLightingAndGeneration) {
    FixedVertexKey key;
    key.lighting = 0xF;
    key.light_types = 3;
    key.stage[0] = 0x3030 | 3u << 8;  // set 0, reflection vector, three outputs
    const std::string text = d3d_fixed_vertex_hlsl(0x0239, 1, 0, key);
    EXPECT_EQ(text.find("la +="), std::string::npos);
    EXPECT_EQ(text.find("oD0 = float4(me.rgb"), std::string::npos);
    EXPECT_NE(text.find("    oD0 = i.v3;\n"), std::string::npos);
    EXPECT_EQ(text.find("tm[0]"), std::string::npos);
    EXPECT_NE(text.find("    oT0 = i.v9;\n"), std::string::npos);
    EXPECT_NE(text.find("fogfactor(oFog.x)"), std::string::npos);
    // The vertex-program epilogue carries the quad-snap anchors; the
    // transformed form has neither and comes back unchanged.
    EXPECT_NE(gpu::AddQuadSnapToVertexShader(text), text);
    const std::string transformed = d3d_fixed_vertex_hlsl(0x0239, 0, 0, key);
    EXPECT_EQ(gpu::AddQuadSnapToVertexShader(transformed), transformed);
    EXPECT_NE(transformed.find("o.fogamt = fogfactor(abs(cp.z));"), std::string::npos);
}

TEST(FixedVertexShader, AnyKeyGivesOneMain) {
    // Every key word at random, extremes included: text with one entry
    // point that returns once.
    uint64_t seed = 0x2545F4914F6CDD1Dull;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return static_cast<uint32_t>(seed >> 11);
    };
    for (int n = 0; n < 300; ++n) {
        FixedVertexKey key;
        key.lighting = n % 5 == 0 ? 0xFFFFFFFFu : next();
        key.light_types = next();
        for (uint32_t& w : key.stage) w = n % 7 == 0 ? 0xFFFFFFFFu : next();
        key.vertex_blend = n % 3 == 0 ? 0xFFFFFFFFu : next();  // 7 and above: no blending
        const std::string text = d3d_fixed_vertex_hlsl(static_cast<uint16_t>(next()), n % 2, next(), key);
        ASSERT_EQ(count(text, "VOut main("), 1u) << n;
        ASSERT_EQ(count(text, "    return o;\n"), 1u) << n;
        if (key.vertex_blend >= 7) {
            EXPECT_EQ(text.find("mul(ip, wvb["), std::string::npos) << n;
        }
    }
}

// One sweep row: the draw's registers, pretransformed flag and key.
struct Row {
    const char* what;
    uint16_t mask;
    uint8_t pretransformed;
    FixedVertexKey key;
    uint64_t conversion = 0;
};

void check_rows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        const std::string text = d3d_fixed_vertex_hlsl(row.mask, row.pretransformed, row.conversion, row.key);
        EXPECT_TRUE(spirv_check::CompilesAndValidates(text, spirv_check::Expect::Vertex(locations_of(row.mask))))
            << row.what << " mask " << std::hex << row.mask;
    }
}

FixedVertexKey lit(uint32_t lighting, uint32_t light_types, uint32_t blend = 0) {
    FixedVertexKey k;
    k.lighting = lighting;
    k.light_types = light_types;
    k.vertex_blend = blend;
    return k;
}

TEST(FixedVertexShaderSweep, PositionsBlendingAndLights) {
    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    std::vector<Row> rows;
    // Every blend value, pretransformed or not, with and without positions,
    // weights and normals; lighting and normalization alternate.
    const uint16_t masks[] = {0x0007, 0x0005, 0x0001, 0x0000, 0x001F, 0x0006, 0x023F};
    for (uint32_t b = 0; b <= 6; ++b) {
        for (uint8_t pre : {0, 1}) {
            const uint32_t lighting = (b % 2) ? 0x9u : 0u;
            rows.push_back({"blend", masks[(b + pre) % 7], pre, lit(lighting, lighting ? 1u << (2 * b) : 0u, b)});
        }
    }
    // Each light type with specular and local viewer, spread over the eight
    // lights; several lights in one shader.
    for (uint32_t type = 1; type <= 3; ++type) {
        for (uint32_t spec = 0; spec <= 1; ++spec) {
            for (uint32_t local = 0; local <= 1; ++local) {
                const uint32_t light = (type * 4 + spec * 2 + local) % 8;
                rows.push_back({"light", 0x0005, 0, lit(1u | spec << 1 | local << 2, type << (2 * light), (type + spec) % 7)});
            }
        }
    }
    rows.push_back({"eight lights", 0x001D, 0, lit(0xF, 0xE4E4)});
    // Material sources 0..3 for each of diffuse, specular, ambient, emissive,
    // with the colour registers present or missing.
    const uint16_t colour_masks[] = {0x0005, 0x000D, 0x0015, 0x001D};
    for (uint32_t source = 0; source <= 3; ++source) {
        for (int slot = 0; slot < 4; ++slot) {
            const uint32_t lighting = 0x3u | source << (8 + 2 * slot) | ((3 - source) << (8 + 2 * ((slot + 1) % 4)));
            rows.push_back({"material", colour_masks[(source + slot) % 4], 0, lit(lighting, 0x2u << 6)});
        }
    }
    // A colour register with its own conversion in the input part.
    const uint32_t colour_conversion = d3d::d3d_vertex_type_info(d3d::kVsdtD3dColor).conversion;
    rows.push_back({"converted colour", 0x001D, 0, lit(0x3 | 1u << 8, 0x1), uint64_t(colour_conversion) << 12});
    check_rows(rows);
}

TEST(FixedVertexShaderSweep, TextureGenerationAndTransforms) {
    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    std::vector<Row> rows;
    // Generation modes 0..5 x output counts 0..4 and 7 x projected, four
    // combinations per shader (one per stage), component counts 1..4 and the
    // coordinate set cycling; registers 9..12 present or missing.
    std::vector<uint32_t> words;
    for (uint32_t mode = 0; mode <= 5; ++mode) {
        for (uint32_t count : {0u, 1u, 2u, 3u, 4u, 7u}) {
            for (uint32_t projected = 0; projected <= 1; ++projected) {
                const uint32_t n = static_cast<uint32_t>(words.size());
                words.push_back((n % 4) | mode << 4 | count << 8 | projected << 11 | (1 + n % 4) << 12);
            }
        }
    }
    const uint16_t masks[] = {0x1E05, 0x0205, 0x0A07, 0x1207, 0x0001};
    for (size_t i = 0; i < words.size(); i += 4) {
        for (uint8_t pre : {0, 1}) {
            if (pre && i % 8 != 0) continue;  // pretransformed passes through; fewer rows suffice
            FixedVertexKey key = lit((i / 4) % 2 ? 0x9u : 0u, (i / 4) % 2 ? 0x3u : 0u);
            for (size_t s = 0; s < 4; ++s) key.stage[s] = words[i + s];
            rows.push_back({"texture", masks[(i / 4) % 5], pre, key});
        }
    }
    check_rows(rows);
}

TEST(FixedVertexShaderSweep, PointSpriteRewrites) {
    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    const FixedVertexKey key = lit(0x7, 0x2);
    // Attenuation reads the eye-space position of transformed vertices.
    for (const auto& [mode, pre] : std::vector<std::pair<int, uint8_t>>{
             {gpu::kPointSizeAttenuated, 0}, {gpu::kPointSizePretransformed, 0}, {gpu::kPointSizePretransformed, 1}}) {
        {
            const std::string text = gpu::AddPointSpriteToVertexShader(d3d_fixed_vertex_hlsl(0x0217, pre, 0, key), mode);
            EXPECT_TRUE(spirv_check::CompilesAndValidates(text, spirv_check::Expect::Vertex(locations_of(0x0217), true)))
                << "mode " << mode << " pretransformed " << int(pre);
        }
    }
    const std::string snapped = gpu::AddQuadSnapToVertexShader(d3d_fixed_vertex_hlsl(0x0211, 1, 0, key));
    EXPECT_TRUE(spirv_check::CompilesAndValidates(snapped, spirv_check::Expect::Vertex(locations_of(0x0211))));
}

}  // namespace
