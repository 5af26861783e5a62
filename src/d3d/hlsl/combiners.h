// The register-combiner program of a guest pixel shader as HLSL statements:
// up to eight general stages (an RGB half and an alpha half each) and the
// final combiner. Runs after the texture fetches, which define t0..t3, and
// defines `outc`.
#pragma once

#include <cstdint>
#include <string>

#include "d3d/hlsl/ps_gen.h"

namespace gpu {

// The state every input and stage builder sees.
struct CombinerContext {
    const PixelShaderKey* key = nullptr;
    int stage = 0;            // 0..7 general stages, 8 the final combiner
    std::string final_e;      // the final combiner's E and F (empty until built)
    std::string final_f;
    bool clamp_sum = false;   // final combiner settings 0x80, 0x40, 0x20
    bool invert_v1 = false;
    bool invert_r0 = false;
    std::string text;         // the stages built so far
};

// The expression of one input byte (register code 0-3, channel 0x10, mapping
// 0xE0) in the RGB half (float3) or the alpha half (float).
std::string CombinerInput(const CombinerContext& context, uint32_t input_byte, bool alpha);

// The whole combiner text of the key, ending with the definition of outc.
std::string GenerateCombiners(const PixelShaderKey& key);

}  // namespace gpu
