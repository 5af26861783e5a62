// Draw assembly: the draw-time copy of the library's state arrays, the
// diagnostic overrides, vertex constants 58 and 59, the user-pointer draw's
// substitute buffer, push-buffer draws and dump, and the refusal of guest
// ranges that are not mapped.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "d3d/draw.h"
#include "d3d/front_end.h"
#include "d3d/gpu_state.h"
#include "guest/context.h"
#include "guest/guest_heap.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "support/d3d_fixture.h"
#include "support/scoped_env.h"

namespace {

using namespace d3d;
using testing_support::BackendCall;
using testing_support::D3dFixture;
using testing_support::ScopedEnv;

constexpr uint32_t kUnmapped = 0x8000;

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
}

// Push-buffer command words.
uint32_t cmd(uint32_t method, uint32_t n, uint32_t sub = 0) { return n << 18 | sub << 13 | method; }
constexpr uint32_t kBegin = 0x17FC, kIdx16 = 0x1800, kIdx32 = 0x1808;

class DrawTest : public D3dFixture {
protected:
    std::vector<const BackendCall*> draws() { return backend().of(BackendCall::kDraw); }
};

TEST_F(DrawTest, CopiesTheLibraryStateBeforeEveryDraw) {
    for (uint32_t n = 92; n <= 165; ++n) set_render_state(n, 0x1000 + n);
    // Simple render states reach kelvin through their encodings: methods
    // 0x300..0x3FC and 0x1D78 only.
    set_simple_render_state(0, 0x00040304, 0xA0);  // method 0x304
    set_simple_render_state(1, 0x00001D78, 0xA1);  // method 0x1D78
    set_simple_render_state(2, 0x0000017C, 0xA2);  // method 0x17C: not copied
    set_simple_render_state(3, 0x000803FC, 0xA3);  // method 0x3FC
    set_simple_render_state(4, 0x00001300, 0xA4);  // method 0x1300: not copied
    set_simple_render_state(91, 0x00000350, 0xA5);
    for (uint32_t s = 0; s < 4; ++s)
        for (uint32_t k = 0; k < 32; ++k) set_stage_state(s, k, 100 * s + k);
    set_vs_constant(0, 1, 2, 3, 4);
    set_vs_constant(191, 5, 6, 7, 8);
    float m[16];
    auto matrix = [&](float base) {
        for (int i = 0; i < 16; ++i) m[i] = base + float(i);
        return m;
    };
    set_device_matrix(kDeviceView, matrix(100));
    set_device_matrix(kDeviceProjection, matrix(200));
    for (uint32_t i = 0; i < 4; ++i) {
        set_device_matrix(kDeviceTexture0 + 64 * i, matrix(300 + 20 * float(i)));
        set_device_matrix(kDeviceWorld0 + 64 * i, matrix(400 + 20 * float(i)));
    }
    gpu::Material mat{};
    mat.diffuse[0] = 0.5f;
    mat.emissive[3] = 0.25f;
    mat.power = 8.0f;
    set_device_material(mat);
    for (uint32_t s = 0; s < 4; ++s)
        for (uint32_t k = 22; k < 32; ++k) d3d_state.texture_state[s][k] = 0xEE;

    d3d_draw(5, 7, 30, nullptr);

    ASSERT_EQ(draws().size(), 1u);
    const BackendCall& d = *draws()[0];
    EXPECT_EQ(d.primitive, 5u);
    EXPECT_EQ(d.start, 7u);
    EXPECT_EQ(d.count, 30u);
    EXPECT_FALSE(d.indexed);
    const gpu::State& s = *d.state;
    for (uint32_t n = 92; n <= 165; ++n) EXPECT_EQ(s.render_state[n], 0x1000 + n) << n;
    for (uint32_t n = 0; n < 92; ++n) EXPECT_EQ(s.render_state[n], 0u) << n;
    EXPECT_EQ(s.kelvin_method(0x304), 0xA0u);
    EXPECT_EQ(s.kelvin_method(0x1D78), 0xA1u);
    EXPECT_EQ(s.kelvin_method(0x17C), 0u);
    EXPECT_EQ(s.kelvin_method(0x3FC), 0xA3u);
    EXPECT_EQ(s.kelvin_method(0x1300), 0u);
    EXPECT_EQ(s.kelvin_method(0x350), 0xA5u);
    for (uint32_t st = 0; st < 4; ++st)
        for (uint32_t k = 0; k < 32; ++k) EXPECT_EQ(s.texture_state[st][k], k < 22 ? 100 * st + k : 0xEEu);
    EXPECT_EQ(s.vs_constant[0][3], 4.0f);
    EXPECT_EQ(s.vs_constant[191][0], 5.0f);
    EXPECT_EQ(s.transform[2][0], 100.0f);
    EXPECT_EQ(s.transform[3][15], 215.0f);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(s.transform[16 + i][1], 301.0f + 20 * float(i));
        EXPECT_EQ(s.transform[256 + i][2], 402.0f + 20 * float(i));
    }
    EXPECT_EQ(s.transform[4][0], 0.0f);
    EXPECT_EQ(s.material.diffuse[0], 0.5f);
    EXPECT_EQ(s.material.emissive[3], 0.25f);
    EXPECT_EQ(s.material.power, 8.0f);
}

TEST_F(DrawTest, BeforeTheDeviceExistsMatricesAndMaterialStay) {
    guest::st32(kDevicePointer, 0);
    d3d_state.transform[2][0] = 7.0f;
    d3d_state.material.power = 3.0f;
    set_render_state(147, 2);
    d3d_draw(4, 0, 3, nullptr);
    ASSERT_EQ(draws().size(), 1u);
    EXPECT_EQ(draws()[0]->state->transform[2][0], 7.0f);
    EXPECT_EQ(draws()[0]->state->material.power, 3.0f);
    EXPECT_EQ(draws()[0]->state->render_state[147], 2u);
}

TEST_F(DrawTest, ViewportConstants) {
    const struct {
        gpu::Viewport vp;
        float scale, ox, oy;
        float c58[4], c59[4];
    } cases[] = {
        {{0, 0, 640, 480, 0.0f, 1.0f}, 16777215.0f, 0, 0, {320, -240, 16777215, 0}, {320, 240, 0, 0}},
        {{100, 50, 320, 240, 0.25f, 0.75f}, 65535.0f, 0.5f, 0.5f, {160, -120, 32767.5f, 0},
         {260.5f, 170.5f, 16383.75f, 0}},
        {{0, 0, 641, 479, 0.5f, 0.5f}, 16777215.0f, -0.5f, 0, {320.5f, -239.5f, 0, 0},
         {320.0f, 239.5f, 8388607.5f, 0}},
    };
    for (const auto& c : cases) {
        d3d_state.viewport = c.vp;
        d3d_state.depth_scale = c.scale;
        d3d_state.screen_space_offset[0] = c.ox;
        d3d_state.screen_space_offset[1] = c.oy;
        set_vs_constant(58, 9, 9, 9, 9);
        set_vs_constant(59, 9, 9, 9, 9);
        d3d_draw(5, 0, 3, nullptr);
        const gpu::State& s = *backend().last(BackendCall::kDraw).state;
        for (int k = 0; k < 4; ++k) {
            EXPECT_FLOAT_EQ(s.vs_constant[58][k], c.c58[k]) << c.vp.width << " " << k;
            EXPECT_FLOAT_EQ(s.vs_constant[59][k], c.c59[k]) << c.vp.width << " " << k;
        }
        EXPECT_EQ(d3d_state.vs_constant[58][0], c.c58[0]);  // the live state holds them too
    }
}

TEST_F(DrawTest, FogAndLightingOverrides) {
    const struct {
        const char* nofog;
        const char* nolight;
        uint32_t fog, light;
    } cases[] = {
        {nullptr, nullptr, 1, 1},
        {"", nullptr, 0, 1},
        {nullptr, "1", 1, 0},
        {"0", "0", 0, 0},  // switches: set is on, whatever the value
    };
    for (const auto& c : cases) {
        ScopedEnv env{{"VLK_D3D_NOFOG", c.nofog}, {"VLK_D3D_NOLIGHT", c.nolight}};
        d3d_draw_reset();
        set_render_state(gpu::kRsFogEnable, 1);
        set_render_state(gpu::kRsLighting, 1);
        d3d_draw(5, 0, 3, nullptr);
        d3d_draw(5, 0, 3, nullptr);  // every draw, not just the first
        const gpu::State& s = *backend().last(BackendCall::kDraw).state;
        EXPECT_EQ(s.render_state[gpu::kRsFogEnable], c.fog);
        EXPECT_EQ(s.render_state[gpu::kRsLighting], c.light);
    }
}

TEST_F(DrawTest, FogLogPrintsOnChange) {
    ScopedEnv env{{"VLK_D3D_FOGLOG", "1"}};
    d3d_draw_reset();
    set_render_state(92, 1);
    set_render_state(93, 3);
    set_render_state(94, f2u(10.0f));
    set_render_state(95, f2u(100.0f));
    set_render_state(96, f2u(0.5f));
    set_render_state(97, 1);
    set_render_state(138, 0xFF808080);
    testing::internal::CaptureStderr();
    d3d_draw(5, 0, 3, nullptr);
    d3d_draw(5, 0, 3, nullptr);
    set_render_state(96, f2u(0.25f));  // density alone is not watched
    d3d_draw(5, 0, 3, nullptr);
    set_render_state(95, f2u(200.0f));
    d3d_draw(5, 0, 3, nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log,
              "[D3D] fog table 3 start 10 end 100 density 0.5 color FF808080 range 1\n"
              "[D3D] fog table 3 start 10 end 200 density 0.25 color FF808080 range 1\n");
}

TEST_F(DrawTest, WithoutABackEndTheStateIsStillCopied) {
    drop_backend();
    set_render_state(150, 0x42);
    d3d_draw(5, 0, 3, nullptr);
    EXPECT_EQ(d3d_state.render_state[150], 0x42u);
    EXPECT_TRUE(backend().calls.empty());
}

TEST_F(DrawTest, IndexedDrawReadsItsIndicesFromGuestMemory) {
    const uint16_t idx[5] = {3, 1, 4, 1, 5};
    d3d_draw_indexed(4, 5, heap_bytes(sizeof idx, idx));
    ASSERT_EQ(draws().size(), 1u);
    EXPECT_TRUE(draws()[0]->indexed);
    EXPECT_EQ(draws()[0]->start, 0u);
    EXPECT_EQ(draws()[0]->indices, (std::vector<uint16_t>{3, 1, 4, 1, 5}));
}

TEST_F(DrawTest, UserPointerDrawUsesTheSubstituteBuffer) {
    d3d_state.stream[0] = {0x1111, 12};
    d3d_state.stream[1] = {0x2222, 16};
    const uint32_t data = heap_bytes(72);
    d3d_draw_vertices_up(5, 3, data, 24);
    ASSERT_EQ(draws().size(), 1u);
    const BackendCall& d = *draws()[0];
    ASSERT_NE(d3d_up_buffer, 0u);
    EXPECT_EQ(d.state->stream[0].buffer, d3d_up_buffer);
    EXPECT_EQ(d.state->stream[0].stride, 24u);
    EXPECT_EQ(d.state->stream[1].buffer, 0x2222u);
    EXPECT_EQ(d.primitive, 5u);
    EXPECT_EQ(d.start, 0u);
    EXPECT_EQ(d.count, 3u);
    EXPECT_FALSE(d.indexed);
    EXPECT_EQ(guest::ld32(d3d_up_buffer), 0x80000001u);
    EXPECT_EQ(guest::ld32(d3d_up_buffer + 4), data);
    EXPECT_EQ(d3d_state.stream[0].buffer, 0x1111u);  // restored
    EXPECT_EQ(d3d_state.stream[0].stride, 12u);

    // The buffer is taken once.
    const uint32_t first = d3d_up_buffer;
    d3d_draw_vertices_up(6, 1, data, 24);
    EXPECT_EQ(d3d_up_buffer, first);
    EXPECT_EQ(draws().size(), 2u);

    // Stride 0 or count 0 draw nothing.
    d3d_draw_vertices_up(5, 3, data, 0);
    d3d_draw_vertices_up(5, 0, data, 24);
    EXPECT_EQ(draws().size(), 2u);
}

TEST_F(DrawTest, UserPointerDrawWithoutGuestHeapIsLeftOutAndRetried) {
    const uint32_t data = heap_bytes(64);
    // Use up the guest heap.
    testing::internal::CaptureStderr();
    std::vector<uint32_t> blocks;
    for (uint32_t size : {0x100000u, 0x1000u, 0x10u})
        for (uint32_t a; (a = xbox_HeapAlloc(size, 16)) != 0;) blocks.push_back(a);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(xbox_HeapAlloc(16, 16), 0u);

    testing::internal::CaptureStderr();
    d3d_draw_vertices_up(5, 2, data, 32);
    d3d_draw_vertices_up(5, 2, data, 32);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(d3d_up_buffer, 0u);
    EXPECT_TRUE(draws().empty());
    EXPECT_EQ(count_of(log, "[D3D] DrawVerticesUP"), 1) << log;  // logged once

    // Room again: the next user-pointer draw takes its buffer and draws.
    xbox_HeapFree(blocks.front());
    d3d_draw_vertices_up(5, 2, data, 32);
    EXPECT_EQ(d3d_up_buffer, blocks.front());
    ASSERT_EQ(draws().size(), 1u);
    EXPECT_EQ(draws()[0]->state->stream[0].buffer, blocks.front());
}

TEST_F(DrawTest, PushBufferWalks) {
    struct Draw {
        uint32_t primitive;
        std::vector<uint16_t> indices;
    };
    const uint32_t jump_to = 0x20000000u | 0x00401000u;
    const struct Case {
        const char* name;
        std::vector<uint32_t> words;
        int64_t size;  // -1: the words' size
        std::vector<Draw> draws;
    } cases[] = {
        {"begin, indices of both kinds, end",
         {cmd(kBegin, 1), 5, cmd(kIdx16, 2), 0x00010000, 0x00030002, cmd(kIdx32, 1), 0x12340004, cmd(kBegin, 1), 0},
         -1,
         {{5, {0, 1, 2, 3, 4}}}},
        {"unclosed begin draws at the end", {cmd(kBegin, 1), 6, cmd(kIdx32, 3), 7, 8, 9}, -1, {{6, {7, 8, 9}}}},
        {"end without begin draws nothing", {cmd(kIdx32, 1), 1, cmd(kBegin, 1), 0}, -1, {}},
        {"two primitives",
         {cmd(kBegin, 1), 5, cmd(kIdx32, 1), 1, cmd(kBegin, 1), 0, cmd(kBegin, 1), 4, cmd(kIdx16, 1), 0x00030002,
          cmd(kBegin, 1), 0},
         -1,
         {{5, {1}}, {4, {2, 3}}}},
        {"a begin empties the list", {cmd(kIdx32, 2), 1, 2, cmd(kBegin, 1), 5, cmd(kIdx32, 1), 3, cmd(kBegin, 1), 0},
         -1,
         {{5, {3}}}},
        {"a jump stops the walk", {cmd(kBegin, 1), 5, cmd(kIdx32, 1), 1, jump_to, cmd(kIdx32, 1), 2}, -1, {{5, {1}}}},
        {"the other jump form", {cmd(kBegin, 1), 5, cmd(kIdx32, 1), 1, 0x00401001, cmd(kIdx32, 1), 2}, -1, {{5, {1}}}},
        {"data past the end stops the walk", {cmd(kBegin, 1), 5, cmd(kIdx32, 1), 1, cmd(kIdx32, 4), 2, 3}, -1,
         {{5, {1}}}},
        {"a size that cuts a command", {cmd(kBegin, 1), 5, cmd(kIdx32, 1), 1, cmd(kBegin, 1), 0}, 12, {}},
        {"under one word", {cmd(kBegin, 1), 5, cmd(kIdx32, 1), 1, cmd(kBegin, 1), 0}, 3, {}},
        {"begin or end without data does nothing", {cmd(kBegin, 0), cmd(kBegin, 1), 5, cmd(kIdx32, 1), 1, cmd(kBegin, 0)},
         -1,
         {{5, {1}}}},
        {"other methods leave the draw alone",
         {cmd(kBegin, 1), 5, cmd(0x1810, 1), 0xFFFF, cmd(kIdx32, 1), 9, cmd(kBegin, 1), 0}, -1, {{5, {9}}}},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        backend().calls.clear();
        d3d_run_push_buffer(push_buffer(c.words, c.size));
        const auto got = draws();
        ASSERT_EQ(got.size(), c.draws.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i]->primitive, c.draws[i].primitive) << c.name;
            EXPECT_EQ(got[i]->start, 0u) << c.name;
            EXPECT_TRUE(got[i]->indexed) << c.name;
            EXPECT_EQ(got[i]->count, c.draws[i].indices.size()) << c.name;
            EXPECT_EQ(got[i]->indices, c.draws[i].indices) << c.name;
        }
    }
    testing::internal::GetCapturedStderr();
}

TEST_F(DrawTest, PushBufferReportsAtMost64Methods) {
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < 70; ++i) words.insert(words.end(), {cmd(0x0100 + 4 * i, 1), i});
    const uint32_t pb = push_buffer(words);
    testing::internal::CaptureStderr();
    d3d_run_push_buffer(pb);
    d3d_run_push_buffer(pb);
    const std::string log = testing::internal::GetCapturedStderr();
    std::string expect;
    for (uint32_t i = 0; i < 64; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "[D3D] push buffer method %04X x1 not drawn\n", 0x0100 + 4 * i);
        expect += line;
    }
    EXPECT_EQ(log, expect);
    EXPECT_TRUE(draws().empty());
}

TEST_F(DrawTest, PushDumpPrintsTheFirstCalls) {
    ScopedEnv env{{"VLK_D3D_PUSHDUMP", "1"}};
    d3d_draw_reset();
    std::vector<uint32_t> words{cmd(kBegin, 1), 5, 0x40000000u | cmd(kIdx32, 9, 2)};
    for (uint32_t i = 0; i < 9; ++i) words.push_back(0x100 + i);
    words.push_back(0x20000000u | 0x1000);
    const uint32_t pb = push_buffer(words);
    const uint32_t data = guest::ld32(pb + 4) | 0x80000000u;
    guest::GuestContext& c = guest::ctx();
    c.esp = stack_top() - 16;
    guest::st32(c.esp + 4, pb);
    guest::st32(c.esp + 8, 0xF1F2F3F4);

    testing::internal::CaptureStderr();
    d3d_push_dump();
    d3d_push_dump();  // past the count: nothing
    const std::string log = testing::internal::GetCapturedStderr();
    char head[128];
    std::snprintf(head, sizeof head, "[PUSH] buffer %08X: data %08X, 52 bytes, fixup F1F2F3F4\n", pb, data);
    EXPECT_EQ(log, std::string(head) +
                       "   0000 sub 0 method 17FC x1: 00000005\n"
                       "   0008 sub 2 method 1808 x9 (same): 00000100 00000101 00000102 00000103 00000104 00000105 "
                       "00000106 00000107 ...\n"
                       "   0030 jump 00001000\n");
}

TEST_F(DrawTest, PushDumpStopsAtDataPastTheEnd) {
    ScopedEnv env{{"VLK_D3D_PUSHDUMP", "5"}};
    d3d_draw_reset();
    guest::GuestContext& c = guest::ctx();
    c.esp = stack_top() - 16;
    guest::st32(c.esp + 4, push_buffer({cmd(kBegin, 1), 5, cmd(kIdx32, 6), 1, 2}));
    guest::st32(c.esp + 8, 0);
    testing::internal::CaptureStderr();
    d3d_push_dump();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "\n"), 3) << log;
    EXPECT_NE(log.find("   0000 sub 0 method 17FC x1: 00000005\n"), std::string::npos) << log;
    EXPECT_NE(log.find("   0008 method 1808 x6 runs past the end\n"), std::string::npos) << log;
}

TEST_F(DrawTest, UnmappedGuestRangesAreRefused) {
    ASSERT_FALSE(xbox_IsMappedRange(kUnmapped, 4));
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"device object", [] {
             guest::st32(kDevicePointer, kUnmapped);
             d3d_draw(5, 0, 3, nullptr);
             guest::st32(kDevicePointer, 0);
         }},
        {"device object running past the window", [] {
             guest::st32(kDevicePointer, 0x87FFF800);
             d3d_draw(5, 0, 3, nullptr);
             guest::st32(kDevicePointer, 0);
         }},
        {"index array", [] { d3d_draw_indexed(4, 100, 0x87FFFFF0); }},
        {"user-pointer vertex data", [] { d3d_draw_vertices_up(5, 10, kUnmapped, 16); }},
        {"push-buffer object", [] { d3d_run_push_buffer(kUnmapped); }},
        {"push-buffer data", [this] {
             const uint32_t pb = push_buffer({cmd(kBegin, 1), 5, cmd(kIdx32, 1), 1});
             guest::st32(pb + 4, 0x07FFFFF0);  // 64 bytes from 0x87FFFFF0
             guest::st32(pb + 12, 64);
             d3d_run_push_buffer(pb);
         }},
    };
    for (const Case& c : cases) {
        backend().calls.clear();
        const uint32_t before = d3d_guest_span_refusals();
        testing::internal::CaptureStderr();
        c.run();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(backend().calls.empty()) << c.name;
        EXPECT_EQ(d3d_guest_span_refusals(), before + 1) << c.name;
        EXPECT_EQ(count_of(log, "[D3D]"), 1) << c.name << ": " << log;
    }
    EXPECT_EQ(d3d_up_buffer, 0u);  // the refused user-pointer draw took no buffer
}

}  // namespace
