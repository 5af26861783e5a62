// The vertical blank: its period and the settings that shape it, the cadence
// of the interrupt, the flip wait, the Null renderer's interrupt-only blanks,
// the runtime menu's pause, and the scan-out dump.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nv2a/device.h"
#include "nv2a/gpu_start.h"
#include "nv2a/vblank.h"
#include "platform/env.h"
#include "platform/time.h"
#include "support/irq_recorder.h"

namespace {

using testing_support::IrqRecorder;

TEST(VblankTimingTest, PeriodFollowsTheRefreshRate) {
    EXPECT_EQ(nv2a_vblank_period_ns(60.0), 16666666u);
    EXPECT_EQ(nv2a_vblank_period_ns(50.0), 20000000u);
    EXPECT_EQ(nv2a_vblank_period_ns(0.0), 16666666u);  // no rate: the default
}

TEST(VblankTimingTest, OnlyADisplayNear60HzIsFollowed) {
    const struct {
        double ms;
        bool follow;
    } cases[] = {{16.67, true}, {16.40, true}, {16.94, true}, {16.39, false},
                 {16.95, false}, {8.33, false}, {20.0, false}, {0.0, false}};
    for (const auto& c : cases) EXPECT_EQ(nv2a_vblank_follow_display(c.ms), c.follow) << c.ms;
}

TEST(VblankTimingTest, FlipWaitLimitIsClampedTo40ms) {
    const struct {
        const char* value;
        uint64_t us;
    } cases[] = {{nullptr, 4000}, {"", 4000}, {"0", 0}, {"7", 7000}, {"40", 40000}, {"100", 40000}, {"-3", 0}};
    for (const auto& c : cases) {
        platform::env_set("NV2A_FLIP_WAIT_MS", c.value);
        EXPECT_EQ(nv2a_flip_wait_limit_us(), c.us) << (c.value ? c.value : "(unset)");
    }
    platform::env_set("NV2A_FLIP_WAIT_MS", nullptr);
}

// A device of the run, started with fake RAM and PRAMIN and the interrupt
// level going to a recorder.
class VblankDeviceTest : public ::testing::Test {
protected:
    void TearDown() override {
        nv2a_device_shutdown();
        nv2a_menu_active.store(0);
        nv2a_refresh_hz = 60.0;
        platform::env_set("NV2A_REFRESH_HZ", nullptr);
        platform::env_set("NV2A_FLIP_WAIT_MS", nullptr);
    }
    void start(bool null_renderer) {
        ram_.assign(1u << 20, 0);
        pramin_.assign(nv2a::kPraminSize, 0);
        Nv2aConfig config;
        config.ram = ram_.data();
        config.ram_size = ram_.size();
        config.pramin = pramin_.data();
        config.irq = IrqRecorder::line3;
        config.null_renderer = null_renderer;
        ASSERT_EQ(nv2a_device_init(config), 0);
        nv2a_lock_device();
        nv2a_device.pmc_intr_en = 1;
        nv2a_device.pcrtc_intr_en = 1;
        nv2a_unlock_device();
    }
    // Times (ns) of the interrupt updates the vertical blanks made.
    std::vector<uint64_t> blanks() {
        std::vector<uint64_t> t;
        for (const IrqRecorder::Event& e : irqs_.events())
            if (e.level) t.push_back(e.time_ns);
        return t;
    }

    IrqRecorder irqs_;
    std::vector<uint8_t> ram_, pramin_;
};

TEST_F(VblankDeviceTest, RefreshRateSettings) {
    const struct {
        double config_hz;
        const char* env;
        double want;
    } cases[] = {
        {0.0, nullptr, 60.0}, {0.0, "9", 60.0}, {0.0, "50", 50.0}, {75.0, nullptr, 75.0}, {75.0, "50", 50.0},
        {0.0, "fast", 60.0},
    };
    for (const auto& c : cases) {
        nv2a_refresh_hz = 60.0;
        platform::env_set("NV2A_REFRESH_HZ", c.env);
        Nv2aConfig config;
        std::vector<uint8_t> ram(1u << 20), pramin(nv2a::kPraminSize);
        config.ram = ram.data();
        config.ram_size = ram.size();
        config.pramin = pramin.data();
        config.refresh_hz = c.config_hz;
        config.null_renderer = 1;
        nv2a_device_init(config);
        nv2a_device_shutdown();
        EXPECT_EQ(nv2a_refresh_hz, c.want) << c.config_hz << " " << (c.env ? c.env : "(unset)");
    }
}

TEST_F(VblankDeviceTest, BlanksComeEvery16AndTwoThirdMilliseconds) {
    start(true);
    ASSERT_TRUE(irqs_.wait_for_raises(3, 13, std::chrono::seconds(3)));
    const std::vector<uint64_t> t = blanks();
    const double mean_ms = double(t[12] - t[0]) / 12 / 1e6;
    EXPECT_NEAR(mean_ms, 16.667, 1.0);
    // Each blank zeroes the raster counter and sets the PCRTC status bit.
    nv2a_lock_device();
    EXPECT_EQ(nv2a_device.pcrtc_intr & 1u, 1u);
    EXPECT_NE(nv2a_device.pmc_intr & (1u << 24), 0u);
    nv2a_unlock_device();
}

TEST_F(VblankDeviceTest, TheNullRendererGetsInterruptsButNoWakes) {
    const uint64_t wakes = nv2a_vblank_wakes();
    start(true);
    ASSERT_TRUE(irqs_.wait_for_raises(3, 4, std::chrono::seconds(2)));
    EXPECT_EQ(nv2a_vblank_wakes(), wakes);
    EXPECT_EQ(nv2a_device.kelvin.display_update.requested.load(), 0);
}

TEST_F(VblankDeviceTest, NoBlanksWhileTheRuntimeMenuIsUp) {
    nv2a_menu_active.store(1);
    start(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(irqs_.calls(3), 0u);
    nv2a_menu_active.store(0);
    EXPECT_TRUE(irqs_.wait_for_raises(3, 1, std::chrono::seconds(1)));
}

TEST_F(VblankDeviceTest, AFlipInTheInterruptHandlerEndsTheFlipWait) {
    platform::env_set("NV2A_FLIP_WAIT_MS", "40");
    start(false);
    // Without a flip the thread waits the whole 40 ms before it asks for the
    // display update.
    ASSERT_TRUE(irqs_.wait_for_raises(3, 1, std::chrono::seconds(2)));
    const uint64_t wakes0 = nv2a_vblank_wakes();
    const uint64_t blank0 = blanks().back();
    while (nv2a_vblank_wakes() == wakes0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const uint64_t woken0 = platform::monotonic_ns();
    EXPECT_GE(woken0 - blank0, 39'000'000u);
    // The renderer (Null here) serves the display update on the pusher thread.
    {
        Nv2aHandshake& update = nv2a_device.kelvin.display_update;
        std::unique_lock<std::mutex> lock(update.lock);
        EXPECT_TRUE(update.cond.wait_for(lock, std::chrono::seconds(1), [&] { return update.done != 0; }));
    }

    // The game's handler writes the scan-out start: the wait ends at the next poll.
    const size_t seen = irqs_.raises(3);
    ASSERT_TRUE(irqs_.wait_for_raises(3, seen + 1, std::chrono::seconds(2)));
    const uint64_t blank1 = blanks().back();
    const uint64_t wakes1 = nv2a_vblank_wakes();
    nv2a_device_write(&nv2a_device, 0x600800, 0x1000, 4);
    while (nv2a_vblank_wakes() == wakes1) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const uint64_t woken1 = platform::monotonic_ns();
    EXPECT_LT(woken1 - blank1, 20'000'000u);
}

int vsync_on() { return 1; }
int vsync_off() { return 0; }

TEST_F(VblankDeviceTest, DisplayFollowingIsRefusedOnceWithVsyncOn) {
    platform::env_set("VLK_VBLANK_SYNC", "1");
    const struct {
        int (*query)();
        size_t lines;
    } cases[] = {{vsync_on, 1}, {vsync_off, 0}};
    for (const auto& c : cases) {
        nv2a_vblank_set_vsync_query(c.query);
        ::testing::internal::CaptureStderr();
        start(true);
        ASSERT_TRUE(irqs_.wait_for_raises(3, irqs_.raises(3) + 3, std::chrono::seconds(2)));
        nv2a_device_shutdown();
        const std::string log = ::testing::internal::GetCapturedStderr();
        const std::string line = "[NV2A] display refresh: the game's frames keep the 60 Hz timer\n";
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        EXPECT_EQ(n, c.lines) << log;
    }
    nv2a_vblank_set_vsync_query(nullptr);
    platform::env_set("VLK_VBLANK_SYNC", nullptr);
}

// --- Scan-out dump ---

class ScanoutDumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ram_.assign(64 * 1024, 0);
        dev_ = std::make_unique<NV2ADevice>();
        Nv2aDeviceSetup setup;
        setup.ram = ram_.data();
        setup.ram_size = ram_.size();
        std::vector<uint8_t> pramin(nv2a::kPraminSize);
        setup.ramin = pramin.data();
        nv2a_device_reset(dev_.get(), setup);
        dev_->ramin = dev_->ramin_base = nullptr;
        // One file per process: ctest runs the tests of this fixture at once.
        path_ = ::testing::TempDir() + "scanout_dump_test." + std::to_string(::getpid()) + ".ppm";
    }
    void TearDown() override { std::remove(path_.c_str()); }
    std::string file() {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<uint8_t> ram_;
    std::unique_ptr<NV2ADevice> dev_;
    std::string path_;
};

TEST_F(ScanoutDumpTest, ThirtyTwoBitPixelsAreWrittenAsRgb) {
    dev_->display_width = 2;
    dev_->display_height = 2;
    dev_->display_pitch = 16;
    dev_->vga.crtc[0x28] = 3;
    dev_->pcrtc_start = 0x100;
    const uint32_t pixels[] = {0x00112233, 0x00445566, 0, 0, 0x00778899, 0x00AABBCC};
    std::memcpy(&ram_[0x100], pixels, sizeof pixels);
    ASSERT_TRUE(nv2a_dump_scanout(dev_.get(), path_.c_str()));
    EXPECT_EQ(file(), std::string("P6\n2 2\n255\n") + "\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC");
}

TEST_F(ScanoutDumpTest, SixteenBitPixelsUseTwoBytesEach) {
    dev_->display_width = 3;
    dev_->display_height = 1;
    dev_->display_pitch = 6;
    dev_->vga.crtc[0x28] = 2;
    dev_->pcrtc_start = 0x200;
    const uint16_t pixels[] = {0xF800, 0x07E0, 0x001F};  // red, green, blue at full strength
    std::memcpy(&ram_[0x200], pixels, sizeof pixels);
    ASSERT_TRUE(nv2a_dump_scanout(dev_.get(), path_.c_str()));
    EXPECT_EQ(file(), std::string("P6\n3 1\n255\n") + std::string("\xFF\0\0\0\xFF\0\0\0\xFF", 9));
}

TEST_F(ScanoutDumpTest, RowsPastTheEndOfRamAreLeftOut) {
    dev_->display_width = 640;
    dev_->display_height = 480;
    dev_->display_pitch = 2560;
    dev_->vga.crtc[0x28] = 3;
    // Three whole rows fit before the end of the 64 KB RAM.
    dev_->pcrtc_start = ram_.size() - 3 * 2560;
    ASSERT_TRUE(nv2a_dump_scanout(dev_.get(), path_.c_str()));
    const std::string header = "P6\n640 3\n255\n";
    EXPECT_EQ(file().size(), header.size() + 3 * 640 * 3);
    EXPECT_EQ(file().substr(0, header.size()), header);
    // Not even one row: nothing is written.
    dev_->pcrtc_start = ram_.size() - 100;
    EXPECT_FALSE(nv2a_dump_scanout(dev_.get(), path_.c_str()));
}

}  // namespace
