// The texture fetches of a guest pixel shader: how each stage's value t0..t3
// is obtained before the register combiners run (plain, projective or cube
// samples, bump-environment offsets, dot products that build coordinates or a
// normal, dependent reads, clip planes, or no read), adapted to the kind of
// texture bound to each stage.
#pragma once

#include <string>

#include "d3d/hlsl/ps_gen.h"

namespace gpu {

// The fetch text of the four stages, then the alpha-kill discards.
std::string GenerateTextureModes(const PixelShaderKey& key);

}  // namespace gpu
