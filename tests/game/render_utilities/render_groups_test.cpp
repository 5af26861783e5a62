#include "game/render_utilities/render_groups.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "game/render_utilities/d3d_entries.h"
#include "game/render_utilities/device_shadows.h"
#include "game/render_utilities/vertex_shader_cache.h"
#include "game/unwritten.h"
#include "guest/memory.h"
#include "support/render_test_support.h"

namespace {

using namespace game::render_utilities;
using namespace game::xdk_direct3d;
using namespace testing_support;
using namespace render_test;

constexpr uint32_t kOwner = 0x310000;   // a ModelNode: group-list head at +24
constexpr uint32_t kEntry = 0x320000;   // a vertex-shader cache entry
constexpr uint32_t kMaterial = 0x330000;
constexpr uint32_t kGroupPoolBytes = kRenderGroupPoolCount * kRenderGroupSize;
constexpr uint32_t kCommandPoolBytes = kRenderCommandPoolCount * kRenderCommandSize;

uint32_t group_at(uint32_t i) { return kRenderGroupPool + kRenderGroupSize * i; }
uint32_t command_at(uint32_t i) { return kRenderCommandPool + kRenderCommandSize * i; }

struct Command {
    uint32_t target, kind, a, b;
    bool operator==(const Command&) const = default;
};

void PrintTo(const Command& k, std::ostream* os) {
    *os << "{" << k.target << "," << k.kind << "," << std::hex << k.a << "," << k.b << "}";
}

// The commands of a list from its head word, in list order.
std::vector<Command> list(uint32_t head_word) {
    std::vector<Command> out;
    for (uint32_t k = guest::ld32(head_word); k != 0 && out.size() < 100; k = guest::ld32(k + kRenderCommandNext))
        out.push_back({guest::ld8(k), guest::ld8(k + 1), guest::ld32(k + 4), guest::ld32(k + 8)});
    return out;
}

class RenderGroupsTest : public ::testing::Test, public RenderFixture {
protected:
    void SetUp() override {
        guest::st32(kRenderGroupCount, 0);
        guest::st32(kRenderCommandCount, 0);
        guest::st32(kOwner + kOwnerRenderGroups, 0);
        fill_random(kRenderGroupPool, kGroupPoolBytes, 1);
        fill_random(kRenderCommandPool, kCommandPoolBytes, 2);
    }

    // GetRenderGroup through the harness: the pool and its count, the head.
    uint32_t get_group(int32_t key) {
        GameCall call(GetRenderGroup);
        call.reg(Reg::EDI, static_cast<uint32_t>(key)).stack_arg(kOwner + kOwnerRenderGroups)
            .may_change({Reg::EAX, Reg::EDX})
            .may_write(kRenderGroupPool, kGroupPoolBytes).may_write(kRenderGroupCount, 4)
            .may_write(kOwner + kOwnerRenderGroups, 4);
        EXPECT_TRUE(call.run());
        return call.after().eax;
    }

    std::vector<int32_t> keys() {
        std::vector<int32_t> out;
        for (uint32_t g = guest::ld32(kOwner + kOwnerRenderGroups); g != 0 && out.size() < 600;
             g = guest::ld32(g + kRenderGroupNext))
            out.push_back(guest::lds32(g));
        return out;
    }

    uint32_t node_state_commands(uint32_t owner, uint32_t entry, int32_t key, const std::vector<uint32_t>& words) {
        GameCall call(AddNodeStateCommands);
        call.reg(Reg::EAX, owner).reg(Reg::ECX, entry).reg(Reg::EDI, static_cast<uint32_t>(key));
        for (uint32_t w : words) call.stack_arg(w);
        call.may_change({Reg::EAX, Reg::ECX, Reg::EDX})
            .may_write(kRenderGroupPool, kGroupPoolBytes).may_write(kRenderGroupCount, 4)
            .may_write(kRenderCommandPool, kCommandPoolBytes).may_write(kRenderCommandCount, 4)
            .may_write(kOwner + kOwnerRenderGroups, 4);
        EXPECT_TRUE(call.run());
        return call.after().eax;
    }
};

// Keys 5, -1, 2 are linked -1, 2, 5, each fresh and empty; asking for 2 again
// returns the same group and takes no pool entry.
TEST_F(RenderGroupsTest, GroupsAreLinkedInKeyOrder) {
    const uint32_t g5 = get_group(5);
    const uint32_t gm1 = get_group(-1);
    const uint32_t g2 = get_group(2);
    EXPECT_EQ(g5, group_at(0));
    EXPECT_EQ(gm1, group_at(1));
    EXPECT_EQ(g2, group_at(2));
    EXPECT_EQ(keys(), (std::vector<int32_t>{-1, 2, 5}));
    for (uint32_t g : {g5, gm1, g2}) EXPECT_EQ(get_u32s(g + 4, 3), (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(get_group(2), g2);
    EXPECT_EQ(guest::ld32(kRenderGroupCount), 3u);
}

// 511 groups a frame: with 511 taken the next request fails and leaves the
// count at 512; a request after it fails too.
TEST_F(RenderGroupsTest, GroupPoolRefusesThe512th) {
    guest::st32(kRenderGroupCount, 510);
    EXPECT_EQ(get_group(1), group_at(510));
    EXPECT_EQ(get_group(2), 0u);
    EXPECT_EQ(guest::ld32(kRenderGroupCount), 512u);
    EXPECT_EQ(get_group(3), 0u);
    EXPECT_EQ(keys(), (std::vector<int32_t>{1}));
}

// At count 1021 three commands are refused (count 1024), two taken (count
// 1023, their next words cleared); ECX is the new count either way.
TEST_F(RenderGroupsTest, CommandPoolLimit) {
    struct Row {
        uint32_t n, result, count;
    };
    for (const Row& row : {Row{3, 0, 1024}, Row{2, command_at(1021), 1023}, Row{0, command_at(1021), 1021}}) {
        SCOPED_TRACE(row.n);
        guest::st32(kRenderCommandCount, 1021);
        GameCall call(AllocRenderCommands);
        call.reg(Reg::EDX, row.n).may_change({Reg::EAX, Reg::ECX}).expect_written_u32(kRenderCommandCount, {row.count});
        if (row.n == 2) {
            call.expect_written_u32(command_at(1021) + 12, {0});
            call.expect_written_u32(command_at(1022) + 12, {0});
        }
        ASSERT_TRUE(call.run());
        EXPECT_EQ(call.after().eax, row.result);
        EXPECT_EQ(call.after().ecx, row.count);
    }
}

// Two toggles on one node stack their commands newest first.
TEST_F(RenderGroupsTest, StateToggleTwice) {
    for (int i = 0; i < 2; ++i) {
        GameCall call(AddGroupStateToggle);
        call.reg(Reg::EAX, kOwner).may_change({Reg::EAX, Reg::ECX, Reg::EDX})
            .may_write(kRenderGroupPool, kGroupPoolBytes).may_write(kRenderGroupCount, 4)
            .may_write(kRenderCommandPool, kCommandPoolBytes).may_write(kRenderCommandCount, 4)
            .may_write(kOwner + kOwnerRenderGroups, 4);
        ASSERT_TRUE(call.run());
        EXPECT_EQ(call.after().eax, 1u);
    }
    const uint32_t g = guest::ld32(kOwner + kOwnerRenderGroups);
    EXPECT_EQ(keys(), (std::vector<int32_t>{-1}));
    EXPECT_EQ(list(g + kRenderGroupBefore), (std::vector<Command>{{255, 3, 142, 1}, {255, 3, 142, 1}}));
    EXPECT_EQ(list(g + kRenderGroupAfter), (std::vector<Command>{{255, 3, 142, 0}, {255, 3, 142, 0}}));
    EXPECT_TRUE(list(g + kRenderGroupState).empty());
    EXPECT_EQ(guest::ld32(kRenderCommandCount), 4u);

    // A refused command adds nothing.
    guest::st32(kRenderCommandCount, 1022);
    GameCall call(AddGroupStateToggle);
    call.reg(Reg::EAX, kOwner).may_change({Reg::EAX, Reg::ECX, Reg::EDX})
        .may_write(kRenderCommandPool, kCommandPoolBytes).may_write(kRenderCommandCount, 4);
    ASSERT_TRUE(call.run());
    EXPECT_EQ(call.after().eax, 0u);
    EXPECT_EQ(list(g + kRenderGroupBefore).size(), 2u);
}

// Which commands AddNodeStateCommands adds and where, each pushed on the front
// of its list: the state list starts with the call, then the pixel shader,
// then the vertex shader, then what it held.
TEST_F(RenderGroupsTest, NodeStateCommandsListOrder) {
    const uint32_t old_state = command_at(900);
    guest::st32(old_state + kRenderCommandNext, 0);
    guest::st8(old_state, 255);
    guest::st8(old_state + 1, 3);
    guest::st32(old_state + 4, 7);
    guest::st32(old_state + 8, 8);
    // A group keyed 4 with one command already on its state list.
    const uint32_t g = get_group(4);
    guest::st32(g + kRenderGroupState, old_state);

    guest::st32(kEntry + kVertexShaderEntryHandle, 0xAA01);
    guest::st32(kEntry + kVertexShaderEntryPixelShader, 0xBB00);
    EXPECT_EQ(node_state_commands(kOwner, kEntry, 4, {0xF1, 0xA1, 0xF2, 0xA2, 0xF3, 0xA3}), 0u);
    EXPECT_EQ(guest::ld32(kRenderCommandCount), 5u);
    EXPECT_EQ(list(g + kRenderGroupState),
              (std::vector<Command>{{254, 11, 0xF2, 0xA2}, {255, 5, 0xBB00, list(g + kRenderGroupState)[1].b},
                                    {255, 4, 0xAA01, list(g + kRenderGroupState)[2].b}, {255, 3, 7, 8}}));
    EXPECT_EQ(list(g + kRenderGroupBefore), (std::vector<Command>{{255, 10, 0xF1, 0xA1}}));
    EXPECT_EQ(list(g + kRenderGroupAfter), (std::vector<Command>{{255, 10, 0xF3, 0xA3}}));

    // Only the state function: exactly one command.
    guest::st32(kEntry + kVertexShaderEntryHandle, 0);
    guest::st32(kEntry + kVertexShaderEntryPixelShader, 0);
    EXPECT_EQ(node_state_commands(kOwner, kEntry, -1, {0, 0x11, 0xF2, 0x22, 0, 0x33}), 0u);
    EXPECT_EQ(guest::ld32(kRenderCommandCount), 6u);
    const uint32_t whole = guest::ld32(kOwner + kOwnerRenderGroups);
    EXPECT_EQ(list(whole + kRenderGroupState), (std::vector<Command>{{254, 11, 0xF2, 0x22}}));
    EXPECT_TRUE(list(whole + kRenderGroupBefore).empty());
    EXPECT_TRUE(list(whole + kRenderGroupAfter).empty());
}

// -1 and nothing added: no owner, no entry, no group, no room for the commands.
TEST_F(RenderGroupsTest, NodeStateCommandsRefusals) {
    guest::st32(kEntry + kVertexShaderEntryHandle, 0xAA01);
    guest::st32(kEntry + kVertexShaderEntryPixelShader, 0);
    const std::vector<uint32_t> words = {0xF1, 1, 0, 0, 0, 0};
    EXPECT_EQ(node_state_commands(0, kEntry, 1, words), 0xFFFFFFFFu);
    EXPECT_EQ(node_state_commands(kOwner, 0, 1, words), 0xFFFFFFFFu);
    EXPECT_EQ(guest::ld32(kRenderGroupCount), 0u);
    guest::st32(kRenderCommandCount, 1022);
    EXPECT_EQ(node_state_commands(kOwner, kEntry, 1, words), 0xFFFFFFFFu);
    const uint32_t g = guest::ld32(kOwner + kOwnerRenderGroups);
    EXPECT_TRUE(list(g + kRenderGroupState).empty());
    EXPECT_TRUE(list(g + kRenderGroupBefore).empty());
    guest::st32(kRenderGroupCount, 511);
    EXPECT_EQ(node_state_commands(kOwner, kEntry, 2, words), 0xFFFFFFFFu);
}

// The material goes to the shadow and the device when any float differs
// (Power alone included, a NaN always); an equal one changes nothing.
TEST_F(RenderGroupsTest, MaterialCache) {
    std::vector<float> m(17);
    for (uint32_t i = 0; i < 17; ++i) m[i] = 0.125f * static_cast<float>(i);
    put_f32s(kMaterial, m.data(), 17);
    put_f32s(shadow::kMaterial, m.data(), 17);
    guest::stf(shadow::kMaterial + 64, 2.0f);
    const uint32_t device_material = kDevice + kD3dDeviceMaterial;
    fill_random(device_material, 68, 3);
    struct Row {
        const char* what;
        uint32_t word;
        float shadow_value;
        bool sends;
    };
    const Row rows[] = {
        {"power differs", 16, 3.0f, true},
        {"equal", 16, m[16], false},
        {"negative zero equals zero", 0, -0.0f, false},
        {"one colour differs", 9, 5.0f, true},
        {"NaN never equals", 3, std::nanf(""), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        put_f32s(shadow::kMaterial, m.data(), 17);
        guest::stf(shadow::kMaterial + 4 * row.word, row.shadow_value);
        if (std::isnan(row.shadow_value)) guest::stf(kMaterial + 4 * row.word, row.shadow_value);
        guest::st32(kD3dDirtyFlags, kDirtyBefore);
        std::vector<uint8_t> bytes(68);
        guest::copy_out(bytes.data(), kMaterial, 68);
        GameCall call(SetMaterialCached);
        call.reg(Reg::EBX, kMaterial).may_change({Reg::EAX, Reg::ECX, Reg::EDX});
        if (row.sends) {
            call.expect_written(shadow::kMaterial, bytes).expect_written(device_material, bytes)
                .expect_written_u32(kD3dDirtyFlags, {kDirtyBefore | 0x9000});
        }
        ASSERT_TRUE(call.run());
        EXPECT_EQ(call.after().eax, 0u);
        guest::stf(kMaterial + 4 * row.word, m[row.word]);
    }
}

}  // namespace
