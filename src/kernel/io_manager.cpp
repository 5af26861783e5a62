// The first layer's I/O manager exports: symbolic links, device objects and the
// request-packet calls. They read the guest's arguments, turn guest strings and
// buffers into host ones (every guest range is checked to lie in mapped guest
// memory first) and call the second layer (kernel/xbox_io_manager.h). Device objects
// are guest heap blocks, built here.
#include <cstdio>

#include "guest/guest_heap.h"
#include "guest/memory_layout.h"
#include "guest/translated.h"
#include "kernel/exports.h"
#include "kernel/xbox_io_manager.h"

namespace kernel {

namespace {

using namespace guest;

constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusAccessViolation = 0xC0000005;
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr uint32_t kStatusInsufficientResources = 0xC000009A;

// Guest device object (a guest heap block): the extension follows it.
constexpr uint32_t kDeviceObjectSize = 56;
constexpr uint32_t kDeviceObjectType = 0;             // u16
constexpr uint32_t kDeviceObjectSizeField = 2;        // u16
constexpr uint32_t kDeviceObjectReferenceCount = 4;   // i32
constexpr uint32_t kDeviceObjectDriver = 8;           // u32
constexpr uint32_t kDeviceObjectExtension = 24;       // u32
constexpr uint32_t kDeviceObjectDeviceType = 28;      // u8
constexpr uint32_t kDeviceObjectStackSize = 29;       // u8
constexpr uint32_t kDeviceObjectAlignment = 16;

// Guest counted string: Length u16, MaximumLength u16, Buffer u32.
constexpr uint32_t kCountedStringSize = 8;

uint32_t arg(const GuestContext& c, uint32_t i) { return ld32(c.esp + 4 * i); }

// True when [a, a + n) lies in mapped guest memory. Otherwise the call's work
// on that range is dropped, with a line (the first 16 times).
bool guest_range_ok(uint32_t a, uint64_t n, const char* what) {
    if (xbox_IsMappedRange(a, n)) return true;
    static int reported = 0;
    if (reported < 16) {
        ++reported;
        std::fprintf(stderr, "  [KERNEL] %s: guest range 0x%08X + %llu is not mapped memory; ignored\n", what, a,
                     static_cast<unsigned long long>(n));
        std::fflush(stderr);
    }
    return false;
}

// The host form of a guest counted string. A record or buffer outside mapped
// memory gives an empty string (null buffer).
HostCountedString host_string(uint32_t record, const char* what) {
    HostCountedString s{0, 0, nullptr};
    if (!guest_range_ok(record, kCountedStringSize, what)) return s;
    const uint16_t length = ld16(record);
    const uint16_t maximum = ld16(record + 2);
    const uint32_t buffer = ld32(record + 4);
    if (buffer == 0 || !guest_range_ok(buffer, length ? length : 1, what)) return s;
    s.length = length;
    s.maximum_length = maximum;
    s.buffer = reinterpret_cast<const char*>(host_ptr(buffer));
    return s;
}

// A guest pointer the second layer only names in its log: never dereferenced.
void* opaque(uint32_t a) { return a ? host_ptr(a) : nullptr; }

// Writes a guest I/O status block {status, information} when the pointer is
// given and mapped.
void set_io_status(uint32_t block, uint32_t status, uint32_t information, const char* what) {
    if (block == 0 || !guest_range_ok(block, 8, what)) return;
    st32(block, status);
    st32(block + 4, information);
}

// 61: ControlCode, DeviceObject, InputBuffer, InputLength, OutputBuffer,
// OutputLength, Internal, Event, IoStatusBlock*.
void IoBuildDeviceIoControlRequest() {
    GuestContext& c = ctx();
    HostIoStatus io{};
    xbox_IoBuildDeviceIoControlRequest(arg(c, 0), opaque(arg(c, 1)), nullptr, arg(c, 3), nullptr, arg(c, 5),
                                       static_cast<uint8_t>(arg(c, 6)), opaque(arg(c, 7)), &io);
    set_io_status(arg(c, 8), static_cast<uint32_t>(io.status), static_cast<uint32_t>(io.information),
                  "IoBuildDeviceIoControlRequest");
    c.eax = 0;
}

// 62: MajorFunction, DeviceObject, Buffer, Length, StartingOffset*, Event,
// IoStatusBlock*.
void IoBuildSynchronousFsdRequest() {
    GuestContext& c = ctx();
    HostIoStatus io{};
    xbox_IoBuildSynchronousFsdRequest(arg(c, 0), opaque(arg(c, 1)), nullptr, arg(c, 3), nullptr, opaque(arg(c, 5)),
                                      &io);
    set_io_status(arg(c, 6), static_cast<uint32_t>(io.status), static_cast<uint32_t>(io.information),
                  "IoBuildSynchronousFsdRequest");
    c.eax = 0;
}

// 65: DriverObject, DeviceExtensionSize, DeviceName (not read), DeviceType,
// Exclusive (not read), DeviceObject*.
void IoCreateDevice() {
    GuestContext& c = ctx();
    const uint32_t driver = arg(c, 0), extension_size = arg(c, 1), device_type = arg(c, 3), out = arg(c, 5);
    if (out == 0) {
        c.eax = kStatusInvalidParameter;
        return;
    }
    if (!guest_range_ok(out, 4, "IoCreateDevice")) {
        c.eax = kStatusAccessViolation;
        return;
    }
    const uint64_t size = uint64_t(extension_size) + kDeviceObjectSize;
    const uint32_t block = size <= UINT32_MAX ? xbox_HeapAlloc(static_cast<uint32_t>(size), kDeviceObjectAlignment) : 0;
    if (block == 0) {
        c.eax = kStatusInsufficientResources;
        return;
    }
    fill(block, 0, static_cast<size_t>(size));
    st16(block + kDeviceObjectType, 0);
    st16(block + kDeviceObjectSizeField, kDeviceObjectSize);
    st32(block + kDeviceObjectReferenceCount, 1);
    st32(block + kDeviceObjectDriver, driver);
    st32(block + kDeviceObjectExtension, extension_size ? block + kDeviceObjectSize : 0);
    st8(block + kDeviceObjectDeviceType, static_cast<uint8_t>(device_type));
    st8(block + kDeviceObjectStackSize, 1);
    st32(out, block);
    c.eax = kStatusSuccess;
}

// 67: SymbolicLinkName*, DeviceName*.
void IoCreateSymbolicLink() {
    GuestContext& c = ctx();
    const uint32_t link = arg(c, 0), device = arg(c, 1);
    if (link == 0) {
        c.eax = kStatusInvalidParameter;
        return;
    }
    const HostCountedString name = host_string(link, "IoCreateSymbolicLink");
    const HostCountedString target = device ? host_string(device, "IoCreateSymbolicLink") : HostCountedString{};
    c.eax = xbox_IoCreateSymbolicLink(&name, device ? &target : nullptr);
}

// 68: DeviceObject.
void IoDeleteDevice() {
    GuestContext& c = ctx();
    xbox_HeapFree(arg(c, 0));
    c.eax = kStatusSuccess;
}

// 69: SymbolicLinkName*.
void IoDeleteSymbolicLink() {
    GuestContext& c = ctx();
    const uint32_t link = arg(c, 0);
    if (link == 0) {
        c.eax = kStatusInvalidParameter;
        return;
    }
    const HostCountedString name = host_string(link, "IoDeleteSymbolicLink");
    c.eax = xbox_IoDeleteSymbolicLink(&name);
}

// 73: Irp, PacketSize, StackSize.
void IoInitializeIrp() {
    GuestContext& c = ctx();
    const uint32_t packet = arg(c, 0);
    const uint16_t size = static_cast<uint16_t>(arg(c, 1));
    if (packet != 0 && size != 0 && guest_range_ok(packet, size, "IoInitializeIrp"))
        xbox_IoInitializeIrp(host_ptr(packet), size, static_cast<uint8_t>(arg(c, 2)));
    c.eax = 0;
}

// 74: DeviceObject, Irp.
void IoInvalidDeviceRequest() {
    GuestContext& c = ctx();
    c.eax = xbox_IoInvalidDeviceRequest(opaque(arg(c, 0)), opaque(arg(c, 1)));
}

// 79: IoCompletion, KeyContext, ApcContext, IoStatus, IoStatusInformation.
void IoSetIoCompletion() {
    GuestContext& c = ctx();
    c.eax = xbox_IoSetIoCompletion(opaque(arg(c, 0)), opaque(arg(c, 1)), opaque(arg(c, 2)), arg(c, 3), arg(c, 4));
}

// 81: DeviceObject, Cancelable.
void IoStartNextPacket() {
    GuestContext& c = ctx();
    xbox_IoStartNextPacket(opaque(arg(c, 0)), arg(c, 1));
    c.eax = 0;
}

// 82: DeviceObject, Cancelable, Key.
void IoStartNextPacketByKey() {
    GuestContext& c = ctx();
    xbox_IoStartNextPacketByKey(opaque(arg(c, 0)), arg(c, 1), arg(c, 2));
    c.eax = 0;
}

// 83: DeviceObject, Irp, Key*, CancelFunction.
void IoStartPacket() {
    GuestContext& c = ctx();
    xbox_IoStartPacket(opaque(arg(c, 0)), opaque(arg(c, 1)), nullptr, opaque(arg(c, 3)));
    c.eax = 0;
}

// 84: IoControlCode, DeviceObject, InputBuffer, InputBufferLength,
// OutputBuffer, OutputBufferLength, ReturnedOutputBufferLength*,
// InternalDeviceIoControl.
void IoSynchronousDeviceIoControlRequest() {
    GuestContext& c = ctx();
    const uint32_t returned = arg(c, 6);
    uint32_t* host_returned = nullptr;
    if (returned != 0 && guest_range_ok(returned, 4, "IoSynchronousDeviceIoControlRequest"))
        host_returned = reinterpret_cast<uint32_t*>(host_ptr(returned));
    c.eax = xbox_IoSynchronousDeviceIoControlRequest(arg(c, 0), opaque(arg(c, 1)), nullptr, arg(c, 3),
                                                     opaque(arg(c, 4)), arg(c, 5), host_returned,
                                                     static_cast<uint8_t>(arg(c, 7)));
}

// 85: MajorFunction, DeviceObject, Buffer, Length, StartingOffset*.
void IoSynchronousFsdRequest() {
    GuestContext& c = ctx();
    c.eax = xbox_IoSynchronousFsdRequest(arg(c, 0), opaque(arg(c, 1)), opaque(arg(c, 2)), arg(c, 3), nullptr);
}

// 86, fastcall: DeviceObject in ecx, Irp in edx.
void IofCallDriver() {
    GuestContext& c = ctx();
    c.eax = xbox_IofCallDriver(opaque(c.ecx), opaque(c.edx));
}

// 87, fastcall: Irp in ecx, PriorityBoost in edx.
void IofCompleteRequest() {
    GuestContext& c = ctx();
    xbox_IofCompleteRequest(opaque(c.ecx), static_cast<uint8_t>(c.edx));
    c.eax = 0;
}

// 359: Irp.
void IoMarkIrpMustComplete() {
    GuestContext& c = ctx();
    xbox_IoMarkIrpMustComplete(opaque(arg(c, 0)));
    c.eax = 0;
}

constexpr KernelExportRow kIoManagerExports[] = {
    {61, IoBuildDeviceIoControlRequest, "IoBuildDeviceIoControlRequest"},
    {62, IoBuildSynchronousFsdRequest, "IoBuildSynchronousFsdRequest"},
    {65, IoCreateDevice, "IoCreateDevice"},
    {67, IoCreateSymbolicLink, "IoCreateSymbolicLink"},
    {68, IoDeleteDevice, "IoDeleteDevice"},
    {69, IoDeleteSymbolicLink, "IoDeleteSymbolicLink"},
    {73, IoInitializeIrp, "IoInitializeIrp"},
    {74, IoInvalidDeviceRequest, "IoInvalidDeviceRequest"},
    {79, IoSetIoCompletion, "IoSetIoCompletion"},
    {81, IoStartNextPacket, "IoStartNextPacket"},
    {82, IoStartNextPacketByKey, "IoStartNextPacketByKey"},
    {83, IoStartPacket, "IoStartPacket"},
    {84, IoSynchronousDeviceIoControlRequest, "IoSynchronousDeviceIoControlRequest"},
    {85, IoSynchronousFsdRequest, "IoSynchronousFsdRequest"},
    {86, IofCallDriver, "IofCallDriver"},
    {87, IofCompleteRequest, "IofCompleteRequest"},
    {359, IoMarkIrpMustComplete, "IoMarkIrpMustComplete"},
};

}  // namespace

std::span<const KernelExportRow> io_manager_exports() { return kIoManagerExports; }

}  // namespace kernel
