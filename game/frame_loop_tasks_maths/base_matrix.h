// BaseMatrix: the matrix drawing code starts over from (LoadBaseMatrix,
// PushBaseMatrix). The identity after ResetMatrixStack; callers may overwrite
// it, for example with a camera-facing frame. 16-byte aligned.
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

inline constexpr uint32_t kBaseMatrix = 0x950140;

}  // namespace game::frame_loop_tasks_maths
