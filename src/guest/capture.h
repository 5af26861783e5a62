// Diagnostics at the granularity of translated functions, riding on the capture
// check at every function entry (GUEST_ENTRY):
//   RECOMP_COVER=start[-end][:file]  counts the functions entered between start
//                                    and end ms after start-up and writes them out;
//   RECOMP_COVER_SNAP=name           counts without end, written on snapshot requests;
//   RECOMP_CAPTURE=a[,b...][@delay]  runs the chosen functions once each with the
//                                    machine state dumped before and after and the
//                                    functions they enter listed in calls.txt.
// The trace hooks are entry points that an instrumented translation calls to
// print every call and return (RECOMP_TRACE_*) or to count entries per
// function (RECOMP_TRACE_PROFILE).
#pragma once

#include <cstddef>
#include <cstdint>

namespace guest {

// Reads RECOMP_COVER_SNAP, RECOMP_COVER and RECOMP_CAPTURE (the first present
// wins) and sets capture_word when one is configured. Runs once as a global
// initialiser, before main.
void recomp_capture_init();
// Drops every capture, coverage, trace and profile state and runs the
// initialisation again on the current environment (tests, after env_set).
void recomp_capture_reinit();

// The hook GUEST_ENTRY calls while capture_word is non-zero. 1 when it has run
// the function itself (the caller returns at once), else 0.
int32_t recomp_capture_hook(uint32_t address);

// True while a capture runs on some thread; the kernel timer thread runs no
// guest timers or DPCs meanwhile.
bool capture_running();

// Asks the coverage hook to write a snapshot ("<name>.<n>") at the next entry.
void capture_request_snapshot();

// Writes <name>_low.bin (guest 0..64 MB), <name>_contig.bin (the 128 MB at
// guest 0x80000000) and <dir>/<name>_regs.txt (the calling thread's registers).
void capture_dump_state(const char* dir, const char* name);
// Writes n bytes to "<dir>/<file>". A file that cannot be opened, or a block of
// guest memory the host cannot read (an unmapped or protected range), gives
// "[CAPTURE] cannot write <path>"; in the second case the file ends at the
// first byte that could not be read.
void capture_write_file(const char* dir, const char* file, const void* data, size_t n);

// Instrumentation entry points.
void trace_enter(const char* name, uint32_t address);
void trace_leave(const char* name, uint32_t address);
void trace_esp(const char* name, const char* where);
void profile_report();

// Replaces the millisecond clock that windows and delays are measured with
// (null restores the monotonic clock). For tests; call recomp_capture_reinit
// afterwards so the start time comes from the new clock.
void capture_set_clock(uint64_t (*now_ms)());

}  // namespace guest
