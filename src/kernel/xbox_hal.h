// Second layer: the HAL, AV and non-volatile settings services. They answer
// with fixed values that describe one retail North-American console: the
// system-management controller and the temperature sensor on the SMBus give
// plausible readings, the settings report the language and video flags that
// start-up chose, and PCI, shutdown and tray services are stubs. The first
// layer's exports (kernel/hardware_exports.h) call these with host addresses
// of the guest's buffers. Exits end the process at once.
#pragma once

#include <cstdint>

// The emulated console's language (1 English, 2 Japanese) and video flags
// (bit 0x00010000 widescreen); start-up stores them, the settings report them.
extern uint32_t XboxLanguage;
extern uint32_t XboxVideoFlags;
inline constexpr uint32_t kXboxVideoWidescreen = 0x00010000;

// Settings by index; see the .cpp for the table. A null buffer gives
// 0xC000000D. Known indices with length < 4 return 0 and write nothing.
uint32_t xbox_ExQueryNonVolatileSetting(uint32_t index, uint32_t* type, void* buffer, uint32_t length,
                                        uint32_t* result_length);
// Saves are ignored (the settings are read-only here); returns 0.
uint32_t xbox_ExSaveNonVolatileSetting(uint32_t index, uint32_t type, const void* buffer, uint32_t length);

// SMBus: reads of the system-management controller (slave 0x20) and the
// temperature sensor (0x98) give fixed readings, anything else 0. A null
// value gives 0xC000000D; writes are ignored. Both return 0.
uint32_t xbox_HalReadSMBusValue(uint8_t slave, uint8_t command, uint8_t word_flag, uint32_t* value);
uint32_t xbox_HalWriteSMBusValue(uint8_t slave, uint8_t command, uint8_t word_flag, uint32_t value);

// The TV encoder: option 1 reads the current display mode, option 2 sets it,
// 6 answers the AV capabilities; nothing happens with a null result.
uint32_t xbox_AvSendTVEncoderOption(void* register_base, uint32_t option, uint32_t parameter, uint32_t* result);
// Stores mode as the current display mode.
void xbox_AvSetDisplayMode(void* register_base, uint32_t step, uint32_t mode, uint32_t format, uint32_t pitch,
                           uint32_t frame_buffer);
uint32_t xbox_AvGetSavedDataAddress();
void xbox_AvSetSavedDataAddress(uint32_t address);

// PCI space: a read fills the buffer with zeros, a write is dropped.
void xbox_HalReadWritePCISpace(uint32_t bus, uint32_t slot, uint32_t reg, void* buffer, uint32_t length,
                               uint8_t write);

// End the process with exit code 0 (log flushed first).
[[noreturn]] void xbox_HalReturnToFirmware(uint32_t routine);
[[noreturn]] void xbox_HalInitiateShutdown();

// Logs the call; the runtime has no portable way to break into a debugger, so
// it goes on.
void xbox_DbgBreakPoint();

// The host clock is never set: writes the current time to previous (when
// given) and returns 0.
uint32_t xbox_NtSetSystemTime(const uint64_t* new_time, uint64_t* previous);

uint32_t xbox_HalIsResetOrShutdownPending();  // 0
uint32_t xbox_PhyGetLinkState(uint32_t verify);  // 1: link up
uint32_t xbox_PhyInitialize(uint32_t force_reset, void* parameter);  // 0
void xbox_WRITE_PORT_BUFFER_USHORT(uint32_t port, const uint16_t* buffer, uint32_t count);
void xbox_WRITE_PORT_BUFFER_ULONG(uint32_t port, const uint32_t* buffer, uint32_t count);

// Entries only the layer's ordinal table names. The fatal-error ones end the
// process with the code as exit code (the first layer's KeBugCheck only
// reports).
[[noreturn]] void xbox_KeBugCheck(uint32_t code);
[[noreturn]] void xbox_KeBugCheckEx(uint32_t code, void* p1, void* p2, void* p3, void* p4);
uint32_t xbox_HalReadSMCTrayState(uint32_t* state, uint32_t* count);
void xbox_HalRegisterShutdownNotification(void* registration, uint8_t do_register);
void xbox_DbgPrint();

// Host hooks other parts of the runtime call; no host renderer or input layer
// listens, so they do nothing (host_key_state answers 0).
void host_surface_hook(uint32_t frame_buffer, uint32_t pitch);
void host_surface_hook2(uint32_t address, uint32_t pitch);
void host_frame_count_hook(uint32_t frames);
void host_display_mode_hook();
int32_t host_key_state(int32_t virtual_key);
void host_region_hook(uint32_t address, uint32_t size);

// Back to the initial state: language 1, video flags 0, display mode and saved
// address 0, no unhandled setting noted. For tests.
void xbox_HalReset();
