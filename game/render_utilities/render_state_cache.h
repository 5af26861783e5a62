// The render-state cache: the game's two setters that compare a render state
// or texture-stage state with its shadow and tell the Direct3D library only
// about a change. The shadow is written before the library hears of the
// value. Render states 0..91 go through D3DDevice_SetRenderState_Simple
// (their array entry written after the call), 92..135 into the library's array
// with their dirty bits, 136 (pixel-shader texture modes) inline into the
// device record, 137..165 through their named entry points. Texture-stage
// states 0..21 go into the library's array with dirty bits, 22..27 through
// D3DDevice_SetTextureState_BumpEnv, 28 TexCoordIndex, 29 BorderColor,
// 30 ColorKeyColor; 31 only into the shadow. A Direct3D entry point may change
// EAX, ECX, EDX and XMM0..XMM7, so a setter that sends leaves those changed.
#pragma once

#include <cstdint>

namespace game::render_utilities {

inline constexpr uint32_t kSetRenderStateCachedAddress = 0xc2880;
inline constexpr uint32_t kSetTextureStateCachedAddress = 0xc2af0;

// ESI: render-state index (0..165), EDI: value. EAX = 0; changes ECX, EDX,
// XMM0..XMM7.
void SetRenderStateCached();
// EAX: stage (0..3), EDI: texture-stage state (0..31), stack 1: value (the
// caller removes it). EAX = 0, EDX = 128 * stage + 4 * state; changes ECX,
// XMM0..XMM7.
void SetTextureStateCached();

}  // namespace game::render_utilities
