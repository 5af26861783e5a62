// Instructions that translated code cannot express as computation on the
// guest context: the time-stamp counter, port input and output, and the
// back-off of busy-wait loops, which gives the virtual CPU away so that the
// thread a loop waits for can run.
#pragma once

#include <cstdint>

namespace guest {

// The emulated CPU's clock and the ACPI power-management timer.
inline constexpr uint64_t kTscFrequency = 733'333'333;
inline constexpr uint64_t kPmTimerFrequency = 3'579'545;
inline constexpr uint16_t kPmTimerPort = 0x8008;
inline constexpr uint16_t kToggle80C0Port = 0x80C0;

// Ticks of a 733,333,333 Hz counter since the first call.
uint64_t recomp_rdtsc();

// in/out of size bytes (1, 2, 4). Port 0x8008 reads the 24-bit ACPI timer,
// port 0x80C0 alternates bit 5; every other port reads 0 and writes are
// ignored, each port reported once.
uint32_t recomp_port_in(uint16_t port, int size);
void recomp_port_out(uint16_t port, uint32_t value, int size);

// Called by translated busy-wait loops once every 1024 iterations of the
// thread's spin counter, with the loop's guest address. For the first 2 ms of
// a spin it yields the virtual CPU; after that it sleeps 50 us with the
// virtual CPU released. RECOMP_SPIN=0 turns it off.
void recomp_spin_backoff(uint32_t loop_address);

// A precise short sleep.
void recomp_usleep(uint32_t us);

// The thread's spin iteration counter, shared by all its busy-wait loops.
extern thread_local uint32_t recomp_spin_counter;
// One iteration of a busy-wait loop.
inline void recomp_spin_tick(uint32_t loop_address) {
    if ((++recomp_spin_counter & 0x3FF) == 0) recomp_spin_backoff(loop_address);
}

// --- The arithmetic behind them (exposed for tests) ---

// A host counter delta at frequency f as time-stamp ticks, without overflow.
uint64_t tsc_from_counter(uint64_t delta, uint64_t frequency);
// The 24-bit ACPI timer value at a time-stamp tick count.
uint32_t pm_timer_from_tsc(uint64_t ticks);

// Per-thread spin state: the current loop, when its spin started and when
// the loop last called (monotonic microseconds).
struct SpinState {
    uint32_t address = 0;
    uint64_t start_us = 0;
    uint64_t last_us = 0;
    bool seen = false;
};
enum class SpinAction { Yield, Sleep };
// A call of the same loop within 300 us of the previous one continues its
// spin; anything else starts a new one. Spins younger than 2001 us yield.
SpinAction spin_backoff_step(SpinState& state, uint32_t loop_address, uint64_t now_us);

}  // namespace guest
