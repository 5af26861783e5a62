#include "game/render_utilities/render_state_cache.h"

#include <gtest/gtest.h>

#include <cstdio>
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

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", v);
    return b;
}

class RenderStateCacheTest : public ::testing::Test, public RenderFixture {};

// How a changed render state reaches the library.
enum class Path { Simple, Deferred, TextureModes, Named };

struct RenderRow {
    uint32_t index;
    Path path;
    const char* entry;  // the named entry point's record name
};

// Each row: the value changes from 0x11 to 0x22 and the state reaches the
// library its way; the same call again sends and writes nothing. The recorded
// words prove the order: the shadow holds the new value at the call, the
// library's array the old one.
TEST_F(RenderStateCacheTest, RenderStatesReachTheLibraryTheirWayOnceEach) {
    const RenderRow rows[] = {
        {0, Path::Simple, nullptr},
        {59, Path::Simple, nullptr},
        {91, Path::Simple, nullptr},
        {92, Path::Deferred, nullptr},
        {115, Path::Deferred, nullptr},
        {135, Path::Deferred, nullptr},
        {136, Path::TextureModes, nullptr},
        {137, Path::Named, "SetRenderState_VertexBlend"},
        {138, Path::Named, "SetRenderState_FogColor"},
        {145, Path::Named, "SetRenderState_StencilFail"},
        {151, Path::Named, "SetRenderState_EdgeAntiAlias"},
        {156, Path::Named, "SetRenderState_ShadowFunc"},
        {165, Path::Named, "SetRenderState_DoNotCullUncompressed"},
    };
    constexpr uint32_t kOld = 0x11, kNew = 0x22;
    const uint32_t texture_modes = kDevice + kD3dDevicePSTextureModes;
    for (const RenderRow& row : rows) {
        SCOPED_TRACE(row.index);
        const uint32_t shadow_word = shadow::render_state(row.index);
        const uint32_t array_word = library_render_state(row.index);
        guest::st32(shadow_word, kOld);
        guest::st32(array_word, kOld);
        guest::st32(kD3dDirtyFlags, kDirtyBefore);
        guest::st32(texture_modes, kOld);
        d3d.clear();
        d3d.unwatch();
        d3d.watch(shadow_word);
        d3d.watch(array_word);

        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass);
            GameCall call(SetRenderStateCached);
            call.reg(Reg::ESI, row.index).reg(Reg::EDI, kNew).may_change(kSenderChanges);
            if (pass == 0) {
                call.expect_written_u32(shadow_word, {kNew});
                if (row.path != Path::Named) call.expect_written_u32(array_word, {kNew});
                if (row.path == Path::Deferred)
                    call.expect_written_u32(kD3dDirtyFlags, {kDirtyBefore | deferred_bits(row.index)});
                if (row.path == Path::TextureModes) {
                    call.expect_written_u32(kD3dDirtyFlags, {kDirtyBefore | 0x4000});
                    call.expect_written_u32(texture_modes, {kNew});
                }
            }
            ASSERT_TRUE(call.run());
            EXPECT_EQ(call.after().eax, 0u);
        }
        std::vector<std::string> want;
        if (row.path == Path::Simple) want = {"SetRenderState_Simple " + hex(simple_method(row.index)) + " 22"};
        if (row.path == Path::Named) want = {std::string(row.entry) + " 22"};
        EXPECT_EQ(d3d.texts(), want);
        if (!d3d.calls().empty()) {
            EXPECT_EQ(d3d.calls()[0].watched, (std::vector<uint32_t>{kNew, kOld}));
        }
    }
}

struct TextureRow {
    uint32_t stage, state;
    const char* call;  // the expected record, or null (the library's array and dirty bits)
    uint32_t dirty;    // bits OR-ed in when there is no call
};

// Each row: stage state changes from 0x11 to 0x22; EDX comes back as 128 stage
// + 4 state whichever path was taken; the same call again sends nothing.
TEST_F(RenderStateCacheTest, TextureStatesReachTheLibraryTheirWayOnceEach) {
    const TextureRow rows[] = {
        {0, 0, nullptr, 0x1},
        {3, 5, nullptr, 0x8},
        {2, 11, nullptr, 0x4},
        {1, 12, nullptr, texture_bits(12)},
        {3, 21, nullptr, texture_bits(21)},
        {1, 22, "SetTextureState_BumpEnv 1 16 22", 0},
        {3, 27, "SetTextureState_BumpEnv 3 1B 22", 0},
        {2, 28, "SetTextureState_TexCoordIndex 2 22", 0},
        {0, 29, "SetTextureState_BorderColor 0 22", 0},
        {3, 30, "SetTextureState_ColorKeyColor 3 22", 0},
        {2, 31, nullptr, 0},
    };
    constexpr uint32_t kOld = 0x11, kNew = 0x22;
    for (const TextureRow& row : rows) {
        SCOPED_TRACE(row.state);
        const uint32_t offset = 128 * row.stage + 4 * row.state;
        const uint32_t shadow_word = shadow::kTextureStates + offset;
        const uint32_t array_word = kD3dTextureStates + offset;
        guest::st32(shadow_word, kOld);
        guest::st32(array_word, kOld);
        guest::st32(kD3dDirtyFlags, kDirtyBefore);
        d3d.clear();
        d3d.unwatch();
        d3d.watch(shadow_word);
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass);
            GameCall call(SetTextureStateCached);
            call.reg(Reg::EAX, row.stage).reg(Reg::EDI, row.state).stack_arg(kNew).may_change(kSenderChanges);
            if (pass == 0) {
                call.expect_written_u32(shadow_word, {kNew});
                if (row.dirty != 0) {
                    call.expect_written_u32(array_word, {kNew});
                    call.expect_written_u32(kD3dDirtyFlags, {kDirtyBefore | row.dirty});
                }
            }
            ASSERT_TRUE(call.run());
            EXPECT_EQ(call.after().eax, 0u);
            EXPECT_EQ(call.after().edx, offset);
        }
        std::vector<std::string> want;
        if (row.call) want = {row.call};
        EXPECT_EQ(d3d.texts(), want);
        if (row.call) {
            EXPECT_EQ(d3d.calls()[0].watched, (std::vector<uint32_t>{kNew}));
        }
    }
}

// The pixel-shader texture modes are written inline: the hooked entry point is
// never reached.
TEST_F(RenderStateCacheTest, TextureModesNeverCallTheirEntryPoint) {
    for (uint32_t v : {1u, 2u, 3u}) {
        GameCall call(SetRenderStateCached);
        call.reg(Reg::ESI, 136).reg(Reg::EDI, v).may_change(kSenderChanges)
            .may_write(shadow::render_state(136), 4).may_write(library_render_state(136), 4)
            .may_write(kD3dDirtyFlags, 4).may_write(kDevice + kD3dDevicePSTextureModes, 4);
        ASSERT_TRUE(call.run());
    }
    EXPECT_TRUE(d3d.calls().empty());
}

}  // namespace
