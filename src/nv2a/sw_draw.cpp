// Software draws of the headless executor: attribute fetch, the fixed
// (screen-space) and program paths, the transform-program interpreter and its
// dump, draw statistics and traces.
#include "nv2a/sw_draw.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "nv2a/pb_exec.h"
#include "nv2a/sw_dump.h"
#include "nv2a/sw_raster.h"
#include "nv2a/sw_texture.h"
#include "nv2a/vsh_microcode.h"
#include "platform/env.h"

namespace {

inline float bits_float(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
inline uint32_t float_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Switches, read at their first use (swdraw_Reset reads them again).
struct DrawSwitches {
    bool read = false;
    bool no_vsh = false;       // RECOMP_NO_VSH
    bool vsh_dump = false;     // RECOMP_VSH_DUMP
    int64_t vsh_trace = 0;     // RECOMP_VSH_TRACE (counts down)
};
DrawSwitches g_switches;

const DrawSwitches& switches() {
    if (!g_switches.read) {
        g_switches.read = true;
        g_switches.no_vsh = platform::env_exists("RECOMP_NO_VSH");
        g_switches.vsh_dump = platform::env_exists("RECOMP_VSH_DUMP");
        g_switches.vsh_trace = platform::env_number("RECOMP_VSH_TRACE", 0, 0, INT32_MAX);
    }
    return g_switches;
}

// Programs already printed by RECOMP_VSH_DUMP.
uint32_t g_dumped_hashes[16];
uint32_t g_dumped_count = 0;

// Framebuffer dumps made after draws that rasterised (at most 8).
uint32_t g_draw_dumps = 0;

// The records of the program path, one per index position.
TransformedVertex g_records[kPbMaxIndices];

// ---------------------------------------------------------------------------
// Attribute fetch

// Bytes one record of an array reads, by type and component count.
uint32_t attribute_bytes(uint32_t type, uint32_t n) {
    switch (type) {
        case 0: return 4;
        case 1: return 2 * n;
        case 2: return 4 * n;
        case 4: return n;
        case 5: return 2 * n;
        case 6: return 4;
        default: return 0;
    }
}

inline int16_t load_s16(const uint8_t* p) {
    int16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline uint32_t load_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Sign-extends the low `bits` bits of v.
inline int32_t sign_extend(uint32_t v, int bits) {
    const uint32_t m = 1u << (bits - 1);
    v &= (1u << bits) - 1;
    return static_cast<int32_t>(v ^ m) - static_cast<int32_t>(m);
}

void convert_attribute(uint32_t type, uint32_t n, const uint8_t* p, float out[4]) {
    switch (type) {
        case 0:  // B, G, R, A in memory order
            out[0] = p[2] / 255.0f;
            out[1] = p[1] / 255.0f;
            out[2] = p[0] / 255.0f;
            out[3] = p[3] / 255.0f;
            break;
        case 1:
            for (uint32_t k = 0; k < n; ++k) out[k] = load_s16(p + 2 * k) / 32767.0f;
            break;
        case 2:
            for (uint32_t k = 0; k < n; ++k) out[k] = bits_float(load_u32(p + 4 * k));
            break;
        case 4:
            for (uint32_t k = 0; k < n; ++k) out[k] = p[k] / 255.0f;
            break;
        case 5:
            for (uint32_t k = 0; k < n; ++k) out[k] = static_cast<float>(load_s16(p + 2 * k));
            break;
        case 6: {
            const uint32_t w = load_u32(p);
            out[0] = sign_extend(w, 11) / 1023.0f;
            out[1] = sign_extend(w >> 11, 11) / 1023.0f;
            out[2] = sign_extend(w >> 22, 10) / 511.0f;
            break;
        }
        default: break;
    }
}

// The host bytes of one attribute record, or null when they cannot be read.
const uint8_t* attribute_source(const PbExecState& st, const PbVertexArray& a, uint32_t index, uint32_t bytes) {
    const uint64_t rel = static_cast<uint64_t>(index) * a.stride;
    if (st.prim.inline_offsets) {
        const uint64_t at = rel + a.offset;
        // The words the inline draw holds must reach the record's first word;
        // the whole record must lie inside the buffer.
        if (static_cast<uint64_t>(st.prim.inline_count) * 4 < at + 4) return nullptr;
        if (at + bytes > static_cast<uint64_t>(kPbInlineWords) * 4) return nullptr;
        return reinterpret_cast<const uint8_t*>(st.prim.inline_words) + at;
    }
    if (a.offset == 0) return nullptr;
    const uint64_t at = rel + a.offset;
    if (at > 0xFFFFFFFFull) return nullptr;
    return pbexec_HostRange(static_cast<uint32_t>(at), bytes);
}

bool has_offset_stride(const PbVertexArray& a) { return a.offset != 0 && a.stride != 0; }

// The attribute texture coordinates come from: 9, else the first float2.
const PbVertexArray* texcoord_array(const PbExecState& st) {
    if (has_offset_stride(st.arrays[9])) return &st.arrays[9];
    for (const PbVertexArray& a : st.arrays)
        if (a.type == 2 && a.size == 2 && has_offset_stride(a)) return &a;
    return nullptr;
}

bool position_of(uint32_t index, float out[4]) {
    out[0] = out[1] = out[2] = 0.0f;
    out[3] = 1.0f;
    return pbexec_FetchAttribute(pbexec_State().arrays[0], index, out);
}

// ---------------------------------------------------------------------------
// Interpreter

struct Vec4 {
    float v[4];
};

inline Vec4 splat(float f) { return {{f, f, f, f}}; }

constexpr float kRccMin = 5.421010e-20f;  // float bits 0x1F7FFFFD
constexpr float kRccMax = 1.884467e19f;   // float bits 0x5F82C2DC
constexpr float kLitPowerLimit = 127.9961f;  // float bits 0x42FFFE01

// Rounds towards minus infinity into the address register; values outside
// the int range (and NaN) saturate, so the constant index they form lies
// outside the bank and reads c0.
inline int32_t address_of(float f) {
    const float d = std::floor(f + 0.001f);
    if (!(d >= -2147483648.0f)) return INT32_MIN;  // also NaN
    if (d >= 2147483648.0f) return INT32_MAX;
    return static_cast<int32_t>(d);
}

// One instruction decoded once: operands, destinations and flags as small
// numbers, so that running a program per vertex reads no bit fields.
struct DecodedOperand {
    uint8_t kind;    // vsh::Source: input, temporary, or constant (0 and 3)
    uint8_t index;   // input v0..v15; register file slot of a temporary; constant index
    uint8_t swz[4];  // source component of x, y, z, w
    bool negate;
    bool identity;   // swizzle xyzw, no negation
};

// The register file of one run: R0..R11 at 0..11, outputs o0..o12 at
// 12..24 (so temporary 12, the output position, is o0).
constexpr uint32_t kOutputBase = 12;
constexpr uint32_t kRegisterFile = kOutputBase + vsh::kOutputRegisters;
constexpr uint8_t kNoRegister = 0xFF;

struct DecodedInstruction {
    uint8_t mac, ilu;
    DecodedOperand a, b, c;
    bool relative;
    uint8_t temp;  // register file slot of the temporary destination, or kNoRegister
    uint8_t mac_mask, ilu_mask, out_mask;
    bool out_ilu, out_reg;
    uint8_t out_address;
    bool final;
    // Operands the operations read (reads have no effect, so the others are
    // skipped).
    bool uses_a, uses_b, uses_c;
};

DecodedOperand decode_operand(const uint32_t* w, uint32_t source, uint32_t temp, vsh::Field swz_x, vsh::Field swz_y,
                              vsh::Field swz_z, vsh::Field swz_w, vsh::Field neg) {
    DecodedOperand o{};
    o.kind = static_cast<uint8_t>(source == vsh::kSourceInput ? vsh::kSourceInput
                                  : source == vsh::kSourceTemp ? vsh::kSourceTemp
                                                               : vsh::kSourceConst);
    if (o.kind == vsh::kSourceInput) o.index = static_cast<uint8_t>(vsh_get_field(w, vsh::kFieldInput));
    else if (o.kind == vsh::kSourceTemp)
        o.index = static_cast<uint8_t>(temp <= vsh::kPositionAlias ? temp : 0);  // 13..15 read R0
    else o.index = static_cast<uint8_t>(vsh_get_field(w, vsh::kFieldConst));
    o.swz[0] = static_cast<uint8_t>(vsh_get_field(w, swz_x));
    o.swz[1] = static_cast<uint8_t>(vsh_get_field(w, swz_y));
    o.swz[2] = static_cast<uint8_t>(vsh_get_field(w, swz_z));
    o.swz[3] = static_cast<uint8_t>(vsh_get_field(w, swz_w));
    o.negate = vsh_get_field(w, neg) != 0;
    o.identity = !o.negate && o.swz[0] == 0 && o.swz[1] == 1 && o.swz[2] == 2 && o.swz[3] == 3;
    return o;
}

DecodedInstruction decode_instruction(const uint32_t* w) {
    DecodedInstruction d{};
    d.mac = static_cast<uint8_t>(vsh_get_field(w, vsh::kFieldMac));
    d.ilu = static_cast<uint8_t>(vsh_get_field(w, vsh::kFieldIlu));
    d.a = decode_operand(w, vsh_get_field(w, vsh::kFieldASource), vsh_get_field(w, vsh::kFieldATemp), vsh::kFieldASwzX,
                         vsh::kFieldASwzY, vsh::kFieldASwzZ, vsh::kFieldASwzW, vsh::kFieldANeg);
    d.b = decode_operand(w, vsh_get_field(w, vsh::kFieldBSource), vsh_get_field(w, vsh::kFieldBTemp), vsh::kFieldBSwzX,
                         vsh::kFieldBSwzY, vsh::kFieldBSwzZ, vsh::kFieldBSwzW, vsh::kFieldBNeg);
    d.c = decode_operand(w, vsh_get_field(w, vsh::kFieldCSource), vsh_c_temp(w), vsh::kFieldCSwzX, vsh::kFieldCSwzY,
                         vsh::kFieldCSwzZ, vsh::kFieldCSwzW, vsh::kFieldCNeg);
    d.relative = vsh_get_field(w, vsh::kFieldRelative) != 0;
    const uint32_t temp = vsh_get_field(w, vsh::kFieldTemp);
    d.temp = temp <= vsh::kPositionAlias ? static_cast<uint8_t>(temp) : kNoRegister;  // 13..15 write nothing
    d.mac_mask = static_cast<uint8_t>(vsh_get_field(w, vsh::kFieldMacMask));
    d.ilu_mask = static_cast<uint8_t>(vsh_get_field(w, vsh::kFieldIluMask));
    d.out_mask = static_cast<uint8_t>(vsh_get_field(w, vsh::kFieldOutMask));
    d.out_ilu = vsh_get_field(w, vsh::kFieldOutIlu) != 0;
    d.out_reg = vsh_get_field(w, vsh::kFieldOutIsReg) != 0;
    d.out_address = static_cast<uint8_t>(vsh_get_field(w, vsh::kFieldOutIndex));
    d.final = vsh_get_field(w, vsh::kFieldFinal) != 0;
    d.uses_a = d.mac != vsh::kMacNop;
    d.uses_b = d.mac == vsh::kMacMul || d.mac == vsh::kMacMad || (d.mac >= vsh::kMacDp3 && d.mac <= vsh::kMacSge);
    d.uses_c = d.ilu != vsh::kIluNop || d.mac == vsh::kMacAdd || d.mac == vsh::kMacMad;
    return d;
}

// The last program decoded on this thread: its words (to notice any change)
// and its instructions.
struct DecodeCache {
    bool valid = false;
    uint32_t start = 0, count = 0;
    bool has_final = false;
    uint32_t words[vsh::kProgramSlots][4];
    DecodedInstruction ins[vsh::kProgramSlots];
};
thread_local DecodeCache t_decoded;

const DecodeCache& decoded_program(const uint32_t (*program)[4], uint32_t start) {
    DecodeCache& d = t_decoded;
    // The same words from the same start slot hold their final flag in the
    // same place: the cached decode stands without scanning the store.
    if (d.valid && d.start == start && std::memcmp(d.words, program + start, d.count * 16) == 0) return d;
    uint32_t count = 0;
    bool has_final = false;
    while (start + count < vsh::kProgramSlots) {
        const bool fin = vsh_get_field(program[start + count], vsh::kFieldFinal) != 0;
        ++count;
        if (fin) {
            has_final = true;
            break;
        }
    }
    if (d.valid && d.start == start && d.count == count && std::memcmp(d.words, program + start, count * 16) == 0)
        return d;
    d.valid = true;
    d.start = start;
    d.count = count;
    d.has_final = has_final;
    std::memcpy(d.words, program + start, count * 16);
    for (uint32_t i = 0; i < count; ++i) d.ins[i] = decode_instruction(program[start + i]);
    return d;
}

struct VshMachine {
    float reg[kRegisterFile][4];  // R0..R11, o0..o12
    int32_t a0;
    const float (*v)[4];
    uint32_t (*c)[4];
};

inline void load_constant(const uint32_t* slot, float out[4]) {
    std::memcpy(out, slot, 16);
}

// Reads one operand with its swizzle and negation.
inline Vec4 read_operand(const VshMachine& m, const DecodedOperand& o, bool relative) {
    const float* src;
    float constant[4];
    if (o.kind == vsh::kSourceInput) {
        src = m.v[o.index];
    } else if (o.kind == vsh::kSourceTemp) {
        src = m.reg[o.index];
    } else {
        int64_t index = o.index;
        if (relative) index += m.a0;
        // Outside the bank (192 or more, or below 0 through a negative a0)
        // reads c0.
        if (index < 0 || index >= static_cast<int64_t>(vsh::kConstantSlots)) index = 0;
        load_constant(m.c[index], constant);
        src = constant;
    }
    Vec4 out;
    if (o.identity) {
        std::memcpy(out.v, src, 16);
        return out;
    }
    out = Vec4{{src[o.swz[0]], src[o.swz[1]], src[o.swz[2]], src[o.swz[3]]}};
    if (o.negate)
        for (float& f : out.v) f = -f;
    return out;
}

inline float dp3(const Vec4& a, const Vec4& b) { return a.v[0] * b.v[0] + a.v[1] * b.v[1] + a.v[2] * b.v[2]; }

Vec4 run_mac(uint32_t op, const Vec4& a, const Vec4& b, const Vec4& cc, int32_t* a0) {
    Vec4 r{};
    switch (op) {
        case vsh::kMacMov:
        case 14:
        case 15:
            return a;
        case vsh::kMacMul:
            for (int k = 0; k < 4; ++k) r.v[k] = a.v[k] * b.v[k];
            return r;
        case vsh::kMacAdd:
            for (int k = 0; k < 4; ++k) r.v[k] = a.v[k] + cc.v[k];
            return r;
        case vsh::kMacMad:
            for (int k = 0; k < 4; ++k) r.v[k] = a.v[k] * b.v[k] + cc.v[k];
            return r;
        case vsh::kMacDp3:
            return splat(dp3(a, b));
        case vsh::kMacDph:
            return splat(dp3(a, b) + b.v[3]);
        case vsh::kMacDp4:
            return splat(dp3(a, b) + a.v[3] * b.v[3]);
        case vsh::kMacDst:
            return {{1.0f, a.v[1] * b.v[1], a.v[2], b.v[3]}};
        case vsh::kMacMin:
            // An unordered comparison takes B.
            for (int k = 0; k < 4; ++k) r.v[k] = a.v[k] < b.v[k] ? a.v[k] : b.v[k];
            return r;
        case vsh::kMacMax:
            for (int k = 0; k < 4; ++k) r.v[k] = a.v[k] > b.v[k] ? a.v[k] : b.v[k];
            return r;
        case vsh::kMacSlt:
            for (int k = 0; k < 4; ++k) r.v[k] = a.v[k] < b.v[k] ? 1.0f : 0.0f;
            return r;
        case vsh::kMacSge:
            for (int k = 0; k < 4; ++k) r.v[k] = a.v[k] >= b.v[k] ? 1.0f : 0.0f;
            return r;
        case vsh::kMacArl:
            *a0 = address_of(a.v[0]);
            return r;
        default:  // none
            return r;
    }
}

inline float reciprocal(float x) { return x == 0.0f ? std::numeric_limits<float>::infinity() : 1.0f / x; }

Vec4 run_ilu(uint32_t op, const Vec4& c) {
    const float x = c.v[0];
    switch (op) {
        case vsh::kIluMov:
            return c;
        case vsh::kIluRcp:
            return splat(reciprocal(x));
        case vsh::kIluRcc: {
            float r = reciprocal(x);
            const float mag = std::fabs(r);
            if (mag < kRccMin) r = std::copysign(kRccMin, r);
            else if (mag > kRccMax) r = std::copysign(kRccMax, r);
            return splat(r);
        }
        case vsh::kIluRsq:
            return splat(reciprocal(std::sqrt(std::fabs(x))));
        case vsh::kIluExp: {
            const float fl = std::floor(x);
            return {{std::exp2(fl), x - fl, std::exp2(x), 1.0f}};
        }
        case vsh::kIluLog: {
            const float ax = std::fabs(x);
            if (ax == 0.0f) {
                const float ninf = -std::numeric_limits<float>::infinity();
                return {{ninf, 1.0f, ninf, 1.0f}};
            }
            const float l = std::log2(ax);
            const float e = std::floor(l);
            return {{e, ax / std::exp2(e), l, 1.0f}};
        }
        case vsh::kIluLit: {
            const float pw = std::clamp(c.v[3], -kLitPowerLimit, kLitPowerLimit);
            const float specular = x > 0.0f ? std::pow(std::max(c.v[1], 0.0f), pw) : 0.0f;
            return {{1.0f, std::max(x, 0.0f), specular, 1.0f}};
        }
        default:  // none
            return Vec4{};
    }
}

// Writes the components of value that mask selects (bit 3 x .. bit 0 w).
inline void write_masked(float* dest, const Vec4& value, uint32_t mask) {
    if (mask == 0xF) {
        std::memcpy(dest, value.v, 16);
        return;
    }
    if (mask & vsh::kMaskX) dest[0] = value.v[0];
    if (mask & vsh::kMaskY) dest[1] = value.v[1];
    if (mask & vsh::kMaskZ) dest[2] = value.v[2];
    if (mask & vsh::kMaskW) dest[3] = value.v[3];
}

void copy_out(const float* src, SwFloat4* dst) { std::memcpy(dst, src, 16); }

// ---------------------------------------------------------------------------
// Program dump

const char* const kMacDumpNames[16] = {"nop", "mov", "mul", "add", "mad", "dp3", "dph", "dp4",
                                       "dst", "min", "max", "slt", "sge", "arl", "mac14", "mac15"};
const char* const kIluDumpNames[8] = {"nop", "mov", "rcp", "rcc", "rsq", "exp", "log", "lit"};

// One operand as text, at most 39 characters (the swizzle goes first when it
// would not fit).
void operand_text(const uint32_t* w, uint32_t source, uint32_t temp, vsh::Field swz_x, vsh::Field swz_y,
                  vsh::Field swz_z, vsh::Field swz_w, vsh::Field neg, char out[40]) {
    char base[64];
    const char* sign = vsh_get_field(w, neg) ? "-" : "";
    if (source == vsh::kSourceInput)
        std::snprintf(base, sizeof base, "%sv%u", sign, vsh_get_field(w, vsh::kFieldInput));
    else if (source == vsh::kSourceTemp)
        std::snprintf(base, sizeof base, "%sR%u", sign, temp);
    else
        std::snprintf(base, sizeof base, "%sc[%s%u]", sign, vsh_get_field(w, vsh::kFieldRelative) ? "a0.x+" : "",
                      vsh_get_field(w, vsh::kFieldConst));
    static const char kXyzw[] = "xyzw";
    const char swz[5] = {'.', kXyzw[vsh_get_field(w, swz_x)], kXyzw[vsh_get_field(w, swz_y)],
                         kXyzw[vsh_get_field(w, swz_z)], kXyzw[vsh_get_field(w, swz_w)]};
    size_t n = std::min<size_t>(std::strlen(base), 39);
    std::memcpy(out, base, n);
    if (n + sizeof swz <= 39) {
        std::memcpy(out + n, swz, sizeof swz);
        n += sizeof swz;
    }
    out[n] = '\0';
}

// The slot after which the program ends (its final instruction, else 135).
uint32_t program_end(const uint32_t (*program)[4], uint32_t start) {
    for (uint32_t s = start; s < vsh::kProgramSlots; ++s)
        if (vsh_get_field(program[s], vsh::kFieldFinal)) return s;
    return vsh::kProgramSlots - 1;
}

void dump_program(const uint32_t (*program)[4], uint32_t start) {
    std::fprintf(stderr, "  [VSH] program at slot %u:\n", start);
    const uint32_t end = program_end(program, start);
    for (uint32_t s = start; s <= end; ++s) {
        const uint32_t* w = program[s];
        char a[40], b[40], c[40];
        operand_text(w, vsh_get_field(w, vsh::kFieldASource), vsh_get_field(w, vsh::kFieldATemp), vsh::kFieldASwzX,
                     vsh::kFieldASwzY, vsh::kFieldASwzZ, vsh::kFieldASwzW, vsh::kFieldANeg, a);
        operand_text(w, vsh_get_field(w, vsh::kFieldBSource), vsh_get_field(w, vsh::kFieldBTemp), vsh::kFieldBSwzX,
                     vsh::kFieldBSwzY, vsh::kFieldBSwzZ, vsh::kFieldBSwzW, vsh::kFieldBNeg, b);
        operand_text(w, vsh_get_field(w, vsh::kFieldCSource), vsh_c_temp(w), vsh::kFieldCSwzX, vsh::kFieldCSwzY,
                     vsh::kFieldCSwzZ, vsh::kFieldCSwzW, vsh::kFieldCNeg, c);
        std::fprintf(stderr, "  [VSH] %3u %-4s %-4s A=%s B=%s C=%s  R%u mac%X ilu%X out%s%u m%X%s%s\n", s,
                     kMacDumpNames[vsh_get_field(w, vsh::kFieldMac)], kIluDumpNames[vsh_get_field(w, vsh::kFieldIlu)],
                     a, b, c, vsh_get_field(w, vsh::kFieldTemp), vsh_get_field(w, vsh::kFieldMacMask),
                     vsh_get_field(w, vsh::kFieldIluMask), vsh_get_field(w, vsh::kFieldOutIsReg) ? "o" : "c",
                     vsh_get_field(w, vsh::kFieldOutIndex), vsh_get_field(w, vsh::kFieldOutMask),
                     vsh_get_field(w, vsh::kFieldOutIlu) ? " ilu" : " mac",
                     vsh_get_field(w, vsh::kFieldFinal) ? " FINAL" : "");
    }
    std::fflush(stderr);
}

// RECOMP_VSH_DUMP: prints each distinct program once (at most 16).
void maybe_dump_program(const PbExecState& st) {
    if (!switches().vsh_dump || g_dumped_count >= 16) return;
    const uint32_t start = st.transform.program_start;
    if (start >= vsh::kProgramSlots) return;
    const uint32_t hash = swvsh_ProgramHash(st.transform.program, start);
    for (uint32_t i = 0; i < g_dumped_count; ++i)
        if (g_dumped_hashes[i] == hash) return;
    g_dumped_hashes[g_dumped_count++] = hash;
    dump_program(st.transform.program, start);
}

// ---------------------------------------------------------------------------
// Draw helpers

void record_distinct(uint32_t* list, uint32_t* count, uint32_t value) {
    for (uint32_t i = 0; i < *count; ++i)
        if (list[i] == value) return;
    if (*count < 16) list[(*count)++] = value;
}

// Non-zero bytes among the n bytes at an attribute offset (verbose lines).
uint32_t bytes_set(const PbExecState& st, uint32_t offset, uint32_t n) {
    const uint8_t* p = nullptr;
    if (st.prim.inline_offsets) {
        if (static_cast<uint64_t>(offset) + n <= static_cast<uint64_t>(kPbInlineWords) * 4)
            p = reinterpret_cast<const uint8_t*>(st.prim.inline_words) + offset;
    } else {
        p = pbexec_HostRange(offset, n);
    }
    if (!p) return 0;
    uint32_t set = 0;
    for (uint32_t i = 0; i < n; ++i) set += p[i] != 0;
    return set;
}

void verbose_draw(const PbExecState& st) {
    const PbVertexArray& pos = st.arrays[0];
    const PbTextureStage& t0 = st.stages[0];
    std::fprintf(stderr, "  [GPU] prim %u, %u indices, pos attr: off 0x%08X type %u size %u stride %u\n",
                 st.prim.primitive, st.prim.index_count, pos.offset, pos.type, pos.size, pos.stride);
    std::fprintf(stderr, "  [GPU]   tex: off 0x%08X %ux%u pitch %u colour 0x%02X swizzled %d valid %d\n", t0.address,
                 t0.width, t0.height, t0.pitch, t0.format, swr_IsSwizzledFormat(t0.format) ? 1 : 0, t0.valid ? 1 : 0);
    uint32_t shown = 0;
    for (uint32_t i = 0; i < st.prim.index_count && shown < 3; ++i) {
        float u, v;
        if (!pbexec_FetchTexcoord(st.prim.indices[i], &u, &v)) continue;
        std::fprintf(stderr, "  [GPU]   uv[%u] = %.3f %.3f\n", st.prim.indices[i], u, v);
        ++shown;
    }
    if (st.prim.inline_offsets) {
        std::fprintf(stderr, "  [GPU]   inline %u dwords:", st.prim.inline_count);
        for (uint32_t i = 0; i < st.prim.inline_count && i < 16; ++i)
            std::fprintf(stderr, " %08X", st.prim.inline_words[i]);
        std::fputc('\n', stderr);
        for (uint32_t i = 0; i < st.prim.index_count && i < 4; ++i) {
            float u, v;
            if (pbexec_FetchTexcoord(st.prim.indices[i], &u, &v))
                std::fprintf(stderr, "  [GPU]   uv[%u] = %.3f %.3f\n", st.prim.indices[i], u, v);
        }
        std::fprintf(stderr, "  [GPU]   tex: off 0x%08X %ux%u pitch %u colour 0x%02X valid %d\n", t0.address, t0.width,
                     t0.height, t0.pitch, t0.format, t0.valid ? 1 : 0);
    }
    for (uint32_t a = 0; a < 16; ++a) {
        const PbVertexArray& r = st.arrays[a];
        if (r.offset == 0 || r.size == 0) continue;
        std::fprintf(stderr, "  [GPU]   attr%-2u off 0x%08X type %u size %u stride %-3u  %u/64 bytes set\n", a,
                     r.offset, r.type, r.size, r.stride, bytes_set(st, r.offset, 64));
    }
    std::fprintf(stderr, "  [GPU]   bytes @0x%08X:", pos.offset);
    const uint8_t* p = nullptr;
    if (st.prim.inline_offsets) {
        if (static_cast<uint64_t>(pos.offset) + 32 <= static_cast<uint64_t>(kPbInlineWords) * 4)
            p = reinterpret_cast<const uint8_t*>(st.prim.inline_words) + pos.offset;
    } else {
        p = pbexec_HostRange(pos.offset, 32);
    }
    if (p)
        for (int i = 0; i < 32; ++i) std::fprintf(stderr, " %02X", p[i]);
    std::fputc('\n', stderr);
    std::fprintf(stderr, "  [GPU]   indices:");
    for (uint32_t i = 0; i < st.prim.index_count && i < 8; ++i) std::fprintf(stderr, " %u", st.prim.indices[i]);
    std::fputc('\n', stderr);
    for (uint32_t i = 0; i < st.prim.index_count && i < 3; ++i) {
        float p4[4];
        position_of(st.prim.indices[i], p4);
        std::fprintf(stderr, "  [GPU]   v[%u] = %.3f %.3f %.3f %.3f\n", st.prim.indices[i], p4[0], p4[1], p4[2], p4[3]);
    }
}

void vertex_trace(const PbExecState& st, uint32_t n) {
    const PbPrimitive& pr = st.prim;
    std::fprintf(stderr, "[VTRACE] prim %u n %u idx %u %u %u\n", pr.primitive, pr.index_count, pr.indices[0],
                 pr.index_count > 1 ? pr.indices[1] : 0, pr.index_count > 2 ? pr.indices[2] : 0);
    for (uint32_t a = 0; a < 16; ++a) {
        const PbVertexArray& r = st.arrays[a];
        if (r.size == 0) continue;
        float v[4] = {0, 0, 0, 1};
        pbexec_FetchAttribute(r, pr.indices[0], v);
        std::fprintf(stderr, "[VTRACE]   v%u off %08X type %u size %u stride %u = %g %g %g %g\n", a, r.offset, r.type,
                     r.size, r.stride, v[0], v[1], v[2], v[3]);
    }
    static const uint32_t kTraced[] = {58, 59, 96, 97, 112, 113, 114, 115};
    for (uint32_t c : kTraced) {
        const uint32_t* k = st.transform.constants[c];
        std::fprintf(stderr, "[VTRACE]   c[%u] %g %g %g %g%c", c, bits_float(k[0]), bits_float(k[1]),
                     bits_float(k[2]), bits_float(k[3]), '\n');
    }
    for (uint32_t i = 0; i < 3 && i < n; ++i) {
        const SwFloat4& p = g_records[i].position;
        std::fprintf(stderr, "[VTRACE]   out%u pos %g %g %g %g\n", i, p.x, p.y, p.z, p.w);
    }
}

void frame_trace(const PbExecState& st, bool program_mode, uint32_t triangles, uint64_t pixels, uint32_t records) {
    const PbSurface& s = st.surface;
    const PbTextureStage& t0 = st.stages[0];
    const PbRasterState& r = st.raster;
    std::fprintf(stderr,
                 "[FTRACE] %s prim %u n %u surf %08X %ux%u+%u+%u pitch %u | tex %s %08X %ux%u fmt %02X | blend %u "
                 "%X/%X eq %X | z test %u func %X mask %u | tris %u px %" PRIu64 "\n",
                 program_mode ? "PRG" : "FIX", st.prim.primitive, st.prim.index_count, s.colour_offset, s.clip_width,
                 s.clip_height, s.clip_x, s.clip_y, s.pitch, t0.valid ? "on" : "off", t0.address, t0.width, t0.height,
                 t0.format, r.blend_enable, r.blend_src, r.blend_dst, r.blend_equation, r.depth_test, r.depth_func,
                 r.depth_write, triangles, pixels);
    if (program_mode) {
        // Records that this draw did not fill read as zero.
        const TransformedVertex zero{};
        const TransformedVertex& v0 = records > 0 ? g_records[0] : zero;
        const TransformedVertex& v1 = records > 1 ? g_records[1] : zero;
        const TransformedVertex& v2 = records > 2 ? g_records[2] : zero;
        std::fprintf(stderr, "[FTRACE]     v0 %g %g %g %g  v1 %g %g  v2 %g %g%c", v0.position.x, v0.position.y,
                     v0.position.z, v0.position.w, v1.position.x, v1.position.y, v2.position.x, v2.position.y, '\n');
    }
    const uint32_t* cw = st.combiner.w;
    if (cw[PbCombinerState::kControlWritten]) {
        const uint32_t control = cw[PbCombinerState::kControl];
        const uint32_t program = cw[PbCombinerState::kShaderProgram];
        std::fprintf(stderr, "[FTRACE]     rc stages %u ctl %08X prog %05X fin %08X %08X", control & 0xFF, control,
                     program, cw[PbCombinerState::kFinal0], cw[PbCombinerState::kFinal0 + 1]);
        for (int s2 = 0; s2 < 4; ++s2) {
            if (((program >> (5 * s2)) & 0x1F) == 0) continue;
            const PbTextureStage& ts = st.stages[s2];
            std::fprintf(stderr, " | t%d %08X %ux%u fmt %02X%s", s2, ts.address, ts.width, ts.height, ts.format,
                         ts.valid ? "" : " (invalid)");
        }
        std::fputc('\n', stderr);
        const uint32_t stages = std::min<uint32_t>(control & 0xFF, 8);
        for (uint32_t i = 0; i < stages; ++i)
            std::fprintf(stderr, "[FTRACE]       s%d icw %08X %08X ocw %08X %08X c %08X %08X%c", static_cast<int>(i),
                         cw[PbCombinerState::kColourIn + i], cw[PbCombinerState::kAlphaIn + i],
                         cw[PbCombinerState::kColourOut + i], cw[PbCombinerState::kAlphaOut + i],
                         cw[PbCombinerState::kConstant0 + i], cw[PbCombinerState::kConstant1 + i], '\n');
    }
    if (program_mode) {
        for (uint32_t c = 112; c <= 115; ++c) {
            const uint32_t* k = st.transform.constants[c];
            std::fprintf(stderr, "[FTRACE]     c[%u] %g %g %g %g%c", c, bits_float(k[0]), bits_float(k[1]),
                         bits_float(k[2]), bits_float(k[3]), '\n');
        }
    }
}

// Texture statistics of a fixed-path batch.
void count_texture_batch(PbExecState& st) {
    if (texcoord_array(st)) {
        if (st.stages[0].valid) {
            ++st.stats.batches_textured;
            pbexec_NoteTextureUse();
        } else {
            ++st.stats.batches_texcoords_no_stage;
        }
    } else {
        ++st.stats.batches_no_texcoords;
    }
}

constexpr uint32_t kMaxTriangles = 2 * kPbMaxIndices;
uint32_t g_triangles[kMaxTriangles][3];

// Fixed path: positions are screen-space pixels. Returns the triangles it
// rasterised.
void draw_fixed(PbExecState& st) {
    const PbSurface& s = st.surface;
    const PbPrimitive& pr = st.prim;
    const uint32_t n = pr.index_count;
    bool skip = s.clip_width == 0 || s.clip_height == 0;
    float min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    for (uint32_t i = 0; i < n && !skip; ++i) {
        float p[4];
        if (!position_of(pr.indices[i], p)) {
            skip = true;
            break;
        }
        if (i == 0) {
            min_x = max_x = p[0];
            min_y = max_y = p[1];
        } else {
            min_x = std::min(min_x, p[0]);
            max_x = std::max(max_x, p[0]);
            min_y = std::min(min_y, p[1]);
            max_y = std::max(max_y, p[1]);
        }
    }
    if (!skip) {
        const float cx = s.clip_x, cy = s.clip_y;
        if (cx > max_x || min_x > cx + s.clip_width || cy > max_y || min_y > cy + s.clip_height) skip = true;
        else if (max_x - min_x < 8.0f && max_y - min_y < 8.0f) skip = true;
    }
    if (skip) {
        ++st.stats.batches_not_screen_space;
        return;
    }
    count_texture_batch(st);

    const uint32_t before = st.stats.triangles;
    const uint32_t count = swdraw_SplitTriangles(pr.primitive, n, g_triangles, kMaxTriangles);
    for (uint32_t t = 0; t < count; ++t) {
        float pos[3][2], uv[3][2];
        bool ok = true, have_uv = true;
        for (int k = 0; k < 3 && ok; ++k) {
            float p[4];
            const uint32_t index = pr.indices[g_triangles[t][k]];
            ok = position_of(index, p);
            pos[k][0] = p[0];
            pos[k][1] = p[1];
            if (have_uv) have_uv = pbexec_FetchTexcoord(index, &uv[k][0], &uv[k][1]);
        }
        if (!ok) continue;
        const uint32_t colour = pbexec_FetchVertexColour(pr.indices[g_triangles[t][0]]);
        const uint32_t prior = st.stats.triangles;
        swr_FillTriangleScreen(pos, colour, have_uv ? uv : nullptr);
        if (st.stats.triangles != prior && st.stats.triangles % 500 == 0)
            std::fprintf(stderr, "  [GPU] %u triangles rasterised\n", st.stats.triangles);
    }
    if (st.stats.triangles != before && g_draw_dumps < 8 && !st.dumping_flips) {
        ++g_draw_dumps;
        pbexec_DumpFramebuffer();
    }
}

// Program path: every index position through the transform program.
// Returns the number of records made (0 when the batch is dropped).
uint32_t draw_program(PbExecState& st) {
    const PbPrimitive& pr = st.prim;
    const uint32_t n = pr.index_count;
    switches();
    maybe_dump_program(st);
    for (uint32_t i = 0; i < n; ++i) {
        float in[16][4];
        for (uint32_t a = 0; a < 16; ++a) {
            in[a][0] = in[a][1] = in[a][2] = 0.0f;
            in[a][3] = 1.0f;
            pbexec_FetchAttribute(st.arrays[a], pr.indices[i], in[a]);
        }
        if (!swvsh_Run(in, &g_records[i])) return 0;  // the whole batch is dropped
    }
    ++st.stats.program_batches;
    st.stats.program_vertices += n;
    if (st.raster.blend_enable)
        record_distinct(st.stats.blend_pairs, &st.stats.blend_pair_count,
                        (st.raster.blend_src << 16) | (st.raster.blend_dst & 0xFFFF));
    for (uint32_t a = 0; a < 16; ++a) {
        const PbVertexArray& r = st.arrays[a];
        if (r.size == 0 || r.stride == 0) continue;
        record_distinct(st.stats.array_formats, &st.stats.array_format_count,
                        (a << 8) | ((r.size & 0xF) << 4) | (r.type & 0xF));
    }
    if (g_switches.vsh_trace > 0 && st.stats.program_batches % 20000 == 0) {
        --g_switches.vsh_trace;
        vertex_trace(st, n);
    }
    if (st.stages[0].valid) pbexec_NoteTextureUse();
    const uint32_t count = swdraw_SplitTriangles(pr.primitive, n, g_triangles, kMaxTriangles);
    for (uint32_t t = 0; t < count; ++t)
        swr_ClipTriangle(g_records[g_triangles[t][0]], g_records[g_triangles[t][1]], g_records[g_triangles[t][2]]);
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------

bool pbexec_FetchAttribute(const PbVertexArray& array, uint32_t index, float out[4]) {
    if (array.size == 0 || array.stride == 0) return false;
    const uint32_t n = std::min<uint32_t>(array.size, 4);
    const uint32_t bytes = attribute_bytes(array.type, n);
    if (bytes == 0) return false;  // unknown type
    const uint8_t* p = attribute_source(pbexec_State(), array, index, bytes);
    if (!p) return false;
    convert_attribute(array.type, n, p, out);
    return true;
}

bool pbexec_FetchTexcoord(uint32_t index, float* u, float* v) {
    const PbExecState& st = pbexec_State();
    const PbVertexArray* a = texcoord_array(st);
    if (!a) return false;
    float t[4] = {0, 0, 0, 1};
    if (!pbexec_FetchAttribute(*a, index, t)) return false;
    const PbTextureStage& s0 = st.stages[0];
    if (swr_IsSwizzledFormat(s0.format) || swr_IsCompressedFormat(s0.format)) {
        t[0] *= static_cast<float>(s0.width);
        t[1] *= static_cast<float>(s0.height);
    }
    *u = t[0];
    *v = t[1];
    return true;
}

uint32_t pbexec_FetchVertexColour(uint32_t index) {
    const PbExecState& st = pbexec_State();
    const PbVertexArray* a = &st.arrays[3];
    if (!has_offset_stride(*a)) {
        for (const PbVertexArray& r : st.arrays)
            if (r.type == 0 && r.size == 4 && has_offset_stride(r)) {
                a = &r;
                break;
            }
    }
    float c[4] = {0, 0, 0, 1};
    if (!pbexec_FetchAttribute(*a, index, c)) return 0xFFFFFFFFu;
    uint32_t ch[4];
    for (int k = 0; k < 4; ++k) {
        // Truncated; values outside 0..1 (other types) are held to a byte.
        const float f = c[k] * 255.0f;
        ch[k] = f >= 255.0f ? 255u : (f > 0.0f ? static_cast<uint32_t>(f) : 0u);
    }
    return (ch[3] << 24) | (ch[0] << 16) | (ch[1] << 8) | ch[2];
}

uint32_t swdraw_SplitTriangles(uint32_t primitive, uint32_t n, uint32_t (*tri)[3], uint32_t capacity) {
    uint32_t count = 0;
    auto emit = [&](uint32_t a, uint32_t b, uint32_t c) {
        if (count < capacity) {
            tri[count][0] = a;
            tri[count][1] = b;
            tri[count][2] = c;
            ++count;
        }
    };
    switch (primitive) {
        case 5:  // triangles
            for (uint32_t i = 0; i + 2 < n; i += 3) emit(i, i + 1, i + 2);
            break;
        case 6:  // strip, winding not alternated
            for (uint32_t i = 0; i + 2 < n; ++i) emit(i, i + 1, i + 2);
            break;
        case 7:   // fan
        case 10:  // polygon
            for (uint32_t k = 1; k + 1 < n; ++k) emit(0, k, k + 1);
            break;
        case 8:  // quads
            for (uint32_t i = 0; i + 3 < n; i += 4) {
                emit(i, i + 1, i + 2);
                emit(i, i + 2, i + 3);
            }
            break;
        case 9:  // quad strip
            for (uint32_t i = 0; i + 3 < n; i += 2) {
                emit(i, i + 1, i + 3);
                emit(i, i + 3, i + 2);
            }
            break;
        default: break;  // points, lines, unknown
    }
    return count;
}

uint32_t swvsh_ProgramHash(const uint32_t (*program)[4], uint32_t start_slot) {
    uint32_t hash = 0x811C9DC5u;
    if (start_slot >= vsh::kProgramSlots) return hash;
    const uint32_t end = program_end(program, start_slot);
    for (uint32_t s = start_slot; s <= end; ++s)
        for (int k = 0; k < 4; ++k) hash = (hash ^ program[s][k]) * 16777619u;
    return hash;
}

bool swvsh_RunProgram(const uint32_t (*program)[4], uint32_t start_slot, uint32_t (*constants)[4],
                      bool constant_write, const float inputs[16][4], TransformedVertex* out) {
    if (start_slot >= vsh::kProgramSlots) return false;
    const DecodeCache& prog = decoded_program(program, start_slot);
    if (!prog.has_final) return false;  // would run past the last slot
    VshMachine m;
    std::memset(m.reg, 0, sizeof m.reg);
    for (uint32_t k : {vsh::kOutD0, vsh::kOutD1, vsh::kOutT0, vsh::kOutT1, vsh::kOutT2, vsh::kOutT3})
        m.reg[kOutputBase + k][3] = 1.0f;
    m.a0 = 0;
    m.v = inputs;
    m.c = constants;
    for (uint32_t i = 0; i < prog.count; ++i) {
        const DecodedInstruction& d = prog.ins[i];
        // Every operand is read before anything is written.
        const Vec4 a = d.uses_a ? read_operand(m, d.a, d.relative) : Vec4{};
        const Vec4 b = d.uses_b ? read_operand(m, d.b, d.relative) : Vec4{};
        const Vec4 c = d.uses_c ? read_operand(m, d.c, d.relative) : Vec4{};
        const Vec4 mac_result = run_mac(d.mac, a, b, c, &m.a0);
        const Vec4 ilu_result = run_ilu(d.ilu, c);

        if (d.mac != vsh::kMacNop && d.mac != vsh::kMacArl && d.temp != kNoRegister)
            write_masked(m.reg[d.temp], mac_result, d.mac_mask);
        {
            const uint8_t dest = d.mac != vsh::kMacNop ? 1 : d.temp;  // R1 beside a MAC operation
            if (dest != kNoRegister && d.ilu_mask) write_masked(m.reg[dest], ilu_result, d.ilu_mask);
        }
        if (d.out_mask) {
            const Vec4& value = d.out_ilu ? ilu_result : mac_result;
            if (d.out_reg) {
                if (d.out_address < vsh::kOutputRegisters)
                    write_masked(m.reg[kOutputBase + d.out_address], value, d.out_mask);
            } else if (constant_write && d.out_address < vsh::kConstantSlots) {
                float cur[4];
                load_constant(constants[d.out_address], cur);
                write_masked(cur, value, d.out_mask);
                std::memcpy(constants[d.out_address], cur, 16);
            }
        }
    }
    const float (*o)[4] = m.reg + kOutputBase;
    copy_out(o[vsh::kOutPos], &out->position);
    copy_out(o[vsh::kOutD0], &out->diffuse);
    copy_out(o[vsh::kOutD1], &out->specular);
    copy_out(o[vsh::kOutFog], &out->fog);
    copy_out(o[vsh::kOutT0], &out->texcoord[0]);
    copy_out(o[vsh::kOutT1], &out->texcoord[1]);
    copy_out(o[vsh::kOutT2], &out->texcoord[2]);
    copy_out(o[vsh::kOutT3], &out->texcoord[3]);
    return true;
}

bool swvsh_Run(const float inputs[16][4], TransformedVertex* out) {
    PbExecState& st = pbexec_State();
    return swvsh_RunProgram(st.transform.program, st.transform.program_start, st.transform.constants,
                            st.transform.constant_write_enable != 0, inputs, out);
}

void pbexec_Draw() {
    PbExecState& st = pbexec_State();
    const PbPrimitive& pr = st.prim;
    if (pr.primitive == 0 || pr.index_count == 0) return;
    ++st.stats.draws;
    if (st.stats.draws % 200 == 0) std::fprintf(stderr, "  [GPU] draw #%u\n", st.stats.draws);
    st.stats.indices_drawn += pr.index_count;
    {
        float p[4];
        if (position_of(pr.indices[0], p) && !(p[0] == 0.0f && p[1] == 0.0f && p[2] == 0.0f)) {
            PbExecStats& s = st.stats;
            if (s.draws_with_coords++ == 0) {
                // The first position opens the ranges (the executor starts them
                // empty; a state filled by hand starts them at zero).
                s.first_x_min = s.first_x_max = p[0];
                s.first_y_min = s.first_y_max = p[1];
            }
            s.first_x_min = std::min(s.first_x_min, p[0]);
            s.first_x_max = std::max(s.first_x_max, p[0]);
            s.first_y_min = std::min(s.first_y_min, p[1]);
            s.first_y_max = std::max(s.first_y_max, p[1]);
        }
    }
    const bool verbose = pbexec_Verbose() && st.stats.draws <= 6;
    if (verbose) verbose_draw(st);

    const bool program_mode = (st.transform.execution_mode & 3) == 2;
    const uint32_t triangles_before = st.stats.triangles;
    swr_FlushPixelTally();
    const uint64_t pixels_before = st.stats.pixels_written;
    uint32_t records = 0;
    if (pr.index_count >= 3) {
        if (program_mode && !switches().no_vsh) records = draw_program(st);
        else draw_fixed(st);
    }
    if (pbexec_FrameTraced())
        frame_trace(st, program_mode, st.stats.triangles - triangles_before, st.stats.pixels_written - pixels_before,
                    records);
}

void swdraw_Reset() {
    g_switches = DrawSwitches{};
    g_dumped_count = 0;
    g_draw_dumps = 0;
}
