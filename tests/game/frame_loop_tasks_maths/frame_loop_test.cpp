#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "game/frame_loop_tasks_maths/c_runtime.h"
#include "game/frame_loop_tasks_maths/game_main.h"
#include "game/frame_loop_tasks_maths/global_initialisers.h"
#include "game/frame_loop_tasks_maths/matrix_pool.h"
#include "game/frame_loop_tasks_maths/pad_input.h"
#include "game/frame_loop_tasks_maths/render_state_presets.h"
#include "game/frame_loop_tasks_maths/startup_setup.h"
#include "game/frame_loop_tasks_maths/task_scheduler.h"
#include "game/registration.h"
#include "game/render_utilities/fades.h"
#include "game/unwritten.h"
#include "guest/machine.h"
#include "guest/translated.h"
#include "support/fake_recorder.h"
#include "support/game_harness.h"

namespace {

using namespace game::frame_loop_tasks_maths;
using namespace game::xdk_direct3d;
using namespace testing_support;
namespace sound = game::sound;
namespace streams = game::streamed_audio_library_interface;
namespace render_utilities = game::render_utilities;

// The Direct3D device record and the push buffer of these tests.
constexpr uint32_t kDevice = 0x1000000;
constexpr uint32_t kPushBuffer = 0x1100000;
constexpr uint32_t kFreshPushSpace = 0x1180000;
constexpr uint32_t kKernelWaitFake = 0x700000;  // where the kernel wait's import slot leads
constexpr uint32_t kVertexBuffer = 0x1200000;
constexpr uint32_t kCallback = 0x710000;  // RunStandaloneFrame's callback

// Ends a run of the endless frame loop from inside a fake.
struct StopFrameLoop {};

class FrameLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        guest::st32(kD3dDevice, kDevice);
        guest::st32(kDevice + kD3dDevicePushPut, kPushBuffer);
        guest::st32(kDevice + kD3dDevicePushThreshold, kPushBuffer + 0x10000);
        guest::st32(kD3dKickOffSize, 0x8000);
        guest::st32(game::kernel_imports::kKeWaitForSingleObjectSlot, kKernelWaitFake);
        // Rates per presentation mode; mode 2 runs at 50 Hz. A power-of-two
        // ticks factor keeps the products exact, so the single rounding the
        // game's x87 makes is the only one.
        put_u32s(kRefreshRateTable, {60, 60, 50, 60, 60, 60, 60});
        put_u32s(kPresentIntervalTable, {1, 2, 3, 4, 5, 6, 7});
        plant_f32(kTicksToTimeFactor, 1.0f / 1048576.0f);
        plant_f32(kRefreshNormalisation, 0.0125f);
        guest::st32(kPresentMode, 4);
        guest::st32(kPresentModeRequest, kNoPresentModeRequest);
    }

    // A fake that notes its name in the event list (and may do more).
    FakeFunction& logged(uint32_t address, const char* name) {
        FakeFunction& f = fakes.fake(address, name);
        f.clobbers_volatiles().computes([this, name](guest::GuestContext&, const FakeCall&) { events.push_back(name); });
        return f;
    }
    FakeFunction& logged_then(uint32_t address, const char* name, FakeFunction::Compute then) {
        FakeFunction& f = fakes.fake(address, name);
        f.clobbers_volatiles().computes([this, name, then](guest::GuestContext& c, const FakeCall& call) {
            events.push_back(name);
            then(c, call);
        });
        return f;
    }

    // Runs FrameLoop until the clear of frame `frames` (so frames 0..frames-1
    // run whole).
    void run_frames(int frames) {
        stop_at_clear = frames;
        guest::GuestContext& c = guest::ctx();
        GuestMemory::reset_context();
        bool stopped = false;
        try {
            guest::call(c, FrameLoop, 0x401000);
        } catch (const StopFrameLoop&) {
            stopped = true;
        }
        EXPECT_TRUE(stopped);
    }

    // The events of one frame, cut from the list at each clear.
    std::vector<std::vector<std::string>> frames_of_events() const {
        std::vector<std::vector<std::string>> out;
        for (const std::string& e : events) {
            if (e == "Clear") out.emplace_back();
            if (!out.empty()) out.back().push_back(e);
        }
        return out;
    }

    GameHarness h;
    FakeRecorder fakes{library_rows(game::frame_loop_tasks_maths::register_functions)};
    std::vector<std::string> events;
    int clears = 0;
    int stop_at_clear = -1;
    uint32_t next_fence = 100;

    FakeFunction& clear = logged_then(kD3DDevice_ClearAddress, "Clear", [this](guest::GuestContext&, const FakeCall&) {
        if (clears++ == stop_at_clear) throw StopFrameLoop{};
    }).args(6).releases(24);
    FakeFunction& shadow = logged(kResetRenderStateShadowAddress, "ResetRenderStateShadow");
    FakeFunction& states = logged(kResetRenderStatesAddress, "ResetRenderStates");
    FakeFunction& poll = logged(kPollInputDevicesAddress, "PollInputDevices");
    FakeFunction& update = logged(kUpdatePadInputsAddress, "UpdatePadInputs");
    FakeFunction& feedback = logged(kUpdatePadFeedbackAddress, "UpdatePadFeedback");
    FakeFunction& rand = logged(krandAddress, "rand");
    FakeFunction& frees = logged(render_utilities::kProcessPendingFreesAddress, "ProcessPendingFrees").args(1);
    FakeFunction& slots = logged(render_utilities::kUpdateMaterialAnimationsAddress, "UpdateMaterialAnimations");
    FakeFunction& fades = logged(render_utilities::kTickFadesAddress, "TickFades");
    FakeFunction& tasks = logged(kRunTasksAddress, "RunTasks");
    FakeFunction& music = logged(sound::kUpdateMusicFadeAddress, "UpdateMusicFade");
    FakeFunction& stream_fade = logged(sound::kUpdateStreamFadeAddress, "UpdateStreamFade");
    FakeFunction& channels = logged(sound::kUpdateStreamChannelsAddress, "UpdateStreamChannels");
    FakeFunction& voices = logged(sound::kUpdateSoundVoicesAddress, "UpdateSoundVoices");
    FakeFunction& measure = logged(kMeasureTaskTimesAddress, "MeasureTaskTimes");
    FakeFunction& space = logged_then(kD3D_MakeRequestedSpaceAddress, "MakeRequestedSpace",
                                      [](guest::GuestContext& c, const FakeCall&) { c.eax = kFreshPushSpace; })
                              .args(1).releases(4);
    FakeFunction& stream_source = logged(kD3DDevice_SetStreamSourceAddress, "SetStreamSource").args(1).releases(4);
    FakeFunction& swap = logged(kD3DDevice_SwapAddress, "Swap");
    FakeFunction& servers = logged(streams::kRunStreamServersAddress, "RunStreamServers");
    FakeFunction& movie = logged(sound::kUpdateMovieFrameAddress, "UpdateMovieFrame");
    FakeFunction& fence = logged_then(kD3D_SetFenceAddress, "SetFence", [this](guest::GuestContext& c, const FakeCall&) {
        c.eax = next_fence++;
    }).args(1).releases(4);
    FakeFunction& block = logged(kD3D_BlockOnTimeAddress, "BlockOnTime").args(2).releases(8);
    FakeFunction& wait = logged(kKernelWaitFake, "KeWaitForSingleObject").args(5).releases(20)
                             .reads_at_arg(1, static_cast<int32_t>(kD3dDeviceVBlankSignal - kD3dDeviceVBlankEvent), 1);
    FakeFunction& destroy = logged(kD3D_DestroyResourceAddress, "DestroyResource");
    FakeFunction& reset = logged(kD3DDevice_ResetAddress, "Reset");
    FakeFunction& persist = logged(kD3DDevice_PersistDisplayAddress, "PersistDisplay");
    FakeFunction& create_device = logged(kDirect3D_CreateDeviceAddress, "CreateDevice").args(1).releases(4);
    FakeFunction& stop_streams = logged(streams::kStopStreamThreadsAddress, "StopStreamThreads");
    FakeFunction& start_streams = logged(streams::kStartStreamThreadsAddress, "StartStreamThreads");
};

const std::vector<std::string> kFrameSteps = {
    "Clear", "ResetRenderStateShadow", "ResetRenderStates", "PollInputDevices", "UpdatePadInputs",
    "UpdatePadFeedback", "rand", "ProcessPendingFrees", "UpdateMaterialAnimations", "TickFades", "RunTasks",
    "UpdateMusicFade", "UpdateStreamFade", "UpdateStreamChannels", "UpdateSoundVoices", "MeasureTaskTimes",
    "SetStreamSource", "Swap", "RunStreamServers", "SetFence"};

// Several frames: every step in order, the first frame blocks on no fence and
// each later one on the fence of the frame before.
TEST_F(FrameLoopTest, FramesRunTheirStepsInOrderAndPaceOnTheFenceBefore) {
    guest::st32(kClearColor, 0x80402010);
    guest::st32(kMatrixPoolCount, 77);
    guest::st32(game::screen_space_render_passes::kScratchDescriptorCount, 5);
    guest::st32(game::screen_space_render_passes::kScratchUsedDwords, 6);
    guest::st32(render_utilities::kPendingFreesArgument, 0xABCD);
    guest::st32(kFrameCounter, 40);
    constexpr int kFrames = 4;
    run_frames(kFrames);

    const auto frames = frames_of_events();
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames + 1));
    for (int f = 0; f < kFrames; f++) {
        std::vector<std::string> want = kFrameSteps;
        if (f > 0) want.push_back("BlockOnTime");
        EXPECT_EQ(frames[f], want) << "frame " << f;
    }
    ASSERT_EQ(block.count(), static_cast<size_t>(kFrames - 1));
    for (int f = 1; f < kFrames; f++) {
        EXPECT_EQ(block.call(f - 1).args, (std::vector<uint32_t>{100u + f - 1, kFenceBlockFlags})) << "frame " << f;
    }
    for (const FakeCall& call : fence.calls()) EXPECT_EQ(call.arg(1), 0u);
    // The last frame's fence waits in its slot; the slot of the one before was
    // emptied by the wait.
    const uint32_t index = guest::ld32(kFrameFenceIndex);
    EXPECT_EQ(guest::ld32(kFrameFences + 4 * (index ^ 1)), 100u + kFrames - 1);
    EXPECT_EQ(guest::ld32(kFrameFences + 4 * index), 0u);

    // The first clear uses the colour set before the frame, later ones opaque
    // black; the counts the frame resets are 0.
    EXPECT_EQ(clear.call(0).args, (std::vector<uint32_t>{0, 0, kClearAll, 0x80402010, 0x3f800000, 0}));
    EXPECT_EQ(clear.call(1).args[3], kOpaqueBlack);
    EXPECT_EQ(shadow.call(0).reg(Reg::ESI), kFrameRenderStateShadow);
    EXPECT_EQ(guest::ld32(kMatrixPoolCount), 0u);
    EXPECT_EQ(guest::ld32(game::screen_space_render_passes::kScratchDescriptorCount), 0u);
    EXPECT_EQ(guest::ld32(game::screen_space_render_passes::kScratchUsedDwords), 0u);
    EXPECT_EQ(frees.call(0).arg(1), 0xABCDu);
    EXPECT_EQ(swap.call(0).reg(Reg::EAX), 0u);
    EXPECT_EQ(guest::ld32(kFrameCounter), 40u + kFrames);
}

// Each frame puts the GPU completion callback into the push buffer, making
// room first when the write pointer has reached its threshold.
TEST_F(FrameLoopTest, EachFrameQueuesTheCompletionCallback) {
    guest::st32(kFrameCounter, 9);
    space.computes([this](guest::GuestContext& c, const FakeCall&) {
        events.push_back("MakeRequestedSpace");
        c.eax = kFreshPushSpace;
    });
    // The second frame finds the buffer full.
    swap.computes([this](guest::GuestContext&, const FakeCall&) {
        events.push_back("Swap");
        if (swap.count() == 1) guest::st32(kDevice + kD3dDevicePushThreshold, kPushBuffer + kCallbackBytes);
    });
    run_frames(2);
    const std::vector<uint32_t> words0 = {kCallbackMethod, kGpuFrameDoneAddress, 9, kCallbackMethod110, 0,
                                          kCallbackMethod100, kCallbackMethod100Value};
    EXPECT_EQ(get_u32s(kPushBuffer, 7), words0);
    ASSERT_EQ(space.count(), 1u);
    EXPECT_EQ(space.call(0).reg(Reg::EAX), 0x8000u);
    EXPECT_EQ(space.call(0).arg(1), 0x4000u);
    std::vector<uint32_t> words1 = words0;
    words1[2] = 10;
    EXPECT_EQ(get_u32s(kFreshPushSpace, 7), words1);
    EXPECT_EQ(guest::ld32(kDevice + kD3dDevicePushPut), kFreshPushSpace + kCallbackBytes);
    const auto frames = frames_of_events();
    ASSERT_GE(frames.size(), 2u);
    const auto& f1 = frames[1];
    // Room is made after the frame's work and before the present.
    auto at = [&](const char* name) { return std::find(f1.begin(), f1.end(), name) - f1.begin(); };
    EXPECT_LT(at("MeasureTaskTimes"), at("MakeRequestedSpace"));
    EXPECT_LT(at("MakeRequestedSpace"), at("SetStreamSource"));
}

// While a movie plays, each frame waits for a vertical blank (twice when the
// device asks for it) and steps the movie after the present.
TEST_F(FrameLoopTest, MovieFramesWaitForTheVerticalBlankAndStepTheMovie) {
    guest::st32(sound::kMovieActive, 1);
    guest::st32(kDevice + kD3dDeviceVBlankSignal, 1);
    wait.computes([this](guest::GuestContext&, const FakeCall&) {
        events.push_back("KeWaitForSingleObject");
        guest::st32(kDevice + kD3dDeviceVBlankSignal, 1);  // the event fired
    });
    struct Case {
        uint32_t flags, field;
        size_t waits;
    };
    for (const Case& k : {Case{0, 0, 1}, Case{0x1000000, 0, 2}, Case{0x200000, 0, 2}, Case{0x200000, 1, 1},
                          Case{0xFEDFFFFF, 0, 1}}) {
        events.clear();
        clears = 0;
        wait.clear();
        guest::st32(kDevice + kD3dDeviceFlags, k.flags);
        guest::st32(kDevice + kD3dDeviceField1DF8, k.field);
        run_frames(1);
        // Frame 0's waits, and frame 1's before its clear ends the run.
        ASSERT_EQ(wait.count(), 2 * k.waits) << std::hex << k.flags;
        for (const FakeCall& call : wait.calls()) {
            EXPECT_EQ(call.args, (std::vector<uint32_t>{kDevice + kD3dDeviceVBlankEvent, 6, 1, 0, 0}));
            EXPECT_EQ(call.words[0][0], 0u);  // the event's signal state was reset before the wait
        }
        const auto frames = frames_of_events();
        ASSERT_GE(frames.size(), 1u);
        const auto& f0 = frames[0];
        auto at = [&](const char* name) { return std::find(f0.begin(), f0.end(), name) - f0.begin(); };
        EXPECT_EQ(at("UpdateMovieFrame"), at("RunStreamServers") + 1);
        // The waits come before the frame's clear.
        EXPECT_EQ(std::count(events.begin(), events.begin() + static_cast<long>(k.waits), "KeWaitForSingleObject"),
                  static_cast<long>(k.waits));
        EXPECT_EQ(events[k.waits], "Clear");
    }
}

// The frame times: the GPU's at the start of a frame, the CPU's before the
// present, both scaled at a refresh rate other than 60.
TEST_F(FrameLoopTest, FrameTimesAreScaledTicks) {
    for (uint32_t mode : {4u, 2u}) {
        guest::st32(kPresentMode, mode);
        guest::st32(kFrameCounter, 33);
        guest::st64(kGpuFrameTicks, 3000000);
        const uint64_t before = guest::recomp_rdtsc();
        run_frames(1);
        const uint64_t after = guest::recomp_rdtsc();
        const uint32_t rate = mode == 2 ? 50 : 60;
        auto expected = [&](uint64_t ticks) {
            // Ticks below 2^40 times 2^-20 and a single times a rate below 2^6
            // are exact in double: one rounding to single each, as on the x87.
            float t = static_cast<float>(static_cast<double>(ticks) / 1048576.0);
            if (rate != 60) {
                t = static_cast<float>(static_cast<double>(t) * rate);
                t = static_cast<float>(static_cast<double>(t) * static_cast<double>(0.0125f));
            }
            return t;
        };
        EXPECT_EQ(guest::ldf(kGpuFrameTime), expected(3000000)) << "mode " << mode;
        EXPECT_EQ(guest::ldf(kFrameTimeRing + 8 * 3 + 4), expected(3000000));
        const uint64_t ticks = guest::ld64(kCpuFrameTicks);
        EXPECT_LE(ticks, after - before);
        EXPECT_EQ(guest::ldf(kCpuFrameTime), expected(ticks));
        EXPECT_EQ(guest::ldf(kFrameTimeRing + 8 * 3), expected(ticks));
        const uint64_t start = guest::ld64(kFrameStartStamp);
        EXPECT_GE(start, before);
        EXPECT_LE(start, after);
        fakes.clear_calls();
        events.clear();
        clears = 0;
    }
}

// The frame's vertical blanks: counted by the device's callback on another
// path, taken at the end of every frame.
TEST_F(FrameLoopTest, VerticalBlanksOfTheLastFrameAreCounted) {
    guest::st32(kVBlankCount, 1000);
    guest::st32(kVBlankAtFrameEnd, 990);
    swap.computes([this](guest::GuestContext& c, const FakeCall&) {
        events.push_back("Swap");
        for (uint32_t i = 0; i < swap.count(); i++) {
            guest::push32(c, 0x1234);  // the callback's ignored argument
            guest::call(c, VBlankCounter, 0x402000);
            c.esp += 4;
        }
    });
    run_frames(3);
    // 1, 2 and 3 blanks during the three frames.
    EXPECT_EQ(guest::ld32(kVBlankCount), 1006u);
    EXPECT_EQ(guest::ld32(kVBlanksLastFrame), 3u);
    EXPECT_EQ(guest::ld32(kVBlankAtFrameEnd), 1006u);
}

TEST_F(FrameLoopTest, UpdateFrameStatsTakesTheMaximaEveryThirtyFrames) {
    // Ring: cpu times peak at 7.5 in entry 12; the gpu time of entry 0 is the
    // frame's own (0 ticks: +0.0) and the others hold -0.0: a later entry
    // replaces the maximum only when it is strictly larger, so +0.0 stays.
    std::vector<float> ring(60);
    for (uint32_t i = 0; i < 30; i++) {
        ring[2 * i] = i == 12 ? 7.5f : 0.25f * static_cast<float>(i % 7);
        ring[2 * i + 1] = -0.0f;
    }
    struct Case {
        uint32_t frame;
        bool maxima;
    };
    // 0xFFFFFFD2 is a multiple of 30 only as an unsigned number.
    for (const Case& k : {Case{0, true}, Case{30, true}, Case{31, false}, Case{59, false}, Case{0xFFFFFFD2u, true}}) {
        put_f32s(kFrameTimeRing, ring.data(), ring.size());
        put_f32s(kFrameTimeMax, {-1.0f, -1.0f});
        guest::st32(kFrameCounter, k.frame);
        guest::st64(kGpuFrameTicks, 0);
        GameCall call(UpdateFrameStats);
        call.may_write(kFrameStartStamp, 8).may_write(kGpuFrameTime, 4).may_write(kFrameTimeRing + 8 * (k.frame % 30) + 4, 4);
        if (k.maxima)
            call.expect_written_f32(kFrameTimeMax, {7.5f, 0.0f});
        const uint64_t before = guest::recomp_rdtsc();
        ASSERT_TRUE(call.run()) << k.frame;
        EXPECT_GE(guest::ld64(kFrameStartStamp), before);
        if (!k.maxima) {
            EXPECT_EQ(get_f32s(kFrameTimeMax, 2), (std::vector<float>{-1.0f, -1.0f})) << k.frame;
        }
    }
}

TEST_F(FrameLoopTest, GpuFrameDoneReportsTheTicksSinceTheFrameStarted) {
    const uint64_t start = guest::recomp_rdtsc() - 5000;
    guest::st64(kFrameStartStamp, start);
    GameCall call(GpuFrameDone);
    call.stack_arg(77).may_change({Reg::EAX, Reg::EDX}).may_write(kGpuFrameTicks, 8);
    ASSERT_TRUE(call.run());
    const uint64_t ticks = guest::ld64(kGpuFrameTicks);
    EXPECT_GE(ticks, 5000u);
    EXPECT_EQ(call.after().eax, static_cast<uint32_t>(ticks));
    EXPECT_EQ(call.after().edx, static_cast<uint32_t>(ticks >> 32));

    GameCall count(VBlankCounter);
    guest::st32(kVBlankCount, 0xFFFFFFFF);
    count.stack_arg(0).expect_written_u32(kVBlankCount, {0});
    ASSERT_TRUE(count.run());
}

// The present: stream 0 unbound and its buffer let go the library's way, a
// presentation-mode request taken over, the optional vertical-blank wait, the
// swap, then a device reset or re-creation when asked for.
TEST_F(FrameLoopTest, PresentFrameAppliesRequestsAroundTheSwap) {
    struct Case {
        uint32_t buffer_word;  // the vertex buffer's reference word (0: no buffer)
        uint32_t request, wait, reset, recreate, references;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {0, 7, 0, 0, 0, 1, {"SetStreamSource", "Swap"}},
        {0x00080001, 2, 1, 0, 0, 1, {"SetStreamSource", "KeWaitForSingleObject", "Swap"}},
        {0x00080000, 7, 0, 1, 0, 1, {"SetStreamSource", "DestroyResource", "Swap", "Reset"}},
        {0x00100000, 7, 0, 0, 1, 1,
         {"SetStreamSource", "Swap", "StopStreamThreads", "PersistDisplay", "CreateDevice", "StartStreamThreads"}},
        {0x00900000, 0, 0, 1, 1, 3,
         {"SetStreamSource", "Swap", "Reset", "StopStreamThreads", "PersistDisplay", "CreateDevice",
          "StartStreamThreads"}},
    };
    for (const Case& k : cases) {
        events.clear();
        fakes.clear_calls();
        guest::st32(kD3dDevice, kDevice);
        guest::st32(kDevice + kD3dDeviceStreamBuffer, k.buffer_word ? kVertexBuffer : 0);
        guest::st32(kDevice + kD3dDeviceWord28, 0x5555);
        guest::st32(kVertexBuffer, k.buffer_word);
        guest::st32(kPresentModeRequest, k.request);
        guest::st32(kPresentMode, 4);
        guest::st32(kPresentParameters + kPpPresentInterval, 0x99);
        guest::st32(kDeviceResetRequest, k.reset);
        guest::st32(kDeviceRecreateRequest, k.recreate);
        guest::st32(kDevice + kD3dDeviceRefCount, k.references);

        GameCall call(PresentFrame);
        call.stack_arg(k.wait).may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3,
                                           Reg::XMM4, Reg::XMM5, Reg::XMM6, Reg::XMM7})
            .may_write(kD3dDevice, 4).may_write(kDevice + kD3dDeviceRefCount, 4).may_write(kDevice + kD3dDeviceVBlankSignal, 4)
            .expect_written_u32(kDevice + kD3dDeviceStreamBuffer, {0}).expect_written_u32(kDevice + kD3dDeviceWord28, {0})
            .expect_written_u32(kDeviceResetRequest, {0}).expect_written_u32(kDeviceRecreateRequest, {0});
        if (k.buffer_word) call.expect_written_u32(kVertexBuffer, {k.buffer_word - kD3dResourceRefUnit});
        if (k.request != kNoPresentModeRequest)
            call.expect_written_u32(kPresentMode, {k.request}).expect_written_u32(kPresentModeRequest, {7})
                .expect_written_u32(kPresentParameters + kPpPresentInterval, {k.request + 1});
        ASSERT_TRUE(call.run()) << k.want.size();
        EXPECT_EQ(events, k.want);
        if (k.wait) {
            EXPECT_EQ(wait.call(0).args, (std::vector<uint32_t>{kDevice + kD3dDeviceVBlankEvent, 6, 1, 0, 0}));
        }
        EXPECT_EQ(stream_source.call(0).reg(Reg::EAX), 0u);
        EXPECT_EQ(stream_source.call(0).reg(Reg::EBX), 0u);
        EXPECT_EQ(stream_source.call(0).arg(1), 0u);
        if (destroy.count()) {
            EXPECT_EQ(destroy.call(0).reg(Reg::EDI), kVertexBuffer);
        }
        if (reset.count()) {
            EXPECT_EQ(reset.call(0).reg(Reg::EBX), kPresentParameters);
        }
        if (k.recreate) {
            ASSERT_EQ(create_device.count(), 1u);
            EXPECT_EQ(create_device.call(0).reg(Reg::EAX), kCreateDeviceBehaviour);
            EXPECT_EQ(create_device.call(0).reg(Reg::ECX), kGameDevice);
            EXPECT_EQ(create_device.call(0).arg(1), kPresentParameters);
            // The last reference let the device go; another reference keeps it.
            EXPECT_EQ(guest::ld32(kD3dDevice), k.references == 1 ? 0u : kDevice);
            EXPECT_EQ(guest::ld32(kDevice + kD3dDeviceRefCount), k.references - 1);
        }
    }
}

// Plain frames for loading screens: the callback decides how many.
TEST_F(FrameLoopTest, RunStandaloneFramePresentsWhileTheCallbackAnswersNonZero) {
    struct Case {
        std::vector<uint32_t> answers;
        uint32_t clear_colour;
    };
    for (const Case& k : {Case{{0}, 1}, Case{{5, 1, 0}, 1}, Case{{1, 1, 1, 0}, 0}}) {
        events.clear();
        fakes.clear_calls();
        size_t asked = 0;
        FakeFunction& callback = fakes.fake(kCallback, "callback");
        callback.clear();
        callback.args(1).clobbers_volatiles().computes([&](guest::GuestContext& c, const FakeCall&) {
            events.push_back("callback");
            c.eax = k.answers.at(asked++);
        });
        guest::st32(kClearColor, 0x11223344);
        guest::st32(kPresentWaitFlag, 0);
        GameCall call(RunStandaloneFrame);
        call.reg(Reg::EBX, kCallback).stack_arg(k.clear_colour)
            .may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4, Reg::XMM5,
                         Reg::XMM6, Reg::XMM7})
            .may_write(kClearColor, 4).may_write(kMatrixPoolCount, 4).may_write(kDevice + kD3dDeviceStreamBuffer, 4)
            .may_write(kDevice + kD3dDeviceWord28, 4);
        ASSERT_TRUE(call.run());
        const size_t presents = k.answers.size() - 1;
        std::vector<std::string> want = {"callback"};
        for (size_t i = 0; i < presents; i++)
            for (const char* e : {"SetStreamSource", "Swap", "Clear", "ResetRenderStateShadow", "ResetRenderStates",
                                  "PollInputDevices", "UpdatePadInputs", "UpdatePadFeedback", "callback"})
                want.push_back(e);
        EXPECT_EQ(events, want);
        ASSERT_EQ(callback.count(), k.answers.size());
        for (size_t i = 0; i < callback.count(); i++) EXPECT_EQ(callback.call(i).arg(1), i);
        for (size_t i = 0; i < clear.count(); i++) {
            EXPECT_EQ(clear.call(i).arg(3), k.clear_colour ? kClearAll : kClearDepthStencil);
            EXPECT_EQ(clear.call(i).arg(4), i == 0 ? 0x11223344u : kOpaqueBlack);
        }
        EXPECT_EQ(fence.count() + block.count() + tasks.count(), 0u);
    }
}

// The entry: the kernel runs the title's main thread inside the thread
// creation, and the thread runs the global initialisers once each, then
// GameMain(0, 0, 0).
TEST_F(FrameLoopTest, GameEntryHasTheKernelRunTheTitleThread) {
    constexpr uint32_t kKernelCreateFake = 0x720000;
    guest::st32(game::kernel_imports::kPsCreateSystemThreadExSlot, kKernelCreateFake);
    FakeFunction& main = logged(kGameMainAddress, "GameMain").args(3);
    for (uint32_t initialiser : kGameInitialisers) logged(initialiser, "initialiser");
    // The kernel's first thread creation: the system routine runs at once on
    // this thread with the start routine and context.
    FakeFunction& create = fakes.fake(kKernelCreateFake, "PsCreateSystemThreadEx");
    create.args(10).releases(40).clobbers_volatiles().computes([this](guest::GuestContext& c, const FakeCall& call) {
        events.push_back("PsCreateSystemThreadEx");
        guest::push32(c, call.arg(7));
        guest::push32(c, call.arg(6));
        guest::push32(c, 0);
        guest::call_dispatch(c, call.arg(10), 0);
        c.esp += 12;
        c.eax = 0;
    });
    GameCall call(GameEntry);
    call.may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4, Reg::XMM5,
                     Reg::XMM6, Reg::XMM7});
    ASSERT_TRUE(call.run());
    std::vector<std::string> want = {"PsCreateSystemThreadEx"};
    want.insert(want.end(), std::size(kGameInitialisers), "initialiser");
    want.push_back("GameMain");
    EXPECT_EQ(events, want);
    for (uint32_t initialiser : kGameInitialisers) EXPECT_EQ(fakes.find(initialiser)->count(), 1u);
    const FakeCall& c = create.call(0);
    EXPECT_EQ(c.arg(10), kTitleMainThreadAddress);
    EXPECT_EQ(c.arg(8), 0u);  // not suspended
    EXPECT_LT(c.arg(1), call.before().esp);  // the handle lands in the entry's own frame
    EXPECT_GE(c.arg(1), c.entry.esp);
    EXPECT_EQ(main.call(0).args, (std::vector<uint32_t>{0, 0, 0}));
}

TEST_F(FrameLoopTest, GameMainRunsGameInitThenTheFrameLoop) {
    logged(kGameInitAddress, "GameInit");
    logged(kFrameLoopAddress, "FrameLoop");  // returns here, which the real one never does
    GameCall call(GameMain);
    call.stack_arg(0).stack_arg(0).stack_arg(0).may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1,
                                                            Reg::XMM2, Reg::XMM3, Reg::XMM4, Reg::XMM5, Reg::XMM6,
                                                            Reg::XMM7});
    ASSERT_TRUE(call.run());
    EXPECT_EQ(events, (std::vector<std::string>{"GameInit", "FrameLoop"}));
}

TEST_F(FrameLoopTest, GameInitSetsUpInOrder) {
    for (uint32_t launch_result : {0u, 0x80004005u}) {
        events.clear();
        fakes.clear_calls();
        FakeFunction& controlfp = logged(k_controlfpAddress, "_controlfp").args(2);
        FakeFunction& launch = fakes.fake(game::xdk_system::kXGetLaunchInfoAddress, "XGetLaunchInfo");
        launch.clear();
        launch.args(2).releases(8).clobbers_volatiles().computes([this, launch_result](guest::GuestContext& c,
                                                                                      const FakeCall&) {
            events.push_back("XGetLaunchInfo");
            c.eax = launch_result;
        });
        for (auto [address, name] : std::vector<std::pair<uint32_t, const char*>>{
                 {kInitSystemInfoAddress, "InitSystemInfo"},
                 {kAllocateMemoryArenasAddress, "AllocateMemoryArenas"},
                 {kCreateGraphicsDeviceAddress, "CreateGraphicsDevice"},
                 {kInitGameSystemsAddress, "InitGameSystems"},
                 {kInitTasksAddress, "InitTasks"},
                 {kStartStartupTasksAddress, "StartStartupTasks"}})
            logged(address, name);
        FakeFunction& devices = logged(game::xdk_system::kXInitDevicesAddress, "XInitDevices").releases(8).args(2)
                                    .reads(kFrameTimeRing, 62);
        guest::st32(kLaunchDataBuffer, 0x455000);
        plant_u32(kStartupWordSource, 0x5151);
        fill_random(kFrameTimeRing, 248, 12);

        GameCall call(GameInit);
        call.may_change({Reg::EAX, Reg::ECX, Reg::EDX, Reg::XMM0, Reg::XMM1, Reg::XMM2, Reg::XMM3, Reg::XMM4,
                         Reg::XMM5, Reg::XMM6, Reg::XMM7})
            .expect_written_u32(kStartupWord, {0x5151})
            .expect_written(kFrameTimeRing, std::vector<uint8_t>(248, 0))
            .expect_written_u32(kDevice + kD3dDeviceVBlankCallback, {kVBlankCounterAddress});
        if (launch_result != 0) call.expect_written_u32(kLaunchDataBuffer, {0});
        ASSERT_TRUE(call.run());
        EXPECT_EQ(events, (std::vector<std::string>{"_controlfp", "XGetLaunchInfo", "InitSystemInfo",
                                                    "AllocateMemoryArenas", "XInitDevices", "CreateGraphicsDevice",
                                                    "InitGameSystems", "InitTasks", "StartStartupTasks"}));
        EXPECT_EQ(controlfp.call(0).args, (std::vector<uint32_t>{0x20000, 0x30000}));
        EXPECT_EQ(launch.call(0).args, (std::vector<uint32_t>{kLaunchDataType, 0x455000}));
        EXPECT_EQ(devices.call(0).args, (std::vector<uint32_t>{2, kDevicePreallocTable}));
        EXPECT_EQ(devices.call(0).words[0], std::vector<uint32_t>(62, 0));  // the ring was cleared first
        EXPECT_EQ(guest::ld32(kLaunchDataBuffer), launch_result != 0 ? 0u : 0x455000u);
    }
}

}  // namespace
