// Colour packing.
#include "game/frame_loop_tasks_maths/pack_color.h"

#include "game/frame_loop_tasks_maths/c_runtime.h"
#include "guest/translated.h"

namespace game::frame_loop_tasks_maths {
using namespace guest;

namespace {
// fld dword [esi + offset]; call _ftol.
uint32_t convert_channel(GuestContext& c, uint32_t offset) {
    fpush(c, static_cast<double>(ldf(c.esi + offset)));
    call(c, _ftol, kPackColorAddress);
    return c.eax;
}
}  // namespace

// The channels are converted in the order alpha, red, green, blue; the packed
// value is built in EDI, which the routine saves and restores.
GUEST_FUNCTION(PackColor) {
    push32(c, c.edi);
    c.edi = convert_channel(c, kFloatColorAlpha) << 8;
    c.edi = (c.edi | (convert_channel(c, kFloatColorRed) & 0xFF)) << 8;
    c.edi = (c.edi | (convert_channel(c, kFloatColorGreen) & 0xFF)) << 8;
    c.eax = c.edi | (convert_channel(c, kFloatColorBlue) & 0xFF);
    c.edi = pop32(c);
    ret(c);
}


}  // namespace game::frame_loop_tasks_maths
