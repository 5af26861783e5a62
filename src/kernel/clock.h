// The kernel's millisecond tick count.
#pragma once

#include <cstdint>

// Milliseconds since the tick base (the first call).
uint32_t kernel_tick_count();
