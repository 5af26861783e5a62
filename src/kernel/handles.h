// The kernel's guest handles: one process-wide table turns host handles into
// 32-bit guest handles (0x48000000 | slot) and back; fixed values stand for
// objects without a host handle. Also the exports that create and close named
// kernel objects, the conversion of a guest object-attributes record, and the
// check every export makes before it touches a guest buffer.
#pragma once

#include <cstdint>

#include "kernel/xbox_records.h"
#include "platform/sync.h"

inline constexpr uint32_t kGuestHandleBase = 0x48000000;
inline constexpr uint32_t kGuestHandleRangeEnd = 0x48FFFFFF;  // last value of the table's range
inline constexpr uint32_t kKernelHandleSlots = 16384;         // slot 0 is never used

// Fixed guest handles: no table entry, no host object.
inline constexpr uint32_t kDvdDeviceHandle = 0xDECD0001;
inline constexpr uint32_t kSymbolicLinkHandle = 0xDEAD0001;
inline constexpr uint32_t kDirectoryObjectHandle = 0xBEEF0010;
inline constexpr uint32_t kUnstartedThreadHandle = 0xBEEF0001;
// The object-directory pseudo handle a root directory may name.
inline constexpr uint32_t kObjectDirectoryPseudoHandle = 0xFFFFFFFD;

// The host's invalid-handle value.
inline constexpr platform::Handle kHostInvalidHandle = ~platform::Handle{0};

inline constexpr uint32_t kAsyncFileHandleSlots = 64;
inline constexpr uint32_t kNameBufferBytes = 65536;

// The guest handle of a host handle: the existing one when the host handle is
// already in the table, else the lowest free slot. 0 for 0 and the invalid
// value, and (with a "[BRIDGE] handle table full" line) when no slot is free.
uint32_t kernel_handle_from_host(platform::Handle host);
// The host handle behind a guest handle: the entry for slots 1..16383 of the
// table's range (0 when free), 0 for other slots of that range, and any other
// value unchanged (so 0 stays 0 and the fixed handles come back as
// themselves; the host refuses such values as handles).
platform::Handle kernel_handle_to_host(uint32_t guest);
// Guest handles in use (tests, diagnostics).
uint32_t kernel_handle_count();

// Hands a new host object to the guest: writes its guest handle to guest
// address handle_out (when non-zero). With the table full, the host object is
// closed, 0 is written and the result is 0xC000009A; otherwise success.
uint32_t kernel_publish_handle(platform::Handle host, uint32_t handle_out);

// File handles opened for asynchronous I/O (filled by file opens, emptied by
// NtClose). False when all 64 entries are taken.
bool kernel_async_file_add(uint32_t guest_handle);
bool kernel_async_file_contains(uint32_t guest_handle);

// Guest span test: [address, address + length) lies in mapped guest RAM above
// the first page, or in the contiguous window (0x80000000..0x88000000). The sum
// is taken in 64 bits. Length 0 passes.
bool kernel_guest_span_ok(uint32_t address, uint64_t length);
// The span test with the report: a failing buffer prints one line per export
// name (remembered by identity, up to 16 names; later names report every
// time). 1 when the buffer may be used, 0 when the export must answer
// STATUS_ACCESS_VIOLATION.
int32_t kernel_check_guest_buffer(uint32_t address, uint32_t length, const char* export_name);

// Converts a guest object-attributes record into out and its name into
// name_out (the characters live in this thread's name buffer until its next
// conversion). A zero record gives no root and no name. False when the record
// itself is not readable guest memory.
bool kernel_guest_object_attributes(uint32_t record, XboxObjectAttributes* out, XboxAnsiString* name_out);
