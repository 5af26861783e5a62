// CPU time used so far, for load reports.
#pragma once

#include <cstdint>

namespace platform {

// User + system CPU time of the calling thread, in microseconds (0 when the
// host cannot tell).
uint64_t thread_cpu_time_us();
// User + system CPU time of the whole process, in microseconds (0 when the
// host cannot tell).
uint64_t process_cpu_time_us();
// Processors the process may run on (at least 1).
int cpu_count();

}  // namespace platform
