#include "game/render_utilities/render_lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "guest/memory.h"
#include "guest/translated.h"
#include "support/render_test_support.h"

namespace {

using namespace game::render_utilities;
using namespace testing_support;
using namespace render_test;

constexpr uint32_t kCallback = 0x1a0000;     // a game function of the test's choosing
constexpr uint32_t kOtherCase = 0x1a1000;    // a case address that names no comparison
constexpr uint32_t kSource = 0x300000;       // the source record a caller builds
constexpr uint32_t kChainNodes = 0x700000;   // nodes a test lays out itself
constexpr uint32_t kRoots = 4 * kRenderLayerCount * kRenderSortModeCount;

// The case table as the game's code holds it for modes 0, 2, 3, 4; mode 1 is
// the test's choice (ascending unless a test says otherwise).
void plant_case_table(uint32_t mode1 = kInsertCaseFloatAscending) {
    const uint32_t cases[5] = {kInsertCaseFloatAscending, mode1, kInsertCaseIntegerAscending,
                               kInsertCaseFloatDescending, kInsertCaseIntegerAscending};
    for (uint32_t m = 0; m < 5; ++m) plant_u32(kInsertRenderNodeCaseTable + 4 * m, cases[m]);
}

class RenderListsTest : public ::testing::Test, public RenderFixture {
protected:
    void SetUp() override {
        plant_case_table();
        callback = &fakes.fake(kCallback, "Callback").args(1).clobbers({Reg::EAX, Reg::ECX, Reg::EDX})
                        .reads(kRenderLayerProgress, kRenderLayerCount).reads(kRenderLayerDrawn, 1);
        reset();
    }

    void reset() {
        guest::GuestContext& c = guest::ctx();
        guest::call(c, ResetRenderLists, kCallback);
    }

    // QueueRenderNode through the harness: only the root slot, the next pool
    // node and the bump pointer may change.
    void queue(uint32_t layer, uint32_t mode, uint32_t argument, uint32_t key_bits) {
        guest::st32(kSource + 0, argument);
        guest::st32(kSource + 4, kCallback);
        guest::st32(kSource + 8, key_bits);
        const uint32_t next = guest::ld32(kRenderNodeNext);
        GameCall call(QueueRenderNode);
        call.reg(Reg::EAX, mode).reg(Reg::ECX, layer).stack_arg(kSource)
            .may_change({Reg::EAX, Reg::ECX, Reg::EDX})
            .may_write(kRenderTreeRoots + 4 * (layer * 5 + mode), 4)
            .may_write(next, kRenderNodeSize)
            .may_write(kRenderNodeNext, 4)
            .may_write(kRenderNodePool, kRenderNodePoolCount * kRenderNodeSize);  // a parent's child word
        ASSERT_TRUE(call.run());
    }

    // The same without the harness, for bulk queueing.
    void queue_direct(uint32_t layer, uint32_t mode, uint32_t argument, uint32_t key_bits) {
        guest::st32(kSource + 0, argument);
        guest::st32(kSource + 4, kCallback);
        guest::st32(kSource + 8, key_bits);
        guest::GuestContext& c = guest::ctx();
        c.eax = mode;
        c.ecx = layer;
        guest::push32(c, kSource);
        guest::call(c, QueueRenderNode, kCallback);
        c.esp += 4;
    }

    // The arguments the callback saw, in call order.
    std::vector<uint32_t> draw(uint32_t layer) {
        callback->clear();
        GameCall call(DrawRenderLayer);
        call.reg(Reg::ESI, layer).may_change({Reg::EAX, Reg::ECX, Reg::EDX})
            .may_write(kRenderLayerProgress + 4 * layer, 4);
        EXPECT_TRUE(call.run());
        std::vector<uint32_t> order;
        for (const FakeCall& k : callback->calls()) order.push_back(k.arg(1));
        return order;
    }

    FakeFunction* callback = nullptr;
};

// Keys with ties, queued in one tree per mode, are drawn in the order a
// stable sort by the mode's key order gives.
TEST_F(RenderListsTest, TiedKeysDrawInStableSortOrderInEveryMode) {
    const float float_keys[] = {2.5f, -1.0f, 2.5f, 0.0f, 7.0f, -1.0f, 2.5f, 3.0f, 0.0f, -0.0f, 7.0f, 1.0f};
    const int32_t int_keys[] = {5, -3, 5, 0, 9, -3, 5, 2, 0, 7, 9, 1};
    struct Case {
        uint32_t mode;
        bool integer, descending;
    };
    for (const Case& k : {Case{0, false, false}, Case{2, true, false}, Case{3, false, true}, Case{4, true, false}}) {
        SCOPED_TRACE(k.mode);
        reset();
        const uint32_t layer = 2;
        std::vector<uint32_t> ids;
        for (uint32_t i = 0; i < 12; ++i) {
            queue(layer, k.mode, i, k.integer ? static_cast<uint32_t>(int_keys[i]) : std::bit_cast<uint32_t>(float_keys[i]));
            ids.push_back(i);
        }
        std::stable_sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) {
            if (k.integer) return int_keys[a] < int_keys[b];
            return k.descending ? float_keys[a] > float_keys[b] : float_keys[a] < float_keys[b];
        });
        EXPECT_EQ(draw(layer), ids);
    }
}

// Mode 1 compares as the insert's case table names it; an entry naming no
// comparison is followed as a dispatched call with the level's arguments.
TEST_F(RenderListsTest, ModeOneFollowsTheCaseTable) {
    const float keys[] = {3.0f, 1.0f, 2.0f};
    for (uint32_t which : {kInsertCaseFloatAscending, kInsertCaseFloatDescending}) {
        reset();
        plant_case_table(which);
        for (uint32_t i = 0; i < 3; ++i) queue(0, 1, i, std::bit_cast<uint32_t>(keys[i]));
        const std::vector<uint32_t> want = which == kInsertCaseFloatAscending ? std::vector<uint32_t>{1, 2, 0}
                                                                              : std::vector<uint32_t>{0, 2, 1};
        EXPECT_EQ(draw(0), want);
    }

    reset();
    plant_case_table(kOtherCase);
    FakeFunction& other = fakes.fake(kOtherCase, "OtherCase").args(3).sets(Reg::EAX, 0x1234);
    queue(0, 1, 0, 0);  // an empty tree takes the node without a comparison
    EXPECT_EQ(other.count(), 0u);
    const uint32_t root = guest::ld32(kRenderTreeRoots + 4 * 1);
    guest::st32(kSource + 8, 0);
    GameCall call(InsertRenderNode);
    call.stack_arg(root).stack_arg(kSource).stack_arg(1).may_change({Reg::EAX, Reg::ECX, Reg::EDX});
    ASSERT_TRUE(call.run());
    ASSERT_EQ(other.count(), 1u);
    EXPECT_EQ(other.call(0).args, (std::vector<uint32_t>{root, kSource, 1}));
    EXPECT_EQ(other.call(0).reg(Reg::EAX), 1u);
    EXPECT_EQ(call.after().eax, 0x1234u);
}

// A callback that queues a node with a later key into the tree being drawn
// sees it drawn in the same walk.
TEST_F(RenderListsTest, NodeQueuedByACallbackIntoTheUnvisitedPartIsDrawn) {
    constexpr uint32_t kQueuer = 0x1a0100;
    fakes.fake(kQueuer, "Queuer").args(1).computes([](guest::GuestContext& c, const FakeCall& k) {
        if (k.arg(1) != 100) return;
        guest::st32(kSource + 0, 101);
        guest::st32(kSource + 4, kCallback);
        guest::stf(kSource + 8, 9.0f);
        const uint32_t esi = c.esi;
        c.eax = 0;
        c.ecx = 3;
        guest::push32(c, kSource);
        guest::call(c, QueueRenderNode, kQueuer);
        c.esp += 4;
        c.esi = esi;
    });
    queue(3, 0, 1, std::bit_cast<uint32_t>(1.0f));
    queue(3, 0, 5, std::bit_cast<uint32_t>(5.0f));
    guest::st32(kSource + 0, 100);
    guest::st32(kSource + 4, kQueuer);
    guest::stf(kSource + 8, 3.0f);
    guest::GuestContext& c = guest::ctx();
    c.eax = 0;
    c.ecx = 3;
    guest::push32(c, kSource);
    guest::call(c, QueueRenderNode, kQueuer);
    c.esp += 4;
    callback->clear();
    c.esi = 3;
    guest::call(c, DrawRenderLayer, kQueuer);
    std::vector<uint32_t> order;
    for (const FakeCall& k : callback->calls()) order.push_back(k.arg(1));
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 5, 101}));
}

// The game's pool holds 768 nodes: the 769th of a frame is dropped and the
// tree keeps the others.
TEST_F(RenderListsTest, The769thNodeIsDropped) {
    for (uint32_t i = 0; i < kRenderNodePoolCount; ++i) queue_direct(1, 2, i, i % 7);
    EXPECT_EQ(guest::ld32(kRenderNodeNext), kRenderNodePool + kRenderNodePoolCount * kRenderNodeSize);
    GameCall call(QueueRenderNode);
    guest::st32(kSource + 0, 999);
    call.reg(Reg::EAX, 2).reg(Reg::ECX, 1).stack_arg(kSource).may_change({Reg::EAX, Reg::ECX, Reg::EDX})
        .may_write(kRenderNodePool, kRenderNodePoolCount * kRenderNodeSize);  // stores of unchanged child words
    ASSERT_TRUE(call.run());
    std::vector<uint32_t> want(kRenderNodePoolCount);
    for (uint32_t i = 0; i < kRenderNodePoolCount; ++i) want[i] = i;
    std::stable_sort(want.begin(), want.end(), [](uint32_t a, uint32_t b) { return a % 7 < b % 7; });
    EXPECT_EQ(draw(1), want);
    // An empty tree of another layer gets no node either.
    queue(4, 0, 1000, 0);
    EXPECT_EQ(guest::ld32(kRenderTreeRoots + 4 * 20), 0u);
}

// While a layer is drawn its progress word names the mode being walked and the
// layer word names the layer; afterwards the progress is 5 and the layer word
// is back. Layer 6, mode 4 is root word 34, just below the bump pointer.
TEST_F(RenderListsTest, ProgressAndLayerWords) {
    for (uint32_t mode : {4u, 0u, 3u}) queue(6, mode, mode, 0);
    EXPECT_NE(guest::ld32(kRenderTreeRoots + 4 * 34), 0u);
    guest::st32(kRenderLayerDrawn, 2);
    EXPECT_EQ(draw(6), (std::vector<uint32_t>{0, 3, 4}));
    ASSERT_EQ(callback->count(), 3u);
    const uint32_t modes[] = {0, 3, 4};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(callback->call(i).words[0][6], modes[i]);
        EXPECT_EQ(callback->call(i).words[1][0], 6u);
    }
    EXPECT_EQ(guest::ld32(kRenderLayerProgress + 4 * 6), 5u);
    EXPECT_EQ(guest::ld32(kRenderLayerDrawn), 2u);
    // An empty layer draws nothing and ends at 5 too.
    EXPECT_TRUE(draw(5).empty());
    EXPECT_EQ(guest::ld32(kRenderLayerProgress + 4 * 5), 5u);
    // A layer drawn twice draws its nodes twice.
    EXPECT_EQ(draw(6), (std::vector<uint32_t>{0, 3, 4}));
}

// The reset writes exactly the list's words; afterwards no layer draws anything.
TEST_F(RenderListsTest, ResetForgetsEveryNode) {
    for (uint32_t layer = 0; layer < kRenderLayerCount; ++layer) queue(layer, layer % 5, layer, 0);
    fill_random(kRenderLayerProgress, 4 * kRenderLayerCount, 7);
    std::vector<uint8_t> zeros(kRoots, 0);
    GameCall call(ResetRenderLists);
    call.may_change({Reg::EAX, Reg::ECX})
        .expect_written(kRenderTreeRoots, zeros)
        .expect_written_u32(kRenderLayerProgress, {5, 5, 5, 5, 5, 5, 5})
        .expect_written_u32(kRenderNodeNext, {kRenderNodePool})
        .expect_written_u32(kRenderLayerDrawn, {7});
    ASSERT_TRUE(call.run());
    for (uint32_t layer = 0; layer < kRenderLayerCount; ++layer) EXPECT_TRUE(draw(layer).empty());
}

// A chain of 4,864 nodes (the game's pool and the runtime's overflow pool),
// laid out in guest memory along the left or the right children, is drawn in
// key order on a 16 KiB guest stack: no callback finds the stack lower.
TEST_F(RenderListsTest, ChainOf4864NodesWalksOnA16KiBStack) {
    constexpr uint32_t kCount = 4864;
    constexpr uint32_t kStackTop = 0x0F0000;
    for (bool left : {true, false}) {
        SCOPED_TRACE(left);
        for (uint32_t i = 0; i < kCount; ++i) {
            const uint32_t node = kChainNodes + kRenderNodeSize * i;
            guest::st32(node + kRenderNodeArgument, i);
            guest::st32(node + kRenderNodeCallback, kCallback);
            guest::st32(node + kRenderNodeKey, 0);
            const uint32_t next = i + 1 < kCount ? node + kRenderNodeSize : 0;
            guest::st32(node + kRenderNodeLeft, left ? next : 0);
            guest::st32(node + kRenderNodeRight, left ? 0 : next);
        }
        guest::st32(kRenderTreeRoots, kChainNodes);
        callback->clear();
        GameCall call(DrawRenderLayer);
        call.reg(Reg::ESI, 0).stack_top(kStackTop).may_change({Reg::EAX, Reg::ECX, Reg::EDX})
            .may_write(kRenderLayerProgress, 4);
        ASSERT_TRUE(call.run());
        ASSERT_EQ(callback->count(), kCount);
        uint32_t lowest = kStackTop;
        for (uint32_t i = 0; i < kCount; ++i) {
            const FakeCall& k = callback->call(i);
            lowest = std::min(lowest, k.entry.esp);
            ASSERT_EQ(k.arg(1), left ? kCount - 1 - i : i);
        }
        EXPECT_GE(lowest, kStackTop - 16384);
    }
}

// Inserting at the far end of such a chain descends without a frame per level:
// on a 16 KiB guest stack the node lands below the last one and nothing else
// is written.
TEST_F(RenderListsTest, InsertAtTheEndOfA4864NodeChain) {
    constexpr uint32_t kCount = 4864;
    constexpr uint32_t kStackTop = 0x0F0000;
    for (uint32_t i = 0; i < kCount; ++i) {
        const uint32_t node = kChainNodes + kRenderNodeSize * i;
        guest::st32(node + kRenderNodeArgument, i);
        guest::st32(node + kRenderNodeCallback, kCallback);
        guest::st32(node + kRenderNodeKey, i);
        guest::st32(node + kRenderNodeLeft, 0);
        guest::st32(node + kRenderNodeRight, i + 1 < kCount ? node + kRenderNodeSize : 0);
    }
    const uint32_t slot = kRenderTreeRoots + 4 * 2;  // layer 0, mode 2
    guest::st32(slot, kChainNodes);
    guest::st32(kSource + 0, kCount);
    guest::st32(kSource + 4, kCallback);
    guest::st32(kSource + 8, kCount);
    const uint32_t last = kChainNodes + kRenderNodeSize * (kCount - 1);
    GameCall call(QueueRenderNode);
    call.reg(Reg::EAX, 2).reg(Reg::ECX, 0).stack_arg(kSource).stack_top(kStackTop)
        .may_change({Reg::EAX, Reg::ECX, Reg::EDX})
        .expect_written_u32(last + kRenderNodeRight, {kRenderNodePool})
        .expect_written_u32(kRenderNodePool, {kCount, kCallback, kCount, 0, 0})
        .expect_written_u32(kRenderNodeNext, {kRenderNodePool + kRenderNodeSize})
        .expect_written_u32(slot, {kChainNodes});
    ASSERT_TRUE(call.run());
    EXPECT_EQ(call.after().eax, kChainNodes);
}

}  // namespace
