// The model-node pool's allocation step, shared by the node creators.
#pragma once

#include <cstdint>

namespace game::render_utilities {

// The highest free pool record (scanning down from record 2047), 0 when none.
uint32_t take_free_record();

}  // namespace game::render_utilities
