// The vertical-blank thread "nv2a.vblank", the model's clock: at the display
// rate it raises the PCRTC vertical-blank interrupt on kernel line 3, waits
// briefly for the game's interrupt handler to flip, asks the renderer to
// update the display and wakes the pusher. Also the pace statistics that
// NV2A_PACE_LOG prints every 120 vertical blanks, and the scan-out dump.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct NV2ADevice;

// --- Pace statistics (kept only while NV2A_PACE_LOG is set) ---

// Whether NV2A_PACE_LOG is set (read once).
bool nv2a_pace_enabled();
// Pusher wait buckets: 0 no commands, 1 no FIFO access, 2 software method,
// 3 flip, 4 other, 5 present due, 6 halted, 7 at the gate.
void nv2a_pace_wait_add(int bucket, uint64_t microseconds);
// A software method starts (flag 1) or ends (flag 0) its wait.
void nv2a_pace_nop_mark(int flag);
// A flip was released (PGRAPH 0x71C): counted against the last vertical blank.
void nv2a_pace_release();
// The pusher waited this long for a flip.
void nv2a_pace_flip_stall(uint64_t microseconds);
// A guest thread napped while polling a register.
void nv2a_pace_nap(uint64_t microseconds);
// The two "[PACE]" lines of the statistics so far; resets them.
void nv2a_pace_report();
// Monotonic microseconds of the last vertical blank (0 before the first).
uint64_t nv2a_last_vblank_us();

// --- The thread ---

// 1 while the runtime menu is presented: the game stands still, so the thread
// raises no vertical blanks.
extern std::atomic<uint32_t> nv2a_menu_active;

// The thread body, and its start on the named thread "nv2a.vblank" (device init).
void nv2a_vblank_thread(void* unused);
void nv2a_vblank_start();

// The window's V-Sync setting as the thread sees it (0 = off). With
// VLK_VBLANK_SYNC and V-Sync on, the thread says once that it keeps its own
// 60 Hz timer: this host cannot follow the display's vertical blank. The
// window code may install its own query; without one the settings store's
// V-Sync option answers.
void nv2a_vblank_set_vsync_query(int (*query)());
int nv2a_vblank_vsync();

// Vertical-blank period in nanoseconds for a refresh rate.
uint32_t nv2a_vblank_period_ns(double refresh_hz);

// Display following: whether a measured display period (ms) is close enough
// to 60 Hz for the game's frames to follow the display's vertical blank.
bool nv2a_vblank_follow_display(double period_ms);

// The flip-wait limit in microseconds: NV2A_FLIP_WAIT_MS (clamped to 0..40)
// x 1000, 4000 when unset.
uint64_t nv2a_flip_wait_limit_us();

// Writes the scan-out picture (the device's display geometry, the mode's
// bytes per pixel, rows from pcrtc_start) as a binary PPM to path. Rows that
// would run past the end of RAM are not read. False when the file cannot be
// written or there is nothing to write.
bool nv2a_dump_scanout(const NV2ADevice* dev, const char* path);

// Counters for tests: vertical blanks raised, and the pusher wakes they made.
uint64_t nv2a_vblank_count();
uint64_t nv2a_vblank_wakes();
// Stops the thread at its next pass and waits for it (tests).
void nv2a_vblank_stop();
