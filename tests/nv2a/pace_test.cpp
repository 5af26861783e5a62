// Pace statistics (NV2A_PACE_LOG): what the two report lines add up, and that
// a report starts the next period from zero.
#include <gtest/gtest.h>

#include <string>

#include "nv2a/vblank.h"
#include "platform/env.h"

namespace {

std::string report() {
    ::testing::internal::CaptureStderr();
    nv2a_pace_report();
    return ::testing::internal::GetCapturedStderr();
}

TEST(PaceStatisticsTest, ReportSumsThePeriodAndStartsAgain) {
    // Read once per run: this program sets it before anything asks.
    platform::env_set("NV2A_PACE_LOG", "1");
    ASSERT_TRUE(nv2a_pace_enabled());

    nv2a_pace_flip_stall(2000);
    nv2a_pace_flip_stall(4000);
    nv2a_pace_nap(100);
    nv2a_pace_nap(100);
    nv2a_pace_nap(100);
    nv2a_pace_wait_add(0, 5000);   // no commands
    nv2a_pace_wait_add(0, 1000);
    nv2a_pace_wait_add(3, 2000);   // flip
    nv2a_pace_wait_add(4, 7000);   // other: printed last
    nv2a_pace_wait_add(7, 9000);   // at the gate
    nv2a_pace_wait_add(8, 9000);   // no such bucket: ignored
    nv2a_pace_wait_add(-1, 9000);
    EXPECT_EQ(report(),
              "[PACE] vblank late avg 0.00 max 0.00 ms; release 0, avg 0.00 max 0.00 ms after it; flip stalls 2, avg "
              "3.00 max 4.00 ms; guest naps 3, 0 ms; software methods 0, waited avg 0.000 max 0.00 ms, 0 ms in all\n"
              "[PACE] PFIFO idle: no commands 6, no access 0, software method 0, flip 2, present due 0, halted 0, at "
              "the gate 9, other 7 ms\n");
    EXPECT_EQ(report(),
              "[PACE] vblank late avg 0.00 max 0.00 ms; release 0, avg 0.00 max 0.00 ms after it; flip stalls 0, avg "
              "0.00 max 0.00 ms; guest naps 0, 0 ms; software methods 0, waited avg 0.000 max 0.00 ms, 0 ms in all\n"
              "[PACE] PFIFO idle: no commands 0, no access 0, software method 0, flip 0, present due 0, halted 0, at "
              "the gate 0, other 0 ms\n");
}

TEST(PaceStatisticsTest, SoftwareMethodWaitsRunFromMarkToRelease) {
    platform::env_set("NV2A_PACE_LOG", "1");
    report();
    nv2a_pace_nop_mark(0);  // a release without a start counts nothing
    nv2a_pace_nop_mark(1);
    nv2a_pace_nop_mark(0);
    const std::string line = report();
    EXPECT_NE(line.find("software methods 1, waited avg "), std::string::npos) << line;
}

}  // namespace
