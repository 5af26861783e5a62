// Bring-up diagnostics of guest memory: a write watch on one guest dword
// (RECOMP_WATCH, optionally reached through a chain of pointers) that reports
// every change with the writer's return addresses, the peek line
// (RECOMP_PEEK), the write watch that the crash handler reports
// (VLK_WATCH_WRITE), the exit watchdog (RECOMP_WATCHDOG_SECS) and the game's
// debug output. All of it is off unless its variable is set.
#pragma once

#include <cstdint>

// Reads RECOMP_WATCH and arms the watch (at once, or through a resolver thread
// for a pointer chain). Called at the end of the memory layout's init.
void xbox_ArmMemoryWatch();
// Removes both watches (this one and the write watch) and stops the resolver
// (the layout's shutdown).
void xbox_DisarmMemoryWatch();
// Traps writes to the page of guest a and reports changes of the dword at a.
// 1 when armed.
int32_t xbox_WatchAddress(uint32_t a);
// The watched address, 0 when none is armed.
uint32_t xbox_WatchedAddress();

// Prints the RECOMP_PEEK line with a label (null: "peek").
void xbox_Peek(const char* label);

// Reads RECOMP_WATCHDOG_SECS on the calling (guest main) thread.
void arm_exit_watchdog();
// Lines the exit watchdog's report adds about state a later subsystem owns
// (the GPU's push-buffer registers). Installed by that subsystem at start-up;
// none by default.
using WatchdogReport = void (*)();
void watchdog_set_device_report(WatchdogReport report);

// The write watch of VLK_WATCH_WRITE: the page of the watched bytes is closed
// to writes; every write to it, from guest code or from a runtime thread, is
// let through for one instruction and the page closed again. Writes that
// touch the watched bytes are reported (the first 400), with the writer's
// guest esp and the four dwords there.
struct WriteWatch {
    uint32_t address = 0;
    uint32_t bytes = 0;  // 0: not armed
    uint32_t page = 0;
};
void arm_write_watch();
const WriteWatch& write_watch();

// The host side of the game library's debug-service call.
void guest_debug_service(uint32_t service, uint32_t argument);
