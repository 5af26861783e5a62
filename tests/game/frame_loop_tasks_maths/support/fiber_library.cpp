#include "support/fiber_library.h"

#include "game/unwritten.h"
#include "guest/fiber_switch.h"
#include "guest/translated.h"

namespace scheduler_test {

using namespace guest;
using testing_support::FakeCall;

// A guest address the start routine's call of the fiber's start address
// returns to (nothing returns there in a sound run).
constexpr uint32_t kStartRoutineReturn = kFiberStartRoutineAddress + 0x20;

void FiberLibrary::lay_out_thread() {
    const uint32_t tib = kTemplateFsBase;
    ctx().fs_base = tib;
    st32(tib, kEmptyExceptionChain);
    st32(tib + kTibTlsArrayOffset, kTlsArray);
    st32(kTlsArray + 4u * static_cast<uint32_t>(kTlsIndex), kTlsData);
    st32(kFiberTlsIndexAddress, static_cast<uint32_t>(kTlsIndex));
}

uint32_t FiberLibrary::current_fiber() { return ld32(fiber_current_variable()); }

FiberLibrary::FiberLibrary(testing_support::FakeRecorder& fakes)
    : convert(fakes.fake(game::frame_loop_tasks_maths::kConvertThreadToFiberAddress, "ConvertThreadToFiber")),
      create(fakes.fake(game::frame_loop_tasks_maths::kCreateFiberAddress, "CreateFiber")),
      remove(fakes.fake(kDeleteFiberAddress, "DeleteFiber")),
      start_routine(fakes.fake(kFiberStartRoutineAddress, "FiberStartRoutine")) {
    fiber_switch_reset_for_tests();
    lay_out_thread();
    convert.args(1).releases(4).clobbers({testing_support::Reg::ECX, testing_support::Reg::EDX})
        .computes([](GuestContext& c, const FakeCall& call) {
            fill(kMainFiberRecord, 0, kFiberRecordBytes);
            st32(kMainFiberRecord + 4, call.arg(1));
            st32(fiber_current_variable(), kMainFiberRecord);
            c.eax = kMainFiberRecord;
        });
    create.args(3).releases(12).clobbers({testing_support::Reg::ECX, testing_support::Reg::EDX})
        .computes([this](GuestContext& c, const FakeCall& call) {
            GuestFiber f;
            f.stack_size = call.arg(1);
            f.start = call.arg(2);
            f.parameter = call.arg(3);
            f.stack_lo = next_stack_;
            f.record = next_stack_ + f.stack_size;
            next_stack_ += f.stack_size + 0x1000;
            fill(f.record, 0, kFiberRecordBytes);
            st32(f.record + 0, f.start);
            st32(f.record + 4, f.parameter);
            st32(f.record + 8, f.stack_size);
            created_.push_back(f);
            c.eax = f.record;
        });
    remove.args(1).releases(4).clobbers({testing_support::Reg::EAX, testing_support::Reg::ECX, testing_support::Reg::EDX})
        .computes([this](GuestContext&, const FakeCall& call) {
            fiber_release_slot(call.arg(1));
            deleted_.push_back(call.arg(1));
        });
    // Entered on the fiber's new host fiber with esp = fiber - 8 and the
    // return address pushed: reads the start address and parameter from the
    // record and calls the start address (stdcall, one argument).
    start_routine.computes([](GuestContext& c, const FakeCall&) {
        const uint32_t fiber = c.esp + 12;
        push32(c, ld32(fiber + 4));
        call_dispatch(c, ld32(fiber + 0), kStartRoutineReturn);
    });
}

FiberLibrary::~FiberLibrary() { fiber_switch_reset_for_tests(); }

const GuestFiber* FiberLibrary::stack_of(uint32_t address) const {
    for (const GuestFiber& f : created_)
        if (address >= f.stack_lo && address < f.record) return &f;
    return nullptr;
}

}  // namespace scheduler_test
