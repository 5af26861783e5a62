// The audio processor's voice processor: one APU frame (32 samples) of 64
// active voices with linear or sinc resampling, or with the positional
// filters; the sinc tables built while voices play at many upward pitches;
// and the APU thread's pacing against SDL's dummy driver for ten seconds.
#include <benchmark/benchmark.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "audio/apu_methods.h"
#include "audio/apu_output.h"
#include "audio/apu_state.h"
#include "audio/apu_thread.h"
#include "audio/apu_voices.h"
#include "bench_layout.h"
#include "guest/memory.h"

namespace {

using namespace audio;

constexpr uint32_t kVd = 0x00200000;
constexpr uint32_t kSg = 0x00210000;
constexpr uint32_t kNotify = 0x00212000;
constexpr uint32_t kData = 0x00300000;
constexpr uint32_t kFrames = 4096;  // per voice, looping
constexpr uint32_t kVoiceBytes = kFrames * 2;

using bench_support::Layout;

// 64 looping mono voices on list 1 (voices first .. first + 63), each
// pitched up by a different amount so every voice interpolates.
struct Voices {
    explicit Voices(uint32_t first, bool positional) {
        s = std::make_unique<MCPXAPUState>();
        s->ram = xbox_RamView();
        s->regs[kApuVoiceBase] = kVd;
        s->regs[kApuSgeBase] = kSg;
        s->regs[kApuNotifierBase] = kNotify;
        for (uint32_t l = 1; l <= 3; ++l) s->regs[apu_list_top(l)] = kApuListEnd;
        s->positional_on = positional;
        std::mt19937 rng(5);
        const uint32_t pages = 64 * kVoiceBytes / 0x1000;
        for (uint32_t p = 0; p < pages; ++p) guest::st32(kSg + p * 8, kData + p * 0x1000);
        for (uint32_t a = 0; a < 64 * kVoiceBytes; a += 2) guest::st16(kData + a, uint16_t(rng() % 20000 - 10000));
        for (uint32_t n = 0; n < 64; ++n) {
            const uint32_t v = first + n, vd = kVd + v * 128;
            for (uint32_t o = 0; o < 128; o += 4) guest::st32(vd + o, 0);
            guest::st32(vd + kVdBins, 0 | (1u << 5) | (2u << 10) | (3u << 16) | (4u << 21) | (5u << 26));
            guest::st32(vd + kVdFormat, (1u << 30) | (1u << 28) | kFmtLoop);
            guest::st32(vd + kVdBufferBase, n * kVoiceBytes);
            guest::st32(vd + kVdEnd, kFrames - 1);
            guest::st32(vd + kVdVolume0, 0x00400040);
            guest::st32(vd + kVdVolume0 + 4, 0xFFFFFFFF);
            guest::st32(vd + kVdVolume0 + 8, 0xFFFFFFFF);
            guest::st32(vd + kVdMisc, 1u << 16);  // the filter on
            guest::st32(vd + kVdFilterA, uint32_t(uint16_t(int16_t(-2000))) | (0x4000u << 16));
            guest::st32(vd + kVdPositional, positional ? 1 : 0xFFFF);
            const uint32_t next = n + 1 < 64 ? v + 1 : 0xFFFF;
            guest::st32(vd + kVdPitchLink, next | (uint32_t(150 + 61 * n) << 16));
            guest::st32(vd + kVdState, kVdStateActive);
            if (positional) {
                ApuVoicePositional& p = s->positional[v];
                for (uint32_t k = 0; k < kApuHrirTaps; ++k) {
                    p.left_taps[k] = p.left_target[k] = float(rng() % 100) / 400.0f;
                    p.right_taps[k] = p.right_target[k] = float(rng() % 100) / 400.0f;
                }
                p.delay = p.target_delay = float(int(rng() % 40) - 20) + 0.5f;
            }
        }
        s->regs[apu_list_top(1)] = first;
        for (uint32_t j = 0; j < 4; ++j) s->bins_3d[j] = uint8_t(j);
    }
    std::unique_ptr<MCPXAPUState> s;
};

enum Kind { kLinear, kSinc, kHrtf };

void BM_ApuProcessVoices(benchmark::State& state) {
    Layout layout;
    if (!layout.ok) {
        state.SkipWithError("no guest memory layout");
        return;
    }
    const Kind kind = Kind(state.range(0));
    apu_voices_reset_for_tests();
    apu_voices_set_sinc(kind == kSinc);
    apu_set_positional_mode(kind == kHrtf ? 1 : 0);
    Voices voices(kind == kHrtf ? 0 : 64, kind == kHrtf);
    ApuBins bins;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::memset(bins, 0, sizeof bins);
        apu_process_voices(voices.s.get(), bins);
        benchmark::DoNotOptimize(bins[0][0]);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["voices"] = 64;
    // The share of one core the voice processor takes at 1500 frames per second.
    state.counters["core_pct_at_1500fps"] = seconds / double(std::max<int64_t>(state.iterations(), 1)) * 1500 * 100;
    apu_set_positional_mode(0);
    apu_voices_reset_for_tests();
}
BENCHMARK(BM_ApuProcessVoices)->Arg(kLinear)->Name("BM_ApuProcessVoices/linear")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApuProcessVoices)->Arg(kSinc)->Name("BM_ApuProcessVoices/sinc")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApuProcessVoices)->Arg(kHrtf)->Name("BM_ApuProcessVoices/hrtf")->Unit(benchmark::kMicrosecond);

// Sinc tables built while 64 voices play at 64 different upward pitches
// (cutoffs spread over most of the range), from a cold start.
void BM_ApuSincRebuilds(benchmark::State& state) {
    Layout layout;
    if (!layout.ok) {
        state.SkipWithError("no guest memory layout");
        return;
    }
    apu_voices_reset_for_tests();
    apu_voices_set_sinc(true);
    Voices voices(64, false);
    for (uint32_t n = 0; n < 64; ++n) {
        const uint32_t vd = kVd + (64 + n) * 128;
        guest::st32(vd + kVdPitchLink, (guest::ld32(vd + kVdPitchLink) & 0xFFFF) | (uint32_t(300 + 380 * n) << 16));
    }
    ApuBins bins;
    uint64_t frames = 0;
    for (auto _ : state) {
        std::memset(bins, 0, sizeof bins);
        apu_process_voices(voices.s.get(), bins);
        ++frames;
    }
    state.counters["tables_built"] = double(apu_sinc_rebuilds());
    state.counters["rebuilds_per_s"] = benchmark::Counter(double(apu_sinc_rebuilds()), benchmark::Counter::kIsRate);
    state.counters["frames"] = double(frames);
    apu_voices_reset_for_tests();
}
BENCHMARK(BM_ApuSincRebuilds)->Unit(benchmark::kMicrosecond);

// Ten seconds of the APU thread on SDL's dummy driver with the test tone on:
// the queue's depth sampled every 10 ms after the device started.
void BM_ApuPacing(benchmark::State& state) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    Layout layout;
    if (!layout.ok) {
        state.SkipWithError("no guest memory layout");
        return;
    }
    apu_output_reset_for_tests();
    apu_thread_reset_for_tests();
    apu_install_engine();
    for (auto _ : state) {
        MCPXAPUState* s = apu_init(xbox_RamView());
        if (!s || !apu_sdl_active()) {
            if (s) apu_shutdown(s);
            state.SkipWithError("no SDL dummy device");
            break;
        }
        apu_test_tone_toggle(s);
        const auto start = std::chrono::steady_clock::now();
        int32_t lo = INT32_MAX, hi = 0, underruns = 0;
        double sum = 0;
        uint32_t samples = 0;
        bool started = false;
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const int32_t q = apu_sdl_queued_frames();
            if (q < 0) continue;
            if (!started) {  // let the queue settle for half a second first
                started = std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500);
                continue;
            }
            lo = std::min(lo, q);
            hi = std::max(hi, q);
            sum += q;
            ++samples;
            if (q == 0) ++underruns;
        }
        apu_test_tone_toggle(s);
        apu_shutdown(s);
        state.counters["queue_min"] = lo;
        state.counters["queue_max"] = hi;
        state.counters["queue_mean"] = samples ? sum / samples : 0;
        state.counters["underruns"] = underruns;
        state.counters["target"] = apu_queue_target();
    }
    apu_output_reset_for_tests();
    apu_thread_reset_for_tests();
    apu_reset_seams();
}
BENCHMARK(BM_ApuPacing)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
