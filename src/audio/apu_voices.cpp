#include "audio/apu_voices.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numbers>

#include "audio/apu_methods.h"
#include "audio/mix_pass.h"
#include "platform/env.h"

namespace audio {

namespace {

constexpr uint32_t kStatusVoiceNotify = 0x60;  // interrupt status bits 5 and 6
constexpr uint32_t kAmpStateMask = 0xF0000000u;
constexpr uint32_t kModStateMask = 0x0F000000u;
constexpr uint32_t kSincPhases = 257;
constexpr uint32_t kSincTaps = 16;
constexpr uint32_t kHistory = 16;

std::atomic<uint64_t> g_bad_accesses{0};
ApuVoiceStatus g_status[kApuVoices];
ApuVoiceCounters g_counters;
std::atomic<int> g_sinc{-1};  // -1 not read yet, 0 linear, 1 sinc

// Whether a positional state has settled: a smoothing step no longer changes
// its taps or delay (the step then stays a no-op until they are changed). The
// snapshot tells a change made since apart.
constexpr uint32_t kSnapshotFloats = 4 * kApuHrirTaps + 2;
struct PositionalSettle {
    bool settled = false;
    float snapshot[kSnapshotFloats];
};
PositionalSettle g_settle[64];


uint32_t reg(MCPXAPUState* s, uint32_t offset) {
    return std::atomic_ref<uint32_t>(s->regs[offset]).load(std::memory_order_relaxed);
}
void set_reg(MCPXAPUState* s, uint32_t offset, uint32_t v) {
    std::atomic_ref<uint32_t>(s->regs[offset]).store(v, std::memory_order_relaxed);
}

// A guest access outside mapped memory: the first 16, then one in 65536, are
// reported.
void report_bad(const char* what, uint32_t physical) {
    const uint64_t n = g_bad_accesses.fetch_add(1, std::memory_order_relaxed);
    if (n < 16 || n % 65536 == 0)
        std::fprintf(stderr, "[APU] %s at 0x%08X lies outside guest memory: read as 0, write dropped (%llu so far)\n",
                     what, physical, static_cast<unsigned long long>(n + 1));
}

// n bytes at a physical address; zeros (and a report) outside guest memory.
void phys_read(MCPXAPUState* s, uint32_t physical, void* out, uint32_t n, const char* what) {
    if (const uint8_t* p = apu_phys_to_host(s, physical, n)) {
        std::memcpy(out, p, n);
        return;
    }
    std::memset(out, 0, n);
    report_bad(what, physical);
}
uint32_t phys_u32(MCPXAPUState* s, uint32_t physical, const char* what) {
    uint32_t v;
    phys_read(s, physical, &v, 4, what);
    return v;
}
void phys_write8(MCPXAPUState* s, uint32_t physical, uint8_t v, const char* what) {
    if (uint8_t* p = apu_phys_to_host(s, physical, 1))
        *p = v;
    else
        report_bad(what, physical);
}

void raise_voice_notify(MCPXAPUState* s) {
    std::atomic_ref<uint32_t>(s->regs[kApuIntrStatus]).fetch_or(kStatusVoiceNotify);
    std::atomic_ref<uint8_t>(s->irq_recompute).store(1, std::memory_order_release);
}

void signal_notifier(MCPXAPUState* s, uint32_t voice, uint32_t list) {
    const uint32_t a = apu_notifier_address(s, voice, list);
    phys_write8(s, a + 15, 1, "notifier");
    phys_write8(s, a + 14, 1, "notifier");
}

uint32_t vd_address(MCPXAPUState* s, uint32_t voice, uint32_t offset) {
    return reg(s, kApuVoiceBase) + voice * kApuVoiceBytes + offset;
}

// A voice's descriptor, resolved once per use: the host address of its 128
// bytes when they lie in guest memory; otherwise every word goes through the
// checked accessors (reads give 0, writes are dropped, both reported).
class Descriptor {
public:
    Descriptor(MCPXAPUState* s, uint32_t v)
        : s(s), v(v), p_(v < kApuVoices ? apu_phys_to_host(s, vd_address(s, v, 0), kApuVoiceBytes) : nullptr) {}
    uint32_t rd(uint32_t offset) const {
        if (!p_) return apu_vd_read(s, v, offset);
        uint32_t w;
        std::memcpy(&w, p_ + offset, 4);
        return w;
    }
    void wr(uint32_t offset, uint32_t value) const {
        if (p_)
            std::memcpy(p_ + offset, &value, 4);
        else
            apu_vd_write(s, v, offset, value);
    }
    MCPXAPUState* const s;
    const uint32_t v;

private:
    uint8_t* const p_;
};

// Reads bytes of a buffer voice's data through the scatter-gather table: byte
// offset o lies in the page whose entry is o >> 12. The last page resolved is
// kept, so consecutive samples cost one check per page.
class SgReader {
public:
    explicit SgReader(MCPXAPUState* s) : s_(s), table_(reg(s, kApuSgeBase)) {}
    // The host address of n bytes at offset when they lie in one resolved
    // page, else null (read() then gathers them).
    const uint8_t* direct(uint32_t offset, uint32_t n, uint32_t* room) {
        const uint32_t in_page = offset & 0xFFF;
        if (in_page + n > 0x1000) return nullptr;
        resolve(offset >> 12);
        *room = 0x1000 - in_page;
        return host_ ? host_ + in_page : nullptr;
    }
    void read(uint32_t offset, uint8_t* out, uint32_t n) {
        while (n) {
            const uint32_t page = offset >> 12, in_page = offset & 0xFFF;
            const uint32_t run = std::min(n, 0x1000 - in_page);
            resolve(page);
            if (host_)
                std::memcpy(out, host_ + in_page, run);
            else
                phys_read(s_, page_phys_ + in_page, out, run, "sample data");
            offset += run;
            out += run;
            n -= run;
        }
    }

private:
    void resolve(uint32_t page) {
        if (page == page_) return;
        page_ = page;
        page_phys_ = phys_u32(s_, table_ + page * 8, "scatter-gather entry");
        host_ = (page_phys_ & 0xFFF) == 0 ? apu_phys_to_host(s_, page_phys_, 0x1000) : nullptr;
    }

    MCPXAPUState* s_;
    uint32_t table_;
    uint32_t page_ = 0xFFFFFFFFu;
    uint32_t page_phys_ = 0;
    const uint8_t* host_ = nullptr;
};

// Reads bytes of a stream segment: contiguous from the segment's address.
class SegmentReader {
public:
    SegmentReader(MCPXAPUState* s, uint32_t address, uint32_t bytes) : s_(s), address_(address) {
        host_ = bytes ? apu_phys_to_host(s, address, bytes) : nullptr;
        bytes_ = host_ ? bytes : 0;
    }
    const uint8_t* direct(uint32_t offset, uint32_t n, uint32_t* room) {
        if (!host_ || offset + uint64_t(n) > bytes_) return nullptr;
        *room = bytes_ - offset;
        return host_ + offset;
    }
    void read(uint32_t offset, uint8_t* out, uint32_t n) {
        if (host_ && offset + uint64_t(n) <= bytes_)
            std::memcpy(out, host_ + offset, n);
        else
            phys_read(s_, address_ + offset, out, n, "stream data");
    }

private:
    MCPXAPUState* s_;
    uint32_t address_;
    const uint8_t* host_;
    uint32_t bytes_;
};

// One PCM sample in the container's conversion.
inline float convert_sample(const uint8_t* p, uint32_t container) {
    switch (container) {
    case 0: return (float(p[0]) - 128.0f) / 128.0f;
    case 1: {
        int16_t v;
        std::memcpy(&v, p, 2);
        return float(v) / 32768.0f;
    }
    case 2: {
        uint32_t w;
        std::memcpy(&w, p, 4);
        return float(double(int32_t(w << 8)) / 2147483648.0);
    }
    default: {
        int32_t v;
        std::memcpy(&v, p, 4);
        return float(double(v) / 2147483648.0);
    }
    }
}
constexpr uint32_t kContainerBytes[4] = {1, 2, 4, 4};

// n frames from host memory, frame_bytes apart, the right sample right_offset
// after the left; the container's conversion chosen once for the run.
template <uint32_t kContainer>
void convert_frames(const uint8_t* p, int32_t n, uint32_t frame_bytes, uint32_t right_offset, bool stereo,
                    ApuFrame* out) {
    for (int32_t i = 0; i < n; ++i, p += frame_bytes) {
        out[i][0] = convert_sample(p, kContainer);
        out[i][1] = stereo ? convert_sample(p + right_offset, kContainer) : out[i][0];
    }
}
void convert_run(const uint8_t* p, int32_t n, uint32_t frame_bytes, uint32_t right_offset, bool stereo,
                 uint32_t container, ApuFrame* out) {
    switch (container) {
    case 0: convert_frames<0>(p, n, frame_bytes, right_offset, stereo, out); break;
    case 1: convert_frames<1>(p, n, frame_bytes, right_offset, stereo, out); break;
    case 2: convert_frames<2>(p, n, frame_bytes, right_offset, stereo, out); break;
    default: convert_frames<3>(p, n, frame_bytes, right_offset, stereo, out); break;
    }
}

// A decoded IMA ADPCM block: 65 samples of up to two channels.
struct AdpcmBlock {
    int64_t key = -1;
    int16_t samples[65 * 2] = {};
};

void decode_adpcm(const uint8_t* raw, uint32_t channels, uint32_t decode_channels, int16_t* out) {
    for (uint32_t c = 0; c < decode_channels; ++c) {
        int16_t predictor;
        std::memcpy(&predictor, raw + 4 * c, 2);
        const int32_t index = std::clamp<int32_t>(int8_t(raw[4 * c + 2]), 0, 88);
        uint32_t words[8];
        for (uint32_t j = 0; j < 8; ++j) std::memcpy(&words[j], raw + 4 * channels + 4 * (j * channels + c), 4);
        dsound_ima_decode_channel(predictor, index, words, out + c, 2);
    }
}

bool use_sinc() {
    int v = g_sinc.load(std::memory_order_relaxed);
    if (v < 0) {
        const char* e = platform::env_get("RECOMP_APU_RESAMPLE");
        v = (e && std::strcmp(e, "sinc") == 0) ? 1 : 0;
        g_sinc.store(v, std::memory_order_relaxed);
    }
    return v == 1;
}

}  // namespace

// --- Descriptor access ---

uint32_t apu_vd_read(MCPXAPUState* s, uint32_t voice, uint32_t offset) {
    uint32_t v = 0;
    if (const uint8_t* p = apu_voice_word(s, voice, offset))
        std::memcpy(&v, p, 4);
    else
        report_bad("voice descriptor", vd_address(s, voice, offset));
    return v;
}

void apu_vd_write(MCPXAPUState* s, uint32_t voice, uint32_t offset, uint32_t value) {
    if (uint8_t* p = apu_voice_word(s, voice, offset))
        std::memcpy(p, &value, 4);
    else
        report_bad("voice descriptor", vd_address(s, voice, offset));
}

void apu_voice_set_field(MCPXAPUState* s, uint32_t voice, uint32_t offset, uint32_t mask, uint32_t value) {
    if (mask == 0) return;
    const uint32_t shift = static_cast<uint32_t>(__builtin_ctz(mask));
    const uint32_t w = apu_vd_read(s, voice, offset);
    apu_vd_write(s, voice, offset, (w & ~mask) | ((value << shift) & mask));
}

uint32_t apu_notifier_address(MCPXAPUState* s, uint32_t voice, uint32_t list) {
    return reg(s, kApuNotifierBase) + 0x20 + (voice * 4 + list) * 16;
}

uint64_t apu_voice_bad_accesses() { return g_bad_accesses.load(std::memory_order_relaxed); }

// --- Envelopes ---

namespace {

void voice_off(const Descriptor& d);

float envelope_step(const Descriptor& d, uint32_t a_off, uint32_t b_off, uint32_t release_off, uint32_t level_off,
                    uint32_t counter_mask, uint32_t state_mask) {
    const uint32_t state_shift = static_cast<uint32_t>(__builtin_ctz(state_mask));
    const uint32_t counter_shift = static_cast<uint32_t>(__builtin_ctz(counter_mask));
    const uint32_t st_word = d.rd(kVdState);
    const uint32_t env = (st_word & state_mask) >> state_shift;
    const uint32_t counters = d.rd(kVdEnvCounters);
    uint32_t counter = (counters & counter_mask) >> counter_shift;
    const uint32_t level_word = d.rd(level_off);
    uint32_t level = level_word >> 24;
    uint32_t next = env;
    float result = 0.0f;

    switch (env) {
    case 0:
        counter = 0;
        level = 255;
        result = 1.0f;
        break;
    case 1:
        level = 0;
        if (counter > 0)
            --counter;
        else
            next = 2, counter = 0;
        result = 0.0f;
        break;
    case 2: {
        const uint32_t a = (d.rd(a_off) & 0xFFF) * 16;
        level = (a != 0 && counter <= a) ? counter * 255 / a : 255;
        if (counter == a) {
            next = 3;
            counter = ((d.rd(b_off) >> 12) & 0xFFF) * 16;
        } else {
            ++counter;
        }
        result = float(level) / 255.0f;
        break;
    }
    case 3:
        level = 255;
        if (counter > 0)
            --counter;
        else
            next = 4, counter = (d.rd(b_off) & 0xFFF) * 16;
        result = 1.0f;
        break;
    case 4: {
        const uint32_t b = d.rd(b_off);
        const uint32_t d = b & 0xFFF, sustain = b >> 24;
        double val = 0.0;
        if (d != 0) val = std::pow(0.999888, (16.0 * d - double(counter)) * 4096.0 / d) * 255.0;
        if (d != 0 && val <= 255.0 && val > sustain + 0.2) {
            --counter;
            level = static_cast<uint32_t>(val);
        } else {
            next = 5;
        }
        result = float(val / 255.0);
        break;
    }
    case 5: {
        const uint32_t sustain = d.rd(b_off) >> 24;
        counter = 0;
        level = sustain;
        result = float(sustain) / 255.0f;
        break;
    }
    case 6: {
        const uint32_t r = d.rd(release_off) & 0xFFF;
        if (r != 0 && counter != 0) {
            const double u = std::clamp(1.0 - double(counter) / (16.0 * r), 0.0, 1.0);
            result = float(double(level) * std::exp(-6.91 * u) / 255.0);
            --counter;
        } else {
            next = 7;
            result = 0.0f;
        }
        break;
    }
    case 7:
        if (state_mask == kAmpStateMask) voice_off(d);
        return 0.0f;
    default:
        std::printf("[APU] Unknown envelope state 0x%x\n", env);
        return 0.0f;
    }

    counter &= counter_mask >> counter_shift;
    d.wr(kVdEnvCounters, (counters & ~counter_mask) | (counter << counter_shift));
    d.wr(level_off, (level_word & 0x00FFFFFFu) | ((level & 0xFF) << 24));
    if (next != env) {
        // The state word is re-read: only the envelope's own bits change.
        const uint32_t now = d.rd(kVdState);
        d.wr(kVdState, (now & ~state_mask) | ((next << state_shift) & state_mask));
    }
    return result;
}

}  // namespace

float apu_envelope_step(MCPXAPUState* s, uint32_t v, uint32_t a_off, uint32_t b_off, uint32_t release_off,
                        uint32_t level_off, uint32_t counter_mask, uint32_t state_mask) {
    return envelope_step(Descriptor(s, v), a_off, b_off, release_off, level_off, counter_mask, state_mask);
}

float apu_amp_envelope_step(MCPXAPUState* s, uint32_t v) {
    return apu_envelope_step(s, v, kVdAmpEnvA, kVdAmpEnvB, kVdAmpRelease, kVdPosition, 0x0000FFFFu, kAmpStateMask);
}

float apu_mod_envelope_step(MCPXAPUState* s, uint32_t v) {
    return apu_envelope_step(s, v, kVdModEnvA, kVdModEnvB, kVdMisc, kVdEnd, 0xFFFF0000u, kModStateMask);
}

// --- Voice off and fetch ---

namespace {

void voice_off(const Descriptor& d) {
    MCPXAPUState* s = d.s;
    const uint32_t v = d.v;
    const uint32_t st = d.rd(kVdState);
    d.wr(kVdState, st & ~kVdStateActive);
    const uint32_t fmt = d.rd(kVdFormat);
    const uint32_t list = (fmt & kFmtStream) ? s->streams[v].current & 1 : 0;
    signal_notifier(s, v, list);
    raise_voice_notify(s);
}

int32_t voice_fetch(const Descriptor& d, ApuFrame* out, int32_t max_frames) {
    MCPXAPUState* s = d.s;
    const uint32_t v = d.v;
    const uint32_t fmt = d.rd(kVdFormat);
    const uint32_t st = d.rd(kVdState) & ~(1u << 20);
    d.wr(kVdState, st);
    if (st & kVdStatePaused) return -1;

    const bool stereo = fmt & kFmtStereo;
    const uint32_t channels = ((fmt >> 16) & 31) + 1;
    const uint32_t decode_channels = stereo ? 2 : 1;
    const uint32_t size_code = fmt >> 30, container = (fmt >> 28) & 3;
    static constexpr uint32_t kBytesPerSample[4] = {1, 2, 2, 4};  // code 2 is ADPCM
    const uint32_t bps = kBytesPerSample[size_code];
    const bool stream = fmt & kFmtStream;
    ApuStreamLists& lists = s->streams[v];

    uint32_t pos = d.rd(kVdPosition) & 0xFFFFFF;
    int64_t end;
    bool adpcm;
    uint32_t base = 0, seg_address = 0;
    auto store_position = [&](uint32_t p) {
        const uint32_t w = d.rd(kVdPosition);
        d.wr(kVdPosition, (w & 0xFF000000u) | (p & 0xFFFFFF));
    };

    if (!stream) {
        end = d.rd(kVdEnd) & 0xFFFFFF;
        base = d.rd(kVdBufferBase) & 0xFFFFFF;
        adpcm = size_code == 2;
    } else {
        const uint32_t amp_state = st >> 28;
        const bool persistent = fmt & kFmtPersistent;
        if (!persistent && amp_state < 6) {
            voice_off(d);
            return -1;
        }
        const uint32_t list = lists.current & 1;
        if (lists.count[list] == 0) {
            store_position(0);
            lists.segment = 0;
            if (persistent) {
                signal_notifier(s, v, list);
                raise_voice_notify(s);
            } else {
                lists.current = 0;
                voice_off(d);
            }
            return -1;
        }
        const uint32_t d = reg(s, kApuSegmentBase) + (lists.base[list] + lists.segment) * 8;
        seg_address = phys_u32(s, d, "stream segment");
        const uint32_t w1 = phys_u32(s, d + 4, "stream segment");
        end = int64_t(w1 & 0xFFFF) - 1;
        adpcm = ((w1 >> 16) & 3) == 2;
    }
    if (max_frames < 1) return 0;

    const uint32_t frame_bytes = adpcm ? 36 * channels : bps * channels;
    int32_t produced = 0;
    bool ended = int64_t(pos) > end;
    if (!ended) {
        SgReader sg(s);
        const int64_t seg_frames = end + 1;
        const uint32_t seg_bytes =
            stream ? uint32_t(adpcm ? (seg_frames + 63) / 64 * frame_bytes : seg_frames * frame_bytes) : 0;
        SegmentReader segment(s, seg_address, seg_bytes);
        auto read = [&](uint32_t offset, uint8_t* dst, uint32_t n) {
            if (stream)
                segment.read(offset, dst, n);
            else
                sg.read(base + offset, dst, n);
        };
        AdpcmBlock block;
        uint8_t raw[36 * 32];
        while (produced < max_frames) {
            if (!adpcm) {
                // A run of frames straight from guest memory while they lie
                // in one page (or in the segment); a frame that does not is
                // gathered sample by sample.
                const uint32_t cb = kContainerBytes[container];
                const uint32_t span = (stereo ? bps : 0) + cb;
                const uint32_t o = pos * frame_bytes;
                uint32_t room = 0;
                const uint8_t* p = stream ? segment.direct(o, span, &room) : sg.direct(base + o, span, &room);
                if (p) {
                    const int64_t fit = frame_bytes ? (int64_t(room) - span) / frame_bytes + 1 : max_frames;
                    const int32_t n = int32_t(std::min<int64_t>({fit, max_frames - produced, end - pos + 1}));
                    convert_run(p, n, frame_bytes, stereo ? bps : 0, stereo, container, out + produced);
                    produced += n;
                    pos += uint32_t(n) - 1;
                } else {
                    ApuFrame& f = out[produced];
                    uint8_t bytes[4];
                    read(o, bytes, cb);
                    f[0] = convert_sample(bytes, container);
                    if (stereo) {
                        read(o + bps, bytes, cb);
                        f[1] = convert_sample(bytes, container);
                    } else {
                        f[1] = f[0];
                    }
                    ++produced;
                }
            } else {
                ApuFrame& f = out[produced];
                const uint32_t b = pos / 64;
                if (block.key != b) {
                    const uint32_t n = std::min<uint32_t>(frame_bytes, sizeof raw);
                    read(b * frame_bytes, raw, n);
                    decode_adpcm(raw, std::min<uint32_t>(channels, 32), std::min(decode_channels, channels),
                                 block.samples);
                    block.key = b;
                }
                const int16_t* smp = block.samples + 2 * (pos % 64);
                f[0] = float(smp[0]) / 32768.0f;
                f[1] = channels >= 2 && stereo ? float(smp[1]) / 32768.0f : f[0];
                ++produced;
            }
            if (int64_t(pos) == end) {
                ended = true;
                break;
            }
            ++pos;
        }
    }

    if (ended) {
        if (!stream) {
            if (fmt & kFmtLoop) {
                pos = d.rd(kVdLoopStart) & 0xFFFFFF;
            } else {
                voice_off(d);
                pos = uint32_t(std::max<int64_t>(end, 0));
            }
        } else {
            const uint32_t list = lists.current & 1;
            if (++lists.segment >= lists.count[list]) {
                lists.current = uint8_t(list ^ 1);
                lists.segment = 0;
                signal_notifier(s, v, list);
                raise_voice_notify(s);
            }
            pos = 0;
        }
    }
    store_position(pos);
    return produced;
}

}  // namespace

void apu_voice_off(MCPXAPUState* s, uint32_t v) {
    if (v < kApuVoices) voice_off(Descriptor(s, v));
}

int32_t apu_voice_fetch(MCPXAPUState* s, uint32_t v, ApuFrame* out, int32_t max_frames) {
    if (v >= kApuVoices) return -1;
    return voice_fetch(Descriptor(s, v), out, max_frames);
}

// --- Voice processor ---

const ApuVoiceStatus& apu_voice_status(uint32_t voice) { return g_status[voice % kApuVoices]; }
ApuVoiceCounters& apu_voice_counters() { return g_counters; }

void apu_hrtf_smooth(ApuVoicePositional* p) {
    for (uint32_t k = 0; k < kApuHrirTaps; ++k) {
        p->left_taps[k] += (p->left_target[k] - p->left_taps[k]) * 0.01f;
        p->right_taps[k] += (p->right_target[k] - p->right_taps[k]) * 0.01f;
    }
    p->delay += (p->target_delay - p->delay) * 0.01f;
}

double apu_voice_rate(int32_t pitch, int32_t depth, float modulation) {
    return std::exp2(-(double(depth) * modulation + double(pitch)) / 4096.0);
}

double apu_bessel_i0(double y) {
    double sum = 0.0, term = 1.0;  // term = (y/2)^m / m!
    for (int m = 0; m <= 24; ++m) {
        if (m > 0) term *= (y / 2.0) / m;
        sum += term * term;
    }
    return sum;
}

namespace {

struct SincTable {
    float cutoff = -1.0f;
    float taps[kSincPhases][kSincTaps];
};
// One table per cutoff step of 0.01 (0 .. 1), built on first use: a voice's
// table is the one of its rounded cutoff, always within 0.005 of it, so voices
// at different pitches never take turns rebuilding one shared table.
constexpr uint32_t kSincSteps = 101;
std::atomic<SincTable*> g_sinc_tables[kSincSteps];
std::atomic<uint64_t> g_sinc_rebuilds{0};
std::mutex g_sinc_mutex;

void build_sinc(SincTable& t, float cutoff) {
    constexpr double kI0At7 = 168.59390851028974;
    const double c = cutoff;
    for (uint32_t j = 0; j < kSincPhases; ++j) {
        double sum = 0.0;
        double row[kSincTaps];
        for (uint32_t k = 0; k < kSincTaps; ++k) {
            const double x = (double(k) - 7.0) - double(j) / 256.0;
            double w = 0.0;
            if (std::fabs(x) < 8.0) w = apu_bessel_i0(7.0 * std::sqrt(1.0 - (x / 8.0) * (x / 8.0))) / kI0At7;
            const double a = std::numbers::pi * c * x;
            const double kernel = x == 0.0 ? c : c * std::sin(a) / a;
            row[k] = w * kernel;
            sum += row[k];
        }
        for (uint32_t k = 0; k < kSincTaps; ++k) t.taps[j][k] = float(sum != 0.0 ? row[k] / sum : row[k]);
    }
    t.cutoff = cutoff;
}

}  // namespace

const float (*apu_sinc_table(float cutoff))[16] {
    const uint32_t step = uint32_t(std::lround(std::clamp(double(cutoff), 0.0, 1.0) * 100.0));
    if (SincTable* t = g_sinc_tables[step].load(std::memory_order_acquire)) return t->taps;
    std::lock_guard<std::mutex> hold(g_sinc_mutex);
    if (SincTable* t = g_sinc_tables[step].load(std::memory_order_acquire)) return t->taps;
    auto* t = new SincTable;
    build_sinc(*t, float(step) / 100.0f);
    g_sinc_rebuilds.fetch_add(1, std::memory_order_relaxed);
    g_sinc_tables[step].store(t, std::memory_order_release);
    return t->taps;
}

uint64_t apu_sinc_rebuilds() { return g_sinc_rebuilds.load(std::memory_order_relaxed); }

void apu_voices_set_sinc(bool sinc) { g_sinc.store(sinc ? 1 : 0, std::memory_order_relaxed); }

void apu_voices_reset_for_tests() {
    g_sinc.store(-1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> hold(g_sinc_mutex);
        for (auto& t : g_sinc_tables) delete t.exchange(nullptr);
    }
    g_sinc_rebuilds.store(0);
    g_bad_accesses.store(0);
    std::memset(g_status, 0, sizeof g_status);
    g_counters = ApuVoiceCounters{};
    for (auto& p : g_settle) p.settled = false;
}

namespace {

bool active(const Descriptor& d) { return d.rd(kVdState) & kVdStateActive; }

// Shifts the next decoded frame into the history; false when the data gives
// none (the voice ended or is starved).
uint8_t g_history_head[kApuVoices];
// The history again, per channel and twice over, so that the 16 frames from
// the oldest on always lie in one run (for the sinc kernel).
float g_history_runs[kApuVoices][2][2 * kHistory];

bool shift_in(const Descriptor& d, ApuVoiceStreamState& ss) {
    if (ss.block_next >= ss.block_frames) {
        if (!active(d)) return false;
        const int32_t n = voice_fetch(d, ss.block, 64);
        if (n < 1) {
            ss.block_frames = ss.block_next = 0;
            return false;
        }
        ss.block_frames = uint32_t(n);
        ss.block_next = 0;
    }
    // The history is a ring: the newest frame replaces the oldest, and the
    // head then names the oldest (logical frame k is at (head + k) mod 16).
    uint8_t& head = g_history_head[d.v];
    for (uint32_t c = 0; c < 2; ++c) {
        const float x = ss.block[ss.block_next][c];
        ss.history[head][c] = x;
        g_history_runs[d.v][c][head] = g_history_runs[d.v][c][head + kHistory] = x;
    }
    head = (head + 1) & (kHistory - 1);
    ++ss.block_next;
    return true;
}

// Frame k of the history, oldest first.
inline const float* history(const ApuVoiceStreamState& ss, uint32_t head, uint32_t k) {
    return ss.history[(head + k) & (kHistory - 1)];
}

// Fills the voice's 32 source frames at step source frames per output frame.
void resample(const Descriptor& d, double rate, double step, ApuFrame* src) {
    ApuVoiceStreamState& ss = d.s->stream_state[d.v];
    uint32_t filled = 0;
    int empty_pieces = 0;
    const bool sinc = use_sinc();
    const float(*table)[16] = nullptr;
    while (filled < kApuFrameSamples) {
        if (!active(d)) return;
        const uint32_t need = kApuFrameSamples - filled;
        if (std::fabs(rate - 1.0) < 0.0001 && ss.block_next >= ss.block_frames && !ss.primed) {
            const int32_t n = voice_fetch(d, src + filled, int32_t(need));
            if (n < 0) return;
            if (n == 0) return;
            filled += uint32_t(n);
            continue;
        }
        if (!ss.primed) {
            std::memset(ss.history, 0, sizeof ss.history);
            g_history_head[d.v] = 0;
            std::memset(g_history_runs[d.v], 0, sizeof g_history_runs[d.v]);
            ss.pending = 9;
            ss.fraction = 0.0;
            ss.primed = 1;
        }
        uint32_t produced = 0;
        bool starved = false;
        while (ss.pending > 0) {
            if (!shift_in(d, ss)) {
                starved = true;
                break;
            }
            --ss.pending;
        }
        if (!starved) {
            if (sinc && !table) table = apu_sinc_table(float(0.92 * std::min(1.0, std::max(rate, 1.0 / 64.0))));
            while (filled < kApuFrameSamples) {
                float l, r;
                const double frac = ss.fraction;
                const uint32_t head = g_history_head[d.v];
                if (!sinc) {
                    const float* h7 = history(ss, head, 7);
                    const float* h8 = history(ss, head, 8);
                    l = h7[0] + float(frac) * (h8[0] - h7[0]);
                    r = h7[1] + float(frac) * (h8[1] - h7[1]);
                } else {
                    const double sp = frac * 256.0;
                    const uint32_t p = std::min<uint32_t>(uint32_t(sp), 255);
                    const float t = float(sp - p);
                    const float* hl = g_history_runs[d.v][0] + head;
                    const float* hr = g_history_runs[d.v][1] + head;
                    float pl[kSincTaps], pr[kSincTaps];
                    for (uint32_t k = 0; k < kSincTaps; ++k) {
                        const float tap = table[p][k] + (table[p + 1][k] - table[p][k]) * t;
                        pl[k] = tap * hl[k];
                        pr[k] = tap * hr[k];
                    }
                    float al[4] = {}, ar[4] = {};
                    for (uint32_t k = 0; k < kSincTaps; k += 4)
                        for (uint32_t m = 0; m < 4; ++m) {
                            al[m] += pl[k + m];
                            ar[m] += pr[k + m];
                        }
                    l = (al[0] + al[1]) + (al[2] + al[3]);
                    r = (ar[0] + ar[1]) + (ar[2] + ar[3]);
                }
                src[filled][0] = l;
                src[filled][1] = r;
                ++filled;
                ++produced;
                ss.fraction += step;
                bool ended = false;
                while (ss.fraction >= 1.0) {
                    if (!shift_in(d, ss)) {
                        ended = true;
                        break;
                    }
                    ss.fraction -= 1.0;
                }
                if (ended) {
                    const double whole = std::floor(ss.fraction);
                    ss.pending = uint32_t(whole) + 1;
                    ss.fraction -= whole;
                    break;
                }
            }
        }
        if (produced == 0 && ++empty_pieces >= 5) return;
    }
}

void filter_channel(ApuFilterState& f, uint32_t word, ApuFrame* src, uint32_t ch) {
    const int16_t c = int16_t(word & 0xFFFF);
    f.cutoff = std::clamp(float(std::exp2(double(c) / 4096.0)), 0.003906f, 1.0f);
    f.damping = std::clamp(float(word >> 16) / 32768.0f, 0.079407f, 1.0f);
    f.input_gain = std::sqrt(f.damping / 2.0f + 0.01f);
    float b = f.band, l = f.low, h = f.last_high_pass;
    for (uint32_t i = 0; i < kApuFrameSamples; ++i) {
        const float b1 = b - 0.001f * b * b * b;
        h = f.input_gain * src[i][ch] - l - f.damping * b1;
        b = f.cutoff * h + b1;
        l = f.cutoff * b + l;
        src[i][ch] = std::clamp(l, -1.0f, 1.0f);
    }
    f.band = b;
    f.low = l;
    f.last_high_pass = h;
}

// One ear's output: its 31 taps over the delay line read backwards from the
// write index w, delayed by max(0, delay) samples (the fraction blends each
// tap's sample with the one before it).
float ear(const float* line, const float* taps, float delay, uint32_t w) {
    delay = std::max(0.0f, delay);
    const uint32_t whole = uint32_t(delay);
    const uint32_t n = std::min<uint32_t>(whole, kApuDelayLine - 1);
    const float t = delay - float(whole);
    // window[k] = line[(w - n - k) mod 73], unwrapped into one run: first
    // down from the start to the line's beginning, then down from its end.
    constexpr uint32_t kWindow = kApuHrirTaps + 1;
    float window[kWindow];
    const uint32_t start = (w + kApuDelayLine - n) % kApuDelayLine;
    const uint32_t head = std::min(start + 1, kWindow);
    for (uint32_t k = 0; k < head; ++k) window[k] = line[start - k];
    for (uint32_t k = head; k < kWindow; ++k) window[k] = line[kApuDelayLine - 1 - (k - head)];
    float prod[32];
    if (t == 0.0f) {
        for (uint32_t k = 0; k < kApuHrirTaps; ++k) prod[k] = taps[k] * window[k];
    } else {
        for (uint32_t k = 0; k < kApuHrirTaps; ++k) prod[k] = taps[k] * (window[k] * (1 - t) + window[k + 1] * t);
    }
    prod[31] = 0.0f;
    float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (uint32_t k = 0; k < 32; k += 4) {
        a0 += prod[k];
        a1 += prod[k + 1];
        a2 += prod[k + 2];
        a3 += prod[k + 3];
    }
    return (a0 + a1) + (a2 + a3);
}

void take_snapshot(const ApuVoicePositional& p, float* out) {
    std::memcpy(out, p.left_taps, sizeof p.left_taps);
    std::memcpy(out + kApuHrirTaps, p.left_target, sizeof p.left_target);
    std::memcpy(out + 2 * kApuHrirTaps, p.right_taps, sizeof p.right_taps);
    std::memcpy(out + 3 * kApuHrirTaps, p.right_target, sizeof p.right_target);
    out[4 * kApuHrirTaps] = p.delay;
    out[4 * kApuHrirTaps + 1] = p.target_delay;
}

// One smoothing step; whether it changed anything.
bool smooth_step(ApuVoicePositional& p) {
    float before[kSnapshotFloats], after[kSnapshotFloats];
    take_snapshot(p, before);
    apu_hrtf_smooth(&p);
    take_snapshot(p, after);
    return std::memcmp(before, after, sizeof before) != 0;
}

void level_only(const ApuVoicePositional& p, ApuFrame& f) {
    float l2 = 0, r2 = 0;
    for (uint32_t k = 0; k < kApuHrirTaps; ++k) {
        l2 += p.left_taps[k] * p.left_taps[k];
        r2 += p.right_taps[k] * p.right_taps[k];
    }
    if (l2 + r2 > 0) {
        f[0] *= std::sqrt(2 * l2 / (l2 + r2));
        f[1] *= std::sqrt(2 * r2 / (l2 + r2));
    }
}

// A whole frame of one ear with fixed taps and delay: the same sums as the
// per-sample filter, computed tap by tap over the 32 samples.
void ear_block(float* line, const float* taps, float delay, uint32_t w0, ApuFrame* src, uint32_t ch) {
    delay = std::max(0.0f, delay);
    const uint32_t n = uint32_t(delay);
    const float t = delay - float(n);
    // lin[j]: the sample of time j - 73 (the line holds times -73..-1 from
    // w0 on), then the frame's new samples.
    constexpr uint32_t kOld = kApuDelayLine;
    float lin[kOld + kApuFrameSamples];
    for (uint32_t m = 0; m < kOld; ++m) lin[m] = line[(w0 + m) % kApuDelayLine];
    for (uint32_t i = 0; i < kApuFrameSamples; ++i) lin[kOld + i] = src[i][ch];
    float blended[kOld + kApuFrameSamples];
    blended[0] = lin[0];
    for (uint32_t j = 1; j < kOld + kApuFrameSamples; ++j) blended[j] = t == 0.0f ? lin[j] : lin[j] * (1 - t) + lin[j - 1] * t;
    float out[kApuFrameSamples] = {};
    for (uint32_t k = 0; k < kApuHrirTaps; ++k) {
        const float* x = blended + kOld - n - k;
        const float tap = taps[k];
        for (uint32_t i = 0; i < kApuFrameSamples; ++i) out[i] += tap * x[i];
    }
    for (uint32_t i = 0; i < kApuFrameSamples; ++i) {
        line[(w0 + i) % kApuDelayLine] = lin[kOld + i];
        src[i][ch] = out[i];
    }
}

void positional(MCPXAPUState* s, uint32_t v, ApuVoicePositional& p, ApuFrame* src) {
    PositionalSettle& settle = g_settle[v % 64];
    float now[kSnapshotFloats];
    take_snapshot(p, now);
    const bool settled = settle.settled && std::memcmp(now, settle.snapshot, sizeof now) == 0;
    // The block form reaches back n + 31 samples at most (n + 30 without a
    // fraction), which the 73-sample lines hold.
    auto fits = [](float delay) {
        delay = std::max(0.0f, delay);
        const uint32_t n = uint32_t(delay);
        return n + kApuHrirTaps - (delay == float(n) ? 1 : 0) < kApuDelayLine;
    };
    if (settled && s->positional_level_only) {
        for (uint32_t i = 0; i < kApuFrameSamples; ++i) level_only(p, src[i]);
        return;
    }
    if (settled && fits(p.delay) && fits(-p.delay)) {
        const uint32_t w0 = p.write_index % kApuDelayLine;
        ear_block(p.left_delay, p.left_taps, p.delay, w0, src, 0);
        ear_block(p.right_delay, p.right_taps, -p.delay, w0, src, 1);
        p.write_index = (w0 + kApuFrameSamples) % kApuDelayLine;
        return;
    }
    bool changed = true;
    for (uint32_t i = 0; i < kApuFrameSamples; ++i) {
        changed = smooth_step(p);
        if (s->positional_level_only) {
            level_only(p, src[i]);
            continue;
        }
        const uint32_t w = p.write_index % kApuDelayLine;
        p.left_delay[w] = src[i][0];
        p.right_delay[w] = src[i][1];
        src[i][0] = ear(p.left_delay, p.left_taps, p.delay, w);
        src[i][1] = ear(p.right_delay, p.right_taps, -p.delay, w);
        p.write_index = (w + 1) % kApuDelayLine;
    }
    settle.settled = !changed;
    if (!changed) take_snapshot(p, settle.snapshot);
}

// 10^(-v / 1280) for the 12-bit volumes.
float volume_gain(uint32_t v) {
    static const auto table = [] {
        auto* t = new float[4096];
        for (uint32_t i = 0; i < 4096; ++i) t[i] = float(std::pow(10.0, -double(i) / 1280.0));
        return t;
    }();
    return table[v & 0xFFF];
}

uint32_t output_volume(const uint32_t vol[3], uint32_t j) {
    if (j < 6) return (vol[j / 2] >> (j % 2 ? 20 : 4)) & 0xFFF;
    const uint32_t shift = j == 6 ? 0 : 16;
    return (((vol[2] >> shift) & 0xF) << 8) | (((vol[1] >> shift) & 0xF) << 4) | ((vol[0] >> shift) & 0xF);
}

uint32_t output_bin(uint32_t bins, uint32_t fmt, uint32_t j) {
    static constexpr uint32_t kShift[6] = {0, 5, 10, 16, 21, 26};
    if (j < 6) return (bins >> kShift[j]) & 31;
    return (fmt >> (j == 6 ? 0 : 5)) & 31;
}

void process_voice(const Descriptor& d, ApuBins bins) {
    MCPXAPUState* s = d.s;
    const uint32_t v = d.v;
    ApuVoiceStatus& status = g_status[v];
    const float m = std::clamp(envelope_step(d, kVdModEnvA, kVdModEnvB, kVdMisc, kVdEnd, 0xFFFF0000u, kModStateMask), 0.0f, 1.0f);
    const uint32_t pitch_word = d.rd(kVdPitchLink);
    const int32_t depth = int32_t(int8_t(d.rd(kVdAmpEnvA) >> 24)) * 32;
    const double rate = apu_voice_rate(int16_t(pitch_word >> 16), depth, m);
    const double step = 1.0 / std::max(rate, 1.0 / 64.0);
    const float a = std::clamp(envelope_step(d, kVdAmpEnvA, kVdAmpEnvB, kVdAmpRelease, kVdPosition, 0x0000FFFFu, kAmpStateMask), 0.0f, 1.0f);
    g_counters.max_amp_env = std::max(g_counters.max_amp_env, a);

    const uint32_t fmt = d.rd(kVdFormat);
    const bool stereo = fmt & kFmtStereo;
    ApuFrame src[kApuFrameSamples] = {};
    const bool multipass = fmt & kFmtMultipass;
    const uint32_t source_bin = (fmt >> 16) & 31;
    if (multipass) {
        ++g_counters.multipass;
        for (uint32_t k = 0; k < kApuFrameSamples; ++k) src[k][0] = src[k][1] = bins[source_bin][k];
        if (fmt & kFmtClearSource) std::memset(bins[source_bin], 0, sizeof bins[source_bin]);
    } else {
        resample(d, rate, step, src);
    }
    if (!active(d)) return;

    const uint32_t misc = d.rd(kVdMisc);
    const uint32_t mode = (misc >> 16) & 3;
    const bool filter = (v < 64 || stereo) ? mode == 1 : (mode & 1) != 0;
    ApuVoicePositional& p = s->positional[v];
    if (filter) {
        filter_channel(p.filter[0], d.rd(kVdFilterA), src, 0);
        if (stereo) {
            filter_channel(p.filter[1], d.rd(kVdFilterB), src, 1);
        } else {
            // A mono voice's right channel is its left: both channels run
            // filter A from the same start, so the right takes the left's
            // output and state.
            for (uint32_t k = 0; k < kApuFrameSamples; ++k) src[k][1] = src[k][0];
            p.filter[1] = p.filter[0];
        }
    }
    const bool pos_on = s->positional_on && v < 64;
    if (pos_on && (d.rd(kVdPositional) & 0xFFFF) != 0xFFFF) positional(s, v, p, src);

    const uint32_t bin_word = d.rd(kVdBins);
    const uint32_t vol[3] = {d.rd(kVdVolume0), d.rd(kVdVolume0 + 4),
                             d.rd(kVdVolume0 + 8)};
    // The two channels apart, and their peaks, once for all outputs.
    float channel[2][kApuFrameSamples];
    float channel_peak[2] = {0.0f, 0.0f};
    for (uint32_t k = 0; k < kApuFrameSamples; ++k) {
        channel[0][k] = src[k][0];
        channel[1][k] = src[k][1];
    }
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t k = 0; k < kApuFrameSamples; ++k) channel_peak[c] = std::max(channel_peak[c], std::fabs(channel[c][k]));
    for (uint32_t j = 0; j < 8; ++j) {
        const bool three_d = v < 64 && j < 4;
        const uint32_t b = three_d ? s->bins_3d[j] & 31 : output_bin(bin_word, fmt, j);
        const uint32_t h = three_d ? s->headroom_3d & 7 : s->bin_headroom[b] & 7;
        const uint32_t vo = output_volume(vol, j);
        status.bins[j] = uint8_t(b);
        status.volumes[j] = uint16_t(vo);
        if (vo == 0xFFF) continue;
        const float gain = volume_gain(vo) / float(1u << h) * a;
        const uint32_t ch = (pos_on && j < 4) ? j / 2 : stereo ? j % 2 : 0;
        float* bin = bins[b];
        const float* x = channel[ch];
        for (uint32_t k = 0; k < kApuFrameSamples; ++k) bin[k] += x[k] * gain;
        g_counters.voice_peak = std::max(g_counters.voice_peak, channel_peak[ch] * gain);
    }
    status.seen = 1;
    status.paused = 0;
    status.stereo = stereo;
    status.multipass = multipass;
    status.source_bin = source_bin;
    status.rate = float(rate);
}

}  // namespace

void apu_process_voices(MCPXAPUState* s, ApuBins bins) {
    for (uint32_t list = 1; list <= 3; ++list) {
        set_reg(s, apu_list_current(list), reg(s, apu_list_top(list)));
        uint32_t visited = 0;
        // A link of 256 or more ends the walk: the host holds 256 voices.
        for (uint32_t cur = reg(s, apu_list_current(list)); cur < kApuVoices && visited < kApuVoices; ++visited) {
            const Descriptor d(s, cur);
            set_reg(s, apu_list_next(list), d.rd(kVdPitchLink) & 0xFFFF);
            ++g_counters.listed;
            const uint32_t st = d.rd(kVdState);
            if (!(st & kVdStateActive)) {
                apu_fe_method(s, 0x8000, cur);
            } else if (st & kVdStatePaused) {
                ++g_counters.paused;
                g_status[cur].paused = 1;
                g_status[cur].seen = 1;
            } else {
                ++g_counters.active;
                process_voice(d, bins);
            }
            cur = reg(s, apu_list_next(list));
            set_reg(s, apu_list_current(list), cur);
        }
    }
}

}  // namespace audio
