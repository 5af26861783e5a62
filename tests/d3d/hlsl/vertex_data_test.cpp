// Vertex data assembly: the direct path (compact views of the game's buffers,
// gathered sparse vertices), the generated index lists, the CPU path with its
// conversions to four floats, the recorded-copy seam and the refusal of
// vertex data outside guest memory.
#include "d3d/hlsl/vertex_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "support/d3d_fixture.h"

namespace {

using d3d::DrawVertexData;

constexpr uint32_t kFvf = 0x2 | 0x40 | 0x100;  // xyz, diffuse, one float2 set: 24 bytes
constexpr uint32_t kStride = 24;
constexpr uint32_t kVertices = 6000;

class VertexDataTest : public testing_support::D3dFixture {
protected:
    void SetUp() override {
        D3dFixture::SetUp();
        d3d::d3d_assemble_vertices_reset_logs();
        state_ = std::make_unique<gpu::State>();
        // Vertex v: position (v, 2v, 3v), diffuse 0xAABBCCDD, coordinates (v/10, 0.5).
        std::vector<uint8_t> bytes(size_t(kVertices) * kStride);
        for (uint32_t v = 0; v < kVertices; ++v) {
            const float p[3] = {float(v), float(2 * v), float(3 * v)};
            const uint32_t colour = 0xAABBCCDD;
            const float t[2] = {v / 10.0f, 0.5f};
            std::memcpy(&bytes[size_t(v) * kStride], p, 12);
            std::memcpy(&bytes[size_t(v) * kStride + 12], &colour, 4);
            std::memcpy(&bytes[size_t(v) * kStride + 16], t, 8);
        }
        buffer_ = vertex_buffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
        data_ = guest::host_ptr(guest::ld32(buffer_ + 4) | 0x80000000u);
        state_->vertex_shader_handle = kFvf;
        state_->stream[0] = {buffer_, 0};
    }
    void TearDown() override {
        d3d::d3d_set_recorded_vertex_data(nullptr);
        D3dFixture::TearDown();
    }

    // A programmable layout: registers given as {register, stream, offset, type}.
    struct Input {
        int reg;
        uint32_t stream, offset, type;
    };
    void use_program(std::initializer_list<Input> inputs, uint32_t stride) {
        auto vs = std::make_shared<gpu::VertexShader>();
        vs->handle = 0x1001;
        for (const Input& i : inputs) vs->input[i.reg] = gpu::VertexInput{i.stream, i.offset, i.type};
        vs->stride[0] = stride;
        state_->vertex_shader = vs;
        state_->vertex_shader_handle = 0x1001;
    }

    std::unique_ptr<gpu::State> state_;
    uint32_t buffer_ = 0;
    const uint8_t* data_ = nullptr;
    DrawVertexData out_;
};

float x_of(const uint8_t* vertex) {
    float f;
    std::memcpy(&f, vertex, 4);
    return f;
}

TEST_F(VertexDataTest, DirectPathCases) {
    struct Case {
        const char* what;
        uint32_t primitive, start, count;
        std::vector<uint16_t> indices;  // empty: not indexed
        bool ok;
        uint32_t first;                   // the view's first vertex (compact)
        bool gathered;                    // vertices copied in draw order
        uint32_t vertex_count;
        uint8_t topology, strip;
        bool own_indices;                 // the draw's own 16-bit array is bound
        int32_t vertex_offset;
        std::vector<uint32_t> list;       // the generated index list (when not own_indices)
        uint32_t draw_count;
    } cases[] = {
        {"indices 1000..1003: compact, own indices, offset -1000", 6, 0, 4, {1000, 1001, 1002, 1003}, true, 1000,
         false, 4, 2, 1, true, -1000, {}, 0},
        {"indices 0, 5000, 1: gathered, drawn without indices", 5, 0, 3, {0, 5000, 1}, true, 0, true, 3, 2, 0, false,
         0, {}, 3},
        {"non-indexed strip from vertex 10", 4, 10, 5, {}, true, 10, false, 5, 1, 1, false, 0, {}, 5},
        {"quad list of 6: one quad, the last two dropped", 8, 10, 6, {}, true, 10, false, 6, 2, 0, false, 0,
         {0, 1, 2, 0, 2, 3}, 0},
        {"line loop of 2: one line", 3, 0, 2, {}, true, 0, false, 2, 1, 0, false, 0, {0, 1}, 0},
        {"line loop of 4 closes", 3, 0, 4, {}, true, 0, false, 4, 1, 0, false, 0, {0, 1, 1, 2, 2, 3, 3, 0}, 0},
        {"fan of 5", 7, 0, 5, {}, true, 0, false, 5, 2, 0, false, 0, {0, 1, 2, 0, 2, 3, 0, 3, 4}, 0},
        {"polygon of 3", 10, 0, 3, {}, true, 0, false, 3, 2, 0, false, 0, {0, 1, 2}, 0},
        {"quad strip of 6", 9, 0, 6, {}, true, 0, false, 6, 2, 0, false, 0, {0, 1, 2, 1, 3, 2, 2, 3, 4, 3, 5, 4}, 0},
        {"quad strip of 5: one quad", 9, 0, 5, {}, true, 0, false, 5, 2, 0, false, 0, {0, 1, 2, 1, 3, 2}, 0},
        {"indexed compact fan: indices less the smallest", 7, 0, 4, {7, 5, 6, 8}, true, 5, false, 4, 2, 0, false, 0,
         {2, 0, 1, 2, 1, 3}, 0},
        {"indexed sparse fan: draw positions", 7, 0, 4, {0, 5000, 1, 2}, true, 0, true, 4, 2, 0, false, 0,
         {0, 1, 2, 0, 2, 3}, 0},
        {"quad list of 3: nothing", 8, 0, 3, {}, false, 0, false, 3, 2, 0, false, 0, {}, 0},
        {"fan of 2: nothing", 7, 0, 2, {}, false, 0, false, 2, 2, 0, false, 0, {}, 0},
        {"triangle list of 2: too few", 5, 0, 2, {}, false, 0, false, 2, 2, 0, false, 0, {}, 2},
        {"one point", 1, 3, 1, {}, true, 3, false, 1, 0, 0, false, 0, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint16_t* indices = c.indices.empty() ? nullptr : c.indices.data();
        ASSERT_EQ(d3d::d3d_assemble_vertices(*state_, c.primitive, c.start, c.count, indices, out_), c.ok);
        EXPECT_EQ(out_.attribute_mask, 0x0209);
        EXPECT_EQ(out_.conversion_codes, 0u);
        EXPECT_EQ(out_.stream_count, 1u);
        EXPECT_EQ(out_.vertex_count, c.vertex_count);
        EXPECT_EQ(out_.topology, c.topology);
        EXPECT_EQ(out_.strip, c.strip);
        EXPECT_EQ(out_.pretransformed, 0);
        const d3d::StreamView& view = out_.streams[0];
        EXPECT_EQ(view.stride, kStride);
        EXPECT_EQ(view.size, c.vertex_count * kStride);
        if (c.gathered) {
            EXPECT_EQ(view.data, out_.gathered[0].data());
            for (uint32_t k = 0; k < c.count; ++k) EXPECT_EQ(x_of(view.data + k * kStride), float(c.indices[k]));
        } else {
            EXPECT_EQ(view.data, data_ + size_t(c.first) * kStride);
        }
        if (c.own_indices) {
            EXPECT_EQ(out_.index_data, indices);
            EXPECT_EQ(out_.index_width, 1);
            EXPECT_EQ(out_.index_count, c.count);
        } else if (!c.list.empty() || c.draw_count == 0) {
            EXPECT_EQ(out_.index_list, c.list);
            if (c.ok) {
                EXPECT_EQ(out_.index_data, out_.index_list.data());
            }
            EXPECT_EQ(out_.index_width, 0);
            EXPECT_EQ(out_.index_count, c.list.size());
        } else {
            EXPECT_EQ(out_.index_data, nullptr);
            EXPECT_EQ(out_.draw_count, c.draw_count);
        }
        EXPECT_EQ(out_.vertex_offset, c.vertex_offset);
        // Register formats: position R32G32B32_FLOAT, diffuse B8G8R8A8_UNORM, coordinates R32G32_FLOAT.
        EXPECT_EQ(out_.attributes[0].format, 6);
        EXPECT_EQ(out_.attributes[3].format, 87);
        EXPECT_EQ(out_.attributes[3].offset, 12);
        EXPECT_EQ(out_.attributes[9].format, 16);
        EXPECT_EQ(out_.attributes[9].offset, 16);
    }
}

TEST_F(VertexDataTest, RefusedDraws) {
    EXPECT_FALSE(d3d::d3d_assemble_vertices(*state_, 0, 0, 3, nullptr, out_));
    EXPECT_FALSE(d3d::d3d_assemble_vertices(*state_, 11, 0, 3, nullptr, out_));
    EXPECT_FALSE(d3d::d3d_assemble_vertices(*state_, 5, 0, 0, nullptr, out_));
    // A vertex program handle without its object.
    state_->vertex_shader_handle = 0x1001;
    EXPECT_FALSE(d3d::d3d_assemble_vertices(*state_, 5, 0, 3, nullptr, out_));
    state_->vertex_shader_handle = kFvf;

    // The first vertex number (a multiple of 2^16) whose three vertices
    // leave the window the buffer's data lies in.
    const uint32_t data_address = guest::guest_addr(data_);
    uint32_t past = 0x10000;
    while (xbox_IsMappedRange(data_address + past * kStride, 3 * kStride)) past += 0x10000;
    // The last whole vertex inside that window.
    uint32_t lo = past - 0x10000, hi = past;
    while (hi - lo > 1) {
        const uint32_t mid = lo + (hi - lo) / 2;
        (xbox_IsMappedRange(data_address, uint64_t(mid + 1) * kStride) ? lo : hi) = mid;
    }
    const uint32_t last = lo;
    ASSERT_TRUE(xbox_IsMappedRange(data_address, uint64_t(last + 1) * kStride));
    testing::internal::CaptureStderr();
    struct Case {
        const char* what;
        uint32_t buffer;
        uint32_t start, count;
    } cases[] = {
        {"buffer object outside guest memory", 0x00000100, 0, 3},
        {"view past the end of guest memory", 0, past, 3},
        {"view straddling the end of guest memory", 0, last - 1, 3},
        {"view beyond 4 GiB of guest addresses", 0, 0x0AAAAAAB, 3},
    };
    for (const Case& c : cases) {
        state_->stream[0].buffer = c.buffer ? c.buffer : buffer_;
        EXPECT_FALSE(d3d::d3d_assemble_vertices(*state_, 5, c.start, c.count, nullptr, out_)) << c.what;
    }
    // The last three whole vertices of the window are fine.
    state_->stream[0].buffer = buffer_;
    EXPECT_TRUE(d3d::d3d_assemble_vertices(*state_, 5, last - 2, 3, nullptr, out_));
    // Indexed: the largest index plus the base vertex reaches past memory.
    state_->stream[0].buffer = buffer_;
    state_->base_vertex = 0xFFFFFF00u;
    const uint16_t indices[3] = {0, 1, 2};
    EXPECT_FALSE(d3d::d3d_assemble_vertices(*state_, 5, 0, 3, indices, out_));
    // The CPU path checks its reads too.
    state_->base_vertex = 0;
    use_program({{0, 0, 0, 0x32}, {1, 0, 6, 0x25}}, 12);
    EXPECT_FALSE(d3d::d3d_assemble_vertices(*state_, 5, 2 * past, 3, nullptr, out_));
    // Counts beyond any real draw are refused before anything is allocated:
    // over 2^24 vertices, or a CPU conversion of a zero-stride stream that
    // would need 512 MiB.
    state_->vertex_shader_handle = kFvf;
    EXPECT_FALSE(d3d::d3d_assemble_vertices(*state_, 1, 0, (1u << 24) + 1, nullptr, out_));
    use_program({{0, 0, 0, 0x13}, {1, 0, 0, 0x13}}, 0);
    state_->stream[0] = {buffer_, 0};
    EXPECT_FALSE(d3d::d3d_assemble_vertices(*state_, 1, 0, 1u << 24, nullptr, out_));
    EXPECT_LT(out_.converted.capacity(), 1u << 20);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[D3D] vertex: stream 0 buffer object 00000100 is not guest memory"), std::string::npos)
        << log;
    EXPECT_NE(log.find("is not guest memory: draw left out"), std::string::npos) << log;
}

TEST_F(VertexDataTest, NoActiveRegisterDrawsWithoutStreams) {
    state_->stream[0] = {0, 0};
    ASSERT_TRUE(d3d::d3d_assemble_vertices(*state_, 5, 0, 3, nullptr, out_));
    EXPECT_EQ(out_.attribute_mask, 0);
    EXPECT_EQ(out_.stream_count, 0u);
    EXPECT_EQ(out_.draw_count, 3u);
}

TEST_F(VertexDataTest, PretransformedAndSecondStream) {
    // A pre-transformed format marks the draw.
    state_->vertex_shader_handle = 0x4 | 0x40;
    state_->stream[0].stride = 20;
    ASSERT_TRUE(d3d::d3d_assemble_vertices(*state_, 5, 0, 3, nullptr, out_));
    EXPECT_EQ(out_.pretransformed, 1);
    EXPECT_EQ(out_.attribute_mask, 0x0009);
    EXPECT_EQ(out_.streams[0].stride, 20u);
    // A program with registers on two streams: slots follow the registers'
    // order; the state's stride wins over the declaration's.
    std::vector<uint8_t> other(64, 0);
    const uint32_t buffer2 = vertex_buffer(other.data(), 64);
    use_program({{0, 1, 0, 0x42}, {3, 0, 12, 0x40}, {9, 1, 16, 0x16}}, 24);
    state_->stream[0] = {buffer_, 0};
    state_->stream[1] = {buffer2, 32};
    ASSERT_TRUE(d3d::d3d_assemble_vertices(*state_, 5, 0, 3, nullptr, out_));
    EXPECT_EQ(out_.pretransformed, 0);
    EXPECT_EQ(out_.stream_count, 2u);
    EXPECT_EQ(out_.attributes[0].slot, 0);
    EXPECT_EQ(out_.attributes[3].slot, 1);
    EXPECT_EQ(out_.attributes[9].slot, 0);
    EXPECT_EQ(out_.streams[0].stride, 32u);
    EXPECT_EQ(out_.streams[1].stride, 24u);
    EXPECT_EQ(out_.conversion_codes, 0x4ull << 36) << "packed normal on register 9";
}

TEST_F(VertexDataTest, CpuPathCases) {
    // A SHORT2 element at offset 6 in a 12-byte stride cannot be fetched
    // directly: the whole draw is converted.
    use_program({{0, 0, 0, 0x32}, {1, 0, 6, 0x25}}, 12);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(d3d::d3d_assemble_vertices(*state_, 5, 0, 3, nullptr, out_));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[D3D] vertex: converted on the CPU: v1 type 25 offset 6 stride 12\n"), std::string::npos)
        << log;

    struct Case {
        const char* what;
        uint32_t primitive, start, count;
        std::vector<uint16_t> indices;
        bool ok;
        uint32_t converted_first;  // first converted vertex (not gathered)
        bool gathered;
        uint8_t topology;
        std::vector<uint32_t> list;
    } cases[] = {
        {"triangle strip alternates the winding of odd triangles", 6, 2, 5, {}, true, 2, false, 2,
         {0, 1, 2, 2, 1, 3, 2, 3, 4}},
        {"points", 1, 0, 3, {}, true, 0, false, 0, {0, 1, 2}},
        {"line list of 5: two lines", 2, 0, 5, {}, true, 0, false, 1, {0, 1, 2, 3}},
        {"line strip of 3", 4, 0, 3, {}, true, 0, false, 1, {0, 1, 1, 2}},
        {"line loop of 3", 3, 0, 3, {}, true, 0, false, 1, {0, 1, 1, 2, 2, 0}},
        {"line loop of 2: one line", 3, 0, 2, {}, true, 0, false, 1, {0, 1}},
        {"triangle list of 7: two triangles", 5, 0, 7, {}, true, 0, false, 2, {0, 1, 2, 3, 4, 5}},
        {"quad list of 6", 8, 0, 6, {}, true, 0, false, 2, {0, 1, 2, 0, 2, 3}},
        {"fan of 4", 7, 0, 4, {}, true, 0, false, 2, {0, 1, 2, 0, 2, 3}},
        {"indexed compact: indices less the smallest", 5, 0, 3, {4, 2, 3}, true, 2, false, 2, {2, 0, 1}},
        {"indexed sparse: only the referenced vertices", 5, 0, 3, {0, 5000, 1}, true, 0, true, 2, {0, 1, 2}},
        {"triangle strip of 2: nothing", 6, 0, 2, {}, false, 0, false, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint16_t* indices = c.indices.empty() ? nullptr : c.indices.data();
        ASSERT_EQ(d3d::d3d_assemble_vertices(*state_, c.primitive, c.start, c.count, indices, out_), c.ok);
        EXPECT_EQ(out_.index_list, c.list);
        EXPECT_EQ(out_.index_width, 0);
        EXPECT_EQ(out_.index_count, c.list.size());
        EXPECT_EQ(out_.topology, c.topology);
        EXPECT_EQ(out_.strip, 0);
        EXPECT_EQ(out_.conversion_codes, 0u);
        EXPECT_EQ(out_.attribute_mask, 0x0003);
        EXPECT_EQ(out_.stream_count, 1u);
        EXPECT_EQ(out_.attributes[0].format, 2);
        EXPECT_EQ(out_.attributes[0].offset, 0);
        EXPECT_EQ(out_.attributes[1].format, 2);
        EXPECT_EQ(out_.attributes[1].offset, 16);
        EXPECT_EQ(out_.streams[0].stride, 32u);
        EXPECT_EQ(out_.streams[0].data, out_.converted.data());
        const uint32_t n = c.gathered ? c.count : (c.indices.empty() ? c.count : 3);
        EXPECT_EQ(out_.vertex_count, n);
        EXPECT_EQ(out_.converted.size(), size_t(n) * 32);
        // Register 0 reads the position floats of a 12-byte stride: vertex v
        // starts at byte 12 v of the 24-byte vertices written by SetUp.
        for (uint32_t j = 0; j < n && c.ok; ++j) {
            const uint32_t v = c.gathered ? c.indices[j] : c.converted_first + j;
            float want;
            std::memcpy(&want, data_ + size_t(v) * 12, 4);
            EXPECT_EQ(x_of(out_.converted.data() + size_t(j) * 32), want) << j;
        }
    }
}

// Every type through the CPU path against values worked out here: register 0
// holds the element under test, register 1 an unsupported type that forces
// the CPU path and reads (0, 0, 0, 1).
TEST_F(VertexDataTest, CpuConversionPerType) {
    auto s16 = [](std::initializer_list<int16_t> v) {
        std::vector<uint8_t> b(v.size() * 2);
        std::memcpy(b.data(), std::data(v), b.size());
        return b;
    };
    auto f32 = [](std::initializer_list<float> v) {
        std::vector<uint8_t> b(v.size() * 4);
        std::memcpy(b.data(), std::data(v), b.size());
        return b;
    };
    // Packed normal: x = -1024 (11 bits), y = 511, z = -200 (10 bits).
    const uint32_t packed = (uint32_t(-1024) & 0x7FF) | (511u << 11) | ((uint32_t(-200) & 0x3FF) << 22);
    std::vector<uint8_t> packed_bytes(4);
    std::memcpy(packed_bytes.data(), &packed, 4);
    struct Case {
        uint32_t type;
        std::vector<uint8_t> bytes;
        float want[4];
    } cases[] = {
        {0x11, s16({-32768}), {-1.0f, 0, 0, 1}},
        {0x21, s16({32767, -16384}), {1.0f, -16384 / 32767.0f, 0, 1}},
        {0x31, s16({100, -100, 3}), {100 / 32767.0f, -100 / 32767.0f, 3 / 32767.0f, 1}},
        {0x41, s16({1, 2, 3, -32767}), {1 / 32767.0f, 2 / 32767.0f, 3 / 32767.0f, -1.0f}},
        {0x12, f32({2.5f}), {2.5f, 0, 0, 1}},
        {0x22, f32({2.5f, -1}), {2.5f, -1, 0, 1}},
        {0x32, f32({1, 2, 3}), {1, 2, 3, 1}},
        {0x42, f32({1, 2, 3, 4}), {1, 2, 3, 4}},
        {0x72, f32({7, 8, 9}), {7, 8, 0, 9}},
        {0x14, {51}, {0.2f, 0, 0, 1}},
        {0x24, {0, 255}, {0, 1, 0, 1}},
        {0x34, {255, 102, 0}, {1, 0.4f, 0, 1}},
        {0x44, {1, 2, 3, 4}, {1 / 255.0f, 2 / 255.0f, 3 / 255.0f, 4 / 255.0f}},
        {0x15, s16({-5}), {-5, 0, 0, 1}},
        {0x25, s16({-5, 300}), {-5, 300, 0, 1}},
        {0x35, s16({1, -2, 32767}), {1, -2, 32767, 1}},
        {0x45, s16({1, -2, 3, -32768}), {1, -2, 3, -32768}},
        {0x40, {0x10, 0x20, 0x30, 0x40}, {0x30 / 255.0f, 0x20 / 255.0f, 0x10 / 255.0f, 0x40 / 255.0f}},
        {0x16, packed_bytes, {-1.0f, 511 / 1023.0f, -200 / 511.0f, 1}},
        {0x13, {1, 2, 3, 4}, {0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << std::hex << c.type);
        std::vector<uint8_t> vertex(32, 0xEE);
        std::memcpy(vertex.data(), c.bytes.data(), c.bytes.size());
        state_->stream[0] = {vertex_buffer(vertex.data(), 32), 32};
        use_program({{0, 0, 0, c.type}, {1, 0, 16, 0x13}}, 32);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(d3d::d3d_assemble_vertices(*state_, 1, 0, 1, nullptr, out_));
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(out_.converted.size(), 32u);
        float got[8];
        std::memcpy(got, out_.converted.data(), 32);
        for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(got[k], c.want[k]) << "component " << k;
        EXPECT_EQ(got[4], 0.0f);
        EXPECT_EQ(got[7], 1.0f);
    }
}

// The render thread's recorded copies stand in for guest memory.
const uint8_t* g_recorded = nullptr;
uint32_t g_recorded_for = 0;
const uint8_t* recorded_reader(uint32_t buffer, size_t* size) {
    if (buffer != g_recorded_for) return nullptr;
    *size = 10 * kStride;
    return g_recorded;
}

TEST_F(VertexDataTest, RecordedCopyStandsInForGuestMemory) {
    std::vector<uint8_t> copy(10 * kStride, 0);
    g_recorded = copy.data();
    g_recorded_for = buffer_;
    d3d::d3d_set_recorded_vertex_data(recorded_reader);
    ASSERT_TRUE(d3d::d3d_assemble_vertices(*state_, 5, 3, 6, nullptr, out_));
    EXPECT_EQ(out_.streams[0].data, copy.data() + 3 * kStride);
    // A view beyond the copy is refused, not read.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(d3d::d3d_assemble_vertices(*state_, 5, 6, 6, nullptr, out_));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("recorded copy"), std::string::npos);
    // Another buffer still reads guest memory.
    g_recorded_for = 0;
    ASSERT_TRUE(d3d::d3d_assemble_vertices(*state_, 5, 3, 6, nullptr, out_));
    EXPECT_EQ(out_.streams[0].data, data_ + 3 * kStride);
}

}  // namespace
