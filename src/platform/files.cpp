#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/env.h"

namespace platform {
namespace {

struct OpenFile {
    int fd = -1;
    bool directory = false;
    std::string path;
};

void destroy_open_file(void* payload) {
    auto* file = static_cast<OpenFile*>(payload);
    if (file->fd >= 0) ::close(file->fd);
    delete file;
}

OpenFile* open_file(Handle h) { return static_cast<OpenFile*>(handle_payload(h, HandleKind::File)); }

// Keeps the file alive for one call: a second handle holds a reference, so a
// close on another thread meanwhile cannot free the descriptor under the call.
// (With the registry full, the call goes on without it.)
struct FileRef {
    explicit FileRef(Handle h) : extra(handle_duplicate(h)) { file = open_file(extra ? extra : h); }
    ~FileRef() {
        if (extra) handle_close(extra);
    }
    FileRef(const FileRef&) = delete;
    FileRef& operator=(const FileRef&) = delete;
    Handle extra;
    OpenFile* file = nullptr;
};

void set_error(uint32_t* error, uint32_t value) {
    if (error) *error = value;
}

std::string parent_of(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (!slash) return ".";
    if (slash == path) return "/";
    return std::string(path, slash);
}

// The host error number of an errno; path (when given) tells a missing file
// in an existing folder apart from a missing folder.
uint32_t map_errno(int e, const char* path = nullptr) {
    switch (e) {
    case ENOENT:
        if (path) {
            struct stat st;
            std::string parent = parent_of(path);
            if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kFileErrorFileNotFound;
            return kFileErrorPathNotFound;
        }
        return kFileErrorFileNotFound;
    case ENOTDIR: return kFileErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY: return kFileErrorAccessDenied;
    case EEXIST: return kFileErrorAlreadyExists;
    case ENOTEMPTY: return kFileErrorDirNotEmpty;
    case ENOSPC:
    case EDQUOT: return kFileErrorDiskFull;
    case ENAMETOOLONG: return kFileErrorNameTooLong;
    case EMFILE:
    case ENFILE: return kFileErrorTooManyOpenFiles;
    case EBADF: return kFileErrorInvalidHandle;
    case EINVAL: return kFileErrorInvalidParameter;
    default: return kFileErrorGeneral;
    }
}

constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;

int64_t filetime_of(const struct timespec& ts) {
    return kUnixEpochIn100ns + static_cast<int64_t>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
}

struct timespec timespec_of(int64_t filetime) {
    int64_t unix100 = filetime - kUnixEpochIn100ns;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(unix100 / 10000000LL);
    int64_t rest = unix100 % 10000000LL;
    if (rest < 0) {
        rest += 10000000LL;
        ts.tv_sec -= 1;
    }
    ts.tv_nsec = static_cast<long>(rest * 100);
    return ts;
}

void fill_info(const struct statx& sx, FileInfo* info) {
    auto ts = [](const struct statx_timestamp& t) {
        struct timespec s;
        s.tv_sec = t.tv_sec;
        s.tv_nsec = t.tv_nsec;
        return filetime_of(s);
    };
    info->directory = S_ISDIR(sx.stx_mode);
    info->size = info->directory ? 0 : sx.stx_size;
    info->last_access = ts(sx.stx_atime);
    info->last_write = ts(sx.stx_mtime);
    info->change = ts(sx.stx_ctime);
    info->creation = (sx.stx_mask & STATX_BTIME) ? ts(sx.stx_btime) : info->last_write;
    info->links = sx.stx_nlink;
    if (info->directory) {
        info->attributes = kFileAttributeDirectory;
    } else if ((sx.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        info->attributes = kFileAttributeReadOnly;
    } else {
        info->attributes = kFileAttributeNormal;
    }
}

bool statx_at(int dirfd, const char* path, int flags, FileInfo* info, uint32_t* error) {
    struct statx sx;
    if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        set_error(error, map_errno(errno, flags & AT_EMPTY_PATH ? nullptr : path));
        return false;
    }
    fill_info(sx, info);
    return true;
}

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string folded(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = fold(c);
    return out;
}

bool less_nocase(const std::string& a, const std::string& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char x = fold(a[i]), y = fold(b[i]);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

bool write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void forget_parent_listing(const char* path);

// A temporary name beside path for atomic replacement, unique within the
// process too: two threads that replace the same file at once must never
// write into one temporary file (the last rename wins, whole).
std::string temporary_beside(const char* path) {
    static std::atomic<uint64_t> counter{0};
    return std::string(path) + ".tmp" + std::to_string(::getpid()) + "." +
           std::to_string(counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

}  // namespace

Handle file_open(const char* path, const FileOpenOptions& options, uint32_t* error) {
    if (!path || !*path) {
        set_error(error, kFileErrorPathNotFound);
        return kNullHandle;
    }
    int fd = -1;
    bool directory = false;
    if (options.directory) {
        fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            set_error(error, map_errno(errno, path));
            return kNullHandle;
        }
        directory = true;
    } else {
        int flags = O_CLOEXEC;
        bool needs_write = options.write;
        switch (options.disposition) {
        case FileDisposition::CreateAlways: flags |= O_CREAT | O_TRUNC; needs_write = true; break;
        case FileDisposition::OpenExisting: break;
        case FileDisposition::CreateNew: flags |= O_CREAT | O_EXCL; break;
        case FileDisposition::OpenAlways: flags |= O_CREAT; break;
        case FileDisposition::TruncateExisting: flags |= O_TRUNC; needs_write = true; break;
        }
        // A folder is never opened as a file.
        struct stat st;
        if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
            set_error(error, options.disposition == FileDisposition::CreateNew ? kFileErrorAlreadyExists
                                                                                : kFileErrorAccessDenied);
            return kNullHandle;
        }
        mode_t mode = options.read_only ? 0444 : 0666;
        fd = ::open(path, flags | (needs_write ? O_RDWR : O_RDONLY), mode);
        if (fd < 0 && errno == EACCES && needs_write && !options.read) {
            fd = ::open(path, flags | O_WRONLY, mode);
        }
        if (fd < 0) {
            set_error(error, map_errno(errno, path));
            return kNullHandle;
        }
    }
    auto* file = new OpenFile;
    file->fd = fd;
    file->directory = directory;
    char resolved[PATH_MAX];
    file->path = ::realpath(path, resolved) ? resolved : path;
    Handle h = handle_create_object(HandleKind::File, file, destroy_open_file);
    if (h == kNullHandle) {
        destroy_open_file(file);
        set_error(error, kFileErrorTooManyOpenFiles);
    }
    return h;
}

const char* file_path(Handle h) {
    OpenFile* f = open_file(h);
    return f ? f->path.c_str() : nullptr;
}

bool file_is_directory(Handle h) {
    OpenFile* f = open_file(h);
    return f && f->directory;
}

bool file_read(Handle h, void* buffer, uint32_t length, int64_t offset, uint32_t* done, uint32_t* error) {
    if (done) *done = 0;
    FileRef ref(h);
    OpenFile* f = ref.file;
    if (!f) {
        set_error(error, kFileErrorInvalidHandle);
        return false;
    }
    if (f->directory) {
        set_error(error, kFileErrorAccessDenied);
        return false;
    }
    char* p = static_cast<char*>(buffer);
    uint32_t total = 0;
    bool ok = true;
    int saved = 0;
    while (total < length) {
        ssize_t n = offset >= 0 ? ::pread(f->fd, p + total, length - total, offset + total)
                                : ::read(f->fd, p + total, length - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            saved = errno;
            ok = false;
            break;
        }
        if (n == 0) break;
        total += static_cast<uint32_t>(n);
    }
    if (offset >= 0) ::lseek(f->fd, offset + total, SEEK_SET);
    if (done) *done = total;
    if (!ok) {
        set_error(error, saved == EFAULT  ? kFileErrorInvalidParameter
                         : saved == EBADF ? kFileErrorAccessDenied
                                          : map_errno(saved));
    }
    return ok;
}

bool file_write(Handle h, const void* buffer, uint32_t length, int64_t offset, uint32_t* done, uint32_t* error) {
    if (done) *done = 0;
    FileRef ref(h);
    OpenFile* f = ref.file;
    if (!f) {
        set_error(error, kFileErrorInvalidHandle);
        return false;
    }
    if (f->directory) {
        set_error(error, kFileErrorAccessDenied);
        return false;
    }
    const char* p = static_cast<const char*>(buffer);
    uint32_t total = 0;
    bool ok = true;
    int saved = 0;
    while (total < length) {
        ssize_t n = offset >= 0 ? ::pwrite(f->fd, p + total, length - total, offset + total)
                                : ::write(f->fd, p + total, length - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            saved = errno;
            ok = false;
            break;
        }
        total += static_cast<uint32_t>(n);
    }
    if (offset >= 0) ::lseek(f->fd, offset + total, SEEK_SET);
    if (done) *done = total;
    // The descriptor is live, so EBADF means it was not opened for writing.
    if (!ok) set_error(error, saved == EBADF ? kFileErrorAccessDenied : map_errno(saved));
    return ok;
}

bool file_get_position(Handle h, int64_t* position, uint32_t* error) {
    FileRef ref(h);
    OpenFile* f = ref.file;
    if (!f) {
        set_error(error, kFileErrorInvalidHandle);
        return false;
    }
    off_t at = ::lseek(f->fd, 0, SEEK_CUR);
    if (at < 0) {
        set_error(error, map_errno(errno));
        return false;
    }
    *position = at;
    return true;
}

bool file_set_position(Handle h, int64_t position, uint32_t* error) {
    FileRef ref(h);
    OpenFile* f = ref.file;
    if (!f) {
        set_error(error, kFileErrorInvalidHandle);
        return false;
    }
    if (position < 0 || ::lseek(f->fd, position, SEEK_SET) < 0) {
        set_error(error, position < 0 ? kFileErrorInvalidParameter : map_errno(errno));
        return false;
    }
    return true;
}

bool file_set_size(Handle h, uint64_t size, uint32_t* error) {
    FileRef ref(h);
    OpenFile* f = ref.file;
    if (!f) {
        set_error(error, kFileErrorInvalidHandle);
        return false;
    }
    if (size > static_cast<uint64_t>(INT64_MAX) || ::ftruncate(f->fd, static_cast<off_t>(size)) != 0) {
        set_error(error, size > static_cast<uint64_t>(INT64_MAX) ? kFileErrorInvalidParameter : map_errno(errno));
        return false;
    }
    return true;
}

bool file_reserve(Handle h, uint64_t size, uint32_t* error) {
    FileRef ref(h);
    OpenFile* f = ref.file;
    if (!f) {
        set_error(error, kFileErrorInvalidHandle);
        return false;
    }
    struct stat st;
    if (::fstat(f->fd, &st) != 0) {
        set_error(error, map_errno(errno));
        return false;
    }
    if (size < static_cast<uint64_t>(st.st_size)) return file_set_size(h, size, error);
    if (size > static_cast<uint64_t>(st.st_size) && size <= static_cast<uint64_t>(INT64_MAX)) {
        // Best effort: not every file system can reserve without growing.
        ::fallocate(f->fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    }
    return true;
}

bool file_set_times(Handle h, int64_t last_access, int64_t last_write, uint32_t* error) {
    FileRef ref(h);
    OpenFile* f = ref.file;
    if (!f) {
        set_error(error, kFileErrorInvalidHandle);
        return false;
    }
    struct timespec times[2];
    auto pick = [](int64_t t, struct timespec* out) {
        if (t == 0 || t == -1) {
            out->tv_sec = 0;
            out->tv_nsec = UTIME_OMIT;
        } else {
            *out = timespec_of(t);
        }
    };
    pick(last_access, &times[0]);
    pick(last_write, &times[1]);
    if (::futimens(f->fd, times) != 0) {
        set_error(error, map_errno(errno));
        return false;
    }
    return true;
}

bool file_flush(Handle h, uint32_t* error) {
    FileRef ref(h);
    OpenFile* f = ref.file;
    if (!f) {
        set_error(error, kFileErrorInvalidHandle);
        return false;
    }
    if (!f->directory && ::fsync(f->fd) != 0 && errno != EINVAL) {
        set_error(error, map_errno(errno));
        return false;
    }
    return true;
}

bool file_info(Handle h, FileInfo* info, uint32_t* error) {
    FileRef ref(h);
    OpenFile* f = ref.file;
    if (!f) {
        set_error(error, kFileErrorInvalidHandle);
        return false;
    }
    return statx_at(f->fd, "", AT_EMPTY_PATH, info, error);
}

bool file_delete_now(Handle h, uint32_t* error) {
    FileRef ref(h);
    OpenFile* f = ref.file;
    if (!f) {
        set_error(error, kFileErrorInvalidHandle);
        return false;
    }
    int r = f->directory ? ::rmdir(f->path.c_str()) : ::unlink(f->path.c_str());
    if (r != 0) {
        set_error(error, map_errno(errno, f->path.c_str()));
        return false;
    }
    forget_parent_listing(f->path.c_str());
    return true;
}

bool path_info(const char* path, FileInfo* info, uint32_t* error) {
    if (!path || !*path) {
        set_error(error, kFileErrorPathNotFound);
        return false;
    }
    return statx_at(AT_FDCWD, path, 0, info, error);
}

bool path_is_file(const char* path) {
    struct stat st;
    return path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool path_is_directory(const char* path) {
    struct stat st;
    return path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_directory(const char* path, uint32_t* error) {
    if (::mkdir(path, 0777) == 0 || path_is_directory(path)) return true;
    set_error(error, map_errno(errno, path));
    return false;
}

bool make_directories(const char* path, uint32_t* error) {
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty()) {
        set_error(error, kFileErrorPathNotFound);
        return false;
    }
    if (path_is_directory(p.c_str())) return true;
    size_t slash = p.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::string parent = p.substr(0, slash);
        if (!make_directories(parent.c_str(), error)) return false;
    }
    return make_directory(p.c_str(), error);
}

bool delete_file(const char* path, uint32_t* error) {
    struct stat st;
    if (::lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        set_error(error, kFileErrorAccessDenied);
        return false;
    }
    if (::unlink(path) != 0) {
        set_error(error, map_errno(errno, path));
        return false;
    }
    forget_parent_listing(path);
    return true;
}

bool remove_directory(const char* path, uint32_t* error) {
    if (::rmdir(path) != 0) {
        set_error(error, errno == ENOTDIR ? kFileErrorInvalidParameter : map_errno(errno, path));
        return false;
    }
    forget_parent_listing(path);
    return true;
}

bool rename_replace(const char* from, const char* to, uint32_t* error) {
    if (::rename(from, to) != 0) {
        set_error(error, map_errno(errno, from));
        return false;
    }
    forget_parent_listing(from);
    return true;
}

bool copy_file(const char* from, const char* to, uint32_t* error) {
    int in = ::open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        set_error(error, map_errno(errno, from));
        return false;
    }
    std::string tmp = temporary_beside(to);
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        set_error(error, map_errno(errno, tmp.c_str()));
        ::close(in);
        return false;
    }
    std::vector<char> buf(1 << 16);
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!write_all(out, buf.data(), static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    if (ok && ::fsync(out) != 0) ok = false;
    int saved = errno;
    ::close(in);
    ::close(out);
    if (ok && ::rename(tmp.c_str(), to) != 0) {
        saved = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        set_error(error, map_errno(saved));
    }
    return ok;
}

bool make_sized_file(const char* path, uint64_t size, uint32_t* error) {
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        set_error(error, map_errno(errno, path));
        return false;
    }
    struct stat st;
    bool ok = true;
    if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < size) {
        ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
        if (!ok) set_error(error, map_errno(errno));
    }
    ::close(fd);
    return ok;
}

bool write_file_atomic(const char* path, const void* data, size_t size, uint32_t* error) {
    std::string tmp = temporary_beside(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        set_error(error, map_errno(errno, tmp.c_str()));
        return false;
    }
    bool ok = write_all(fd, data, size) && ::fsync(fd) == 0;
    int saved = errno;
    ::close(fd);
    if (ok && ::rename(tmp.c_str(), path) != 0) {
        saved = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        set_error(error, map_errno(saved));
    }
    return ok;
}

bool append_file(const char* path, const void* data, size_t size, uint32_t* error) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        set_error(error, map_errno(errno, path));
        return false;
    }
    bool ok = write_all(fd, data, size);
    if (!ok) set_error(error, map_errno(errno));
    ::close(fd);
    return ok;
}

bool read_whole_file(const char* path, std::string* out, uint32_t* error) {
    out->clear();
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        set_error(error, map_errno(errno, path));
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        set_error(error, kFileErrorAccessDenied);
        ::close(fd);
        return false;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            set_error(error, map_errno(errno));
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

bool list_directory(const char* path, std::vector<DirEntry>* entries, uint32_t* error) {
    entries->clear();
    int dfd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        set_error(error, map_errno(errno, path));
        return false;
    }
    DIR* dir = ::fdopendir(dfd);
    if (!dir) {
        set_error(error, map_errno(errno));
        ::close(dfd);
        return false;
    }
    while (struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        DirEntry entry;
        entry.name = e->d_name;
        // An entry that vanished meanwhile, or a dangling link, is left out.
        if (!statx_at(dfd, e->d_name, 0, &entry.info, nullptr)) continue;
        entries->push_back(std::move(entry));
    }
    ::closedir(dir);
    std::sort(entries->begin(), entries->end(),
              [](const DirEntry& a, const DirEntry& b) { return less_nocase(a.name, b.name); });
    return true;
}

bool volume_space(const char* path, uint64_t* total, uint64_t* available) {
    struct statvfs vfs;
    if (::statvfs(path, &vfs) != 0) return false;
    *total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    *available = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return true;
}

std::string current_directory() {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

std::string local_app_data_folder() {
    if (const char* v = env_get("LOCALAPPDATA"); v && *v) return v;
    if (const char* v = env_get("XDG_DATA_HOME"); v && *v) return v;
    if (const char* v = env_get("HOME"); v && *v) return std::string(v) + "/.local/share";
    return {};
}

bool names_equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Case-insensitive resolution

namespace {

struct Listing {
    struct timespec mtime {};
    struct timespec ctime {};
    std::unordered_set<std::string> exact;
    std::unordered_map<std::string, std::string> by_folded;  // folded name -> first name in sorted order
};

struct ListingCache {
    std::mutex lock;
    std::unordered_map<std::string, Listing> folders;
};

ListingCache& listing_cache() {
    static ListingCache cache;
    return cache;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

const std::string* find_in(const Listing& listing, const std::string& name, const std::string& key) {
    if (auto e = listing.exact.find(name); e != listing.exact.end()) return &*e;
    if (auto f = listing.by_folded.find(key); f != listing.by_folded.end()) return &f->second;
    return nullptr;
}

// The real name of name in folder dir, or "" when none matches. A cached
// listing answers hits without touching the file system; a miss re-reads the
// listing when the folder changed since it was read.
std::string match_in_folder(const std::string& dir, const std::string& name) {
    const std::string key = folded(name);
    ListingCache& cache = listing_cache();
    std::lock_guard<std::mutex> guard(cache.lock);
    auto it = cache.folders.find(dir);
    const std::string* cached = nullptr;
    if (it != cache.folders.end()) {
        if (auto e = it->second.exact.find(name); e != it->second.exact.end()) return *e;
        cached = find_in(it->second, name, key);
    }
    // A name in another case, or no name: valid only while the folder is
    // unchanged (a file with the exact name may have appeared).
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (it != cache.folders.end()) cache.folders.erase(it);
        return {};
    }
    if (it != cache.folders.end() && same_time(it->second.mtime, st.st_mtim) &&
        same_time(it->second.ctime, st.st_ctim)) {
        return cached ? *cached : std::string();
    }
    Listing listing;
    listing.mtime = st.st_mtim;
    listing.ctime = st.st_ctim;
    if (DIR* d = ::opendir(dir.c_str())) {
        std::vector<std::string> names;
        while (struct dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            names.emplace_back(e->d_name);
        }
        ::closedir(d);
        std::sort(names.begin(), names.end(), less_nocase);
        for (auto& n : names) {
            listing.by_folded.emplace(folded(n), n);
            listing.exact.insert(std::move(n));
        }
    }
    // Bound the cache: a run touches a few hundred folders at most.
    if (cache.folders.size() >= 4096) cache.folders.clear();
    it = cache.folders.insert_or_assign(dir, std::move(listing)).first;
    const std::string* real = find_in(it->second, name, key);
    return real ? *real : std::string();
}

// Drops the cached listing of the folder that holds path (after a removal,
// which a later hit could otherwise still answer with the old name).
void forget_parent_listing(const char* path) {
    std::string parent = parent_of(path);
    ListingCache& cache = listing_cache();
    std::lock_guard<std::mutex> guard(cache.lock);
    cache.folders.erase(parent);
    cache.folders.erase(path);
}

}  // namespace

void resolve_nocase(const std::string& base, std::string_view relative, std::string* out) {
    std::string path = base;
    bool exists = true;
    size_t start = 0;
    std::string component;
    while (start <= relative.size()) {
        size_t slash = relative.find('/', start);
        if (slash == std::string_view::npos) slash = relative.size();
        component.assign(relative.substr(start, slash - start));
        start = slash + 1;
        if (component.empty()) continue;
        std::string dir = path.empty() ? std::string("/") : path;
        if (path.empty() || path.back() != '/') path += '/';
        if (exists) {
            std::string real = match_in_folder(dir, component);
            if (real.empty()) {
                exists = false;
            } else {
                path += real;
                continue;
            }
        }
        path += component;
    }
    *out = std::move(path);
}

void resolve_nocase_reset() {
    ListingCache& cache = listing_cache();
    std::lock_guard<std::mutex> guard(cache.lock);
    cache.folders.clear();
}

}  // namespace platform
