// Crash reports, the memory tracer and the hang sampler. The report is checked
// on a real guest memory layout (the guest stack is read from it), once
// written directly and once through a real fault that reaches the handler at
// the end of the trap chain.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <atomic>

#include "app/boot/boot_services.h"
#include "app/boot/crash_report.h"
#include "app/boot/samplers.h"
#include "guest/context.h"
#include "guest/dispatch.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "guest/translated.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "support/memory_layout_fixture.h"
#include "support/xbe_builder.h"

namespace {

using testing_support::XbeBuilder;

constexpr uint32_t kStack = 0xF00000;

std::string read_all(std::FILE* f) {
    std::string out;
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
}

class CrashReportTest : public testing_support::MemoryLayoutFixture {
protected:
    void SetUp() override {
        MemoryLayoutFixture::SetUp();
        XbeBuilder b;
        b.add_section(".text", 0x11000, 0x1000, std::vector<uint8_t>(16, 0xC3), XbeBuilder::kExecutable);
        ASSERT_EQ(init_layout(b.build()), 1);
        guest::GuestContext& c = guest::ctx();
        c.eax = 0x11111111;
        c.ecx = 0x22222222;
        c.edx = 0x33333333;
        c.ebx = 0x44444444;
        c.esi = 0x55555555;
        c.edi = 0x66666666;
        c.esp = kStack;
        for (uint32_t i = 0; i < 256; ++i) guest::st32(kStack + 4 * i, 0x100 + i);  // nothing in code range
        guest::icall_reset_for_tests();
    }
    void TearDown() override {
        boot_services_reset();
        MemoryLayoutFixture::TearDown();
    }
    static std::string report(uintptr_t rip, uintptr_t fault, bool write) {
        char buffer[kCrashReportCapacity];
        const size_t n = crash_format_report(buffer, sizeof buffer, rip, fault, write);
        EXPECT_EQ(n, std::strlen(buffer));
        return std::string(buffer, n);
    }
};

TEST_F(CrashReportTest, NamesTheFaultInGuestTermsWithTheReturnAddressesOnTheGuestStack) {
    // Words strictly inside the translated code's range count; its ends do not.
    guest::st32(kStack + 8, 0x00123456);
    guest::st32(kStack + 40, guest::kFlatDispatchFirst);
    guest::st32(kStack + 44, guest::kFlatDispatchLast);
    guest::st32(kStack + 1020, 0x0032B3A0);  // the last word scanned
    guest::st32(kStack + 1024, 0x0032B3A4);  // beyond the 256 words
    const uintptr_t base = reinterpret_cast<uintptr_t>(guest::guest_base);
    const std::string text = report(0x401234, base + 0x00ABCDEF, true);

    EXPECT_NE(text.find("[CRASH] Access violation at RIP=0x401234, fault addr=0x"), std::string::npos) << text;
    EXPECT_NE(text.find(" (write)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  Xbox VA of fault: 0x00ABCDEF\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  Xbox regs: eax=11111111 ecx=22222222 edx=33333333 ebx=44444444\n"
                        "             esi=55555555 edi=66666666 esp=00F00000\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("    [esp+8   ] 0x00123456\n    [esp+1020] 0x0032B3A0\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("0x0032B3A4"), std::string::npos) << text;
    EXPECT_EQ(text.find("recent ICALL targets"), std::string::npos) << text;

    // A small buffer takes the start of the report, terminated, and nothing more.
    for (size_t size : {1, 2, 40}) {
        std::vector<char> small(size + 16, '#');
        const size_t n = crash_format_report(small.data(), size, 0x401234, base + 0x00ABCDEF, true);
        EXPECT_EQ(n, size - 1);
        EXPECT_EQ(small[n], '\0');
        EXPECT_EQ(std::string(small.data(), n), text.substr(0, n));
        EXPECT_EQ(small[size], '#');
    }
}

TEST_F(CrashReportTest, AStackWithoutReturnAddressesShowsTheCallRingAndTwentyRawWords) {
    guest::GuestContext& c = guest::ctx();
    guest::call_dispatch(c, 0x00AB0000, 0);  // not code: recorded in the ring, returns
    ::testing::internal::CaptureStderr();
    const std::string text = report(0x401234, 0x10, false);
    ::testing::internal::GetCapturedStderr();

    EXPECT_NE(text.find(" (read)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    (no return addresses in range)\n  recent ICALL targets:"), std::string::npos) << text;
    // Oldest first: the one call made is the newest entry, the last of 16.
    EXPECT_NE(text.find(" 00000000 00AB0000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    raw[esp+0   ] 0x00000100\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    raw[esp+76  ] 0x00000113\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("raw[esp+80"), std::string::npos) << text;
}

TEST_F(CrashReportTest, ARealFaultIsReportedAndTheProcessStillEndsWithTheSignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            crash_handler_install();
            guest::st32(kStack + 12, 0x00200000);
            *reinterpret_cast<volatile uint32_t*>(guest::guest_base + 0xFFFF0000u) = 1;  // flash area: unmapped
        },
        ::testing::KilledBySignal(SIGSEGV),
        "\\[CRASH\\] Access violation at RIP=0x[0-9A-F]+, fault addr=0x[0-9A-F]+ \\(write\\)\n"
        "  Xbox VA of fault: 0xFFFF0000\n"
        ".*guest stack \\(return addresses, innermost first\\):\n"
        "    \\[esp\\+12  \\] 0x00200000\n");
}

TEST_F(CrashReportTest, OtherTrapsAndDeviceFaultsAreNotReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An illegal instruction goes on down the chain untouched: no report.
    EXPECT_EXIT(
        {
            crash_handler_install();
            std::fprintf(stderr, "before\n");
            __builtin_trap();
        },
        ::testing::KilledBySignal(SIGILL), "^before\n$");
    // A fault the USB model answers continues: here the model "emulates" the
    // access by opening the page, so the store completes.
    EXPECT_EXIT(
        {
            crash_handler_install();
            boot_services().usb_trap_access = [](void*, uintptr_t host, uint32_t guest_address, bool write) {
                if (guest_address != 0xFFFF0000u || !write) return false;
                xbox_CommitPages(reinterpret_cast<void*>(host & ~uintptr_t{0xFFF}), 0x1000,
                                 platform::Protect::ReadWrite);
                return true;
            };
            *reinterpret_cast<volatile uint32_t*>(guest::guest_base + 0xFFFF0000u) = 7;
            std::fprintf(stderr, "continued %u\n", guest::ld32(0xFFFF0000u));
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(3), "^continued 7\n$");
}

TEST(GuestRanges, ParsesHexadecimalEntriesWithOptionalLengths) {
    struct Case {
        const char* text;
        size_t max_chars;
        std::vector<std::pair<uint32_t, uint32_t>> expected;
    } cases[] = {
        {"3d83c8", 511, {{0x3D83C8, 0x40}}},
        {"0x3D83C8:8,100:0,200:10", 511, {{0x3D83C8, 8}, {0x200, 0x10}}},  // length 0 left out
        {" 10 , zz, 20:x, 30:4", 511, {{0x10, 0x40}, {0x30, 4}}},          // malformed entries left out
        {"100000000,40", 511, {{0x40, 0x40}}},                              // past 32 bits
        {"10,20:4", 4, {{0x10, 0x40}, {0x2, 0x40}}},                        // only the first characters
        {"", 511, {}},
        {nullptr, 511, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (const GuestRange& r : parse_guest_ranges(c.text, c.max_chars)) got.emplace_back(r.address, r.length);
        EXPECT_EQ(got, c.expected) << (c.text ? c.text : "null");
    }
}

class MemTracerTest : public CrashReportTest {};

TEST_F(MemTracerTest, ReportsEveryChangeOfTheTracedWordsAndNothingElse) {
    constexpr uint32_t kA = 0x100000, kB = 0x200000;
    guest::st32(kA, 5);       // non-zero at the first pass
    guest::st32(kA + 4, 0);   // zero: no change from the remembered 0
    guest::st32(kB, 9);
    const auto ranges = parse_guest_ranges("100000:8,200000:4", 511);
    MemTraceState state;

    std::FILE* f = std::tmpfile();
    mem_tracer_pass(state, ranges, 10, f);
    EXPECT_EQ(read_all(f), "[MEMT] 10 00100000: 00000000 -> 00000005\n[MEMT] 10 00200000: 00000000 -> 00000009\n");
    std::fclose(f);

    f = std::tmpfile();
    mem_tracer_pass(state, ranges, 60, f);  // nothing changed
    EXPECT_EQ(read_all(f), "");
    std::fclose(f);

    guest::st32(kA + 4, 0xDEADBEEF);
    guest::st32(kB, 0);
    f = std::tmpfile();
    mem_tracer_pass(state, ranges, 110, f);
    EXPECT_EQ(read_all(f), "[MEMT] 110 00100004: 00000000 -> DEADBEEF\n[MEMT] 110 00200000: 00000009 -> 00000000\n");
    std::fclose(f);
}

TEST_F(MemTracerTest, WordsPastTheLastSlotAndUnmappedWordsAreNotTraced) {
    // 1024 slots: a range of 1025 words traces the first 1024.
    for (uint32_t i = 0; i <= kMemTraceWords; ++i) guest::st32(0x100000 + 4 * i, 1);
    const auto ranges = parse_guest_ranges("100000:1004,FFFF0000:4", 511);
    MemTraceState state;
    std::FILE* f = std::tmpfile();
    mem_tracer_pass(state, ranges, 0, f);
    const std::string text = read_all(f);
    std::fclose(f);
    size_t lines = 0;
    for (char ch : text) lines += ch == '\n';
    EXPECT_EQ(lines, kMemTraceWords);
    EXPECT_EQ(text.find("00101000:"), std::string::npos);
    EXPECT_EQ(text.find("FFFF0000"), std::string::npos);
}

// A thread parked in a function of known name shows in the sample.
std::atomic<bool> g_parked{false};
std::atomic<uint32_t> g_parked_tid{0};
std::atomic<bool> g_release{false};
extern "C" __attribute__((noinline, visibility("default"))) void vlk_hang_test_parked_here() {
    g_parked_tid = platform::thread_current_id();
    g_parked = true;
    while (!g_release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    asm volatile("");
}

TEST_F(MemTracerTest, AHangSampleShowsOtherThreadsTheStatusLinesAndTheMemoryRanges) {
    g_parked = false;
    g_release = false;
    std::thread parked(vlk_hang_test_parked_here);
    while (!g_parked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    guest::st32(0x100000, 0xCAFEF00D);
    platform::env_set("VLK_HANG_MEM", "100000:24,0:0");
    boot_services().nv2a_format_status = [](char* buffer, size_t size) {
        return static_cast<size_t>(std::snprintf(buffer, size, "[NV2A] put 00001000 get 00000FF0"));
    };
    const std::string text = hang_sample_text();
    platform::env_set("VLK_HANG_MEM", nullptr);
    g_release = true;
    parked.join();

    // The parked thread's line names frames in this test program by module and offset.
    const std::string exe = platform::executable_path();
    const std::string module = exe.substr(exe.rfind('/') + 1);
    const size_t line = text.find("[HANG] thread " + std::to_string(g_parked_tid.load()) + ":");
    ASSERT_NE(line, std::string::npos) << text;
    const std::string parked_line = text.substr(line, text.find('\n', line) - line);
    EXPECT_NE(parked_line.find(" " + module + "+"), std::string::npos) << parked_line;
    EXPECT_EQ(text.find("(no answer)"), std::string::npos) << text;
    EXPECT_NE(text.find("[NV2A] put 00001000 get 00000FF0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[HANG] kernel interrupt lines raised "), std::string::npos) << text;
    // 0x24 bytes: one line of eight words and one of one.
    EXPECT_NE(text.find("[MEM] 00100000: CAFEF00D 00000000 00000000 00000000 00000000 00000000 00000000 00000000\n"
                        "[MEM] 00100020: 00000000\n"),
              std::string::npos)
        << text;
}

}  // namespace
