// Row arithmetic the maths library's operations share: a matrix's rows
// weighted by a point's coordinates, and two rows turned by an angle. Each
// helper forms its sums and products in the order the game's routines do,
// with the game's operand order (guest/sse.h): when both operands are NaN
// the order decides which NaN comes out.
#pragma once

#include <xmmintrin.h>

#include <cstdint>

#include "game/frame_loop_tasks_maths/maths_x87.h"
#include "game/frame_loop_tasks_maths/matrix.h"
#include "guest/sse.h"
#include "guest/sse_memory.h"

namespace game::frame_loop_tasks_maths {

// (x row0 + y row1) + z row2 of the matrix at m, four lanes, rows read now:
// a direction through m.
inline __m128 weighted_rows(uint32_t m, float x, float y, float z) {
    using namespace guest::sse;
    const __m128 r0 = load_ps(m + matrix_row(0)), r1 = load_ps(m + matrix_row(1));
    const __m128 r2 = load_ps(m + matrix_row(2));
    return addps(addps(mulps(broadcast(x), r0), mulps(broadcast(y), r1)), mulps(broadcast(z), r2));
}

// ((x row0 + y row1) + z row2) + row3: a point through m, the translation
// added last.
inline __m128 point_row3_last(uint32_t m, float x, float y, float z) {
    using namespace guest::sse;
    return addps(weighted_rows(m, x, y, z), load_ps(m + matrix_row(3)));
}

// ((row3 + x row0) + y row1) + z row2: a point through m, starting from the
// translation.
inline __m128 point_row3_first(uint32_t m, float x, float y, float z) {
    using namespace guest::sse;
    const __m128 r0 = load_ps(m + matrix_row(0)), r1 = load_ps(m + matrix_row(1));
    const __m128 r2 = load_ps(m + matrix_row(2)), r3 = load_ps(m + matrix_row(3));
    return addps(addps(addps(r3, mulps(broadcast(x), r0)), mulps(broadcast(y), r1)), mulps(broadcast(z), r2));
}

// The order in which a rotation adds the two products of the new row P. The
// rotations of CurrentMatrix form s Q + c P, the rotations of a given matrix
// c P + s Q: the game's two families differ here, and with a NaN in both
// products the sum returns the first one's, so each keeps its own order.
enum class RowSum { SineFirst, CosineFirst };

// Rows P and Q of the matrix at m turned by (cos, sin): P' = c P + s Q (in
// the order `sum` gives) and Q' = c Q - s P, xyz only, both from the rows as
// read on entry; P is written first.
inline void turn_rows(uint32_t m, uint32_t p_row, uint32_t q_row, SinCos sc, RowSum sum) {
    using namespace guest::sse;
    const uint32_t pa = m + matrix_row(p_row), qa = m + matrix_row(q_row);
    const __m128 vc = broadcast(sc.cos), vs = broadcast(sc.sin);
    const __m128 p = load_ps(pa), q = load_ps(qa);
    const __m128 sq = mulps(vs, q), cp = mulps(vc, p);
    const __m128 np = sum == RowSum::SineFirst ? addps(sq, cp) : addps(cp, sq);
    const __m128 nq = subps(mulps(vc, q), mulps(vs, p));
    store_ps(pa, with_w_of(np, p));
    store_ps(qa, with_w_of(nq, q));
}

}  // namespace game::frame_loop_tasks_maths
