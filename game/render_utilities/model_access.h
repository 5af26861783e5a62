// Reading a model resource's blocks: entries, extensions, sections and part
// records, with absence (a zero word, too few entries) read as 0.
#pragma once

#include <cstdint>

#include "game/render_utilities/model_resource.h"
#include "guest/memory.h"

namespace game::render_utilities {

// Table entry i of block b (no count check).
inline uint32_t block_entry(uint32_t b, uint32_t i) {
    return guest::ld32(b + guest::ld32(b + kBlockTableOffset) + 4 * i);
}
inline uint32_t block_count(uint32_t b) { return guest::ld32(b + kBlockEntryCount); }
// The extension's address, 0 when the block has none.
inline uint32_t block_extension(uint32_t b) {
    const uint32_t ext = guest::ld32(b + kBlockExtensionOffset);
    return ext != guest::ld32(b + kBlockTableOffset) ? b + ext : 0;
}
// Section s of model r, 0 when r has no more than s sections.
inline uint32_t model_section(uint32_t r, uint32_t s) {
    return block_count(r) > s ? block_entry(r, s) : 0;
}
// The part count (i16 at extension +2), 0 without an extension.
inline int32_t model_part_count(uint32_t r) {
    const uint32_t ext = block_extension(r);
    return ext != 0 ? guest::lds16(ext + kModelPartCount) : 0;
}
inline uint8_t model_setup_byte(uint32_t r, uint32_t s) {
    const uint32_t ext = block_extension(r);
    return ext != 0 ? guest::ld8(ext + kModelSetupBytes + s) : 0;
}
// Part record k: entry k of section 0 (section 0 itself read without a count
// check, as the game's part users do).
inline uint32_t model_part(uint32_t r, uint32_t k) { return block_entry(block_entry(r, kSectionParts), k); }
inline uint32_t mesh_slot(uint32_t part, uint32_t j) { return part + kPartMeshSlots + kMeshSlotSize * j; }

}  // namespace game::render_utilities
