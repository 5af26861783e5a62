// The mixing pass, rendered directly: sample positions, loops and stops, the
// interpolation kernel, IMA ADPCM decoding against the reference decoders of
// ffmpeg and sox, the mix-bin rules, 3D gains and the Doppler shift.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "audio/mix_pass.h"
#include "audio/mixer.h"
#include "guest/guest_heap.h"
#include "guest/memory.h"
#include "mix_fixture.h"
#include "support/scoped_env.h"

namespace {

using namespace audio;
using audio_test::MixFixture;

class MixPassTest : public MixFixture {};

// Lagrange weights straight from the definition: product over the other seven
// nodes of (x - k) / (j - k).
double lagrange_weight(int j, double x) {
    double w = 1.0;
    for (int k = -3; k <= 4; ++k)
        if (k != j) w *= (x - k) / double(j - k);
    return w;
}

TEST_F(MixPassTest, NonLoopingBufferStopsAfterItsLastFrame) {
    std::vector<int16_t> s(100);
    for (int i = 0; i < 100; ++i) s[i] = int16_t(100 * (i + 1));
    DSoundVoice& v = add_voice(0x1000, kSamples, s);
    std::vector<float> out = render_bin(150, 0);
    for (int i = 0; i < 100; ++i) ASSERT_FLOAT_EQ(out[i], float(100 * (i + 1)) / 32768.0f) << "frame " << i;
    for (int i = 100; i < 150; ++i) ASSERT_EQ(out[i], 0.0f) << "frame " << i;
    EXPECT_EQ(v.playing, 0);
    EXPECT_EQ(v.position, 0.0);
    // The game sees it stopped.
    uint32_t status = xbox_HeapAlloc(16, 16);
    ASSERT_NE(status, 0u);
    guest::st32(status, 0xFFFF);
    uint32_t args[8] = {0x1000, status}, result = 1;
    ASSERT_TRUE(dsound_mixer_call(4, 0, args, &result));
    EXPECT_EQ(result, kDsOk);
    EXPECT_EQ(guest::ld32(status), 0u);
}

TEST_F(MixPassTest, HalfRateVoicePlaysEachFrameTwiceAndLoopTapsComeFromTheLoop) {
    // 600 frames; the loop is 400..800 bytes (frames 200..399); frames from
    // 400 on hold a value that must never be heard.
    std::vector<int16_t> s(600, 30000);
    for (int f = 0; f < 400; ++f) s[f] = int16_t((f * 37) % 1000 - 500);
    DSoundVoice& v = add_voice(0x1000, kSamples, s);
    v.sample_rate = 24000;
    v.looping = 1;
    v.loop_start = 400;
    v.loop_length = 400;
    v.position = 396.0;
    const int n = 24;
    std::vector<float> out = render_bin(n, 0);
    double pos = 396.0;
    for (int i = 0; i < n; ++i) {
        if (pos >= 400.0) pos -= 200.0;
        int base = int(std::floor(pos));
        double x = pos - base;
        double want = 0.0;
        if (x == 0.0) {
            want = s[base] / 32768.0;
        } else {
            for (int j = -3; j <= 4; ++j) {
                int f = base + j;
                if (f >= 400) f = 200 + (f - 400);
                want += lagrange_weight(j, x) * s[f] / 32768.0;
            }
        }
        ASSERT_NEAR(out[i], want, 2e-6) << "frame " << i << " at " << pos;
        pos += 0.5;
    }
    // Frame 8 sits exactly at the wrap: frame 400 plays frame 200.
    EXPECT_FLOAT_EQ(out[8], s[200] / 32768.0f);
    EXPECT_EQ(v.playing, 1);
    EXPECT_DOUBLE_EQ(v.position, 396.0 + 0.5 * n - 200.0);
}

TEST_F(MixPassTest, LagrangeWeightsReproduceDegreeSevenPolynomials) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> coef(-2.0, 2.0), frac(0.0, 1.0);
    for (int trial = 0; trial < 50; ++trial) {
        double c[8];
        for (double& k : c) k = coef(rng);
        auto p = [&](double t) {
            double r = 0.0;
            for (int k = 7; k >= 0; --k) r = r * t + c[k];
            return r;
        };
        double x = frac(rng), w[8];
        dsound_lagrange_weights(x, w);
        double sum = 0.0;
        for (int j = 0; j < 8; ++j) sum += w[j] * p(double(j - 3));
        ASSERT_NEAR(sum, p(x), 1e-9 * (1.0 + std::fabs(p(x)))) << "x " << x;
    }
}

TEST_F(MixPassTest, PitchedVoiceInterpolatesABinomialPolynomialExactly) {
    // C(n, 7) is a degree-7 polynomial with whole values: 16-bit samples hold
    // it exactly for n = 0..18.
    auto binom7 = [](double t) {
        double r = 1.0;
        for (int k = 0; k < 7; ++k) r *= (t - k);
        return r / 5040.0;
    };
    std::vector<int16_t> s(19);
    for (int n = 0; n < 19; ++n) s[n] = int16_t(std::lround(binom7(n)));
    DSoundVoice& v = add_voice(0x1000, kSamples, s);
    v.frequency = 14400;  // 0.3 frames per output frame
    v.position = 3.0;
    std::vector<float> out = render_bin(36, 0);
    for (int i = 0; i < 36; ++i) {
        double pos = 3.0 + 0.3 * i;
        if (pos > 14.0) break;  // the window must stay inside the data
        ASSERT_NEAR(out[i], binom7(pos) / 32768.0, 2e-6) << "position " << pos;
    }
}

// ---- IMA ADPCM against the reference decoders ----

bool have_tool(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, uint16_t(v));
    put16(b, uint16_t(v >> 16));
}

// A WAV file of IMA ADPCM blocks (36 bytes per channel, 65 samples each).
std::vector<uint8_t> adpcm_wav(const std::vector<uint8_t>& blocks, uint16_t channels) {
    std::vector<uint8_t> w;
    uint32_t align = 36u * channels;
    uint32_t nblocks = uint32_t(blocks.size() / align);
    w.insert(w.end(), {'R', 'I', 'F', 'F'});
    put32(w, uint32_t(4 + 28 + 12 + 8 + blocks.size()));
    w.insert(w.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(w, 20);
    put16(w, 0x11);
    put16(w, channels);
    put32(w, 48000);
    put32(w, 48000 * align / 65);
    put16(w, uint16_t(align));
    put16(w, 4);
    put16(w, 2);
    put16(w, 65);
    w.insert(w.end(), {'f', 'a', 'c', 't'});
    put32(w, 4);
    put32(w, nblocks * 65);
    w.insert(w.end(), {'d', 'a', 't', 'a'});
    put32(w, uint32_t(blocks.size()));
    w.insert(w.end(), blocks.begin(), blocks.end());
    return w;
}

std::vector<int16_t> run_decoder(const std::string& cmd, const std::string& raw) {
    if (std::system(cmd.c_str()) != 0) return {};
    std::vector<int16_t> out;
    if (std::FILE* f = std::fopen(raw.c_str(), "rb")) {
        int16_t buf[4096];
        size_t n;
        while ((n = std::fread(buf, 2, 4096, f)) > 0) out.insert(out.end(), buf, buf + n);
        std::fclose(f);
    }
    return out;
}

struct AdpcmCase {
    const char* name;
    uint16_t channels;
    int16_t predictor;
    uint8_t index;         // as written in the block
    uint8_t nibble_mask;   // random nibbles AND mask, OR set
    uint8_t nibble_set;
};

TEST_F(MixPassTest, ImaAdpcmMatchesFfmpegAndSox) {
    bool ff = have_tool("ffmpeg"), sx = have_tool("sox");
    if (!ff && !sx) GTEST_SKIP() << "neither ffmpeg nor sox is installed";
    testing_support::TempFolder tmp;
    const AdpcmCase cases[] = {
        {"mono, random", 1, 0, 0, 0xF, 0},
        {"stereo, random", 2, -1200, 40, 0xF, 0},
        {"top of the range, rising", 1, 32767, 88, 0x7, 0},
        {"bottom of the range, falling", 2, -32768, 88, 0xF, 0x8},
        {"step index above 88", 1, 100, 100, 0xF, 0},
        {"step index 255", 2, -5, 255, 0xF, 0},
    };
    std::mt19937 rng(23);
    for (const AdpcmCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t blocks = 3;
        std::vector<uint8_t> data(size_t(36) * c.channels * blocks);
        for (uint32_t b = 0; b < blocks; ++b) {
            uint8_t* blk = data.data() + size_t(b) * 36 * c.channels;
            for (uint32_t ch = 0; ch < c.channels; ++ch) {
                int16_t p = int16_t(c.predictor + (c.predictor < 0 ? 3 : -3) * int(ch));
                std::memcpy(blk + 4 * ch, &p, 2);
                blk[4 * ch + 2] = c.index;
                blk[4 * ch + 3] = 0;
            }
            for (uint32_t k = 4 * c.channels; k < 36u * c.channels; ++k) {
                uint8_t lo = uint8_t((rng() & c.nibble_mask) | c.nibble_set);
                uint8_t hi = uint8_t((rng() & c.nibble_mask) | c.nibble_set);
                blk[k] = uint8_t(lo | (hi << 4));
            }
        }
        // Reference input: the same blocks with the step index as a decoder
        // takes it (above 88 is read as 88).
        std::vector<uint8_t> ref = data;
        for (uint32_t b = 0; b < blocks; ++b)
            for (uint32_t ch = 0; ch < c.channels; ++ch) {
                uint8_t& idx = ref[size_t(b) * 36 * c.channels + 4 * ch + 2];
                if (idx > 88) idx = 88;
            }
        std::vector<uint8_t> wav = adpcm_wav(ref, c.channels);
        std::string in = tmp / "in.wav";
        {
            std::FILE* f = std::fopen(in.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(wav.data(), 1, wav.size(), f);
            std::fclose(f);
        }

        // Our decoder, through the voice fetch.
        guest::copy_in(kSamples, data.data(), data.size());
        DSoundVoice v;
        v.format_tag = kFormatImaAdpcm;
        v.channels = c.channels;
        v.block_align = uint16_t(36 * c.channels);
        v.data = kSamples;
        v.bytes = uint32_t(data.size());

        std::vector<std::pair<std::string, std::vector<int16_t>>> refs;
        if (ff)
            refs.emplace_back("ffmpeg", run_decoder("ffmpeg -v error -y -i " + in + " -f s16le -acodec pcm_s16le " +
                                                        (tmp / "ff.raw") + " >/dev/null 2>&1",
                                                    tmp / "ff.raw"));
        if (sx)
            refs.emplace_back("sox", run_decoder("sox " + in + " -t raw -e signed-integer -b 16 " + (tmp / "sx.raw") +
                                                     " >/dev/null 2>&1",
                                                 tmp / "sx.raw"));
        // sox decodes with the same rule (the difference summed from step/8,
        // step/4, step/2 and step), so it must match exactly. ffmpeg computes
        // the difference as (2 x nibble + 1) x step / 8 in one rounding: at
        // most 3 apart per nibble, so frame f of a block may differ by 3f
        // (each block restarts from its header), while a wrong nibble order,
        // interleave, sign or index step would be far off.
        for (const auto& [tool, pcm] : refs) {
            SCOPED_TRACE(tool);
            ASSERT_GE(pcm.size(), size_t(blocks) * 65 * c.channels) << "the reference decode is short";
            const bool exact = tool == "sox";
            for (uint32_t b = 0; b < blocks; ++b)
                for (uint32_t f = 0; f < 64; ++f)
                    for (uint32_t ch = 0; ch < c.channels; ++ch) {
                        int16_t want = pcm[(size_t(b) * 65 + f) * c.channels + ch];
                        float got = dsound_voice_fetch(v, uint64_t(b) * 64 + f, ch);
                        if (exact)
                            ASSERT_EQ(got, float(want) / 32768.0f) << "block " << b << " frame " << f << " channel " << ch;
                        else
                            ASSERT_LE(std::fabs(got * 32768.0f - float(want)), 3.0f * float(f))
                                << "block " << b << " frame " << f << " channel " << ch;
                    }
        }
    }
}

TEST_F(MixPassTest, FetchNeverReadsPastTheData) {
    // A 16-bit stereo voice declared with a 1-byte frame: reads that would
    // leave the data give 0 instead.
    std::vector<int16_t> s = {1000, 2000};
    DSoundVoice& v = add_voice(0x1000, kSamples, s);
    guest::st16(kSamples + 4, 0x7777);  // just past the data
    v.channels = 2;
    v.block_align = 1;
    EXPECT_EQ(dsound_voice_fetch(v, 3, 1), 0.0f);   // bytes 5..6
    EXPECT_EQ(dsound_voice_fetch(v, 4, 0), 0.0f);   // bytes 4..5
    EXPECT_NE(dsound_voice_fetch(v, 2, 0), 0.0f);   // bytes 2..3
    v.format_tag = kFormatImaAdpcm;                 // less than one block
    EXPECT_EQ(dsound_voice_fetch(v, 0, 0), 0.0f);
}

// ---- Mix bins ----

struct BinCase {
    const char* name;
    uint16_t channels;
    std::vector<std::pair<uint8_t, int32_t>> bins;  // bin, volume
    uint8_t headroom_bin, headroom;
    // Expected gains of channel 0 and 1 for bins 0..9, and the sends.
    float ch0[10], ch1[10], send0;
};

TEST_F(MixPassTest, BinRules) {
    const float h = 0.5011872f;  // -6 dB
    const BinCase cases[] = {
        {"no bins: 0 and 1", 1, {}, 0, 0, {1, 1}, {}, 0},
        {"only the low-frequency bin plays on the front pair", 1, {{3, 0}}, 0, 0, {1, 1}, {}, 0},
        {"low-frequency and left: each where it is sent", 1, {{3, 0}, {0, 0}}, 0, 0, {1, 0, 0, 1}, {}, 0},
        {"headroom 2 on bin 0 quarters it", 1, {{0, 0}, {1, 0}}, 0, 2, {0.25f, 1}, {}, 0},
        {"a silent audible bin does not count", 1, {{0, -10000}, {3, -600}}, 0, 0, {h, h}, {}, 0},
        {"reverb send and ignored bins", 1, {{1, 0}, {10, -600}, {17, 0}}, 0, 0, {0, 1}, {}, h},
        {"stereo: even positions left, odd right", 2, {{0, 0}, {1, -600}, {2, 0}, {2, 0}}, 0, 0,
         {1, 0, 1}, {0, h, 1}, 0},
    };
    for (const BinCase& c : cases) {
        SCOPED_TRACE(c.name);
        DSoundVoice v;
        v.channels = c.channels;
        v.bin_count = uint8_t(c.bins.size());
        for (size_t i = 0; i < c.bins.size(); ++i) {
            v.bins[i] = c.bins[i].first;
            v.bin_volumes[c.bins[i].first] = c.bins[i].second;
        }
        uint8_t headroom[kMixBinCount] = {};
        headroom[c.headroom_bin] = c.headroom;
        VoiceGains g = dsound_voice_gains(v, Voice3D{}, headroom);
        for (int k = 0; k < 10; ++k) {
            EXPECT_NEAR(g.bins[0][k], c.ch0[k], 1e-6) << "channel 0 bin " << k;
            EXPECT_NEAR(g.bins[1][k], c.ch1[k], 1e-6) << "channel 1 bin " << k;
        }
        EXPECT_NEAR(g.sends[0], c.send0, 1e-6);
    }
}

TEST_F(MixPassTest, GainChangeRampsLinearlyOverThePass) {
    std::vector<int16_t> s(4000, 16384);
    DSoundVoice& v = add_voice(0x1000, kSamples, s);
    v.volume = 0.0f;
    render_bin(64, 0);
    v.volume = 1.0f;
    std::vector<float> out = render_bin(64, 0);
    for (int i = 0; i < 64; ++i) ASSERT_NEAR(out[i], 0.5f * float(i + 1) / 64.0f, 1e-6) << "frame " << i;
    out = render_bin(64, 0);
    for (int i = 0; i < 64; ++i) ASSERT_FLOAT_EQ(out[i], 0.5f);
}

// ---- 3D ----

struct PositionCase {
    float pos[3];
    bool six;
    float az, el, t, f, q;
};

TEST_F(MixPassTest, ThreeDGainsOverPositions) {
    const float r2 = std::sqrt(0.5f);
    const PositionCase cases[] = {
        {{0, 0, 0}, false, 0, 0, 1, 1, 0},        // at the listener
        {{0, 0, 1}, false, 0, 0, 1, 1, 0},        // ahead, inside the minimum distance
        {{0, 0, 4}, false, 0, 0, 0.25f, 1, 0},    // ahead, 4 units: 1 / 4
        {{3, 0, 0}, true, 90, 0, 1.0f / 3, r2, r2},
        {{-2, 0, 0}, true, -90, 0, 0.5f, r2, r2},
        {{0, 0, -2}, true, 180, 0, 0.5f, 0, 1},   // behind: all rear
        {{0, 0, 2}, true, 0, 0, 0.5f, 1, 0},      // ahead: all front
        {{1, 0, 1}, true, 45, 0, 1 / std::sqrt(2.0f), 1, 0},
        {{1, 0, 2}, false, 22.5f, 0, 1 / std::sqrt(5.0f), 1, 0},
        {{-1, 0, -2}, false, -157.5f, 0, 1 / std::sqrt(5.0f), 1, 0},
        {{0, 2, 0}, true, 0, 90, 0.5f, r2, r2},
        {{0, -1, 2}, false, 0, -22.5f, 1 / std::sqrt(5.0f), 1, 0},
        {{0, 0, 0.25f}, true, 0, 0, 1, std::sqrt(1 - 0.4375f), std::sqrt(0.4375f)},  // closer than 0.5
    };
    const float listener[3] = {0, 0, 0};
    for (const PositionCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pos[0] << "," << c.pos[1] << "," << c.pos[2] << (c.six ? " 5.1" : " stereo"));
        DSoundVoice v;
        v.is_3d = 1;
        std::memcpy(v.position3d, c.pos, sizeof c.pos);
        Voice3D r = dsound_voice_3d(v, listener, c.six);
        EXPECT_NEAR(r.azimuth, c.az, 1e-4);
        EXPECT_NEAR(r.elevation, c.el, 1e-4);
        EXPECT_NEAR(r.attenuation, c.t, 1e-6);
        EXPECT_NEAR(r.front, c.f, 1e-6);
        EXPECT_NEAR(r.rear, c.q, 1e-6);
        EXPECT_NEAR(r.centre, r.front, 1e-6);
    }
}

TEST_F(MixPassTest, CentreSplitForVoicesWhoseFifthBinIsTheCentre) {
    DSoundVoice v;
    v.is_3d = 1;
    v.bin_count = 5;
    const uint8_t bins[5] = {6, 7, 8, 9, 2};
    std::memcpy(v.bins, bins, 5);
    const float listener[3] = {0, 0, 0};
    v.position3d[2] = 1;  // straight ahead: k = 1
    Voice3D r = dsound_voice_3d(v, listener, false);
    EXPECT_NEAR(r.centre, 0.7071f, 1e-6);
    EXPECT_NEAR(r.front, 0.5f, 1e-6);
    v.position3d[0] = 1;  // 45 degrees: outside the centre
    r = dsound_voice_3d(v, listener, false);
    EXPECT_EQ(r.centre, 0.0f);
    EXPECT_EQ(r.front, 1.0f);
}

TEST_F(MixPassTest, DopplerShiftsToTheExactOctave) {
    struct {
        float speed;  // along the line from the listener: positive recedes
        double step;
    } cases[] = {{0, 1.0}, {171, 0.5}, {-342, 2.0}, {-1000, 2.0}, {342, std::exp2(-32767.0 / 4096.0)}};
    const float lp[3] = {0, 0, 0}, lv[3] = {0, 0, 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        DSoundVoice v;
        v.is_3d = 1;
        v.position3d[2] = 10;
        v.velocity[2] = c.speed;
        EXPECT_EQ(dsound_voice_step(v, lp, lv), c.step);
        // The listener moving away instead gives the same shift.
        v.velocity[2] = 0;
        const float away[3] = {0, 0, -c.speed};
        EXPECT_EQ(dsound_voice_step(v, lp, away), c.step);
    }
    // The pass advances the voice by exactly that step.
    std::vector<int16_t> s(2000, 1000);
    DSoundVoice& v = add_voice(0x1000, kSamples, s);
    v.is_3d = 1;
    v.position3d[2] = 10;
    v.velocity[2] = 171;
    render_bin(512, 0);
    EXPECT_EQ(v.position, 256.0);
    v.velocity[2] = -342;
    v.position = 0;
    render_bin(512, 0);
    EXPECT_EQ(v.position, 1024.0);
}

TEST_F(MixPassTest, OnlySwitchSelectsVoicesByTheirThreeDFlag) {
    std::vector<int16_t> s(1000, 8192);
    struct {
        const char* value;
        float plain, three_d;
    } cases[] = {{nullptr, 0.25f, 0.25f}, {"2", 0.25f, 0}, {"3", 0, 0.25f}, {"1", 0.25f, 0.25f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        testing_support::ScopedEnv env{{"VLK_DSOUND_ONLY", c.value}};
        dsound_mix_pass_reset_for_tests();
        dsound_mixer_reset_for_tests();
        DSoundVoice& a = add_voice(0x1000, kSamples, s);
        a.bin_count = 1;
        a.bins[0] = 0;
        DSoundVoice& b = add_voice(0x2000, kSamples2, s);
        b.is_3d = 1;
        b.bin_count = 1;
        b.bins[0] = 1;
        dsound_mixer_mix(16);
        EXPECT_FLOAT_EQ(bin_of(0)[5], c.plain);
        EXPECT_FLOAT_EQ(bin_of(1)[5], c.three_d);
    }
}

TEST_F(MixPassTest, MutedRenderWritesSilenceAndVoicesStandStill) {
    std::vector<int16_t> s(1000, 8192);
    DSoundVoice& v = add_voice(0x1000, kSamples, s);
    apu_set_paused(true);
    std::vector<float> out(2 * 64, 1.0f);
    dsound_mixer_render(out.data(), 64);
    for (float x : out) ASSERT_EQ(x, 0.0f);
    EXPECT_EQ(v.position, 0.0);
    apu_set_paused(false);
    dsound_mixer_render(out.data(), 64);
    EXPECT_EQ(v.position, 64.0);
    EXPECT_FLOAT_EQ(out[0], 0.25f);
}

}  // namespace
