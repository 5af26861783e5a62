#include "support/xiso_builder.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace testing_support {

namespace {

constexpr char kMagic[] = "MICROSOFT*XBOX*MEDIA";
constexpr size_t kMagicSize = 20;
// The magic is repeated at the end of the volume descriptor.
constexpr size_t kMagicEnd = 0x7EC;

uint32_t entry_bytes(const std::string& name) { return (14 + uint32_t(name.size()) + 3) & ~3u; }

// Places the entries of a folder list into sectors: an entry never crosses a
// sector. Returns each entry's offset in the list and the list's size.
std::vector<uint32_t> place_entries(const std::vector<std::string>& names, uint32_t* size) {
    std::vector<uint32_t> offsets;
    uint32_t pos = 0;
    for (const std::string& n : names) {
        uint32_t len = entry_bytes(n);
        if (pos % XisoBuilder::kSectorSize + len > XisoBuilder::kSectorSize)
            pos = (pos / XisoBuilder::kSectorSize + 1) * XisoBuilder::kSectorSize;
        offsets.push_back(pos);
        pos += len;
    }
    uint32_t sectors = (pos + XisoBuilder::kSectorSize - 1) / XisoBuilder::kSectorSize;
    if (sectors == 0) sectors = 1;  // an empty folder: one sector of 0xFF
    *size = sectors * XisoBuilder::kSectorSize;
    return offsets;
}

}  // namespace

XisoBuilder::Node* XisoBuilder::find_or_make(const std::string& path, bool dir) {
    Node* node = &root_;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        bool last = slash == std::string::npos;
        std::string name = path.substr(start, last ? std::string::npos : slash - start);
        Node* next = nullptr;
        for (auto& c : node->children)
            if (c->name == name) next = c.get();
        if (!next) {
            auto made = std::make_unique<Node>();
            made->name = name;
            made->dir = last ? dir : true;
            next = made.get();
            node->children.push_back(std::move(made));
        }
        node = next;
        if (last) break;
        start = slash + 1;
    }
    return node;
}

XisoBuilder& XisoBuilder::add_file(const std::string& path, std::vector<uint8_t> data) {
    find_or_make(path, false)->data = std::move(data);
    return *this;
}

XisoBuilder& XisoBuilder::add_dir(const std::string& path) {
    find_or_make(path, true);
    return *this;
}

void XisoBuilder::put32(std::vector<uint8_t>& image, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) image.at(offset + i) = uint8_t(value >> (8 * i));
}

std::vector<uint8_t> XisoBuilder::build() {
    dirs_.clear();
    entries_.clear();
    files_.clear();

    // Pass 1: folder lists get sectors after the volume descriptor, in
    // depth-first order; then every file gets its own run of sectors.
    struct Placed {
        const Node* node;
        std::string path;
        uint32_t sector = 0;
        uint32_t size = 0;
        std::vector<uint32_t> offsets;
    };
    std::vector<Placed> lists;
    uint32_t next = kVolumeSector + 1;
    auto place_dir = [&](auto& self, const Node* node, const std::string& path) -> void {
        std::vector<std::string> names;
        for (auto& c : node->children) names.push_back(c->name);
        Placed p{node, path, next, 0, {}};
        p.offsets = place_entries(names, &p.size);
        next += p.size / kSectorSize;
        dirs_[path] = {p.sector, p.size};
        lists.push_back(p);
        for (auto& c : node->children)
            if (c->dir) self(self, c.get(), path.empty() ? c->name : path + "/" + c->name);
    };
    place_dir(place_dir, &root_, "");
    std::vector<std::pair<const Node*, std::string>> file_nodes;
    auto collect = [&](auto& self, const Node* node, const std::string& path) -> void {
        for (auto& c : node->children) {
            std::string p = path.empty() ? c->name : path + "/" + c->name;
            if (c->dir)
                self(self, c.get(), p);
            else
                file_nodes.push_back({c.get(), p});
        }
    };
    collect(collect, &root_, "");
    for (auto& [node, path] : file_nodes) {
        files_[path] = next;
        next += uint32_t((node->data.size() + kSectorSize - 1) / kSectorSize);
    }

    std::vector<uint8_t> image(size_t(next) * kSectorSize, 0);
    uint8_t* vd = image.data() + size_t(kVolumeSector) * kSectorSize;
    std::memcpy(vd, kMagic, kMagicSize);
    std::memcpy(vd + kMagicEnd, kMagic, kMagicSize);
    put32(image, size_t(kVolumeSector) * kSectorSize + 20, dirs_[""].first);
    put32(image, size_t(kVolumeSector) * kSectorSize + 24, dirs_[""].second);

    for (const Placed& p : lists) {
        size_t base = size_t(p.sector) * kSectorSize;
        std::memset(image.data() + base, 0xFF, p.size);
        for (size_t i = 0; i < p.node->children.size(); ++i) {
            const Node& c = *p.node->children[i];
            std::string path = p.path.empty() ? c.name : p.path + "/" + c.name;
            size_t e = base + p.offsets[i];
            entries_[path] = e;
            // Subtree offsets: the next entry as the right subtree (in
            // 4-byte units), none on the left; the reader walks storage order.
            uint16_t right = i + 1 < p.node->children.size() ? uint16_t(p.offsets[i + 1] / 4) : 0;
            image[e + kEntLeft] = 0;
            image[e + kEntLeft + 1] = 0;
            image[e + kEntRight] = uint8_t(right);
            image[e + kEntRight + 1] = uint8_t(right >> 8);
            if (c.dir) {
                put32(image, e + kEntSector, dirs_[path].first);
                put32(image, e + kEntSize, dirs_[path].second);
                image[e + kEntAttributes] = kAttrDirectory;
            } else {
                put32(image, e + kEntSector, files_[path]);
                put32(image, e + kEntSize, uint32_t(c.data.size()));
                image[e + kEntAttributes] = kAttrNormal;
                if (!c.data.empty())
                    std::memcpy(image.data() + size_t(files_[path]) * kSectorSize, c.data.data(), c.data.size());
            }
            image[e + kEntNameLength] = uint8_t(c.name.size());
            std::memcpy(image.data() + e + kEntName, c.name.data(), c.name.size());
            // Padding up to the next entry.
            for (size_t k = e + kEntName + c.name.size(); k < e + entry_bytes(c.name); ++k) image[k] = 0xFF;
        }
    }
    return image;
}

void XisoBuilder::write_image(const std::string& file, const std::vector<uint8_t>& partition, uint64_t offset) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + file);
    out.seekp(std::streamoff(offset));
    out.write(reinterpret_cast<const char*>(partition.data()), std::streamsize(partition.size()));
    if (!out) throw std::runtime_error("cannot write " + file);
}

}  // namespace testing_support
