// First layer: the exports that move file data (NtReadFile, NtWriteFile and
// their page-list forms) and the completion that follows every transfer.
//
// Every transfer is synchronous on the host. The guest still sees the
// console's asynchronous protocol: when the export returns, the data has
// moved, the guest I/O status block {Status, Information} is written, the
// event is set and the caller's APC routine has run (on the calling thread,
// whatever its alertable state). With RECOMP_ASYNC_IO set (any value, read
// once), a read on a handle opened without a synchronous-I/O option answers
// STATUS_PENDING (0x103) with its data already in place; the real status is in
// the I/O status block.
#pragma once

#include <cstdint>

// Completion of a transfer: sets the event (a guest handle of the handle
// table, or a host event id; any other number is ignored) and runs ApcRoutine
// (ApcContext, IoStatusBlock, 0) on the calling thread. An APC address in the
// kernel-import range runs that import's export. An address that resolves to
// nothing is skipped with a line.
void kernel_io_complete(uint32_t event, uint32_t apc_routine, uint32_t apc_context, uint32_t io_status_block);

// The body of NtReadFileScatter (write = false) and NtWriteFileGather (true):
// the eight NtReadFile arguments on the guest stack with a segment array (one
// 8-byte element per 4096-byte page, buffer address in the low word) in place
// of Buffer. Sets guest eax.
void kernel_scatter_gather(bool write);

// Whether RECOMP_ASYNC_IO is on (read once).
bool kernel_async_io_enabled();
// Forgets the cached RECOMP_ASYNC_IO decision (tests).
void kernel_file_io_reset();
