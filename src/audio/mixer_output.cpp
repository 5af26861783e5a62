#include "audio/mixer_output.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/mix_pass.h"
#include "audio/mixer.h"
#include "platform/env.h"

namespace audio {

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kThreadFrames = 480;
constexpr uint64_t kRiffDataLimit = 0xFFFFFFFFull - 36;  // the RIFF size field must still fit
constexpr float kMinus3dB = 0.70710677f;

struct OutputState {
    std::mutex mutex;  // open and reset; the render reads the fields below without it
    bool opened = false;
    std::atomic<bool> six{false};
    std::atomic<bool> device_open{false};
    SDL_AudioDeviceID device = 0;
    // Capture: written only by the rendering thread once open.
    std::FILE* capture = nullptr;
    std::string capture_path;
    uint64_t captured_frames = 0;
    uint64_t capture_limit = kRiffDataLimit;
    // Mix thread.
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    std::atomic<bool> hold{false};
    std::atomic<uint64_t> thread_frames{0};
};

OutputState& out_state() {
    static OutputState* s = new OutputState();  // lives to the end of the process
    return *s;
}

// The one-shot clip (under the mixer lock).
std::vector<float> g_clip;
uint64_t g_clip_index = 0;

void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

void write_header(std::FILE* f, uint32_t channels) {
    uint8_t h[44] = {};
    std::memcpy(h, "RIFF", 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, uint16_t(channels));
    put32(h + 24, kRate);
    put32(h + 28, kRate * 2 * channels);
    put16(h + 32, uint16_t(2 * channels));
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    std::fwrite(h, 1, sizeof h, f);
    std::fflush(f);
}

// VLK_AUDIO_CHANNELS: -1 unset (or refused), else the number.
int64_t channels_switch() { return platform::env_number("VLK_AUDIO_CHANNELS", -1, 0, 64); }

SDL_AudioDeviceID open_device(bool six) {
    SDL_AudioSpec want{}, have{};
    want.freq = int(kRate);
    want.format = AUDIO_F32LSB;
    want.channels = six ? 6 : 2;
    want.samples = 512;
    want.callback = dsound_mixer_sdl_callback;
    return SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
}

void stop_thread(OutputState& s) {
    if (!s.thread.joinable()) return;
    s.stop.store(true);
    s.thread.join();
    s.stop.store(false);
}

void stop_thread_at_exit() {
    OutputState& s = out_state();
    if (!s.thread.joinable()) return;
    s.stop.store(true);
    // Wait a little for the thread to leave, so no render runs while the
    // process's objects are destroyed; a render stuck behind the mixer lock
    // must not hold up the exit, though.
    for (int i = 0; i < 100 && s.running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (s.running.load()) s.thread.detach();
    else s.thread.join();
}

}  // namespace

void dsound_mixer_open_output() {
    OutputState& s = out_state();
    std::lock_guard<std::mutex> hold(s.mutex);
    if (s.opened) return;
    s.opened = true;

    int64_t ch = channels_switch();
    const char* audio = platform::env_get("VLK_AUDIO");
    bool want_device = !(audio && audio[0] == '0');
    SDL_AudioDeviceID dev = 0;
    if (want_device) {
        if (!SDL_WasInit(SDL_INIT_AUDIO) && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            std::fprintf(stderr, "[DSOUND] SDL audio unavailable: %s\n", SDL_GetError());
            want_device = false;
        }
    }
    if (!want_device) {
        s.six.store(ch > 5);
    } else {
        bool six = false;
        if (ch >= 0) {
            six = ch > 5;
        } else {
            int32_t output = dsound_mixer_state().speaker_output.load(std::memory_order_relaxed);
            if (output == 2) {
                six = true;
            } else if (output == 0) {
                SDL_AudioSpec spec{};
                char* name = nullptr;
                if (SDL_GetDefaultAudioInfo(&name, &spec, 0) == 0) six = spec.channels > 5;
                SDL_free(name);
            }
        }
        s.six.store(six);
        dev = open_device(six);
        if (dev == 0 && six) {
            s.six.store(false);
            dev = open_device(false);
        }
        if (dev == 0) std::fprintf(stderr, "[DSOUND] cannot open an audio device: %s\n", SDL_GetError());
    }

    const char* wav = platform::env_get("VLK_DSOUND_WAV");
    if (wav && *wav) {
        s.capture = std::fopen(wav, "wb");
        if (s.capture) {
            s.capture_path = wav;
            s.captured_frames = 0;
            write_header(s.capture, s.six.load() ? 6 : 2);
        }
    }

    if (dev != 0) {
        s.device = dev;
        s.device_open.store(true);
        SDL_PauseAudioDevice(dev, 0);
        const char* driver = SDL_GetCurrentAudioDriver();
        std::fprintf(stderr, "[DSOUND] host mixer: %s, 48 kHz %s\n", driver ? driver : "?",
                     s.six.load() ? "5.1" : "stereo");
    } else {
        std::fprintf(stderr, "[DSOUND] host mixer without a device (sound off)\n");
        s.thread_frames.store(0);
        s.running.store(true);
        s.thread = std::thread(dsound_mixer_thread);
        static bool registered = false;
        if (!registered) {
            registered = true;
            std::atexit(stop_thread_at_exit);
        }
    }
}

bool dsound_mixer_output_six_channels() { return out_state().six.load(std::memory_order_relaxed); }
uint32_t dsound_output_channels() { return dsound_mixer_output_six_channels() ? 6 : 2; }
bool dsound_output_has_device() { return out_state().device_open.load(); }

void dsound_mixer_sdl_callback(void*, uint8_t* stream, int length) {
    uint32_t channels = dsound_output_channels();
    uint32_t frames = uint32_t(std::max(length, 0)) / (4 * channels);
    dsound_mixer_render(reinterpret_cast<float*>(stream), frames);
}

void dsound_mixer_thread() {
    OutputState& s = out_state();
    std::vector<float> scratch(size_t(kThreadFrames) * 6, 0.0f);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
    while (!s.stop.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_until(deadline);
        if (s.stop.load(std::memory_order_relaxed)) break;
        if (!s.hold.load(std::memory_order_relaxed)) {
            dsound_mixer_render(scratch.data(), kThreadFrames);
            s.thread_frames.fetch_add(kThreadFrames, std::memory_order_relaxed);
        }
        deadline += std::chrono::milliseconds(10);
    }
    s.running.store(false);
}

uint64_t dsound_mix_thread_frames() { return out_state().thread_frames.load(); }

void dsound_mixer_play_pcm(const int16_t* samples, uint32_t count, uint32_t rate, float gain) {
    if (!samples || count == 0 || count > 16777216u || rate < 4000 || rate > 96000 || !std::isfinite(gain)) return;
    uint64_t n = uint64_t(count) * kRate / rate;
    std::vector<float> clip(n);
    for (uint64_t i = 0; i < n; ++i) {
        double p = double(i) * double(rate) / double(kRate);
        uint64_t k = uint64_t(p);
        double a = samples[std::min<uint64_t>(k, count - 1)];
        double b = samples[std::min<uint64_t>(k + 1, count - 1)];
        clip[i] = float((a + (b - a) * (p - double(k))) / 32768.0 * double(gain));
    }
    DSoundMixerLockGuard hold;
    g_clip.swap(clip);
    g_clip_index = 0;
}

void dsound_clip_mix(float* bins, uint32_t n) {
    for (uint32_t i = 0; i < n && g_clip_index < g_clip.size(); ++i) {
        float v = g_clip[g_clip_index++];
        bins[size_t(i) * kOutputBinCount + 0] += v;
        bins[size_t(i) * kOutputBinCount + 1] += v;
    }
}

uint64_t dsound_clip_length() {
    DSoundMixerLockGuard hold;
    return g_clip.size();
}

uint64_t dsound_clip_index() {
    DSoundMixerLockGuard hold;
    return g_clip_index;
}

void dsound_output_convert(const float* bins, uint32_t n, bool six, float* out) {
    auto fit = [](float v) { return v >= -1.0f ? (v <= 1.0f ? v : 1.0f) : (v < -1.0f ? -1.0f : 0.0f); };
    for (uint32_t i = 0; i < n; ++i) {
        const float* s = bins + size_t(i) * kOutputBinCount;
        if (six) {
            float* o = out + size_t(i) * 6;
            o[0] = fit(s[0] + s[6]);
            o[1] = fit(s[1] + s[7]);
            o[2] = fit(s[2]);
            o[3] = fit(s[3]);
            o[4] = fit(s[4] + s[8]);
            o[5] = fit(s[5] + s[9]);
        } else {
            float* o = out + size_t(i) * 2;
            o[0] = fit(s[0] + s[6] + kMinus3dB * (s[2] + s[4] + s[8]));
            o[1] = fit(s[1] + s[7] + kMinus3dB * (s[2] + s[5] + s[9]));
        }
    }
}

void dsound_output_capture(const float* out, uint32_t n) {
    OutputState& s = out_state();
    if (!s.capture || n == 0) return;
    uint32_t channels = dsound_output_channels();
    uint64_t align = 2ull * channels;
    uint64_t room = (s.capture_limit - std::min(s.capture_limit, s.captured_frames * align)) / align;
    uint64_t frames = std::min<uint64_t>(n, room);
    if (frames > 0) {
        std::vector<int16_t> pcm(size_t(frames) * channels);
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(std::lrint(double(out[i]) * 32767.0));
        std::fwrite(pcm.data(), sizeof(int16_t), pcm.size(), s.capture);
        s.captured_frames += frames;
        uint8_t word[4];
        uint64_t data = s.captured_frames * align;
        put32(word, uint32_t(data + 36));
        std::fseek(s.capture, 4, SEEK_SET);
        std::fwrite(word, 1, 4, s.capture);
        put32(word, uint32_t(data));
        std::fseek(s.capture, 40, SEEK_SET);
        std::fwrite(word, 1, 4, s.capture);
        std::fseek(s.capture, 0, SEEK_END);
        std::fflush(s.capture);
    }
    if (frames < n) {
        std::fprintf(stderr, "[DSOUND] capture %s stopped at the 4 GiB WAV size limit\n", s.capture_path.c_str());
        std::fclose(s.capture);
        s.capture = nullptr;
    }
}

void dsound_output_reset_for_tests() {
    {
        DSoundMixerLockGuard lock;
        g_clip.clear();
        g_clip_index = 0;
    }
    OutputState& s = out_state();
    std::lock_guard<std::mutex> hold(s.mutex);
    stop_thread(s);
    if (s.device != 0) {
        SDL_CloseAudioDevice(s.device);
        s.device = 0;
    }
    s.device_open.store(false);
    if (s.capture) std::fclose(s.capture);
    s.capture = nullptr;
    s.capture_path.clear();
    s.captured_frames = 0;
    s.capture_limit = kRiffDataLimit;
    s.opened = false;
    s.six.store(false);
    s.thread_frames.store(0);
    if (SDL_WasInit(SDL_INIT_AUDIO)) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

void dsound_output_hold_thread_for_tests(bool hold) { out_state().hold.store(hold); }

void dsound_output_set_capture_limit_for_tests(uint64_t data_bytes) { out_state().capture_limit = data_bytes; }

}  // namespace audio
