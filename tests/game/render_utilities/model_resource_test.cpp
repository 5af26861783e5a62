#include "game/render_utilities/model_resource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "guest/memory.h"
#include "support/model_builder.h"
#include "support/render_test_support.h"

namespace {

using namespace game::render_utilities;
using namespace testing_support;
using namespace render_test;

constexpr uint32_t kBase = 0x400000;
constexpr uint32_t kOut = 0x3f0000;

class ModelResourceTest : public ::testing::Test, public RenderFixture {
protected:
    ModelBuilder b{kBase};

    // A model of `sections` sections whose section 7 has `extra_entries`
    // entries and, when it has more than 4, a position list of three entries.
    uint32_t model_with_positions(uint32_t sections, uint32_t extra_entries) {
        const uint32_t m = b.model(sections, 1);
        const uint32_t extra = b.block(extra_entries);
        if (sections > 7) b.link(m, 7, extra);
        if (extra_entries > 4) {
            const uint32_t list = b.alloc(16 + 3 * 32);
            guest::st32(list, 3);
            for (uint32_t i = 0; i < 3; ++i) {
                const uint32_t e = list + 16 + 32 * i;
                guest::st32(e, 100 + i);
                put_f32s(e + 16, {1.0f + i, 2.0f + i, 3.0f + i});
                guest::st32(e + 4, 0xdead0000 + i);  // words not read
            }
            b.link(extra, 4, list);
        }
        b.relocate_all();
        return m;
    }

    uint32_t position_count(uint32_t m) {
        GameCall call(GetResourcePositionCount);
        call.reg(Reg::EAX, m).may_change({Reg::EAX});
        EXPECT_TRUE(call.run());
        return call.after().eax;
    }
};

TEST_F(ModelResourceTest, PositionAccessorsFollowEveryStepOfThePath) {
    struct Case {
        uint32_t sections, extra_entries, count;
    };
    for (const Case& k : {Case{8, 5, 3}, Case{8, 4, 0}, Case{7, 5, 0}, Case{10, 6, 3}}) {
        SCOPED_TRACE(testing::Message() << k.sections << " sections, " << k.extra_entries << " entries");
        const uint32_t m = model_with_positions(k.sections, k.extra_entries);
        EXPECT_EQ(position_count(m), k.count);

        guest::fill(kOut, 0xcc, 12);
        GameCall call(GetResourceEntryPosition);
        call.reg(Reg::EAX, m).reg(Reg::ECX, 2).stack_arg(kOut).may_change({Reg::EAX, Reg::ECX, Reg::EDX});
        if (k.count != 0) call.expect_written_f32(kOut, {3.0f, 4.0f, 5.0f});
        EXPECT_TRUE(call.run());
        EXPECT_EQ(call.after().eax, k.count != 0 ? 102u : 0xffffffffu);
    }
    EXPECT_EQ(position_count(0), 0u);
}

TEST_F(ModelResourceTest, FindResourceEntryByIdLooksUpTheLow16Bits) {
    const uint32_t m = b.model(10, 1);
    const uint32_t records = b.block(3, 6);
    const uint32_t ids = b.extension(records);
    guest::st16(ids + 0, 3);
    guest::st16(ids + 2, 7);
    guest::st16(ids + 4, 9);
    for (uint32_t i = 0; i < 3; ++i) b.link(records, i, b.alloc(16));
    b.link(m, 9, records);
    const uint32_t empty_model = b.model(10, 1);
    b.link(empty_model, 9, b.block(0));
    const uint32_t short_model = b.model(9, 1);
    b.relocate_all();

    struct Case {
        uint32_t model, id, expected;
    };
    const Case cases[] = {
        {m, 7, b.child(records, 1)},       {m, 3, b.child(records, 0)},
        {m, 9, b.child(records, 2)},       {m, 8, 0},
        {m, 10, 0},                        {m, 0x12340007, b.child(records, 1)},
        {empty_model, 7, 0},               {short_model, 7, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "id " << k.id);
        GameCall call(FindResourceEntryById);
        call.reg(Reg::EAX, k.model).stack_arg(k.id).may_change({Reg::EAX, Reg::ECX, Reg::EDX});
        EXPECT_TRUE(call.run());
        EXPECT_EQ(call.after().eax, k.expected);
    }
}

TEST_F(ModelResourceTest, LowerBoundU16MatchesTheStandardLowerBound) {
    std::mt19937 rng(27);
    constexpr uint32_t kArray = 0x380000;
    constexpr uint32_t kKey = 0x37fff0;
    for (int round = 0; round < 100; ++round) {
        std::vector<uint16_t> values(rng() % 40);
        for (uint16_t& v : values) v = static_cast<uint16_t>(rng() % 64 + (rng() % 4 == 0 ? 0xff00 : 0));
        std::sort(values.begin(), values.end());
        for (size_t i = 0; i < values.size(); ++i) guest::st16(kArray + 2 * static_cast<uint32_t>(i), values[i]);
        const uint16_t key = static_cast<uint16_t>(rng() % 4 == 0 ? 0xff00 + rng() % 80 : rng() % 70);
        guest::st16(kKey, key);
        const uint32_t end = kArray + 2 * static_cast<uint32_t>(values.size());
        GameCall call(LowerBoundU16);
        call.reg(Reg::EAX, kKey).reg(Reg::EDX, kArray).reg(Reg::ECX, end).may_change({Reg::EAX, Reg::ECX, Reg::EDX});
        ASSERT_TRUE(call.run());
        const auto expected = std::lower_bound(values.begin(), values.end(), key) - values.begin();
        ASSERT_EQ(call.after().eax, kArray + 2 * static_cast<uint32_t>(expected)) << "round " << round;
    }
}

TEST_F(ModelResourceTest, ReadRandChunkNeedsTagVersionExtensionAndBothEntries) {
    constexpr uint32_t kTag = 0x444e4152;       // "RAND"
    constexpr uint32_t kVersion1 = 0x31303030;  // "0001"
    constexpr uint32_t kVersion2 = 0x32303030;  // "0002"
    struct Case {
        const char* what;
        uint32_t version;
        bool extension, entry1;
        uint32_t result;
    };
    for (const Case& k : {Case{"complete", kVersion1, true, true, 1}, Case{"version 0002", kVersion2, true, true, 0},
                          Case{"no extension", kVersion1, false, true, 0}, Case{"entry 1 zero", kVersion1, true, false, 0}}) {
        SCOPED_TRACE(k.what);
        const uint32_t m = b.model(8, 1);
        const uint32_t extra = b.block(3);
        const uint32_t chunk = b.block(2, k.extension ? 8 : 0, kTag, k.version);
        const uint32_t t0 = b.alloc(16), t1 = b.alloc(16);
        b.link(chunk, 0, t0);
        if (k.entry1) b.link(chunk, 1, t1);
        if (k.extension) {
            guest::st32(b.extension(chunk), 0x11111111);
            guest::st32(b.extension(chunk) + 4, 0x22222222);
        }
        b.link(extra, 2, chunk);
        b.link(m, 7, extra);
        b.relocate_all();
        guest::fill(kOut, 0xcc, 16);
        GameCall call(ReadRandChunk);
        call.reg(Reg::EAX, m).reg(Reg::ECX, kOut).may_change({Reg::EAX, Reg::ECX, Reg::EDX});
        if (k.result)
            call.expect_written_u32(kOut, {t0, t1, 0x11111111, 0x22222222});
        else
            call.expect_written_u32(kOut, {0, 0, 0, 0});
        EXPECT_TRUE(call.run());
        EXPECT_EQ(call.after().eax, k.result);
    }
}

// Hierarchy: root -> 0, 1; 0 -> 2, 3; 1 -> 4; 3 -> 5 (under the rejected 3).
class HierarchyTest : public ModelResourceTest {
protected:
    static constexpr uint32_t kEnter = 0x500000;
    static constexpr uint32_t kFilter = 0x500010;
    static constexpr uint32_t kContext = 0x12345678;

    uint32_t node(const std::vector<int16_t>& children) {
        const uint32_t n = b.alloc(8 + 2 * static_cast<uint32_t>(children.size()));
        guest::st16(n + 4, static_cast<uint16_t>(children.size()));
        for (size_t i = 0; i < children.size(); ++i) guest::st16(n + 8 + 2 * static_cast<uint32_t>(i), static_cast<uint16_t>(children[i]));
        return n;
    }

    std::vector<std::string> walk(uint32_t m, int32_t index, uint32_t reject, uint32_t stack_top = GuestMemory::kStackTop) {
        std::vector<std::string> log;
        uint32_t lowest_esp = 0xffffffff;
        fakes.fake(kEnter, "enter").args(2).clobbers_volatiles().computes([&](guest::GuestContext& c, const FakeCall& k) {
            EXPECT_EQ(k.arg(2), kContext);
            log.push_back("enter " + std::to_string(static_cast<int32_t>(k.arg(1))));
            lowest_esp = std::min(lowest_esp, c.esp);
        });
        fakes.fake(kFilter, "filter").args(2).clobbers_volatiles().computes([&](guest::GuestContext& c, const FakeCall& k) {
            log.push_back("filter " + std::to_string(static_cast<int32_t>(k.arg(1))));
            c.eax = k.arg(1) != reject;
        });
        GameCall call(WalkModelHierarchy);
        call.stack_top(stack_top).stack_arg(m).stack_arg(static_cast<uint32_t>(index)).stack_arg(kEnter).stack_arg(kFilter)
            .stack_arg(kContext).may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3,
                                            Reg::XMM4, Reg::XMM5, Reg::XMM6, Reg::XMM7});
        EXPECT_TRUE(call.run());
        deepest_ = stack_top - lowest_esp;
        return log;
    }
    uint32_t deepest_ = 0;
};

TEST_F(HierarchyTest, WalksDepthFirstAndSkipsRejectedSubtrees) {
    const uint32_t m = b.model(3, 6);
    const uint32_t h = b.block(6, 8 + 4);
    const std::vector<std::vector<int16_t>> children = {{2, 3}, {4}, {}, {5}, {}, {}};
    for (uint32_t i = 0; i < children.size(); ++i) b.link(h, i, node(children[i]));
    guest::st16(b.extension(h) + 4, 2);
    guest::st16(b.extension(h) + 8, 0);
    guest::st16(b.extension(h) + 10, 1);
    b.link(m, 2, h);
    b.relocate_all();

    EXPECT_EQ(walk(m, -1, 3), (std::vector<std::string>{"enter -1", "filter 0", "enter 0", "filter 2", "enter 2",
                                                         "filter 3", "filter 1", "enter 1", "filter 4", "enter 4"}));
    EXPECT_EQ(walk(m, 0, 99), (std::vector<std::string>{"enter 0", "filter 2", "enter 2", "filter 3", "enter 3", "filter 5",
                                                         "enter 5"}));
    // Without a hierarchy section the enter callback still runs once.
    const uint32_t bare = b.model(2, 1);
    b.relocate_all();
    EXPECT_EQ(walk(bare, -1, 99), (std::vector<std::string>{"enter -1"}));
}

TEST_F(HierarchyTest, AChainOfThousandsOfNodesFitsAFibersStack) {
    constexpr uint32_t kNodes = 4864;
    const uint32_t m = b.model(3, 1);
    const uint32_t h = b.block(kNodes, 12);
    for (uint32_t i = 0; i < kNodes; ++i)
        b.link(h, i, node(i + 1 < kNodes ? std::vector<int16_t>{static_cast<int16_t>(i + 1)} : std::vector<int16_t>{}));
    guest::st16(b.extension(h) + 4, 1);
    guest::st16(b.extension(h) + 8, 0);
    b.link(m, 2, h);
    b.relocate_all();
    const auto log = walk(m, -1, 0xffffffff, 0x3e0000);
    ASSERT_EQ(log.size(), 1 + 2 * kNodes);
    EXPECT_EQ(log.back(), "enter " + std::to_string(kNodes - 1));
    EXPECT_LT(deepest_, 16u * 1024);
}

}  // namespace
