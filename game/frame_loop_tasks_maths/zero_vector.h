// ZeroVector: a Vector4 in the game's zero-initialised data that no game code
// writes, so it reads as (0, 0, 0, 0). The geometry routines read it as an
// origin or as a fallback result.
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

inline constexpr uint32_t kZeroVector = 0xc05e10;

}  // namespace game::frame_loop_tasks_maths
