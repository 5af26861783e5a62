// The kernel's millisecond tick count.
#pragma once

#include <cstdint>

// KeTickCount among the kernel bridge's data exports: the guest reads the tick
// count from this dword.
inline constexpr uint32_t kKeTickCountAddress = 0x740020;

// Milliseconds since the tick base, which is taken while the process starts.
uint32_t kernel_tick_count();
// The same without the 32-bit wrap.
uint64_t kernel_tick_count64();
