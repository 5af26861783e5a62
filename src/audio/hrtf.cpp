#include "audio/hrtf.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "platform/env.h"

namespace audio {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kHistoryMask = kHistoryLength - 1;
static_assert((kHistoryLength & kHistoryMask) == 0, "the history ring is a power of two");

// A decimal number that fills the whole text and is finite.
bool parse_finite(const char* text, double* out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text) return false;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
    if (*end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

void decode_half(uint32_t half, int32_t mode, float chip_gain, PositionalFilter* f) {
    uint8_t bytes[32];
    guest::copy_out(bytes, half, sizeof bytes);
    float best = -1.0f;
    for (uint32_t k = 0; k < kHrtfTaps; ++k) {
        float c = dsound_hrtf_decode(bytes[k], mode, chip_gain);
        f->coefficients[k] = c;
        if (std::fabs(c) > best) {
            best = std::fabs(c);
            f->peak = int32_t(k);
        }
    }
    f->delay = float(bytes[31]);
}

float energy(const PositionalFilter& f) {
    float e = 0.0f;
    for (float c : f.coefficients) e += c * c;
    return e;
}

float sign_of(float v) { return float((v > 0.0f) - (v < 0.0f)); }

// The "Mixed" output of one filter: normalised convolution blended with the
// delayed, signed peak tap scaled by the pan gain.
float mixed_side(const PositionalFilter& f, float pan, const PositionalFilters& set, const float* history,
                 uint32_t current, float blend) {
    uint32_t d = uint32_t(f.delay);
    float dry = history[(current - d - uint32_t(f.peak)) & kHistoryMask];
    return blend * set.normaliser * dsound_positional_fir(f, history, current) +
           (1.0f - blend) * pan * sign_of(f.coefficients[f.peak]) * dry;
}

// Pan depth state: written by the render thread (under the mixer lock), read
// anywhere.
std::mutex g_chip_mutex;
bool g_chip_ready = false;
float g_chip_gain = 1.0f;
std::atomic<float> g_pan_db{6.0f};
bool g_pan_started = false;
std::string g_pan_file;
uint64_t g_pan_count = 0;
uint64_t g_pan_total = 0;

}  // namespace

HrtfTableIndex dsound_hrtf_table_index(float az, float el) {
    int32_t m = int32_t(el < 0.0f ? el - 3.0f : el + 3.0f);
    int32_t e_deg = 6 * (m / 6);
    int32_t abs_e = std::abs(e_deg);
    int32_t step = abs_e < 31 ? 3 : (abs_e <= 60 ? 6 : 12);
    int32_t a = 0;
    if (abs_e != 90) {
        int32_t t = int32_t(float(step) * 0.5f + std::fabs(az));
        a = (t - t % step) / 3;
    }
    int32_t e = (e_deg >= -95 && e_deg <= 95) ? (e_deg + 90) / 6 : 0;
    uint32_t index = a < 61 ? uint32_t(31 * a + e) : uint32_t(e);
    return {index, az < 0.0f};
}

float dsound_hrtf_decode(uint8_t byte, int32_t mode, float chip_gain) {
    float sign = (byte & 0x80) ? -1.0f : 1.0f;
    if (mode == kPositionalConsole) {
        uint32_t exponent = (byte >> 4) & 7;
        uint32_t magnitude = exponent == 0 ? (byte & 15u) : ((byte & 15u) + 16u) << (exponent - 1);
        return sign * float(magnitude) / 2048.0f * chip_gain;
    }
    return sign * float(byte & 127) / 128.0f;
}

PositionalFilters dsound_positional_filters(float az, float el, const PositionalSettings& s) {
    PositionalFilters out{};
    out.level_a = out.level_b = out.normaliser = out.pan_a = out.pan_b = 1.0f;
    if (!std::isfinite(az) || !std::isfinite(el) || std::fabs(az) > 180.0f || std::fabs(el) > 90.0f) return out;

    HrtfTableIndex ti = dsound_hrtf_table_index(az, el);
    uint32_t entry_addr = s.index_table + 2 * ti.index;
    if (s.index_table == 0 || uint64_t(s.index_table) + 2ull * ti.index > 0xFFFFFFFFull ||
        !xbox_IsMappedRange(entry_addr, 2))
        return out;
    uint64_t halves = uint64_t(s.coefficient_table) + 32ull * guest::ld16(entry_addr);
    if (halves + 64 > 0x100000000ull || !xbox_IsMappedRange(uint32_t(halves), 64)) return out;

    uint32_t first = uint32_t(halves);
    uint32_t second = first + 32;
    if (ti.swap) std::swap(first, second);
    decode_half(first, s.mode, s.chip_gain, &out.a);
    decode_half(second, s.mode, s.chip_gain, &out.b);

    float ea = energy(out.a), eb = energy(out.b), p = ea + eb;
    if (p > 0.0f) {
        out.level_a = std::sqrt(2.0f * ea / p);
        out.level_b = std::sqrt(2.0f * eb / p);
        out.normaliser = std::sqrt(2.0f / p);
    }
    out.pan_a = out.level_a;
    out.pan_b = out.level_b;
    if (s.pan_db > 0.0f) {
        double rad_az = double(az) * kPi / 180.0, rad_el = double(el) * kPi / 180.0;
        double h = std::pow(10.0, -std::fabs(std::sin(rad_az)) * std::cos(rad_el) * double(s.pan_db) / 20.0);
        double n = std::sqrt(2.0 / (h * h + 1.0));
        if (az >= 0.0f) {
            out.pan_a = float(h * n);
            out.pan_b = float(n);
        } else {
            out.pan_a = float(n);
            out.pan_b = float(h * n);
        }
    }
    return out;
}

float dsound_positional_fir(const PositionalFilter& f, const float* history, uint32_t current) {
    // Four partial sums, so the additions do not wait on one another.
    const uint32_t base = current - uint32_t(f.delay);
    const float* c = f.coefficients;
    float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    uint32_t k = 0;
    for (; k + 4 <= kHrtfTaps; k += 4)
        for (uint32_t j = 0; j < 4; ++j) acc[j] += c[k + j] * history[(base - k - j) & kHistoryMask];
    for (; k < kHrtfTaps; ++k) acc[k & 3] += c[k] * history[(base - k) & kHistoryMask];
    return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

void dsound_positional_frame(DSoundVoice& v, const PositionalFilters& old, const PositionalFilters& now,
                             const PositionalSettings& s, float sample, float w, float* left, float* right) {
    uint32_t current = v.history_count;
    v.history[current & kHistoryMask] = sample;
    v.history_count = current + 1;
    float keep = 1.0f - w;
    if (&old == &now) {
        // One set (the filters did not change between passes): no cross-fade.
        switch (s.mode) {
        case kPositionalConsole:
            *left = dsound_positional_fir(now.a, v.history, current);
            *right = dsound_positional_fir(now.b, v.history, current);
            return;
        case kPositionalMixed:
            *left = mixed_side(now.a, now.pan_a, now, v.history, current, s.blend);
            *right = mixed_side(now.b, now.pan_b, now, v.history, current, s.blend);
            return;
        default:
            break;
        }
    }
    switch (s.mode) {
    case kPositionalConsole:
        *left = dsound_positional_fir(old.a, v.history, current) * keep + dsound_positional_fir(now.a, v.history, current) * w;
        *right = dsound_positional_fir(old.b, v.history, current) * keep + dsound_positional_fir(now.b, v.history, current) * w;
        break;
    case kPositionalMixed:
        *left = mixed_side(old.a, old.pan_a, old, v.history, current, s.blend) * keep +
                mixed_side(now.a, now.pan_a, now, v.history, current, s.blend) * w;
        *right = mixed_side(old.b, old.pan_b, old, v.history, current, s.blend) * keep +
                 mixed_side(now.b, now.pan_b, now, v.history, current, s.blend) * w;
        break;
    default:  // "Clear": broadband levels only
        *left = (old.level_a * keep + now.level_a * w) * sample;
        *right = (old.level_b * keep + now.level_b * w) * sample;
        break;
    }
}

namespace {

constexpr uint32_t kBlockFrames = 128;
constexpr uint32_t kPast = kHistoryLength - 1;  // history samples before a block's first

using Floats4 = float __attribute__((vector_size(16)));

// One filter over a block: out[k] is the convolution at frame k, whose dry
// sample is line[kPast + k]; line holds the 63 samples before the block.
// A tap's ring index (current - delay - tap) mod 64 is the sample `lag` =
// (delay + tap) mod 64 frames back, so each tap reads a contiguous run of the
// line. Four frames per step; every frame adds its taps in the order and into
// the four partial sums of dsound_positional_fir, so the sums are the same.
void block_fir(const PositionalFilter& f, const float* line, uint32_t m, float* out) {
    const uint32_t delay = uint32_t(f.delay);
    // Per tap: the coefficient in every lane and where its run starts.
    Floats4 c[kHrtfTaps];
    const float* from[kHrtfTaps];
    for (uint32_t t = 0; t < kHrtfTaps; ++t) {
        c[t] = Floats4{} + f.coefficients[t];
        from[t] = line + kPast - ((delay + t) & kHistoryMask);
    }
    auto at = [&from](uint32_t t, uint32_t k) {
        Floats4 x;
        std::memcpy(&x, from[t] + k, sizeof x);
        return x;
    };
    for (uint32_t k = 0; k < m; k += 4) {
        Floats4 a0 = {}, a1 = {}, a2 = {}, a3 = {};
#pragma GCC unroll 8
        for (uint32_t t = 0; t + 4 <= kHrtfTaps; t += 4) {
            a0 += c[t] * at(t, k);
            a1 += c[t + 1] * at(t + 1, k);
            a2 += c[t + 2] * at(t + 2, k);
            a3 += c[t + 3] * at(t + 3, k);
        }
        static_assert(kHrtfTaps % 4 == 3, "the last three taps go to the first three sums");
        a0 += c[kHrtfTaps - 3] * at(kHrtfTaps - 3, k);
        a1 += c[kHrtfTaps - 2] * at(kHrtfTaps - 2, k);
        a2 += c[kHrtfTaps - 1] * at(kHrtfTaps - 1, k);
        const Floats4 sum = (a0 + a1) + (a2 + a3);
        std::memcpy(out + k, &sum, sizeof sum);
    }
}

// The "Mixed" output of one filter over a block (as mixed_side).
void block_mixed(const PositionalFilter& f, float pan, const PositionalFilters& set, const float* line,
                 uint32_t m, float blend, float* out) {
    block_fir(f, line, m, out);
    const float filtered = blend * set.normaliser;
    const float direct = (1.0f - blend) * pan * sign_of(f.coefficients[f.peak]);
    const uint32_t lag = (uint32_t(f.delay) + uint32_t(f.peak)) & kHistoryMask;
    for (uint32_t k = 0; k < m; ++k) out[k] = filtered * out[k] + direct * line[kPast + k - lag];
}

void block_side(const PositionalFilter& f, float pan, const PositionalFilters& set, const float* line, uint32_t m,
                const PositionalSettings& s, float* out) {
    if (s.mode == kPositionalConsole) block_fir(f, line, m, out);
    else block_mixed(f, pan, set, line, m, s.blend, out);
}

}  // namespace

void dsound_positional_block(DSoundVoice& v, const PositionalFilters& old, const PositionalFilters& now,
                             const PositionalSettings& s, const float* dry, uint32_t m, uint32_t first,
                             float inv_n, float* left, float* right) {
    const bool one_set = &old == &now;
    const bool filtered = s.mode == kPositionalConsole || s.mode == kPositionalMixed;
    // The line: the 63 samples before the block, the block, zeros to a whole
    // number of four-frame steps.
    alignas(16) float line[kPast + kBlockFrames + 4];
    alignas(16) float a_now[kBlockFrames + 4], b_now[kBlockFrames + 4];
    alignas(16) float a_old[kBlockFrames + 4], b_old[kBlockFrames + 4];
    for (uint32_t done = 0; done < m;) {
        const uint32_t c = std::min(m - done, kBlockFrames);
        const uint32_t count = v.history_count;
        for (uint32_t j = 0; j < kPast; ++j) line[j] = v.history[(count - kPast + j) & kHistoryMask];
        std::memcpy(line + kPast, dry + done, c * sizeof(float));
        std::fill(line + kPast + c, line + kPast + ((c + 3) & ~3u), 0.0f);
        for (uint32_t k = 0; k < c; ++k) v.history[(count + k) & kHistoryMask] = dry[done + k];
        v.history_count = count + c;

        float* l = left + done;
        float* r = right + done;
        if (filtered) {
            block_side(now.a, now.pan_a, now, line, c, s, a_now);
            block_side(now.b, now.pan_b, now, line, c, s, b_now);
            if (one_set) {
                std::memcpy(l, a_now, c * sizeof(float));
                std::memcpy(r, b_now, c * sizeof(float));
            } else {
                block_side(old.a, old.pan_a, old, line, c, s, a_old);
                block_side(old.b, old.pan_b, old, line, c, s, b_old);
                for (uint32_t k = 0; k < c; ++k) {
                    const float w = float(first + done + k + 1) * inv_n;
                    const float keep = 1.0f - w;
                    l[k] = a_old[k] * keep + a_now[k] * w;
                    r[k] = b_old[k] * keep + b_now[k] * w;
                }
            }
        } else {  // "Clear": broadband levels only
            for (uint32_t k = 0; k < c; ++k) {
                const float w = float(first + done + k + 1) * inv_n;
                const float keep = 1.0f - w;
                l[k] = (old.level_a * keep + now.level_a * w) * dry[done + k];
                r[k] = (old.level_b * keep + now.level_b * w) * dry[done + k];
            }
        }
        done += c;
    }
}

float dsound_chip_gain_from(const char* value) {
    if (!value || !*value) return float(std::pow(10.0, 9.5 / 20.0));
    double v = 0.0;
    if (!parse_finite(value, &v)) return 1.0f;
    if (v < -60.0) return 1e-3f;
    return float(std::pow(10.0, std::min(v, 30.0) / 20.0));
}

float dsound_chip_gain() {
    std::lock_guard<std::mutex> hold(g_chip_mutex);
    if (!g_chip_ready) {
        g_chip_gain = dsound_chip_gain_from(platform::env_get("VLK_DSOUND_CHIP_GAIN"));
        g_chip_ready = true;
    }
    return g_chip_gain;
}

float dsound_pan_depth_for_pass(uint32_t frames) {
    bool first = !g_pan_started;
    if (first) {
        g_pan_started = true;
        const char* db = platform::env_get("VLK_MIX_PAN_DB");
        double v = 6.0;
        if (db && *db && !parse_finite(db, &v)) {
            std::fprintf(stderr, "[MIXPAN] VLK_MIX_PAN_DB=\"%s\" ignored: expected a number of decibels; using 6\n", db);
            v = 6.0;
        }
        g_pan_db.store(float(std::min(v, 120.0)), std::memory_order_relaxed);
        const char* file = platform::env_get("VLK_MIX_PAN_FILE");
        g_pan_file = file ? file : "";
    }
    g_pan_count += frames;
    if (!g_pan_file.empty() && (first || g_pan_count > 47999)) {
        g_pan_count = 0;
        if (std::FILE* f = std::fopen(g_pan_file.c_str(), "r")) {
            double v = 0.0;
            if (std::fscanf(f, "%lf", &v) == 1 && std::isfinite(v)) {
                v = std::min(v, 120.0);
                if (float(v) != g_pan_db.load(std::memory_order_relaxed)) {
                    g_pan_db.store(float(v), std::memory_order_relaxed);
                    std::fprintf(stderr, "[MIXPAN] %.0f dB from sample %llu\n", v, (unsigned long long)g_pan_total);
                }
            }
            std::fclose(f);
        }
    }
    g_pan_total += frames;
    return g_pan_db.load(std::memory_order_relaxed);
}

void dsound_hrtf_reset_for_tests() {
    {
        std::lock_guard<std::mutex> hold(g_chip_mutex);
        g_chip_ready = false;
    }
    g_pan_started = false;
    g_pan_file.clear();
    g_pan_count = g_pan_total = 0;
    g_pan_db.store(6.0f);
}

}  // namespace audio
