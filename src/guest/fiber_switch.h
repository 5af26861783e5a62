// The game's fiber switch. The game runs its tasks as library fibers and
// switches between them with the library's SwitchToFiber. Translated code keeps
// state on the host stack, so every guest fiber runs on a host fiber of its
// own: the runtime replaces SwitchToFiber with a switch that pairs each guest
// fiber with a host fiber, saves and restores the guest registers that belong
// to a fiber, and switches host fibers.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {
struct Fiber;
}

namespace guest {

// Guest addresses.
inline constexpr uint32_t kSwitchToFiberAddress = 0x32A293;      // replaced by SwitchToFiber below
inline constexpr uint32_t kDeleteFiberAddress = 0x32A280;        // its replacement calls fiber_release_slot
inline constexpr uint32_t kFiberStartRoutineAddress = 0x32A1AF;  // the library's fiber start routine
inline constexpr uint32_t kFiberTlsIndexAddress = 0x45E84C;      // the library's TLS index (dword)

// Guest records.
inline constexpr uint32_t kTibTlsArrayOffset = 4;      // [fs_base + 4]: the TLS array
inline constexpr uint32_t kTlsCurrentFiberOffset = 8;  // current fiber, in the library's TLS data
inline constexpr uint32_t kFiberTagOffset = 12;        // the slot tag, in a fiber record
inline constexpr uint32_t kFiberTagBase = 0xF1BE0000;  // tag = base | slot index
inline constexpr uint32_t kEmptyExceptionChain = 0xFFFFFFFF;

inline constexpr uint32_t kFiberSlotCount = 512;
inline constexpr uint32_t kFiberHostStackBytes = 0x200000;
// VLK_FIBER_TRACE prints switches only after this many have passed.
inline constexpr uint32_t kFiberTraceSilentSwitches = 2000;

inline constexpr uint32_t fiber_tag(uint32_t slot) { return kFiberTagBase | slot; }

// One guest fiber and the host fiber that runs it.
struct FiberSlot {
    std::atomic<uint32_t> guest_fiber;  // the game's fiber address; 0 = free
    platform::Fiber* host_fiber;        // runs this fiber (a converted thread: its own fiber)
    platform::Fiber* created_fiber;     // the host fiber made for this slot, or null
    int32_t started;                    // has run; the registers below are valid
    std::atomic<int32_t> running;       // a host thread runs it now (read by releases from other threads)
    const void* owner;                  // the thread that last switched away from it
    uint32_t ebx, esi, edi, seh_ebp, esp;
    uint32_t exception_chain;           // the dword at [fs_base]
};
static_assert(sizeof(FiberSlot) == 64, "FiberSlot is 64 bytes");

// The replacement of the library's SwitchToFiber (stdcall, one argument: the
// target fiber). Registered in the function table at kSwitchToFiberAddress.
void SwitchToFiber();

// Frees the slot of guest_fiber when that fiber neither is the calling
// thread's current fiber nor runs anywhere, deleting its host fiber. Called
// before the game frees the fiber record.
void fiber_release_slot(uint32_t guest_fiber);

// Entry of every created host fiber: sets up the guest registers of a fresh
// fiber and calls the library's fiber start routine, which must never return.
void fiber_start_routine(FiberSlot* q);

// The game's current-fiber variable of the calling thread (its guest address),
// reached through [fs_base + 4] and the library's TLS index.
uint32_t fiber_current_variable();

// Diagnostics and tests: the slot index that names guest_fiber, or -1.
int32_t fiber_slot_index(uint32_t guest_fiber);
const FiberSlot* fiber_slot(uint32_t index);
// Number of slots searched (VLK_FIBER_SLOTS: 3..511, otherwise 512).
uint32_t fiber_slots_searched();
// Tests: frees every slot whose host fiber is not running, forgets the calling
// thread's slots and re-reads VLK_FIBER_SLOTS and VLK_FIBER_TRACE.
void fiber_switch_reset_for_tests();

}  // namespace guest
