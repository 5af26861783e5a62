#include "platform/cpu_time.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

namespace platform {

namespace {
uint64_t clock_us(clockid_t clock) {
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return 0;
    return uint64_t(ts.tv_sec) * 1'000'000 + uint64_t(ts.tv_nsec) / 1000;
}
}  // namespace

uint64_t thread_cpu_time_us() { return clock_us(CLOCK_THREAD_CPUTIME_ID); }

uint64_t process_cpu_time_us() { return clock_us(CLOCK_PROCESS_CPUTIME_ID); }

int cpu_count() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int(n) : 1;
}

}  // namespace platform
