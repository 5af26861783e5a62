#include "d3d/gpu_state.h"

#include <algorithm>
#include <cstring>

namespace gpu {

void State::reset() {
    std::memset(kelvin, 0, sizeof kelvin);
    std::memset(render_state, 0, sizeof render_state);
    std::memset(texture_state, 0, sizeof texture_state);
    std::memset(texture, 0, sizeof texture);
    std::memset(palette, 0, sizeof palette);
    std::fill(std::begin(stream), std::end(stream), StreamBinding{});
    base_vertex = 0;
    vertex_shader_handle = 0;
    vertex_shader.reset();
    pixel_shader.reset();
    std::memset(vs_constant, 0, sizeof vs_constant);
    std::memset(ps_constant, 0, sizeof ps_constant);
    render_target = {};
    depth_stencil = {};
    scissor_count = 0;
    std::fill(std::begin(scissor), std::end(scissor), Rect{});
    std::memset(transform, 0, sizeof transform);
    material = {};
    std::fill(std::begin(light), std::end(light), Light{});
    light_enable = 0;
    screen_space_offset[0] = screen_space_offset[1] = 0.0f;
    viewport = {0, 0, 640, 480, 0.0f, 1.0f};
    depth_scale = kDepthScale24;
}

}  // namespace gpu

namespace d3d {

gpu::State d3d_state;

}  // namespace d3d
