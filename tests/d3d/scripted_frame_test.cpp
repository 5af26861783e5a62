// One frame as the game draws it, through the hook thunks: device, targets,
// viewport, shaders, streams, textures, constants, the four kinds of draw,
// Clear, CopyRects, the gamma ramp, an occlusion query and Swap, checked call
// by call against the recording back end, with the worked values in one table.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "app/settings.h"
#include "d3d/d3d_startup.h"
#include "d3d/draw.h"
#include "d3d/front_end.h"
#include "d3d/hooks.h"
#include "d3d/shader_objects.h"
#include "guest/translated.h"
#include "support/d3d_fixture.h"
#include "support/scoped_env.h"

namespace {

using testing_support::BackendCall;
using testing_support::D3dSettingsFixture;

class D3dScriptedFrame : public D3dSettingsFixture {
protected:
    void SetUp() override {
        D3dSettingsFixture::SetUp();
        settings_set(SettingsOption::RenderThread, 0);
        settings_set(SettingsOption::FrameInterpolation, 0);
    }
    void TearDown() override {
        D3dSettingsFixture::TearDown();
    }
};

// A push-buffer command header: method m with n data words on subchannel 0.
uint32_t command(uint32_t method, uint32_t n) { return n << 18 | method; }

TEST_F(D3dScriptedFrame, OneFrameCallByCall) {
    // --- the device and its targets
    const uint32_t dev = make_device();
    call_hook(d3d::kHookCreateDevice, {0, heap_bytes(64), heap_bytes(4)});
    const uint32_t rt = surface(640, 480, 0x07);
    const uint32_t zs = surface(640, 480, 0x2A);
    call_hook(d3d::kHookSetRenderTarget, {rt, zs});
    const uint32_t wide = heap_bytes(24);
    const uint32_t wide_words[6] = {600, 0, 1000, 1000, f2u(0.0f), f2u(1.0f)};
    guest::copy_in(wide, wide_words, sizeof wide_words);
    call_hook(d3d::kHookSetViewport, {wide});
    const gpu::Viewport clamped = d3d::d3d_state.viewport;
    const uint32_t full = heap_bytes(24);
    const uint32_t full_words[6] = {0, 0, 640, 480, f2u(0.0f), f2u(1.0f)};
    guest::copy_in(full, full_words, sizeof full_words);
    call_hook(d3d::kHookSetViewport, {full});

    // --- a vertex shader: stream 0 {v0 float3, v3 packed colour}, stream 1 {v7 float2}
    const uint32_t decl_tokens[] = {0x20000000, 0x40320000, 0x40400003, 0x20000001, 0x40220007, 0xFFFFFFFF};
    const uint32_t decl = heap_bytes(sizeof decl_tokens, decl_tokens);
    const uint32_t function_words[] = {0x00012078, 0x11, 0x22, 0x33, 0x44};  // one instruction
    const uint32_t function = heap_bytes(sizeof function_words, function_words);
    const uint32_t vs_handle = heap_bytes(16) | 1;
    const uint32_t vs_out = heap_bytes(4);
    guest::st32(vs_out, vs_handle);  // what the library's create writes
    call_hook(d3d::kHookCreateVertexShader, {decl, function, vs_out, 0});
    call_hook(d3d::kHookSetVertexShader, {vs_handle});

    // --- a pixel shader whose stage 2 takes constant 4 as its factor 0
    std::array<uint32_t, 60> def{};
    for (uint32_t i = 0; i < 60; i++) def[i] = 0x01010000u + i;
    def[57] = 0x00000400;  // stage 2 -> register 4, every other stage -> 0
    def[58] = 0;
    def[59] = 0x000000FF;  // final constants from registers 15 and 15: untouched
    const uint32_t ps_object = pixel_shader_object(def);
    const uint32_t ps_out = heap_bytes(4);
    guest::st32(ps_out, ps_object);
    call_hook(d3d::kHookCreatePixelShader, {ps_object + 12, ps_out});
    call_hook(d3d::kHookSetPixelShader, {ps_object});
    const float constants[2][4] = {{0.1f, 0.2f, 0.3f, 0.4f}, {1.5f, -0.2f, 0.5f, 1.0f}};
    call_hook(d3d::kHookSetPixelShaderConstant, {3, heap_bytes(sizeof constants, constants), 2});

    // --- streams, a texture, the library's arrays
    const float tri[3][4] = {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}};
    const uint32_t vb0 = vertex_buffer(tri, sizeof tri);
    const uint32_t vb1 = vertex_buffer(tri, sizeof tri);
    call_hook(d3d::kHookSetStreamSource, {0, vb0, 16});
    call_hook(d3d::kHookSetStreamSource, {1, vb1, 8});
    const uint32_t tex = texture(8, 8, 0x06);
    call_hook(d3d::kHookSetTexture, {0, tex});
    set_render_state(143, 1);
    set_vs_constant(10, 1.0f, 2.0f, 3.0f, 4.0f);
    guest::GuestContext& c = guest::ctx();
    c.ecx = 0x0304;
    c.edx = 0x00000207;
    call_hook(d3d::kHookSetRenderStateSimple, {});

    // --- the four kinds of draw
    call_hook(d3d::kHookDrawVertices, {5, 0, 3});
    const uint16_t idx[6] = {0, 1, 2, 2, 1, 0};
    call_hook(d3d::kHookDrawIndexedVertices, {4, 6, heap_bytes(sizeof idx, idx)});
    const float quad[4][4] = {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {1, 1, 0, 1}};
    call_hook(d3d::kHookDrawVerticesUP, {6, 4, heap_bytes(sizeof quad, quad), 16});
    const uint32_t push = push_buffer({command(d3d::kMethodBeginEnd, 1), 5, command(d3d::kMethodIndex16, 2),
                                       0x00010000, 0x00030002, command(d3d::kMethodBeginEnd, 1), 0});
    call_hook(d3d::kHookRunPushBuffer, {push, 0});

    // --- Clear, CopyRects, gamma, an occlusion query, Swap
    const int32_t rect[4] = {0, 0, 320, 240};
    call_hook(d3d::kHookClear, {1, heap_bytes(16, rect), 0x3, 0xFF000000, f2u(1.0f), 0});
    const int32_t point[2] = {8, 8};
    call_hook(d3d::kHookCopyRects, {rt, heap_bytes(16, rect), 1, surface(320, 240, 0x07), heap_bytes(8, point)});
    std::vector<uint8_t> ramp(768);
    for (int i = 0; i < 768; i++) ramp[i] = uint8_t(i);
    call_hook(d3d::kHookSetGammaRamp, {0, heap_bytes(768, ramp.data())});
    const uint32_t block1 = heap_bytes(16 * 256);
    guest::st32(dev + d3d::kDeviceReportBlocks + 4, block1);
    d3d::d3d_begin_visibility_test();
    call_hook(d3d::kHookEndVisibilityTest, {0x0105});
    call_hook(d3d::kHookSwap, {0});

    // --- call by call
    const std::vector<BackendCall::Kind> want_calls = {
        BackendCall::kDraw,           BackendCall::kDraw,           BackendCall::kDraw,
        BackendCall::kDraw,           BackendCall::kClear,          BackendCall::kCopyRects,
        BackendCall::kSetGammaRamp,   BackendCall::kBeginVisibilityTest, BackendCall::kEndVisibilityTest,
        BackendCall::kEndFrame,       BackendCall::kWaitFrameDrawn,
    };
    std::vector<BackendCall::Kind> got_calls;
    for (const BackendCall& b : backend().calls) got_calls.push_back(b.kind);
    ASSERT_EQ(got_calls, want_calls);
    const auto& calls = backend().calls;

    const BackendCall& plain = calls[0];
    EXPECT_EQ(plain.primitive, 5u);
    EXPECT_EQ(plain.count, 3u);
    EXPECT_FALSE(plain.indexed);
    const BackendCall& indexed = calls[1];
    EXPECT_EQ(indexed.primitive, 4u);
    EXPECT_EQ(indexed.indices, std::vector<uint16_t>(idx, idx + 6));
    const BackendCall& up = calls[2];
    EXPECT_EQ(up.primitive, 6u);
    EXPECT_EQ(up.count, 4u);
    EXPECT_EQ(up.state->stream[0].stride, 16u);
    EXPECT_EQ(guest::ld32(up.state->stream[0].buffer), d3d::kUpBufferWord0);
    EXPECT_EQ(d3d::d3d_state.stream[0].buffer, vb0);  // restored after the draw
    const BackendCall& pushed = calls[3];
    EXPECT_EQ(pushed.primitive, 5u);
    EXPECT_EQ(pushed.indices, (std::vector<uint16_t>{0, 1, 2, 3}));

    // Every draw saw the whole state of the frame.
    for (int i = 0; i < 4; i++) {
        const gpu::State& s = *calls[i].state;
        SCOPED_TRACE(i);
        EXPECT_EQ(s.render_target.address, rt);
        EXPECT_EQ(s.depth_stencil.address, zs);
        EXPECT_EQ(s.texture[0], tex);
        EXPECT_EQ(s.render_state[143], 1u);
        EXPECT_EQ(s.vs_constant[10][3], 4.0f);
        EXPECT_EQ(s.kelvin_method(0x304), 0x207u);
        ASSERT_TRUE(s.vertex_shader);
        EXPECT_EQ(s.vertex_shader->handle, vs_handle);
        EXPECT_EQ(s.vertex_shader->program, (std::vector<uint32_t>{0x11, 0x22, 0x33, 0x44}));
        ASSERT_TRUE(s.pixel_shader);
        EXPECT_EQ(s.pixel_shader->handle, ps_object);
    }
    const gpu::State& s = *plain.state;

    const BackendCall& clear = calls[4];
    ASSERT_EQ(clear.rects.size(), 1u);
    EXPECT_EQ(clear.rects[0].x2, 320);
    EXPECT_EQ(clear.flags, 3u);
    EXPECT_EQ(clear.color, 0xFF000000u);
    EXPECT_EQ(calls[5].source.address, rt);
    ASSERT_EQ(calls[5].dest_points.size(), 1u);
    EXPECT_EQ(calls[5].dest_points[0].x, 8);
    EXPECT_EQ(calls[6].ramp, ramp);
    EXPECT_EQ(calls[9].source.address, rt);

    // --- the worked values
    uint32_t stage_factors_changed = 0;
    for (uint32_t i = 0; i < 8; i++) {
        stage_factors_changed += s.kelvin_method(0xA60 + 4 * i) != def[10 + i];
        stage_factors_changed += s.kelvin_method(0xA80 + 4 * i) != def[18 + i];
    }
    struct Worked {
        const char* what;
        double got, want;
    };
    const Worked worked[] = {
        {"viewport clamp: x", double(clamped.x), 600},
        {"viewport clamp: width", double(clamped.width), 40},
        {"viewport clamp: height", double(clamped.height), 480},
        {"declaration: v0 stream", double(s.vertex_shader->input[0].stream), 0},
        {"declaration: v0 offset", double(s.vertex_shader->input[0].offset), 0},
        {"declaration: v0 type", double(s.vertex_shader->input[0].data_type), 0x32},
        {"declaration: v3 offset", double(s.vertex_shader->input[3].offset), 12},
        {"declaration: v3 type", double(s.vertex_shader->input[3].data_type), 0x40},
        {"declaration: v7 stream", double(s.vertex_shader->input[7].stream), 1},
        {"declaration: v7 offset", double(s.vertex_shader->input[7].offset), 0},
        {"declaration: stride 0", double(s.vertex_shader->stride[0]), 16},
        {"declaration: stride 1", double(s.vertex_shader->stride[1]), 8},
        {"declaration: v1 not fed", double(s.vertex_shader->input[1].stream), double(0xFFFFFFFFu)},
        {"constant 58 x", s.vs_constant[58][0], 320},
        {"constant 58 y", s.vs_constant[58][1], -240},
        {"constant 58 z", s.vs_constant[58][2], 16777215},
        {"constant 58 w", s.vs_constant[58][3], 0},
        {"constant 59 x", s.vs_constant[59][0], 320},
        {"constant 59 y", s.vs_constant[59][1], 240},
        {"constant 59 z", s.vs_constant[59][2], 0},
        {"constant 59 w", s.vs_constant[59][3], 0},
        {"report slot 0x0105", double(calls[8].a), double(block1 + 0x50)},
        {"pack(1.5, -0.2, 0.5, 1.0)", double(s.kelvin_method(0xA68)), double(0xFFFF0080u)},
        {"only stage 2's factor 0 changed", double(stage_factors_changed), 1},
    };
    for (const Worked& w : worked) EXPECT_EQ(w.got, w.want) << w.what;
}

}  // namespace
