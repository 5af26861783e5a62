#include "game/render_utilities/model_draw_callbacks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "game/frame_loop_tasks_maths/task_scheduler.h"
#include "game/render_utilities/d3d_entries.h"
#include "game/render_utilities/device_shadows.h"
#include "game/render_utilities/model_mesh_draw.h"
#include "game/render_utilities/model_resource.h"
#include "game/render_utilities/render_groups.h"
#include "guest/memory.h"
#include "game/registration.h"
#include "support/render_test_support.h"

namespace {

using namespace game::render_utilities;
using namespace testing_support;
using namespace render_test;
using game::frame_loop_tasks_maths::kTaskPassesThisFrame;
using game::frame_loop_tasks_maths::kTaskPassIndex;

constexpr uint32_t kPart = 0x450000;
constexpr uint32_t kMatrix = 0x451000;
constexpr uint32_t kGroups = 0x452000;
constexpr uint32_t kCommands = 0x453000;
constexpr uint32_t kMeshes = 0x460000;  // mesh j at + 0x100 j

uint32_t group_at(uint32_t i) { return kGroups + 20 * i; }
uint32_t command(uint32_t i) { return kCommands + 16 * i; }
uint32_t mesh(uint32_t j) { return kMeshes + 0x100 * j; }

// One drawn mesh: the mesh, its before and after list heads, the commands its
// state list runs through (at the time of the draw) and the opacity.
struct Drawn {
    uint32_t mesh, before, after;
    std::vector<uint32_t> state;
    bool operator==(const Drawn&) const = default;
};

// The library's rows without the Direct3D fakes: DrawModelWithMatrix is the
// code under test here, not a recorded neighbour.
class DrawCallbacksTest : public ::testing::Test {
protected:
    GameHarness h;
    FakeRecorder fakes{library_rows(game::render_utilities::register_functions)};
    std::vector<Drawn> drawn;
    std::vector<uint32_t> state_runs;  // the lists RunStateCommands was given
    std::vector<uint32_t> world_at_state_run;

    void SetUp() override {
        plant_render_constants();
        guest::st32(kTaskPassesThisFrame, 1);
        guest::st32(kTaskPassIndex, 0);
        guest::st32(shadow::kWorldTransform, 0);
        guest::fill(kPart, 0, 144 + 32 * 4);
        guest::st32(kPart + kPartMeshCount, 4);
        for (uint32_t j = 0; j < 4; ++j) guest::st32(kPart + 144 + 32 * j + kMeshSlotMesh, mesh(j));
        fakes.fake(kDrawModelMeshAddress, "DrawModelMesh").args(3).clobbers_volatiles().computes(
            [this](guest::GuestContext&, const FakeCall& k) {
                EXPECT_EQ(k.arg(3), f32_bits(0.75f));
                const uint32_t t = k.arg(2);
                Drawn d{k.arg(1), guest::ld32(t), guest::ld32(t + 8), {}};
                for (uint32_t x = guest::ld32(t + 4); x != 0 && d.state.size() < 20; x = guest::ld32(x + 12)) d.state.push_back(x);
                drawn.push_back(d);
            });
        fakes.fake(kRunStateCommandsAddress, "RunStateCommands").clobbers_volatiles().computes(
            [this](guest::GuestContext&, const FakeCall& k) {
                state_runs.push_back(k.reg(Reg::EAX));
                world_at_state_run.push_back(guest::ld32(shadow::kWorldTransform));
            });
    }

    // A group with three one-command lists, commands 3i, 3i + 1, 3i + 2.
    uint32_t make_group(uint32_t i, int32_t key, uint32_t next) {
        const uint32_t g = group_at(i);
        guest::st32(g, static_cast<uint32_t>(key));
        for (uint32_t l = 0; l < 3; ++l) {
            guest::fill(command(3 * i + l), 0, 16);
            guest::st32(g + 4 + 4 * l, command(3 * i + l));
        }
        guest::st32(g + 16, next);
        return g;
    }

    GameCall with_matrix(GameCall&& call) {
        call.reg(Reg::EAX, kMatrix).may_change(kSenderChanges).may_write(kCommands, 0x1000).may_write(shadow::kWorldTransform, 4)
            .may_write(kDevice, 0x1000).may_write(game::xdk_direct3d::kD3dDirtyFlags, 4);
        return std::move(call);
    }

    void draw_all(uint32_t first) {
        GameCall call = with_matrix(GameCall(DrawModelWithMatrix));
        call.stack_arg(kPart).stack_arg(first).stack_arg_f32(0.75f);
        EXPECT_TRUE(call.run());
    }
};

TEST_F(DrawCallbacksTest, OnlyTheLastPassDraws) {
    struct Case {
        int32_t passes, pass;
        bool draws;
    };
    for (const Case& k : {Case{3, 2, true}, Case{3, 0, false}, Case{3, 1, false}, Case{1, 0, true}, Case{0, 4, true},
                          Case{2, 2, true}, Case{2, -1, false}}) {
        SCOPED_TRACE(testing::Message() << k.passes << " passes, pass " << k.pass);
        guest::st32(kTaskPassesThisFrame, static_cast<uint32_t>(k.passes));
        guest::st32(kTaskPassIndex, static_cast<uint32_t>(k.pass));
        drawn.clear();
        draw_all(0);
        EXPECT_EQ(drawn.size(), k.draws ? 4u : 0u);
        drawn.clear();
        GameCall one = with_matrix(GameCall(DrawPartMeshWithMatrix));
        one.reg(Reg::ECX, kPart).stack_arg(0).stack_arg(1).stack_arg_f32(0.75f);
        EXPECT_TRUE(one.run());
        EXPECT_EQ(drawn.size(), k.draws ? 1u : 0u);
    }
}

TEST_F(DrawCallbacksTest, NoGroupsDrawEveryMeshWithEmptyListsAndTheWorldOnce) {
    for (uint32_t i = 0; i < 16; ++i) guest::st32(kMatrix + 4 * i, 0x100 + i);
    draw_all(0);
    EXPECT_EQ(drawn, (std::vector<Drawn>{{mesh(0), 0, 0, {}}, {mesh(1), 0, 0, {}}, {mesh(2), 0, 0, {}}, {mesh(3), 0, 0, {}}}));
    EXPECT_TRUE(state_runs.empty());
    EXPECT_EQ(guest::ld32(shadow::kWorldTransform), kMatrix);
    EXPECT_EQ(get_u32s(kDevice + game::xdk_direct3d::kD3dDeviceWorldTransform, 16), get_u32s(kMatrix, 16));
    // The same matrix again: nothing copied, no dirty bit.
    guest::st32(game::xdk_direct3d::kD3dDirtyFlags, 0);
    guest::fill(kDevice + game::xdk_direct3d::kD3dDeviceWorldTransform, 0, 64);
    draw_all(0);
    EXPECT_EQ(guest::ld32(game::xdk_direct3d::kD3dDirtyFlags), 0u);
    EXPECT_EQ(guest::ld32(kDevice + game::xdk_direct3d::kD3dDeviceWorldTransform), 0u);
}

TEST_F(DrawCallbacksTest, WholePartStateListRunsInFrontOfEachMeshAndIsUnlinkedAfter) {
    // Groups -1, 1, 3 on four meshes; the whole-part state list has two commands.
    const uint32_t g3 = make_group(2, 3, 0);
    const uint32_t g1 = make_group(1, 1, g3);
    const uint32_t whole = make_group(0, -1, g1);
    guest::fill(command(20), 0, 16);
    guest::st32(command(1) + 12, command(20));  // whole state: command 1, then 20
    draw_all(whole);
    const std::vector<uint32_t> w = {command(1), command(20)};
    EXPECT_EQ(drawn, (std::vector<Drawn>{{mesh(0), 0, 0, w},
                                         {mesh(1), command(3), command(5), {command(1), command(20), command(4)}},
                                         {mesh(2), 0, 0, w},
                                         {mesh(3), command(6), command(8), {command(1), command(20), command(7)}}}));
    EXPECT_EQ(state_runs, (std::vector<uint32_t>{command(0), command(2)}));
    EXPECT_EQ(guest::ld32(command(20) + 12), 0u);  // the temporary link undone

    // One mesh of the same part: its group, or the whole-part list alone; the
    // whole-part before list runs before the world matrix is set.
    struct Case {
        uint32_t k;
        Drawn expected;
    };
    for (const Case& k : {Case{3, {mesh(3), command(6), command(8), {command(1), command(20), command(7)}}},
                          Case{2, {mesh(2), 0, 0, w}}}) {
        drawn.clear();
        state_runs.clear();
        world_at_state_run.clear();
        guest::st32(shadow::kWorldTransform, 0);
        GameCall one = with_matrix(GameCall(DrawPartMeshWithMatrix));
        one.reg(Reg::ECX, kPart).stack_arg(whole).stack_arg(k.k).stack_arg_f32(0.75f);
        EXPECT_TRUE(one.run());
        EXPECT_EQ(drawn, (std::vector<Drawn>{k.expected}));
        EXPECT_EQ(world_at_state_run, (std::vector<uint32_t>{0, kMatrix}));
        EXPECT_EQ(guest::ld32(command(20) + 12), 0u);
    }
}

TEST_F(DrawCallbacksTest, APassGroupDrawsItsMeshesAndStepsPastOthersGroups) {
    const uint8_t pass_groups[] = {1, 4, 4, 2};
    for (uint32_t j = 0; j < 4; ++j) guest::st8(kPart + 144 + 32 * j + kMeshSlotPassGroup, pass_groups[j]);
    const uint32_t g2 = make_group(1, 2, 0);
    const uint32_t g0 = make_group(0, 0, g2);
    GameCall call = with_matrix(GameCall(DrawModelMeshGroup));
    call.stack_arg(kPart).stack_arg(g0).stack_arg(0xffffff04).stack_arg_f32(0.75f);
    EXPECT_TRUE(call.run());
    EXPECT_EQ(drawn, (std::vector<Drawn>{{mesh(1), 0, 0, {}}, {mesh(2), command(3), command(5), {command(4)}}}));
}

}  // namespace
