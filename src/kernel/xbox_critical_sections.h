// Host layer of the kernel: the game's critical sections.
//
// A guest critical-section record is never used for locking itself: each
// distinct record (by address) is bound on first sight to a recursive host
// lock in a table of 4096, and entering or leaving the guest lock enters or
// leaves that host lock. When the table is full, every further record shares
// one recursive overflow lock (so it still excludes other threads, at the cost
// of also excluding unrelated overflowing locks). RECOMP_CS_MODE=single makes
// every record share one lock. Blocking enters go through the virtual CPU.
//
// Diagnostics: the first 16 contended enters print who waits and who holds;
// RECOMP_CS_TRACE_CRT traces takes and drops ("all": every one; otherwise
// only the record RECOMP_CS_WATCH names, with its guest call chain).
#pragma once

#include <cstdint>

#include "platform/sync.h"

inline constexpr uint32_t kGuestLockTableSize = 4096;

// The arguments are host addresses of guest records (null for a null guest
// pointer, which does nothing).
void xbox_RtlInitializeCriticalSection(void* critical_section);
void xbox_RtlEnterCriticalSection(void* critical_section);
void xbox_RtlLeaveCriticalSection(void* critical_section);
// Takes the lock when that needs no wait: 1, else 0. A null record answers 1.
uint8_t xbox_RtlTryEnterCriticalSection(void* critical_section);

// The host lock bound to a record (inserting it when new); null for null.
platform::CriticalSection* guest_lock_lookup(void* critical_section);

// Counters of the run (diagnostics and tests).
struct GuestLockStats {
    int32_t enters;
    int32_t leaves;
    int32_t contended;
    int32_t entries;   // records bound in the table
    bool table_full;   // a record has had to share the overflow lock
};
GuestLockStats guest_lock_stats();
