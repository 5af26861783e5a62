// Renderer start-up: the silent retry while the GPU model's device is not
// ready, the fatal stop otherwise, the interpolation mode, the switch to a
// recording back end and the interpolation flip file.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "app/settings.h"
#include "d3d/d3d_startup.h"
#include "d3d/front_end.h"
#include "d3d/hooks.h"
#include "support/d3d_fixture.h"
#include "support/scoped_env.h"

namespace {

using testing_support::BackendCall;
using testing_support::D3dSettingsFixture;
using testing_support::RecordingBackend;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

// What the fake Vulkan factory makes: Init fails the first `failures` times,
// each failure marked "device not ready" when not_ready is set.
int g_made = 0;
int g_failures = 0;
bool g_not_ready = false;
int g_wrapped = 0;

struct FakeVulkan : RecordingBackend {
    bool Init(uint32_t w, uint32_t h) override {
        RecordingBackend::Init(w, h);
        if (g_failures > 0) {
            g_failures--;
            if (g_not_ready) d3d::d3d_device_not_ready = 1;
            return false;
        }
        return true;
    }
};
std::unique_ptr<gpu::Backend> make_fake() {
    g_made++;
    return std::make_unique<FakeVulkan>();
}

// The recording back end's stand-in: remembers what it wraps.
struct FakeRecorded : RecordingBackend {
    std::unique_ptr<gpu::Backend> inner;
};
std::unique_ptr<gpu::Backend> wrap_fake(std::unique_ptr<gpu::Backend> inner) {
    g_wrapped++;
    auto r = std::make_unique<FakeRecorded>();
    r->inner = std::move(inner);
    return r;
}

[[noreturn]] void throwing_fatal(const char* detail) { throw std::runtime_error(detail); }

class D3dStartup : public D3dSettingsFixture {
protected:
    void SetUp() override {
        D3dSettingsFixture::SetUp();
        settings_set(SettingsOption::RenderThread, 0);
        settings_set(SettingsOption::FrameInterpolation, 0);
        // Before start-up: no back end, not initialised.
        d3d::d3d_startup_reset_for_tests();
        d3d::d3d_front_end_reset_for_tests();
        gpu::SetVulkanBackendFactory(make_fake);
        gpu::SetRecordedBackendFactory(wrap_fake);
        d3d::d3d_set_fatal_stop(throwing_fatal);
        g_made = g_failures = g_wrapped = 0;
        g_not_ready = false;
    }
    void TearDown() override {
        d3d::d3d_startup_reset_for_tests();
        D3dSettingsFixture::TearDown();
    }
    std::string init_log() {
        testing::internal::CaptureStderr();
        d3d::d3d_renderer_init();
        return testing::internal::GetCapturedStderr();
    }

};

TEST_F(D3dStartup, RetriesSilentlyWhileTheDeviceIsNotReady) {
    // Each hooked call tries twice (before and after the library code).
    g_failures = 4;
    g_not_ready = true;
    // The first hooked calls try start-up again each time, silently.
    for (int attempt = 1; attempt <= 2; attempt++) {
        testing::internal::CaptureStderr();
        call_hook(d3d::kHookSetTexture, {0, 0x1234});
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, "") << attempt;
        EXPECT_EQ(d3d::d3d_initialised, 0) << attempt;
        EXPECT_FALSE(d3d::d3d_backend) << attempt;
        EXPECT_EQ(d3d::d3d_device_not_ready, 0) << attempt;
        EXPECT_FALSE(d3d::d3d_taken[d3d::kHookSetStateVB]);
    }
    testing::internal::CaptureStderr();
    call_hook(d3d::kHookSetTexture, {0, 0x5678});
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_made, 5);
    EXPECT_EQ(d3d::d3d_initialised, 1);
    ASSERT_TRUE(d3d::d3d_backend);
    EXPECT_EQ(static_cast<RecordingBackend&>(*d3d::d3d_backend).last(BackendCall::kInit).a, 640u);
    EXPECT_EQ(static_cast<RecordingBackend&>(*d3d::d3d_backend).last(BackendCall::kInit).b, 480u);
    // The take list is built at the successful start-up.
    EXPECT_TRUE(d3d::d3d_taken[d3d::kHookSetStateVB]);
    EXPECT_NE(out.find("[D3D] renderer on (drawing to the window)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[D3D] taking CDevice_SetStateVB\n"), std::string::npos) << out;
}

TEST_F(D3dStartup, AnyOtherInitFailureStopsUnlessMirroring) {
    g_failures = 1;
    testing::internal::CaptureStderr();
    try {
        d3d::d3d_renderer_init();
        ADD_FAILURE() << "no fatal stop";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The renderer could not start on this GPU (details above in the log).");
    }
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("[D3D] renderer init failed\n"), std::string::npos) << out;
    EXPECT_FALSE(d3d::d3d_backend);

    // Mirroring: the renderer runs on without a back end.
    ScopedEnv env{{"VLK_RENDERER", "mirror"}};
    d3d::d3d_startup_reset_for_tests();
    gpu::SetVulkanBackendFactory(make_fake);
    d3d::d3d_set_fatal_stop(throwing_fatal);
    g_failures = 1;
    const std::string mirror_log = init_log();
    EXPECT_NE(mirror_log.find("[D3D] renderer init failed\n"), std::string::npos);
    EXPECT_NE(mirror_log.find("[D3D] renderer on (mirroring the NV2A emulation)\n"), std::string::npos);
    EXPECT_TRUE(d3d::d3d_mirror);
    EXPECT_EQ(d3d::d3d_initialised, 1);
    EXPECT_FALSE(d3d::d3d_backend);
    // Calls arrive without a back end: state kept, nothing drawn, no crash.
    call_hook(d3d::kHookClear, {0, 0, 1, 0, 0, 0});
    call_hook(d3d::kHookSwap, {0});
    d3d::d3d_begin_visibility_test();
}

TEST_F(D3dStartup, InterpolationModeAndRecordingMatrix) {
    struct Case {
        const char* what;
        const char* interp;  // VLK_INTERP
        const char* thread;  // VLK_D3D_THREAD
        int32_t setting45, setting30;
        int32_t mode;
        bool from_env, recording;
    };
    const Case cases[] = {
        {"defaults", nullptr, nullptr, 0, 0, 0, false, false},
        {"setting 45", nullptr, nullptr, 2, 0, 2, false, true},
        {"setting 30", nullptr, nullptr, 0, 1, 0, false, true},
        {"VLK_INTERP 7 clamps", "7", nullptr, 0, 0, 3, true, true},
        {"VLK_INTERP negative", "-4", nullptr, 3, 0, 0, true, false},
        {"VLK_INTERP not a number", "abc", nullptr, 3, 0, 0, true, false},
        {"VLK_INTERP 1", "1", nullptr, 0, 0, 1, true, true},
        {"thread 0 with setting 45", nullptr, "0", 2, 1, 2, false, false},
        {"thread capture", nullptr, "capture", 0, 0, 0, false, true},
        {"thread empty", nullptr, "", 0, 0, 0, false, true},
    };
    for (const Case& k : cases) {
        ScopedEnv env{{"VLK_INTERP", k.interp}, {"VLK_D3D_THREAD", k.thread}};
        d3d::d3d_startup_reset_for_tests();
        gpu::SetVulkanBackendFactory(make_fake);
        gpu::SetRecordedBackendFactory(wrap_fake);
        g_wrapped = 0;
        settings_set(SettingsOption::FrameInterpolation, k.setting45);
        settings_set(SettingsOption::RenderThread, k.setting30);
        const std::string out = init_log();
        EXPECT_EQ(d3d::d3d_interp_mode.load(), k.mode) << k.what;
        EXPECT_EQ(d3d::d3d_interp_from_env, k.from_env) << k.what;
        EXPECT_EQ(d3d::d3d_recording, k.recording) << k.what;
        EXPECT_EQ(g_wrapped, k.recording ? 1 : 0) << k.what;
        EXPECT_EQ(out.find("[D3D] drawing from a recording of the calls\n") != std::string::npos, k.recording)
            << k.what;
        if (k.recording) {
            auto* rec = dynamic_cast<FakeRecorded*>(d3d::d3d_backend.get());
            ASSERT_NE(rec, nullptr) << k.what;
            EXPECT_NE(dynamic_cast<FakeVulkan*>(rec->inner.get()), nullptr) << k.what;
        }
    }
}

// After each Swap: the flip file advances setting 45; a new non-zero mode
// wraps the back end once, unless VLK_D3D_THREAD is exactly "0".
TEST_F(D3dStartup, RenderThreadSwitchAndFlipFile) {
    TempFolder dir;
    const std::string flip = dir / "flip";
    ScopedEnv env{{"VLK_DEBUG_INTERP_FLIP", flip.c_str()}};
    settings_set(SettingsOption::FrameInterpolation, 0);
    init_log();
    ASSERT_FALSE(d3d::d3d_recording);
    // No file: nothing changes.
    d3d::d3d_update_render_thread();
    EXPECT_EQ(settings_get(SettingsOption::FrameInterpolation), 0);
    // Each Swap at which the file exists deletes it and advances the setting.
    const int want[] = {1, 2, 3, 0, 1};
    bool first = true;
    for (int expected : want) {
        dir.write("flip", "");
        testing::internal::CaptureStderr();
        call_hook(d3d::kHookSwap, {0});
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(std::filesystem::exists(flip));
        EXPECT_EQ(settings_get(SettingsOption::FrameInterpolation), expected);
        EXPECT_EQ(d3d::d3d_interp_mode.load(), expected);
        EXPECT_EQ(out.find("[D3D] drawing from a recording of the calls (for Frame Interpolation)\n") !=
                      std::string::npos,
                  first)
            << out;
        first = false;
    }
    // Wrapped once, at the first switch on; never unwrapped.
    EXPECT_EQ(g_wrapped, 1);
    EXPECT_TRUE(d3d::d3d_recording);
}

TEST_F(D3dStartup, ThreadZeroKeepsCheckingWithoutChangingTheMode) {
    ScopedEnv env{{"VLK_D3D_THREAD", "0"}};
    settings_set(SettingsOption::FrameInterpolation, 0);
    init_log();
    settings_set(SettingsOption::FrameInterpolation, 2);
    for (int i = 0; i < 3; i++) call_hook(d3d::kHookSwap, {0});
    EXPECT_EQ(d3d::d3d_interp_mode.load(), 0);
    EXPECT_FALSE(d3d::d3d_recording);
    EXPECT_EQ(g_wrapped, 0);
}

TEST_F(D3dStartup, InterpolationFromTheEnvironmentIgnoresTheSetting) {
    ScopedEnv env{{"VLK_INTERP", "1"}, {"VLK_D3D_THREAD", "0"}};
    init_log();
    EXPECT_EQ(d3d::d3d_interp_mode.load(), 1);
    settings_set(SettingsOption::FrameInterpolation, 3);
    call_hook(d3d::kHookSwap, {0});
    EXPECT_EQ(d3d::d3d_interp_mode.load(), 1);
}

}  // namespace
