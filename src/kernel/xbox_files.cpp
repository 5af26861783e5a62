#include "kernel/xbox_files.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "guest/memory.h"
#include "guest/vcpu.h"
#include "kernel/handles.h"
#include "kernel/host_write.h"
#include "kernel/kernel_layer.h"
#include "kernel/nt_status.h"
#include "kernel/storage_paths.h"
#include "platform/files.h"

namespace {

constexpr uint32_t kStatusNoMoreFiles = 0x80000006;
constexpr uint32_t kStatusBufferOverflow = 0x80000005;
constexpr uint32_t kStatusNotImplemented = 0xC0000002;
constexpr uint32_t kStatusInvalidInfoClass = 0xC0000003;
constexpr uint32_t kStatusInfoLengthMismatch = 0xC0000004;
constexpr uint32_t kStatusEndOfFile = 0xC0000011;
constexpr uint32_t kStatusAccessDenied = 0xC0000022;
constexpr uint32_t kStatusObjectNameCollision = 0xC0000035;
constexpr uint32_t kStatusObjectPathNotFound = 0xC000003A;
constexpr uint32_t kStatusDirectoryNotEmpty = 0xC0000101;

// Host access bits kept from the desired access, and the ones that count as
// asking for access at all (without them, read access is added).
constexpr uint32_t kHostAccessMask = 0xD0110187;
constexpr uint32_t kHostAccessAny = 0xD0010187;
constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kFileReadData = 0x0001;
constexpr uint32_t kFileWriteData = 0x0002;
constexpr uint32_t kFileAppendData = 0x0004;

constexpr uint64_t kAllocationUnit = 4096;
constexpr size_t kDirEnumSlots = 64;

std::atomic<uint32_t> g_last_create_error{0};

void set_io(HostIoStatus* io, uint32_t status, uint64_t information) {
    if (!io) return;
    io->status = static_cast<int32_t>(status);
    io->information = information;
}

// The NT status of a host error.
uint32_t status_of_error(uint32_t error) {
    switch (error) {
    case platform::kFileErrorFileNotFound: return kernel::kStatusObjectNameNotFound;
    case platform::kFileErrorPathNotFound: return kStatusObjectPathNotFound;
    case platform::kFileErrorAccessDenied: return kStatusAccessDenied;
    case platform::kFileErrorAlreadyExists: return kStatusObjectNameCollision;
    case platform::kFileErrorDirNotEmpty: return kStatusDirectoryNotEmpty;
    case platform::kFileErrorInvalidHandle: return kernel::kStatusInvalidHandle;
    default: return kernel::kStatusUnsuccessful;
    }
}

void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint64_t get64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

uint64_t allocation_of(uint64_t size) { return (size + kAllocationUnit - 1) / kAllocationUnit * kAllocationUnit; }

void fill_network_open(uint8_t* out, const platform::FileInfo& info) {
    std::memset(out, 0, kFileNetworkOpenInformationSize);
    put64(out + 0, static_cast<uint64_t>(info.creation));
    put64(out + 8, static_cast<uint64_t>(info.last_access));
    put64(out + 16, static_cast<uint64_t>(info.last_write));
    put64(out + 24, static_cast<uint64_t>(info.last_write));
    put64(out + 32, allocation_of(info.size));
    put64(out + 40, info.size);
    put32(out + 48, info.attributes);
}

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool ends_with_nocase(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return platform::names_equal_nocase(s.substr(s.size() - suffix.size()), suffix);
}

// A partition image's name: "Partition*.img", at least 14 characters.
bool is_partition_image_name(std::string_view name) {
    return name.size() >= 14 && platform::names_equal_nocase(name.substr(0, 9), "Partition") &&
           ends_with_nocase(name, ".img");
}

// Wildcard match without regard to ASCII case: '*' any run, '?' any one
// character; "*.*" matches every name.
bool mask_matches(std::string_view mask, std::string_view name) {
    if (mask == "*.*") mask = "*";
    size_t m = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (m < mask.size() && (mask[m] == '?' || fold(mask[m]) == fold(name[n]))) {
            ++m;
            ++n;
        } else if (m < mask.size() && mask[m] == '*') {
            star = m++;
            resume = n;
        } else if (star != std::string_view::npos) {
            m = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    return m == mask.size();
}

// Directory enumeration state: one slot per folder handle being enumerated.
struct DirEnumSlot {
    platform::Handle directory = platform::kNullHandle;  // 0 = free
    bool started = false;
    std::vector<platform::DirEntry> entries;  // the listing the scan walks, filtered by the mask
    size_t next = 0;
    std::string folder;
};

struct DirEnumTable {
    platform::CriticalSection lock;
    DirEnumSlot slots[kDirEnumSlots];
};

DirEnumTable& dir_table() {
    static DirEnumTable table;
    return table;
}

void free_slot(DirEnumSlot& slot) {
    slot.directory = platform::kNullHandle;
    slot.started = false;
    slot.entries.clear();
    slot.entries.shrink_to_fit();
    slot.next = 0;
    slot.folder.clear();
}

struct TableGuard {
    explicit TableGuard(DirEnumTable& t) : table(t) { guest::vcpu_EnterCriticalSection(&table.lock); }
    ~TableGuard() { platform::cs_leave(&table.lock); }
    DirEnumTable& table;
};

}  // namespace

uint32_t xbox_NtCreateFile(platform::Handle* handle_out, uint32_t desired_access,
                           const XboxObjectAttributes* attributes, HostIoStatus* io_status,
                           const int64_t* /*allocation_size*/, uint32_t file_attributes, uint32_t /*share_access*/,
                           uint32_t create_disposition, uint32_t create_options) {
    if (!handle_out || !attributes) return kernel::kStatusInvalidParameter;
    char path[kHostPathCapacity];
    if (!xbox_ObjectAttributesToHostPath(attributes, path)) {
        xbox_Log(kXboxLogError, "FILE", "NtCreateFile: path translation failed");
        set_io(io_status, kStatusObjectPathNotFound, 0);
        return kStatusObjectPathNotFound;
    }

    platform::FileOpenOptions options;
    if (create_options & kFileDirectoryFile) {
        if (platform::path_is_file(path)) {
            char* slash = std::strrchr(path, '/');
            std::string_view last = slash ? std::string_view(slash + 1) : std::string_view(path);
            if (!is_partition_image_name(last)) {
                set_io(io_status, kStatusObjectPathNotFound, 0);
                return kStatusObjectPathNotFound;
            }
            if (slash && slash > path) *slash = '\0';
            xbox_Log(kXboxLogInfo, "FILE",
                     "NtCreateFile: directory open of a device image, using its containing directory instead");
        }
        if (create_disposition == kFileCreate || create_disposition == kFileOpenIf) {
            platform::make_directory(path, nullptr);
        }
        options.directory = true;
    } else {
        switch (create_disposition) {
        case kFileSupersede:
        case kFileOverwriteIf: options.disposition = platform::FileDisposition::CreateAlways; break;
        case kFileCreate: options.disposition = platform::FileDisposition::CreateNew; break;
        case kFileOpenIf: options.disposition = platform::FileDisposition::OpenAlways; break;
        case kFileOverwrite: options.disposition = platform::FileDisposition::TruncateExisting; break;
        default: options.disposition = platform::FileDisposition::OpenExisting; break;
        }
        if (create_disposition == kFileOpen && (desired_access & kFileWriteAccessBits) == 0 &&
            mods_redirect_path(path, path, sizeof path)) {
            std::fprintf(stderr, "  [MODS] %s\n", path);
        }
        options.read_only = (file_attributes & platform::kFileAttributeReadOnly) != 0;
        uint32_t access = desired_access & kHostAccessMask;
        if ((access & kHostAccessAny) == 0) access |= kGenericRead;
        options.read = (access & (kGenericRead | kGenericAll | kFileReadData)) != 0;
        options.write = (access & (kGenericWrite | kGenericAll | kFileWriteData | kFileAppendData)) != 0;
    }

    uint32_t error = 0;
    platform::Handle h = platform::file_open(path, options, &error);
    if (h == platform::kNullHandle) {
        g_last_create_error.store(error, std::memory_order_relaxed);
        xbox_Log(kXboxLogWarn, "FILE", "NtCreateFile FAILED: %s (err=%u)", path, error);
        uint32_t status = status_of_error(error);
        if (status == kernel::kStatusInvalidHandle || status == kStatusDirectoryNotEmpty) {
            status = kernel::kStatusUnsuccessful;
        }
        set_io(io_status, status, 0);
        return status;
    }
    *handle_out = h;
    set_io(io_status, kernel::kStatusSuccess, create_disposition == kFileCreate ? 2 : 1);
    return kernel::kStatusSuccess;
}

namespace {
std::atomic<KernelFileReadHook> g_file_read_hook{nullptr};
}  // namespace

void kernel_set_file_read_hook(KernelFileReadHook hook) { g_file_read_hook.store(hook); }

uint32_t xbox_NtReadFile(platform::Handle file, platform::Handle event, void* /*apc_routine*/,
                         void* /*apc_context*/, HostIoStatus* io_status, void* buffer, uint32_t length,
                         const int64_t* byte_offset) {
    if (!io_status || (!buffer && length)) return kernel::kStatusInvalidParameter;
    int64_t offset = byte_offset ? *byte_offset : -1;
    if (const KernelFileReadHook hook = g_file_read_hook.load(std::memory_order_relaxed))
        hook(platform::file_path(file), offset, length);
    // The GPU's dirty tracking must see the write before the host makes it: a
    // read(2) into a page it protects fails instead of faulting.
    kernel_host_write(buffer, length);
    uint32_t done = 0, error = 0;
    bool ok = platform::file_read(file, buffer, length, offset, &done, &error);
    if (!ok && error == platform::kFileErrorInvalidParameter && length > done) {
        // The buffer was still refused: read the rest into host memory and copy
        // it, so the write goes through the normal fault path.
        std::vector<uint8_t> bounce(length - done);
        uint32_t more = 0;
        ok = platform::file_read(file, bounce.data(), length - done, offset >= 0 ? offset + done : -1, &more, &error);
        std::memcpy(static_cast<uint8_t*>(buffer) + done, bounce.data(), more);
        done += more;
    }
    if (!ok) {
        uint32_t status = error == platform::kFileErrorInvalidHandle ? kernel::kStatusInvalidHandle
                                                                     : kernel::kStatusUnsuccessful;
        set_io(io_status, status, 0);
        return status;
    }
    if (done == 0 && length != 0) {
        set_io(io_status, kStatusEndOfFile, 0);
        return kStatusEndOfFile;
    }
    set_io(io_status, kernel::kStatusSuccess, done);
    if (event != platform::kNullHandle) platform::event_set(event);
    return kernel::kStatusSuccess;
}

uint32_t xbox_NtWriteFile(platform::Handle file, platform::Handle event, void* /*apc_routine*/,
                          void* /*apc_context*/, HostIoStatus* io_status, const void* buffer, uint32_t length,
                          const int64_t* byte_offset) {
    if (!io_status || (!buffer && length)) return kernel::kStatusInvalidParameter;
    int64_t offset = byte_offset ? *byte_offset : -1;
    uint32_t done = 0, error = 0;
    if (!platform::file_write(file, buffer, length, offset, &done, &error)) {
        uint32_t status = error == platform::kFileErrorInvalidHandle ? kernel::kStatusInvalidHandle
                                                                     : kernel::kStatusUnsuccessful;
        set_io(io_status, status, 0);
        return status;
    }
    set_io(io_status, kernel::kStatusSuccess, done);
    if (event != platform::kNullHandle) platform::event_set(event);
    return kernel::kStatusSuccess;
}

uint32_t xbox_NtDeleteFile(const XboxObjectAttributes* attributes) {
    char path[kHostPathCapacity];
    if (!xbox_ObjectAttributesToHostPath(attributes, path)) return kStatusObjectPathNotFound;
    uint32_t error = 0;
    bool ok = platform::path_is_directory(path) ? platform::remove_directory(path, &error)
                                                 : platform::delete_file(path, &error);
    if (ok) return kernel::kStatusSuccess;
    uint32_t status = status_of_error(error);
    return status == kernel::kStatusInvalidHandle ? kernel::kStatusUnsuccessful : status;
}

uint32_t xbox_NtQueryInformationFile(platform::Handle file, HostIoStatus* io_status, void* buffer, uint32_t length,
                                     uint32_t info_class) {
    if (!io_status || !buffer) return kernel::kStatusInvalidParameter;
    uint32_t size = 0;
    switch (info_class) {
    case kFileBasicInformation: size = kFileBasicInformationSize; break;
    case kFileStandardInformation: size = kFileStandardInformationSize; break;
    case kFilePositionInformation: size = kFilePositionInformationSize; break;
    case kFileNetworkOpenInformation: size = kFileNetworkOpenInformationSize; break;
    default:
        xbox_Log(kXboxLogWarn, "FILE", "NtQueryInformationFile: unhandled class %d", static_cast<int>(info_class));
        return kStatusNotImplemented;
    }
    if (length < size) return kStatusInfoLengthMismatch;
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t error = 0;
    if (info_class == kFilePositionInformation) {
        int64_t position = 0;
        if (!platform::file_get_position(file, &position, &error)) {
            return error == platform::kFileErrorInvalidHandle ? kernel::kStatusInvalidHandle
                                                              : kernel::kStatusUnsuccessful;
        }
        put64(out, static_cast<uint64_t>(position));
    } else {
        platform::FileInfo info;
        if (!platform::file_info(file, &info, &error)) {
            return error == platform::kFileErrorInvalidHandle ? kernel::kStatusInvalidHandle
                                                              : kernel::kStatusUnsuccessful;
        }
        if (info_class == kFileBasicInformation) {
            std::memset(out, 0, size);
            put64(out + 0, static_cast<uint64_t>(info.creation));
            put64(out + 8, static_cast<uint64_t>(info.last_access));
            put64(out + 16, static_cast<uint64_t>(info.last_write));
            put64(out + 24, static_cast<uint64_t>(info.last_write));
            put32(out + 32, info.attributes);
        } else if (info_class == kFileStandardInformation) {
            std::memset(out, 0, size);
            put64(out + 0, allocation_of(info.size));
            put64(out + 8, info.size);
            put32(out + 16, info.links);
            out[20] = 0;
            out[21] = info.directory ? 1 : 0;
        } else {
            fill_network_open(out, info);
        }
    }
    set_io(io_status, kernel::kStatusSuccess, size);
    return kernel::kStatusSuccess;
}

uint32_t xbox_NtSetInformationFile(platform::Handle file, HostIoStatus* io_status, void* buffer, uint32_t length,
                                   uint32_t info_class) {
    if (!io_status || !buffer) return kernel::kStatusInvalidParameter;
    const auto* in = static_cast<const uint8_t*>(buffer);
    uint32_t needed = 0;
    switch (info_class) {
    case kFileBasicInformation: needed = 24; break;
    case kFileDispositionInformation: needed = 1; break;
    case kFilePositionInformation:
    case kFileAllocationInformation:
    case kFileEndOfFileInformation: needed = 8; break;
    default:
        std::fprintf(stderr, "  [FILE] NtSetInformationFile: unhandled class %d\n", static_cast<int>(info_class));
        return kStatusNotImplemented;
    }
    if (length < needed) return kStatusInfoLengthMismatch;
    if (!platform::handle_valid(file) || !platform::file_path(file)) return kernel::kStatusInvalidHandle;
    uint32_t error = 0;
    switch (info_class) {
    case kFileBasicInformation:
        // Times only (the creation time cannot be set here); attributes are not
        // applied and the host's answer does not matter.
        platform::file_set_times(file, static_cast<int64_t>(get64(in + 8)), static_cast<int64_t>(get64(in + 16)),
                                 nullptr);
        break;
    case kFileDispositionInformation:
        if (in[0] != 0 && !platform::file_delete_now(file, &error)) {
            xbox_Log(kXboxLogWarn, "FILE", "SetFileDispositionInfo failed: err=%u", error);
            uint32_t status = status_of_error(error);
            set_io(io_status, status, 0);
            return status;
        }
        break;
    case kFilePositionInformation: {
        auto offset = static_cast<int64_t>(get64(in));
        if (!platform::file_set_position(file, offset, &error)) {
            xbox_Log(kXboxLogWarn, "FILE", "SetFilePosition failed: offset=%lld err=%u", static_cast<long long>(offset),
                     error);
            return kernel::kStatusUnsuccessful;
        }
        break;
    }
    case kFileAllocationInformation:
        if (!platform::file_reserve(file, get64(in), &error)) {
            // The host refused the reservation: the end of file goes there.
            platform::file_set_size(file, get64(in), nullptr);
        }
        break;
    case kFileEndOfFileInformation: {
        auto size = static_cast<int64_t>(get64(in));
        int64_t position = 0;
        platform::file_get_position(file, &position, nullptr);
        if (size < 0 || !platform::file_set_size(file, static_cast<uint64_t>(size), &error)) {
            xbox_Log(kXboxLogWarn, "FILE", "SetEndOfFile failed: size=%lld err=%u", static_cast<long long>(size),
                     error);
            return kernel::kStatusUnsuccessful;
        }
        // A position beyond the new end moves to the end.
        if (position > size) platform::file_set_position(file, size, nullptr);
        break;
    }
    }
    io_status->status = static_cast<int32_t>(kernel::kStatusSuccess);
    return kernel::kStatusSuccess;
}

uint32_t xbox_NtQueryVolumeInformationFile(platform::Handle file, HostIoStatus* io_status, void* buffer,
                                           uint32_t length, uint32_t info_class) {
    if (!io_status || !buffer) return kernel::kStatusInvalidParameter;
    if (info_class != kFileFsSizeInformation) {
        xbox_Log(kXboxLogWarn, "FILE", "NtQueryVolumeInformationFile: unhandled class %d", static_cast<int>(info_class));
        return kStatusNotImplemented;
    }
    if (length < kFileFsSizeInformationSize) return kStatusInfoLengthMismatch;
    const char* path_text = platform::file_path(file);
    const std::string path = path_text ? path_text : ".";
    uint64_t total = 0, available = 0;
    int64_t total_units = 0x100000, available_units = 0x80000;
    if (platform::volume_space(path.c_str(), &total, &available)) {
        total_units = static_cast<int64_t>(total >> 14);
        available_units = static_cast<int64_t>(available >> 14);
    }
    auto* out = static_cast<uint8_t*>(buffer);
    put64(out + 0, static_cast<uint64_t>(total_units));
    put64(out + 8, static_cast<uint64_t>(available_units));
    put32(out + 16, 32);
    put32(out + 20, 512);
    set_io(io_status, kernel::kStatusSuccess, kFileFsSizeInformationSize);
    return kernel::kStatusSuccess;
}

uint32_t xbox_NtFlushBuffersFile(platform::Handle file, HostIoStatus* io_status) {
    platform::file_flush(file, nullptr);
    set_io(io_status, kernel::kStatusSuccess, 0);
    return kernel::kStatusSuccess;
}

uint32_t xbox_NtQueryFullAttributesFile(const XboxObjectAttributes* attributes, void* network_open_out) {
    if (!network_open_out) return kernel::kStatusInvalidParameter;
    char path[kHostPathCapacity];
    if (!xbox_ObjectAttributesToHostPath(attributes, path)) return kStatusObjectPathNotFound;
    platform::FileInfo info;
    uint32_t error = 0;
    if (!platform::path_info(path, &info, &error)) {
        return (error == platform::kFileErrorFileNotFound || error == platform::kFileErrorPathNotFound)
                   ? kernel::kStatusObjectNameNotFound
                   : kernel::kStatusUnsuccessful;
    }
    fill_network_open(static_cast<uint8_t*>(network_open_out), info);
    return kernel::kStatusSuccess;
}

uint32_t xbox_NtQueryDirectoryFile(platform::Handle directory, platform::Handle /*event*/, void* /*apc_routine*/,
                                   void* /*apc_context*/, HostIoStatus* io_status, void* buffer, uint32_t length,
                                   uint32_t info_class, const XboxAnsiString* file_mask, uint8_t restart_scan) {
    if (!io_status || !buffer) return kernel::kStatusInvalidParameter;
    io_status->information = 0;
    if (info_class != kFileDirectoryInformation) {
        io_status->status = static_cast<int32_t>(kStatusInvalidInfoClass);
        return kStatusInvalidInfoClass;
    }
    if (length < kFileDirectoryEntryFixedSize) {
        io_status->status = static_cast<int32_t>(kStatusInfoLengthMismatch);
        return kStatusInfoLengthMismatch;
    }
    if (!platform::file_is_directory(directory)) {
        uint32_t status = platform::file_path(directory) ? kernel::kStatusInvalidParameter
                                                         : kernel::kStatusInvalidHandle;
        io_status->status = static_cast<int32_t>(status);
        return status;
    }

    DirEnumTable& table = dir_table();
    TableGuard guard(table);
    DirEnumSlot* slot = nullptr;
    for (DirEnumSlot& s : table.slots) {
        if (s.directory == directory) {
            slot = &s;
            break;
        }
    }
    if (!slot) {
        for (DirEnumSlot& s : table.slots) {
            if (s.directory == platform::kNullHandle) {
                slot = &s;
                slot->directory = directory;
                slot->started = false;
                break;
            }
        }
    }
    if (!slot) {
        io_status->status = static_cast<int32_t>(kernel::kStatusInsufficientResources);
        return kernel::kStatusInsufficientResources;
    }

    if (restart_scan || !slot->started) {
        const char* folder = platform::file_path(directory);
        if (!folder) {
            free_slot(*slot);
            io_status->status = static_cast<int32_t>(kernel::kStatusInvalidHandle);
            return kernel::kStatusInvalidHandle;
        }
        slot->folder = folder;
        std::string mask;
        if (file_mask && file_mask->buffer) mask.assign(file_mask->buffer, file_mask->length);
        if (size_t nul = mask.find('\0'); nul != std::string::npos) mask.resize(nul);
        std::vector<platform::DirEntry> listing;
        slot->entries.clear();
        slot->next = 0;
        if (platform::list_directory(slot->folder.c_str(), &listing, nullptr)) {
            for (auto& e : listing) {
                if (mask.empty() || mask_matches(mask, e.name)) slot->entries.push_back(std::move(e));
            }
        }
        if (slot->entries.empty()) {
            slot->started = false;
            io_status->status = static_cast<int32_t>(kStatusNoMoreFiles);
            return kStatusNoMoreFiles;
        }
        slot->started = true;
    }

    // Files of 2 GiB or more cannot be described to the game; folders always can.
    while (slot->next < slot->entries.size()) {
        const platform::DirEntry& e = slot->entries[slot->next];
        if (e.info.directory || e.info.size < 0x80000000ull) break;
        ++slot->next;
    }
    if (slot->next >= slot->entries.size()) {
        free_slot(*slot);
        io_status->status = static_cast<int32_t>(kStatusNoMoreFiles);
        return kStatusNoMoreFiles;
    }

    const platform::DirEntry& entry = slot->entries[slot->next];
    platform::FileInfo info = entry.info;
    std::string full = slot->folder + "/" + entry.name;
    char mod[kHostPathCapacity];
    if (!info.directory && full.size() < kHostPathCapacity && mods_redirect_path(full.c_str(), mod, sizeof mod)) {
        platform::FileInfo mod_info;
        if (platform::path_info(mod, &mod_info, nullptr)) info.size = mod_info.size;
    }
    auto name_length = static_cast<uint32_t>(entry.name.size());
    auto* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, length);
    put32(out + 0, 0);
    put32(out + 4, 0);
    put64(out + 8, static_cast<uint64_t>(info.creation));
    put64(out + 16, static_cast<uint64_t>(info.last_access));
    put64(out + 24, static_cast<uint64_t>(info.last_write));
    put64(out + 32, static_cast<uint64_t>(info.last_write));
    put64(out + 40, info.size);
    put64(out + 48, allocation_of(info.size));
    put32(out + 56, info.attributes);
    put32(out + 60, name_length);
    io_status->information = kFileDirectoryEntryFixedSize + name_length;
    if (kFileDirectoryEntryFixedSize + static_cast<uint64_t>(name_length) > length) {
        // The entry stays current so that a call with a larger buffer gets it.
        io_status->status = static_cast<int32_t>(kStatusBufferOverflow);
        return kStatusBufferOverflow;
    }
    std::memcpy(out + kFileDirectoryEntryFixedSize, entry.name.data(), name_length);
    ++slot->next;
    io_status->status = static_cast<int32_t>(kernel::kStatusSuccess);
    return kernel::kStatusSuccess;
}

void xbox_ForgetDirectoryHandle(platform::Handle handle) {
    if (handle == platform::kNullHandle) return;
    DirEnumTable& table = dir_table();
    TableGuard guard(table);
    for (DirEnumSlot& s : table.slots) {
        if (s.directory == handle) free_slot(s);
    }
}

uint32_t xbox_LastCreateError() { return g_last_create_error.load(std::memory_order_relaxed); }

int32_t host_video_busy() { return 0; }
int32_t host_video_play(const char* /*path*/) { return -1; }

uint32_t xbox_NtClose(platform::Handle handle) {
    if (handle == platform::kNullHandle || handle == ~platform::Handle{0}) return kernel::kStatusInvalidHandle;
    xbox_ForgetDirectoryHandle(handle);
    return platform::handle_close(handle) ? kernel::kStatusSuccess : kernel::kStatusInvalidHandle;
}

uint32_t xbox_NtOpenFile(platform::Handle* handle_out, uint32_t desired_access, const XboxObjectAttributes* attributes,
                         HostIoStatus* io_status, uint32_t share_access, uint32_t open_options) {
    return xbox_NtCreateFile(handle_out, desired_access, attributes, io_status, nullptr, 0, share_access, kFileOpen,
                             open_options);
}

uint32_t xbox_IoCreateFile(platform::Handle* handle_out, uint32_t desired_access, const XboxObjectAttributes* attributes,
                           HostIoStatus* io_status, const int64_t* allocation_size, uint32_t file_attributes,
                           uint32_t share_access, uint32_t create_disposition, uint32_t create_options,
                           uint32_t /*options*/) {
    return xbox_NtCreateFile(handle_out, desired_access, attributes, io_status, allocation_size, file_attributes,
                             share_access, create_disposition, create_options);
}

uint32_t xbox_NtFsControlFile(platform::Handle, platform::Handle, void*, void*, HostIoStatus* io_status,
                              uint32_t control_code, void*, uint32_t, void*, uint32_t) {
    xbox_Log(kXboxLogWarn, "FILE", "NtFsControlFile(0x%X) - stub", control_code);
    set_io(io_status, kStatusNotImplemented, 0);
    return kStatusNotImplemented;
}

uint32_t xbox_NtDeviceIoControlFile(platform::Handle, platform::Handle, void*, void*, HostIoStatus* io_status,
                                    uint32_t control_code, void*, uint32_t, void*, uint32_t) {
    xbox_Log(kXboxLogWarn, "FILE", "NtDeviceIoControlFile(0x%X) - stub", control_code);
    set_io(io_status, kStatusNotImplemented, 0);
    return kStatusNotImplemented;
}

uint32_t xbox_NtOpenSymbolicLinkObject(uint32_t* handle_out, const XboxObjectAttributes* /*attributes*/) {
    if (handle_out) *handle_out = kSymbolicLinkHandle;
    return kernel::kStatusSuccess;
}

uint32_t xbox_NtQuerySymbolicLinkObject(uint32_t /*link*/, XboxAnsiString* target, uint32_t* returned_length) {
    static constexpr char kTarget[] = "\\Device\\CdRom0";
    constexpr uint16_t kLength = sizeof kTarget - 1;
    if (target && target->buffer && target->maximum_length > kLength) {
        std::memcpy(target->buffer, kTarget, kLength);
        target->length = kLength;
    }
    if (returned_length) *returned_length = kLength;
    return kernel::kStatusSuccess;
}

namespace {
const char* section_name(const XboxSectionHeader* section) {
    if (section->name == 0 || !kernel_guest_span_ok(section->name, 1)) return "<null>";
    return reinterpret_cast<const char*>(guest::host_ptr(section->name));
}
}  // namespace

uint32_t xbox_XeLoadSection(XboxSectionHeader* section) {
    if (!section) return kernel::kStatusInvalidParameter;
    int32_t count = std::atomic_ref<int32_t>(section->reference_count).fetch_add(1) + 1;
    xbox_Log(kXboxLogDebug, "XBOX", "XeLoadSection: '%s' at %p (size=%u, refcount=%d)", section_name(section),
             static_cast<void*>(guest::host_ptr(section->virtual_address)), section->virtual_size, count);
    return kernel::kStatusSuccess;
}

uint32_t xbox_XeUnloadSection(XboxSectionHeader* section) {
    if (!section) return kernel::kStatusInvalidParameter;
    int32_t count = std::atomic_ref<int32_t>(section->reference_count).fetch_sub(1) - 1;
    xbox_Log(kXboxLogDebug, "XBOX", "XeUnloadSection: '%s' (refcount=%d)", section_name(section), count);
    return kernel::kStatusSuccess;
}
