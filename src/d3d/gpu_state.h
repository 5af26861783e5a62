// The host copy of the game's Direct3D device state: one live instance
// (d3d::d3d_state) that the front end fills from the hooked calls and, before
// every draw, from the library's own state arrays in guest memory; the back
// end reads it in Draw and Clear and never writes it. The recording back end
// keeps further instances as shadow copies.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace gpu {

// Four words copied from a guest surface resource: its guest address, its
// data word (where its pixels are), its format word and its size word.
struct SurfaceWords {
    uint32_t address = 0;
    uint32_t data = 0;
    uint32_t format = 0;
    uint32_t size = 0;

    // The surface format code: bits 8..15 of the format word.
    uint32_t format_code() const { return (format >> 8) & 0xFF; }
    bool operator==(const SurfaceWords&) const = default;
};

// Rectangles and points as the game passes them.
struct Rect {
    int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    bool operator==(const Rect&) const = default;
};
struct Point {
    int32_t x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

// The library's light record, copied whole (colours as r, g, b, a).
struct Light {
    uint32_t type = 0;
    float diffuse[4] = {};
    float specular[4] = {};
    float ambient[4] = {};
    float position[3] = {};
    float direction[3] = {};
    float range = 0, falloff = 0;
    float attenuation0 = 0, attenuation1 = 0, attenuation2 = 0;
    float theta = 0, phi = 0;
};
static_assert(sizeof(Light) == 104, "the library's light record is 104 bytes");

// The fixed-function material (colours as r, g, b, a); 68 bytes in guest memory.
struct Material {
    float diffuse[4] = {};
    float ambient[4] = {};
    float specular[4] = {};
    float emissive[4] = {};
    float power = 0;
};
static_assert(sizeof(Material) == 68, "the library's material record is 68 bytes");

// One input register of a vertex shader: the stream that feeds it
// (kNotFed = none), the byte offset in that stream's vertex and the
// declaration's data-type byte.
struct VertexInput {
    static constexpr uint32_t kNotFed = 0xFFFFFFFFu;
    uint32_t stream = kNotFed;
    uint32_t offset = 0;
    uint32_t data_type = 0;
    bool operator==(const VertexInput&) const = default;
};

// A constant value a vertex declaration loads.
struct VertexConstant {
    uint32_t reg = 0;
    float value[4] = {};
};

// A vertex shader the game created (its declaration, and its program when it
// has one) or selected from the program slots. Never changed once stored, so
// any thread may read a shared one without a lock.
struct VertexShader {
    uint32_t handle = 0;
    std::vector<uint32_t> declaration;  // up to and including 0xFFFFFFFF
    std::vector<uint32_t> program;      // four words per instruction
    uint16_t program_type = 0;
    std::array<VertexInput, 16> input{};
    std::array<uint32_t, 16> stride{};
    std::vector<VertexConstant> constants;
};

// A pixel shader: the library's handle and its 60-word combiner definition.
struct PixelShader {
    uint32_t handle = 0;
    std::array<uint32_t, 60> definition{};
};

struct StreamBinding {
    uint32_t buffer = 0;  // guest address of the vertex-buffer resource
    uint32_t stride = 0;  // bytes
};

struct Viewport {
    uint32_t x = 0, y = 0, width = 0, height = 0;
    float min_z = 0, max_z = 0;
};

// Transform-state numbers of `State::transform`.
enum TransformIndex : uint32_t {
    kTransformView = 2,
    kTransformProjection = 3,
    kTransformTexture0 = 16,  // .. 19
    kTransformWorld0 = 256,   // .. 259
};

// Render-state numbers the renderer reads or writes by name.
enum RenderStateIndex : uint32_t {
    kRsFogEnable = 92,
    kRsFogTableMode = 93,
    kRsFogStart = 94,
    kRsFogEnd = 95,
    kRsFogDensity = 96,
    kRsRangeFogEnable = 97,
    kRsLighting = 102,
    kRsAmbient = 115,
    kRsPsTextureModes = 136,
    kRsVertexBlend = 137,
    kRsFogColor = 138,
    kRsFirstCopied = 92,  // the draw-time copy fills 92..165
    kRsCount = 166,
};

inline constexpr float kDepthScale24 = 16777215.0f;
inline constexpr float kDepthScale16 = 65535.0f;

// The largest depth-buffer value for a depth surface's format code
// (0 = no depth surface).
inline float depth_scale_for_format(uint32_t format_code) {
    return (format_code == 0x2C || format_code == 0x30) ? kDepthScale16 : kDepthScale24;
}

struct State {
    uint32_t kelvin[2048];  // entry m/4 = last value of Kelvin method m
    uint32_t render_state[kRsCount];
    uint32_t texture_state[4][32];
    uint32_t texture[4];
    uint32_t palette[4];
    StreamBinding stream[16];
    uint32_t base_vertex;
    uint32_t vertex_shader_handle;  // bit 0 = programmable, else an FVF
    std::shared_ptr<const VertexShader> vertex_shader;
    std::shared_ptr<const PixelShader> pixel_shader;
    float vs_constant[192][4];
    float ps_constant[16][4];
    Viewport viewport;
    SurfaceWords render_target;
    SurfaceWords depth_stencil;
    uint32_t scissor_count;  // 0..8; 0 = scissoring off
    Rect scissor[8];
    float transform[512][16];  // row-major, row-vector convention
    Material material;
    Light light[8];
    uint32_t light_enable;  // bit n = light n on
    float screen_space_offset[2];
    float depth_scale;

    // A new state is already reset (see reset()).
    State() { reset(); }

    // Every field zero, both shaders empty, then the viewport 640 x 480 with
    // depth range 0..1 and the 24-bit depth scale.
    void reset();

    uint32_t& kelvin_method(uint32_t method) { return kelvin[(method & 0x1FFC) >> 2]; }
    uint32_t kelvin_method(uint32_t method) const { return kelvin[(method & 0x1FFC) >> 2]; }
};

}  // namespace gpu

namespace d3d {

// The one live renderer state. Read and written only under the front end's
// recursive mutex, apart from the reset at start-up.
extern gpu::State d3d_state;

}  // namespace d3d
