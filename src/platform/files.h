// Host files and folders: open files behind host handles (HandleKind::File in
// the handle registry of platform/sync.h), whole-path operations, folder
// listings and the case-insensitive resolution of paths below a root.
//
// Paths are UTF-8 with "/" separators. Failures report a host error number in
// the numbering the kernel's logs print (the same as sync_last_error): see the
// kFileError constants. Times are 100-ns units since 1601-01-01 UTC.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sync.h"

namespace platform {

inline constexpr uint32_t kFileErrorNone = 0;
inline constexpr uint32_t kFileErrorFileNotFound = 2;
inline constexpr uint32_t kFileErrorPathNotFound = 3;
inline constexpr uint32_t kFileErrorTooManyOpenFiles = 4;
inline constexpr uint32_t kFileErrorAccessDenied = 5;
inline constexpr uint32_t kFileErrorInvalidHandle = 6;
inline constexpr uint32_t kFileErrorGeneral = 31;
inline constexpr uint32_t kFileErrorHandleEof = 38;
inline constexpr uint32_t kFileErrorInvalidParameter = 87;
inline constexpr uint32_t kFileErrorDiskFull = 112;
inline constexpr uint32_t kFileErrorDirNotEmpty = 145;
inline constexpr uint32_t kFileErrorAlreadyExists = 183;
inline constexpr uint32_t kFileErrorNameTooLong = 206;

inline constexpr uint32_t kFileAttributeReadOnly = 0x01;
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeNormal = 0x80;

enum class FileDisposition : uint8_t {
    CreateAlways,      // create, or truncate an existing file
    OpenExisting,      // fail when missing
    CreateNew,         // fail when present (kFileErrorAlreadyExists)
    OpenAlways,        // open, or create when missing
    TruncateExisting,  // fail when missing, else truncate
};

struct FileOpenOptions {
    bool read = true;
    bool write = false;
    FileDisposition disposition = FileDisposition::OpenExisting;
    bool directory = false;  // open a folder (only OpenExisting); a file is refused
    bool read_only = false;  // a file this open creates gets no write permission
};

struct FileInfo {
    uint64_t size = 0;
    int64_t creation = 0;     // birth time where the file system keeps one, else last write
    int64_t last_access = 0;
    int64_t last_write = 0;
    int64_t change = 0;       // last status change
    uint32_t attributes = 0;  // kFileAttribute bits
    uint32_t links = 0;
    bool directory = false;
};

struct DirEntry {
    std::string name;
    FileInfo info;
};

// Opens a file (or, with options.directory, a folder). A folder opened without
// options.directory is refused with kFileErrorAccessDenied. 0 on failure with
// *error set (error may be null).
Handle file_open(const char* path, const FileOpenOptions& options, uint32_t* error);
// The absolute path the handle was opened with, symbolic links resolved; null
// for a handle that is not an open file. The text lives as long as the file:
// copy it before the handle may be closed.
const char* file_path(Handle file);
bool file_is_directory(Handle file);

// Reads or writes at offset (negative: the current position); the position
// ends after the bytes moved either way. Regular files move all bytes but at
// the end of the file. *done holds the bytes moved, also on failure.
bool file_read(Handle file, void* buffer, uint32_t length, int64_t offset, uint32_t* done, uint32_t* error);
bool file_write(Handle file, const void* buffer, uint32_t length, int64_t offset, uint32_t* done, uint32_t* error);

bool file_get_position(Handle file, int64_t* position, uint32_t* error);
bool file_set_position(Handle file, int64_t position, uint32_t* error);
// New end of file (grows sparse); the position does not move.
bool file_set_size(Handle file, uint64_t size, uint32_t* error);
// Reserves space up to size without changing the end of file; a size below the
// end of file truncates there (the allocation cannot be smaller than the data).
bool file_reserve(Handle file, uint64_t size, uint32_t* error);
// Last access and last write times; a value of 0 or -1 leaves that time alone
// (the creation time cannot be set here).
bool file_set_times(Handle file, int64_t last_access, int64_t last_write, uint32_t* error);
bool file_flush(Handle file, uint32_t* error);
bool file_info(Handle file, FileInfo* info, uint32_t* error);
// Removes the file or (empty) folder the handle names, now; the handle stays
// usable for I/O until closed.
bool file_delete_now(Handle file, uint32_t* error);

// Whole-path operations.
bool path_info(const char* path, FileInfo* info, uint32_t* error);
bool path_is_file(const char* path);
bool path_is_directory(const char* path);
// One level; true when the folder exists afterwards.
bool make_directory(const char* path, uint32_t* error);
// With every missing parent.
bool make_directories(const char* path, uint32_t* error);
bool delete_file(const char* path, uint32_t* error);
bool remove_directory(const char* path, uint32_t* error);
// Replaces to atomically.
bool rename_replace(const char* from, const char* to, uint32_t* error);
// Copies through a temporary file beside to, flushed and renamed over it.
bool copy_file(const char* from, const char* to, uint32_t* error);
// Creates the file when missing and, when it is shorter than size, extends it
// to exactly size without writing data (sparse where the file system allows).
bool make_sized_file(const char* path, uint64_t size, uint32_t* error);
// Writes path atomically: a temporary file beside it, flushed and synced, then
// renamed over it.
bool write_file_atomic(const char* path, const void* data, size_t size, uint32_t* error);
// Appends bytes to path (created when missing).
bool append_file(const char* path, const void* data, size_t size, uint32_t* error);
// Reads the whole file (a regular file only).
bool read_whole_file(const char* path, std::string* out, uint32_t* error);

// Every entry but "." and "..", sorted by name without regard to ASCII case.
bool list_directory(const char* path, std::vector<DirEntry>* entries, uint32_t* error);

// Total and caller-available bytes of the volume that holds path.
bool volume_space(const char* path, uint64_t* total, uint64_t* available);

// The current directory (absolute), "" when it cannot be read.
std::string current_directory();
// The local application-data folder: LOCALAPPDATA when set, else
// XDG_DATA_HOME, else $HOME/.local/share; "" when none is known.
std::string local_app_data_folder();

// ASCII case folding and comparison, the rule of every case-insensitive name
// match below.
bool names_equal_nocase(std::string_view a, std::string_view b);

// Resolves relative ("/"-separated components, none "", "." or "..") below
// the existing folder base: each component that exists with exactly that name
// is kept, else the first entry of the folder's listing that equals it without
// regard to case; from the first component that matches nothing on, the rest
// keep their given case. Listings are cached per folder: a name the cached
// listing holds in exactly that case costs no system call; any other lookup
// checks the folder's modification and status-change times and re-reads the
// listing when they moved. Removals and renames through this service drop the
// listings they touch; a file another program removes can still be answered
// with its name until its folder is read again (the open then fails as for any
// missing file). Writes base + "/" + the resolved components to *out.
void resolve_nocase(const std::string& base, std::string_view relative, std::string* out);
// Drops every cached listing (tests, and after changes the cache cannot see).
void resolve_nocase_reset();

}  // namespace platform
