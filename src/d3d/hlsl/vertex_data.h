// Vertex data assembly: at the start of every draw, which input registers
// have data, the fetch format of each, and stream views over the game's
// vertex buffers (bound where they lie when formats and alignment allow,
// gathered when the draw is sparse, converted to four floats per register on
// the CPU otherwise). Primitive types the host GPU lacks (line loops, fans,
// quads, quad strips, polygons) become index lists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "d3d/gpu_state.h"
#include "d3d/hlsl/vertex_input.h"

namespace d3d {

// Fetch of one input register: DXGI format number, stream slot, byte offset
// in the slot's vertex.
struct AttributeFormat {
    uint8_t format = 0;
    uint8_t slot = 0;
    uint16_t offset = 0;
};

// One bound stream: where its first vertex lies, its bytes and its stride.
struct StreamView {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    uint32_t stride = 0;
};

// The per-draw vertex record. Owned by the back end and overwritten by every
// draw (its vectors keep their capacity); its views point into guest memory,
// a recorded copy or its own vectors and are valid until the next draw.
struct DrawVertexData {
    std::vector<uint8_t> converted;     // CPU path: float4 per active register per vertex
    std::vector<uint32_t> index_list;   // generated indices
    uint16_t attribute_mask = 0;        // bit r: register r has data
    uint32_t vertex_count = 0;          // vertices in the bound streams
    uint8_t topology = 2;               // 0 points, 1 lines, 2 triangles
    uint8_t strip = 0;                  // line or triangle strip drawn directly
    uint8_t pretransformed = 0;         // screen-space positions with reciprocal w
    uint64_t conversion_codes = 0;      // 4 bits per register
    std::array<AttributeFormat, 16> attributes{};
    std::array<StreamView, 16> streams{};
    uint32_t stream_count = 0;
    const void* index_data = nullptr;   // null: not indexed
    uint8_t index_width = 0;            // 1: the draw's 16-bit indices; 0: index_list
    uint32_t index_count = 0;
    uint32_t draw_count = 0;            // vertices to draw without index data
    int32_t vertex_offset = 0;          // added to every index
    std::array<std::vector<uint8_t>, 16> gathered;  // per slot: sparse vertices copied
};

// Direct3D primitive types.
enum PrimitiveType : uint32_t {
    kPrimPointList = 1,
    kPrimLineList = 2,
    kPrimLineLoop = 3,
    kPrimLineStrip = 4,
    kPrimTriangleList = 5,
    kPrimTriangleStrip = 6,
    kPrimTriangleFan = 7,
    kPrimQuadList = 8,
    kPrimQuadStrip = 9,
    kPrimPolygon = 10,
};

// Assembles one draw. primitive 1..10; start = first vertex of a
// non-indexed draw; count = vertices (or indices); indices = the draw's count
// 16-bit indices in host memory, null when not indexed. False when nothing is
// to be drawn: bad primitive, count 0, a vertex program handle without its
// object, too few vertices, an empty index list, or (logged, rate-limited)
// vertex data that is not in guest memory and counts beyond any real draw
// (over 2^24 vertices, or over 256 MiB converted). Every stream view passes
// the guest-span check (sizes in 64 bits) before anything is read. Unsupported formats and unaligned
// layouts take the CPU path (logged) and are not failures.
bool d3d_assemble_vertices(const gpu::State& state, uint32_t primitive, uint32_t start, uint32_t count,
                           const uint16_t* indices, DrawVertexData& out);

// Where a vertex buffer's data lies when the calling thread replays recorded
// frames: the recorded copy of the data of the vertex-buffer object at guest
// address `buffer` and its size, or null to read guest memory. The recording
// back end installs it; by default every stream reads guest memory at the
// object's data address.
using RecordedVertexData = const uint8_t* (*)(uint32_t buffer, size_t* size);
void d3d_set_recorded_vertex_data(RecordedVertexData reader);

// Tests: the rate-limited log lines may be printed again.
void d3d_assemble_vertices_reset_logs();

}  // namespace d3d
