#include "game/frame_loop_tasks_maths/render_state_presets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "game/frame_loop_tasks_maths/game_main.h"
#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/frame_loop_tasks_maths/startup_setup.h"
#include "game/registration.h"
#include "game/render_utilities/render_state_cache.h"
#include "game/render_utilities/render_groups.h"
#include "game/unwritten.h"
#include "guest/memory.h"
#include "support/fake_recorder.h"
#include "support/game_harness.h"
#include "support/maths_constants.h"

namespace {

using namespace game::frame_loop_tasks_maths;
using namespace game::xdk_direct3d;
using namespace testing_support;
using game::render_utilities::kSetMaterialCachedAddress;
using game::render_utilities::kSetRenderStateCachedAddress;

constexpr uint32_t kDevice = 0x600000;
constexpr uint32_t kTestPixelShader = 0x00654320;  // a handle of the test's choosing
constexpr uint32_t kColour = 0x100000;

// What a routine that calls the library may change.
constexpr std::initializer_list<Reg> kSenderChanges = {Reg::EAX,  Reg::ECX,  Reg::EDX,  Reg::XMM0, Reg::XMM1, Reg::XMM2,
                                                       Reg::XMM3, Reg::XMM4, Reg::XMM5, Reg::XMM6, Reg::XMM7};

uint32_t shadow_render(uint32_t index) { return kRenderStateShadowBlock + kShadowRenderStates + 4 * index; }
uint32_t shadow_texture(uint32_t stage, uint32_t state) {
    return kRenderStateShadowBlock + kShadowTextureStates + 128 * stage + 4 * state;
}
uint32_t library_texture(uint32_t stage, uint32_t state) { return kD3dTextureStates + 128 * stage + 4 * state; }

std::string entry(const char* name, uint32_t a) {
    char b[96];
    std::snprintf(b, sizeof b, "%s %X", name, a);
    return b;
}
std::string entry(const char* name, uint32_t a, uint32_t v) {
    char b[96];
    std::snprintf(b, sizeof b, "%s %X %X", name, a, v);
    return b;
}

// Every Direct3D entry point and render-utility setter the presets reach,
// faked: each appends one line (its name and what it was handed) to the log,
// releases its stack arguments and leaves junk in the scratch registers.
class RenderStatePresetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        maths_test::plant_maths_constants();
        plant_f32(kBumpLuminanceConstant, 0.25f);  // a value of the test's choosing
        plant_u32(kDefaultPixelShader, kTestPixelShader);
        plant_u32(kD3dDevice, kDevice);
        named(kD3DDevice_SetRenderState_EdgeAntiAliasAddress, "EdgeAntiAlias");
        named(kD3DDevice_SetRenderState_CullModeAddress, "CullMode");
        named(kD3DDevice_SetRenderState_ZEnableAddress, "ZEnable");
        named(kD3DDevice_SetRenderState_StencilEnableAddress, "StencilEnable");
        named(kD3DDevice_SetRenderState_MultiSampleAntiAliasAddress, "MultiSampleAntiAlias");
        named(kD3DDevice_SetRenderState_FillModeAddress, "FillMode");
        named(kD3DDevice_SetRenderState_VertexBlendAddress, "VertexBlend");
        named(kD3DDevice_SetVertexShaderAddress, "SetVertexShader");
        fakes.fake(kD3DDevice_SetRenderState_SimpleAddress, "Simple").clobbers_volatiles().computes(
            [this](guest::GuestContext&, const FakeCall& k) { log.push_back(entry("Simple", k.reg(Reg::ECX), k.reg(Reg::EDX))); });
        fakes.fake(kD3DDevice_SetTextureState_TexCoordIndexAddress, "TexCoordIndex").args(1).releases(4).clobbers_volatiles()
            .computes([this](guest::GuestContext&, const FakeCall& k) { log.push_back(entry("TexCoordIndex", k.reg(Reg::ESI), k.arg(1))); });
        fakes.fake(kD3DDevice_SetTextureState_BumpEnvAddress, "BumpEnv").args(2).releases(8).clobbers_volatiles()
            .computes([this](guest::GuestContext&, const FakeCall& k) {
                log.push_back(entry("BumpEnv", k.reg(Reg::EAX) * 0x100 + k.arg(1), k.arg(2)));
            });
        fakes.fake(kD3DDevice_SetTextureAddress, "SetTexture").args(1).releases(4).clobbers_volatiles()
            .computes([this](guest::GuestContext&, const FakeCall& k) { log.push_back(entry("SetTexture", k.reg(Reg::EAX), k.arg(1))); });
        fakes.fake(kD3DDevice_SetPixelShaderAddress, "SetPixelShader").clobbers_volatiles()
            .computes([this](guest::GuestContext&, const FakeCall& k) { log.push_back(entry("SetPixelShader", k.reg(Reg::EAX))); });
        fakes.fake(kSetRenderStateCachedAddress, "SetRenderStateCached").clobbers({Reg::EAX, Reg::ECX, Reg::EDX})
            .computes([this](guest::GuestContext&, const FakeCall& k) { log.push_back(entry("Cached", k.reg(Reg::ESI), k.reg(Reg::EDI))); });
        material = &fakes.fake(kSetMaterialCachedAddress, "SetMaterialCached").reads_at(Reg::EBX, 0, kMaterialFloats)
            .clobbers({Reg::ECX, Reg::EDX}).sets(Reg::EAX, 0)
            .computes([this](guest::GuestContext&, const FakeCall& k) { log.push_back(entry("Material", k.reg(Reg::EBX))); });
    }

    void named(uint32_t address, const char* name) {
        fakes.fake(address, name).args(1).releases(4).clobbers_volatiles().computes(
            [this, name](guest::GuestContext&, const FakeCall& k) { log.push_back(entry(name, k.arg(1))); });
    }

    // The play shadow, the library's arrays and dirty word, and the default
    // material: what the state setters may write.
    static GameCall& state_contract(GameCall& call) {
        return call.may_change(kSenderChanges)
            .may_write(kRenderStateShadowBlock, kShadowBlockSize)
            .may_write(kD3dRenderStates, 4 * kD3dRenderStateCount)
            .may_write(kD3dTextureStates, 4 * kD3dTextureStateCount)
            .may_write(kD3dDirtyFlags, 4)
            .may_write(kDefaultMaterial, 4 * kMaterialFloats);
    }

    ::testing::AssertionResult run(guest::GuestFn fn, uint32_t eax = 0, uint32_t ecx = 0) {
        GameCall call(fn);
        call.reg(Reg::EAX, eax).reg(Reg::ECX, ecx);
        state_contract(call);
        return call.run();
    }

    // The shadow, the library's arrays and the bound textures hold a pattern
    // that equals no state's value, so every setter sends.
    void stale_shadow() {
        guest::fill(kRenderStateShadowBlock, 0xA5, kShadowBlockSize);
        guest::fill(kD3dRenderStates, 0x5A, 4 * kD3dRenderStateCount);
        guest::fill(kD3dTextureStates, 0x5A, 4 * kD3dTextureStateCount);
        guest::st32(kD3dDirtyFlags, 0);
    }

    GameHarness h;
    FakeRecorder fakes{library_rows(game::frame_loop_tasks_maths::register_functions)};
    FakeFunction* material = nullptr;
    std::vector<std::string> log;
};

// The frame's defaults from a shadow that matches nothing: every path sends,
// in the order the frame's defaults are laid down.
TEST_F(RenderStatePresetsTest, ResetRenderStatesSendsEveryDefaultInOrder) {
    stale_shadow();
    ASSERT_TRUE(run(ResetRenderStates));
    const std::vector<std::string> want = {
        "TexCoordIndex 0 0",
        "SetTexture 0 0", "SetTexture 1 0", "SetTexture 2 0", "SetTexture 3 0",
        "VertexBlend 0", "SetVertexShader 112",
        "MultiSampleAntiAlias 0", "ZEnable 1", "Simple 4035C 1",
        "Simple 40300 0", "Simple 40340 0",
        "Cached 3A 204", "Cached 3B 0", "Cached 3E 302", "Cached 3F 303",
        "StencilEnable 0", "Cached 41 1", "Cached 8B 1B02", "EdgeAntiAlias 0", "Cached 8E 0", "Cached 68 0",
        "CullMode 0", "Material 977110", "Cached 76 0", "Cached 77 0",
    };
    EXPECT_EQ(log, want);

    // The deferred states: library arrays, shadow and the dirty bits
    // (0x800 stage-0 colour states, 0x400 state 21, 1 << stage, 0x2000, 0x1200
    // and 0x1000 for render states 92, 102 and 115).
    struct Deferred {
        uint32_t stage, state, value;
    };
    for (const Deferred& d : {Deferred{0, 12, 4}, {0, 14, 2}, {0, 15, 0}, {0, 16, 3}, {0, 18, 2}, {0, 19, 0}, {0, 21, 0},
                              {0, 0, 1}, {0, 1, 1}, {0, 4, 2}, {0, 3, 2}, {1, 4, 2}, {1, 3, 2}, {2, 4, 2}, {2, 3, 2},
                              {3, 4, 2}, {3, 3, 2}}) {
        SCOPED_TRACE(::testing::Message() << "stage " << d.stage << " state " << d.state);
        EXPECT_EQ(guest::ld32(library_texture(d.stage, d.state)), d.value);
        EXPECT_EQ(guest::ld32(shadow_texture(d.stage, d.state)), d.value);
    }
    EXPECT_EQ(guest::ld32(shadow_texture(0, 28)), 0u);
    EXPECT_EQ(guest::ld32(kD3dDirtyFlags), 0x3E0Fu);
    struct State {
        uint32_t index, value;
        bool in_library_array;  // deferred and simple states
    };
    for (const State& s : {State{92, 0, true}, {102, 1, true}, {115, 0xFF202020, true}, {64, 1, true}, {60, 0, true},
                           {61, 0, true}, {152, 0, false}, {143, 1, false}, {144, 0, false}, {151, 0, false},
                           {147, 0, false}, {137, 0, false}}) {
        SCOPED_TRACE(s.index);
        EXPECT_EQ(guest::ld32(shadow_render(s.index)), s.value);
        EXPECT_EQ(guest::ld32(kD3dRenderStates + 4 * s.index), s.in_library_array ? s.value : 0x5A5A5A5Au);
    }
    EXPECT_EQ(guest::ld32(kRenderStateShadowBlock + kShadowVertexShader), 0x112u);
    for (uint32_t stage = 0; stage < 4; ++stage)
        EXPECT_EQ(guest::ld32(kRenderStateShadowBlock + kShadowBoundTextures + 4 * stage), 0u);

    // The material is white diffuse and ambient (the unit of the game's data),
    // everything else 0.
    ASSERT_EQ(material->count(), 1u);
    std::vector<uint32_t> white(kMaterialFloats, 0);
    for (int i = 0; i < 8; ++i) white[i] = f32_bits(1.0f);
    EXPECT_EQ(material->call(0).words[0], white);
}

// A second frame from the state the first left sends nothing but the
// render-utility setters (which compare for themselves); then a state the
// library was moved off behind the game's back is found by the shadow's
// re-synchronisation and sent again, and only that one.
TEST_F(RenderStatePresetsTest, ResetRenderStatesSendsOnlyWhatTheLibraryLost) {
    stale_shadow();
    ASSERT_TRUE(run(ResetRenderStates));
    log.clear();
    ASSERT_TRUE(run(ResetRenderStates));
    for (const std::string& line : log)
        EXPECT_TRUE(line.rfind("Cached", 0) == 0 || line.rfind("Material", 0) == 0) << line;

    // The library's state as the defaults left it, with depth testing and one
    // texture-stage state changed by someone else.
    guest::move(kD3dRenderStates, kRenderStateShadowBlock + kShadowRenderStates, 4 * kD3dRenderStateCount);
    guest::move(kD3dTextureStates, kRenderStateShadowBlock + kShadowTextureStates, 4 * kD3dTextureStateCount);
    guest::st32(kD3dRenderStates + 4 * 143, 0);
    guest::st32(library_texture(0, 16), 7);
    guest::st32(kDevice + kD3dDeviceField798, 0x112);
    guest::st32(kDevice + kD3dDeviceField784, 0);
    guest::st32(kD3dDirtyFlags, 0);
    GameCall sync(ResetRenderStateShadow);
    sync.reg(Reg::ESI, kRenderStateShadowBlock).may_change({Reg::EAX, Reg::ECX, Reg::EDX})
        .may_write(kRenderStateShadowBlock, kShadowBlockSize);
    ASSERT_TRUE(sync.run());
    log.clear();
    ASSERT_TRUE(run(ResetRenderStates));
    std::vector<std::string> sent;
    for (const std::string& line : log)
        if (line.rfind("Cached", 0) != 0 && line.rfind("Material", 0) != 0) sent.push_back(line);
    EXPECT_EQ(sent, std::vector<std::string>{"ZEnable 1"});
    EXPECT_EQ(guest::ld32(library_texture(0, 16)), 3u);
    EXPECT_EQ(guest::ld32(kD3dDirtyFlags), 0x800u);
}

// The re-synchronisation copies the library's two arrays, takes the device's
// shader words and clears the five pairs; it leaves the words between alone.
TEST_F(RenderStatePresetsTest, ResetRenderStateShadowCopiesTheLibraryState) {
    const uint32_t block = kStartupRenderStateShadowBlock;
    fill_random(kD3dRenderStates, 4 * kD3dRenderStateCount, 1);
    fill_random(kD3dTextureStates, 4 * kD3dTextureStateCount, 2);
    fill_random(block, kShadowBlockSize, 3);
    guest::st32(kDevice + kD3dDeviceField784, 0x11112222);
    guest::st32(kDevice + kD3dDeviceField798, 0x33334444);
    GameCall call(ResetRenderStateShadow);
    call.reg(Reg::ESI, block).may_change({Reg::EAX, Reg::ECX, Reg::EDX})
        .may_write(block, kShadowBoundTextures)                      // shaders and render states
        .may_write(block + kShadowTextureStates, 4 * kD3dTextureStateCount)
        .expect_written_u32(block + kShadowPixelShader, {0x11112222})
        .expect_written_u32(block + kShadowVertexShader, {0x33334444})
        .expect_written(block + kShadowPairs, std::vector<uint8_t>(4 * kShadowPairWords, 0));
    ASSERT_TRUE(call.run());
    EXPECT_EQ(get_u32s(block + kShadowRenderStates, kD3dRenderStateCount), get_u32s(kD3dRenderStates, kD3dRenderStateCount));
    EXPECT_EQ(get_u32s(block + kShadowTextureStates, kD3dTextureStateCount),
              get_u32s(kD3dTextureStates, kD3dTextureStateCount));
}

TEST_F(RenderStatePresetsTest, ScreenPassStatesSendTheBlendStatesSimplyAndLeaveTheStagesAlone) {
    stale_shadow();
    GameCall call(SetScreenPassRenderStates);
    call.may_change(kSenderChanges)
        .may_write(kRenderStateShadowBlock + kShadowRenderStates, 4 * kD3dRenderStateCount)
        .may_write(kD3dRenderStates, 4 * kD3dRenderStateCount)
        .may_write(kD3dDirtyFlags, 4);
    ASSERT_TRUE(call.run());
    const std::vector<std::string> want = {
        "MultiSampleAntiAlias 0", "ZEnable 1", "Simple 4035C 1", "Simple 40300 0", "Simple 40340 0",
        "Simple 4033C 204", "Simple 40304 0", "Simple 40344 302", "Simple 40348 303",
        "StencilEnable 0", "Cached 41 1", "Cached 8B 1B02", "EdgeAntiAlias 0", "Cached 8E 0", "Cached 68 0",
        "CullMode 0",
    };
    EXPECT_EQ(log, want);
    EXPECT_EQ(guest::ld32(kD3dDirtyFlags), 0x3200u);
    EXPECT_EQ(guest::ld32(kD3dRenderStates + 4 * 58), 0x204u);
    EXPECT_EQ(guest::ld32(kD3dRenderStates + 4 * 115), 0xFF202020u);
}

// The table-driven setters: the values come from the game's preset tables;
// a repeated call sends nothing.
TEST_F(RenderStatePresetsTest, PresetSettersSendTheirTableOnceAndNothingTheSecondTime) {
    stale_shadow();
    put_u32s(kBlendPresets + 2 * kBlendPresetSize, {1, 0x305, 0x304});
    put_u32s(kBlendOpPresets + 4 * 3, {0x8007});
    put_u32s(kTextureStagePresets + 1 * kTextureStagePresetSize, {11, 12, 13, 14, 15, 16});
    struct Case {
        const char* name;
        guest::GuestFn fn;
        uint32_t eax, ecx;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"blend preset 2", SetBlendPreset, 2, 0, {"Simple 40304 1", "Simple 40344 305", "Simple 40348 304"}},
        {"blend-op preset 3", SetBlendOpPreset, 3, 0, {"Simple 40350 8007"}},
        {"reverse subtract", SetBlendOpReverseSubtract, 0, 0, {"Simple 40350 800B"}},
        {"add", SetBlendOpAdd, 0, 0, {"Simple 40350 8006"}},
        {"wireframe", SetWireframeEdgeAA, 0, 0, {"EdgeAntiAlias 1", "FillMode 1B01"}},
        {"solid", SetSolidNoEdgeAA, 0, 0, {"EdgeAntiAlias 0", "FillMode 1B02"}},
        {"stage preset", SetTextureStagePreset, 3, 1, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        log.clear();
        ASSERT_TRUE(run(k.fn, k.eax, k.ecx));
        EXPECT_EQ(log, k.want);
        log.clear();
        guest::st32(kD3dDirtyFlags, 0);
        ASSERT_TRUE(run(k.fn, k.eax, k.ecx));
        EXPECT_TRUE(log.empty());
        EXPECT_EQ(guest::ld32(kD3dDirtyFlags), 0u);
    }
    EXPECT_EQ(guest::ld32(kD3dRenderStates + 4 * 74), 0x8006u);
    EXPECT_EQ(guest::ld32(kD3dRenderStates + 4 * 62), 0x305u);
    const uint32_t states[6] = {12, 14, 15, 16, 18, 19};
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(guest::ld32(library_texture(3, states[i])), 11 + i);
        EXPECT_EQ(guest::ld32(shadow_texture(3, states[i])), 11 + i);
    }
}

TEST_F(RenderStatePresetsTest, StagePresetMarksTheColourStatesDirty) {
    stale_shadow();
    put_u32s(kTextureStagePresets, {1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(run(SetTextureStagePreset, 2, 0));
    EXPECT_EQ(guest::ld32(kD3dDirtyFlags), 0x800u);
    EXPECT_EQ(guest::ld32(library_texture(2, 13)), 0x5A5A5A5Au);  // states between are not the preset's
}

TEST_F(RenderStatePresetsTest, BumpMapPresetAndItsUndo) {
    stale_shadow();
    ASSERT_TRUE(run(SetBumpMapPreset));
    const uint32_t half = f32_bits(0.5f), lum = f32_bits(0.25f);
    EXPECT_EQ(log, (std::vector<std::string>{entry("BumpEnv", 0x216, half), entry("BumpEnv", 0x217, 0),
                                             entry("BumpEnv", 0x219, 0), entry("BumpEnv", 0x218, half),
                                             entry("BumpEnv", 0x21A, lum), entry("BumpEnv", 0x21B, 0),
                                             entry("SetPixelShader", kTestPixelShader)}));
    EXPECT_EQ(guest::ld32(library_texture(1, 10)), 0xE0000000u);
    EXPECT_EQ(guest::ld32(library_texture(2, 6)), lum);
    EXPECT_EQ(guest::ld32(kD3dDirtyFlags), 0x06u);
    EXPECT_EQ(guest::ld32(shadow_texture(2, 26)), lum);
    EXPECT_EQ(guest::ld32(kRenderStateShadowBlock + kShadowPixelShader), kTestPixelShader);

    log.clear();
    ASSERT_TRUE(run(SetBumpMapPreset));
    EXPECT_TRUE(log.empty());

    ASSERT_TRUE(run(ClearBumpMapPreset));
    EXPECT_EQ(log, (std::vector<std::string>{"SetPixelShader 0", entry("BumpEnv", 0x216, 0), entry("BumpEnv", 0x218, 0),
                                             entry("BumpEnv", 0x21A, 0)}));
    EXPECT_EQ(guest::ld32(library_texture(1, 10)), 0u);
    EXPECT_EQ(guest::ld32(kRenderStateShadowBlock + kShadowPixelShader), 0u);
    log.clear();
    ASSERT_TRUE(run(ClearBumpMapPreset));
    EXPECT_TRUE(log.empty());
}

// Each component truncated toward zero (the CPU's own conversion), the three
// colours cut to their low byte, alpha shifted into the top byte.
TEST_F(RenderStatePresetsTest, ClearColorTruncatesEachComponent) {
    struct Case {
        float r, g, b, a;
    };
    for (const Case& k : {Case{255, 128, 0, 255}, {12.9f, 0.99f, 200.5f, 127.7f}, {-1, 256, 511.5f, 300},
                          {-0.9f, 1e-3f, 254.999f, -2}}) {
        SCOPED_TRACE(::testing::Message() << k.r << " " << k.g << " " << k.b << " " << k.a);
        put_f32s(kColour, {k.r, k.g, k.b, k.a});
        const auto t = [](float v) { return static_cast<uint32_t>(static_cast<int32_t>(std::trunc(v))); };
        const uint32_t want = t(k.a) << 24 | (t(k.r) & 0xFF) << 16 | (t(k.g) & 0xFF) << 8 | (t(k.b) & 0xFF);
        GameCall call(SetClearColor);
        call.reg(Reg::ESI, kColour).may_change({Reg::EAX, Reg::EDX}).x87_depth(1).expect_written_u32(kClearColor, {want});
        ASSERT_TRUE(call.run());
    }
    GameCall call(SetClearColor);
    put_f32s(kColour, {255, 128, 0, 255});
    call.reg(Reg::ESI, kColour).may_change({Reg::EAX, Reg::EDX}).x87_depth(1).expect_written_u32(kClearColor, {0xFFFF8000u});
    EXPECT_TRUE(call.run());
}

}  // namespace
