// Memory watches, peek, the exit watchdog and the game's debug output.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "guest/context.h"
#include "guest/dispatch.h"
#include "guest/layout_addresses.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "guest/watch.h"
#include "kernel/virtual_memory.h"
#include "platform/env.h"
#include "support/memory_layout_fixture.h"
#include "support/xbe_builder.h"

using testing_support::MemoryLayoutFixture;
using testing_support::XbeBuilder;
using namespace guest;

namespace {

void reload() { std::atomic_signal_fence(std::memory_order_seq_cst); }

class WatchTest : public MemoryLayoutFixture {
protected:
    WatchTest() : MemoryLayoutFixture(testing_support::kKeepMemoryWatch) {}
    void TearDown() override {
        MemoryLayoutFixture::TearDown();
        for (const char* v : {"RECOMP_WATCH", "RECOMP_PEEK", "VLK_WATCH_WRITE", "RECOMP_WATCHDOG_SECS"})
            platform::env_set(v, nullptr);
        platform::env_reset_cache();
    }
    std::string build(bool capture = true) {
        XbeBuilder b;
        b.add_section(".text", 0x11000, 0x4000, std::vector<uint8_t>(0x1000, 0xCC), XbeBuilder::kExecutable);
        std::vector<uint8_t> image = b.build();
        std::string log;
        if (capture)
            EXPECT_EQ(init_layout(image, &log), 1);
        else
            EXPECT_EQ(xbox_MemoryLayoutInit(image.data(), image.size()), 1);
        return log;
    }
};

TEST_F(WatchTest, ReportsChangesWithTheWritersStack) {
    platform::env_set("RECOMP_WATCH", "0x50000+8");
    std::string log = build();
    EXPECT_NE(log.find("  WATCH: writes to the page of 0x00050008 are trapped (current 00000000)\n"),
              std::string::npos)
        << log;
    ASSERT_EQ(xbox_WatchedAddress(), 0x50008u);

    // The writer's guest stack holds two return addresses inside the code.
    GuestContext& c = ctx();
    c.esp = 0x90000;
    st32(0x90000, 0x12);
    st32(0x90004, 0x11234);
    st32(0x90008, 0x99999);
    st32(0x9000C, 0x14FF0);
    ::testing::internal::CaptureStderr();
    st32(0x50008, 0xABCD);
    reload();
    st32(0x50008, 0xABCD);  // the same value again: no report
    reload();
    st32(0x50010, 0x77);    // another dword of the page: stepped, not reported
    reload();
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out,
              "[WATCH] [00050008] 00000000 -> 0000ABCD  (esp=00090000)\n"
              "         [esp+4   ] 00011234\n"
              "         [esp+12  ] 00014FF0\n");
    EXPECT_EQ(ld32(0x50008), 0xABCDu);
    EXPECT_EQ(ld32(0x50010), 0x77u);
    EXPECT_EQ(xbox_AddressSpace()->page_protection(0x50000), platform::Protect::Read);

    // Writes from another thread are reported with that thread's context.
    std::thread other([] {
        ctx() = kContextTemplate;
        ctx().esp = 0x90004;
        ::testing::internal::CaptureStderr();
        st32(0x50008, 1);
        reload();
        std::string o = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(o.rfind("[WATCH] [00050008] 0000ABCD -> 00000001  (esp=00090004)\n", 0), 0u) << o;
    });
    other.join();
}

TEST_F(WatchTest, ResolvesAPointerChain) {
    platform::env_set("RECOMP_WATCH", "[[0x50000]]+0x10");
    std::string log = build();
    EXPECT_NE(log.find("  WATCH: resolving 2-deep chain from 0x00050000 +0x10\n"), std::string::npos) << log;
    EXPECT_EQ(xbox_WatchedAddress(), 0u);
    ::testing::internal::CaptureStderr();
    st32(0x60000, 0x70000);
    st32(0x50000, 0x60000);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (xbox_WatchedAddress() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(xbox_WatchedAddress(), 0x70010u);
}

TEST_F(WatchTest, UnmappedAddressesAreNotArmed) {
    build();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(xbox_WatchAddress(0x100), 0);
    EXPECT_EQ(xbox_WatchAddress(0xFE000000), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "  WATCH: 0x00000100 is not in a mapped window; not armed\n"
              "  WATCH: 0xFE000000 is not in a mapped window; not armed\n");
}

TEST_F(WatchTest, PeekFollowsChains) {
    platform::env_set("RECOMP_PEEK", "0x50000,0x10,[0x50004]+4,[0x50008],0x87FFFFFC,zz,0x50000");
    build();
    st32(0x50000, 0x1234);
    st32(0x50004, 0x60000);
    st32(0x60004, 0x42);
    ::testing::internal::CaptureStderr();
    xbox_Peek("at exit");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "  at exit: [00050000]=00001234 [00000010]=?? [00060004]=00000042 [00000000]=?? "
              "[87FFFFFC]=00000000\n");
}

TEST_F(WatchTest, WriteWatchClosesThePage) {
    platform::env_set("VLK_WATCH_WRITE", "0x51230:2");
    build();
    ::testing::internal::CaptureStderr();
    arm_write_watch();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[WATCH] writes to 0x00051230+2\n");
    EXPECT_EQ(write_watch().address, 0x51230u);
    EXPECT_EQ(write_watch().bytes, 2u);
    EXPECT_EQ(write_watch().page, 0x51000u);
    EXPECT_EQ(xbox_AddressSpace()->page_protection(0x51000), platform::Protect::Read);
}

TEST_F(WatchTest, DebugServicePrintsGuestText) {
    build();
    const char text[] = "hello\n";
    copy_in(0x51000, text, 6);
    st16(0x50000, 6);
    st16(0x50002, 7);
    st32(0x50004, 0x51000);
    copy_in(0x52000, "no newline", 10);
    st16(0x50010, 10);
    st32(0x50014, 0x52000);
    st16(0x50020, 100);
    st32(0x50024, 0xFFFFFFF0);  // text outside guest memory: nothing printed
    ::testing::internal::CaptureStderr();
    guest_debug_service(1, 0x50000);
    guest_debug_service(1, 0x50010);
    guest_debug_service(1, 0x50020);
    guest_debug_service(3, 0x1234);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[GUEST] hello\n[GUEST] no newline\n[GUEST] DebugService 3 (arg 0x00001234), ignored\n");
}

TEST_F(WatchTest, ExitWatchdogEndsAStuckRun) {
    platform::env_set("RECOMP_WATCHDOG_SECS", "0");
    arm_exit_watchdog();  // 0 arms nothing
    EXPECT_EXIT(
        {
            platform::env_set("RECOMP_WATCHDOG_SECS", "1");
            build(/*capture=*/false);
            ctx().esp = 0xF7FF00;
            ctx().eax = 0xA;
            st32(0xF7FF00, 0x5555);
            arm_exit_watchdog();
            std::this_thread::sleep_for(std::chrono::seconds(10));
        },
        ::testing::ExitedWithCode(3),
        "\\[WATCHDOG\\] no exit after 1s; guest esp=0x00F7FF00\n  regs: eax=0000000A(.|\n)*    GS 00F7FF00 00005555\n");
}

}  // namespace
