// Synthetic model resources and packed resource files in guest memory, in the
// form the game loads them: blocks with 32-byte headers whose table entries
// are offsets from the block (relocated in place by the code under test),
// the model's sections with their set-up bytes, part records with mesh slots,
// and packed files ("XPR0") with user blocks and resource headers.
//
//   ModelBuilder b(0x400000);                     // lays everything out from here
//   const uint32_t model = b.model(10, 3);         // 10 sections, 3 parts
//   b.set_setup_byte(model, 6, 1);
//   const uint32_t parts = b.part_table(model, {2, 0, 1});   // mesh counts
//   b.link(model, 6, b.block(3));                  // section 6
//
// A packed file is built from user-block bodies and resource headers; each
// header has a Direct3D resource type whose size comes from the header-size
// table the builder plants at the game's jump-table addresses, and
// install_resource_types() lays a D3DResource_GetType fake over a recorder
// that reports the type of every header built so far.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "support/fake_recorder.h"

namespace testing_support {

// Header sizes per Direct3D resource type 3..9 as the builder plants them
// (the game's own table assigns them; these are the tests' choice).
uint32_t packed_header_size(uint32_t type);
// Plants the 7-entry header-size tables (the routine's and the copy the
// resolve walk inlines), naming the game's three size cases.
void plant_header_size_tables();

struct PackedHeader {
    uint32_t type = 3;         // what D3DResource_GetType reports
    uint32_t common = 0;       // +0
    uint32_t data = 0;         // +4: offset into the data area
    uint32_t lock = 0;         // +8
    uint32_t data_bytes = 0;   // +12, for types whose headers are longer than 12 bytes
};

// The bodies (from +8) of a model's user blocks: block 0, the texture set,
// and one block per part with its geometries, meshes and stage items.
struct GeometrySpec {
    uint32_t vertex_shader = 0x42;
    uint32_t headers = 1;       // resource headers the geometry takes
    uint32_t index_buffer = 0;  // non-zero: already set in the file
    uint32_t stride = 16;
};
struct MeshSpec {
    uint32_t geometry = 0;
    uint32_t kind = 1;          // 0 push buffer, 1 index resource, 2 geometry indices
    uint32_t index_bytes = 12;  // +24
    uint32_t resource = 0;      // +20 in the file (kind 2: the offset into the index buffer)
    bool lit = false;
    std::vector<int32_t> textures;  // one stage item each, by texture index
    std::vector<uint8_t> hooks;     // hook numbers 1..4
    uint32_t draw_switch = 1;
};
std::vector<uint32_t> texture_block_body(uint32_t flags, uint32_t textures, uint32_t range_offset = 0,
                                         uint32_t range_bytes = 0);
std::vector<uint32_t> part_block_body(const std::vector<GeometrySpec>& geometries, const std::vector<MeshSpec>& meshes);
// Offsets of a part block's meshes from the block start, as part_block_body
// lays them out.
std::vector<uint32_t> part_block_mesh_offsets(const std::vector<GeometrySpec>& geometries,
                                              const std::vector<MeshSpec>& meshes);

class ModelBuilder {
public:
    explicit ModelBuilder(uint32_t base) : next_(base) {}

    // Raw space, zeroed.
    uint32_t alloc(uint32_t bytes, uint32_t align = 16);
    uint32_t cursor() const { return next_; }

    // A block: header, `extension_bytes` of extension (zeroed), then a zeroed
    // table of `entries` words. Without an extension +28 equals +24.
    uint32_t block(uint32_t entries, uint32_t extension_bytes = 0, uint32_t tag = 0, uint32_t version = 0);
    uint32_t extension(uint32_t block) const;
    // Table entry i of parent = child as an offset from parent (0 for none).
    void link(uint32_t parent, uint32_t i, uint32_t child);
    // Table entry i, relocated or not, as the guest address of the child.
    uint32_t child(uint32_t parent, uint32_t i) const;
    // Relocates one block as the game does (once), or every block built so
    // far, for tests of code that reads models after their preparation.
    void relocate(uint32_t block);
    void relocate_all();

    // A model: tag "KMD\0", `sections` table entries, an extension with the
    // part count and one set-up byte per section.
    uint32_t model(uint32_t sections, int16_t part_count);
    void set_setup_byte(uint32_t model, uint32_t section, uint8_t value);
    // Section 0 with one part record per mesh count (144 + 32 M bytes each,
    // zeroed apart from +8 = M); returns the section. part(model, k) gives
    // record k afterwards.
    uint32_t part_table(uint32_t model, const std::vector<uint32_t>& mesh_counts);
    uint32_t part(uint32_t model, uint32_t k) const;

    // A packed file ("XPR0"): user blocks (their bodies after the 0x80000000
    // word and the length), resource headers, a terminator word (0xFFFFFFFF),
    // then `data_bytes` of data area. Returns the file address; header(i)
    // gives the guest address of header i of the last file built.
    uint32_t packed_file(const std::vector<std::vector<uint32_t>>& user_blocks,
                         const std::vector<PackedHeader>& headers, uint32_t data_bytes = 256);
    uint32_t header(size_t i) const { return headers_.at(i); }
    uint32_t user_block(size_t i) const { return blocks_.at(i); }

    // D3DResource_GetType (ECX = header) over `fakes`: the type of every
    // header built by this builder, 0 for any other address.
    FakeFunction& install_resource_types(FakeRecorder& fakes);
    void set_type(uint32_t header, uint32_t type) { types_[header] = type; }

private:
    uint32_t next_;
    std::vector<uint32_t> headers_;
    std::vector<uint32_t> blocks_;
    std::vector<uint32_t> all_blocks_;
    std::map<uint32_t, uint32_t> types_;
};

}  // namespace testing_support
