// The second kernel layer's file calls: the host side of the kernel's file
// services. The first layer's file exports read the guest's arguments, turn
// guest handles into host handles (platform::Handle of kind File) and guest
// strings into host records, and call these. Paths go through
// xbox_ObjectAttributesToHostPath (kernel/storage_paths.h), read-only opens
// through the mods redirect. Host file work goes through platform/files.h.
//
// Every call answers an NT status (kernel/nt_status.h). I/O status records are
// HostIoStatus (kernel/xbox_io_manager.h). Reads write into the caller's buffer
// only after the kernel's host-write hook (kernel/host_write.h) has been told.
#pragma once

#include <cstdint>

#include "kernel/xbox_io_manager.h"
#include "kernel/xbox_records.h"
#include "platform/sync.h"

// Create dispositions, create options and access bits the calls look at.
inline constexpr uint32_t kFileSupersede = 0;
inline constexpr uint32_t kFileOpen = 1;
inline constexpr uint32_t kFileCreate = 2;
inline constexpr uint32_t kFileOpenIf = 3;
inline constexpr uint32_t kFileOverwrite = 4;
inline constexpr uint32_t kFileOverwriteIf = 5;
inline constexpr uint32_t kFileDirectoryFile = 0x00000001;  // create option: open a folder
// Write-type access bits: write data, append data, write attributes, delete,
// generic all, generic write. An open asking for none of them is read-only.
inline constexpr uint32_t kFileWriteAccessBits = 0x50010106;

// Information classes.
inline constexpr uint32_t kFileDirectoryInformation = 1;
inline constexpr uint32_t kFileBasicInformation = 4;
inline constexpr uint32_t kFileStandardInformation = 5;
inline constexpr uint32_t kFileDispositionInformation = 13;
inline constexpr uint32_t kFilePositionInformation = 14;
inline constexpr uint32_t kFileAllocationInformation = 19;
inline constexpr uint32_t kFileEndOfFileInformation = 20;
inline constexpr uint32_t kFileNetworkOpenInformation = 34;
inline constexpr uint32_t kFileFsSizeInformation = 3;  // volume class

// Record sizes (the Xbox kernel's layouts; times are 100-ns units since 1601).
inline constexpr uint32_t kFileBasicInformationSize = 40;
inline constexpr uint32_t kFileStandardInformationSize = 24;
inline constexpr uint32_t kFilePositionInformationSize = 8;
inline constexpr uint32_t kFileNetworkOpenInformationSize = 56;
inline constexpr uint32_t kFileFsSizeInformationSize = 24;
inline constexpr uint32_t kFileDirectoryEntryFixedSize = 64;  // then the 8-bit name

// Opens or creates a file or folder. handle_out receives the host handle;
// allocation_size is ignored. Statuses: 0 (information 2 after a create, 1
// otherwise); 0xC000000D for a null handle_out or attributes; 0xC000003A for a
// path that cannot be translated or a regular file opened as a folder; by the
// host's error: 0xC0000034 not found, 0xC000003A path not found, 0xC0000022
// access denied, 0xC0000035 exists, 0xC0000001 other.
uint32_t xbox_NtCreateFile(platform::Handle* handle_out, uint32_t desired_access,
                           const XboxObjectAttributes* attributes, HostIoStatus* io_status,
                           const int64_t* allocation_size, uint32_t file_attributes, uint32_t share_access,
                           uint32_t create_disposition, uint32_t create_options);

// Reads length bytes at *byte_offset (null or negative: the current position;
// the position ends after the bytes read either way). 0 with information =
// bytes read; 0xC0000011 when nothing was read of a non-zero length; 0xC0000001
// on a host failure; 0xC000000D for a null io_status. A non-zero event is set on
// success. apc_routine and apc_context are ignored.
uint32_t xbox_NtReadFile(platform::Handle file, platform::Handle event, void* apc_routine, void* apc_context,
                         HostIoStatus* io_status, void* buffer, uint32_t length, const int64_t* byte_offset);
// Called before every read with the file's host path (null when unknown), the
// offset (-1: the current position) and the byte count. Null: no hook. The
// shell's intro skip installs one at start-up.
using KernelFileReadHook = void (*)(const char* path, int64_t offset, uint32_t count);
void kernel_set_file_read_hook(KernelFileReadHook hook);
// The same for writes, without the end-of-file rule.
uint32_t xbox_NtWriteFile(platform::Handle file, platform::Handle event, void* apc_routine, void* apc_context,
                          HostIoStatus* io_status, const void* buffer, uint32_t length, const int64_t* byte_offset);

// Deletes the named file, else the named (empty) folder. 0, 0xC000003A for a
// path that cannot be translated, else the status of the host's error.
uint32_t xbox_NtDeleteFile(const XboxObjectAttributes* attributes);

// Classes 4, 5, 14 and 34; others 0xC0000002. A buffer shorter than the record
// gives 0xC0000004 (info length mismatch) and nothing is written.
uint32_t xbox_NtQueryInformationFile(platform::Handle file, HostIoStatus* io_status, void* buffer, uint32_t length,
                                     uint32_t info_class);
// Classes 4, 13, 14, 19 and 20; others 0xC0000002. A failed delete (13)
// answers the status of the host's error.
uint32_t xbox_NtSetInformationFile(platform::Handle file, HostIoStatus* io_status, void* buffer, uint32_t length,
                                   uint32_t info_class);
// Class 3 (size, in 16 KiB units); others 0xC0000002.
uint32_t xbox_NtQueryVolumeInformationFile(platform::Handle file, HostIoStatus* io_status, void* buffer,
                                           uint32_t length, uint32_t info_class);
uint32_t xbox_NtFlushBuffersFile(platform::Handle file, HostIoStatus* io_status);
// Fills the 56-byte network-open record of the named file or folder.
uint32_t xbox_NtQueryFullAttributesFile(const XboxObjectAttributes* attributes, void* network_open_out);

// One directory entry per call (class 1 only, else 0xC0000003), matching the
// mask case-insensitively (* and ?; no mask: every entry); "." and "..", and
// files of 2 GiB or more, are skipped. 0x80000006 at the end. A buffer that
// cannot hold the fixed part gives 0xC0000004; one that holds the fixed part
// but not the name gives 0x80000005 (buffer overflow) with the fixed part
// filled and the full size as information. 0xC000009A when 64 folders are
// already being enumerated.
uint32_t xbox_NtQueryDirectoryFile(platform::Handle directory, platform::Handle event, void* apc_routine,
                                   void* apc_context, HostIoStatus* io_status, void* buffer, uint32_t length,
                                   uint32_t info_class, const XboxAnsiString* file_mask, uint8_t restart_scan);
// Drops the enumeration state of a folder handle; the first layer's NtClose
// calls it before it closes the handle.
void xbox_ForgetDirectoryHandle(platform::Handle handle);
// The host error of the most recent failed create (for the first layer's log).
uint32_t xbox_LastCreateError();

// Host movie hooks: no host movie player exists, so busy answers 0 and play -1.
int32_t host_video_busy();
int32_t host_video_play(const char* path);

// Entries only the second layer's ordinal table names.
uint32_t xbox_NtClose(platform::Handle handle);
uint32_t xbox_NtOpenFile(platform::Handle* handle_out, uint32_t desired_access, const XboxObjectAttributes* attributes,
                         HostIoStatus* io_status, uint32_t share_access, uint32_t open_options);
uint32_t xbox_IoCreateFile(platform::Handle* handle_out, uint32_t desired_access, const XboxObjectAttributes* attributes,
                           HostIoStatus* io_status, const int64_t* allocation_size, uint32_t file_attributes,
                           uint32_t share_access, uint32_t create_disposition, uint32_t create_options,
                           uint32_t options);
uint32_t xbox_NtFsControlFile(platform::Handle file, platform::Handle event, void* apc_routine, void* apc_context,
                              HostIoStatus* io_status, uint32_t control_code, void* input, uint32_t input_length,
                              void* output, uint32_t output_length);
uint32_t xbox_NtDeviceIoControlFile(platform::Handle file, platform::Handle event, void* apc_routine,
                                    void* apc_context, HostIoStatus* io_status, uint32_t control_code, void* input,
                                    uint32_t input_length, void* output, uint32_t output_length);
uint32_t xbox_NtOpenSymbolicLinkObject(uint32_t* handle_out, const XboxObjectAttributes* attributes);
uint32_t xbox_NtQuerySymbolicLinkObject(uint32_t link, XboxAnsiString* target, uint32_t* returned_length);

// A loadable section header of the executable, as it lies in guest memory
// (the section calls take a host pointer to it). Nothing is loaded or freed:
// the calls only count references.
struct XboxSectionHeader {
    uint32_t flags;
    uint32_t virtual_address;
    uint32_t virtual_size;
    uint32_t file_address;
    uint32_t file_size;
    uint32_t name;  // guest address of the 8-bit name, 0 for none
    int32_t reference_count;
    uint32_t head_reference_count;
    uint32_t tail_reference_count;
    uint8_t digest[20];
};
static_assert(sizeof(XboxSectionHeader) == 56);
uint32_t xbox_XeLoadSection(XboxSectionHeader* section);
uint32_t xbox_XeUnloadSection(XboxSectionHeader* section);
