// The whole-matrix moves the maths library's operations share: the 64-byte
// copy and the transpose in place.
#pragma once

#include <cstdint>

#include "game/frame_loop_tasks_maths/matrix.h"
#include "guest/translated.h"

namespace game::frame_loop_tasks_maths {

// A 64-byte matrix copy as the game does it: four 16-byte loads into
// XMM0..XMM3, then four stores (so an overlapping source is read whole first).
inline void copy_matrix(guest::GuestContext& c, uint32_t dst, uint32_t src) {
    for (uint32_t r = 0; r < 4; r++) guest::ld128(src + matrix_row(r), &c.xmm[r]);
    for (uint32_t r = 0; r < 4; r++) guest::st128(dst + matrix_row(r), &c.xmm[r]);
}

// Transposes the leading n x n block (n = 3 or 4) of the matrix at m in
// place, word by word: each pair (r, c) <-> (c, r) is read, then written.
inline void transpose_in_place(uint32_t m, uint32_t n) {
    for (uint32_t r = 0; r < n; r++)
        for (uint32_t col = r + 1; col < n; col++) {
            const uint32_t a = m + matrix_element(r, col), b = m + matrix_element(col, r);
            const uint32_t va = guest::ld32(a), vb = guest::ld32(b);
            guest::st32(a, vb);
            guest::st32(b, va);
        }
}

}  // namespace game::frame_loop_tasks_maths
