#include "audio/mix_pass.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "audio/apu_standins.h"
#include "audio/hrtf.h"
#include "audio/mixer_output.h"
#include "audio/reverb.h"
#include "guest/memory.h"
#include "platform/env.h"

namespace audio {

namespace {

constexpr double kOutputRate = 48000.0;
constexpr double kSpeedOfSound = 342.0;  // world units per second
constexpr float kHalfSqrt2 = 0.7071f;

constexpr int16_t kImaStep[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr int8_t kImaIndex[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

MixBuffer g_mix;
std::atomic<void (*)(uint32_t)> g_load_sampler{nullptr};
std::mutex g_only_mutex;
int g_only = -1;  // 0 all voices, 2 only plain voices, 3 only 3D voices

int only_switch() {
    std::lock_guard<std::mutex> hold(g_only_mutex);
    if (g_only < 0) {
        const char* v = platform::env_get("VLK_DSOUND_ONLY");
        g_only = (v && (v[0] == '2' || v[0] == '3')) ? v[0] - '0' : 0;
    }
    return g_only;
}

// The Lagrange denominators: product over k != j of (j - k), j, k in -3..4.
struct LagrangeDenominators {
    double inv[8];
    constexpr LagrangeDenominators() : inv{} {
        for (int j = 0; j < 8; ++j) {
            double d = 1.0;
            for (int k = 0; k < 8; ++k)
                if (k != j) d *= double(j - k);
            inv[j] = 1.0 / d;
        }
    }
};
constexpr LagrangeDenominators kLagrange;

// The eight weights for taps at -3..4 around x: numerators as prefix and
// suffix products of (x - k). The two chains are independent; running them
// side by side halves the latency of the multiplications.
inline void lagrange_weights(double x, double w[8]) {
    double d[8], prefix[8], suffix[8];
    for (int k = 0; k < 8; ++k) d[k] = x - double(k - 3);
    prefix[0] = 1.0;
    suffix[7] = 1.0;
    for (int k = 1; k < 8; ++k) {
        prefix[k] = prefix[k - 1] * d[k - 1];
        suffix[7 - k] = suffix[8 - k] * d[8 - k];
    }
    for (int j = 0; j < 8; ++j) w[j] = prefix[j] * suffix[j] * kLagrange.inv[j];
}

void decode_adpcm_block(DSoundVoice& v, uint32_t block, int16_t* out) {
    uint32_t channels = std::min<uint32_t>(v.channels, 2);
    for (uint32_t c = 0; c < channels; ++c) {
        int32_t predictor = guest::lds16(block + 4 * c);
        int32_t index = std::min<int32_t>(guest::ld8(block + 4 * c + 2), 88);
        uint32_t words[8];
        for (uint32_t j = 0; j < 8; ++j) words[j] = guest::ld32(block + 4 * v.channels + 4 * (j * v.channels + c));
        dsound_ima_decode_channel(predictor, index, words, out + c, 2);
    }
}

// Frame f of a voice's interpolation window, mapped into the data: -1 when
// the tap contributes nothing.
int64_t map_tap(int64_t f, int64_t start, int64_t end, bool loops) {
    if (f >= 0 && f < end) return f;
    if (!loops || start >= end) return -1;
    int64_t len = end - start;
    if (f >= end) return start + (f - end) % len;
    if (start != 0) return -1;
    return end - 1 - ((-f - 1) % len);
}

void filter_channel(DSoundVoice& v, int c, float& s) {
    float band = v.filter_band[c];
    float low = v.filter_low[c];
    band = band - 0.001f * band * band * band;
    band = (s * v.filter_input_gain - low - v.filter_damping * band) * v.filter_frequency + band;
    low = band * v.filter_frequency + low;
    v.filter_band[c] = band;
    v.filter_low[c] = low;
    s = std::clamp(low, -1.0f, 1.0f);
}

bool finite3(const float* p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// Output frames per block of a voice, and the source frames (taps included)
// one block may read: a block ends early when its source span would exceed
// them, so any pitch works, only very high ones with short blocks.
constexpr uint32_t kBlockFrames = 256;
constexpr int64_t kSourceFrames = 2048;

using Doubles2 = double __attribute__((vector_size(16)));

// The working arrays of one voice's block (the pass runs on one thread at a
// time, under the mixer lock).
struct BlockScratch {
    int64_t base[kBlockFrames];                   // integer part of each frame's position
    double fraction[kBlockFrames];                // fractional part
    double source[2][kSourceFrames];              // samples of the block's source span, by channel
    float dry[2][kBlockFrames];                   // interpolated (then filtered) samples
    float left[kBlockFrames], right[kBlockFrames];
    int16_t adpcm[2 * (kAdpcmBlockFrames + 1)];
};
BlockScratch g_block;

// How a voice's samples are read during a pass.
struct VoiceSource {
    DSoundVoice* v;
    const uint8_t* data;  // host view of the sample memory
    uint32_t align;
    bool stereo;
    bool fast16;  // 16-bit PCM whose frames hold the channels read
    bool adpcm;   // IMA ADPCM of one or two channels
    int64_t start, end;
    bool loops;
    int64_t adpcm_cached = -1;  // first frame of the block decoded into g_block.adpcm

    // Frame f (0 <= f < end, so inside the data) of both channels.
    void frame(int64_t f, double* l, double* r) {
        if (fast16) {
            const uint8_t* p = data + size_t(f) * align;
            int16_t a, b = 0;
            std::memcpy(&a, p, 2);
            if (stereo) std::memcpy(&b, p + 2, 2);
            *l = double(a) * (1.0 / 32768.0);
            *r = double(b) * (1.0 / 32768.0);
        } else if (adpcm) {
            const int64_t first = f - f % kAdpcmBlockFrames;
            if (adpcm_cached != first) decode(first);
            const int16_t* smp = g_block.adpcm + 2 * (f - first);
            *l = double(smp[0]) * (1.0 / 32768.0);
            *r = stereo ? double(smp[1]) * (1.0 / 32768.0) : 0.0;
        } else {
            *l = dsound_voice_fetch(*v, uint64_t(f), 0);
            *r = stereo ? dsound_voice_fetch(*v, uint64_t(f), 1) : 0.0;
        }
    }
    void decode(int64_t first) {
        const uint64_t block_bytes = uint64_t(kAdpcmBlockBytes) * v->channels;
        decode_adpcm_block(*v, v->data + uint32_t(uint64_t(first) / kAdpcmBlockFrames * block_bytes), g_block.adpcm);
        adpcm_cached = first;
    }

    // Frames f .. f + count - 1 (all inside 0..end-1) into l and r (r only
    // for stereo voices).
    void run(int64_t f, int64_t count, double* l, double* r) {
        if (fast16) {
            const uint8_t* p = data + size_t(f) * align;
            for (int64_t j = 0; j < count; ++j, p += align) {
                int16_t a;
                std::memcpy(&a, p, 2);
                l[j] = double(a) * (1.0 / 32768.0);
            }
            if (stereo) {
                p = data + size_t(f) * align + 2;
                for (int64_t j = 0; j < count; ++j, p += align) {
                    int16_t a;
                    std::memcpy(&a, p, 2);
                    r[j] = double(a) * (1.0 / 32768.0);
                }
            }
        } else if (adpcm) {
            // A block at a time: decoded once, then its frames converted.
            for (int64_t j = 0; j < count;) {
                const int64_t at = f + j;
                const int64_t first = at - at % kAdpcmBlockFrames;
                if (adpcm_cached != first) decode(first);
                const int64_t take = std::min<int64_t>(count - j, first + kAdpcmBlockFrames - at);
                const int16_t* smp = g_block.adpcm + 2 * (at - first);
                for (int64_t t = 0; t < take; ++t) l[j + t] = double(smp[2 * t]) * (1.0 / 32768.0);
                if (stereo)
                    for (int64_t t = 0; t < take; ++t) r[j + t] = double(smp[2 * t + 1]) * (1.0 / 32768.0);
                j += take;
            }
        } else {
            for (int64_t j = 0; j < count; ++j) frame(f + j, &l[j], &r[j]);
        }
    }

    // The samples the taps of virtual frames lo .. lo + count - 1 read into
    // l[0..count) and r[0..count): the data frame where the frame lies in
    // 0..end-1, else its frame in the loop, else 0. Frames inside 0..end-1
    // are read as runs; only the few taps past either end are mapped one by
    // one.
    void span(int64_t lo, int64_t count, double* l, double* r) {
        for (int64_t j = 0; j < count;) {
            const int64_t g = lo + j;
            if (g >= 0 && g < end) {
                const int64_t take = std::min(count - j, end - g);
                run(g, take, l + j, r + j);
                j += take;
                continue;
            }
            const int64_t f = map_tap(g, start, end, loops);
            if (f < 0) l[j] = r[j] = 0.0;
            else frame(f, &l[j], &r[j]);
            ++j;
        }
    }
};

// Interpolates a block, two frames per step: the Lagrange weights of the two
// frames (computed exactly as lagrange_weights does, a frame per lane), then
// per channel the sample at the frame when the fraction is 0, else the eight
// taps around it summed as a tree (so the additions do not wait on one
// another). src1 and out1 are null for mono voices.
void block_interpolate(const double* src0, const double* src1, int64_t lo, uint32_t m, float* out0, float* out1) {
    const BlockScratch& b = g_block;
    for (uint32_t k = 0; k < m; k += 2) {
        // The second frame of the last step may lie past the block: it takes
        // the first frame's place and is not stored.
        const uint32_t k1 = k + 1 < m ? k + 1 : k;
        const Doubles2 x = {b.fraction[k], b.fraction[k1]};
        Doubles2 d[8], prefix[8], suffix[8], w[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) d[j] = x - double(j - 3);
        prefix[0] = Doubles2{1.0, 1.0};
        suffix[7] = Doubles2{1.0, 1.0};
#pragma GCC unroll 8
        for (int j = 1; j < 8; ++j) {
            prefix[j] = prefix[j - 1] * d[j - 1];
            suffix[7 - j] = suffix[8 - j] * d[8 - j];
        }
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) w[j] = prefix[j] * suffix[j] * kLagrange.inv[j];

        const int64_t o0 = b.base[k] - 3 - lo, o1 = b.base[k1] - 3 - lo;
        auto channel = [&](const double* src, float* out) {
            const double* t0 = src + o0;
            const double* t1 = src + o1;
            Doubles2 p[8];
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j) p[j] = w[j] * Doubles2{t0[j], t1[j]};
            const Doubles2 sum = ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
            out[k] = x[0] == 0.0 ? float(t0[3]) : float(sum[0]);
            if (k + 1 < m) out[k + 1] = x[1] == 0.0 ? float(t1[3]) : float(sum[1]);
        };
        channel(src0, out0);
        if (src1) channel(src1, out1);
    }
}

// out[k x stride] += g x in[k] for the m frames of a block.
inline void add_scaled(float* __restrict out, size_t stride, const float* __restrict in, float g, uint32_t m) {
    for (uint32_t k = 0; k < m; ++k) out[k * stride] += g * in[k];
}
// out[k x stride] += g0 x in0[k] + g1 x in1[k].
inline void add_scaled2(float* __restrict out, size_t stride, const float* __restrict in0, float g0,
                        const float* __restrict in1, float g1, uint32_t m) {
    for (uint32_t k = 0; k < m; ++k) out[k * stride] += g0 * in0[k] + g1 * in1[k];
}

// The positional path's bins of one frame: the left side feeds bins 0, 4, 6
// and 8, the right side 1, 5, 7 and 9, the dry sample 2 and 3.
inline void add_positional(float* f, const float* g, float left, float right, float dry) {
    f[0] += g[0] * left;
    f[4] += g[4] * left;
    f[6] += g[6] * left;
    f[8] += g[8] * left;
    f[1] += g[1] * right;
    f[5] += g[5] * right;
    f[7] += g[7] * right;
    f[9] += g[9] * right;
    f[2] += g[2] * dry;
    f[3] += g[3] * dry;
}

// One voice's frames of a pass, in blocks: the positions of a block first
// (a block ends where the voice wraps or stops), then its source span read
// once into doubles, the interpolation, the filter, and the gains, each over
// the whole block.
void mix_voice(DSoundVoice& v, uint32_t n, float* bins, float* send, const PositionalSettings* pos,
               const DSoundMixerState& st, bool six) {
    if (v.channels == 0 || v.block_align == 0) return;  // no frame size: nothing can be read
    Voice3D where;
    if (v.is_3d) where = dsound_voice_3d(v, st.listener_position, six);
    VoiceGains target = dsound_voice_gains(v, where, st.bin_headroom);
    VoiceGains cur = v.ramp_valid ? VoiceGains{} : target;
    if (v.ramp_valid) {
        std::memcpy(cur.bins, v.ramp_gains, sizeof cur.bins);
        std::memcpy(cur.sends, v.ramp_sends, sizeof cur.sends);
    }
    VoiceGains step;
    float inv_n = 1.0f / float(n);
    for (int c = 0; c < 2; ++c) {
        for (uint32_t k = 0; k < kOutputBinCount; ++k) step.bins[c][k] = (target.bins[c][k] - cur.bins[c][k]) * inv_n;
        step.sends[c] = (target.sends[c] - cur.sends[c]) * inv_n;
    }
    const double pitch = dsound_voice_step(v, st.listener_position, st.listener_velocity);

    bool positional = pos && v.is_3d && v.channels == 1;
    PositionalFilters now{}, old{};
    if (positional) {
        now = dsound_positional_filters(where.azimuth, where.elevation, *pos);
        old = v.filters_valid ? v.filters : now;
    }
    const bool same_filters = positional && std::memcmp(&old, &now, sizeof now) == 0;

    // Loop bounds in frames (fixed for the pass).
    const int64_t whole = int64_t(dsound_voice_frames_from_bytes(v, v.bytes));
    int64_t end = whole, start = 0;
    if (v.loop_length != 0) {
        if (v.looping)
            end = int64_t(std::min<uint64_t>(
                dsound_voice_frames_from_bytes(v, uint64_t(v.loop_start) + v.loop_length), uint64_t(whole)));
        start = int64_t(dsound_voice_frames_from_bytes(v, v.loop_start));
    }
    const bool stereo = v.channels >= 2;
    // Frames below `whole` lie inside the data (PCM) or in whole blocks
    // (ADPCM), so they are read without further checks.
    const uint32_t align = std::max<uint16_t>(v.block_align, 1);
    VoiceSource src{&v,
                    v.data ? guest::host_ptr(v.data) : nullptr,
                    align,
                    stereo,
                    v.format_tag != kFormatImaAdpcm && v.bits != 8 && align >= (stereo ? 4u : 2u),
                    v.format_tag == kFormatImaAdpcm && v.channels <= 2,
                    start,
                    end,
                    v.looping != 0};

    // The bins this voice reaches in this pass (its gain is or was non-zero).
    uint32_t active[kOutputBinCount], n_active = 0;
    for (uint32_t k = 0; k < kOutputBinCount; ++k)
        if (cur.bins[0][k] != 0.0f || target.bins[0][k] != 0.0f || cur.bins[1][k] != 0.0f || target.bins[1][k] != 0.0f)
            active[n_active++] = k;
    const bool any_send = cur.sends[0] != 0.0f || target.sends[0] != 0.0f || cur.sends[1] != 0.0f || target.sends[1] != 0.0f;

    // Gains that do not change in this pass need no per-frame steps; when
    // channel 1 has no gain at all (mono voices), its products are zeros that
    // leave every sum as it is, and are skipped.
    bool ramping = false, channel1 = false;
    for (int c = 0; c < 2; ++c) {
        for (uint32_t k = 0; k < kOutputBinCount; ++k) ramping |= step.bins[c][k] != 0.0f;
        ramping |= step.sends[c] != 0.0f;
    }
    for (uint32_t k = 0; k < kOutputBinCount; ++k) channel1 |= cur.bins[1][k] != 0.0f || target.bins[1][k] != 0.0f;
    channel1 |= cur.sends[1] != 0.0f || target.sends[1] != 0.0f;

    BlockScratch& b = g_block;
    // The position lives in a local for the frames: the stores into the mix
    // buffer could otherwise alias the voice record and force reloads.
    double position = v.position;
    const bool filter_on = v.filter_on != 0;
    for (uint32_t i = 0; i < n;) {
        if (int64_t(position) >= end) {
            if (start >= end || !src.loops) {
                v.playing = 0;
                position = 0.0;
                break;
            }
            position -= double(end - start);
            if (position >= double(end)) position = double(start);
        }
        if (!src.data) break;

        // The block's frames: up to the next wrap or stop, within the span.
        const int64_t first = int64_t(position);  // the position is never negative
        const uint32_t limit = std::min(n - i, kBlockFrames);
        // The position is never negative, so comparing it with a whole number
        // compares its integer part, as the wrap test does.
        const double last = std::min(double(end), double(first) + double(kSourceFrames - 7));
        uint32_t m = 0;
        bool whole_frames = true;
        do {
            const int64_t base = int64_t(position);
            b.base[m] = base;
            b.fraction[m] = position - double(base);
            whole_frames &= b.fraction[m] == 0.0;
            position += pitch;
            ++m;
        } while (m < limit && position < last);

        const int64_t lo = first - 3;
        const int64_t count = b.base[m - 1] + 5 - lo;
        src.span(lo, count, b.source[0], b.source[1]);
        float* s0 = b.dry[0];
        float* s1 = b.dry[1];
        if (whole_frames) {
            // Every frame falls on a source frame (a rate of 48000 or an
            // integer multiple of it): the samples themselves.
            for (uint32_t k = 0; k < m; ++k) s0[k] = float(b.source[0][b.base[k] - lo]);
            if (stereo)
                for (uint32_t k = 0; k < m; ++k) s1[k] = float(b.source[1][b.base[k] - lo]);
        } else {
            block_interpolate(b.source[0], stereo ? b.source[1] : nullptr, lo, m, s0, s1);
        }

        if (filter_on) {
            for (uint32_t k = 0; k < m; ++k) {
                filter_channel(v, 0, s0[k]);
                if (stereo) {
                    filter_channel(v, 1, s1[k]);
                } else {
                    v.filter_low[1] = v.filter_low[0];
                    v.filter_band[1] = v.filter_band[0];
                }
            }
        }
        if (!stereo) std::memcpy(s1, s0, m * sizeof(float));

        float* f = bins + size_t(i) * kOutputBinCount;
        if (positional) {
            dsound_positional_block(v, same_filters ? now : old, now, *pos, s0, m, i, inv_n, b.left, b.right);
            if (ramping) {
                for (uint32_t k = 0; k < m; ++k, f += kOutputBinCount) {
                    for (uint32_t q = 0; q < kOutputBinCount; ++q) cur.bins[0][q] += step.bins[0][q];
                    add_positional(f, cur.bins[0], b.left[k], b.right[k], s0[k]);
                }
            } else {
                // Left bins 0, 4, 6, 8; right bins 1, 5, 7, 9; the dry sample 2, 3.
                for (uint32_t a = 0; a < n_active; ++a) {
                    const uint32_t q = active[a];
                    const float* in = q == 2 || q == 3 ? s0 : (q & 1) ? b.right : b.left;
                    add_scaled(f + q, kOutputBinCount, in, cur.bins[0][q], m);
                }
            }
        } else if (ramping) {
            for (uint32_t k = 0; k < m; ++k, f += kOutputBinCount) {
                for (uint32_t a = 0; a < n_active; ++a) {
                    uint32_t q = active[a];
                    cur.bins[0][q] += step.bins[0][q];
                    cur.bins[1][q] += step.bins[1][q];
                    f[q] += cur.bins[0][q] * s0[k] + cur.bins[1][q] * s1[k];
                }
            }
        } else {
            // Gains that hold for the whole pass: one bin at a time.
            for (uint32_t a = 0; a < n_active; ++a) {
                const uint32_t q = active[a];
                if (channel1) add_scaled2(f + q, kOutputBinCount, s0, cur.bins[0][q], s1, cur.bins[1][q], m);
                else add_scaled(f + q, kOutputBinCount, s0, cur.bins[0][q], m);
            }
        }
        if (any_send) {
            if (ramping) {
                for (uint32_t k = 0; k < m; ++k) {
                    cur.sends[0] += step.sends[0];
                    cur.sends[1] += step.sends[1];
                    send[i + k] += cur.sends[0] * s0[k] + cur.sends[1] * s1[k];
                }
            } else if (channel1) {
                add_scaled2(send + i, 1, s0, cur.sends[0], s1, cur.sends[1], m);
            } else {
                add_scaled(send + i, 1, s0, cur.sends[0], m);
            }
        }
        i += m;
    }
    v.position = position;
    std::memcpy(v.ramp_gains, target.bins, sizeof v.ramp_gains);
    std::memcpy(v.ramp_sends, target.sends, sizeof v.ramp_sends);
    v.ramp_valid = 1;
    if (positional) {
        v.filters = now;
        v.filters_valid = 1;
    }
}

}  // namespace

const MixBuffer& dsound_mix_buffer() { return g_mix; }

void dsound_set_load_sampler(void (*sampler)(uint32_t slot)) { g_load_sampler.store(sampler); }

void dsound_lagrange_weights(double x, double w[8]) { lagrange_weights(x, w); }

float dsound_voice_fetch(DSoundVoice& v, uint64_t frame, uint32_t channel) {
    if (v.data == 0 || v.channels == 0) return 0.0f;
    channel = std::min<uint32_t>(channel, v.channels - 1u);
    if (v.format_tag == kFormatImaAdpcm) {
        channel = std::min<uint32_t>(channel, 1);
        uint64_t block_bytes = uint64_t(kAdpcmBlockBytes) * v.channels;
        uint64_t offset = (frame / kAdpcmBlockFrames) * block_bytes;
        if (offset + block_bytes > v.bytes) return 0.0f;
        int64_t block = int64_t(v.data) + int64_t(offset);
        int slot = -1;
        if (v.adpcm_block[0] == block) slot = 0;
        else if (v.adpcm_block[1] == block) slot = 1;
        if (slot < 0) {
            slot = v.adpcm_next & 1;
            v.adpcm_next = uint8_t(slot ^ 1);
            decode_adpcm_block(v, uint32_t(block), v.adpcm_samples[slot]);
            v.adpcm_block[slot] = block;
        }
        return float(v.adpcm_samples[slot][2 * (frame % kAdpcmBlockFrames) + channel]) / 32768.0f;
    }
    uint64_t align = std::max<uint16_t>(v.block_align, 1);
    if (v.bits == 8) {
        uint64_t offset = frame * align + channel;
        if (offset + 1 > v.bytes) return 0.0f;
        return (float(guest::ld8(v.data + uint32_t(offset))) - 128.0f) / 128.0f;
    }
    uint64_t offset = frame * align + 2ull * channel;
    if (offset + 2 > v.bytes) return 0.0f;
    return float(guest::lds16(v.data + uint32_t(offset))) / 32768.0f;
}

Voice3D dsound_voice_3d(const DSoundVoice& v, const float listener[3], bool six) {
    Voice3D r;
    float d[3] = {v.position3d[0] - listener[0], v.position3d[1] - listener[1], v.position3d[2] - listener[2]};
    float dist = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    r.distance = dist;
    float m = std::min(v.max_distance, dist);
    r.attenuation = v.min_distance < m ? v.min_distance / ((m - v.min_distance) * v.rolloff + v.min_distance) : 1.0f;

    float a = std::fabs(d[2]), b = std::fabs(d[0]);
    float az = a > b ? 45.0f * b / a : (d[0] != 0.0f ? 90.0f - 45.0f * a / b : 0.0f);
    if (d[2] < 0.0f) az = 180.0f - az;
    if (d[0] < 0.0f) az = -az;
    float h = std::hypot(d[2], d[0]), vv = std::fabs(d[1]);
    float el = h > vv ? 45.0f * vv / h : (d[1] != 0.0f ? 90.0f - 45.0f * h / vv : 0.0f);
    if (d[1] < 0.0f) el = -el;
    r.azimuth = az;
    r.elevation = el;

    float f = 1.0f, q = 0.0f;
    if (six) {
        float rr = std::clamp(0.5f - (1.0f - std::fabs(az) / 90.0f) * (1.0f - std::fabs(el) / 90.0f), 0.0f, 1.0f);
        if (dist < 0.5f) rr = ((rr - 0.5f) * dist + 1.0f) * 0.5f;
        f = std::sqrt(1.0f - rr);
        q = std::sqrt(rr);
    }
    float c = f;
    if (v.bin_count > 4 && v.bins[4] == 2) {
        if (std::abs(int32_t(az)) > 44 || std::abs(int32_t(el)) > 44) {
            c = 0.0f;
        } else {
            constexpr double kDeg = 3.14159265358979323846 / 180.0;
            float k = float(std::cos(2.0 * az * kDeg) * std::cos(2.0 * el * kDeg));
            c = kHalfSqrt2 * k * f;
            f = f * (1.0f - 0.5f * k * k);
        }
    }
    r.front = f;
    r.rear = q;
    r.centre = c;
    if (!std::isfinite(r.attenuation)) r.attenuation = 0.0f;
    return r;
}

VoiceGains dsound_voice_gains(const DSoundVoice& v, const Voice3D& where, const uint8_t headroom[kMixBinCount]) {
    VoiceGains out;
    uint8_t list[kVoiceMaxBins];
    uint32_t count = v.bin_count;
    if (count == 0) {
        list[0] = 0;
        list[1] = 1;
        count = 2;
    } else {
        count = std::min<uint32_t>(count, kVoiceMaxBins);
        for (uint32_t i = 0; i < count; ++i) list[i] = v.bins[i] & 31;
    }
    bool audible = false;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t b = list[i];
        if (b < kOutputBinCount && b != 3 && v.bin_volumes[b] >= -9999) audible = true;
    }
    const bool stereo = v.channels >= 2;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t b = list[i];
        if (b > kReverbSendBin) continue;
        int32_t vol = v.bin_volumes[b];
        float g = vol < -9999 ? 0.0f : float(std::pow(10.0, double(vol) / 2000.0));
        g *= v.volume * v.headroom * where.attenuation;
        if (v.is_3d) {
            if (b == 2) g *= where.centre;
            else if (b == 6 || b == 7) g *= where.front;
            else if (b == 8 || b == 9) g *= where.rear;
        }
        g = std::ldexp(g, -int(headroom[b] & 7));
        if (!std::isfinite(g)) g = 0.0f;
        int c = stereo ? int(i & 1) : 0;
        if (b == kReverbSendBin) {
            out.sends[c] += g;
        } else if (audible) {
            out.bins[c][b] += g;
        } else {
            out.bins[c][0] = std::max(out.bins[c][0], g);
            out.bins[c][1] = std::max(out.bins[c][1], g);
        }
    }
    for (int c = 0; c < 2; ++c) {
        for (float& g : out.bins[c])
            if (!std::isfinite(g)) g = 0.0f;
        if (!std::isfinite(out.sends[c])) out.sends[c] = 0.0f;
    }
    return out;
}

double dsound_voice_step(const DSoundVoice& v, const float lp[3], const float lv[3]) {
    double step = double(v.frequency ? v.frequency : v.sample_rate) / kOutputRate;
    if (!v.is_3d || step <= 0.0) return step;
    double d[3] = {double(v.position3d[0]) - lp[0], double(v.position3d[1]) - lp[1], double(v.position3d[2]) - lp[2]};
    double dist = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (!(dist > 0.0) || !finite3(v.velocity) || !finite3(lv)) return step;
    double vel = 0.0;
    for (int k = 0; k < 3; ++k) vel += (double(v.velocity[k]) - lv[k]) * d[k];
    vel = vel / dist * double(v.distance_factor);
    if (!std::isfinite(vel) || vel == 0.0) return step;
    double p = vel >= kSpeedOfSound ? -32767.0
             : vel <= -kSpeedOfSound ? 4096.0
                                     : std::nearbyint(std::log2(1.0 - vel / kSpeedOfSound) * 4096.0);
    double s = std::log2(step) * 4096.0 + p;
    if (s < -32767.0) return std::exp2(-7.999755859375);
    return std::exp2(std::min(s, 8191.0) / 4096.0);
}

void dsound_mixer_mix(uint32_t frames) {
    g_mix.bins.assign(size_t(frames) * kOutputBinCount, 0.0f);
    g_mix.send.assign(frames, 0.0f);
    if (frames == 0) return;
    float* bins = g_mix.bins.data();
    float* send = g_mix.send.data();
    DSoundMixerState& st = dsound_mixer_state();
    {
        DSoundMixerLockGuard hold;
        int32_t mode = st.positional_mode.load(std::memory_order_relaxed);
        PositionalSettings pos;
        const PositionalSettings* use_pos = nullptr;
        const float pan_db = dsound_pan_depth_for_pass(frames);  // counts every pass's frames
        if (mode != kPositionalOff && st.hrtf_index_table != 0) {
            pos.mode = mode;
            pos.blend = st.pos_mix_blend;
            pos.pan_db = pan_db;
            pos.chip_gain = mode == kPositionalConsole ? dsound_chip_gain() : 1.0f;
            pos.index_table = st.hrtf_index_table;
            pos.coefficient_table = st.hrtf_coefficient_table;
            use_pos = &pos;
        }
        bool six = dsound_output_channels() == 6;
        int only = only_switch();
        for (auto& [object, voice] : st.voices) {
            DSoundVoice& v = *voice;
            if (!v.playing) continue;
            if ((only == 2 && v.is_3d) || (only == 3 && !v.is_3d)) continue;
            v.adpcm_block[0] = v.adpcm_block[1] = -1;
            mix_voice(v, frames, bins, send, use_pos, st, six);
        }
        dsound_clip_mix(bins, frames);
        if (dsound_reverb_enabled()) dsound_reverb().process(bins, send, frames);
    }
    if (dsound_crosstalk_enabled()) dsound_crosstalk().process(bins, frames, st.positional_mode);
}

void dsound_mixer_render(float* output, uint32_t frames) {
    if (auto sampler = g_load_sampler.load(std::memory_order_relaxed)) sampler(2);
    uint32_t channels = dsound_output_channels();
    if (apu_paused()) {
        std::fill(output, output + size_t(frames) * channels, 0.0f);
        return;
    }
    dsound_mixer_mix(frames);
    dsound_output_convert(g_mix.bins.data(), frames, channels == 6, output);
    dsound_output_capture(output, frames);
}

void dsound_mix_pass_reset_for_tests() {
    std::lock_guard<std::mutex> hold(g_only_mutex);
    g_only = -1;
}

void dsound_ima_decode_channel(int32_t predictor, int32_t index, const uint32_t words[8], int16_t* out,
                               uint32_t stride) {
    out[0] = int16_t(predictor);
    uint32_t frame = 1;
    for (uint32_t j = 0; j < 8; ++j) {
        uint32_t word = words[j];
        for (uint32_t k = 0; k < 8; ++k, word >>= 4) {
            uint32_t nibble = word & 15;
            int32_t step = kImaStep[index];
            int32_t diff = step >> 3;
            if (nibble & 4) diff += step;
            if (nibble & 2) diff += step >> 1;
            if (nibble & 1) diff += step >> 2;
            predictor = std::clamp(nibble & 8 ? predictor - diff : predictor + diff, -32768, 32767);
            index = std::clamp(index + kImaIndex[nibble & 7], 0, 88);
            out[stride * frame] = int16_t(predictor);
            ++frame;
        }
    }
}

}  // namespace audio
