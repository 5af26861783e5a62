// The transform-program microcode of the graphics engine's vertex unit: one
// instruction is four little-endian 32-bit words w0..w3 (w0 carries nothing
// the readers use), held one per slot of the 136-slot program store. This
// header is the single description of the word layout; the launch
// interpreter, the shader translator and the software vertex path all read
// instructions through `vsh_get_field` and the constants below.
#pragma once

#include <cstdint>

namespace vsh {

inline constexpr uint32_t kProgramSlots = 136;
inline constexpr uint32_t kConstantSlots = 192;
inline constexpr uint32_t kInputRegisters = 16;    // v0..v15
inline constexpr uint32_t kOutputRegisters = 13;   // o0..o12
inline constexpr uint32_t kTemporaries = 12;       // R0..R11; reading R12 reads o0
inline constexpr uint32_t kPositionAlias = 12;     // the temporary index that names o0

// Microcode fields. Swizzle fields name the destination component they feed.
enum Field : uint32_t {
    kFieldASwzW,      // w1 0-1
    kFieldASwzZ,      // w1 2-3
    kFieldASwzY,      // w1 4-5
    kFieldASwzX,      // w1 6-7
    kFieldANeg,       // w1 8
    kFieldInput,      // w1 9-12: v index shared by every operand reading an input
    kFieldConst,      // w1 13-20: c index shared by every operand reading a constant
    kFieldMac,        // w1 21-24
    kFieldIlu,        // w1 25-27
    kFieldCTempHigh,  // w2 0-1
    kFieldCSwzW,      // w2 2-3
    kFieldCSwzZ,      // w2 4-5
    kFieldCSwzY,      // w2 6-7
    kFieldCSwzX,      // w2 8-9
    kFieldCNeg,       // w2 10
    kFieldBSource,    // w2 11-12
    kFieldBTemp,      // w2 13-16
    kFieldBSwzW,      // w2 17-18
    kFieldBSwzZ,      // w2 19-20
    kFieldBSwzY,      // w2 21-22
    kFieldBSwzX,      // w2 23-24
    kFieldBNeg,       // w2 25
    kFieldASource,    // w2 26-27
    kFieldATemp,      // w2 28-31
    kFieldFinal,      // w3 0: the program ends after this instruction
    kFieldRelative,   // w3 1: constant operands add A0 to their index
    kFieldOutIlu,     // w3 2: the output is written by the ILU (clear: the MAC)
    kFieldOutIndex,   // w3 3-10
    kFieldOutIsReg,   // w3 11: output register (clear: constant)
    kFieldOutMask,    // w3 12-15
    kFieldIluMask,    // w3 16-19: ILU temporary write mask
    kFieldTemp,       // w3 20-23: temporary destination index
    kFieldMacMask,    // w3 24-27: MAC temporary write mask
    kFieldCSource,    // w3 28-29
    kFieldCTempLow,   // w3 30-31
    kFieldCount
};

struct FieldPosition {
    uint8_t word;   // 0..3
    uint8_t shift;  // first bit
    uint8_t width;  // bits
};

inline constexpr FieldPosition kFieldTable[kFieldCount] = {
    {1, 0, 2},  {1, 2, 2},  {1, 4, 2},  {1, 6, 2},  {1, 8, 1},  {1, 9, 4},   {1, 13, 8}, {1, 21, 4},
    {1, 25, 3}, {2, 0, 2},  {2, 2, 2},  {2, 4, 2},  {2, 6, 2},  {2, 8, 2},   {2, 10, 1}, {2, 11, 2},
    {2, 13, 4}, {2, 17, 2}, {2, 19, 2}, {2, 21, 2}, {2, 23, 2}, {2, 25, 1},  {2, 26, 2}, {2, 28, 4},
    {3, 0, 1},  {3, 1, 1},  {3, 2, 1},  {3, 3, 8},  {3, 11, 1}, {3, 12, 4},  {3, 16, 4}, {3, 20, 4},
    {3, 24, 4}, {3, 28, 2}, {3, 30, 2},
};

// MAC opcodes (w1 21-24); 14 and 15 do nothing.
enum MacOp : uint32_t {
    kMacNop = 0, kMacMov, kMacMul, kMacAdd, kMacMad, kMacDp3, kMacDph, kMacDp4,
    kMacDst, kMacMin, kMacMax, kMacSlt, kMacSge, kMacArl,
};
// ILU opcodes (w1 25-27); every ILU operation reads operand C.
enum IluOp : uint32_t { kIluNop = 0, kIluMov, kIluRcp, kIluRcc, kIluRsq, kIluExp, kIluLog, kIluLit };

// Operand sources (A: w2 26-27, B: w2 11-12, C: w3 28-29).
enum Source : uint32_t { kSourceNone = 0, kSourceTemp = 1, kSourceInput = 2, kSourceConst = 3 };

// Swizzle selectors and write-mask bits.
enum Component : uint32_t { kX = 0, kY = 1, kZ = 2, kW = 3 };
inline constexpr uint32_t kMaskX = 8, kMaskY = 4, kMaskZ = 2, kMaskW = 1;

// Output registers by index.
enum Output : uint32_t {
    kOutPos = 0, kOutD0 = 3, kOutD1 = 4, kOutFog = 5, kOutPts = 6, kOutB0 = 7, kOutB1 = 8,
    kOutT0 = 9, kOutT1 = 10, kOutT2 = 11, kOutT3 = 12,
};

// Mnemonics as programs are printed (MAC code 13 is the address load).
inline constexpr const char* kMacNames[16] = {"NOP", "MOV", "MUL", "ADD", "MAD", "DP3", "DPH", "DP4",
                                              "DST", "MIN", "MAX", "SLT", "SGE", "ARL", "NOP", "NOP"};
inline constexpr const char* kIluNames[8] = {"NOP", "MOV", "RCP", "RCC", "RSQ", "EXP", "LOG", "LIT"};

}  // namespace vsh

// One field of an instruction (four words).
constexpr uint32_t vsh_get_field(const uint32_t* words, vsh::Field field) {
    const vsh::FieldPosition p = vsh::kFieldTable[field];
    return (words[p.word] >> p.shift) & ((1u << p.width) - 1);
}

// Operand C's temporary index is split over w2 and w3.
constexpr uint32_t vsh_c_temp(const uint32_t* words) {
    return vsh_get_field(words, vsh::kFieldCTempHigh) * 4 + vsh_get_field(words, vsh::kFieldCTempLow);
}

// Stores one field into an instruction (microcode builders and tests).
constexpr void vsh_set_field(uint32_t* words, vsh::Field field, uint32_t value) {
    const vsh::FieldPosition p = vsh::kFieldTable[field];
    const uint32_t mask = ((1u << p.width) - 1) << p.shift;
    words[p.word] = (words[p.word] & ~mask) | ((value << p.shift) & mask);
}
