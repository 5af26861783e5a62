// ScratchMatrix: working storage of MultMatrix3x3 and GeneralInverse; its
// contents mean nothing between calls. 16-byte aligned.
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

inline constexpr uint32_t kScratchMatrix = 0x9501c0;

}  // namespace game::frame_loop_tasks_maths
