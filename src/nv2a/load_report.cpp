// The once-every-5-seconds CPU load report of the game, the GPU model and the
// audio mixer threads, and of the whole process.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "nv2a/renderer.h"
#include "platform/cpu_time.h"
#include "platform/time.h"

namespace {

constexpr uint64_t kReportInterval = 5'000'000;  // microseconds
constexpr const char* kSlotNames[kLoadSlots] = {"game", "GPU model", "audio"};

std::atomic<uint64_t> g_samples[kLoadSlots];

struct ReportState {
    std::mutex lock;
    uint64_t previous[kLoadSlots] = {};
    uint64_t previous_process = 0;
    uint64_t last_report = 0;  // 0: none yet
    int cpus = 0;              // 0: not read yet
};
ReportState& state() {
    static ReportState s;
    return s;
}

}  // namespace

void nv2a_load_set_sample(uint32_t slot, uint64_t microseconds) {
    if (slot < kLoadSlots) g_samples[slot].store(microseconds, std::memory_order_relaxed);
}

void nv2a_load_sample_thread(uint32_t slot) { nv2a_load_set_sample(slot, platform::thread_cpu_time_us()); }

std::string nv2a_load_report_line(uint64_t now_us, uint64_t process_us, int cpus) {
    ReportState& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    if (s.last_report == 0) {
        s.last_report = now_us;
        return {};
    }
    if (now_us - s.last_report < kReportInterval) return {};
    const uint64_t elapsed = now_us - s.last_report;
    char line[256];
    int n = std::snprintf(line, sizeof line, "[LOAD]");
    uint64_t samples[kLoadSlots];
    for (uint32_t i = 0; i < kLoadSlots; ++i) {
        samples[i] = g_samples[i].load(std::memory_order_relaxed);
        if (samples[i] == 0 || samples[i] < s.previous[i] || n >= int(sizeof line)) continue;
        n += std::snprintf(line + n, sizeof line - n, "%s %s %llu ms/s", i == 0 ? "" : ",", kSlotNames[i],
                           static_cast<unsigned long long>((samples[i] - s.previous[i]) * 1000 / elapsed));
    }
    if (process_us >= s.previous_process && n < int(sizeof line))
        std::snprintf(line + n, sizeof line - n, ", all threads %llu, of %d on %d CPUs",
                      static_cast<unsigned long long>((process_us - s.previous_process) * 1000 / elapsed),
                      cpus * 1000, cpus);
    for (uint32_t i = 0; i < kLoadSlots; ++i) s.previous[i] = samples[i];
    s.previous_process = process_us;
    s.last_report = now_us;
    return line;
}

void nv2a_load_report() {
    ReportState& s = state();
    int cpus;
    {
        std::lock_guard<std::mutex> lock(s.lock);
        if (s.cpus == 0) s.cpus = platform::cpu_count();
        cpus = s.cpus;
    }
    // The performance counter runs at 10 MHz.
    const std::string line =
        nv2a_load_report_line(platform::perf_counter() / 10, platform::process_cpu_time_us(), cpus);
    if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
}

void nv2a_load_reset() {
    ReportState& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    for (uint32_t i = 0; i < kLoadSlots; ++i) {
        s.previous[i] = 0;
        g_samples[i].store(0, std::memory_order_relaxed);
    }
    s.previous_process = 0;
    s.last_report = 0;
}
