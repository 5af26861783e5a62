// First layer: the exports through which the game opens, queries and controls
// files and devices. They read the guest's arguments, check every guest record
// and buffer they read or fill (kernel_check_guest_buffer), convert handles and
// object attributes, and leave paths and host files to the second layer
// (kernel/xbox_files.h). Answered here without a host object: the DVD drive
// "\Device\CdRom0" (a fixed handle; a MODE SENSE(10) gets the DVD
// authentication page) and the partition and geometry queries on storage
// images. Guest I/O status blocks are {Status, Information} (two 32-bit words);
// the guest receives the low 32 bits of the host information.
#pragma once

#include <cstdint>

// Guest control codes answered by NtDeviceIoControlFile.
inline constexpr uint32_t kIoctlDiskGetPartitionInfo = 0x74004;
inline constexpr uint32_t kIoctlDiskGetDriveGeometry = 0x70000;

// The common body of NtCreateFile, IoCreateFile and NtOpenFile (guest
// addresses and values as the guest passed them). Returns the NT status; the
// guest handle is written to file_handle (when non-zero) only on success.
uint32_t kernel_create_file(uint32_t file_handle, uint32_t desired_access, uint32_t object_attributes,
                            uint32_t io_status_block, uint32_t file_attributes, uint32_t share_access,
                            uint32_t create_disposition, uint32_t create_options);

// XeLoadSection (up) and XeUnloadSection (down): the reference count of the
// guest section header at section + 24 goes up by one, or down by one unless
// it is 0. Nothing is loaded: every section is mapped at start-up.
uint32_t kernel_section_reference(uint32_t section, bool up);
