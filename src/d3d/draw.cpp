#include "d3d/draw.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "d3d/backend.h"
#include "d3d/gpu_state.h"
#include "d3d/front_end.h"
#include "guest/context.h"
#include "guest/guest_heap.h"
#include "guest/memory.h"
#include "platform/env.h"

namespace d3d {

namespace {

// The library's state arrays lie together in its data; one span covers them.
constexpr uint32_t kLibraryDataStart = kTextureStageStates;
constexpr uint32_t kLibraryDataEnd = kRenderStateMethods + 4 * kLowRenderStateCount;
static_assert(kRenderStatesHigh + 4 * kHighRenderStateCount <= kLibraryDataEnd);
static_assert(kVertexConstants + 192 * 16 <= kLibraryDataEnd);
constexpr uint32_t kDeviceSpanEnd = kDeviceMaterial + 68;

struct DrawOptions {
    bool loaded = false;
    bool no_light = false;
    bool no_fog = false;
    bool fog_log = false;
    int64_t push_dump = 0;
};
DrawOptions g_options;

const DrawOptions& options() {
    if (!g_options.loaded) {
        g_options.no_light = platform::env_exists("VLK_D3D_NOLIGHT");
        g_options.no_fog = platform::env_exists("VLK_D3D_NOFOG");
        g_options.fog_log = platform::env_exists("VLK_D3D_FOGLOG");
        g_options.push_dump = platform::env_number("VLK_D3D_PUSHDUMP", 0, 0, INT32_MAX);
        g_options.loaded = true;
    }
    return g_options;
}

// The fog values last printed by VLK_D3D_FOGLOG.
struct FogLog {
    bool printed = false;
    uint32_t enable = 0, mode = 0, start = 0, end = 0, color = 0;
};
FogLog g_fog_log;

// Push-buffer methods already reported, in order.
uint32_t g_reported[kMaxReportedMethods];
uint32_t g_reported_count = 0;

bool g_up_alloc_logged = false;
int64_t g_dumps_done = 0;

// The indices of a push-buffer draw, per thread, kept between calls.
thread_local std::vector<uint16_t> t_indices;

float as_float(uint32_t w) {
    float f;
    std::memcpy(&f, &w, 4);
    return f;
}

void log_fog(const gpu::State& s) {
    const uint32_t* rs = s.render_state;
    FogLog now{true, rs[gpu::kRsFogEnable], rs[gpu::kRsFogTableMode], rs[gpu::kRsFogStart], rs[gpu::kRsFogEnd],
               rs[gpu::kRsFogColor]};
    if (g_fog_log.printed && now.enable == g_fog_log.enable && now.mode == g_fog_log.mode &&
        now.start == g_fog_log.start && now.end == g_fog_log.end && now.color == g_fog_log.color)
        return;
    g_fog_log = now;
    std::fprintf(stderr, "[D3D] fog table %u start %g end %g density %g color %08X range %u\n", now.mode,
                 as_float(now.start), as_float(now.end), as_float(rs[gpu::kRsFogDensity]), now.color,
                 rs[gpu::kRsRangeFogEnable]);
}

bool is_jump(uint32_t h) { return (h & 0xE0000003u) == 0x20000000u || (h & 3u) == 1u; }

uint32_t jump_target(uint32_t h) {
    return (h & 0xE0000003u) == 0x20000000u ? (h & 0x1FFFFFFCu) : (h & 0xFFFFFFFCu);
}

void report_method(uint32_t m, uint32_t n) {
    if (g_reported_count >= kMaxReportedMethods) return;
    if (std::find(g_reported, g_reported + g_reported_count, m) != g_reported + g_reported_count) return;
    g_reported[g_reported_count++] = m;
    std::fprintf(stderr, "[D3D] push buffer method %04X x%u not drawn\n", m, n);
}

void draw_push_primitive(uint32_t primitive) {
    if (t_indices.empty()) return;
    d3d_draw(primitive, 0, static_cast<uint32_t>(t_indices.size()), t_indices.data());
}

}  // namespace

void d3d_draw(uint32_t primitive, uint32_t start, uint32_t count, const uint16_t* indices) {
    const DrawOptions& opt = options();
    gpu::State& s = d3d_state;
    if (!d3d_guest_span(kLibraryDataStart, kLibraryDataEnd - kLibraryDataStart, "draw state arrays")) return;
    const uint32_t device = guest::ld32(kDevicePointer);
    if (device != 0 && !d3d_guest_span(device, kDeviceSpanEnd, "draw device object")) return;

    guest::copy_out(&s.render_state[gpu::kRsFirstCopied], kRenderStatesHigh, 4 * kHighRenderStateCount);
    const uint8_t* base = guest::host_ptr(0);
    for (uint32_t k = 0; k < kLowRenderStateCount; ++k) {
        uint32_t e, v;
        std::memcpy(&e, base + kRenderStateMethods + 4 * k, 4);
        const uint32_t m = e & 0x1FFC;
        if ((e & 0x1F00) == 0x300 || m == 0x1D78) {
            std::memcpy(&v, base + kRenderStatesLow + 4 * k, 4);
            s.kelvin[m >> 2] = v;
        }
    }
    for (uint32_t st = 0; st < 4; ++st)
        guest::copy_out(s.texture_state[st], kTextureStageStates + 128 * st, 4 * kCopiedStageStates);
    guest::copy_out(s.vs_constant, kVertexConstants, sizeof s.vs_constant);
    if (device != 0) {
        guest::copy_out(s.transform[gpu::kTransformView], device + kDeviceView, 64);
        guest::copy_out(s.transform[gpu::kTransformProjection], device + kDeviceProjection, 64);
        for (uint32_t i = 0; i < 4; ++i) {
            guest::copy_out(s.transform[gpu::kTransformTexture0 + i], device + kDeviceTexture0 + 64 * i, 64);
            guest::copy_out(s.transform[gpu::kTransformWorld0 + i], device + kDeviceWorld0 + 64 * i, 64);
        }
        guest::copy_out(&s.material, device + kDeviceMaterial, sizeof s.material);
    }
    if (opt.no_light) s.render_state[gpu::kRsLighting] = 0;
    if (opt.no_fog) s.render_state[gpu::kRsFogEnable] = 0;
    if (opt.fog_log) log_fog(s);

    const gpu::Viewport& v = s.viewport;
    const float w = static_cast<float>(v.width), h = static_cast<float>(v.height);
    const float ds = s.depth_scale;
    float* c58 = s.vs_constant[58];
    float* c59 = s.vs_constant[59];
    c58[0] = w / 2;
    c58[1] = -h / 2;
    c58[2] = (v.max_z - v.min_z) * ds;
    c58[3] = 0;
    c59[0] = static_cast<float>(v.x) + w / 2 + s.screen_space_offset[0];
    c59[1] = static_cast<float>(v.y) + h / 2 + s.screen_space_offset[1];
    c59[2] = v.min_z * ds;
    c59[3] = 0;

    if (d3d_backend) d3d_backend->Draw(s, primitive, start, count, indices);
}

void d3d_draw_indexed(uint32_t primitive, uint32_t count, uint32_t indices_address) {
    if (indices_address == 0) return;
    if (!d3d_guest_span(indices_address, uint64_t(count) * 2, "DrawIndexedVertices indices")) return;
    d3d_draw(primitive, 0, count, reinterpret_cast<const uint16_t*>(guest::host_ptr(indices_address)));
}

void d3d_draw_vertices_up(uint32_t primitive, uint32_t count, uint32_t data, uint32_t stride) {
    if (count == 0 || stride == 0 || !d3d_backend) return;
    if (!d3d_guest_span(data, uint64_t(count) * stride, "DrawVerticesUP vertex data")) return;
    if (d3d_up_buffer == 0) {
        d3d_up_buffer = xbox_HeapAlloc(20, 16);
        if (d3d_up_buffer == 0) {
            if (!g_up_alloc_logged) {
                std::fprintf(stderr, "[D3D] DrawVerticesUP: no guest heap for the substitute vertex buffer; "
                                     "draw left out\n");
                g_up_alloc_logged = true;
            }
            return;
        }
    }
    guest::st32(d3d_up_buffer, kUpBufferWord0);
    guest::st32(d3d_up_buffer + 4, data);
    gpu::StreamBinding saved = d3d_state.stream[0];
    d3d_state.stream[0] = {d3d_up_buffer, stride};
    d3d_draw(primitive, 0, count, nullptr);
    d3d_state.stream[0] = saved;
}

void d3d_run_push_buffer(uint32_t object) {
    if (!d3d_guest_span(object, 16, "RunPushBuffer object")) return;
    const uint32_t data = guest::ld32(object + 4) | 0x80000000u;
    const uint32_t size = guest::ld32(object + 12);
    t_indices.clear();
    uint32_t primitive = 0;
    if (size < 4) return;
    if (!d3d_guest_span(data, size, "RunPushBuffer data")) return;

    uint64_t o = 0;
    while (o + 4 <= size) {
        const uint32_t h = guest::ld32(data + static_cast<uint32_t>(o));
        if (is_jump(h)) break;
        const uint32_t m = h & 0x1FFC;
        const uint32_t n = (h >> 18) & 0x7FF;
        if (o + 4 + 4ull * n > size) break;  // the command's data would run past the buffer
        const uint32_t at = data + static_cast<uint32_t>(o) + 4;
        if (m == kMethodBeginEnd) {
            if (n > 0) {
                const uint32_t v = guest::ld32(at);
                if (v != 0) {
                    t_indices.clear();
                    primitive = v;
                } else if (primitive != 0) {
                    draw_push_primitive(primitive);
                    primitive = 0;
                }
            }
        } else if (m == kMethodIndex16) {
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t w = guest::ld32(at + 4 * i);
                t_indices.push_back(static_cast<uint16_t>(w));
                t_indices.push_back(static_cast<uint16_t>(w >> 16));
            }
        } else if (m == kMethodIndex32) {
            for (uint32_t i = 0; i < n; ++i) t_indices.push_back(static_cast<uint16_t>(guest::ld32(at + 4 * i)));
        } else {
            report_method(m, n);
        }
        o += 4 + 4ull * n;
    }
    if (primitive != 0) draw_push_primitive(primitive);
}

void d3d_push_dump() {
    const DrawOptions& opt = options();
    if (g_dumps_done >= opt.push_dump) return;
    ++g_dumps_done;
    const uint32_t esp = guest::ctx().esp;
    if (!d3d_guest_span(esp + 4, 8, "push dump arguments")) return;
    const uint32_t object = guest::ld32(esp + 4);
    const uint32_t fixup = guest::ld32(esp + 8);
    if (!d3d_guest_span(object, 16, "push dump object")) return;
    const uint32_t data = guest::ld32(object + 4) | 0x80000000u;
    const uint32_t size = guest::ld32(object + 12);
    std::fprintf(stderr, "[PUSH] buffer %08X: data %08X, %u bytes, fixup %08X\n", object, data, size, fixup);
    if (size <= 3) return;
    // The walk reads at most the first 4 KB and 8 data words past it.
    if (!d3d_guest_span(data, std::min<uint64_t>(size, 4096 + 4 + 32), "push dump data")) return;

    uint64_t o = 0;
    for (;;) {
        const uint32_t h = guest::ld32(data + static_cast<uint32_t>(o));
        if (is_jump(h)) {
            std::fprintf(stderr, "   %04X jump %08X\n", static_cast<unsigned>(o), jump_target(h));
            return;
        }
        const uint32_t n = (h >> 18) & 0x7FF;
        if (o + 4 + 4ull * n > size) {
            std::fprintf(stderr, "   %04X method %04X x%u runs past the end\n", static_cast<unsigned>(o), h & 0x1FFC,
                         n);
            return;
        }
        std::fprintf(stderr, "   %04X sub %u method %04X x%u%s:", static_cast<unsigned>(o), (h >> 13) & 7, h & 0x1FFC,
                     n, (h & 0x40000000u) ? " (same)" : "");
        const uint32_t at = data + static_cast<uint32_t>(o) + 4;
        for (uint32_t i = 0; i < n && i < 8; ++i) std::fprintf(stderr, " %08X", guest::ld32(at + 4 * i));
        std::fprintf(stderr, n > 8 ? " ...\n" : "\n");
        const uint64_t next = o + 4 + 4ull * n;
        if (next > 4095 || o + 4ull * n + 8 > size) return;
        o = next;
    }
}

void d3d_draw_reset() {
    g_options = {};
    g_fog_log = {};
    g_reported_count = 0;
    g_up_alloc_logged = false;
    g_dumps_done = 0;
    d3d_up_buffer = 0;
    t_indices.clear();
}

}  // namespace d3d
