// The guest function table and dispatched calls: lookups in both modes, the
// not-code skip, the kernel route, overrides, the failure reports and the
// call histogram.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "guest/translated.h"
#include "platform/env.h"
#include "support/guest_memory.h"

namespace {

using namespace guest;
using testing_support::GuestMemory;

constexpr uint32_t kFirst = kFlatDispatchFirst;  // 0x11000
constexpr uint32_t kLast = kFlatDispatchLast;    // 0xDC1918
constexpr uint32_t kMid = 0x20000;
constexpr uint32_t kMidInside = 0x20004;  // inside kMid's body: no function starts there
constexpr uint32_t kRetAddr = 0x00123456;
constexpr uint32_t kGpuFrameDoneAddress = 0x30E060;

// Which test function ran last, and how often each ran.
uint32_t g_last = 0;
int g_runs = 0;

void First() {
    GUEST_ENTRY(kFirst);
    GuestContext& c = ctx();
    g_last = kFirst;
    g_runs++;
    c.eax = 1;
    ret(c);
}
void Last() {
    GUEST_ENTRY(kLast);
    GuestContext& c = ctx();
    g_last = kLast;
    g_runs++;
    c.eax = 2;
    ret(c);
}
void Mid() {
    GUEST_ENTRY(kMid);
    GuestContext& c = ctx();
    g_last = kMid;
    g_runs++;
    c.eax = 3;
    ret(c, 8);  // stdcall, two arguments
}
void MidOverride() {
    GUEST_ENTRY(kMid);
    GuestContext& c = ctx();
    g_last = kMid + 1;
    g_runs++;
    ret(c, 8);
}
// The game's own GPU frame-time routine: the translation at 0x30E060.
void GpuFrameDoneTranslation() {
    GUEST_ENTRY(kGpuFrameDoneAddress);
    GuestContext& c = ctx();
    g_last = kGpuFrameDoneAddress;
    g_runs++;
    c.eax = 0x77;
    c.edx = 0x88;
    ret(c);
}
// A plain function for filler entries.
void Plain() {
    GuestContext& c = ctx();
    g_runs++;
    ret(c);
}

const GuestFunctionEntry kTable[] = {
    {kMid, Mid, "Mid"},
    {kFirst, First, "First"},
    {kGpuFrameDoneAddress, GpuFrameDoneTranslation, "GpuFrameDoneTranslation"},
    {kLast, Last, "Last"},
};

enum class Mode { Flat, Bisect };

// One line of the histogram report.
std::string hist_line(uint32_t count, uint32_t address) {
    char line[64];
    std::snprintf(line, sizeof line, "  %8u  0x%08X\n", count, address);
    return line;
}
const std::string kHistHeader = "[ICALLS] last 5 s:\n";

class DispatchTest : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        platform::env_set("VLK_ICALL_HIST", nullptr);
        icall_reset_for_tests();
        exec_range = {0, 0};
        install(kTable, std::size(kTable));
        g_last = 0;
        g_runs = 0;
    }
    void TearDown() override {
        exec_range = {0, 0};
        FreeFlatDispatch();
        platform::env_set("VLK_ICALL_HIST", nullptr);
        icall_reset_for_tests();
    }
    void install(const GuestFunctionEntry* e, size_t n) {
        guest_table_install(e, n);
        if (GetParam() == Mode::Flat) {
            ASSERT_EQ(BuildFlatDispatch(), 1);
        }
    }

    GuestMemory mem;
};

INSTANTIATE_TEST_SUITE_P(BothModes, DispatchTest, ::testing::Values(Mode::Flat, Mode::Bisect),
                         [](const auto& info) { return info.param == Mode::Flat ? "Flat" : "Bisect"; });

TEST_P(DispatchTest, LookupAtTheEdgesOfTheTable) {
    EXPECT_EQ(FlatDispatchSize(), GetParam() == Mode::Flat ? 114837704u : 0u);
    EXPECT_EQ(GuestFunctionCount(), 4u);
    struct {
        uint32_t a;
        GuestFn fn;
    } cases[] = {
        {kFirst, First},     {kLast, Last},          {kMid, Mid},        {kFirst - 1, nullptr},
        {kLast + 1, nullptr}, {kMidInside, nullptr}, {kMid - 1, nullptr}, {0, nullptr},
        {0xFFFFFFFF, nullptr}, {0xFE000010, nullptr},
    };
    for (const auto& k : cases) EXPECT_EQ(LookupGuestFunction(k.a), k.fn) << std::hex << k.a;
    // Building again keeps the table (and answers 1).
    if (GetParam() == Mode::Flat) {
        EXPECT_EQ(BuildFlatDispatch(), 1);
        EXPECT_EQ(LookupGuestFunction(kLast), Last);
    }
}

TEST_P(DispatchTest, LaterDuplicateEntryWins) {
    const GuestFunctionEntry table[] = {
        {kMid, Mid, "Mid"}, {kFirst, First, "First"}, {kMid, MidOverride, "MidOverride"}, {kLast, Last, "Last"}};
    install(table, std::size(table));
    EXPECT_EQ(GuestFunctionCount(), 3u);
    EXPECT_EQ(LookupGuestFunction(kMid), MidOverride);
    // The installed table is sorted.
    const GuestFunctionEntry* t = GuestFunctionTableData();
    EXPECT_EQ(t[0].address, kFirst);
    EXPECT_EQ(t[1].address, kMid);
    EXPECT_EQ(t[2].address, kLast);
}

TEST_P(DispatchTest, DispatchedCallRunsTheTarget) {
    GuestContext& c = ctx();
    uint32_t esp0 = c.esp;
    push32(c, 0xA2);
    push32(c, 0xA1);
    call_dispatch(c, kMid, kRetAddr);
    EXPECT_EQ(g_last, kMid);
    EXPECT_EQ(c.eax, 3u);
    EXPECT_EQ(c.esp, esp0);  // ret 8 removed the return address and both arguments
    EXPECT_EQ(ld32(esp0 - 12), kRetAddr);
    EXPECT_EQ(icall_recent.total, 1u);
    EXPECT_EQ(icall_recent.counter, 1u);
    EXPECT_EQ(icall_recent.ring[0], kMid);
    // An address inside a function is not a function.
    testing::internal::CaptureStderr();
    call_dispatch(c, kMidInside, kRetAddr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ICALL] Failed to resolve VA 0x00020004 (total calls: 2)\n"), std::string::npos) << err;
    EXPECT_EQ(c.esp, esp0);
    EXPECT_EQ(c.eax, 0u);
}

TEST_P(DispatchTest, CallToNullIsSkippedAndReportedAtPowersOfTen) {
    exec_range = {kFirst, kLast + 1};
    GuestContext& c = ctx();
    uint32_t esp0 = c.esp;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 1000; i++) {
        c.eax = 0xDEAD;
        call_dispatch(c, 0, kRetAddr);
        ASSERT_EQ(c.eax, 0u);
        ASSERT_EQ(c.esp, esp0);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_runs, 0);
    const char* fmt =
        "[ICALL] target 0x00000000 is not code -- skipped %d time(s) (null or wild function pointer, at call #%d, "
        "returning to 0x00123456)\n";
    std::string expect;
    char line[256];
    for (int n : {1, 10, 100, 1000}) {
        std::snprintf(line, sizeof line, fmt, n, n);
        expect += line;
    }
    EXPECT_EQ(err, expect);
}

TEST_P(DispatchTest, NotCodeBoundaries) {
    exec_range = {kMid, kLast};  // hi is exclusive
    GuestContext& c = ctx();
    uint32_t esp0 = c.esp;
    testing::internal::CaptureStderr();
    call_dispatch(c, kFirst, kRetAddr);      // below lo: skipped
    call_dispatch(c, kLast, kRetAddr);       // == hi: skipped
    call_dispatch(c, 0xFDFFFFFF, kRetAddr);  // just below the kernel range: skipped
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_runs, 0);
    EXPECT_NE(err.find("target 0x00011000 is not code"), std::string::npos);
    EXPECT_NE(err.find("target 0x00DC1918 is not code"), std::string::npos);
    EXPECT_NE(err.find("target 0xFDFFFFFF is not code"), std::string::npos);
    call_dispatch(c, kMid, kRetAddr);  // == lo: runs
    EXPECT_EQ(g_last, kMid);
    EXPECT_EQ(c.esp, esp0 + 8);
}

TEST_P(DispatchTest, SeventeenthNonCodeTargetIsSilent) {
    exec_range = {kFirst, kLast + 1};
    GuestContext& c = ctx();
    uint32_t esp0 = c.esp;
    testing::internal::CaptureStderr();
    for (uint32_t i = 0; i < 16; i++) call_dispatch(c, 0x100 + 4 * i, kRetAddr);
    std::string first16 = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (char ch : first16) lines += ch == '\n';
    EXPECT_EQ(lines, 16u);

    testing::internal::CaptureStderr();
    for (int i = 0; i < 100; i++) {
        c.eax = 5;
        call_dispatch(c, 0xBAD0, kRetAddr);
        ASSERT_EQ(c.eax, 0u);
        ASSERT_EQ(c.esp, esp0);
    }
    // The recorded ones keep counting.
    for (int i = 0; i < 9; i++) call_dispatch(c, 0x100, kRetAddr);
    std::string after = testing::internal::GetCapturedStderr();
    EXPECT_EQ(after.find("0x0000BAD0"), std::string::npos) << after;
    EXPECT_NE(after.find("target 0x00000100 is not code -- skipped 10 time(s)"), std::string::npos) << after;
    EXPECT_EQ(g_runs, 0);
}

TEST_P(DispatchTest, KernelThunkAddressBypassesTheNotCodeTest) {
    exec_range = {kFirst, kLast + 1};
    GuestContext& c = ctx();
    uint32_t esp0 = c.esp;
    c.eax = 9;
    testing::internal::CaptureStderr();
    call_dispatch(c, 0xFE000010, kRetAddr);
    std::string err = testing::internal::GetCapturedStderr();
    // The kernel bridge serves no import yet, so the call is reported unresolved
    // (it reached the last stage) and never skipped as not code.
    EXPECT_EQ(err.find("is not code"), std::string::npos) << err;
    EXPECT_NE(err.find("[ICALL] Failed to resolve VA 0xFE000010 (total calls: 1)\n"), std::string::npos) << err;
    EXPECT_EQ(c.eax, 0u);
    EXPECT_EQ(c.esp, esp0);
}

// An override of kGpuFrameDoneAddress that runs the game's routine through
// the table's original pointer on every second call.
GuestFn g_gate_original = nullptr;
int g_gate_calls = 0;
void GateOverride() {
    GuestContext& c = ctx();
    if (g_gate_calls++ % 2 == 1 && g_gate_original) return g_gate_original();
    c.eax = 0;
    ret(c);
}

TEST_P(DispatchTest, OverrideWinsForDispatchedCallsAndReachesTheOriginal) {
    GuestTable table;
    for (const auto& e : kTable) table.add(e);
    table.add_override({kGpuFrameDoneAddress, GateOverride, "GpuFrameDone", &g_gate_original});
    EXPECT_TRUE(guest_table_problems(table).empty());
    guest_table_install(table);
    if (GetParam() == Mode::Flat) {
        ASSERT_EQ(BuildFlatDispatch(), 1);
    }
    EXPECT_EQ(g_gate_original, GpuFrameDoneTranslation);
    EXPECT_EQ(LookupGuestFunction(kGpuFrameDoneAddress), GateOverride);
    EXPECT_EQ(LookupGuestFunction(kMid), Mid);

    GuestContext& c = ctx();
    uint32_t esp0 = c.esp;
    // A direct call still reaches the translation.
    call(c, GpuFrameDoneTranslation, kRetAddr);
    EXPECT_EQ(g_last, kGpuFrameDoneAddress);
    EXPECT_EQ(c.esp, esp0);
    // Dispatched: the override, which runs the original on every second call.
    g_gate_calls = 0;
    for (int i = 0; i < 4; i++) {
        g_last = 0;
        c.eax = 0x55;
        call_dispatch(c, kGpuFrameDoneAddress, kRetAddr);
        EXPECT_EQ(c.esp, esp0);
        EXPECT_EQ(g_last, i % 2 == 1 ? kGpuFrameDoneAddress : 0u) << i;
        EXPECT_EQ(c.eax, i % 2 == 1 ? 0x77u : 0u) << i;
    }

    // An override at an address with no translation adds a row and has no
    // original.
    GuestTable bare;
    bare.add_override({kGpuFrameDoneAddress, GateOverride, "GpuFrameDone", &g_gate_original});
    guest_table_install(bare);
    EXPECT_EQ(g_gate_original, nullptr);
    EXPECT_EQ(LookupGuestFunction(kGpuFrameDoneAddress), GateOverride);
}

TEST(GuestTableProblems, NamesEveryClash) {
    GuestTable table;
    table.add({kMid, Mid, "Mid"});
    table.add({kFirst, First, "First"});
    table.add({kMid, MidOverride, "MidAgain"});
    table.add({kLast, nullptr, "Empty"});
    table.add_override({kFirst, Plain, "One", nullptr});
    table.add_override({kFirst, Plain, "Two", nullptr});
    std::vector<std::string> p = guest_table_problems(table);
    std::vector<std::string> want = {
        "0x20000: defined twice, as Mid and MidAgain",
        "0xDC1918 Empty: no function",
        "0x11000: overridden twice, by One and Two",
    };
    EXPECT_EQ(p, want);
    // Installing keeps the first definition and the first override.
    GuestMemory mem;
    testing::internal::CaptureStderr();
    guest_table_install(table);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[TABLE] 0x20000: defined twice, as Mid and MidAgain"), std::string::npos) << err;
    EXPECT_EQ(LookupGuestFunction(kMid), Mid);
    EXPECT_EQ(LookupGuestFunction(kLast), nullptr);
    EXPECT_EQ(LookupGuestFunction(kFirst), Plain);
    EXPECT_EQ(GuestFunctionCount(), 2u);
    guest_table_install(nullptr, 0);
}

TEST_P(DispatchTest, UnresolvedReportListsTheRingOldestFirst) {
    // Twenty functions 0x10 apart, then one unresolvable target.
    std::vector<GuestFunctionEntry> table;
    for (uint32_t i = 0; i < 20; i++) table.push_back({0x30000 + 0x10 * i, Plain, "Plain"});
    install(table.data(), table.size());
    GuestContext& c = ctx();
    uint32_t esp0 = c.esp;
    for (uint32_t i = 0; i < 20; i++) call_dispatch(c, 0x30000 + 0x10 * i, kRetAddr);
    EXPECT_EQ(g_runs, 20);
    EXPECT_EQ(c.esp, esp0);
    testing::internal::CaptureStderr();
    c.eax = 4;
    call_dispatch(c, 0x12345, kRetAddr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.eax, 0u);
    EXPECT_EQ(c.esp, esp0);
    // Calls 6..20 and the failed 21st, oldest first.
    std::string expect = "[ICALL] Failed to resolve VA 0x00012345 (total calls: 21)\n  Recent ICALL targets:\n";
    char line[64];
    for (int k = 0; k < 15; k++) {
        std::snprintf(line, sizeof line, "    [%2d] 0x%08X\n", k, 0x30000 + 0x10 * (k + 5));
        expect += line;
    }
    expect += "    [15] 0x00012345\n";
    EXPECT_EQ(err, expect);
}

TEST_P(DispatchTest, UnresolvedReportSkipsEmptyRingSlots) {
    GuestContext& c = ctx();
    testing::internal::CaptureStderr();
    call_dispatch(c, 0x12345, kRetAddr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ICALL] Failed to resolve VA 0x00012345 (total calls: 1)\n  Recent ICALL targets:\n"
              "    [15] 0x00012345\n");
}

TEST_P(DispatchTest, DispatchedJump) {
    GuestContext& c = ctx();
    uint32_t esp0 = c.esp;
    c.seh_ebp = 0x999;
    // A resolved jump tail-calls the target, which returns for the jumping
    // function (the caller pushed the return address).
    push32(c, kRetAddr);
    jump_dispatch(c, 0x1234, kFirst);
    EXPECT_EQ(g_last, kFirst);
    EXPECT_EQ(c.seh_ebp, 0x1234u);
    EXPECT_EQ(c.esp, esp0);
    EXPECT_EQ(icall_recent.total, 0u);  // jumps do not touch the ring
    // An unresolved one reports, returns 0 and removes the return address.
    push32(c, kRetAddr);
    c.eax = 3;
    testing::internal::CaptureStderr();
    jump_dispatch(c, 0x1234, kMidInside);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to resolve VA 0x00020004"), std::string::npos);
    EXPECT_EQ(c.eax, 0u);
    EXPECT_EQ(c.esp, esp0);
}

TEST_P(DispatchTest, HistogramCountsAndReportsBusiestFirst) {
    platform::env_set("VLK_ICALL_HIST", "1");
    icall_reset_for_tests();
    ASSERT_TRUE(icall_hist_enabled);
    GuestContext& c = ctx();
    uint32_t esp0 = c.esp;
    // The first sample reports at once (no report yet), then every 5 s.
    testing::internal::CaptureStderr();
    call_dispatch(c, kFirst, kRetAddr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kHistHeader + hist_line(1, kFirst));

    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; i++) {
        call_dispatch(c, kMid, kRetAddr);
        c.esp = esp0;  // Mid removes two arguments nobody pushed
    }
    for (int i = 0; i < 3; i++) call_dispatch(c, kLast, kRetAddr);
    for (int i = 0; i < 3; i++) call_dispatch(c, kFirst, kRetAddr);
    for (int i = 0; i < 2; i++) call_dispatch(c, kGpuFrameDoneAddress, kRetAddr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(c.esp, esp0);
    EXPECT_EQ(g_last, kGpuFrameDoneAddress);  // no override installed: the table row runs
    testing::internal::CaptureStderr();
    icall_hist_report();
    std::string err = testing::internal::GetCapturedStderr();
    // Ties go to the lower slot: (a * 6577) mod 8192.
    uint32_t slot_last = (kLast * 6577u) % 8192, slot_first = (kFirst * 6577u) % 8192;
    uint32_t tie_a = slot_last < slot_first ? kLast : kFirst;
    uint32_t tie_b = slot_last < slot_first ? kFirst : kLast;
    EXPECT_EQ(err, kHistHeader + hist_line(5, kMid) + hist_line(3, tie_a) + hist_line(3, tie_b) +
                       hist_line(2, kGpuFrameDoneAddress));
    // Every count is back to zero.
    testing::internal::CaptureStderr();
    icall_hist_report();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kHistHeader);
}

TEST_P(DispatchTest, HistogramReportHasAtMostThirtyLines) {
    platform::env_set("VLK_ICALL_HIST", "1");
    icall_reset_for_tests();
    testing::internal::CaptureStderr();
    icall_hist_record(1);  // the first sample reports at once; later ones wait
    testing::internal::GetCapturedStderr();
    for (uint32_t a = 100; a < 140; a++)
        for (uint32_t n = 0; n < a; n++) icall_hist_record(a);
    testing::internal::CaptureStderr();
    icall_hist_report();
    std::string err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (char ch : err) lines += ch == '\n';
    EXPECT_EQ(lines, 31u);
    EXPECT_EQ(err.find(kHistHeader + hist_line(139, 139)), 0u) << err;
    EXPECT_NE(err.find(hist_line(110, 110)), std::string::npos);
    EXPECT_EQ(err.find("0x0000006D"), std::string::npos);  // 31st busiest
}

TEST_P(DispatchTest, HistogramFullTableDropsTheSample) {
    platform::env_set("VLK_ICALL_HIST", "1");
    icall_reset_for_tests();
    testing::internal::CaptureStderr();
    for (uint32_t i = 0; i < 8192; i++) icall_hist_record(0x100000 + i);
    icall_hist_report();  // counts to zero; the 8192 addresses stay
    testing::internal::GetCapturedStderr();
    for (int i = 0; i < 7; i++) icall_hist_record(0x900000);  // no slot left: dropped, no endless probe
    for (int i = 0; i < 4; i++) icall_hist_record(0x100005);
    testing::internal::CaptureStderr();
    icall_hist_report();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kHistHeader + hist_line(4, 0x100005));
}

TEST_P(DispatchTest, CallAllGuestFunctionsCallsEveryEntryInOrder) {
    std::vector<GuestFunctionEntry> table;
    for (uint32_t i = 0; i < 5; i++) table.push_back({0x40000 + 0x10 * i, Plain, "Plain"});
    install(table.data(), table.size());
    GuestContext& c = ctx();
    // Each Plain performs a return: give each its return address.
    for (int i = 0; i < 5; i++) push32(c, kRetAddr);
    uint32_t esp0 = c.esp;
    EXPECT_EQ(CallAllGuestFunctions(), 5u);
    EXPECT_EQ(g_runs, 5);
    EXPECT_EQ(c.esp, esp0 + 20);
}

}  // namespace
