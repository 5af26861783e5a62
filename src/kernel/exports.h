// The first kernel layer's exports, by ordinal. An export is called by the
// kernel thunk bridge with no host arguments: guest esp points at its first
// stack argument (the return address is already popped); it writes its result
// to guest eax (64-bit results in edx:eax) and leaves esp alone, the bridge
// removes the ordinal's stdcall argument bytes afterwards.
#pragma once

#include <cstdint>
#include <span>

namespace kernel {

using KernelExport = void (*)();

struct KernelExportRow {
    uint32_t ordinal;  // 1..378
    KernelExport fn;
    const char* name;  // the kernel's export name
};

// One list of rows per service group of the first layer; the bridge's export
// table joins them (an ordinal appears in one group only).
std::span<const KernelExportRow> handle_exports();            // handles and named objects
std::span<const KernelExportRow> thread_exports();            // system threads and thread objects
std::span<const KernelExportRow> wait_exports();              // dispatcher objects and waits
std::span<const KernelExportRow> critical_section_exports();  // guest critical sections
std::span<const KernelExportRow> io_manager_exports();        // symbolic links and request stubs
std::span<const KernelExportRow> timer_exports();             // timers, DPCs, interrupts, IRQL, clocks
std::span<const KernelExportRow> file_exports();              // file opens, queries, the DVD device
std::span<const KernelExportRow> file_io_exports();           // file reads and writes
std::span<const KernelExportRow> crypto_exports();            // SHA-1, RC4, HMAC, signature check
std::span<const KernelExportRow> stub_exports();              // fixed answers and data-style exports
std::span<const KernelExportRow> interlocked_exports();       // interlocked, list and lock operations
std::span<const KernelExportRow> heap_exports();              // packets, system memory, kernel stacks
std::span<const KernelExportRow> object_exports();            // dispatcher objects, host-object Nt calls
std::span<const KernelExportRow> rtl_number_exports();        // debug print, conversions, arithmetic, ports
std::span<const KernelExportRow> hardware_exports();          // fatal errors, firmware, AV, HAL, settings
std::span<const KernelExportRow> rtl_string_exports();        // run-time library strings, numbers, memory
std::span<const KernelExportRow> exception_exports();         // unwinding, raising, asserts
std::span<const KernelExportRow> memory_exports();            // contiguous, pool and virtual memory

}  // namespace kernel
