// The kernel thunk bridge: slot rewriting, data exports, the launch data page
// and the call path of a kernel import.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "guest/translated.h"
#include "kernel/export_table.h"
#include "kernel/thunk_target.h"
#include "platform/env.h"
#include "support/bridge_fixture.h"
#include "support/xbe_builder.h"

using namespace guest;
using kernel_testing::kReturnAddress;

namespace {

// What the planted exports saw.
struct Seen {
    int calls = 0;
    uint32_t ordinal = 0;
    uint32_t esp = 0;
    uint32_t first_arg = 0;
    uint32_t return_va = 0;
};
Seen g_seen;

template <uint32_t Ordinal>
void recording_export() {
    GuestContext& c = ctx();
    g_seen.calls++;
    g_seen.ordinal = Ordinal;
    g_seen.esp = c.esp;
    g_seen.first_arg = ld32(c.esp);
    g_seen.return_va = kernel_return_va;
    c.eax = 0x1000 + Ordinal;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class ThunkBridgeTest : public kernel_testing::BridgeFixture {
protected:
    void SetUp() override {
        BridgeFixture::SetUp();
        g_seen = Seen{};
    }
};

TEST_F(ThunkBridgeTest, FunctionSlotsGetSyntheticAddressesAndDataSlotsTheirObjects) {
    // 74 and 86 have exports, 156 and 322 are data, 367 has no entry at all.
    const uint32_t table = load({74, 156, 86, 322, 367});
    ASSERT_NE(table, 0u);
    const std::string log = init_bridge();
    EXPECT_EQ(ld32(table + 0), 0xFE000000u);
    EXPECT_EQ(ld32(table + 4), 0x740020u);  // KeTickCount
    EXPECT_EQ(ld32(table + 8), 0xFE000008u);
    EXPECT_EQ(ld32(table + 12), 0x740000u);  // XboxHardwareInfo
    EXPECT_EQ(ld32(table + 16), 0xFE000010u);
    EXPECT_EQ(ld32(table + 20), 0u);  // the terminator stays
    EXPECT_NE(log.find("Kernel thunk bridge: resolving 5 entries at 0x"), std::string::npos) << log;
    EXPECT_NE(log.find("unbridged function thunk: ordinal 367 (slot 4, VA 0xFE000010)"), std::string::npos) << log;
    EXPECT_NE(log.find("Kernel thunk bridge: 5/5 resolved (4 bridged, 1 stub)"), std::string::npos) << log;
    EXPECT_NE(log.find("Synthetic VA range: 0xFE000000-0xFE000010"), std::string::npos) << log;
    EXPECT_EQ(kernel_bridge_slot(0).ordinal, 74u);
    EXPECT_EQ(kernel_bridge_slot(1).ordinal, 156u);
    EXPECT_EQ(kernel_bridge_slot(1).fn, nullptr);
    EXPECT_TRUE(kernel_bridge_slot(4).no_size);
}

TEST_F(ThunkBridgeTest, WordsWithoutTheImportBitAreLeftAloneAndNotCounted) {
    const uint32_t table = load({74, 86, 74}, [](std::vector<uint8_t>& image, uint32_t t) {
        testing_support::XbeBuilder::put32(image, t + 4, 0x00000056);  // a plain word, not an import
    });
    ASSERT_NE(table, 0u);
    const std::string log = init_bridge();
    EXPECT_EQ(ld32(table + 4), 0x56u);
    EXPECT_EQ(ld32(table + 8), 0xFE000008u);
    EXPECT_NE(log.find("2/3 resolved (2 bridged, 0 stub)"), std::string::npos) << log;
    EXPECT_EQ(kernel_bridge_slot(1).ordinal, 0u);
}

TEST_F(ThunkBridgeTest, DispatchedCallReachesTheExportOfItsSlotAndPopsItsArguments) {
    // Exports planted for ordinals with different argument sizes; the sizes
    // follow from the argument lists: NtCreateFile 9 words, NtClose 1,
    // KeWaitForSingleObject 5, PsCreateSystemThreadEx 10, KfRaiseIrql none
    // (its argument is in ecx).
    struct Case {
        uint32_t ordinal;
        kernel::KernelExport fn;
        int words;
    };
    const Case cases[] = {
        {190, recording_export<190>, 9}, {187, recording_export<187>, 1}, {159, recording_export<159>, 5},
        {255, recording_export<255>, 10}, {160, recording_export<160>, 0},
    };
    std::vector<uint32_t> ordinals;
    for (const Case& k : cases) {
        plant(k.ordinal, k.fn);
        ordinals.push_back(k.ordinal);
    }
    ASSERT_NE(load(ordinals), 0u);
    init_bridge();
    for (uint32_t slot = 0; slot < std::size(cases); ++slot) {
        const Case& k = cases[slot];
        SCOPED_TRACE(k.ordinal);
        g_seen = Seen{};
        GuestContext& c = ctx();
        const uint32_t esp0 = c.esp;
        switch (k.words) {
            case 0: EXPECT_EQ(call_slot(slot, {}, kReturnAddress + slot), 0); break;
            case 1: EXPECT_EQ(call_slot(slot, {0xA0}, kReturnAddress + slot), 0); break;
            case 5: EXPECT_EQ(call_slot(slot, {0xA0, 1, 2, 3, 4}, kReturnAddress + slot), 0); break;
            case 9: EXPECT_EQ(call_slot(slot, {0xA0, 1, 2, 3, 4, 5, 6, 7, 8}, kReturnAddress + slot), 0); break;
            case 10: EXPECT_EQ(call_slot(slot, {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, kReturnAddress + slot), 0); break;
        }
        EXPECT_EQ(g_seen.calls, 1);
        EXPECT_EQ(g_seen.ordinal, k.ordinal);
        // The export sees its first argument at esp: the return address is gone.
        EXPECT_EQ(g_seen.esp, esp0 - 4u * k.words);
        if (k.words) {
            EXPECT_EQ(g_seen.first_arg, 0xA0u);
        }
        EXPECT_EQ(g_seen.return_va, kReturnAddress + slot);
        EXPECT_EQ(kernel_return_va, kReturnAddress + slot);
        EXPECT_EQ(c.eax, 0x1000 + k.ordinal);
        EXPECT_EQ(kernel_bridge_ordinal_calls(k.ordinal), 1u);
    }
    EXPECT_EQ(kernel_bridge_total_calls(), std::size(cases));
}

TEST_F(ThunkBridgeTest, AnOrdinalWithoutExportAnswersZeroKeepsTheStackAndWarnsOnce) {
    plant(7, nullptr);  // DbgLoadImageSymbols: 12 argument bytes, no export here
    ASSERT_NE(load({7, 367}), 0u);
    init_bridge();
    GuestContext& c = ctx();

    c.eax = 0x55555555;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call_slot(0, {1, 2, 3}), 0);  // its 12 bytes still go
    EXPECT_EQ(call_slot(0, {1, 2, 3}), 0);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.eax, 0u);
    EXPECT_EQ(count_of(log, "WARNING: no bridge for ordinal 7 (slot 0), returning 0"), 1u) << log;
    EXPECT_EQ(count_of(log, "has no entry in stdcall_args_for_ordinal"), 0u) << log;

    // No size known: only the return address goes, and the warning says the
    // stack is now wrong.
    c.eax = 0x55555555;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call_slot(1, {1, 2}), -8);  // the two words are still there
    log = ::testing::internal::GetCapturedStderr();
    c.esp += 8;
    EXPECT_EQ(c.eax, 0u);
    EXPECT_NE(log.find("WARNING: no bridge for ordinal 367 (slot 1), returning 0"), std::string::npos) << log;
    EXPECT_NE(log.find("ordinal 367 has no entry in stdcall_args_for_ordinal()"), std::string::npos) << log;
}

TEST_F(ThunkBridgeTest, SyntheticAddressesNameSlotsUpTo377) {
    struct Case {
        uint32_t address;
        int32_t slot;  // -1: not a synthetic address
    } const cases[] = {
        {0xFE000000, 0}, {0xFE000004, 1}, {0xFE000007, 1}, {0xFE0005E4, 377},
        {0xFE0005E7, 377}, {0xFE0005E8, -1}, {0xFDFFFFFC, -1}, {0x00011000, -1}, {0xFFFFFFFF, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.address);
        kernel_slot = -7;
        GuestFn fn = kernel_thunk_target(k.address);
        if (k.slot < 0) {
            EXPECT_EQ(fn, nullptr);
            EXPECT_EQ(kernel_slot, -7);
        } else {
            EXPECT_EQ(fn, kernel_bridge_dispatch);
            EXPECT_EQ(kernel_slot, k.slot);
        }
    }
}

TEST_F(ThunkBridgeTest, ABadSlotAnswersZeroAndPopsOnlyTheReturnAddress) {
    ASSERT_NE(load({74}), 0u);
    GuestContext& c = ctx();
    push32(c, kReturnAddress);
    const uint32_t esp = c.esp;
    c.eax = 9;
    kernel_slot = -1;  // no call in progress on this thread
    ::testing::internal::CaptureStderr();
    kernel_bridge_dispatch();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.eax, 0u);
    EXPECT_EQ(c.esp, esp + 4);
    EXPECT_NE(log.find("[KERNEL] bad slot -1"), std::string::npos) << log;
    EXPECT_EQ(kernel_bridge_total_calls(), 0u);
}

TEST_F(ThunkBridgeTest, RegistrationIgnoresAddressZeroClampsLargeCountsAndKeepsTheCountForZero) {
    uint32_t a = 0, n = 0;
    kernel_set_thunk_table(0, 12);
    kernel_get_thunk_table(&a, &n);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(n, 0u);
    kernel_set_thunk_table(0x12000, 12);
    kernel_set_thunk_table(0x13000, 0);
    kernel_get_thunk_table(&a, &n);
    EXPECT_EQ(a, 0x13000u);
    EXPECT_EQ(n, 12u);
    ::testing::internal::CaptureStderr();
    kernel_set_thunk_table(0x14000, 500);
    const std::string log = ::testing::internal::GetCapturedStderr();
    kernel_get_thunk_table(&a, &n);
    EXPECT_EQ(n, 378u);
    EXPECT_NE(log.find("XBE declares 500 thunk slots, clamping to 378"), std::string::npos) << log;
}

TEST_F(ThunkBridgeTest, ExtraImportsBeforeTheTableTakeSlotsAfterTheCount) {
    plant(74, recording_export<74>);
    const uint32_t table = load({86, 86, 86});
    ASSERT_NE(table, 0u);
    st32(table - 4, 0x1234);           // not an import
    st32(table - 8, 0x80000000 | 74);  // 8 bytes before: slot 3 + 2
    const std::string log = init_bridge();
    EXPECT_EQ(ld32(table - 4), 0x1234u);
    EXPECT_EQ(ld32(table - 8), 0xFE000000u + 4 * 5);
    EXPECT_EQ(kernel_bridge_slot(5).ordinal, 74u);
    EXPECT_EQ(kernel_bridge_slot(3).ordinal, 0u);  // the count itself is never an extra slot
    EXPECT_EQ(kernel_bridge_slot(4).ordinal, 0u);
    EXPECT_NE(log.find("extra thunk at 0x"), std::string::npos) << log;
    EXPECT_NE(log.find(": ordinal 74 (slot 5)"), std::string::npos) << log;
    EXPECT_NE(log.find("3/3 resolved"), std::string::npos) << log;  // extras are not in the count
    EXPECT_EQ(call_slot(5, {1, 2}), 0);  // IoInvalidDeviceRequest's 8 bytes
    EXPECT_EQ(g_seen.calls, 1);
}

TEST_F(ThunkBridgeTest, ExtraImportsStopAtSlot377) {
    const uint32_t table = load(std::vector<uint32_t>(376, 86));
    ASSERT_NE(table, 0u);
    st32(table - 4, 0x80000000 | 74);  // slot 377
    st32(table - 8, 0x80000000 | 74);  // would be slot 378
    init_bridge();
    EXPECT_EQ(ld32(table - 4), 0xFE000000u + 4 * 377);
    EXPECT_EQ(ld32(table - 8), 0x80000000u | 74);
    EXPECT_EQ(kernel_bridge_slot(377).ordinal, 74u);
}

TEST_F(ThunkBridgeTest, TheRemapReplacesOrdinalsReadFromSlots) {
    const uint16_t remap[] = {0, 0, 0, 0, 0, 86};  // 5 -> 86
    kernel_set_ordinal_remap(remap, 6);
    ASSERT_NE(load({5, 74}), 0u);
    init_bridge();
    EXPECT_EQ(kernel_bridge_slot(0).ordinal, 86u);
    EXPECT_EQ(kernel_bridge_slot(1).ordinal, 74u);
}

// The data objects, byte for byte as the kernel's data exports are laid out.
TEST_F(ThunkBridgeTest, DataExportsAreWrittenAt0x740000) {
    ASSERT_NE(load({74}), 0u);
    init_bridge();
    EXPECT_EQ(ld32(0x740000), 0u);
    EXPECT_EQ(ld8(0x740004), 0xA1);
    EXPECT_EQ(ld8(0x740005), 0xB1);
    EXPECT_EQ(ld64(0x740010), 1ull | 0ull << 16 | 5849ull << 32 | 0ull << 48);
    EXPECT_LT(ld32(0x740020), 60000u);  // milliseconds since start
    EXPECT_EQ(ld32(0x740030), 0u);      // no launch page
    for (uint32_t self : {0x740040u, 0x740050u, 0x740090u, 0x7400A0u, 0x7400B0u, 0x7400C0u}) EXPECT_EQ(ld32(self), self);
    EXPECT_EQ(ld32(0x740070), 0u);
    EXPECT_EQ(ld32(0x740080), 0u);
    EXPECT_EQ(ld32(0x7400D0), 10000u);
    EXPECT_EQ(ld32(0x7400E0), 0u);
    auto counted = [](uint32_t record) {
        return std::make_tuple(ld16(record), ld16(record + 2), ld32(record + 4),
                               std::string(reinterpret_cast<const char*>(host_ptr(ld32(record + 4)))));
    };
    EXPECT_EQ(counted(0x740060), std::make_tuple(uint16_t(26), uint16_t(27), 0x7403B0u,
                                                 std::string("\\Device\\CdRom0\\default.xbe")));
    EXPECT_EQ(counted(0x740320),
              std::make_tuple(uint16_t(22), uint16_t(23), 0x740330u, std::string("TARNWELLIX VIRTUAL HDD")));
    EXPECT_EQ(counted(0x740360), std::make_tuple(uint16_t(12), uint16_t(13), 0x740370u, std::string("TW0000000000")));
    EXPECT_EQ(ld32(0x7403A0), 3u);
    EXPECT_EQ(ld32(0x740428), 0x740428u);
    EXPECT_EQ(ld32(0x74042C), 0x740428u);
    for (uint32_t a = 0x740100; a < 0x740230; a += 4) ASSERT_EQ(ld32(a), 0u) << std::hex << a;  // keys
    EXPECT_EQ(ld32(0x740400), 0u);
    EXPECT_EQ(ld32(0x7405FC), 0u);
}

TEST_F(ThunkBridgeTest, CallLogWindow) {
    struct Case {
        const char* from;    // null: unset
        const char* budget;  // null: unset
        std::vector<uint32_t> logged;
    } const cases[] = {
        {nullptr, "0", {}},
        {"5", "0", {5}},
        {"3", "2", {3, 4, 5}},
        {nullptr, nullptr, {1, 2, 3, 4, 5, 6, 7, 8}},  // 200 by default
        {nullptr, "-4", {}},
        {"0x6", "1", {6, 7}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.from ? k.from : "-") + " / " + (k.budget ? k.budget : "-"));
        kernel_bridge_reset();
        set_env("RECOMP_KERNEL_LOG_FROM", k.from);
        set_env("RECOMP_KERNEL_LOG_BUDGET", k.budget);
        xbox_MemoryLayoutShutdown();
        ASSERT_NE(load({74}), 0u);
        init_bridge();
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < 8; ++i) call_slot(0, {0, 0});
        const std::string log = ::testing::internal::GetCapturedStderr();
        for (uint32_t n = 1; n <= 8; ++n) {
            const bool want = std::find(k.logged.begin(), k.logged.end(), n) != k.logged.end();
            EXPECT_EQ(log.find("[KERNEL] #" + std::to_string(n) + ": ordinal 74 (slot 0)") != std::string::npos, want)
                << n << "\n" << log;
        }
        EXPECT_EQ(count_of(log, "\u2192 returned 0xC0000010"), k.logged.size()) << log;
    }
}

TEST_F(ThunkBridgeTest, SummaryNamesTheBusiestOrdinalsAfterTwoSeconds) {
    plant(7, recording_export<7>);
    plant(10, recording_export<10>);
    ASSERT_NE(load({74, 86, 7, 10, 86}), 0u);
    init_bridge();
    // 74 x120, 86 x60 + 30 (two slots), 7 x30, 10 x30: 201 calls in all.
    for (int i = 0; i < 120; ++i) call_slot(0, {0, 0});
    for (int i = 0; i < 60; ++i) call_slot(1, {});
    for (int i = 0; i < 30; ++i) call_slot(4, {});
    for (int i = 0; i < 30; ++i) call_slot(2, {0, 0, 0});
    for (int i = 0; i < 30; ++i) call_slot(3, {0, 0});
    std::this_thread::sleep_for(std::chrono::milliseconds(2050));
    ::testing::internal::CaptureStderr();
    call_slot(0, {0, 0});  // the 271st call
    call_slot(0, {0, 0});  // within 2 s of the summary: none
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "summary:"), 1u) << log;
    EXPECT_NE(log.find("[KERNEL] summary: 271 total calls, latest ordinal 74 (slot 0)"), std::string::npos) << log;
    const size_t a = log.find("ordinal  74 x121"), b = log.find("ordinal  86 x90"), c = log.find("ordinal   7 x30"),
                 d = log.find("ordinal  10 x30");
    ASSERT_NE(a, std::string::npos) << log;
    ASSERT_NE(b, std::string::npos) << log;
    ASSERT_NE(c, std::string::npos) << log;
    ASSERT_NE(d, std::string::npos) << log;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);  // a tie goes to the lower ordinal
}

void write_watched_word() { st32(0x300000, ld32(0x300000) + 1); }

TEST_F(ThunkBridgeTest, TheWatchReportsChangesAcrossAKernelCall) {
    plant(7, write_watched_word);
    set_env("RECOMP_KERNEL_WATCH", "0x300000");
    set_env("RECOMP_KERNEL_WATCH_ALL", "");
    ASSERT_NE(load({7, 74}), 0u);
    init_bridge();
    st32(0x300000, 0x41);
    ::testing::internal::CaptureStderr();
    call_slot(0, {0, 0, 0});
    call_slot(1, {0, 0});
    call_slot(1, {0, 0});
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[KWATCH] 0x00300000 = 00000041 before ordinal 7 (call #1)"), std::string::npos) << log;
    EXPECT_NE(log.find("[KWATCH] ordinal 7 changed Xbox VA 0x00300000: 00000041 -> 00000042"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[KWATCH] 0x00300000 = 00000042 before ordinal 74 (call #2)"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "[KWATCH]"), 3u) << log;  // the unchanged value is not printed again
}

TEST_F(ThunkBridgeTest, AWatchOnUnmappedMemoryIsIgnored) {
    set_env("RECOMP_KERNEL_WATCH", "0xFC000000");
    ASSERT_NE(load({74}), 0u);
    init_bridge();
    EXPECT_EQ(call_slot(0, {0, 0}), 0);
    EXPECT_EQ(ctx().eax, 0xC0000010u);
}

TEST_F(ThunkBridgeTest, CommandLineBecomesALaunchPageCutAt3071Characters) {
    const std::string line = std::string(3071, 'a') + "TAIL";
    set_env("RECOMP_CMDLINE", line.c_str());
    ASSERT_NE(load({74}), 0u);
    const std::string log = init_bridge();
    const uint32_t page = ld32(0x740030);
    ASSERT_NE(page, 0u) << log;
    EXPECT_EQ(page % 4096, 0u);
    EXPECT_EQ(ld32(page), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(host_ptr(page + 1024))), std::string(3071, 'a'));
    EXPECT_NE(log.find("Launch data: type 3 at 0x"), std::string::npos) << log;
}

class LaunchPageFileTest : public ThunkBridgeTest {
protected:
    void SetUp() override {
        ThunkBridgeTest::SetUp();
        dir_ = std::filesystem::temp_directory_path() /
               ("kbridge-launch-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "save");
        std::filesystem::create_directories(dir_ / "other");
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        ThunkBridgeTest::TearDown();
    }
    // A page file of n bytes: type 2, title 0x4B560001, a path, data at 1024.
    std::string write_page(const std::filesystem::path& p, size_t n = 4096) {
        std::vector<char> b(n, 0);
        auto put = [&](size_t at, uint32_t v) {
            if (at + 4 <= n) std::memcpy(b.data() + at, &v, 4);
        };
        put(0, 2);
        put(4, 0x4B560001);
        const char path[] = "\\Device\\CdRom0;KestroTarn.xbe";
        if (n > 8 + sizeof path) std::memcpy(b.data() + 8, path, sizeof path);
        if (n > 1030) std::memcpy(b.data() + 1024, "DATA", 4);
        std::ofstream(p, std::ios::binary).write(b.data(), static_cast<std::streamsize>(n));
        return p.string();
    }
    std::filesystem::path dir_;
};

TEST_F(LaunchPageFileTest, APageFileIsReadAndOnlyTheLaunchersOwnFileIsDeleted) {
    struct Case {
        const char* name;
        const char* file;       // relative to the test folder
        bool folder_set;        // the save folder is known
        bool deleted;
    } const cases[] = {
        {"launcher's file", "save/launch-page.bin", true, true},
        {"save folder unknown", "save/launch-page.bin", false, false},
        {"another name", "save/notes.bin", true, false},
        {"another folder", "other/launch-page.bin", true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        kernel_bridge_reset();
        xbox_MemoryLayoutShutdown();
        const std::string file = write_page(dir_ / k.file);
        set_env("RECOMP_LAUNCH_PAGE", file.c_str());
        if (k.folder_set) kernel_set_launch_page_folder((dir_ / "save").string().c_str());
        ASSERT_NE(load({74}), 0u);
        const std::string log = init_bridge();
        const uint32_t page = ld32(0x740030);
        ASSERT_NE(page, 0u) << log;
        EXPECT_EQ(ld32(page), 2u);
        EXPECT_EQ(ld32(page + 4), 0x4B560001u);
        EXPECT_EQ(std::memcmp(host_ptr(page + 1024), "DATA", 4), 0);
        EXPECT_NE(log.find("Launch data: type 2 from title 0x4B560001, path '\\Device\\CdRom0;KestroTarn.xbe'"),
                  std::string::npos)
            << log;
        EXPECT_EQ(std::filesystem::exists(file), !k.deleted);
        const char* v = platform::env_get("RECOMP_LAUNCH_PAGE");
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v, "");
    }
}

TEST_F(LaunchPageFileTest, AShortPageFileIsIgnoredButStillRemoved) {
    const std::string file = write_page(dir_ / "save/launch-page.bin", 4095);
    set_env("RECOMP_LAUNCH_PAGE", file.c_str());
    kernel_set_launch_page_folder((dir_ / "save").string().c_str());
    ASSERT_NE(load({74}), 0u);
    const std::string log = init_bridge();
    EXPECT_EQ(ld32(0x740030), 0u);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(log.find("Launch data"), std::string::npos) << log;
}

TEST_F(LaunchPageFileTest, AFolderOrMissingFileGivesNoPage) {
    for (const std::filesystem::path& p : {dir_ / "save", dir_ / "save/missing.bin"}) {
        kernel_bridge_reset();
        xbox_MemoryLayoutShutdown();
        set_env("RECOMP_LAUNCH_PAGE", p.string().c_str());
        ASSERT_NE(load({74}), 0u);
        init_bridge();
        EXPECT_EQ(ld32(0x740030), 0u);
        EXPECT_TRUE(std::filesystem::exists(dir_ / "save"));
    }
}

}  // namespace
