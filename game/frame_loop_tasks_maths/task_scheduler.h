// The task scheduler: the game's long-lived activities (game flow, scene,
// characters, camera, user interface, jobs) run as cooperative tasks, each on
// a library fiber of its own, in a fixed table of 18 slots. Once per frame
// RunTasks visits the slots in index order and switches to every task that is
// due; a task runs until it switches back to the scheduler fiber.
//
// A task yields by clearing kTaskFresh in its own flags, storing a sleep
// count N (1 = run again in the next pass) and switching to SchedulerFiber; it
// ends by returning from its procedure or by KillTask on its own slot.
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

inline constexpr uint32_t kTaskEntryAddress = 0x30c8b0;
inline constexpr uint32_t kCreateTaskAddress = 0x30c8e0;
inline constexpr uint32_t kKillTaskAddress = 0x30c930;
inline constexpr uint32_t kInitTasksAddress = 0x30c980;
inline constexpr uint32_t kRunTasksAddress = 0x30c9d0;
inline constexpr uint32_t kGetTaskStateAddress = 0x30caf0;
inline constexpr uint32_t kMeasureTaskTimesAddress = 0x30e770;

// TaskRecord: 32 bytes.
inline constexpr uint32_t kTaskRecordSize = 32;
inline constexpr uint32_t kTaskFlags = 0;      // u32, 0 = free slot
inline constexpr uint32_t kTaskSleep = 4;      // i32: passes to wait before the task resumes
inline constexpr uint32_t kTaskFiber = 8;      // u32: the library fiber, 0 = none
inline constexpr uint32_t kTaskProcedure = 12; // u32: the task's function, called without arguments
inline constexpr uint32_t kTaskStamps = 16;    // u64[2]: time stamp at the slot, per pass parity

// Task flags.
inline constexpr uint32_t kTaskAlive = 0x01;
inline constexpr uint32_t kTaskFresh = 0x10;   // set at creation, cleared by the task when it first yields
inline constexpr uint32_t kTaskSkip = 0x20;    // passed over: neither counted down nor resumed

// GetTaskState's answers.
inline constexpr uint32_t kTaskStateFree = 0;
inline constexpr uint32_t kTaskStateAlive = 1;
inline constexpr uint32_t kTaskStateSkipped = 0x8001;

// Scheduler state.
inline constexpr uint32_t kTaskTable = 0xd21c00;  // 18 TaskRecords
inline constexpr uint32_t kTaskCount = 18;
inline constexpr uint32_t kTaskPassIndex = 0xd21e40;        // passes completed in this frame
inline constexpr uint32_t kTaskPassTotal = 0xd21e44;        // passes completed since start-up
inline constexpr uint32_t kTaskPassesThisFrame = 0xd21e48;  // copied at the start of RunTasks
inline constexpr uint32_t kCurrentTaskIndex = 0xd21e4c;     // i32: slot being run, -1 outside RunTasks
inline constexpr uint32_t kTaskPassParity = 0xd21e50;       // 0 or 1, toggled after every pass
inline constexpr uint32_t kTaskPassEndStamps = 0xd21e60;    // u64[2]: end of the last pass of each parity
inline constexpr uint32_t kTaskPassesPerFrame = 0xd21e70;   // 1 at start-up; the play flow sets 1 or 2
inline constexpr uint32_t kSchedulerFiber = 0x9570f0;       // the fiber of the thread that runs RunTasks
inline constexpr uint32_t kTaskTimes = 0xd216a0;            // u64[18]: ticks per slot in the last pass

// Every task fiber has a 16 KiB guest stack.
inline constexpr uint32_t kTaskFiberStackSize = 0x4000;

// The fiber start routine (stdcall, stack 1: the TaskRecord): calls the
// record's procedure; when it returns, frees the record of CurrentTaskIndex
// and switches to SchedulerFiber for good.
void TaskEntry();
// EAX: slot 0..17, stack 1: procedure. Deletes the slot's old fiber, then
// flags 0x11, sleep 0, the procedure, and a new fiber that starts TaskEntry on
// the record. The task first runs at the scheduler's next visit of the slot.
// Changes EAX, ECX, EDX.
void CreateTask();
// EAX: slot. A task that kills itself (EAX = CurrentTaskIndex) is freed and
// switches to SchedulerFiber, never to come back (the scheduler deletes its
// fiber); any other slot is freed and its fiber deleted at once. Changes EAX,
// ECX, EDX.
void KillTask();
// No arguments: every slot free, CurrentTaskIndex -1, one pass per frame, and
// the calling thread converted to the scheduler fiber. The slots' time stamps
// are left as they are. Changes EAX, ECX, EDX.
void InitTasks();
// No arguments: the frame's passes over the table (the pad steps run again
// before every pass after the first). Changes EAX, ECX, EDX and XMM0..XMM7;
// whatever the tasks leave in EBX, ESI, EDI and EBP does not come back.
void RunTasks();
// EAX: slot. EAX = 0 for a free slot (flags without kTaskAlive), 0x8001 for an
// alive slot with kTaskSkip, else 1.
void GetTaskState();
// No arguments: TaskTimes from the stamps of the pass that just ended. Changes
// no register.
void MeasureTaskTimes();

}  // namespace game::frame_loop_tasks_maths
