// The headless push-buffer executor: method execution, clears, reports, flips
// and frame traces. Draws go to sw_draw, pixels to sw_raster, dumps and the
// report to sw_dump.
//
// Every guest range this file touches (surfaces, reports) passes
// xbox_IsMappedRange before a host access; what is not all mapped is dropped
// with a rate-limited line, so a stray GPU address can never reach host
// memory outside the guest window.
#include "nv2a/pb_exec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "guest/memory_layout.h"
#include "kernel/virtual_memory.h"
#include "kernel/xbox_hal.h"
#include "nv2a/headless.h"
#include "nv2a/sw_draw.h"
#include "nv2a/sw_dump.h"
#include "nv2a/sw_raster.h"
#include "nv2a/sw_texture.h"
#include "platform/env.h"

namespace {

constexpr uint32_t kWindowBase = 0x80000000u;
constexpr uint32_t kContiguousLimit = 0x8000000u;  // 128 MB
constexpr uint32_t kDepthFillBits = 0x7F7FC99Eu;   // 3.4e38
constexpr size_t kDepthEntries = size_t(kPbDepthSide) * kPbDepthSide;

PbExecState g_state;

// Switches, read at the first method (pbexec_Reset forgets them).
struct Switches {
    bool read = false;
    bool verbose = false;
    bool trace_methods = false;
    bool raster_test = false;
    const char* frame_trace = nullptr;  // trigger file
    const char* dump_flips = nullptr;   // "1" or a trigger file
};
Switches g_switches;

const Switches& switches() {
    Switches& s = g_switches;
    if (!s.read) {
        s.read = true;
        s.verbose = platform::env_exists("RECOMP_PB_EXEC_VERBOSE");
        s.trace_methods = platform::env_exists("RECOMP_FRAME_TRACE_METHODS");
        s.raster_test = platform::env_exists("RECOMP_RASTER_TEST");
        s.frame_trace = platform::env_get("RECOMP_FRAME_TRACE");
        s.dump_flips = platform::env_get("RECOMP_FB_DUMP_FLIPS");
    }
    return s;
}

// The clear-end hook of the kernel's presentation seams: nothing listens in
// this system.
void xbox_ClearHook() {}

float bits_float(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

bool file_exists(const char* path) {
    if (!path || !*path) return false;
    std::FILE* f = std::fopen(path, "r");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// Lines for work dropped because its guest memory is not all mapped: the
// first four of each kind, then every 1024th.
enum DropKind { kDropClear, kDropReport, kDropKinds };
uint32_t g_drops[kDropKinds];

void note_dropped(DropKind kind, const char* what, uint32_t address, uint64_t span) {
    uint32_t n = ++g_drops[kind];
    if (n <= 4 || n % 1024 == 0)
        std::fprintf(stderr, "  [GPU] %s at 0x%08X (+0x%llX bytes) dropped: not mapped guest memory (%u so far)\n",
                     what, address, static_cast<unsigned long long>(span), n);
}

void start_once(PbExecState& s) {
    if (s.started) return;
    s.started = true;
    s.raster.colour_mask = 0x01010101u;
    for (auto& a : s.prim.immediate) a[3] = 1.0f;
    s.stats.first_x_min = s.stats.first_y_min = bits_float(0x7149F2CAu);  // 1.0e30
    s.stats.first_x_max = s.stats.first_y_max = bits_float(0xF149F2CAu);  // -1.0e30
}

// --- Unhandled methods ---

void note_unhandled(PbExecState& s, uint32_t method, uint32_t v) {
    PbUnhandled& u = s.unhandled;
    u.total++;
    for (uint32_t i = 0; i < u.count; ++i) {
        if (u.entries[i].method == method) {
            u.entries[i].count++;
            u.entries[i].last = v;
            return;
        }
    }
    if (u.count < kPbUnhandledEntries) u.entries[u.count++] = {method, 1, v};
}

// --- Texture stages ---

bool stage_valid(const PbTextureStage& t) {
    if (t.address == 0 || t.width == 0 || t.height == 0) return false;
    return swr_IsSwizzledFormat(t.format) || t.format == 12 || t.format == 14 || t.format == 15 || t.pitch != 0;
}

void texture_method(PbExecState& s, uint32_t m, uint32_t v) {
    uint32_t stage = (m - 0x1B00) >> 6;
    uint32_t r = m & 0x3F;
    PbTextureStage& t = s.stages[stage];
    switch (r) {
    case 0x00:
        t.address = pbexec_GuestAddress(v);
        break;
    case 0x04:
        t.format = static_cast<uint8_t>((v >> 8) & 0xFF);
        t.cube = (v >> 2) & 1;
        t.mip_levels = static_cast<uint8_t>((v >> 16) & 0xF);
        if (swr_IsSwizzledFormat(t.format) || t.format == 12 || t.format == 14 || t.format == 15) {
            t.width = 1u << ((v >> 20) & 0xF);
            t.height = 1u << ((v >> 24) & 0xF);
        }
        break;
    case 0x08:
        t.address_u = static_cast<uint8_t>(v & 0xF);
        t.address_v = static_cast<uint8_t>((v >> 8) & 0xF);
        break;
    case 0x10:
        t.pitch = v >> 16;
        break;
    case 0x14:
        t.filter = v;
        break;
    case 0x1C:
        t.width = v >> 16;
        t.height = v & 0xFFFF;
        break;
    case 0x20:
        t.palette = pbexec_GuestAddress(v & 0xFFFFFFC0u);
        break;
    default:
        break;
    }
    t.valid = stage_valid(t);
    if (stage == 0) {
        s.stage0_words[r / 4] = v;
        s.stage0_written[r / 4] = true;
        t.valid = stage_valid(t);
    }
}

// --- Immediate vertex data ---

void emit_vertex(PbExecState& s) {
    PbPrimitive& p = s.prim;
    if (p.primitive == 0 || p.immediate_count >= kPbMaxImmediateVertices) return;
    std::memcpy(&p.inline_words[p.immediate_count * kPbImmediateVertexWords], p.immediate, sizeof p.immediate);
    p.immediate_count++;
}

float s16(uint32_t half) { return static_cast<float>(static_cast<int16_t>(half & 0xFFFF)); }

// Methods 0x1500..0x1524 and 0x1880..0x1AFC; false when m is none of them.
bool vertex_data_method(PbExecState& s, uint32_t m, uint32_t v) {
    float(&imm)[16][4] = s.prim.immediate;
    float f = bits_float(v);
    if (m >= 0x1500 && m <= 0x1508) {
        uint32_t c = (m - 0x1500) / 4;
        imm[0][c] = f;
        if (c == 2) {
            imm[0][3] = 1.0f;
            emit_vertex(s);
        }
        return true;
    }
    if (m >= 0x1518 && m <= 0x1524) {
        uint32_t c = (m - 0x1518) / 4;
        imm[0][c] = f;
        if (c == 3) emit_vertex(s);
        return true;
    }
    if (m >= 0x1880 && m <= 0x18FC) {
        uint32_t a = (m - 0x1880) / 8;
        if (m & 4) {
            imm[a][1] = f;
            imm[a][2] = 0.0f;
            imm[a][3] = 1.0f;
            if (a == 0) emit_vertex(s);
        } else {
            imm[a][0] = f;
        }
        return true;
    }
    if (m >= 0x1900 && m <= 0x193C) {
        uint32_t a = (m - 0x1900) / 4;
        imm[a][0] = s16(v);
        imm[a][1] = s16(v >> 16);
        imm[a][2] = 0.0f;
        imm[a][3] = 1.0f;
        if (a == 0) emit_vertex(s);
        return true;
    }
    if (m >= 0x1940 && m <= 0x197C) {
        uint32_t a = (m - 0x1940) / 4;
        for (int c = 0; c < 4; ++c) imm[a][c] = static_cast<float>((v >> (8 * c)) & 0xFF) / 255.0f;
        if (a == 0) emit_vertex(s);
        return true;
    }
    if (m >= 0x1980 && m <= 0x19FC) {
        uint32_t a = (m - 0x1980) / 8;
        int c = (m & 4) ? 2 : 0;
        imm[a][c] = s16(v);
        imm[a][c + 1] = s16(v >> 16);
        if (c == 2 && a == 0) emit_vertex(s);
        return true;
    }
    if (m >= 0x1A00 && m <= 0x1AFC) {
        uint32_t a = (m - 0x1A00) / 16;
        uint32_t c = (m >> 2) & 3;
        imm[a][c] = f;
        if (a == 0 && c == 3) emit_vertex(s);
        return true;
    }
    return false;
}

// --- Program and constant uploads ---

void load_word(uint32_t (*store)[4], uint32_t slots, uint32_t& slot, uint32_t& word, uint32_t v) {
    if (slot < slots && word < 4) store[slot][word] = v;
    if (++word >= 4) {
        word = 0;
        slot++;
    }
}

// --- Clears ---

uint16_t to_r5g6b5(uint32_t c) {
    return static_cast<uint16_t>((((c >> 19) & 0x1F) << 11) | (((c >> 10) & 0x3F) << 5) | ((c >> 3) & 0x1F));
}

void raster_self_test(PbExecState& s, uint32_t bpp) {
    float w = s.surface.clip_width, h = s.surface.clip_height;
    float x0 = 0.5f * w, y0 = 0.15f * h, x1 = 0.85f * w, y1 = 0.85f * h, x2 = 0.15f * w, y2 = 0.85f * h;
    if (!s.raster_test_printed) {
        s.raster_test_printed = true;
        std::fprintf(stderr, "  [GPU] raster self-test: triangle (%.0f,%.0f) (%.0f,%.0f) (%.0f,%.0f) into 0x%08X %ubpp\n",
                     x0, y0, x1, y1, x2, y2, s.surface.colour_offset, bpp);
    }
    const float xy[3][2] = {{x0, y0}, {x1, y1}, {x2, y2}};
    swr_FillTriangleScreen(xy, 0xFFFF00FFu, nullptr);
}

// The colour part of a clear; false when nothing was cleared (refused or
// dropped).
bool clear_colour(PbExecState& s) {
    const PbSurface& f = s.surface;
    uint32_t bpp = SurfaceBytesPerPixel();
    uint32_t start = pbexec_GuestAddress(f.colour_offset);
    uint64_t span = uint64_t(uint32_t(f.clip_y) + f.clip_height) * f.pitch;
    if (pbexec_OverlapsImage(start, span)) {
        if (!s.refusal_printed) {
            s.refusal_printed = true;
            const XboxMemoryLayout& l = xbox_Layout();
            std::fprintf(stderr,
                         "  [GPU] REFUSING to %s surface 0x%08X..0x%08X: that overlaps the loaded image "
                         "(0x%08X..0x%08X).\n  [GPU]   SET_SURFACE_COLOR_OFFSET is a DMA-object offset, not a guest "
                         "VA, and this executor treats it as one. Writing here would destroy the title's own code "
                         "and globals.\n",
                         "clear", start, static_cast<uint32_t>(start + span), l.image_lowest, l.image_highest);
        }
        return false;
    }
    if (bpp == 2 || bpp == 4) {
        // Bytes touched: from the first row's first pixel to the last row's last.
        uint64_t first = uint64_t(start) + uint64_t(f.clip_y) * f.pitch + uint64_t(f.clip_x) * bpp;
        uint64_t bytes = uint64_t(f.clip_height - 1u) * f.pitch + uint64_t(f.clip_width) * bpp;
        uint8_t* host = first <= 0xFFFFFFFFu ? pbexec_HostRange(static_cast<uint32_t>(first), bytes) : nullptr;
        if (f.clip_width != 0 && !host) {
            note_dropped(kDropClear, "clear of surface", start, uint64_t(f.clip_y + f.clip_height) * f.pitch);
            return false;
        }
        if (host) {
            for (uint32_t row = 0; row < f.clip_height; ++row) {
                uint8_t* p = host + size_t(row) * f.pitch;
                if (bpp == 4) {
                    for (uint32_t x = 0; x < f.clip_width; ++x) std::memcpy(p + 4 * x, &f.colour_clear, 4);
                } else {
                    uint16_t c = to_r5g6b5(f.colour_clear);
                    for (uint32_t x = 0; x < f.clip_width; ++x) std::memcpy(p + 2 * x, &c, 2);
                }
            }
        }
    }
    s.stats.colour_clears++;
    if (s.stats.colour_clears % 100 == 0) std::fprintf(stderr, "  [GPU] clear #%u\n", s.stats.colour_clears);
    bool seen = false;
    for (uint32_t i = 0; i < s.clear_colour_count; ++i) seen |= s.clear_colours[i] == f.colour_clear;
    if (!seen && s.clear_colour_count < 8) {
        s.clear_colours[s.clear_colour_count++] = f.colour_clear;
        std::fprintf(stderr, "  [GPU] clear colour 0x%08X -> surface 0x%08X (%ubpp)\n", f.colour_clear,
                     f.colour_offset, bpp);
    }
    if (switches().raster_test && f.clip_width != 0 && f.clip_height != 0) raster_self_test(s, bpp);
    if (!s.flipped_once) host_surface_hook(start, f.pitch);
    xbox_ClearHook();
    return true;
}

void clear(PbExecState& s, uint32_t v) {
    const PbSurface& f = s.surface;
    if (pbexec_FrameTraced())
        std::fprintf(stderr, "[FTRACE] clear %X surf %08X %ux%u colour %08X%c", v, f.colour_offset, f.clip_width,
                     f.clip_height, f.colour_clear, '\n');
    if ((v & 0xF0) && f.colour_offset != 0 && f.pitch != 0 && f.clip_height != 0 && SurfaceBytesPerPixel() != 0)
        clear_colour(s);
    if (v & 1) {
        float* depth = pbexec_DepthBuffer();
        if (depth) {
            uint32_t zeta_format = (f.format >> 4) & 0xF;
            float d = zeta_format == 1 ? static_cast<float>(f.zeta_clear & 0xFFFF) : static_cast<float>(f.zeta_clear >> 8);
            std::fill(depth, depth + kDepthEntries, d);
        }
    }
}

// --- Reports ---

void write_report(PbExecState& s, uint32_t v) {
    uint32_t address = pbexec_GuestAddress(v & 0xFFFFFF);
    uint8_t* host = pbexec_HostRange(address, 16);
    if (host) {
        uint64_t stamp = uint64_t(s.raster.report_sequence) * 1000u;
        uint32_t tail[2] = {s.raster.pass_counter, 0};
        std::memcpy(host, &stamp, 8);
        std::memcpy(host + 8, tail, 8);
    } else {
        note_dropped(kDropReport, "report", address, 16);
    }
    s.raster.report_sequence++;
}

// --- Flips and frame traces ---

void frame_trace_step(PbExecState& s) {
    const char* trigger = switches().frame_trace;
    if (!trigger) return;
    switch (s.frame_trace) {
    case 0:
        if (file_exists(trigger)) {
            s.frame_trace = 1;
            std::fprintf(stderr, "[FTRACE] frame begins (flip %u)\n", s.flip.count);
        }
        break;
    case 1:
        s.frame_trace = 2;
        std::fprintf(stderr, "[FTRACE] end of frame\n");
        break;
    default:
        if (!file_exists(trigger)) s.frame_trace = 0;
        break;
    }
}

void flip_stall(PbExecState& s) {
    if (pbexec_FrameTraced())
        std::fprintf(stderr, "[FTRACE] FLIP_STALL presenting %08X (color now %08X)%c", s.presented.address,
                     s.surface.colour_offset, '\n');
    s.flip.read = s.flip.write;
    nv2a_frame_counter_tick();
    uint32_t draws = s.stats.draws;
    host_frame_count_hook(draws - s.stats.draws_at_last_flip);
    s.stats.draws_at_last_flip = draws;
    uint32_t surface = s.presented.address ? s.presented.address : s.surface.colour_offset;
    uint32_t pitch = s.presented.address ? s.presented.pitch : s.surface.pitch;
    if (pitch != 0 && surface != 0) {
        uint32_t guest = pbexec_GuestAddress(surface);
        host_surface_hook(guest, pitch);
        host_surface_hook2(guest, pitch);
    }
    const char* dump = switches().dump_flips;
    bool dumps = dump && (std::strcmp(dump, "1") == 0 || file_exists(dump));
    s.dumping_flips = dumps;
    if (dumps) pbexec_DumpFramebuffer();
    s.presented.flip_since = true;
    s.flipped_once = true;
    if (switches().verbose && s.verbose_flips < 8) {
        s.verbose_flips++;
        std::fprintf(stderr, "  [GPU] flip %u: read=%u write=%u\n", s.flip.count, s.flip.read, s.flip.write);
    }
}

// --- Draw dispatch ---

void begin_end(PbExecState& s, uint32_t v) {
    PbPrimitive& p = s.prim;
    if (v != 0) {
        p.primitive = v;
        p.index_count = 0;
        p.inline_count = 0;
        p.immediate_count = 0;
        return;
    }
    if (p.immediate_count > 0)
        pbexec_DrawImmediate();
    else if (p.inline_count > 0)
        pbexec_DrawInline();
    else
        pbexec_Draw();
    p.primitive = 0;
    p.inline_count = 0;
    p.immediate_count = 0;
}

void verbose_method(PbExecState& s, uint32_t subchannel, uint32_t m, uint32_t v) {
    static constexpr uint32_t kMethods[7] = {0x0200, 0x0204, 0x0208, 0x020C, 0x0210, 0x1D90, 0x1D94};
    for (int i = 0; i < 7; ++i) {
        if (kMethods[i] == m && s.verbose_counts[i] < 4) {
            s.verbose_counts[i]++;
            std::fprintf(stderr, "  [GPU] subch %u method 0x%04X param 0x%08X\n", subchannel, m, v);
        }
    }
}

// Subchannel-0 methods outside the texture range; false when none takes m.
bool kelvin_method(PbExecState& s, uint32_t m, uint32_t v) {
    PbSurface& f = s.surface;
    PbRasterState& r = s.raster;
    uint32_t* cw = s.combiner.w;
    PbTransform& t = s.transform;
    PbPrimitive& p = s.prim;
    bool traced = pbexec_FrameTraced();
    switch (m) {
    case 0x0120:
        s.flip.read = v;
        if (traced) std::fprintf(stderr, "[FTRACE] P_READ %u%c", v, '\n');
        return true;
    case 0x0124:
        s.flip.write = v;
        if (traced) std::fprintf(stderr, "[FTRACE] P_WRITE %u%c", v, '\n');
        return true;
    case 0x0128: s.flip.modulo = v; return true;
    case 0x012C:
        s.flip.write = s.flip.modulo ? (s.flip.write + 1) % s.flip.modulo : s.flip.write + 1;
        s.flip.count++;
        frame_trace_step(s);
        return true;
    case 0x0130: flip_stall(s); return true;
    case 0x0200:
        f.clip_x = static_cast<uint16_t>(v & 0xFFFF);
        f.clip_width = static_cast<uint16_t>(v >> 16);
        return true;
    case 0x0204:
        f.clip_y = static_cast<uint16_t>(v & 0xFFFF);
        f.clip_height = static_cast<uint16_t>(v >> 16);
        return true;
    case 0x0208: f.format = v; return true;
    case 0x020C: f.pitch = static_cast<uint16_t>(v & 0xFFFF); return true;
    case 0x0210:
        f.colour_offset = v;
        if (traced) std::fprintf(stderr, "[FTRACE] color offset -> %08X%c", v, '\n');
        return true;
    case 0x0214: f.zeta_offset = v; return true;
    case 0x0288: cw[PbCombinerState::kFinal0] = v; return true;
    case 0x028C: cw[PbCombinerState::kFinal0 + 1] = v; return true;
    case 0x029C: s.fog.mode = v; return true;
    case 0x02A4: cw[PbCombinerState::kFogEnable] = v; return true;
    case 0x02A8: s.fog.colour = v; return true;
    case 0x0300: cw[PbCombinerState::kAlphaTestEnable] = v; return true;
    case 0x0304: r.blend_enable = v; return true;
    case 0x030C: r.depth_test = v; return true;
    case 0x033C: cw[PbCombinerState::kAlphaFunc] = v; return true;
    case 0x0340: cw[PbCombinerState::kAlphaRef] = v; return true;
    case 0x0344: r.blend_src = v; return true;
    case 0x0348: r.blend_dst = v; return true;
    case 0x034C: r.blend_colour = v; return true;
    case 0x0350: r.blend_equation = v; return true;
    case 0x0354: r.depth_func = v; return true;
    case 0x0358: r.colour_mask = v; return true;
    case 0x035C: r.depth_write = v; return true;
    case 0x09C0: s.fog.params[0] = v; return true;
    case 0x09C4: s.fog.params[1] = v; return true;
    case 0x17C8: r.pass_counter = 0; return true;
    case 0x17CC: r.pass_count_enable = v; return true;
    case 0x17D0: write_report(s, v); return true;
    case 0x17F8: cw[PbCombinerState::kClipPlaneMode] = v; return true;
    case 0x17FC: begin_end(s, v); return true;
    case 0x1800:
        if (p.primitive && p.index_count + 2 <= kPbMaxIndices) {
            p.indices[p.index_count++] = static_cast<uint16_t>(v & 0xFFFF);
            p.indices[p.index_count++] = static_cast<uint16_t>(v >> 16);
        }
        return true;
    case 0x1810:
        if (p.primitive) {
            for (uint32_t i = 0; i <= (v >> 24) && p.index_count < kPbMaxIndices; ++i)
                p.indices[p.index_count++] = static_cast<uint16_t>((v & 0xFFFF) + i);
        }
        return true;
    case 0x1818:
        if (p.primitive && p.inline_count < kPbInlineWords) p.inline_words[p.inline_count++] = v;
        return true;
    case 0x1D8C: f.zeta_clear = v; return true;
    case 0x1D90: f.colour_clear = v; return true;
    case 0x1D94: clear(s, v); return true;
    case 0x1E20: cw[PbCombinerState::kFinalConstant0] = v; return true;
    case 0x1E24: cw[PbCombinerState::kFinalConstant0 + 1] = v; return true;
    case 0x1E60:
        cw[PbCombinerState::kControl] = v;
        cw[PbCombinerState::kControlWritten] = 1;
        return true;
    case 0x1E70: cw[PbCombinerState::kShaderProgram] = v; return true;
    case 0x1E94: t.execution_mode = v; return true;
    case 0x1E98: t.constant_write_enable = v; return true;
    case 0x1E9C:
        t.program_slot = v;
        t.program_word = 0;
        return true;
    case 0x1EA0: t.program_start = v; return true;
    case 0x1EA4:
        t.constant_slot = v;
        t.constant_word = 0;
        return true;
    default: break;
    }
    auto in = [m](uint32_t lo, uint32_t hi) { return m >= lo && m <= hi; };
    if (in(0x0260, 0x027C)) cw[PbCombinerState::kAlphaIn + (m - 0x0260) / 4] = v;
    else if (in(0x0A20, 0x0A2C)) pbexec_StoreConstantWord(59, (m - 0x0A20) / 4, v);
    else if (in(0x0A60, 0x0A7C)) cw[PbCombinerState::kConstant0 + (m - 0x0A60) / 4] = v;
    else if (in(0x0A80, 0x0A9C)) cw[PbCombinerState::kConstant1 + (m - 0x0A80) / 4] = v;
    else if (in(0x0AA0, 0x0ABC)) cw[PbCombinerState::kAlphaOut + (m - 0x0AA0) / 4] = v;
    else if (in(0x0AC0, 0x0ADC)) cw[PbCombinerState::kColourIn + (m - 0x0AC0) / 4] = v;
    else if (in(0x0AF0, 0x0AFC)) pbexec_StoreConstantWord(58, (m - 0x0AF0) / 4, v);
    else if (in(0x0B00, 0x0B7C)) load_word(t.program, kPbProgramSlots, t.program_slot, t.program_word, v);
    else if (in(0x0B80, 0x0BFC)) load_word(t.constants, kPbConstantSlots, t.constant_slot, t.constant_word, v);
    else if (in(0x1720, 0x175C)) s.arrays[(m - 0x1720) / 4].offset = pbexec_GuestAddress(v);
    else if (in(0x1760, 0x179C)) {
        PbVertexArray& a = s.arrays[(m - 0x1760) / 4];
        a.type = static_cast<uint8_t>(v & 0xF);
        a.size = static_cast<uint8_t>((v >> 4) & 0xF);
        a.stride = (v >> 8) & 0xFF;
    } else if (in(0x1E40, 0x1E5C)) cw[PbCombinerState::kColourOut + (m - 0x1E40) / 4] = v;
    else return vertex_data_method(s, m, v);
    return true;
}

}  // namespace

PbExecState& pbexec_State() { return g_state; }

uint32_t pbexec_GuestAddress(uint32_t a) {
    if (xbox_IsPageCommitted(a)) return a + kWindowBase;
    const XboxMemoryLayout& l = xbox_Layout();
    if (a < kContiguousLimit && l.image_highest != 0 && l.image_lowest <= a && a < l.image_highest)
        return a + kWindowBase;
    return a;
}

uint8_t* pbexec_HostRange(uint32_t guest, uint64_t n) {
    uint8_t* base = xbox_GuestBase();
    if (!base || !xbox_IsMappedRange(guest, n)) return nullptr;
    return base + guest;
}

uint32_t SurfaceBytesPerPixel() {
    static constexpr uint8_t kBytes[10] = {2, 2, 2, 4, 4, 4, 4, 4, 1, 2};
    const PbSurface& f = g_state.surface;
    uint32_t format = f.format & 0xF;
    if (format >= 1 && format <= 10) return kBytes[format - 1];
    return f.clip_width ? f.pitch / f.clip_width : 0;
}

bool pbexec_OverlapsImage(uint32_t start, uint64_t span) {
    const XboxMemoryLayout& l = xbox_Layout();
    if (l.image_highest == 0 || span == 0) return false;
    return start < l.image_highest && l.image_lowest < uint64_t(start) + span;
}

float* pbexec_DepthBuffer() {
    PbDepthBuffers& d = g_state.depth;
    uint32_t zeta = g_state.surface.zeta_offset;
    for (auto& e : d.entries)
        if (e.buffer && e.zeta_offset == zeta) return e.buffer;
    PbDepthBuffers::Entry& e = d.entries[d.misses++ % kPbDepthBufferCount];
    if (!e.buffer) e.buffer = new (std::nothrow) float[kDepthEntries];
    if (!e.buffer) return nullptr;
    std::fill(e.buffer, e.buffer + kDepthEntries, bits_float(kDepthFillBits));
    e.zeta_offset = zeta;
    return e.buffer;
}

uint32_t* swvsh_Constant(uint32_t index) {
    return g_state.transform.constants[index < kPbConstantSlots ? index : 0];
}

void pbexec_StoreConstantWord(uint32_t slot, uint32_t word, uint32_t value) {
    if (slot < kPbConstantSlots && word < 4) g_state.transform.constants[slot][word] = value;
}

void pbexec_StoreConstantSlot(uint32_t slot, const uint32_t value[4]) {
    if (slot < kPbConstantSlots) std::memcpy(g_state.transform.constants[slot], value, 16);
}

void pbexec_StoreProgramSlot(uint32_t slot, const uint32_t value[4]) {
    if (slot < kPbProgramSlots) std::memcpy(g_state.transform.program[slot], value, 16);
}

void pbexec_DrawImmediate() {
    PbExecState& s = g_state;
    PbPrimitive& p = s.prim;
    if (p.immediate_count >= 3) {
        PbVertexArray saved[16];
        std::copy(std::begin(s.arrays), std::end(s.arrays), saved);
        for (uint32_t i = 0; i < 16; ++i) s.arrays[i] = {16 * i, 2, 4, 256};
        uint32_t n = std::min(p.immediate_count, kPbMaxIndices);
        for (uint32_t i = 0; i < n; ++i) p.indices[i] = static_cast<uint16_t>(i);
        p.index_count = n;
        p.inline_count = kPbImmediateVertexWords * p.immediate_count;
        p.inline_offsets = true;
        pbexec_Draw();
        p.inline_offsets = false;
        std::copy(saved, saved + 16, s.arrays);
    }
    p.index_count = 0;
    p.inline_count = 0;
}

void pbexec_DrawInline() {
    PbExecState& s = g_state;
    PbPrimitive& p = s.prim;
    PbVertexArray saved[16];
    std::copy(std::begin(s.arrays), std::end(s.arrays), saved);
    uint32_t total = 0;
    for (PbVertexArray& a : s.arrays) {
        if (a.size == 0) continue;
        a.offset = total;
        uint32_t bytes = a.type == 0 ? 4u : a.type == 4 ? a.size : 4u * a.size;
        total += (bytes + 3) & ~3u;
    }
    if (total != 0) {
        uint32_t n = static_cast<uint32_t>(uint64_t(p.inline_count) * 4 / total);
        if (n >= 3 && n <= kPbMaxIndices) {
            for (PbVertexArray& a : s.arrays)
                if (a.size != 0) a.stride = total;
            for (uint32_t i = 0; i < n; ++i) p.indices[i] = static_cast<uint16_t>(i);
            p.index_count = n;
            p.inline_offsets = true;
            pbexec_Draw();
            p.inline_offsets = false;
        }
    }
    std::copy(saved, saved + 16, s.arrays);
    p.index_count = 0;
}

bool pbexec_FrameTraced() { return g_state.frame_trace == 1; }
bool pbexec_Verbose() { return switches().verbose; }

void pbexec_Method(uint32_t subchannel, uint32_t method, uint32_t v) {
    PbExecState& s = g_state;
    start_once(s);
    const Switches& sw = switches();
    if (sw.verbose) verbose_method(s, subchannel, method, v);
    if (s.frame_trace == 1 && sw.trace_methods && !(method >= 0x0B00 && method <= 0x0BFF) &&
        !(method >= 0x1800 && method <= 0x19FF))
        std::fprintf(stderr, "[FTRACE]   m %u:%04X = %08X%c", subchannel, method, v, '\n');
    if (subchannel != 0) {
        note_unhandled(s, method, v);
        return;
    }
    if (method >= 0x1B00 && method <= 0x1BFC) {
        texture_method(s, method, v);
        return;
    }
    if (!kelvin_method(s, method, v)) note_unhandled(s, method, v);
}

void pbexec_Reset() {
    for (auto& e : g_state.depth.entries) delete[] e.buffer;
    g_state.~PbExecState();
    new (&g_state) PbExecState();
    g_switches = Switches{};
    std::fill(std::begin(g_drops), std::end(g_drops), 0u);
}
