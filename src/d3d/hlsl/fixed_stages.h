// The Direct3D texture-stage cascade of draws without a guest pixel shader:
// up to four stages, each with a colour and an alpha operation on up to three
// arguments, feeding a running colour; then the specular colour and fog.
#pragma once

#include <cstdint>
#include <string>

#include "d3d/hlsl/ps_gen.h"

namespace gpu {

// The alpha-weighted bilinear sample of quad-snap stages (flag
// kStageAlphaBilinear): every "UV" stands for the coordinates, then every
// "$" for the stage number.
extern const char kAlphaBilinearTemplate[];

// The argument text of one half (alpha: the alpha half) of stage `stage`.
std::string FixedStageArgument(uint32_t code, int stage, bool alpha);

// The operation text of one half, from its argument texts.
std::string FixedStageOperation(uint32_t op, const std::string& a1, const std::string& a2, const std::string& a0,
                                int stage, bool alpha);

// The whole cascade, ending with the definition of outc.
std::string GenerateFixedStages(const PixelShaderKey& key);

}  // namespace gpu
