// The host mixer's mixing pass: a whole 512-frame render of a busy scene, and
// the cost of one voice-frame by kind of voice.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "audio/apu_standins.h"
#include "audio/mix_pass.h"
#include "audio/mixer.h"
#include "audio/reverb.h"
#include "bench_layout.h"
#include "guest/memory.h"

namespace {

using namespace audio;

constexpr uint32_t kIndexTable = 0x00300000;
constexpr uint32_t kCoefficients = 0x00310000;
constexpr uint32_t kSampleBase = 0x00800000;
constexpr uint32_t kVoiceBytes = 0x40000;

struct Scene {
    Scene() {
        ok = bench_support::load_small_layout();
        if (!ok) return;
        std::mt19937 rng(9);
        // Head-related tables with random coefficients and small delays.
        for (uint32_t i = 0; i < 61 * 31; ++i) guest::st16(kIndexTable + 2 * i, uint16_t(i % 512));
        for (uint32_t k = 0; k < 512 * 64; ++k) guest::st8(kCoefficients + k, uint8_t(rng()));
        for (uint32_t e = 0; e < 512 * 2; ++e) guest::st8(kCoefficients + 32 * e + 31, uint8_t(rng() % 8));
        // Random sample memory (PCM and ADPCM alike).
        for (uint32_t a = 0; a < 64 * kVoiceBytes; a += 4) guest::st32(kSampleBase + a, uint32_t(rng()) & 0x0F0F7FFF);
    }
    ~Scene() {
        dsound_mixer_reset_for_tests();
        bench_support::unload_small_layout(ok);
    }
    bool ok = false;
};

enum VoiceKind { kPcm, kPcmPitched, kAdpcm, kMixed3d, kStereo };

DSoundVoice& add(uint32_t n, VoiceKind kind) {
    auto v = std::make_unique<DSoundVoice>();
    v->object = 0x1000 + 0x40 * n;
    v->data = kSampleBase + n * kVoiceBytes;
    v->bytes = kVoiceBytes;
    v->loop_length = kVoiceBytes;
    v->playing = 1;
    v->looping = 1;
    v->bin_count = 3;
    v->bins[0] = 0;
    v->bins[1] = 1;
    v->bins[2] = 10;  // and the reverb send
    switch (kind) {
    case kPcm:
        break;
    case kPcmPitched:
        v->frequency = 22050 + 997 * (n % 20);
        break;
    case kAdpcm:
        v->format_tag = kFormatImaAdpcm;
        v->block_align = 36;
        v->sample_rate = 44100;
        break;
    case kMixed3d:
        v->is_3d = 1;
        v->sample_rate = 32000;
        v->position3d[0] = float(n % 7) - 3.0f;
        v->position3d[1] = 0.5f;
        v->position3d[2] = float(n % 5) - 2.0f;
        v->velocity[2] = 3.0f;
        v->bin_count = 5;
        v->bins[0] = 6;
        v->bins[1] = 7;
        v->bins[2] = 8;
        v->bins[3] = 9;
        v->bins[4] = 2;
        break;
    case kStereo:
        v->channels = 2;
        v->block_align = 4;
        v->frequency = 44100;
        break;
    }
    DSoundVoice& ref = *v;
    dsound_mixer_state().voices[v->object] = std::move(v);
    return ref;
}

void set_up_mixer(bool reverb) {
    dsound_mixer_reset_for_tests();
    dsound_reverb_reset_for_tests();
    apu_set_paused(false);
    DSoundMixerState& st = dsound_mixer_state();
    st.positional_mode.store(kPositionalMixed);
    st.hrtf_index_table = kIndexTable;
    st.hrtf_coefficient_table = kCoefficients;
    if (reverb) {
        DSoundI3dl2Listener l{-1000, -100, 1.49f, 0.83f, -2602, 0.007f, 200, 0.011f, 100.0f, 100.0f, 5000.0f};
        dsound_reverb().set(dsound_reverb_derive(l));
    }
}

void BM_MixerRender64(benchmark::State& state) {
    Scene scene;
    if (!scene.ok) {
        state.SkipWithError("no guest memory layout");
        return;
    }
    set_up_mixer(true);
    uint32_t n = 0;
    for (int i = 0; i < 32; ++i) add(n++, kPcmPitched);
    for (int i = 0; i < 16; ++i) add(n++, kAdpcm);
    for (int i = 0; i < 16; ++i) add(n++, kMixed3d);
    std::vector<float> out(512 * 2);
    for (auto _ : state) {
        dsound_mixer_render(out.data(), 512);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 64 * 512);
}
BENCHMARK(BM_MixerRender64)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// ns per voice-frame for 16 voices of one kind (no reverb).
void BM_MixerVoiceFrame(benchmark::State& state) {
    Scene scene;
    if (!scene.ok) {
        state.SkipWithError("no guest memory layout");
        return;
    }
    set_up_mixer(false);
    VoiceKind kind = VoiceKind(state.range(0));
    for (uint32_t i = 0; i < 16; ++i) add(i, kind);
    for (auto _ : state) {
        dsound_mixer_mix(512);
        benchmark::DoNotOptimize(dsound_mix_buffer().bins.data());
    }
    state.counters["ns_per_voice_frame"] =
        benchmark::Counter(double(state.iterations()) * 16 * 512 / 1e9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MixerVoiceFrame)->ArgName("pcm")->Arg(kPcm);
BENCHMARK(BM_MixerVoiceFrame)->ArgName("pcm_pitched")->Arg(kPcmPitched);
BENCHMARK(BM_MixerVoiceFrame)->ArgName("adpcm")->Arg(kAdpcm);
BENCHMARK(BM_MixerVoiceFrame)->ArgName("mixed_3d")->Arg(kMixed3d);
BENCHMARK(BM_MixerVoiceFrame)->ArgName("stereo")->Arg(kStereo);

}  // namespace
