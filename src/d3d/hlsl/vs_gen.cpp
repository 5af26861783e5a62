#include "d3d/hlsl/vs_gen.h"

#include <cstdio>

#include "d3d/hlsl/shader_hooks.h"
#include "d3d/hlsl/vertex_input.h"

namespace d3d {

namespace {

template <class... Args>
void append(std::string& s, const char* format, Args... args) {
    char buffer[256];
    const int n = std::snprintf(buffer, sizeof buffer, format, args...);
    if (n > 0) s.append(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1);
}

constexpr const char* kVOut =
    "\n"
    "struct VOut {\n"
    "    float4 pos : SV_Position;\n"
    "    float4 d0 : COLOR0;\n"
    "    float4 d1 : COLOR1;\n"
    "    float4 b0 : COLOR2;\n"
    "    float4 b1 : COLOR3;\n"
    "    float4 tc0 : TEXCOORD0;\n"
    "    float4 tc1 : TEXCOORD1;\n"
    "    float4 tc2 : TEXCOORD2;\n"
    "    float4 tc3 : TEXCOORD3;\n"
    "    float fogamt : TEXCOORD4;\n"
    "};\n"
    "cbuffer VC : register(b0) { float4 c[192]; };\n"
    "cbuffer DC : register(b1) {\n"
    "    float4 surf;\n"
    "    float4 fogp;\n"
    "    float4 fogcolor;\n"
    "    float4 misc;\n"
    "    float4 pc[18];\n"
    "    float4 tfactor;\n"
    "    float4 texsize[4];\n"
    "    float4 bumpmat[4];\n"
    "    float4 bumplum[4];\n"
    "    float4x4 wvp;\n";

constexpr const char* kDcTail =
    "    float4 spread[4];\n"
    "    float4x4 wv;\n"
    "    float4x4 wvn;\n"
    "    float4x4 tm[4];\n"
    "    float4 mat[5];\n"
    "    float4 amb;\n"
    "    float4 lt[56];\n"
    "    float4x4 wvb[4];\n"
    "    float4x4 wvbn[4];\n"
    "    float4x4 pv;\n"
    "    float4 uvc[4];\n"
    "    float4 uvg[4];\n"
    "    float4 qsnap;\n"
    "};\n";

constexpr const char* kHelpers =
    "\n"
    "float4 mac_mul(float4 a, float4 b) {\n"
    "    return (a == 0 || b == 0) ? (float4)0 : a * b;\n"
    "}\n"
    "int mac_arl(float v) {\n"
    "    return (int)floor(v + 1e-3);\n"
    "}\n"
    "float magclamp(float v) {\n"
    "    float m = clamp(abs(v), 5.42101e-20, 1.84467e+19);\n"
    "    return v < 0 ? -m : m;\n"
    "}\n"
    "float4 ilu_rcp(float v) {\n"
    "    return (1.0 / v).xxxx;\n"
    "}\n"
    "float4 ilu_rcc(float v) {\n"
    "    return magclamp(1.0 / v).xxxx;\n"
    "}\n"
    "float4 ilu_rsq(float v) {\n"
    "    return v == 0 ? (1.#INF).xxxx : (rsqrt(abs(v))).xxxx;\n"
    "}\n"
    "float4 ilu_exp(float v) {\n"
    "    float f = floor(v);\n"
    "    return float4(exp2(f), v - f, exp2(v), 1);\n"
    "}\n"
    "float4 ilu_log(float v) {\n"
    "    float m = abs(v);\n"
    "    if (m == 0) return float4(-1.#INF, 1, -1.#INF, 1);\n"
    "    float e = floor(log2(m));\n"
    "    return float4(e, m / exp2(e), log2(m), 1);\n"
    "}\n"
    "float4 ilu_lit(float4 s) {\n"
    "    float d = max(s.x, 0);\n"
    "    return float4(1, d, d > 0 ? exp2(clamp(s.w, -127.99609375, 127.99609375) * log2(max(s.y, 0))) : 0, 1);\n"
    "}\n"
    "float fogfactor(float d) {\n"
    "    if (fogp.w == 4) return d;\n"
    "    if (fogp.w == 3) return (fogp.y - d) / (fogp.y - fogp.x);\n"
    "    if (fogp.w == 1) return exp(-d * fogp.z);\n"
    "    if (fogp.w == 2) return exp(-(d * fogp.z) * (d * fogp.z));\n"
    "    return 1;\n"
    "}\n";

constexpr const char* kDeclarations =
    "    int a0 = 0;\n"
    "    precise float4 R0 = 0, R1 = 0, R2 = 0, R3 = 0, R4 = 0, R5 = 0, R6 = 0, R7 = 0, R8 = 0, R9 = 0, R10 = 0, "
    "R11 = 0;\n"
    "    precise float4 oPos = 0;\n"
    "    float4 oD0 = float4(0, 0, 0, 1), oD1 = 0, oB0 = float4(0, 0, 0, 1), oB1 = 0, oFog = 0, oPts = 1;\n"
    "    float4 oT0 = float4(0, 0, 0, 1), oT1 = float4(0, 0, 0, 1), oT2 = float4(0, 0, 0, 1), oT3 = float4(0, 0, 0, "
    "1);\n";

// Screen-space position to clip space. The quad-snap rewrite anchors on the
// squeeze line of x and on the half-pixel shift line; the point-sprite
// rewrite on the return line.
constexpr const char* kEpilogue =
    "\n"
    "    VOut o;\n"
    "    precise float4 p = oPos;\n"
    "    p.w = magclamp(p.w);\n"
    "    if (ext.x > 0) p.x = ext.y + (p.x - ext.y) * ext.x;\n"
    "    if (ext.z > 0) p.y = ext.w + (p.y - ext.w) * ext.z;\n"
    "    p.xy += 0.5;\n"
    "    precise float4 q;\n"
    "    q.x = p.x * 2 / surf.x - 1;\n"
    "    q.y = 1 - p.y * 2 / surf.y;\n"
    "    q.z = p.z * surf.z;\n"
    "    q.xyz *= p.w;\n"
    "    q.w = p.w;\n"
    "    o.pos = q;\n"
    "    o.d0 = saturate(oD0);\n"
    "    o.d1 = saturate(oD1);\n"
    "    o.b0 = saturate(oB0);\n"
    "    o.b1 = saturate(oB1);\n"
    "    o.tc0 = oT0;\n"
    "    o.tc1 = oT1;\n"
    "    o.tc2 = oT2;\n"
    "    o.tc3 = oT3;\n"
    "    o.fogamt = fogfactor(oFog.x);\n"
    "    return o;\n"
    "}\n";

// Output registers by number (null: none).
constexpr const char* kOutputs[16] = {"oPos", nullptr, nullptr, "oD0", "oD1", "oFog", "oPts", "oB0",
                                      "oB1",  "oT0",   "oT1",   "oT2", "oT3", nullptr, nullptr, nullptr};

// Fields of one instruction.
struct Instruction {
    uint32_t w1, w2, w3;
    uint32_t ilu() const { return (w1 >> 25) & 7; }
    uint32_t mac() const { return (w1 >> 21) & 0xF; }
    uint32_t constant() const { return (w1 >> 13) & 0xFF; }
    uint32_t input() const { return (w1 >> 9) & 0xF; }
    uint32_t mac_mask() const { return (w3 >> 24) & 0xF; }
    uint32_t temporary() const { return (w3 >> 20) & 0xF; }
    uint32_t ilu_mask() const { return (w3 >> 16) & 0xF; }
    uint32_t out_mask() const { return (w3 >> 12) & 0xF; }
    bool out_bank() const { return (w3 >> 11) & 1; }
    uint32_t out_register() const { return (w3 >> 3) & 0xF; }
    uint32_t out_source() const { return (w3 >> 2) & 1; }
    bool relative() const { return (w3 >> 1) & 1; }
    bool final() const { return w3 & 1; }
};

// Mask letters in x, y, z, w order (bit 3 x .. bit 0 w).
std::string mask_letters(uint32_t mask) {
    std::string s;
    if (mask & 8) s += 'x';
    if (mask & 4) s += 'y';
    if (mask & 2) s += 'z';
    if (mask & 1) s += 'w';
    return s;
}

std::string temporary_name(uint32_t n) { return n == 12 ? std::string("oPos") : "R" + std::to_string(n); }

std::string operand(const Instruction& in, int which, uint16_t attribute_mask) {
    bool negate;
    uint32_t swizzle[4];
    uint32_t reg;
    uint32_t source;
    switch (which) {
        case 0:
            negate = (in.w1 >> 8) & 1;
            swizzle[0] = (in.w1 >> 6) & 3;
            swizzle[1] = (in.w1 >> 4) & 3;
            swizzle[2] = (in.w1 >> 2) & 3;
            swizzle[3] = in.w1 & 3;
            reg = (in.w2 >> 28) & 0xF;
            source = (in.w2 >> 26) & 3;
            break;
        case 1:
            negate = (in.w2 >> 25) & 1;
            swizzle[0] = (in.w2 >> 23) & 3;
            swizzle[1] = (in.w2 >> 21) & 3;
            swizzle[2] = (in.w2 >> 19) & 3;
            swizzle[3] = (in.w2 >> 17) & 3;
            reg = (in.w2 >> 13) & 0xF;
            source = (in.w2 >> 11) & 3;
            break;
        default:
            negate = (in.w2 >> 10) & 1;
            swizzle[0] = (in.w2 >> 8) & 3;
            swizzle[1] = (in.w2 >> 6) & 3;
            swizzle[2] = (in.w2 >> 4) & 3;
            swizzle[3] = (in.w2 >> 2) & 3;
            reg = ((in.w2 & 3) << 2) | (in.w3 >> 30);
            source = (in.w3 >> 28) & 3;
            // The scalar ILU operations read C's x alone.
            if (in.ilu() >= 2 && in.ilu() <= 6) swizzle[1] = swizzle[2] = swizzle[3] = swizzle[0];
            break;
    }
    std::string text;
    if (source == 1) {
        text = temporary_name(reg);
    } else if (source == 2) {
        const uint32_t v = in.input();
        if ((attribute_mask >> v) & 1)
            text = "i.v" + std::to_string(v);
        else
            text = v == 3 ? "float4(1,1,1,1)" : "float4(0,0,0,1)";
    } else if (in.relative()) {
        append(text, "c[clamp(a0 + %u, 0, 191)]", in.constant());
    } else {
        append(text, "c[%u]", in.constant());
    }
    static constexpr char kLetters[] = "xyzw";
    std::string out;
    out.reserve(text.size() + 12);
    out += '(';
    if (negate) out += '-';
    out += '(';
    out += text;
    out += ").";
    for (uint32_t s : swizzle) out += kLetters[s];
    out += ')';
    return out;
}

std::string mac_expression(uint32_t op, const std::string& a, const std::string& b, const std::string& c) {
    switch (op) {
        case 1:
        case 13: return a;
        case 2: return "mac_mul(" + a + ", " + b + ")";
        case 3: return "(" + a + " + " + c + ")";
        case 4: return "(mac_mul(" + a + ", " + b + ") + " + c + ")";
        case 5: return "dot(" + a + ".xyz, " + b + ".xyz).xxxx";
        case 6: return "dot(float4(" + a + ".xyz, 1), " + b + ").xxxx";
        case 7: return "dot(" + a + ", " + b + ").xxxx";
        case 8: return "float4(1, " + a + ".y * " + b + ".y, " + a + ".z, " + b + ".w)";
        case 9: return "min(" + a + ", " + b + ")";
        case 10: return "max(" + a + ", " + b + ")";
        case 11: return "(float4)(" + a + " < " + b + ")";
        case 12: return "(float4)(" + a + " >= " + b + ")";
        default: return "(float4)0";
    }
}

std::string ilu_expression(uint32_t op, const std::string& c) {
    switch (op) {
        case 1: return c;
        case 2: return "ilu_rcp(" + c + ".x)";
        case 3: return "ilu_rcc(" + c + ".x)";
        case 4: return "ilu_rsq(" + c + ".x)";
        case 5: return "ilu_exp(" + c + ".x)";
        case 6: return "ilu_log(" + c + ".x)";
        default: return "ilu_lit(" + c + ")";
    }
}

void instruction_block(const Instruction& in, uint16_t attribute_mask, std::string& s) {
    const uint32_t mac = in.mac();
    const uint32_t ilu = in.ilu();
    const std::string a = operand(in, 0, attribute_mask);
    const std::string b = operand(in, 1, attribute_mask);
    const std::string c = operand(in, 2, attribute_mask);
    s += "    {\n";
    if (mac) s += "        precise float4 mr = " + mac_expression(mac, a, b, c) + ";\n";
    if (ilu) s += "        precise float4 ir = " + ilu_expression(ilu, c) + ";\n";
    const uint32_t t = in.temporary();
    // MAC write.
    if (mac == 13) {
        s += "        a0 = mac_arl(mr.x);\n";
    } else if (mac && in.mac_mask() && t <= 12 && !(ilu && t == 1)) {
        const std::string m = mask_letters(in.mac_mask());
        s += "        " + temporary_name(t) + "." + m + " = mr." + m + ";\n";
    }
    // ILU write.
    if (ilu && in.ilu_mask()) {
        const uint32_t target = mac ? 1 : t;
        if (target <= 12) {
            const std::string m = mask_letters(in.ilu_mask());
            s += "        " + temporary_name(target) + "." + m + " = ir." + m + ";\n";
        }
    }
    // Output write (constant-bank writes are not translated).
    const uint32_t mask = in.out_mask();
    const bool from_ilu = in.out_source() == 1;
    if (mask && in.out_bank() && ((from_ilu && ilu) || (!from_ilu && mac && mac != 13))) {
        if (const char* reg = kOutputs[in.out_register()]) {
            std::string m = mask_letters(mask);
            if (in.out_register() == 5) m = std::string("xyzw").substr(0, m.size());
            s += std::string("        ") + reg + "." + m + " = " + (from_ilu ? "ir" : "mr") + "." + m + ";\n";
        }
    }
    s += "    }\n";
}

}  // namespace

std::string d3d_hlsl_header() {
    std::string s = kVOut;
    s += gpu::shader_hooks().ExtraConstants();
    s += kDcTail;
    return s;
}

std::string d3d_vs_helpers_hlsl() { return kHelpers; }

std::string d3d_vs_register_declarations_hlsl() { return kDeclarations; }

std::string d3d_vs_screen_epilogue_hlsl() { return kEpilogue; }

std::string d3d_vp_operand_hlsl(const uint32_t* instruction, int operand_index, uint16_t attribute_mask) {
    const Instruction in{instruction[1], instruction[2], instruction[3]};
    return operand(in, operand_index, attribute_mask);
}

std::string d3d_vertex_program_hlsl(const uint32_t* words, size_t word_count, uint16_t attribute_mask,
                                    uint64_t conversion_codes) {
    std::string s = d3d_hlsl_header();
    s += kHelpers;
    s += d3d_vertex_input_hlsl(attribute_mask, conversion_codes);
    s += kDeclarations;
    for (size_t i = 0; 4 * (i + 1) <= word_count; ++i) {
        const Instruction in{words[4 * i + 1], words[4 * i + 2], words[4 * i + 3]};
        if (in.mac() || in.ilu()) instruction_block(in, attribute_mask, s);
        if (in.final()) break;
    }
    s += kEpilogue;
    return s;
}

}  // namespace d3d
