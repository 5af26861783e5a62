// The emulated Xbox controller's 20-byte input report, assembled from the
// host pad, the presses other parts of the runtime synthesise (the intro skip,
// the runtime menu), a periodic test press (RECOMP_PAD_PRESS) and a timed
// script (RECOMP_PAD_SCRIPT) or live command file (RECOMP_PAD_LIVE) for
// automated runs; with RECOMP_INPUT_DIAG a once-a-second input line.
//
// Report: byte 0 = 0, byte 1 = 20, bytes 2..3 digital buttons, 4..11 the
// eight analog buttons, 12..19 left X, left Y, right X, right Y (signed,
// little-endian).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "app/pad_state.h"

inline constexpr size_t kXboxPadReportBytes = 20;
inline constexpr int kPadScriptMaxSteps = 256;

// Synthesised presses for pad 0, set and cleared with atomic OR and AND by
// their owners: digital bits 0x01..0x80, and bit i presses analog button i.
extern std::atomic<uint8_t> pad_synthetic_buttons;
extern std::atomic<uint8_t> pad_synthetic_analog;
// While 1 the game sees no host input (the runtime menu holds the pads).
extern std::atomic<uint8_t> pad_input_withheld;

// Where the report's host input comes from; tests replace entries.
struct InputReportHooks {
    // The host pad (0 or kPadNotConnected).
    uint32_t (*pad_read)(uint32_t pad, PadState* out);
    // 1 while the F1 menu is on.
    int (*f1_menu)();
    // The Windows-style tick count in ms.
    uint64_t (*now_ms)();
};
InputReportHooks& input_report_hooks();
void input_report_reset_hooks();

// Fills out with pad's report (pad 0..3): 20, or 0 when capacity is below 20
// (out untouched).
size_t xbox_pad_input_report(int pad, uint8_t* out, size_t capacity);

// Lays the active script steps over a report; loads the script and polls the
// live file as needed.
void pad_script_apply(int pad, uint8_t* report);
// Appends the steps written in text to the script.
void pad_script_parse(const char* text);

struct ScriptStep {
    uint32_t start_ms, duration_ms;
    uint8_t digital, analog, pad, sticks;
    bool announced;
};
// The script's steps (tests).
int pad_script_step_count();
ScriptStep pad_script_step(int index);
// Forgets the periodic press, the script, the live file and the first-report
// time; the switches are read again at the next report (tests).
void input_report_reset_for_tests();
