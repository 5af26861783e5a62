// Scratch matrix (no name in the game) in which the rotation about an
// arbitrary axis builds its rotation matrix. 16-byte aligned.
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

inline constexpr uint32_t kRotationScratchMatrix = 0x950200;

}  // namespace game::frame_loop_tasks_maths
