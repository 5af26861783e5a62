#include "app/xdvdfs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/discovery.h"
#include "app/installer.h"

namespace {

constexpr uint32_t kEntryHeaderSize = 14;  // the fields before the name
constexpr char kProcFdPrefix[] = "/proc/self/fd/";

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool read_at(std::FILE* f, uint64_t offset, void* buffer, size_t size) {
    if (fseeko(f, off_t(offset), SEEK_SET) != 0) return false;
    return std::fread(buffer, 1, size, f) == size;
}

// A name the destination may hold: no separators, no drive colon, not "." or
// "..", no NUL or control bytes. shown gets a printable form for the message.
bool name_acceptable(const uint8_t* name, size_t length, std::string* shown) {
    bool ok = true;
    shown->clear();
    for (size_t i = 0; i < length; ++i) {
        uint8_t c = name[i];
        if (c < 0x20 || c == 0x7F) {
            ok = false;
            shown->push_back('?');
            continue;
        }
        if (c == '/' || c == '\\' || c == ':') ok = false;
        shown->push_back(char(c));
    }
    if (*shown == "." || *shown == "..") ok = false;
    return ok;
}

void folder_list_error(uint32_t sector, uint32_t size, const std::string& destination) {
    launcher_error(
        "Cannot read the disc image's folder list at sector %u (%u bytes, for %s): the image may be cut short or "
        "damaged.",
        sector, size, destination.c_str());
}

void cut_short_error() { launcher_error("The disc image is cut short (a damaged or incomplete download?)."); }

// Byte offset of a sector of the partition.
uint64_t sector_offset(const XdvdfsImage& image, uint32_t sector) {
    return image.partition + uint64_t(sector) * kXdvdfsSectorSize;
}

int copy_file(XdvdfsImage& image, uint32_t sector, uint32_t size, const std::string& path) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        launcher_error("Cannot write %s: %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    auto fail = [&] {
        std::fclose(out);
        return -1;
    };
    if (fseeko(image.file, off_t(sector_offset(image, sector)), SEEK_SET) != 0) {
        launcher_error("Cannot read the disc image at sector %u (for %s): %s", sector, path.c_str(),
                       std::strerror(errno));
        return fail();
    }
    uint64_t done = 0;
    while (done < size) {
        if (install_cancel_requested()) {
            launcher_error("Cancelled.");
            return fail();
        }
        size_t chunk = size_t(std::min<uint64_t>(size - done, kXdvdfsCopyChunk));
        if (std::fread(image.buffer.data(), 1, chunk, image.file) != chunk) {
            cut_short_error();
            return fail();
        }
        if (std::fwrite(image.buffer.data(), 1, chunk, out) != chunk) {
            launcher_error("Cannot write %s: %s", path.c_str(), std::strerror(errno));
            return fail();
        }
        done += chunk;
        install_report_progress(image.bytes_written + done, image.bytes_to_write);
    }
    if (std::fclose(out) != 0) {
        launcher_error("Cannot write %s: %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    image.files_written++;
    image.bytes_written += size;
    if (image.files_written % 25 == 0)
        std::fprintf(stderr, "  %llu files, %llu MB\n", (unsigned long long)image.files_written,
                     (unsigned long long)(image.bytes_written >> 20));
    return 0;
}

}  // namespace

int xdvdfs_extract_dir(XdvdfsImage& image, uint32_t first_sector, uint32_t size, const std::string& destination) {
    if (size == 0) return 0;
    // A damaged or hostile image may nest folders without end, claim a huge
    // list, point past its end, or make the walk read far more lists than a
    // real disc holds: refuse each before reading.
    const uint64_t start = sector_offset(image, first_sector);
    image.dir_bytes_read += size;
    if (image.depth >= kXdvdfsMaxDepth || size > kXdvdfsMaxDirSize || start + size > image.image_size ||
        image.dir_bytes_read > kXdvdfsMaxDirBytesPerWalk) {
        folder_list_error(first_sector, size, destination);
        return -1;
    }
    std::vector<uint8_t> list(size);
    if (!read_at(image.file, start, list.data(), size)) {
        folder_list_error(first_sector, size, destination);
        return -1;
    }
    // A list is walked once per pass: one reached again leads back to itself
    // or an ancestor (a loop), or is shared (which could multiply the walk).
    // Lists without entries are exempt: an image may give all its empty
    // folders one list, and nothing can loop through them.
    bool marked = false;
    auto mark = [&] {
        if (marked) return true;
        marked = true;
        return image.visited.insert(first_sector).second;
    };

    std::string shown;
    for (uint32_t sector_start = 0; sector_start < size; sector_start += kXdvdfsSectorSize) {
        const uint32_t part = std::min<uint32_t>(kXdvdfsSectorSize, size - sector_start);
        if (part <= 13) continue;
        const uint8_t* s = list.data() + sector_start;
        uint32_t pos = 0;
        while (pos + kEntryHeaderSize <= part) {
            const uint8_t* e = s + pos;
            const uint8_t name_length = e[13];
            if ((get16(e) == 0xFFFF && get16(e + 2) == 0xFFFF) || name_length == 0 ||
                pos + kEntryHeaderSize + name_length > part)
                break;
            if (!mark()) {
                folder_list_error(first_sector, size, destination);
                return -1;
            }
            const uint32_t sector = get32(e + 4);
            const uint32_t entry_size = get32(e + 8);
            const bool is_dir = (e[12] & kXdvdfsAttrDirectory) != 0;
            if (!name_acceptable(e + kEntryHeaderSize, name_length, &shown)) {
                launcher_error("The disc image has an unexpected file name in %s: \"%s\"", destination.c_str(),
                               shown.c_str());
                return -1;
            }
            const std::string path = destination + "/" + shown;
            if (is_dir) {
                if (!image.counting && make_folders(path) != 0) {
                    report_folder_error(path);
                    return -1;
                }
                image.depth++;
                int r = xdvdfs_extract_dir(image, sector, entry_size, path);
                image.depth--;
                if (r != 0) return r;
            } else if (image.counting) {
                // Every file must lie inside the image: found now, before any copying.
                if (entry_size != 0 && sector_offset(image, sector) + entry_size > image.image_size) {
                    cut_short_error();
                    return -1;
                }
                image.bytes_to_write += entry_size;
            } else if (copy_file(image, sector, entry_size, path) != 0) {
                return -1;
            }
            pos = (pos + kEntryHeaderSize + name_length + 3) & ~3u;
        }
    }
    return 0;
}

int xdvdfs_extract_image(const std::string& image_path, const std::string& destination) {
    XdvdfsImage image;
    image.file = std::fopen(image_path.c_str(), "rb");
    if (!image.file) {
        if (image_path.rfind(kProcFdPrefix, 0) == 0)
            launcher_error("The chosen file cannot be read from where it is: copy it to the phone's storage first.");
        else
            launcher_error("Cannot open %s: %s", image_path.c_str(), std::strerror(errno));
        return -1;
    }
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{image.file};

    if (fseeko(image.file, 0, SEEK_END) == 0) {
        off_t end = ftello(image.file);
        if (end > 0) image.image_size = uint64_t(end);
    }
    uint8_t volume[kXdvdfsSectorSize];
    bool found = false;
    for (uint64_t start : kXdvdfsPartitionStarts) {
        if (start + kXdvdfsVolumeOffset + sizeof(volume) > image.image_size) continue;
        if (read_at(image.file, start + kXdvdfsVolumeOffset, volume, sizeof(volume)) &&
            std::memcmp(volume, kXdvdfsMagic, kXdvdfsMagicSize) == 0) {
            image.partition = start;
            found = true;
            break;
        }
    }
    if (!found) {
        launcher_error("%s is not an Xbox disc image.", image_path.c_str());
        return -1;
    }
    const uint32_t root_sector = get32(volume + 20);
    const uint32_t root_size = get32(volume + 24);
    std::fprintf(stderr, "Extracting the game from %s ...\n", image_path.c_str());

    auto failed = [] {
        if (launcher_error_text()[0] == '\0') launcher_error("The disc image could not be read.");
        return -1;
    };
    image.counting = true;
    if (xdvdfs_extract_dir(image, root_sector, root_size, destination) != 0) return failed();
    if (make_folders(destination) != 0) {
        report_folder_error(destination);
        return -1;
    }
    image.counting = false;
    image.depth = 0;
    image.dir_bytes_read = 0;
    image.visited.clear();
    image.buffer.resize(kXdvdfsCopyChunk);
    if (xdvdfs_extract_dir(image, root_sector, root_size, destination) != 0) return failed();
    std::fprintf(stderr, "  done: %llu files, %llu MB\n", (unsigned long long)image.files_written,
                 (unsigned long long)(image.bytes_written >> 20));
    return 0;
}
