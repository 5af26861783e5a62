// The 64-byte matrix copy the maths library's operations share.
#pragma once

#include <cstdint>

#include "game/frame_loop_tasks_maths/matrix.h"
#include "guest/translated.h"

namespace game {

// A 64-byte matrix copy as the game does it: four 16-byte loads into
// XMM0..XMM3, then four stores (so an overlapping source is read whole first).
inline void copy_matrix(guest::GuestContext& c, uint32_t dst, uint32_t src) {
    for (uint32_t r = 0; r < 4; r++) guest::ld128(src + matrix_row(r), &c.xmm[r]);
    for (uint32_t r = 0; r < 4; r++) guest::st128(dst + matrix_row(r), &c.xmm[r]);
}

}  // namespace game
