// Capture, coverage, call trace and profile, configured through the
// environment and re-initialised per test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "guest/capture.h"
#include "guest/translated.h"
#include "platform/env.h"
#include "support/guest_memory.h"

namespace {

using namespace guest;
using testing_support::GuestMemory;
namespace fs = std::filesystem;

constexpr uint32_t kOuter = 0x11000;   // calls kInner
constexpr uint32_t kNoStart = 0x11010; // has an entry check but no table entry
constexpr uint32_t kInner = 0x11030;
constexpr uint32_t kMarker = 0x80000;  // a guest word Outer changes
constexpr uint32_t kRetAddr = 0x00400100;

int g_outer_runs = 0, g_inner_runs = 0, g_nostart_runs = 0;
bool g_running_inside = false;

void Inner() {
    GUEST_ENTRY(kInner);
    GuestContext& c = ctx();
    g_inner_runs++;
    c.ecx += 1;
    ret(c);
}
void Outer() {
    GUEST_ENTRY(kOuter);
    GuestContext& c = ctx();
    g_outer_runs++;
    g_running_inside = capture_running();
    st32(kMarker, ld32(kMarker) + 1);
    call(c, Inner, kOuter + 5);
    c.eax = 0x600D;
    ret(c, 4);
}
void NoStart() {
    GUEST_ENTRY(kNoStart);
    GuestContext& c = ctx();
    g_nostart_runs++;
    ret(c);
}

const GuestFunctionEntry kTable[] = {{kOuter, Outer, "Outer"}, {kInner, Inner, "Inner"}};

std::atomic<uint64_t> g_now{0};
uint64_t fake_now() { return g_now.load(); }

const char* kVars[] = {"RECOMP_COVER_SNAP", "RECOMP_COVER",         "RECOMP_CAPTURE",     "RECOMP_CAPTURE_SKIP",
                       "RECOMP_CAPTURE_DIR", "RECOMP_TRACE_PROFILE", "RECOMP_TRACE_BUDGET", "RECOMP_TRACE_ARGS",
                       "RECOMP_TRACE_DEREF"};

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

uint32_t file_word(const fs::path& p, uint64_t offset) {
    std::ifstream f(p, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    uint32_t v = 0;
    f.read(reinterpret_cast<char*>(&v), 4);
    return v;
}

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::path(testing::TempDir()) / ("vlk_capture_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
        for (const char* v : kVars) platform::env_set(v, nullptr);
        guest_table_install(kTable, std::size(kTable));
        g_now = 0;
        capture_set_clock(fake_now);
        g_outer_runs = g_inner_runs = g_nostart_runs = 0;
        g_running_inside = false;
    }
    void TearDown() override {
        for (const char* v : kVars) platform::env_set(v, nullptr);
        recomp_capture_reinit();
        capture_set_clock(nullptr);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Sets the variables (name, value pairs) and re-reads the configuration.
    void configure(std::initializer_list<std::pair<const char*, std::string>> vars) {
        for (const auto& [k, v] : vars) platform::env_set(k, v.c_str());
        recomp_capture_reinit();
    }
    // Calls Outer with one stack argument, as the game would.
    void call_outer() {
        GuestContext& c = ctx();
        uint32_t esp0 = c.esp;
        push32(c, 0xA1);
        call(c, Outer, kRetAddr);
        EXPECT_EQ(c.esp, esp0);
    }
    void call_inner() {
        GuestContext& c = ctx();
        uint32_t esp0 = c.esp;
        call(c, Inner, kRetAddr);
        EXPECT_EQ(c.esp, esp0);
    }

    GuestMemory mem;
    fs::path dir_;
};

// --- capture ---------------------------------------------------------------

TEST_F(CaptureTest, SingleAddressCapturesTheFirstCallOnly) {
    configure({{"RECOMP_CAPTURE", "0x11000"}, {"RECOMP_CAPTURE_DIR", dir_.string()}});
    EXPECT_EQ(capture_word, kOuter);
    GuestContext& c = ctx();
    c.eax = 7;
    c.ebx = 0xB;
    c.fp[2] = 0.1;
    c.xmm[3].u[1] = 0xFFFFFFFF;
    st32(kMarker, 41);
    uint32_t esp_at_entry = c.esp - 8;  // the argument and the return address

    testing::internal::CaptureStderr();
    call_outer();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_outer_runs, 1);  // run once, by the hook
    EXPECT_EQ(g_inner_runs, 1);
    EXPECT_TRUE(g_running_inside);
    EXPECT_FALSE(capture_running());
    EXPECT_EQ(c.eax, 0x600Du);
    EXPECT_EQ(capture_word, 0u);

    std::string d = dir_.string();
    EXPECT_NE(err.find("[CAPTURE] 0x00011000: pre-state\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[CAPTURE] 0x00011000: post-state written to " + d + "\n"), std::string::npos) << err;
    // The contiguous window is not mapped in this test: its dumps are empty
    // and reported.
    EXPECT_NE(err.find("[CAPTURE] cannot write " + d + "/pre_contig.bin\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[CAPTURE] cannot write " + d + "/post_contig.bin\n"), std::string::npos) << err;

    EXPECT_EQ(read_file(dir_ / "calls.txt"), "00011000\n00011030\n");
    EXPECT_EQ(fs::file_size(dir_ / "pre_low.bin"), 0x4000000u);
    EXPECT_EQ(fs::file_size(dir_ / "post_low.bin"), 0x4000000u);
    EXPECT_EQ(fs::file_size(dir_ / "pre_contig.bin"), 0u);
    EXPECT_EQ(file_word(dir_ / "pre_low.bin", kMarker), 41u);
    EXPECT_EQ(file_word(dir_ / "post_low.bin", kMarker), 42u);
    EXPECT_EQ(file_word(dir_ / "pre_low.bin", esp_at_entry), kRetAddr);

    std::string regs = read_file(dir_ / "pre_regs.txt");
    char head[256];
    std::snprintf(head, sizeof head,
                  "eax 7\necx 0\nedx 0\nebx 11\nesp %u\nesi 0\nedi 0\nebp 0\nseh_ebp 0\nfs_base 16384\ndf 0\n"
                  "fp_top 0\nfp_cw 895\nfp0 0\nfp1 0\nfp2 0.10000000000000001\n",
                  esp_at_entry);
    EXPECT_EQ(regs.find(head), 0u) << regs;
    EXPECT_NE(regs.find("xmm3 0 4294967295 0 0\nxmm4 0 0 0 0\n"), std::string::npos) << regs;
    EXPECT_NE(read_file(dir_ / "post_regs.txt").find("eax 24589\necx 1\n"), std::string::npos);

    // Later calls run normally.
    testing::internal::CaptureStderr();
    call_outer();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_outer_runs, 2);
    EXPECT_EQ(ld32(kMarker), 43u);
}

TEST_F(CaptureTest, ListCapturesEachAddressIntoItsOwnDirectory) {
    configure({{"RECOMP_CAPTURE", "0x11000,0x11030"}, {"RECOMP_CAPTURE_DIR", dir_.string()}});
    EXPECT_EQ(capture_word, kOuter);
    testing::internal::CaptureStderr();
    call_outer();  // Inner runs inside Outer's capture: listed, not captured
    EXPECT_NE(capture_word, 0u);
    call_inner();
    EXPECT_EQ(capture_word, 0u);
    call_outer();
    call_inner();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(dir_ / "00011000" / "calls.txt"), "00011000\n00011030\n");
    EXPECT_EQ(read_file(dir_ / "00011030" / "calls.txt"), "00011030\n");
    EXPECT_NE(err.find("post-state written to " + (dir_ / "00011030").string() + "\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "calls.txt"));
    EXPECT_EQ(g_outer_runs, 2);
    EXPECT_EQ(g_inner_runs, 4);
    size_t pre_lines = 0;
    for (size_t at = 0; (at = err.find(": pre-state", at)) != std::string::npos; at++) pre_lines++;
    EXPECT_EQ(pre_lines, 2u);
}

TEST_F(CaptureTest, SkipCountLetsTheFirstEntriesPass) {
    configure({{"RECOMP_CAPTURE", "0x11030"},
               {"RECOMP_CAPTURE_SKIP", "2"},
               {"RECOMP_CAPTURE_DIR", dir_.string()}});
    testing::internal::CaptureStderr();
    call_inner();
    call_inner();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(dir_ / "calls.txt"));
    testing::internal::CaptureStderr();
    call_inner();  // the third
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[CAPTURE] 0x00011030: pre-state\n"), std::string::npos);
    EXPECT_EQ(read_file(dir_ / "calls.txt"), "00011030\n");
    EXPECT_EQ(g_inner_runs, 3);
    EXPECT_EQ(capture_word, 0u);
}

TEST_F(CaptureTest, ListSkipCountsPerAddress) {
    configure({{"RECOMP_CAPTURE", "0x11030,0x11000"},
               {"RECOMP_CAPTURE_SKIP", "1"},
               {"RECOMP_CAPTURE_DIR", dir_.string()}});
    testing::internal::CaptureStderr();
    call_inner();  // Inner: skipped once
    call_outer();  // Outer: skipped once; Inner inside it is the second Inner entry: captured
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("0x00011030: pre-state"), std::string::npos);
    EXPECT_EQ(err.find("0x00011000: pre-state"), std::string::npos);
    testing::internal::CaptureStderr();
    call_outer();
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("0x00011000: pre-state"), std::string::npos);
    EXPECT_EQ(capture_word, 0u);
}

TEST_F(CaptureTest, AddressWithoutFunctionIsNeverCaptured) {
    configure({{"RECOMP_CAPTURE", "0x11010"}, {"RECOMP_CAPTURE_DIR", dir_.string()}});
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) {
        GuestContext& c = ctx();
        call(c, NoStart, kRetAddr);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_nostart_runs, 3);
    EXPECT_EQ(capture_word, kNoStart);
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(CaptureTest, DelayHoldsTheCaptureBack) {
    g_now = 10000;
    configure({{"RECOMP_CAPTURE", "69680@500"}, {"RECOMP_CAPTURE_DIR", dir_.string()}});  // 69680 = 0x11030
    EXPECT_EQ(capture_word, kInner);
    testing::internal::CaptureStderr();
    g_now = 10499;
    call_inner();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    g_now = 10500;
    testing::internal::CaptureStderr();
    call_inner();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("pre-state"), std::string::npos);
}

TEST_F(CaptureTest, CaptureWordZeroNeverCallsTheHook) {
    configure({{"RECOMP_CAPTURE", "0x11030"}, {"RECOMP_CAPTURE_DIR", dir_.string()}});
    capture_word = 0;
    testing::internal::CaptureStderr();
    call_inner();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_inner_runs, 1);
    EXPECT_TRUE(fs::is_empty(dir_));
    // The configuration was live: with the word back the entry is captured.
    capture_word = kInner;
    testing::internal::CaptureStderr();
    call_inner();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("pre-state"), std::string::npos);
}

TEST_F(CaptureTest, DumpWritesAPartlyMappedRangeShort) {
    // 1 MB of the contiguous window mapped, the rest not.
    ASSERT_NE(mem.space().commit(0x80000000, 0x100000, "contig head"), nullptr);
    st32(0x80000010, 0xC0FFEE);
    testing::internal::CaptureStderr();
    capture_dump_state(dir_.string().c_str(), "x");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[CAPTURE] cannot write " + (dir_ / "x_contig.bin").string() + "\n");
    EXPECT_EQ(fs::file_size(dir_ / "x_contig.bin"), 0x100000u);
    EXPECT_EQ(file_word(dir_ / "x_contig.bin", 0x10), 0xC0FFEEu);
    EXPECT_EQ(fs::file_size(dir_ / "x_low.bin"), 0x4000000u);
    EXPECT_TRUE(fs::exists(dir_ / "x_regs.txt"));
}

TEST_F(CaptureTest, WriteFileReportsADirectoryThatCannotTakeIt) {
    std::string missing = (dir_ / "no" / "such").string();
    testing::internal::CaptureStderr();
    capture_write_file(missing.c_str(), "f.bin", "abc", 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[CAPTURE] cannot write " + missing + "/f.bin\n");
    capture_write_file(dir_.string().c_str(), "f.bin", "abc", 3);
    EXPECT_EQ(read_file(dir_ / "f.bin"), "abc");
}

// --- coverage --------------------------------------------------------------

// The coverage file's lines in slot order.
std::string cover_lines(std::vector<std::pair<uint32_t, uint32_t>> counts) {
    auto slot = [](uint32_t a) { return (a * 0x9E3779B1u) >> 16; };
    std::sort(counts.begin(), counts.end(), [&](auto x, auto y) { return slot(x.first) < slot(y.first); });
    std::string s;
    char line[32];
    for (auto [a, n] : counts) {
        std::snprintf(line, sizeof line, "%08X %u\n", a, n);
        s += line;
    }
    return s;
}

TEST_F(CaptureTest, CoverWindowCountsBetweenStartAndEndAndWritesOnce) {
    fs::path file = dir_ / "cov.txt";
    configure({{"RECOMP_COVER", "1000-2000:" + file.string()}});
    EXPECT_EQ(capture_word, 1u);
    testing::internal::CaptureStderr();
    g_now = 999;
    call_outer();
    g_now = 1000;
    call_outer();
    call_outer();
    g_now = 1999;
    call_inner();
    EXPECT_FALSE(fs::exists(file));
    g_now = 2000;
    call_inner();  // the first entry after the end writes the file
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[COVER] written to " + file.string() + "\n");
    EXPECT_EQ(read_file(file), cover_lines({{kOuter, 2}, {kInner, 3}}));
    // Functions still run (the hook never runs them itself) and nothing more is
    // counted or written.
    EXPECT_EQ(g_outer_runs, 3);
    EXPECT_EQ(g_inner_runs, 5);
    fs::remove(file);
    testing::internal::CaptureStderr();
    g_now = 5000;
    call_outer();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(CaptureTest, CoverDefaultsAndAnyBase) {
    fs::path old = fs::current_path();
    fs::current_path(dir_);
    configure({{"RECOMP_COVER", "0x3E8-0x7D0"}});  // 1000-2000, written to cover.txt
    g_now = 1500;
    call_inner();
    g_now = 2500;
    testing::internal::CaptureStderr();
    call_inner();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[COVER] written to cover.txt\n");
    EXPECT_EQ(read_file(dir_ / "cover.txt"), cover_lines({{kInner, 1}}));
    fs::current_path(old);

    // Start only: the window never ends.
    configure({{"RECOMP_COVER", "100:" + (dir_ / "open.txt").string()}});
    g_now = 1u << 30;
    testing::internal::CaptureStderr();
    call_inner();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(dir_ / "open.txt"));
}

TEST_F(CaptureTest, CoverSnapshots) {
    std::string base = (dir_ / "snap").string();
    configure({{"RECOMP_COVER_SNAP", base}, {"RECOMP_COVER", "1-2"}, {"RECOMP_CAPTURE", "0x11000"}});
    EXPECT_EQ(capture_word, 1u);  // the first present wins: coverage with snapshots
    call_outer();
    call_inner();
    capture_request_snapshot();
    testing::internal::CaptureStderr();
    call_inner();  // writes the snapshot, clears, then counts this entry
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[COVER] snapshot " + base + ".0\n");
    EXPECT_EQ(read_file(base + ".0"), cover_lines({{kOuter, 1}, {kInner, 2}}));
    capture_request_snapshot();
    testing::internal::CaptureStderr();
    call_outer();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[COVER] snapshot " + base + ".1\n");
    EXPECT_EQ(read_file(base + ".1"), cover_lines({{kInner, 1}}));
    EXPECT_EQ(g_outer_runs, 2);
}

TEST_F(CaptureTest, CoverTakesPrecedenceOverCapture) {
    configure({{"RECOMP_COVER", "0-10:" + (dir_ / "c.txt").string()},
               {"RECOMP_CAPTURE", "0x11030"},
               {"RECOMP_CAPTURE_DIR", dir_.string()}});
    EXPECT_EQ(capture_word, 1u);
    testing::internal::CaptureStderr();
    call_inner();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(dir_ / "calls.txt"));
}

TEST_F(CaptureTest, NothingConfiguredLeavesTheWordZero) {
    configure({});
    EXPECT_EQ(capture_word, 0u);
    configure({{"RECOMP_CAPTURE", ""}, {"RECOMP_COVER", ""}});
    EXPECT_EQ(capture_word, 0u);
}

// --- trace and profile -----------------------------------------------------

TEST_F(CaptureTest, TraceLinesAndBudget) {
    configure({{"RECOMP_TRACE_BUDGET", "4"}});
    GuestContext& c = ctx();
    c.esp = 0x100000;
    st32(0x100000, 0x00401234);
    c.eax = 1;
    c.ecx = 2;
    c.esi = 3;
    c.edi = 4;
    c.ebx = 5;
    testing::internal::CaptureStderr();
    trace_enter("Outer", kOuter);
    trace_esp("Outer", "after push");
    trace_leave("Outer", kOuter);
    trace_enter("Inner", kInner);
    trace_enter("Inner", kInner);  // the budget is spent
    trace_leave("Inner", kInner);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[TRACE] -> Outer (0x00011000)  from=00401234 esp=00100000 eax=00000001 ecx=00000002 "
              "esi=00000003 edi=00000004 ebx=00000005\n"
              "[ESP] Outer @after push  esp=00100000 esi=00000003 edi=00000004\n"
              "[TRACE] <- Outer (0x00011000)  esp=00100000 eax=00000001 ecx=00000002 esi=00000003 "
              "edi=00000004 ebx=00000005\n"
              "[TRACE] -> Inner (0x00011030)  from=00401234 esp=00100000 eax=00000001 ecx=00000002 "
              "esi=00000003 edi=00000004 ebx=00000005\n");

    configure({{"RECOMP_TRACE_BUDGET", "-5"}});
    testing::internal::CaptureStderr();
    trace_enter("Outer", kOuter);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(CaptureTest, TraceArgumentsAndDereference) {
    configure({{"RECOMP_TRACE_ARGS", "2"}, {"RECOMP_TRACE_DEREF", "1"}});
    GuestContext& c = ctx();
    c.esp = 0x100000;
    st32(0x100000, 0x401234);
    st32(0x100004, 0x200000);  // a pointer into RAM
    st32(0x100008, 0x5);       // a small number
    for (uint32_t i = 0; i < 24; i++) st32(0x200000 + 4 * i, 0x100 + i);
    c.eax = 0x200000;
    testing::internal::CaptureStderr();
    trace_enter("F", 0x11000);
    std::string err = testing::internal::GetCapturedStderr();
    std::istringstream lines(err);
    std::string l1, l2, l3, l4, rest;
    std::getline(lines, l1);
    std::getline(lines, l2);
    std::getline(lines, l3);
    std::getline(lines, l4);
    std::getline(lines, rest);
    EXPECT_EQ(l2, "         args: 1=00200000 2=00000005");
    EXPECT_EQ(l3,
              "         arg1 -> [00200000]: 00000100 00000101 00000102 00000103 00000104 00000105 00000106 "
              "00000107 00000108 00000109 0000010A 0000010B");
    EXPECT_EQ(l4.rfind("         [eax=00200000]: 00000100 ", 0), 0u) << l4;
    EXPECT_EQ(l4.size(), std::string("         [eax=00200000]:").size() + 24 * 9);
    EXPECT_EQ(rest, "");

    // An argument count outside 1..32 means 8.
    configure({{"RECOMP_TRACE_ARGS", "99"}});
    testing::internal::CaptureStderr();
    trace_enter("F", 0x11000);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" 8="), std::string::npos);
    EXPECT_EQ(err.find(" 9="), std::string::npos);
}

TEST_F(CaptureTest, ProfileCountsAndReportsHottestFirst) {
    configure({{"RECOMP_TRACE_PROFILE", "5"}});
    testing::internal::CaptureStderr();
    trace_enter("A", 0x11000);
    trace_enter("A", 0x11000);
    trace_enter("B", 0x11030);
    trace_leave("A", 0x11000);  // nothing in profile mode
    trace_esp("A", "x");
    trace_enter("A", 0x11000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    trace_enter("B", 0x11030);  // the fifth entry: the report runs
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\n[PROFILE] 2 functions entered, hottest first:\n"
              "               3  A (0x00011000)\n"
              "               1  B (0x00011030)\n");
    testing::internal::CaptureStderr();
    profile_report();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("               2  B (0x00011030)\n"), std::string::npos);
}

TEST_F(CaptureTest, ProfileTableFullDropsAndSaysSo) {
    configure({{"RECOMP_TRACE_PROFILE", "1000000000"}});
    for (uint32_t i = 0; i < 8193; i++) trace_enter(nullptr, 0x100000 + i);
    for (int i = 0; i < 9; i++) trace_enter("hot", 0x100007);
    testing::internal::CaptureStderr();
    profile_report();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("\n[PROFILE] 8192 functions entered (table full, some dropped), hottest first:\n"
                       "              10  ? (0x00100007)\n"),
              0u)
        << err.substr(0, 200);
    size_t lines = 0;
    for (char ch : err) lines += ch == '\n';
    EXPECT_EQ(lines, 42u);  // the empty line, the header, 40 functions
}

}  // namespace
