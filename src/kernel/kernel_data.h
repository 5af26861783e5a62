// Guest addresses of the kernel's data exports: the objects the bridge writes
// into guest RAM at 0x740000 and points the executable's data import slots at.
// All little-endian.
#pragma once

#include <cstdint>

#include "guest/layout_addresses.h"
#include "kernel/clock.h"

namespace kernel_data {

inline constexpr uint32_t kBlock = guest::kKernelDataExports;  // 0x740000
inline constexpr uint32_t kBlockSize = 0x600;                   // up to the end of the IDE channel object

// Ordinal 322: u32 flags, u8 GPU revision, u8 MCP revision.
inline constexpr uint32_t kXboxHardwareInfo = 0x740000;
inline constexpr uint8_t kGpuRevision = 0xA1;
inline constexpr uint8_t kMcpRevision = 0xB1;
// Ordinal 324: u16 major, minor, build, qfe.
inline constexpr uint32_t kXboxKrnlVersion = 0x740010;
inline constexpr uint16_t kKernelBuild = 5849;
// Ordinal 156: the tick count, refreshed by the headless thread.
inline constexpr uint32_t kKeTickCount = kKeTickCountAddress;  // 0x740020
// Ordinal 164: guest address of the launch data page, 0 when none.
inline constexpr uint32_t kLaunchDataPage = 0x740030;
// Object types: a dword holding its own address, or 0.
inline constexpr uint32_t kPsThreadObjectType = 0x740040;      // 259
inline constexpr uint32_t kExEventObjectType = 0x740050;       // 16
inline constexpr uint32_t kXeImageFileName = 0x740060;         // 326, counted string
inline constexpr uint32_t kIoCompletionObjectType = 0x740070;  // 64, holds 0
inline constexpr uint32_t kIoDeviceObjectType = 0x740080;      // 70, holds 0
inline constexpr uint32_t kExMutantObjectType = 0x740090;      // 22
inline constexpr uint32_t kExSemaphoreObjectType = 0x7400A0;   // 30
inline constexpr uint32_t kExTimerObjectType = 0x7400B0;       // 31
inline constexpr uint32_t kIoFileObjectType = 0x7400C0;        // 71
inline constexpr uint32_t kKeTimeIncrement = 0x7400D0;         // 157, u32 10000
inline constexpr uint32_t kTimeIncrement = 10000;
inline constexpr uint32_t kHalBootSMCVideoMode = 0x7400E0;     // 356, u32 0
// Keys, all zero.
inline constexpr uint32_t kXboxHDKey = 0x740100;                  // 323, 16 bytes
inline constexpr uint32_t kXboxSignatureKey = 0x740110;           // 325, 16 bytes
inline constexpr uint32_t kXboxLANKey = 0x740120;                 // 353, 16 bytes
inline constexpr uint32_t kXboxAlternateSignatureKeys = 0x740130;  // 354, 256 bytes
inline constexpr uint32_t kXePublicKeyData = 0x740300;            // 355, 284 bytes
// Disk identity: counted strings and their texts.
inline constexpr uint32_t kHalDiskModelNumber = 0x740320;   // 41
inline constexpr uint32_t kDiskModelText = 0x740330;
inline constexpr uint32_t kHalDiskSerialNumber = 0x740360;  // 42
inline constexpr uint32_t kDiskSerialText = 0x740370;
inline constexpr uint32_t kHalDiskCachePartitionCount = 0x7403A0;  // 40, u32 3
inline constexpr uint32_t kCachePartitionCount = 3;
inline constexpr uint32_t kImageFileNameText = 0x7403B0;
// Ordinal 357: 512 bytes, with a list head at +0x28 that links to itself.
inline constexpr uint32_t kIdexChannelObject = 0x740400;
inline constexpr uint32_t kIdexChannelObjectSize = 512;
inline constexpr uint32_t kIdexChannelListHead = 0x740428;

inline constexpr char kDiskModel[] = "TARNWELLIX VIRTUAL HDD";
inline constexpr char kDiskSerial[] = "TW0000000000";
inline constexpr char kImageFileName[] = "\\Device\\CdRom0\\default.xbe";

// The launch data page (4096 bytes) and the one made from RECOMP_CMDLINE.
inline constexpr uint32_t kLaunchPageSize = 4096;
inline constexpr uint32_t kLaunchPageType = 0;    // u32
inline constexpr uint32_t kLaunchPageTitle = 4;   // u32
inline constexpr uint32_t kLaunchPagePath = 8;    // NUL-terminated text, 520 bytes
inline constexpr uint32_t kLaunchPageData = 1024;
inline constexpr uint32_t kCommandLinePageSize = 7168;
inline constexpr uint32_t kCommandLineMax = 3071;
inline constexpr uint32_t kCommandLineLaunchType = 3;
// Title id written into a command-line page (the console's dashboard).
inline constexpr uint32_t kCommandLineTitleId = 0xFFFE0000;

}  // namespace kernel_data
