#include "nv2a/ptimer.h"

#include <limits>

#include "nv2a/device.h"
#include "platform/time.h"

namespace {

using u128 = unsigned __int128;
constexpr uint64_t kNsPerSecond = 1'000'000'000;
constexpr uint64_t kHighMask = 0x1FFFFFFF00000000ull;  // time bits 32..60
constexpr uint64_t kAlarmLowMask = 0xFFFFFFE0ull;       // alarm bits 5..31

uint64_t now_ns(NV2ADevice* dev) { return dev->clock ? dev->clock() : platform::monotonic_ns(); }

bool clock_stopped(const NV2ADevice* dev) {
    return dev->core_clock_hz == 0 || dev->ptimer_numerator == 0 || dev->ptimer_denominator == 0;
}

uint64_t clock_at(const NV2ADevice* dev, uint64_t now) {
    if (clock_stopped(dev)) return 0;
    u128 t = u128(now) * dev->core_clock_hz / kNsPerSecond;
    t = t * dev->ptimer_denominator / dev->ptimer_numerator;
    return uint64_t(t);
}

uint64_t count_now(NV2ADevice* dev) { return nv2a_ptimer_clock(dev) + uint64_t(dev->ptimer_offset); }

// The next alarm time after `time` whose bits 5..31 are `low`.
uint64_t next_alarm(uint64_t time, uint64_t low) {
    uint64_t next = (time & kHighMask) | (low & kAlarmLowMask);
    if ((time & 0xFFFFFFFFull) >= (low & kAlarmLowMask)) next += uint64_t{1} << 32;
    return next & ptimer::kTimeMask;
}

// The alarm has been reached: raise bit 0 and move the alarm on.
void alarm_passed(NV2ADevice* dev, uint64_t time) {
    dev->ptimer_intr |= 1;
    dev->ptimer_alarm = next_alarm(time, dev->ptimer_alarm);
}

void rearm_if_armed(NV2ADevice* dev) {
    if (nv2a_timer_pending(&dev->ptimer_alarm_timer)) nv2a_ptimer_rearm(dev);
}

// Step of the 0x100 read and of the timer callback: check, and when the alarm
// passed, raise the level and arm for the next one.
void check_and_rearm(NV2ADevice* dev) {
    if (nv2a_ptimer_alarm_check(dev, true)) nv2a_ptimer_rearm(dev);
}

}  // namespace

uint64_t nv2a_ptimer_clock(NV2ADevice* dev) { return clock_at(dev, now_ns(dev)); }

uint64_t nv2a_ptimer_time(NV2ADevice* dev) { return (count_now(dev) << 5) & ptimer::kTimeMask; }

bool nv2a_ptimer_alarm_check(NV2ADevice* dev, bool update_irq) {
    const uint64_t count = count_now(dev);
    // The distance to the alarm in clock counts, as a signed 56-bit number.
    const uint64_t diff = ((dev->ptimer_alarm >> 5) - count) << 8;
    if (int64_t(diff) >> 8 > 0) return false;
    alarm_passed(dev, (count << 5) & ptimer::kTimeMask);
    if (update_irq) nv2a_update_irq(dev);
    return true;
}

void nv2a_ptimer_rearm(NV2ADevice* dev) {
    DeviceTimer* timer = &dev->ptimer_alarm_timer;
    if (!(dev->ptimer_intr_en & 1)) {
        nv2a_timer_del(timer);
        return;
    }
    const uint64_t now = now_ns(dev);
    uint64_t time = ((clock_at(dev, now) + uint64_t(dev->ptimer_offset)) << 5) & ptimer::kTimeMask;
    uint64_t d = (dev->ptimer_alarm - time) & ptimer::kTimeMask;
    if (d == 0 || d >= (uint64_t{1} << 60)) {
        alarm_passed(dev, time);
        nv2a_update_irq(dev);
        d = (dev->ptimer_alarm - time) & ptimer::kTimeMask;
        if (d > (uint64_t{1} << 60) - 16) d = 0;
    }
    // A clock that stands still never reaches the alarm.
    if (clock_stopped(dev)) {
        nv2a_timer_del(timer);
        return;
    }
    const u128 ticks = (u128(d) + 31) / 32;
    const u128 core_ticks = (ticks * dev->ptimer_numerator + dev->ptimer_denominator - 1) / dev->ptimer_denominator;
    u128 ns = (core_ticks * kNsPerSecond + dev->core_clock_hz - 1) / dev->core_clock_hz;
    if (ns < 1) ns = 1;
    const u128 deadline = u128(now) + ns;
    constexpr uint64_t kLatest = uint64_t(std::numeric_limits<int64_t>::max());
    nv2a_timer_mod(timer, int64_t(deadline > kLatest ? kLatest : uint64_t(deadline)));
}

void nv2a_ptimer_alarm_fired(void* device) {
    NV2ADevice* dev = static_cast<NV2ADevice*>(device);
    nv2a_ptimer_alarm_check(dev, true);
    nv2a_ptimer_rearm(dev);
}

uint64_t nv2a_ptimer_read(NV2ADevice* dev, uint32_t offset, uint32_t) {
    switch (offset) {
        case ptimer::kIntr:
            check_and_rearm(dev);
            return dev->ptimer_intr;
        case ptimer::kIntrEnable: return dev->ptimer_intr_en;
        case ptimer::kNumerator: return dev->ptimer_numerator;
        case ptimer::kDenominator: return dev->ptimer_denominator;
        case ptimer::kTimeLow: return uint32_t(nv2a_ptimer_time(dev));
        case ptimer::kTimeHigh: return uint32_t(nv2a_ptimer_time(dev) >> 32) & 0x1FFFFFFF;
        case ptimer::kAlarm: return uint32_t(dev->ptimer_alarm);
        default: return 0;
    }
}

void nv2a_ptimer_write(NV2ADevice* dev, uint32_t offset, uint64_t value64, uint32_t) {
    const uint32_t value = uint32_t(value64);
    switch (offset) {
        case ptimer::kIntr:
            dev->ptimer_intr &= ~value;
            nv2a_update_irq(dev);
            break;
        case ptimer::kIntrEnable:
            dev->ptimer_intr_en = value;
            if (value & 1) {
                nv2a_ptimer_alarm_check(dev, false);
                nv2a_ptimer_rearm(dev);
            } else {
                nv2a_timer_del(&dev->ptimer_alarm_timer);
            }
            nv2a_update_irq(dev);
            break;
        case ptimer::kNumerator:
        case ptimer::kDenominator:
            (offset == ptimer::kNumerator ? dev->ptimer_numerator : dev->ptimer_denominator) = value;
            rearm_if_armed(dev);
            break;
        case ptimer::kTimeLow: {
            const uint64_t time = nv2a_ptimer_time(dev);
            const uint64_t wanted = (time & kHighMask) | (value & kAlarmLowMask);
            dev->ptimer_offset = int64_t((wanted >> 5) - nv2a_ptimer_clock(dev));
            rearm_if_armed(dev);
            break;
        }
        case ptimer::kTimeHigh: {
            const uint64_t count = count_now(dev);
            const uint64_t wanted = (count & 0x7FFFFFFull) | (uint64_t(value & 0x1FFFFFFF) << 27);
            dev->ptimer_offset = int64_t(wanted - nv2a_ptimer_clock(dev));
            rearm_if_armed(dev);
            break;
        }
        case ptimer::kAlarm:
            dev->ptimer_alarm = next_alarm(nv2a_ptimer_time(dev), value);
            nv2a_ptimer_rearm(dev);
            break;
        default: break;
    }
}
