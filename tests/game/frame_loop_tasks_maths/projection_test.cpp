#include "game/frame_loop_tasks_maths/projection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/frame_loop_tasks_maths/startup_setup.h"
#include "game/registration.h"
#include "game/unwritten.h"
#include "guest/memory.h"
#include "guest/x87_math.h"
#include "support/fake_recorder.h"
#include "support/game_harness.h"
#include "support/maths_constants.h"

namespace {

using namespace game::frame_loop_tasks_maths;
using namespace testing_support;

constexpr uint32_t kPresentFlags = kPresentParameters + kPpFlags;
// The x87 control word the game runs with: 24-bit precision, exceptions
// masked.
constexpr uint16_t kGameFpCw = 0x007F;

struct View {
    float fov, near_plane, far_plane, sx, sy, ox, oy, depth;
};

void plant_view(const View& v) {
    guest::stf(kViewFieldOfView, v.fov);
    guest::stf(kViewNear, v.near_plane);
    guest::stf(kViewFar, v.far_plane);
    guest::stf(kViewScaleX, v.sx);
    guest::stf(kViewScaleY, v.sy);
    guest::stf(kViewOffsetX, v.ox);
    guest::stf(kViewOffsetY, v.oy);
    guest::stf(kViewDepthScale, v.depth);
}

// The two matrices in single precision, every step rounded to f32 as the
// game's 24-bit x87 code rounds it; the tangent is the CPU's own instruction
// on the f32 angle. Row vectors, entry [r][c] at r * 4 + c.
struct Projections {
    std::vector<float> drawing, plain;
};
Projections expected(const View& v, float aspect) {
    const float angle = v.fov * 0.5f;
    const float c = static_cast<float>(1.0 / guest::x87_fptan(angle));
    const float q = v.far_plane / (v.far_plane - v.near_plane);
    const float w = -(q * v.near_plane);
    Projections p{std::vector<float>(16, 0.0f), std::vector<float>(16, 0.0f)};
    p.drawing[0] = v.sx * c / aspect;
    p.drawing[5] = v.sy * c;
    p.drawing[8] = v.ox;
    p.drawing[9] = -v.oy;
    p.drawing[10] = v.depth * q;
    p.drawing[11] = 1.0f;
    p.drawing[14] = w;
    p.plain[0] = c / aspect;
    p.plain[5] = c;
    p.plain[10] = q;
    p.plain[11] = 1.0f;
    p.plain[14] = w;
    return p;
}

std::vector<uint32_t> bits(const std::vector<float>& v) {
    std::vector<uint32_t> r;
    for (float f : v) r.push_back(f32_bits(f));
    return r;
}

class ProjectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        maths_test::plant_maths_constants();
        plant_f32(kNormalAspectConstant, 4.0f / 3.0f);
        plant_f32(kWidescreenAspectConstant, 16.0f / 9.0f);
    }

    ::testing::AssertionResult build() {
        GameCall call(BuildProjectionMatrix);
        call.fp_cw(kGameFpCw).x87_depth(2).may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2,
                                                       Reg::XMM3, Reg::XMM4, Reg::XMM5, Reg::XMM6, Reg::XMM7})
            .may_write(kDrawingProjection, 64)
            .may_write(kPlainProjection, 64)
            .may_write(kProjectionSet, 4);
        return call.run();
    }

    GameHarness h;
    FakeRecorder fakes{library_rows(game::frame_loop_tasks_maths::register_functions)};
    FakeFunction& set_transform =
        fakes.fake(game::xdk_direct3d::kD3DDevice_SetTransformAddress, "D3DDevice_SetTransform").reads_at(Reg::EDX, 0, 16)
            .clobbers_volatiles();
};

TEST_F(ProjectionTest, MatricesMatchTheSinglePrecisionClosedForm) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> fov(0.2f, 2.5f), nearp(0.01f, 5.0f), span(1.0f, 5000.0f), scale(0.5f, 2.0f),
        offset(-0.3f, 0.3f);
    std::vector<View> views = {{1.0471976f, 0.1f, 1000.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f},
                               {0.7853982f, 10.0f, 20000.0f, 1.1f, 0.9f, 0.05f, -0.02f, 0.99f}};
    for (int i = 0; i < 40; ++i) {
        const float n = nearp(rng);
        views.push_back({fov(rng), n, n + span(rng), scale(rng), scale(rng), offset(rng), offset(rng), scale(rng)});
    }
    for (uint32_t flags : {0x00u, 0x10u, 0xFFFFFFEFu, 0x50u}) {
        guest::st32(kPresentFlags, flags);
        const float aspect = (flags & 0x10) ? 16.0f / 9.0f : 4.0f / 3.0f;
        for (const View& v : views) {
            SCOPED_TRACE(::testing::Message() << "flags " << flags << " fov " << v.fov << " near " << v.near_plane
                                              << " far " << v.far_plane);
            plant_view(v);
            ASSERT_TRUE(build());
            const Projections want = expected(v, aspect);
            ASSERT_EQ(get_u32s(kDrawingProjection, 16), bits(want.drawing));
            ASSERT_EQ(get_u32s(kPlainProjection, 16), bits(want.plain));
        }
    }
}

// The widescreen flag only changes the horizontal scale of both matrices.
TEST_F(ProjectionTest, WidescreenFlagChangesOnlyTheHorizontalScale) {
    plant_view({1.2f, 0.5f, 800.0f, 1.05f, 0.95f, 0.01f, 0.02f, 1.0f});
    guest::st32(kPresentFlags, 0);
    ASSERT_TRUE(build());
    const std::vector<uint32_t> drawing = get_u32s(kDrawingProjection, 16), plain = get_u32s(kPlainProjection, 16);
    guest::st32(kPresentFlags, 0x10);
    ASSERT_TRUE(build());
    const std::vector<uint32_t> wide_drawing = get_u32s(kDrawingProjection, 16), wide_plain = get_u32s(kPlainProjection, 16);
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(wide_drawing[i] == drawing[i], i != 0);
        EXPECT_EQ(wide_plain[i] == plain[i], i != 0);
    }
    // The ratio of the two horizontal scales is the ratio of the aspects.
    EXPECT_NEAR(bits_f32(drawing[0]) / bits_f32(wide_drawing[0]), (16.0 / 9.0) / (4.0 / 3.0), 1e-6);

    // The aspect comes from the game's data at each call (the runtime rewrites
    // it for the display).
    plant_f32(kWidescreenAspectConstant, 21.0f / 9.0f);
    ASSERT_TRUE(build());
    EXPECT_EQ(guest::ldf(kPlainProjection), expected({1.2f, 0.5f, 800.0f, 1.05f, 0.95f, 0.01f, 0.02f, 1.0f}, 21.0f / 9.0f).plain[0]);
}

// Direct3D gets the drawing projection once; later builds rebuild both
// matrices without sending again while it is the one last set, and send again
// once something else was set.
TEST_F(ProjectionTest, DrawingProjectionIsSentOnlyWhenAnotherWasSet) {
    guest::st32(kPresentFlags, 0);
    guest::st32(kProjectionSet, 0);
    plant_view({1.0f, 1.0f, 100.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f});
    ASSERT_TRUE(build());
    ASSERT_EQ(set_transform.count(), 1u);
    EXPECT_EQ(set_transform.call(0).reg(Reg::EAX), 1u);
    EXPECT_EQ(set_transform.call(0).reg(Reg::EDX), kDrawingProjection);
    EXPECT_EQ(set_transform.call(0).words[0], get_u32s(kDrawingProjection, 16));
    EXPECT_EQ(guest::ld32(kProjectionSet), kDrawingProjection);

    plant_view({0.5f, 2.0f, 50.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f});
    ASSERT_TRUE(build());
    EXPECT_EQ(set_transform.count(), 1u);
    EXPECT_EQ(get_u32s(kPlainProjection, 16), bits(expected({0.5f, 2.0f, 50.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f}, 4.0f / 3.0f).plain));

    guest::st32(kProjectionSet, kPlainProjection);
    ASSERT_TRUE(build());
    EXPECT_EQ(set_transform.count(), 2u);
}

}  // namespace
