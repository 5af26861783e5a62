// Transform, lighting, combiner and constant methods through the method
// dispatch: register fields and translations, matrix and vector constant
// slots, light records, the program and constant upload cursors (wrapping,
// and words past the stores dropped), and the specular exponent checked
// against the curve evaluated independently in double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "kelvin_method_fixture.h"
#include "nv2a/kelvin_families.h"

namespace {

using kelvin_test::bits_of;
using kelvin_test::float_of;
using kelvin_test::KelvinMethodTest;

class KelvinTransformTest : public KelvinMethodTest {
protected:
    uint32_t constant(uint32_t slot, uint32_t c) const { return kelvin->constants[slot][c]; }
    std::vector<uint32_t> dirty_slots() const {
        std::vector<uint32_t> out;
        for (uint32_t s = 0; s < pgraph::kConstantSlots; ++s)
            if (kelvin->constants_dirty[s]) out.push_back(s);
        return out;
    }
    void clear_constant_flags() { std::memset(kelvin->constants_dirty, 0, sizeof kelvin->constants_dirty); }
};

struct FieldCase {
    uint32_t method;
    uint32_t preset;
    uint32_t parameter;
    uint32_t reg;
    uint32_t expected;
};

TEST_F(KelvinTransformTest, MethodsSetTheirRegisterFields) {
    const FieldCase cases[] = {
        {0x0260, 0, 0x01020304, 0x18C0, 0x01020304},
        {0x027C, 0, 0xA, 0x18DC, 0xA},
        {0x0288, 0, 0x1234, 0x1944, 0x1234},
        {0x028C, 0, 0x5678, 0x1948, 0x5678},
        // Light control: bits 0, 16 and 17 to bits 18, 30 and 17.
        {0x0294, 0, 0x00030001, 0x0FB8, (1u << 18) | (1u << 30) | (1u << 17)},
        {0x0294, 0xFFFFFFFF, 0, 0x0FB8, ~((1u << 18) | (1u << 30) | (1u << 17))},
        // Colour material: emission, ambient, diffuse, specular to 25-26, 23-24, 21-22, 19-20.
        {0x0298, 0, 0x00000001, 0x0FB8, 1u << 25},
        {0x0298, 0, 0x00000008, 0x0FB8, 2u << 23},
        {0x0298, 0, 0x00000030, 0x0FB8, 3u << 21},
        {0x0298, 0, 0x00000040, 0x0FB8, 1u << 19},
        // Fog mode and generation: any unlisted value is 0.
        {0x029C, 0, 0x0800, 0x1958, 1u << 16},
        {0x029C, 0, 0x0803, 0x1958, 7u << 16},
        {0x029C, 0, 0x0804, 0x1958, 4u << 16},
        {0x029C, 5u << 16, 0x2601, 0x1958, 0},
        {0x02A0, 0, 6, 0x0FB4, 4u << 22},
        {0x02A0, 0, 3, 0x0FB4, 3u << 22},
        {0x02A0, 2u << 22, 4, 0x0FB4, 0},
        {0x02A4, 0, 1, 0x1958, 1u << 8},
        // Fog colour: bytes 0 and 2 exchanged.
        {0x02A8, 0, 0x11223344, 0x1980, 0x11443322},
        {0x0314, 0, 1, 0x0FB8, 1u << 31},
        {0x0328, 0, 0xF, 0x0FB4, 7u << 26},
        {0x03A4, 0, 1, 0x0FB8, 1u << 27},
        {0x03B8, 0, 1, 0x0FB8, 1u << 16},
        {0x03BC, 0xFFFF0000, 0x12345678, 0x0FB4, 0xFFFF5678},
        {0x09CC, 0, 1, 0x0FB4, 1u << 20},
        {0x0A60, 0, 0x11, 0x1880, 0x11},
        {0x0A9C, 0, 0x22, 0x18BC, 0x22},
        {0x0AA4, 0, 0x33, 0x18E4, 0x33},
        {0x0ADC, 0, 0x44, 0x191C, 0x44},
        {0x0AEC, 0, 0x55, 0x187C, 0x55},
        {0x1820, 0, 0x66, 0x1AB0, 0x66},
        {0x1E24, 0, 0x77, 0x19B0, 0x77},
        {0x1E5C, 0, 0x88, 0x193C, 0x88},
        {0x1E60, 0, 0x0003, 0x1940, 0x0003},
        // Execution mode (bits 0-1 to 30-31) and bit 2 to bit 18.
        {0x1E94, 0, 7, 0x0FB4, (3u << 30) | (1u << 18)},
        {0x1E94, 0xFFFFFFFF, 0, 0x0FB4, ~((3u << 30) | (1u << 18))},
        // Cursors and start slot: the low byte.
        {0x1E9C, 0xFF00, 0x1AB, 0x0FC4, 0xFFAB},
        {0x1EA4, 0x00FF, 0x1CD, 0x0FC4, 0xCDFF},
        {0x1EA0, 0, 0x188, 0x0FB8, 0x88u << 8},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "method 0x" << c.method << " parameter 0x" << c.parameter);
        fresh_registers();
        kelvin->pgraph_regs[c.reg] = c.preset;
        send1(c.method, c.parameter);
        EXPECT_EQ(reg(c.reg), c.expected);
        EXPECT_EQ(dirty_registers(), c.expected == c.preset ? std::vector<uint32_t>{} : std::vector<uint32_t>{c.reg});
    }
    // Point parameters set two registers.
    fresh_registers();
    send1(0x0318, 1);
    EXPECT_EQ(dirty_registers(), (std::vector<uint32_t>{0x0FB4, 0x1958}));
    EXPECT_EQ(reg(0x0FB4), 1u << 25);
    EXPECT_EQ(reg(0x1958) & (1u << 9), 1u << 9);
    // 0x1E98 changes nothing.
    fresh_registers();
    send1(0x1E98, 0xFFFFFFFF);
    EXPECT_TRUE(changed_registers().empty());
}

TEST_F(KelvinTransformTest, IncreasingRunAcrossTheCombinerGroupEnd) {
    // Ten words from 0x0264: seven reach the alpha inputs in one call, the
    // dispatcher gives 0x0280 and 0x0284 (no handler) one word each and the
    // last one to the first final-combiner word.
    fresh_registers();
    const std::vector<uint64_t> takes = send(0x0264, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(takes, (std::vector<uint64_t>{7, 1, 1, 1}));
    for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(reg(0x18C4 + 4 * i), i + 1);
    EXPECT_EQ(reg(0x18C0), 0u);
    EXPECT_EQ(reg(0x1944), 10u);
    // A non-increasing header: three stores to the same register.
    send(0x0260, {7, 8, 9}, false);
    EXPECT_EQ(reg(0x18C0), 9u);
}

TEST_F(KelvinTransformTest, MatrixWordsGoToTheirConstantSlots) {
    struct Case {
        uint32_t method, slot, component;
    };
    const Case cases[] = {
        {0x0680, 0x00, 0}, {0x06BC, 0x03, 3},  // composite
        {0x0440, 0x04, 0}, {0x047C, 0x07, 3},  // projection
        {0x0480, 0x08, 0}, {0x04C4, 0x10, 1}, {0x057C, 0x23, 3},  // model-view 0..3
        {0x0580, 0x0C, 0}, {0x05FC, 0x17, 3}, {0x0678, 0x27, 2},  // inverse model-view
        {0x06C0, 0x44, 0}, {0x06F8, 0x47, 2}, {0x07BC, 0x5F, 3},  // texture matrices
        {0x0840, 0x40, 0}, {0x0884, 0x48, 1}, {0x093C, 0x5B, 3},  // texture planes
        {0x09D8, 0x39, 2}, {0x0A2C, 0x3B, 3}, {0x0A50, 0x38, 0}, {0x0AF4, 0x3A, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "method 0x" << c.method);
        clear_constant_flags();
        send1(c.method, 0x3F800000 + c.method);
        EXPECT_EQ(constant(c.slot, c.component), 0x3F800000 + c.method);
        EXPECT_EQ(dirty_slots(), std::vector<uint32_t>{c.slot});
    }
    // An increasing run of 16 at 0x0480 fills slots 8..0xB, all marked even
    // when a word is unchanged, in one call.
    for (uint32_t s = 8; s < 12; ++s)
        for (uint32_t c = 0; c < 4; ++c) kelvin->constants[s][c] = 4 * (s - 8) + c;
    clear_constant_flags();
    std::vector<uint32_t> words(16);
    for (uint32_t i = 0; i < 16; ++i) words[i] = i;
    EXPECT_EQ(send(0x0480, words), std::vector<uint64_t>{16});
    EXPECT_EQ(dirty_slots(), (std::vector<uint32_t>{8, 9, 10, 11}));
}

TEST_F(KelvinTransformTest, ProgramUploadCursorWrapsAndStopsAtTheStore) {
    // Two instructions at the cursor, advancing after every fourth word.
    send1(0x1E9C, 10);
    pgraph_dirty_clear(kelvin);
    EXPECT_EQ(send(0x0B00, {1, 2, 3, 4, 5, 6, 7, 8}), std::vector<uint64_t>{8});
    EXPECT_EQ(kelvin->program[10][0], 1u);
    EXPECT_EQ(kelvin->program[11][3], 8u);
    EXPECT_EQ(kelvin->program_dirty, 1);
    EXPECT_EQ(reg(0x0FC4) & 0xFF, 12u);
    EXPECT_TRUE(kelvin_reg_dirty(kelvin, 0x0FC4));
    // A word's place in the instruction is its method's, not a running count.
    send1(0x0B08, 0xAA);
    EXPECT_EQ(kelvin->program[12][2], 0xAAu);
    EXPECT_EQ(reg(0x0FC4) & 0xFF, 12u);

    // The last slots of the store, then past it: words dropped, the cursor
    // still counts, nothing beyond the store is touched.
    uint32_t constants_before[pgraph::kConstantSlots][4];
    std::memcpy(constants_before, kelvin->constants, sizeof constants_before);
    send1(0x1E9C, 134);
    std::vector<uint32_t> words(32);
    for (uint32_t i = 0; i < 32; ++i) words[i] = 0x100 + i;
    EXPECT_EQ(send(0x0B00, words), std::vector<uint64_t>{32});
    EXPECT_EQ(kelvin->program[134][0], 0x100u);
    EXPECT_EQ(kelvin->program[135][3], 0x107u);
    EXPECT_EQ(reg(0x0FC4) & 0xFF, 142u);
    EXPECT_EQ(std::memcmp(constants_before, kelvin->constants, sizeof constants_before), 0);
    // The cursor at 0xFF wraps to 0 after the fourth word.
    send1(0x1E9C, 0xFF);
    send(0x0B00, {1, 2, 3, 4});
    EXPECT_EQ(reg(0x0FC4) & 0xFF, 0u);
    EXPECT_EQ(kelvin->program[0][0], 0u);  // the 0xFF words went nowhere
}

TEST_F(KelvinTransformTest, ConstantUploadMarksChangesAndAdvances) {
    send1(0x1EA4, 5);
    kelvin->constants[5][0] = 0x11;
    kelvin->constants[5][1] = 0x22;
    kelvin->constants[5][2] = 0x33;
    kelvin->constants[5][3] = 0x44;
    clear_constant_flags();
    // The same words: not marked; the cursor still advances after component 3.
    EXPECT_EQ(send(0x0B80, {0x11, 0x22, 0x33, 0x44}), std::vector<uint64_t>{4});
    EXPECT_TRUE(dirty_slots().empty());
    EXPECT_EQ((reg(0x0FC4) >> 8) & 0xFF, 6u);
    // Eight slots in one run; the run ends at the group end.
    std::vector<uint32_t> words(34);
    for (uint32_t i = 0; i < 34; ++i) words[i] = 0x1000 + i;
    EXPECT_EQ(send(0x0B80, words), (std::vector<uint64_t>{32, 2}));  // then two back-light words
    EXPECT_EQ(dirty_slots(), (std::vector<uint32_t>{6, 7, 8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(constant(13, 3), 0x101Fu);
    EXPECT_EQ((reg(0x0FC4) >> 8) & 0xFF, 14u);
    // Past the 192 slots nothing is stored; the cursor counts on and wraps.
    uint32_t before[pgraph::kConstantSlots][4];
    std::memcpy(before, kelvin->constants, sizeof before);
    clear_constant_flags();
    send1(0x1EA4, 191);
    std::vector<uint32_t> run(32, 0xDEAD);
    send(0x0B80, run);  // slot 191, then 192..198
    EXPECT_EQ(dirty_slots(), std::vector<uint32_t>{191});
    EXPECT_EQ(std::memcmp(before, kelvin->constants, 191 * 16), 0);
    EXPECT_EQ((reg(0x0FC4) >> 8) & 0xFF, 199u);
    send1(0x1EA4, 0xFF);
    send(0x0B80, {1, 2, 3, 4});
    EXPECT_EQ((reg(0x0FC4) >> 8) & 0xFF, 0u);
    EXPECT_EQ(reg(0x0FC4) & 0xFF, 0u);  // the program cursor is another field
}

TEST_F(KelvinTransformTest, LightRecordsAndLightContextSlots) {
    // A whole record for light 3, one word per method.
    std::vector<uint32_t> words(32);
    for (uint32_t i = 0; i < 32; ++i) words[i] = bits_of(float(i + 1));
    EXPECT_EQ(send(0x1180, words), std::vector<uint64_t>{32});
    auto f = [](uint32_t word) { return float(word + 1); };
    for (uint32_t c = 0; c < 3; ++c) {
        EXPECT_EQ(kelvin->ltctxb[18][c], f(c));
        EXPECT_EQ(kelvin->ltctxb[19][c], f(3 + c));
        EXPECT_EQ(kelvin->ltctxb[20][c], f(6 + c));
        EXPECT_EQ(kelvin->light_infinite_half_vector[3][c], f(10 + c));
        EXPECT_EQ(kelvin->light_infinite_direction[3][c], f(13 + c));
        EXPECT_EQ(kelvin->ltctxa[6][c], f(16 + c));
        EXPECT_EQ(kelvin->light_local_position[3][c], f(23 + c));
        EXPECT_EQ(kelvin->light_local_attenuation[3][c], f(26 + c));
    }
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(kelvin->ltctxa[7][c], f(19 + c));
    EXPECT_EQ(kelvin->ltc1[7][0], f(9));
    EXPECT_EQ(kelvin->ltctxb[21][0], 0.0f);  // the back colours are not in this record
    for (uint32_t s : {18u, 19u, 20u}) EXPECT_EQ(kelvin->ltctxb_dirty[s], 1) << s;
    EXPECT_EQ(kelvin->ltctxa_dirty[6] + kelvin->ltctxa_dirty[7] + kelvin->ltc1_dirty[7], 3);

    // Light 2 word 9 is the range of light 2; back light 1 word 4 the back diffuse y.
    send1(0x1124, bits_of(50.0f));
    EXPECT_EQ(kelvin->ltc1[6][0], 50.0f);
    EXPECT_EQ(kelvin->ltc1_dirty[6], 1);
    send1(0x0C50, bits_of(0.25f));
    EXPECT_EQ(kelvin->ltctxb[10][1], 0.25f);
    EXPECT_EQ(kelvin->ltctxb_dirty[10], 1);
    // Back light words 9..15 are ignored.
    std::memset(kelvin->ltctxb_dirty, 0, sizeof kelvin->ltctxb_dirty);
    send1(0x0C64, bits_of(1.0f));
    for (uint8_t d : kelvin->ltctxb_dirty) EXPECT_EQ(d, 0);

    // Scene-wide slots, and the fog parameters also into their registers.
    send(0x17E0, {bits_of(1.0f), bits_of(2.0f), bits_of(3.0f)});
    send(0x0A10, {bits_of(4.0f), bits_of(5.0f), bits_of(6.0f)});
    send(0x03A8, {bits_of(7.0f), bits_of(8.0f), bits_of(9.0f)});
    send(0x09C0, {bits_of(10.0f), bits_of(11.0f), bits_of(12.0f)});
    EXPECT_EQ(kelvin->ltctxa[0x10][2], 3.0f);
    EXPECT_EQ(kelvin->ltctxa[0x11][0], 4.0f);
    EXPECT_EQ(kelvin->ltctxa[0x13][1], 8.0f);
    EXPECT_EQ(kelvin->ltctxa[0x15][2], 12.0f);
    EXPECT_EQ(reg(0x1984), bits_of(10.0f));
    EXPECT_EQ(reg(0x1988), bits_of(11.0f));
    for (uint32_t s : {0x10u, 0x11u, 0x13u, 0x15u}) EXPECT_EQ(kelvin->ltctxa_dirty[s], 1) << s;

    // Material alpha, point parameters and the launch input keep the raw bits.
    send1(0x03B4, 0x7FC00001);
    EXPECT_EQ(bits_of(kelvin->material_alpha), 0x7FC00001u);
    send(0x0A38, {bits_of(2.5f), bits_of(3.5f)});
    EXPECT_EQ(kelvin->point_params[2], 2.5f);
    EXPECT_EQ(kelvin->point_params[3], 3.5f);
    send(0x1E80, {bits_of(1.0f), bits_of(2.0f), bits_of(3.0f), bits_of(4.0f)});
    EXPECT_EQ(kelvin->launch_input[3], 4.0f);
}

// The curve of the specular exponent in double precision, from its closed
// form: the first row whose bound x exceeds.
double curve(double x) {
    struct Row {
        double bound;
        int kind;  // 0 quadratic a x^2 + b x + c, 1 rational a x / (b x + c)
        double a, b, c;
    };
    const Row rows[] = {
        {-0.022553958, 0, 54.82909, -9.838607, 1.0001085},
        {-0.421539, 0, 7.799988, -3.2926037, 1.1991644},
        {-0.6787155, 0, 43.58603, 29.189474, 8.653441},
        {-0.8389164, 1, -531.30774, 113.15549, 117.39847},
        {-0.9617545, 1, -4.662713, 1.217361, 1.2211089},
        {-0.9907732, 1, -124.43524, 35.408115, 35.401218},
    };
    for (const Row& r : rows)
        if (x > r.bound) return r.kind == 0 ? r.a * x * x + r.b * x + r.c : r.a * x / (r.b * x + r.c);
    return 0.0;
}

TEST_F(KelvinTransformTest, SpecularPower) {
    struct Case {
        float p[6];
        double expected;
    };
    const Case cases[] = {
        {{0, 0.5f, 0.5f, 0, 0, 0}, 0.5},                   // p2 - 2 p0
        {{0.25f, 0.1f, 0.75f, 0, 0, 0}, 0.25},
        {{0.2f, 0, 0, 0, 0, 0}, 0.0001},                   // p0 > 0
        {{-0.3f, 0, 2.0f, 0.3f, 0, 0}, 0.0001},            // p3 > 0
        {{-0.5f, 0, 0, -0.5f, 0, 0}, curve(-0.5)},         // ~4.955
        {{-0.3f, 0, 0, -0.7f, 0, 0}, 2 * curve(-0.7)},     // p0 < -0.1 and e3 > e0
        {{-0.05f, 0, 0, -0.7f, 0, 0}, curve(-0.05)},       // p0 not below -0.1
        {{-1.0f, 0, 0, -0.5f, 0, 0}, 2 * curve(-0.5)},     // e0 = 0
        {{-0.9f, 1.0f, 1.0f, -0.2f, 9, 9}, curve(-0.9)},   // p2 not below 1: the curve
        {{-0.95f, 0, 0, -0.5f, 0, 0}, curve(-0.95)},
        {{-0.98f, 0, 0, -0.1f, 0, 0}, curve(-0.98)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.p[0] << " " << c.p[1] << " " << c.p[2] << " " << c.p[3]);
        const float got = kelvin_specular_power(c.p);
        EXPECT_NEAR(got, c.expected, 1e-5 * std::fabs(c.expected) + 1e-7);
    }
    EXPECT_NEAR(curve(-0.5), 4.955, 0.001);
    float small[6] = {0.2f, 0, 0, 0, 0, 0};
    EXPECT_EQ(bits_of(kelvin_specular_power(small)), 0x38D1B717u);

    // The methods: the sixth word recomputes, earlier words do not.
    send(0x09E0, {bits_of(-0.5f), 0, 0, bits_of(-0.5f), 0});
    EXPECT_EQ(kelvin->specular_power, 0.0f);
    send1(0x09F4, 0);
    EXPECT_FLOAT_EQ(kelvin->specular_power, float(curve(-0.5)));
    send(0x1E28, {0, bits_of(0.5f), bits_of(0.5f), 0, 0, 0});
    EXPECT_FLOAT_EQ(kelvin->back_specular_power, 0.5f);
    EXPECT_FLOAT_EQ(kelvin->back_specular_params[2], 0.5f);
    EXPECT_EQ(float_of(bits_of(kelvin->specular_params[0])), -0.5f);
}

}  // namespace
