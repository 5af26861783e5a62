#include "app/retail_check.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Largest file read: the retail file is far smaller.
constexpr uint64_t kMaxFileSize = 0x3FFFFFF;
// Smaller files cannot hold the image header and its section-table fields.
constexpr uint64_t kMinHeaderSize = 384;

constexpr uint32_t kOffBaseAddress = 0x104;
constexpr uint32_t kOffNumberOfSections = 0x11C;
constexpr uint32_t kOffSectionHeaders = 0x120;
constexpr uint32_t kSectionHeaderSize = 56;
constexpr uint32_t kSecRawAddress = 12;
constexpr uint32_t kSecRawSize = 16;

std::atomic<const RetailTable*> g_table_override{nullptr};

uint32_t get32(const std::vector<uint8_t>& data, uint64_t offset) {
    return uint32_t(data[offset]) | uint32_t(data[offset + 1]) << 8 | uint32_t(data[offset + 2]) << 16 |
           uint32_t(data[offset + 3]) << 24;
}

// Reads the whole file: 0 with the bytes, 1 when it is empty, too large or
// cannot be read whole, -1 when it cannot be opened.
int read_file(const std::string& path, std::vector<uint8_t>* data) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return -1;
    int result = 1;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        long size = std::ftell(f);
        if (size > 0 && uint64_t(size) <= kMaxFileSize && std::fseek(f, 0, SEEK_SET) == 0) {
            data->resize(size_t(size));
            if (std::fread(data->data(), 1, data->size(), f) == data->size()) result = 0;
        }
    }
    std::fclose(f);
    return result;
}

}  // namespace

uint64_t fnv1a64(const void* data, size_t size, uint64_t hash) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        hash ^= p[i];
        hash *= kFnv1a64Prime;
    }
    return hash;
}

void xbe_check_set_table(const RetailTable* table) { g_table_override.store(table); }

const RetailTable& xbe_check_table() {
    const RetailTable* t = g_table_override.load();
    return t ? *t : kRetailTable;
}

int xbe_check_retail(const char* folder) {
    const RetailTable& table = xbe_check_table();
    const std::string path = std::string(folder) + "/default.xbe";
    const char* p = path.c_str();
    std::vector<uint8_t> data;
    int r = read_file(path, &data);
    if (r != 0) return r;
    const uint64_t size = data.size();

    if (size == table.file_size && fnv1a64(data.data(), data.size()) == table.file_digest) return 0;

    if (size < kMinHeaderSize || std::memcmp(data.data(), "XBEH", 4) != 0 ||
        get32(data, kOffNumberOfSections) != uint32_t(kRetailSectionCount)) {
        std::fprintf(stderr, "%s: not this game's XBE (%ld bytes)\n", p, long(size));
        return 1;
    }

    const uint32_t base = get32(data, kOffBaseAddress);
    const uint32_t headers_address = get32(data, kOffSectionHeaders);
    // The section headers lie in the header area, which is loaded at the base
    // address: an address below the base points outside the file.
    if (headers_address < base) return 1;
    const uint64_t headers = uint64_t(headers_address) - base;

    bool failed = false;
    for (int i = 0; i < kRetailSectionCount; ++i) {
        const RetailSection& row = table.sections[i];
        const uint64_t header = headers + uint64_t(i) * kSectionHeaderSize;
        if (header + kSectionHeaderSize > size) return 1;
        const uint32_t raw_address = get32(data, header + kSecRawAddress);
        const uint32_t raw_size = get32(data, header + kSecRawSize);
        if (raw_size != row.raw_size || uint64_t(raw_address) + raw_size > size) {
            std::fprintf(stderr, "%s: section %s is %u bytes, not %u\n", p, row.name, raw_size, row.raw_size);
            failed = true;
            continue;
        }
        const uint64_t digest = fnv1a64(data.data() + raw_address, raw_size);
        if (digest != row.digest) {
            std::fprintf(stderr, "%s: section %s differs (%016llx)\n", p, row.name, (unsigned long long)digest);
            failed = true;
        }
    }
    if (failed) return 1;
    std::fprintf(stderr, "%s: a modified header (a media patch?), the game's sections as in the retail release: accepted\n",
                 p);
    return 0;
}
