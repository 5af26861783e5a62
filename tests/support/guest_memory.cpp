#include "support/guest_memory.h"

#include <cstdio>
#include <cstdlib>

namespace testing_support {

GuestMemory::GuestMemory(uint64_t ram_bytes) : ram_(ram_bytes), saved_base_(guest::guest_base) {
    if (!space_.reserve((4ull << 30) + 0x10000) || !space_.commit(0, ram_bytes, "test RAM")) {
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
