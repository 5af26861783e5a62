// Offsets in loaded data blocks turned into guest addresses.
#include "game/frame_loop_tasks_maths/relocation.h"

#include "guest/translated.h"

namespace game::frame_loop_tasks_maths {
using namespace guest;

GUEST_FUNCTION(RelocateResource) {
    const uint32_t block = c.edx;
    if (ld32(block + kResourceRelocated) != 0) {
        c.eax = 1;
        ret(c);
        return;
    }
    const uint32_t count = ld32(block + kResourceEntryCount);
    const uint32_t table = block + ld32(block + kResourceTableOffset);
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t entry = table + 4 * i;
        const uint32_t offset = ld32(entry);
        if (offset != 0) st32(entry, offset + block);
    }
    st32(block + kResourceRelocated, 1);
    c.eax = 0;
    ret(c);
}

GUEST_FUNCTION(RelocateNestedLists) {
    const uint32_t depth = c.ebx;
    const uint32_t base = c.edi;
    if (depth > kNestedListsMaxDepth) {
        ret(c);
        return;
    }
    // One position per level; depth 0 is one list, as depth 1.
    const uint32_t last = depth == 0 ? 0 : depth - 1;
    uint32_t position[kNestedListsMaxDepth] = {c.eax, 0, 0};
    uint32_t level = 0;
    for (;;) {
        uint32_t entry = ld32(position[level]);
        if (entry == 0) {
            if (level == 0) break;
            level--;
            position[level] += 4;
            continue;
        }
        if (entry < base) {
            entry += base;
            st32(position[level], entry);
        }
        if (level < last) {
            level++;
            position[level] = entry;
        } else {
            position[level] += 4;
        }
    }
    ret(c);
}

}  // namespace game::frame_loop_tasks_maths
