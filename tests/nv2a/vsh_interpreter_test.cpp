// The transform-program interpreter: the console's floating-point rules of
// each operation, decoding (operand routing, destinations, the ILU's R1 rule,
// decode errors) and the launch (constants written in place and marked,
// out-of-range registers, the final flag and the end of the store).
//
// Programs are built with a small encoder that places every field by its own
// shifts, independent of the field table under test.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "nv2a/kelvin_context.h"
#include "nv2a/kelvin_methods.h"
#include "nv2a/vsh_interpreter.h"
#include "nv2a/vsh_microcode.h"

namespace {

using Vec = std::array<float, 4>;

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
float flt(uint32_t b) { return std::bit_cast<float>(b); }

constexpr uint32_t kTemp = 1, kInput = 2, kConst = 3;  // operand sources

struct Src {
    uint32_t source = 0;
    uint32_t temp = 0;
    std::array<uint32_t, 4> swz{0, 1, 2, 3};  // selectors for x, y, z, w
    bool neg = false;
};

Src konst() { return Src{kConst}; }
Src input() { return Src{kInput}; }
Src temp(uint32_t r) { return Src{kTemp, r}; }
Src swizzled(Src s, std::array<uint32_t, 4> swz, bool neg = false) {
    s.swz = swz;
    s.neg = neg;
    return s;
}

// One instruction, encoded field by field from the microcode layout.
struct Ins {
    uint32_t mac = 0, ilu = 0;
    Src a, b, c;
    uint32_t input = 0, cidx = 0;
    bool final = false, relative = false;
    uint32_t temp_dest = 0, mac_mask = 0, ilu_mask = 0;
    uint32_t out_mask = 0, out_index = 0;
    bool out_reg = false, out_ilu = false;

    std::array<uint32_t, 4> encode() const {
        std::array<uint32_t, 4> w{};
        w[1] = a.swz[3] | a.swz[2] << 2 | a.swz[1] << 4 | a.swz[0] << 6 | uint32_t(a.neg) << 8 | input << 9 |
               cidx << 13 | mac << 21 | ilu << 25;
        w[2] = (c.temp >> 2) | c.swz[3] << 2 | c.swz[2] << 4 | c.swz[1] << 6 | c.swz[0] << 8 | uint32_t(c.neg) << 10 |
               b.source << 11 | b.temp << 13 | b.swz[3] << 17 | b.swz[2] << 19 | b.swz[1] << 21 | b.swz[0] << 23 |
               uint32_t(b.neg) << 25 | a.source << 26 | a.temp << 28;
        w[3] = uint32_t(final) | uint32_t(relative) << 1 | uint32_t(out_ilu) << 2 | out_index << 3 |
               uint32_t(out_reg) << 11 | out_mask << 12 | ilu_mask << 16 | temp_dest << 20 | mac_mask << 24 |
               c.source << 28 | (c.temp & 3) << 30;
        return w;
    }
};

constexpr uint32_t MOV = 1, MUL = 2, ADD = 3, MAD = 4, DP3 = 5, DPH = 6, DP4 = 7, DST = 8, MIN = 9, MAX = 10,
                   SLT = 11, SGE = 12, ARL = 13;
constexpr uint32_t IMOV = 1, RCP = 2, RCC = 3, RSQ = 4, EXP = 5, LOG = 6, LIT = 7;

// MAC op of constants: A = c1, B = c2 (C = c3), result to constant `out`.
Ins mac_to_const(uint32_t op, uint32_t out, Src a = konst(), Src b = konst(), Src c = konst()) {
    Ins i;
    i.mac = op;
    i.a = a;
    i.b = b;
    i.c = c;
    i.out_mask = 0xF;
    i.out_index = out;
    return i;
}

Ins ilu_to_const(uint32_t op, uint32_t out, Src c = konst()) {
    Ins i;
    i.ilu = op;
    i.c = c;
    i.out_ilu = true;
    i.out_mask = 0xF;
    i.out_index = out;
    return i;
}

// A constant bank, its flags and a program store, run like a launch.
struct Launch {
    uint32_t program[vsh::kProgramSlots][4] = {};
    VshRegister constants[vsh::kConstantSlots] = {};
    uint8_t dirty[vsh::kConstantSlots] = {};
    uint32_t input[4] = {};

    void set(uint32_t slot, Vec v) {
        for (int i = 0; i < 4; ++i) constants[slot][i] = bits(v[i]);
    }
    Vec get(uint32_t slot) const {
        return {flt(constants[slot][0]), flt(constants[slot][1]), flt(constants[slot][2]), flt(constants[slot][3])};
    }
    // Places the instructions at `start` (the last one final unless told) and launches.
    int run(std::vector<Ins> ins, uint32_t start = 0, bool mark_final = true) {
        if (mark_final && !ins.empty()) ins.back().final = true;
        for (size_t k = 0; k < ins.size(); ++k) {
            const auto w = ins[k].encode();
            std::memcpy(program[start + k], w.data(), sizeof program[0]);
        }
        return vsh_launch_program(program, start, input, constants, dirty);
    }
};

// Compares bit patterns, except that any NaN matches an expected NaN.
::testing::AssertionResult same(float expected, float actual) {
    if (std::isnan(expected) ? std::isnan(actual) : bits(expected) == bits(actual))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << expected << " (0x" << std::hex << bits(expected)
                                         << ") got " << actual << " (0x" << bits(actual) << ")";
}

constexpr float kInf = INFINITY;
const float kNaN = std::nanf("");
const float kMax = FLT_MAX;

// The same bit pattern in all four components.
Vec rep(uint32_t b) { return {flt(b), flt(b), flt(b), flt(b)}; }

struct OpCase {
    const char* what;
    bool ilu;
    uint32_t op;
    Vec a, b, c;  // c1, c2, c3 (an ILU op reads c3)
    Vec expected;
};

TEST(VshOperations, ConsoleFloatRules) {
    const OpCase cases[] = {
        {"MUL overflow saturates", false, MUL, {3e38f, -3e38f, 2, 1e30f}, {10, 10, 3, 1e30f}, {},
         {kMax, -kMax, 6, kMax}},
        {"MUL infinite factor keeps IEEE", false, MUL, {kInf, kInf, -kInf, 0}, {0, 2, 2, kInf}, {},
         {kNaN, kInf, -kInf, kNaN}},
        {"MAD clamps the product only", false, MAD, {3e38f, 2e38f, 1, 2}, {10, 1, 2, 3}, {-kMax, kMax, 0.5f, -6},
         {0, kInf, 2.5f, 0}},
        {"ADD reads C", false, ADD, {1, 2, kInf, -0.0f}, {99, 99, 99, 99}, {10, 20, 1, 0}, {11, 22, kInf, 0}},
        {"DP3 saturates the sum", false, DP3, {1e38f, 1e38f, 1e38f, 5}, {10, 10, 10, 5}, {}, rep(0x7F7FFFFF)},
        {"DP3 of three", false, DP3, {1, 2, 3, 100}, {4, 5, 6, 100}, {}, {32, 32, 32, 32}},
        {"DPH adds B.w", false, DPH, {1, 2, 3, 99}, {4, 5, 6, 7}, {}, {39, 39, 39, 39}},
        {"DP4", false, DP4, {1, 2, 3, 4}, {5, 6, 7, 8}, {}, {70, 70, 70, 70}},
        {"DP4 negative overflow", false, DP4, {-3e38f, -3e38f, 0, 0}, {1, 1, 0, 0}, {}, rep(0xFF7FFFFF)},
        {"DST", false, DST, {9, 2, 3, 9}, {9, 4, 9, 5}, {}, {1, 8, 3, 5}},
        {"DST product rule", false, DST, {0, 3e38f, 0, 0}, {0, 10, 0, 0}, {}, {1, kMax, 0, 0}},
        {"MIN, NaN takes B", false, MIN, {1, 5, kNaN, 2}, {2, 3, 4, kNaN}, {}, {1, 3, 4, kNaN}},
        {"MAX, NaN takes B", false, MAX, {1, 5, kNaN, 2}, {2, 3, 4, kNaN}, {}, {2, 5, 4, kNaN}},
        {"SLT, -0 below +0", false, SLT, {-0.0f, 0.0f, 1, 2}, {0.0f, -0.0f, 2, 2}, {}, {1, 0, 1, 0}},
        {"SGE, -0 below +0", false, SGE, {-0.0f, 0.0f, 1, 2}, {0.0f, -0.0f, 2, 2}, {}, {0, 1, 0, 1}},
        {"RCP of 1", true, RCP, {}, {}, {1, 0, 0, 0}, {1, 1, 1, 1}},
        {"RCP of -0", true, RCP, {}, {}, {-0.0f, 0, 0, 0}, {-kInf, -kInf, -kInf, -kInf}},
        {"RCP of +0", true, RCP, {}, {}, {0.0f, 9, 9, 9}, {kInf, kInf, kInf, kInf}},
        {"RCP of 4", true, RCP, {}, {}, {4, 0, 0, 0}, {0.25f, 0.25f, 0.25f, 0.25f}},
        {"RCC of infinity", true, RCC, {}, {}, {kInf, 0, 0, 0}, rep(0x9F7FFFFD)},
        {"RCC of 0", true, RCC, {}, {}, {0, 0, 0, 0}, rep(0x5F800000)},
        {"RCC of 1e25", true, RCC, {}, {}, {1e25f, 0, 0, 0}, rep(0x1F7FFFFD)},
        {"RCC of -1e25", true, RCC, {}, {}, {-1e25f, 0, 0, 0}, rep(0x9F7FFFFD)},
        {"RCC of -1e-30", true, RCC, {}, {}, {-1e-30f, 0, 0, 0}, rep(0xDF800000)},
        {"RCC of 2", true, RCC, {}, {}, {2, 0, 0, 0}, {0.5f, 0.5f, 0.5f, 0.5f}},
        {"RCC of NaN", true, RCC, {}, {}, {kNaN, 0, 0, 0}, {kNaN, kNaN, kNaN, kNaN}},
        {"RSQ of -4", true, RSQ, {}, {}, {-4, 0, 0, 0}, {0.5f, 0.5f, 0.5f, 0.5f}},
        {"RSQ of -0", true, RSQ, {}, {}, {-0.0f, 0, 0, 0}, {kInf, kInf, kInf, kInf}},
        {"RSQ of -1", true, RSQ, {}, {}, {-1, 0, 0, 0}, {1, 1, 1, 1}},
        {"EXP of 3", true, EXP, {}, {}, {3, 0, 0, 0}, {8, 0, 8, 1}},
        {"EXP of -1.5", true, EXP, {}, {}, {-1.5f, 0, 0, 0}, {0.25f, 0.5f, float(1 / std::sqrt(8.0)), 1}},
        {"LOG of 0.75", true, LOG, {}, {}, {0.75f, 0, 0, 0}, {-1, 1.5f, float(std::log2(0.75)), 1}},
        {"LOG of -8", true, LOG, {}, {}, {-8, 0, 0, 0}, {3, 1, 3, 1}},
        {"LOG of -0", true, LOG, {}, {}, {-0.0f, 0, 0, 0}, {-kInf, 1, -kInf, 1}},
        {"LOG of -infinity", true, LOG, {}, {}, {-kInf, 0, 0, 0}, {kInf, 1, kInf, 1}},
        {"LOG of a denormal", true, LOG, {}, {}, {flt(0x00400000), 0, 0, 0}, {-127, 1.5f, -127, 1}},
        {"LIT lit", true, LIT, {}, {}, {0.5f, 0, 0, 2}, {1, 0.5f, 0, 1}},
        {"LIT facing away", true, LIT, {}, {}, {-1, 1, 0, 2}, {1, 0, 0, 1}},
        {"LIT power", true, LIT, {}, {}, {1, 4, 0, 0.5f}, {1, 1, 2, 1}},
        {"LIT power clamped", true, LIT, {}, {}, {1, 2, 0, 200},
         {1, 1, float(std::pow(2.0, double(flt(0x42FFFE01)))), 1}},
        {"LIT negative power clamped", true, LIT, {}, {}, {1, 0.5f, 0, -300},
         {1, 1, float(std::pow(2.0, double(flt(0x42FFFE01)))), 1}},
    };
    for (const OpCase& t : cases) {
        SCOPED_TRACE(t.what);
        Launch l;
        l.set(1, t.a);
        l.set(2, t.b);
        l.set(3, t.c);
        // The shared constant index: A reads c1, B c2, C c3 in three instructions
        // would need three indices, so the operands go through temporaries.
        std::vector<Ins> prog;
        for (uint32_t k = 1; k <= 3; ++k) {
            Ins ld = mac_to_const(MOV, 0);
            ld.out_mask = 0;
            ld.cidx = k;
            ld.mac_mask = 0xF;
            ld.temp_dest = k;
            prog.push_back(ld);
        }
        prog.push_back(t.ilu ? ilu_to_const(t.op, 10, temp(3)) : mac_to_const(t.op, 10, temp(1), temp(2), temp(3)));
        ASSERT_EQ(l.run(prog), 0);
        const Vec got = l.get(10);
        for (int i = 0; i < 4; ++i) {
            // Library exponentials and logarithms may differ in the last bits.
            if ((t.ilu && (t.op == EXP || t.op == LOG || t.op == LIT)) && std::isfinite(t.expected[i])) {
                EXPECT_FLOAT_EQ(t.expected[i], got[i]) << "component " << i;
            } else {
                EXPECT_TRUE(same(t.expected[i], got[i])) << "component " << i;
            }
        }
        EXPECT_EQ(l.dirty[10], 1);
    }
}

// ARL floors (x + 0.001) into A0; relative constant operands add trunc(A0.x);
// an index outside 0..191 reads c0.
TEST(VshOperations, AddressLoadAndRelativeReads) {
    struct Case {
        float arl;
        uint32_t index;
        uint32_t slot_read;
    } cases[] = {
        {2.9991f, 10, 13},   // floor(3.0001) = 3
        {-0.5f, 10, 9},      // floor(-0.499) = -1
        {2.0f, 10, 12},
        {-1.0f, 0, 0},       // -1: outside, c0
        {150.0f, 50, 0},     // 200: outside, c0
        {0.0f, 191, 191},
        {1.0f, 191, 0},      // 192: outside
        {1e30f, 5, 0},       // far outside
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << "arl " << t.arl << " index " << t.index);
        Launch l;
        for (uint32_t s = 0; s < vsh::kConstantSlots; ++s) l.set(s, {float(s) + 100, float(s) + 0.5f, 0, 1});
        l.set(1, {t.arl, 0, 0, 0});
        Ins arl;
        arl.mac = ARL;
        arl.a = konst();
        arl.cidx = 1;
        Ins mov = mac_to_const(MOV, 0);
        mov.out_mask = 0;
        mov.mac_mask = 0xF;
        mov.temp_dest = 4;
        mov.cidx = t.index;
        mov.relative = true;
        Ins out = mac_to_const(MOV, 3, temp(4));  // c3 = R4 (c3 is not read)
        ASSERT_EQ(l.run({arl, mov, out}), 0);
        EXPECT_EQ(l.get(3)[0], float(t.slot_read) + 100);
    }
    // NaN in A0 reads c0 too.
    Launch l;
    l.set(0, {7, 7, 7, 7});
    l.set(1, {kNaN, 0, 0, 0});
    Ins arl;
    arl.mac = ARL;
    arl.a = konst();
    arl.cidx = 1;
    Ins mov = mac_to_const(MOV, 4);
    mov.cidx = 20;
    mov.relative = true;
    ASSERT_EQ(l.run({arl, mov}), 0);
    EXPECT_EQ(l.get(4)[0], 7.0f);
}

// Swizzles and negation: each component takes the selected source component
// times -1 when negated; ILU scalar operations use operand C's x selector.
TEST(VshOperations, SwizzleNegateAndScalarSelector) {
    Launch l;
    l.set(1, {1, 2, 4, 8});
    l.set(2, {10, 20, 30, 40});
    Ins mov = mac_to_const(MOV, 5, swizzled(konst(), {3, 2, 1, 0}, true));
    mov.cidx = 1;
    Ins mul = mac_to_const(MUL, 6, swizzled(konst(), {0, 0, 1, 1}), swizzled(konst(), {3, 3, 2, 2}, true));
    mul.cidx = 2;
    Ins rcp = ilu_to_const(RCP, 7, swizzled(konst(), {2, 0, 0, 0}));  // x selector = z: 1/4
    rcp.cidx = 1;
    Ins imov = ilu_to_const(IMOV, 8, swizzled(konst(), {1, 1, 3, 0}, true));
    imov.cidx = 1;
    ASSERT_EQ(l.run({mov, mul, rcp, imov}), 0);
    EXPECT_EQ(l.get(5), (Vec{-8, -4, -2, -1}));
    EXPECT_EQ(l.get(6), (Vec{-400, -400, -600, -600}));
    EXPECT_EQ(l.get(7), (Vec{0.25f, 0.25f, 0.25f, 0.25f}));
    EXPECT_EQ(l.get(8), (Vec{-2, -2, -8, -1}));
}

// Destinations: the temporary of each unit, the ILU's R1 when the MAC field
// is non-zero, the output in the first free destination of its unit, masks,
// and operands fetched before either unit writes.
TEST(VshDecode, DestinationsAndFetchOrder) {
    struct Case {
        const char* what;
        uint32_t mac_field;  // 1 MOV, 14 a do-nothing code
        uint32_t expect_ilu_temp;
    } cases[] = {{"MAC busy: ILU writes R1", MOV, 1}, {"MAC field 14 still sends the ILU to R1", 14, 1},
                 {"MAC field 0: ILU writes the named temporary", 0, 5}};
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        Launch l;
        l.set(1, {1, 2, 3, 4});
        for (int k = 0; k < 4; ++k) l.input[k] = bits(float(5 + k));
        Ins both;
        both.mac = t.mac_field;
        both.a = konst();
        both.cidx = 1;
        both.mac_mask = 0xF;
        both.ilu = IMOV;
        both.c = input();
        both.ilu_mask = 0xF;
        both.temp_dest = 5;
        ASSERT_EQ(l.run({both, mac_to_const(MOV, 20, temp(5)), mac_to_const(MOV, 21, temp(1))}), 0);
        const Vec v0{5, 6, 7, 8}, zero{0, 0, 0, 0};
        if (t.expect_ilu_temp == 1) {
            EXPECT_EQ(l.get(21), v0);
            EXPECT_EQ(l.get(20), t.mac_field == MOV ? (Vec{1, 2, 3, 4}) : zero);
        } else {
            EXPECT_EQ(l.get(20), v0);
            EXPECT_EQ(l.get(21), zero);
        }
    }

    // Output into the second destination when the unit has a temporary;
    // masks write only their components; the ILU reads R0 before the MAC
    // writes it in the same instruction.
    Launch l;
    l.set(1, {1, 2, 3, 4});
    l.set(30, {-1, -1, -1, -1});
    Ins first;
    first.mac = MOV;
    first.a = konst();
    first.cidx = 1;
    first.mac_mask = 0xF;
    first.temp_dest = 0;
    first.out_mask = 0xA;  // x and z
    first.out_index = 30;
    first.ilu = IMOV;
    first.c = temp(0);
    first.ilu_mask = 0xF;  // to R1
    ASSERT_EQ(l.run({first, mac_to_const(MOV, 31, temp(0)), mac_to_const(MOV, 32, temp(1))}), 0);
    EXPECT_EQ(l.get(30), (Vec{1, -1, 3, -1}));
    EXPECT_EQ(l.get(31), (Vec{1, 2, 3, 4}));
    EXPECT_EQ(l.get(32), (Vec{0, 0, 0, 0}));  // the old R0
    EXPECT_EQ(l.dirty[30], 1);
    EXPECT_EQ(l.dirty[1], 0);

    // The ILU owns the output when w3 bit 2 is set; operand C's temporary
    // index is split over two words (R9 = 0b10'01).
    Launch m;
    m.set(1, {2, 0, 0, 0});
    Ins load = mac_to_const(MOV, 0);
    load.out_mask = 0;
    load.cidx = 1;
    load.mac_mask = 0xF;
    load.temp_dest = 9;
    Ins ilu = ilu_to_const(RCP, 0x39, temp(9));
    ilu.mac = MOV;  // the MAC runs too but has no destination
    ilu.a = konst();
    ilu.cidx = 1;
    ASSERT_EQ(m.run({load, ilu}), 0);
    EXPECT_EQ(m.get(0x39), (Vec{0.5f, 0.5f, 0.5f, 0.5f}));
    for (uint32_t s = 0; s < vsh::kConstantSlots; ++s) {
        EXPECT_EQ(m.dirty[s], s == 0x39 ? 1 : 0) << s;
    }
}

// A launch has no output registers and only v0: writes to outputs and to
// temporaries 12..15 are dropped, constant writes past slot 191 are dropped,
// reads of R12 and of other inputs give zeros, reads of R13..R15 give R0.
TEST(VshLaunch, RegistersOutsideTheLaunch) {
    Launch l;
    l.input[0] = bits(9);
    l.input[1] = bits(8);
    l.input[2] = bits(7);
    l.input[3] = bits(6);
    l.set(1, {1, 2, 3, 4});
    Ins r0;  // R0 = c1
    r0.mac = MOV;
    r0.a = konst();
    r0.cidx = 1;
    r0.mac_mask = 0xF;
    std::vector<Ins> prog{r0};
    for (uint32_t t = 12; t < 16; ++t) {  // writes to R12..R15 go nowhere
        Ins w;
        w.mac = MOV;
        w.a = input();
        w.mac_mask = 0xF;
        w.temp_dest = t;
        prog.push_back(w);
    }
    Ins out_reg = mac_to_const(MOV, 0, input());  // to output o0: dropped
    out_reg.out_reg = true;
    prog.push_back(out_reg);
    Ins far = mac_to_const(MOV, 200, input());  // constant 200: dropped
    prog.push_back(far);
    prog.push_back(mac_to_const(MOV, 40, temp(12)));
    prog.push_back(mac_to_const(MOV, 41, temp(13)));
    prog.push_back(mac_to_const(MOV, 42, temp(15)));
    Ins v0 = mac_to_const(MOV, 43, input());
    prog.push_back(v0);
    Ins v3 = mac_to_const(MOV, 44, input());
    v3.input = 3;
    prog.push_back(v3);
    l.set(44, {5, 5, 5, 5});
    ASSERT_EQ(l.run(prog), 0);
    EXPECT_EQ(l.get(40), (Vec{0, 0, 0, 0}));
    EXPECT_EQ(l.get(41), (Vec{1, 2, 3, 4}));
    EXPECT_EQ(l.get(42), (Vec{1, 2, 3, 4}));
    EXPECT_EQ(l.get(43), (Vec{9, 8, 7, 6}));
    EXPECT_EQ(l.get(44), (Vec{0, 0, 0, 0}));
    EXPECT_EQ(l.get(0), (Vec{0, 0, 0, 0}));
    int marked = 0;
    for (uint8_t d : l.dirty) marked += d;
    EXPECT_EQ(marked, 5);  // 40..44, nothing for the dropped writes
}

// The run stops after the final instruction, and without one at the last
// slot of the store; a start of 136 or more and decode errors run nothing.
TEST(VshLaunch, ExtentOfTheRun) {
    {
        Launch l;
        l.set(1, {1, 1, 1, 1});
        Ins a = mac_to_const(MOV, 50);
        a.cidx = 1;
        a.final = true;
        Ins b = mac_to_const(MOV, 51);
        b.cidx = 1;
        ASSERT_EQ(l.run({a, b}, 4, false), 0);
        EXPECT_EQ(l.get(50)[0], 1.0f);
        EXPECT_EQ(l.get(51)[0], 0.0f);
    }
    {
        // No final flag anywhere: slots 130..135 all run, and nothing beyond.
        Launch l;
        l.set(1, {1, 1, 1, 1});
        std::vector<Ins> prog;
        for (uint32_t k = 0; k < 6; ++k) {
            Ins i = mac_to_const(MOV, 60 + k);
            i.cidx = 1;
            prog.push_back(i);
        }
        ASSERT_EQ(l.run(prog, 130, false), 0);
        for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(l.get(60 + k)[0], 1.0f) << k;
    }
    {
        Launch l;
        EXPECT_NE(vsh_launch_program(l.program, 136, l.input, l.constants, l.dirty), 0);
        EXPECT_NE(vsh_launch_program(l.program, 0xFFFFFFFF, l.input, l.constants, l.dirty), 0);
    }
    {
        // An ARL with another destination fails decoding; even though it
        // lies after the final instruction, nothing runs.
        Launch l;
        l.set(1, {1, 1, 1, 1});
        Ins a = mac_to_const(MOV, 70);
        a.cidx = 1;
        a.final = true;
        Ins bad;
        bad.mac = ARL;
        bad.a = konst();
        bad.mac_mask = 0xF;
        EXPECT_EQ(l.run({a, bad}, 0, false), kVshErrorArlDestination);
        EXPECT_EQ(l.get(70)[0], 0.0f);
        EXPECT_EQ(l.dirty[70], 0);
    }
}

// Method 0x1E90 runs the context's program store from the slot it names on
// the launch input and the context's constants.
TEST(VshLaunch, ThroughTheLaunchMethod) {
    auto kelvin = std::make_unique<KelvinContext>();
    const float in[4] = {1, 2, 3, 4};
    std::memcpy(kelvin->launch_input, in, sizeof in);
    for (int k = 0; k < 4; ++k) kelvin->constants[7][k] = bits(10);
    Ins mad = mac_to_const(MAD, 0x39, input(), konst(), konst());
    mad.cidx = 7;
    mad.final = true;
    const auto w = mad.encode();
    std::memcpy(kelvin->program[3], w.data(), sizeof kelvin->program[3]);

    const KelvinMethodEntry& launch = kelvin_method_entry(0x1E90);
    ASSERT_NE(launch.handler, nullptr);
    auto call = [&](uint32_t start) {
        uint64_t consumed = 1;
        launch.handler(nullptr, kelvin.get(), 0, 0x1E90, start, &start, 1, &consumed, true);
        EXPECT_EQ(consumed, 1u);
    };
    call(200);  // past the store: nothing runs
    call(136);
    EXPECT_EQ(kelvin->constants_dirty[0x39], 0);
    call(3);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(flt(kelvin->constants[0x39][k]), in[k] * 10 + 10) << k;
    EXPECT_EQ(kelvin->constants_dirty[0x39], 1);
    int marked = 0;
    for (uint8_t d : kelvin->constants_dirty) marked += d;
    EXPECT_EQ(marked, 1);
}

TEST(VshDecode, ProgramErrors) {
    uint32_t words[2][4] = {};
    VshInstruction* program = reinterpret_cast<VshInstruction*>(&words);  // any non-null value
    EXPECT_EQ(vsh_decode_program(nullptr, words, 1), kVshErrorNoOutput);
    EXPECT_EQ(vsh_decode_program(&program, words, 0), kVshErrorBadCount);
    EXPECT_EQ(program, nullptr);
    EXPECT_EQ(vsh_decode_program(&program, words, 137), kVshErrorBadCount);
    EXPECT_EQ(vsh_decode_program(&program, nullptr, 1), kVshErrorNoWords);

    // ARL alone takes A0 with mask x; with an output it fails, and a failed
    // program frees its array and clears the pointer.
    Ins arl;
    arl.mac = ARL;
    arl.a = konst();
    auto w = arl.encode();
    VshInstruction ins;
    ASSERT_EQ(vsh_decode_instruction(&ins, w.data()), 0);
    EXPECT_EQ(ins.mac.operation, kVshOpArl);
    EXPECT_EQ(ins.mac.dest[0].kind, kVshDestA0);
    EXPECT_EQ(ins.mac.dest[0].mask, vsh::kMaskX);
    arl.out_mask = 1;
    w = arl.encode();
    std::memcpy(words[1], w.data(), sizeof words[1]);
    EXPECT_EQ(vsh_decode_program(&program, words, 2), kVshErrorArlDestination);
    EXPECT_EQ(program, nullptr);
    ASSERT_EQ(vsh_decode_program(&program, words, 1), 0);
    ASSERT_NE(program, nullptr);
    vsh_free_program(&program);
    EXPECT_EQ(program, nullptr);

    // Operation maps: MAC 14 and 15 do nothing; ILU 2..7 follow the MAC ops.
    const struct {
        uint32_t mac, ilu;
        uint8_t mac_op, ilu_op;
    } maps[] = {{14, 0, kVshOpNone, kVshOpNone}, {15, 1, kVshOpNone, kVshOpMov}, {13, 2, kVshOpArl, kVshOpRcp},
                {12, 7, kVshOpSge, kVshOpLit},   {0, 6, kVshOpNone, kVshOpLog}};
    for (const auto& m : maps) {
        Ins i;
        i.mac = m.mac;
        i.ilu = m.ilu;
        w = i.encode();
        ASSERT_EQ(vsh_decode_instruction(&ins, w.data()), 0);
        EXPECT_EQ(ins.mac.operation, m.mac_op) << m.mac;
        EXPECT_EQ(ins.ilu.operation, m.ilu_op) << m.ilu;
    }
}

// Every field has its own bits: setting one field to all ones leaves every
// other field at zero, and the fields cover words 1..3 except w1 bits 28..31.
TEST(VshMicrocode, FieldsAreDisjointAndCoverTheWords) {
    uint32_t covered[4] = {};
    for (uint32_t f = 0; f < vsh::kFieldCount; ++f) {
        uint32_t w[4] = {};
        vsh_set_field(w, vsh::Field(f), 0xFFFFFFFF);
        for (uint32_t g = 0; g < vsh::kFieldCount; ++g) {
            if (g != f) {
                EXPECT_EQ(vsh_get_field(w, vsh::Field(g)), 0u) << f << " leaks into " << g;
            }
        }
        EXPECT_EQ(vsh_get_field(w, vsh::Field(f)), (1u << vsh::kFieldTable[f].width) - 1);
        for (int k = 0; k < 4; ++k) covered[k] |= w[k];
    }
    EXPECT_EQ(covered[0], 0u);
    EXPECT_EQ(covered[1], 0x0FFFFFFFu);
    EXPECT_EQ(covered[2], 0xFFFFFFFFu);
    EXPECT_EQ(covered[3], 0xFFFFFFFFu);
    // Operand C's temporary index joins its two halves.
    Ins i;
    i.c = temp(9);
    const auto w = i.encode();
    EXPECT_EQ(vsh_c_temp(w.data()), 9u);
}

}  // namespace
