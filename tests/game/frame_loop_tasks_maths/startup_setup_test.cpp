#include "game/frame_loop_tasks_maths/startup_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "game/frame_loop_tasks_maths/base_matrix.h"
#include "game/frame_loop_tasks_maths/c_runtime.h"
#include "game/frame_loop_tasks_maths/game_main.h"
#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/frame_loop_tasks_maths/matrix_stack.h"
#include "game/frame_loop_tasks_maths/pad_input.h"
#include "game/frame_loop_tasks_maths/render_state_presets.h"
#include "game/frame_loop_tasks_maths/task_scheduler.h"
#include "game/registration.h"
#include "game/render_utilities/fades.h"
#include "game/unwritten.h"
#include "guest/translated.h"
#include "support/fake_recorder.h"
#include "support/game_harness.h"

namespace {

using namespace game::frame_loop_tasks_maths;
using namespace game::xdk_direct3d;
using namespace game::xdk_system;
using namespace testing_support;

constexpr uint32_t kDevice = 0x1000000;

const std::initializer_list<Reg> kVolatiles = {Reg::EAX,  Reg::ECX,  Reg::EDX,  Reg::XMM0, Reg::XMM1, Reg::XMM2,
                                               Reg::XMM3, Reg::XMM4, Reg::XMM5, Reg::XMM6, Reg::XMM7};

class StartupSetupTest : public ::testing::Test {
protected:
    FakeFunction& logged(uint32_t address, const char* name, uint32_t releases = 0) {
        FakeFunction& f = fakes.fake(address, name);
        f.clobbers_volatiles().releases(releases).computes(
            [this, name](guest::GuestContext&, const FakeCall&) { events.push_back(name); });
        return f;
    }
    FakeFunction& answers(uint32_t address, const char* name, uint32_t value, uint32_t releases = 0) {
        FakeFunction& f = fakes.fake(address, name);
        f.clobbers_volatiles().releases(releases).computes([this, name, value](guest::GuestContext& c, const FakeCall&) {
            events.push_back(name);
            c.eax = value;
        });
        return f;
    }

    GameHarness h;
    FakeRecorder fakes{library_rows(game::frame_loop_tasks_maths::register_functions)};
    std::vector<std::string> events;
};

TEST_F(StartupSetupTest, InitSystemInfoRecordsTheConsoleSettings) {
    answers(kXGetLanguageAddress, "XGetLanguage", 2);
    answers(kXGetAVPackAddress, "XGetAVPack", 6);
    answers(kXGetVideoStandardAddress, "XGetVideoStandard", 3);
    answers(kXGetVideoFlagsAddress, "XGetVideoFlags", 0x49);
    answers(kXGetAudioFlagsAddress, "XGetAudioFlags", 0x00230011);
    plant_u32(kArena0PresetSize, 0x2000000);
    plant_u32(kArena1PresetSize, 0x400000);
    fill_random(kTaskTimes, 8 * kTaskCount, 3);
    GameCall call(InitSystemInfo);
    call.may_change(kVolatiles)
        .expect_written_u32(kSystemInfoWords, {1, 1, 0})
        .expect_written(kTaskTimes, std::vector<uint8_t>(8 * kTaskCount, 0))
        .expect_written_u32(kPresentWaitFlag, {0, 0})
        .expect_written_u32(kConsoleLanguage, {2, 6, 3, 0x49, 0x11, 0x00230000, 0, 0x2000000, 0, 0x400000});
    ASSERT_TRUE(call.run());
    EXPECT_EQ(events, (std::vector<std::string>{"XGetLanguage", "XGetAVPack", "XGetVideoStandard", "XGetVideoFlags",
                                                "XGetAudioFlags"}));
}

TEST_F(StartupSetupTest, AllocateMemoryArenasRetriesSmallerUntilABlockComes) {
    // Arena 0 gets its block three steps below its preset size; arena 1 at once.
    plant_u32(kArena0 + 4, 0x10000);
    plant_u32(kArena1 + 4, 0x3000);
    FakeFunction& alloc = fakes.fake(kXPhysicalAllocAddress, "XPhysicalAlloc");
    alloc.args(4).releases(16).clobbers_volatiles().computes([](guest::GuestContext& c, const FakeCall& call) {
        c.eax = call.arg(1) <= 0xD000 ? 0x3000000 + call.arg(1) : 0;
    });
    GameCall call(AllocateMemoryArenas);
    call.may_change(kVolatiles).expect_written_u32(kArena0, {0x300D000, 0xD000, 0x3003000, 0x3000});
    ASSERT_TRUE(call.run());
    std::vector<uint32_t> sizes;
    for (const FakeCall& c : alloc.calls()) {
        sizes.push_back(c.arg(1));
        EXPECT_EQ(c.arg(2), 0xFFFFFFFFu);
        EXPECT_EQ(c.arg(3), 0u);
        EXPECT_EQ(c.arg(4), kArenaProtection);
    }
    EXPECT_EQ(sizes, (std::vector<uint32_t>{0x10000, 0xF000, 0xE000, 0xD000, 0x3000}));
}

TEST_F(StartupSetupTest, AllocateMemoryArenasStopsWhenNoPageCanBeHad) {
    plant_u32(kArena0 + 4, 0x3000);
    fakes.fake(kXPhysicalAllocAddress, "XPhysicalAlloc").releases(16).sets(Reg::EAX, 0);
    EXPECT_EXIT(guest::call(guest::ctx(), AllocateMemoryArenas, 0x401000), ::testing::ExitedWithCode(1),
                "no physically contiguous memory for arena 0 \\(the last size tried was 4096 bytes\\)");
}

// The present parameters follow the console's video settings.
TEST_F(StartupSetupTest, CreateGraphicsDeviceDerivesThePresentParameters) {
    struct Case {
        uint32_t av_pack, standard, video_flags;
        uint32_t refresh, flags;
    };
    for (const Case& k : {Case{0, 1, 0, 0, 0},              // NTSC: the default rate
                          Case{0, 3, 0, 60, 0x200},         // PAL-I without 60 Hz: emulated
                          Case{0, 3, 0x40, 60, 0},          // PAL-I with 60 Hz
                          Case{1, 1, 0x09, 0, 0x50},        // widescreen, HDTV pack, 480p
                          Case{2, 1, 0x09, 0, 0x10},        // 480p without the HDTV pack
                          Case{1, 3, 0x01, 60, 0x210}}) {  // PAL-I widescreen
        events.clear();
        fakes.clear_calls();
        answers(kXGetAVPackAddress, "XGetAVPack", k.av_pack);
        answers(kXGetVideoStandardAddress, "XGetVideoStandard", k.standard);
        answers(kXGetVideoFlagsAddress, "XGetVideoFlags", k.video_flags);
        FakeFunction& create = logged(kDirect3D_CreateDeviceAddress, "Direct3D_CreateDevice", 4).args(1)
                                   .reads(kPresentParameters, kPresentParameterWords);
        FakeFunction& clear = logged(kD3DDevice_ClearAddress, "D3DDevice_Clear", 24).args(6);
        FakeFunction& swap = logged(kD3DDevice_SwapAddress, "D3DDevice_Swap");
        logged(kResetRenderStatesAddress, "ResetRenderStates");
        FakeFunction& shadow = logged(kResetRenderStateShadowAddress, "ResetRenderStateShadow");
        plant_u32(kDefaultPresentInterval, 0x80000000);
        fill_random(kStartupRenderStateShadow, kRenderStateShadowBytes, 11);
        std::vector<uint8_t> shadow_bytes(kRenderStateShadowBytes);
        guest::copy_out(shadow_bytes.data(), kStartupRenderStateShadow, kRenderStateShadowBytes);

        GameCall call(CreateGraphicsDevice);
        call.may_change(kVolatiles)
            .expect_written_u32(kGraphicsStarted, {1})
            .expect_written_u32(kD3dKickOffSize, {0x8000, 0x100000})
            .expect_written_u32(kPresentParameters, {720, 480, 18, 1, 17, 1, 0, 0, 1, 46, k.flags, k.refresh,
                                                     0x80000000, 0, 0, 0, 0})
            .expect_written(kFrameRenderStateShadow, shadow_bytes)
            .expect_written_u32(kDeviceResetRequest, {0})
            .expect_written_u32(kDeviceRecreateRequest, {0})
            .expect_written_u32(kPresentMode, {4})
            .expect_written_u32(kPresentModeRequest, {7});
        ASSERT_TRUE(call.run()) << k.standard << " " << k.video_flags;
        EXPECT_EQ(events, (std::vector<std::string>{"XGetAVPack", "XGetVideoStandard", "XGetVideoFlags",
                                                    "Direct3D_CreateDevice", "D3DDevice_Clear", "D3DDevice_Swap",
                                                    "ResetRenderStates", "ResetRenderStateShadow"}));
        EXPECT_EQ(create.call(0).reg(Reg::EAX), 0x40u);
        EXPECT_EQ(create.call(0).reg(Reg::ECX), kGameDevice);
        EXPECT_EQ(create.call(0).arg(1), kPresentParameters);
        // The parameters were complete when the device was made.
        EXPECT_EQ(create.call(0).words[0][10], k.flags);
        EXPECT_EQ(clear.call(0).args, (std::vector<uint32_t>{0, 0, 0xF3, 0, 0x3F800000, 0}));
        EXPECT_EQ(swap.call(0).reg(Reg::EAX), 0u);
        EXPECT_EQ(shadow.call(0).reg(Reg::ESI), kStartupRenderStateShadow);
    }
}

// The gamma ramp against closed forms: with a power-of-two input scale
// 1/256 every x = i/256 is exact.
TEST_F(StartupSetupTest, BuildGammaRampFollowsTheCurveAndClamps) {
    plant_f32(kUnitConstant, 1.0f);
    plant_f32(kGammaInputScale, 1.0f / 256.0f);
    plant_f32(kGammaContrastBias, 1.0f);
    plant_f32(kGammaContrastScale, 1.0f);
    struct Case {
        float gamma, contrast, brightness, output_scale;
        int (*level)(int i);
    };
    const Case cases[] = {
        // The plain curve: v = i.
        {1.0f, 0.0f, 0.0f, 256.0f, [](int i) { return i; }},
        // Gamma 2: 256 sqrt(i / 256) = 16 sqrt(i), exact at the squares.
        {2.0f, 0.0f, 0.0f, 256.0f,
         [](int i) {
             const int r = static_cast<int>(std::lround(std::sqrt(i)));
             return r * r == i ? 16 * r : -1;
         }},
        // Twice the contrast: 2i, clamped to 255 from 128 on.
        {1.0f, 1.0f, 0.0f, 256.0f, [](int i) { return std::min(2 * i, 255); }},
        // Brightness -64/256 per unit of input scale: i - 64 below 0 clamps to 0.
        {1.0f, 0.0f, -64.0f, 256.0f, [](int i) { return std::max(i - 64, 0); }},
    };
    for (const Case& k : cases) {
        plant_f32(kGammaValue, k.gamma);
        plant_f32(kGammaContrast, k.contrast);
        plant_f32(kGammaBrightness, k.brightness);
        plant_f32(kGammaOutputScale, k.output_scale);
        GameCall call(BuildGammaRamp);
        call.may_change(kVolatiles).may_change({Reg::X87, Reg::X87Status}).may_write(kGammaRamp, 768);
        ASSERT_TRUE(call.run());
        for (int i = 0; i < 256; i++) {
            const int want = k.level(i);
            if (want < 0) continue;  // not a closed-form point
            for (int channel = 0; channel < 3; channel++)
                EXPECT_EQ(guest::ld8(kGammaRamp + 256 * channel + i), want) << "gamma " << k.gamma << " i " << i;
        }
    }
}

TEST_F(StartupSetupTest, InitViewStateAndInitRenderPoolsStartFromTheBaseMatrix) {
    std::vector<float> base(16);
    for (int i = 0; i < 16; i++) base[i] = static_cast<float>(i) + 0.5f;
    put_f32s(kBaseMatrix, base.data(), 16);
    plant_f32(kUnitConstant, 1.0f);
    plant_f32(kViewFieldOfViewSource, 0.75f);
    plant_f32(kView977E08Source, 3.0f);
    plant_f32(kViewNearSource, 0.125f);
    plant_f32(kViewFarSource, 9000.0f);
    fill_random(0x977ce0, 0x977e44 - 0x977ce0, 5);
    GameCall view(InitViewState);
    view.may_change({Reg::EAX, Reg::ECX, Reg::EDX})
        .expect_written_f32(kViewFieldOfView, {0.75f, 0.125f, 9000.0f})
        .expect_written_f32(kViewWord977E08, {3.0f})
        .expect_written_u32(kViewStateReady, {1});
    for (uint32_t a : kViewUnitWords) view.expect_written_f32(a, {1.0f});
    for (uint32_t a : kViewZeroWords) view.expect_written_u32(a, {0});
    view.may_write(kViewMatrices, 4 * 64);
    ASSERT_TRUE(view.run());
    for (uint32_t m = 0; m < 4; m++) EXPECT_EQ(get_f32s(kViewMatrices + 64 * m, 16), base) << m;

    GameCall pools(InitRenderPools);
    pools.may_change({Reg::EAX, Reg::ECX, Reg::EDX});
    for (uint32_t i : {0u, 1u, 383u}) pools.expect_written_u32(kRenderPool0 + 12 * i, {1});
    for (uint32_t i : {0u, 511u}) pools.expect_written_u32(kRenderPool1 + 36 * i, {1});
    for (uint32_t i : {0u, 1279u}) pools.expect_written_u32(kRenderPool2 + 148 * i, {1});
    for (uint32_t i = 0; i < 384; i++) pools.may_write(kRenderPool0 + 12 * i, 4);
    for (uint32_t i = 0; i < 512; i++) pools.may_write(kRenderPool1 + 36 * i, 4);
    for (uint32_t i = 0; i < 1280; i++) pools.may_write(kRenderPool2 + 148 * i, 4);
    pools.may_write(kRenderPoolMatrix, 64).expect_written_u32(kRenderPoolWords, {0, 0});
    ASSERT_TRUE(pools.run());
    std::vector<float> want = base;
    want[8] = 0.0f;  // the two words after the matrix's first half are set to 0 after the copy
    want[9] = 0.0f;
    EXPECT_EQ(get_f32s(kRenderPoolMatrix, 16), want);
}

// The resident bank: its holder gets the buffer, the file is read into it and
// the block's offsets become addresses.
TEST_F(StartupSetupTest, LoadResidentBankReadsAndRelocatesTheBlock) {
    constexpr uint32_t kHolder = 0x1400000;
    constexpr uint32_t kBuffer = 0x1500000;
    plant_u32(kResidentBankHolder, kHolder);
    FakeFunction& open = fakes.fake(game::sound::kOpenDataFileAddress, "OpenDataFile");
    open.args(1).clobbers_volatiles().computes([](guest::GuestContext& c, const FakeCall& call) {
        // The file: +0 an offset, +8 the list's offset, +12 three entries.
        const uint32_t b = call.arg(1);
        put_u32s(b, {0x40, 0x77, 0x100, 3});
        put_u32s(b + 0x100, {0x1000, 1, 2, 3, 0x2000, 4, 5, 6, 0x30, 7, 8, 9, 0xEEEE});
        c.eax = 0x200;
    });
    GameCall call(LoadResidentBank);
    call.reg(Reg::EAX, kBuffer).reg(Reg::EDX, 0xE800).may_change(kVolatiles).expect_written_u32(kHolder, {kBuffer, 0xE800})
        .expect_written(kHolder + 8, {1});
    ASSERT_TRUE(call.run());
    ASSERT_EQ(open.count(), 1u);
    EXPECT_EQ(open.call(0).reg(Reg::ECX), kResidentBankName);
    EXPECT_EQ(open.call(0).arg(1), kBuffer);
    EXPECT_EQ(get_u32s(kBuffer, 4), (std::vector<uint32_t>{kBuffer + 0x40, 0x77, kBuffer + 0x100, 3}));
    EXPECT_EQ(get_u32s(kBuffer + 0x100, 13),
              (std::vector<uint32_t>{kBuffer + 0x100 + 0x1000, 1, 2, 3, kBuffer + 0x110 + 0x2000, 4, 5, 6,
                                     kBuffer + 0x120 + 0x30, 7, 8, 9, 0xEEEE}));
}

TEST_F(StartupSetupTest, CreateDefaultPixelShaderMakesTheBlockOnce) {
    constexpr uint32_t kBlock = 0x1600000;
    FakeFunction& alloc = fakes.fake(kXMemAllocAddress, "XMemAlloc");
    alloc.args(2).releases(8).clobbers_volatiles();
    struct Case {
        uint32_t existing, block;
    };
    for (const Case& k : {Case{0x777, kBlock}, Case{0, 0}, Case{0, kBlock}}) {
        alloc.clear();
        alloc.sets(Reg::EAX, k.block);
        guest::st32(kDefaultPixelShader, k.existing);
        fill_random(kBlock, 256, 9);
        GameCall call(CreateDefaultPixelShader);
        call.may_change(kVolatiles);
        if (k.existing == 0 && k.block != 0) {
            std::vector<uint32_t> def(60, 0);
            def[16 / 4] = 0xD8D41010;
            def[152 / 4] = 0xC820CA20;
            def[156 / 4] = 0xCCC40000;
            def[196 / 4] = 3072;
            def[228 / 4] = 0x11102;
            def[232 / 4] = 7201;
            std::vector<uint32_t> block = {1, 1, kBlock + 12};
            block.insert(block.end(), def.begin(), def.end());
            put_u32s(kBlock + 4 * 63, {0xABCDEF01});
            call.expect_written_u32(kDefaultPixelShader, {kBlock});
            ASSERT_TRUE(call.run());
            EXPECT_EQ(get_u32s(kBlock, 63), block);
            EXPECT_EQ(guest::ld32(kBlock + 4 * 63), 0xABCDEF01u);  // 252 bytes, no more
        } else {
            ASSERT_TRUE(call.run());  // nothing written
        }
        ASSERT_EQ(alloc.count(), k.existing == 0 ? 1u : 0u);
        if (alloc.count()) {
            EXPECT_EQ(alloc.call(0).args, (std::vector<uint32_t>{252, 0x24800000}));
        }
    }
}

TEST_F(StartupSetupTest, InitGameSystemsSetsUpInOrder) {
    struct Case {
        uint32_t arena1;
        bool heap;
    };
    for (const Case& k : {Case{0x2000000, true}, Case{0x2000008, false}}) {
        events.clear();
        fakes.clear_calls();
        for (auto [address, name] : std::vector<std::pair<uint32_t, const char*>>{
                 {kInitInputDevicesAddress, "InitInputDevices"},
                 {kResetMatrixStackAddress, "ResetMatrixStack"},
                 {kBuildGammaRampAddress, "BuildGammaRamp"},
                 {game::sound::kResetStreamSetupAddress, "ResetStreamSetup"},
                 {kInitViewStateAddress, "InitViewState"},
                 {kInitRenderPoolsAddress, "InitRenderPools"},
                 {game::render_utilities::kInitRenderUtilityTablesAddress, "InitRenderUtilityTables"},
                 {game::render_utilities::kInitFadePoolAddress, "InitFadePool"},
                 {kLoadResidentBankAddress, "LoadResidentBank"},
                 {game::render_utilities::kInitRenderArenaAddress, "InitRenderArena"},
                 {kCreateDefaultPixelShaderAddress, "CreateDefaultPixelShader"}})
            logged(address, name);
        answers(game::frame_loop_tasks_maths::kTimeAddress, "time", 0x5EED).args(1);
        logged(game::frame_loop_tasks_maths::ksrandAddress, "srand").args(1);
        logged(kD3DDevice_SetGammaRampAddress, "SetGammaRamp", 8).args(2).reads(kGammaContrast, 3);
        plant_u32(kArena1, k.arena1);
        plant_f32(kUnitConstant, 1.0f);
        plant_u32(kChannelSourceValue, 0x600D);
        fill_random(kNodeRecords, kNodeRecordCount * kNodeRecordSize, 4);

        GameCall call(InitGameSystems);
        call.may_change(kVolatiles).may_write(kGameHeapPointer, 4).may_write(k.arena1 + 0x1E0000, 0x30)
            .expect_written_u32(kChannelWords, {0}).expect_written_u32(kChannelWords + 112, {0})
            .expect_written_u32(kChannelWords + 224, {0}).expect_written_u32(kChannelWords + 336, {0})
            .expect_written_u32(kChannelSource, {0x600D})
            .expect_written_u32(kGammaContrast, {0, f32_bits(1.0f), 0})
            .expect_written_u32(kLoadSlotPool, {k.arena1 + 0x1EC000, 128, 0});
        for (uint32_t i = 0; i < kNodeRecordCount; i++)
            call.expect_written_u32(kNodeRecords + 20 * i + 16, {i < 72 ? 0u : 0xFFFFFFFFu});
        ASSERT_TRUE(call.run()) << std::hex << k.arena1;
        EXPECT_EQ(events, (std::vector<std::string>{"InitInputDevices", "time", "srand", "ResetMatrixStack",
                                                    "BuildGammaRamp", "SetGammaRamp", "ResetStreamSetup",
                                                    "InitViewState", "InitRenderPools", "InitRenderUtilityTables",
                                                    "InitFadePool", "LoadResidentBank", "InitRenderArena",
                                                    "CreateDefaultPixelShader"}));
        EXPECT_EQ(fakes.find(game::frame_loop_tasks_maths::kTimeAddress)->call(0).arg(1), 0u);
        EXPECT_EQ(fakes.find(game::frame_loop_tasks_maths::ksrandAddress)->call(0).arg(1), 0x5EEDu);
        const FakeCall& ramp = fakes.find(kD3DDevice_SetGammaRampAddress)->call(0);
        EXPECT_EQ(ramp.args, (std::vector<uint32_t>{1, kGammaRamp}));
        // Gamma 1 (the unit), contrast and brightness 0 before the ramp is built.
        EXPECT_EQ(ramp.words[0], (std::vector<uint32_t>{0, f32_bits(1.0f), 0}));
        const FakeCall& bank = fakes.find(kLoadResidentBankAddress)->call(0);
        EXPECT_EQ(bank.reg(Reg::EAX), k.arena1 + 0x1F1800);
        EXPECT_EQ(bank.reg(Reg::EDX), 0xE800u);
        const FakeCall& arena = fakes.find(game::render_utilities::kInitRenderArenaAddress)->call(0);
        EXPECT_EQ(arena.reg(Reg::EBX), k.arena1);
        EXPECT_EQ(arena.reg(Reg::EAX), 0x1E0000u);
        const uint32_t heap = k.arena1 + 0x1E0000;
        if (k.heap) {
            EXPECT_EQ(guest::ld32(kGameHeapPointer), heap);
            EXPECT_EQ(get_u32s(heap, 10), (std::vector<uint32_t>{heap + 0x10, 0xC000, 0, 0, heap + 0x20, 0, 0, 0,
                                                                 heap + 0x10, 3070}))
                << "the header, a padding block and the free block";
        } else {
            EXPECT_EQ(guest::ld32(kGameHeapPointer), 0u);
        }
        for (uint32_t i : {0u, 127u}) EXPECT_EQ(guest::ld8(k.arena1 + 0x1EC000 + 176 * i), 0u);
    }
}

// The first task: the play flow's and the sound's set-up, then slot 0 made
// for the game-flow task as CreateTask makes it.
TEST_F(StartupSetupTest, StartStartupTasksCreatesTheGameFlowTask) {
    logged(game::play_flow_records_save_data::kInitArchiveConfigAddress, "InitArchiveConfig");
    logged(game::sound::kInitSoundAddress, "InitSound");
    FakeFunction& create = answers(kCreateFiberAddress, "CreateFiber", 0x2345678, 12).args(3);
    guest::st32(kTaskTable + kTaskFiber, 0);
    GameCall call(StartStartupTasks);
    call.may_change(kVolatiles)
        .expect_written_u32(kTaskTable, {0x11, 0, 0x2345678, game::play_flow_records_save_data::kGameFlowTaskMainAddress});
    ASSERT_TRUE(call.run());
    EXPECT_EQ(events, (std::vector<std::string>{"InitArchiveConfig", "InitSound", "CreateFiber"}));
    EXPECT_EQ(create.call(0).args, (std::vector<uint32_t>{0x4000, kTaskEntryAddress, kTaskTable}));
}

}  // namespace
