// The second kernel layer's logger, start-up report and ordinal table.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guest/memory.h"
#include "kernel/kernel_layer.h"
#include "kernel/thunk_target.h"
#include "kernel/virtual_memory.h"
#include "kernel/xbox_io_manager.h"
#include "support/bridge_fixture.h"

namespace {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// "Thunk table: R/378 resolved, U unresolved" -> {R, U}.
std::pair<int, int> report_counts(const std::string& log) {
    std::smatch m;
    static const std::regex re(R"(Thunk table: (\d+)/378 resolved, (\d+) unresolved)");
    if (!std::regex_search(log, m, re)) return {-1, -1};
    return {std::stoi(m[1]), std::stoi(m[2])};
}

class KernelLayerTest : public kernel_testing::BridgeFixture {
protected:
    std::string init_layer() {
        ::testing::internal::CaptureStderr();
        xbox_KernelLayerInit();
        return ::testing::internal::GetCapturedStderr();
    }
    std::filesystem::path temp_file(const char* tag) {
        return std::filesystem::temp_directory_path() /
               ("kbridge-layer-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                "-" + tag + ".txt");
    }
};

TEST_F(KernelLayerTest, ARecordHoldsTimeLevelCategoryAndMessage) {
    ::testing::internal::CaptureStderr();
    xbox_Log(kXboxLogInfo, "MEM", "value %d of %s", 42, "x");
    xbox_Log(kXboxLogWarn, "THREAD", "w");
    xbox_Log(kXboxLogDebug, "IO", "above the threshold of 2");
    const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] INFO  \[MEM   \] value 42 of x)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] WARN  \[THREAD\] w)")))
        << lines[1];
}

TEST_F(KernelLayerTest, WithoutLogFileOnlyErrorsAndWarningsReachStandardError) {
    ASSERT_NE(load({173}), 0u);
    const std::string log = init_layer();
    EXPECT_EQ(xbox_LogThreshold(), kXboxLogWarn);
    EXPECT_EQ(log.find("INFO"), std::string::npos) << log;
    EXPECT_EQ(log.find("initializing"), std::string::npos) << log;
    EXPECT_NE(log.find("WARN  [THUNK ] WARNING: "), std::string::npos) << log;
}

TEST_F(KernelLayerTest, LogLevelVariableIsClampedToTheLevels) {
    struct Case {
        const char* value;
        int32_t threshold;
    } const cases[] = {{"9", 4}, {"-3", 0}, {"word", 0}, {"3", 3}, {"0", 0}, {"", 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value);
        set_env("XBOX_LOG_LEVEL", k.value);
        init_layer();
        EXPECT_EQ(xbox_LogThreshold(), k.threshold);
    }
}

TEST_F(KernelLayerTest, ALogFileTakesTheRecordsAtThresholdTwo) {
    const auto path = temp_file("log");
    set_env("XBOX_KERNEL_LOG", path.string().c_str());
    ASSERT_NE(load({173, 256}), 0u);
    const std::string err = init_layer();
    EXPECT_EQ(xbox_LogThreshold(), kXboxLogInfo);
    xbox_KernelLayerReset();  // closes the file
    const std::string text = read_file(path);
    std::filesystem::remove(path);
    EXPECT_EQ(err, "");
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_GE(lines.size(), 4u) << text;
    EXPECT_NE(lines.front().find("INFO  [THUNK ] === Xbox Kernel Replacement Layer initializing ==="),
              std::string::npos);
    EXPECT_NE(lines[1].find("Kernel version: 1.0.5849.1 (emulated)"), std::string::npos) << lines[1];
    EXPECT_NE(text.find("ERROR [THUNK ] Unresolved kernel ordinal 256"), std::string::npos) << text;
    EXPECT_NE(lines.back().find("=== Xbox Kernel Replacement Layer ready ==="), std::string::npos);
}

TEST_F(KernelLayerTest, AnUnopenableLogFileFallsBackToStandardErrorAtThresholdOne) {
    set_env("XBOX_KERNEL_LOG", "/nonexistent-folder-for-kbridge/log.txt");
    const std::string err = init_layer();
    EXPECT_EQ(xbox_LogThreshold(), kXboxLogWarn);
    EXPECT_NE(err.find("WARN  [THUNK ]"), std::string::npos) << err;
}

TEST_F(KernelLayerTest, SlotsTakeTheExecutablesOrdinalsThenTheBuiltInList) {
    // 140 imports: the first two are served by this layer, the rest never are.
    std::vector<uint32_t> ordinals(140, 256);
    ordinals[0] = 173;  // MmGetPhysicalAddress
    ordinals[1] = 67;   // IoCreateSymbolicLink
    ASSERT_NE(load(ordinals), 0u);
    init_layer();
    const auto table = xbox_KernelLayerTable();
    EXPECT_EQ(table[0], reinterpret_cast<const void*>(&xbox_MmGetPhysicalAddress));
    EXPECT_EQ(table[1], reinterpret_cast<const void*>(&xbox_IoCreateSymbolicLink));
    for (int j = 2; j < 140; ++j) ASSERT_EQ(table[j], reinterpret_cast<const void*>(&xbox_UnresolvedThunk)) << j;
    // Slot 140 on: the built-in list's entries 140 to 146 (353..359), then zeros.
    const auto defaults = xbox_DefaultKernelImports();
    const uint32_t tail[] = {353, 354, 355, 356, 357, 358, 359};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(defaults[140 + i], tail[i]);
    for (size_t i = 147; i < 378; ++i) ASSERT_EQ(defaults[i], 0u);
    ::testing::internal::CaptureStderr();  // the unresolved ones are reported again
    for (int j = 140; j < 147; ++j) {
        const void* want = xbox_ResolveKernelOrdinal(tail[j - 140]);
        EXPECT_EQ(table[j], want ? want : reinterpret_cast<const void*>(&xbox_UnresolvedThunk)) << j;
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(table[353], reinterpret_cast<const void*>(&xbox_UnresolvedThunk));  // ordinal 0 past the list
    // The report as logged with the threshold raised.
    set_env("XBOX_LOG_LEVEL", "2");
    const auto counts = report_counts(init_layer());
    EXPECT_EQ(counts.first + counts.second, 378);
    EXPECT_GE(counts.second, 231 + 138);
    EXPECT_GE(counts.first, 2);
}

TEST_F(KernelLayerTest, WithoutAReadableTableTheBuiltInListIsUsed) {
    set_env("XBOX_LOG_LEVEL", "2");
    // No executable registered: no table address.
    const std::string log = init_layer();
    const auto counts = report_counts(log);
    EXPECT_EQ(counts.first + counts.second, 378) << log;
    EXPECT_GE(counts.second, 232) << log;  // 256 and the 231 zeros past the list
    EXPECT_LE(counts.first, 146) << log;
    EXPECT_NE(log.find("ERROR [THUNK ] Unresolved kernel ordinal 256"), std::string::npos) << log;
    EXPECT_NE(log.find("kernel imports are unresolved - game may crash!"), std::string::npos) << log;
    // An executable whose imports are exactly the built-in list reports the same.
    const auto defaults = xbox_DefaultKernelImports();
    ASSERT_NE(load(std::vector<uint32_t>(defaults.begin(), defaults.begin() + 147)), 0u);
    EXPECT_EQ(report_counts(init_layer()), counts);
}

TEST_F(KernelLayerTest, TheLayerReadsTheImportWordsBeforeTheBridgeRewritesThem) {
    const uint32_t table = load({173, 67});
    ASSERT_NE(table, 0u);
    init_layer();
    init_bridge();
    EXPECT_EQ(guest::ld32(table), 0xFE000000u);
    EXPECT_EQ(xbox_KernelLayerTable()[0], reinterpret_cast<const void*>(&xbox_MmGetPhysicalAddress));
}

TEST_F(KernelLayerTest, ResolvingOrdinalZeroIsSilentAndUnknownOrdinalsAreReported) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(xbox_ResolveKernelOrdinal(0), nullptr);
    EXPECT_EQ(xbox_ResolveKernelOrdinal(7), nullptr);
    EXPECT_EQ(xbox_ResolveKernelOrdinal(400), nullptr);
    EXPECT_NE(xbox_ResolveKernelOrdinal(322), nullptr);  // XboxHardwareInfo, a data object
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_of(log).size(), 2u) << log;
    EXPECT_NE(log.find("Unresolved kernel ordinal 7"), std::string::npos) << log;
    EXPECT_NE(log.find("Unresolved kernel ordinal 400"), std::string::npos) << log;
}

// The mapping covers the kernel's 193 ordinals of the layer: 172 functions and
// 21 data objects.
TEST_F(KernelLayerTest, TheMappingCoversTheLayersOrdinals) {
    const std::set<uint32_t> functions = {
        66,  187, 190, 195, 196, 198, 200, 202, 203, 207, 210, 211, 215, 218, 219, 226, 236, 327, 328,  // files
        165, 166, 167, 168, 169, 170, 171, 172, 173, 175, 176, 177, 178, 179, 180, 181, 182, 183, 184, 199, 217,
        93,  99,  124, 143, 197, 224, 231, 238, 255, 258,  // threads
        97,  107, 113, 119, 137, 145, 149, 150, 153, 158, 159, 186, 189, 192, 193, 221, 222, 225, 233, 234, 235,
        277, 291, 294,                                                               // critical sections
        61,  62,  65,  67,  68,  69,  73,  74,  79,  81,  82,  83,  84,  85,  86,  87,  359,  // I/O manager
        335, 336, 337, 338, 339, 340, 341, 342, 343, 344, 345, 346, 347, 348, 349, 350, 351,  // crypto
        1,   2,   3,   4,   5,   8,   9,   24,  29,  38,  39,  44,  45,  46,  47,  48,  49,  50,  95,  96,
        98,  100, 109, 125, 228, 252, 253, 333, 334, 358, 360,  // HAL, AV, settings
        14,  15,  17,  23,  246, 247, 250, 251, 260, 269, 279, 289, 290, 301, 302, 304, 305, 308, 312, 352,
        361, 362, 363, 364,                                    // run-time library
        129, 160, 161, 126, 127, 128, 139, 142, 151,           // the first layer's own
    };
    const std::set<uint32_t> data = {16,  64,  70,  71,  259, 40,  41,  42,  156, 164, 322,
                                     324, 326, 321, 323, 325, 353, 354, 355, 356, 357};
    ASSERT_EQ(functions.size(), 172u);
    ASSERT_EQ(data.size(), 21u);
    std::set<uint32_t> seen_functions, seen_data;
    for (const KernelLayerRow& r : xbox_KernelLayerRows()) {
        EXPECT_TRUE((r.data ? seen_data : seen_functions).insert(r.ordinal).second) << r.ordinal;
        if (r.data) {
            EXPECT_NE(r.entry, nullptr) << r.name;
        }
    }
    EXPECT_EQ(seen_functions, functions);
    EXPECT_EQ(seen_data, data);
}

// Records written from several threads at once stay whole.
TEST_F(KernelLayerTest, RecordsFromManyThreadsNeverInterleave) {
    const auto path = temp_file("threads");
    set_env("XBOX_KERNEL_LOG", path.string().c_str());
    set_env("XBOX_LOG_LEVEL", "4");
    init_layer();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 300; ++i)
                xbox_Log(kXboxLogTrace, "SYNC", "thread %d record %d %s", t, i, std::string(40, char('a' + t)).c_str());
        });
    for (auto& th : threads) th.join();
    xbox_KernelLayerReset();
    const std::string text = read_file(path);
    std::filesystem::remove(path);
    int records = 0;
    const std::regex record(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] TRACE \[SYNC  \] thread (\d) record \d+ ([a-d])\2{39})");
    for (const std::string& l : lines_of(text)) {
        std::smatch m;
        if (l.find("SYNC") == std::string::npos) continue;
        ASSERT_TRUE(std::regex_match(l, m, record)) << l;
        EXPECT_EQ(m[2].str()[0], char('a' + std::stoi(m[1])));
        ++records;
    }
    EXPECT_EQ(records, 1200);
}

}  // namespace
