#include "game/render_utilities/stencil_presets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "game/render_utilities/d3d_entries.h"
#include "game/render_utilities/device_shadows.h"
#include "game/unwritten.h"
#include "guest/memory.h"
#include "support/render_test_support.h"

namespace {

using namespace game::render_utilities;
using namespace game::xdk_direct3d;
using namespace testing_support;
using namespace render_test;

// What the presets may change besides the shadow and the library's array.
constexpr std::initializer_list<Reg> kPresetChanges = {Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3,
                                                       Reg::XMM4, Reg::XMM5, Reg::XMM6, Reg::XMM7};

class StencilPresetsTest : public ::testing::Test, public RenderFixture {
protected:
    void SetUp() override {
        for (uint32_t s : {67u, 68u, 69u, 70u, 72u, 73u, 145u, 148u}) {
            guest::st32(shadow::render_state(s), 0xDEAD0000 + s);
            guest::st32(library_render_state(s), 0xDEAD0000 + s);
        }
    }

    ::testing::AssertionResult run(guest::GuestFn fn, bool first) {
        GameCall call(fn);
        call.may_change(kPresetChanges);
        if (first) {
            call.may_write(shadow::kRenderStates, 4 * shadow::kRenderStateCount)
                .may_write(kD3dRenderStates, 4 * kD3dRenderStateCount).may_write(kStencilResetMark, 4);
        }
        return call.run();
    }
};

// Each preset sends its states (simple ones with their method words) once;
// called again it sends nothing and writes nothing.
TEST_F(StencilPresetsTest, PresetsSendOnce) {
    struct Row {
        guest::GuestFn fn;
        std::vector<std::string> calls;
    };
    const Row rows[] = {
        {SetStencilMasksLow, {"SetRenderState_Simple 4036C 3", "SetRenderState_Simple 40360 3"}},
        {SetStencilMasksFull, {"SetRenderState_Simple 4036C FFFFFFFF", "SetRenderState_Simple 40360 FFFFFFFF"}},
        {ResetStencilState,
         {"SetRenderState_Simple 40364 207", "SetRenderState_Simple 40378 1E00", "SetRenderState_StencilFail 1E00",
          "SetRenderState_Simple 40374 1E00", "SetRenderState_Simple 40358 1010101"}},
        {SetStencilReplaceState,
         {"SetRenderState_Simple 40364 207", "SetRenderState_Simple 40378 1E01", "SetRenderState_StencilFail 1E00",
          "SetRenderState_Simple 40374 1E00", "SetRenderState_Simple 4036C 3", "SetRenderState_Simple 40360 3"}},
    };
    for (const Row& row : rows) {
        SetUp();
        d3d.clear();
        ASSERT_TRUE(run(row.fn, true));
        EXPECT_EQ(d3d.texts(), row.calls);
        d3d.clear();
        ASSERT_TRUE(run(row.fn, false));
        EXPECT_TRUE(d3d.calls().empty());
    }
    EXPECT_EQ(guest::ld32(kStencilResetMark), 0xFFFFFFFFu);
    // The simple states reach the library's array too.
    EXPECT_EQ(guest::ld32(library_render_state(69)), 0x1E01u);
    EXPECT_EQ(guest::ld32(library_render_state(72)), 3u);
}

// Two passes around two draws with the same arguments; the states end at
// "equal, zero, every colour channel".
TEST_F(StencilPresetsTest, TwoPassDraw) {
    GameCall call(DrawModelStencilTwoPass);
    call.reg(Reg::EAX, 0x80).stack_arg(0x1000).stack_arg(0x2000).stack_arg(0x3000).stack_arg(f32_bits(0.5f))
        .may_change(kPresetChanges).may_write(shadow::kRenderStates, 4 * shadow::kRenderStateCount)
        .may_write(kD3dRenderStates, 4 * kD3dRenderStateCount);
    ASSERT_TRUE(call.run());
    EXPECT_EQ(d3d.texts(), (std::vector<std::string>{
                               "SetRenderState_TextureFactor 80000000", "SetRenderState_Simple 40364 203",
                               "SetRenderState_Simple 40378 150A", "SetRenderState_Simple 40358 0",
                               "DrawModelWithMatrix 1000 2000 3000 3F000000", "SetRenderState_Simple 40364 202",
                               "SetRenderState_Simple 40378 0", "SetRenderState_Simple 40358 1010101",
                               "DrawModelWithMatrix 1000 2000 3000 3F000000"}));
    EXPECT_EQ(guest::ld32(shadow::render_state(70)), 0x202u);
    EXPECT_EQ(guest::ld32(shadow::render_state(69)), 0u);
    EXPECT_EQ(guest::ld32(shadow::render_state(67)), 0x01010101u);
}

}  // namespace
