// Time-stamp counter, ports and busy-wait back-off.
#include "guest/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "guest/vcpu.h"
#include "platform/time.h"
#include "vcpu_helpers.h"

using namespace guest;
using namespace vcpu_test;

TEST(Machine, CounterArithmetic) {
    struct Case {
        uint64_t delta, frequency, ticks;
    } cases[] = {
        {0, 10'000'000, 0},
        {10'000'000, 10'000'000, 733'333'333},           // one second
        {5'000'000, 10'000'000, 366'666'666},            // half a second, rounded down
        {1, 10'000'000, 73},                             // 100 ns
        {3, 0, 3 * 733'333'333ull},                      // frequency 0 counts as 1
    };
    for (const Case& c : cases) EXPECT_EQ(tsc_from_counter(c.delta, c.frequency), c.ticks) << c.delta;
    // Large deltas do not overflow: compare with exact 128-bit arithmetic.
    uint64_t big = uint64_t{1} << 62;
    unsigned __int128 exact = (unsigned __int128)big * 733'333'333u / 10'000'000u;
    EXPECT_EQ(tsc_from_counter(big, 10'000'000), uint64_t(exact));
}

TEST(Machine, PmTimerCountsAt3579545HzAndWrapsAt24Bits) {
    EXPECT_EQ(pm_timer_from_tsc(0), 0u);
    EXPECT_EQ(pm_timer_from_tsc(kTscFrequency), 3'579'545u);
    // The first tick count that reaches 2^24 timer counts: about 4.69 s.
    unsigned __int128 num = (unsigned __int128)(uint64_t{1} << 24) * kTscFrequency;
    uint64_t wrap = uint64_t((num + kPmTimerFrequency - 1) / kPmTimerFrequency);
    EXPECT_NEAR(double(wrap) / double(kTscFrequency), 4.687, 0.001);
    EXPECT_EQ(pm_timer_from_tsc(wrap - 1), 0xFFFFFFu);
    EXPECT_EQ(pm_timer_from_tsc(wrap), 0u);
    EXPECT_EQ(pm_timer_from_tsc(wrap + kTscFrequency), 3'579'545u);
    // Far out the split arithmetic still matches the exact value.
    uint64_t far = uint64_t{1} << 60;
    unsigned __int128 exact = (unsigned __int128)far * kPmTimerFrequency / kTscFrequency;
    EXPECT_EQ(pm_timer_from_tsc(far), uint32_t(exact & 0xFFFFFF));
}

TEST(Machine, RdtscRunsAt733MHz) {
    uint64_t t0 = platform::monotonic_ns();
    uint64_t a = recomp_rdtsc();
    platform::sleep_us(100000);
    uint64_t b = recomp_rdtsc();
    uint64_t t1 = platform::monotonic_ns();
    double rate = double(b - a) / (double(t1 - t0) / 1e9);
    EXPECT_NEAR(rate, 733'333'333.0, 733'333'333.0 * 0.02);

    uint32_t p0 = recomp_port_in(kPmTimerPort, 4);
    platform::sleep_us(10000);
    uint32_t p1 = recomp_port_in(kPmTimerPort, 4);
    uint32_t counted = (p1 - p0) & 0xFFFFFF;
    EXPECT_GE(counted, 35'000u);  // 10 ms at 3.58 MHz = 35,795
    EXPECT_LT(counted, 200'000u);
    EXPECT_LE(p1, 0xFFFFFFu);
}

TEST(Machine, PortsReportOnce) {
    // Fresh ports on every repetition of the test: each is reported once per process.
    static uint16_t run = 0;
    uint16_t in_port = uint16_t(0x1234 + run), byte_port = uint16_t(0x00FE - run), out_port = uint16_t(0x2000 + run);
    ++run;
    testing::internal::CaptureStderr();
    EXPECT_EQ(recomp_port_in(in_port, 4), 0u);
    EXPECT_EQ(recomp_port_in(in_port, 4), 0u);
    EXPECT_EQ(recomp_port_in(byte_port, 1), 0u);
    recomp_port_out(out_port, 0xAB, 2);
    recomp_port_out(out_port, 0xCD, 2);
    recomp_port_out(in_port, 0xEF, 4);  // outputs are reported apart from inputs
    std::string log = testing::internal::GetCapturedStderr();
    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "[PORT] in32 0x%04X (unmodelled, reads 0)\n"
                  "[PORT] in8 0x%04X (unmodelled, reads 0)\n"
                  "[PORT] out16 0x%04X = 0xAB (ignored)\n"
                  "[PORT] out32 0x%04X = 0xEF (ignored)\n",
                  in_port, byte_port, out_port, in_port);
    EXPECT_EQ(log, expected);
    if (run == 1) {
        EXPECT_EQ(std::string(expected, 41), "[PORT] in32 0x1234 (unmodelled, reads 0)\n");
    }
}

TEST(Machine, Port80C0Toggles) {
    EXPECT_EQ(recomp_port_in(kToggle80C0Port, 1), 0x20u);
    EXPECT_EQ(recomp_port_in(kToggle80C0Port, 1), 0u);
    EXPECT_EQ(recomp_port_in(kToggle80C0Port, 1), 0x20u);
    EXPECT_EQ(recomp_port_in(kToggle80C0Port, 1), 0u);
}

TEST(Machine, SpinBackoffYieldsForTwoMillisecondsThenSleeps) {
    // Called every 100 us for 5 ms: calls before 2001 us into the spin yield.
    SpinState s;
    for (uint64_t t = 0; t <= 5000; t += 100) {
        SpinAction a = spin_backoff_step(s, 0x1234, 1'000'000 + t);
        EXPECT_EQ(a, t < 2001 ? SpinAction::Yield : SpinAction::Sleep) << t;
    }
    // A gap over 300 us starts a new spin; exactly 300 us continues it.
    SpinState g;
    spin_backoff_step(g, 0x10, 0);
    for (uint64_t t = 300; t <= 3000; t += 300) spin_backoff_step(g, 0x10, t);
    EXPECT_EQ(spin_backoff_step(g, 0x10, 3300), SpinAction::Sleep);
    EXPECT_EQ(spin_backoff_step(g, 0x10, 3601), SpinAction::Yield);
    EXPECT_EQ(g.start_us, 3601u);
    // Two loops alternating restart the spin each time.
    SpinState alt;
    for (uint64_t t = 0; t <= 5000; t += 100) {
        EXPECT_EQ(spin_backoff_step(alt, (t / 100) % 2 ? 0x20 : 0x30, t), SpinAction::Yield) << t;
        EXPECT_EQ(alt.start_us, t);
    }
}

// Live: a spinning holder alone on the virtual CPU; once a spin has lasted
// past 2 ms its calls sleep at least 50 us with the virtual CPU released. A
// busy host can deschedule the loop for more than 300 us, which starts a new
// spin, so the test tracks spins as the back-off does and only asks that a
// long one is seen to sleep within a generous window. The exact yield/sleep
// decision is covered with a fake clock above.
TEST(Machine, SpinBackoffLive) {
    static uint32_t loop = 0x4567;
    ++loop;  // a new spin on every repetition
    ASSERT_NE(vcpu_register_thread(0), nullptr);
    uint64_t start = now_us();
    uint64_t spin_start = 0, previous = 0;
    int sleeps = 0;
    while (sleeps == 0 && now_us() - start < 500000) {
        uint64_t t0 = now_us();
        if (previous == 0 || t0 - previous > 300) spin_start = t0;  // the back-off starts a new spin too
        previous = t0;
        recomp_spin_backoff(loop);
        uint64_t t1 = now_us();
        if (t0 - spin_start > 2100 && t1 - t0 >= 50) ++sleeps;
    }
    EXPECT_GT(sleeps, 0);
    EXPECT_TRUE(vcpu_is_holder());
    vcpu_unregister_thread();
}

// The back-off's yield lets a ready thread of lower priority in, long before
// the starvation rule would.
TEST(Machine, SpinBackoffLetsAWaitingThreadRun) {
    std::atomic<bool> spinning{false}, stop{false};
    platform::Handle a = spawn([&] {
        vcpu_register_thread(64);
        spinning = true;
        while (!stop.load()) recomp_spin_tick(0x7777);
        return 0u;
    });
    ASSERT_TRUE(wait_for([&] { return spinning.load(); }));
    std::atomic<int64_t> waited{-1};
    platform::Handle b = spawn([&] {
        uint64_t t0 = now_us();
        vcpu_register_thread(0);
        waited = int64_t(now_us() - t0);
        stop = true;
        return 0u;
    });
    bool ok = join(b);
    stop = true;
    EXPECT_TRUE(ok);
    EXPECT_TRUE(join(a));
    EXPECT_GE(waited.load(), 0);
    EXPECT_LT(waited.load(), 40000);
}
