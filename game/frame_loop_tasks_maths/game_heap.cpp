// The game heap's allocation and free.
#include "game/frame_loop_tasks_maths/game_heap.h"

#include "guest/translated.h"

namespace game::frame_loop_tasks_maths {
using namespace guest;

namespace {

uint32_t next_of(uint32_t header) { return ld32(header + kHeapBlockNext); }
uint32_t units_of(uint32_t header) { return ld32(header + kHeapBlockUnits); }
uint32_t end_of(uint32_t header) { return header + kHeapUnitBytes * units_of(header); }

}  // namespace

GUEST_FUNCTION(AllocHeapBlock) {
    const uint32_t heap = arg32(c, 1);
    const uint32_t size = c.ecx;
    const uint32_t align = c.eax < kHeapUnitBytes ? kHeapUnitBytes : c.eax;
    // Mended: a size near 4 GiB wraps the 32-bit sum into a tiny block -> summed in 64 bits, it fails
    const uint64_t need = ((uint64_t{size} + align - 1) >> 4) + 1;

    // Next fit: from the rover's successor round the ring; the rover's own
    // block is tried last.
    const uint32_t rover = ld32(heap + kHeapRover);
    uint32_t prev = rover;
    uint32_t p = next_of(prev);
    while (units_of(p) < need) {
        if (p == rover) {
            c.eax = 0;
            ret(c);
            return;
        }
        prev = p;
        p = next_of(p);
    }

    const uint32_t units = static_cast<uint32_t>(need);
    uint32_t block = p;
    if (units_of(p) == units) {
        st32(prev + kHeapBlockNext, next_of(p));  // handed over whole
    } else {
        // Cut from the high end: the free part keeps its place on the list.
        const uint32_t left = units_of(p) - units;
        st32(p + kHeapBlockUnits, left);
        block = p + kHeapUnitBytes * left;
        st32(block + kHeapBlockUnits, units);
    }

    // The padding that puts the caller's data on the alignment.
    const uint32_t r = (block + align + 15) % align;
    const uint32_t pad = (align - 1 - r) >> 4;
    st32(block + kHeapBlockPadding, pad);
    uint32_t record = block;
    if (pad > 0) {
        record = block + kHeapUnitBytes * pad;
        st32(record + kHeapBlockUnits, units - pad);
        st32(record + kHeapBlockPadding, pad);
    }

    st32(heap + kHeapRover, prev);
    c.eax = record + kHeapUnitBytes;
    ret(c);
}

GUEST_FUNCTION(FreeHeapBlock) {
    const uint32_t user = c.eax;
    const uint32_t heap = c.edi;
    if (user == 0) {
        ret(c);
        return;
    }
    if (user < heap + kHeapFirstBlock + kHeapUnitBytes ||
        uint64_t{user} > range_end(heap, ld32(heap + kHeapRegionBytes))) {
        ret(c);
        return;
    }
    const uint32_t block = user - kHeapUnitBytes - kHeapUnitBytes * ld32(user - 8);

    // The free block after which the block goes: the one just below it, or
    // the highest one when the block lies above it or below the lowest.
    const uint32_t rover = ld32(heap + kHeapRover);
    uint32_t p = rover;
    for (;;) {
        const uint32_t next = next_of(p);
        if (p < block && block < next) break;
        if (p >= next && (block > p || block < next)) break;
        p = next;
        // Mended: a header already on the list walks the ring for ever -> one turn, then no change
        if (p == rover) {
            ret(c);
            return;
        }
    }

    const uint32_t next = next_of(p);
    if (end_of(block) == next) {
        st32(block + kHeapBlockUnits, units_of(block) + units_of(next));
        st32(block + kHeapBlockNext, next_of(next));
    } else {
        st32(block + kHeapBlockNext, next);
    }
    if (end_of(p) == block) {
        st32(p + kHeapBlockUnits, units_of(p) + units_of(block));
        st32(p + kHeapBlockNext, next_of(block));
    } else {
        st32(p + kHeapBlockNext, block);
    }
    st32(heap + kHeapRover, p);
    ret(c);
}

}  // namespace game::frame_loop_tasks_maths
