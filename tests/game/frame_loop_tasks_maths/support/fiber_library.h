// Stand-ins for the console library's fiber routines, for tests of the task
// scheduler: the runtime's own SwitchToFiber (guest/fiber_switch.h) does the
// switching, these fakes build and delete the guest side of the fibers.
//
// Their fiber record (this fixture's own layout, 32 bytes at the top of the
// fiber's guest stack): +0 start routine, +4 parameter, +8 stack size, +12
// left to the runtime's slot tag. The fiber's stack lies below the record.
// The calling thread's TIB (at the context template's fs_base) points at a
// TLS block that holds the current fiber, as the runtime's switch reads it.
#pragma once

#include <cstdint>
#include <vector>

#include "support/fake_recorder.h"

namespace scheduler_test {

// Guest layout: the converted thread's fiber record and the stacks of created
// fibers lie above the harness's watched 16 MiB.
inline constexpr uint32_t kTlsArray = 0x5100;
inline constexpr int32_t kTlsIndex = -16;
inline constexpr uint32_t kTlsData = 0x5200;
inline constexpr uint32_t kMainFiberRecord = 0x1800000;
inline constexpr uint32_t kFiberStacks = 0x2000000;
inline constexpr uint32_t kFiberRecordBytes = 32;

struct GuestFiber {
    uint32_t record;
    uint32_t stack_lo;  // the stack is [stack_lo, record)
    uint32_t start;
    uint32_t parameter;
    uint32_t stack_size;
};

class FiberLibrary {
public:
    // Fakes ConvertThreadToFiber, CreateFiber, DeleteFiber and the library's
    // fiber start routine in fakes, lays out the thread's TIB and TLS and
    // resets the runtime's fiber switch.
    explicit FiberLibrary(testing_support::FakeRecorder& fakes);
    ~FiberLibrary();

    // Lays the TIB and TLS out again (after a test call reset the context).
    static void lay_out_thread();

    const std::vector<GuestFiber>& created() const { return created_; }
    const std::vector<uint32_t>& deleted() const { return deleted_; }
    // The created fiber whose guest stack holds address, or null.
    const GuestFiber* stack_of(uint32_t address) const;
    // The fiber the calling thread runs, as the library keeps it.
    static uint32_t current_fiber();

    testing_support::FakeFunction& convert;
    testing_support::FakeFunction& create;
    testing_support::FakeFunction& remove;
    testing_support::FakeFunction& start_routine;

private:
    std::vector<GuestFiber> created_;
    std::vector<uint32_t> deleted_;
    uint32_t next_stack_ = kFiberStacks;
};

}  // namespace scheduler_test
