#include "audio/apu_output.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "audio/apu_thread.h"
#include "platform/env.h"

namespace audio {

namespace {

constexpr uint32_t kBlockFrames = 256;
constexpr uint32_t kStartBytes = 6143;   // the device starts above this
constexpr uint32_t kClearBytes = 96000;  // a queue above this is dropped (0.5 s)
constexpr uint64_t kRiffDataLimit = 0xFFFFFFFFull - 36;
constexpr int kToneAmplitude = 6000;

// --- Mixdown and reverb ---

int g_mixdown_all = -1;

bool mixdown_all() {
    if (g_mixdown_all < 0) {
        const char* v = platform::env_get("RECOMP_APU_MIXDOWN_ALL");
        g_mixdown_all = (!v || !*v) ? 1 : platform::env_number("RECOMP_APU_MIXDOWN_ALL", 1, 0, 0x7FFFFFFF) != 0;
    }
    return g_mixdown_all != 0;
}

struct DelayLine {
    std::vector<float> line;
    uint32_t index = 0;
    float damp = 0.0f;
};
struct ApuReverb {
    DelayLine combs[2][8];
    DelayLine allpasses[2][4];
    bool ready = false;
};
ApuReverb g_reverb;

void reverb_setup() {
    static constexpr uint32_t kComb[8] = {1214, 1293, 1390, 1475, 1548, 1622, 1695, 1764};
    static constexpr uint32_t kAllpass[4] = {605, 480, 371, 245};
    for (int ch = 0; ch < 2; ++ch) {
        const uint32_t spread = 25 * ch;
        for (int i = 0; i < 8; ++i) g_reverb.combs[ch][i] = DelayLine{std::vector<float>(kComb[i] + spread, 0.0f)};
        for (int i = 0; i < 4; ++i) g_reverb.allpasses[ch][i] = DelayLine{std::vector<float>(kAllpass[i] + spread, 0.0f)};
    }
    g_reverb.ready = true;
}

int16_t to_s16(float x) { return int16_t(std::clamp(x, -1.0f, 1.0f) * 32767.0f); }

int16_t saturate(int32_t v) { return int16_t(std::clamp(v, -32768, 32767)); }

// --- SDL output ---

struct SdlOutput {
    SDL_AudioDeviceID device = 0;
    bool started = false;
    bool failed = false;
    std::FILE* capture = nullptr;
    uint64_t captured_frames = 0;
    uint64_t capture_limit = kRiffDataLimit;
    bool capture_stopped = false;
};
SdlOutput g_sdl;
std::mutex g_sdl_mutex;  // device and capture: the APU thread and the pause flag

bool sound_off() {
    const char* v = platform::env_get("VLK_AUDIO");
    return v && v[0] == '0';
}

void put32(std::FILE* f, uint32_t v) { std::fwrite(&v, 4, 1, f); }
void put16(std::FILE* f, uint16_t v) { std::fwrite(&v, 2, 1, f); }

void write_wav_header(std::FILE* f, uint32_t data_bytes) {
    std::fwrite("RIFF", 1, 4, f);
    put32(f, 36 + data_bytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    put32(f, 16);
    put16(f, 1);
    put16(f, 2);
    put32(f, 48000);
    put32(f, 192000);
    put16(f, 4);
    put16(f, 16);
    std::fwrite("data", 1, 4, f);
    put32(f, data_bytes);
}

void capture_append(const int16_t* data, uint32_t frames) {
    SdlOutput& o = g_sdl;
    if (!o.capture || o.capture_stopped) return;
    const uint64_t room = (o.capture_limit - std::min(o.capture_limit, o.captured_frames * 4)) / 4;
    const uint32_t n = uint32_t(std::min<uint64_t>(frames, room));
    if (n) {
        std::fwrite(data, 4, n, o.capture);
        o.captured_frames += n;
        const uint32_t bytes = uint32_t(o.captured_frames * 4);
        std::fseek(o.capture, 4, SEEK_SET);
        put32(o.capture, 36 + bytes);
        std::fseek(o.capture, 40, SEEK_SET);
        put32(o.capture, bytes);
        std::fseek(o.capture, 0, SEEK_END);
        std::fflush(o.capture);
    }
    if (n < frames) {
        o.capture_stopped = true;
        std::fprintf(stderr, "[APU] capture stopped at the WAV size limit (%llu frames)\n",
                     static_cast<unsigned long long>(o.captured_frames));
    }
}

// --- PCM voices ---

std::mutex g_pcm_mutex;
ApuPcmVoice g_pcm[kApuPcmVoices];
std::atomic<int32_t> g_pcm_playing{0};
std::atomic<uint32_t> g_pcm_play_lines{0};
std::once_flag g_pcm_once;

// --- Test tone ---

std::atomic<bool> g_tone_on{false};
double g_tone_phase = 0.0;
double g_tone_step = 0.0;

}  // namespace

// --- Mixdown ---

float apu_reverb_sample(int channel, float x) {
    if (!g_reverb.ready) reverb_setup();
    const int ch = channel & 1;
    float sum = 0.0f;
    for (DelayLine& c : g_reverb.combs[ch]) {
        const float y = c.line[c.index];
        c.damp = 0.75f * y + 0.25f * c.damp;
        c.line[c.index] = 0.8f * c.damp + x;
        c.index = (c.index + 1) % uint32_t(c.line.size());
        sum += y;
    }
    float a = sum;
    for (DelayLine& ap : g_reverb.allpasses[ch]) {
        const float b = ap.line[ap.index];
        ap.line[ap.index] = 0.5f * b + a;
        ap.index = (ap.index + 1) % uint32_t(ap.line.size());
        a = b - a;
    }
    return a;
}

void apu_mixdown(MCPXAPUState* s, ApuBins b) {
    const uint32_t slot = (s->frame_counter % 8) * kApuFrameSamples;
    const bool all = mixdown_all();
    for (uint32_t i = 0; i < kApuFrameSamples; ++i) {
        float left = b[0][i], right = b[1][i];
        if (all) {
            const float c = 0.7071f * b[2][i] + 0.5f * b[3][i];
            const float r = 0.015f * b[10][i];
            left += b[4][i] + b[6][i] + b[8][i] + c + 0.4f * apu_reverb_sample(0, r);
            right += b[5][i] + b[7][i] + b[9][i] + c + 0.4f * apu_reverb_sample(1, r);
        }
        s->output_block[slot + i][0] = to_s16(left);
        s->output_block[slot + i][1] = to_s16(right);
    }
}

// --- Outputs ---

void apu_output_start(MCPXAPUState*) {
    if (sound_off()) {
        std::printf("[APU] sound off (VLK_AUDIO=0)\n");
        return;
    }
    if (apu_sdl_open()) return;
    std::printf("[APU] no audio output: the processor runs silent\n");
}

void apu_waveout_stop() {}

bool apu_sdl_open() {
    std::lock_guard<std::mutex> hold(g_sdl_mutex);
    SdlOutput& o = g_sdl;
    if (o.device) return true;
    if (o.failed || sound_off()) return false;
    if (!SDL_WasInit(SDL_INIT_AUDIO) && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        std::printf("[APU] SDL audio unavailable: %s\n", SDL_GetError());
        o.failed = true;
        return false;
    }
    SDL_AudioSpec want{}, have{};
    want.freq = 48000;
    want.format = AUDIO_S16LSB;
    want.channels = 2;
    want.samples = 480;
    o.device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (!o.device) {
        std::printf("[APU] cannot open an audio device: %s\n", SDL_GetError());
        o.failed = true;
        return false;
    }
    o.started = false;
    const char* wav = platform::env_get("VLK_DSOUND_WAV");
    if (wav && *wav) {
        o.capture = std::fopen(wav, "wb");
        if (o.capture) {
            write_wav_header(o.capture, 0);
            std::fflush(o.capture);
        }
        o.captured_frames = 0;
        o.capture_stopped = false;
    }
    const char* driver = SDL_GetCurrentAudioDriver();
    std::printf("[APU] SDL audio: %s, 48 kHz stereo\n", driver ? driver : "?");
    return true;
}

bool apu_sdl_active() {
    std::lock_guard<std::mutex> hold(g_sdl_mutex);
    return g_sdl.device != 0;
}

int32_t apu_sdl_queued_frames() {
    std::lock_guard<std::mutex> hold(g_sdl_mutex);
    if (!g_sdl.device || !g_sdl.started) return -1;
    return int32_t(SDL_GetQueuedAudioSize(g_sdl.device) / 4);
}

void apu_sdl_queue(const int16_t* data, uint32_t frames) {
    std::lock_guard<std::mutex> hold(g_sdl_mutex);
    SdlOutput& o = g_sdl;
    capture_append(data, frames);
    if (!o.device) return;
    if (SDL_GetQueuedAudioSize(o.device) > kClearBytes) SDL_ClearQueuedAudio(o.device);
    SDL_QueueAudio(o.device, data, frames * 4);
    if (!o.started && SDL_GetQueuedAudioSize(o.device) > kStartBytes) {
        SDL_PauseAudioDevice(o.device, 0);
        o.started = true;
    }
}

void apu_sdl_pause(bool) {
    std::lock_guard<std::mutex> hold(g_sdl_mutex);
    if (!g_sdl.device) return;
    SDL_PauseAudioDevice(g_sdl.device, 1);
    SDL_ClearQueuedAudio(g_sdl.device);
    g_sdl.started = false;
}

bool apu_xaudio2_open() { return false; }
bool apu_xaudio2_active() { return false; }
void apu_xaudio2_submit(const int16_t*, uint32_t) {}
int32_t apu_xaudio2_free_frames() { return 0; }
void apu_xaudio2_close() {}

void apu_output_block(MCPXAPUState* s) {
    if ((s->frame_counter & 7) != 7) return;
    if (apu_sdl_active()) {
        apu_stats_block(s);
        // The tone goes into the block before the PCM voices, as on every
        // output path.
        apu_test_tone_add(s->output_block, kBlockFrames);
        apu_pcm_mix(s->output_block, kBlockFrames);
        apu_sdl_queue(&s->output_block[0][0], kBlockFrames);
    }
    std::memset(s->output_block, 0, sizeof s->output_block);
}

// --- PCM voices ---

void apu_pcm_table_init() {
    std::call_once(g_pcm_once, [] {
        std::lock_guard<std::mutex> hold(g_pcm_mutex);
        for (ApuPcmVoice& v : g_pcm) v = ApuPcmVoice{};
    });
}

int32_t apu_pcm_voice_alloc() {
    apu_pcm_table_init();
    std::lock_guard<std::mutex> hold(g_pcm_mutex);
    for (int32_t i = 0; i < kApuPcmVoices; ++i) {
        ApuPcmVoice& v = g_pcm[i];
        if (v.active || v.data) continue;
        v = ApuPcmVoice{};
        v.volume = 1.0f;
        v.channels = 2;
        v.rate = 44100;
        return i;
    }
    return -1;
}

ApuPcmVoice* apu_pcm_voice_get(int32_t slot) {
    return slot >= 0 && slot < kApuPcmVoices ? &g_pcm[slot] : nullptr;
}

bool apu_pcm_voice_play(int32_t slot, bool loop) {
    if (slot < 0 || slot >= kApuPcmVoices) return false;
    {
        std::lock_guard<std::mutex> hold(g_pcm_mutex);
        ApuPcmVoice& v = g_pcm[slot];
        if (!v.data || (v.channels != 1 && v.channels != 2) || v.length < 2 * v.channels) return false;
        v.loop = loop;
        if (!v.active) g_pcm_playing.fetch_add(1);
        v.active = 1;
        if (g_pcm_play_lines.fetch_add(1) < 20)
            std::printf("[APU-MIX] Play voice %d: %u bytes, %u ch, %u Hz, vol=%.2f, loop=%d\n", slot, v.length,
                        v.channels, v.rate, double(v.volume), loop ? 1 : 0);
    }
    if (MCPXAPUState* s = apu_current()) {
        apu_lock(s);
        std::atomic_ref<uint8_t>(s->halted).store(0);
        apu_wake(s);
        apu_unlock(s);
    }
    return true;
}

void apu_pcm_voice_stop(int32_t slot) {
    if (slot < 0 || slot >= kApuPcmVoices) return;
    std::lock_guard<std::mutex> hold(g_pcm_mutex);
    if (g_pcm[slot].active) g_pcm_playing.fetch_sub(1);
    g_pcm[slot].active = 0;
}

void apu_pcm_voice_free(int32_t slot) {
    if (slot < 0 || slot >= kApuPcmVoices) return;
    std::lock_guard<std::mutex> hold(g_pcm_mutex);
    ApuPcmVoice& v = g_pcm[slot];
    if (v.active) g_pcm_playing.fetch_sub(1);
    v.active = 0;
    v.data = nullptr;
    v.length = 0;
    v.position = 0;
}

bool apu_pcm_voice_seek(int32_t slot, uint32_t byte_offset) {
    if (slot < 0 || slot >= kApuPcmVoices) return false;
    std::lock_guard<std::mutex> hold(g_pcm_mutex);
    ApuPcmVoice& v = g_pcm[slot];
    if (!v.data || v.channels == 0 || byte_offset >= v.length) return false;
    v.position = uint64_t(byte_offset / (2 * v.channels)) << 16;
    return true;
}

bool apu_pcm_voice_query(int32_t slot, ApuPcmQuery* out) {
    if (slot < 0 || slot >= kApuPcmVoices || !out) return false;
    std::lock_guard<std::mutex> hold(g_pcm_mutex);
    const ApuPcmVoice& v = g_pcm[slot];
    out->position_bytes = uint32_t((v.position >> 16) * v.channels * 2);
    out->playing = v.active != 0;
    out->looping = v.loop != 0;
    return true;
}

int32_t apu_pcm_playing() { return g_pcm_playing.load(); }

void apu_pcm_mix(int16_t (*block)[2], uint32_t n) {
    std::lock_guard<std::mutex> hold(g_pcm_mutex);
    for (ApuPcmVoice& v : g_pcm) {
        if (!v.active || !v.data || v.length == 0 || (v.channels != 1 && v.channels != 2)) continue;
        const uint64_t frames = v.length / (2 * v.channels);
        // In 64 bits: a high rate must not wrap the step.
        const uint64_t step = uint64_t(v.rate) * 65536 / 48000;
        uint64_t pos = v.position;
        auto at_end = [&]() {
            if ((pos >> 16) < frames) return false;
            if (v.loop && frames) {
                pos = ((pos >> 16) % frames) << 16 | (pos & 0xFFFF);
                return false;
            }
            v.active = 0;
            g_pcm_playing.fetch_sub(1);
            pos = 0;
            return true;
        };
        bool stopped = false;
        for (uint32_t i = 0; i < n; ++i) {
            if (at_end()) {
                stopped = true;
                break;
            }
            const uint64_t f = pos >> 16;
            const int32_t l = int32_t(float(v.data[f * v.channels]) * v.volume);
            const int32_t r = v.channels == 2 ? int32_t(float(v.data[f * 2 + 1]) * v.volume) : l;
            block[i][0] = saturate(block[i][0] + l);
            block[i][1] = saturate(block[i][1] + r);
            pos += step;
        }
        if (!stopped) at_end();
        v.position = pos;
    }
}

// --- Test tone ---

bool apu_test_tone_on() { return g_tone_on.load(); }

void apu_test_tone_toggle(MCPXAPUState* s) {
    if (!s) {
        std::printf("[APU-TEST] No APU state\n");
        return;
    }
    if (g_tone_on.load()) {
        g_tone_on.store(false);
        std::printf("[APU-TEST] Test tone OFF\n");
        return;
    }
    g_tone_phase = 0.0;
    g_tone_step = 2.0 * std::numbers::pi * 440.0 / 48000.0;
    g_tone_on.store(true);
    apu_lock(s);
    std::atomic_ref<uint32_t>(s->regs[kApuSectl]).store(0x18);
    std::atomic_ref<uint32_t>(s->regs[kApuFectl]).store(0);
    for (uint32_t l = 1; l <= 3; ++l) std::atomic_ref<uint32_t>(s->regs[apu_list_top(l)]).store(kApuListEnd);
    std::atomic_ref<uint8_t>(s->halted).store(0);
    apu_wake(s);
    apu_unlock(s);
    std::printf("[APU-TEST] Test tone ON - 440Hz sine, amplitude=%d\n", kToneAmplitude);
}

void apu_test_tone_add(int16_t (*block)[2], uint32_t n) {
    if (!g_tone_on.load()) return;
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t v = int32_t(std::sin(g_tone_phase) * kToneAmplitude);
        block[i][0] = saturate(block[i][0] + v);
        block[i][1] = saturate(block[i][1] + v);
        g_tone_phase += g_tone_step;
        if (g_tone_phase >= kTwoPi) g_tone_phase -= kTwoPi;
    }
}

// --- Tests ---

void apu_output_reset_for_tests() {
    {
        std::lock_guard<std::mutex> hold(g_sdl_mutex);
        SdlOutput& o = g_sdl;
        if (o.device) SDL_CloseAudioDevice(o.device);
        if (o.capture) std::fclose(o.capture);
        o = SdlOutput{};
    }
    if (SDL_WasInit(SDL_INIT_AUDIO)) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    g_reverb = ApuReverb{};
    g_mixdown_all = -1;
    g_tone_on.store(false);
    g_tone_phase = 0.0;
    std::lock_guard<std::mutex> hold(g_pcm_mutex);
    for (ApuPcmVoice& v : g_pcm) v = ApuPcmVoice{};
    g_pcm_playing.store(0);
    g_pcm_play_lines.store(0);
}

void apu_output_set_capture_limit_for_tests(uint64_t data_bytes) {
    std::lock_guard<std::mutex> hold(g_sdl_mutex);
    g_sdl.capture_limit = std::min(data_bytes, kRiffDataLimit);
}

}  // namespace audio
