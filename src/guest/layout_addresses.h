// Guest addresses of the emulated console's memory map: the fixed runtime
// records in RAM, the windows and the device apertures. Registers inside an
// aperture belong to the device that serves them (src/nv2a, src/audio, ...).
#pragma once

#include <cstdint>

namespace guest {

// RAM and the fixed records the layout places in it.
inline constexpr uint64_t kDefaultRamSize = 0x4000000;     // 64 MB
inline constexpr uint32_t kBootTib = 0x4000;               // the boot thread's TIB (fs_base template)
inline constexpr uint32_t kXbeImageBase = 0x10000;         // where the XBE header is loaded
inline constexpr uint32_t kXbeSectionLimit = 0x4000000;    // sections must end at or below 64 MB
inline constexpr uint32_t kRwDataAddress = 0x700000;       // "RW data" named by the fake thread object
inline constexpr uint32_t kKernelDataExports = 0x740000;   // data exports of the kernel bridge
inline constexpr uint32_t kFakeThreadObject = 0x760000;
inline constexpr uint32_t kProcessorBlock = 0x761000;      // 1 KB, zeroed
inline constexpr uint32_t kProcessorBlockSize = 0x400;
inline constexpr uint32_t kBootTlsBlock = 0x770000;
inline constexpr uint32_t kBootTlsData = 0x770200;
inline constexpr uint32_t kBootTlsDataSize = 64;
inline constexpr uint32_t kBootStackLimit = 0x780000;      // low end of the 8 MB boot stack
inline constexpr uint32_t kBootStackTop = 0xF80000;
inline constexpr uint32_t kBootEsp = 0xF7FFF0;
inline constexpr uint32_t kBootStackKb = 8192;
inline constexpr uint32_t kHeapBase = 0xF80000;
// The TLS block must end below the boot stack.
inline constexpr uint32_t kBootTlsBlockLimit = kBootStackLimit;

// Runtime allocations (the guest heap and its neighbours).
inline constexpr uint32_t kServiceStackBase = kBootStackLimit;  // 16 slots in the low 4 MB of the boot stack
inline constexpr uint32_t kServiceStackSize = 0x40000;
inline constexpr uint32_t kStackTopGap = 0x10;                  // a new stack's esp sits 16 bytes below its end
inline constexpr uint32_t kThreadStackSize = 0x80000;
inline constexpr uint32_t kContigArenaBase = 0x84000000;
inline constexpr uint32_t kContigArenaLimit = 0x87FE0000;

// TIB fields (offsets into the thread information block).
inline constexpr uint32_t kTibExceptionList = 0x00;
inline constexpr uint32_t kTibStackBase = 0x04;
inline constexpr uint32_t kTibStackLimit = 0x08;
inline constexpr uint32_t kTibSelf = 0x18;
inline constexpr uint32_t kTibProcessorBlock = 0x20;
inline constexpr uint32_t kTibCurrentThread = 0x28;
inline constexpr uint32_t kTibCopyBytes = 64;
// The fake thread object's pointer to the RW data.
inline constexpr uint32_t kThreadObjectRwData = 0x28;

// The contiguous window, its tiled alias and the kernel's PE header page.
inline constexpr uint32_t kContiguousBase = 0x80000000;
inline constexpr uint32_t kContiguousSize = 0x8000000;     // 128 MB
inline constexpr uint32_t kContiguousLastDword = 0x87FFFFFC;
inline constexpr uint32_t kKernelPeHeader = 0x80010000;
inline constexpr uint32_t kPeNewHeaderOffset = 0x3C;       // e_lfanew
inline constexpr uint32_t kPeNewHeaderValue = 0x80;
inline constexpr uint32_t kTiledBase = 0xF0000000;
inline constexpr uint32_t kTiledEnd = 0xF8000000;
inline constexpr uint32_t kAliasProbeOffset = 0x1000;      // the dword that checks the tiled alias
inline constexpr uint32_t kAliasProbePattern = 0xA5C30F17;

// Device apertures.
inline constexpr uint32_t kNv2aBase = 0xFD000000;
inline constexpr uint32_t kNv2aSize = 0x1000000;           // 16 MB
inline constexpr uint32_t kMcpxBase = 0xFE800000;
inline constexpr uint32_t kMcpxSize = 0x800000;            // 8 MB
inline constexpr uint32_t kApuTrapSize = 0x30000;          // the APU registers
inline constexpr uint32_t kAc97Base = 0xFEC00000;
inline constexpr uint32_t kAc97GlobalStatus = 0xFEC00130;
inline constexpr uint32_t kAc97CodecReady = 0x100;
// Bus-master control bytes of the eight AC97 channels (page offsets) and
// their channel-reset bit.
inline constexpr uint32_t kAc97FirstControl = 0x10B;
inline constexpr uint32_t kAc97ControlStride = 0x10;
inline constexpr uint32_t kAc97Channels = 8;
inline constexpr uint8_t kAc97ChannelReset = 0x02;

inline constexpr uint32_t kFlashBase = 0xFF000000;
inline constexpr uint32_t kFlashSize = 0x100000;           // 1 MB

}  // namespace guest
