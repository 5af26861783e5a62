// NT status values the kernel's exports and its host layer answer with.
#pragma once

#include <cstdint>

namespace kernel {

inline constexpr uint32_t kStatusSuccess = 0x00000000;
inline constexpr uint32_t kStatusAbandonedWait0 = 0x00000080;
inline constexpr uint32_t kStatusUserApc = 0x000000C0;
inline constexpr uint32_t kStatusAlerted = 0x00000101;
inline constexpr uint32_t kStatusTimeout = 0x00000102;
inline constexpr uint32_t kStatusUnsuccessful = 0xC0000001;
inline constexpr uint32_t kStatusAccessViolation = 0xC0000005;
inline constexpr uint32_t kStatusInvalidHandle = 0xC0000008;
inline constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
inline constexpr uint32_t kStatusNoMemory = 0xC0000017;
inline constexpr uint32_t kStatusObjectNameNotFound = 0xC0000034;
inline constexpr uint32_t kStatusMutantNotOwned = 0xC0000046;
inline constexpr uint32_t kStatusInsufficientResources = 0xC000009A;

// Negative statuses are failures.
inline constexpr bool nt_success(uint32_t status) { return static_cast<int32_t>(status) >= 0; }

}  // namespace kernel
