// Host page protection and fixed-address allocation inside the guest window.
// Protection values are the host values the kernel exports pass through
// unchanged (no access 0x01, read-only 0x02, read-write 0x04, ...).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kPageNoAccess = 0x01;
inline constexpr uint32_t kPageReadOnly = 0x02;
inline constexpr uint32_t kPageReadWrite = 0x04;
inline constexpr uint32_t kPageWriteCopy = 0x08;
inline constexpr uint32_t kPageExecute = 0x10;
inline constexpr uint32_t kPageExecuteRead = 0x20;
inline constexpr uint32_t kPageExecuteReadWrite = 0x40;
inline constexpr uint32_t kPageExecuteWriteCopy = 0x80;

inline constexpr uint32_t kMemCommit = 0x1000;
inline constexpr uint32_t kMemReserve = 0x2000;

// Changes the protection of the host pages of [address, address + size), which
// must lie in mapped guest memory. The previous protection of the first page
// goes to old_protect when given. False (errno set) when refused. Allocates
// nothing: trap handlers call it.
bool xbox_VirtualProtect(void* address, size_t size, uint32_t protect, uint32_t* old_protect);

// Commits zeroed memory at a fixed host address inside the guest window. A
// range that is already mapped as a whole only takes the new protection (its
// contents stay); a reservation without commit only checks the range. Null
// (errno set) when the range is outside the window, partly mapped, or the host
// refuses. A null address (anywhere) is not served.
void* xbox_VirtualAlloc(void* address, size_t size, uint32_t type, uint32_t protect);
