// Matrix: 16 f32 values, 64 bytes, row-major, in Direct3D's row-vector
// convention (a point p maps to p x M; row 3 holds the translation). Element
// (r, c) lies at byte 16 * r + 4 * c.
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

inline constexpr uint32_t kMatrixSize = 64;
inline constexpr uint32_t kMatrixRowSize = 16;

// Byte offset of element (row, column).
constexpr uint32_t matrix_element(uint32_t row, uint32_t column) { return 16 * row + 4 * column; }
// Byte offset of a row.
constexpr uint32_t matrix_row(uint32_t row) { return 16 * row; }

}  // namespace game::frame_loop_tasks_maths
