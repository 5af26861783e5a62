#include "d3d/hlsl/combiners.h"

namespace gpu {

namespace {

// The text of a register code.
std::string register_text(const CombinerContext& cx, uint32_t code) {
    const uint32_t count = cx.key->combiner_count;
    const bool final_stage = cx.stage == 8;
    switch (code) {
        case 1:
            return HlslPrintf("pc[%d]", final_stage ? 16 : (count & 0x1000) ? 2 * cx.stage : 0);
        case 2:
            return HlslPrintf("pc[%d]", final_stage ? 17 : (count & 0x10000) ? 2 * cx.stage + 1 : 1);
        case 3:
            return "fogin";
        case 4:
            return "v0";
        case 5:
            return "v1";
        case 8:
        case 9:
        case 10:
        case 11:
            return HlslPrintf("t%u", code - 8);
        case 12:
            return "r0";
        case 13:
            return "r1";
        case 14:
            // The final combiner's v1 + r0 sum, under its settings.
            return HlslPrintf("%s(float4(%s.rgb + %s.rgb, 0))", cx.clamp_sum ? "saturate" : "",
                              cx.invert_v1 ? "(1 - v1)" : "v1", cx.invert_r0 ? "(1 - r0)" : "r0");
        case 15:
            // The final combiner's E x F product.
            return "float4(" + cx.final_e + " * " + cx.final_f + ", 0)";
        default:  // 0, 6, 7
            return "float4(0,0,0,0)";
    }
}

// Output mapping of a result by (output word >> 12) & 0x38.
std::string output_mapped(uint32_t output_word, const std::string& y) {
    switch ((output_word >> 12) & 0x38) {
        case 8:
            return "(" + y + " - 0.5)";
        case 16:
            return "(" + y + " * 2)";
        case 24:
            return "((" + y + " - 0.5) * 2)";
        case 32:
            return "(" + y + " * 4)";
        case 48:
            return "(" + y + " / 2)";
        default:
            return y;
    }
}

// The register a destination code writes, or null.
const char* destination(uint32_t code) {
    switch (code) {
        case 4:
            return "v0";
        case 5:
            return "v1";
        case 8:
            return "t0";
        case 9:
            return "t1";
        case 10:
            return "t2";
        case 11:
            return "t3";
        case 12:
            return "r0";
        case 13:
            return "r1";
        default:
            return nullptr;
    }
}

// One half-stage: its declarations go to decls, its writes to writes.
void half_stage(const CombinerContext& cx, uint32_t input_word, uint32_t output_word, bool alpha, std::string& decls,
                std::string& writes) {
    const char* type = alpha ? "float" : "float3";
    const char* letter = alpha ? "a" : "c";
    const char* component = alpha ? "a" : "rgb";
    const std::string a = CombinerInput(cx, (input_word >> 24) & 0xFF, alpha);
    const std::string b = CombinerInput(cx, (input_word >> 16) & 0xFF, alpha);
    const std::string c = CombinerInput(cx, (input_word >> 8) & 0xFF, alpha);
    const std::string d = CombinerInput(cx, input_word & 0xFF, alpha);
    const std::string ab = (output_word & 0x2000) ? "dot(" + a + ", " + b + ")" : "(" + a + " * " + b + ")";
    const std::string cd = (output_word & 0x1000) ? "dot(" + c + ", " + d + ")" : "(" + c + " * " + d + ")";
    decls += HlslPrintf("%s ab%s = clamp((%s)%s, -1, 1);\n", type, letter, type, output_mapped(output_word, ab).c_str());
    decls += HlslPrintf("%s cd%s = clamp((%s)%s, -1, 1);\n", type, letter, type, output_mapped(output_word, cd).c_str());
    std::string m;
    if (output_word & 0x4000) {
        const char* condition =
            (cx.key->combiner_count & 0x100) ? "r0.a >= 0.5" : "(uint(r0.a * 255) & 1) == 1";
        m = HlslPrintf("((%s) ? (%s)%s : (%s)%s)", condition, type, cd.c_str(), type, ab.c_str());
    } else {
        m = "(" + ab + " + " + cd + ")";
    }
    decls += HlslPrintf("%s ms%s = clamp((%s)%s, -1, 1);\n", type, letter, type, output_mapped(output_word, m).c_str());

    if (const char* r = destination((output_word >> 4) & 0xF)) {
        writes += HlslPrintf("%s.%s = ab%s;\n", r, component, letter);
        if (!alpha && (output_word & 0x80000)) writes += HlslPrintf("%s.a = abc.b;\n", r);
    }
    if (const char* r = destination(output_word & 0xF)) {
        writes += HlslPrintf("%s.%s = cd%s;\n", r, component, letter);
        if (!alpha && (output_word & 0x40000)) writes += HlslPrintf("%s.a = cdc.b;\n", r);
    }
    if (const char* r = destination((output_word >> 8) & 0xF)) writes += HlslPrintf("%s.%s = ms%s;\n", r, component, letter);
}

}  // namespace

std::string CombinerInput(const CombinerContext& cx, uint32_t input_byte, bool alpha) {
    std::string x = register_text(cx, input_byte & 0xF);
    const bool alpha_channel = (input_byte & 0x10) != 0;
    x += alpha ? (alpha_channel ? ".a" : ".b") : (alpha_channel ? ".aaa" : ".rgb");
    switch (input_byte & 0xE0) {
        case 0x00:
            return "max(" + x + ", 0)";
        case 0x20:
            return "(1 - saturate(" + x + "))";
        case 0x40:
            return "(2 * max(" + x + ", 0) - 1)";
        case 0x60:
            return "(-2 * max(" + x + ", 0) + 1)";
        case 0x80:
            return "(max(" + x + ", 0) - 0.5)";
        case 0xA0:
            return "(-max(" + x + ", 0) + 0.5)";
        case 0xC0:
            return x;
        default:  // 0xE0
            return "-" + x;
    }
}

std::string GenerateCombiners(const PixelShaderKey& key) {
    CombinerContext cx;
    cx.key = &key;
    cx.text = HlslPrintf("float4 r0 = float4(0, 0, 0, %s), r1 = 0;\n", (key.texture_modes & 0x1F) != 0 ? "t0.a" : "1");

    const uint32_t count = (key.combiner_count & 0xFF) < 8 ? (key.combiner_count & 0xFF) : 8;
    for (uint32_t k = 0; k < count; ++k) {
        cx.stage = static_cast<int>(k);
        std::string decls, rgb_writes, alpha_writes;
        half_stage(cx, key.rgb_input[k], key.rgb_output[k], false, decls, rgb_writes);
        half_stage(cx, key.alpha_input[k], key.alpha_output[k], true, decls, alpha_writes);
        cx.text += "{\n" + decls + rgb_writes + alpha_writes + "}\n";
    }

    if (key.final_abcd != 0 || key.final_efg != 0) {
        cx.stage = 8;
        const uint32_t settings = key.final_efg & 0xFF;
        cx.clamp_sum = (settings & 0x80) != 0;
        cx.invert_v1 = (settings & 0x40) != 0;
        cx.invert_r0 = (settings & 0x20) != 0;
        cx.final_e = CombinerInput(cx, (key.final_efg >> 24) & 0xFF, false);
        cx.final_f = CombinerInput(cx, (key.final_efg >> 16) & 0xFF, false);
        const std::string a = CombinerInput(cx, (key.final_abcd >> 24) & 0xFF, false);
        const std::string b = CombinerInput(cx, (key.final_abcd >> 16) & 0xFF, false);
        const std::string c = CombinerInput(cx, (key.final_abcd >> 8) & 0xFF, false);
        const std::string d = CombinerInput(cx, key.final_abcd & 0xFF, false);
        const std::string g = CombinerInput(cx, (key.final_efg >> 8) & 0xFF, true);
        cx.text += "float4 outc;\n";
        cx.text += "outc.rgb = " + d + " + lerp(" + c + ", " + b + ", " + a + ");\n";
        cx.text += "outc.a = " + g + ";\n";
    } else {
        cx.text += "float4 outc = float4(lerp(fogin.rgb, r0.rgb, fogin.a), r0.a);\n";
    }
    return cx.text;
}

}  // namespace gpu
