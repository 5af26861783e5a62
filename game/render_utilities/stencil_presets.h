// Stencil presets: fixed groups of stencil render states, each sent only when
// it differs from the render-state shadow (simple states through
// D3DDevice_SetRenderState_Simple with their method words, then the library's
// array; the stencil fail operation and the texture factor through their
// entry points), and a model drawn in two stencil passes. The presets keep
// EAX, ECX and EDX (they are also reached as callbacks); a Direct3D entry
// point may change XMM0..XMM7.
#pragma once

#include <cstdint>

namespace game::render_utilities {

inline constexpr uint32_t kSetStencilMasksLowAddress = 0x3093a0;
inline constexpr uint32_t kSetStencilMasksFullAddress = 0x3093f0;
inline constexpr uint32_t kResetStencilStateAddress = 0x309440;
inline constexpr uint32_t kSetStencilReplaceStateAddress = 0x309500;
inline constexpr uint32_t kDrawModelStencilTwoPassAddress = 0x309280;

// The word ResetStencilState sets to -1.
inline constexpr uint32_t kStencilResetMark = 0x955128;

// Stencil read and write masks (72, 73) = 3.
void SetStencilMasksLow();
// Stencil read and write masks = 0xFFFFFFFF.
void SetStencilMasksFull();
// Stencil function always, pass, fail and depth-fail operations keep, all
// colour channels written; then the reset mark = -1.
void ResetStencilState();
// Stencil function always, pass operation replace, fail and depth-fail keep,
// masks 3.
void SetStencilReplaceState();
// EAX: alpha byte, stack 1: matrix, stack 2..4: DrawModelWithMatrix's part
// record, first group and f32 opacity (the caller removes them). Texture
// factor = alpha << 24; draws with stencil "less or equal, invert" and no
// colour, then "equal, zero" with every colour channel. Changes XMM0..XMM7
// and what the drawing changes.
void DrawModelStencilTwoPass();

}  // namespace game::render_utilities
