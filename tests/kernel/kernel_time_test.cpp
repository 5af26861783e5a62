// The kernel's clocks, checked against independent computations: the calendar
// from first principles, the C library's wall clock and the C++ steady clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>

#include "guest/translated.h"
#include "kernel/clock.h"
#include "kernel/kernel_time.h"
#include "kernel_exports_fixture.h"

using namespace guest;
using kernel_test::call_export;
using kernel_test::find_export;

namespace {

using Clock = std::chrono::steady_clock;

// Days from 1601-01-01 to the given date, counted year by year and month by
// month with the Gregorian leap rule (no shortcut formula).
int64_t days_since_1601(int year, int month, int day) {
    auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    int64_t days = 0;
    for (int y = 1601; y < year; ++y) days += leap(y) ? 366 : 365;
    const int lengths[12] = {31, leap(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int m = 1; m < month; ++m) days += lengths[m - 1];
    return days + day - 1;
}

// 1601-01-01 was a Monday: weekday 0 = Monday.
int weekday(int64_t days) { return static_cast<int>(days % 7); }

TEST(Calendar, DayCountAgreesWithKnownDates) {
    EXPECT_EQ(weekday(days_since_1601(2005, 3, 1)), 1) << "2005-03-01 was a Tuesday";
    EXPECT_EQ(weekday(days_since_1601(1970, 1, 1)), 3) << "1970-01-01 was a Thursday";
    EXPECT_EQ(weekday(days_since_1601(2000, 2, 29)), 1) << "2000-02-29 was a Tuesday";
    EXPECT_EQ(days_since_1601(1970, 1, 1), 134774);
}

uint64_t read_edx_eax() { return (uint64_t{ctx().edx} << 32) | ctx().eax; }

class KernelTimeTest : public kernel_test::KernelExportsFixture {
protected:
    static kernel::KernelExport ex(const char* name) { return find_export(kernel::timer_exports(), name); }
};

TEST_F(KernelTimeTest, SystemTimeCountsHundredNanosecondsSince1601) {
    const uint64_t unix_epoch_1601 = static_cast<uint64_t>(days_since_1601(1970, 1, 1)) * 86400 * 10'000'000;
    const uint32_t out = kScratch;
    st64(out, 0);
    const std::time_t before = std::time(nullptr);
    EXPECT_EQ(call_export(ex("KeQuerySystemTime"), {out}), 0u);
    const std::time_t after = std::time(nullptr);
    const uint64_t t = ld64(out);
    ASSERT_GE(t, unix_epoch_1601);
    const int64_t seconds = static_cast<int64_t>((t - unix_epoch_1601) / 10'000'000);
    EXPECT_GE(seconds, static_cast<int64_t>(before) - 1);
    EXPECT_LE(seconds, static_cast<int64_t>(after) + 1);
    // Today's weekday by the day count agrees with the C library's.
    std::tm tm{};
    gmtime_r(&before, &tm);
    const int64_t days = static_cast<int64_t>(t / (86400ull * 10'000'000));
    if (static_cast<std::time_t>(seconds) / 86400 == before / 86400) {  // not across midnight
        EXPECT_EQ(weekday(days), (tm.tm_wday + 6) % 7);
    }
    // A null pointer is allowed and the time moves on.
    EXPECT_EQ(call_export(ex("KeQuerySystemTime"), {0}), 0u);
    const uint64_t second = kernel_system_time(nullptr);
    EXPECT_GE(second, t);
}

TEST_F(KernelTimeTest, PerformanceCounterStartsAtOneAndRunsAtItsFrequency) {
    static bool first_call_seen = false;  // once per process (tests may repeat)
    const uint64_t first = (call_export(ex("KeQueryPerformanceCounter"), {}), read_edx_eax());
    if (!first_call_seen) {
        EXPECT_EQ(first, 1u);
    }
    first_call_seen = true;
    call_export(ex("KeQueryPerformanceFrequency"), {});
    const uint64_t frequency = read_edx_eax();
    ASSERT_GT(frequency, 0u);
    // The counter's span lies between two steady-clock spans that enclose it.
    const auto outer0 = Clock::now();
    call_export(ex("KeQueryPerformanceCounter"), {});
    const uint64_t q0 = read_edx_eax();
    const auto inner0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto inner1 = Clock::now();
    call_export(ex("KeQueryPerformanceCounter"), {});
    const uint64_t q1 = read_edx_eax();
    const auto outer1 = Clock::now();
    const double counted = static_cast<double>(q1 - q0) / static_cast<double>(frequency);
    const double inner = std::chrono::duration<double>(inner1 - inner0).count();
    const double outer = std::chrono::duration<double>(outer1 - outer0).count();
    const double tick = 1.0 / static_cast<double>(frequency);
    EXPECT_GE(counted + tick, inner);
    EXPECT_LE(counted, outer + tick);
}

TEST_F(KernelTimeTest, InterruptTimeIsTheTickCountInHundredNanoseconds) {
    const uint64_t ms0 = kernel_tick_count64();
    call_export(ex("KeQueryInterruptTime"), {});
    const uint64_t t = read_edx_eax();
    const uint64_t ms1 = kernel_tick_count64();
    EXPECT_EQ(t % 10000, 0u);
    EXPECT_GE(t / 10000, ms0);
    EXPECT_LE(t / 10000, ms1);
    const uint32_t narrow = kernel_tick_count();
    EXPECT_GE(narrow, static_cast<uint32_t>(ms1));
}

TEST_F(KernelTimeTest, StallSpinsAtLeastTheGivenTime) {
    const auto start = Clock::now();
    EXPECT_EQ(call_export(ex("KeStallExecutionProcessor"), {3000}), 0u);
    EXPECT_GE(Clock::now() - start, std::chrono::microseconds(3000));
    EXPECT_EQ(call_export(ex("KeStallExecutionProcessor"), {0}), 0u);
}

TEST_F(KernelTimeTest, FloatingPointStateExportsDoNothing) {
    const uint32_t area = kScratch;
    fill(area, 0xA5, 16);
    EXPECT_EQ(call_export(ex("KeSaveFloatingPointState"), {area}), 0u);
    EXPECT_EQ(call_export(ex("KeRestoreFloatingPointState"), {area}), 0u);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(ld8(area + i), 0xA5u);
}

}  // namespace
