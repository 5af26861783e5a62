// The renderer state's reset and the back-end interface's base defaults.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "d3d/backend.h"
#include "d3d/gpu_state.h"
#include "support/d3d_fixture.h"

namespace {

using testing_support::RecordingBackend;

bool all_zero(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

TEST(RendererState, ResetZeroesEverythingButViewportAndDepthScale) {
    auto s = std::make_unique<gpu::State>();
    // Dirty every field, then reset.
    std::memset(s->kelvin, 0xAB, sizeof s->kelvin);
    s->render_state[150] = 7;
    s->texture_state[3][31] = 9;
    s->texture[2] = 0x1234;
    s->palette[1] = 0x99;
    s->stream[15] = {0x80001000, 32};
    s->base_vertex = 5;
    s->vertex_shader_handle = 0x43;
    s->vertex_shader = std::make_shared<gpu::VertexShader>();
    s->pixel_shader = std::make_shared<gpu::PixelShader>();
    s->vs_constant[191][3] = 1.0f;
    s->ps_constant[15][0] = 2.0f;
    s->viewport = {10, 20, 30, 40, 0.5f, 0.75f};
    s->render_target = {1, 2, 3, 4};
    s->depth_stencil = {5, 6, 7, 8};
    s->scissor_count = 8;
    s->scissor[7] = {1, 2, 3, 4};
    s->transform[259][15] = 3.0f;
    s->material.power = 4.0f;
    s->light[7].phi = 1.0f;
    s->light_enable = 0xFF;
    s->screen_space_offset[0] = 0.5f;
    s->depth_scale = 65535.0f;

    s->reset();

    EXPECT_TRUE(all_zero(s->kelvin, sizeof s->kelvin));
    EXPECT_TRUE(all_zero(s->render_state, sizeof s->render_state));
    EXPECT_TRUE(all_zero(s->texture_state, sizeof s->texture_state));
    EXPECT_TRUE(all_zero(s->texture, sizeof s->texture));
    EXPECT_TRUE(all_zero(s->palette, sizeof s->palette));
    EXPECT_TRUE(all_zero(s->stream, sizeof s->stream));
    EXPECT_EQ(s->base_vertex, 0u);
    EXPECT_EQ(s->vertex_shader_handle, 0u);
    EXPECT_FALSE(s->vertex_shader);
    EXPECT_FALSE(s->pixel_shader);
    EXPECT_TRUE(all_zero(s->vs_constant, sizeof s->vs_constant));
    EXPECT_TRUE(all_zero(s->ps_constant, sizeof s->ps_constant));
    EXPECT_EQ(s->render_target, gpu::SurfaceWords{});
    EXPECT_EQ(s->depth_stencil, gpu::SurfaceWords{});
    EXPECT_EQ(s->scissor_count, 0u);
    EXPECT_TRUE(all_zero(s->scissor, sizeof s->scissor));
    EXPECT_TRUE(all_zero(s->transform, sizeof s->transform));
    EXPECT_TRUE(all_zero(&s->material, sizeof s->material));
    EXPECT_TRUE(all_zero(s->light, sizeof s->light));
    EXPECT_EQ(s->light_enable, 0u);
    EXPECT_EQ(s->screen_space_offset[0], 0.0f);
    EXPECT_EQ(s->screen_space_offset[1], 0.0f);
    // Right after start-up: 640 x 480, depth 0..1, 24-bit depth scale.
    EXPECT_EQ(s->viewport.x, 0u);
    EXPECT_EQ(s->viewport.y, 0u);
    EXPECT_EQ(s->viewport.width, 640u);
    EXPECT_EQ(s->viewport.height, 480u);
    EXPECT_EQ(s->viewport.min_z, 0.0f);
    EXPECT_EQ(s->viewport.max_z, 1.0f);
    EXPECT_EQ(s->depth_scale, 16777215.0f);
}

TEST(RendererState, ResetDropsOnlyItsOwnShareOfTheShaders) {
    gpu::State s;
    auto vs = std::make_shared<gpu::VertexShader>();
    vs->handle = 0x11;
    s.vertex_shader = vs;
    gpu::State shadow = s;  // a shadow copy shares the object
    s.reset();
    EXPECT_EQ(vs.use_count(), 2);
    ASSERT_TRUE(shadow.vertex_shader);
    EXPECT_EQ(shadow.vertex_shader->handle, 0x11u);
}

TEST(RendererState, DepthScaleFollowsTheDepthFormat) {
    const struct {
        uint32_t code;
        float scale;
    } cases[] = {{0x2C, 65535.0f}, {0x30, 65535.0f}, {0x2A, 16777215.0f}, {0x2E, 16777215.0f}, {0, 16777215.0f}};
    for (const auto& c : cases) EXPECT_EQ(gpu::depth_scale_for_format(c.code), c.scale) << std::hex << c.code;
    gpu::SurfaceWords w{0x1000, 0x2000, 0x00012C29, 0};
    EXPECT_EQ(w.format_code(), 0x2Cu);
}

TEST(BackendInterface, BaseDefaults) {
    RecordingBackend b;
    gpu::Backend& base = b;
    // The serial counts from 1.
    EXPECT_EQ(base.NextSerial(), 1u);
    EXPECT_EQ(base.NextSerial(), 2u);
    EXPECT_EQ(base.serial, 2);
    // The spare slots answer 0 and do nothing.
    EXPECT_EQ(base.Spare13(), 0u);
    EXPECT_EQ(base.Spare18(), 0u);
    EXPECT_EQ(base.Spare20(), 0u);
    base.Spare11();
    base.Spare12();
    base.Spare14();
    base.Spare19();
    base.Spare21();
    EXPECT_TRUE(b.calls.empty());
}

TEST(BackendInterface, MockKeepsADeepCopyOfTheState) {
    auto live = std::make_unique<gpu::State>();
    auto vs = std::make_shared<gpu::VertexShader>();
    vs->program = {1, 2, 3, 4};
    live->vertex_shader = vs;
    live->render_state[147] = 2;
    RecordingBackend b;
    const uint16_t idx[3] = {4, 5, 6};
    b.Draw(*live, 4, 0, 3, idx);
    live->render_state[147] = 3;
    vs->program[0] = 99;  // a shared object changed behind the back end's back
    const auto& d = b.last(testing_support::BackendCall::kDraw);
    EXPECT_EQ(d.state->render_state[147], 2u);
    ASSERT_TRUE(d.state->vertex_shader);
    EXPECT_NE(d.state->vertex_shader.get(), vs.get());
    EXPECT_EQ(d.state->vertex_shader->program[0], 1u);
    EXPECT_EQ(d.indices, (std::vector<uint16_t>{4, 5, 6}));
}

}  // namespace
