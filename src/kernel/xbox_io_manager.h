// The second kernel layer's I/O manager: the symbolic-link table behind the
// drive letters the game creates ("\??\D:" -> "\Device\CdRom0"), which path
// translation resolves drive letters through, and the request-packet calls,
// which have no driver stack behind them: they log and report success or an
// empty result. The first layer's exports (kernel/io_manager.cpp)
// convert the guest's arguments and call these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// A counted 8-bit string in host memory (length in bytes, not terminated).
struct HostCountedString {
    uint16_t length;
    uint16_t maximum_length;
    const char* buffer;
};

// An I/O status record in host memory.
struct HostIoStatus {
    int32_t status;
    uint64_t information;
};

inline constexpr int kSymbolicLinkSlots = 32;
inline constexpr int kSymbolicLinkNameMax = 63;     // characters kept of a link name
inline constexpr int kSymbolicLinkTargetMax = 127;  // characters kept of a target

// 0; 0xC000000D for a null or empty link name; 0xC0000035 when the name is in
// use (the first target stays); 0xC000009A when all 32 entries are in use. A
// missing device name gives an empty target. Names compare exactly.
uint32_t xbox_IoCreateSymbolicLink(const HostCountedString* link_name, const HostCountedString* device_name);
// 0; 0xC0000034 when no link has that name; 0xC000000D for a null name.
uint32_t xbox_IoDeleteSymbolicLink(const HostCountedString* link_name);
// The target of the link with exactly that name (case matters: path
// translation asks with "\??\", an upper-case drive letter and a colon).
std::optional<std::string> symbolic_link_lookup(const char* link_name);
// Deletes every link (tests).
void symbolic_link_reset();

// Zeroes the first size bytes of the packet; nothing for a null packet.
void xbox_IoInitializeIrp(void* packet, uint16_t size, uint8_t stack_size);
// Device queues have no packets here: these do nothing.
void xbox_IoStartNextPacket(void* device, uint32_t cancelable);
void xbox_IoStartNextPacketByKey(void* device, uint32_t cancelable, uint32_t key);
void xbox_IoStartPacket(void* device, void* packet, uint32_t* key, void* cancel_function);
void xbox_IoMarkIrpMustComplete(void* packet);
void xbox_IofCompleteRequest(void* packet, uint8_t priority_boost);
// TRACE record; 0.
uint32_t xbox_IoSetIoCompletion(void* completion, void* key, void* context, uint32_t status, uint64_t information);
// Writes 0 to *returned_length (when given); TRACE record; 0.
uint32_t xbox_IoSynchronousDeviceIoControlRequest(uint32_t control_code, void* device, void* input,
                                                  uint32_t input_length, void* output, uint32_t output_length,
                                                  uint32_t* returned_length, uint8_t internal);
// Sets *io_status to {0, 0} when given; no packet (null).
void* xbox_IoBuildDeviceIoControlRequest(uint32_t control_code, void* device, void* input, uint32_t input_length,
                                         void* output, uint32_t output_length, uint8_t internal, void* event,
                                         HostIoStatus* io_status);
// TRACE record; 0.
uint32_t xbox_IoSynchronousFsdRequest(uint32_t major_function, void* device, void* buffer, uint32_t length,
                                      const int64_t* offset);
// Sets *io_status to {0, 0} when given; WARN record; no packet (null).
void* xbox_IoBuildSynchronousFsdRequest(uint32_t major_function, void* device, void* buffer, uint32_t length,
                                        const int64_t* offset, void* event, HostIoStatus* io_status);
// TRACE record; 0.
uint32_t xbox_IofCallDriver(void* device, void* packet);
// 0xC0000010.
uint32_t xbox_IoInvalidDeviceRequest(void* device, void* packet);

// Host device records (reached only through the second layer's own ordinal
// table): {device type, record size, extension or null, driver} followed by
// the extension, zeroed. 0, 0xC000000D (null out), 0xC0000017 (no memory,
// *device_out = null).
uint32_t xbox_IoCreateDevice(void* driver, uint32_t extension_size, const HostCountedString* device_name,
                             uint32_t device_type, uint8_t exclusive, void** device_out);
// Frees a record made by xbox_IoCreateDevice; null and any other address are
// ignored.
void xbox_IoDeleteDevice(void* device);
