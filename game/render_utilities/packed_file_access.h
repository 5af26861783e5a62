// Steps of the packed-file cursors that the game inlines in several routines.
#pragma once

#include <cstdint>

#include "game/render_utilities/packed_resources.h"
#include "guest/translated.h"

namespace game::render_utilities {

// The next user block of an info record (its cursor at +16), 0 at the end.
uint32_t next_user_block(uint32_t info);
// The size of a resource header through D3DResource_GetType and the game's
// size table; 0 for a type without a size. ECX, EDX and XMM0..XMM7 change.
uint32_t resource_header_size(guest::GuestContext& c, uint32_t header, uint32_t ret_addr);
// GetNextPackedResource on an info record.
uint32_t next_resource(guest::GuestContext& c, uint32_t info, uint32_t ret_addr);
// A new PackedResourceFile over `file` (operator new, InitPackedResourceFile),
// 0 when the allocation fails.
uint32_t new_packed_file(guest::GuestContext& c, uint32_t file, uint32_t ret_addr);
// Deletes the object through its class table's slot 0 with flag 1; EAX = the
// slot's result.
void delete_packed_file(guest::GuestContext& c, uint32_t object, uint32_t ret_addr);

}  // namespace game::render_utilities
