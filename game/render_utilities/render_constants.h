// Game-image constants of the render utilities: values of the game's data,
// loaded with the game image and read from guest memory at each use. (The
// unit 1.0 at 0x4148c8, the radians per angle unit and the f32 at 0x4148cc are
// the maths library's: maths_constants.h and render_state_presets.h.)
#pragma once

#include <cstdint>

namespace game::render_utilities {

// f32: the colour-channel scale of the light ambient colour, also the alpha
// of the fog's first colour and of the plain clear colour.
inline constexpr uint32_t kColourChannelScale = 0x414920;
// f32: the specular factor of every light.
inline constexpr uint32_t kLightSpecularFactor = 0x414abc;
// u32: the Direct3D light types the three light set-ups copy, in the order of
// the record's types 1, 2 and 3 (the third is the cone light).
inline constexpr uint32_t kLightTypeWords = 0x44d3a4;

// f64: the fog factor reached at the derived fog end.
inline constexpr uint32_t kFogEndFactor = 0x414d28;
// f32: the fog end of the exponential modes for density 0.
inline constexpr uint32_t kFogDefaultEnd = 0x41491c;
// f32: the first fog start and end.
inline constexpr uint32_t kFogInitialStart = 0x3ec1c8;
inline constexpr uint32_t kFogInitialEnd = 0x414908;

// f32: the rate of the parameter steps (value per step unit).
inline constexpr uint32_t kParameterStepRate = 0x414904;

}  // namespace game::render_utilities
