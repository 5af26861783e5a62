// A guest address space for tests: the 4 GiB window with RAM committed from
// guest 0 (64 MiB by default), guest_base pointing at it, and the calling
// thread's context reset to the template with a stack near the top of RAM.
// With the fixed guest base (the usual build) the window sits at one address,
// so only one GuestMemory (or memory layout) can exist at a time; a second one
// ends the test program with a line that says why.
#pragma once

#include <cstdint>

#include "guest/context.h"
#include "platform/address_space.h"

namespace testing_support {

class GuestMemory {
public:
    explicit GuestMemory(uint64_t ram_bytes = 64ull << 20);
    ~GuestMemory();
    GuestMemory(const GuestMemory&) = delete;
    GuestMemory& operator=(const GuestMemory&) = delete;

    platform::AddressSpace& space() { return space_; }
    uint64_t ram_bytes() const { return ram_; }
    // A fresh context for the calling thread with esp = stack_top.
    static void reset_context(uint32_t stack_top = kStackTop);

    static constexpr uint32_t kStackTop = 0xF7FFF0;

private:
    platform::AddressSpace space_;
    uint64_t ram_;
    uint8_t* saved_base_;
};

}  // namespace testing_support
