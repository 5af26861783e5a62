// The mixer's output: the conversion of the mix bins into stereo and 5.1, the
// switches that choose the device, the mix thread's real-time pace, the WAV
// capture (checked with sox and ffprobe), the one-shot clip, and SDL's dummy
// and disk drivers.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "audio/mix_pass.h"
#include "audio/mixer.h"
#include "audio/mixer_output.h"
#include "guest/guest_heap.h"
#include "guest/memory.h"
#include "mix_fixture.h"
#include "support/scoped_env.h"

namespace {

using namespace audio;

class OutputTest : public audio_test::MixFixture {
protected:
    void SetUp() override {
        MixFixture::SetUp();
        dsound_output_reset_for_tests();
    }
    void TearDown() override {
        dsound_output_reset_for_tests();
        dsound_output_hold_thread_for_tests(false);
        MixFixture::TearDown();
    }
    static void open() {
        DSoundMixerLockGuard hold;
        dsound_mixer_open_output();
    }
    static std::string run(const std::string& cmd) {
        std::string out;
        if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[256];
            while (std::fgets(buf, sizeof buf, p)) out += buf;
            ::pclose(p);
        }
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
        return out;
    }
    static bool have_tool(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }
    static uint32_t u32_at(const std::string& bytes, size_t off) {
        uint32_t v = 0;
        std::memcpy(&v, bytes.data() + off, 4);
        return v;
    }
    testing_support::TempFolder tmp_;
};

TEST(OutputConversion, StereoAndSixChannelsWithClipping) {
    const float r = 0.70710677f, nan = std::numeric_limits<float>::quiet_NaN();
    struct {
        const char* name;
        float bins[10];
        float stereo[2];
        float six[6];
    } cases[] = {
        {"front pair", {0.25f, -0.5f}, {0.25f, -0.5f}, {0.25f, -0.5f, 0, 0, 0, 0}},
        {"centre at -3 dB on both sides", {0, 0, 1}, {r, r}, {0, 0, 1, 0, 0, 0}},
        {"low frequency is not heard in stereo", {0, 0, 0, 1}, {0, 0}, {0, 0, 0, 1, 0, 0}},
        {"rear pair", {0, 0, 0, 0, 0.5f, 0.25f}, {0.5f * r, 0.25f * r}, {0, 0, 0, 0, 0.5f, 0.25f}},
        {"3D pairs", {0, 0, 0, 0, 0, 0, 0.1f, 0.2f, 0.3f, 0.4f}, {0.1f + 0.3f * r, 0.2f + 0.4f * r},
         {0.1f, 0.2f, 0, 0, 0.3f, 0.4f}},
        {"sums above 1 clip", {0.75f, -0.75f, 0, 0, 0, 0, 0.5f, -0.5f, 0, 0}, {1, -1}, {1, -1, 0, 0, 0, 0}},
        {"not a number is silence", {nan, 0, 0, 0, 0, nan}, {0, 0}, {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        float st[2], six[6];
        dsound_output_convert(c.bins, 1, false, st);
        dsound_output_convert(c.bins, 1, true, six);
        for (int k = 0; k < 2; ++k) EXPECT_NEAR(st[k], c.stereo[k], 1e-6) << k;
        for (int k = 0; k < 6; ++k) EXPECT_NEAR(six[k], c.six[k], 1e-6) << k;
    }
}

TEST_F(OutputTest, NoDeviceWithSixChannelsReportsSixChannelSpeakers) {
    testing_support::ScopedEnv env{{"VLK_AUDIO", "0"}, {"VLK_AUDIO_CHANNELS", "6"}, {"VLK_DSOUND_WAV", nullptr}};
    testing::internal::CaptureStderr();
    open();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[DSOUND] host mixer without a device (sound off)"), std::string::npos) << log;
    EXPECT_FALSE(dsound_output_has_device());
    EXPECT_TRUE(dsound_mixer_output_six_channels());
    EXPECT_EQ(dsound_output_channels(), 6u);
    uint32_t out = xbox_HeapAlloc(16, 16);
    ASSERT_NE(out, 0u);
    uint32_t args[8] = {0, out}, result = 1;
    ASSERT_TRUE(dsound_mixer_call(30, 0, args, &result));
    EXPECT_EQ(guest::ld32(out), 0x00010002u);
}

TEST_F(OutputTest, MixThreadKeepsRealTimePaceAndBuffersStopOnTime) {
    testing_support::ScopedEnv env{{"VLK_AUDIO", "0"}, {"VLK_AUDIO_CHANNELS", nullptr}, {"VLK_DSOUND_WAV", nullptr}};
    std::vector<int16_t> s(4800, 1000);  // 0.1 s
    DSoundVoice* v = nullptr;
    {
        DSoundMixerLockGuard hold;
        v = &add_voice(0x1000, kSamples, s);
    }
    auto t0 = std::chrono::steady_clock::now();
    open();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    uint64_t frames = dsound_mix_thread_frames();
    // Never ahead of the clock; behind by a little at most on a busy machine.
    EXPECT_LE(double(frames), elapsed * 48000 + 480);
    EXPECT_GE(double(frames), 0.5 * 0.6 * 48000);
    DSoundMixerLockGuard hold;
    EXPECT_EQ(v->playing, 0);
}

TEST_F(OutputTest, CaptureHeadersForOneSecondOfStereo) {
    std::string path = tmp_ / "capture.wav";
    testing_support::ScopedEnv env{{"VLK_AUDIO", "0"}, {"VLK_AUDIO_CHANNELS", "2"}, {"VLK_DSOUND_WAV", path.c_str()}};
    dsound_output_hold_thread_for_tests(true);
    open();
    std::vector<int16_t> s(96000, 40000 / 2);
    add_voice(0x1000, kSamples, s);
    std::vector<float> out(480 * 2);
    for (int i = 0; i < 100; ++i) dsound_mixer_render(out.data(), 480);
    auto bytes = testing_support::TempFolder::read(path);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(bytes->size(), 44u + 192000u);
    EXPECT_EQ(bytes->compare(0, 4, "RIFF"), 0);
    EXPECT_EQ(u32_at(*bytes, 4), 192036u);
    EXPECT_EQ(u32_at(*bytes, 28), 192000u);  // bytes per second
    EXPECT_EQ(u32_at(*bytes, 40), 192000u);
    int16_t first[2];
    std::memcpy(first, bytes->data() + 44, 4);
    EXPECT_EQ(first[0], int16_t(std::lrint(20000 / 32768.0 * 32767)));
    EXPECT_EQ(first[1], first[0]);

    if (have_tool("sox")) {
        EXPECT_EQ(run("sox --i -s " + path + " 2>/dev/null"), "48000");
        EXPECT_EQ(run("sox --i -c " + path + " 2>/dev/null"), "2");
        EXPECT_EQ(run("sox --i -r " + path + " 2>/dev/null"), "48000");
    }
    if (have_tool("ffprobe")) {
        EXPECT_EQ(run("ffprobe -v error -select_streams a:0 -show_entries stream=duration_ts -of default=nw=1:nk=1 " +
                      path),
                  "48000");
        EXPECT_EQ(run("ffprobe -v error -show_entries format=size -of default=nw=1:nk=1 " + path), "192044");
    }
}

TEST_F(OutputTest, SixChannelCaptureAndClippedSamples) {
    std::string path = tmp_ / "six.wav";
    testing_support::ScopedEnv env{{"VLK_AUDIO", "0"}, {"VLK_AUDIO_CHANNELS", "8"}, {"VLK_DSOUND_WAV", path.c_str()}};
    dsound_output_hold_thread_for_tests(true);
    open();
    const float frame[6] = {1.0f, -1.0f, 0.5f, 0.0f, -0.25f, 1.0f};
    dsound_output_capture(frame, 1);
    auto bytes = testing_support::TempFolder::read(path);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(bytes->size(), 44u + 12u);
    EXPECT_EQ(u32_at(*bytes, 28), 576000u);
    uint16_t channels = 0, align = 0;
    std::memcpy(&channels, bytes->data() + 22, 2);
    std::memcpy(&align, bytes->data() + 32, 2);
    EXPECT_EQ(channels, 6);
    EXPECT_EQ(align, 12);
    int16_t pcm[6];
    std::memcpy(pcm, bytes->data() + 44, 12);
    const int16_t want[6] = {32767, -32767, 16384, 0, -8192, 32767};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(pcm[k], want[k]) << k;
    // A mix above 1 reaches the capture as 32767.
    std::vector<int16_t> s(4800, 30000);
    DSoundVoice& a = add_voice(0x1000, kSamples, s);
    DSoundVoice& b = add_voice(0x2000, kSamples2, s);
    a.bin_count = b.bin_count = 1;
    std::vector<float> out(6 * 16);
    dsound_mixer_render(out.data(), 16);
    EXPECT_EQ(out[0], 1.0f);
    bytes = testing_support::TempFolder::read(path);
    std::memcpy(pcm, bytes->data() + 44 + 12, 12);
    EXPECT_EQ(pcm[0], 32767);
}

TEST_F(OutputTest, CaptureStopsAtTheRiffLimitWithOneLine) {
    std::string path = tmp_ / "limit.wav";
    testing_support::ScopedEnv env{{"VLK_AUDIO", "0"}, {"VLK_AUDIO_CHANNELS", "2"}, {"VLK_DSOUND_WAV", path.c_str()}};
    dsound_output_hold_thread_for_tests(true);
    open();
    dsound_output_set_capture_limit_for_tests(4000);
    std::vector<float> out(2 * 1500, 0.0f);
    testing::internal::CaptureStderr();
    dsound_mixer_render(out.data(), 600);   // 2400 bytes
    dsound_mixer_render(out.data(), 600);   // 1600 of 2400 fit
    dsound_mixer_render(out.data(), 1500);  // nothing more
    std::string log = testing::internal::GetCapturedStderr();
    auto bytes = testing_support::TempFolder::read(path);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), 44u + 4000u);
    EXPECT_EQ(u32_at(*bytes, 4), 4036u);
    EXPECT_EQ(u32_at(*bytes, 40), 4000u);
    size_t first = log.find("stopped at the 4 GiB");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("stopped at the 4 GiB", first + 1), std::string::npos) << log;
}

TEST_F(OutputTest, OneShotClip) {
    // Lengths: count x 48000 / rate, in 64 bits.
    struct {
        uint32_t count, rate;
        uint64_t length;
    } lengths[] = {{22050, 22050, 48000}, {100000, 4000, 1200000}, {3, 96000, 1}, {1, 96000, 0}};
    std::vector<int16_t> big(100000, 100);
    for (const auto& c : lengths) {
        SCOPED_TRACE(c.count);
        dsound_mixer_play_pcm(big.data(), c.count, c.rate, 1.0f);
        EXPECT_EQ(dsound_clip_length(), c.length);
        EXPECT_EQ(dsound_clip_index(), 0u);
    }
    // Refused calls keep the current clip.
    dsound_mixer_play_pcm(big.data(), 22050, 22050, 1.0f);
    dsound_mixer_play_pcm(big.data(), 22050, 3999, 1.0f);
    dsound_mixer_play_pcm(big.data(), 22050, 96001, 1.0f);
    dsound_mixer_play_pcm(nullptr, 22050, 22050, 1.0f);
    dsound_mixer_play_pcm(big.data(), 0, 22050, 1.0f);
    dsound_mixer_play_pcm(big.data(), 16777217, 22050, 1.0f);
    dsound_mixer_play_pcm(big.data(), 100, 22050, std::numeric_limits<float>::infinity());
    EXPECT_EQ(dsound_clip_length(), 48000u);

    // Linear interpolation to 48 kHz, on bins 0 and 1, then silence.
    const int16_t two[2] = {0, 16384};
    dsound_mixer_play_pcm(two, 2, 24000, 2.0f);
    ASSERT_EQ(dsound_clip_length(), 4u);
    dsound_mixer_mix(6);
    const float want[6] = {0, 0.5f, 1.0f, 1.0f, 0, 0};
    for (int i = 0; i < 6; ++i) {
        EXPECT_FLOAT_EQ(bin_of(0)[i], want[i]) << i;
        EXPECT_FLOAT_EQ(bin_of(1)[i], want[i]) << i;
    }
    EXPECT_EQ(dsound_clip_index(), 4u);
}

TEST_F(OutputTest, DummyDriverOpensSixChannelsForTheSixChannelSetting) {
    testing_support::ScopedEnv env{{"SDL_AUDIODRIVER", "dummy"}, {"VLK_AUDIO", nullptr},
                                   {"VLK_AUDIO_CHANNELS", nullptr}, {"VLK_DSOUND_WAV", nullptr}};
    dsound_mixer_state().speaker_output.store(2);
    testing::internal::CaptureStderr();
    open();
    std::string log = testing::internal::GetCapturedStderr();
    dsound_mixer_state().speaker_output.store(0);
    if (!dsound_output_has_device()) GTEST_SKIP() << "SDL's dummy driver is not available: " << log;
    EXPECT_NE(log.find("[DSOUND] host mixer: dummy, 48 kHz 5.1"), std::string::npos) << log;
    EXPECT_EQ(dsound_output_channels(), 6u);
}

TEST_F(OutputTest, DiskDriverReceivesTheMix) {
    std::string path = tmp_ / "disk.raw";
    testing_support::ScopedEnv env{{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", path.c_str()},
                                   {"VLK_AUDIO", nullptr},       {"VLK_AUDIO_CHANNELS", "2"},
                                   {"VLK_DSOUND_WAV", nullptr}};
    std::vector<int16_t> s(48000, 16384);
    {
        DSoundMixerLockGuard hold;
        DSoundVoice& v = add_voice(0x1000, kSamples, s);
        v.looping = 1;
        v.bin_count = 1;  // left only
    }
    testing::internal::CaptureStderr();
    open();
    std::string log = testing::internal::GetCapturedStderr();
    if (!dsound_output_has_device()) GTEST_SKIP() << "SDL's disk driver is not available: " << log;
    EXPECT_NE(log.find("[DSOUND] host mixer: disk, 48 kHz stereo"), std::string::npos) << log;
    std::string bytes;
    for (int i = 0; i < 100 && bytes.size() < 8 * 4096; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bytes = testing_support::TempFolder::read(path).value_or("");
    }
    ASSERT_GE(bytes.size(), 8u * 4096u);
    // 32-bit float stereo: left 0.5, right 0 in every frame after the
    // silence SDL may write before the device is started.
    size_t frames = bytes.size() / 8, i = 0;
    for (; i < frames; ++i) {
        float lr[2];
        std::memcpy(lr, bytes.data() + 8 * i, 8);
        if (lr[0] != 0.0f || lr[1] != 0.0f) break;
    }
    ASSERT_LT(i, frames / 2) << "mostly silence";
    for (; i < frames; ++i) {
        float lr[2];
        std::memcpy(lr, bytes.data() + 8 * i, 8);
        ASSERT_EQ(lr[0], 0.5f) << "frame " << i;
        ASSERT_EQ(lr[1], 0.0f) << "frame " << i;
    }
}

}  // namespace
