// The size of a guest texture or surface resource, read from its record
// (common word, data word, format word, size word).
#pragma once

#include <cstdint>

namespace d3d {

// Width and height of the texture or surface resource at guest address
// resource: from the size word for a linear pitch surface, else from the
// format word's log2 fields. 640 x 480 when the resource is 0, its record is
// not mapped guest memory or it is not a texture or surface.
void d3d_surface_size(uint32_t resource, uint32_t& width, uint32_t& height);

}  // namespace d3d
