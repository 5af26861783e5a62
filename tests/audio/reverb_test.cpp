// The mixer's reverb: parameters derived from listener records (checked by
// hand and by the filters' design criteria), every delay inside its line, the
// decay of the impulse response, the fade on changes, and the crosstalk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "audio/mix_pass.h"
#include "audio/mixer.h"
#include "audio/reverb.h"
#include "mix_fixture.h"
#include "support/scoped_env.h"

namespace {

using namespace audio;

// The I3DL2 default room.
DSoundI3dl2Listener default_room() {
    DSoundI3dl2Listener l{};
    l.room = -1000;
    l.room_hf = -100;
    l.decay_time = 1.49f;
    l.decay_hf_ratio = 0.83f;
    l.reflections = -2602;
    l.reflections_delay = 0.007f;
    l.reverb = 200;
    l.reverb_delay = 0.011f;
    l.diffusion = 100.0f;
    l.density = 100.0f;
    l.hf_reference = 5000.0f;
    return l;
}

// |H| of y = e y + g x at angle w (radians per 24 kHz sample).
double one_pole_gain(const ReverbLowPass& lp, double w) {
    std::complex<double> z = std::polar(1.0, -w);
    return std::abs(double(lp.gain) / (1.0 - double(lp.coefficient) * z));
}

TEST(ReverbParams, DefaultRoomByHand) {
    ReverbParams p = dsound_reverb_derive(default_room());
    // Z = 169: reflections at q(169); D = 263 samples.
    EXPECT_EQ(p.reflections_delay, 168u);
    const uint32_t early[4] = {196, 184, 212, 232};  // q(169 + r(27, 17, 45, 63))
    const uint32_t late[4] = {432, 492, 568, 664};   // q(171 + 264 + offset)
    const uint32_t all_pass[4] = {152, 140, 148, 164};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(p.early_tap[k], early[k]) << k;
        EXPECT_EQ(p.late_tap[k], late[k]) << k;
        EXPECT_EQ(p.all_pass_delay[k], all_pass[k]) << k;
    }
    EXPECT_NEAR(p.early_gain[0], std::pow(10.0, -3602 / 2000.0) * 0.57, 1e-7);
    EXPECT_NEAR(p.early_gain[3], std::pow(10.0, -3602 / 2000.0) * 0.6, 1e-7);
    EXPECT_NEAR(p.output_gain, std::pow(10.0, -800 / 2000.0), 1e-6);
    // Density factor 2.45 < 2.5: spread s = 1.65 x 0.5882353.
    EXPECT_EQ(p.spread_length, 23292u);
    EXPECT_EQ(p.long_first[0], 932u);
    EXPECT_EQ(p.long_second[0], 492u);
    EXPECT_EQ(p.long_first[1], 4520u);  // scaled into the line: 6220 x 5999 / 8252
    EXPECT_NEAR(p.long_gain, 0.0f, 1e-7);  // diffusion 1
    EXPECT_NEAR(p.cross_gain, 0.2f, 1e-7);
    EXPECT_NEAR(p.spread_gain[0], 1.0f, 1e-7);
    EXPECT_NEAR(p.spread_gain[1], -1.0f, 1e-7);

    // The input filter cuts by room HF at the reference frequency (at 48 kHz).
    double w_in = 2 * M_PI * 5000 / 48000;
    EXPECT_NEAR(one_pole_gain(p.input, 0), 1.0, 1e-5);
    EXPECT_NEAR(one_pole_gain(p.input, w_in), std::pow(10.0, -100 / 2000.0), 1e-4);

    // Each feedback line falls 60 dB per decay time at low frequencies and by
    // the decay HF ratio faster at the reference frequency.
    double w = 2 * M_PI * 5000 / 24000;
    for (int k = 0; k < 4; ++k) {
        double m = kReverbFeedbackLength[k] / 24000.0 / double(1.49f) * -6000;
        EXPECT_NEAR(one_pole_gain(p.feedback[k], 0), std::pow(10.0, m / 2000), 1e-5) << k;
        EXPECT_NEAR(one_pole_gain(p.feedback[k], w), std::pow(10.0, m / double(0.83f) / 2000), 1e-5) << k;
    }
}

TEST(ReverbParams, EdgeValues) {
    DSoundI3dl2Listener l = default_room();
    l.decay_time = 0.0f;  // as 0.1 s
    DSoundI3dl2Listener l01 = default_room();
    l01.decay_time = 0.1f;
    EXPECT_EQ(dsound_reverb_derive(l).feedback[0].gain, dsound_reverb_derive(l01).feedback[0].gain);

    l = default_room();
    l.reverb = -10000;
    l.room = 0;
    EXPECT_NEAR(dsound_reverb_derive(l).output_gain, 1e-5, 1e-11);

    l = default_room();
    l.room_hf = 0;  // no high cut: gain -1, coefficient 0
    ReverbParams p = dsound_reverb_derive(l);
    EXPECT_EQ(p.input.coefficient, 0.0f);
    EXPECT_EQ(p.input.gain, -1.0f);

    l = default_room();
    l.diffusion = 0.0f;
    EXPECT_EQ(dsound_reverb_derive(l).long_gain, -1.0f);
}

TEST(ReverbParams, ValuesOutOfRangeAreClampedAndNotANumberIsTheDefault) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    DSoundI3dl2Listener l{};
    l.room = 5000;
    l.room_hf = -20000;
    l.decay_time = nan;
    l.decay_hf_ratio = 9.0f;
    l.reflections = 99999;
    l.reflections_delay = nan;
    l.reverb = -99999;
    l.reverb_delay = 7.0f;
    l.diffusion = -1.0f;
    l.density = nan;
    l.hf_reference = 1e9f;
    DSoundI3dl2Listener c = dsound_i3dl2_clamped(l);
    EXPECT_EQ(c.room, 0);
    EXPECT_EQ(c.room_hf, -10000);
    EXPECT_EQ(c.decay_time, 1.49f);
    EXPECT_EQ(c.decay_hf_ratio, 2.0f);
    EXPECT_EQ(c.reflections, 1000);
    EXPECT_EQ(c.reflections_delay, 0.007f);
    EXPECT_EQ(c.reverb, -10000);
    EXPECT_EQ(c.reverb_delay, 0.1f);
    EXPECT_EQ(c.diffusion, 0.0f);
    EXPECT_EQ(c.density, 100.0f);
    EXPECT_EQ(c.hf_reference, 20000.0f);
}

TEST(ReverbParams, EveryDelayStaysInsideItsLine) {
    // The longest delays the ranges allow (a 0.3 s reflections delay alone is
    // 7201 samples), the shortest, and records with values out of range.
    struct {
        float reflections_delay, reverb_delay, decay, density;
    } cases[] = {{0.3f, 0.1f, 20, 0}, {0.3f, 0.0f, 0.1f, 100}, {0, 0, 0.1f, 100},
                 {0, 0.1f, 20, 100},   {1e9f, 1e9f, 1e9f, -5},  {-1, -1, -1, 1e6f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reflections_delay);
        DSoundI3dl2Listener l = default_room();
        l.reflections_delay = c.reflections_delay;
        l.reverb_delay = c.reverb_delay;
        l.decay_time = c.decay;
        l.density = c.density;
        ReverbParams p = dsound_reverb_derive(l);
        auto inside = [](uint32_t d, uint32_t len) { return d >= 1 && d <= len; };
        EXPECT_TRUE(inside(p.reflections_delay, kReverbLongLine)) << p.reflections_delay;
        for (int k = 0; k < 4; ++k) {
            EXPECT_TRUE(inside(p.early_tap[k], kReverbLongLine)) << p.early_tap[k];
            EXPECT_TRUE(inside(p.late_tap[k], kReverbLongLine)) << p.late_tap[k];
            EXPECT_TRUE(inside(p.long_first[k], kReverbLongLine)) << p.long_first[k];
            EXPECT_TRUE(inside(p.long_second[k], kReverbLongLine)) << p.long_second[k];
            EXPECT_TRUE(inside(p.all_pass_delay[k], kReverbAllPassLength[k])) << p.all_pass_delay[k];
        }
        EXPECT_TRUE(inside(p.spread_length, kReverbSpreadLine));
        // And running it reads nothing outside (the sanitizer build checks).
        ReverbEngine e;
        e.set(p);
        std::vector<float> bins(10 * 4096, 0.0f), send(4096, 0.0f);
        send[0] = 1.0f;
        e.process(bins.data(), send.data(), 4096);
        for (float v : bins) ASSERT_TRUE(std::isfinite(v));
    }
}

// Energy of the reverb's four outputs over [from, from + len) seconds.
double window_db(const std::vector<float>& out, double from, double len) {
    size_t a = size_t(from * 48000), b = size_t((from + len) * 48000);
    double e = 0;
    for (size_t i = a; i < b; ++i) e += double(out[i]) * out[i];
    return 10 * std::log10(e / double(b - a));
}

TEST(ReverbEngine, ImpulseResponseFallsSixtyDecibelsPerDecayTime) {
    for (float decay : {1.0f, 2.0f}) {
        SCOPED_TRACE(decay);
        DSoundI3dl2Listener l = default_room();
        l.room = 0;
        l.room_hf = 0;
        l.decay_time = decay;
        l.decay_hf_ratio = 1.0f;  // no extra high-frequency fall
        l.reflections = -10000;
        l.reverb = 0;
        ReverbEngine e;
        e.set(dsound_reverb_derive(l));
        const uint32_t n = uint32_t(48000 * (1.5 * decay + 1.2));
        std::vector<float> bins(size_t(n) * 10, 0.0f), send(n, 0.0f);
        send[0] = 1.0f;
        e.process(bins.data(), send.data(), n);
        std::vector<float> out(n);
        for (uint32_t i = 0; i < n; ++i) {
            const float* f = &bins[size_t(i) * 10];
            out[i] = f[6] + f[7] + f[8] + f[9];
        }
        // Past the long lines' first second, one decay time apart.
        double start = 1.05;
        double fall = window_db(out, start, 0.1) - window_db(out, start + decay, 0.1);
        EXPECT_NEAR(fall, 60.0, 3.0);
    }
}

TEST(ReverbEngine, TwoQuickChangesFadeOutAndInOnce) {
    DSoundI3dl2Listener a = default_room(), b = default_room(), c = default_room();
    b.reverb = -500;
    c.reverb = 1000;
    ReverbEngine e;
    e.set(dsound_reverb_derive(a));
    EXPECT_EQ(e.fade_level(), 1.0f);  // the first set is live at once
    EXPECT_FALSE(e.pending());
    std::vector<float> bins(10 * 2, 0.0f), send(2, 0.0f);
    e.process(bins.data(), send.data(), 2);
    e.set(dsound_reverb_derive(b));
    std::vector<float> levels;
    for (int i = 0; i < 40; ++i) {
        e.process(bins.data(), send.data(), 2);
        levels.push_back(e.fade_level());
    }
    e.set(dsound_reverb_derive(c));  // replaces the pending block
    for (int i = 0; i < 400; ++i) {
        e.process(bins.data(), send.data(), 2);
        levels.push_back(e.fade_level());
    }
    // Down in steps of 1/128 to 0, once; then up to 1, once.
    int turns = 0;
    for (size_t i = 1; i + 1 < levels.size(); ++i)
        if ((levels[i] - levels[i - 1]) * (levels[i + 1] - levels[i]) < 0) ++turns;
    EXPECT_EQ(turns, 1);
    EXPECT_EQ(*std::min_element(levels.begin(), levels.end()), 0.0f);
    EXPECT_EQ(levels.back(), 1.0f);
    EXPECT_NEAR(e.live().output_gain, dsound_reverb_derive(c).output_gain, 1e-9);
    EXPECT_FALSE(e.pending());
    // 128 processing steps out (two output frames each).
    size_t zero = size_t(std::find(levels.begin(), levels.end(), 0.0f) - levels.begin());
    EXPECT_EQ(zero + 1, 128u);
}

TEST(Crosstalk, InvertedDelayedCopyOnlyInConsoleMode) {
    for (int32_t m : {kPositionalOff, kPositionalConsole, kPositionalClear, kPositionalMixed}) {
        SCOPED_TRACE(m);
        std::atomic<int32_t> mode{m};
        Crosstalk x;
        const uint32_t n = 30;
        std::vector<float> bins(n * 10, 0.0f);
        bins[6] = 1.0f;  // an impulse on the left front side at frame 0
        bins[9] = 0.5f;  // and on the right rear side
        x.process(bins.data(), n, mode);
        auto at = [&](uint32_t frame, int bin) { return bins[frame * 10 + bin]; };
        if (m != kPositionalConsole) {
            for (uint32_t i = 0; i < n * 10; ++i)
                ASSERT_EQ(bins[i], i == 6 ? 1.0f : (i == 9 ? 0.5f : 0.0f));
            continue;
        }
        for (uint32_t f = 1; f < 11; ++f) {
            ASSERT_LT(std::fabs(at(f, 7)), 1e-15f) << f;
            ASSERT_LT(std::fabs(at(f, 8)), 1e-15f) << f;
        }
        EXPECT_NEAR(at(11, 7), -0.0585f, 1e-7);
        EXPECT_NEAR(at(11, 8), -0.0585f * 0.5f, 1e-7);
        EXPECT_NEAR(at(12, 7), -0.0585f * 0.924f, 1e-7);  // low-passed tail
        EXPECT_NEAR(at(0, 6), 1.0f, 1e-7);
    }
}

class ReverbPassTest : public audio_test::MixFixture {};

TEST_F(ReverbPassTest, SwitchTurnsTheReverbOff) {
    std::vector<int16_t> s(48000, 16384);
    for (const char* value : {"0", "1"}) {
        SCOPED_TRACE(value);
        testing_support::ScopedEnv env{{"VLK_DSOUND_REVERB", value}};
        reset();
        DSoundVoice& v = add_voice(0x1000, kSamples, s);
        v.bin_count = 1;
        v.bins[0] = 10;  // only the reverb send
        DSoundI3dl2Listener l = default_room();
        l.reflections_delay = 0.0f;
        dsound_reverb_set_listener(l);
        dsound_mixer_mix(4800);
        double energy = 0;
        for (int b = 6; b <= 9; ++b)
            for (float x : bin_of(uint32_t(b))) energy += double(x) * x;
        if (value[0] == '0') EXPECT_EQ(energy, 0.0);
        else EXPECT_GT(energy, 1e-6);
        for (float x : bin_of(0)) ASSERT_EQ(x, 0.0f);
    }
}

}  // namespace
