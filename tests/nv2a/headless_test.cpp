// The headless acknowledgement thread: what it answers while no GPU model
// runs, what it leaves alone once the model has the aperture, that it does not
// keep a host core busy, and that its writes pass a write watch on their page.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "guest/context.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "guest/watch.h"
#include "kernel/clock.h"
#include "nv2a/headless.h"
#include "nv2a/registers.h"
#include "nv2a/seams.h"
#include "platform/env.h"
#include "support/memory_layout_fixture.h"
#include "support/xbe_builder.h"

using testing_support::MemoryLayoutFixture;
using testing_support::XbeBuilder;
using namespace guest;

namespace {

void no_op() {}

// The thread writes guest memory behind the compiler's back.
uint32_t read32(uint32_t a) { return reinterpret_cast<volatile uint32_t*>(host_ptr(a))[0]; }

bool wait_until(const std::function<bool()>& done, int ms = 2000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

class HeadlessTest : public MemoryLayoutFixture {
protected:
    HeadlessTest() : MemoryLayoutFixture(testing_support::kKeepHeadless | testing_support::kKeepMemoryWatch) {}
    void SetUp() override {
        headless_reset();
        MemoryLayoutFixture::SetUp();
        nv2a_install_seams();  // the layout starts and stops the thread
    }
    void TearDown() override {
        MemoryLayoutFixture::TearDown();
        headless_reset();
        for (const char* v : {"RECOMP_POKE", "RECOMP_DSP_ACK", "RECOMP_AC97_READY", "VLK_WATCH_WRITE"})
            platform::env_set(v, nullptr);
        platform::env_reset_cache();
    }
    // Builds the layout; with thread false the headless thread is not started
    // and tests drive single passes.
    std::string build(bool thread = true) {
        if (!thread) {
            memory_layout_hooks().start_headless = no_op;
            memory_layout_hooks().stop_headless = no_op;
        }
        XbeBuilder b;
        b.add_section(".text", 0x11000, 0x1000, std::vector<uint8_t>(0x1000, 0xCC), XbeBuilder::kExecutable);
        std::string log;
        EXPECT_EQ(init_layout(b.build(), &log), 1);
        return log;
    }
};

TEST_F(HeadlessTest, AcknowledgesRegistersAndCopiesFences) {
    // Device records of the game, reached through a device pointer.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(nv2a_add_fence_mirror(0x5000, 0x2C, 0x30), 0);
    EXPECT_EQ(nv2a_add_counter_mirror(0x5000, 0x50, 0x54), 0);
    EXPECT_EQ(nv2a_add_frame_counter(0x5000, 0x60), 0);
    std::string reg = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reg,
              "  NV2A fence mirror: device at 0x00005000, PUT +0x2C -> *(GET +0x30)\n"
              "  NV2A counter mirror: device at 0x00005000, +0x50 -> +0x54\n"
              "  Frame counter: device at 0x00005000, count +0x60 @ 62 Hz\n");
    std::string log = build();
    EXPECT_NE(log.find("  NV2A busy-bit ack: 6 register(s) acknowledged\n"), std::string::npos) << log;
    ASSERT_TRUE(headless_running());

    st32(0xFD000100, 0x11);
    st32(0xFD400100, 0x1);
    st32(0xFD100410, 0x10003);
    st32(0xFD800040, 0x00012340);
    EXPECT_TRUE(wait_until([] { return read32(0xFD000100) == 0 && read32(0xFD400100) == 0; }));
    EXPECT_TRUE(wait_until([] { return read32(0xFD100410) == 0x3; }));
    EXPECT_TRUE(wait_until([] { return (read32(0xFD002400) & 0x10) && (read32(0xFD003214) & 0x10); }));
    EXPECT_TRUE(wait_until([] { return read32(0xFD800044) == 0x00012340; }));  // GET follows PUT

    // A fence whose device pointer is still 0 waits for the game to write it.
    st32(0x602C, 0x777);
    st32(0x6030, 0x7000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read32(0x7000), 0u);
    st32(0x5000, 0x6000);
    EXPECT_TRUE(wait_until([] { return read32(0x7000) == 0x777; }));
    st32(0x6050, 0x99);
    EXPECT_TRUE(wait_until([] { return read32(0x6054) == 0x99; }));
    // The frame counter advances at its own pace.
    uint32_t frames = read32(0x6060);
    EXPECT_TRUE(wait_until([&] { return read32(0x6060) >= frames + 3; }));

    // Clocks: the kernel tick count and the APU sample counter move.
    uint32_t tick = read32(kKeTickCountAddress), samples = read32(0xFE820010);
    EXPECT_TRUE(wait_until([&] { return read32(kKeTickCountAddress) > tick && read32(0xFE820010) > samples; }));
}

TEST_F(HeadlessTest, ExternalFramesSilenceTheFrameCounter) {
    build();
    st32(0x5000, 0x6000);
    ::testing::internal::CaptureStderr();
    nv2a_add_frame_counter(0x5000, 0x60);
    ::testing::internal::GetCapturedStderr();
    uint32_t before = read32(0x6060);
    nv2a_frame_counter_tick();
    // A pass of the headless thread already under way when the tick came may
    // still finish its own increment; after that the counter stays put.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    uint32_t after_tick = read32(0x6060);
    EXPECT_GE(after_tick, before + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(read32(0x6060), after_tick);
}

TEST_F(HeadlessTest, AfterTheGpuTakesTheApertureItsRegistersAreLeftAlone) {
    build();
    st32(0x5000, 0x6000);
    st32(0x6030, 0x7000);
    ::testing::internal::CaptureStderr();
    nv2a_add_fence_mirror(0x5000, 0x2C, 0x30);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(xbox_TakeNv2aAperture(), host_ptr(0xFD000000));
    st32(0xFD000100, 0x11);
    st32(0x602C, 0x55);
    uint32_t tick = read32(kKeTickCountAddress);
    EXPECT_TRUE(wait_until([&] { return read32(kKeTickCountAddress) > tick + 20; }));
    EXPECT_EQ(read32(0xFD000100), 0x11u);
    EXPECT_EQ(read32(0x7000), 0u);  // the fence mirrors went with the aperture
}

TEST_F(HeadlessTest, HeldWordsAndDspWords) {
    platform::env_set("RECOMP_POKE", "0x5000:7,0x5004,0x100:9");
    platform::env_set("RECOMP_DSP_ACK", "0x5100,0x5104,x,0x5108");
    std::string log = build();
    EXPECT_NE(log.find("  POKE: holding 3 guest global(s) -- bring-up probe, not a fix\n"), std::string::npos) << log;
    EXPECT_NE(log.find("  DSP ack: 2 command word(s) will be completed immediately\n"), std::string::npos) << log;
    st32(0x5004, 5);
    st32(0x5100, 0x86);
    st32(0x5104, 1);
    st32(0x5108, 1);
    EXPECT_TRUE(wait_until([] {
        return read32(0x5000) == 7 && read32(0x5004) == 0 && read32(0x5100) == 0 && read32(0x5104) == 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read32(0x100), 0u);   // below 0x4000: not held
    EXPECT_EQ(read32(0x5108), 1u);  // after the first entry that is not a number
}

TEST_F(HeadlessTest, AtMostFourMirrorsOfEachKind) {
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(nv2a_add_fence_mirror(0x5000 + 4 * i, 0, 4), 0);
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(nv2a_add_fence_mirror(0x5100, 0, 4), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(HeadlessTest, PushBufferGetFollowsPutAcrossAWrap) {
    build(/*thread=*/false);
    const uint32_t puts[] = {0x80000100, 0x80001000, 0x80000100, 0x80000800};
    for (uint32_t put : puts) {
        st32(nv2a::kDmaPut, put);
        headless_pass();
        EXPECT_EQ(ld32(nv2a::kDmaGet), put);
    }
    EXPECT_EQ(headless_pushbuffer_wraps(), 1u);
}

TEST_F(HeadlessTest, IdleThreadDoesNotKeepACoreBusy) {
    build();
    // Let it settle, then measure the process's CPU time over idle wall time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t passes = headless_pass_count();
    std::clock_t c0 = std::clock();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    double cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(cpu, 0.25 * wall) << "cpu " << cpu << " s over " << wall << " s";
    // ... while it still makes passes at least every millisecond or so.
    EXPECT_GT(headless_pass_count() - passes, 100u);
}

// The thread writes the kernel tick count on every pass. With that dword
// write-watched, its page is read-only: each write must pass through the
// watch (reported, then let through), not end the process.
TEST_F(HeadlessTest, TickCountWritesPassAWriteWatchOnTheirPage) {
    platform::env_set("VLK_WATCH_WRITE", "0x740020");
    build();
    ASSERT_TRUE(headless_running());
    ::testing::internal::CaptureStderr();
    arm_write_watch();
    uint32_t tick = read32(kKeTickCountAddress);
    bool moving = wait_until([&] { return read32(kKeTickCountAddress) > tick + 5; });
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(moving);
    // The first write may be reported before the line that arms the watch.
    EXPECT_NE(out.find("[WATCH] writes to 0x00740020+4\n"), std::string::npos) << out.substr(0, 400);
    EXPECT_NE(out.find("[WATCH] write 0x00740020 at "), std::string::npos) << out.substr(0, 400);
    // Still watched: closed again after each write is let through (the
    // acknowledgement thread may be between a write and its step right now).
    EXPECT_TRUE(wait_until([] { return xbox_AddressSpace()->page_protection(0x740000) == platform::Protect::Read; }));
}

}  // namespace
