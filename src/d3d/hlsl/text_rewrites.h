// Features added to already generated HLSL at fixed anchor lines, so the
// generators stay unaware of them: quad snapping of screen-space geometry and
// point sprites. Every anchor is an exact character sequence; a text that
// lacks an anchor comes back without that insertion. The text changes but not
// the generator's key, so callers key the rewritten shaders apart.
#pragma once

#include <string>

namespace gpu {

// Vertex shaders: moves each vertex to the pixel centre at or above it (and
// again to host-pixel centres for narrowed screen-space draws), moving the
// four coordinate sets along the per-stage gradients uvg. Both blocks test
// qsnap.x at run time.
std::string AddQuadSnapToVertexShader(const std::string& text);

// Point-size modes of AddPointSpriteToVertexShader.
enum PointSizeMode : int {
    kPointSizeProgram = 0,       // the vertex program's oPts.x
    kPointSizeAttenuated = 1,    // fixed function, scaled with distance
    kPointSizePretransformed = 2 // fixed function, no attenuation
};

// Vertex shaders: adds the PointSize output and the sprite centre and size in
// host pixels (ptc) for the pixel shader.
std::string AddPointSpriteToVertexShader(const std::string& text, int mode);

// Pixel shaders: stage 3 reads coordinates running 0..1 across the sprite.
std::string AddPointSpriteToPixelShader(const std::string& text);

}  // namespace gpu
