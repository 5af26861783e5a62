// Guest structured-exception support of the first layer: the unwind over the
// thread's registration list, raising (reported only), asserts and the context
// and stack-walk stubs.
#pragma once

#include <cstdint>

namespace kernel {

// The guest stack the calling thread runs on now, [low, high): a worker's own
// 512 KB stack, the boot stack (which holds the service stacks), or, for a
// task fiber's stack elsewhere, from the current esp to the end of the guest
// heap block holding it (at most 1 MB of mapped memory when no block does).
struct GuestStackRange {
    uint32_t low;
    uint32_t high;
};
GuestStackRange kernel_current_guest_stack();

// Calls of RtlRaiseException so far (tests).
uint32_t kernel_raise_exception_count();

}  // namespace kernel
