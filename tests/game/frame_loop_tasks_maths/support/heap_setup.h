// The owners' creation of a game heap over [base, base + size), as tests
// plant it: the heap word and size, a sentinel block, and one free block of
// every unit but the sentinel's and the header's on the circular list.
#pragma once

#include <cstdint>

#include "guest/memory.h"

namespace heap_test {

inline void create_heap(uint32_t base, uint32_t size) {
    guest::st32(base + 0, base + 16);
    guest::st32(base + 4, size);
    guest::st32(base + 16, base + 32);
    guest::st32(base + 20, 0);
    guest::st32(base + 32, base + 16);
    guest::st32(base + 36, size / 16 - 2);
}

}  // namespace heap_test
