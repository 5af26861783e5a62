#include "audio/reverb.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/env.h"

namespace audio {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = 24000.0;

constexpr double kEarlyTapFactor[4] = {0.1052, 0.0673, 0.1737, 0.2404};
constexpr float kEarlyGainFactor[4] = {0.57f, 0.52f, 0.54f, 0.6f};
constexpr int64_t kLateTapOffset[4] = {0, 58, 134, 232};
constexpr double kAllPassFactor[4] = {0.2469, 0.2209, 0.2311, 0.2608};
constexpr double kAllPassOffset[4] = {0.003651, 0.003515, 0.003673, 0.003946};
constexpr float kAllPassCoefficient[4] = {-0.4f, 0.4f, -0.4f, -0.4f};
constexpr double kLongFirst[4] = {0.040023, 0.288186, 0.603764, 0.851905};
constexpr double kLongSecond[4] = {0.021224, 0.37542, 0.623583, 0.759229};
constexpr float kDenormalGuard = 1e-20f;

// x rounded down to a multiple of 4, and 16 when that is below 17.
int64_t q4(int64_t x) {
    int64_t v = x & ~int64_t(3);
    return v < 17 ? 16 : v;
}
// x + 1 rounded down to a multiple of 4.
int64_t r4(int64_t x) { return (x + 1) & ~int64_t(3); }
int64_t down4(int64_t x) { return x & ~int64_t(3); }
// A delay inside a line of `length` samples (reads come before the line's
// write, so 1..length are the samples it holds).
uint32_t inside(int64_t delay, uint32_t length) { return uint32_t(std::clamp<int64_t>(delay, 1, length)); }

double db100(double hundredths) { return std::pow(10.0, hundredths / 2000.0); }

// The one-pole coefficient for gain g at cosine c of the reference angle.
double one_pole(double g, double c) {
    return (1.0 - g * c - std::sqrt(std::max(0.0, (1.0 - c) * 2.0 * g - (1.0 - c * c) * g * g))) / (1.0 - g);
}

// A line of `samples` at 24 kHz that falls 60 dB per decay time t, with the
// extra high-frequency fall of the ratio at the reference angle w.
ReverbLowPass design(double samples, double t, double hf_ratio, double w) {
    ReverbLowPass lp;
    double m = samples / kRate / t * -6000.0;
    if (m < -9999.0) return lp;
    double mh = hf_ratio < 1.0 ? m / hf_ratio : m;
    double gain = m == 0.0 ? -1.0 : db100(m);
    if (mh < m) {
        double e = one_pole(db100(2.0 * (mh - m)), std::cos(w));
        lp.coefficient = float(e);
        lp.gain = float(db100(m) * (1.0 - e));
    } else {
        lp.gain = float(gain);
    }
    return lp;
}

float clamp_float(float v, float lo, float hi, float fallback) {
    if (std::isnan(v)) return fallback;
    return std::clamp(v, lo, hi);
}

}  // namespace

DSoundI3dl2Listener dsound_i3dl2_clamped(const DSoundI3dl2Listener& in) {
    DSoundI3dl2Listener o = in;
    o.room = std::clamp(in.room, -10000, 0);
    o.room_hf = std::clamp(in.room_hf, -10000, 0);
    o.decay_time = clamp_float(in.decay_time, 0.1f, 20.0f, 1.49f);
    o.decay_hf_ratio = clamp_float(in.decay_hf_ratio, 0.1f, 2.0f, 0.83f);
    o.reflections = std::clamp(in.reflections, -10000, 1000);
    o.reflections_delay = clamp_float(in.reflections_delay, 0.0f, 0.3f, 0.007f);
    o.reverb = std::clamp(in.reverb, -10000, 2000);
    o.reverb_delay = clamp_float(in.reverb_delay, 0.0f, 0.1f, 0.011f);
    o.diffusion = clamp_float(in.diffusion, 0.0f, 100.0f, 100.0f);
    o.density = clamp_float(in.density, 0.0f, 100.0f, 100.0f);
    o.hf_reference = clamp_float(in.hf_reference, 20.0f, 20000.0f, 5000.0f);
    return o;
}

ReverbParams dsound_reverb_derive(const DSoundI3dl2Listener& raw) {
    const DSoundI3dl2Listener l = dsound_i3dl2_clamped(raw);
    ReverbParams p;
    double t = std::max(double(l.decay_time), 0.1);
    double y = std::clamp((t - 1.0) * (double(l.density) * -0.01 + 2.0) * 5.0, 1.0, 60.0);
    double s = y >= 2.5 ? 1.0 : (y - 0.8) * 0.5882353;
    double w = 2.0 * kPi * double(l.hf_reference) / kRate;

    // Input filter.
    if (l.room_hf < 0) {
        double g = db100(2.0 * l.room_hf);
        double e = one_pole(g, std::cos(2.0 * kPi * double(l.hf_reference) / 48000.0));
        p.input = {float(e), float(1.0 - e)};
    } else {
        p.input = {0.0f, -1.0f};
    }

    // Taps of the input line, the early reflections and their all-pass lines.
    int64_t z = int64_t(double(l.reflections_delay) * kRate) + 1;
    p.reflections_delay = inside(q4(z), kReverbLongLine);
    int64_t d = int64_t(double(l.reverb_delay) * kRate);
    double early = db100(double(l.reflections) + double(l.room));
    for (int k = 0; k < 4; ++k) {
        p.early_tap[k] = inside(q4(z + r4(int64_t(kEarlyTapFactor[k] * double(d)))), kReverbLongLine);
        p.late_tap[k] = inside(q4((z | 3) + r4(d) + kLateTapOffset[k]), kReverbLongLine);
        int64_t ap = std::min<int64_t>(kReverbAllPassLength[k] - 1,
                                       r4(int64_t((kAllPassFactor[k] * double(l.reverb_delay) + kAllPassOffset[k]) * kRate)));
        ap = (ap + 3) & ~int64_t(3);
        if (ap < 17) ap = 16;
        p.all_pass_delay[k] = inside(ap, kReverbAllPassLength[k]);
        p.early_gain[k] = float(early * double(kEarlyGainFactor[k]));
    }
    p.output_gain = float(db100(double(l.reverb) + double(l.room)));

    // Feedback lines: -60 dB per decay time.
    for (int k = 0; k < 4; ++k) p.feedback[k] = design(kReverbFeedbackLength[k], t, l.decay_hf_ratio, w);

    // Long-line taps: pair k spans the part of the long delay that line k holds.
    int64_t base = 0;
    for (int k = 0; k < 4; ++k) {
        int64_t b = int64_t(kLongFirst[k] * s * kRate) + 1;
        int64_t c = r4(int64_t(kLongSecond[k] * s * kRate));
        int64_t span = std::max(c, down4(b)) - base;
        int64_t first = 0, second = 0;
        if (span >= int64_t(kReverbLongLine)) {
            double scale = 5999.0 / double(span);
            first = std::max<int64_t>(r4(int64_t(double(down4(b) - base) * scale)), 16);
            second = r4(int64_t(double(c - base) * scale));
        } else {
            first = q4(b - base);
            second = c - base;
        }
        p.long_first[k] = inside(first, kReverbLongLine);
        p.long_second[k] = inside(q4(second + 3), kReverbLongLine);
        base = c;
    }

    // Spread stage.
    int64_t spread = r4(int64_t(s * kRate));
    if (spread >= 23997) spread = 24000;
    if (spread < 20) spread = 16;
    p.spread_length = inside(spread, kReverbSpreadLine);
    ReverbLowPass quarter = design(s * kRate * 0.25, t, l.decay_hf_ratio, w);
    ReverbLowPass whole = design(s * kRate, t, l.decay_hf_ratio, w);
    for (auto& lp : p.quarter) lp = quarter;
    for (auto& lp : p.spread) lp = whole;
    float dif = std::clamp(l.diffusion * 0.01f, 0.0f, 1.0f);
    const float signs[8] = {1, -1, -1, 1, 1, 1, -1, -1};
    for (int k = 0; k < 8; ++k) p.spread_gain[k] = signs[k] * dif;
    p.long_gain = dif > 0.0f ? 1.0f - dif : -1.0f;
    p.cross_gain = 0.2f * dif;
    return p;
}

float ReverbEngine::Line::read(uint32_t delay) const {
    uint32_t n = uint32_t(samples.size());
    return samples[(write + n - delay) % n];
}

void ReverbEngine::Line::push(float v) {
    samples[write] = v;
    if (++write == samples.size()) write = 0;
}

ReverbEngine::ReverbEngine() {
    for (auto& l : long_) l.samples.assign(kReverbLongLine, 0.0f);
    for (int k = 0; k < 4; ++k) {
        all_pass_[k].samples.assign(kReverbAllPassLength[k], 0.0f);
        feedback_[k].samples.assign(kReverbFeedbackLength[k], 0.0f);
    }
    for (auto& l : spread_) l.samples.assign(kReverbSpreadLine, 0.0f);
}

void ReverbEngine::set(const ReverbParams& params) {
    if (!present_) {
        live_ = params;
    } else {
        pending_ = params;
        pending_flag_ = true;
    }
    present_ = true;
}

void ReverbEngine::step() {
    if (pending_flag_) {
        fade_ -= 1.0f / 128.0f;
        if (fade_ <= 0.0f) {
            live_ = pending_;
            pending_flag_ = false;
            fade_ = 0.0f;
        }
    } else {
        fade_ = std::min(fade_ + 1.0f / 128.0f, 1.0f);
    }
    const ReverbParams& p = live_;
    Line& in = long_[0];

    float y[4];
    float reflections = in.read(p.reflections_delay);
    for (int k = 0; k < 4; ++k) {
        float x = in.read(p.early_tap[k]) + reflections;
        y[k] = x + kAllPassCoefficient[k] * all_pass_[k].read(p.all_pass_delay[k]);
        all_pass_[k].push(y[k]);
    }

    float qv[4], u[4];
    for (int k = 0; k < 4; ++k) qv[k] = in.read(p.late_tap[k]);
    const float* g = p.spread_gain;
    u[0] = feedback_[0].read(kReverbFeedbackLength[0]) + g[0] * qv[0] + g[1] * qv[1];
    u[1] = feedback_[1].read(kReverbFeedbackLength[1]) + g[2] * qv[2] + g[3] * qv[3];
    u[2] = feedback_[2].read(kReverbFeedbackLength[2]) + g[4] * qv[0] + g[5] * qv[1];
    u[3] = feedback_[3].read(kReverbFeedbackLength[3]) + g[6] * qv[2] + g[7] * qv[3];

    // Long lines: the first taps make the left sum, the second the right; the
    // second tap of each line feeds the next line of the cascade.
    float left_sum = 0.0f, right_sum = 0.0f, cascade[3];
    for (int k = 0; k < 4; ++k) {
        left_sum += long_[k].read(p.long_first[k]);
        float second = long_[k].read(p.long_second[k]);
        right_sum += second;
        if (k < 3) cascade[k] = second;
    }
    float left = p.long_gain * left_sum + spread_[0].read(p.spread_length);
    float right = p.long_gain * right_sum + spread_[1].read(p.spread_length);
    for (int k = 0; k < 3; ++k) {
        quarter_state_[k] = p.quarter[k].coefficient * quarter_state_[k] + p.quarter[k].gain * cascade[k] + kDenormalGuard;
        long_[k + 1].push(quarter_state_[k]);
    }
    spread_state_[0] = p.spread[0].coefficient * spread_state_[0] + p.spread[0].gain * left + kDenormalGuard;
    spread_state_[1] = p.spread[1].coefficient * spread_state_[1] + p.spread[1].gain * right + kDenormalGuard;
    spread_[0].push(spread_state_[0]);
    spread_[1].push(spread_state_[1]);

    float out[4];
    for (int k = 0; k < 4; ++k)
        out[k] = p.early_gain[k] * y[k] + p.output_gain * u[k] + 0.5f * p.output_gain * (k < 2 ? left : right);

    float mean = 0.5f * (u[0] + u[1] + u[2] + u[3]);
    float cross = p.cross_gain * (left_sum + right_sum);
    for (int k = 0; k < 4; ++k) {
        feedback_state_[k] = p.feedback[k].coefficient * feedback_state_[k] + p.feedback[k].gain * (u[k] - mean + cross) +
                             kDenormalGuard;
        feedback_[k].push(feedback_state_[k]);
    }
    in.push(input_sample_);
    for (int k = 0; k < 4; ++k) held_[k] = out[k] * fade_;
}

void ReverbEngine::process(float* bins, const float* send, uint32_t n) {
    if (!present_) return;
    for (uint32_t j = 0; j < n; ++j) {
        input_value_ = live_.input.coefficient * input_value_ + 0.5f * live_.input.gain * send[j] + kDenormalGuard;
        if ((counter_++ & 1) == 0) {
            input_sample_ = input_value_;
            step();
        }
        float* f = bins + size_t(j) * kOutputBinCount;
        f[6] += held_[0];
        f[7] += held_[1];
        f[8] += held_[2];
        f[9] += held_[3];
    }
}

void Crosstalk::process(float* bins, uint32_t n, const std::atomic<int32_t>& mode) {
    for (uint32_t j = 0; j < n; ++j) {
        if (mode.load(std::memory_order_relaxed) != kPositionalConsole) continue;
        float* f = bins + size_t(j) * kOutputBinCount;
        for (int pair = 0; pair < 2; ++pair) {
            float* side = f + 6 + 2 * pair;
            for (int s = 0; s < 2; ++s)
                state_[pair][s] = state_[pair][s] * 0.924f + ring_[pair][1 - s][index_] * -0.0585f + kDenormalGuard;
            for (int s = 0; s < 2; ++s) {
                side[s] += state_[pair][s];
                ring_[pair][s][index_] = side[s];
            }
        }
        index_ = (index_ + 1) % 11;
    }
}

namespace {

std::mutex g_switch_mutex;
int g_reverb_on = -1;
int g_xtalk_on = -1;
std::unique_ptr<ReverbEngine> g_reverb = std::make_unique<ReverbEngine>();
std::unique_ptr<Crosstalk> g_crosstalk = std::make_unique<Crosstalk>();

// On unless the value begins with '0'; `read` gives the value once.
bool read_switch(int* cache, const char* (*read)()) {
    std::lock_guard<std::mutex> hold(g_switch_mutex);
    if (*cache < 0) {
        const char* v = read();
        *cache = (v && v[0] == '0') ? 0 : 1;
    }
    return *cache == 1;
}

}  // namespace

ReverbEngine& dsound_reverb() { return *g_reverb; }
Crosstalk& dsound_crosstalk() { return *g_crosstalk; }

bool dsound_reverb_enabled() {
    return read_switch(&g_reverb_on, [] { return platform::env_get("VLK_DSOUND_REVERB"); });
}
bool dsound_crosstalk_enabled() {
    return read_switch(&g_xtalk_on, [] { return platform::env_get("VLK_DSOUND_XTALK"); });
}

void dsound_reverb_set_listener(const DSoundI3dl2Listener& listener) {
    if (dsound_log_level() != '\0') {
        std::fprintf(stderr,
                     "[DSOUND] reverb: room %.0f, reflections %.0f after %.3f s, reverb %.0f after %.3f s, decay %.2f s\n",
                     double(listener.room), double(listener.reflections), double(listener.reflections_delay),
                     double(listener.reverb), double(listener.reverb_delay), double(listener.decay_time));
    }
    dsound_reverb().set(dsound_reverb_derive(listener));
}

void dsound_reverb_reset_for_tests() {
    g_reverb = std::make_unique<ReverbEngine>();
    g_crosstalk = std::make_unique<Crosstalk>();
    std::lock_guard<std::mutex> hold(g_switch_mutex);
    g_reverb_on = g_xtalk_on = -1;
}

}  // namespace audio
