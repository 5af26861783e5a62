// The crash handler: the last handler of the trap chain (platform/signals.h).
// The guest core's own handlers (memory and write watches, the audio
// processor's registers) come first; what reaches this one is a fault nobody
// answered. It hands faults in the USB controllers' register pages to the USB
// model, parks threads that fault while the renderer's "GPU unsupported"
// message is up, and otherwise reports the fault in terms of the guest (guest
// fault address, guest registers, guest return addresses on the guest stack)
// before the process ends with the signal.
#pragma once

#include <cstdint>
#include <cstddef>

#include "platform/signals.h"

// Adds the handler at the end of the trap chain (once; installs the dispatcher
// when needed). False when the chain cannot take it.
bool crash_handler_install();

platform::TrapResult crash_handler(platform::TrapInfo& info);

// The report of an access violation at host instruction rip touching host
// address fault, on the calling thread's guest context, into buffer (cut to
// size, NUL-terminated); returns the length. Uses neither the heap nor stdio,
// which the faulting code may hold; the handler writes it with one write.
inline constexpr size_t kCrashReportCapacity = 8192;
size_t crash_format_report(char* buffer, size_t size, uintptr_t rip, uintptr_t fault, bool write);
