// Two optional diagnostic threads, started by start-up from the environment.
//
// The hang sampler (VLK_HANG_DUMP = delay in seconds) waits, then takes three
// samples 3 s apart of every thread's host stack, the GPU model's status, the
// kernel's raised interrupt lines and the virtual CPU's holder and queue, plus
// the guest memory ranges of VLK_HANG_MEM, all on standard error.
//
// The memory tracer (VLK_MEM_TRACE = guest ranges) polls the guest words of its
// ranges every 50 ms for 20 s and logs every change.
//
// Range lists: comma-separated hexadecimal guest addresses ("0x" optional),
// each with an optional ":" and hexadecimal length (0x40 when omitted);
// entries of length 0 and entries that are not numbers are left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct GuestRange {
    uint32_t address;
    uint32_t length;
};
// Parses at most max_chars characters of text (null: no ranges).
std::vector<GuestRange> parse_guest_ranges(const char* text, size_t max_chars);

// --- Memory tracer ---

inline constexpr size_t kMemTraceWords = 1024;
struct MemTraceState {
    uint32_t words[kMemTraceWords] = {};  // the remembered values, 0 at start
};
// One pass: the ranges' words in order, one remembered slot each (words past
// the last slot are not traced); every word that differs from its slot gives
// "[MEMT] <ms> <address>: <old> -> <new>" and the slot takes the new value.
// Words that are not mapped guest memory are skipped (their slot stays).
void mem_tracer_pass(MemTraceState& state, const std::vector<GuestRange>& ranges, uint64_t elapsed_ms,
                     std::FILE* out);
// Thread routine: passes every 50 ms for 20 s once guest memory exists.
uint32_t mem_tracer(void* unused);

// --- Hang sampler ---

// The text of one sample: every other thread's stack (modules and offsets),
// then the status lines, then the VLK_HANG_MEM ranges. About 64 KiB at most.
std::string hang_sample_text();
// Thread routine; the argument is the delay in seconds (an integer cast to a
// pointer; negative counts as 0).
uint32_t hang_sampler(void* delay_seconds);
