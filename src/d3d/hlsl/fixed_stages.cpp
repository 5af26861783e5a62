#include "d3d/hlsl/fixed_stages.h"

#include "d3d/hlsl/shader_hooks.h"

namespace gpu {

// Bilinear over the four texels around the coordinate, weighted by their
// alpha so the colour of clear texels does not bleed into visible ones; when
// every alpha is nearly 0 or 1 the nearest texel's alpha keeps the hard edge.
const char kAlphaBilinearTemplate[] =
    "float4 t$;\n"
    "if (qsnap.y > 0) {\n"
    "    float2 uv = UV;\n"
    "    uint tw, th;\n"
    "    tex$.GetDimensions(tw, th);\n"
    "    float2 sz = float2(tw, th);\n"
    "    float2 f = uv * sz - 0.5;\n"
    "    float2 b = floor(f);\n"
    "    float2 w = f - b;\n"
    "    float2 c = (b + 0.5) / sz;\n"
    "    float2 d = 1 / sz;\n"
    "    float4 q0 = tex$.SampleLevel(smp$, c, 0);\n"
    "    float4 q1 = tex$.SampleLevel(smp$, c + float2(d.x, 0), 0);\n"
    "    float4 q2 = tex$.SampleLevel(smp$, c + float2(0, d.y), 0);\n"
    "    float4 q3 = tex$.SampleLevel(smp$, c + d, 0);\n"
    "    float4 wq = float4((1 - w.x) * (1 - w.y), w.x * (1 - w.y), (1 - w.x) * w.y, w.x * w.y);\n"
    "    float4 qa = float4(q0.a, q1.a, q2.a, q3.a);\n"
    "    float4 aw = wq * qa;\n"
    "    float sa = dot(aw, 1);\n"
    "    float3 rgb = q0.rgb * wq.x + q1.rgb * wq.y + q2.rgb * wq.z + q3.rgb * wq.w;\n"
    "    if (sa > 0) rgb = (q0.rgb * aw.x + q1.rgb * aw.y + q2.rgb * aw.z + q3.rgb * aw.w) / sa;\n"
    "    // alphas 0 or 1:\n"
    "    if (!any(step(0.02, qa) * step(qa, 0.98))) sa = w.y < 0.5 ? (w.x < 0.5 ? q0.a : q1.a) : (w.x < 0.5 ? q2.a : q3.a);\n"
    "    t$ = float4(rgb, sa);\n"
    "} else t$ = tex$.Sample(smp$, UV);\n";

namespace {

bool is_texture_source(uint32_t code) { return (code & 0xF) == 2; }

// Whether one half of a stage reads the stage's texture.
bool half_reads_texture(uint32_t op, uint32_t a1, uint32_t a2, uint32_t a0) {
    switch (op) {
        case 2:
            return is_texture_source(a1);
        case 3:
            return is_texture_source(a2);
        case 14:
        case 16:
            return true;
        default:
            return is_texture_source(a1) || is_texture_source(a2) ||
                   ((op == 23 || op == 24) && is_texture_source(a0));
    }
}

// Replaces every occurrence of what in text with with.
std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

}  // namespace

std::string FixedStageArgument(uint32_t code, int stage, bool alpha) {
    std::string x;
    switch (code & 0xF) {
        case 0:
            x = "v0";
            break;
        case 2:
            x = HlslPrintf("t%d", stage);
            break;
        case 3:
            x = "tfactor";
            break;
        case 4:
            x = "v1";
            break;
        case 5:
            x = "tmp";
            break;
        default:  // 1 current, 6..15
            x = "cur";
            break;
    }
    if (code & 0x20) x = "(" + x + ").aaaa";
    if (code & 0x10) x = "(1 - " + x + ")";
    return "(" + x + ")" + (alpha ? ".a" : ".rgb");
}

std::string FixedStageOperation(uint32_t op, const std::string& a1, const std::string& a2, const std::string& a0,
                                int stage, bool alpha) {
    // a1 without its ".rgb", so that a1p + ".a" reads argument 1's alpha.
    const std::string a1p = a1.size() >= 4 ? a1.substr(0, a1.size() - 4) : std::string();
    switch (op) {
        case 2:
            return a1;
        case 3:
            return a2;
        case 4:
            return a1 + " * " + a2;
        case 5:
            return a1 + " * " + a2 + " * 2";
        case 6:
            return a1 + " * " + a2 + " * 4";
        case 7:
            return a1 + " + " + a2;
        case 8:
            return a1 + " + " + a2 + " - 0.5";
        case 9:
            return "(" + a1 + " + " + a2 + " - 0.5) * 2";
        case 10:
            return a1 + " - " + a2;
        case 11:
            return a1 + " + " + a2 + " * (1 - " + a1 + ")";
        case 12:
            return "lerp(" + a2 + ", " + a1 + ", v0.a)";
        case 13:
            return "lerp(" + a2 + ", " + a1 + ", cur.a)";
        case 14:
            return HlslPrintf("lerp(%s, %s, t%d.a)", a2.c_str(), a1.c_str(), stage);
        case 15:
            return "lerp(" + a2 + ", " + a1 + ", tfactor.a)";
        case 16:
            return HlslPrintf("%s + %s * (1 - t%d.a)", a1.c_str(), a2.c_str(), stage);
        case 18:
            return alpha ? a1 : a1 + " + " + a2 + " * " + a1p + ".a";
        case 19:
            return alpha ? a1 : a1 + " * " + a2 + " + " + a1p + ".a";
        case 20:
            return alpha ? a1 : a1 + " + " + a2 + " * (1 - " + a1p + ".a)";
        case 21:
            return alpha ? a1 : "(1 - " + a1 + ") * " + a2 + " + " + a1p + ".a";
        case 22:
            if (alpha) {
                return "saturate(dot((float3(" + a1 + ",0,0) - 0.5) * 2, (float3(" + a2 + ",0,0) - 0.5) * 2))";
            }
            return "saturate(dot((" + a1 + " - 0.5) * 2, (" + a2 + " - 0.5) * 2))";
        case 23:
            return a0 + " + " + a1 + " * " + a2;
        case 24:
            return "lerp(" + a2 + ", " + a1 + ", " + a0 + ")";
        default:  // 1 disable, 17 premodulate, 25 bump environment and any other code
            return alpha ? "cur.a" : "cur.rgb";
    }
}

std::string GenerateFixedStages(const PixelShaderKey& key) {
    const ShaderHooks& hooks = shader_hooks();
    std::string out = "float4 cur = v0, tmp = 0;\n";
    for (int i = key.point_sprite != 0 ? 3 : 0; i < 4; ++i) {
        const FixedStage& st = key.stage[i];
        const StageTexture& tex = key.texture[i];
        if (st.color_op < 2) break;
        if (tex.kind == 0) {
            if (half_reads_texture(st.color_op, st.color_arg1, st.color_arg2, st.color_arg0)) break;
            if (st.alpha_op > 1 && half_reads_texture(st.alpha_op, st.alpha_arg1, st.alpha_arg2, st.alpha_arg0)) break;
        }

        // Coordinates.
        std::string suffix;
        if (tex.texel_coordinates) suffix = HlslPrintf(" / texsize[%d].xy", i);
        suffix += HlslPrintf(" + texsize[%d].zw", i);
        std::string uv;
        if ((key.projective >> i) & 1) {
            uv = HlslPrintf("(tc%d.xy / tc%d.w)", i, i) + suffix;
        } else if (key.quad_snap != 0) {
            uv = HlslPrintf("(qsnap.x > 0 ? clamp(tc%d.xy, uvc[%d].xy, uvc[%d].zw) : tc%d.xy)", i, i, i, i) + suffix;
        } else {
            uv = HlslPrintf("tc%d.xy", i) + suffix;
        }

        // Edge treatment: an offset from the pixel's own place fades out
        // within 3 percent of the picture's edges.
        if ((key.kill >> (4 + i)) & 1) {
            out += HlslPrintf("float2 hz%d;\n{\n", i);
            out += "    float2 u = " + uv + ";\n";
            out += "    float2 b = i.pos.xy / (surf.xy * surf.w);\n";
            out += "    float2 d = u - b;\n";
            out += "    d.x *= d.x > 0 ? saturate((1 - b.x) / 0.03) : saturate(b.x / 0.03);\n";
            out += "    d.y *= d.y > 0 ? saturate((1 - b.y) / 0.03) : saturate(b.y / 0.03);\n";
            out += HlslPrintf("    hz%d = b + d;\n}\n", i);
            uv = HlslPrintf("hz%d", i);
        }

        // The sample.
        if (tex.depth_format != 0) {
            out += HlslPrintf("float4 t%d = shadow%d((tc%d.xy / tc%d.w)%s, tc%d.z / tc%d.w, %d, i.pos.xy, texsize[%d].xy);\n",
                              i, i, i, i, suffix.c_str(), i, i, tex.depth_format, i);
        } else if (tex.kind == 3) {
            const std::string coordinates = HlslPrintf("tc%d.xyz", i);
            const std::string s = hooks.SampleOverride(tex, i, coordinates);
            if (!s.empty()) {
                out += HlslPrintf("float4 t%d = %s;\n", i, s.c_str());
            } else {
                out += HlslPrintf("float4 t%d = tex%d.Sample(smp%d, %s);\n", i, i, i, coordinates.c_str());
            }
        } else if (tex.kind == 1 && (tex.flags & kStageSpread)) {
            out += HlslPrintf("float4 t%d = spreadtap%d(%s, spread[%d], %s);\n", i, i, uv.c_str(), i,
                              hooks.SpreadTapWeight(tex).c_str());
        } else if (tex.kind == 1 && key.quad_snap != 0 && (tex.flags & kStageAlphaBilinear)) {
            out += replace_all(replace_all(kAlphaBilinearTemplate, "UV", uv), "$", std::to_string(i));
        } else if (tex.kind == 1) {
            out += HlslPrintf("float4 t%d = tex%d.Sample(smp%d, %s);\n", i, i, i, uv.c_str());
        } else if (tex.kind == 2) {
            out += HlslPrintf("float4 t%d = tex%d.Sample(smp%d, tc%d.xyz);\n", i, i, i, i);
        } else {
            out += HlslPrintf("float4 t%d = float4(1,1,1,1);\n", i);
        }
        out += hooks.AfterSample(tex, i);
        if ((key.kill >> i) & 1) out += HlslPrintf("if (t%d.a == 0) discard;\n", i);

        const std::string color = FixedStageOperation(st.color_op, FixedStageArgument(st.color_arg1, i, false),
                                                      FixedStageArgument(st.color_arg2, i, false),
                                                      FixedStageArgument(st.color_arg0, i, false), i, false);
        const std::string alpha =
            st.alpha_op < 2 ? std::string("cur.a")
                            : FixedStageOperation(st.alpha_op, FixedStageArgument(st.alpha_arg1, i, true),
                                                  FixedStageArgument(st.alpha_arg2, i, true),
                                                  FixedStageArgument(st.alpha_arg0, i, true), i, true);
        out += HlslPrintf("{ float3 c3 = saturate(%s); float c1 = saturate(%s); %s = float4(c3, c1); }\n",
                          color.c_str(), alpha.c_str(), st.result_arg == 5 ? "tmp" : "cur");
    }
    out += "cur.rgb = saturate(cur.rgb + v1.rgb);\n";
    out += "float4 outc = float4(lerp(fogin.rgb, cur.rgb, fogin.a), cur.a);\n";
    return out;
}

}  // namespace gpu
