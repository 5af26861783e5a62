// The per-frame matrix pool.
#include "game/frame_loop_tasks_maths/matrix_pool.h"

#include "game/frame_loop_tasks_maths/matrix.h"
#include "guest/translated.h"

namespace game::frame_loop_tasks_maths {
using namespace guest;

GUEST_FUNCTION(AllocPoolMatrix) {
    uint32_t source = c.eax;
    uint32_t count = ld32(kMatrixPoolCount);
    c.edx = count;
    // The pool ends exactly at its 2048th matrix: a used-up pool hands out 0
    // and writes nothing.
    if (count > kMatrixPoolCapacity - 1) {
        c.eax = 0;
        ret(c);
        return;
    }
    uint32_t matrix = kMatrixPool + kMatrixSize * count;
    if (source != 0) {
        for (uint32_t i = 0; i < kMatrixSize / 4; i++) st32(matrix + 4 * i, ld32(source + 4 * i));
        c.ecx = 0;
    }
    count++;
    st32(kMatrixPoolCount, count);
    c.edx = count;
    c.eax = matrix;
    ret(c);
}


}  // namespace game::frame_loop_tasks_maths
