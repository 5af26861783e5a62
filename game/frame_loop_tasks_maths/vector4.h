// Vector4: x, y, z, w as four f32, 16 bytes. Points are read as (x, y, z, 1),
// directions as (x, y, z, 0); the game's vector routines never require
// alignment.
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

inline constexpr uint32_t kVector4Size = 16;
inline constexpr uint32_t kVector4X = 0;
inline constexpr uint32_t kVector4Y = 4;
inline constexpr uint32_t kVector4Z = 8;
inline constexpr uint32_t kVector4W = 12;

}  // namespace game::frame_loop_tasks_maths
