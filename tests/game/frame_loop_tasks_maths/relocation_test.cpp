// Resource blocks and nested lists: offsets become addresses once; entries
// already at or above the base stay; a second pass changes nothing.
#include "game/frame_loop_tasks_maths/relocation.h"

#include <gtest/gtest.h>

#include <vector>

#include "guest/memory.h"
#include "support/game_harness.h"

namespace {

using namespace game::frame_loop_tasks_maths;
using namespace testing_support;

constexpr uint32_t kBlock = 0x200000;

class RelocationTest : public ::testing::Test {
protected:
    GameHarness h;

    void SetUp() override { fill_random(0, 0x400000, 5); }

    // A ResourceBlock header at block with its table at block + table_offset.
    static void put_block(uint32_t block, uint32_t flag, uint32_t table_offset, const std::vector<uint32_t>& table) {
        guest::st32(block + kResourceRelocated, flag);
        guest::st32(block + kResourceEntryCount, static_cast<uint32_t>(table.size()));
        guest::st32(block + kResourceTableOffset, table_offset);
        put_u32s(block + table_offset, table);
    }

    // RelocateResource on block: only the table and the flag may change.
    static uint32_t relocate(uint32_t block, uint32_t table_bytes) {
        GameCall call(RelocateResource);
        call.reg(Reg::EDX, block).may_change({Reg::EAX, Reg::ECX});
        if (guest::ld32(block + kResourceRelocated) == 0) {
            call.may_write(block + guest::ld32(block + kResourceTableOffset), table_bytes)
                .expect_written_u32(block + kResourceRelocated, {1});
        }
        EXPECT_TRUE(call.run());
        return call.after().eax;
    }

    static void relocate_lists(uint32_t top, uint32_t depth, uint32_t base, uint32_t lo, uint32_t bytes) {
        GameCall call(RelocateNestedLists);
        call.reg(Reg::EAX, top).reg(Reg::EBX, depth).reg(Reg::EDI, base);
        call.may_change({Reg::EAX, Reg::ECX, Reg::EDX}).may_write(lo, bytes);
        EXPECT_TRUE(call.run());
    }
};

TEST_F(RelocationTest, TableBecomesAddressesOnceAndZeroStays) {
    constexpr uint32_t block = 0x1000;
    put_block(block, 0, 0x20, {0x40, 0, 0x80});
    EXPECT_EQ(relocate(block, 12), 0u);
    EXPECT_EQ(get_u32s(block + 0x20, 3), (std::vector<uint32_t>{0x1040, 0, 0x1080}));
    EXPECT_EQ(guest::ld32(block + kResourceTableOffset), 0x20u);  // still an offset
    EXPECT_EQ(relocate(block, 0), 1u);  // writes nothing
    EXPECT_EQ(get_u32s(block + 0x20, 3), (std::vector<uint32_t>{0x1040, 0, 0x1080}));
}

TEST_F(RelocationTest, AnyNonZeroFlagLeavesTheBlockAlone) {
    for (uint32_t flag : {1u, 2u, 0x80000000u}) {
        SCOPED_TRACE(flag);
        put_block(kBlock, flag, 0x20, {0x40, 0x44});
        EXPECT_EQ(relocate(kBlock, 0), 1u);
    }
}

TEST_F(RelocationTest, EmptyTableOnlySetsTheFlag) {
    put_block(kBlock, 0, 0x20, {});
    EXPECT_EQ(relocate(kBlock, 0), 0u);
}

// A block whose first section is a tree of lists (depth 2) with offsets from
// the block: the block's table is relocated by RelocateResource, the lists by
// RelocateNestedLists with the block as the base. The child list's offset
// names low memory full of non-zero junk, so walking it before relocating its
// entry would write there.
TEST_F(RelocationTest, BlockWithNestedListsRelocatesOnceAndEntriesAtOrAboveTheBaseStay) {
    constexpr uint32_t b = kBlock;
    const uint32_t already = b + 0x1234;  // an entry that is an address already
    // Table at +0x20: {section 0x100, 0}. Section: the top list at +0x100
    // {0x200, 0x300, already-list, 0}; lists at +0x200 {0x10, 0x14, 0},
    // +0x300 {0x18, already, 0}, and an absolute list at b + 0x400 {0x1c, 0}.
    put_block(b, 0, 0x20, {0x100, 0});
    put_u32s(b + 0x100, {0x200, 0x300, b + 0x400, 0});
    put_u32s(b + 0x200, {0x10, 0x14, 0});
    put_u32s(b + 0x300, {0x18, already, 0});
    put_u32s(b + 0x400, {0x1c, 0});

    EXPECT_EQ(relocate(b, 8), 0u);
    const uint32_t section = guest::ld32(b + 0x20);
    ASSERT_EQ(section, b + 0x100);
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass);
        relocate_lists(section, 2, b, b + 0x100, 0x400);
        EXPECT_EQ(get_u32s(b + 0x100, 4), (std::vector<uint32_t>{b + 0x200, b + 0x300, b + 0x400, 0}));
        EXPECT_EQ(get_u32s(b + 0x200, 3), (std::vector<uint32_t>{b + 0x10, b + 0x14, 0}));
        EXPECT_EQ(get_u32s(b + 0x300, 3), (std::vector<uint32_t>{b + 0x18, already, 0}));
        EXPECT_EQ(get_u32s(b + 0x400, 2), (std::vector<uint32_t>{b + 0x1c, 0}));
    }
    EXPECT_EQ(relocate(b, 0), 1u);
}

// Depth 3 walks three levels; depth 0 and 1 walk the top list only (its
// entries are relocated, the lists they name are not read); above 3 nothing.
TEST_F(RelocationTest, DepthSelectsHowManyLevelsAreWalked) {
    constexpr uint32_t b = kBlock;
    auto lay_out = [] {
        put_u32s(b + 0x100, {0x200, 0});
        put_u32s(b + 0x200, {0x300, 0x340, 0});
        put_u32s(b + 0x300, {0x1, 0x2, 0});
        put_u32s(b + 0x340, {0x3, 0});
    };
    struct Case {
        uint32_t depth;
        std::vector<uint32_t> top, middle, leaf_a, leaf_b;
    };
    const Case cases[] = {
        {0, {b + 0x200, 0}, {0x300, 0x340, 0}, {0x1, 0x2, 0}, {0x3, 0}},
        {1, {b + 0x200, 0}, {0x300, 0x340, 0}, {0x1, 0x2, 0}, {0x3, 0}},
        {2, {b + 0x200, 0}, {b + 0x300, b + 0x340, 0}, {0x1, 0x2, 0}, {0x3, 0}},
        {3, {b + 0x200, 0}, {b + 0x300, b + 0x340, 0}, {b + 1, b + 2, 0}, {b + 3, 0}},
        {4, {0x200, 0}, {0x300, 0x340, 0}, {0x1, 0x2, 0}, {0x3, 0}},
        {0xffffffff, {0x200, 0}, {0x300, 0x340, 0}, {0x1, 0x2, 0}, {0x3, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.depth);
        lay_out();
        relocate_lists(b + 0x100, k.depth, b, k.depth > 3 ? 0 : b + 0x100, k.depth > 3 ? 0 : 0x300);
        EXPECT_EQ(get_u32s(b + 0x100, 2), k.top);
        EXPECT_EQ(get_u32s(b + 0x200, 3), k.middle);
        EXPECT_EQ(get_u32s(b + 0x300, 3), k.leaf_a);
        EXPECT_EQ(get_u32s(b + 0x340, 2), k.leaf_b);
    }
}

}  // namespace
