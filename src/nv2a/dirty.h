// Dirty tracking of guest RAM for the renderers' host copies (textures,
// vertex buffers, surfaces, the scan-out picture).
//
// The 128 MB RAM view (guest 0x80000000) is watched page by page: a
// write-watched page is read-only, the first write faults, the fault handler
// marks the page written for every client and opens it. A client's test asks
// whether a range was written since that client last asked, and re-arms the
// watch. An access watch closes a page completely, so the first CPU access to
// a surface the GPU rendered can fetch it first (the access callback). Pages
// written seven times within a release window become hot: they count as always
// written and stay unwatched until the next release (at least a second later).
// The tiled alias (guest 0xF0000000) maps the same memory; every protection
// change applies to both views.
//
// Guest addresses here are physical: offsets into the RAM view.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {
struct TrapInfo;
enum class TrapResult : uint8_t;
}  // namespace platform

// Clients: who asks. 0..2 are marked like the others but nobody asks.
inline constexpr int kDirtyClientVertex = 3;
inline constexpr int kDirtyClientTexture = 4;
inline constexpr int kDirtyClientSurfaceUpload = 5;
inline constexpr int kDirtyClientSurfaceMemory = 6;  // memory under a surface changed
inline constexpr int kDirtyClients = 7;

inline constexpr uint64_t kDirtyMaxRam = 0x8000000;  // 128 MB
inline constexpr uint32_t kDirtyPageSize = 4096;
// Watched writes within one release window that make a page hot.
inline constexpr uint32_t kDirtyHotWrites = 7;

// Starts tracking over the RAM view (at most 128 MB) and the alias (null for
// none; at most the RAM size). NV2A_DIRTY_TRACK beginning with "0" leaves
// tracking off. Installs the fault handler and the kernel's write-tracking
// callback.
void nv2a_dirty_init(uint8_t* ram_view, uint64_t ram_size, uint8_t* alias_view, uint64_t alias_size);
// Stops tracking: every page open again, the handler and the callback removed
// (tests).
void nv2a_dirty_shutdown();
bool nv2a_dirty_enabled();

// Whether any page of [address, address + length) was written since client
// last asked; re-arms write watching on the range. Without tracking: client 6
// false, client 5 only with NV2A_SURF_DIRTY, the others true.
bool nv2a_test_and_clear_dirty(uint32_t address, uint64_t length, int client);
// Marks the range written for one client (after the GPU wrote it).
void nv2a_mark_range_dirty(uint32_t address, uint64_t length, int client);
// Arms write watching on every page of a host range inside either view and
// returns true with the sum of their write counts in *sum; false as soon as a
// page is hot (or outside the views, or tracking is off).
bool nv2a_dirty_watch_range(const void* host, uint64_t length, uint64_t* sum);

// One access watch more / less on each page of the range.
void nv2a_watch_access(uint32_t address, uint64_t length);
void nv2a_unwatch_access(uint32_t address, uint64_t length);
// Called on the first access to an access-watched page with the page's offset,
// a size and whether the access writes. Runs outside the tracker's lock.
using Nv2aAccessCallback = void (*)(uint32_t offset, uint32_t size, bool is_write);
void nv2a_set_access_callback(Nv2aAccessCallback callback);
// Records the calling thread as the pusher thread: its write faults do not
// mark the surface clients, and it never calls the access callback.
void nv2a_dirty_set_pusher_thread();

// The kernel's write-tracking callback: a guest range was made writable.
void nv2a_dirty_range_writable(void* host, size_t length);
// The kernel's host-write hook: the host is about to write the range (a file
// read into a guest buffer). Opens watched pages and marks them written.
void nv2a_dirty_before_host_write(void* host, size_t length);
// The fault handler for watched pages.
platform::TrapResult nv2a_dirty_fault(platform::TrapInfo& info);

// The millisecond clock of the hot-page release (null: the host's tick
// count). For tests.
void nv2a_dirty_set_clock(uint64_t (*clock_ms)());

// Counters for diagnostics and tests.
uint32_t nv2a_dirty_write_count(uint32_t page);
bool nv2a_dirty_page_hot(uint32_t page);
