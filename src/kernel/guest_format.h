// The printf-style formatter behind the kernel's string-printing exports: a
// guest argument list formatted into a host buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kernel {

// Formats the host text format with the guest argument list that starts at
// guest address args (32-bit words; 64-bit integers and doubles at the next
// multiple of 8) into dest, at most size - 1 characters and a NUL. Returns the
// characters written (0 and nothing written for size 0). The guest format is
// never handed to the host formatter: each conversion is rebuilt from the
// parsed flags, width, precision and length. %s reads guest text (stopping at
// unmapped memory), %n stores only into checked guest memory, and argument
// words outside mapped guest memory read as 0.
size_t guest_vsnprintf(char* dest, size_t size, const char* format, uint32_t args);

}  // namespace kernel
