// Guest text helpers shared by the run-time library exports: bounded scans of
// guest 8-bit and 16-bit strings that stop at unmapped memory, and the UTF-8
// conversion the kernel uses as the host's multibyte code page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kernel {

// Longest text a counted string can describe, in characters.
inline constexpr uint32_t kMaxCountedChars = 0xFFFF;

// Characters before the first NUL of the 8-bit (16-bit) guest text at address,
// at most max_chars; the scan also stops before the first character that does
// not lie in mapped guest memory. 0 for address 0.
uint32_t guest_strlen8(uint32_t address, uint32_t max_chars);
uint32_t guest_strlen16(uint32_t address, uint32_t max_chars);

// UTF-8 to UTF-16 (16-bit units). Writes at most out_units units when out is
// non-null and returns the units the whole input needs (out null) or the units
// written. Malformed bytes become U+FFFD; a character whose units do not both
// fit is not written.
size_t utf8_to_utf16(const uint8_t* in, size_t in_bytes, uint16_t* out, size_t out_units);
// UTF-16 to UTF-8, the same way round; an unpaired surrogate becomes U+FFFD.
size_t utf16_to_utf8(const uint16_t* in, size_t in_units, uint8_t* out, size_t out_bytes);

}  // namespace kernel
