// Kelvin state methods through the real pusher, dispatch and handlers with the
// Null renderer: increasing runs of state words (each run taken by one
// handler call), and single-word headers (one dispatch per method).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "nv2a_bench_device.h"
#include "nv2a/device.h"
#include "nv2a/pgraph_method.h"
#include "nv2a/pusher.h"
#include "nv2a/renderer.h"
#include "support/push_buffer_builder.h"

namespace {

using testing_support::PushBufferBuilder;

constexpr uint32_t kRamhtConfig = 0x00000010;
constexpr uint32_t kKelvinInstance = 0x3000;
constexpr uint32_t kKelvinHandle = 0xBEEF0097;

struct Bench : bench_support::PusherBenchDevice {
    Bench() {
        uint32_t* r = dev->pfifo.regs;
        r[pfifo::kRamhtConfig] = kRamhtConfig;
        r[pfifo::kChannelMode] = 1;
        KelvinContext& k = dev->kelvin;
        k.pgraph_regs[0x144] = 0x10000;
        k.renderer = &nv2a_null_renderer;
        const uint32_t object[4] = {0x97, 0, 0, 0};
        std::memcpy(pramin.data() + kKelvinInstance, object, sizeof object);
        testing_support::write_ramht_entry(pramin.data(), kRamhtConfig, 0, kKelvinHandle,
                                           testing_support::ramht_context(kKelvinInstance, 1, 0));
        nv2a_set_method_dispatch(nullptr);  // pgraph_method
    }
    bool finished(uint32_t put) {
        std::lock_guard<std::mutex> lock(dev->pfifo.lock);
        return dev->pfifo.regs[pfifo::kDmaGet] == put && (dev->pfifo.regs[pfifo::kDmaState] >> 29) == 0;
    }
};

// State families of a frame's set-up, each as one increasing header.
struct Run {
    uint32_t method, words;
};
constexpr Run kRuns[] = {
    {0x0260, 8}, {0x0A60, 8}, {0x0A80, 8}, {0x0AA0, 8}, {0x0AC0, 8}, {0x1E40, 8},
    {0x0440, 16}, {0x0480, 64}, {0x0580, 64}, {0x06C0, 64}, {0x0AE0, 4}, {0x1E80, 4},
};

void BM_PusherStateRuns(benchmark::State& state) {
    Bench b;
    PushBufferBuilder pb;
    pb.method(0, 0, {kKelvinHandle});
    uint64_t words = 0;
    uint32_t value = 1;
    while (pb.end() < (4u << 20)) {
        for (const Run& run : kRuns) {
            std::vector<uint32_t> params(run.words);
            for (uint32_t& p : params) p = value++;
            pb.method(0, run.method, params);
            words += run.words;
        }
    }
    pb.write_to(b.ram.data());
    const uint32_t put = pb.end();
    for (auto _ : state) b.run(put);
    if (!b.finished(put)) state.SkipWithError("the pusher stopped before put");
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(words));
    state.counters["words/s"] = benchmark::Counter(double(words) * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PusherStateRuns)->Unit(benchmark::kMillisecond);

// Raster state one method per header, the way a game toggles it between draws.
constexpr uint32_t kSingles[] = {0x0300, 0x0304, 0x0308, 0x030C, 0x0310, 0x0340, 0x0354, 0x035C,
                                 0x0360, 0x0368, 0x036C, 0x037C, 0x0384, 0x0388, 0x1D78, 0x1E60};

void BM_PusherSingleMethods(benchmark::State& state) {
    Bench b;
    PushBufferBuilder pb;
    pb.method(0, 0, {kKelvinHandle});
    uint64_t methods = 0;
    uint32_t value = 0;
    while (pb.end() < (4u << 20)) {
        for (uint32_t m : kSingles) {
            pb.method(0, m, {value++ & 1});
            ++methods;
        }
    }
    pb.write_to(b.ram.data());
    const uint32_t put = pb.end();
    for (auto _ : state) b.run(put);
    if (!b.finished(put)) state.SkipWithError("the pusher stopped before put");
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(methods));
    state.counters["methods/s"] = benchmark::Counter(double(methods) * double(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PusherSingleMethods)->Unit(benchmark::kMillisecond);

}  // namespace
