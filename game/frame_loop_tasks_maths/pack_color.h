// Colour packing: a float colour (red, green, blue, alpha, each on the 0..255
// scale) into a Direct3D ARGB colour.
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

inline constexpr uint32_t kPackColorAddress = 0x53770;

// Float colour record: four f32 in this order.
inline constexpr uint32_t kFloatColorRed = 0;
inline constexpr uint32_t kFloatColorGreen = 4;
inline constexpr uint32_t kFloatColorBlue = 8;
inline constexpr uint32_t kFloatColorAlpha = 12;

// ESI: float colour. EAX = alpha << 24 | red << 16 | green << 8 | blue, each
// channel truncated by the C runtime's conversion and cut to its low 8 bits
// (no clamping). ECX and EDX as that conversion leaves them; the x87 stack is
// balanced.
void PackColor();

}  // namespace game::frame_loop_tasks_maths
