// Reader of Xbox disc images (the XDVDFS file system, 2048-byte sectors,
// little-endian): finds the game partition, walks its folders and copies the
// files out. A bare image has the partition at byte 0; full disc dumps have it
// at 0xFD90000 or 0x18300000.
//
// Images come from players' downloads and may be damaged or hostile: every
// read is checked against the image's size, folder lists are capped (each, and
// all read in one walk), a folder whose list was already walked in this pass
// (a loop back to itself or an ancestor) or that nests too deep is refused, and
// names that could leave the destination or hold control bytes are refused.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

inline constexpr uint32_t kXdvdfsSectorSize = 2048;
inline constexpr uint64_t kXdvdfsVolumeOffset = 0x10000;  // sector 32 of the partition
inline constexpr char kXdvdfsMagic[] = "MICROSOFT*XBOX*MEDIA";
inline constexpr size_t kXdvdfsMagicSize = 20;
// Partition starts tried in this order.
inline constexpr uint64_t kXdvdfsPartitionStarts[] = {0, 0xFD90000, 0x18300000};
// Limits against damaged images: the deepest folder nesting, and the largest
// folder list read at once (a real game's lists are a few KB).
inline constexpr int kXdvdfsMaxDepth = 64;
inline constexpr uint32_t kXdvdfsMaxDirSize = 16u << 20;
// The most folder-list bytes one walk of the tree reads (all lists of a real
// game together are far smaller).
inline constexpr uint64_t kXdvdfsMaxDirBytesPerWalk = 256ull << 20;
// Files are copied in chunks of this size.
inline constexpr uint32_t kXdvdfsCopyChunk = 0x100000;

// Directory entry attribute bit of a folder.
inline constexpr uint8_t kXdvdfsAttrDirectory = 0x10;

struct XdvdfsImage {
    std::FILE* file = nullptr;
    uint64_t image_size = 0;       // bytes in the image file
    uint64_t partition = 0;        // byte offset of the game partition
    uint64_t files_written = 0;
    uint64_t bytes_written = 0;
    uint64_t bytes_to_write = 0;   // summed by the counting pass
    bool counting = false;         // counting pass: nothing is written
    int depth = 0;                 // folders being walked
    uint64_t dir_bytes_read = 0;   // folder lists read in this pass
    std::unordered_set<uint32_t> visited;  // folder sectors walked in this pass
    std::vector<uint8_t> buffer;   // copy buffer (kXdvdfsCopyChunk bytes)
};

// Extracts the whole image into destination (created with its parents).
// 0, or -1 with the reason in the launcher's error text.
int xdvdfs_extract_image(const std::string& image_path, const std::string& destination);

// Walks (counting) or extracts (copying) the folder whose list starts at
// first_sector and holds size bytes into destination; recursive. 0 or -1.
int xdvdfs_extract_dir(XdvdfsImage& image, uint32_t first_sector, uint32_t size, const std::string& destination);
