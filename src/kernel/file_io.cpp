// First layer: file reads and writes, their page-list forms and the completion
// that follows every transfer.
#include "kernel/file_io.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "guest/context.h"
#include "guest/dispatch.h"
#include "guest/memory.h"
#include "guest/translated.h"
#include "guest/vcpu.h"
#include "kernel/exports.h"
#include "kernel/handles.h"
#include "kernel/nt_status.h"
#include "kernel/thunk_target.h"
#include "kernel/xbox_files.h"
#include "platform/env.h"
#include "platform/sync.h"

using namespace guest;
using namespace kernel;

namespace {

constexpr uint32_t kStatusPending = 0x103;
constexpr uint32_t kStatusEndOfFile = 0xC0000011;

constexpr uint32_t kIoStatusBlockBytes = 8;
constexpr uint32_t kSegmentBytes = 4096;
constexpr uint32_t kSegmentElementBytes = 8;

// -1 undecided, 0 off, 1 on.
std::atomic<int> g_async_io{-1};

uint32_t arg(uint32_t index) { return ld32(ctx().esp + 4 * index); }

// The arguments of NtReadFile, NtWriteFile and their page-list forms.
struct TransferArgs {
    uint32_t file_handle, event, apc_routine, apc_context, io_status_block, buffer, length, byte_offset;
};

TransferArgs transfer_args() {
    return TransferArgs{arg(0), arg(1), arg(2), arg(3), arg(4), arg(5), arg(6), arg(7)};
}

void write_io_status(uint32_t block, uint32_t status, uint64_t information) {
    if (block == 0) return;
    st32(block, status);
    st32(block + 4, static_cast<uint32_t>(information));
}

// The records every transfer reads or fills besides its data: the I/O status
// block and the byte offset. False (with the report) when one is given and not
// mapped.
bool records_ok(const TransferArgs& a, const char* name) {
    return (a.io_status_block == 0 || kernel_check_guest_buffer(a.io_status_block, kIoStatusBlockBytes, name)) &&
           (a.byte_offset == 0 || kernel_check_guest_buffer(a.byte_offset, 8, name));
}

// The byte at position i of a buffer of which got bytes were filled, 0 past it.
unsigned shown_byte(uint32_t buffer, uint64_t got, uint32_t i) { return i < got ? ld8(buffer + i) : 0u; }

// NtReadFile (write = false) and NtWriteFile (true).
void transfer(bool write) {
    const char* name = write ? "NtWriteFile" : "NtReadFile";
    GuestContext& c = ctx();
    const TransferArgs a = transfer_args();
    const platform::Handle host = kernel_handle_to_host(a.file_handle);
    if (!records_ok(a, name)) {
        c.eax = kStatusAccessViolation;
        return;
    }
    if (!kernel_check_guest_buffer(a.buffer, a.length, name)) {
        write_io_status(a.io_status_block, kStatusAccessViolation, 0);
        c.eax = kStatusAccessViolation;
        return;
    }
    int64_t offset = 0;
    if (a.byte_offset) offset = static_cast<int64_t>(ld64(a.byte_offset));
    const int64_t* offset_ptr = a.byte_offset ? &offset : nullptr;
    void* data = a.buffer ? host_ptr(a.buffer) : nullptr;
    HostIoStatus io{};
    const uint32_t status =
        write ? xbox_NtWriteFile(host, platform::kNullHandle, nullptr, nullptr, &io, data, a.length, offset_ptr)
              : xbox_NtReadFile(host, platform::kNullHandle, nullptr, nullptr, &io, data, a.length, offset_ptr);
    c.eax = status;
    if (!write) {
        const uint64_t got = io.information;
        const uint64_t shown = std::min<uint64_t>(got, a.length);  // never past the checked buffer
        if (a.byte_offset) {
            std::fprintf(stderr,
                         "  [READ] from=0x%08X ev=%08X apc=%08X @%lld want=%u got=%u st=0x%08X  %02X %02X %02X %02X\n",
                         kernel_return_va, a.event, a.apc_routine, static_cast<long long>(offset), a.length,
                         static_cast<uint32_t>(got), status, shown_byte(a.buffer, shown, 0),
                         shown_byte(a.buffer, shown, 1), shown_byte(a.buffer, shown, 2),
                         shown_byte(a.buffer, shown, 3));
        } else {
            std::fprintf(stderr, "  [READ] from=0x%08X @seq want=%u got=%u st=0x%08X  %02X %02X %02X %02X\n",
                         kernel_return_va, a.length, static_cast<uint32_t>(got), status,
                         shown_byte(a.buffer, shown, 0), shown_byte(a.buffer, shown, 1),
                         shown_byte(a.buffer, shown, 2), shown_byte(a.buffer, shown, 3));
        }
    }
    write_io_status(a.io_status_block, static_cast<uint32_t>(io.status), io.information);
    kernel_io_complete(a.event, a.apc_routine, a.apc_context, a.io_status_block);
    if (!write && a.file_handle != 0 && kernel_async_io_enabled() && kernel_async_file_contains(a.file_handle))
        c.eax = kStatusPending;
}

// 219, 236: FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock*,
// Buffer, Length, ByteOffset*.
void NtReadFile() { transfer(false); }
void NtWriteFile() { transfer(true); }

// 220, 237: the same with SegmentArray in place of Buffer.
void NtReadFileScatter() { kernel_scatter_gather(false); }
void NtWriteFileGather() { kernel_scatter_gather(true); }

// Runs a guest routine inline from inside a kernel call. The bridge's
// host-call bracket is closed around it (no host lock is held here), so the
// guest code may be preempted like any other.
void run_guest_routine(GuestFn fn) {
    const int32_t depth = vcpu_save_host_call_depth();
    fn();
    vcpu_restore_host_call_depth(depth);
}

// Resolves a guest routine to a host function: the guest function table
// (which holds the runtime's replacements too), then the kernel-import range.
// Null when neither knows it; *kernel_import is set for an import address.
GuestFn resolve_routine(uint32_t address, bool* kernel_import) {
    *kernel_import = false;
    if (GuestFn fn = LookupGuestFunction(address)) return fn;
    const uint32_t offset = address - kKernelSyntheticBase;
    if (address >= kKernelSyntheticBase && offset <= kKernelSyntheticSpan) {
        *kernel_import = true;
        return kernel_bridge_dispatch;
    }
    return nullptr;
}

// 232: ApcContext (the completion routine), IoStatusBlock*, Reserved. Calls a
// completion routine of the Win32 kind: (error code, byte count, overlapped
// record).
void NtUserIoApcDispatcher() {
    GuestContext& c = ctx();
    const uint32_t routine = arg(0), block = arg(1);
    uint32_t status = 0, information = 0;
    if (block != 0) {
        if (!kernel_check_guest_buffer(block, kIoStatusBlockBytes, "NtUserIoApcDispatcher")) {
            c.eax = 0;
            return;
        }
        status = ld32(block);
        information = ld32(block + 4);
    }
    GuestFn fn = LookupGuestFunction(routine);
    if (!fn) {
        std::fprintf(stderr, "  [KERNEL] NtUserIoApcDispatcher: completion routine 0x%08X not in dispatch\n",
                     routine);
        std::fflush(stderr);
        c.eax = 0;
        return;
    }
    // The routine is stdcall: its own return removes the three arguments.
    const uint32_t saved_esp = c.esp;
    push32(c, block);
    push32(c, information);
    push32(c, status);
    push32(c, 0);
    run_guest_routine(fn);
    c.esp = saved_esp;
    c.eax = 0;
}

constexpr KernelExportRow kFileIoExports[] = {
    {219, NtReadFile, "NtReadFile"},
    {220, NtReadFileScatter, "NtReadFileScatter"},
    {232, NtUserIoApcDispatcher, "NtUserIoApcDispatcher"},
    {236, NtWriteFile, "NtWriteFile"},
    {237, NtWriteFileGather, "NtWriteFileGather"},
};

}  // namespace

namespace kernel {
std::span<const KernelExportRow> file_io_exports() { return kFileIoExports; }
}  // namespace kernel

bool kernel_async_io_enabled() {
    int on = g_async_io.load(std::memory_order_relaxed);
    if (__builtin_expect(on < 0, 0)) {
        on = platform::env_exists("RECOMP_ASYNC_IO") ? 1 : 0;
        g_async_io.store(on, std::memory_order_relaxed);
    }
    return on != 0;
}

void kernel_file_io_reset() { g_async_io.store(-1, std::memory_order_relaxed); }

void kernel_io_complete(uint32_t event, uint32_t apc_routine, uint32_t apc_context, uint32_t io_status_block) {
    if (event != 0) {
        // A guest handle of the table names its host event; any other number
        // is tried as a host event id. The registry refuses numbers that name
        // no live object, and only events are set.
        const platform::Handle host = kernel_handle_to_host(event);
        if (host != platform::kNullHandle && platform::handle_kind(host) == platform::HandleKind::Event)
            platform::event_set(host);
    }
    if (apc_routine == 0) return;
    bool kernel_import = false;
    GuestFn fn = resolve_routine(apc_routine, &kernel_import);
    if (!fn) {
        std::fprintf(stderr, "  [KERNEL] file I/O APC 0x%08X unresolved (kernel ordinal %u)\n", apc_routine, 0u);
        std::fflush(stderr);
        return;
    }
    GuestContext& c = ctx();
    const uint32_t saved_esp = c.esp;
    // ApcRoutine(ApcContext, IoStatusBlock, Reserved), after a return address
    // of 0.
    push32(c, 0);
    push32(c, io_status_block);
    push32(c, apc_context);
    push32(c, 0);
    if (kernel_import) {
        const int32_t saved_slot = kernel_slot;
        const uint32_t saved_return = kernel_return_va;
        kernel_slot = static_cast<int32_t>((apc_routine - kKernelSyntheticBase) >> 2);
        fn();  // the bridge's own call path
        kernel_slot = saved_slot;
        kernel_return_va = saved_return;
    } else {
        run_guest_routine(fn);
    }
    c.esp = saved_esp;
}

void kernel_scatter_gather(bool write) {
    const char* name = write ? "NtWriteFileGather" : "NtReadFileScatter";
    GuestContext& c = ctx();
    const TransferArgs a = transfer_args();
    const uint32_t segments = a.buffer;
    const platform::Handle host = kernel_handle_to_host(a.file_handle);
    if (!records_ok(a, name)) {
        c.eax = kStatusAccessViolation;
        return;
    }
    const bool positioned = a.byte_offset != 0;
    const int64_t base = positioned ? static_cast<int64_t>(ld64(a.byte_offset)) : 0;
    uint64_t sum = 0;
    uint32_t status = kStatusSuccess;
    for (uint32_t i = 0; sum < a.length; ++i) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(a.length - sum, kSegmentBytes));
        const uint32_t element = segments + i * kSegmentElementBytes;
        if (!kernel_check_guest_buffer(element, 4, name)) {
            status = kStatusAccessViolation;
            break;
        }
        const uint32_t address = ld32(element);
        if (!kernel_check_guest_buffer(address, chunk, name)) {
            status = kStatusAccessViolation;
            break;
        }
        const int64_t position = base + static_cast<int64_t>(sum);
        HostIoStatus io{};
        void* data = host_ptr(address);
        status = write ? xbox_NtWriteFile(host, platform::kNullHandle, nullptr, nullptr, &io, data, chunk,
                                          positioned ? &position : nullptr)
                       : xbox_NtReadFile(host, platform::kNullHandle, nullptr, nullptr, &io, data, chunk,
                                         positioned ? &position : nullptr);
        const uint64_t moved = std::min<uint64_t>(io.information, chunk);
        sum += moved;
        if (status != kStatusSuccess || moved < chunk) break;
    }
    if (!write && sum == 0 && a.length > 0 && status == kStatusSuccess) status = kStatusEndOfFile;
    write_io_status(a.io_status_block, status, sum);
    c.eax = status;
    kernel_io_complete(a.event, a.apc_routine, a.apc_context, a.io_status_block);
}
