// CurrentMatrix: the one global matrix the current-matrix operations build,
// change and apply. Hundreds of game functions also read and write it
// directly. 16-byte aligned.
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

inline constexpr uint32_t kCurrentMatrix = 0x950180;

}  // namespace game::frame_loop_tasks_maths
