#include "d3d/backend.h"

namespace d3d {

std::unique_ptr<gpu::Backend> d3d_backend;

}  // namespace d3d
