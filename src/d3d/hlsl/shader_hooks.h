// The replaceable pieces of generated shader text: an extra declaration in the
// draw constants, the shadow compare functions, the weight of spread taps, a
// replacement for a cube-map sample, text after each stage's sample and the
// last lines of the pixel shader. The defaults are part of every shader the
// renderer compiles.
#pragma once

#include <string>

namespace gpu {

// The four-byte texture stage descriptor of the pixel shader key (kind,
// texel-coordinates flag, depth format, flags).
struct StageTexture;

class ShaderHooks {
public:
    virtual ~ShaderHooks() = default;
    // Stands in the DC block after wvp and before spread.
    virtual std::string ExtraConstants() const;
    // Defines "float4 shadow<stage>(float2 uv, float z, int fmt, float2 px,
    // float2 size)" for a depth stage.
    virtual std::string ShadowCompare(int stage) const;
    // The last argument of a spreadtap call.
    virtual std::string SpreadTapWeight(const StageTexture& texture) const;
    // Non-empty: the whole sample expression of a cube-map sample in place of
    // the generator's own; coordinates is the direction's text.
    virtual std::string SampleOverride(const StageTexture& texture, int stage, const std::string& coordinates) const;
    // Appended after each stage's fetch text.
    virtual std::string AfterSample(const StageTexture& texture, int stage) const;
    // After "alphatest(outc.a);" near the end of the pixel shader.
    virtual std::string FinalColor() const;
};

// The hooks in force: the installed override when there is one, else the
// built-in set. Read afresh at every call.
const ShaderHooks& shader_hooks();
// Installs an override (null: back to the built-in set). The hooks must
// outlive every generation that may still use them.
void shader_hooks_set_override(const ShaderHooks* hooks);

// The built-in ShadowCompare text of a stage in either form (the built-in hooks
// choose with VLK_D3D_SHADOW_MODE, read once), and that choice for a value of
// the variable (null: unset): manual only for exactly "manual".
std::string ShadowCompareText(int stage, bool manual);
bool ShadowModeIsManual(const char* value);

}  // namespace gpu
