// Software draws: the transform-program interpreter against hand-worked
// values (every MAC and ILU operation, operand rules, writes, the address
// register), attribute fetch by type, the triangle split table, the fixed and
// program paths of a draw, and the program dump.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "nv2a/vsh_microcode.h"
#include "support/scoped_env.h"
#include "sw_fixture.h"

using sw_test::float_bits;
using sw_test::kArgb;
using sw_test::kData;
using sw_test::kSurface;
using sw_test::kWindow;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// One microcode instruction, built field by field.
struct Ins {
    uint32_t w[4] = {};

    Ins& set(vsh::Field f, uint32_t v) {
        vsh_set_field(w, f, v);
        return *this;
    }
    Ins& mac(uint32_t op) { return set(vsh::kFieldMac, op); }
    Ins& ilu(uint32_t op) { return set(vsh::kFieldIlu, op); }
    // Operands with the identity swizzle: a source, and a temporary index.
    Ins& a(uint32_t source, uint32_t temp = 0) {
        return set(vsh::kFieldASource, source).set(vsh::kFieldATemp, temp).set(vsh::kFieldASwzX, 0)
            .set(vsh::kFieldASwzY, 1).set(vsh::kFieldASwzZ, 2).set(vsh::kFieldASwzW, 3);
    }
    Ins& b(uint32_t source, uint32_t temp = 0) {
        return set(vsh::kFieldBSource, source).set(vsh::kFieldBTemp, temp).set(vsh::kFieldBSwzX, 0)
            .set(vsh::kFieldBSwzY, 1).set(vsh::kFieldBSwzZ, 2).set(vsh::kFieldBSwzW, 3);
    }
    Ins& c(uint32_t source, uint32_t temp = 0) {
        return set(vsh::kFieldCSource, source).set(vsh::kFieldCTempHigh, temp >> 2).set(vsh::kFieldCTempLow, temp & 3)
            .set(vsh::kFieldCSwzX, 0).set(vsh::kFieldCSwzY, 1).set(vsh::kFieldCSwzZ, 2).set(vsh::kFieldCSwzW, 3);
    }
    Ins& input(uint32_t v) { return set(vsh::kFieldInput, v); }
    Ins& constant(uint32_t c) { return set(vsh::kFieldConst, c); }
    Ins& temp(uint32_t index, uint32_t mac_mask, uint32_t ilu_mask = 0) {
        return set(vsh::kFieldTemp, index).set(vsh::kFieldMacMask, mac_mask).set(vsh::kFieldIluMask, ilu_mask);
    }
    // Output register (or constant when reg is false) under mask.
    Ins& out(uint32_t address, uint32_t mask, bool from_ilu = false, bool reg = true) {
        return set(vsh::kFieldOutIndex, address).set(vsh::kFieldOutMask, mask).set(vsh::kFieldOutIlu, from_ilu)
            .set(vsh::kFieldOutIsReg, reg);
    }
    Ins& final() { return set(vsh::kFieldFinal, 1); }
};

class SwDrawTest : public sw_test::SwFixture {
protected:
    void SetUp() override {
        SwFixture::SetUp();
        for (auto& slot : constants_)
            for (uint32_t& word : slot) word = 0;
        for (auto& slot : program_)
            for (uint32_t& word : slot) word = 0;
    }
    void load(const std::vector<Ins>& ins, uint32_t start = 0) {
        for (size_t i = 0; i < ins.size(); ++i)
            for (int k = 0; k < 4; ++k) program_[start + i][k] = ins[i].w[k];
    }
    void constant(uint32_t slot, float x, float y, float z, float w) {
        const float v[4] = {x, y, z, w};
        for (int k = 0; k < 4; ++k) constants_[slot][k] = float_bits(v[k]);
    }
    bool run(TransformedVertex* out, bool constant_write = false, uint32_t start = 0) {
        return swvsh_RunProgram(program_, start, constants_, constant_write, inputs_, out);
    }
    static void expect4(const SwFloat4& got, float x, float y, float z, float w) {
        EXPECT_FLOAT_EQ(got.x, x);
        EXPECT_FLOAT_EQ(got.y, y);
        EXPECT_FLOAT_EQ(got.z, z);
        EXPECT_FLOAT_EQ(got.w, w);
    }

    uint32_t program_[vsh::kProgramSlots][4];
    uint32_t constants_[vsh::kConstantSlots][4];
    float inputs_[16][4] = {};
};

TEST_F(SwDrawTest, MacOperationsOnHandWorkedValues) {
    // A = v0, B = C = c1 (the instruction has one constant index).
    inputs_[0][0] = 1, inputs_[0][1] = -2, inputs_[0][2] = 3, inputs_[0][3] = 0.5f;
    struct Case {
        uint32_t op;
        float x, y, z, w;
    };
    const Case cases[] = {
        {vsh::kMacMov, 1, -2, 3, 0.5f},    {vsh::kMacMul, 4, -10, -18, 1},  {vsh::kMacAdd, 5, 3, -3, 2.5f},
        {vsh::kMacMad, 8, -5, -24, 3},     {vsh::kMacDp3, -24, -24, -24, -24}, {vsh::kMacDph, -22, -22, -22, -22},
        {vsh::kMacDp4, -23, -23, -23, -23}, {vsh::kMacDst, 1, -10, 3, 2},     {vsh::kMacMin, 1, -2, -6, 0.5f},
        {vsh::kMacMax, 4, 5, 3, 2},        {vsh::kMacSlt, 1, 1, 0, 1},        {vsh::kMacSge, 0, 0, 1, 0},
        {14, 1, -2, 3, 0.5f},              {15, 1, -2, 3, 0.5f},
    };
    constant(1, 4, 5, -6, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        load({Ins().mac(c.op).a(vsh::kSourceInput).b(vsh::kSourceConst).c(vsh::kSourceConst).input(0).constant(1)
                  .out(0, 0xF).final()});
        TransformedVertex out{};
        ASSERT_TRUE(run(&out));
        expect4(out.position, c.x, c.y, c.z, c.w);
    }
}

TEST_F(SwDrawTest, MinAndMaxTakeBWhenTheComparisonIsUnordered) {
    const float nan = std::nanf("");
    inputs_[0][0] = nan, inputs_[0][1] = 2, inputs_[0][2] = nan, inputs_[0][3] = -1;
    constant(1, 7, 3, 8, nan);
    for (uint32_t op : {vsh::kMacMin, vsh::kMacMax}) {
        load({Ins().mac(op).a(vsh::kSourceInput).b(vsh::kSourceConst).input(0).constant(1).out(0, 0xF).final()});
        TransformedVertex out{};
        ASSERT_TRUE(run(&out));
        EXPECT_EQ(out.position.x, 7.0f);
        EXPECT_EQ(out.position.y, op == vsh::kMacMin ? 2.0f : 3.0f);
        EXPECT_EQ(out.position.z, 8.0f);
        EXPECT_TRUE(std::isnan(out.position.w));
    }
}

TEST_F(SwDrawTest, IluOperationsOnHandWorkedValues) {
    struct Case {
        const char* what;
        uint32_t op;
        float cx, cy, cz, cw;
        float x, y, z, w;
    };
    const Case cases[] = {
        {"mov", vsh::kIluMov, 1, 2, 3, 4, 1, 2, 3, 4},
        {"rcp", vsh::kIluRcp, 4, 9, 9, 9, 0.25f, 0.25f, 0.25f, 0.25f},
        {"rcp of 0", vsh::kIluRcp, 0, 9, 9, 9, kInf, kInf, kInf, kInf},
        {"rcp of -0", vsh::kIluRcp, -0.0f, 9, 9, 9, kInf, kInf, kInf, kInf},
        {"rcc of 0", vsh::kIluRcc, 0, 0, 0, 0, 1.884467e19f, 1.884467e19f, 1.884467e19f, 1.884467e19f},
        {"rcc raised", vsh::kIluRcc, 1e30f, 0, 0, 0, 5.421010e-20f, 5.421010e-20f, 5.421010e-20f, 5.421010e-20f},
        {"rcc keeps sign", vsh::kIluRcc, -1e30f, 0, 0, 0, -5.421010e-20f, -5.421010e-20f, -5.421010e-20f,
         -5.421010e-20f},
        {"rcc limited", vsh::kIluRcc, -1e-30f, 0, 0, 0, -1.884467e19f, -1.884467e19f, -1.884467e19f, -1.884467e19f},
        {"rcc in range", vsh::kIluRcc, 8, 0, 0, 0, 0.125f, 0.125f, 0.125f, 0.125f},
        {"rsq", vsh::kIluRsq, 4, 0, 0, 0, 0.5f, 0.5f, 0.5f, 0.5f},
        {"rsq of a negative", vsh::kIluRsq, -16, 0, 0, 0, 0.25f, 0.25f, 0.25f, 0.25f},
        {"exp", vsh::kIluExp, 2.5f, 0, 0, 0, 4, 0.5f, 5.656854f, 1},
        {"exp below 0", vsh::kIluExp, -1.25f, 0, 0, 0, 0.25f, 0.75f, 0.4204482f, 1},
        {"log", vsh::kIluLog, 10, 0, 0, 0, 3, 1.25f, 3.321928f, 1},
        {"log of |x|", vsh::kIluLog, -0.375f, 0, 0, 0, -2, 1.5f, -1.4150375f, 1},
        {"log of 0", vsh::kIluLog, 0, 0, 0, 0, -kInf, 1, -kInf, 1},
        {"lit", vsh::kIluLit, 0.5f, 0.25f, 0, 2, 1, 0.5f, 0.0625f, 1},
        {"lit, x not above 0", vsh::kIluLit, -1, 0.25f, 0, 2, 1, 0, 0, 1},
        {"lit, y below 0", vsh::kIluLit, 2, -0.5f, 0, 2, 1, 2, 0, 1},
        // The power is held to 127.9961: 0.9^127.9961 = 1.4e-6 rather than 0.9^200 = 7e-10.
        {"lit power limited", vsh::kIluLit, 1, 0.9f, 0, 200, 1, 1, std::pow(0.9f, 127.9961f), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        constant(1, c.cx, c.cy, c.cz, c.cw);
        load({Ins().ilu(c.op).c(vsh::kSourceConst).constant(1).out(0, 0xF, true).final()});
        TransformedVertex out{};
        ASSERT_TRUE(run(&out));
        expect4(out.position, c.x, c.y, c.z, c.w);
    }
}

TEST_F(SwDrawTest, AddressRegisterIndexesConstantsAndOutOfBankIndicesReadC0) {
    for (uint32_t k = 0; k < vsh::kConstantSlots; ++k) constant(k, 1000.0f + k, 0, 0, 0);
    struct Case {
        float a;        // A.x loaded into a0 = floor(x + 0.001)
        uint32_t base;  // the instruction's constant index
        float expect;   // c[index].x
    };
    const Case cases[] = {
        {3.0f, 5, 1008},      {2.9995f, 5, 1008},  // 2.9995 + 0.001 rounds down to 3
        {-0.0015f, 5, 1004},  // floor(-0.0005) = -1
        {-7.0f, 5, 1000},     // index -2: c0
        {-5.0f, 5, 1000},     {186.0f, 5, 1191}, {187.0f, 5, 1000},  // 192 reads c0
        {1e20f, 5, 1000},     {-1e20f, 5, 1000},  {std::nanf(""), 5, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a);
        inputs_[0][0] = c.a;
        load({Ins().mac(vsh::kMacArl).a(vsh::kSourceInput).input(0),
              Ins().mac(vsh::kMacMov).a(vsh::kSourceConst).constant(c.base).set(vsh::kFieldRelative, 1).out(0, 0xF)
                  .final()});
        TransformedVertex out{};
        ASSERT_TRUE(run(&out));
        EXPECT_EQ(out.position.x, c.expect);
    }
    // Without the relative flag a0 is not added.
    inputs_[0][0] = 3;
    load({Ins().mac(vsh::kMacArl).a(vsh::kSourceInput).input(0),
          Ins().mac(vsh::kMacMov).a(vsh::kSourceConst).constant(5).out(0, 0xF).final()});
    TransformedVertex out{};
    ASSERT_TRUE(run(&out));
    EXPECT_EQ(out.position.x, 1005.0f);
}

TEST_F(SwDrawTest, TemporariesOutputsAndWriteRules) {
    inputs_[0][0] = 1, inputs_[0][1] = 2, inputs_[0][2] = 3, inputs_[0][3] = 4;
    inputs_[1][0] = 9, inputs_[1][1] = 9, inputs_[1][2] = 9, inputs_[1][3] = 9;
    constant(2, 8, 0, 0, 0);
    load({
        // R12 is the output position: a temporary write lands there.
        Ins().mac(vsh::kMacMov).a(vsh::kSourceInput).input(0).temp(12, 0xF),
        // R0 = v0 under mask x, z.
        Ins().mac(vsh::kMacMov).a(vsh::kSourceInput).input(0).temp(0, vsh::kMaskX | vsh::kMaskZ),
        // A write to R14 goes nowhere; reading R13 reads R0.
        Ins().mac(vsh::kMacMov).a(vsh::kSourceInput).input(1).temp(14, 0xF),
        Ins().mac(vsh::kMacMov).a(vsh::kSourceTemp, 13).out(vsh::kOutD0, 0xF),
        // Paired: the MAC writes R2, the ILU (RCP of c2.x = 8) goes to R1.
        Ins().mac(vsh::kMacMov).a(vsh::kSourceInput).input(1).ilu(vsh::kIluRcp).c(vsh::kSourceConst).constant(2)
            .temp(2, 0xF, 0xF),
        Ins().mac(vsh::kMacMov).a(vsh::kSourceTemp, 1).out(vsh::kOutT1, 0xF),
        // ILU alone writes the temporary destination.
        Ins().ilu(vsh::kIluMov).c(vsh::kSourceTemp, 2).temp(3, 0, vsh::kMaskY),
        Ins().mac(vsh::kMacMov).a(vsh::kSourceTemp, 3).out(vsh::kOutT2, 0xF),
        // Reading R12 gives the position; negation and swizzle of A.
        Ins().mac(vsh::kMacMov).a(vsh::kSourceTemp, 12).set(vsh::kFieldANeg, 1).set(vsh::kFieldASwzX, 3)
            .set(vsh::kFieldASwzW, 0).out(vsh::kOutT3, 0xF),
        // Output addresses above 12 write nothing.
        Ins().mac(vsh::kMacMov).a(vsh::kSourceInput).input(1).out(13, 0xF).final(),
    });
    TransformedVertex out{};
    ASSERT_TRUE(run(&out));
    expect4(out.position, 1, 2, 3, 4);
    expect4(out.diffuse, 1, 0, 3, 0);          // R0 after the masked write
    expect4(out.texcoord[1], 0.125f, 0.125f, 0.125f, 0.125f);
    expect4(out.texcoord[2], 0, 9, 0, 0);      // R3.y from R2
    expect4(out.texcoord[3], -4, -2, -3, -1);  // -R12.wyzx
    expect4(out.specular, 0, 0, 0, 1);         // untouched outputs keep their start values
    expect4(out.fog, 0, 0, 0, 0);
    expect4(out.texcoord[0], 0, 0, 0, 1);
}

TEST_F(SwDrawTest, ConstantWritesNeedTheWriteEnable) {
    inputs_[0][0] = 5, inputs_[0][1] = 6, inputs_[0][2] = 7, inputs_[0][3] = 8;
    constant(7, 1, 1, 1, 1);
    load({Ins().mac(vsh::kMacMov).a(vsh::kSourceInput).input(0).out(7, vsh::kMaskX | vsh::kMaskW, false, false),
          Ins().mac(vsh::kMacMov).a(vsh::kSourceInput).input(0).out(200, 0xF, false, false).final()});
    TransformedVertex out{};
    ASSERT_TRUE(run(&out, false));
    EXPECT_EQ(constants_[7][0], float_bits(1));
    ASSERT_TRUE(run(&out, true));
    EXPECT_EQ(constants_[7][0], float_bits(5));
    EXPECT_EQ(constants_[7][1], float_bits(1));
    EXPECT_EQ(constants_[7][3], float_bits(8));
}

TEST_F(SwDrawTest, ProgramWithoutAFinalInstructionOrPastTheStoreFails) {
    TransformedVertex out{};
    EXPECT_FALSE(run(&out));  // 136 empty slots
    EXPECT_FALSE(run(&out, false, 136));
    load({Ins().final()}, 135);
    EXPECT_TRUE(run(&out, false, 135));
    EXPECT_TRUE(run(&out, false, 3));  // runs on to slot 135
}

TEST_F(SwDrawTest, ProgramHashIsFnv1aOverTheWordsUpToTheFinalInstruction) {
    load({Ins().final()});
    // ((((0x811C9DC5 ^ 0) * p ^ 0) * p ^ 0) * p ^ 1) * p, p = 16777619, mod 2^32.
    EXPECT_EQ(swvsh_ProgramHash(program_, 0), 0x4A95F382u);
    program_[1][3] = 0xDEAD;  // after the final instruction: not hashed
    EXPECT_EQ(swvsh_ProgramHash(program_, 0), 0x4A95F382u);
    program_[0][1] = 0x1234, program_[0][2] = 0x5678, program_[0][3] = 0x9ABC;
    load({Ins().final()}, 1);
    program_[0][3] &= ~1u;
    EXPECT_EQ(swvsh_ProgramHash(program_, 0), 0x6252EF32u);
}

TEST_F(SwDrawTest, TriangleSplitTable) {
    struct Case {
        uint32_t primitive, n;
        std::vector<uint32_t> expect;  // three index positions per triangle
    };
    const Case cases[] = {
        {5, 7, {0, 1, 2, 3, 4, 5}},          // the 7th index is ignored
        {5, 2, {}},
        {6, 5, {0, 1, 2, 1, 2, 3, 2, 3, 4}},  // winding not alternated
        {7, 5, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
        {10, 4, {0, 1, 2, 0, 2, 3}},
        {8, 8, {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}},
        {8, 3, {}},
        {8, 7, {0, 1, 2, 0, 2, 3}},
        {9, 6, {0, 1, 3, 0, 3, 2, 2, 3, 5, 2, 5, 4}},
        {9, 3, {}},
        {1, 9, {}}, {2, 9, {}}, {3, 9, {}}, {4, 9, {}}, {11, 9, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "primitive " << c.primitive << " n " << c.n);
        uint32_t tri[32][3];
        const uint32_t count = swdraw_SplitTriangles(c.primitive, c.n, tri, 32);
        std::vector<uint32_t> got;
        for (uint32_t t = 0; t < count; ++t) got.insert(got.end(), {tri[t][0], tri[t][1], tri[t][2]});
        EXPECT_EQ(got, c.expect);
    }
}

class SwFetchTest : public SwDrawTest {
protected:
    PbVertexArray array(uint8_t type, uint8_t size, uint32_t stride = 16, uint32_t physical = kData) {
        PbVertexArray a;
        a.offset = kWindow + physical;
        a.type = type;
        a.size = size;
        a.stride = stride;
        return a;
    }
    template <typename T>
    void put(uint32_t physical, std::initializer_list<T> values) {
        uint8_t* p = host(physical);
        for (T v : values) {
            std::memcpy(p, &v, sizeof v);
            p += sizeof v;
        }
    }
};

TEST_F(SwFetchTest, AttributesConvertByType) {
    struct Case {
        const char* what;
        uint8_t type, size;
        std::vector<uint8_t> bytes;
        float x, y, z, w;
    };
    auto le16 = [](int16_t a, int16_t b, int16_t c) {
        std::vector<uint8_t> v(6);
        std::memcpy(v.data(), &a, 2), std::memcpy(v.data() + 2, &b, 2), std::memcpy(v.data() + 4, &c, 2);
        return v;
    };
    auto f32 = [](float a, float b) {
        std::vector<uint8_t> v(8);
        std::memcpy(v.data(), &a, 4), std::memcpy(v.data() + 4, &b, 4);
        return v;
    };
    // Packed: x = 511 (11 bits), y = -1023 (11 bits), z = 255 (10 bits).
    const uint32_t packed = 511u | ((static_cast<uint32_t>(-1023) & 0x7FF) << 11) | (255u << 22);
    std::vector<uint8_t> packed_bytes(4);
    std::memcpy(packed_bytes.data(), &packed, 4);
    const Case cases[] = {
        {"colour bytes B G R A", 0, 4, {0x33, 0x66, 0x99, 0xCC}, 0x99 / 255.0f, 0x66 / 255.0f, 0x33 / 255.0f,
         0xCC / 255.0f},
        {"colour whatever the size", 0, 1, {0x33, 0x66, 0x99, 0xCC}, 0x99 / 255.0f, 0x66 / 255.0f, 0x33 / 255.0f,
         0xCC / 255.0f},
        {"normalised shorts", 1, 3, le16(32767, -32767, 0), 1, -1, 0, 1},
        {"floats", 2, 2, f32(1.5f, -2), 1.5f, -2, 0, 1},
        {"bytes", 4, 4, {255, 0, 51, 102}, 1, 0, 0.2f, 0.4f},
        {"shorts as they are", 5, 2, le16(-300, 7, 0), -300, 7, 0, 1},
        {"packed word", 6, 1, packed_bytes, 511 / 1023.0f, -1, 255 / 511.0f, 1},
        {"size above 4 reads 4", 2, 7, f32(1, 2), 1, 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(host(kData), 0, 64);
        std::memcpy(host(kData + 32), c.bytes.data(), c.bytes.size());  // index 2 at stride 16
        float out[4] = {0, 0, 0, 1};
        ASSERT_TRUE(pbexec_FetchAttribute(array(c.type, c.size), 2, out));
        EXPECT_FLOAT_EQ(out[0], c.x);
        EXPECT_FLOAT_EQ(out[1], c.y);
        EXPECT_FLOAT_EQ(out[2], c.z);
        EXPECT_FLOAT_EQ(out[3], c.w);
    }
}

TEST_F(SwFetchTest, AttributesThatCannotBeReadFail) {
    struct Case {
        const char* what;
        PbVertexArray a;
        uint32_t index;
    };
    PbVertexArray unmapped = array(2, 4);
    unmapped.offset = 0x90000000;  // between the contiguous window and the tiled alias
    PbVertexArray at_end = array(2, 4, 16, 0x07FFFFF8);  // 16 bytes from 8 before the window's end
    PbVertexArray no_offset = array(2, 4);
    no_offset.offset = 0;
    const Case cases[] = {
        {"size 0", array(2, 0), 0}, {"stride 0", array(2, 4, 0), 0},   {"type 3", array(3, 4), 0},
        {"type 7", array(7, 4), 0}, {"unmapped", unmapped, 0},          {"runs past the window", at_end, 0},
        {"offset 0", no_offset, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        float out[4] = {0, 0, 0, 1};
        EXPECT_FALSE(pbexec_FetchAttribute(c.a, c.index, out));
        EXPECT_EQ(out[3], 1.0f);
    }
}

TEST_F(SwFetchTest, InlineAttributesNeedTheirFirstWordHeld) {
    PbExecState& st = pbexec_State();
    st.prim.inline_offsets = true;
    st.prim.inline_count = 10;  // 40 bytes
    for (uint32_t i = 0; i < 16; ++i) st.prim.inline_words[i] = float_bits(static_cast<float>(i));
    PbVertexArray a;
    a.offset = 4;
    a.type = 2;
    a.size = 3;
    a.stride = 12;
    float out[4] = {0, 0, 0, 1};
    // Index 2: bytes 28..39, first word 28..31 held.
    ASSERT_TRUE(pbexec_FetchAttribute(a, 2, out));
    EXPECT_EQ(out[0], 7.0f);
    EXPECT_EQ(out[2], 9.0f);
    // Index 3 starts at byte 40: past the words held.
    EXPECT_FALSE(pbexec_FetchAttribute(a, 3, out));
    // Never past the buffer itself.
    st.prim.inline_count = kPbInlineWords;
    a.offset = kPbInlineWords * 4 - 4;
    EXPECT_FALSE(pbexec_FetchAttribute(a, 0, out));
}

TEST_F(SwFetchTest, TexcoordsAndColoursFindTheirArrays) {
    PbExecState& st = pbexec_State();
    put<float>(kData, {0.25f, 0.5f, 9, 9});
    put<float>(kData + 0x100, {3, 4});
    put<uint32_t>(kData + 0x200, {0x80336699u});
    st.stages[0].format = 0x12;  // linear: coordinates are texels already
    float u = 0, v = 0;
    EXPECT_FALSE(pbexec_FetchTexcoord(0, &u, &v));
    EXPECT_EQ(pbexec_FetchVertexColour(0), 0xFFFFFFFFu);
    // The first float2 array stands in for attribute 9.
    st.arrays[5] = array(2, 2, 8, kData + 0x100);
    ASSERT_TRUE(pbexec_FetchTexcoord(0, &u, &v));
    EXPECT_EQ(u, 3.0f);
    st.arrays[9] = array(2, 4, 16, kData);
    ASSERT_TRUE(pbexec_FetchTexcoord(0, &u, &v));
    EXPECT_EQ(u, 0.25f);
    // A swizzled stage 0 turns normalised coordinates into texels.
    st.stages[0].format = 0x06;  // A8R8G8B8, swizzled
    st.stages[0].width = 64;
    st.stages[0].height = 32;
    ASSERT_TRUE(pbexec_FetchTexcoord(0, &u, &v));
    EXPECT_EQ(u, 16.0f);
    EXPECT_EQ(v, 16.0f);
    // Colour: the first four-byte colour array when attribute 3 has none.
    st.arrays[7] = array(0, 4, 4, kData + 0x200);
    EXPECT_EQ(pbexec_FetchVertexColour(0), 0x80336699u);
    st.arrays[3] = array(2, 4, 16, kData);  // floats 0.25, 0.5, 9, 9 -> held to a byte
    EXPECT_EQ(pbexec_FetchVertexColour(0), 0xFF3F7FFFu);
}

// Draws through pbexec_Draw on a 32 x 32 A8R8G8B8 surface, positions
// (float2) and colours (four bytes) in guest arrays.
class SwDrawPathTest : public SwFetchTest {
protected:
    void SetUp() override {
        SwFetchTest::SetUp();
        surface(kArgb, 32, 32);
    }
    void positions(const std::vector<float>& xy) {
        std::memcpy(host(kData), xy.data(), xy.size() * 4);
        pbexec_State().arrays[0] = array(2, 2, 8, kData);
        for (size_t i = 0; i < xy.size() / 2; ++i) std::memcpy(host(kData + 0x1000 + 4 * i), &colour_, 4);
        pbexec_State().arrays[3] = array(0, 4, 4, kData + 0x1000);
    }
    void draw(uint32_t primitive, const std::vector<uint16_t>& indices) {
        PbPrimitive& p = pbexec_State().prim;
        p.primitive = primitive;
        p.index_count = static_cast<uint32_t>(indices.size());
        std::copy(indices.begin(), indices.end(), p.indices);
        pbexec_Draw();
    }
    uint32_t colour_ = 0xFF336699;
};

TEST_F(SwDrawPathTest, FixedPathDrawsScreenSpaceTriangles) {
    // Two triangles of a list of seven indices; the seventh is ignored.
    positions({0.5f, 0.5f, 8.5f, 0.5f, 0.5f, 8.5f, 20, 20, 30, 20, 20, 30, 31, 31});
    draw(5, {0, 1, 2, 3, 4, 5, 6});
    const PbExecStats& s = pbexec_State().stats;
    EXPECT_EQ(s.triangles, 2u);
    EXPECT_EQ(s.draws, 1u);
    EXPECT_EQ(s.indices_drawn, 7u);
    EXPECT_EQ(s.draws_with_coords, 1u);
    // The float2 positions count as texture coordinates; stage 0 is not valid.
    EXPECT_EQ(s.batches_texcoords_no_stage, 1u);
    EXPECT_EQ(pixel(0, 8), colour_);  // centre on the hypotenuse
    EXPECT_EQ(pixel(1, 8), 0u);
    EXPECT_EQ(pixel(21, 21), colour_);
    EXPECT_EQ(s.pixels_written, 45u + 55u);  // 1 + .. + 9, and 1 + .. + 10
}

TEST_F(SwDrawPathTest, FixedPathSkipsBatchesThatAreNotScreenSpace) {
    struct Case {
        const char* what;
        std::vector<float> xy;
    };
    const Case cases[] = {
        {"normalised coordinates", {0, 0, 1, 0, 0, 1}},
        {"box under 8 x 8", {2, 2, 9.5f, 2, 2, 9.5f}},
        {"left of the clip rectangle", {-100, 0, -50, 0, -50, 30}},
        {"below the clip rectangle", {0, 40, 30, 40, 0, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_all();
        surface(kArgb, 32, 32);
        positions(c.xy);
        draw(5, {0, 1, 2});
        EXPECT_EQ(pbexec_State().stats.batches_not_screen_space, 1u);
        EXPECT_EQ(pbexec_State().stats.triangles, 0u);
        EXPECT_EQ(surface_bytes(), std::vector<uint8_t>(32 * 32 * 4, 0));
    }
    // A position that cannot be fetched skips the batch too.
    reset_all();
    surface(kArgb, 32, 32);
    positions({0.5f, 0.5f, 20, 0.5f, 0.5f, 20});
    draw(5, {0, 1, 2000});
    EXPECT_EQ(pbexec_State().stats.batches_not_screen_space, 0u);  // index 2000 reads zeros in mapped memory
    pbexec_State().arrays[0].offset = 0x90000000;
    draw(5, {0, 1, 2});
    EXPECT_EQ(pbexec_State().stats.batches_not_screen_space, 1u);
}

TEST_F(SwDrawPathTest, QuadsNeedFourIndicesInEitherPath) {
    positions({0, 0, 20, 0, 20, 20, 0, 20});
    draw(8, {0, 1, 2});
    EXPECT_EQ(pbexec_State().stats.triangles, 0u);
    pbexec_State().transform.execution_mode = 2;
    load({Ins().mac(vsh::kMacMov).a(vsh::kSourceInput).input(0).out(0, 0xF).final()});
    std::memcpy(pbexec_State().transform.program, program_, sizeof program_);
    draw(8, {0, 1, 2});
    EXPECT_EQ(pbexec_State().stats.program_drawn, 0u);
    EXPECT_EQ(pbexec_State().stats.program_batches, 1u);
    draw(8, {0, 1, 2, 3});
    EXPECT_EQ(pbexec_State().stats.program_drawn, 2u);
    EXPECT_EQ(pixel(10, 10), 0xFF000000u);  // no diffuse output: (0, 0, 0, 1)
}

TEST_F(SwDrawPathTest, ProgramPathTransformsAndColoursATriangle) {
    // position = v0 * c0 + c1 with c0 = (2, 2, 1, 1), c1 = (0.5, 0.5, 0, 0):
    // the inputs (0, 0), (4, 0), (0, 4) land on (0.5, 0.5), (8.5, 0.5),
    // (0.5, 8.5), covering the 45 centres with i + j <= 8. Colour = v3.
    positions({0, 0, 4, 0, 0, 4});
    PbExecState& st = pbexec_State();
    st.transform.execution_mode = 2;
    const float c0[4] = {2, 2, 1, 1}, c1[4] = {0.5f, 0.5f, 0, 0};
    for (int k = 0; k < 4; ++k) {
        st.transform.constants[0][k] = float_bits(c0[k]);
        st.transform.constants[1][k] = float_bits(c1[k]);
    }
    // One constant index per instruction: multiply by c0, then add c1.
    Ins second = Ins().mac(vsh::kMacAdd).a(vsh::kSourceTemp, 12).c(vsh::kSourceConst).constant(1).out(0, 0xF);
    Ins first = Ins().mac(vsh::kMacMul).a(vsh::kSourceInput).b(vsh::kSourceConst).input(0).constant(0).out(0, 0xF);
    load({first, second, Ins().mac(vsh::kMacMov).a(vsh::kSourceInput).input(3).out(vsh::kOutD0, 0xF).final()});
    std::memcpy(st.transform.program, program_, sizeof program_);
    draw(5, {0, 1, 2});
    EXPECT_EQ(st.stats.program_batches, 1u);
    EXPECT_EQ(st.stats.program_vertices, 3u);
    EXPECT_EQ(st.stats.program_drawn, 1u);
    uint32_t filled = 0;
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
            const bool in = x + y <= 8;
            filled += in;
            ASSERT_EQ(pixel(x, y), in ? colour_ : 0u) << x << "," << y;
        }
    EXPECT_EQ(filled, 45u);
    // The arrays the batch read: attribute 0 float2, attribute 3 colour.
    ASSERT_EQ(st.stats.array_format_count, 2u);
    EXPECT_EQ(st.stats.array_formats[0], 0x022u);
    EXPECT_EQ(st.stats.array_formats[1], 0x340u);

    // A program without a final instruction drops the whole batch.
    std::memset(st.transform.program, 0, sizeof st.transform.program);
    surface(kArgb, 32, 32);
    draw(5, {0, 1, 2});
    EXPECT_EQ(st.stats.program_batches, 1u);
    EXPECT_EQ(surface_bytes(), std::vector<uint8_t>(32 * 32 * 4, 0));
}

TEST_F(SwDrawPathTest, ProgramDumpPrintsEachDistinctProgramOnceUpToSixteen) {
    ScopedEnv env{{"RECOMP_VSH_DUMP", ""}};
    swdraw_Reset();
    positions({0, 0, 20, 0, 0, 20});
    PbExecState& st = pbexec_State();
    st.transform.execution_mode = 2;
    auto program = [&](uint32_t variant) {
        std::memset(st.transform.program, 0, sizeof st.transform.program);
        const Ins i = Ins().mac(vsh::kMacMad).a(vsh::kSourceInput).b(vsh::kSourceConst).c(vsh::kSourceConst)
                          .input(0).constant(variant).set(vsh::kFieldRelative, variant == 1).out(0, 0xF).final();
        for (int k = 0; k < 4; ++k) st.transform.program[0][k] = i.w[k];
    };
    program(0);
    const std::string first = stderr_of([&] {
        draw(5, {0, 1, 2});
        draw(5, {0, 1, 2});
    });
    EXPECT_EQ(first,
              "  [VSH] program at slot 0:\n"
              "  [VSH]   0 mad  nop  A=v0.xyzw B=c[0].xyzw C=c[0].xyzw  R0 mac0 ilu0 outo0 mF mac FINAL\n");
    program(1);
    const std::string relative = stderr_of([&] { draw(5, {0, 1, 2}); });
    EXPECT_NE(relative.find("B=c[a0.x+1].xyzw"), std::string::npos) << relative;
    // Fourteen more distinct programs print; the seventeenth does not.
    std::string rest = stderr_of([&] {
        for (uint32_t v = 2; v < 17; ++v) {
            program(v);
            draw(5, {0, 1, 2});
        }
    });
    size_t printed = 0;
    for (size_t at = rest.find("program at slot"); at != std::string::npos; at = rest.find("program at slot", at + 1))
        ++printed;
    EXPECT_EQ(printed, 14u);
}

TEST_F(SwDrawPathTest, RasterisingDrawsDumpTheFramebufferAtMostEightTimes) {
    TempFolder folder;
    const std::string prefix = folder.path() + "/fb";
    ScopedEnv env{{"RECOMP_FB_DUMP", prefix.c_str()}};
    positions({0.5f, 0.5f, 20, 0.5f, 0.5f, 20});
    stderr_of([&] {
        for (int i = 0; i < 10; ++i) draw(5, {0, 1, 2});
    });
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 8u);
    EXPECT_EQ(pbexec_State().stats.triangles, 10u);
}

}  // namespace
