#include "kernel/xbox_io_manager.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "kernel/kernel_layer.h"

namespace {

constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr uint32_t kStatusInvalidDeviceRequest = 0xC0000010;
constexpr uint32_t kStatusNoMemory = 0xC0000017;
constexpr uint32_t kStatusObjectNameNotFound = 0xC0000034;
constexpr uint32_t kStatusObjectNameCollision = 0xC0000035;
constexpr uint32_t kStatusInsufficientResources = 0xC000009A;

struct SymbolicLink {
    char name[kSymbolicLinkNameMax + 1];
    char target[kSymbolicLinkTargetMax + 1];
    uint32_t in_use;
};

// Links are created and looked up on guest threads, which the virtual CPU runs
// one at a time; the lock keeps the table whole when it is switched off.
std::mutex g_links_lock;
SymbolicLink g_links[kSymbolicLinkSlots];

// A counted string as a terminated copy of at most max characters (an embedded
// NUL ends it early). Empty for a null string or buffer.
void copy_counted(const HostCountedString* s, char* out, int max) {
    out[0] = '\0';
    if (!s || !s->buffer) return;
    size_t n = s->length < static_cast<uint16_t>(max) ? s->length : static_cast<size_t>(max);
    std::memcpy(out, s->buffer, n);
    out[n] = '\0';
}

// The record xbox_IoCreateDevice hands out; the extension follows it.
struct HostDeviceRecord {
    uint32_t device_type;
    uint32_t record_size;
    void* extension;
    void* driver;
};
static_assert(sizeof(HostDeviceRecord) == 24, "device record");

std::mutex g_devices_lock;
std::set<void*> g_devices;

}  // namespace

uint32_t xbox_IoCreateSymbolicLink(const HostCountedString* link_name, const HostCountedString* device_name) {
    char name[kSymbolicLinkNameMax + 1];
    char target[kSymbolicLinkTargetMax + 1];
    copy_counted(link_name, name, kSymbolicLinkNameMax);
    copy_counted(device_name, target, kSymbolicLinkTargetMax);
    if (name[0] == '\0') return kStatusInvalidParameter;
    std::lock_guard<std::mutex> lk(g_links_lock);
    for (const SymbolicLink& l : g_links) {
        if (l.in_use && std::strcmp(l.name, name) == 0) {
            xbox_Log(kXboxLogWarn, "IO", "IoCreateSymbolicLink: '%s' already exists", name);
            return kStatusObjectNameCollision;
        }
    }
    for (SymbolicLink& l : g_links) {
        if (l.in_use) continue;
        l.in_use = 1;
        std::memcpy(l.name, name, sizeof name);
        std::memcpy(l.target, target, sizeof target);
        xbox_Log(kXboxLogDebug, "IO", "IoCreateSymbolicLink: '%s' -> '%s'", name, target);
        return kStatusSuccess;
    }
    xbox_Log(kXboxLogError, "IO", "IoCreateSymbolicLink: table full (%d), dropping '%s'", kSymbolicLinkSlots, name);
    return kStatusInsufficientResources;
}

uint32_t xbox_IoDeleteSymbolicLink(const HostCountedString* link_name) {
    if (!link_name) return kStatusInvalidParameter;
    char name[kSymbolicLinkNameMax + 1];
    copy_counted(link_name, name, kSymbolicLinkNameMax);
    std::lock_guard<std::mutex> lk(g_links_lock);
    for (SymbolicLink& l : g_links) {
        if (l.in_use && std::strcmp(l.name, name) == 0) {
            xbox_Log(kXboxLogDebug, "IO", "IoDeleteSymbolicLink: '%s'", name);
            std::memset(&l, 0, sizeof l);
            return kStatusSuccess;
        }
    }
    xbox_Log(kXboxLogWarn, "IO", "IoDeleteSymbolicLink: '%s' not found", name);
    return kStatusObjectNameNotFound;
}

std::optional<std::string> symbolic_link_lookup(const char* link_name) {
    if (!link_name) return std::nullopt;
    std::lock_guard<std::mutex> lk(g_links_lock);
    for (const SymbolicLink& l : g_links)
        if (l.in_use && std::strcmp(l.name, link_name) == 0) return std::string(l.target);
    return std::nullopt;
}

void symbolic_link_reset() {
    std::lock_guard<std::mutex> lk(g_links_lock);
    std::memset(g_links, 0, sizeof g_links);
}

void xbox_IoInitializeIrp(void* packet, uint16_t size, uint8_t) {
    if (packet) std::memset(packet, 0, size);
}

void xbox_IoStartNextPacket(void*, uint32_t) {}
void xbox_IoStartNextPacketByKey(void*, uint32_t, uint32_t) {}
void xbox_IoStartPacket(void*, void*, uint32_t*, void*) {}
void xbox_IoMarkIrpMustComplete(void*) {}
void xbox_IofCompleteRequest(void*, uint8_t) {}

uint32_t xbox_IoSetIoCompletion(void* completion, void*, void*, uint32_t status, uint64_t) {
    xbox_Log(kXboxLogTrace, "IO", "IoSetIoCompletion: completion=%p status=0x%08X (stubbed)", completion, status);
    return kStatusSuccess;
}

uint32_t xbox_IoSynchronousDeviceIoControlRequest(uint32_t control_code, void* device, void*, uint32_t, void*,
                                                  uint32_t, uint32_t* returned_length, uint8_t) {
    if (returned_length) *returned_length = 0;
    xbox_Log(kXboxLogTrace, "IO", "IoSynchronousDeviceIoControlRequest: ioctl=0x%08X device=%p (stubbed)",
             control_code, device);
    return kStatusSuccess;
}

void* xbox_IoBuildDeviceIoControlRequest(uint32_t, void*, void*, uint32_t, void*, uint32_t, uint8_t, void*,
                                         HostIoStatus* io_status) {
    if (io_status) *io_status = HostIoStatus{0, 0};
    return nullptr;
}

uint32_t xbox_IoSynchronousFsdRequest(uint32_t major_function, void* device, void*, uint32_t, const int64_t*) {
    xbox_Log(kXboxLogTrace, "IO", "IoSynchronousFsdRequest: major=%u device=%p (stubbed)", major_function, device);
    return kStatusSuccess;
}

void* xbox_IoBuildSynchronousFsdRequest(uint32_t major_function, void*, void*, uint32_t length, const int64_t*,
                                        void*, HostIoStatus* io_status) {
    if (io_status) *io_status = HostIoStatus{0, 0};
    xbox_Log(kXboxLogWarn, "IO", "IoBuildSynchronousFsdRequest: major=%u len=%u - no driver stack, returning NULL",
             major_function, length);
    return nullptr;
}

uint32_t xbox_IofCallDriver(void* device, void* packet) {
    xbox_Log(kXboxLogTrace, "IO", "IofCallDriver: device=%p irp=%p (stubbed)", device, packet);
    return kStatusSuccess;
}

uint32_t xbox_IoInvalidDeviceRequest(void*, void*) { return kStatusInvalidDeviceRequest; }

uint32_t xbox_IoCreateDevice(void* driver, uint32_t extension_size, const HostCountedString* device_name,
                             uint32_t device_type, uint8_t, void** device_out) {
    if (!device_out) return kStatusInvalidParameter;
    const size_t total = sizeof(HostDeviceRecord) + static_cast<size_t>(extension_size);
    auto* record = static_cast<HostDeviceRecord*>(std::calloc(1, total));
    if (!record) {
        *device_out = nullptr;
        return kStatusNoMemory;
    }
    record->device_type = device_type;
    record->record_size = static_cast<uint32_t>(sizeof(HostDeviceRecord));
    record->extension = extension_size ? record + 1 : nullptr;
    record->driver = driver;
    {
        std::lock_guard<std::mutex> lk(g_devices_lock);
        g_devices.insert(record);
    }
    *device_out = record;
    if (device_name && device_name->buffer)
        xbox_Log(kXboxLogDebug, "IO", "IoCreateDevice: '%.*s' type=%u ext_size=%u \u2192 %p",
                 static_cast<int>(device_name->length), device_name->buffer, device_type, extension_size,
                 static_cast<void*>(record));
    else
        xbox_Log(kXboxLogDebug, "IO", "IoCreateDevice: '%s' type=%u ext_size=%u \u2192 %p", "<null>", device_type,
                 extension_size, static_cast<void*>(record));
    return kStatusSuccess;
}

void xbox_IoDeleteDevice(void* device) {
    if (!device) return;
    {
        std::lock_guard<std::mutex> lk(g_devices_lock);
        if (g_devices.erase(device) == 0) return;
    }
    xbox_Log(kXboxLogDebug, "IO", "IoDeleteDevice: %p", device);
    std::free(device);
}
