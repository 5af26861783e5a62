// GPU start on the memory layout of a synthetic executable: the aperture
// becomes a live device (registers trapped, PRAMIN plain memory), the pusher
// consumes a push buffer the test writes through the registers, and vertical
// blanks reach the kernel's interrupt line 3.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "guest/context.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "guest/watch.h"
#include "kernel/exports.h"
#include "kernel/interrupts.h"
#include "nv2a/device.h"
#include "nv2a/dirty.h"
#include "nv2a/gpu_start.h"
#include "nv2a/register_trap.h"
#include "nv2a/renderer.h"
#include "nv2a/seams.h"
#include "platform/env.h"
#include "support/memory_layout_fixture.h"
#include "support/push_buffer_builder.h"
#include "support/xbe_builder.h"

namespace {

using testing_support::MemoryLayoutFixture;
using testing_support::PushBufferBuilder;
using testing_support::XbeBuilder;

constexpr uint32_t kAperture = 0xFD000000;

// Register accesses as translated code makes them: a load or store whose
// address is in a register (the address is not a compile-time constant here).
uint32_t reg(uint32_t offset) {
    volatile uint32_t address = kAperture + offset;
    return guest::ld32(address);
}
void set_reg(uint32_t offset, uint32_t value) {
    volatile uint32_t address = kAperture + offset;
    guest::st32(address, value);
}

bool wait_until(const std::function<bool()>& done, int ms = 2000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

TEST(RendererErrorTest, RecordsAreFormattedAndPrefixed) {
    RendererError* error = nullptr;
    nv2a_error_set(&error, "no queue family with %s (%d found)", "graphics", 3);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->message, "no queue family with graphics (3 found)");
    nv2a_error_prepend(&error, "device %d: ", 0);
    EXPECT_STREQ(error->message, "device 0: no queue family with graphics (3 found)");
    nv2a_error_free(error);
    // Nothing to prefix: nothing happens.
    RendererError* none = nullptr;
    nv2a_error_prepend(&none, "x");
    nv2a_error_prepend(nullptr, "x");
    EXPECT_EQ(none, nullptr);
}

TEST(RendererErrorDeathTest, FatalTargetsEndTheProcess) {
    EXPECT_DEATH(nv2a_error_set(&nv2a_error_fatal, "no device %d", 7), "nv2a: fatal: no device 7");
    EXPECT_DEATH(nv2a_error_set(&nv2a_error_abort, "lost"), "nv2a: fatal: lost");
    EXPECT_DEATH(nv2a_error_set(nullptr, "nowhere"), "nv2a: fatal: nowhere");
}

TEST(GpuStartWithoutLayoutTest, FailsWithAClearLine) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(nv2a_gpu_start(GpuStartConfig{}), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[NV2A] memory layout not ready\n");
    EXPECT_FALSE(nv2a_gpu_started());
    EXPECT_FALSE(nv2a_mmio_enabled());
}

class GpuStartTest : public MemoryLayoutFixture {
protected:
    void SetUp() override {
        MemoryLayoutFixture::SetUp();
        nv2a_install_seams();
        XbeBuilder b;
        b.add_section(".text", 0x11000, 0x1000, std::vector<uint8_t>(0x1000, 0xCC), XbeBuilder::kExecutable);
        ASSERT_EQ(init_layout(b.build()), 1);
    }
    void TearDown() override {
        nv2a_gpu_stop();
        kernel_interrupts_reset_for_tests();
        MemoryLayoutFixture::TearDown();
    }
    static std::string start(const GpuStartConfig& config, int* result) {
        ::testing::internal::CaptureStderr();
        *result = nv2a_gpu_start(config);
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(GpuStartTest, TheApertureBecomesALiveDevice) {
    // Whatever the headless mirrors left in the aperture is cleared.
    set_reg(0x700010, 0x12345678);
    set_reg(0x800040, 0x40);
    GpuStartConfig config;
    config.null_renderer = 1;
    int result = 0;
    const std::string log = start(config, &result);
    ASSERT_EQ(result, 0) << log;
    EXPECT_NE(log.find("[NV2A] GPU model started with the Vulkan renderer, scale 1x\n"), std::string::npos) << log;
    EXPECT_TRUE(nv2a_gpu_started());
    EXPECT_TRUE(nv2a_mmio_enabled());
    EXPECT_TRUE(nv2a_dirty_enabled());

    // PRAMIN stays plain memory, zeroed.
    EXPECT_EQ(reg(0x700010), 0u);
    // Registers answer through the trap.
    EXPECT_EQ(reg(0x000000), nv2a::kChipId);
    EXPECT_EQ(reg(0x001800), nv2a::kPciId);
    EXPECT_EQ(reg(0x800040), 0u);
    EXPECT_EQ(nv2a_device.ram_base, xbox_GuestBase() + 0x80000000u);
    EXPECT_EQ(nv2a_device.ramin, xbox_GuestBase() + kAperture + 0x700000u);

    // A second start leaves the running model alone.
    set_reg(0x003240, 0x80);
    EXPECT_EQ(start(config, &result), "[NV2A] the GPU model is already running\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(reg(0x003240), 0x80u);
}

TEST_F(GpuStartTest, TheScaleComesFromTheCallerElseNv2aScale) {
    const struct {
        int32_t config_scale;
        const char* env;
        int32_t want;
    } cases[] = {{0, nullptr, 1}, {0, "3", 3}, {2, "3", 2}, {0, "0", 1}, {0, "-4", 1}};
    for (const auto& c : cases) {
        platform::env_set("NV2A_SCALE", c.env);
        GpuStartConfig config;
        config.scale = c.config_scale;
        config.null_renderer = 1;
        int result = -1;
        const std::string log = start(config, &result);
        ASSERT_EQ(result, 0) << log;
        EXPECT_EQ(nv2a_scale, c.want);
        char want[32];
        std::snprintf(want, sizeof want, "scale %dx\n", c.want);
        EXPECT_NE(log.find(want), std::string::npos) << log;
        nv2a_gpu_stop();
    }
    platform::env_set("NV2A_SCALE", nullptr);
}

TEST_F(GpuStartTest, ThePusherConsumesWhatTheGameWrites) {
    int result = 0;
    GpuStartConfig config;
    config.null_renderer = 1;
    start(config, &result);
    ASSERT_EQ(result, 0);

    // A push buffer at guest physical 0x00200000, its DMA object in PRAMIN.
    const uint32_t pb_address = 0x00200000, instance = 0x1000;
    testing_support::write_dma_object(xbox_GuestBase() + kAperture + 0x700000, instance,
                                      testing_support::DmaObject{0x3D, 0, pb_address, 0xFFFFF});
    PushBufferBuilder pb;
    pb.method(0, 0x100, {0}).method_ni(0, 0x1818, {1, 2, 3}).jump(0x100).at(0x100).method(0, 0x104, {4});
    pb.write_to(xbox_GuestBase() + 0x80000000u + pb_address);

    // The game's set-up, through the trapped registers.
    set_reg(0x400720, 1);              // PGRAPH FIFO access
    set_reg(0x002504, 1);              // channel 0 in DMA mode
    set_reg(0x003204, 0);              // active channel 0
    set_reg(0x00322C, instance / 16);  // DMA instance
    set_reg(0x003250, 1);              // pull access
    set_reg(0x003220, 1);              // DMA push access
    set_reg(0x003200, 1);              // push access
    set_reg(0x800040, pb.end());       // DMA put: the pusher wakes
    EXPECT_TRUE(wait_until([&] { return reg(0x800044) == pb.end(); }));
    EXPECT_EQ(reg(0x003228) >> 29, 0u);  // no error

    char status[512];
    const size_t n = nv2a_format_status(status, sizeof status);
    EXPECT_EQ(n, std::strlen(status));
    char want[64];
    std::snprintf(want, sizeof want, "[NV2A] put %08X get %08X ", pb.end(), pb.end());
    EXPECT_EQ(std::string(status).rfind(want, 0), 0u) << status;
}

TEST_F(GpuStartTest, TheKernelsDisplayModeCallReachesTheDevice) {
    int result = 0;
    GpuStartConfig config;
    config.null_renderer = 1;
    start(config, &result);
    ASSERT_EQ(result, 0);
    kernel::KernelExport set_mode = nullptr;
    for (const kernel::KernelExportRow& row : kernel::hardware_exports())
        if (std::strcmp(row.name, "AvSetDisplayMode") == 0) set_mode = row.fn;
    ASSERT_NE(set_mode, nullptr);
    // AvSetDisplayMode(register base, step, mode, format, pitch, frame buffer):
    // a 32-bit format (30) with a 5120-byte pitch is 1280 pixels wide, so 720 high.
    guest::GuestContext& c = guest::ctx();
    const uint32_t saved = c.esp;
    c.esp = (saved - 128) & ~15u;
    const uint32_t args[] = {kAperture, 0, 0x88080801, 30, 5120, 0x03C00000};
    for (uint32_t i = 0; i < 6; ++i) guest::st32(c.esp + 4 * i, args[i]);
    ::testing::internal::CaptureStderr();
    set_mode();
    ::testing::internal::GetCapturedStderr();
    c.esp = saved;
    EXPECT_EQ(nv2a_device.display_width, 1280u);
    EXPECT_EQ(nv2a_device.display_height, 720u);
    EXPECT_EQ(nv2a_device.display_pitch, 5120u);
    EXPECT_EQ(nv2a_device.pcrtc_start, 0x03C00000u);
    EXPECT_EQ(reg(0x600800), 0x03C00000u);
}

TEST_F(GpuStartTest, VerticalBlanksRaiseKernelLineThree) {
    int result = 0;
    GpuStartConfig config;
    config.null_renderer = 1;
    start(config, &result);
    ASSERT_EQ(result, 0);
    const int64_t raised = kernel_irq_counters().lines_raised;
    set_reg(0x600140, 1);  // PCRTC vertical-blank interrupt on
    set_reg(0x000140, 1);  // PMC interrupts on
    EXPECT_TRUE(wait_until([&] { return kernel_irq_counters().lines_raised > raised; }));
    EXPECT_NE(reg(0x600100) & 1u, 0u);
    EXPECT_NE(reg(0x000100) & (1u << 24), 0u);
}

TEST_F(GpuStartTest, TheExitWatchdogReadsThePushBufferFromTheDevice) {
    int result = 0;
    GpuStartConfig config;
    config.null_renderer = 1;
    start(config, &result);
    ASSERT_EQ(result, 0);
    nv2a_lock_device();
    {
        std::lock_guard<std::mutex> lock(nv2a_device.pfifo.lock);
        nv2a_device.pfifo.regs[0x1240] = 0x1230;
        nv2a_device.pfifo.regs[0x1244] = 0x1200;
    }
    nv2a_unlock_device();
    // The registers are closed pages now: the report must not read them.
    EXPECT_EXIT(
        {
            platform::env_set("RECOMP_WATCHDOG_SECS", "1");
            arm_exit_watchdog();
            std::this_thread::sleep_for(std::chrono::seconds(10));
        },
        ::testing::ExitedWithCode(3), "NV2A USER  PUT=00001230 GET=00001200");
}

}  // namespace
