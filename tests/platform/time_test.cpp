#include "platform/time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

using namespace platform;

namespace {

TEST(Time, PerformanceCounterRunsAtTenMegahertzOnTheMonotonicClock) {
    EXPECT_EQ(perf_frequency(), 10'000'000u);
    uint64_t ns0 = monotonic_ns();
    uint64_t p0 = perf_counter();
    uint64_t t0 = tick_count_ms();
    sleep_ms(5);
    uint64_t p1 = perf_counter();
    uint64_t ns1 = monotonic_ns();
    uint64_t t1 = tick_count_ms();
    EXPECT_GT(p1, p0);
    // One count is 100 ns of the same clock.
    EXPECT_GE(p0 * 100 + 100, ns0);
    EXPECT_LE(p1 * 100, ns1);
    EXPECT_GE(p1 - p0, 5u * 10'000);
    EXPECT_GE(t1 - t0, 4u);
    EXPECT_LE(t1 - t0, ns1 / 1'000'000 - ns0 / 1'000'000 + 1);
    EXPECT_NEAR(static_cast<double>(monotonic_us()), static_cast<double>(monotonic_ns() / 1000), 1000.0);
}

TEST(Time, SleepsLastAtLeastTheirTimeAndNotMuchLonger) {
    struct Case {
        bool in_ms;
        uint64_t amount;
        uint64_t min_us;
    } cases[] = {
        {true, 20, 20'000},
        {false, 1500, 1'500},
        {false, 0, 0},
    };
    for (const Case& k : cases) {
        uint64_t t0 = monotonic_us();
        if (k.in_ms)
            sleep_ms(k.amount);
        else
            sleep_us(k.amount);
        uint64_t took = monotonic_us() - t0;
        EXPECT_GE(took, k.min_us) << k.amount;
        // Generous: loaded machines and sanitizer builds.
        EXPECT_LT(took, k.min_us + 150'000) << k.amount;
    }
    // Another thread sleeps just as well (its own timer slack).
    std::thread t([] {
        uint64_t t0 = monotonic_us();
        sleep_ms(20);
        uint64_t took = monotonic_us() - t0;
        EXPECT_GE(took, 20'000u);
        EXPECT_LT(took, 170'000u);
        yield_thread();
    });
    t.join();
}

TEST(Time, SystemTimeCountsHundredsOfNanosecondsSince1601) {
    // 1970-01-01 is 11644473600 s after 1601-01-01.
    uint64_t st = system_time_1601();
    std::time_t now = std::time(nullptr);
    int64_t unix_seconds = static_cast<int64_t>(st / 10'000'000) - 11'644'473'600LL;
    EXPECT_LE(std::llabs(unix_seconds - static_cast<int64_t>(now)), 1);
    uint64_t st2 = system_time_1601();
    EXPECT_GE(st2, st);
}

}  // namespace
