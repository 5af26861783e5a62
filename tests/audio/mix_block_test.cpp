// The mixing pass works through each voice in blocks of frames (source span
// read once, weights for the whole block, convolutions several frames at a
// time). These tests hold the block path to the frame-by-frame rules: the
// interpolated samples against a reference built from single-sample fetches
// and the Lagrange weights, across loop ends, buffer ends and pass ends; and
// the positional block against the positional path run one frame at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "audio/hrtf.h"
#include "audio/mix_pass.h"
#include "audio/mixer.h"
#include "guest/memory.h"
#include "mix_fixture.h"

namespace {

using namespace audio;
using audio_test::MixFixture;

class MixBlockTest : public MixFixture {};

// What a pass of the voice should produce, frame by frame: the sample of each
// channel read with dsound_voice_fetch (on a copy, whose ADPCM cache it may
// fill) and interpolated with dsound_lagrange_weights.
struct Reference {
    DSoundVoice v;
    int64_t start = 0, end = 0;
    double step = 0.0;

    explicit Reference(const DSoundVoice& voice) : v(voice) {
        const int64_t whole = int64_t(dsound_voice_frames_from_bytes(v, v.bytes));
        end = whole;
        if (v.loop_length != 0) {
            if (v.looping)
                end = std::min<int64_t>(
                    int64_t(dsound_voice_frames_from_bytes(v, uint64_t(v.loop_start) + v.loop_length)), whole);
            start = int64_t(dsound_voice_frames_from_bytes(v, v.loop_start));
        }
        step = double(v.frequency ? v.frequency : v.sample_rate) / 48000.0;
    }
    double tap(int64_t f, uint32_t c) {
        if (f < 0 || f >= end) {
            const int64_t len = end - start;
            if (!v.looping || len <= 0) return 0.0;
            if (f >= end) f = start + (f - end) % len;
            else if (start == 0) f = end - 1 - (-f - 1) % len;
            else return 0.0;
        }
        return dsound_voice_fetch(v, uint64_t(f), c);
    }
    // One pass of n frames: the two channels' samples (zero after a stop).
    void pass(uint32_t n, std::vector<float>* s0, std::vector<float>* s1) {
        s0->assign(n, 0.0f);
        s1->assign(n, 0.0f);
        if (!v.playing) return;
        for (uint32_t i = 0; i < n; ++i) {
            if (int64_t(v.position) >= end) {
                if (start >= end || !v.looping) {
                    v.playing = 0;
                    v.position = 0.0;
                    return;
                }
                v.position -= double(end - start);
                if (v.position >= double(end)) v.position = double(start);
            }
            const int64_t base = int64_t(v.position);
            const double x = v.position - double(base);
            double w[8];
            dsound_lagrange_weights(x, w);
            for (uint32_t c = 0; c < 2; ++c) {
                double s = 0.0;
                if (x == 0.0) {
                    s = tap(base, c);
                } else {
                    for (int j = 0; j < 8; ++j) s += w[j] * tap(base - 3 + j, c);
                }
                (c == 0 ? *s0 : *s1)[i] = float(s);
            }
            if (v.channels < 2) (*s1)[i] = (*s0)[i];
            v.position += step;
        }
    }
};

TEST_F(MixBlockTest, BlocksMatchFrameByFrameFetchesAcrossLoopAndBufferEnds) {
    struct Case {
        const char* name;
        uint16_t format, channels, bits, align;
        uint32_t bytes, loop_start, loop_length;
        uint8_t looping;
        uint32_t frequency;
        double position;
    };
    const uint32_t adpcm = kFormatImaAdpcm;
    const Case cases[] = {
        {"16-bit loop inside the data, taps past its end", kFormatPcm, 1, 16, 2, 2000, 400, 400, 1, 35040, 150.3},
        {"16-bit whole-buffer loop, taps before frame 0", kFormatPcm, 1, 16, 2, 600, 0, 600, 1, 61000, 0.0},
        {"16-bit one-shot stopping inside a pass", kFormatPcm, 1, 16, 2, 1000, 0, 0, 0, 29000, 10.0},
        {"16-bit one-shot with a loop region", kFormatPcm, 1, 16, 2, 1000, 100, 200, 0, 45000, 400.25},
        {"16-bit stereo loop, pitch 1.9", kFormatPcm, 2, 16, 4, 4000, 0, 4000, 1, 91200, 3.5},
        {"8-bit loop", kFormatPcm, 1, 8, 1, 700, 100, 500, 1, 40000, 90.0},
        {"ADPCM loop inside the data", adpcm, 1, 4, 36, 36 * 20, 36 * 3, 36 * 10, 1, 43000, 800.5},
        {"ADPCM stereo whole-buffer loop", adpcm, 2, 4, 72, 72 * 8, 0, 72 * 8, 1, 52000, 0.0},
        {"a step longer than a block's source span", kFormatPcm, 1, 16, 2, 20000, 0, 20000, 1, 48000 * 1500 + 7, 0.0},
        {"48 kHz: whole frames, loop 200..399", kFormatPcm, 1, 16, 2, 2000, 400, 400, 1, 48000, 390.0},
        {"96 kHz stereo: whole frames, two per output frame", kFormatPcm, 2, 16, 4, 800, 0, 800, 1, 96000, 1.0},
    };
    const uint32_t passes[] = {300, 517, 64, 1, 1000};
    std::mt19937 rng(9103);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        std::vector<int16_t> none;
        DSoundVoice& v = add_voice(0x1000, kSamples, none);
        for (uint32_t a = 0; a < c.bytes; ++a) guest::st8(kSamples + a, uint8_t(rng()));
        v.format_tag = c.format;
        v.channels = c.channels;
        v.bits = c.bits;
        v.block_align = c.align;
        v.bytes = c.bytes;
        v.loop_start = c.loop_start;
        v.loop_length = c.loop_length;
        v.looping = c.looping;
        v.frequency = c.frequency;
        v.position = c.position;
        Reference ref(v);
        std::vector<float> s0, s1;
        for (uint32_t n : passes) {
            SCOPED_TRACE(testing::Message() << "pass of " << n << " frames");
            ref.pass(n, &s0, &s1);
            dsound_mixer_mix(n);
            std::vector<float> left = bin_of(0), right = bin_of(1);
            for (uint32_t i = 0; i < n; ++i) {
                ASSERT_NEAR(left[i], s0[i], 1e-6) << "frame " << i;
                ASSERT_NEAR(right[i], s1[i], 1e-6) << "frame " << i;
            }
            ASSERT_EQ(v.playing, ref.v.playing);
            ASSERT_EQ(v.position, ref.v.position);
        }
    }
}

TEST_F(MixBlockTest, PositionalBlockMatchesFrameByFrame) {
    std::mt19937 rng(9104);
    std::uniform_real_distribution<float> u(-1, 1);
    auto random_set = [&](float delay_a, float delay_b) {
        PositionalFilters f{};
        for (float& c : f.a.coefficients) c = u(rng);
        for (float& c : f.b.coefficients) c = u(rng);
        f.a.delay = delay_a;
        f.b.delay = delay_b;
        f.a.peak = int32_t(rng() % kHrtfTaps);
        f.b.peak = int32_t(rng() % kHrtfTaps);
        f.level_a = 0.7f;
        f.level_b = 1.2f;
        f.normaliser = 0.9f;
        f.pan_a = 0.6f;
        f.pan_b = 1.3f;
        return f;
    };
    // Delays past 33 make taps wrap around the 64-sample history ring.
    const PositionalFilters old = random_set(0.0f, 40.0f);
    const PositionalFilters now = random_set(255.0f, 7.0f);
    struct Run {
        uint32_t first, frames;
    };
    const Run runs[] = {{0, 1}, {1, 3}, {4, 128}, {132, 301}, {433, 79}};
    for (int32_t mode : {kPositionalConsole, kPositionalClear, kPositionalMixed}) {
        for (bool fade : {false, true}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << (fade ? " cross-fading" : " one set"));
            PositionalSettings s;
            s.mode = mode;
            s.blend = 0.3f;
            DSoundVoice block_voice, frame_voice;
            const float inv_n = 1.0f / 512.0f;
            for (const Run& r : runs) {
                std::vector<float> dry(r.frames), l(r.frames), rr(r.frames);
                for (float& x : dry) x = u(rng);
                const PositionalFilters& from = fade ? old : now;
                dsound_positional_block(block_voice, from, now, s, dry.data(), r.frames, r.first, inv_n, l.data(),
                                        rr.data());
                for (uint32_t k = 0; k < r.frames; ++k) {
                    float want_l = 0, want_r = 0;
                    dsound_positional_frame(frame_voice, from, now, s, dry[k], float(r.first + k + 1) * inv_n,
                                            &want_l, &want_r);
                    ASSERT_NEAR(l[k], want_l, 1e-6) << "frame " << r.first + k;
                    ASSERT_NEAR(rr[k], want_r, 1e-6) << "frame " << r.first + k;
                }
            }
            EXPECT_EQ(block_voice.history_count, frame_voice.history_count);
            EXPECT_EQ(std::memcmp(block_voice.history, frame_voice.history, sizeof block_voice.history), 0);
        }
    }
}

}  // namespace
