// The present pacer's timing: how close to their due times pictures are
// shown (300 pictures due every 16.667 ms into a fake frame presentation), and
// how long an immediate present takes to reach the frame presentation.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "nv2a/present_pacer.h"
#include "platform/time.h"

namespace {

int64_t now_us() { return static_cast<int64_t>(platform::monotonic_us()); }

std::atomic<int> g_shows{0};
std::vector<int64_t> g_show_at(512);
int g_context;

void record_show(void*, bool) {
    int i = g_shows.load(std::memory_order_relaxed);
    if (i < int(g_show_at.size())) g_show_at[size_t(i)] = now_us();
    g_shows.store(i + 1, std::memory_order_release);
}

void install_fake() {
    nv2a_pacer_set_present_hooks({record_show, nullptr});
    nv2a_set_presenter_context(&g_context);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void BM_PacerShowJitter(benchmark::State& state) {
    install_fake();
    constexpr int kPictures = 300;
    constexpr double kPeriodUs = 1e6 / 60.0;
    std::vector<double> error_ms;
    for (auto _ : state) {
        nv2a_present_now(0, 0, 0);
        g_shows = 0;
        int64_t start = now_us() + 20'000;
        std::vector<int64_t> due(kPictures);
        // Queue ahead as a renderer does: at most a few pictures in flight.
        for (int i = 0; i < kPictures; ++i) {
            due[size_t(i)] = start + int64_t(double(i) * kPeriodUs);
            while (i - g_shows.load(std::memory_order_acquire) >= 4) platform::sleep_us(1000);
            nv2a_present_at(uint64_t(i + 1), 640, 480, due[size_t(i)]);
        }
        while (g_shows.load(std::memory_order_acquire) < kPictures) platform::sleep_us(1000);
        for (int i = 0; i < kPictures; ++i)
            error_ms.push_back(double(std::llabs(g_show_at[size_t(i)] - due[size_t(i)])) / 1000.0);
    }
    state.counters["p50_ms"] = percentile(error_ms, 0.50);
    state.counters["p99_ms"] = percentile(error_ms, 0.99);
    state.counters["max_ms"] = percentile(error_ms, 1.0);
}
BENCHMARK(BM_PacerShowJitter)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PresentNowLatency(benchmark::State& state) {
    install_fake();
    std::vector<double> latency_ms;
    uint64_t image = 1;
    for (auto _ : state) {
        g_shows = 0;
        int64_t t0 = now_us();
        nv2a_present_now(image++, 640, 480);
        latency_ms.push_back(double(g_show_at[0] - t0) / 1000.0);
    }
    nv2a_present_now(0, 0, 0);
    state.counters["p50_ms"] = percentile(latency_ms, 0.50);
    state.counters["p99_ms"] = percentile(latency_ms, 0.99);
}
BENCHMARK(BM_PresentNowLatency);

}  // namespace
