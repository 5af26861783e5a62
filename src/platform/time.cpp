#include "platform/time.h"

#include <sched.h>
#include <sys/prctl.h>
#include <time.h>

#include <cerrno>

namespace platform {

namespace {

constexpr uint64_t kNsPerSec = 1'000'000'000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr uint64_t kEpochDelta1601 = 11'644'473'600;

uint64_t clock_ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kNsPerSec + static_cast<uint64_t>(ts.tv_nsec);
}

// The kernel rounds sleeps up by the thread's timer slack (50 us by default);
// short frame-pacing sleeps want it gone.
thread_local bool t_slack_set = false;

void set_timer_slack_once() {
    if (t_slack_set) return;
    t_slack_set = true;
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

}  // namespace

uint64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }
uint64_t monotonic_us() { return monotonic_ns() / 1000; }
uint64_t tick_count_ms() { return monotonic_ns() / 1'000'000; }

uint64_t perf_counter() { return monotonic_ns() / (kNsPerSec / kPerfFrequency); }

uint64_t system_time_1601() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<uint64_t>(ts.tv_sec) + kEpochDelta1601) * 10'000'000 +
           static_cast<uint64_t>(ts.tv_nsec) / 100;
}

void sleep_us(uint64_t us) {
    set_timer_slack_once();
    if (us == 0) return;
    // An absolute deadline: interruptions by signals resume without drift.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t total = static_cast<uint64_t>(now.tv_nsec) + (us % 1'000'000) * 1000;
    timespec until{};
    until.tv_sec = now.tv_sec + static_cast<time_t>(us / 1'000'000 + total / kNsPerSec);
    until.tv_nsec = static_cast<long>(total % kNsPerSec);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

void sleep_ms(uint64_t ms) {
    constexpr uint64_t kMaxMs = UINT64_MAX / 1000;
    sleep_us((ms > kMaxMs ? kMaxMs : ms) * 1000);
}

void yield_thread() { sched_yield(); }

}  // namespace platform
