#include "game/frame_loop_tasks_maths/task_scheduler.h"
#include "game/frame_loop_tasks_maths/pad_input.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "game/registration.h"
#include "game/unwritten.h"
#include "guest/fiber_switch.h"
#include "guest/translated.h"
#include "support/fake_recorder.h"
#include "support/fiber_library.h"
#include "support/game_harness.h"

namespace {

using namespace game::frame_loop_tasks_maths;
using namespace testing_support;
using scheduler_test::FiberLibrary;

// Task procedures are fakes at these addresses, one per slot they are made for.
constexpr uint32_t kProcedureBase = 0x600000;
constexpr uint32_t kTaskCodeReturn = 0x600800;  // return address of the task code's calls
uint32_t procedure_of(uint32_t slot) { return kProcedureBase + 0x10 * slot; }
uint32_t record_of(uint32_t slot) { return kTaskTable + kTaskRecordSize * slot; }

std::vector<guest::GuestFunctionEntry> scheduler_rows() {
    auto rows = library_rows(game::frame_loop_tasks_maths::register_functions);
    rows.push_back({guest::kSwitchToFiberAddress, guest::SwitchToFiber, "SwitchToFiber"});
    return rows;
}

// What the game's task code does to wait: clear the fresh flag, store the
// sleep count and switch to the scheduler fiber.
void yield(uint32_t slot, int32_t sleep) {
    guest::GuestContext& c = guest::ctx();
    guest::st32(record_of(slot), guest::ld32(record_of(slot)) & ~kTaskFresh);
    guest::st32(record_of(slot) + kTaskSleep, static_cast<uint32_t>(sleep));
    guest::push32(c, guest::ld32(kSchedulerFiber));
    guest::call_dispatch(c, guest::kSwitchToFiberAddress, kTaskCodeReturn);
}

struct TaskRun {
    int frame;
    std::string what;
    bool operator==(const TaskRun&) const = default;
};
std::ostream& operator<<(std::ostream& o, const TaskRun& r) { return o << "{" << r.frame << ", " << r.what << "}"; }

class TaskSchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (uint32_t i : {0u, 1u, 2u}) {
            pad[i] = &fakes.fake(i == 0 ? kPollInputDevicesAddress : i == 1 ? kUpdatePadInputsAddress : kUpdatePadFeedbackAddress,
                                 "pad step");
            pad[i]->clobbers_volatiles().computes([this, i](guest::GuestContext&, const FakeCall&) {
                events.push_back({frame, i == 0 ? "poll" : i == 1 ? "update" : "feedback"});
            });
        }
        GameCall init(InitTasks);
        init.may_change({Reg::EAX, Reg::ECX, Reg::EDX}).may_write(kTaskTable, kTaskCount * kTaskRecordSize)
            .may_write(kTaskPassIndex, 0x34).may_write(kSchedulerFiber, 4).may_write(scheduler_test::kTlsData, 16);
        FiberLibrary::lay_out_thread();
        ASSERT_TRUE(init.run());
    }

    // The procedure of slot: body runs on the task's fiber each time it is
    // started; a body that returns ends the task.
    void make_procedure(uint32_t slot, std::function<void(uint32_t slot)> body) {
        bodies[slot] = std::move(body);
        fakes.fake(procedure_of(slot), "task").computes([this, slot](guest::GuestContext&, const FakeCall&) {
            bodies[slot](slot);
        });
    }
    // A task that runs forever, logging each run and yielding with sleep.
    void make_looping(uint32_t slot, int32_t sleep) {
        make_procedure(slot, [this, sleep](uint32_t s) {
            for (;;) {
                note_run(s);
                // Junk in the registers a scheduler must not hand back.
                guest::GuestContext& c = guest::ctx();
                c.ebx = 0xB0B00000 | s;
                c.esi = 0x51510000 | s;
                c.edi = 0xD1D10000 | s;
                c.ebp = 0xEBEB0000 | s;
                c.seh_ebp = 0x5E500000 | s;
                yield(s, sleep);
            }
        });
    }
    void note_run(uint32_t slot) {
        events.push_back({frame, "task " + std::to_string(slot)});
        int host_local = 0;
        host_stack[slot].push_back(reinterpret_cast<uintptr_t>(&host_local));
        guest_esp[slot].push_back(guest::ctx().esp);
    }

    // CreateTask as game code calls it.
    void create(uint32_t slot) {
        GameCall call(CreateTask);
        call.reg(Reg::EAX, slot).stack_arg(procedure_of(slot)).may_change({Reg::EAX, Reg::ECX, Reg::EDX})
            .may_write(record_of(slot), 16);
        FiberLibrary::lay_out_thread();
        ASSERT_TRUE(call.run());
    }
    // One frame's RunTasks with random registers, which must come back.
    void run_frame() {
        GameCall call(RunTasks);
        call.may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4,
                         Reg::XMM5, Reg::XMM6, Reg::XMM7}).may_write(kTaskTable, kTaskCount * kTaskRecordSize)
            .may_write(kTaskPassIndex, 0x34).may_write(scheduler_test::kTlsData, 16);
        EXPECT_TRUE(call.run()) << "frame " << frame;
        EXPECT_EQ(guest::lds32(kCurrentTaskIndex), -1);
        frame++;
    }

    GameHarness h;
    FakeRecorder fakes{scheduler_rows()};
    FiberLibrary fibers{fakes};
    FakeFunction* pad[3] = {};
    std::map<uint32_t, std::function<void(uint32_t)>> bodies;
    std::vector<TaskRun> events;
    std::map<uint32_t, std::vector<uintptr_t>> host_stack;
    std::map<uint32_t, std::vector<uint32_t>> guest_esp;
    int frame = 0;
    std::vector<std::pair<size_t, size_t>> deletions_in_kill;  // fibers deleted before and after
};

TEST_F(TaskSchedulerTest, InitTasksEmptiesTheTableAndConvertsTheThread) {
    EXPECT_EQ(fibers.convert.count(), 1u);
    EXPECT_EQ(fibers.convert.call(0).arg(1), 0u);
    EXPECT_EQ(guest::ld32(kSchedulerFiber), scheduler_test::kMainFiberRecord);
    EXPECT_EQ(guest::lds32(kCurrentTaskIndex), -1);
    EXPECT_EQ(guest::ld32(kTaskPassesPerFrame), 1u);

    // Stale slots and stamps: the first four words of every record go to 0,
    // the stamps stay (the harness fails on any other write).
    fill_random(kTaskTable, kTaskCount * kTaskRecordSize, 7);
    fill_random(kTaskPassIndex, 0x34, 8);
    std::vector<uint32_t> stamps;
    for (uint32_t s = 0; s < kTaskCount; s++) {
        auto w = get_u32s(record_of(s) + kTaskStamps, 4);
        stamps.insert(stamps.end(), w.begin(), w.end());
    }
    GameCall call(InitTasks);
    call.may_change({Reg::EAX, Reg::ECX, Reg::EDX}).may_write(kSchedulerFiber, 4).may_write(scheduler_test::kTlsData, 16)
        .expect_written_u32(kTaskPassIndex, {0, guest::ld32(kTaskPassTotal), 0, 0xFFFFFFFF, 0})
        .expect_written_u32(kTaskPassesPerFrame, {1});
    for (uint32_t s = 0; s < kTaskCount; s++) call.expect_written_u32(record_of(s), {0, 0, 0, 0});
    FiberLibrary::lay_out_thread();
    ASSERT_TRUE(call.run());
    std::vector<uint32_t> after;
    for (uint32_t s = 0; s < kTaskCount; s++) {
        auto w = get_u32s(record_of(s) + kTaskStamps, 4);
        after.insert(after.end(), w.begin(), w.end());
    }
    EXPECT_EQ(after, stamps);
}

TEST_F(TaskSchedulerTest, CreateTaskDeletesTheOldFiberAndMakesOneForTaskEntry) {
    make_looping(4, 1);
    create(4);
    ASSERT_EQ(fibers.create.count(), 1u);
    EXPECT_EQ(fibers.create.call(0).args, (std::vector<uint32_t>{kTaskFiberStackSize, kTaskEntryAddress, record_of(4)}));
    const uint32_t first = guest::ld32(record_of(4) + kTaskFiber);
    EXPECT_EQ(first, fibers.created().at(0).record);
    EXPECT_EQ(get_u32s(record_of(4), 4), (std::vector<uint32_t>{0x11, 0, first, procedure_of(4)}));
    EXPECT_EQ(fibers.remove.count(), 0u);

    guest::st32(record_of(4) + kTaskSleep, 9);  // a recreation starts from sleep 0
    create(4);
    ASSERT_EQ(fibers.remove.count(), 1u);
    EXPECT_EQ(fibers.remove.call(0).arg(1), first);
    EXPECT_EQ(get_u32s(record_of(4), 4), (std::vector<uint32_t>{0x11, 0, fibers.created().at(1).record, procedure_of(4)}));
}

// Tasks run in slot order; a task that yields with sleep N runs again N passes
// later; a skipped task neither runs nor counts down. Every task runs on a
// fiber of its own: its own guest stack and its own host stack, switched by
// the runtime's SwitchToFiber.
TEST_F(TaskSchedulerTest, TasksRunInSlotOrderAfterTheirSleepCounts) {
    const std::map<uint32_t, int32_t> sleeps = {{0, 1}, {2, 3}, {5, 2}, {17, 4}};
    for (auto [slot, sleep] : sleeps) {
        make_looping(slot, sleep);
        create(slot);
    }
    make_looping(9, 1);
    create(9);
    guest::st32(record_of(9), kTaskAlive | kTaskFresh | kTaskSkip);
    guest::st32(record_of(9) + kTaskSleep, 5);

    constexpr int kFrames = 9;
    const uint32_t total = guest::ld32(kTaskPassTotal);
    for (int f = 0; f < kFrames; f++) run_frame();

    std::vector<TaskRun> want;
    for (int f = 0; f < kFrames; f++)
        for (auto [slot, sleep] : sleeps)
            if (f % sleep == 0) want.push_back({f, "task " + std::to_string(slot)});
    EXPECT_EQ(events, want);
    EXPECT_EQ(guest::lds32(record_of(9) + kTaskSleep), 5);
    EXPECT_EQ(guest::ld32(kTaskPassTotal), total + kFrames);

    std::map<uintptr_t, uint32_t> host_owner;
    for (auto [slot, sleep] : sleeps) {
        const uint32_t fiber = guest::ld32(record_of(slot) + kTaskFiber);
        const scheduler_test::GuestFiber* own = nullptr;
        for (const auto& f : fibers.created())
            if (f.record == fiber) own = &f;
        ASSERT_NE(own, nullptr) << "slot " << slot;
        for (uint32_t esp : guest_esp[slot]) EXPECT_EQ(fibers.stack_of(esp), own) << "slot " << slot;
        // The runtime's switch paired the guest fiber with a host fiber it made.
        const int32_t index = guest::fiber_slot_index(fiber);
        ASSERT_GE(index, 0) << "slot " << slot;
        EXPECT_NE(guest::fiber_slot(static_cast<uint32_t>(index))->created_fiber, nullptr);
        // One host stack per task, the same on every run, no one else's.
        for (uintptr_t a : host_stack[slot]) EXPECT_EQ(a, host_stack[slot].front()) << "slot " << slot;
        EXPECT_TRUE(host_owner.emplace(host_stack[slot].front(), slot).second) << "slot " << slot;
    }
    EXPECT_EQ(fibers.start_routine.count(), sleeps.size());  // each fiber started once
}

TEST_F(TaskSchedulerTest, TwoPassesPerFrameRunEveryTaskTwiceWithPadStepsBetween) {
    make_looping(1, 1);
    make_looping(4, 1);
    create(1);
    create(4);
    guest::st32(kTaskPassesPerFrame, 2);
    const uint32_t total = guest::ld32(kTaskPassTotal);
    const uint32_t parity = guest::ld32(kTaskPassParity);
    run_frame();
    run_frame();
    std::vector<TaskRun> want;
    for (int f = 0; f < 2; f++)
        for (const char* w : {"task 1", "task 4", "poll", "update", "feedback", "task 1", "task 4"}) want.push_back({f, w});
    EXPECT_EQ(events, want);
    EXPECT_EQ(guest::ld32(kTaskPassTotal), total + 4);
    EXPECT_EQ(guest::ld32(kTaskPassParity), parity);
    EXPECT_EQ(guest::ld32(kTaskPassIndex), 2u);
    EXPECT_EQ(guest::ld32(kTaskPassesThisFrame), 2u);

    // No pass at all: nothing runs and the counters stay.
    guest::st32(kTaskPassesPerFrame, 0);
    events.clear();
    run_frame();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(guest::ld32(kTaskPassTotal), total + 4);
    EXPECT_EQ(guest::ld32(kTaskPassIndex), 0u);
}

// The three ways a task ends: its procedure returns, it kills itself (the
// code after KillTask never runs), another task kills it (its fiber goes at
// once, before it could run in that pass).
TEST_F(TaskSchedulerTest, EndedTasksAreFreedAndTheirFibersDeleted) {
    make_procedure(0, [this](uint32_t s) { note_run(s); });
    make_procedure(1, [this](uint32_t s) {
        note_run(s);
        guest::GuestContext& c = guest::ctx();
        c.eax = s;
        guest::call(c, KillTask, kTaskCodeReturn);
        events.push_back({frame, "after KillTask"});
    });
    make_procedure(2, [this](uint32_t s) {
        for (;;) {
            note_run(s);
            const size_t before = fibers.deleted().size();
            guest::GuestContext& c = guest::ctx();
            c.eax = 3;
            guest::call(c, KillTask, kTaskCodeReturn);
            deletions_in_kill.push_back({before, fibers.deleted().size()});
            yield(s, 1);
        }
    });
    make_looping(3, 1);
    for (uint32_t s = 0; s < 4; s++) create(s);
    std::vector<uint32_t> fiber(4);
    for (uint32_t s = 0; s < 4; s++) fiber[s] = guest::ld32(record_of(s) + kTaskFiber);

    run_frame();
    run_frame();
    EXPECT_EQ(events, (std::vector<TaskRun>{{0, "task 0"}, {0, "task 1"}, {0, "task 2"}, {1, "task 2"}}));
    // Slot 3's fiber went inside the first KillTask (after those of 0 and 1);
    // killing the free slot again deletes nothing.
    EXPECT_EQ(deletions_in_kill, (std::vector<std::pair<size_t, size_t>>{{2, 3}, {3, 3}}));
    EXPECT_EQ(fibers.deleted(), (std::vector<uint32_t>{fiber[0], fiber[1], fiber[3]}));
    for (uint32_t s : {0u, 1u, 3u}) {
        EXPECT_EQ(get_u32s(record_of(s), 1)[0], 0u) << "slot " << s;
        EXPECT_EQ(guest::ld32(record_of(s) + kTaskFiber), 0u) << "slot " << s;
        EXPECT_EQ(guest::fiber_slot_index(fiber[s]), -1) << "slot " << s;  // host fiber released
    }
    EXPECT_EQ(guest::ld32(record_of(2)) & kTaskAlive, kTaskAlive);
}

// A task created during a pass in a slot above the current one runs in that
// pass; one created below runs in the next frame.
TEST_F(TaskSchedulerTest, TasksCreatedDuringAPassRunWhenTheirSlotComesUp) {
    make_looping(7, 1);
    make_looping(1, 1);
    make_procedure(4, [this](uint32_t s) {
        note_run(s);
        for (uint32_t slot : {7u, 1u}) {
            guest::GuestContext& c = guest::ctx();
            guest::push32(c, procedure_of(slot));
            c.eax = slot;
            guest::call(c, CreateTask, kTaskCodeReturn);
            c.esp += 4;
        }
        for (;;) yield(s, 1);
    });
    create(4);
    run_frame();
    run_frame();
    EXPECT_EQ(events, (std::vector<TaskRun>{{0, "task 4"}, {0, "task 7"}, {1, "task 1"}, {1, "task 7"}}));
}

TEST_F(TaskSchedulerTest, GetTaskStateReadsTheFlags) {
    struct Case {
        uint32_t flags, fiber, want;
    };
    for (const Case& k : {Case{0, 0, 0}, Case{0, 0x12345678, 0}, Case{kTaskSkip, 0x1000, 0}, Case{0x01, 0, 1},
                          Case{0x11, 0, 1}, Case{0x21, 0, 0x8001}, Case{0x31, 0, 0x8001}, Case{0xFFFFFFDF, 0, 1}}) {
        guest::st32(record_of(11), k.flags);
        guest::st32(record_of(11) + kTaskFiber, k.fiber);
        GameCall call(GetTaskState);
        call.reg(Reg::EAX, 11).may_change({Reg::EAX});
        ASSERT_TRUE(call.run());
        EXPECT_EQ(call.after().eax, k.want) << std::hex << k.flags;
    }
}

TEST_F(TaskSchedulerTest, MeasureTaskTimesTakesTheStampsOfThePassThatEnded) {
    for (uint32_t parity : {0u, 1u}) {
        // Stamps of the pass that ended at parity q = parity ^ 1 rise by
        // 100 + slot; the other parity holds junk that must not be read. The
        // last slot's time runs to the pass's end stamp, here below its own
        // stamp, so the difference wraps.
        const uint32_t q = parity ^ 1;
        const uint64_t base = 0xFFFFFFF0ull + parity;
        std::vector<uint64_t> stamp(kTaskCount);
        uint64_t t = base;
        for (uint32_t s = 0; s < kTaskCount; s++) {
            stamp[s] = t;
            t += 100 + s;
            guest::st64(record_of(s) + kTaskStamps + 8 * q, stamp[s]);
            guest::st64(record_of(s) + kTaskStamps + 8 * parity, 0x5555555555555555ull * (s + 1));
        }
        const uint64_t end = 7;
        guest::st64(kTaskPassEndStamps + 8 * q, end);
        guest::st64(kTaskPassEndStamps + 8 * parity, 1ull << 60);
        guest::st32(kTaskPassParity, parity);

        GameCall call(MeasureTaskTimes);
        std::vector<uint8_t> want;
        for (uint32_t s = 0; s < kTaskCount; s++) {
            const uint64_t d = s + 1 < kTaskCount ? 100 + s : end - stamp[s];
            for (int b = 0; b < 8; b++) want.push_back(static_cast<uint8_t>(d >> (8 * b)));
        }
        call.expect_written(kTaskTimes, want);
        ASSERT_TRUE(call.run());
    }
}

}  // namespace
