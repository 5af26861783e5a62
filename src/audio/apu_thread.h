// The APU thread: it paces APU frames of 32 samples against the audio output
// (one pacing decision per 256-frame block, 5333 µs, steered by at most 2%
// towards the target queue depth), runs the voice processor and the mixdown
// while the title has the processor running, hands every eighth frame's block
// to the output, acknowledges DSP doorbell commands and raises the APU
// interrupt: interrupt line 5 under the virtual CPU, else a direct call of the
// guest's service routine on a service stack at IRQL 16.
//
// Switches: RECOMP_AUDIO_QUEUE (target queue in frames, 256..1000000, default
// 1536), RECOMP_APU_DSP_ACK (up to 8 guest addresses whose doorbell words are
// acknowledged), RECOMP_APU_STATS (5-second statistics). Read once.
#pragma once

#include <cstdint>

#include "audio/apu_state.h"
#include "guest/context.h"

namespace audio {

inline constexpr int64_t kApuBlockPeriodUs = 5333;

// What the thread reads of the world; tests replace them. Null entries use
// the platform, kernel and guest core.
struct ApuThreadSeams {
    uint64_t (*now_us)();
    // Sleeps on the work condition (model lock held) for at most ms.
    void (*wait_ms)(MCPXAPUState* state, uint32_t ms);
    int32_t (*queued_frames)();  // queued output frames, -1 when not started
    bool (*output_open)();
    bool (*vcpu_enabled)();
    uint32_t (*interrupt_object)(uint32_t vector);
    bool (*irql_raised)();
    uint8_t (*raise_irql)(uint8_t level);
    void (*lower_irql)(uint8_t level);
    guest::GuestFn (*lookup)(uint32_t address);
    uint32_t (*create_tib)();
    int32_t (*claim_stack)();
    void (*release_stack)(int32_t slot);
};
ApuThreadSeams& apu_thread_seams();

// Fills the audio processor model's seams (DSP set-up, PCM table, output,
// thread, pause, voice off) with this engine's parts.
void apu_install_engine();

uint32_t apu_thread_main(void* state);

// The pacing period in microseconds for queued frames n (-1: not started)
// and target q, with or without an open output.
int64_t apu_pacing_period_us(bool output_open, int32_t queued, int32_t target);
int32_t apu_queue_target();
// One pacing decision (model lock held): resets a missing or stale deadline,
// waits for it unless halted, then advances it by the period.
void apu_pace(MCPXAPUState* state);

void apu_deliver_interrupt(MCPXAPUState* state);
uint32_t apu_deliveries();
void apu_dsp_doorbell_ack(MCPXAPUState* state);
void apu_dsp_init(MCPXAPUState* state);
void apu_dsp_frame(MCPXAPUState* state);

// Statistics of one output block (called by the output while SDL is open).
void apu_stats_block(MCPXAPUState* state);
void apu_log_voice(MCPXAPUState* state, uint32_t voice);
void apu_log_voices(MCPXAPUState* state);

// Tests: default seams, switches read again, counters cleared.
void apu_thread_reset_for_tests();

}  // namespace audio
