// The push-buffer scanner's stand-in: it decodes no command, so its report
// may name only what it really counts (segments and words handed to it).
#include <gtest/gtest.h>

#include <string>

#include "nv2a/pb_scan.h"
#include "platform/env.h"

namespace {

class PbScanTest : public ::testing::Test {
protected:
    void SetUp() override { pb_scan_reset(); }
    void TearDown() override {
        platform::env_set("RECOMP_PB_SCAN", nullptr);
        platform::env_set("RECOMP_PB_EXEC", nullptr);
        platform::env_reset_cache();
        pb_scan_reset();
    }
    static std::string report() {
        ::testing::internal::CaptureStderr();
        pb_report();
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(PbScanTest, ReportsTheSegmentsAndWordsItWasHanded) {
    platform::env_set("RECOMP_PB_SCAN", "1");
    EXPECT_EQ(report(), "[PB] 0 segments, 0 words handed to the scanner (commands not decoded)\n");
    pb_scan_range(0x80000100, 0x80000200);  // 64 words
    pb_scan_range(0x80001000, 0x80001010);  // 4 words
    pb_scan_range(0x80002000, 0x80002000);  // empty: not a segment
    pb_scan_range(0x80003000, 0x80002000);  // backwards: not a segment
    pb_scan_range(0x80000000, 0x80800000);  // 8 MB: only the first 4 MB are walked
    EXPECT_EQ(report(), "[PB] 3 segments, 1048644 words handed to the scanner (commands not decoded)\n");
}

TEST_F(PbScanTest, WithoutTheScanSwitchNothingIsCountedOrPrinted) {
    pb_scan_range(0x80000100, 0x80000200);
    EXPECT_EQ(report(), "");
    // Following the pushbuffer's calls is not built: nothing to report.
    platform::env_set("RECOMP_PB_EXEC", "1");
    pb_scan_range(0x80000100, 0x80000200);
    EXPECT_EQ(report(), "");
    platform::env_set("RECOMP_PB_SCAN", "1");
    EXPECT_EQ(report(), "[PB] 1 segments, 64 words handed to the scanner (commands not decoded)\n");
}

}  // namespace
