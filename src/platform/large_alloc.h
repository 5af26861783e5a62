// Large zero-filled host allocations for lookup tables that are read at random
// (the flat dispatch table): backed by huge pages where the host offers them,
// to keep translation misses off the hot path.
#pragma once

#include <cstddef>

namespace platform {

// size bytes of zeroed memory, or null.
void* large_alloc_zeroed(size_t size);
void large_free(void* p, size_t size);

}  // namespace platform
