// Virtual-CPU costs: an uncontended release and reacquire, the hand-off
// between two threads that wake each other through events, and the time a
// high-priority thread takes from ready to running against a spinning holder
// (asynchronous preemption).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "guest/vcpu.h"
#include "platform/sync.h"
#include "platform/time.h"

namespace {

using namespace guest;

uint32_t run_fn(void* p) {
    (*static_cast<std::function<void()>*>(p))();
    return 0;
}

void report(benchmark::State& state, std::vector<uint64_t>& samples_ns) {
    if (samples_ns.empty()) return;
    std::sort(samples_ns.begin(), samples_ns.end());
    auto pct = [&](double p) {
        size_t i = std::min(samples_ns.size() - 1, size_t(p * double(samples_ns.size())));
        return double(samples_ns[i]) / 1000.0;
    };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["max_us"] = double(samples_ns.back()) / 1000.0;
}

void BM_VcpuReleaseReacquire(benchmark::State& state) {
    vcpu_register_thread(0);
    for (auto _ : state) {
        vcpu_release();
        vcpu_reacquire();
    }
    vcpu_unregister_thread();
}
BENCHMARK(BM_VcpuReleaseReacquire);

// Two registered threads pass the virtual CPU back and forth: each sets the
// other's event and waits on its own. A sample is the time from one thread's
// set to the other's return from its wait.
void BM_VcpuHandoff(benchmark::State& state) {
    platform::Handle to_a = platform::event_create(false, false);
    platform::Handle to_b = platform::event_create(false, false);
    std::atomic<uint64_t> stamp{0};
    std::atomic<bool> stop{false};
    std::vector<uint64_t> samples;
    samples.reserve(1 << 20);
    std::vector<uint64_t> b_samples;
    b_samples.reserve(1 << 20);
    vcpu_register_thread(0);
    std::function<void()> partner = [&] {
        vcpu_register_thread(0);
        for (;;) {
            vcpu_WaitForSingleObject(to_b, platform::kInfinite);
            if (stop.load()) break;
            b_samples.push_back(platform::monotonic_ns() - stamp.load());
            stamp.store(platform::monotonic_ns());
            platform::event_set(to_a);
        }
    };
    platform::Handle b = vcpu_CreateThread(nullptr, 0, run_fn, &partner, 0, nullptr);
    for (auto _ : state) {
        stamp.store(platform::monotonic_ns());
        platform::event_set(to_b);
        vcpu_WaitForSingleObject(to_a, platform::kInfinite);
        samples.push_back(platform::monotonic_ns() - stamp.load());
    }
    stop = true;
    platform::event_set(to_b);
    vcpu_unregister_thread();
    platform::wait_one(b, platform::kInfinite);
    platform::handle_close(b);
    samples.insert(samples.end(), b_samples.begin(), b_samples.end());
    report(state, samples);
    platform::handle_close(to_a);
    platform::handle_close(to_b);
}
BENCHMARK(BM_VcpuHandoff)->UseRealTime();

// A priority-0 thread spins in this program's code while holding the virtual
// CPU; the priority-64 benchmark thread lets go, sleeps, and takes it back.
// A sample is the time its reacquire takes: ready to running.
void BM_VcpuPreempt(benchmark::State& state) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> spins{0};
    vcpu_register_thread(64);
    std::function<void()> spinner = [&] {
        vcpu_register_thread(0);
        while (!stop.load(std::memory_order_relaxed)) spins.fetch_add(1, std::memory_order_relaxed);
    };
    platform::Handle s = vcpu_CreateThread(nullptr, 0, run_fn, &spinner, 0, nullptr);
    std::vector<uint64_t> samples;
    samples.reserve(1 << 16);
    for (auto _ : state) {
        vcpu_release();
        platform::sleep_us(500);  // the spinner takes over
        uint64_t t0 = platform::monotonic_ns();
        vcpu_reacquire();
        samples.push_back(platform::monotonic_ns() - t0);
    }
    stop = true;
    vcpu_unregister_thread();
    platform::wait_one(s, platform::kInfinite);
    platform::handle_close(s);
    report(state, samples);
}
BENCHMARK(BM_VcpuPreempt)->UseRealTime();

}  // namespace
