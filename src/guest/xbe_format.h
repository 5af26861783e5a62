// Field offsets of the XBE executable format that the loader reads.
#pragma once

#include <cstdint>

namespace guest {

// Image header.
inline constexpr uint32_t kXbeBaseAddress = 0x104;
inline constexpr uint32_t kXbeSizeOfHeaders = 0x108;
inline constexpr uint32_t kXbeNumberOfSections = 0x11C;
inline constexpr uint32_t kXbeSectionHeadersAddress = 0x120;
inline constexpr uint32_t kXbeTlsAddress = 0x12C;
inline constexpr uint32_t kXbeKernelThunkAddress = 0x158;  // stored XOR-encoded

// Keys of the encoded kernel thunk address.
inline constexpr uint32_t kXbeThunkKeyRetail = 0x5B6D40B6;
inline constexpr uint32_t kXbeThunkKeyDebug = 0xEFB1F152;

// Section header (56 bytes).
inline constexpr uint32_t kXbeSectionHeaderSize = 56;
inline constexpr uint32_t kXbeSectionFlags = 0;
inline constexpr uint32_t kXbeSectionVirtualAddress = 4;
inline constexpr uint32_t kXbeSectionVirtualSize = 8;
inline constexpr uint32_t kXbeSectionRawAddress = 12;
inline constexpr uint32_t kXbeSectionRawSize = 16;
inline constexpr uint32_t kXbeSectionNameAddress = 20;
inline constexpr uint32_t kXbeSectionExecutable = 0x4;  // flag bit 2

// TLS directory.
inline constexpr uint32_t kXbeTlsStart = 0;
inline constexpr uint32_t kXbeTlsEnd = 4;
inline constexpr uint32_t kXbeTlsZeroFill = 16;
inline constexpr uint32_t kXbeTlsDirectorySize = 20;  // the bytes read

// Kernel import table: at most this many slots.
inline constexpr uint32_t kXbeMaxThunks = 378;

}  // namespace guest
