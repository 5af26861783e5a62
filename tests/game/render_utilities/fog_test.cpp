#include "game/render_utilities/fog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "game/frame_loop_tasks_maths/game_main.h"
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

constexpr uint32_t kSettings = 0x360000;
constexpr uint32_t kClearColor = game::frame_loop_tasks_maths::kClearColor;

// -ln of the planted end factor (0.01).
const double kL = -std::log(0.01);

class FogTest : public ::testing::Test, public RenderFixture {
protected:
    void SetUp() override {
        // Shadows that match nothing the tests apply.
        for (uint32_t s : {92u, 93u, 94u, 95u, 96u, 138u}) guest::st32(shadow::render_state(s), 0xDEAD0000 + s);
    }

    void params(uint32_t follows, std::vector<float> rgba, uint32_t mode, float start, float end, float density) {
        guest::st32(kFogParams + kFogClearFollows, follows);
        put_f32s(kFogParams + kFogColour, rgba.data(), 4);
        guest::st32(kFogParams + kFogMode, mode);
        put_f32s(kFogParams + kFogStart, {start, end, density});
    }

    GameCall& apply_contract(GameCall& call) {
        return call.may_change(kSenderChanges).x87_depth(2).may_write(kFogParams, kFogParamsSize)
            .may_write(shadow::kRenderStates, 4 * shadow::kRenderStateCount)
            .may_write(kD3dRenderStates, 4 * kD3dRenderStateCount).may_write(kD3dDirtyFlags, 4)
            .may_write(kClearColor, 4);
    }
};

// The derived ends: mode 1 with density 0 takes the default end (start 0);
// mode 2 with 0.5 gives 2 sqrt(-ln F); mode 1 with 0.25 gives 4 (-ln F).
TEST_F(FogTest, DerivedEnds) {
    struct Row {
        uint32_t mode;
        float density, end;
    };
    const Row rows[] = {{1, 0.0f, 1000.0f},
                        {2, 0.5f, static_cast<float>(std::sqrt(kL) / 0.5)},
                        {1, 0.25f, static_cast<float>(kL / 0.25)}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        params(0, {0, 0, 0, 255}, row.mode, 33.0f, 44.0f, 9.0f);
        GameCall set(SetFogDensity);
        set.stack_arg_f32(row.density).x87_depth(2)
            .expect_written_f32(kFogParams + kFogEnd, {row.end}).expect_written_f32(kFogParams + kFogDensity, {row.density});
        ASSERT_TRUE(set.run());

        put_f32s(kSettings, {1, 2, 3, 4});
        guest::st32(kSettings + 16, row.mode);
        put_f32s(kSettings + 20, {33.0f, 44.0f, row.density});
        GameCall update(UpdateFog);
        update.reg(Reg::EDX, kSettings).x87_depth(2).may_write(kFogParams + 4, 32)
            .expect_written_f32(kSettings + 20, {0.0f, row.end});
        ASSERT_TRUE(update.run());
        EXPECT_EQ(get_f32s(kFogParams + kFogStart, 3), (std::vector<float>{0.0f, row.end, row.density}));
    }
}

// Mode 3: the density call stores nothing; apply sends start, end and density
// as stored, the colour through its entry point, and sets the clear colour.
TEST_F(FogTest, LinearFogAppliedAsStoredAndNothingTheSecondTime) {
    params(1, {255.0f, 128.9f, 0.0f, 255.0f}, 3, 12.0f, 345.0f, 0.75f);
    GameCall set(SetFogDensity);
    set.stack_arg_f32(0.5f);
    ASSERT_TRUE(set.run());

    GameCall call(ApplyFog);
    apply_contract(call)
        .expect_written_u32(shadow::render_state(93), {3})
        .expect_written_u32(library_render_state(93), {3})
        .expect_written_f32(library_render_state(94), {12.0f, 345.0f, 0.75f})
        .expect_written_f32(shadow::render_state(94), {12.0f, 345.0f, 0.75f})
        .expect_written_u32(shadow::render_state(138), {0xFFFF8000})
        .expect_written_u32(kD3dDirtyFlags, {kDirtyBefore | 0x2000})
        .expect_written_u32(kClearColor, {0xFFFF8000});
    ASSERT_TRUE(call.run());
    EXPECT_EQ(d3d.texts(), (std::vector<std::string>{"SetRenderState_FogColor FFFF8000"}));
    EXPECT_EQ(guest::ld32(shadow::render_state(92)), 0xDEAD0000u + 92);

    d3d.clear();
    GameCall again(ApplyFog);
    again.may_change(kSenderChanges).x87_depth(2).may_write(kClearColor, 4);
    ASSERT_TRUE(again.run());
    EXPECT_TRUE(d3d.calls().empty());
}

// Without "clear follows", the clear colour is black with the first alpha.
TEST_F(FogTest, PlainClearColour) {
    params(0, {10.0f, 20.0f, 30.0f, 40.0f}, 3, 1.0f, 2.0f, 0.0f);
    guest::st32(kClearColor, 0x12345678);
    GameCall call(ApplyFog);
    apply_contract(call).expect_written_u32(kClearColor, {0x64000000});  // the first alpha: 100 (planted)
    ASSERT_TRUE(call.run());
}

// Mode 0 turns fog enable off once and leaves everything else alone.
TEST_F(FogTest, ModeZeroOnlyTurnsFogOff) {
    params(1, {1, 2, 3, 4}, 0, 1.0f, 2.0f, 3.0f);
    guest::st32(kClearColor, 0x12345678);
    GameCall call(ApplyFog);
    call.may_change(kSenderChanges).expect_written_u32(shadow::render_state(92), {0})
        .expect_written_u32(library_render_state(92), {0}).expect_written_u32(kD3dDirtyFlags, {kDirtyBefore | 0x2000});
    ASSERT_TRUE(call.run());
    GameCall again(ApplyFog);
    again.may_change(kSenderChanges);
    ASSERT_TRUE(again.run());
    EXPECT_TRUE(d3d.calls().empty());
}

// The first fog: linear, black with the first alpha, the first start and end,
// applied.
TEST_F(FogTest, InitFog) {
    fill_random(kFogParams, kFogParamsSize, 3);
    guest::st32(kFogParams + kFogDensity, f32_bits(0.125f));
    GameCall call(InitFog);
    apply_contract(call);
    ASSERT_TRUE(call.run());
    EXPECT_EQ(guest::ld32(kFogParams), 0u);
    EXPECT_EQ(get_f32s(kFogParams + 4, 4), (std::vector<float>{0.0f, 0.0f, 0.0f, 100.0f}));
    EXPECT_EQ(guest::ld32(kFogParams + kFogMode), 3u);
    EXPECT_EQ(get_f32s(kFogParams + kFogStart, 3), (std::vector<float>{10.0f, 500.0f, 0.125f}));
    EXPECT_EQ(d3d.texts(), (std::vector<std::string>{"SetRenderState_FogColor 64000000"}));
    EXPECT_EQ(guest::ld32(kClearColor), 0x64000000u);
}

}  // namespace
