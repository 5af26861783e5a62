#include "patches/fiber_deletion.h"

#include "guest/fiber_switch.h"
#include "guest/translated.h"

namespace patches {
using namespace guest;

void DeleteFiber() {
    GuestContext& c = ctx();
    uint32_t fiber = ld32(c.esp + 4);
    fiber_release_slot(fiber);
    // stdcall kernel routine (word +4, word +8): it removes both arguments.
    // A routine that cannot be reached leaves them on the stack; esp is put
    // back either way so the return below pops the right words.
    uint32_t esp = c.esp;
    push32(c, ld32(fiber + kFiberRecordKernelWord2));
    push32(c, ld32(fiber + kFiberRecordKernelWord1));
    call_dispatch(c, ld32(kDeleteFiberKernelThunk), kDeleteFiberAddress);
    c.esp = esp;
    ret(c, 4);
}

void register_overrides(GuestTable& table) {
    table.add_override({kDeleteFiberAddress, DeleteFiber, "DeleteFiber", nullptr});
}

}  // namespace patches
