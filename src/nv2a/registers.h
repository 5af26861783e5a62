// NV2A registers at their guest addresses in the register aperture
// (0xFD000000, 16 MB): those the headless acknowledgement thread answers and
// those the diagnostics print.
#pragma once

#include <cstdint>

namespace nv2a {

inline constexpr uint32_t kFlushStatus = 0xFD100410;  // bit 16: frame-buffer write-back flush pending
inline constexpr uint32_t kFlushPending = 0x10000;
inline constexpr uint32_t kPmcIntr = 0xFD000100;      // interrupt status registers
inline constexpr uint32_t kPbusIntr = 0xFD001100;
inline constexpr uint32_t kPfifoIntr = 0xFD002100;
inline constexpr uint32_t kPgraphIntr = 0xFD400100;
inline constexpr uint32_t kPcrtcIntr = 0xFD600100;
inline constexpr uint32_t kPfifoRunout = 0xFD002400;  // bit 4: empty
inline constexpr uint32_t kCache1Status = 0xFD003214; // bit 4: empty
inline constexpr uint32_t kFifoEmpty = 0x10;
inline constexpr uint32_t kDmaPut = 0xFD800040;       // channel 0 user DMA_PUT
inline constexpr uint32_t kDmaGet = 0xFD800044;
inline constexpr uint32_t kPcrtcStart = 0xFD600800;
inline constexpr uint32_t kPfifoCache1Put = 0xFD003240;
inline constexpr uint32_t kPfifoCache1Get = 0xFD003244;
inline constexpr uint32_t kPfifoCache1Ref = 0xFD003248;
inline constexpr uint32_t kPfifoCache1Subr = 0xFD00324C;

// Push-buffer addresses as the scanner reads them: inside the contiguous window.
inline constexpr uint32_t kPushBufferAddressMask = 0x0FFFFFFF;

}  // namespace nv2a
