#include "game/render_utilities/shader_binding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "game/render_utilities/device_shadows.h"
#include "guest/memory.h"
#include "support/render_test_support.h"

namespace {

using namespace game::render_utilities;
using namespace testing_support;
using namespace render_test;

constexpr uint32_t kResource = 0x3a0000;
constexpr uint32_t kSection = 0x3a1000;
constexpr uint32_t kBlock = 0x3a2000;
constexpr uint32_t kList = 0x3a3000;

// A block header with `count` entries whose table sits at +64 (entries at
// their own addresses) and an extension at +32 when asked.
void plant_block(uint32_t block, uint32_t count, bool extension, const std::vector<uint32_t>& entries) {
    guest::st32(block + kBlockEntryCount, count);
    guest::st32(block + kBlockTableOffset, 64);
    guest::st32(block + kBlockExtensionOffset, extension ? 32 : 64);
    for (uint32_t i = 0; i < entries.size(); ++i) guest::st32(block + 64 + 4 * i, entries[i]);
}

class ShaderBindingTest : public ::testing::Test, public RenderFixture {};

TEST_F(ShaderBindingTest, VertexShaderSentOnlyOnChange) {
    guest::st32(shadow::kVertexShader, 0x42);
    for (uint32_t handle : {0x42u, 0x342u, 0x342u}) {
        GameCall call(SetVertexShaderCached);
        call.reg(Reg::EAX, handle).may_change(kSenderChanges).may_write(shadow::kVertexShader, 4);
        ASSERT_TRUE(call.run());
    }
    EXPECT_EQ(d3d.texts(), (std::vector<std::string>{"SetVertexShader 342"}));
    EXPECT_EQ(guest::ld32(shadow::kVertexShader), 0x342u);
}

// The material-list block is entry 5 of section 7, when the resource has 8
// sections or more and section 7 has 6 entries or more.
TEST_F(ShaderBindingTest, MaterialListBlock) {
    struct Row {
        uint32_t sections, section7, section_entries, result;
    };
    const Row rows[] = {{7, kSection, 9, 0}, {8, 0, 9, 0}, {8, kSection, 5, 0}, {8, kSection, 6, kBlock},
                        {12, kSection, 6, kBlock}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sections * 100 + row.section_entries);
        plant_block(kResource, row.sections, false, {1, 2, 3, 4, 5, 6, 7, row.section7});
        plant_block(kSection, row.section_entries, false, {0, 0, 0, 0, 0, kBlock});
        GameCall call(GetMaterialListBlock);
        call.reg(Reg::EAX, kResource).may_change({Reg::EAX});
        ASSERT_TRUE(call.run());
        EXPECT_EQ(call.after().eax, row.result);
    }
}

// The selected record of list i: list + 80 x the extension's low 16 bits;
// without an extension record 0.
TEST_F(ShaderBindingTest, SelectedMaterial) {
    struct Row {
        bool extension;
        uint32_t i, selection, result;
    };
    const Row rows[] = {{true, 0, 0, kList}, {true, 2, 3, kList + 2 * 0x100 + 240}, {true, 1, 0xABCD0002, kList + 0x100 + 160},
                        {false, 2, 3, kList + 2 * 0x100}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.i);
        plant_block(kBlock, 4, row.extension, {kList, kList + 0x100, kList + 0x200, kList + 0x300});
        if (row.extension) guest::st32(kBlock + 32 + 4 * row.i, row.selection);
        guest::st32(4 * row.i, 5);  // what the game would read without an extension
        GameCall call(GetSelectedMaterial);
        call.reg(Reg::ECX, kBlock).reg(Reg::EAX, row.i).may_change({Reg::EAX, Reg::EDX});
        ASSERT_TRUE(call.run());
        EXPECT_EQ(call.after().eax, row.result);
        EXPECT_EQ(call.after().edx, 64 + 4 * row.i);
    }
}

}  // namespace
