#include "d3d/hlsl/ff_vs_gen.h"

#include <algorithm>

#include "d3d/hlsl/ps_gen.h"
#include "d3d/hlsl/vertex_input.h"
#include "d3d/hlsl/vs_gen.h"

namespace d3d {

using gpu::HlslPrintf;

uint32_t d3d_texcoord_components(const gpu::State& state, uint32_t set) {
    set &= 3;
    if ((state.vertex_shader_handle & 1) == 0 || !state.vertex_shader) {
        static constexpr uint32_t kBySize[4] = {2, 3, 4, 1};
        return kBySize[(state.vertex_shader_handle >> (16 + 2 * set)) & 3];
    }
    const uint32_t type = state.vertex_shader->input[9 + set].data_type;
    if (type < 0x10) return 2;
    if (type == 0x16 || type >= 0x50) return 3;
    if (type < 0x40) return type >> 4;
    return 4;
}

FixedVertexKey d3d_fixed_vertex_key(const gpu::State& state) {
    const uint32_t* rs = state.render_state;
    FixedVertexKey key;
    if (rs[gpu::kRsLighting] != 0) {
        key.lighting = 1u | (rs[kRsSpecularEnable] != 0 ? 2u : 0u) | (rs[kRsLocalViewer] != 0 ? 4u : 0u) |
                       (rs[kRsNormalizeNormals] != 0 ? 8u : 0u);
        if (rs[kRsColorVertex] != 0) {
            key.lighting |= (rs[kRsDiffuseMaterialSource] & 3) << 8 | (rs[kRsSpecularMaterialSource] & 3) << 10 |
                            (rs[kRsAmbientMaterialSource] & 3) << 12 | (rs[kRsEmissiveMaterialSource] & 3) << 14;
        }
        for (uint32_t i = 0; i < 8; ++i) {
            if ((state.light_enable >> i) & 1) key.light_types |= (state.light[i].type & 3) << (2 * i);
        }
    }
    for (uint32_t s = 0; s < 4; ++s) {
        const uint32_t flags = state.texture_state[s][kTssTextureTransformFlags];
        const uint32_t index = state.texture_state[s][kTssTexCoordIndex];
        key.stage[s] = (flags & 7) << 8 | ((index >> 12) & 0x70) | ((flags & 0x100) << 3) | (index & 3) |
                       d3d_texcoord_components(state, index & 3) << 12;
    }
    const uint32_t blend = rs[gpu::kRsVertexBlend];
    key.vertex_blend = blend < 7 ? blend : 0;
    return key;
}

namespace {

bool has(uint16_t mask, int r) { return (mask >> r) & 1; }

// A register that reads zero when the draw has no data for it.
std::string reg_or_zero(uint16_t mask, int r) {
    return has(mask, r) ? HlslPrintf("i.v%d", r) : std::string("float4(0,0,0,0)");
}

// A material colour: vertex colour 1 or 2 when the source names one the draw
// has, else the material slot.
std::string material(uint16_t mask, uint32_t source, const char* slot) {
    if (source == 2 && has(mask, 4)) return "i.v4";
    if (source == 1 && has(mask, 3)) return "i.v3";
    return slot;
}

void lights(std::string& out, const FixedVertexKey& key) {
    const bool specular = (key.lighting & 2) != 0;
    for (int i = 0; i < 8; ++i) {
        const uint32_t type = (key.light_types >> (2 * i)) & 3;
        if (type == 0) continue;
        const int b = 7 * i;
        out += "    {\n        float3 l;\n        float att = 1;\n";
        if (type == 3) {
            out += HlslPrintf("        l = -normalize(lt[%d].xyz);\n", b + 4);
        } else {
            out += HlslPrintf("        float3 d = lt[%d].xyz - vp;\n        float dist = length(d);\n"
                              "        l = d / max(dist, 1e-6);\n",
                              b + 3);
            out += HlslPrintf(
                "        att = dist > lt[%d].w ? 0 : 1 / max(lt[%d].x + lt[%d].y * dist + lt[%d].z * dist * dist, "
                "1e-6);\n",
                b + 3, b + 5, b + 5, b + 5);
            if (type == 2) {
                out += HlslPrintf("        float rho = dot(-l, normalize(lt[%d].xyz));\n", b + 4);
                out += HlslPrintf(
                    "        att *= rho > lt[%d].x ? 1 : rho <= lt[%d].y ? 0 : pow(saturate((rho - lt[%d].y) / "
                    "(lt[%d].x - lt[%d].y)), lt[%d].w);\n",
                    b + 6, b + 6, b + 6, b + 6, b + 6, b + 4);
            }
        }
        out += HlslPrintf("        la += att * lt[%d].rgb;\n", b + 2);
        out += "        float nl = dot(vn, l);\n";
        out += HlslPrintf("        ld += att * lt[%d].rgb * max(nl, 0);\n", b);
        if (specular) {
            out += HlslPrintf(
                "        if (nl > 0) ls += att * lt[%d].rgb * pow(max(dot(vn, normalize(l + eye)), 0), mat[4].x);\n",
                b + 1);
        }
        out += "    }\n";
    }
}

}  // namespace

std::string d3d_fixed_vertex_hlsl(uint16_t mask, uint8_t pretransformed, uint64_t conversion_codes,
                                  const FixedVertexKey& key) {
    std::string out = d3d_hlsl_header();
    out += d3d_vs_helpers_hlsl();
    out += d3d_vertex_input_hlsl(mask, conversion_codes);
    out += d3d_vs_register_declarations_hlsl();

    const std::string pos = has(mask, 0) ? std::string("i.v0") : std::string("float4(0,0,0,1)");
    const std::string normal = reg_or_zero(mask, 2);
    // A stored key (a recipe file) may hold any word; the builder never
    // stores a blend of 7 or more, so such a key means no blending rather
    // than billions of matrices.
    const uint32_t blend = key.vertex_blend < 7 ? key.vertex_blend : 0;

    // Position.
    if (pretransformed) {
        out += "    float4 rhw = " + pos + ";\n";
        out += "    float w = rhw.w == 0 ? 1 : 1 / rhw.w;\n";
        out += "    oPos = float4(rhw.xy, rhw.z / surf.z, w);\n";
    } else if (blend == 0) {
        out += "    float4 ip = float4(" + pos + ".xyz, 1);\n";
        out += "    float4 cp = mul(ip, wvp);\n";
        out += "    float3 vp = mul(ip, wv).xyz;\n";
        out += "    float3 vn = mul(float4(" + normal + ".xyz, 0), wvn).xyz;\n";
    } else {
        const uint32_t b = blend;
        const bool odd = (b & 1) != 0;
        const uint32_t n = odd ? (b + 3) / 2 : b / 2 + 1;
        out += "    float4 ip = float4(" + pos + ".xyz, 1);\n";
        out += "    float4 bw = " + reg_or_zero(mask, 1) + ";\n";
        out += "    float4 in_n = float4(" + normal + ".xyz, 0);\n";
        out += "    float3 vp = 0, vn = 0;\n";
        if (odd) out += "    float wl = 1;\n";
        for (uint32_t k = 0; k < n; ++k) {
            const std::string w = (odd && k == n - 1) ? std::string("wl") : HlslPrintf("bw[%u]", k);
            if (odd && k < n - 1) out += HlslPrintf("    wl -= bw[%u];\n", k);
            out += HlslPrintf("    vp += mul(ip, wvb[%u]).xyz * %s;\n", k, w.c_str());
            out += HlslPrintf("    vn += mul(in_n, wvbn[%u]).xyz * %s;\n", k, w.c_str());
        }
        out += "    float4 cp = mul(float4(vp, 1), pv);\n";
    }
    if (!pretransformed && (key.lighting & 8)) out += "    vn = dot(vn, vn) > 0 ? normalize(vn) : vn;\n";

    // Colours.
    if (!pretransformed && (key.lighting & 1)) {
        out += "    float4 md = " + material(mask, (key.lighting >> 8) & 3, "mat[0]") +
               ", ms = " + material(mask, (key.lighting >> 10) & 3, "mat[2]") +
               ", ma = " + material(mask, (key.lighting >> 12) & 3, "mat[1]") +
               ", me = " + material(mask, (key.lighting >> 14) & 3, "mat[3]") + ";\n";
        out += "    float3 la = 0, ld = 0, ls = 0;\n";
        out += (key.lighting & 4) ? "    float3 eye = -normalize(vp);\n" : "    float3 eye = float3(0, 0, -1);\n";
        lights(out, key);
        out += "    oD0 = float4(me.rgb + ma.rgb * (amb.rgb + la) + md.rgb * ld, md.a);\n";
        out += (key.lighting & 2) ? "    oD1 = float4(ms.rgb * ls, ms.a);\n" : "    oD1 = float4(0,0,0,0);\n";
    } else {
        out += std::string("    oD0 = ") + (has(mask, 3) ? "i.v3" : "float4(1,1,1,1)") + ";\n";
        out += std::string("    oD1 = ") + (has(mask, 4) ? "i.v4" : "float4(0,0,0,0)") + ";\n";
    }
    out += "    oB0 = oD0;\n    oB1 = oD1;\n";

    // Texture coordinates.
    for (int s = 0; s < 4; ++s) {
        const uint32_t f = key.stage[s];
        const int r = 9 + static_cast<int>(f & 3);
        const std::string src = has(mask, r) ? HlslPrintf("i.v%d", r) : std::string("float4(0,0,0,1)");
        const uint32_t mode = (f >> 4) & 7;
        const uint32_t count = (f >> 8) & 7;
        if (!pretransformed && (mode != 0 || count != 0)) {
            std::string v;
            if (mode == 3) {
                v = "float4(reflect(normalize(vp), vn), 1)";
            } else if (mode == 2) {
                v = "float4(vp, 1)";
            } else if (mode == 1) {
                v = "float4(vn, 1)";
            } else {
                switch ((f >> 12) & 7) {
                    case 1:
                        v = HlslPrintf("float4(%s.x, 1, 0, 0)", src.c_str());
                        break;
                    case 2:
                        v = HlslPrintf("float4(%s.xy, 1, 0)", src.c_str());
                        break;
                    case 3:
                        v = HlslPrintf("float4(%s.xyz, 1)", src.c_str());
                        break;
                    default:
                        v = src;
                        break;
                }
            }
            if (count != 0) {
                out += HlslPrintf("    {\n        float4 tc = mul(%s, tm[%d]);\n", v.c_str(), s);
                if (f & 0x800) {
                    out += HlslPrintf("        oT%d = float4(tc.xy, tc.z, tc[%u]);\n", s, std::min(count, 4u) - 1);
                } else {
                    out += HlslPrintf("        oT%d = float4(tc.xy, %s, 1);\n", s, count >= 3 ? "tc.z" : "0");
                }
                out += "    }\n";
            } else {
                out += HlslPrintf("    oT%d = %s;\n", s, v.c_str());
            }
        } else {
            out += HlslPrintf("    oT%d = %s;\n", s, src.c_str());
        }
    }
    out += "    oFog = " + reg_or_zero(mask, 5) + ";\n";

    // The end of main.
    if (pretransformed) {
        out += d3d_vs_screen_epilogue_hlsl();
    } else {
        out += "\n    VOut o;\n"
               "    o.pos = cp;\n"
               "    o.d0 = saturate(oD0);\n"
               "    o.d1 = saturate(oD1);\n"
               "    o.b0 = o.d0;\n"
               "    o.b1 = o.d1;\n"
               "    o.tc0 = oT0;\n"
               "    o.tc1 = oT1;\n"
               "    o.tc2 = oT2;\n"
               "    o.tc3 = oT3;\n"
               "    o.fogamt = fogfactor(abs(cp.z));\n"
               "    return o;\n"
               "}\n";
    }
    return out;
}

}  // namespace d3d
