// Positional filters: the direction quantisation and table lookup (with tables
// whose entries encode their own index), the three coefficient decodings, the
// levels and pan pair, the convolution against a brute-force one, and the
// cross-fade between two passes' filters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "audio/hrtf.h"
#include "audio/mix_pass.h"
#include "audio/mixer.h"
#include "guest/memory.h"
#include "mix_fixture.h"
#include "support/scoped_env.h"

namespace {

using namespace audio;
using audio_test::MixFixture;

constexpr uint32_t kIndexTable = 0x00500000;
constexpr uint32_t kCoefficients = 0x00510000;
constexpr uint32_t kEntries = 61 * 31;

// Entry of table index i: 2i + 10, so that no two entries share bytes.
uint32_t entry_of(uint32_t i) { return 2 * i + 10; }

class HrtfTest : public MixFixture {
protected:
    void SetUp() override {
        MixFixture::SetUp();
        // Every entry's first half holds its number in bytes 0 and 1 (seven
        // bits each, "Clear" decoding) and delay 1; the second half the same
        // with byte 2 = 0x40 and delay 2.
        for (uint32_t i = 0; i < kEntries; ++i) {
            uint32_t e = entry_of(i);
            guest::st16(kIndexTable + 2 * i, uint16_t(e));
            uint32_t half = kCoefficients + 32 * e;
            guest::fill(half, 0, 64);
            for (uint32_t h = 0; h < 2; ++h) {
                guest::st8(half + 32 * h + 0, uint8_t(e & 0x7F));
                guest::st8(half + 32 * h + 1, uint8_t((e >> 7) & 0x7F));
                if (h == 1) guest::st8(half + 32 * h + 2, 0x40);
                guest::st8(half + 32 * h + 31, uint8_t(1 + h));
            }
        }
        settings_.mode = kPositionalClear;
        settings_.index_table = kIndexTable;
        settings_.coefficient_table = kCoefficients;
        settings_.pan_db = 0.0f;
    }
    // The entry a decoded filter names.
    static uint32_t decoded_entry(const PositionalFilter& f) {
        return uint32_t(std::lround(f.coefficients[0] * 128.0f)) + 128u * uint32_t(std::lround(f.coefficients[1] * 128.0f));
    }
    PositionalSettings settings_;
};

TEST_F(HrtfTest, DirectionsSelectTheirTableEntries) {
    struct {
        float az, el;
        uint32_t index;
        bool swap;
    } cases[] = {
        {0, 0, 15, false},
        {4.4f, 0, 31 + 15, false},     // 3-degree steps: t = 5, index 1
        {1.4f, 0, 15, false},          // rounds down to 0
        {180, 0, 60 * 31 + 15, false},
        {-30, 0, 10 * 31 + 15, true},  // the same entry as +30, halves exchanged
        {30, 0, 10 * 31 + 15, false},
        {-30, -30, 10 * 31 + 10, true},
        {4.4f, 27, 31 + 20, false},    // |E| = 30: still 3-degree steps
        {4.4f, 33, 2 * 31 + 21, false},  // |E| = 36: 6-degree steps, t = 7, index 2
        {100, 63, 32 * 31 + 26, false},  // |E| = 66: 12-degree steps, t = 106, 96 / 3
        {77, 90, 30, false},           // straight up: azimuth index 0 for every azimuth
        {-150, 90, 30, true},
        {0, -90, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "az " << c.az << " el " << c.el);
        HrtfTableIndex ti = dsound_hrtf_table_index(c.az, c.el);
        EXPECT_EQ(ti.index, c.index);
        EXPECT_EQ(ti.swap, c.swap);
        PositionalFilters f = dsound_positional_filters(c.az, c.el, settings_);
        EXPECT_EQ(decoded_entry(f.a), entry_of(c.index));
        EXPECT_EQ(decoded_entry(f.b), entry_of(c.index));
        // The half with byte 2 set and delay 2 is the second half.
        EXPECT_EQ(f.a.delay, c.swap ? 2.0f : 1.0f);
        EXPECT_EQ(f.b.delay, c.swap ? 1.0f : 2.0f);
        EXPECT_EQ((c.swap ? f.a : f.b).coefficients[2], 0.5f);
    }
}

TEST_F(HrtfTest, ThreeDecodingsOfACoefficientByte) {
    const float chip = 2.0f;
    struct {
        uint8_t byte;
        float console;  // before the chip gain
        float plain;    // "Clear" and "Mixed"
    } cases[] = {
        {0x00, 0, 0},
        {0x0F, 15 / 2048.0f, 15 / 128.0f},
        {0x10, 16 / 2048.0f, 16 / 128.0f},
        {0x1F, 31 / 2048.0f, 31 / 128.0f},
        {0x25, 42 / 2048.0f, 37 / 128.0f},   // (5 + 16) << 1
        {0x40, 128 / 2048.0f, 0.5f},         // (0 + 16) << 3
        {0x7F, 1984 / 2048.0f, 127 / 128.0f},
        {0x85, -5 / 2048.0f, -5 / 128.0f},
        {0xC0, -128 / 2048.0f, -0.5f},
        {0xFF, -1984 / 2048.0f, -127 / 128.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.byte));
        EXPECT_FLOAT_EQ(dsound_hrtf_decode(c.byte, kPositionalConsole, chip), c.console * chip);
        EXPECT_FLOAT_EQ(dsound_hrtf_decode(c.byte, kPositionalClear, chip), c.plain);
        EXPECT_FLOAT_EQ(dsound_hrtf_decode(c.byte, kPositionalMixed, chip), c.plain);
    }
}

TEST_F(HrtfTest, ChipGainFromTheSwitch) {
    struct {
        const char* value;
        double gain;
    } cases[] = {
        {nullptr, std::pow(10.0, 9.5 / 20.0)}, {"", std::pow(10.0, 9.5 / 20.0)}, {"0", 1.0},
        {"100", std::pow(10.0, 1.5)},           {"30", std::pow(10.0, 1.5)},      {"-20", 0.1},
        {"-80", 1e-3},                           {"nan", 1.0},                     {"inf", 1.0},
        {"loud", 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        EXPECT_NEAR(dsound_chip_gain_from(c.value), c.gain, 1e-6 * c.gain);
    }
    testing_support::ScopedEnv env{{"VLK_DSOUND_CHIP_GAIN", "-20"}};
    dsound_hrtf_reset_for_tests();
    EXPECT_NEAR(dsound_chip_gain(), 0.1f, 1e-7);
}

TEST_F(HrtfTest, LevelsAndPanPair) {
    // Entry 15 (ahead): half A all 0.5, half B all 0.25.
    uint32_t half = kCoefficients + 32 * entry_of(15);
    for (uint32_t k = 0; k < 31; ++k) {
        guest::st8(half + k, 0x40);
        guest::st8(half + 32 + k, 0x20);
    }
    guest::st8(half + 32 + 7, 0xA0);  // -0.25, the same magnitude later: the peak stays at 0
    PositionalFilters f = dsound_positional_filters(0, 0, settings_);
    double ea = 31 * 0.25, eb = 31 * 0.0625, p = ea + eb;
    EXPECT_NEAR(f.level_a, std::sqrt(2 * ea / p), 1e-6);
    EXPECT_NEAR(f.level_b, std::sqrt(2 * eb / p), 1e-6);
    EXPECT_NEAR(f.normaliser, std::sqrt(2 / p), 1e-6);
    EXPECT_EQ(f.a.peak, 0);
    EXPECT_EQ(f.b.peak, 0);
    EXPECT_EQ(f.pan_a, f.level_a);  // no pan pair at depth 0
    EXPECT_EQ(f.pan_b, f.level_b);

    // The pan pair lowers the side away from the source at constant power.
    settings_.pan_db = 6.0f;
    struct {
        float az, el;
        double db;  // how far the far side is lowered
    } cases[] = {{90, 0, 6}, {-90, 0, 6}, {30, 0, 3}, {90, 60, 3}, {0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.az);
        PositionalFilters g = dsound_positional_filters(c.az, c.el, settings_);
        float near_side = c.az >= 0 ? g.pan_b : g.pan_a, far_side = c.az >= 0 ? g.pan_a : g.pan_b;
        EXPECT_NEAR(20 * std::log10(far_side / near_side), -c.db, 1e-4);
        EXPECT_NEAR(g.pan_a * g.pan_a + g.pan_b * g.pan_b, 2.0, 1e-5);
    }
}

TEST_F(HrtfTest, DirectionsOutOfRangeAndUnmappedTablesGiveTheZeroSet) {
    const float nan = std::nanf(""), inf = INFINITY;
    struct {
        float az, el;
        uint32_t index_table;
    } cases[] = {{nan, 0, kIndexTable}, {0, nan, kIndexTable}, {inf, 0, kIndexTable}, {0, -inf, kIndexTable},
                 {181, 0, kIndexTable}, {0, 91, kIndexTable},  {0, 0, 0xF0000000},     {0, 0, 0xFFFFFF00}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.az << " " << c.el << " " << c.index_table);
        PositionalSettings s = settings_;
        s.index_table = c.index_table;
        PositionalFilters f = dsound_positional_filters(c.az, c.el, s);
        for (uint32_t k = 0; k < kHrtfTaps; ++k) {
            ASSERT_EQ(f.a.coefficients[k], 0.0f);
            ASSERT_EQ(f.b.coefficients[k], 0.0f);
        }
        EXPECT_EQ(f.a.delay + f.b.delay, 0.0f);
        EXPECT_EQ(f.level_a, 1.0f);
        EXPECT_EQ(f.normaliser, 1.0f);
    }
    // A coefficient table whose entry runs past 4 GiB.
    PositionalSettings s = settings_;
    s.coefficient_table = 0xFFFFFFF0;
    EXPECT_EQ(dsound_positional_filters(0, 0, s).a.coefficients[0], 0.0f);
}

TEST_F(HrtfTest, ConvolutionMatchesABruteForceOne) {
    std::mt19937 rng(104);
    std::uniform_real_distribution<float> u(-1, 1);
    for (float delay : {0.0f, 5.0f, 33.0f}) {
        SCOPED_TRACE(delay);
        PositionalFilters f{};
        for (float& c : f.a.coefficients) c = u(rng);
        for (float& c : f.b.coefficients) c = u(rng);
        f.a.delay = delay;
        f.b.delay = 33.0f - delay;
        std::vector<float> x(300);
        for (float& v : x) v = u(rng);
        DSoundVoice v;
        PositionalSettings s;
        s.mode = kPositionalConsole;
        for (size_t n = 0; n < x.size(); ++n) {
            float left = 0, right = 0;
            dsound_positional_frame(v, f, f, s, x[n], 0.5f, &left, &right);
            double want_l = 0, want_r = 0;
            for (int k = 0; k < 31; ++k) {
                long i = long(n) - long(f.a.delay) - k, j = long(n) - long(f.b.delay) - k;
                if (i >= 0) want_l += double(f.a.coefficients[k]) * x[size_t(i)];
                if (j >= 0) want_r += double(f.b.coefficients[k]) * x[size_t(j)];
            }
            ASSERT_NEAR(left, want_l, 1e-5) << "sample " << n;
            ASSERT_NEAR(right, want_r, 1e-5) << "sample " << n;
        }
    }
}

TEST_F(HrtfTest, CrossFadeFromTheOldFiltersToTheNew) {
    PositionalFilters old{}, now{};
    old.a.coefficients[0] = 1.0f;   // identity
    now.a.coefficients[0] = -1.0f;  // inverted
    old.b.coefficients[3] = 0.5f;   // delayed by 3
    now.b.coefficients[3] = 0.5f;
    now.b.peak = 3;
    old.b.peak = 3;
    old.level_a = 1.0f;
    now.level_a = 0.0f;
    old.level_b = now.level_b = 0.5f;
    old.normaliser = now.normaliser = 2.0f;
    old.pan_a = old.pan_b = now.pan_a = now.pan_b = 0.8f;
    const int n = 32;
    for (int32_t mode : {kPositionalConsole, kPositionalClear, kPositionalMixed}) {
        for (float blend : {0.0f, 1.0f}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " blend " << blend);
            DSoundVoice v;
            PositionalSettings s;
            s.mode = mode;
            s.blend = blend;
            std::vector<float> x(n);
            for (int i = 0; i < n; ++i) x[i] = float(i + 1);
            for (int i = 0; i < n; ++i) {
                float w = float(i + 1) / n, left = 0, right = 0;
                dsound_positional_frame(v, old, now, s, x[i], w, &left, &right);
                float dry3 = i >= 3 ? x[i - 3] : 0.0f;
                float want_l = 0, want_r = 0;
                if (mode == kPositionalConsole) {
                    want_l = x[i] * (1 - w) - x[i] * w;
                    want_r = 0.5f * dry3;
                } else if (mode == kPositionalClear) {
                    want_l = (1 - w) * x[i];
                    want_r = 0.5f * x[i];
                } else {
                    // Normalised filtering times X, plus the signed peak tap
                    // times the pan gain times 1 - X.
                    float peak_l_old = old.a.coefficients[0] > 0 ? 1.0f : -1.0f;
                    float peak_l_new = now.a.coefficients[0] > 0 ? 1.0f : -1.0f;
                    want_l = (1 - w) * (blend * 2 * x[i] + (1 - blend) * 0.8f * peak_l_old * x[i]) +
                             w * (blend * 2 * -x[i] + (1 - blend) * 0.8f * peak_l_new * x[i]);
                    want_r = blend * 2 * 0.5f * dry3 + (1 - blend) * 0.8f * dry3;
                }
                ASSERT_NEAR(left, want_l, 1e-4) << "frame " << i;
                ASSERT_NEAR(right, want_r, 1e-4) << "frame " << i;
            }
        }
    }
}

TEST_F(HrtfTest, PanDepthFromTheSwitchAndTheFile) {
    {
        testing_support::ScopedEnv env{{"VLK_MIX_PAN_DB", "0"}, {"VLK_MIX_PAN_FILE", nullptr}};
        dsound_hrtf_reset_for_tests();
        EXPECT_EQ(dsound_pan_depth_for_pass(480), 0.0f);
    }
    testing_support::TempFolder tmp;
    std::string file = tmp.write("pan.txt", "12\n");
    testing_support::ScopedEnv env{{"VLK_MIX_PAN_DB", nullptr}, {"VLK_MIX_PAN_FILE", file.c_str()}};
    dsound_hrtf_reset_for_tests();
    EXPECT_EQ(dsound_pan_depth_for_pass(480), 12.0f);  // read at the first pass
    tmp.write("pan.txt", "3");
    for (int i = 0; i < 99; ++i) ASSERT_EQ(dsound_pan_depth_for_pass(480), 12.0f) << "pass " << i;
    EXPECT_EQ(dsound_pan_depth_for_pass(480), 3.0f);  // the count passed 47999
    tmp.write("pan.txt", "no number");
    for (int i = 0; i < 101; ++i) dsound_pan_depth_for_pass(480);
    EXPECT_EQ(dsound_pan_depth_for_pass(480), 3.0f);
}

TEST_F(HrtfTest, PassFiltersOnlyMonoThreeDVoices) {
    auto& st = dsound_mixer_state();
    st.hrtf_index_table = kIndexTable;
    st.hrtf_coefficient_table = kCoefficients;
    st.positional_mode.store(kPositionalClear);
    // Entry of a source on the right (az 90): A all 0.5, B all 0.25.
    uint32_t half = kCoefficients + 32 * entry_of(30 * 31 + 15);
    for (uint32_t k = 0; k < 31; ++k) {
        guest::st8(half + k, 0x40);
        guest::st8(half + 32 + k, 0x20);
    }
    float level_a = std::sqrt(2 * 0.25f / (0.25f + 0.0625f)), level_b = std::sqrt(2 * 0.0625f / (0.25f + 0.0625f));

    std::vector<int16_t> s(1000, 8192);
    DSoundVoice& mono = add_voice(0x1000, kSamples, s);
    mono.is_3d = 1;
    mono.position3d[0] = 1;
    dsound_mixer_mix(16);
    EXPECT_NEAR(bin_of(0)[7], 0.25f * level_a, 1e-6);
    EXPECT_NEAR(bin_of(1)[7], 0.25f * level_b, 1e-6);
    EXPECT_TRUE(mono.filters_valid);

    // Off: only the bin gains.
    st.positional_mode.store(kPositionalOff);
    dsound_mixer_mix(16);
    EXPECT_FLOAT_EQ(bin_of(0)[7], 0.25f);
    EXPECT_FLOAT_EQ(bin_of(1)[7], 0.25f);

    // A stereo 3D voice is never filtered.
    st.positional_mode.store(kPositionalClear);
    mono.playing = 0;
    std::vector<int16_t> st_samples(2000);
    for (size_t i = 0; i < st_samples.size(); ++i) st_samples[i] = int16_t(i % 2 ? 4096 : 8192);
    DSoundVoice& stereo = add_voice(0x2000, kSamples2, st_samples);
    stereo.channels = 2;
    stereo.block_align = 4;
    stereo.is_3d = 1;
    stereo.position3d[0] = 1;
    dsound_mixer_mix(16);
    EXPECT_FLOAT_EQ(bin_of(0)[7], 0.25f);
    EXPECT_FLOAT_EQ(bin_of(1)[7], 0.125f);
    EXPECT_FALSE(stereo.filters_valid);
}

}  // namespace
