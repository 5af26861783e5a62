// Model node-table word and model part draw queuing. The draw routines belong
// to the render utilities and the draw queue; they are reached through the
// function table.
#include "game/frame_loop_tasks_maths/model_draw.h"

#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "guest/translated.h"

namespace game {
using namespace guest;

void GetModelNodeTableWord22() {
    GUEST_ENTRY(kGetModelNodeTableWord22Address);
    GuestContext& c = ctx();
    uint32_t header = ld32(c.eax + kModelInstanceHeader);
    uint32_t table = ld32(header + kModelHeaderNodeTable);
    c.ecx = table;
    // Without a node table the game's routine reads guest address 22, where
    // nothing of the model lies; the count it stands for is 0 then.
    if (table != ld32(header + kModelHeaderWord24))
        c.eax = static_cast<uint32_t>(static_cast<int32_t>(lds16(header + table + kNodeTableWord22)));
    else
        c.eax = 0;
    ret(c);
}

void QueueModelPartDraw() {
    GUEST_ENTRY(kQueueModelPartDrawAddress);
    GuestContext& c = ctx();
    uint32_t args = c.esp;  // stack 1..3 at args + 4, + 8, + 12
    push32(c, 0);           // scale 0.0
    push32(c, c.esi);       // part index
    c.eax = ld32(c.edi + kModelInstanceHeader);
    call_dispatch(c, kScaleModelPartBoundsAddress, kQueueModelPartDrawAddress);
    push32(c, 0);
    push32(c, ld32(args + 12));
    push32(c, ld32(args + 8));
    push32(c, ld32(args + 4));
    push32(c, c.edi);
    c.eax = c.esi;
    call_dispatch(c, kQueueDrawAddress, kQueueModelPartDrawAddress);
    c.esp += 28;  // the arguments of both calls
    ret(c);
}

void AddDrawQueueEntryScaled() {
    GUEST_ENTRY(kAddDrawQueueEntryScaledAddress);
    GuestContext& c = ctx();
    uint32_t scale = c.eax;
    // Strict comparisons: of equal values the earlier stays, and a NaN y or z
    // is never taken.
    float m = ldf(scale + 0);
    float y = ldf(scale + 4);
    if (m < y) m = y;
    float z = ldf(scale + 8);
    if (m < z) m = z;
    float floor = ldf(kMinDrawScaleConstant);
    if (m < floor) m = floor;
    c.xmm[0] = Xmm{};
    c.xmm[0].f[0] = m;
    c.xmm[1] = Xmm{};
    c.xmm[1].f[0] = floor;
    stf(c.ecx + kModelNodeDrawScale, m);
    c.eax = ld32(c.esp + 4);
    push32(c, 0);
    call_dispatch(c, kAddDrawQueueEntryAddress, kAddDrawQueueEntryScaledAddress);
    c.esp += 4;
    ret(c);
}

GUEST_FUNCTION_TABLE(kModelDrawFunctions,
                     {kGetModelNodeTableWord22Address, 0, GetModelNodeTableWord22},
                     {kQueueModelPartDrawAddress, 0, QueueModelPartDraw},
                     {kAddDrawQueueEntryScaledAddress, 0, AddDrawQueueEntryScaled});

}  // namespace game
