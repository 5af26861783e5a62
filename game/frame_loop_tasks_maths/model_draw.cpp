// Model node-table word and model part draw queuing. The draw routines belong
// to the render utilities and the draw queue, which are not translated yet:
// they are reached by dispatched calls (game/unwritten.h).
#include "game/frame_loop_tasks_maths/model_draw.h"

#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/unwritten.h"
#include "guest/translated.h"

namespace game::frame_loop_tasks_maths {
using namespace guest;

GUEST_FUNCTION(GetModelNodeTableWord22) {
    uint32_t header = ld32(c.eax + kModelInstanceHeader);
    uint32_t table = ld32(header + kModelHeaderNodeTable);
    c.ecx = table;
    if (table != ld32(header + kModelHeaderWord24))
        c.eax = static_cast<uint32_t>(static_cast<int32_t>(lds16(header + table + kNodeTableWord22)));
    else
        c.eax = 0;  // Mended: no node table: the game reads the i16 at guest address 22 -> 0

    ret(c);
}

GUEST_FUNCTION(QueueModelPartDraw) {
    const uint32_t w1 = arg32(c, 1), w2 = arg32(c, 2), w3 = arg32(c, 3);
    push32(c, 0);      // scale 0.0
    push32(c, c.esi);  // part index
    c.eax = ld32(c.edi + kModelInstanceHeader);
    call_dispatch(c, render_utilities::kScaleModelPartBoundsAddress, kQueueModelPartDrawAddress);
    push32(c, 0);
    push32(c, w3);
    push32(c, w2);
    push32(c, w1);
    push32(c, c.edi);
    c.eax = c.esi;
    call_dispatch(c, scene_task_drawing_passes::kQueueDrawAddress, kQueueModelPartDrawAddress);
    c.esp += 28;  // the arguments of both calls
    ret(c);
}

GUEST_FUNCTION(AddDrawQueueEntryScaled) {
    uint32_t scale = c.eax;
    // Strict comparisons: of equal values the earlier stays, and a NaN y or z
    // is never taken.
    float m = ldf(scale + 0);
    float y = ldf(scale + 4);
    if (m < y) m = y;
    float z = ldf(scale + 8);
    if (m < z) m = z;
    const float floor = ldf(kMinDrawScaleConstant);
    if (m < floor) m = floor;
    stf(c.ecx + render_utilities::kModelNodeDrawScale, m);
    c.eax = arg32(c, 1);
    push32(c, 0);
    call_dispatch(c, scene_task_drawing_passes::kAddDrawQueueEntryAddress, kAddDrawQueueEntryScaledAddress);
    c.esp += 4;  // the argument
    ret(c);
}


}  // namespace game::frame_loop_tasks_maths
