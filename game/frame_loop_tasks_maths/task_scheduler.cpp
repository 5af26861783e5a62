// The task scheduler: task creation and ending, the per-frame passes over the
// task table and the per-slot time measurement.
#include "game/frame_loop_tasks_maths/task_scheduler.h"

#include "game/frame_loop_tasks_maths/pad_input.h"
#include "game/unwritten.h"
#include "guest/fiber_switch.h"
#include "guest/machine.h"
#include "guest/translated.h"

namespace game::frame_loop_tasks_maths {
using namespace guest;

namespace {

uint32_t task_record(uint32_t slot) { return kTaskTable + slot * kTaskRecordSize; }
uint32_t stamp_of(uint32_t record, uint32_t parity) { return record + kTaskStamps + 8 * parity; }

// push fiber; call SwitchToFiber. Comes back when another fiber switches to
// this one.
void switch_to_fiber(GuestContext& c, uint32_t fiber, uint32_t ret_addr) {
    push32(c, fiber);
    call_dispatch(c, kSwitchToFiberAddress, ret_addr);
}

// push fiber; call DeleteFiber.
void delete_fiber(GuestContext& c, uint32_t fiber, uint32_t ret_addr) {
    push32(c, fiber);
    call_dispatch(c, kDeleteFiberAddress, ret_addr);
}

// The pad steps, so that every pass sees fresh pad data.
void pad_steps(GuestContext& c) {
    call(c, PollInputDevices, kRunTasksAddress);
    call(c, UpdatePadInputs, kRunTasksAddress);
    call(c, UpdatePadFeedback, kRunTasksAddress);
}

// One visit of a slot in a pass: the slot's stamp, then the count-down and,
// when it reaches 0, the task's run.
void visit_slot(GuestContext& c, uint32_t slot) {
    const uint32_t record = task_record(slot);
    st64(stamp_of(record, ld32(kTaskPassParity)), recomp_rdtsc());
    if ((ld32(record + kTaskFlags) & (kTaskAlive | kTaskSkip)) != kTaskAlive) return;
    const int32_t sleep = lds32(record + kTaskSleep);
    const int32_t left = sleep > 0 ? sleep - 1 : 0;
    st32(record + kTaskSleep, static_cast<uint32_t>(left));
    if (left != 0) return;
    switch_to_fiber(c, ld32(record + kTaskFiber), kRunTasksAddress);
    if ((ld32(record + kTaskFlags) & kTaskAlive) != 0) return;
    // The task ended (returned or killed itself): its fiber goes now that it
    // no longer runs.
    st32(record + kTaskFlags, 0);
    const uint32_t fiber = ld32(record + kTaskFiber);
    if (fiber != 0) {
        delete_fiber(c, fiber, kRunTasksAddress);
        st32(record + kTaskFiber, 0);
    }
}

}  // namespace

GUEST_FUNCTION(TaskEntry) {
    const uint32_t record = arg32(c, 1);
    call_dispatch(c, ld32(record + kTaskProcedure), kTaskEntryAddress);
    st32(task_record(ld32(kCurrentTaskIndex)) + kTaskFlags, 0);
    switch_to_fiber(c, ld32(kSchedulerFiber), kTaskEntryAddress);
    // The scheduler deletes the fiber of an ended task, so nothing comes back
    // here; the library's start routine would get the return.
    ret(c, 4);
}

GUEST_FUNCTION(CreateTask) {
    const uint32_t procedure = arg32(c, 1);
    const uint32_t record = task_record(c.eax);
    const uint32_t old_fiber = ld32(record + kTaskFiber);
    if (old_fiber != 0) delete_fiber(c, old_fiber, kCreateTaskAddress);
    st32(record + kTaskFlags, kTaskAlive | kTaskFresh);
    st32(record + kTaskSleep, 0);
    st32(record + kTaskProcedure, procedure);
    push32(c, record);
    push32(c, kTaskEntryAddress);
    push32(c, kTaskFiberStackSize);
    call_dispatch(c, kCreateFiberAddress, kCreateTaskAddress);
    st32(record + kTaskFiber, c.eax);
    ret(c);
}

GUEST_FUNCTION(KillTask) {
    const uint32_t slot = c.eax;
    const uint32_t record = task_record(slot);
    st32(record + kTaskFlags, 0);
    if (slot == ld32(kCurrentTaskIndex)) {
        // A task ending itself: away at once; the scheduler deletes the fiber.
        switch_to_fiber(c, ld32(kSchedulerFiber), kKillTaskAddress);
        ret(c);
        return;
    }
    const uint32_t fiber = ld32(record + kTaskFiber);
    if (fiber != 0) {
        delete_fiber(c, fiber, kKillTaskAddress);
        st32(record + kTaskFiber, 0);
    }
    ret(c);
}

GUEST_FUNCTION(InitTasks) {
    st32(kCurrentTaskIndex, 0xFFFFFFFFu);
    st32(kTaskPassParity, 0);
    for (uint32_t slot = 0; slot < kTaskCount; slot++) {
        const uint32_t record = task_record(slot);
        st32(record + kTaskFlags, 0);
        st32(record + kTaskSleep, 0);
        st32(record + kTaskFiber, 0);
        st32(record + kTaskProcedure, 0);
    }
    push32(c, 0);
    call_dispatch(c, kConvertThreadToFiberAddress, kInitTasksAddress);
    st32(kSchedulerFiber, c.eax);
    st32(kTaskPassesThisFrame, 0);
    st32(kTaskPassIndex, 0);
    st32(kTaskPassesPerFrame, 1);
    ret(c);
}

GUEST_FUNCTION(RunTasks) {
    // Each task fiber leaves its own registers behind when it switches back:
    // the caller's are saved here and given back at the end.
    push32(c, c.ebp);
    push32(c, c.ebx);
    push32(c, c.esi);
    push32(c, c.edi);
    st32(kTaskPassesThisFrame, ld32(kTaskPassesPerFrame));
    st32(kTaskPassIndex, 0);
    for (int32_t pass = 0; pass < lds32(kTaskPassesThisFrame); pass++) {
        if (pass > 0) pad_steps(c);
        st32(kCurrentTaskIndex, 0);
        for (int32_t slot; (slot = lds32(kCurrentTaskIndex)) < static_cast<int32_t>(kTaskCount);) {
            visit_slot(c, static_cast<uint32_t>(slot));
            // Tasks created in a higher slot during the pass run in this pass.
            st32(kCurrentTaskIndex, ld32(kCurrentTaskIndex) + 1);
        }
        const uint32_t parity = ld32(kTaskPassParity);
        st64(kTaskPassEndStamps + 8 * parity, recomp_rdtsc());
        st32(kTaskPassTotal, ld32(kTaskPassTotal) + 1);
        st32(kTaskPassParity, parity ^ 1);
        st32(kTaskPassIndex, static_cast<uint32_t>(pass + 1));
    }
    st32(kCurrentTaskIndex, 0xFFFFFFFFu);
    c.edi = pop32(c);
    c.esi = pop32(c);
    c.ebx = pop32(c);
    c.ebp = pop32(c);
    ret(c);
}

GUEST_FUNCTION(GetTaskState) {
    const uint32_t flags = ld32(task_record(c.eax) + kTaskFlags);
    c.eax = (flags & kTaskAlive) == 0 ? kTaskStateFree : (flags & kTaskSkip) != 0 ? kTaskStateSkipped : kTaskStateAlive;
    ret(c);
}

GUEST_FUNCTION(MeasureTaskTimes) {
    // The parity of the pass that just ended.
    const uint32_t parity = ld32(kTaskPassParity) ^ 1;
    for (uint32_t slot = 0; slot < kTaskCount; slot++) {
        const uint64_t start = ld64(stamp_of(task_record(slot), parity));
        const uint64_t end = slot + 1 < kTaskCount ? ld64(stamp_of(task_record(slot + 1), parity))
                                                   : ld64(kTaskPassEndStamps + 8 * parity);
        st64(kTaskTimes + 8 * slot, end - start);
    }
    ret(c);
}

}  // namespace game::frame_loop_tasks_maths
