#include "d3d/hlsl/ps_gen.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "d3d/hlsl/combiners.h"
#include "d3d/hlsl/fixed_stages.h"
#include "d3d/hlsl/ps_texture_modes.h"
#include "d3d/hlsl/shader_hooks.h"
#include "d3d/hlsl/vs_gen.h"
#include "platform/env.h"

namespace gpu {

std::string HlslPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n));
        if (std::vsnprintf(out.data(), static_cast<size_t>(n) + 1, format, again) != n) out.clear();
    }
    va_end(again);
    return out;
}

const PixelShaderOptions& pixel_shader_options() {
    static const PixelShaderOptions options = [] {
        PixelShaderOptions o;
        if (const char* level = platform::env_get("VLK_D3D_BUMPLEVEL")) o.bump_level = level;
        if (const char* view = platform::env_get("VLK_D3D_IDVIEW")) o.id_view = std::atoi(view);
        return o;
    }();
    return options;
}

namespace {

// The unit value as a byte 0..255, less lo below 128 or hi from 128, over d;
// and the alpha test against misc.x with the function code in misc.y.
constexpr const char* kPrelude =
    "// unorm to byte b, less lo under 128 or hi from 128, over d\n"
    "float3 sbyte(float3 u, float lo, float hi, float d) { float3 b = u * 255; return (b - (b >= 128 ? hi : lo)) / d; }\n"
    "void alphatest(float a) {\n"
    "    int v = (int)round(a * 255);\n"
    "    int r = (int)misc.x;\n"
    "    int f = (int)misc.y;\n"
    "    bool pass = f == 0 ? false : f == 1 ? v < r : f == 2 ? v == r : f == 3 ? v <= r :\n"
    "                f == 4 ? v > r : f == 5 ? v != r : f == 6 ? v >= r : true;\n"
    "    if (!pass) discard;\n"
    "}\n";

// Several taps around uv averaged; each tap's colour is scaled by m and
// saturated.
constexpr const char* kSpreadTap =
    "float4 spreadtap%d(float2 uv, float4 w, float m) {\n"
    "    int n = (int)w.z;\n"
    "    float4 s = 0;\n"
    "    for (int y = 0; y < n; ++y) {\n"
    "        for (int x = 0; x < n; ++x) {\n"
    "            float4 v = tex%d.SampleLevel(smp%d, uv + w.xy * (float2(x, y) - (n - 1) * 0.5), 0);\n"
    "            s += float4(saturate(v.rgb * m), v.a);\n"
    "        }\n"
    "    }\n"
    "    return s / (n * n);\n"
    "}\n";

// The signed du/dv of a bump map, filtered by the shader itself: one texel
// (wrapped), one level (bilinear), and between two levels (linear).
constexpr const char* kBumpTexel =
    "float2 bumptexel%d(int2 p, int2 dim, int level) {\n"
    "    p = (p %% dim + dim) %% dim;\n"
    "    float2 b = round(tex%d.Load(int3(p, level)).bg * 255);\n"
    "    b = b >= 128 ? b - 256 : b;\n"
    "    return max(b / 127, -1);\n"
    "}\n"
    "float2 bumplevel%d(float2 uv, int level) {\n"
    "    uint w, h, n;\n"
    "    tex%d.GetDimensions(0, w, h, n);\n"
    "    int2 dim = max(int2(w, h) >> level, 1);\n"
    "    float2 p = uv * dim - 0.5;\n"
    "    float2 f = floor(p);\n"
    "    float2 a = p - f;\n"
    "    int2 q = int2(f);\n"
    "    float2 s00 = bumptexel%d(q, dim, level);\n"
    "    float2 s10 = bumptexel%d(q + int2(1, 0), dim, level);\n"
    "    float2 s01 = bumptexel%d(q + int2(0, 1), dim, level);\n"
    "    float2 s11 = bumptexel%d(q + int2(1, 1), dim, level);\n"
    "    return lerp(lerp(s00, s10, a.x), lerp(s01, s11, a.x), a.y);\n"
    "}\n";

void append_stage_format(std::string& out, const char* format, int stage) {
    // Every %d of these formats is the stage number.
    out += HlslPrintf(format, stage, stage, stage, stage, stage, stage, stage, stage);
}

std::string bump_duv(int j, const PixelShaderOptions& options) {
    const std::string lod =
        options.bump_level.empty()
            ? HlslPrintf("max(tex%d.CalculateLevelOfDetailUnclamped(smp%d, uv) + bumplum[%d].z, bumplum[%d].w)", j, j, j, j)
            : options.bump_level;
    std::string out = HlslPrintf("float2 bumpduv%d(float2 uv) {\n", j);
    out += "    uint w, h, levels;\n";
    out += HlslPrintf("    tex%d.GetDimensions(0, w, h, levels);\n", j);
    out += "    float lod = clamp(" + lod + ", 0, (float)levels - 1);\n";
    out += "    int l0 = (int)floor(lod);\n";
    out += HlslPrintf("    float2 r = bumplevel%d(uv, l0);\n", j);
    out += HlslPrintf("    if (lod > l0) r = lerp(r, bumplevel%d(uv, min(l0 + 1, (int)levels - 1)), lod - l0);\n", j);
    out += "    return r;\n}\n";
    return out;
}

}  // namespace

std::string GeneratePixelShader(const PixelShaderKey& key) { return GeneratePixelShader(key, pixel_shader_options()); }

std::string GeneratePixelShader(const PixelShaderKey& key, const PixelShaderOptions& options) {
    const ShaderHooks& hooks = shader_hooks();
    std::string out = d3d::d3d_hlsl_header();
    out += kPrelude;

    for (int s = 0; s < 4; ++s) {
        const StageTexture& t = key.texture[s];
        const char* texture = "Texture2D";
        const char* sampler = "SamplerState";
        if (t.depth_format != 0) {
            texture = "Texture2D<float>";
            sampler = "SamplerComparisonState";
        } else if (t.kind == 2) {
            texture = "Texture3D";
        } else if (t.kind == 3) {
            texture = "TextureCube";
        }
        out += HlslPrintf("%s tex%d : register(t%d);\n%s smp%d : register(s%d);\n", texture, s, s, sampler, s, s);
    }

    for (int s = 0; s < 4; ++s) {
        const StageTexture& t = key.texture[s];
        if (t.depth_format != 0) {
            out += hooks.ShadowCompare(s);
        } else if (t.kind == 1 && (t.flags & kStageSpread)) {
            append_stage_format(out, kSpreadTap, s);
        }
    }
    for (int s = 0; s < 4; ++s) {
        const StageTexture& t = key.texture[s];
        if (t.kind == 1 && (t.flags & kStageBump)) {
            append_stage_format(out, kBumpTexel, s);
            out += bump_duv(s, options);
        }
    }

    out += "float4 main(VOut i, bool front : SV_IsFrontFace) : SV_Target {\n";
    out += "    float4 tc0 = i.tc0, tc1 = i.tc1, tc2 = i.tc2, tc3 = i.tc3;\n";
    out += key.two_sided != 0 ? "    float4 v0 = front ? i.d0 : i.b0, v1 = front ? i.d1 : i.b1;\n"
                              : "    float4 v0 = i.d0, v1 = i.d1;\n";
    out += "    if (misc.w == 0) v1 = float4(0, 0, 0, 1);\n";
    out += "    float4 fogin = float4(fogcolor.rgb, saturate(i.fogamt));\n";

    if (key.pixel_shader != 0) {
        out += GenerateTextureModes(key);
        out += GenerateCombiners(key);
    } else {
        out += GenerateFixedStages(key);
    }

    out += "alphatest(outc.a);\n";
    out += hooks.FinalColor();
    if (options.id_view == 2) {
        out += "if (qsnap.z < 0) outc = float4(fmod(qsnap.w, 256.0) / 255.0, floor(qsnap.w / 256.0) * 16.0 / 255.0, "
               "200.0 / 255.0, 1);\n";
    } else if (options.id_view > 0) {
        out += "if (qsnap.z > 0) {\n"
               "    float h = (qsnap.z - 1) / 24;\n"
               "    float3 hue = saturate(abs(frac(h + float3(0, 2.0 / 3.0, 1.0 / 3.0)) * 6 - 3) - 1);\n"
               "    float l = dot(outc.rgb, float3(0.3, 0.59, 0.11));\n"
               "    outc.rgb = hue * (0.35 + 0.9 * l);\n"
               "}\n";
    }
    out += "return outc;\n}\n";
    return out;
}

}  // namespace gpu
