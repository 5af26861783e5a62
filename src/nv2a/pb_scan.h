// The push-buffer scanner: statistics over the command words the game hands to
// the GPU, for bring-up (RECOMP_PB_SCAN, RECOMP_PB_EXEC).
#pragma once

#include <cstdint>

// Walks the words of [start, end) (guest addresses in the contiguous window,
// at most 4 MB from start) when RECOMP_PB_EXEC or RECOMP_PB_SCAN is set and
// start < end; otherwise does nothing. Returns the number of jumps found
// (none until commands are decoded).
uint32_t pb_scan_range(uint32_t start, uint32_t end);
// With RECOMP_PB_SCAN, prints what the scanner has counted: the segments and
// words handed to it. Nothing else is measured yet, so nothing else is printed.
void pb_report();
// Forgets the counts (tests).
void pb_scan_reset();
