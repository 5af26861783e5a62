#include "game/render_utilities/model_nodes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "game/frame_loop_tasks_maths/support/heap_setup.h"
#include "game/render_utilities/fades.h"
#include "game/render_utilities/model_resource.h"
#include "game/unwritten.h"
#include "guest/memory.h"
#include "support/model_builder.h"
#include "support/render_test_support.h"

namespace {

using namespace game::render_utilities;
using namespace testing_support;
using heap_test::create_heap;
using namespace render_test;

constexpr uint32_t kBase = 0x400000;
constexpr uint32_t kOwner = 0x3f0000;
constexpr uint32_t kHeap = 0x700000;
constexpr uint32_t kHeapBytes = 0x10000;
constexpr uint32_t kPoolBytes = kModelNodeCount * kModelNodeSize;
constexpr uint32_t kDynamicPool = 0x3f8000;

uint32_t record(uint32_t n) { return kModelNodePool + kModelNodeSize * n; }

// Free units on the heap's circular list.
uint32_t free_units(uint32_t heap) {
    uint32_t units = 0;
    for (uint32_t b = guest::ld32(heap + 16), n = 0; b != heap + 16 && n < 10000; b = guest::ld32(b), ++n)
        units += guest::ld32(b + 4);
    return units;
}

class ModelNodesTest : public ::testing::Test, public RenderFixture {
protected:
    ModelBuilder b{kBase};
    FakeFunction* build_tree = nullptr;
    FakeFunction* free_tree = nullptr;
    FakeFunction* free_headers = nullptr;
    FakeFunction* buffers = nullptr;
    FakeFunction* free_buffers = nullptr;
    FakeFunction* motions = nullptr;
    FakeFunction* free_motions = nullptr;

    void SetUp() override {
        guest::fill(kModelNodePool, 0, kPoolBytes);
        guest::st32(kOwner + kOwnerNodes, 0);
        guest::st32(kModelNodeCreateHook, 0);
        guest::st32(kModelNodeReleaseHook, 0);
        guest::st32(kPendingFreesArgument, kDynamicPool);
        create_heap(kHeap, kHeapBytes);
        guest::st32(kModelHeapHandle, kHeap);
        // The neighbours' results name the part they were asked for.
        build_tree = &fakes.fake(kBuildNodeTreeAddress, "BuildNodeTree").args(2).clobbers_volatiles().computes(
            [](guest::GuestContext& c, const FakeCall& k) { c.eax = 0x3e0000 + 16 * k.arg(2); });
        buffers = &fakes.fake(kCreateNodeDynamicBuffersAddress, "CreateNodeDynamicBuffers").args(1).clobbers_volatiles()
                       .computes([](guest::GuestContext& c, const FakeCall& k) { c.eax = 0xb0000 + k.arg(1); });
        motions = &fakes.fake(kCreateNodeMotionsAddress, "CreateNodeMotions").args(1).clobbers_volatiles()
                       .computes([](guest::GuestContext& c, const FakeCall& k) { c.eax = 0xa0000 + k.arg(1); });
        free_tree = &fakes.fake(kFreeNodeTreeAddress, "FreeNodeTree").clobbers_volatiles();
        free_headers = &fakes.fake(kFreeNodeTreeHeadersAddress, "FreeNodeTreeHeaders").clobbers_volatiles();
        free_buffers = &fakes.fake(kFreeDynamicBuffersAddress, "FreeDynamicBuffers").args(1).releases(4).clobbers_volatiles();
        free_motions = &fakes.fake(kFreeNodeMotionsAddress, "FreeNodeMotions").clobbers_volatiles();
    }

    uint32_t model(int16_t parts, uint8_t trees = 0, uint8_t poses = 0) {
        const uint32_t m = b.model(10, parts);
        b.part_table(m, std::vector<uint32_t>(static_cast<size_t>(parts), 1));
        b.set_setup_byte(m, kSectionNodeTrees, trees);
        b.set_setup_byte(m, kSectionPoses, poses);
        return m;
    }

    uint32_t create(uint32_t m, uint32_t k, uint32_t owner = kOwner) {
        GameCall call(CreateModelNode);
        call.reg(Reg::EAX, owner).reg(Reg::ECX, m).stack_arg(k).may_change(kSenderChanges)
            .may_write(kModelNodePool, kPoolBytes).may_write(owner + kOwnerNodes, 4).may_write(kHeap, kHeapBytes);
        EXPECT_TRUE(call.run());
        return call.after().eax;
    }

    void free_node(uint32_t node, uint32_t owner = kOwner) {
        GameCall call(FreeModelNode);
        call.reg(Reg::EAX, owner).reg(Reg::EDX, node).may_change(kSenderChanges)
            .may_write(kModelNodePool, kPoolBytes).may_write(owner + kOwnerNodes, 4).may_write(kHeap, kHeapBytes);
        EXPECT_TRUE(call.run());
    }

    uint32_t find(uint32_t k) {
        GameCall call(FindModelNodeByPart);
        call.reg(Reg::EAX, kOwner).reg(Reg::ECX, k).may_change({Reg::EAX});
        EXPECT_TRUE(call.run());
        return call.after().eax;
    }

    // The owner's list: for each node of the +4 list, the node and its +0 chain.
    std::vector<std::vector<uint32_t>> lists() {
        std::vector<std::vector<uint32_t>> out;
        for (uint32_t x = guest::ld32(kOwner + kOwnerNodes); x != 0 && out.size() < 100; x = guest::ld32(x + kNodeNext)) {
            out.emplace_back();
            for (uint32_t y = x; y != 0 && out.back().size() < 100; y = guest::ld32(y + kNodeNextSamePart)) out.back().push_back(y);
        }
        return out;
    }
};

TEST_F(ModelNodesTest, NodesLinkInPartOrderWithDuplicatesInCreationOrder) {
    const uint32_t m = model(4);
    b.relocate_all();
    const uint32_t n3 = create(m, 3), n1 = create(m, 1), a = create(m, 2), b2 = create(m, 2), c2 = create(m, 2);
    EXPECT_EQ(n3, 0xd5262cu);
    EXPECT_EQ(n1, record(2046));
    EXPECT_EQ(c2, record(2043));
    EXPECT_EQ(lists(), (std::vector<std::vector<uint32_t>>{{n1}, {a, b2, c2}, {n3}}));
    EXPECT_EQ(guest::ld32(b2 + kNodeNext), 0u);
    EXPECT_EQ(guest::ld32(c2 + kNodeNext), 0u);

    // The fields of one node, as InitModelNode fills them.
    EXPECT_EQ(guest::ld8(a + kNodeInUse), 1u);
    EXPECT_EQ(guest::ld8(a + kNodeTaken), 1u);
    EXPECT_EQ(guest::ld32(a + kNodeOwner), kOwner);
    EXPECT_EQ(guest::ld32(a + kNodePartIndex), 2u);
    EXPECT_EQ(guest::ld32(a + kNodePartRecord), b.part(m, 2));
    EXPECT_EQ(get_f32s(a + kNodeTranslucency, 2), (std::vector<float>{1.0f, 1.0f}));
    EXPECT_EQ(guest::ld32(a + kNodeTree), 0u);  // set-up byte 0: no node tree asked for
    EXPECT_EQ(guest::ld32(a + kNodeDynamicBuffers), 0xb0002u);
    EXPECT_EQ(guest::ld32(a + kNodeMotions), 0xa0002u);
    EXPECT_EQ(guest::ld32(a + kNodePoseBuffer), 0u);
    EXPECT_EQ(guest::ld32(a + kNodeFadeChain), 0u);
    EXPECT_EQ(guest::ldf(a + kNodeFadeFactor), 1.0f);
    EXPECT_EQ(build_tree->count(), 0u);
    EXPECT_EQ(free_units(kHeap), kHeapBytes / 16 - 2);  // no pose buffers: no heap use

    // Index at or above the part count: refused, nothing written.
    EXPECT_EQ(create(m, 4), 0u);
    EXPECT_EQ(create(m, 0xffffffff), 0u);

    struct Find {
        uint32_t k, node;
    };
    for (const Find& f : {Find{0, 0}, Find{1, n1}, Find{2, a}, Find{3, n3}, Find{4, 0}}) EXPECT_EQ(find(f.k), f.node) << f.k;
}

TEST_F(ModelNodesTest, FreeingPromotesTheNextDuplicateAndLeavesStrangersAlone) {
    const uint32_t m = model(4);
    b.relocate_all();
    const uint32_t n3 = create(m, 3), n1 = create(m, 1), a = create(m, 2), b2 = create(m, 2), c2 = create(m, 2);

    free_node(a);
    EXPECT_EQ(lists(), (std::vector<std::vector<uint32_t>>{{n1}, {b2, c2}, {n3}}));
    EXPECT_EQ(guest::ld8(a + kNodeInUse), 0u);
    EXPECT_EQ(find(2), b2);

    free_node(c2);  // a later duplicate
    EXPECT_EQ(lists(), (std::vector<std::vector<uint32_t>>{{n1}, {b2}, {n3}}));

    // A node of another owner with a part index this owner also has: nothing.
    const uint32_t other = create(m, 1, kOwner + 0x100);
    GameCall call(FreeModelNode);
    call.reg(Reg::EAX, kOwner).reg(Reg::EDX, other).may_change(kSenderChanges);
    EXPECT_TRUE(call.run());

    free_node(n1);  // the only node of its part
    EXPECT_EQ(lists(), (std::vector<std::vector<uint32_t>>{{b2}, {n3}}));
    // The freed records are taken again, highest first.
    EXPECT_EQ(create(m, 0), n1);  // record 2046, the highest free one again
}

TEST_F(ModelNodesTest, ServicesAndHooksAreReachedWithTheNodeAndModel) {
    constexpr uint32_t kCreateHook = 0x500000, kReleaseHook = 0x500010;
    guest::st32(kModelNodeCreateHook, kCreateHook);
    guest::st32(kModelNodeReleaseHook, kReleaseHook);
    FakeFunction& on_create = fakes.fake(kCreateHook, "create hook").args(2).clobbers_volatiles().sets(Reg::EAX, 0xabc);
    FakeFunction& on_release = fakes.fake(kReleaseHook, "release hook").args(1).clobbers_volatiles();
    const uint32_t m = model(3, 1);
    b.relocate_all();
    const uint32_t node = create(m, 2);
    ASSERT_EQ(on_create.count(), 1u);
    EXPECT_EQ(on_create.call(0).args, (std::vector<uint32_t>{node, m}));
    EXPECT_EQ(guest::ld32(node + kNodeHookResult), 0xabcu);
    ASSERT_EQ(build_tree->count(), 1u);
    EXPECT_EQ(build_tree->call(0).args, (std::vector<uint32_t>{m, 2}));
    EXPECT_EQ(buffers->call(0).reg(Reg::EAX), m);
    EXPECT_EQ(motions->call(0).reg(Reg::EAX), m);
    const uint32_t tree = guest::ld32(node + kNodeTree);
    ASSERT_EQ(tree, 0x3e0020u);
    guest::st32(tree + kNodeTreeHeader, 0x3e8000);

    free_node(node);
    ASSERT_EQ(free_headers->count(), 1u);
    EXPECT_EQ(free_headers->call(0).reg(Reg::EAX), 0x3e8000u);
    EXPECT_EQ(free_headers->call(0).reg(Reg::EBX), 1u);
    ASSERT_EQ(free_tree->count(), 1u);
    EXPECT_EQ(free_tree->call(0).reg(Reg::EDI), tree);
    ASSERT_EQ(free_buffers->count(), 1u);
    EXPECT_EQ(free_buffers->call(0).reg(Reg::EAX), 0xb0002u);
    EXPECT_EQ(free_buffers->call(0).arg(1), kDynamicPool);
    ASSERT_EQ(free_motions->count(), 1u);
    EXPECT_EQ(free_motions->call(0).reg(Reg::EAX), 0xa0002u);
    ASSERT_EQ(on_release.count(), 1u);
    EXPECT_EQ(on_release.call(0).arg(1), node);
    EXPECT_EQ(guest::ld32(node + kNodeDynamicBuffers), 0u);
    EXPECT_EQ(guest::ld32(node + kNodeMotions), 0u);
    EXPECT_EQ(guest::ld32(kOwner + kOwnerNodes), 0u);
}

TEST_F(ModelNodesTest, PoseBuffersComeFromTheModelHeapAndGoBack) {
    const uint32_t m = model(2, 0, 1);
    guest::st32(b.part(m, 1) + kPartPoseGroupCount, 2);
    const uint32_t poses = b.block(2);
    const uint32_t sources = b.block(2);
    const uint32_t counts[2] = {3, 1};
    uint32_t records[2];
    for (uint32_t g = 0; g < 2; ++g) {
        const uint32_t s = b.alloc(8);
        records[g] = b.alloc(96 * counts[g]);
        for (uint32_t i = 0; i < counts[g]; ++i) put_f32s(records[g] + 96 * i, {10.0f * g + i, -1.0f - i, 0.5f * i});
        guest::st32(s, counts[g]);
        guest::st32(s + 4, records[g]);
        b.link(sources, g, s);
    }
    b.link(poses, 1, sources);
    b.link(m, kSectionPoses, poses);
    b.relocate_all();

    const uint32_t node = create(m, 1);
    const uint32_t buffer = guest::ld32(node + kNodePoseBuffer);
    ASSERT_NE(buffer, 0u);
    EXPECT_EQ(guest::ld8(buffer + kPoseBufferGroupCount), 2u);
    const uint32_t groups = guest::ld32(buffer + kPoseBufferGroups);
    for (uint32_t g = 0; g < 2; ++g) {
        SCOPED_TRACE(g);
        const uint32_t group = groups + kPoseGroupSize * g;
        const uint32_t entries = guest::ld32(group);
        EXPECT_EQ(entries % 16, 0u);
        EXPECT_EQ(guest::ld32(group + 4), counts[g]);
        EXPECT_EQ(guest::ld16(group + 8), 0xffffu);
        EXPECT_EQ(guest::ld32(group + kPoseGroupSource), b.child(sources, g));
        for (uint32_t i = 0; i < counts[g]; ++i) {
            const float x = 10.0f * g + i, y = -1.0f - i, z = 0.5f * i;
            EXPECT_EQ(get_f32s(entries + 48 * i, 12),
                      (std::vector<float>{x, y, z, 1.0f, x, y, z, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f}));
        }
    }
    EXPECT_LT(free_units(kHeap), kHeapBytes / 16 - 2);
    free_node(node);
    EXPECT_EQ(free_units(kHeap), kHeapBytes / 16 - 2);
}

TEST_F(ModelNodesTest, AFullPoolRefusesWithoutAWrite) {
    const uint32_t m = model(2);
    b.relocate_all();
    for (uint32_t n = 0; n < kModelNodeCount; ++n) guest::st8(record(n) + kNodeInUse, 1);
    GameCall call(CreateModelNode);
    call.reg(Reg::EAX, kOwner).reg(Reg::ECX, m).stack_arg(1).may_change(kSenderChanges);
    EXPECT_TRUE(call.run());
    EXPECT_EQ(call.after().eax, 0u);
    guest::st8(record(5) + kNodeInUse, 0);
    EXPECT_EQ(create(m, 1), record(5));
}

TEST_F(ModelNodesTest, ListsFreeEveryNodeAndThePoolClears) {
    const uint32_t m = model(3);
    b.relocate_all();
    const std::vector<uint32_t> nodes = {create(m, 2), create(m, 0), create(m, 2), create(m, 1)};
    GameCall call(FreeModelNodeLists);
    call.reg(Reg::EAX, guest::ld32(kOwner + kOwnerNodes)).may_change(kSenderChanges)
        .may_write(kModelNodePool, kPoolBytes);
    EXPECT_TRUE(call.run());
    for (uint32_t node : nodes) EXPECT_EQ(guest::ld8(node + kNodeInUse), 0u);
    EXPECT_EQ(free_motions->count(), 4u);

    fill_random(kModelNodePool, kPoolBytes, 5);
    GameCall clear(ClearModelNodePool);
    clear.may_change({Reg::EAX, Reg::ECX}).expect_written(kModelNodePool, std::vector<uint8_t>(kPoolBytes, 0));
    EXPECT_TRUE(clear.run());
}

}  // namespace
