#include "support/guest_memory.h"

#include <cstdio>
#include <cstdlib>

namespace testing_support {

GuestMemory::GuestMemory(uint64_t ram_bytes) : ram_(ram_bytes), saved_base_(guest::guest_base) {
    // With the fixed base there is one window at a time: reserve_guest_window
    // says so when another is still held.
    if (!guest::reserve_guest_window(space_)) {
        std::fprintf(stderr, "test guest memory: cannot reserve the guest window\n");
        std::abort();
    }
    if (!space_.commit(0, ram_bytes, "test RAM")) {
        std::fprintf(stderr, "test guest memory: cannot map\n");
        std::abort();
    }
    guest::guest_base = space_.base();
    reset_context();
}

GuestMemory::~GuestMemory() {
    guest::guest_base = saved_base_;
    space_.release();
}

void GuestMemory::reset_context(uint32_t stack_top) {
    guest::ctx() = guest::kContextTemplate;
    guest::ctx().esp = stack_top;
}

}  // namespace testing_support
