#include "game/frame_loop_tasks_maths/movie_quad.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/registration.h"
#include "game/render_utilities/vertex_shader_cache.h"
#include "game/unwritten.h"
#include "guest/memory.h"
#include "support/fake_recorder.h"
#include "support/game_harness.h"
#include "support/maths_constants.h"

namespace {

using namespace game::frame_loop_tasks_maths;
using namespace testing_support;

// Where the test lets the kernel import slot point: the stand-in of the
// kernel's setting query.
constexpr uint32_t kQueryTarget = 0x3e0000;
constexpr uint32_t kTexture = 0x00812340;
constexpr uint32_t kCacheEntry = 0xc05e60;

class MovieQuadTest : public ::testing::Test {
protected:
    void SetUp() override {
        maths_test::plant_maths_constants();
        plant_f32(kQuadConstantA, 0.75f);  // a value of the test's choosing
        plant_u32(game::kernel_imports::kExQueryNonVolatileSettingSlot, kQueryTarget);
        plant_u32(kMovieFrameTexture, kTexture);
    }

    GameHarness h;
    FakeRecorder fakes{library_rows(game::frame_loop_tasks_maths::register_functions)};
    uint32_t console_region = 0;
    uint32_t query_status = 0;
    // The kernel's query: writes the type and the region and returns the
    // status the test chose; releases its 20 argument bytes.
    FakeFunction& query = fakes.fake(kQueryTarget, "ExQueryNonVolatileSetting").args(5).releases(20).clobbers_volatiles()
        .computes([this](guest::GuestContext& c, const FakeCall& k) {
            guest::st32(k.arg(2), 4);
            guest::st32(k.arg(3), console_region);
            c.eax = query_status;
        });
    FakeFunction& draw = fakes.fake(game::screen_space_render_passes::kDrawBlendedScreenQuadAddress, "DrawBlendedScreenQuad")
        .args(1).clobbers_volatiles();
    FakeFunction& acquire = fakes.fake(game::render_utilities::kAcquireVertexShaderAddress, "AcquireVertexShader")
        .args(1).reads_at(Reg::EDX, 0, 5).reads_at(Reg::EAX, 0, kPixelCombinerDefinitionSize / 4)
        .clobbers_volatiles().sets(Reg::EAX, kCacheEntry);
};

constexpr std::initializer_list<Reg> kCallerChanges = {Reg::EAX,  Reg::ECX,  Reg::EDX,  Reg::XMM0, Reg::XMM1, Reg::XMM2,
                                                       Reg::XMM3, Reg::XMM4, Reg::XMM5, Reg::XMM6, Reg::XMM7};

TEST_F(MovieQuadTest, RegionChoosesTheQuad) {
    struct Case {
        int32_t choice;
        uint32_t console_region, status;
        bool queried;
        uint32_t quad;
    };
    const Case cases[] = {
        {-1, 2, 0, true, kFirstMovieQuad},
        {-1, 1, 0, true, kSecondMovieQuad},
        {-1, 4, 0, true, kSecondMovieQuad},
        {-7, 2, 0xC0000034, true, kSecondMovieQuad},  // a failing query reads as region 0
        {0, 1, 0, false, kFirstMovieQuad},
        {1, 2, 0, false, kSecondMovieQuad},
        {2, 2, 0, false, kSecondMovieQuad},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << "choice " << k.choice << " region " << k.console_region);
        query.clear();
        draw.clear();
        plant_u32(kMovieRegionChoice, static_cast<uint32_t>(k.choice));
        console_region = k.console_region;
        query_status = k.status;
        GameCall call(DrawMovieQuad);
        call.may_change(kCallerChanges);
        ASSERT_TRUE(call.run());
        EXPECT_EQ(call.after().eax, 1u);
        ASSERT_EQ(query.count(), k.queried ? 1u : 0u);
        if (k.queried) {
            EXPECT_EQ(query.call(0).arg(1), kGameRegionSetting);
            EXPECT_EQ(query.call(0).arg(4), 4u);
            EXPECT_EQ(query.call(0).arg(5), 0u);
        }
        ASSERT_EQ(draw.count(), 1u);
        EXPECT_EQ(draw.call(0).reg(Reg::EDI), kTexture);
        EXPECT_EQ(draw.call(0).arg(1), k.quad);
    }
}

TEST_F(MovieQuadTest, ConstantsCreateTheShaderSetOnce) {
    const uint32_t unit = f32_bits(1.0f), half = f32_bits(0.5f), a = f32_bits(0.75f);
    const std::vector<uint32_t> table = {0, unit, 0, 0, a, a, a, a, half, half, 0, 0, 0, 0, 0, 0, 0, unit, unit, 0, 0, 0};
    plant_u32(kQuadShaderSet, 0);
    for (int i = 0; i < 2; ++i) {
        fill_random(kQuadConstants, 4 * kQuadConstantCount, i);
        GameCall call(InitQuadShaderConstants);
        call.may_change(kCallerChanges).may_write(kQuadShaderSet, 4).may_write(kQuadConstants, 4 * kQuadConstantCount);
        ASSERT_TRUE(call.run());
        EXPECT_EQ(get_u32s(kQuadConstants, kQuadConstantCount), table);
        EXPECT_EQ(acquire.count(), 1u);
        EXPECT_EQ(guest::ld32(kQuadShaderSet), kCacheEntry);
    }
}

TEST_F(MovieQuadTest, ShaderSetIsTheQuadDeclarationProgramAndCombiners) {
    fill_random(GuestMemory::kStackTop - 0x1000, 0x1000, 5);  // stale stack below the caller
    GameCall call(CreateQuadShaderSet);
    call.may_change(kCallerChanges).expect_written_u32(kQuadShaderSet, {kCacheEntry});
    ASSERT_TRUE(call.run());
    EXPECT_EQ(call.after().eax, 0u);
    ASSERT_EQ(acquire.count(), 1u);
    const FakeCall& k = acquire.call(0);
    EXPECT_EQ(k.arg(1), kQuadVertexShaderProgram);
    EXPECT_EQ(k.words[0], (std::vector<uint32_t>{0x20000000, 0x40320000, 0x40400003, 0x40220007, 0xFFFFFFFF}));
    std::vector<uint32_t> combiner(kPixelCombinerDefinitionSize / 4, 0);
    combiner[0x00 / 4] = 0x18111010;
    combiner[0x20 / 4] = 0xC0C00;
    combiner[0x24 / 4] = 0x1C00;
    combiner[0x68 / 4] = 0xC0;
    combiner[0x88 / 4] = 0x8040000;
    combiner[0xB4 / 4] = 0xC0;
    combiner[0xD4 / 4] = 1;
    combiner[0xD8 / 4] = 0x54421;
    combiner[0xDC / 4] = 0x440;
    combiner[0xE0 / 4] = 0x110000;
    EXPECT_EQ(k.words[1], combiner);
}

}  // namespace
