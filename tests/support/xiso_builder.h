// Builds small Xbox disc images (XDVDFS, the published layout) for tests:
// 2048-byte sectors, the volume descriptor in sector 32 ("MICROSOFT*XBOX*MEDIA",
// root folder's sector and size), folder lists of 4-byte aligned entries that
// never cross a sector (the rest of a sector is 0xFF), then the file data,
// each file starting on its own sector.
//
//   XisoBuilder b;
//   b.add_file("default.xbe", xbe_bytes);
//   b.add_file("media/movies/intro.bik", bytes);
//   b.add_dir("save");                       // an empty folder
//   std::vector<uint8_t> partition = b.build();
//   XisoBuilder::write_image(path, partition, 0xFD90000);  // sparse before the partition
//
// build() records where every folder list and entry went, so tests can damage
// single fields (loops, names, sizes) with put32() / the entry offsets.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class XisoBuilder {
public:
    static constexpr uint32_t kSectorSize = 2048;
    static constexpr uint32_t kVolumeSector = 32;
    // Entry fields.
    static constexpr uint32_t kEntLeft = 0;
    static constexpr uint32_t kEntRight = 2;
    static constexpr uint32_t kEntSector = 4;
    static constexpr uint32_t kEntSize = 8;
    static constexpr uint32_t kEntAttributes = 12;
    static constexpr uint32_t kEntNameLength = 13;
    static constexpr uint32_t kEntName = 14;
    static constexpr uint8_t kAttrDirectory = 0x10;
    static constexpr uint8_t kAttrNormal = 0x80;

    // Adds a file; missing parent folders are made. Path components are
    // split at "/" only: any other bytes (even "..") are taken as a name.
    XisoBuilder& add_file(const std::string& path, std::vector<uint8_t> data);
    XisoBuilder& add_dir(const std::string& path);

    // The partition's bytes (an image with the partition at byte 0).
    std::vector<uint8_t> build();

    // After build(): the sector and byte size of a folder's list ("" = root),
    // and the byte offset (in the partition) of the entry that names path.
    uint32_t dir_sector(const std::string& path) const { return dirs_.at(path).first; }
    uint32_t dir_size(const std::string& path) const { return dirs_.at(path).second; }
    size_t entry_offset(const std::string& path) const { return entries_.at(path); }
    uint32_t file_sector(const std::string& path) const { return files_.at(path); }

    static void put32(std::vector<uint8_t>& image, size_t offset, uint32_t value);
    // Writes the partition into a new file at byte offset (the bytes before it
    // are a hole), so full-dump offsets cost no disk space.
    static void write_image(const std::string& file, const std::vector<uint8_t>& partition, uint64_t offset = 0);

private:
    struct Node {
        std::string name;
        bool dir = false;
        std::vector<uint8_t> data;
        std::vector<std::unique_ptr<Node>> children;
    };
    Node* find_or_make(const std::string& path, bool dir);

    Node root_{"", true, {}, {}};
    std::map<std::string, std::pair<uint32_t, uint32_t>> dirs_;
    std::map<std::string, size_t> entries_;
    std::map<std::string, uint32_t> files_;
};

}  // namespace testing_support
