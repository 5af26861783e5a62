// The vertex-program translator and the shared HLSL interface: the layout of
// the draw constants as the compiled module sees it, the translation rules of
// single instructions as one table, and compile sweeps (MAC and ILU opcodes
// with write masks and outputs, operand forms with relative addressing, every
// conversion code) through the shared sweep checker.
#include "d3d/hlsl/vs_gen.h"

#include <gtest/gtest.h>
#include <spirv_cross/spirv_cross_c.h>

#include <cstdint>
#include <string>
#include <vector>

#include "d3d/hlsl/compile.h"
#include "d3d/hlsl/shader_hooks.h"
#include "d3d/hlsl/text_rewrites.h"
#include "d3d/hlsl/vertex_input.h"
#include "support/spirv_check.h"

// Instructions are written with designated initializers that name only the
// fields a case sets; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using d3d::d3d_vertex_program_hlsl;

// One operand of an instruction as the microcode table lays it out.
struct Operand {
    uint32_t source = 1;  // 1 temporary, 2 input, 0/3 constant
    uint32_t reg = 0;
    bool negate = false;
    uint32_t swizzle[4] = {0, 1, 2, 3};
};

// One instruction, encoded into its four words (w0 is not read).
struct Ins {
    uint32_t mac = 0, ilu = 0;
    uint32_t constant = 0, input = 0;
    Operand a, b, c;
    uint32_t mac_mask = 0, temp = 0, ilu_mask = 0;
    uint32_t out_mask = 0, out_bank = 1, out_reg = 0, out_src = 0;
    bool relative = false, final = false;

    void encode(std::vector<uint32_t>& w) const {
        const uint32_t w1 = (ilu & 7) << 25 | (mac & 0xF) << 21 | (constant & 0xFF) << 13 | (input & 0xF) << 9 |
                            uint32_t(a.negate) << 8 | a.swizzle[0] << 6 | a.swizzle[1] << 4 | a.swizzle[2] << 2 |
                            a.swizzle[3];
        const uint32_t w2 = (a.reg & 0xF) << 28 | (a.source & 3) << 26 | uint32_t(b.negate) << 25 |
                            b.swizzle[0] << 23 | b.swizzle[1] << 21 | b.swizzle[2] << 19 | b.swizzle[3] << 17 |
                            (b.reg & 0xF) << 13 | (b.source & 3) << 11 | uint32_t(c.negate) << 10 |
                            c.swizzle[0] << 8 | c.swizzle[1] << 6 | c.swizzle[2] << 4 | c.swizzle[3] << 2 |
                            ((c.reg >> 2) & 3);
        const uint32_t w3 = (c.reg & 3) << 30 | (c.source & 3) << 28 | (mac_mask & 0xF) << 24 | (temp & 0xF) << 20 |
                            (ilu_mask & 0xF) << 16 | (out_mask & 0xF) << 12 | (out_bank & 1) << 11 |
                            (out_reg & 0xF) << 3 | (out_src & 1) << 2 | uint32_t(relative) << 1 | uint32_t(final);
        w.insert(w.end(), {0xDEADBEEFu, w1, w2, w3});
    }
};

std::vector<uint32_t> program(std::initializer_list<Ins> list) {
    std::vector<uint32_t> w;
    for (const Ins& i : list) i.encode(w);
    return w;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The instruction blocks of a text: everything between the register
// declarations and the epilogue.
std::string blocks_of(const std::string& text) {
    const std::string decl = "oT3 = float4(0, 0, 0, 1);\n";
    const size_t from = text.find(decl);
    const size_t to = text.find("\n    VOut o;\n");
    if (from == std::string::npos || to == std::string::npos || to < from) return "<no blocks>";
    return text.substr(from + decl.size(), to - from - decl.size());
}

std::vector<uint32_t> locations_of(uint16_t mask) {
    std::vector<uint32_t> l;
    for (uint32_t r = 0; r < 16; ++r)
        if (mask >> r & 1) l.push_back(r);
    return l;
}

// --- The draw constants as the compiled module lays them out.

TEST(VertexProgramHlsl, DrawConstantsLayoutInCompiledModule) {
    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    const std::string text = d3d_vertex_program_hlsl({}, 0, 0);
    std::vector<uint32_t> spirv;
    ASSERT_TRUE(spirv_check::CompilesAndValidates(text, spirv_check::Expect::Vertex({}), &spirv));

    spvc_context ctx = nullptr;
    ASSERT_EQ(spvc_context_create(&ctx), SPVC_SUCCESS);
    spvc_parsed_ir ir = nullptr;
    ASSERT_EQ(spvc_context_parse_spirv(ctx, spirv.data(), spirv.size(), &ir), SPVC_SUCCESS);
    spvc_compiler comp = nullptr;
    ASSERT_EQ(spvc_context_create_compiler(ctx, SPVC_BACKEND_NONE, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP, &comp),
              SPVC_SUCCESS);
    spvc_resources res = nullptr;
    ASSERT_EQ(spvc_compiler_create_shader_resources(comp, &res), SPVC_SUCCESS);
    const spvc_reflected_resource* list = nullptr;
    size_t n = 0;
    spvc_resources_get_resource_list_for_type(res, SPVC_RESOURCE_TYPE_UNIFORM_BUFFER, &list, &n);

    struct Member {
        const char* name;
        uint32_t slot;
    };
    const Member expected[] = {
        {"surf", 0},    {"fogp", 1},   {"fogcolor", 2}, {"misc", 3},    {"pc", 4},     {"tfactor", 22},
        {"texsize", 23}, {"bumpmat", 27}, {"bumplum", 31}, {"wvp", 35},  {"ext", 39},   {"spread", 40},
        {"wv", 44},     {"wvn", 48},   {"tm", 52},      {"mat", 68},    {"amb", 73},   {"lt", 74},
        {"wvb", 130},   {"wvbn", 146}, {"pv", 162},     {"uvc", 166},   {"uvg", 170},  {"qsnap", 174},
    };
    bool found_dc = false, found_vc = false;
    for (size_t i = 0; i < n; ++i) {
        const unsigned binding = spvc_compiler_get_decoration(comp, list[i].id, SpvDecorationBinding);
        spvc_type type = spvc_compiler_get_type_handle(comp, list[i].base_type_id);
        size_t size = 0;
        ASSERT_EQ(spvc_compiler_get_declared_struct_size(comp, type, &size), SPVC_SUCCESS);
        if (binding == 0) {
            found_vc = true;
            EXPECT_EQ(size, 192u * 16);
            continue;
        }
        ASSERT_EQ(binding, 1u);
        found_dc = true;
        EXPECT_EQ(size, size_t(d3d::kDcSlots) * 16) << "DC is 175 slots";
        const unsigned members = spvc_type_get_num_member_types(type);
        ASSERT_EQ(members, std::size(expected));
        for (unsigned m = 0; m < members; ++m) {
            unsigned offset = 0;
            ASSERT_EQ(spvc_compiler_type_struct_member_offset(comp, type, m, &offset), SPVC_SUCCESS);
            const char* name = spvc_compiler_get_member_name(comp, list[i].base_type_id, m);
            EXPECT_STREQ(name, expected[m].name);
            EXPECT_EQ(offset, expected[m].slot * 16) << expected[m].name;
        }
    }
    EXPECT_TRUE(found_vc);
    EXPECT_TRUE(found_dc);
    spvc_context_destroy(ctx);
}

TEST(VertexProgramHlsl, ExtraConstantsHookStandsAfterWvp) {
    struct Hooks : gpu::ShaderHooks {
        std::string ExtraConstants() const override { return "    float4 ext;\n    float4 mine;\n"; }
    } hooks;
    gpu::shader_hooks_set_override(&hooks);
    const std::string header = d3d::d3d_hlsl_header();
    gpu::shader_hooks_set_override(nullptr);
    EXPECT_NE(header.find("    float4x4 wvp;\n    float4 ext;\n    float4 mine;\n    float4 spread[4];\n"),
              std::string::npos);
    EXPECT_EQ(header.front(), '\n');
    EXPECT_EQ(d3d::d3d_hlsl_header().find("mine"), std::string::npos) << "the override is read afresh";
}

// --- Translation rules of single instructions.

TEST(VertexProgramHlsl, InstructionRules) {
    // Operand shortcuts.
    const Operand r2{1, 2, false, {0, 1, 2, 3}};
    const Operand r12{1, 12, false, {0, 1, 2, 3}};
    const Operand c_op{0, 0, false, {0, 1, 2, 3}};
    const Operand in{2, 0, false, {0, 1, 2, 3}};
    const Operand neg_wzyx{1, 3, true, {3, 2, 1, 0}};
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        uint16_t mask;
        const char* blocks;  // exact text of all instruction blocks
    } cases[] = {
        {"both opcodes 0 emit nothing; their final bit ends the program",
         program({Ins{.mac = 0, .final = true}, Ins{.mac = 1, .a = r2, .mac_mask = 15, .temp = 0}}), 0, ""},
        {"move with a full mask",
         program({Ins{.mac = 1, .a = r2, .mac_mask = 15, .temp = 4}}), 0,
         "    {\n        precise float4 mr = ((R2).xyzw);\n        R4.xyzw = mr.xyzw;\n    }\n"},
        {"negate and swizzle; mask letters in x, y, z, w order",
         program({Ins{.mac = 1, .a = neg_wzyx, .mac_mask = 0b1010, .temp = 0}}), 0,
         "    {\n        precise float4 mr = (-(R3).wzyx);\n        R0.xz = mr.xz;\n    }\n"},
        {"R12 reads and writes oPos",
         program({Ins{.mac = 2, .a = r12, .b = r2, .mac_mask = 15, .temp = 12}}), 0,
         "    {\n        precise float4 mr = mac_mul(((oPos).xyzw), ((R2).xyzw));\n        oPos.xyzw = mr.xyzw;\n    }\n"},
        {"MAC move to R1 with an ILU: only the ILU write to R1; the MAC still reaches the output",
         program({Ins{.mac = 1, .ilu = 2, .a = r2, .c = r2, .mac_mask = 15, .temp = 1, .ilu_mask = 8,
                      .out_mask = 15, .out_reg = 3, .out_src = 0}}),
         0,
         "    {\n        precise float4 mr = ((R2).xyzw);\n        precise float4 ir = ilu_rcp(((R2).xxxx).x);\n"
         "        R1.x = ir.x;\n        oD0.xyzw = mr.xyzw;\n    }\n"},
        {"MAC and ILU with temporary 5: R5 gets mr, R1 gets ir",
         program({Ins{.mac = 3, .ilu = 1, .a = r2, .c = r2, .mac_mask = 12, .temp = 5, .ilu_mask = 3}}), 0,
         "    {\n        precise float4 mr = (((R2).xyzw) + ((R2).xyzw));\n        precise float4 ir = ((R2).xyzw);\n"
         "        R5.xy = mr.xy;\n        R1.zw = ir.zw;\n    }\n"},
        {"ILU alone writes the temporary field's register; the scalar ILU reads C's x everywhere",
         program({Ins{.ilu = 6, .c = Operand{1, 7, false, {2, 0, 1, 3}}, .temp = 9, .ilu_mask = 15}}), 0,
         "    {\n        precise float4 ir = ilu_log(((R7).zzzz).x);\n        R9.xyzw = ir.xyzw;\n    }\n"},
        {"the scalar ILU's swizzle rule also reaches the MAC's C",
         program({Ins{.mac = 3, .ilu = 4, .a = r2, .c = Operand{1, 6, false, {1, 2, 3, 0}}, .mac_mask = 15,
                      .temp = 0}}),
         0,
         "    {\n        precise float4 mr = (((R2).xyzw) + ((R6).yyyy));\n        precise float4 ir = "
         "ilu_rsq(((R6).yyyy).x);\n        R0.xyzw = mr.xyzw;\n    }\n"},
        {"address load then a relative read with constant index 4",
         program({Ins{.mac = 13, .constant = 7, .a = c_op, .mac_mask = 15, .temp = 3},
                  Ins{.mac = 1, .constant = 4, .a = c_op, .out_mask = 15, .out_reg = 0, .relative = true}}),
         0,
         "    {\n        precise float4 mr = ((c[7]).xyzw);\n        a0 = mac_arl(mr.x);\n    }\n"
         "    {\n        precise float4 mr = ((c[clamp(a0 + 4, 0, 191)]).xyzw);\n        oPos.xyzw = mr.xyzw;\n    }\n"},
        {"a present input, missing diffuse, another missing input",
         program({Ins{.mac = 1, .input = 9, .a = in, .out_mask = 15, .out_reg = 9},
                  Ins{.mac = 1, .input = 3, .a = in, .out_mask = 15, .out_reg = 3},
                  Ins{.mac = 1, .input = 4, .a = in, .out_mask = 15, .out_reg = 4}}),
         0x0201,
         "    {\n        precise float4 mr = ((i.v9).xyzw);\n        oT0.xyzw = mr.xyzw;\n    }\n"
         "    {\n        precise float4 mr = ((float4(1,1,1,1)).xyzw);\n        oD0.xyzw = mr.xyzw;\n    }\n"
         "    {\n        precise float4 mr = ((float4(0,0,0,1)).xyzw);\n        oD1.xyzw = mr.xyzw;\n    }\n"},
        {"oFog with mask w writes x from x; with mask yw writes xy",
         program({Ins{.mac = 1, .a = r2, .out_mask = 1, .out_reg = 5},
                  Ins{.ilu = 1, .c = r2, .out_mask = 5, .out_reg = 5, .out_src = 1}}),
         0,
         "    {\n        precise float4 mr = ((R2).xyzw);\n        oFog.x = mr.x;\n    }\n"
         "    {\n        precise float4 ir = ((R2).xyzw);\n        oFog.xy = ir.xy;\n    }\n"},
        {"outputs 1, 2, 13 and the constant bank give no line; the ARL result never reaches an output",
         program({Ins{.mac = 1, .a = r2, .out_mask = 15, .out_reg = 1},
                  Ins{.mac = 1, .a = r2, .out_mask = 15, .out_reg = 13},
                  Ins{.mac = 1, .a = r2, .out_mask = 15, .out_bank = 0, .out_reg = 3},
                  Ins{.mac = 13, .a = r2, .out_mask = 15, .out_reg = 3},
                  Ins{.ilu = 1, .c = r2, .out_mask = 15, .out_reg = 3, .out_src = 0}}),
         0,
         "    {\n        precise float4 mr = ((R2).xyzw);\n    }\n"
         "    {\n        precise float4 mr = ((R2).xyzw);\n    }\n"
         "    {\n        precise float4 mr = ((R2).xyzw);\n    }\n"
         "    {\n        precise float4 mr = ((R2).xyzw);\n        a0 = mac_arl(mr.x);\n    }\n"
         "    {\n        precise float4 ir = ((R2).xyzw);\n    }\n"},
        {"temporaries 13..15 are never written",
         program({Ins{.mac = 1, .ilu = 0, .a = r2, .mac_mask = 15, .temp = 13},
                  Ins{.ilu = 1, .c = r2, .temp = 15, .ilu_mask = 15}}),
         0,
         "    {\n        precise float4 mr = ((R2).xyzw);\n    }\n"
         "    {\n        precise float4 ir = ((R2).xyzw);\n    }\n"},
        {"operands see the registers as they were: all three are built before the writes",
         program({Ins{.mac = 4, .constant = 191, .a = r2, .b = Operand{1, 2, false, {0, 0, 0, 0}}, .c = c_op,
                      .mac_mask = 15, .temp = 2}}),
         0,
         "    {\n        precise float4 mr = (mac_mul(((R2).xyzw), ((R2).xxxx)) + ((c[191]).xyzw));\n"
         "        R2.xyzw = mr.xyzw;\n    }\n"},
    };
    for (const Case& c : cases) {
        const std::string text = d3d_vertex_program_hlsl(c.words, c.mask, 0);
        EXPECT_EQ(blocks_of(text), c.blocks) << c.what;
    }
}

TEST(VertexProgramHlsl, ProgramEndsAtFinalBitOrLastWholeInstruction) {
    const Ins mov{.mac = 1, .a = Operand{1, 2}, .mac_mask = 15, .temp = 0};
    std::vector<uint32_t> words = program({mov, mov});
    words.push_back(1);  // a partial instruction: ignored
    words.push_back(2);
    EXPECT_EQ(count_of(blocks_of(d3d_vertex_program_hlsl(words, 0, 0)), "    {\n"), 2u);
    Ins last = mov;
    last.final = true;
    EXPECT_EQ(count_of(blocks_of(d3d_vertex_program_hlsl(program({mov, last, mov, mov}), 0, 0)), "    {\n"), 2u);
    // Same inputs, same text.
    EXPECT_EQ(d3d_vertex_program_hlsl(words, 0x0201, 0x40), d3d_vertex_program_hlsl(words, 0x0201, 0x40));
}

TEST(VertexProgramHlsl, OperandTextOfEachSource) {
    Ins i{.mac = 1, .constant = 17, .input = 3};
    i.a = Operand{0, 0, true, {1, 1, 2, 3}};
    i.b = Operand{3, 0, false, {0, 1, 2, 3}};
    i.c = Operand{2, 0, false, {3, 3, 3, 3}};
    std::vector<uint32_t> w;
    i.encode(w);
    EXPECT_EQ(d3d::d3d_vp_operand_hlsl(w.data(), 0, 0), "(-(c[17]).yyzw)");
    EXPECT_EQ(d3d::d3d_vp_operand_hlsl(w.data(), 1, 0), "((c[17]).xyzw)");
    EXPECT_EQ(d3d::d3d_vp_operand_hlsl(w.data(), 2, 0), "((float4(1,1,1,1)).wwww)");
    EXPECT_EQ(d3d::d3d_vp_operand_hlsl(w.data(), 2, 1u << 3), "((i.v3).wwww)");
    i.c = Operand{1, 11, false, {0, 1, 2, 3}};  // C's register straddles w2 and w3
    i.relative = true;
    w.clear();
    i.encode(w);
    EXPECT_EQ(d3d::d3d_vp_operand_hlsl(w.data(), 2, 0), "((R11).xyzw)");
    EXPECT_EQ(d3d::d3d_vp_operand_hlsl(w.data(), 0, 0), "(-(c[clamp(a0 + 17, 0, 191)]).yyzw)");
}

// The rewrites that add quad snapping and point sprites find their anchors
// in a vertex program's text exactly once each.
TEST(VertexProgramHlsl, RewriteAnchorsOnce) {
    const std::string text = d3d_vertex_program_hlsl(program({Ins{.mac = 1, .a = Operand{1, 2}, .mac_mask = 15}}), 1, 0);
    for (const char* anchor : {"    if (ext.x > 0) p.x = ext.y", "    p.xy += 0.5;\n", "    return o;\n",
                               "    float fogamt : TEXCOORD4;\n", "VOut main("})
        EXPECT_EQ(count_of(text, anchor), 1u) << anchor;
    EXPECT_EQ(gpu::AddQuadSnapToVertexShader(text).size(), text.size() + 390 + 501);
}

// --- Compile sweeps.

// Values of a sweep row from a pair (a, b) of a 17 x 17 grid: column j of the
// row is (a + j b) mod 17, which covers every pair of values of any two
// columns once, folded onto each parameter's range.
uint32_t grid(uint32_t a, uint32_t b, uint32_t column, uint32_t range) { return ((a + column * b) % 17) % range; }

TEST(VertexProgramCompileSweep, MacIluOpcodesWriteMasksAndOutputs) {
    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    // Every row of the grid is one instruction; the 17 rows of one a form one
    // program behind an address load, so relative reads have a0 set.
    const uint16_t mask = 0x0E1F;  // registers 0..4, 9..11
    for (uint32_t a = 0; a < 17; ++a) {
        std::vector<uint32_t> words;
        Ins{.mac = 13, .constant = 10, .a = Operand{0, 0}}.encode(words);
        std::string what;
        for (uint32_t b = 0; b < 17; ++b) {
            Ins i;
            i.mac = grid(a, b, 0, 16);
            i.ilu = grid(a, b, 1, 8);
            if (i.mac == 0 && i.ilu == 0) i.ilu = 7;
            i.mac_mask = grid(a, b, 2, 16);
            i.ilu_mask = grid(a, b, 3, 16);
            i.out_reg = grid(a, b, 4, 16);
            i.out_src = grid(a, b, 5, 2);
            i.out_mask = grid(a, b, 6, 15) + 1;
            i.temp = grid(a, b, 7, 16);
            i.out_bank = grid(a, b, 8, 5) != 0;
            i.relative = grid(a, b, 9, 3) == 0;
            i.constant = grid(a, b, 10, 17) * 11;  // 0..176
            i.input = grid(a, b, 11, 16);
            i.a = Operand{grid(a, b, 12, 4), grid(a, b, 13, 13), grid(a, b, 14, 2) == 1,
                          {grid(a, b, 15, 4), grid(a, b, 16, 4), grid(b, a, 2, 4), grid(b, a, 3, 4)}};
            i.b = Operand{grid(a, b, 13, 4), grid(a, b, 12, 13), grid(a, b, 15, 2) == 1,
                          {grid(b, a, 4, 4), grid(b, a, 5, 4), grid(b, a, 6, 4), grid(b, a, 7, 4)}};
            i.c = Operand{grid(a, b, 14, 4), grid(b, a, 8, 13), grid(a, b, 16, 2) == 1,
                          {grid(b, a, 9, 4), grid(b, a, 10, 4), grid(b, a, 11, 4), grid(b, a, 12, 4)}};
            i.encode(words);
        }
        const std::string text = d3d_vertex_program_hlsl(words, mask, 0);
        EXPECT_TRUE(spirv_check::CompilesAndValidates(text, spirv_check::Expect::Vertex(locations_of(mask))))
            << "grid row " << a;
    }
}

TEST(VertexProgramCompileSweep, EveryOpcodeToEveryOutput) {
    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    // One program: each MAC opcode and each ILU opcode writes every output
    // register and every temporary with every mask, round robin.
    std::vector<uint32_t> words;
    uint32_t n = 0;
    for (uint32_t mac = 0; mac < 16; ++mac)
        for (uint32_t ilu = 0; ilu < 8; ++ilu) {
            if (mac == 0 && ilu == 0) continue;
            Ins i{.mac = mac, .ilu = ilu, .a = Operand{1, n % 13}, .b = Operand{0, 0}, .c = Operand{2, 0}};
            i.constant = n % 192;
            i.input = 0;
            i.mac_mask = n % 16;
            i.ilu_mask = (n / 3) % 16;
            i.temp = n % 13;
            i.out_reg = n % 16;
            i.out_src = (n / 16) % 2;
            i.out_mask = n % 15 + 1;
            i.encode(words);
            ++n;
        }
    const std::string text = d3d_vertex_program_hlsl(words, 1, 0);
    EXPECT_TRUE(spirv_check::CompilesAndValidates(text, spirv_check::Expect::Vertex({0})));
}

TEST(VertexProgramCompileSweep, EveryConversionCode) {
    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    // Each register takes each code 0..15 over the rows; the program reads
    // every present register into an output so none is optimised away.
    struct Row {
        uint16_t mask;
        uint64_t codes;
    };
    std::vector<Row> rows = {{0, 0}, {0x0201, 0}, {0xFFFF, 0}};
    for (uint32_t shift = 0; shift < 16; ++shift) {
        uint64_t codes = 0;
        for (uint32_t r = 0; r < 16; ++r) codes |= uint64_t((r + shift) % 16) << (4 * r);
        rows.push_back({0xFFFF, codes});
    }
    rows.push_back({0x0219, 0x4ull << 8});                   // a packed normal among float inputs
    rows.push_back({0x8001, 0x5ull << 60});                  // register 15 from bits 60..63
    rows.push_back({0x0011, 0x4ull << 16 | 0x2ull << 0});    // one packed normal, one integer register
    for (const Row& row : rows) {
        std::vector<uint32_t> words;
        for (uint32_t r = 0; r < 16; ++r)
            if (row.mask >> r & 1)
                Ins{.mac = 3, .input = r, .a = Operand{2, 0}, .c = Operand{1, 0}, .mac_mask = 15, .temp = 0,
                    .out_mask = 15, .out_reg = 9}
                    .encode(words);
        const std::string text = d3d_vertex_program_hlsl(words, row.mask, row.codes);
        EXPECT_TRUE(spirv_check::CompilesAndValidates(text, spirv_check::Expect::Vertex(locations_of(row.mask))))
            << std::hex << "mask " << row.mask << " codes " << row.codes;
    }
}

TEST(VertexProgramCompileSweep, QuadSnapAndPointSpriteRewrites) {
    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    // A program that writes a point size and all four coordinate sets.
    const std::vector<uint32_t> words = program({
        Ins{.mac = 1, .input = 0, .a = Operand{2, 0}, .out_mask = 15, .out_reg = 0},
        Ins{.mac = 1, .constant = 3, .a = Operand{0, 0}, .out_mask = 8, .out_reg = 6},
        Ins{.mac = 1, .input = 9, .a = Operand{2, 0}, .out_mask = 15, .out_reg = 9},
        Ins{.mac = 1, .input = 9, .a = Operand{2, 0}, .out_mask = 12, .out_reg = 12, .final = true},
    });
    const std::string text = d3d_vertex_program_hlsl(words, 0x0201, 0);
    const std::string snapped = gpu::AddQuadSnapToVertexShader(text);
    EXPECT_TRUE(spirv_check::CompilesAndValidates(snapped, spirv_check::Expect::Vertex({0, 9})));
    const std::string sprite = gpu::AddPointSpriteToVertexShader(text, gpu::kPointSizeProgram);
    EXPECT_TRUE(spirv_check::CompilesAndValidates(sprite, spirv_check::Expect::Vertex({0, 9}, true)));
    EXPECT_TRUE(spirv_check::CompilesAndValidates(gpu::AddPointSpriteToVertexShader(snapped, gpu::kPointSizeProgram),
                                                  spirv_check::Expect::Vertex({0, 9}, true)));
}

TEST(VertexProgramCompileSweep, GlslangValidatorAcceptsASample) {
    SPIRV_SWEEP_NORMAL_BUILD_ONLY();
    if (!spirv_check::have_tool("glslangValidator")) GTEST_SKIP() << "glslangValidator not installed";
    const std::vector<uint32_t> words =
        program({Ins{.mac = 6, .constant = 4, .input = 0, .a = Operand{2, 0}, .b = Operand{0, 0}, .out_mask = 8,
                     .out_reg = 0},
                 Ins{.ilu = 7, .input = 3, .c = Operand{2, 0}, .out_mask = 15, .out_reg = 3, .out_src = 1,
                     .final = true}});
    const std::string text = gpu::RewriteHlslForVulkan(d3d_vertex_program_hlsl(words, 0x0009, 0));
    const std::string file = spirv_check::temp_file(".vert");
    {
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    std::string output;
    const int status =
        spirv_check::run_command("glslangValidator -D -V -e main -S vert -o /dev/null " + file, output);
    std::remove(file.c_str());
    EXPECT_EQ(status, 0) << output;
}

}  // namespace
