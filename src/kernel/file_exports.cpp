// First layer: file opens, the DVD device and file queries.
#include "kernel/file_exports.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "guest/context.h"
#include "guest/memory.h"
#include "kernel/exports.h"
#include "kernel/handles.h"
#include "kernel/nt_status.h"
#include "kernel/storage_paths.h"
#include "kernel/thunk_target.h"
#include "kernel/xbox_files.h"
#include "platform/env.h"

using namespace guest;

namespace kernel {

namespace {

constexpr uint32_t kStatusBufferTooSmall = 0xC0000023;
constexpr uint32_t kStatusObjectPathNotFound = 0xC000003A;
constexpr uint32_t kStatusNotSupported = 0xC00000BB;

constexpr uint32_t kIoStatusBlockBytes = 8;
constexpr uint32_t kCountedStringBytes = 8;
constexpr uint32_t kNetworkOpenInformationBytes = 56;

// SCSI pass-through record in the DVD device's input buffer.
constexpr uint32_t kPassThroughMinBytes = 44;
constexpr uint32_t kPassThroughScsiStatus = 2;   // u8
constexpr uint32_t kPassThroughDataLength = 12;  // u32
constexpr uint32_t kPassThroughDataBuffer = 20;  // u32 guest pointer
constexpr uint32_t kPassThroughCdb = 28;         // 16 bytes
constexpr uint8_t kScsiModeSense10 = 0x5A;

constexpr uint32_t kPartitionRecordBytes = 32;
constexpr uint32_t kGeometryRecordBytes = 24;

// The section header's reference count.
constexpr uint32_t kSectionReferenceCount = 24;

constexpr char kDvdDeviceName[] = "\\Device\\CdRom0";
constexpr uint32_t kDvdDeviceNameLength = sizeof kDvdDeviceName - 1;  // 14

uint32_t arg(uint32_t index) { return ld32(ctx().esp + 4 * index); }

// A guest pointer that may be 0, checked when it is not.
bool optional_buffer_ok(uint32_t address, uint32_t length, const char* name) {
    return address == 0 || kernel_check_guest_buffer(address, length, name);
}

// Writes a guest I/O status block (a checked pointer, or 0 for none).
void write_io_status(uint32_t block, uint32_t status, uint64_t information) {
    if (block == 0) return;
    st32(block, status);
    st32(block + 4, static_cast<uint32_t>(information));
}

// The guest buffer as a host pointer; null for guest address 0.
void* host_buffer(uint32_t address) { return address ? host_ptr(address) : nullptr; }

// Converted guest object attributes (the name lives in this thread's name
// buffer until the next conversion).
struct GuestAttributes {
    XboxObjectAttributes record;
    XboxAnsiString name;
    bool readable = false;
    bool has_name() const { return readable && name.buffer != nullptr; }
};

GuestAttributes convert_attributes(uint32_t guest_record) {
    GuestAttributes a;
    a.readable = kernel_guest_object_attributes(guest_record, &a.record, &a.name);
    return a;
}

char ascii_lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

// The first n characters of a and b match without regard to ASCII case (n
// stops at either string's end, which must then be the end of both).
bool equal_ignoring_case(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
        if (a[i] == '\0') return true;
    }
    return true;
}

// "\Device\CdRom0", also below the "\??\" root ("\??\Device\CdRom0").
bool is_dvd_device_name(const char* name) {
    if (equal_ignoring_case(name, "\\??\\", 4)) name += 3;
    return equal_ignoring_case(name, kDvdDeviceName, sizeof kDvdDeviceName);
}

}  // namespace

}  // namespace kernel

using namespace kernel;

uint32_t kernel_create_file(uint32_t file_handle, uint32_t desired_access, uint32_t object_attributes,
                            uint32_t io_status_block, uint32_t file_attributes, uint32_t share_access,
                            uint32_t create_disposition, uint32_t create_options) {
    constexpr const char* kName = "NtCreateFile";
    // Every guest pointer is checked before the host opens anything, so a bad
    // one leaves no host file behind.
    if (!optional_buffer_ok(io_status_block, kIoStatusBlockBytes, kName)) return kStatusAccessViolation;
    if (!optional_buffer_ok(file_handle, 4, kName)) {
        write_io_status(io_status_block, kStatusAccessViolation, 0);
        return kStatusAccessViolation;
    }
    GuestAttributes attributes = convert_attributes(object_attributes);
    if (!attributes.readable) {
        kernel_check_guest_buffer(object_attributes, 12, kName);
        write_io_status(io_status_block, kStatusAccessViolation, 0);
        return kStatusAccessViolation;
    }
    if (!attributes.has_name()) {
        write_io_status(io_status_block, kStatusObjectPathNotFound, 0);
        return kStatusObjectPathNotFound;
    }
    if (is_dvd_device_name(attributes.name.buffer)) {
        std::fprintf(stderr, "  [FILE] %s -> synthetic DVD device handle\n", attributes.name.buffer);
        std::fflush(stderr);
        if (file_handle) st32(file_handle, kDvdDeviceHandle);
        write_io_status(io_status_block, kStatusSuccess, 1);
        return kStatusSuccess;
    }

    platform::Handle host = platform::kNullHandle;
    HostIoStatus io{};
    uint32_t status = xbox_NtCreateFile(&host, desired_access, &attributes.record, &io, nullptr, file_attributes,
                                        share_access, create_disposition, create_options);
    if (!nt_success(status)) {
        write_io_status(io_status_block, status, 0);
        return status;
    }
    if (file_handle) {
        // With the handle table full the host file is closed: no guest
        // handle could ever name it.
        uint32_t published = kernel_publish_handle(host, file_handle);
        if (published != kStatusSuccess) {
            write_io_status(io_status_block, published, 0);
            return published;
        }
    } else if (host != platform::kNullHandle) {
        platform::handle_close(host);  // nobody could name it
    }
    write_io_status(io_status_block, static_cast<uint32_t>(io.status), io.information);
    return status;
}

uint32_t kernel_section_reference(uint32_t section, bool up) {
    if (section == 0) return kStatusInvalidParameter;
    if (!kernel_check_guest_buffer(section + kSectionReferenceCount, 4, up ? "XeLoadSection" : "XeUnloadSection"))
        return kStatusAccessViolation;
    const uint32_t at = section + kSectionReferenceCount;
    uint32_t count = ld32(at);
    if (up)
        ++count;
    else if (count != 0)
        --count;
    st32(at, count);
    if (kernel_call_log_window_open()) {
        std::fprintf(stderr, "  [XBE] Xe%sSection(0x%08X) refcount=%u\n", up ? "Load" : "Unload", section, count);
        std::fflush(stderr);
    }
    return kStatusSuccess;
}

namespace kernel {

namespace {

// --- Opens ---

const char* create_error_suffix(uint32_t error) {
    switch (error) {
        case 2: return " ERROR_FILE_NOT_FOUND";
        case 3: return " ERROR_PATH_NOT_FOUND";
        case 32: return " ERROR_SHARING_VIOLATION";
        default: return "";
    }
}

bool ends_with_wmv(const char* path) {
    size_t n = std::strlen(path);
    return n >= 5 && equal_ignoring_case(path + n - 4, ".wmv", 5);
}

// 190: FileHandle*, DesiredAccess, ObjectAttributes*, IoStatusBlock*,
// AllocationSize* (not read), FileAttributes, ShareAccess, CreateDisposition,
// CreateOptions.
void NtCreateFile() {
    GuestContext& c = ctx();
    const uint32_t handle_ptr = arg(0), options = arg(8);
    const uint32_t status = kernel_create_file(handle_ptr, arg(1), arg(2), arg(3), arg(5), arg(6), arg(7), options);
    c.eax = status;
    if (status == kStatusSuccess && handle_ptr != 0 && (options & 0x30) == 0) {
        const uint32_t guest = ld32(handle_ptr);
        if (guest != 0 && !kernel_async_file_contains(guest)) kernel_async_file_add(guest);
    }
    if (status == kStatusSuccess && platform::env_exists("RECOMP_FMV_HOST")) {
        // The host path the second layer built for this open, cut as the
        // movie hooks take it.
        char path[520];
        std::snprintf(path, sizeof path, "%.519s", xbox_LastHostPath());
        if (ends_with_wmv(path) && host_video_busy() == 0) host_video_play(path);
    }
    if (status == kStatusSuccess) {
        std::fprintf(stderr, "  [FILE] -> 0x%08X\n", status);
    } else {
        const uint32_t error = xbox_LastCreateError();
        std::fprintf(stderr, "  [FILE] -> 0x%08X FAILED (win32 err=%u%s)\n", status, error,
                     create_error_suffix(error));
    }
    std::fflush(stderr);
}

// 66: the nine of NtCreateFile, then Options (not read).
void IoCreateFile() {
    ctx().eax = kernel_create_file(arg(0), arg(1), arg(2), arg(3), arg(5), arg(6), arg(7), arg(8));
}

// 202: FileHandle*, DesiredAccess, ObjectAttributes*, IoStatusBlock*,
// ShareAccess, OpenOptions.
void NtOpenFile() {
    constexpr uint32_t kOpenExisting = 1;
    ctx().eax = kernel_create_file(arg(0), arg(1), arg(2), arg(3), 0, arg(4), kOpenExisting, arg(5));
}

// 195: ObjectAttributes*.
void NtDeleteFile() {
    GuestAttributes attributes = convert_attributes(arg(0));
    if (!attributes.readable) {
        kernel_check_guest_buffer(arg(0), 12, "NtDeleteFile");
        ctx().eax = kStatusAccessViolation;
        return;
    }
    ctx().eax = attributes.has_name() ? xbox_NtDeleteFile(&attributes.record) : kStatusObjectPathNotFound;
}

// 210: ObjectAttributes*, FileInformation* (network-open record).
void NtQueryFullAttributesFile() {
    constexpr const char* kName = "NtQueryFullAttributesFile";
    const uint32_t information = arg(1);
    GuestAttributes attributes = convert_attributes(arg(0));
    if (!attributes.readable) {
        kernel_check_guest_buffer(arg(0), 12, kName);
        ctx().eax = kStatusAccessViolation;
        return;
    }
    if (!attributes.has_name()) {
        ctx().eax = kStatusObjectPathNotFound;
        return;
    }
    if (!optional_buffer_ok(information, kNetworkOpenInformationBytes, kName)) {
        ctx().eax = kStatusAccessViolation;
        return;
    }
    ctx().eax = xbox_NtQueryFullAttributesFile(&attributes.record, host_buffer(information));
}

// --- Queries on open handles ---

// The checks shared by the handle calls with an information buffer: the I/O
// status block and the buffer must be mapped (length bytes). False (and the
// guest eax set) when not.
bool information_call_ok(uint32_t io_status_block, uint32_t buffer, uint32_t length, const char* name) {
    if (!optional_buffer_ok(io_status_block, kIoStatusBlockBytes, name)) {
        ctx().eax = kStatusAccessViolation;
        return false;
    }
    if (!optional_buffer_ok(buffer, length, name)) {
        write_io_status(io_status_block, kStatusAccessViolation, 0);
        ctx().eax = kStatusAccessViolation;
        return false;
    }
    return true;
}

using InformationCall = uint32_t (*)(platform::Handle, HostIoStatus*, void*, uint32_t, uint32_t);

// handle, IoStatusBlock*, buffer, length, class.
void information_export(InformationCall call, const char* name) {
    const uint32_t handle = arg(0), block = arg(1), buffer = arg(2), length = arg(3), info_class = arg(4);
    if (!information_call_ok(block, buffer, length, name)) return;
    HostIoStatus io{};
    const uint32_t status = call(kernel_handle_to_host(handle), &io, host_buffer(buffer), length, info_class);
    write_io_status(block, static_cast<uint32_t>(io.status), io.information);
    ctx().eax = status;
}

// 211, 226, 218: FileHandle, IoStatusBlock*, buffer, Length, class.
void NtQueryInformationFile() { information_export(xbox_NtQueryInformationFile, "NtQueryInformationFile"); }
void NtSetInformationFile() { information_export(xbox_NtSetInformationFile, "NtSetInformationFile"); }
void NtQueryVolumeInformationFile() {
    information_export(xbox_NtQueryVolumeInformationFile, "NtQueryVolumeInformationFile");
}

// 198: FileHandle, IoStatusBlock*.
void NtFlushBuffersFile() {
    const uint32_t handle = arg(0), block = arg(1);
    if (!information_call_ok(block, 0, 0, "NtFlushBuffersFile")) return;
    HostIoStatus io{};
    const uint32_t status = xbox_NtFlushBuffersFile(kernel_handle_to_host(handle), &io);
    write_io_status(block, static_cast<uint32_t>(io.status), io.information);
    ctx().eax = status;
}

// 207: FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock*,
// FileInformation, Length, FileInformationClass, FileMask*, RestartScan.
// Event and APC are not used: the call completes before it returns.
void NtQueryDirectoryFile() {
    constexpr const char* kName = "NtQueryDirectoryFile";
    const uint32_t handle = arg(0), block = arg(4), buffer = arg(5), length = arg(6), info_class = arg(7),
                   mask = arg(8);
    const uint8_t restart = static_cast<uint8_t>(arg(9));
    if (!information_call_ok(block, buffer, length, kName)) return;
    XboxAnsiString host_mask;
    const XboxAnsiString* mask_ptr = nullptr;
    if (mask != 0) {
        if (!kernel_check_guest_buffer(mask, kCountedStringBytes, kName)) {
            write_io_status(block, kStatusAccessViolation, 0);
            ctx().eax = kStatusAccessViolation;
            return;
        }
        const uint16_t mask_length = ld16(mask), mask_maximum = ld16(mask + 2);
        const uint32_t mask_buffer = ld32(mask + 4);
        if (mask_buffer != 0) {
            if (!kernel_check_guest_buffer(mask_buffer, mask_length, kName)) {
                write_io_status(block, kStatusAccessViolation, 0);
                ctx().eax = kStatusAccessViolation;
                return;
            }
            host_mask = XboxAnsiString{mask_length, mask_maximum, reinterpret_cast<char*>(host_ptr(mask_buffer))};
            mask_ptr = &host_mask;
        }
    }
    HostIoStatus io{};
    const uint32_t status = xbox_NtQueryDirectoryFile(kernel_handle_to_host(handle), platform::kNullHandle, nullptr,
                                                      nullptr, &io, host_buffer(buffer), length, info_class,
                                                      mask_ptr, restart);
    write_io_status(block, static_cast<uint32_t>(io.status), io.information);
    ctx().eax = status;
}

// --- Device controls ---

// The size of the host file behind a guest handle; 0 when there is no host
// file or the query fails.
int64_t host_file_size(uint32_t guest_handle) {
    const platform::Handle host = kernel_handle_to_host(guest_handle);
    if (host == platform::kNullHandle || host == kHostInvalidHandle) return 0;
    constexpr uint32_t kStandardInformation = 5;
    uint8_t record[24] = {};
    HostIoStatus io{};
    if (!nt_success(xbox_NtQueryInformationFile(host, &io, record, sizeof record, kStandardInformation))) return 0;
    int64_t end_of_file;
    std::memcpy(&end_of_file, record + 8, sizeof end_of_file);
    return end_of_file;
}

// The DVD device: a MODE SENSE(10) gets the authentication page; any other
// request succeeds with a zeroed output buffer.
void dvd_device_control(uint32_t block, uint32_t code, uint32_t input, uint32_t input_length, uint32_t output,
                        uint32_t output_length) {
    constexpr const char* kName = "NtDeviceIoControlFile";
    GuestContext& c = ctx();
    if (input != 0 && input_length >= kPassThroughMinBytes) {
        if (!kernel_check_guest_buffer(input, kPassThroughMinBytes, kName)) {
            write_io_status(block, kStatusAccessViolation, 0);
            c.eax = kStatusAccessViolation;
            return;
        }
        if (ld8(input + kPassThroughCdb) == kScsiModeSense10) {
            const uint32_t data_length = ld32(input + kPassThroughDataLength);
            const uint32_t data = ld32(input + kPassThroughDataBuffer);
            std::fprintf(stderr, "  [FILE] DVD MODE SENSE(10) page 0x%02X, %u bytes -> authentication page\n",
                         ld8(input + kPassThroughCdb + 2) & 0x3F, data_length);
            std::fflush(stderr);
            if (data != 0 && data_length != 0) {
                if (!kernel_check_guest_buffer(data, data_length, kName)) {
                    write_io_status(block, kStatusAccessViolation, 0);
                    c.eax = kStatusAccessViolation;
                    return;
                }
                // Mode parameter header (data length 0x1A), then the
                // authentication page 0x3E of 18 bytes, as far as it fits.
                fill(data, 0, data_length);
                if (data_length > 1) {
                    st8(data + 0, 0);
                    st8(data + 1, 0x1A);
                }
                if (data_length > 9) {
                    st8(data + 8, 0x3E);
                    st8(data + 9, 0x12);
                }
                if (data_length > 12) {
                    st8(data + 10, 1);
                    st8(data + 11, 1);
                    st8(data + 12, 1);
                }
            }
            st8(input + kPassThroughScsiStatus, 0);
            write_io_status(block, kStatusSuccess, input_length);
            c.eax = kStatusSuccess;
            return;
        }
    }
    std::fprintf(stderr, "  [FILE] DVD device IOCTL 0x%X (in=%u out=%u) -> STATUS_SUCCESS\n", code, input_length,
                 output_length);
    std::fflush(stderr);
    if (output != 0 && output_length != 0) {
        if (!kernel_check_guest_buffer(output, output_length, kName)) {
            write_io_status(block, kStatusAccessViolation, 0);
            c.eax = kStatusAccessViolation;
            return;
        }
        fill(output, 0, output_length);
    }
    write_io_status(block, kStatusSuccess, output_length);
    c.eax = kStatusSuccess;
}

// 196: FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock*,
// IoControlCode, InputBuffer, InputBufferLength, OutputBuffer,
// OutputBufferLength. Event and APC are not used.
void NtDeviceIoControlFile() {
    constexpr const char* kName = "NtDeviceIoControlFile";
    GuestContext& c = ctx();
    const uint32_t handle = arg(0), block = arg(4), code = arg(5), input = arg(6), input_length = arg(7),
                   output = arg(8), output_length = arg(9);
    if (!optional_buffer_ok(block, kIoStatusBlockBytes, kName)) {
        c.eax = kStatusAccessViolation;
        return;
    }
    if (handle == kDvdDeviceHandle) {
        dvd_device_control(block, code, input, input_length, output, output_length);
        return;
    }
    uint32_t status = kStatusNotSupported;
    uint32_t information = 0;
    uint32_t record_bytes = 0;
    if (code == kIoctlDiskGetPartitionInfo) {
        record_bytes = kPartitionRecordBytes;
    } else if (code == kIoctlDiskGetDriveGeometry) {
        record_bytes = kGeometryRecordBytes;
    } else {
        std::fprintf(stderr, "  [FILE] NtDeviceIoControlFile(0x%X) - unhandled\n", code);
        std::fflush(stderr);
    }
    if (record_bytes != 0) {
        if (output == 0 || output_length < record_bytes) {
            status = kStatusBufferTooSmall;
        } else if (!kernel_check_guest_buffer(output, record_bytes, kName)) {
            status = kStatusAccessViolation;
        } else if (code == kIoctlDiskGetPartitionInfo) {
            fill(output, 0, kPartitionRecordBytes);
            st64(output + 0, 0);                                               // StartingOffset
            st64(output + 8, static_cast<uint64_t>(host_file_size(handle)));  // PartitionLength
            st32(output + 16, 0);                                              // HiddenSectors
            st32(output + 20, 1);                                              // PartitionNumber
            st8(output + 24, 6);                                               // PartitionType
            st8(output + 25, 1);                                               // BootIndicator
            st8(output + 26, 1);                                               // RecognizedPartition
            status = kStatusSuccess;
            information = kPartitionRecordBytes;
        } else {
            st64(output + 0, 1216);  // Cylinders
            st32(output + 8, 11);    // MediaType: fixed media
            st32(output + 12, 255);  // TracksPerCylinder
            st32(output + 16, 63);   // SectorsPerTrack
            st32(output + 20, 512);  // BytesPerSector
            status = kStatusSuccess;
            information = kGeometryRecordBytes;
        }
    }
    write_io_status(block, status, information);
    c.eax = status;
}

// 200: the layout of NtDeviceIoControlFile, FsControlCode at 20.
void NtFsControlFile() {
    GuestContext& c = ctx();
    const uint32_t block = arg(4);
    std::fprintf(stderr, "  [FILE] NtFsControlFile(0x%X) - stub\n", arg(5));
    std::fflush(stderr);
    if (!optional_buffer_ok(block, kIoStatusBlockBytes, "NtFsControlFile")) {
        c.eax = kStatusAccessViolation;
        return;
    }
    write_io_status(block, kStatusNotSupported, 0);
    c.eax = kStatusNotSupported;
}

// --- Symbolic links and sections ---

// 215: LinkHandle, LinkTarget*, ReturnedLength*. Every link resolves to the
// DVD drive.
void NtQuerySymbolicLinkObject() {
    constexpr const char* kName = "NtQuerySymbolicLinkObject";
    GuestContext& c = ctx();
    const uint32_t target = arg(1), returned = arg(2);
    if (!optional_buffer_ok(returned, 4, kName) || !optional_buffer_ok(target, kCountedStringBytes, kName)) {
        c.eax = kStatusAccessViolation;
        return;
    }
    if (returned) st32(returned, kDvdDeviceNameLength);
    if (target != 0) {
        const uint16_t maximum = ld16(target + 2);
        const uint32_t buffer = ld32(target + 4);
        if (buffer != 0 && maximum > kDvdDeviceNameLength) {
            if (!kernel_check_guest_buffer(buffer, kDvdDeviceNameLength + 1, kName)) {
                c.eax = kStatusAccessViolation;
                return;
            }
            copy_in(buffer, kDvdDeviceName, kDvdDeviceNameLength + 1);
            st16(target, kDvdDeviceNameLength);
            c.eax = kStatusSuccess;
            return;
        }
        static std::atomic<int> reported{0};
        if (reported.fetch_add(1, std::memory_order_relaxed) < 4) {
            std::fprintf(stderr,
                         "  [KERNEL] NtQuerySymbolicLinkObject: buffer 0x%08X max=%u cannot hold %u bytes; returning "
                         "STATUS_BUFFER_TOO_SMALL\n",
                         buffer, maximum, kDvdDeviceNameLength + 1);
            std::fflush(stderr);
        }
    }
    c.eax = kStatusBufferTooSmall;
}

// 327, 328: Section*.
void XeLoadSection() { ctx().eax = kernel_section_reference(arg(0), true); }
void XeUnloadSection() { ctx().eax = kernel_section_reference(arg(0), false); }

constexpr KernelExportRow kFileExports[] = {
    {66, IoCreateFile, "IoCreateFile"},
    {190, NtCreateFile, "NtCreateFile"},
    {195, NtDeleteFile, "NtDeleteFile"},
    {196, NtDeviceIoControlFile, "NtDeviceIoControlFile"},
    {198, NtFlushBuffersFile, "NtFlushBuffersFile"},
    {200, NtFsControlFile, "NtFsControlFile"},
    {202, NtOpenFile, "NtOpenFile"},
    {207, NtQueryDirectoryFile, "NtQueryDirectoryFile"},
    {210, NtQueryFullAttributesFile, "NtQueryFullAttributesFile"},
    {211, NtQueryInformationFile, "NtQueryInformationFile"},
    {215, NtQuerySymbolicLinkObject, "NtQuerySymbolicLinkObject"},
    {218, NtQueryVolumeInformationFile, "NtQueryVolumeInformationFile"},
    {226, NtSetInformationFile, "NtSetInformationFile"},
    {327, XeLoadSection, "XeLoadSection"},
    {328, XeUnloadSection, "XeUnloadSection"},
};

}  // namespace

std::span<const KernelExportRow> file_exports() { return kFileExports; }

}  // namespace kernel
