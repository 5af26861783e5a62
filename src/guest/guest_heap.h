// Guest memory that the runtime hands to guest code: the guest heap above the
// boot stack, thread stacks and TIBs for host threads that run guest code, the
// service stacks of the runtime's device threads, the bump arena of the
// contiguous window and the RAM above 64 MB.
//
// The heap, the arenas and the thread-stack count take no lock: their callers
// run under the virtual CPU, one at a time. The service-stack slots are claimed
// atomically because device threads outside the virtual CPU claim them.
#pragma once

#include <cstdint>

// A zeroed block of at least size bytes (16 minimum) at a multiple of
// alignment (4 minimum), or 0. Freed blocks are reused whole, first fit in
// allocation order; they are never split.
uint32_t xbox_HeapAlloc(uint32_t size, uint32_t alignment);
// Frees a block returned by xbox_HeapAlloc; 0 and unknown addresses are
// ignored. A freed block merges with its neighbours in the record list when
// they are free and adjacent in memory.
void xbox_HeapFree(uint32_t address);
// Bytes from address to the end of the live block containing it, or 0.
uint32_t xbox_HeapBytesFrom(uint32_t address);

// Thread stacks: 512 KB from the heap, at most 8 live. Returns the top
// (block + 0x7FFF0) or 0.
uint32_t xbox_AllocThreadStack();
void xbox_FreeThreadStack(uint32_t top);

// A TIB and TLS block for a host thread that runs guest code (a copy of the
// boot thread's), or 0 when the executable has no TLS or the heap is full.
uint32_t xbox_CreateThreadTib();

// Service stacks: 16 slots of 256 KB at 0x780000 + slot x 0x40000.
inline constexpr int kServiceStackCount = 16;
int32_t xbox_ClaimServiceStack();
void xbox_ReleaseServiceStack(int32_t slot);
// The guest esp of a thread that holds the slot (the slot's top minus 16).
uint32_t xbox_ServiceStackTop(int32_t slot);

// The contiguous arena: 4096-aligned (at least), zeroed, never freed.
uint32_t xbox_ContigAlloc(uint32_t size, uint32_t alignment);
uint32_t xbox_ContigUsed();

// RAM above the default size, when more is mapped. Not zeroed.
uint32_t xbox_AllocHighRam(uint32_t size, uint32_t alignment);

// The heap's upper limit: the mapped RAM, but not the part above the default
// size that xbox_AllocHighRam hands out.
uint64_t guest_heap_limit();
// Number of records (live and free) in the heap's list.
uint32_t guest_heap_record_count();
// Forgets every allocation (the layout's shutdown: the RAM goes away).
void guest_heap_reset();
