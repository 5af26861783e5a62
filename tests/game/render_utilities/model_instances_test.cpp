#include "game/render_utilities/model_instances.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "game/render_utilities/model_nodes.h"
#include "game/render_utilities/model_resource.h"
#include "game/unwritten.h"
#include "guest/memory.h"
#include "support/model_builder.h"
#include "support/render_test_support.h"

namespace {

using namespace game::render_utilities;
using namespace testing_support;
using namespace render_test;

constexpr uint32_t kBase = 0x400000;
constexpr uint32_t kAnimations = 0x3f0000;
constexpr uint32_t kTableBytes = kModelInstanceCount * kModelInstanceSize;
constexpr uint32_t kPoolBytes = kModelNodeCount * kModelNodeSize;
constexpr uint32_t kCallback = 0x500000;

uint32_t record(uint32_t n) { return kModelInstanceTable + kModelInstanceSize * n; }

class ModelInstancesTest : public ::testing::Test, public RenderFixture {
protected:
    ModelBuilder b{kBase};

    void SetUp() override {
        guest::fill(kModelInstanceTable, 0, kTableBytes);
        guest::st32(record(72) + kInstanceStatus, 0xffffffff);
        guest::fill(kModelNodePool, 0, kPoolBytes);
        guest::st32(kModelNodeCreateHook, 0);
        guest::st32(kModelNodeReleaseHook, 0);
        guest::st32(kMaterialAnimationUsed, 0);
        guest::st32(kMaterialAnimationTable, kAnimations);
        fakes.fake(kCreateNodeDynamicBuffersAddress, "CreateNodeDynamicBuffers").clobbers_volatiles().sets(Reg::EAX, 0);
        fakes.fake(kCreateNodeMotionsAddress, "CreateNodeMotions").clobbers_volatiles().sets(Reg::EAX, 0);
    }

    uint32_t model(std::vector<uint32_t> meshes) {
        const uint32_t m = b.model(10, static_cast<int16_t>(meshes.size()));
        b.part_table(m, meshes);
        return m;
    }

    uint32_t open(uint32_t m, uint32_t flag) {
        GameCall call(OpenModelInstance);
        call.reg(Reg::EAX, m).stack_arg(flag).may_change(kSenderChanges).may_write(kModelInstanceTable, kTableBytes)
            .may_write(kModelNodePool, kPoolBytes).may_write(kBase, b.cursor() - kBase);
        EXPECT_TRUE(call.run());
        return call.after().eax;
    }
};

TEST_F(ModelInstancesTest, OpeningFillsTheTableUpToTheLastRecord) {
    const uint32_t m = model({1, 2});
    for (uint32_t n = 0; n < 72; ++n) guest::st32(record(n) + kInstanceStatus, 2);
    EXPECT_EQ(open(m, 1), record(72));
    EXPECT_EQ(guest::lds32(record(72) + kInstanceStatus), 1);
    EXPECT_EQ(guest::ld32(record(72) + kInstanceReady), 1u);
    const uint32_t first = guest::ld32(record(72) + kInstanceNodes);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(guest::ld32(first + kNodePartIndex), 0u);
    EXPECT_EQ(guest::ld32(guest::ld32(first + kNodeNext) + kNodePartIndex), 1u);
    EXPECT_EQ(guest::ld32(first + kNodeOwner), record(72) + kInstanceOwner);

    GameCall full(OpenModelInstance);
    full.reg(Reg::EAX, m).stack_arg(1).may_change(kSenderChanges);
    EXPECT_TRUE(full.run());
    EXPECT_EQ(full.after().eax, 0u);

    // Closing: every record released, the last one back to -1, its nodes and
    // its material animations freed; the walk stops at the odd status.
    guest::fill(kAnimations, 0, 4 * kMaterialAnimationSize);
    const uint32_t owners[4] = {record(72), 0x1234, record(3), record(72)};
    for (uint32_t i = 0; i < 4; ++i) {
        guest::st8(kAnimations + kMaterialAnimationSize * i, 1);
        guest::st32(kAnimations + kMaterialAnimationSize * i + kMaterialAnimationOwner, owners[i]);
    }
    guest::st32(kMaterialAnimationUsed, 4);
    guest::st32(record(73) + kInstanceStatus, 2);  // beyond the table: never reached
    GameCall close(CloseAllModelInstances);
    close.may_change(kSenderChanges).may_write(kModelInstanceTable, kTableBytes).may_write(kModelNodePool, kPoolBytes)
        .may_write(kAnimations, 4 * kMaterialAnimationSize).may_write(kMaterialAnimationUsed, 4);
    EXPECT_TRUE(close.run());
    EXPECT_EQ(guest::lds32(record(72) + kInstanceStatus), -1);
    EXPECT_EQ(guest::lds32(record(0) + kInstanceStatus), 0);
    EXPECT_EQ(guest::ld32(record(72) + kInstanceNodes), 0u);
    EXPECT_EQ(guest::ld8(first + kNodeInUse), 0u);
    std::vector<uint32_t> in_use;
    for (uint32_t i = 0; i < 4; ++i) in_use.push_back(guest::ld8(kAnimations + kMaterialAnimationSize * i));
    EXPECT_EQ(in_use, (std::vector<uint32_t>{0, 1, 0, 0}));
    EXPECT_EQ(guest::ld32(kMaterialAnimationUsed), 1u);
}

TEST_F(ModelInstancesTest, AZeroBuildFlagMakesAReadyInstanceWithoutNodes) {
    const uint32_t m = model({1});
    guest::st32(record(0) + kInstanceNodes, 0xdddd);
    EXPECT_EQ(open(m, 0), record(0));
    EXPECT_EQ(guest::ld32(record(0) + kInstanceReady), 1u);
    EXPECT_EQ(guest::ld32(record(0) + kInstanceNodes), 0xddddu);  // not written
    EXPECT_EQ(guest::ld8(kModelNodePool + kModelNodeSize * 2047 + kNodeInUse), 0u);
}

TEST_F(ModelInstancesTest, ACallbackStopsOnlyItsPart) {
    const uint32_t m = model({3, 2, 0, 1});
    b.relocate_all();
    guest::st32(record(5) + kInstanceModel, m);
    std::vector<std::vector<uint32_t>> visits;  // part, mesh, slot offset
    fakes.fake(kCallback, "callback").args(2).clobbers_volatiles().computes([&](guest::GuestContext& c, const FakeCall& k) {
        const uint32_t cursor = k.arg(1);
        EXPECT_EQ(k.arg(2), 0xc0ffee);
        EXPECT_EQ(guest::ld32(cursor), record(5));
        const uint32_t part = guest::ld32(cursor + kCursorPart);
        visits.push_back({guest::ld32(cursor + kCursorPartIndex), guest::ld32(cursor + kCursorMeshIndex),
                          guest::ld32(cursor + kCursorSlot) - part});
        c.eax = !(visits.back()[0] == 0 && visits.back()[1] == 1);  // stop part 0 at its second mesh
    });
    GameCall call(ForEachInstanceMesh);
    call.reg(Reg::EAX, 0xc0ffee).stack_arg(record(5)).stack_arg(kCallback).may_change(kSenderChanges);
    EXPECT_TRUE(call.run());
    EXPECT_EQ(visits, (std::vector<std::vector<uint32_t>>{{0, 0, 144}, {0, 1, 176}, {1, 0, 144}, {1, 1, 176}, {3, 0, 144}}));
}

}  // namespace
