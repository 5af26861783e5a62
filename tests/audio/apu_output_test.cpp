// The audio processor's outputs: the mixdown into 16-bit stereo, the small
// reverb, the SDL queued device (start threshold, queue clearing) on SDL's
// dummy driver, the WAV capture read back with sox, the test tone and the
// host PCM voices.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/apu_state.h"
#include "platform/sync.h"
#include "audio/apu_output.h"
#include "audio/apu_thread.h"
#include "support/scoped_env.h"

namespace {

using namespace audio;

std::string run(const std::string& cmd) {
    std::string out;
    if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}
bool have_tool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

class OutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        apu_output_reset_for_tests();
        apu_thread_reset_for_tests();
        s_ = std::make_unique<MCPXAPUState>();
    }
    void TearDown() override { apu_output_reset_for_tests(); }

    // One frame's mixdown of bins that hold value at sample 0 of bin b.
    std::pair<int, int> mix_one(uint32_t b, float value) {
        ApuBins bins = {};
        bins[b][0] = value;
        apu_mixdown(s_.get(), bins);
        const uint32_t slot = (s_->frame_counter % 8) * 32;
        return {s_->output_block[slot][0], s_->output_block[slot][1]};
    }
    // Opens the dummy driver; false (the test skips) when SDL has none.
    bool open_dummy() { return apu_sdl_open(); }

    std::unique_ptr<MCPXAPUState> s_;
    testing_support::TempFolder tmp_;
};

TEST_F(OutputTest, MixdownScalesClampsAndRoutesTheBins) {
    struct Case {
        uint32_t bin;
        float value;
        int left, right;
    };
    const Case cases[] = {
        {0, 1.5f, 32767, 0},        {0, -0.25f, -8191, 0},     {0, -3.0f, -32767, 0},
        {1, 0.5f, 0, 16383},        {2, 0.5f, 11584, 11584},   {3, 0.5f, 8191, 8191},
        {4, 0.5f, 16383, 0},        {6, 0.5f, 16383, 0},       {8, 0.5f, 16383, 0},
        {5, -0.5f, 0, -16383},      {7, -0.5f, 0, -16383},     {9, -0.5f, 0, -16383},
        {12, 1.0f, 0, 0},           {31, 1.0f, 0, 0},
    };
    s_->frame_counter = 11;  // slot 3
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "bin " << c.bin << " value " << c.value);
        auto [l, r] = mix_one(c.bin, c.value);
        EXPECT_EQ(l, c.left);
        EXPECT_EQ(r, c.right);
    }
    EXPECT_EQ(s_->output_block[0][0], 0) << "other slots untouched";
}

TEST_F(OutputTest, MixdownOffKeepsOnlyBinsZeroAndOne) {
    testing_support::ScopedEnv env{{"RECOMP_APU_MIXDOWN_ALL", "0"}};
    apu_output_reset_for_tests();
    EXPECT_EQ(mix_one(0, 0.5f), std::make_pair(16383, 0));
    EXPECT_EQ(mix_one(1, 0.5f), std::make_pair(0, 16383));
    EXPECT_EQ(mix_one(2, 0.5f), std::make_pair(0, 0));
    EXPECT_EQ(mix_one(4, 0.5f), std::make_pair(0, 0));
    // The reverb does not run: an impulse on bin 10 never comes back.
    ApuBins bins = {};
    bins[10][0] = 1.0f;
    for (int f = 0; f < 100; ++f) {
        apu_mixdown(s_.get(), bins);
        std::memset(bins, 0, sizeof bins);
        for (const auto& x : s_->output_block) ASSERT_EQ(x[0] | x[1], 0);
    }
}

TEST_F(OutputTest, ReverbImpulseReturnsAfterTheFirstCombRightLater) {
    // The shortest comb (1214 samples, 25 more on the right) brings the
    // impulse back first; each all-pass passes it at once (negated) and again
    // after its own delay.
    std::vector<float> out[2];
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 4000; ++i) out[ch].push_back(apu_reverb_sample(ch, i == 0 ? 1.0f : 0.0f));
    auto first = [](const std::vector<float>& v) {
        for (size_t i = 0; i < v.size(); ++i)
            if (v[i] != 0.0f) return int(i);
        return -1;
    };
    EXPECT_EQ(first(out[0]), 1214);
    EXPECT_EQ(first(out[1]), 1214 + 25);
    // The comb gives the impulse back (y = 1); each all-pass passes its input
    // at once negated (b - a with b still 0), four times over: +1.
    EXPECT_FLOAT_EQ(out[0][1214], 1.0f);
    // The longest all-pass chain delay (605 + 480 + 371 + 245) carries the
    // impulse too: its term is the product of the four delayed gains (1 each).
    EXPECT_NE(out[0][1214 + 605 + 480 + 371 + 245], 0.0f);
    EXPECT_NE(out[1][1239 + 630 + 505 + 396 + 270], 0.0f);

    // Through the mixdown: bin 10 x 0.015 x 0.4 on both sides.
    apu_output_reset_for_tests();
    ApuBins bins = {};
    std::vector<int> left, right;
    for (uint32_t f = 0; f < 60; ++f) {
        if (f == 0) bins[10][0] = 1.0f;
        s_->frame_counter = f;
        apu_mixdown(s_.get(), bins);
        std::memset(bins, 0, sizeof bins);
        const uint32_t slot = (f % 8) * 32;
        for (uint32_t i = 0; i < 32; ++i) {
            left.push_back(s_->output_block[slot + i][0]);
            right.push_back(s_->output_block[slot + i][1]);
        }
    }
    for (int i = 0; i < 1214; ++i) ASSERT_EQ(left[i], 0) << i;
    EXPECT_EQ(left[1214], int(0.015f * 0.4f * 32767.0f));
    EXPECT_EQ(right[1214], 0);
    EXPECT_EQ(right[1239], int(0.015f * 0.4f * 32767.0f));
}

TEST_F(OutputTest, DummyDeviceStartsAboveThresholdAndDropsAFullQueue) {
    testing_support::ScopedEnv env{{"SDL_AUDIODRIVER", "dummy"}, {"VLK_AUDIO", nullptr}, {"VLK_DSOUND_WAV", nullptr}};
    ::testing::internal::CaptureStdout();
    const bool open = open_dummy();
    const std::string log = ::testing::internal::GetCapturedStdout();
    if (!open) GTEST_SKIP() << "SDL's dummy driver is not available: " << log;
    EXPECT_NE(log.find("[APU] SDL audio: dummy, 48 kHz stereo"), std::string::npos) << log;
    std::vector<int16_t> block(256 * 2, 100);
    for (int i = 0; i < 5; ++i) apu_sdl_queue(block.data(), 256);  // 5120 bytes
    EXPECT_EQ(apu_sdl_queued_frames(), -1) << "not started at 5120 bytes";
    apu_sdl_queue(block.data(), 256);  // 6144 bytes: more than 6143
    EXPECT_GE(apu_sdl_queued_frames(), 0) << "started";
    // Far more than 0.5 s: the queue is dropped rather than grown.
    for (int i = 0; i < 200; ++i) apu_sdl_queue(block.data(), 256);
    EXPECT_LE(apu_sdl_queued_frames(), (96000 + 1024) / 4);
    // Pausing empties the queue and stops the device until the threshold.
    apu_sdl_pause(true);
    EXPECT_EQ(apu_sdl_queued_frames(), -1);
}

TEST_F(OutputTest, NoDeviceWithSoundOff) {
    testing_support::ScopedEnv env{{"VLK_AUDIO", "0"}};
    ::testing::internal::CaptureStdout();
    apu_output_start(s_.get());
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[APU] sound off (VLK_AUDIO=0)"), std::string::npos) << log;
    EXPECT_FALSE(apu_sdl_active());
    EXPECT_FALSE(apu_xaudio2_open());
    EXPECT_FALSE(apu_xaudio2_active());
    // Blocks still run (and are zeroed) without an output.
    s_->frame_counter = 7;
    s_->output_block[3][0] = 99;
    apu_output_block(s_.get());
    EXPECT_EQ(s_->output_block[3][0], 0);
}

TEST_F(OutputTest, CaptureHeadersToneAndLimit) {
    const std::string wav = tmp_ / "apu.wav";
    testing_support::ScopedEnv env{{"SDL_AUDIODRIVER", "dummy"}, {"VLK_AUDIO", nullptr}, {"VLK_DSOUND_WAV", wav.c_str()}};
    ::testing::internal::CaptureStdout();
    const bool open = open_dummy();
    const std::string log = ::testing::internal::GetCapturedStdout();
    if (!open) GTEST_SKIP() << "SDL's dummy driver is not available: " << log;

    // The tone on the SDL path: 40 blocks of 256 frames.
    apu_output_reset_for_tests();
    ASSERT_TRUE(open_dummy());
    // The toggle needs a model lock: a bare record with its lock set up.
    platform::cs_init(&s_->lock);
    platform::cv_init(&s_->work);
    ::testing::internal::CaptureStdout();
    apu_test_tone_toggle(s_.get());
    const std::string on = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(on.find("[APU-TEST] Test tone ON - 440Hz sine, amplitude=6000"), std::string::npos) << on;
    EXPECT_EQ(s_->regs[kApuSectl], 0x18u);
    EXPECT_EQ(s_->regs[apu_list_top(2)], kApuListEnd);
    EXPECT_EQ(s_->halted, 0);
    const uint32_t blocks = 40;
    for (uint32_t b = 0; b < blocks; ++b) {
        s_->frame_counter = b * 8 + 7;
        apu_output_block(s_.get());
    }
    auto bytes = testing_support::TempFolder::read(wav);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 44u + blocks * 256 * 4);
    const auto* pcm = reinterpret_cast<const int16_t*>(bytes->data() + 44);
    int peak = 0, crossings = 0;
    for (uint32_t i = 0; i < blocks * 256; ++i) {
        peak = std::max(peak, std::abs(int(pcm[2 * i])));
        ASSERT_EQ(pcm[2 * i], pcm[2 * i + 1]);
        if (i > 0 && (pcm[2 * (i - 1)] < 0) != (pcm[2 * i] < 0)) ++crossings;
    }
    EXPECT_NEAR(peak, 6000, 1);
    // 10240 frames = 0.2133 s: 440 Hz gives 2 x 93.9 sign changes.
    EXPECT_NEAR(crossings, 2 * 440 * (blocks * 256) / 48000.0, 2);
    if (have_tool("sox")) {
        EXPECT_EQ(run("sox --i -r '" + wav + "'"), "48000");
        EXPECT_EQ(run("sox --i -c '" + wav + "'"), "2");
        EXPECT_EQ(run("sox --i -b '" + wav + "'"), "16");
        EXPECT_EQ(run("sox --i -s '" + wav + "'"), std::to_string(blocks * 256));
    }
    ::testing::internal::CaptureStdout();
    apu_test_tone_toggle(s_.get());
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Test tone OFF"), std::string::npos);
    ::testing::internal::CaptureStdout();
    apu_test_tone_toggle(nullptr);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("[APU-TEST] No APU state"), std::string::npos);

    // The capture stops at the RIFF size limit with one line (the limit made
    // small here), its header sizes matching what was written.
    apu_output_reset_for_tests();
    ASSERT_TRUE(open_dummy());
    apu_output_set_capture_limit_for_tests(3000);
    std::vector<int16_t> block(256 * 2, 7);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i) apu_sdl_queue(block.data(), 256);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("capture stopped"), std::string::npos) << err;
    bytes = testing_support::TempFolder::read(wav);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 44u + 750 * 4);
    uint32_t riff = 0, data = 0;
    std::memcpy(&riff, bytes->data() + 4, 4);
    std::memcpy(&data, bytes->data() + 40, 4);
    EXPECT_EQ(data, 3000u);
    EXPECT_EQ(riff, 3036u);
}

TEST_F(OutputTest, PcmVoicesLoopStopAndSaturate) {
    apu_pcm_table_init();
    // A looping mono slot of 100 frames at 24000 Hz: half a frame per output
    // frame, so it wraps after 200 output frames.
    std::vector<int16_t> mono(100);
    for (int i = 0; i < 100; ++i) mono[i] = int16_t(i * 10);
    const int32_t a = apu_pcm_voice_alloc();
    ASSERT_GE(a, 0);
    ApuPcmVoice* v = apu_pcm_voice_get(a);
    v->data = mono.data();
    v->length = 200;
    v->channels = 1;
    v->rate = 24000;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(apu_pcm_voice_play(a, true));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("[APU-MIX] Play voice"), std::string::npos);
    EXPECT_EQ(apu_pcm_playing(), 1);
    int16_t block[256][2] = {};
    apu_pcm_mix(block, 200);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(block[i][0], mono[i / 2]) << i;
        ASSERT_EQ(block[i][1], mono[i / 2]) << i;
    }
    ApuPcmQuery q{};
    ASSERT_TRUE(apu_pcm_voice_query(a, &q));
    EXPECT_EQ(q.position_bytes, 0u) << "wrapped to the start";
    EXPECT_TRUE(q.playing);
    EXPECT_TRUE(q.looping);

    // A stereo slot at 96000 Hz steps two frames per output frame (the step
    // is computed in 64 bits), stops at its end and saturates the sum.
    std::vector<int16_t> stereo(2 * 40);
    for (int i = 0; i < 40; ++i) stereo[2 * i] = int16_t(30000), stereo[2 * i + 1] = int16_t(-i);
    const int32_t b = apu_pcm_voice_alloc();
    ASSERT_GE(b, 0);
    ASSERT_NE(a, b);
    v = apu_pcm_voice_get(b);
    v->data = stereo.data();
    v->length = 160;
    v->channels = 2;
    v->rate = 96000;
    v->volume = 1.0f;
    apu_pcm_voice_stop(a);
    EXPECT_EQ(apu_pcm_playing(), 0);
    ASSERT_TRUE(apu_pcm_voice_play(b, false));
    std::memset(block, 0, sizeof block);
    block[0][0] = 10000;
    apu_pcm_mix(block, 30);
    EXPECT_EQ(block[0][0], 32767) << "saturated";
    for (int i = 0; i < 20; ++i) ASSERT_EQ(block[i][1], -2 * i) << i;
    for (int i = 20; i < 30; ++i) ASSERT_EQ(block[i][1], 0) << "stopped at its end, " << i;
    ASSERT_TRUE(apu_pcm_voice_query(b, &q));
    EXPECT_FALSE(q.playing);
    EXPECT_EQ(apu_pcm_playing(), 0);

    // Seek inside the data only; a freed slot is taken again.
    EXPECT_TRUE(apu_pcm_voice_seek(b, 40));
    ASSERT_TRUE(apu_pcm_voice_query(b, &q));
    EXPECT_EQ(q.position_bytes, 40u);
    EXPECT_FALSE(apu_pcm_voice_seek(b, 160));
    EXPECT_FALSE(apu_pcm_voice_play(99, false));
    v = apu_pcm_voice_get(b);
    v->channels = 3;
    EXPECT_FALSE(apu_pcm_voice_play(b, false)) << "1 or 2 channels only";
    apu_pcm_voice_free(a);
    EXPECT_EQ(apu_pcm_voice_alloc(), a);
}

}  // namespace
