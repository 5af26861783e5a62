// Memory watches, peek, the exit watchdog and the game's debug output.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "guest/context.h"
#include "guest/dispatch.h"
#include "guest/layout_addresses.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "guest/watch.h"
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
        for (const char* v :
             {"RECOMP_WATCH", "RECOMP_PEEK", "VLK_WATCH_WRITE", "RECOMP_WATCHDOG_SECS", "RECOMP_AC97_READY"})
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

// Every write to the write-watched page goes through the watch, whoever makes
// it: guest code or a runtime thread (which used to kill the process). Writes
// that may touch the watched bytes are reported, up to 400; the others are let
// through silently; the page is closed again after each.
TEST_F(WatchTest, WriteWatchLetsEveryWriterThroughAndReportsTheWatchedBytes) {
    platform::env_set("VLK_WATCH_WRITE", "0x51230:2");
    build();
    GuestContext& c = ctx();
    c.esp = 0x90000;
    for (uint32_t i = 0; i < 4; ++i) st32(0x90000 + 4 * i, 0x11110000 + i);
    ::testing::internal::CaptureStderr();
    arm_write_watch();
    st16(0x51230, 0xBEEF);  // the watched bytes
    reload();
    st32(0x51240, 7);       // the same page, away from them
    reload();
    st32(0x51228, 9);       // ends just below them
    reload();
    std::thread runtime([] {
        ctx() = kContextTemplate;
        ctx().esp = 0;
        st32(0x51230, 0x22);
        reload();
    });
    runtime.join();
    for (int i = 0; i < 450; ++i) {
        st8(0x51231, static_cast<uint8_t>(i));
        reload();
    }
    std::string out = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(ld32(0x51240), 7u);
    EXPECT_EQ(ld32(0x51228), 9u);
    EXPECT_EQ(ld8(0x51230), 0x22);
    EXPECT_EQ(ld8(0x51231), static_cast<uint8_t>(449));
    EXPECT_EQ(xbox_AddressSpace()->page_protection(0x51000), platform::Protect::Read);

    std::vector<std::string> reports;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = out.substr(at, end - at);
        if (line.rfind("[WATCH] write ", 0) == 0) reports.push_back(line);
    }
    ASSERT_EQ(reports.size(), 400u) << out.substr(0, 600);
    EXPECT_NE(reports[0].find("[WATCH] write 0x00051230 at 0x"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find(" (esp=00090000 ret 11110000 11110001 11110002 11110003)"), std::string::npos)
        << reports[0];
    EXPECT_NE(reports[1].find(" (esp=00000000 ret 00000000 00000000 00000000 00000000)"), std::string::npos)
        << reports[1];
    EXPECT_EQ(reports[2].rfind("[WATCH] write 0x00051231 at ", 0), 0u) << reports[2];

    // The layout's shutdown removes it with the other watch.
    xbox_DisarmMemoryWatch();
    EXPECT_EQ(write_watch().bytes, 0u);
    EXPECT_EQ(xbox_AddressSpace()->page_protection(0x51000), platform::Protect::ReadWrite);
}

// With RECOMP_AC97_READY and no audio processor model the APU registers stay
// plain memory, so the diagnostics that read them work (they used to meet a
// no-access page and end the process).
TEST_F(WatchTest, DiagnosticsReadTheApuRegistersWithoutAnAudioProcessor) {
    platform::env_set("RECOMP_AC97_READY", "1");
    platform::env_set("RECOMP_PEEK", "0xFE800010");
    build();
    st32(0xFE800010, 0x1234);
    copy_in(0xFE800100, "apu\n", 4);
    st16(0x50000, 4);
    st32(0x50004, 0xFE800100);
    ::testing::internal::CaptureStderr();
    xbox_Peek("apu");
    EXPECT_EQ(xbox_WatchAddress(0xFE800020), 1);
    st32(0xFE800020, 5);
    reload();
    guest_debug_service(1, 0x50000);
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("  apu: [FE800010]=00001234\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[WATCH] [FE800020] 00000000 -> 00000005"), std::string::npos) << out;
    EXPECT_NE(out.find("[GUEST] apu\n"), std::string::npos) << out;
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

// The watchdog sleeps seconds x 1000 ms through a 32-bit millisecond sleep: a
// count past 4,294,967 s used to wrap (4,294,968 s fired after 0.7 s). Such a
// count is refused with a warning and arms nothing; the largest accepted one
// arms a watchdog that does not fire early.
TEST_F(WatchTest, ExitWatchdogSecondsDoNotWrapAround) {
    struct {
        const char* secs;
        const char* stderr_pattern;
    } cases[] = {
        {"4294968", "RECOMP_WATCHDOG_SECS=\"4294968\" ignored: expected a whole number from 0 to 4294967"},
        {"4294967", ""},
    };
    for (const auto& k : cases) {
        EXPECT_EXIT(
            {
                platform::env_set("RECOMP_WATCHDOG_SECS", k.secs);
                build(/*capture=*/false);
                arm_exit_watchdog();
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                std::fflush(stderr);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), k.stderr_pattern)
            << k.secs;
    }
}

}  // namespace
