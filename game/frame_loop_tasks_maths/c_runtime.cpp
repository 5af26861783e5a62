// The C runtime's float-to-integer conversion.
#include "game/frame_loop_tasks_maths/c_runtime.h"

#include <cmath>

#include "guest/translated.h"

namespace game::frame_loop_tasks_maths {
using namespace guest;

// The routine switches the control word to truncation, stores ST(0) as a
// 64-bit integer (fistp) and restores the control word; its frame and
// temporaries live below esp and leave nothing behind.
GUEST_FUNCTION(_ftol) {
    double v = fpop(c);
    uint64_t result = 0x8000000000000000ull;
    if (v > -9223372036854775809.0 && v < 9223372036854775808.0)
        result = static_cast<uint64_t>(static_cast<int64_t>(v));
    c.eax = static_cast<uint32_t>(result);
    c.edx = static_cast<uint32_t>(result >> 32);
    ret(c);
}


}  // namespace game::frame_loop_tasks_maths
