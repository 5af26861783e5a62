#include "d3d/hlsl/vertex_data.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>

#include "guest/memory.h"
#include "guest/memory_layout.h"

namespace d3d {

namespace {

std::atomic<RecordedVertexData> g_recorded_reader{nullptr};

// Log lines per run.
constexpr uint32_t kCpuPathLogLines = 32;
constexpr uint32_t kRefusalLogLines = 16;
std::atomic<uint32_t> g_cpu_path_logs{0};
std::atomic<uint32_t> g_refusal_logs{0};

// No draw of the game comes near this many vertices; a count beyond it is a
// corrupt argument, refused before anything is allocated for it.
constexpr uint64_t kMaxDrawVertices = 1u << 24;
// The largest CPU-converted buffer of one draw.
constexpr uint64_t kMaxConvertedBytes = 256ull << 20;

template <class... Args>
void refuse(const char* format, Args... args) {
    const uint32_t n = g_refusal_logs.fetch_add(1, std::memory_order_relaxed);
    if (n >= kRefusalLogLines) return;
    std::fprintf(stderr, format, args...);
    if (n + 1 == kRefusalLogLines) std::fprintf(stderr, "[D3D] vertex: further refusals not shown\n");
}

// Where one stream's data starts (vertex 0): a recorded copy of known size,
// or guest memory at a data address.
struct Source {
    const uint8_t* base = nullptr;
    uint64_t size = 0;   // recorded copy only
    uint32_t guest = 0;  // guest memory only
    bool recorded = false;
};

bool stream_source(const gpu::State& state, uint32_t stream, Source& out) {
    const uint32_t buffer = state.stream[stream].buffer;
    if (RecordedVertexData reader = g_recorded_reader.load(std::memory_order_acquire)) {
        size_t size = 0;
        if (const uint8_t* p = reader(buffer, &size)) {
            out = Source{p, size, 0, true};
            return true;
        }
    }
    if (!xbox_IsMappedRange(buffer, 8)) {
        refuse("[D3D] vertex: stream %u buffer object %08X is not guest memory: draw left out\n", stream, buffer);
        return false;
    }
    // The data word, with bit 31 set unless the first word has it.
    const uint32_t w0 = guest::ld32(buffer);
    const uint32_t w1 = guest::ld32(buffer + 4);
    const uint32_t address = w1 | (~w0 & 0x80000000u);
    out = Source{guest::host_ptr(address), 0, address, false};
    return true;
}

// True when [offset, offset + length) of the stream's data may be read.
bool span_ok(const Source& source, uint32_t stream, uint64_t offset, uint64_t length) {
    if (length == 0) return true;
    bool ok;
    if (source.recorded) {
        ok = offset <= source.size && length <= source.size - offset;
    } else {
        const uint64_t start = uint64_t(source.guest) + offset;
        ok = offset < (1ull << 32) && start < (1ull << 32) && xbox_IsMappedRange(static_cast<uint32_t>(start), length);
    }
    if (!ok)
        refuse("[D3D] vertex: stream %u data %08X + %llu (%llu bytes) is not %s: draw left out\n", stream,
               source.guest, static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length),
               source.recorded ? "in its recorded copy" : "guest memory");
    return ok;
}

// a * b, or the largest value when the product does not fit.
uint64_t mul_sat(uint64_t a, uint64_t b) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
    return a * b;
}

// Bytes the CPU path reads of one element of the type.
uint32_t cpu_read_bytes(uint32_t type) {
    if (type == kVsdtFloat2H) return 12;
    const uint32_t n = std::min<uint32_t>((type >> 4) & 0xF, 4);
    switch (type & 0xF) {
        case 0: return 4;
        case 1: return 2 * n;
        case 2: return 4 * n;
        case 4: return n;
        case 5: return 2 * n;
        case 6: return 4;
        default: return 0;
    }
}

// One element of the type at p as four floats at dst (the rest of
// (0, 0, 0, 1)). Written component by component straight into the buffer:
// gathering them in a local array first and copying it as one block makes
// the 16-byte load wait on four narrower stores.
void convert_element(uint32_t type, const uint8_t* p, uint8_t* dst) {
    auto put = [dst](uint32_t c, float v) { std::memcpy(dst + 4 * c, &v, 4); };
    put(0, 0.0f);
    put(1, 0.0f);
    put(2, 0.0f);
    put(3, 1.0f);
    if (type == kVsdtFloat2H) {
        std::memcpy(dst, p, 8);
        std::memcpy(dst + 12, p + 8, 4);
        return;
    }
    const uint32_t n = std::min<uint32_t>((type >> 4) & 0xF, 4);
    switch (type & 0xF) {
        case 0:  // B, G, R, A bytes to R, G, B, A
            put(0, p[2] / 255.0f);
            put(1, p[1] / 255.0f);
            put(2, p[0] / 255.0f);
            put(3, p[3] / 255.0f);
            break;
        case 1:
            for (uint32_t c = 0; c < n; ++c) {
                int16_t v;
                std::memcpy(&v, p + 2 * c, 2);
                put(c, std::max(v / 32767.0f, -1.0f));
            }
            break;
        case 2: std::memcpy(dst, p, 4 * n); break;
        case 4:
            for (uint32_t c = 0; c < n; ++c) put(c, p[c] / 255.0f);
            break;
        case 5:
            for (uint32_t c = 0; c < n; ++c) {
                int16_t v;
                std::memcpy(&v, p + 2 * c, 2);
                put(c, static_cast<float>(v));
            }
            break;
        case 6: {
            uint32_t u;
            std::memcpy(&u, p, 4);
            const int32_t x = static_cast<int32_t>(u << 21) >> 21;
            const int32_t y = static_cast<int32_t>(u << 10) >> 21;
            const int32_t z = static_cast<int32_t>(u) >> 22;
            put(0, std::max(x / 1023.0f, -1.0f));
            put(1, std::max(y / 1023.0f, -1.0f));
            put(2, std::max(z / 511.0f, -1.0f));
            break;
        }
        default: break;
    }
}

// The index lists of line loops, fans, polygons, quads and quad strips over
// draw positions 0..count-1, each position mapped through at(k).
template <class At>
void list_primitive(uint32_t primitive, uint32_t count, At at, std::vector<uint32_t>& list) {
    switch (primitive) {
        case kPrimLineLoop:
            if (count < 2) break;
            list.reserve(2ull * count);
            for (uint32_t k = 0; k + 1 < count; ++k) {
                list.push_back(at(k));
                list.push_back(at(k + 1));
            }
            if (count != 2) {
                list.push_back(at(count - 1));
                list.push_back(at(0));
            }
            break;
        case kPrimTriangleFan:
        case kPrimPolygon:
            if (count < 3) break;
            list.reserve(3ull * (count - 2));
            for (uint32_t k = 2; k < count; ++k) {
                list.push_back(at(0));
                list.push_back(at(k - 1));
                list.push_back(at(k));
            }
            break;
        case kPrimQuadList:
            list.reserve(6ull * (count / 4));
            for (uint32_t q = 0; q + 4 <= count; q += 4) {
                list.push_back(at(q));
                list.push_back(at(q + 1));
                list.push_back(at(q + 2));
                list.push_back(at(q));
                list.push_back(at(q + 2));
                list.push_back(at(q + 3));
            }
            break;
        case kPrimQuadStrip:
            list.reserve(3ull * count);
            for (uint32_t k = 0; k + 3 < count; k += 2) {
                list.push_back(at(k));
                list.push_back(at(k + 1));
                list.push_back(at(k + 2));
                list.push_back(at(k + 1));
                list.push_back(at(k + 3));
                list.push_back(at(k + 2));
            }
            break;
        default: break;
    }
}

// The smallest and largest of count 16-bit indices in one pass: sixteen
// running lanes (fixed-width loops the compiler turns into vector min/max),
// then the tail and the lanes folded.
void index_bounds(const uint16_t* indices, uint32_t count, uint16_t& smallest, uint16_t& largest) {
    constexpr uint32_t kLanes = 16;
    uint16_t lo[kLanes], hi[kLanes];
    for (uint32_t j = 0; j < kLanes; ++j) {
        lo[j] = 0xFFFF;
        hi[j] = 0;
    }
    uint32_t k = 0;
    for (; k + kLanes <= count; k += kLanes)
        for (uint32_t j = 0; j < kLanes; ++j) {
            const uint16_t v = indices[k + j];
            lo[j] = v < lo[j] ? v : lo[j];
            hi[j] = v > hi[j] ? v : hi[j];
        }
    uint16_t a = 0xFFFF, b = 0;
    for (; k < count; ++k) {
        a = std::min(a, indices[k]);
        b = std::max(b, indices[k]);
    }
    for (uint32_t j = 0; j < kLanes; ++j) {
        a = std::min(a, lo[j]);
        b = std::max(b, hi[j]);
    }
    smallest = a;
    largest = b;
}

// The topology class of a primitive: 0 points, 1 lines, 2 triangles.
uint8_t topology_of(uint32_t primitive) {
    if (primitive == kPrimPointList) return 0;
    if (primitive <= kPrimLineStrip) return 1;
    return 2;
}

}  // namespace

void d3d_set_recorded_vertex_data(RecordedVertexData reader) {
    g_recorded_reader.store(reader, std::memory_order_release);
}

void d3d_assemble_vertices_reset_logs() {
    g_cpu_path_logs.store(0);
    g_refusal_logs.store(0);
}

bool d3d_assemble_vertices(const gpu::State& state, uint32_t primitive, uint32_t start, uint32_t count,
                           const uint16_t* indices, DrawVertexData& out) {
    // 1. Reset.
    out.converted.clear();
    out.index_list.clear();
    out.attribute_mask = 0;
    out.vertex_count = 0;
    out.topology = 2;
    out.strip = 0;
    out.pretransformed = 0;
    out.conversion_codes = 0;
    out.attributes.fill(AttributeFormat{});
    out.stream_count = 0;
    out.index_data = nullptr;
    out.index_width = 0;
    out.index_count = 0;
    out.draw_count = 0;
    out.vertex_offset = 0;

    // 2.
    if (primitive < kPrimPointList || primitive > kPrimPolygon || count == 0) return false;
    if (count > kMaxDrawVertices) {
        refuse("[D3D] vertex: a draw of %u vertices is beyond any real draw: left out\n", count);
        return false;
    }

    // 3. The layout.
    VertexLayout layout;
    if (state.vertex_shader_handle & 1) {
        const gpu::VertexShader* vs = state.vertex_shader.get();
        if (!vs) return false;
        for (int r = 0; r < 16; ++r) {
            const gpu::VertexInput& in = vs->input[r];
            layout.element[r] = VertexElement{in.stream < 16 ? static_cast<int32_t>(in.stream) : -1, in.offset,
                                              in.data_type};
        }
        layout.stride = vs->stride;
    } else {
        d3d_fvf_layout(state.vertex_shader_handle, layout);
        out.pretransformed = (state.vertex_shader_handle & 0xE) == 0x4;
    }

    // 4. The vertex range.
    uint64_t first, range;
    uint32_t smallest = 0;
    if (indices) {
        uint16_t lo, hi;
        index_bounds(indices, count, lo, hi);
        smallest = lo;
        first = uint64_t(state.base_vertex) + lo;
        range = hi - lo + 1;
    } else {
        first = start;
        range = count;
    }
    const uint64_t base = state.base_vertex;
    auto vertex_number = [&](uint32_t k) -> uint64_t { return indices ? indices[k] + base : uint64_t(start) + k; };

    // 5. Active registers.
    int active[16];
    int active_count = 0;
    for (int r = 0; r < 16; ++r) {
        const VertexElement& e = layout.element[r];
        if (e.stream < 0 || e.stream > 15 || e.type == 0 || e.type == kVsdtNone) continue;
        if (state.stream[e.stream].buffer == 0) continue;
        active[active_count++] = r;
        out.attribute_mask = static_cast<uint16_t>(out.attribute_mask | (1u << r));
    }

    // 6. Strides and the path.
    auto stride_of = [&](int stream) -> uint32_t {
        const uint32_t s = state.stream[stream].stride;
        return s ? s : layout.stride[stream];
    };
    int failed = -1;
    for (int a = 0; a < active_count && failed < 0; ++a) {
        const int r = active[a];
        const VertexElement& e = layout.element[r];
        const VertexTypeInfo info = d3d_vertex_type_info(e.type);
        const uint32_t stride = stride_of(e.stream);
        if (info.format == 0 || stride == 0 || stride % 4 != 0 || e.offset > 0xFFFF ||
            e.offset % std::min<uint32_t>(info.bytes, 4) != 0)
            failed = r;
    }

    Source sources[16];
    bool have_source[16] = {};
    auto source_of = [&](int stream) -> const Source* {
        if (!have_source[stream]) {
            if (!stream_source(state, static_cast<uint32_t>(stream), sources[stream])) return nullptr;
            have_source[stream] = true;
        }
        return &sources[stream];
    };

    if (failed < 0) {
        // Direct path.
        const bool compact = uint64_t(count) * 4 + 1024 >= range;
        int slot_of_stream[16];
        std::fill(std::begin(slot_of_stream), std::end(slot_of_stream), -1);
        for (int a = 0; a < active_count; ++a) {
            const int r = active[a];
            const VertexElement& e = layout.element[r];
            if (slot_of_stream[e.stream] < 0) {
                const Source* src = source_of(e.stream);
                if (!src) return false;
                const uint32_t stride = stride_of(e.stream);
                const uint64_t offset = mul_sat(stride, first);
                const uint64_t length = mul_sat(stride, range);
                if (!span_ok(*src, static_cast<uint32_t>(e.stream), offset, length)) return false;
                const uint32_t slot = out.stream_count++;
                slot_of_stream[e.stream] = static_cast<int>(slot);
                if (compact) {
                    out.streams[slot] = StreamView{src->base + offset, static_cast<uint32_t>(length), stride};
                } else {
                    std::vector<uint8_t>& g = out.gathered[slot];
                    g.resize(size_t(count) * stride);
                    for (uint32_t k = 0; k < count; ++k)
                        std::memcpy(g.data() + size_t(k) * stride, src->base + vertex_number(k) * stride, stride);
                    out.streams[slot] = StreamView{g.data(), static_cast<uint32_t>(g.size()), stride};
                }
            }
            const VertexTypeInfo info = d3d_vertex_type_info(e.type);
            out.attributes[r] = AttributeFormat{static_cast<uint8_t>(info.format),
                                                static_cast<uint8_t>(slot_of_stream[e.stream]),
                                                static_cast<uint16_t>(e.offset)};
            out.conversion_codes |= uint64_t(info.conversion & 0xF) << (4 * r);
        }
        out.vertex_count = compact ? static_cast<uint32_t>(range) : count;
        out.topology = topology_of(primitive);
        switch (primitive) {
            case kPrimPointList:
            case kPrimLineList:
            case kPrimLineStrip:
            case kPrimTriangleList:
            case kPrimTriangleStrip: {
                out.strip = primitive == kPrimLineStrip || primitive == kPrimTriangleStrip;
                if (indices && compact) {
                    out.index_data = indices;
                    out.index_width = 1;
                    out.index_count = count;
                    out.vertex_offset = -static_cast<int32_t>(smallest);
                } else {
                    out.draw_count = count;
                }
                const uint32_t need = out.topology == 0 ? 1 : out.topology == 1 ? 2 : 3;
                return count >= need;
            }
            default: {
                if (compact)
                    list_primitive(
                        primitive, count,
                        [&](uint32_t k) { return static_cast<uint32_t>(vertex_number(k) - first); }, out.index_list);
                else
                    list_primitive(primitive, count, [](uint32_t k) { return k; }, out.index_list);
                out.index_data = out.index_list.data();
                out.index_width = 0;
                out.index_count = static_cast<uint32_t>(out.index_list.size());
                return out.index_count > 0;
            }
        }
    }

    // CPU path.
    {
        const VertexElement& e = layout.element[failed];
        const uint32_t n = g_cpu_path_logs.fetch_add(1, std::memory_order_relaxed);
        if (n < kCpuPathLogLines)
            std::fprintf(stderr, "[D3D] vertex: converted on the CPU: v%d type %02X offset %u stride %u\n", failed,
                         e.type, e.offset, stride_of(e.stream));
    }
    const bool gathered = uint64_t(count) * 2 + 64 < range;
    const uint64_t converted_count = gathered ? count : range;
    const uint32_t vertex_bytes = 16u * static_cast<uint32_t>(active_count);
    if (mul_sat(converted_count, vertex_bytes) > kMaxConvertedBytes) {
        refuse("[D3D] vertex: %llu vertices to convert is beyond any real draw: left out\n",
               static_cast<unsigned long long>(converted_count));
        return false;
    }
    // Every stream's reads lie within [stride * first, stride * (first + range - 1) + extent).
    for (int a = 0; a < active_count; ++a) {
        const VertexElement& e = layout.element[active[a]];
        const Source* src = source_of(e.stream);
        if (!src) return false;
        const uint32_t stride = stride_of(e.stream);
        const uint64_t extent = uint64_t(e.offset) + cpu_read_bytes(e.type);
        const uint64_t offset = mul_sat(stride, first);
        const uint64_t last = mul_sat(stride, range - 1);
        if (last > std::numeric_limits<uint64_t>::max() - extent ||
            !span_ok(*src, static_cast<uint32_t>(e.stream), offset, last + extent))
            return false;
    }
    out.converted.resize(size_t(converted_count) * vertex_bytes);
    struct Read {
        const uint8_t* at;  // the element of vertex 0
        uint64_t stride;
        uint32_t type;
    } reads[16];
    for (int a = 0; a < active_count; ++a) {
        const VertexElement& e = layout.element[active[a]];
        reads[a] = Read{sources[e.stream].base + e.offset, stride_of(e.stream), e.type};
    }
    uint8_t* dst = out.converted.data();
    for (uint64_t j = 0; j < converted_count; ++j) {
        const uint64_t v = gathered ? vertex_number(static_cast<uint32_t>(j)) : first + j;
        for (int a = 0; a < active_count; ++a) {
            convert_element(reads[a].type, reads[a].at + v * reads[a].stride, dst);
            dst += 16;
        }
    }
    out.vertex_count = static_cast<uint32_t>(converted_count);
    for (int a = 0; a < active_count; ++a)
        out.attributes[active[a]] = AttributeFormat{2, 0, static_cast<uint16_t>(16 * a)};
    out.streams[0] = StreamView{out.converted.data(), static_cast<uint32_t>(out.converted.size()), vertex_bytes};
    out.stream_count = 1;

    out.topology = topology_of(primitive);
    auto at = [&](uint32_t k) -> uint32_t {
        return gathered ? k : static_cast<uint32_t>(vertex_number(k) - first);
    };
    std::vector<uint32_t>& list = out.index_list;
    switch (primitive) {
        case kPrimPointList:
            list.reserve(count);
            for (uint32_t k = 0; k < count; ++k) list.push_back(at(k));
            break;
        case kPrimLineList:
            list.reserve(count);
            for (uint32_t j = 0; 2 * uint64_t(j) + 1 < count; ++j) {
                list.push_back(at(2 * j));
                list.push_back(at(2 * j + 1));
            }
            break;
        case kPrimLineStrip:
            if (count < 2) break;
            list.reserve(2ull * count);
            for (uint32_t k = 0; k + 1 < count; ++k) {
                list.push_back(at(k));
                list.push_back(at(k + 1));
            }
            break;
        case kPrimTriangleList:
            list.reserve(count);
            for (uint32_t j = 0; 3 * uint64_t(j) + 2 < count; ++j) {
                list.push_back(at(3 * j));
                list.push_back(at(3 * j + 1));
                list.push_back(at(3 * j + 2));
            }
            break;
        case kPrimTriangleStrip:
            if (count < 3) break;
            list.reserve(3ull * count);
            for (uint32_t k = 0; k + 2 < count; ++k) {
                if (k % 2 == 0) {
                    list.push_back(at(k));
                    list.push_back(at(k + 1));
                } else {
                    list.push_back(at(k + 1));
                    list.push_back(at(k));
                }
                list.push_back(at(k + 2));
            }
            break;
        default: list_primitive(primitive, count, at, list); break;
    }
    out.index_data = list.data();
    out.index_width = 0;
    out.index_count = static_cast<uint32_t>(list.size());
    return out.index_count > 0;
}

}  // namespace d3d
