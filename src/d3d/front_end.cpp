#include "d3d/front_end.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "d3d/backend.h"
#include "d3d/d3d_startup.h"
#include "d3d/draw.h"
#include "d3d/gpu_state.h"
#include "d3d/shader_objects.h"
#include "d3d/surface_size.h"
#include "guest/memory.h"
#include "guest/memory_layout.h"
#include "platform/env.h"

namespace d3d {

using namespace guest;

std::recursive_mutex d3d_mutex;
uint8_t d3d_initialised = 0;
bool d3d_mirror = false;
bool d3d_taken[kD3dHookCount] = {};
int32_t d3d_taken_bytes[kD3dHookCount] = {};
std::atomic<bool> d3d_no_work[kD3dHookCount] = {};
uint32_t d3d_pending_visibility_index = 0;
DrawCallerTrace d3d_draw_caller_trace;
uint32_t d3d_up_buffer = 0;

namespace {

// Refusals of guest spans: every one counted, the first ones printed.
constexpr uint32_t kSpanLogLines = 32;
uint32_t g_span_refusals = 0;

bool g_take_built = false;

// Diagnostic logs: -1 not read yet; budgets over the whole run.
int g_rt_log = -1;
int g_ss_log = -1;
int g_aspect_log = -1;
uint32_t g_rt_lines_target = 0;
uint32_t g_rt_lines_viewport = 0;
constexpr uint32_t kRtLogLines = 400;
bool g_ss_printed = false;
float g_ss_last[2] = {};
uint32_t g_swap_count = 0;

bool rt_log_on() {
    if (g_rt_log < 0) g_rt_log = platform::env_get("VLK_D3D_RTLOG") ? 1 : 0;
    return g_rt_log != 0;
}
bool ss_log_on() {
    if (g_ss_log < 0) g_ss_log = platform::env_get("VLK_D3D_SSLOG") ? 1 : 0;
    return g_ss_log != 0;
}
bool aspect_log_on() {
    if (g_aspect_log < 0) g_aspect_log = platform::env_get("VLK_ASPECT_LOG") ? 1 : 0;
    return g_aspect_log != 0;
}

// The render-state number of each single render-state setter (hook indices
// 0..29; -1 where the index has no render state of its own).
constexpr int16_t kSetterRenderState[30] = {151, 156, 138, 147, 146, 142, 143, 144, 145, 148,
                                            157, 159, 160, 161, 162, 163, 164, 165, -1,  154,
                                            155, 152, 153, 158, 150, 139, 140, 141, 137, 136};

// The surface resource's words (address, data, format, size), all zero for
// a null surface. False (and nothing read) when the record is not mapped.
bool read_surface(uint32_t resource, gpu::SurfaceWords& out) {
    out = {};
    if (resource == 0) return true;
    if (!d3d_guest_span(resource, 20, "surface record")) return false;
    out = {resource, ld32(resource + 4), ld32(resource + 12), ld32(resource + 16)};
    return true;
}

template <class T>
bool copy_array(uint32_t address, uint32_t count, std::vector<T>& out, const char* what) {
    out.clear();
    if (address == 0 || count == 0) return true;
    if (!d3d_guest_span(address, uint64_t(count) * sizeof(T), what)) return false;
    out.resize(count);
    copy_out(out.data(), address, uint64_t(count) * sizeof(T));
    return true;
}

void set_render_target(const HookRegisters& r) {
    gpu::State& s = d3d_state;
    const uint32_t color = d3d_stack_arg(r, 1);
    const uint32_t depth = d3d_stack_arg(r, 2);
    gpu::SurfaceWords rt, zs;
    if (!read_surface(color, rt) || !read_surface(depth, zs)) return;
    if (color != 0) s.render_target = rt;
    s.depth_stencil = zs;
    uint32_t w, h;
    d3d_surface_size(s.render_target.address, w, h);
    if (rt_log_on() && g_rt_lines_target < kRtLogLines) {
        uint32_t zw, zh;
        d3d_surface_size(depth, zw, zh);
        if (!(color != 0 && zw == w && zh == h)) {
            g_rt_lines_target++;
            std::fprintf(stderr,
                         "[RT] SetRenderTarget rt %08X (data %08X fmt %08X %ux%u) zs %08X (data %08X fmt %08X %ux%u)\n",
                         color, rt.data, rt.format, w, h, depth, zs.data, zs.format, zw, zh);
        }
    }
    s.viewport = {0, 0, w, h, 0.0f, 1.0f};
    const uint32_t code = depth ? zs.format_code() : 0x2E;
    s.depth_scale = gpu::depth_scale_for_format(code);
}

void set_viewport(const HookRegisters& r) {
    gpu::State& s = d3d_state;
    const uint32_t v = d3d_stack_arg(r, 1);
    if (!d3d_guest_span(v, 24, "viewport")) return;
    gpu::Viewport vp{ld32(v), ld32(v + 4), ld32(v + 8), ld32(v + 12), ldf(v + 16), ldf(v + 20)};
    if (rt_log_on() && g_rt_lines_viewport < kRtLogLines &&
        (vp.width < 257 || s.render_target.data == 0)) {
        g_rt_lines_viewport++;
        std::fprintf(stderr, "[RT] SetViewport %u %u %u %u z %g..%g (rt data %08X)\n", vp.x, vp.y, vp.width,
                     vp.height, double(vp.min_z), double(vp.max_z), s.render_target.data);
    }
    uint32_t w, h;
    d3d_surface_size(s.render_target.address, w, h);
    if (w != 0 && h != 0) {
        vp.x = std::min(vp.x, w);
        vp.y = std::min(vp.y, h);
        vp.width = std::min(vp.width, w - vp.x);
        vp.height = std::min(vp.height, h - vp.y);
    }
    s.viewport = vp;
    s.scissor_count = 0;
}

void copy_rects(const HookRegisters& r) {
    if (!d3d_backend) return;
    const uint32_t count = d3d_stack_arg(r, 3);
    gpu::SurfaceWords src, dst;
    std::vector<gpu::Rect> rects;
    std::vector<gpu::Point> points;
    if (!read_surface(d3d_stack_arg(r, 1), src) || !read_surface(d3d_stack_arg(r, 4), dst)) return;
    if (!copy_array(d3d_stack_arg(r, 2), count, rects, "CopyRects rectangles")) return;
    if (!copy_array(d3d_stack_arg(r, 5), count, points, "CopyRects points")) return;
    d3d_backend->CopyRects(&src, &dst, count, rects.empty() ? nullptr : rects.data(),
                           points.empty() ? nullptr : points.data());
}

void clear(const HookRegisters& r) {
    if (!d3d_backend) return;
    const uint32_t count = d3d_stack_arg(r, 1);
    const uint32_t address = d3d_stack_arg(r, 2);
    std::vector<gpu::Rect> rects;
    if (!copy_array(address, count, rects, "Clear rectangles")) return;
    const uint32_t z_bits = d3d_stack_arg(r, 5);
    float z;
    std::memcpy(&z, &z_bits, 4);
    d3d_backend->Clear(d3d_state, count, rects.empty() ? nullptr : rects.data(), d3d_stack_arg(r, 3),
                       d3d_stack_arg(r, 4), z, d3d_stack_arg(r, 6));
}

void set_scissors(const HookRegisters& r) {
    gpu::State& s = d3d_state;
    const uint32_t n = std::min<uint32_t>(d3d_stack_arg(r, 1), 8);
    const uint32_t rects = d3d_stack_arg(r, 3);
    if (n > 0 && !d3d_guest_span(rects, uint64_t(n) * 16, "scissor rectangles")) return;
    s.scissor_count = n;
    for (uint32_t i = 0; i < n; i++) copy_out(&s.scissor[i], rects + 16 * i, 16);
}

void set_screen_space_offset(const HookRegisters& r) {
    gpu::State& s = d3d_state;
    const uint32_t xb = d3d_stack_arg(r, 1), yb = d3d_stack_arg(r, 2);
    std::memcpy(&s.screen_space_offset[0], &xb, 4);
    std::memcpy(&s.screen_space_offset[1], &yb, 4);
    if (ss_log_on() &&
        (!g_ss_printed || s.screen_space_offset[0] != g_ss_last[0] || s.screen_space_offset[1] != g_ss_last[1])) {
        g_ss_printed = true;
        g_ss_last[0] = s.screen_space_offset[0];
        g_ss_last[1] = s.screen_space_offset[1];
        std::fprintf(stderr, "[D3D] screen space offset %g %g\n", double(g_ss_last[0]), double(g_ss_last[1]));
    }
}

void swap() {
    gpu::State& s = d3d_state;
    if (aspect_log_on() && g_swap_count % 120 == 0) {
        const float m11 = s.transform[gpu::kTransformProjection][0];
        const float m22 = s.transform[gpu::kTransformProjection][5];
        std::fprintf(stderr, "[ASPECT] projection m11 %.4f m22 %.4f aspect %.4f\n", double(m11), double(m22),
                     double(m22 / m11));
    }
    g_swap_count++;
    if (d3d_backend) d3d_backend->EndFrame(&s.render_target);
    d3d_update_render_thread();
}

// The index's action before the library code; false when the index has none.
bool act(int index, HookRegisters& r) {
    gpu::State& s = d3d_state;
    if (index < 30) {
        if (kSetterRenderState[index] < 0) return false;
        s.render_state[kSetterRenderState[index]] = d3d_stack_arg(r, 1);
        return true;
    }
    switch (index) {
        case kHookSetRenderStateSimple:
            s.kelvin_method(r.ecx) = r.edx;
            return true;
        case kHookSetTextureStateTexCoordIndex:
            s.texture_state[r.esi & 3][28] = d3d_stack_arg(r, 1);
            return true;
        case kHookSetTextureStateBumpEnv: {
            const uint32_t k = d3d_stack_arg(r, 1);
            if (k >= 22 && k <= 27) s.texture_state[r.eax & 3][k] = d3d_stack_arg(r, 2);
            return true;
        }
        case kHookSetTextureStateBorderColor:
            s.texture_state[r.eax & 3][29] = r.ebx;
            return true;
        case kHookSetTextureStateColorKeyColor:
            s.texture_state[r.eax & 3][30] = r.ebx;
            return true;
        case kHookSetTextureStageStateNotInline:
            if (r.edx <= 31) s.texture_state[r.eax & 3][r.edx] = r.ecx;
            return true;
        case kHookSetRenderTarget:
            set_render_target(r);
            return true;
        case kHookSetGammaRamp:
            if (d3d_backend) {
                const uint32_t ramp = d3d_stack_arg(r, 2);
                if (d3d_guest_span(ramp, 768, "gamma ramp")) d3d_backend->SetGammaRamp(host_ptr(ramp));
            }
            return true;
        case kHookCopyRects:
            copy_rects(r);
            return true;
        case kHookSetTransform:
            if (r.eax <= 9 && d3d_guest_span(r.edx, 64, "transform matrix")) {
                const uint32_t m = r.eax <= 1 ? r.eax + 2 : r.eax <= 5 ? r.eax + 14 : r.eax + 250;
                copy_out(s.transform[m], r.edx, 64);
            }
            return true;
        case kHookSetViewport:
            set_viewport(r);
            return true;
        case kHookSetLight: {
            const uint32_t n = d3d_stack_arg(r, 1), light = d3d_stack_arg(r, 2);
            if (n <= 7 && light != 0 && d3d_guest_span(light, sizeof(gpu::Light), "light"))
                copy_out(&s.light[n], light, sizeof(gpu::Light));
            return true;
        }
        case kHookLightEnable:
            if (r.eax <= 7) {
                if (d3d_stack_arg(r, 1) != 0)
                    s.light_enable |= 1u << r.eax;
                else
                    s.light_enable &= ~(1u << r.eax);
            }
            return true;
        case kHookSetTexture:
            s.texture[r.eax & 3] = d3d_stack_arg(r, 1);
            return true;
        case kHookSetPalette:
            s.palette[r.eax & 3] = d3d_stack_arg(r, 1);
            return true;
        case kHookEndVisibilityTest:
            d3d_pending_visibility_index = r.eax;
            return true;
        case kHookSetScissors:
            set_scissors(r);
            return true;
        case kHookSetScreenSpaceOffset:
            set_screen_space_offset(r);
            return true;
        case kHookSetStreamSource:
            s.stream[r.eax & 15] = {r.ebx, d3d_stack_arg(r, 1)};
            return true;
        case kHookLoadVertexShader:
            d3d_load_vertex_shader(r.eax, d3d_stack_arg(r, 1));
            return true;
        case kHookSelectVertexShader:
            d3d_select_vertex_shader(r.eax, r.ebx);
            return true;
        case kHookCreateVertexShader:
            d3d_vertex_shader_create_begin(d3d_stack_arg(r, 1), d3d_stack_arg(r, 2), d3d_stack_arg(r, 3));
            return true;
        case kHookSetVertexShader:
            d3d_set_vertex_shader(d3d_stack_arg(r, 1));
            return true;
        case kHookCreatePixelShader:
            d3d_pixel_shader_create_begin(d3d_stack_arg(r, 1), d3d_stack_arg(r, 2));
            return true;
        case kHookSetPixelShader:
            d3d_set_pixel_shader(r.eax);
            return true;
        case kHookSetPixelShaderConstant:
            d3d_set_pixel_shader_constant(r.ecx, r.eax, d3d_stack_arg(r, 1));
            return true;
        case kHookDrawVerticesUP:
            d3d_draw_vertices_up(d3d_stack_arg(r, 1), d3d_stack_arg(r, 2), d3d_stack_arg(r, 3), d3d_stack_arg(r, 4));
            return true;
        case kHookDrawVertices:
            d3d_draw(d3d_stack_arg(r, 1), r.ecx, r.eax, nullptr);
            return true;
        case kHookDrawIndexedVertices: {
            const uint32_t indices = d3d_stack_arg(r, 3);
            if (indices != 0) d3d_draw_indexed(d3d_stack_arg(r, 1), d3d_stack_arg(r, 2), indices);
            return true;
        }
        case kHookClear:
            clear(r);
            return true;
        case kHookRunPushBuffer:
            d3d_run_push_buffer(d3d_stack_arg(r, 1));
            return true;
        case kHookSwap:
            swap();
            return true;
        default:
            return false;
    }
}

void end_visibility_test() {
    const uint32_t device = ld32(kDevicePointer);
    if (device == 0) return;
    const uint32_t index = d3d_pending_visibility_index;
    const uint32_t slot = device + kDeviceReportBlocks + 4 * (index >> 8);
    if (!d3d_guest_span(slot, 4, "visibility report block")) return;
    const uint32_t block = ld32(slot);
    if (block != 0 && d3d_backend && !d3d_mirror) d3d_backend->EndVisibilityTest(block + 16 * (index & 0xFF));
}

}  // namespace

bool d3d_guest_span(uint32_t a, uint64_t n, const char* what) {
    if (xbox_IsMappedRange(a, n)) return true;
    if (g_span_refusals < kSpanLogLines)
        std::fprintf(stderr, "[D3D] %s at %08X (%llu bytes) is not guest memory: left out%s\n", what, a,
                     static_cast<unsigned long long>(n),
                     g_span_refusals + 1 == kSpanLogLines ? " (further refusals not shown)" : "");
    g_span_refusals++;
    return false;
}

uint32_t d3d_guest_span_refusals() { return g_span_refusals; }

void d3d_build_take_list() {
    for (int i = 0; i < kD3dHookCount; i++) {
        d3d_taken[i] = false;
        d3d_taken_bytes[i] = 0;
    }
    const char* env = platform::env_get("VLK_D3D_TAKE");
    const std::string list = env ? env : "CDevice_SetStateVB,D3DDevice_SetRenderState_Simple";
    if (d3d_mirror || platform::env_get("VLK_D3D_KEEP_NV2A") || list == "none") return;
    // A name counts only as a whole item of the comma-separated list.
    auto has_item = [&list](const std::string& name) {
        for (size_t at = list.find(name); at != std::string::npos; at = list.find(name, at + 1)) {
            const size_t end = at + name.size();
            if ((at == 0 || list[at - 1] == ',') && (end == list.size() || list[end] == ',')) return true;
        }
        return false;
    };
    struct Take {
        const char* name;
        int index;
        int32_t bytes;
    };
    static constexpr Take kTakes[] = {{"CDevice_SetStateVB", kHookSetStateVB, 8},
                                      {"D3DDevice_SetRenderState_Simple", kHookSetRenderStateSimple, 0}};
    for (const Take& t : kTakes) {
        if (!has_item(t.name)) continue;
        d3d_taken[t.index] = true;
        d3d_taken_bytes[t.index] = t.bytes;
        std::fprintf(stderr, "[D3D] taking %s\n", t.name);
    }
}

void d3d_scan_draw_callers(uint32_t esp) {
    DrawCallerTrace& t = d3d_draw_caller_trace;
    t.marker_argument = 0;
    t.count = 0;
    uint32_t words = 256;  // esp .. esp + 1020
    if (!xbox_IsMappedRange(esp, 4 * words)) {
        words = 0;
        while (words < 256 && xbox_IsMappedRange(esp + 4 * words, 4)) words++;
    }
    bool marker = false;
    for (uint32_t i = 0; i < words; i++) {
        const uint32_t w = ld32(esp + 4 * i);
        if (w == kDrawCallerMarker && !marker) {
            marker = true;
            if (i + 1 < words) t.marker_argument = ld32(esp + 4 * (i + 1));
        }
        if (w >= kGameCodeFirst && w < kGameCodeEnd && t.count < 8) t.address[t.count++] = w;
        if (marker && t.count == 8) break;
    }
}

int d3d_handle_call(int index, HookRegisters& regs) {
    if (index < 0 || index >= kD3dHookCount) return 0;
    if (__builtin_expect(!d3d_initialised, 0)) {
        d3d_renderer_init();
        if (d3d_initialised && !g_take_built) {
            g_take_built = true;
            d3d_build_take_list();
        }
    }
    if (!d3d_no_work[index].load(std::memory_order_relaxed)) {
        std::lock_guard<std::recursive_mutex> lock(d3d_mutex);
        if (index == kHookDrawVerticesUP || index == kHookDrawVertices || index == kHookDrawIndexedVertices)
            d3d_scan_draw_callers(regs.esp);
        if (!act(index, regs)) d3d_no_work[index].store(true, std::memory_order_relaxed);
    }
    if (d3d_taken[index]) {
        regs.eax = 0;
        regs.esp += 4 + static_cast<uint32_t>(d3d_taken_bytes[index]);
        return 1;
    }
    return 0;
}

void d3d_after_call(int index, const HookRegisters&) {
    if (__builtin_expect(!d3d_initialised, 0)) d3d_renderer_init();
    if (index != kHookEndVisibilityTest && index != kHookCreateVertexShader && index != kHookCreatePixelShader &&
        index != kHookSwap)
        return;
    std::lock_guard<std::recursive_mutex> lock(d3d_mutex);
    switch (index) {
        case kHookEndVisibilityTest:
            end_visibility_test();
            break;
        case kHookCreateVertexShader:
            d3d_vertex_shader_create_end();
            break;
        case kHookCreatePixelShader:
            d3d_pixel_shader_create_end();
            break;
        case kHookSwap: {
            gpu::SurfaceWords& rt = d3d_state.render_target;
            if (rt.address != 0) {
                gpu::SurfaceWords fresh;
                if (read_surface(rt.address, fresh)) rt = fresh;
            }
            break;
        }
        default:
            break;
    }
}

void d3d_front_end_reset_for_tests() {
    for (int i = 0; i < kD3dHookCount; i++) {
        d3d_taken[i] = false;
        d3d_taken_bytes[i] = 0;
        d3d_no_work[i].store(false);
    }
    d3d_pending_visibility_index = 0;
    d3d_draw_caller_trace = {};
    d3d_up_buffer = 0;
    g_span_refusals = 0;
    g_take_built = false;
    g_rt_log = g_ss_log = g_aspect_log = -1;
    g_rt_lines_target = g_rt_lines_viewport = 0;
    g_ss_printed = false;
    g_swap_count = 0;
}

}  // namespace d3d
