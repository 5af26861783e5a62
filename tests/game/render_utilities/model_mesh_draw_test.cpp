#include "game/render_utilities/model_mesh_draw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/frame_loop_tasks_maths/render_state_presets.h"
#include "game/render_utilities/d3d_entries.h"
#include "game/render_utilities/device_shadows.h"
#include "game/render_utilities/model_mesh.h"
#include "game/render_utilities/render_groups.h"
#include "game/unwritten.h"
#include "guest/memory.h"
#include "support/render_test_support.h"

namespace {

using namespace game::render_utilities;
using namespace game::xdk_direct3d;
using namespace testing_support;
using namespace render_test;
using Texts = std::vector<std::string>;

constexpr uint32_t kMesh = 0x450000;
constexpr uint32_t kGeometry = 0x451000;
constexpr uint32_t kIndexBuffer = 0x452000;  // a resolved index-buffer header
constexpr uint32_t kIndexResource = 0x452100;
constexpr uint32_t kTriple = 0x453000;
constexpr uint32_t kCommands = 0x454000;
constexpr uint32_t kTexture = 0x490000;
constexpr uint32_t kBefore = 0x500000, kAfter = 0x500010, kStateCall = 0x500020;
constexpr uint32_t kPreHook = 0x500030, kPostHook = 0x500040;
constexpr uint32_t kShadowBlock = game::frame_loop_tasks_maths::kRenderStateShadowBlock;
constexpr uint32_t kShadowBytes = game::frame_loop_tasks_maths::kShadowBlockSize;

uint32_t command(uint32_t i) { return kCommands + 16 * i; }
void put_command(uint32_t at, uint8_t target, uint8_t kind, uint32_t a, uint32_t b, uint32_t next = 0) {
    guest::st8(at, target);
    guest::st8(at + 1, kind);
    guest::st32(at + 4, a);
    guest::st32(at + 8, b);
    guest::st32(at + 12, next);
}

class MeshDrawTest : public ::testing::Test, public RenderFixture {
protected:
    FakeFunction* before = nullptr;
    FakeFunction* after = nullptr;
    FakeFunction* state_call = nullptr;
    float opacity_seen = 0.0f;

    void SetUp() override {
        plant_f32(game::frame_loop_tasks_maths::kNegativeUnitConstant, -1.0f);
        plant_u32(kMeshPreDrawHooks + 4, kPreHook);
        plant_u32(kMeshPostDrawHooks + 4, kPostHook);
        plant_u32(kGlobalFogSwitch, 1);
        guest::fill(kShadowBlock, 0xee, kShadowBytes);
        guest::st32(kMeshStagesUsed, 3);
        guest::st32(kMeshOpacityOverrideFlag, 0);
        guest::fill(kMesh, 0, 0x200);
        guest::st32(kMesh + kMeshGeometry, kGeometry);
        guest::st32(kMesh + kMeshDrawKind, 1);
        guest::st32(kMesh + kMeshResource, kIndexResource);
        guest::st32(kMesh + kMeshIndexBytes, 24);
        guest::st32(kMesh + kMeshDrawSwitch, 1);
        guest::st32(kMesh + kMeshZWrite, 1);
        guest::st32(kMesh + kMeshCullMode, 0x405);
        guest::st32(kMesh + kMeshSourceBlend, 1);
        guest::st32(kMesh + kMeshItemCount, 1);
        guest::st32(kMesh + kMeshSize + kStageTexture, kTexture);
        for (uint32_t s = 0; s < 8; ++s) guest::st32(kMesh + kMeshSize + kStageStates12 + 4 * s, s + 1);
        guest::fill(kGeometry, 0, 32);
        guest::st32(kGeometry + kGeometryVertexShader, 0x42);
        guest::st32(kGeometry + kGeometryVertexBuffer, 0x460000);
        guest::st32(kGeometry + kGeometryStride, 20);
        guest::st32(kGeometry + kGeometryIndexBuffer, kIndexBuffer);
        guest::st32(kIndexBuffer + 4, 0x480000);
        guest::st32(kIndexResource + 4, 0x481000);
        put_command(command(0), kCommandTargetCall, kCommandKindCall, kBefore, 7);
        put_command(command(1), kCommandTargetDevice, kCommandKindCall, kAfter, 8);
        put_u32s(kTriple, {command(0), 0, command(1)});
        before = &fakes.fake(kBefore, "before").args(1).clobbers_volatiles().computes(
            [this](guest::GuestContext&, const FakeCall&) { opacity_seen = guest::ldf(kMeshDrawOpacity); });
        after = &fakes.fake(kAfter, "after").args(1).clobbers_volatiles();
        state_call = &fakes.fake(kStateCall, "state call").args(2).clobbers_volatiles();
    }

    ::testing::AssertionResult draw(float opacity, std::initializer_list<std::pair<uint32_t, uint32_t>> forbidden = {}) {
        GameCall call(DrawModelMesh);
        call.stack_arg(kMesh).stack_arg(kTriple).stack_arg_f32(opacity).may_change(kSenderChanges);
        // Everything a draw may write, less the forbidden ranges.
        std::vector<std::pair<uint32_t, uint32_t>> allowed = {
            {kShadowBlock, kShadowBlock + kShadowBytes}, {kD3dTextureStates, kD3dRenderStates + 4 * kD3dRenderStateCount},
            {kDevice, kDevice + 0x1000}, {kMeshDrawOpacity, kMeshDrawOpacity + 4}, {kMeshStagesUsed, kMeshStagesUsed + 4},
            {kMeshOpacityOverrideFlag, kMeshOpacityOverrideFlag + 4}, {kMesh, kMesh + 0x200}};
        for (auto [lo, hi] : allowed) {
            uint32_t at = lo;
            for (auto [flo, fhi] : forbidden) {
                if (flo >= at && flo < hi) {
                    call.may_write(at, flo - at);
                    at = fhi;
                }
            }
            if (at < hi) call.may_write(at, hi - at);
        }
        return call.run();
    }
};

TEST_F(MeshDrawTest, AFirstDrawSetsEveryStateAndARepeatOnlyDraws) {
    ASSERT_TRUE(draw(1.0f));
    EXPECT_EQ(d3d.texts(), (Texts{"SetVertexShader 42", "SetStreamSource 0 460000 14", "SetRenderState_Simple 40304 0",
                                  "SetRenderState_Simple 40340 0", "SetRenderState_CullMode 405",
                                  "SetRenderState_VertexBlend 0", "SetRenderState_Simple 40344 1",
                                  "SetRenderState_Simple 40348 0", "SetRenderState_StencilEnable 0",
                                  "SetRenderState_Simple 40368 0", "SetRenderState_ZEnable 1", "SetRenderState_Simple 4035C 1",
                                  "SetTexture 0 490000", "SetTextureState_TexCoordIndex 0 0", "SetTexture 1 0",
                                  "SetTexture 2 0", "SetTexture 3 0", "DrawIndexedVertices 6 C 48100C"}));
    // Deferred states land in the shadow, the library's array and the dirty word.
    EXPECT_EQ(guest::ld32(shadow::render_state(92)), 0u);  // fog wished by nobody
    EXPECT_EQ(guest::ld32(kD3dTextureStates + 4 * 19), 8u);
    EXPECT_EQ(guest::ld32(shadow::texture_state(0, 12)), 1u);
    EXPECT_EQ(guest::ld32(kD3dTextureStates + 4 * 3), 2u);
    EXPECT_EQ(guest::ld32(kD3dDirtyFlags) & 0x2801u, 0x2801u);
    EXPECT_EQ(guest::ld32(kMeshStagesUsed), 1u);
    EXPECT_EQ(before->count(), 1u);
    EXPECT_EQ(before->call(0).arg(1), 7u);
    EXPECT_EQ(after->count(), 1u);
    EXPECT_EQ(opacity_seen, 1.0f);
    EXPECT_EQ(guest::ldf(kMeshDrawOpacity), -1.0f);

    // The stream has no shadow: the game sets it for every draw.
    d3d.clear();
    ASSERT_TRUE(draw(1.0f));
    EXPECT_EQ(d3d.texts(), (Texts{"SetStreamSource 0 460000 14", "DrawIndexedVertices 6 C 48100C"}));
    EXPECT_EQ(before->count(), 2u);
    EXPECT_EQ(after->count(), 2u);
}

TEST_F(MeshDrawTest, EachDrawKindIssuesItsCall) {
    struct Case {
        uint32_t kind, resource;
        std::string call;
    };
    for (const Case& k : {Case{0, 0x470000, "RunPushBuffer 470000 0"}, Case{1, kIndexResource, "DrawIndexedVertices 6 C 48100C"},
                          Case{2, 0x30, "DrawIndexedVertices 6 C 480030"}}) {
        guest::st32(kMesh + kMeshDrawKind, k.kind);
        guest::st32(kMesh + kMeshResource, k.resource);
        d3d.clear();
        ASSERT_TRUE(draw(1.0f));
        EXPECT_EQ(d3d.texts().back(), k.call);
    }
    // A mesh whose draw switch is off runs its lists and hooks, but draws nothing.
    guest::st8(kMesh + kMeshHooks, 1);
    FakeFunction& pre = fakes.fake(kPreHook, "pre").args(1).clobbers_volatiles();
    FakeFunction& post = fakes.fake(kPostHook, "post").args(1).clobbers_volatiles();
    guest::st32(kMesh + kMeshDrawSwitch, 0);
    d3d.clear();
    ASSERT_TRUE(draw(1.0f));
    EXPECT_EQ(d3d.texts(), (Texts{"SetStreamSource 0 460000 14"}));
    EXPECT_EQ(pre.count(), 1u);
    EXPECT_EQ(pre.call(0).arg(1), kMesh);
    EXPECT_EQ(post.count(), 1u);
    EXPECT_EQ(before->count(), 4u);
}

TEST_F(MeshDrawTest, NoOpacityDrawsNothingAtAll) {
    for (float a : {0.0f, -0.5f, std::numeric_limits<float>::quiet_NaN()}) {
        GameCall call(DrawModelMesh);
        call.stack_arg(kMesh).stack_arg(kTriple).stack_arg_f32(a).may_change(kSenderChanges);
        EXPECT_TRUE(call.run());
    }
    EXPECT_TRUE(d3d.texts().empty());
    EXPECT_EQ(before->count(), 0u);
}

TEST_F(MeshDrawTest, FadeModes) {
    // Mode 1: the blend colour and, for a source blend of one, the faded blend.
    ASSERT_TRUE(draw(0.5f));
    EXPECT_EQ(d3d.calls_to(kD3DDevice_SetRenderState_SimpleAddress).back().text(), "SetRenderState_Simple 40344 8001");
    EXPECT_EQ(guest::ld32(shadow::render_state(75)), 0xff323232u);

    // Mode 2: the material's diffuse alpha faded for the material, then restored.
    guest::st32(kMesh + kMeshSourceBlend, 0x302);
    guest::st32(kMesh + kMeshLighting, 1);
    guest::st32(kMesh + kMeshItemCount, 0);  // the lit form would put the items at +176
    put_f32s(kMesh + kMeshMaterial, {0.1f, 0.2f, 0.3f, 0.8f});
    guest::st32(kMesh + kMeshMaterial + 64, 0x40000000);
    ASSERT_TRUE(draw(0.5f));
    EXPECT_EQ(guest::ldf(kDevice + kD3dDeviceMaterial + 12), 0.8f * 0.5f);
    EXPECT_EQ(guest::ldf(kMesh + kMeshMaterial + 12), 0.8f);
    EXPECT_EQ(guest::ld32(shadow::render_state(59)), 1u);

    // Mode 3: a texture-factor stage after the mesh's own.
    guest::st32(kMesh + kMeshLighting, 0);
    guest::st32(kMesh + kMeshAlphaBlend, 0);
    guest::st32(kMesh + kMeshItemCount, 2);
    d3d.clear();
    ASSERT_TRUE(draw(0.5f));
    EXPECT_EQ(d3d.calls_to(kD3DDevice_SetRenderState_TextureFactorAddress).at(0).text(), "SetRenderState_TextureFactor 32FFFFFF");
    const uint32_t expected[][2] = {{15, 1}, {12, 3}, {18, 3}, {19, 1}, {16, 4}};
    for (auto [state, value] : expected) EXPECT_EQ(guest::ld32(shadow::texture_state(2, state)), value) << state;
    EXPECT_EQ(guest::ld32(shadow::render_state(59)), 1u);
    EXPECT_EQ(guest::ld32(shadow::texture_state(3, 12)), 1u);
    EXPECT_EQ(guest::ld32(kMeshStagesUsed), 3u);

    // Mode 3 with four stages: drawn unfaded, nothing written over the
    // material shadow, the projection pointer or stage 0's transform.
    guest::st32(kMesh + kMeshItemCount, 4);
    d3d.clear();
    ASSERT_TRUE(draw(0.5f, {{shadow::kMaterial, shadow::kTransforms + 4 * 3}}));
    EXPECT_TRUE(d3d.calls_to(kD3DDevice_SetRenderState_TextureFactorAddress).empty());
    EXPECT_EQ(d3d.texts().back(), "DrawIndexedVertices 6 C 48100C");

    // The one-shot override replaces the opacity once.
    guest::st32(kMesh + kMeshSourceBlend, 1);
    guest::st32(kMesh + kMeshItemCount, 1);
    guest::st32(kMeshOpacityOverrideFlag, 1);
    plant_f32(kMeshOpacityOverride, 0.25f);
    ASSERT_TRUE(draw(0.5f));
    EXPECT_EQ(guest::ld32(shadow::render_state(75)), 0xff191919u);
    EXPECT_EQ(guest::ld32(kMeshOpacityOverrideFlag), 0u);
    EXPECT_EQ(opacity_seen, 0.5f);  // the before list sees the opacity handed in
}

TEST_F(MeshDrawTest, EveryCommandKind) {
    constexpr uint32_t kMatrix = 0x455000, kMaterialBlock = 0x456000;
    guest::st32(shadow::kTransforms + 4 * 2, kMatrix);
    guest::st32(shadow::kVertexShader, 0x42);
    guest::st32(shadow::kStageTextures + 4, kTexture);
    put_f32s(kMaterialBlock, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17});
    struct Case {
        uint8_t target, kind;
        uint32_t a, b;
        Texts texts;
        size_t calls;  // of the state-call fake
    };
    const Case cases[] = {
        {255, 0, 2, kMatrix, {}, 0},
        {255, 0, 2, kMatrix + 64, {"SetTransform 2 455040"}, 0},
        {255, 1, 0x600100, 0x600200, {"SetRenderTarget 600100 600200"}, 0},
        {255, 2, 0x600300, 0, {"SetViewport 600300"}, 0},
        {255, 3, 40, 5, {"SetRenderState_Simple " + ([] { char b[16]; std::snprintf(b, sizeof b, "%X", simple_method(40)); return std::string(b); })() + " 5"}, 0},
        {255, 4, 0x42, 0, {}, 0},
        {255, 4, 0x43, 0, {"SetVertexShader 43"}, 0},
        {255, 5, 0x77, 0, {"SetPixelShader 77"}, 0},
        {255, 6, kMaterialBlock, 0, {}, 0},
        {255, 7, 1, 2, {}, 0},
        {255, 9, 1, 2, {}, 0},
        {255, 11, kStateCall, 2, {}, 0},
        {254, 11, kStateCall, 9, {}, 1},
        {254, 12, kStateCall, 9, {}, 0},
        {1, 7, 28, 3, {"SetTextureState_TexCoordIndex 1 3"}, 0},
        {1, 8, 0, kMatrix, {"SetTransform 3 455000"}, 0},
        {1, 9, kTexture, 0, {}, 0},
        {1, 9, kTexture + 20, 0, {"SetTexture 1 490014"}, 0},
        {4, 9, kTexture + 20, 0, {}, 0},
        {1, 6, 0, 0, {}, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << int(k.target) << "/" << int(k.kind));
        d3d.clear();
        state_call->clear();
        put_command(command(4), k.target, k.kind, k.a, k.b);
        GameCall call(RunRenderCommands);
        call.reg(Reg::EAX, command(4)).reg(Reg::EDI, kMesh).may_change(kSenderChanges)
            .may_write(kShadowBlock, kShadowBytes).may_write(kD3dTextureStates, kD3dRenderStates + 4 * kD3dRenderStateCount - kD3dTextureStates)
            .may_write(kDevice, 0x1000);
        EXPECT_TRUE(call.run());
        EXPECT_EQ(d3d.texts(), k.texts);
        ASSERT_EQ(state_call->count(), k.calls);
        if (k.calls) {
            EXPECT_EQ(state_call->call(0).args, (std::vector<uint32_t>{9, kMesh}));
        }
    }
    EXPECT_EQ(get_f32s(kDevice + kD3dDeviceMaterial, 17), get_f32s(kMaterialBlock, 17));
    EXPECT_EQ(guest::ld32(shadow::kPixelShader), 0x77u);

    // The state runner treats every target from 128 up as a device command:
    // a kind-11 call is then nothing, a kind-10 call runs.
    put_command(command(5), 254, 11, kStateCall, 1, command(6));
    put_command(command(6), 254, 10, kBefore, 3);
    GameCall call(RunStateCommands);
    call.reg(Reg::EAX, command(5)).may_change(kSenderChanges);
    EXPECT_TRUE(call.run());
    EXPECT_EQ(state_call->count(), 0u);
    ASSERT_EQ(before->count(), 1u);
    EXPECT_EQ(before->call(0).arg(1), 3u);
}

TEST_F(MeshDrawTest, SmallHelpers) {
    constexpr uint32_t kMatrix = 0x455000;
    for (uint32_t i = 0; i < 16; ++i) guest::st32(kMatrix + 4 * i, 0x1000 + i);
    GameCall world(SetWorldMatrixDirect);
    world.reg(Reg::EAX, kMatrix).may_write(shadow::kWorldTransform, 4).may_write(kD3dDirtyFlags, 4)
        .expect_written(kDevice + kD3dDeviceWorldTransform, [] {
            std::vector<uint8_t> bytes;
            for (uint32_t i = 0; i < 16; ++i)
                for (uint32_t k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>((0x1000 + i) >> (8 * k)));
            return bytes;
        }());
    EXPECT_TRUE(world.run());
    EXPECT_EQ(guest::ld32(kD3dDirtyFlags), kDirtyBefore | kD3dDirtyWorldTransform);
    GameCall again(SetWorldMatrixDirect);
    again.reg(Reg::EAX, kMatrix);
    EXPECT_TRUE(again.run());  // the same address: no write at all

    guest::st32(kMesh + kMeshItemCount, 2);
    struct Case {
        uint32_t n, lit, expected;
    };
    for (const Case& k : {Case{0, 0, kMesh + 96}, Case{1, 0, kMesh + 160}, Case{1, 1, kMesh + 240}, Case{2, 0, 0},
                          Case{0xffffffff, 0, 0}}) {
        guest::st32(kMesh + kMeshLighting, k.lit);
        GameCall call(GetMeshTextureStage);
        call.reg(Reg::EAX, k.n).reg(Reg::ECX, kMesh).may_change({Reg::EAX});
        EXPECT_TRUE(call.run());
        EXPECT_EQ(call.after().eax, k.expected) << k.n;
    }
}

}  // namespace
