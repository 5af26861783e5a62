// The front end's call handler: the take list, the per-call state updates,
// the draw-caller scan, the surface-size reading and the refusal of guest
// spans that are not guest memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/settings.h"
#include "d3d/front_end.h"
#include "d3d/hooks.h"
#include "d3d/surface_size.h"
#include "d3d/timing.h"
#include "guest/memory_layout.h"
#include "guest/translated.h"
#include "support/d3d_fixture.h"
#include "support/scoped_env.h"

namespace {

using testing_support::BackendCall;
using testing_support::D3dSettingsFixture;
using testing_support::ScopedEnv;

class D3dFrontEnd : public D3dSettingsFixture {
protected:
    void SetUp() override {
        D3dSettingsFixture::SetUp();
    }
    void TearDown() override {
        D3dSettingsFixture::TearDown();
    }
    uint32_t viewport_record(uint32_t x, uint32_t y, uint32_t w, uint32_t h, float zmin, float zmax) {
        const uint32_t v[6] = {x, y, w, h, f2u(zmin), f2u(zmax)};
        return heap_bytes(sizeof v, v);
    }

    // The first address past guest RAM (and its mirror) that is not mapped.
    static uint32_t mapped_end() {
        uint32_t end = 0x10000;
        while (xbox_IsMappedRange(end, 4)) end += 0x1000;
        return end;
    }

};

TEST_F(D3dFrontEnd, TakeListTakesWholeItemsOnly) {
    struct Case {
        const char* take;  // VLK_D3D_TAKE, null: unset
        const char* keep;  // VLK_D3D_KEEP_NV2A, null: unset
        bool mirror;
        bool simple, vb;  // indices 30 and 92 taken
    };
    const Case cases[] = {
        {nullptr, nullptr, false, true, true},
        {"D3DDevice_SetRenderState_Simple", nullptr, false, true, false},
        {"CDevice_SetStateVB", nullptr, false, false, true},
        {"XCDevice_SetStateVB", nullptr, false, false, false},
        {"CDevice_SetStateVBX", nullptr, false, false, false},
        {"foo,CDevice_SetStateVB", nullptr, false, false, true},
        {"CDevice_SetStateVB,foo,D3DDevice_SetRenderState_Simple", nullptr, false, true, true},
        {"foo,XD3DDevice_SetRenderState_Simple,CDevice_SetStateVB", nullptr, false, false, true},
        {"none", nullptr, false, false, false},
        {"", nullptr, false, false, false},
        {nullptr, "", false, false, false},
        {nullptr, nullptr, true, false, false},
    };
    for (const Case& k : cases) {
        ScopedEnv env{{"VLK_D3D_TAKE", k.take}, {"VLK_D3D_KEEP_NV2A", k.keep}};
        d3d::d3d_mirror = k.mirror;
        testing::internal::CaptureStderr();
        d3d::d3d_build_take_list();
        const std::string out = testing::internal::GetCapturedStderr();
        const std::string what = std::string(k.take ? k.take : "(unset)") + (k.keep ? " keep" : "") +
                                 (k.mirror ? " mirror" : "");
        EXPECT_EQ(d3d::d3d_taken[d3d::kHookSetRenderStateSimple], k.simple) << what;
        EXPECT_EQ(d3d::d3d_taken[d3d::kHookSetStateVB], k.vb) << what;
        EXPECT_EQ(out.find("[D3D] taking D3DDevice_SetRenderState_Simple\n") != std::string::npos, k.simple) << what;
        EXPECT_EQ(out.find("[D3D] taking CDevice_SetStateVB\n") != std::string::npos, k.vb) << what;
        int others = 0;
        for (int i = 0; i < d3d::kD3dHookCount; i++)
            others += d3d::d3d_taken[i] && i != d3d::kHookSetRenderStateSimple && i != d3d::kHookSetStateVB;
        EXPECT_EQ(others, 0) << what;
        if (k.vb) {
            EXPECT_EQ(d3d::d3d_taken_bytes[d3d::kHookSetStateVB], 8) << what;
        }
    }
    d3d::d3d_mirror = false;
}

// The single render-state setters, each into its render-state number.
TEST_F(D3dFrontEnd, RenderStateSettersFillTheirNumbers) {
    const std::pair<int, int> setters[] = {
        {0, 151},  {1, 156},  {2, 138},  {3, 147},  {4, 146},  {5, 142},  {6, 143},  {7, 144},
        {8, 145},  {9, 148},  {10, 157}, {11, 159}, {12, 160}, {13, 161}, {14, 162}, {15, 163},
        {16, 164}, {17, 165}, {19, 154}, {20, 155}, {21, 152}, {22, 153}, {23, 158}, {24, 150},
        {25, 139}, {26, 140}, {27, 141}, {28, 137}, {29, 136},
    };
    for (const auto& [index, number] : setters) {
        call_hook(index, {0x1000u + static_cast<uint32_t>(index)}, 4);
        EXPECT_EQ(d3d::d3d_state.render_state[number], 0x1000u + index) << index;
    }
    // Every number set exactly once: no two setters share one.
    int set = 0;
    for (uint32_t v : d3d::d3d_state.render_state) set += v != 0;
    EXPECT_EQ(set, 29);
    // ZBias (18) has no state of its own: its index goes to the no-work path.
    call_hook(18, {5}, 4);
    EXPECT_TRUE(d3d::d3d_no_work[18].load());
    EXPECT_FALSE(d3d::d3d_no_work[0].load());
}

TEST_F(D3dFrontEnd, StageTransformLightAndStreamCalls) {
    gpu::State& s = d3d::d3d_state;
    guest::GuestContext& c = guest::ctx();
    // TexCoordIndex: stage in esi (masked).
    call_hook(d3d::kHookSetTextureStateTexCoordIndex, {6, 0x44});
    EXPECT_EQ(s.texture_state[2][28], 0x44u);
    // BumpEnv: only states 22..27.
    for (uint32_t k : {21u, 22u, 27u, 28u}) call_hook(d3d::kHookSetTextureStateBumpEnv, {1, k, 0x100 + k});
    EXPECT_EQ(s.texture_state[1][21], 0u);
    EXPECT_EQ(s.texture_state[1][22], 0x116u);
    EXPECT_EQ(s.texture_state[1][27], 0x11Bu);
    EXPECT_EQ(s.texture_state[1][28], 0u);
    // Border and colour-key colours from ebx.
    call_hook(d3d::kHookSetTextureStateBorderColor, {7, 0xFF00FF00});
    call_hook(d3d::kHookSetTextureStateColorKeyColor, {3, 0x12345678});
    EXPECT_EQ(s.texture_state[3][29], 0xFF00FF00u);
    EXPECT_EQ(s.texture_state[3][30], 0x12345678u);
    // NotInline: any state up to 31.
    call_hook(d3d::kHookSetTextureStageStateNotInline, {0, 31, 9});
    call_hook(d3d::kHookSetTextureStageStateNotInline, {0, 32, 9});
    EXPECT_EQ(s.texture_state[0][31], 9u);
    // SetTransform: the console's numbers 0..9 to view, projection, textures, worlds.
    const std::pair<uint32_t, uint32_t> transforms[] = {{0, 2}, {1, 3}, {2, 16}, {5, 19}, {6, 256}, {9, 259}};
    for (const auto& [number, slot] : transforms) {
        float m[16];
        for (int i = 0; i < 16; i++) m[i] = float(number * 100 + i);
        call_hook(d3d::kHookSetTransform, {number, heap_bytes(64, m)});
        EXPECT_EQ(std::memcmp(s.transform[slot], m, 64), 0) << number;
    }
    float junk[16] = {1};
    const gpu::State before = s;
    call_hook(d3d::kHookSetTransform, {10, heap_bytes(64, junk)});
    EXPECT_EQ(std::memcmp(before.transform, s.transform, sizeof s.transform), 0);
    // Lights: numbers above 7 and null records are ignored.
    gpu::Light light{};
    light.type = 3;
    light.range = 42.0f;
    call_hook(d3d::kHookSetLight, {7, heap_bytes(sizeof light, &light)});
    call_hook(d3d::kHookSetLight, {8, heap_bytes(sizeof light, &light)});
    call_hook(d3d::kHookSetLight, {2, 0});
    EXPECT_EQ(s.light[7].type, 3u);
    EXPECT_EQ(s.light[7].range, 42.0f);
    EXPECT_EQ(s.light[2].type, 0u);
    call_hook(d3d::kHookLightEnable, {5, 1});
    call_hook(d3d::kHookLightEnable, {8, 1});
    call_hook(d3d::kHookLightEnable, {0, 1});
    call_hook(d3d::kHookLightEnable, {0, 0});
    EXPECT_EQ(s.light_enable, 1u << 5);
    // Textures and palettes by stage & 3, streams by stream & 15.
    call_hook(d3d::kHookSetTexture, {5, 0xABC0});
    call_hook(d3d::kHookSetPalette, {6, 0xDEF0});
    call_hook(d3d::kHookSetStreamSource, {17, 0x5550, 24});
    EXPECT_EQ(s.texture[1], 0xABC0u);
    EXPECT_EQ(s.palette[2], 0xDEF0u);
    EXPECT_EQ(s.stream[1].buffer, 0x5550u);
    EXPECT_EQ(s.stream[1].stride, 24u);
    // Screen-space offset from the bits of two floats.
    call_hook(d3d::kHookSetScreenSpaceOffset, {f2u(0.5f), f2u(-0.25f)});
    EXPECT_EQ(s.screen_space_offset[0], 0.5f);
    EXPECT_EQ(s.screen_space_offset[1], -0.25f);
    (void)c;
}

TEST_F(D3dFrontEnd, RenderTargetViewportAndScissors) {
    gpu::State& s = d3d::d3d_state;
    const uint32_t rt = surface(640, 480, 0x07);
    const uint32_t zs16 = surface(640, 480, 0x2C);
    call_hook(d3d::kHookSetRenderTarget, {rt, zs16});
    EXPECT_EQ(s.render_target.address, rt);
    EXPECT_EQ(s.render_target.data, guest::ld32(rt + 4));
    EXPECT_EQ(s.render_target.format, guest::ld32(rt + 12));
    EXPECT_EQ(s.render_target.size, guest::ld32(rt + 16));
    EXPECT_EQ(s.depth_stencil.address, zs16);
    EXPECT_EQ(s.depth_scale, 65535.0f);
    EXPECT_EQ(s.viewport.width, 640u);
    EXPECT_EQ(s.viewport.height, 480u);

    // 1000 x 1000 at (600, 0) on the 640 x 480 target: 40 x 480 at (600, 0).
    call_hook(d3d::kHookSetScissors, {2, 0, heap_bytes(32)});
    ASSERT_EQ(s.scissor_count, 2u);
    call_hook(d3d::kHookSetViewport, {viewport_record(600, 0, 1000, 1000, 0.25f, 0.75f)});
    EXPECT_EQ(s.viewport.x, 600u);
    EXPECT_EQ(s.viewport.y, 0u);
    EXPECT_EQ(s.viewport.width, 40u);
    EXPECT_EQ(s.viewport.height, 480u);
    EXPECT_EQ(s.viewport.min_z, 0.25f);
    EXPECT_EQ(s.viewport.max_z, 0.75f);
    EXPECT_EQ(s.scissor_count, 0u);
    // Past the target's edge: an empty viewport at the edge.
    call_hook(d3d::kHookSetViewport, {viewport_record(700, 500, 10, 10, 0, 1)});
    EXPECT_EQ(s.viewport.x, 640u);
    EXPECT_EQ(s.viewport.width, 0u);
    EXPECT_EQ(s.viewport.y, 480u);
    EXPECT_EQ(s.viewport.height, 0u);

    // A null colour surface keeps the target, replaces the depth surface and
    // resets the viewport to the kept target's size.
    const uint32_t small = surface(320, 240, 0x07);
    call_hook(d3d::kHookSetRenderTarget, {small, 0});
    EXPECT_EQ(s.depth_scale, 16777215.0f);
    const uint32_t zs24 = surface(320, 240, 0x2A);
    call_hook(d3d::kHookSetViewport, {viewport_record(10, 10, 20, 20, 0, 1)});
    call_hook(d3d::kHookSetRenderTarget, {0, zs24});
    EXPECT_EQ(s.render_target.address, small);
    EXPECT_EQ(s.depth_stencil.address, zs24);
    EXPECT_EQ(s.viewport.x, 0u);
    EXPECT_EQ(s.viewport.width, 320u);
    EXPECT_EQ(s.viewport.height, 240u);
    EXPECT_EQ(s.depth_scale, 16777215.0f);
    const uint32_t zs30 = surface(320, 240, 0x30);
    call_hook(d3d::kHookSetRenderTarget, {0, zs30});
    EXPECT_EQ(s.depth_scale, 65535.0f);

    // Twelve scissor rectangles keep eight.
    std::vector<int32_t> rects;
    for (int i = 0; i < 12; i++) rects.insert(rects.end(), {i, i + 1, i + 2, i + 3});
    call_hook(d3d::kHookSetScissors, {12, 1, heap_bytes(uint32_t(rects.size() * 4), rects.data())});
    EXPECT_EQ(s.scissor_count, 8u);
    EXPECT_EQ(s.scissor[7].x1, 7);
    EXPECT_EQ(s.scissor[7].y2, 10);
}

// The report slot of an occlusion query: report index 0x0105 is entry 5 of
// block 1.
TEST_F(D3dFrontEnd, EndVisibilityTestReportsTheSlot) {
    const uint32_t dev = make_device();
    const uint32_t block0 = heap_bytes(16 * 256), block1 = heap_bytes(16 * 256);
    guest::st32(dev + d3d::kDeviceReportBlocks, block0);
    guest::st32(dev + d3d::kDeviceReportBlocks + 4, block1);
    call_hook(d3d::kHookEndVisibilityTest, {0x0105});
    EXPECT_EQ(d3d::d3d_pending_visibility_index, 0x0105u);
    ASSERT_EQ(backend().count(BackendCall::kEndVisibilityTest), 1u);
    EXPECT_EQ(backend().last(BackendCall::kEndVisibilityTest).a, block1 + 0x50);
    // No block for the index, or mirroring: nothing reaches the back end.
    call_hook(d3d::kHookEndVisibilityTest, {0x0205});
    d3d::d3d_mirror = true;
    call_hook(d3d::kHookEndVisibilityTest, {0x0001});
    d3d::d3d_mirror = false;
    EXPECT_EQ(backend().count(BackendCall::kEndVisibilityTest), 1u);
}

TEST_F(D3dFrontEnd, ClearGammaCopyRectsAndSwapReachTheBackEnd) {
    const uint32_t rt = surface(640, 480, 0x07);
    call_hook(d3d::kHookSetRenderTarget, {rt, 0});
    const int32_t rects[8] = {0, 0, 10, 10, 20, 20, 30, 30};
    const uint32_t ra = heap_bytes(sizeof rects, rects);
    call_hook(d3d::kHookClear, {2, ra, 0xF0, 0xFF102030, f2u(1.0f), 7});
    const BackendCall& cl = backend().last(BackendCall::kClear);
    ASSERT_EQ(cl.rects.size(), 2u);
    EXPECT_EQ(cl.rects[1].x2, 30);
    EXPECT_EQ(cl.flags, 0xF0u);
    EXPECT_EQ(cl.color, 0xFF102030u);
    EXPECT_EQ(cl.z, 1.0f);
    EXPECT_EQ(cl.stencil, 7u);
    // No rectangles given: none passed.
    call_hook(d3d::kHookClear, {0, ra, 1, 0, 0, 0});
    EXPECT_FALSE(backend().last(BackendCall::kClear).rects_given);

    std::vector<uint8_t> ramp(768);
    for (int i = 0; i < 768; i++) ramp[i] = uint8_t(i * 7);
    call_hook(d3d::kHookSetGammaRamp, {0, heap_bytes(768, ramp.data())});
    EXPECT_EQ(backend().last(BackendCall::kSetGammaRamp).ramp, ramp);

    const uint32_t src = surface(64, 32, 0x07);
    const int32_t points[2] = {5, 6};
    call_hook(d3d::kHookCopyRects, {src, heap_bytes(16, rects), 1, rt, heap_bytes(8, points)});
    const BackendCall& cr = backend().last(BackendCall::kCopyRects);
    EXPECT_EQ(cr.source.address, src);
    EXPECT_EQ(cr.destination.address, rt);
    EXPECT_EQ(cr.count, 1u);
    ASSERT_EQ(cr.source_rects.size(), 1u);
    EXPECT_EQ(cr.source_rects[0].x2, 10);
    ASSERT_EQ(cr.dest_points.size(), 1u);
    EXPECT_EQ(cr.dest_points[0].y, 6);
    call_hook(d3d::kHookCopyRects, {src, 0, 0, rt, 0});
    EXPECT_TRUE(backend().last(BackendCall::kCopyRects).source_rects.empty());

    // Swap: EndFrame with the target as the state holds it, then the
    // target's words are read again after the library code.
    const uint32_t old_data = guest::ld32(rt + 4);
    guest::st32(rt + 4, 0x0123000);
    call_hook(d3d::kHookSwap, {0});
    EXPECT_EQ(backend().last(BackendCall::kEndFrame).source.data, old_data);
    EXPECT_EQ(d3d::d3d_state.render_target.data, 0x0123000u);
}

// The draw-caller scan: game code addresses on the stack, nearest first, and
// the word after the first marker.
TEST_F(D3dFrontEnd, DrawCallerTraceFromTheGuestStack) {
    // Words above the call's arguments (DrawVertices has one stack word).
    const uint32_t above[] = {0x10FFF, 0x11000, 0x308D6F, 0xCAFE, 0x37A480, 0x37A47F, 0x308D6F, 0xBEEF,
                              0x20000, 0x20004, 0x20008, 0x2000C, 0x20010, 0x20014};
    guest::copy_in(stack_top(), above, sizeof above);
    call_hook(d3d::kHookDrawVertices, {5, 0, 3});
    const d3d::DrawCallerTrace& t = d3d::d3d_draw_caller_trace;
    EXPECT_EQ(t.marker_argument, 0xCAFEu);
    ASSERT_EQ(t.count, 8u);
    // The return address, then the words in range (the marker is one of them).
    const uint32_t want[8] = {kReturnAddress, 0x11000, 0x308D6F, 0x37A47F, 0x308D6F, 0x20000, 0x20004, 0x20008};
    for (int i = 0; i < 8; i++) EXPECT_EQ(t.address[i], want[i]) << i;

    // A stack near the end of mapped memory is scanned only as far as it goes.
    d3d::d3d_scan_draw_callers(stack_top());  // no crash with fewer words
    const uint32_t ram_end = mapped_end();
    guest::st32(ram_end - 8, 0x308D6F);
    guest::st32(ram_end - 4, 0x12345);
    d3d::d3d_scan_draw_callers(ram_end - 8);
    EXPECT_EQ(t.marker_argument, 0x12345u);
    EXPECT_EQ(t.count, 2u);
}

TEST_F(D3dFrontEnd, SurfaceSizeFromTheRecord) {
    struct Case {
        uint32_t resource;
        uint32_t w, h;
    };
    const uint32_t bad_common = surface(100, 50, 0x07);
    guest::st32(bad_common, 0x00000001);  // a vertex buffer's common word
    const Case cases[] = {
        {surface(100, 50, 0x07), 100, 50},
        {surface(4096, 1, 0x07), 4096, 1},
        {texture(8, 5, 0x06), 256, 32},
        {texture(0, 10, 0x06), 1, 1024},
        {0, 640, 480},
        {bad_common, 640, 480},
        {0x00000100, 640, 480},  // below guest RAM: not read
    };
    for (const Case& k : cases) {
        uint32_t w = 0, h = 0;
        d3d::d3d_surface_size(k.resource, w, h);
        EXPECT_EQ(w, k.w) << std::hex << k.resource;
        EXPECT_EQ(h, k.h) << std::hex << k.resource;
    }
}

// Guest addresses and counts that do not lie in guest memory: the call's
// work is dropped, nothing reaches the back end and one line is logged.
TEST_F(D3dFrontEnd, GuestSpanRefusals) {
    const uint32_t rt = surface(640, 480, 0x07);
    call_hook(d3d::kHookSetRenderTarget, {rt, 0});
    const uint32_t dev = make_device();
    guest::st32(dev + d3d::kDeviceReportBlocks, heap_bytes(4096));
    const uint32_t unmapped = 0x00000100;
    const uint32_t ok = heap_bytes(64);
    struct Case {
        const char* what;
        int index;
        std::initializer_list<uint32_t> args;
    };
    const Case cases[] = {
        {"viewport", d3d::kHookSetViewport, {unmapped}},
        {"render target record", d3d::kHookSetRenderTarget, {unmapped, 0}},
        {"depth record", d3d::kHookSetRenderTarget, {rt, 0xFFFFFFF0}},
        {"clear rectangles", d3d::kHookClear, {2, unmapped, 1, 0, 0, 0}},
        {"clear count past memory", d3d::kHookClear, {0x10000000, ok, 1, 0, 0, 0}},
        {"gamma ramp", d3d::kHookSetGammaRamp, {0, unmapped}},
        {"gamma ramp past the end", d3d::kHookSetGammaRamp, {0, mapped_end() - 700}},
        {"copy rectangles", d3d::kHookCopyRects, {rt, unmapped, 1, rt, 0}},
        {"copy points", d3d::kHookCopyRects, {rt, 0, 0x20000000, rt, ok}},
        {"copy source", d3d::kHookCopyRects, {unmapped, 0, 1, rt, 0}},
        {"transform", d3d::kHookSetTransform, {0, unmapped}},
        {"light", d3d::kHookSetLight, {0, unmapped}},
        {"scissors", d3d::kHookSetScissors, {4, 0, unmapped}},
        {"report block", d3d::kHookEndVisibilityTest, {0xFFFFFF05}},
    };
    const size_t calls_before = backend().calls.size();
    for (const Case& k : cases) {
        const gpu::State before = d3d::d3d_state;
        const uint32_t refusals = d3d::d3d_guest_span_refusals();
        testing::internal::CaptureStderr();
        call_hook(k.index, k.args);
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(d3d::d3d_guest_span_refusals(), refusals + 1) << k.what;
        EXPECT_NE(out.find("is not guest memory: left out"), std::string::npos) << k.what << ": " << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << k.what << ": " << out;
        EXPECT_EQ(std::memcmp(&before.viewport, &d3d::d3d_state.viewport, sizeof before.viewport), 0) << k.what;
        EXPECT_EQ(before.render_target, d3d::d3d_state.render_target) << k.what;
        EXPECT_EQ(before.depth_stencil, d3d::d3d_state.depth_stencil) << k.what;
        EXPECT_EQ(before.scissor_count, d3d::d3d_state.scissor_count) << k.what;
        EXPECT_EQ(std::memcmp(before.transform, d3d::d3d_state.transform, sizeof before.transform), 0) << k.what;
        EXPECT_EQ(std::memcmp(before.light, d3d::d3d_state.light, sizeof before.light), 0) << k.what;
    }
    EXPECT_EQ(backend().calls.size(), calls_before);
    // The log is rate-limited: past its budget refusals are counted, not printed.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 100; i++) call_hook(d3d::kHookSetViewport, {unmapped});
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_LT(std::count(out.begin(), out.end(), '\n'), 32);
}

}  // namespace

namespace {

size_t lines_with(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

// The diagnostic logs: each prints only what its switch promises.
TEST_F(D3dFrontEnd, DiagnosticLogs) {
    ScopedEnv env{{"VLK_ASPECT_LOG", ""}, {"VLK_D3D_SSLOG", ""}, {"VLK_D3D_RTLOG", ""}};
    d3d::d3d_front_end_reset_for_tests();
    d3d::d3d_build_take_list();
    float projection[16] = {};
    projection[0] = 2.0f;
    projection[5] = 3.0f;
    call_hook(d3d::kHookSetTransform, {1, heap_bytes(64, projection)});
    testing::internal::CaptureStderr();
    for (int i = 0; i < 121; i++) call_hook(d3d::kHookSwap, {0});
    std::string out = testing::internal::GetCapturedStderr();
    // The 1st and the 121st Swap.
    EXPECT_EQ(lines_with(out, "[ASPECT] projection m11 2.0000 m22 3.0000 aspect 1.5000\n"), 2u) << out;

    testing::internal::CaptureStderr();
    call_hook(d3d::kHookSetScreenSpaceOffset, {f2u(0.5f), f2u(0.5f)});
    call_hook(d3d::kHookSetScreenSpaceOffset, {f2u(0.5f), f2u(0.5f)});
    call_hook(d3d::kHookSetScreenSpaceOffset, {f2u(0.0f), f2u(0.5f)});
    out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(out, "[D3D] screen space offset"), 2u) << out;
    EXPECT_NE(out.find("[D3D] screen space offset 0.5 0.5\n"), std::string::npos) << out;

    const uint32_t rt = surface(640, 480, 0x07);
    const uint32_t zs = surface(640, 480, 0x2A);
    testing::internal::CaptureStderr();
    call_hook(d3d::kHookSetRenderTarget, {rt, zs});  // depth of the target's size: quiet
    call_hook(d3d::kHookSetRenderTarget, {rt, 0});   // no depth surface counts as 640 x 480: quiet
    call_hook(d3d::kHookSetRenderTarget, {rt, surface(320, 240, 0x2A)});
    call_hook(d3d::kHookSetViewport, {viewport_record(0, 0, 257, 100, 0, 1)});
    call_hook(d3d::kHookSetViewport, {viewport_record(0, 0, 256, 100, 0, 1)});
    out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(out, "[RT] SetRenderTarget"), 1u) << out;
    EXPECT_NE(out.find("320x240)\n"), std::string::npos) << out;
    EXPECT_EQ(lines_with(out, "[RT] SetViewport"), 1u) << out;
    EXPECT_NE(out.find("[RT] SetViewport 0 0 256 100 z 0..1 (rt data "), std::string::npos) << out;
}

}  // namespace
