// The host mixer's interception costs: a hooked DirectSound call through the
// dispatch table and its thunk, and how long a hooked call waits for the mixer
// lock while the audio thread renders a full load of voices.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "audio/dsound_hooks.h"
#include "audio/mix_pass.h"
#include "audio/mixer.h"
#include "bench_layout.h"
#include "guest/dispatch.h"
#include "guest/guest_heap.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "guest/translated.h"
#include "platform/env.h"
#include "platform/time.h"

namespace {

using namespace audio;
using guest::st16;
using guest::st32;

constexpr uint32_t kReturnAddress = 0x11234;
constexpr uint32_t kFrame = 0x200000;  // guest stack frame of the calls

uint32_t f32_word(float v) {
    uint32_t w;
    std::memcpy(&w, &v, 4);
    return w;
}

uint32_t mixer(uint32_t op, std::vector<uint32_t> words) {
    words.resize(8, 0);
    uint32_t result = 0;
    dsound_mixer_call(op, 0, words.data(), &result);
    return result;
}

// A guest layout with the thunks installed and no audio device (the output
// renders on its own thread at real-time pace).
struct World {
    World() {
        platform::env_set("VLK_AUDIO", "0");
        const std::vector<uint8_t> image = bench_support::small_image(0x1000, 0xCC);
        xbox_MemoryLayoutInit(image.data(), image.size());
        guest::GuestTable table;
        dsound_register_overrides(table);
        guest::guest_table_install(table);
        guest::exec_range.hi = 0;  // the entry points lie outside the synthetic image
        desc = xbox_HeapAlloc(32, 16);
        format = xbox_HeapAlloc(32, 16);
        out = xbox_HeapAlloc(16, 16);
    }

    // A playing, looping buffer of frames frames with noise in it.
    uint32_t voice(uint16_t tag, uint16_t channels, uint32_t rate, uint32_t flags, uint32_t frames) {
        const uint16_t align = tag == kFormatImaAdpcm ? uint16_t(36 * channels) : uint16_t(2 * channels);
        const uint32_t bytes = tag == kFormatImaAdpcm ? frames / 64 * 36 * channels : frames * align;
        st32(desc + 4, flags);
        st32(desc + 8, bytes);
        st32(desc + 12, format);
        st32(desc + 16, 0);
        st16(format + 0, tag);
        st16(format + 2, channels);
        st32(format + 4, rate);
        st16(format + 12, align);
        st16(format + 14, tag == kFormatImaAdpcm ? 4 : 16);
        mixer(kHookCreateSoundBuffer, {0, desc, out});
        const uint32_t obj = guest::ld32(out);
        DSoundVoice* v = dsound_voice_find(obj);
        std::vector<uint8_t> noise(bytes);
        for (auto& n : noise) n = static_cast<uint8_t>(rng());
        if (v && v->data) guest::copy_in(v->data, noise.data(), bytes);
        mixer(kHookPlay, {obj, 0, 0, 1});
        return obj;
    }

    // The load of a busy scene: 32 pitched PCM voices, 16 ADPCM, 16 mono 3D
    // voices on the positional path, reverb on.
    void busy_scene() {
        for (int i = 0; i < 32; ++i) {
            const uint32_t obj = voice(kFormatPcm, 1 + i % 2, 22050 + 1000 * i, 0, 4096);
            mixer(kHookSetFrequency, {obj, 30000u + 577u * i});
        }
        for (int i = 0; i < 16; ++i) voice(kFormatImaAdpcm, 1 + i % 2, 44100, 0, 64 * 64);
        for (int i = 0; i < 16; ++i) {
            const uint32_t obj = voice(kFormatPcm, 1, 44100, 0x10, 4096);
            mixer(kHookSetPosition, {obj, f32_word(3.0f * i - 20), f32_word(1.0f), f32_word(5.0f + i), 0});
            mixer(kHookSetVelocity, {obj, f32_word(10.0f), 0, f32_word(-20.0f), 0});
        }
        const uint32_t index_table = xbox_HeapAlloc(8192, 16);
        const uint32_t coefficients = xbox_HeapAlloc(4096, 16);
        for (uint32_t i = 0; i < 64; ++i) guest::st8(coefficients + i, static_cast<uint8_t>(i * 37));
        dsound_mixer_set_hrtf_tables(index_table, coefficients);
        dsound_mixer_set_positional_mode(kPositionalMixed);
        const uint32_t listener = xbox_HeapAlloc(48, 16);
        const int32_t levels[] = {-1000, -100, 0, 0, -2602, 0, 200, 0};
        st32(listener + 0, static_cast<uint32_t>(levels[0]));
        st32(listener + 4, static_cast<uint32_t>(levels[1]));
        guest::stf(listener + 12, 1.49f);
        guest::stf(listener + 16, 0.83f);
        st32(listener + 20, static_cast<uint32_t>(levels[4]));
        guest::stf(listener + 24, 0.007f);
        st32(listener + 28, static_cast<uint32_t>(levels[6]));
        guest::stf(listener + 32, 0.011f);
        guest::stf(listener + 36, 100.0f);
        guest::stf(listener + 40, 100.0f);
        guest::stf(listener + 44, 5000.0f);
        mixer(kHookSetI3dl2Listener, {0, listener, 0});
        scene_ready = true;
    }

    uint32_t desc = 0, format = 0, out = 0;
    bool scene_ready = false;
    std::mt19937 rng{7};
};

World& world() {
    static World* w = new World;
    return *w;
}

// SetVolume as the game calls it: the arguments on the guest stack, a
// dispatched call to the entry point, the thunk, the dispatcher, the return.
void BM_DSoundHookCall(benchmark::State& state) {
    World& w = world();
    const uint32_t obj = w.voice(kFormatPcm, 1, 48000, 0, 256);
    guest::GuestContext& c = guest::ctx();
    const uint32_t set_volume = DSoundHookTable[kHookSetVolume].guest_address;
    st32(kFrame, obj);
    int32_t level = -600;
    for (auto _ : state) {
        st32(kFrame + 4, static_cast<uint32_t>(level));
        c.esp = kFrame;
        guest::call_dispatch(c, set_volume, kReturnAddress);
        level = level == -600 ? -1200 : -600;
    }
    if (c.eax != 0 || c.esp != kFrame + 8) state.SkipWithError("the hooked call did not complete");
    mixer(kHookBufferRelease, {obj});
}
BENCHMARK(BM_DSoundHookCall);

// The wait of hooked calls while an audio thread renders the busy scene in
// 512-frame passes: p99 and maximum of the call's duration, which is the
// lock wait plus the call itself.
void BM_MixerLockWait(benchmark::State& state) {
    World& w = world();
    if (!w.scene_ready) w.busy_scene();
    const uint32_t obj = w.voice(kFormatPcm, 1, 48000, 0, 256);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> renders{0};
    std::atomic<uint64_t> render_ns{0};
    std::thread audio([&] {
        std::vector<float> out(512 * 6);
        while (!stop.load(std::memory_order_relaxed)) {
            const uint64_t t0 = platform::monotonic_ns();
            dsound_mixer_render(out.data(), 512);
            render_ns.fetch_add(platform::monotonic_ns() - t0, std::memory_order_relaxed);
            renders.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    guest::GuestContext& c = guest::ctx();
    const uint32_t set_volume = DSoundHookTable[kHookSetVolume].guest_address;
    st32(kFrame, obj);
    st32(kFrame + 4, static_cast<uint32_t>(-300));
    std::vector<uint64_t> waits;
    waits.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        c.esp = kFrame;
        const uint64_t t0 = platform::monotonic_ns();
        guest::call_dispatch(c, set_volume, kReturnAddress);
        waits.push_back(platform::monotonic_ns() - t0);
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::microseconds(97));
        state.ResumeTiming();
    }
    stop = true;
    audio.join();
    std::sort(waits.begin(), waits.end());
    if (waits.empty()) return;
    state.counters["p50_us"] = double(waits[waits.size() / 2]) / 1e3;
    state.counters["p99_us"] = double(waits[waits.size() * 99 / 100]) / 1e3;
    state.counters["max_us"] = double(waits.back()) / 1e3;
    state.counters["renders"] = double(renders.load());
    state.counters["render_us"] = renders.load() ? double(render_ns.load()) / 1e3 / double(renders.load()) : 0.0;
    mixer(kHookBufferRelease, {obj});
}
BENCHMARK(BM_MixerLockWait)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
