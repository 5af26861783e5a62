// The PFIFO pusher's decoding speed: the drawing skip path (vertex data
// consumed without dispatch while the host Direct3D renderer presents) and
// single-parameter methods through a counting dispatcher. Also the vertical
// blank's cadence against its 60 Hz schedule.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "nv2a/device.h"
#include "nv2a/gpu_start.h"
#include "nv2a/pusher.h"
#include "nv2a/vblank.h"
#include "nv2a_bench_device.h"
#include "support/irq_recorder.h"
#include "support/push_buffer_builder.h"

namespace {

using testing_support::PushBufferBuilder;

using Bench = bench_support::PusherBenchDevice;

uint64_t g_dispatched = 0;
int32_t count_dispatch(NV2ADevice*, uint32_t, uint32_t, uint32_t, const uint32_t*, uint32_t, uint32_t, bool) {
    ++g_dispatched;
    return 1;
}

void BM_PusherSkipPath(benchmark::State& state) {
    Bench b;
    pgraph_vk_set_external_presenter(true);
    nv2a_set_method_dispatch(count_dispatch);
    // Vertex data as a game sends it: inline arrays (non-increasing, 128
    // words) and runs of vertex attributes (increasing, 16 words).
    PushBufferBuilder pb;
    std::vector<uint32_t> inline_words(128, 0x3F800000), attribute_words(16, 0x3F000000);
    while (pb.end() < (8u << 20)) {
        pb.method_ni(0, 0x1818, inline_words);
        pb.method(0, 0x1880, attribute_words);
    }
    pb.write_to(b.ram.data());
    const uint32_t put = pb.end();
    g_dispatched = 0;
    for (auto _ : state) b.run(put);
    if (g_dispatched != 0) state.SkipWithError("the skip path dispatched methods");
    state.SetItemsProcessed(int64_t(state.iterations()) * (put / 4));
    state.counters["words/s"] = benchmark::Counter(double(state.iterations()) * (put / 4), benchmark::Counter::kIsRate);
    pgraph_vk_set_external_presenter(false);
    nv2a_set_method_dispatch(nullptr);
}
BENCHMARK(BM_PusherSkipPath)->Unit(benchmark::kMillisecond);

void BM_PusherHeaders(benchmark::State& state) {
    Bench b;
    nv2a_set_method_dispatch(count_dispatch);
    // Single-parameter methods, each with its own header.
    PushBufferBuilder pb;
    for (uint32_t i = 0; i < (1u << 18); ++i) pb.method(0, 0x1D00 + 4 * (i & 15), {i});
    pb.write_to(b.ram.data());
    const uint32_t put = pb.end();
    g_dispatched = 0;
    for (auto _ : state) b.run(put);
    if (g_dispatched != uint64_t(state.iterations()) * (1u << 18)) state.SkipWithError("methods were lost");
    state.counters["headers/s"] =
        benchmark::Counter(double(state.iterations()) * (1u << 18), benchmark::Counter::kIsRate);
    nv2a_set_method_dispatch(nullptr);
}
BENCHMARK(BM_PusherHeaders)->Unit(benchmark::kMillisecond);

// One second of vertical blanks (60) per iteration: the mean period and the
// 99th percentile of the lateness against the ideal schedule.
void BM_VblankCadence(benchmark::State& state) {
    testing_support::IrqRecorder irqs;
    std::vector<uint8_t> ram(1u << 20), pramin(nv2a::kPraminSize);
    Nv2aConfig config;
    config.ram = ram.data();
    config.ram_size = ram.size();
    config.pramin = pramin.data();
    config.irq = testing_support::IrqRecorder::line3;
    config.null_renderer = 1;
    nv2a_device_init(config);
    nv2a_lock_device();
    nv2a_device.pmc_intr_en = 1;
    nv2a_device.pcrtc_intr_en = 1;
    nv2a_unlock_device();

    std::vector<double> periods, lateness;
    for (auto _ : state) {
        irqs.clear();
        irqs.wait_for_raises(3, 61, std::chrono::seconds(5));
        std::vector<uint64_t> t;
        for (const auto& e : irqs.events())
            if (e.level) t.push_back(e.time_ns);
        if (t.size() < 61) {
            state.SkipWithError("too few vertical blanks");
            break;
        }
        t.resize(61);
        periods.push_back(double(t[60] - t[0]) / 60.0 / 1000.0);
        const double period_ns = 1e9 / 60.0;
        std::vector<double> offsets;
        for (size_t k = 0; k < t.size(); ++k) offsets.push_back(double(t[k]) - double(k) * period_ns);
        const double earliest = *std::min_element(offsets.begin(), offsets.end());
        for (double o : offsets) lateness.push_back((o - earliest) / 1e6);
    }
    nv2a_device_shutdown();
    if (periods.empty()) return;
    double mean = 0;
    for (double p : periods) mean += p;
    mean /= double(periods.size());
    std::sort(lateness.begin(), lateness.end());
    const double p99 = lateness[std::min(lateness.size() - 1, size_t(std::ceil(0.99 * double(lateness.size()))) - 1)];
    state.counters["mean_period_us"] = mean;
    state.counters["period_error_pct"] = std::fabs(mean - 1e6 / 60.0) / (1e6 / 60.0) * 100.0;
    state.counters["p99_late_ms"] = p99;
}
BENCHMARK(BM_VblankCadence)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
