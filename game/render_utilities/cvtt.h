// cvttss2si: an f32 truncated toward zero to a signed 32-bit integer;
// 0x80000000 for a NaN or a value outside the range.
#pragma once

#include <xmmintrin.h>

#include <cstdint>

namespace game::render_utilities {

inline uint32_t cvttss2si(float v) { return static_cast<uint32_t>(_mm_cvtt_ss2si(_mm_set_ss(v))); }

}  // namespace game::render_utilities
