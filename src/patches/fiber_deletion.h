// The runtime's replacement of the console library's fiber deletion: every
// guest fiber runs on a host fiber of its own (guest/fiber_switch.h), which
// must be released when the game deletes the fiber, or the slots run out.
#pragma once

#include <cstdint>

namespace guest {
class GuestTable;
}

namespace patches {

// The import thunk word (kernel import slot 57) through which the library
// reaches the kernel's fiber-stack release.
inline constexpr uint32_t kDeleteFiberKernelThunk = 0x3E1504;
// The two words of a fiber record passed to that kernel routine.
inline constexpr uint32_t kFiberRecordKernelWord1 = 4;
inline constexpr uint32_t kFiberRecordKernelWord2 = 8;

// DeleteFiber (stdcall, stack 1: the fiber record): releases the record's
// host fiber, then calls the kernel routine with the record's words +4 and +8
// and returns its result in EAX.
void DeleteFiber();

// The game patches' overrides of guest functions.
void register_overrides(guest::GuestTable& table);

}  // namespace patches
