// The host mixer's reverb and crosstalk. The game describes its rooms with
// I3DL2 listener values and routes voices to mix bin 10; the mixer runs its own
// reverb on that send at 24 kHz (every other output frame) and adds its four
// outputs to bins 6..9. A parameter change fades the reverb out, switches and
// fades it in again. After the reverb, while the positional mode is "Console",
// the crosstalk feeds each side of bins 6..9 an inverted, delayed, low-passed
// copy of the other side.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "audio/mixer.h"

namespace audio {

// Sizes of the delay memory (samples at 24 kHz).
inline constexpr uint32_t kReverbLongLine = 6000;    // four lines; the first is the input line
inline constexpr uint32_t kReverbSpreadLine = 24000;  // two one-second lines
inline constexpr uint32_t kReverbAllPassLength[4] = {680, 612, 640, 720};
inline constexpr uint32_t kReverbFeedbackLength[4] = {1392, 1684, 2044, 2476};

// A one-pole low-pass: state = coefficient x state + gain x input.
struct ReverbLowPass {
    float coefficient = 0.0f;
    float gain = 0.0f;
};

// Everything derived from one listener record. Delays are in samples at
// 24 kHz and count back from the sample about to be written: 1 is the newest
// sample of a line, its length the oldest. Every delay lies inside its line.
struct ReverbParams {
    uint32_t reflections_delay = 16;
    uint32_t early_tap[4] = {};
    uint32_t late_tap[4] = {};
    uint32_t long_first[4] = {};   // pair k is read from 6000-sample line k
    uint32_t long_second[4] = {};
    uint32_t all_pass_delay[4] = {};
    float early_gain[4] = {};
    ReverbLowPass input;           // the input filter (gain -1 without room HF cut)
    float output_gain = 0.0f;
    ReverbLowPass feedback[4];
    uint32_t spread_length = 16;   // read from the one-second lines
    ReverbLowPass quarter[3];      // the cascade between the 6000-sample lines
    ReverbLowPass spread[2];       // the one-second lines, left and right
    float spread_gain[8] = {};     // diffusion terms of the feedback sums
    float long_gain = -1.0f;       // 1 - d, or -1 when d is 0
    float cross_gain = 0.0f;       // 0.2 d
};

// The listener record with every value inside its I3DL2 range; a value that
// is not a number takes the I3DL2 default.
DSoundI3dl2Listener dsound_i3dl2_clamped(const DSoundI3dl2Listener& in);
// The parameters of a listener record (clamped first).
ReverbParams dsound_reverb_derive(const DSoundI3dl2Listener& listener);

// One reverb: parameters (live and pending), delay memory and the fade.
class ReverbEngine {
public:
    ReverbEngine();

    // Installs new parameters: at once the first time, else as the pending
    // block that the next fade switches to (a later set replaces it).
    void set(const ReverbParams& params);
    // Adds the reverb of the n sends to bins 6..9 of n frames of 10 bins.
    // Nothing happens before the first set.
    void process(float* bins, const float* send, uint32_t n);

    bool present() const { return present_; }
    bool pending() const { return pending_flag_; }
    float fade_level() const { return fade_; }
    const ReverbParams& live() const { return live_; }

private:
    struct Line {
        std::vector<float> samples;
        uint32_t write = 0;
        float read(uint32_t delay) const;
        void push(float v);
    };
    void step();

    ReverbParams live_{};
    ReverbParams pending_{};
    bool present_ = false;
    bool pending_flag_ = false;
    float fade_ = 1.0f;
    float input_value_ = 0.0f;
    uint64_t counter_ = 0;
    float held_[4] = {};
    float input_sample_ = 0.0f;
    Line long_[4];
    Line all_pass_[4];
    Line feedback_[4];
    Line spread_[2];
    float feedback_state_[4] = {};
    float quarter_state_[3] = {};
    float spread_state_[2] = {};
};

// The crosstalk of bins (6, 7) and (8, 9): 11-frame rings per side.
class Crosstalk {
public:
    // Runs over n frames of 10 bins; a frame is skipped unless mode reads
    // "Console" at that frame.
    void process(float* bins, uint32_t n, const std::atomic<int32_t>& mode);

private:
    float ring_[2][2][11] = {};  // [pair][side][frame]
    float state_[2][2] = {};
    uint32_t index_ = 0;
};

// The mixer's reverb and crosstalk (used by the mixing pass under the mixer
// lock; the crosstalk after it is released).
ReverbEngine& dsound_reverb();
Crosstalk& dsound_crosstalk();
// VLK_DSOUND_REVERB and VLK_DSOUND_XTALK, read once: off when the value
// begins with '0'.
bool dsound_reverb_enabled();
bool dsound_crosstalk_enabled();
// A fresh reverb and crosstalk and the switches read again (tests).
void dsound_reverb_reset_for_tests();

}  // namespace audio
