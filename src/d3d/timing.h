// The renderer's adjustments of the game's own timing: the renderer works
// inside the game's Direct3D calls, so without care the game would count that
// host time as its own CPU load and lower its detail. Here: the Swap-time
// bookkeeping (CPU-load cap, clock ratio, title thread, load samples, the
// test load generator), the frame-clock compensation, the larger push-buffer
// kick-off size for recorded frames, the write-combine flush routine and the
// optional blocking GPU wait of D3D_BlockOnTime.
#pragma once

#include <cstdint>

#include "d3d/hooks.h"
#include "game/frame_loop_tasks_maths/game_main.h"
#include "guest/memory.h"

namespace d3d {

// --- Services of neighbouring subsystems ---
// Filled at start-up by the program (the GPU model, the game patches); a null
// entry is skipped (the GPU wait then leaves the polling to the game's loop).
struct D3dTimingServices {
    void (*tick_cheats)();                          // the per-frame runtime tick
    void (*load_sample_thread)(uint32_t slot);      // CPU time sample of the calling thread
    void (*load_report)();                          // the periodic load report
    bool (*gpu_model_running)();                    // the GPU model has started
    void (*gpu_wait)(const uint32_t* counter, uint32_t target, uint32_t slack);
    void (*gpu_wait_reference)(uint32_t target, uint32_t slack);
    uint32_t (*presented_frames)();                 // pictures presented so far
};
D3dTimingServices& d3d_timing_services();

// --- Clocks ---
// The host time stamp: one monotonic counter (the CPU's time-stamp counter)
// serves the clock ratio and the compensation. The guest clock is the 733 MHz time-stamp
// counter. Tests replace either (null goes back to the real one).
namespace detail {
// The host clock a test installed, null for the time-stamp counter.
extern uint64_t (*host_clock_for_tests)();
// VLK_CPU_LOAD as d3d_cpu_load_untouched reads it: -1 not read yet, 0, 1.
extern int cpu_load_untouched;
}  // namespace detail
inline uint64_t d3d_host_tsc() {
    if (__builtin_expect(detail::host_clock_for_tests != nullptr, 0)) return detail::host_clock_for_tests();
    return __builtin_ia32_rdtsc();
}
void d3d_timing_set_clocks(uint64_t (*host)(), uint64_t (*guest)());

// Guest clock ticks per host time-stamp tick, 0 until measured.
extern double d3d_clock_ratio;
// The host and guest clocks at the first Swap.
struct D3dClockBase {
    uint64_t host = 0;
    uint64_t guest = 0;
    bool set = false;
};
extern D3dClockBase d3d_clock_base;

// The ratio is measured once either clock has run this far since the base.
inline constexpr uint64_t kRatioHostTicks = 100'000'000;
inline constexpr uint64_t kRatioGuestTicks = 73'333'333;
// The game's CPU-load figure is capped here at every Swap.
inline constexpr float kCpuLoadCap = 80.0f;

// VLK_CPU_LOAD set to a non-zero number: no cap and no compensation.
bool d3d_cpu_load_untouched();

// At the entry of every D3DDevice_Swap, before the renderer sees the call.
void d3d_swap_bookkeeping();

// When the title thread's outermost hooked call begins: notes the host time
// stamp (0 with VLK_CPU_LOAD set to a non-zero number) and the low word of the
// game's frame start stamp in the thread's hook state. Inline, as the next
// one: every outermost hooked call of the title thread runs both.
inline void d3d_clock_enter() {
    D3dHookThreadState& t = d3d_hook_thread;
    if (__builtin_expect(detail::cpu_load_untouched < 0, 0)) d3d_cpu_load_untouched();
    t.entry_tsc = detail::cpu_load_untouched != 0 ? 0 : d3d_host_tsc();
    t.entry_clock = guest::ld32(game::frame_loop_tasks_maths::kFrameStartStamp);
}

// When the title thread's outermost hooked call ends: advances the game's
// frame start stamp by the host time spent in the call (converted to guest
// ticks), unless the game began a new frame meanwhile, the ratio is unknown or
// the host clock reads earlier than at the entry (a thread moved to a core
// whose counter lags measured nothing; as unsigned ticks the difference would
// push the frame's start far into the future).
inline void d3d_clock_compensate() {
    namespace gm = game::frame_loop_tasks_maths;
    const D3dHookThreadState& t = d3d_hook_thread;
    if (t.entry_tsc == 0 || d3d_clock_ratio == 0.0) return;
    const uint64_t stamp = guest::ld64(gm::kFrameStartStamp);
    // The game began a new frame meanwhile: its stamp is already fresh.
    if (static_cast<uint32_t>(stamp) != t.entry_clock) return;
    const auto spent = static_cast<int64_t>(d3d_host_tsc() - t.entry_tsc);
    if (spent <= 0) return;
    const auto ticks = static_cast<uint64_t>(static_cast<double>(spent) * d3d_clock_ratio);
    guest::st64(gm::kFrameStartStamp, stamp + ticks);
}

// At the entry of Direct3D_CreateDevice: raises the library's push-buffer
// kick-off size when frames are recorded (or VLK_D3D_KICKOFF_KB asks).
void d3d_kickoff_size_step();

// The write-combine flush routine of the library, guest 0x3CAE80 (no stack
// arguments): sets bit 16 of the GPU's flush register and polls it clear.
inline constexpr uint32_t kFlushWriteCombineAddress = 0x3CAE80;
inline constexpr uint32_t kFlushWriteCombineLoop = 0x3CAEA0;
void FlushWriteCombine();

// The addition to D3D_BlockOnTime, called by the translated routine before
// its final polling loop with the device and the time T it waits for: with
// VLK_GPU_WAIT beginning with "1" and the GPU model running, blocks the host
// thread until the GPU time has passed T (the polling loop then ends at once).
// Returns true when it waited through the GPU model.
bool d3d_block_on_time_gpu_wait(uint32_t device, uint32_t time);

// The game-side option values and their reader: entries 0..9, 0 for any other
// index.
extern int32_t GameOptionValues[10];
int32_t patch_get_game_option(int32_t index);

// Forgets the cached switches, the clock base and ratio, and the clocks
// installed by tests. For tests.
void d3d_timing_reset_for_tests();

}  // namespace d3d
