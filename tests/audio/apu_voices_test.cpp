// The audio processor's voice processor: the list walk and its bounds, pitch
// and resampling (direct copy, linear, windowed sinc), volumes and the
// level-only positional rule, the sinc table and the positional smoothing.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "apu_voice_fixture.h"
#include "audio/apu_methods.h"

namespace {

using namespace audio;
using apu_test::kMono16;
using apu_test::VoiceFixture;

class VoicesTest : public VoiceFixture {
protected:
    // Runs n frames and returns bin b's samples.
    std::vector<float> run(uint32_t frames, uint32_t b = 0) {
        std::vector<float> out;
        ApuBins bins;
        for (uint32_t i = 0; i < frames; ++i) {
            frame(bins);
            out.insert(out.end(), bins[b], bins[b] + kApuFrameSamples);
        }
        return out;
    }
    // A looping mono voice (number 70: its outputs use the descriptor's bins)
    // over 16-bit samples.
    void looping_voice(uint32_t voice, const std::vector<int16_t>& data) {
        put_sg(0, data.data(), uint32_t(data.size() * 2));
        buffer_voice(voice, kMono16 | kFmtLoop, 0, uint32_t(data.size() - 1), 0);
        mute_outputs_but_0(voice);
        list1(voice);
    }
    // Volume 0 on output 0, silence (0xFFF) on the others (outputs 6 and 7
    // take one nibble of each volume word).
    void mute_outputs_but_0(uint32_t voice) {
        vd(voice, kVdVolume0, 0xFFFF000Fu);
        vd(voice, kVdVolume0 + 4, 0xFFFFFFFFu);
        vd(voice, kVdVolume0 + 8, 0xFFFFFFFFu);
    }
};

TEST_F(VoicesTest, EmptyListsAddNothingAndEndTheirCurrentRegister) {
    for (uint32_t l = 1; l <= 3; ++l) apu_reg_store(s_, apu_list_current(l), 0x1234);
    ApuBins bins;
    frame(bins);
    for (uint32_t l = 1; l <= 3; ++l) EXPECT_EQ(apu_reg_read(s_, apu_list_current(l)), kApuListEnd);
    for (auto& b : bins)
        for (float x : b) ASSERT_EQ(x, 0.0f);
}

TEST_F(VoicesTest, ListWalkStopsAtALoopAndAtLinksBeyondTheVoices) {
    // Voices 1 -> 2 -> 1 ... inactive: each visit is reported as method 0x8000.
    for (uint32_t v : {1u, 2u}) buffer_voice(v, kMono16, 0, 10);
    vd(1, kVdPitchLink, 2);
    vd(2, kVdPitchLink, 1);
    vd(1, kVdState, 0);
    vd(2, kVdState, 0);
    list1(1);
    ApuBins bins;
    frame(bins);
    EXPECT_EQ(apu_method_count(0x8000), 256u);
    EXPECT_EQ(apu_reg_read(s_, kApuLastParam), 2u) << "the 256th visit is voice 2";

    // A link of 256 or more ends the walk after the voice that holds it.
    apu_clear_method_counts();
    vd(1, kVdPitchLink, 300);
    frame(bins);
    EXPECT_EQ(apu_method_count(0x8000), 1u);
    EXPECT_EQ(apu_reg_read(s_, apu_list_current(1)), 300u);
}

TEST_F(VoicesTest, UnitPitchCopiesTheDataUnchanged) {
    std::vector<int16_t> data(256);
    for (size_t i = 0; i < data.size(); ++i) data[i] = int16_t(int(i) * 97 - 12000);
    looping_voice(70, data);
    const auto out = run(16);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], data[i % 256] / 32768.0f) << i;
}

TEST_F(VoicesTest, PitchStepsAndItsCap) {
    // A ramp: source frame i is i / 4096, so output k shows the source frame
    // reached, k x step (linear interpolation is exact on a ramp).
    struct Case {
        int16_t pitch;
        double step;
    };
    for (const Case c : {Case{4096, 2.0}, Case{32767, 64.0}, Case{-4096, 0.5}}) {
        SCOPED_TRACE(c.pitch);
        std::vector<int16_t> data(4096);
        for (size_t i = 0; i < data.size(); ++i) data[i] = int16_t(i * 8);
        looping_voice(71, data);
        set_pitch(71, c.pitch);
        const auto out = run(1);
        for (uint32_t k = 0; k < kApuFrameSamples; ++k)
            ASSERT_NEAR(out[k] * 4096.0, k * c.step, 1e-3) << k;
        EXPECT_NEAR(apu_voice_status(71).rate, std::exp2(-c.pitch / 4096.0), 1e-6) << "the rate, uncapped";
    }
}

TEST_F(VoicesTest, VolumesGainsAndSilence) {
    std::vector<int16_t> data(64, 16384);  // 0.5
    looping_voice(72, data);
    // Output 0 at volume 128 (a 10^(-128/1280) = 10^-0.1 gain) with bin
    // headroom 1 (half).
    vd(72, kVdVolume0, (vd(72, kVdVolume0) & ~0xFFF0u) | (128u << 4));
    ASSERT_EQ(vd(72, kVdVolume0) & 0xFFF0u, 128u << 4);
    s_->bin_headroom[0] = 1;
    auto out = run(1);
    EXPECT_NEAR(out[5], 0.5 * std::pow(10.0, -0.1) / 2, 1e-6);
    // 0xFFF is silence, even at full envelope.
    s_->bin_headroom[0] = 0;
    vd(72, kVdVolume0, vd(72, kVdVolume0) | 0xFFF0u);
    out = run(2);
    for (float x : out) ASSERT_EQ(x, 0.0f);
}

TEST_F(VoicesTest, LevelOnlyPositionalModeScalesByTapEnergy) {
    apu_set_positional_mode(2);
    std::vector<int16_t> data(64, 8192);  // 0.25
    looping_voice(3, data);
    vd(3, kVdPositional, 7);  // an HRIR entry: positional processing on
    // 3D voices use the four 3D bins for outputs 0..3: left on bin 0, right on 1.
    s_->bins_3d[0] = 0;
    s_->bins_3d[1] = 31;
    s_->bins_3d[2] = 1;
    s_->bins_3d[3] = 31;
    vd(3, kVdVolume0, 0x000F000F);  // outputs 0..3 at full volume
    vd(3, kVdVolume0 + 4, 0x000F000F);
    struct Case {
        float left, right;  // every tap
    };
    for (const Case c : {Case{0.5f, 0.5f}, Case{0.3f, 0.1f}}) {
        SCOPED_TRACE(c.left);
        ApuVoicePositional& p = s_->positional[3];
        for (uint32_t k = 0; k < kApuHrirTaps; ++k) {
            p.left_taps[k] = p.left_target[k] = c.left;
            p.right_taps[k] = p.right_target[k] = c.right;
        }
        const double l2 = c.left * c.left, r2 = c.right * c.right;
        for (int f = 0; f < 3; ++f) {  // while smoothing, and once settled
            ApuBins bins;
            frame(bins);
            // Output 0 (left channel) lands in bin 0 and output 1 (also left)
            // in bin 31; output 2 (right channel) in bin 1.
            EXPECT_NEAR(bins[0][10], 0.25 * std::sqrt(2 * l2 / (l2 + r2)), 1e-5) << f;
            EXPECT_NEAR(bins[1][10], 0.25 * std::sqrt(2 * r2 / (l2 + r2)), 1e-5) << f;
        }
    }
}

TEST_F(VoicesTest, PositionalFilterDelaysEachEar) {
    // One tap of 1 at tap k and a delay d: each ear is the input delayed by
    // k plus its part of d (the left takes positive delays, the right
    // negative ones); a fractional delay blends the two neighbouring samples.
    apu_set_positional_mode(1);
    std::vector<int16_t> data(73 * 4);
    for (size_t i = 0; i < data.size(); ++i) data[i] = int16_t((i * 37) % 1000 * 16);
    struct Case {
        uint32_t tap;
        float delay;
    };
    for (const Case c : {Case{0, 0.0f}, Case{5, 3.0f}, Case{30, 42.0f}, Case{2, -2.5f}, Case{0, 10.25f}}) {
        SCOPED_TRACE(::testing::Message() << "tap " << c.tap << " delay " << c.delay);
        looping_voice(4, data);
        vd(4, kVdPositional, 9);
        s_->bins_3d[0] = 0;  // output 0: left ear
        s_->bins_3d[1] = 31;
        s_->bins_3d[2] = 1;  // output 2: right ear
        s_->bins_3d[3] = 31;
        vd(4, kVdVolume0, 0x000F000F);
        vd(4, kVdVolume0 + 4, 0x000F000F);
        ApuVoicePositional& p = s_->positional[4];
        p = ApuVoicePositional{};
        p.left_taps[c.tap] = p.left_target[c.tap] = 1.0f;
        p.right_taps[c.tap] = p.right_target[c.tap] = 1.0f;
        p.delay = p.target_delay = c.delay;
        std::vector<float> left, right;
        ApuBins bins;
        for (int f = 0; f < 8; ++f) {
            frame(bins);
            left.insert(left.end(), bins[0], bins[0] + 32);
            right.insert(right.end(), bins[1], bins[1] + 32);
        }
        auto x = [&](int64_t i) { return i < 0 ? 0.0f : data[size_t(i) % data.size()] / 32768.0f; };
        auto delayed = [&](int64_t i, float d) {
            const float whole = std::floor(d), t = d - whole;
            const int64_t at = i - int64_t(c.tap) - int64_t(whole);
            return x(at) * (1 - t) + x(at - 1) * t;
        };
        for (int64_t i = 0; i < int64_t(left.size()); ++i) {
            ASSERT_NEAR(left[size_t(i)], delayed(i, std::max(0.0f, c.delay)), 1e-5) << i;
            ASSERT_NEAR(right[size_t(i)], delayed(i, std::max(0.0f, -c.delay)), 1e-5) << i;
        }
    }
}

TEST_F(VoicesTest, SincTableMatchesItsDefinition) {
    EXPECT_NEAR(apu_bessel_i0(7.0), 168.59390851028974, 1e-9);
    EXPECT_NEAR(apu_bessel_i0(0.0), 1.0, 1e-15);
    const auto* t = apu_sinc_table(0.92f);
    for (uint32_t j = 0; j < 257; ++j) {
        double sum = 0;
        for (uint32_t k = 0; k < 16; ++k) sum += t[j][k];
        ASSERT_NEAR(sum, 1.0, 1e-5) << "phase " << j;
    }
    // Phase 128 lies half-way between taps 7 and 8: symmetric around them.
    for (uint32_t k = 0; k < 8; ++k) EXPECT_NEAR(t[128][7 - k], t[128][8 + k], 1e-6);
    // Phase 0 of a full-band kernel (cutoff 1) is the unit impulse at tap 7.
    const auto* full = apu_sinc_table(1.0f);
    for (uint32_t k = 0; k < 16; ++k) EXPECT_NEAR(full[0][k], k == 7 ? 1.0 : 0.0, 1e-6);
    // Nearby cutoffs share a table; others are built once each.
    const uint64_t before = apu_sinc_rebuilds();
    EXPECT_EQ(apu_sinc_table(0.923f), t);
    EXPECT_EQ(apu_sinc_table(0.917f), t);
    EXPECT_EQ(apu_sinc_rebuilds(), before);
    apu_sinc_table(0.5f);
    apu_sinc_table(0.5f);
    EXPECT_EQ(apu_sinc_rebuilds(), before + 1);
}

TEST_F(VoicesTest, PositionalSmoothingMovesOnePercentPerSample) {
    ApuVoicePositional p{};
    for (uint32_t k = 0; k < kApuHrirTaps; ++k) p.left_target[k] = p.right_target[k] = 1.0f;
    p.target_delay = 10.0f;
    for (int n = 1; n <= 300; ++n) {
        apu_hrtf_smooth(&p);
        if (n == 1 || n == 100 || n == 300) {
            const double want = 1.0 - std::pow(0.99, n);
            EXPECT_NEAR(p.left_taps[0], want, 1e-4) << n;
            EXPECT_NEAR(p.right_taps[30], want, 1e-4) << n;
            EXPECT_NEAR(p.delay, 10 * want, 1e-3) << n;
        }
    }
}

// The strongest frequency of a signal, by a DFT scan in 5 Hz steps.
double peak_frequency(const std::vector<float>& x, double from, double to) {
    double best = 0, best_f = 0;
    for (double f = from; f <= to; f += 5.0) {
        double re = 0, im = 0;
        for (size_t n = 0; n < x.size(); ++n) {
            const double a = 2 * std::numbers::pi * f * double(n) / 48000.0;
            re += x[n] * std::cos(a);
            im += x[n] * std::sin(a);
        }
        const double m = re * re + im * im;
        if (m > best) best = m, best_f = f;
    }
    return best_f;
}

double rms(const std::vector<float>& x, size_t skip) {
    double s = 0;
    for (size_t i = skip; i < x.size(); ++i) s += double(x[i]) * x[i];
    return std::sqrt(s / double(x.size() - skip));
}

std::vector<int16_t> sine(double hz, uint32_t n, double amplitude = 16000) {
    std::vector<int16_t> d(n);
    for (uint32_t i = 0; i < n; ++i) d[i] = int16_t(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * i / 48000.0)));
    return d;
}

TEST_F(VoicesTest, ResampledToneHasTheShiftedFrequencyAndSincAliasesLess) {
    // Half an octave up (pitch 2048): 3000 Hz comes out at 3000 x sqrt(2).
    for (const bool sinc : {false, true}) {
        SCOPED_TRACE(sinc ? "sinc" : "linear");
        apu_voices_set_sinc(sinc);
        looping_voice(73, sine(3000, 4800));
        set_pitch(73, 2048);
        const auto out = run(100);
        EXPECT_NEAR(peak_frequency(out, 3500, 5000), 3000 * std::sqrt(2.0), 10);
    }
    // An octave up, a 15 kHz tone would be at 30 kHz, above the output's
    // 24 kHz: what comes out is aliasing (at 18 kHz). The sinc kernel's
    // cutoff (0.92 x 0.5 of the source band) removes most of it.
    double level[2];
    for (const bool sinc : {false, true}) {
        apu_voices_set_sinc(sinc);
        looping_voice(74, sine(15000, 4800));
        set_pitch(74, 4096);
        level[sinc] = rms(run(60), 256);
    }
    EXPECT_GT(level[0], 0.05) << "linear interpolation lets the alias through";
    EXPECT_LT(level[1], level[0] * 0.25) << "sinc " << level[1] << " linear " << level[0];
}

TEST_F(VoicesTest, FilterAppliesToChosenVoicesOnly) {
    // A low cutoff (c = -4096 x 6: 1/64) turns a 12 kHz tone nearly silent;
    // mono voices of 64 and above follow bit 16 of the mode only.
    struct Case {
        uint32_t voice, mode;
        bool filtered;
    };
    for (const Case c : {Case{5, 1, true}, Case{5, 3, false}, Case{80, 3, true}, Case{80, 2, false}}) {
        SCOPED_TRACE(::testing::Message() << c.voice << " mode " << c.mode);
        looping_voice(c.voice, sine(12000, 4800));
        if (c.voice < 64) {
            s_->bins_3d[0] = 0;
            for (uint32_t j = 1; j < 4; ++j) s_->bins_3d[j] = 31;
        }
        vd(c.voice, kVdMisc, c.mode << 16);
        vd(c.voice, kVdFilterA, uint32_t(uint16_t(int16_t(-4096 * 6))) | (0x8000u << 16));
        const double level = rms(run(20), 64);
        if (c.filtered)
            EXPECT_LT(level, 0.02);
        else
            EXPECT_GT(level, 0.3);
    }
}

}  // namespace
