// Fog parameters: the scene's one fog record and its way into Direct3D.
//
// FogParams (36 bytes): +0 u32 non-zero when the clear colour follows the fog
// colour, +4..+16 f32 red, green, blue, alpha (0..255), +20 u32 mode (0 none,
// 1 exponential, 2 exponential squared, 3 linear), +24 f32 start, +28 f32 end,
// +32 f32 density. A FogSettings record (handed to UpdateFog) is FogParams
// +4..+32. In the exponential modes the end is derived from the density:
// L / density with L = -ln(FogEndFactor) (mode 1) or its square root (mode 2),
// in double precision; density 0 gives the default end.
#pragma once

#include <cstdint>

namespace game::render_utilities {

inline constexpr uint32_t kInitFogAddress = 0x317890;
inline constexpr uint32_t kApplyFogAddress = 0x317900;
inline constexpr uint32_t kUpdateFogAddress = 0x317b10;
inline constexpr uint32_t kSetFogDensityAddress = 0x317ba0;

inline constexpr uint32_t kFogParams = 0x9abd70;
inline constexpr uint32_t kFogParamsSize = 36;
inline constexpr uint32_t kFogClearFollows = 0;
inline constexpr uint32_t kFogColour = 4;
inline constexpr uint32_t kFogMode = 20;
inline constexpr uint32_t kFogStart = 24;
inline constexpr uint32_t kFogEnd = 28;
inline constexpr uint32_t kFogDensity = 32;
inline constexpr uint32_t kFogSettingsSize = 32;

// The first fog (linear, black, the first start and end) applied. Changes
// EAX, ECX, EDX, XMM0..XMM7.
void InitFog();
// Stack 1: f32 density (the caller removes it). In the exponential modes the
// density and the derived end are stored; otherwise nothing.
void SetFogDensity();
// Sends the fog record through the render-state shadow (table mode, colour,
// start, end, density; mode 0 only switches fog off) and sets the clear colour
// (the fog colour, or black with the first alpha). Changes EAX, ECX, EDX,
// XMM0..XMM7.
void ApplyFog();
// EDX: FogSettings. Copies it into FogParams; in the exponential modes the
// start becomes 0 and the end the derived end, written back into the settings
// too.
void UpdateFog();

}  // namespace game::render_utilities
