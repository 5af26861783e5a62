// PTIMER on a fake clock: the time it reads, the writes that set it, and the
// alarm: when it fires, where it moves and when its host timer is due.
// Expected values are worked out independently (exact integers, see each
// case) rather than with the device's own arithmetic.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "nv2a/device.h"
#include "nv2a/ptimer.h"
#include "platform/time.h"
#include "support/irq_recorder.h"

namespace {

using testing_support::IrqRecorder;

std::atomic<uint64_t> g_now{0};
uint64_t fake_clock() { return g_now.load(); }

constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kCoreHz = 233333324;  // the start NVPLL's clock

class PtimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = kSecond;
        Nv2aDeviceSetup setup;
        setup.ramin = ramin.data();
        setup.irq = IrqRecorder::line3;
        setup.clock = fake_clock;
        nv2a_device_reset(dev.get(), setup);
        wr(0x000140, 1);  // PMC interrupts on
    }

    uint32_t rd(uint32_t offset) { return uint32_t(nv2a_device_read(dev.get(), offset, 4)); }
    void wr(uint32_t offset, uint32_t value) { nv2a_device_write(dev.get(), offset, value, 4); }
    uint64_t time() { return (uint64_t(rd(0x009410)) << 32) | rd(0x009400); }
    int64_t deadline() { return dev->ptimer_alarm_timer.deadline_ns.load(); }
    void fire() {
        nv2a_lock_device();
        nv2a_ptimer_alarm_fired(dev.get());
        nv2a_unlock_device();
    }

    std::unique_ptr<NV2ADevice> dev = std::make_unique<NV2ADevice>();
    std::vector<uint8_t> ramin = std::vector<uint8_t>(nv2a::kPraminSize);
    IrqRecorder irqs;
};

TEST_F(PtimerTest, TimeFollowsTheClockInExactArithmetic) {
    struct Case {
        uint64_t now_ns;
        uint32_t numerator, denominator;
        uint64_t time;  // ((floor(floor(now * 233333324 / 1e9) * den / num) << 5) in 61 bits
    };
    const Case cases[] = {
        {kSecond, 1, 1, 233333324ull << 5},
        {kSecond, 7, 3, 99999996ull << 5},  // 699999972 / 7
        {0, 1, 1, 0},
        {1, 1, 1, 0},
        // now * clock exceeds 64 bits: worked out with unbounded integers.
        {(1ull << 63) + 12345, 1, 1, 0x1bbbb93a5a009e20},
        // the clock count itself exceeds 64 bits and is cut to its low bits:
        // 0x13e93e8678a167eec8caaee0 -> 0x78a167eec8caaee0.
        {~0ull, 3, 0xFFFFFFFF, (0x78a167eec8caaee0ull << 5) & ptimer::kTimeMask},
    };
    for (const Case& c : cases) {
        g_now = c.now_ns;
        wr(0x009200, c.numerator);
        wr(0x009210, c.denominator);
        EXPECT_EQ(time(), c.time) << c.now_ns;
        EXPECT_EQ(rd(0x009400) & 0x1F, 0u);
        EXPECT_EQ(rd(0x009410) >> 29, 0u);
    }
}

TEST_F(PtimerTest, WritingTheTimeKeepsTheOtherHalf) {
    const uint64_t start = time();
    wr(0x009400, 0x12345677);  // bits 0..4 dropped
    EXPECT_EQ(time(), (start & ~0xFFFFFFFFull) | 0x12345660);
    wr(0x009410, 0x1ABCDEF0);
    EXPECT_EQ(time(), (0x1ABCDEF0ull << 32) | 0x12345660);
    // And it runs on from there: one second is 233333324 counts.
    g_now += kSecond;
    EXPECT_EQ(time(), ((0x1ABCDEF0ull << 32) + 0x12345660 + (kCoreHz << 5)) & ptimer::kTimeMask);
}

TEST_F(PtimerTest, ZeroClockOrDivisorStopsTheTimeAndArmsNothing) {
    struct Case {
        const char* what;
        uint32_t offset, value;
    };
    const Case cases[] = {
        {"core clock (NVPLL M = 0)", 0x680500, 0x00011C00},
        {"numerator", 0x009200, 0},
        {"denominator", 0x009210, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        wr(c.offset, c.value);
        const uint64_t t = time();
        g_now += 10 * kSecond;
        EXPECT_EQ(time(), t);
        wr(0x009420, uint32_t(t) + 0x1000);  // an alarm just ahead
        wr(0x009140, 1);
        EXPECT_FALSE(nv2a_timer_pending(&dev->ptimer_alarm_timer));
        EXPECT_EQ(dev->ptimer_intr & 1, 0u);
    }
}

TEST_F(PtimerTest, AlarmArmsTheHostTimerAtTheExactDeadline) {
    // An alarm 58333331 counts (a quarter of 233333324) ahead is 250 ms away.
    const uint64_t t = time();
    const uint64_t ahead = 58333331ull << 5;
    wr(0x009420, uint32_t(t + ahead));
    EXPECT_EQ(dev->ptimer_alarm, t + ahead);
    EXPECT_FALSE(nv2a_timer_pending(&dev->ptimer_alarm_timer));  // not enabled yet
    wr(0x009140, 1);
    EXPECT_EQ(deadline(), int64_t(g_now + kSecond / 4));
    EXPECT_EQ(dev->ptimer_intr, 0u);
    // Numerator 2 halves the count (the time falls back to 116666662 counts)
    // and doubles the core ticks per count: (291666655 - 116666662) * 2 core
    // ticks are exactly 1.5 s. The write re-arms.
    wr(0x009200, 2);
    EXPECT_EQ(time(), 116666662ull << 5);
    EXPECT_EQ(deadline(), int64_t(g_now + 3 * kSecond / 2));
    wr(0x009200, 1);
    EXPECT_EQ(deadline(), int64_t(g_now + kSecond / 4));

    // Due: the status bit and the level rise, and the alarm moves 2^32 time
    // units on (same low word), due again 2^27 counts later:
    // ceil(2^27 * 1e9 / 233333324) = 575218858 ns.
    g_now += kSecond / 4;
    fire();
    EXPECT_EQ(dev->ptimer_intr & 1, 1u);
    EXPECT_EQ(irqs.level(3), 1);
    EXPECT_EQ(dev->ptimer_alarm, t + ahead + (1ull << 32));
    EXPECT_EQ(deadline(), int64_t(g_now + 575218858));
    // Acknowledged: the level drops, the alarm stays armed.
    wr(0x009100, 1);
    EXPECT_EQ(irqs.level(3), 0);
    EXPECT_TRUE(nv2a_timer_pending(&dev->ptimer_alarm_timer));
    // Disabled: the host timer is cancelled.
    wr(0x009140, 0);
    EXPECT_FALSE(nv2a_timer_pending(&dev->ptimer_alarm_timer));
}

TEST_F(PtimerTest, EnablingAPastAlarmRaisesAtOnce) {
    const uint64_t t = time();
    wr(0x009420, uint32_t(t + 64));
    const uint64_t alarm = dev->ptimer_alarm;
    g_now += kSecond / 1000;  // past it, within the same low word
    wr(0x009140, 1);
    EXPECT_EQ(dev->ptimer_intr & 1, 1u);
    EXPECT_EQ(irqs.level(3), 1);
    EXPECT_EQ(dev->ptimer_alarm, alarm + (1ull << 32));
    EXPECT_TRUE(nv2a_timer_pending(&dev->ptimer_alarm_timer));
    EXPECT_GT(deadline(), int64_t(g_now.load()));
}

TEST_F(PtimerTest, StatusReadRunsTheAlarmCheck) {
    const uint64_t t = time();
    wr(0x009420, uint32_t(t + 0x100));
    EXPECT_EQ(rd(0x009100), 0u);
    g_now += kSecond / 1000;  // 233333 counts: past the alarm
    EXPECT_EQ(rd(0x009100) & 1, 1u);
    // Not enabled: PMC does not show it.
    EXPECT_EQ(rd(0x000100) & (1u << 20), 0u);
}

TEST_F(PtimerTest, WritingAnAlarmBelowTheTimeMeansTheNextWrap) {
    g_now = 20 * kSecond;  // time well above 2^32
    const uint64_t t = time();
    ASSERT_GT(t >> 32, 0u);
    wr(0x009420, uint32_t(t) - 0x20);
    EXPECT_EQ(dev->ptimer_alarm, ((t & ~0xFFFFFFFFull) | (uint32_t(t) - 0x20)) + (1ull << 32));
    wr(0x009420, uint32_t(t) + 0x20);
    EXPECT_EQ(dev->ptimer_alarm, (t & ~0xFFFFFFFFull) | (uint32_t(t) + 0x20));
    EXPECT_EQ(rd(0x009420), uint32_t(t) + 0x20);
}

// The timer thread on the real clock: an alarm 2 ms ahead raises the level.
TEST(PtimerThread, AlarmFiresOnTheTimerThread) {
    IrqRecorder irqs;
    auto dev = std::make_unique<NV2ADevice>();
    std::vector<uint8_t> ramin(nv2a::kPraminSize);
    Nv2aDeviceSetup setup;
    setup.ramin = ramin.data();
    setup.irq = IrqRecorder::line3;
    nv2a_device_reset(dev.get(), setup);
    nv2a_ptimer_start(dev.get());
    nv2a_device_write(dev.get(), 0x000140, 1, 4);
    const uint32_t now = uint32_t(nv2a_device_read(dev.get(), 0x009400, 4));
    nv2a_device_write(dev.get(), 0x009420, now + uint32_t((kCoreHz / 500) << 5), 4);
    nv2a_device_write(dev.get(), 0x009140, 1, 4);
    EXPECT_TRUE(irqs.wait_for_raises(3, 1, std::chrono::seconds(5)));
    nv2a_lock_device();
    EXPECT_EQ(dev->ptimer_intr & 1, 1u);
    nv2a_unlock_device();
    nv2a_device_write(dev.get(), 0x009140, 0, 4);
    nv2a_timer_unlink(&dev->ptimer_alarm_timer);
}

// The device timer list on the real clock: the earliest due timer runs first,
// under the device lock; a cancelled one never runs.
TEST(DeviceTimers, RunInDeadlineOrderUnderTheDeviceLock) {
    struct Record {
        std::mutex lock;
        std::vector<int> order;
        bool all_locked = true;
    };
    static Record record;
    {
        std::lock_guard<std::mutex> lock(record.lock);
        record.order.clear();
        record.all_locked = true;
    }
    auto callback = [](void* argument) {
        std::lock_guard<std::mutex> lock(record.lock);
        record.order.push_back(int(reinterpret_cast<intptr_t>(argument)));
        record.all_locked = record.all_locked && nv2a_in_device_lock();
    };
    DeviceTimer timers[3];
    for (intptr_t i = 0; i < 3; ++i) nv2a_timer_init(&timers[i], callback, reinterpret_cast<void*>(i));
    const int64_t now = int64_t(platform::monotonic_ns());
    nv2a_timer_mod(&timers[0], now + 30'000'000);
    nv2a_timer_mod(&timers[1], now + 5'000'000);
    nv2a_timer_mod(&timers[2], now + 200'000'000);
    EXPECT_TRUE(nv2a_timer_pending(&timers[2]));
    nv2a_timer_del(&timers[2]);
    EXPECT_FALSE(nv2a_timer_pending(&timers[2]));
    for (int i = 0; i < 5000; ++i) {
        {
            std::lock_guard<std::mutex> lock(record.lock);
            if (record.order.size() >= 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Past the cancelled timer's deadline.
    while (int64_t(platform::monotonic_ns()) < now + 250'000'000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
        std::lock_guard<std::mutex> lock(record.lock);
        EXPECT_EQ(record.order, (std::vector<int>{1, 0}));
        EXPECT_TRUE(record.all_locked);
    }
    EXPECT_FALSE(nv2a_timer_pending(&timers[0]));  // a fired timer is disarmed
    for (DeviceTimer& t : timers) nv2a_timer_unlink(&t);
}

}  // namespace
