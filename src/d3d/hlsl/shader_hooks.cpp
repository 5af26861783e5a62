// The built-in shader hooks and the override pointer.
#include "d3d/hlsl/shader_hooks.h"

#include <atomic>
#include <cstring>

#include "platform/env.h"

namespace gpu {

namespace {

// The built-in hooks: a constant object for the whole run.
const ShaderHooks g_builtin;
std::atomic<const ShaderHooks*> g_override{nullptr};

// Replaces every "%d" of a template with the stage number.
std::string with_stage(const char* text, int stage) {
    const std::string number = std::to_string(stage);
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (p[0] == '%' && p[1] == 'd') {
            out += number;
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// The sampler compares (its compare function is the device's shadow function)
// and the linear filter blends the four results.
constexpr const char* kCompareSampler =
    "// the sampler compares, a linear filter blends the four results like the console does\n"
    "float4 shadow%d(float2 uv, float z, int fmt, float2 px, float2 size) {\n"
    "    float mx = fmt == 2 ? 65535.0 : 16777215.0;\n"
    "    return tex%d.SampleCmpLevelZero(smp%d, uv, clamp(z, 0, mx) / mx).xxxx;\n"
    "}\n";

// The shader compares four texels itself with the function code in misc.z and
// blends the results bilinearly, at the size of the depth image as drawn.
constexpr const char* kManualCompare =
    "float shadowcmp%d(float t, float r) {\n"
    "    int c = int(misc.z);\n"
    "    bool pass = c == 1 ? t < r : c == 2 ? t == r : c == 3 ? t <= r : c == 4 ? t > r :\n"
    "                c == 5 ? t != r : c == 6 ? t >= r : c == 7;\n"
    "    return pass ? 1.0 : 0.0;\n"
    "}\n"
    "float4 shadow%d(float2 uv, float z, int fmt, float2 px, float2 size) {\n"
    "    float mx = fmt == 2 ? 65535.0 : 16777215.0;\n"
    "    float r = clamp(z, 0, mx) / mx;\n"
    "    uint sw, sh;\n"
    "    tex%d.GetDimensions(sw, sh);\n"
    "    size = float2(sw, sh);\n"
    "    float2 t = uv * size - 0.5;\n"
    "    float2 b = floor(t);\n"
    "    float2 f = t - floor(t);\n"
    "    float2 hi = size - 1;\n"
    "    float s00 = shadowcmp%d(tex%d.Load(int3(clamp(b, 0, hi), 0)).x, r);\n"
    "    float s10 = shadowcmp%d(tex%d.Load(int3(clamp(b + float2(1, 0), 0, hi), 0)).x, r);\n"
    "    float s01 = shadowcmp%d(tex%d.Load(int3(clamp(b + float2(0, 1), 0, hi), 0)).x, r);\n"
    "    float s11 = shadowcmp%d(tex%d.Load(int3(clamp(b + float2(1, 1), 0, hi), 0)).x, r);\n"
    "    float s = lerp(lerp(s00, s10, f.x), lerp(s01, s11, f.x), f.y);\n"
    "    return float4(s, s, s, s);\n"
    "}\n";

// VLK_D3D_SHADOW_MODE, read once: only exactly "manual" selects the manual form.
bool manual_shadow_mode() {
    static const bool manual = ShadowModeIsManual(platform::env_get("VLK_D3D_SHADOW_MODE"));
    return manual;
}

}  // namespace

bool ShadowModeIsManual(const char* value) { return value != nullptr && std::strcmp(value, "manual") == 0; }

std::string ShadowCompareText(int stage, bool manual) {
    return with_stage(manual ? kManualCompare : kCompareSampler, stage);
}

std::string ShaderHooks::ExtraConstants() const { return "    float4 ext;\n"; }

std::string ShaderHooks::ShadowCompare(int stage) const {
    return ShadowCompareText(stage, manual_shadow_mode());
}

std::string ShaderHooks::SpreadTapWeight(const StageTexture&) const { return "1"; }

std::string ShaderHooks::SampleOverride(const StageTexture&, int, const std::string&) const { return {}; }

std::string ShaderHooks::AfterSample(const StageTexture&, int) const { return {}; }

std::string ShaderHooks::FinalColor() const { return "outc.rgb = saturate(outc.rgb);\n"; }

const ShaderHooks& shader_hooks() {
    const ShaderHooks* o = g_override.load(std::memory_order_acquire);
    return o != nullptr ? *o : g_builtin;
}

void shader_hooks_set_override(const ShaderHooks* hooks) { g_override.store(hooks, std::memory_order_release); }

}  // namespace gpu
