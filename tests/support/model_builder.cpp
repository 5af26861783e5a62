#include "support/model_builder.h"

#include <stdexcept>

#include "game/render_utilities/model_mesh.h"
#include "game/render_utilities/model_resource.h"
#include "game/render_utilities/packed_resources.h"
#include "game/render_utilities/d3d_entries.h"
#include "guest/memory.h"

namespace testing_support {

using namespace game::render_utilities;

namespace {
constexpr uint32_t kModelTag = 0x00444d4b;  // "KMD\0"
constexpr uint32_t kXpr0 = 0x30525058;
constexpr uint32_t kUserBlockMark = 0x80000000;
// The resolve walk's inlined copy of the header-size table.
constexpr uint32_t kHeaderSizeTableCopy = 0x30c850;
}  // namespace

uint32_t packed_header_size(uint32_t type) {
    switch (type) {
        case 3: case 4: case 9: return 20;
        case 5: case 6: case 8: return 12;
        case 7: return 24;
        default: return 0;
    }
}

void plant_header_size_tables() {
    for (uint32_t type = 3; type <= 9; ++type) {
        const uint32_t size = packed_header_size(type);
        const uint32_t target = size == 20 ? kHeaderSizeCase20 : size == 12 ? kHeaderSizeCase12 : kHeaderSizeCase24;
        guest::st32(kHeaderSizeJumpTable + 4 * (type - 3), target);
        guest::st32(kHeaderSizeTableCopy + 4 * (type - 3), target);
    }
}

uint32_t ModelBuilder::alloc(uint32_t bytes, uint32_t align) {
    next_ = (next_ + align - 1) & ~(align - 1);
    const uint32_t at = next_;
    next_ += bytes;
    guest::fill(at, 0, bytes);
    return at;
}

uint32_t ModelBuilder::block(uint32_t entries, uint32_t extension_bytes, uint32_t tag, uint32_t version) {
    extension_bytes = (extension_bytes + 3) & ~3u;
    const uint32_t b = alloc(kBlockHeaderSize + extension_bytes + 4 * entries);
    guest::st32(b + kBlockTag, tag);
    guest::st32(b + kBlockVersion, version);
    guest::st32(b + kBlockEntryCount, entries);
    guest::st32(b + kBlockTableOffset, kBlockHeaderSize + extension_bytes);
    guest::st32(b + kBlockExtensionOffset, extension_bytes != 0 ? kBlockHeaderSize : kBlockHeaderSize + extension_bytes);
    all_blocks_.push_back(b);
    return b;
}

uint32_t ModelBuilder::extension(uint32_t b) const {
    const uint32_t ext = guest::ld32(b + kBlockExtensionOffset);
    return ext != guest::ld32(b + kBlockTableOffset) ? b + ext : 0;
}

void ModelBuilder::link(uint32_t parent, uint32_t i, uint32_t child) {
    if (i >= guest::ld32(parent + kBlockEntryCount)) throw std::out_of_range("ModelBuilder::link: no such entry");
    guest::st32(parent + guest::ld32(parent + kBlockTableOffset) + 4 * i, child != 0 ? child - parent : 0);
}

uint32_t ModelBuilder::child(uint32_t parent, uint32_t i) const {
    const uint32_t word = guest::ld32(parent + guest::ld32(parent + kBlockTableOffset) + 4 * i);
    if (word == 0) return 0;
    return guest::ld32(parent + kBlockRelocated) != 0 ? word : parent + word;
}

void ModelBuilder::relocate(uint32_t b) {
    if (guest::ld32(b + kBlockRelocated) != 0) return;
    const uint32_t table = b + guest::ld32(b + kBlockTableOffset);
    for (uint32_t i = 0; i < guest::ld32(b + kBlockEntryCount); ++i) {
        const uint32_t word = guest::ld32(table + 4 * i);
        if (word != 0) guest::st32(table + 4 * i, word + b);
    }
    guest::st32(b + kBlockRelocated, 1);
}

void ModelBuilder::relocate_all() {
    for (uint32_t b : all_blocks_) relocate(b);
}

uint32_t ModelBuilder::model(uint32_t sections, int16_t part_count) {
    const uint32_t m = block(sections, kModelSetupBytes + sections, kModelTag);
    guest::st16(extension(m) + kModelPartCount, static_cast<uint16_t>(part_count));
    return m;
}

void ModelBuilder::set_setup_byte(uint32_t model, uint32_t section, uint8_t value) {
    guest::st8(extension(model) + kModelSetupBytes + section, value);
}

uint32_t ModelBuilder::part_table(uint32_t model, const std::vector<uint32_t>& mesh_counts) {
    const uint32_t table = block(static_cast<uint32_t>(mesh_counts.size()));
    for (size_t k = 0; k < mesh_counts.size(); ++k) {
        const uint32_t p = alloc(kPartMeshSlots + kMeshSlotSize * mesh_counts[k]);
        guest::st32(p + kPartMeshCount, mesh_counts[k]);
        link(table, static_cast<uint32_t>(k), p);
    }
    link(model, kSectionParts, table);
    return table;
}

uint32_t ModelBuilder::part(uint32_t model, uint32_t k) const { return child(child(model, kSectionParts), k); }

uint32_t ModelBuilder::packed_file(const std::vector<std::vector<uint32_t>>& user_blocks,
                                   const std::vector<PackedHeader>& headers, uint32_t data_bytes) {
    uint32_t header_bytes = 12;
    for (const auto& body : user_blocks) header_bytes += 8 + 4 * static_cast<uint32_t>(body.size());
    for (const PackedHeader& h : headers) {
        const uint32_t size = packed_header_size(h.type);
        header_bytes += size != 0 ? size : 12;
    }
    header_bytes += 4;  // the terminator
    const uint32_t file = alloc(header_bytes + data_bytes);
    guest::st32(file + 0, kXpr0);
    guest::st32(file + 4, header_bytes + data_bytes);
    guest::st32(file + 8, header_bytes);
    uint32_t at = file + 12;
    blocks_.clear();
    headers_.clear();
    for (const auto& body : user_blocks) {
        blocks_.push_back(at);
        guest::st32(at, kUserBlockMark);
        guest::st32(at + 4, 4 * static_cast<uint32_t>(body.size()));
        for (size_t i = 0; i < body.size(); ++i) guest::st32(at + 8 + 4 * static_cast<uint32_t>(i), body[i]);
        at += 8 + 4 * static_cast<uint32_t>(body.size());
    }
    for (const PackedHeader& h : headers) {
        headers_.push_back(at);
        types_[at] = h.type;
        guest::st32(at + 0, h.common);
        guest::st32(at + 4, h.data);
        guest::st32(at + 8, h.lock);
        if (packed_header_size(h.type) > 12) guest::st32(at + 12, h.data_bytes);
        at += packed_header_size(h.type) != 0 ? packed_header_size(h.type) : 12;
    }
    guest::st32(at, 0xffffffff);
    return file;
}

std::vector<uint32_t> texture_block_body(uint32_t flags, uint32_t textures, uint32_t range_offset, uint32_t range_bytes) {
    // Words from +8: flags, count, +16, +20, +24 (written), range offset, length.
    return {flags, textures, 0, 0, 0, range_offset, range_bytes};
}

std::vector<uint32_t> part_block_mesh_offsets(const std::vector<GeometrySpec>& geometries,
                                              const std::vector<MeshSpec>& meshes) {
    std::vector<uint32_t> out;
    uint32_t at = kPartBlockGeometries + kGeometrySize * static_cast<uint32_t>(geometries.size());
    for (const MeshSpec& m : meshes) {
        out.push_back(at);
        at += (m.lit ? kMeshLitSize : kMeshSize) + kStageItemSize * static_cast<uint32_t>(m.textures.size());
    }
    return out;
}

std::vector<uint32_t> part_block_body(const std::vector<GeometrySpec>& geometries, const std::vector<MeshSpec>& meshes) {
    const std::vector<uint32_t> offsets = part_block_mesh_offsets(geometries, meshes);
    uint32_t bytes = kPartBlockGeometries + kGeometrySize * static_cast<uint32_t>(geometries.size());
    for (const MeshSpec& m : meshes)
        bytes += (m.lit ? kMeshLitSize : kMeshSize) + kStageItemSize * static_cast<uint32_t>(m.textures.size());
    std::vector<uint32_t> block(bytes / 4, 0);  // from the block start; +0 and +4 are dropped below
    const auto word = [&block](uint32_t offset) -> uint32_t& { return block.at(offset / 4); };
    word(kPartBlockGeometryCount) = static_cast<uint32_t>(geometries.size());
    word(kPartBlockMeshCount) = static_cast<uint32_t>(meshes.size());
    for (size_t i = 0; i < geometries.size(); ++i) {
        const uint32_t g = kPartBlockGeometries + kGeometrySize * static_cast<uint32_t>(i);
        word(g + kGeometryVertexShader) = geometries[i].vertex_shader;
        word(g + kGeometryStride) = geometries[i].stride;
        word(g + kGeometryHeaderCount) = geometries[i].headers;
        word(g + kGeometryIndexBuffer) = geometries[i].index_buffer;
    }
    for (size_t j = 0; j < meshes.size(); ++j) {
        const MeshSpec& m = meshes[j];
        const uint32_t at = offsets[j];
        word(at + kMeshGeometry) = m.geometry;
        word(at + kMeshItemCount) = static_cast<uint32_t>(m.textures.size());
        word(at + kMeshDrawKind) = m.kind;
        word(at + kMeshResource) = m.resource;
        word(at + kMeshIndexBytes) = m.index_bytes;
        word(at + kMeshDrawSwitch) = m.draw_switch;
        word(at + kMeshLighting) = m.lit ? 1 : 0;
        for (size_t h = 0; h < m.hooks.size() && h < 15; ++h)
            word(at + kMeshHooks + (static_cast<uint32_t>(h) & ~3u)) |= uint32_t(m.hooks[h]) << (8 * (h % 4));
        const uint32_t items = at + (m.lit ? kMeshLitSize : kMeshSize);
        for (size_t n = 0; n < m.textures.size(); ++n)
            word(items + kStageItemSize * static_cast<uint32_t>(n) + kStageTexture) = static_cast<uint32_t>(m.textures[n]);
    }
    return std::vector<uint32_t>(block.begin() + 2, block.end());
}

FakeFunction& ModelBuilder::install_resource_types(FakeRecorder& fakes) {
    return fakes.fake(game::xdk_direct3d::kD3DResource_GetTypeAddress, "D3DResource_GetType")
        .clobbers({Reg::ECX, Reg::EDX})
        .computes([this](guest::GuestContext& c, const FakeCall& k) {
            const auto it = types_.find(k.reg(Reg::ECX));
            c.eax = it != types_.end() ? it->second : 0;
        });
}

}  // namespace testing_support
