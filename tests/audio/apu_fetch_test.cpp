// The audio processor's envelopes and sample fetch: the eight envelope states,
// buffers read through scatter-gather pages that are neither contiguous nor
// in order, the four sample containers, IMA ADPCM against ffmpeg's decoder,
// looping, the end of a buffer with its notifier, stream lists switching with
// notifications, and accesses outside guest memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "apu_voice_fixture.h"
#include "support/scoped_env.h"

namespace {

using namespace audio;
using apu_test::kData;
using apu_test::kMono16;
using apu_test::kSeg;
using apu_test::kStereo16;
using apu_test::VoiceFixture;

class FetchTest : public VoiceFixture {};

// --- Envelopes ---

struct EnvCase {
    const char* name;
    uint32_t state;    // amplitude envelope state
    uint32_t a, b;     // words 0x08 and 0x0C
    uint32_t release;  // word 0x6C
    uint32_t counter;
    uint32_t level;    // level byte before the step
    float result;
    uint32_t next_state, next_counter, next_level;
};

TEST_F(FetchTest, AmplitudeEnvelopeStepsEveryState) {
    // decay 1: after 16 x 1 - 15 = 1 counted step the value is
    // 0.999888^4096 x 255 (the decay curve's closed form).
    const double decayed = std::exp(4096.0 * std::log(0.999888)) * 255.0;
    const EnvCase cases[] = {
        {"off", 0, 0, 0, 0, 77, 3, 1.0f, 0, 0, 255},
        {"delay counting", 1, 0, 0, 0, 5, 200, 0.0f, 1, 4, 0},
        {"delay done", 1, 0, 0, 0, 0, 200, 0.0f, 2, 0, 0},
        {"attack ramp", 2, 2, 0, 0, 16, 0, 127 / 255.0f, 2, 17, 127},
        {"attack 0 reaches hold at once", 2, 0, 3u << 12, 0, 0, 0, 1.0f, 3, 48, 255},
        {"attack end", 2, 2, 5u << 12, 0, 32, 9, 1.0f, 3, 80, 255},
        {"hold counting", 3, 0, 0, 0, 2, 0, 1.0f, 3, 1, 255},
        {"hold done", 3, 0, 7, 0, 0, 0, 1.0f, 4, 112, 255},
        {"decay top", 4, 0, 1 | (10u << 24), 0, 16, 255, 1.0f, 4, 15, 255},
        {"decay curve", 4, 0, 1 | (10u << 24), 0, 15, 255, float(decayed / 255.0), 4, 14, uint32_t(decayed)},
        {"decay length 0", 4, 0, 0 | (10u << 24), 0, 3, 40, 0.0f, 5, 3, 40},
        {"sustain", 5, 0, 99u << 24, 0, 9, 0, 99 / 255.0f, 5, 0, 99},
        {"release midway", 6, 0, 0, 4, 32, 200, float(200 * std::exp(-6.91 * 0.5) / 255.0), 6, 31, 200},
        {"release 0", 6, 0, 0, 0, 32, 200, 0.0f, 7, 32, 200},
        {"unknown", 9, 0, 0, 0, 4, 50, 0.0f, 9, 4, 50},
    };
    for (const EnvCase& c : cases) {
        SCOPED_TRACE(c.name);
        buffer_voice(1, kMono16, 0, 100);
        vd(1, kVdState, kVdStateActive | (c.state << 28));
        vd(1, kVdAmpEnvA, c.a);
        vd(1, kVdAmpEnvB, c.b);
        vd(1, kVdAmpRelease, c.release);
        vd(1, kVdEnvCounters, 0xABCD0000u | c.counter);
        vd(1, kVdPosition, (c.level << 24) | 0x123);
        ::testing::internal::CaptureStdout();
        const float r = apu_amp_envelope_step(s_, 1);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NEAR(r, c.result, 1e-5);
        EXPECT_EQ(vd(1, kVdState) >> 28, c.next_state);
        EXPECT_EQ(vd(1, kVdEnvCounters) & 0xFFFF, c.next_counter);
        EXPECT_EQ(vd(1, kVdEnvCounters) >> 16, 0xABCDu) << "the modulation counter is kept";
        EXPECT_EQ(vd(1, kVdPosition) >> 24, c.next_level);
        EXPECT_EQ(vd(1, kVdPosition) & 0xFFFFFF, 0x123u) << "the position is kept";
        EXPECT_EQ(out.find("Unknown envelope state 0x9") != std::string::npos, c.state == 9) << out;
    }
}

TEST_F(FetchTest, DecayStopsAtSustainThenHoldsIt) {
    buffer_voice(1, kMono16, 0, 100);
    vd(1, kVdState, kVdStateActive | (4u << 28));
    vd(1, kVdAmpEnvB, 0xFFF | (64u << 24));  // the longest decay, sustain 64
    vd(1, kVdEnvCounters, 16 * 0xFFF);
    float last = 1.0f;
    int steps = 0;
    while ((vd(1, kVdState) >> 28) == 4 && steps < 70000) {
        last = apu_amp_envelope_step(s_, 1);
        ++steps;
    }
    ASSERT_EQ(vd(1, kVdState) >> 28, 5u);
    // Step n is worth 255 x 0.999888^(n x 4096 / 4095): it falls below 64.2
    // after ln(64.2 / 255) / ln(0.999888) x 4095 / 4096 steps (plus the first,
    // at full level).
    EXPECT_NEAR(steps, std::log(64.2 / 255.0) / std::log(0.999888) * 4095.0 / 4096.0 + 1, 2);
    EXPECT_NEAR(last * 255.0f, 64.0f, 0.2f) << "stops at the sustain level";
    EXPECT_GE(vd(1, kVdPosition) >> 24, 64u) << "the stored level never went below it";
    EXPECT_FLOAT_EQ(apu_amp_envelope_step(s_, 1), 64 / 255.0f);
    EXPECT_EQ(vd(1, kVdPosition) >> 24, 64u);
}

TEST_F(FetchTest, ReleasedVoiceIsSwitchedOffWithItsNotifier) {
    buffer_voice(3, kMono16, 0, 100);
    vd(3, kVdState, kVdStateActive | (6u << 28));  // release, length 0
    EXPECT_EQ(apu_amp_envelope_step(s_, 3), 0.0f);
    EXPECT_EQ(vd(3, kVdState) >> 28, 7u);
    EXPECT_TRUE(vd(3, kVdState) & kVdStateActive);
    EXPECT_EQ(apu_amp_envelope_step(s_, 3), 0.0f);
    EXPECT_FALSE(vd(3, kVdState) & kVdStateActive);
    EXPECT_EQ(notifier_byte(3, 0, 15), 1);
    EXPECT_EQ(notifier_byte(3, 0, 14), 1);
    EXPECT_EQ(status() & 0x60, 0x60u);
    // The modulation envelope's state 7 switches nothing off.
    buffer_voice(4, kMono16, 0, 100);
    vd(4, kVdState, kVdStateActive | (7u << 24));
    EXPECT_EQ(apu_mod_envelope_step(s_, 4), 0.0f);
    EXPECT_TRUE(vd(4, kVdState) & kVdStateActive);
}

// --- Buffers ---

TEST_F(FetchTest, FramesStraddlingReversedScatteredPagesReadInOrder) {
    // Three data pages mapped backwards and apart; the buffer starts 2 bytes
    // before the first page boundary, so the frame there has its left sample
    // in one page and its right sample in the next.
    const uint32_t pages[3] = {kData + 0x9000, kData + 0x5000, kData + 0x1000};
    for (uint32_t p = 0; p < 3; ++p) put32(apu_test::kSg + p * 8, pages[p]);
    const uint32_t base = 0xFFE, frames = 1500;  // 6000 bytes: pages 0..2
    std::vector<int16_t> data(frames * 2);
    for (uint32_t i = 0; i < frames * 2; ++i) data[i] = int16_t(i * 7 - 9000);
    put_sg(base, data.data(), uint32_t(data.size() * 2));
    buffer_voice(5, kStereo16, base, frames - 1);
    std::vector<float> got;
    for (int call = 0; call < 40; ++call) {
        for (auto& f : fetch(5, 64)) got.insert(got.end(), {f[0], f[1]});
        if (!(vd(5, kVdState) & kVdStateActive)) break;
    }
    ASSERT_EQ(got.size(), data.size());
    for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(got[i], data[i] / 32768.0f) << "sample " << i;
}

TEST_F(FetchTest, ContainersConvertTheirSamples) {
    struct Case {
        uint32_t size_code, container;
        std::vector<uint8_t> bytes;  // two samples
        float first, second;
    };
    const Case cases[] = {
        {0, 0, {0x40, 0xFF}, -0.5f, 127 / 128.0f},
        {1, 1, {0x00, 0xC0, 0xFF, 0x7F}, -0.5f, 32767 / 32768.0f},
        // 24 bits in the low three bytes of a word (the top byte ignored).
        {3, 2, {0x00, 0x00, 0xC0, 0x55, 0xFF, 0xFF, 0x7F, 0x00}, -0.5f, float(double(0x7FFFFF00) / 2147483648.0)},
        {3, 3, {0x00, 0x00, 0x00, 0xC0, 0xFF, 0xFF, 0xFF, 0x7F}, -0.5f, float(2147483647.0 / 2147483648.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.container);
        put_sg(0x100, c.bytes.data(), uint32_t(c.bytes.size()));
        buffer_voice(6, apu_test::fmt_size(c.size_code) | apu_test::fmt_container(c.container), 0x100, 1);
        auto f = fetch(6, 2);
        ASSERT_EQ(f.size(), 2u);
        EXPECT_FLOAT_EQ(f[0][0], c.first);
        EXPECT_FLOAT_EQ(f[0][1], c.first) << "a mono voice's right copies its left";
        EXPECT_FLOAT_EQ(f[1][0], c.second);
    }
}

TEST_F(FetchTest, LoopRepeatsItsRange) {
    std::vector<int16_t> data(200);
    for (uint32_t i = 0; i < 200; ++i) data[i] = int16_t(i * 100);
    put_sg(0, data.data(), 400);
    buffer_voice(7, kMono16 | kFmtLoop, 0, 199, 100);
    std::vector<int> got;
    while (got.size() < 500)
        for (auto& f : fetch(7, 64)) got.push_back(int(std::lround(f[0] * 32768.0f)) / 100);
    for (size_t i = 0; i < got.size(); ++i) {
        const int want = i < 200 ? int(i) : 100 + int((i - 200) % 100);
        ASSERT_EQ(got[i], want) << "frame " << i;
    }
    EXPECT_TRUE(vd(7, kVdState) & kVdStateActive);
}

TEST_F(FetchTest, BufferEndSwitchesTheVoiceOffWithItsNotifier) {
    std::vector<int16_t> data(70, 1000);
    data[69] = -2000;
    put_sg(0, data.data(), 140);
    buffer_voice(8, kMono16, 0, 69);
    int32_t r = 0;
    EXPECT_EQ(fetch(8, 64, &r).size(), 64u);
    EXPECT_TRUE(vd(8, kVdState) & kVdStateActive);
    EXPECT_EQ(notifier_byte(8, 0, 15), 0);
    auto last = fetch(8, 64, &r);
    ASSERT_EQ(last.size(), 6u) << "the last sample is produced";
    EXPECT_FLOAT_EQ(last[5][0], -2000 / 32768.0f);
    EXPECT_FALSE(vd(8, kVdState) & kVdStateActive);
    EXPECT_EQ(vd(8, kVdPosition) & 0xFFFFFF, 69u);
    EXPECT_EQ(notifier_byte(8, 0, 15), 1);
    EXPECT_EQ(notifier_byte(8, 0, 14), 1);
    EXPECT_EQ(notifier_byte(8, 0, 13), 0);
    EXPECT_EQ(status() & 0x60, 0x60u);
    EXPECT_EQ(s_->irq_recompute, 1);
}

TEST_F(FetchTest, PausedVoiceAndZeroRequestProduceNothing) {
    buffer_voice(9, kMono16, 0, 99);
    EXPECT_EQ(fetch(9, 0).size(), 0u);
    EXPECT_EQ(vd(9, kVdPosition) & 0xFFFFFF, 0u);
    vd(9, kVdState, kVdStateActive | kVdStatePaused | (1u << 20));
    int32_t r = 0;
    fetch(9, 32, &r);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(vd(9, kVdState) & (1u << 20), 0u) << "every fetch clears bit 20";
}

// --- IMA ADPCM against ffmpeg ---

class AdpcmTest : public VoiceFixture {
protected:
    static bool have_ffmpeg() { return std::system("command -v ffmpeg >/dev/null 2>&1") == 0; }
    testing_support::TempFolder tmp_;
};

// A WAV file of IMA ADPCM blocks of 36 bytes per channel (65 samples each).
std::string adpcm_wav(const std::vector<uint8_t>& blocks, uint16_t channels) {
    std::string w;
    auto u32 = [&](uint32_t v) { w.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { w.append(reinterpret_cast<const char*>(&v), 2); };
    w += "RIFF";
    u32(uint32_t(4 + 8 + 20 + 8 + blocks.size()));
    w += "WAVEfmt ";
    u32(20);
    u16(0x11);
    u16(channels);
    u32(48000);
    u32(48000 * 36 * channels / 65);
    u16(uint16_t(36 * channels));
    u16(4);
    u16(2);
    u16(65);
    w += "data";
    u32(uint32_t(blocks.size()));
    w.append(reinterpret_cast<const char*>(blocks.data()), blocks.size());
    return w;
}

TEST_F(AdpcmTest, DecodesLikeFfmpeg) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    // ffmpeg computes a code's difference in one multiplication, (2m + 1) x
    // step / 8; the standard decoder here adds step / 8, step / 4, step / 2 and
    // step, each rounded down. The two agree exactly when a code's magnitude m
    // is 0 or 4, and otherwise differ by at most 2 per code (within a block,
    // whose header resets the predictor).
    for (const bool exact : {true, false})
    for (uint16_t channels : {1, 2}) {
        SCOPED_TRACE(::testing::Message() << channels << (exact ? " exact" : " all codes"));
        std::mt19937 rng(42 + channels);
        const uint32_t nblocks = 6, block_bytes = 36u * channels;
        std::vector<uint8_t> blocks(nblocks * block_bytes);
        for (auto& b : blocks) b = uint8_t(rng());
        if (exact)
            for (auto& b : blocks) b &= 0xCC;  // codes 0, 4, 8 and 12
        for (uint32_t k = 0; k < nblocks; ++k)
            for (uint32_t c = 0; c < channels; ++c) {
                uint8_t* h = &blocks[k * block_bytes + 4 * c];
                h[0] = uint8_t(rng());
                h[1] = uint8_t(rng());
                h[2] = uint8_t(rng() % 89);  // step index
                h[3] = 0;
            }
        const std::string wav = tmp_.write("a.wav", adpcm_wav(blocks, channels));
        const std::string raw = tmp_ / "a.raw";
        const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -i '" + wav + "' -f s16le -acodec pcm_s16le '" +
                                raw + "' 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        const auto pcm = testing_support::TempFolder::read(raw);
        ASSERT_TRUE(pcm);
        ASSERT_EQ(pcm->size(), size_t(nblocks) * 65 * channels * 2);
        const auto* ref = reinterpret_cast<const int16_t*>(pcm->data());

        // A buffer voice through scatter-gather (pages reversed), then a
        // stream voice whose segment holds the same blocks.
        put32(apu_test::kSg + 0, kData + 0x3000);
        put32(apu_test::kSg + 8, kData + 0x1000);
        put_sg(0xF80, blocks.data(), uint32_t(blocks.size()));
        const uint32_t format = apu_test::fmt_size(2) | apu_test::fmt_channels(channels) |
                                (channels == 2 ? uint32_t(kFmtStereo) : 0u);
        const uint32_t frames = nblocks * 64;
        buffer_voice(10, format, 0xF80, frames - 1);
        std::vector<apu_test::Frame> got;
        while (got.size() < frames) {
            auto f = fetch(10, 50);
            ASSERT_FALSE(f.empty());
            got.insert(got.end(), f.begin(), f.end());
        }
        const uint32_t seg_data = kData + 0x20000;
        put_bytes(seg_data, blocks.data(), uint32_t(blocks.size()));
        put32(kSeg, seg_data);
        put32(kSeg + 4, frames | (2u << 16));
        buffer_voice(11, format | kFmtStream | kFmtPersistent, 0, 0);
        s_->streams[11] = ApuStreamLists{{0, 0}, {1, 0}, 0, 0};
        std::vector<apu_test::Frame> streamed;
        while (streamed.size() < frames) {
            auto f = fetch(11, 64);
            ASSERT_FALSE(f.empty());
            streamed.insert(streamed.end(), f.begin(), f.end());
        }
        for (uint32_t i = 0; i < frames; ++i)
            for (uint32_t c = 0; c < channels; ++c) {
                const int want = ref[((i / 64) * 65 + i % 64) * channels + c];
                const int bound = exact ? 0 : 2 * int(i % 64);
                ASSERT_LE(std::abs(int(std::lround(got[i][c] * 32768.0f)) - want), bound)
                    << "buffer frame " << i << " channel " << c;
                ASSERT_EQ(streamed[i][c], got[i][c]) << "stream frame " << i << " channel " << c;
            }
    }
}

// --- Streams ---

TEST_F(FetchTest, StreamSwitchesListsWithNotifications) {
    // List A: segments 0 and 1 (3 and 2 frames); list B: segment 2 (4 frames).
    const int16_t a0[3] = {100, 101, 102}, a1[2] = {110, 111}, b0[4] = {200, 201, 202, 203};
    put_bytes(kData + 0x000, a0, sizeof a0);
    put_bytes(kData + 0x100, a1, sizeof a1);
    put_bytes(kData + 0x200, b0, sizeof b0);
    const uint32_t segs[3][2] = {{kData, 3 | (1u << 16)}, {kData + 0x100, 2 | (1u << 16)}, {kData + 0x200, 4 | (1u << 16)}};
    for (uint32_t i = 0; i < 3; ++i) {
        put32(kSeg + i * 8, segs[i][0]);
        put32(kSeg + i * 8 + 4, segs[i][1]);
    }
    buffer_voice(12, kMono16 | kFmtStream | kFmtPersistent, 0, 0);
    s_->streams[12] = ApuStreamLists{{0, 2}, {2, 1}, 0, 0};
    auto values = [&](const std::vector<apu_test::Frame>& f) {
        std::vector<int> v;
        for (auto& x : f) v.push_back(int(std::lround(x[0] * 32768.0f)));
        return v;
    };
    EXPECT_EQ(values(fetch(12, 64)), (std::vector<int>{100, 101, 102}));
    EXPECT_EQ(s_->streams[12].segment, 1u);
    EXPECT_EQ(notifier_byte(12, 0, 15), 0) << "no notification between segments of a list";
    EXPECT_EQ(values(fetch(12, 64)), (std::vector<int>{110, 111}));
    EXPECT_EQ(s_->streams[12].current, 1);
    EXPECT_EQ(notifier_byte(12, 0, 15), 1) << "list A finished";
    EXPECT_EQ(notifier_byte(12, 0, 14), 1);
    EXPECT_EQ(status() & 0x60, 0x60u);
    EXPECT_EQ(values(fetch(12, 3)), (std::vector<int>{200, 201, 202}));
    EXPECT_EQ(notifier_byte(12, 1, 15), 0);
    EXPECT_EQ(values(fetch(12, 64)), (std::vector<int>{203}));
    EXPECT_EQ(notifier_byte(12, 1, 15), 1) << "list B finished";
    EXPECT_EQ(s_->streams[12].current, 0);
    EXPECT_TRUE(vd(12, kVdState) & kVdStateActive);
}

TEST_F(FetchTest, PersistentStreamWithEmptyListSignalsEveryFrame) {
    buffer_voice(13, kMono16 | kFmtStream | kFmtPersistent, 0, 0);
    s_->streams[13] = ApuStreamLists{{0, 0}, {0, 0}, 1, 0};
    vd(13, kVdPosition, (0x7Fu << 24) | 55);
    audio::ApuBins bins;
    list1(13);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        clear_notifier(13, 1);
        int32_t r = 0;
        fetch(13, 32, &r);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(notifier_byte(13, 1, 15), 1);
        EXPECT_EQ(notifier_byte(13, 1, 14), 1);
        EXPECT_TRUE(vd(13, kVdState) & kVdStateActive);
        EXPECT_EQ(vd(13, kVdPosition) & 0xFFFFFF, 0u);
        if (i == 0) {
            EXPECT_EQ(vd(13, kVdPosition), 0x7Fu << 24) << "the level byte is kept";
        }
        // Through the voice processor the frame is silent and the voice stays.
        clear_notifier(13, 1);
        frame(bins);
        EXPECT_EQ(notifier_byte(13, 1, 15), 1);
        for (uint32_t k = 0; k < 32; ++k) ASSERT_EQ(bins[0][k], 0.0f);
    }
    // Without the persistent flag (and not releasing) a stream switches off.
    buffer_voice(14, kMono16 | kFmtStream, 0, 0);
    int32_t r = 0;
    fetch(14, 32, &r);
    EXPECT_EQ(r, -1);
    EXPECT_FALSE(vd(14, kVdState) & kVdStateActive);
}

// --- Memory outside the guest ---

TEST_F(FetchTest, AccessesOutsideGuestMemoryReadZeroAndAreReported) {
    // A scatter-gather entry far outside RAM, a segment table there too, and a
    // notifier base outside: nothing crashes, reads give silence, writes are
    // dropped, and the first accesses are reported on stderr.
    put32(apu_test::kSg, 0xFFFFF000);
    buffer_voice(15, kMono16, 0, 9);
    ::testing::internal::CaptureStderr();
    auto f = fetch(15, 10);
    ASSERT_EQ(f.size(), 10u);
    for (auto& x : f) EXPECT_EQ(x[0], 0.0f);
    apu_reg_store(s_, kApuNotifierBase, 0xFFFFFF00);
    apu_voice_off(s_, 15);
    apu_reg_store(s_, kApuVoiceBase, 0xFFFFF000);
    audio::ApuBins bins;
    list1(40);
    frame(bins);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_GT(apu_voice_bad_accesses(), 0u);
    EXPECT_NE(err.find("outside guest memory"), std::string::npos) << err;
    EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 17) << "rate-limited";
}

TEST_F(FetchTest, SetFieldShiftsToTheMask) {
    vd(16, 0x20, 0xFFFFFFFF);
    apu_voice_set_field(s_, 16, 0x20, 0x00FF0000, 0x12);
    EXPECT_EQ(vd(16, 0x20), 0xFF12FFFFu);
    apu_voice_set_field(s_, 16, 0x20, 0, 0);
    EXPECT_EQ(vd(16, 0x20), 0xFF12FFFFu);
}

}  // namespace
