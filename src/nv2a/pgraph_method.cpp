#include "nv2a/pgraph_method.h"

#include <cmath>
#include <cstring>

#include "nv2a/device.h"
#include "nv2a/kelvin_methods.h"
#include "nv2a/pusher.h"
#include "nv2a/renderer.h"
#include "platform/env.h"
#include "platform/time.h"

// --- Diagnostics ---

namespace {

constexpr uint32_t kWatchMax = 32;
constexpr uint32_t kWatchBudget = 400;
constexpr uint64_t kStatsPeriodMs = 5000;
constexpr uint32_t kStatsLines = 25;

struct DiagState {
    bool stats = false;
    int64_t clear_log = 0;
    int64_t nan_watch = 0;
    uint32_t watch_methods[kWatchMax] = {};
    uint32_t watch_values[kWatchMax] = {};
    uint32_t watch_count = 0;
    uint32_t watch_budget = kWatchBudget;
    uint64_t last_report_ms = 0;
    std::FILE* out = nullptr;             // null: stderr
    uint64_t (*clock_ms)() = nullptr;     // null: the monotonic clock
    uint32_t counts[256][kKelvinTableEntries] = {};
};

// -1 undecided, 0 off, 1 on: decided once for the process.
int8_t g_diag_enabled = -1;
DiagState* g_diag = nullptr;

uint64_t diag_now_ms() {
    return g_diag->clock_ms ? g_diag->clock_ms() : platform::monotonic_us() / 1000;
}

std::FILE* diag_out() { return g_diag->out ? g_diag->out : stderr; }

void parse_watch_list(DiagState& d, const char* list) {
    d.watch_count = 0;
    if (!list) return;
    const char* p = list;
    while (*p && d.watch_count < kWatchMax) {
        while (*p == ',' || *p == ' ') ++p;
        if (!*p) break;
        uint32_t method = 0;
        const char* next = platform::parse_u32(p, &method);
        if (!next) {
            std::fprintf(stderr, "nv2a: NV2A_WATCH: ignoring \"%s\" (not a number)\n", p);
            break;
        }
        d.watch_methods[d.watch_count] = method;
        d.watch_values[d.watch_count] = 0xDEADBEEF;
        ++d.watch_count;
        p = next;
    }
}

void diag_setup(const PgraphDiagConfig& config, std::FILE* out, uint64_t (*clock_ms)()) {
    if (!g_diag) g_diag = new DiagState();
    DiagState& d = *g_diag;
    std::memset(d.counts, 0, sizeof d.counts);
    d.stats = config.stats;
    d.clear_log = config.clear_log;
    d.nan_watch = config.nan_watch;
    d.watch_budget = kWatchBudget;
    d.out = out;
    d.clock_ms = clock_ms;
    parse_watch_list(d, config.watch.empty() ? nullptr : config.watch.c_str());
    d.last_report_ms = diag_now_ms();
    g_diag_enabled = (d.stats || config.clear_log > 0 || d.watch_count > 0 || config.nan_watch > 0) ? 1 : 0;
}

void diag_decide() {
    using platform::env_exists;
    const bool any = env_exists("NV2A_METHOD_STATS") || env_exists("NV2A_CLEAR_LOG") || env_exists("NV2A_WATCH") ||
                     env_exists("NV2A_NANWATCH");
    if (!any) {
        g_diag_enabled = 0;
        return;
    }
    PgraphDiagConfig config;
    config.stats = env_exists("NV2A_METHOD_STATS");
    config.clear_log = int32_t(platform::env_number("NV2A_CLEAR_LOG", 0, 0, INT32_MAX));
    const char* watch = platform::env_get("NV2A_WATCH");
    config.watch = watch ? watch : "";
    config.nan_watch = int32_t(platform::env_number("NV2A_NANWATCH", 0, 0, INT32_MAX));
    diag_setup(config, nullptr, nullptr);
    g_diag_enabled = 1;
}

float as_float(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

const char* method_name(uint32_t object_class, uint32_t slot) {
    if (object_class != kKelvinClass) return "?";
    const KelvinMethodEntry& e = kelvin_method_table()[slot];
    return e.handler && e.name ? e.name : "?";
}

void stats_report(DiagState& d) {
    std::FILE* out = diag_out();
    std::fputs("[NV2A] methods, last 5 s:\n", out);
    for (uint32_t line = 0; line < kStatsLines; ++line) {
        uint32_t best = 0, best_class = 0, best_slot = 0;
        for (uint32_t c = 0; c < 256; ++c)
            for (uint32_t m = 0; m < kKelvinTableEntries; ++m)
                if (d.counts[c][m] > best) {
                    best = d.counts[c][m];
                    best_class = c;
                    best_slot = m;
                }
        if (best == 0) break;
        std::fprintf(out, "  %9u  class %02X  0x%04X %s\n", best, best_class, best_slot * 4,
                     method_name(best_class, best_slot));
        d.counts[best_class][best_slot] = 0;
    }
    std::memset(d.counts, 0, sizeof d.counts);
}

}  // namespace

bool pgraph_diag_enabled() {
    if (g_diag_enabled < 0) diag_decide();
    return g_diag_enabled > 0;
}

void pgraph_method_diag(uint32_t object_class, uint32_t method, uint32_t parameter) {
    if (!pgraph_diag_enabled() || !g_diag) return;
    DiagState& d = *g_diag;
    object_class &= 0xFF;
    if (d.stats && method < 0x2000) {
        d.counts[object_class][method / 4] += 1;
        const uint64_t now = diag_now_ms();
        if (now - d.last_report_ms >= kStatsPeriodMs) {
            d.last_report_ms = now;
            stats_report(d);
        }
    }
    if (object_class != kKelvinClass) return;
    if (d.clear_log > 0 && method >= 0x1D8C && method <= 0x1D9C) {
        std::fprintf(diag_out(), "  [CLEAR] 0x%04X = 0x%08X\n", method, parameter);
        --d.clear_log;
    }
    if (d.watch_budget > 0) {
        for (uint32_t i = 0; i < d.watch_count; ++i) {
            if (d.watch_methods[i] != method || d.watch_values[i] == parameter) continue;
            d.watch_values[i] = parameter;
            std::fprintf(diag_out(), "  [WATCH] 0x%04X = 0x%08X (%g)\n", method, parameter,
                         double(as_float(parameter)));
            --d.watch_budget;
            break;
        }
    }
    if (d.nan_watch > 0 && method >= 0x0B80 && method <= 0x0BFC) {
        const float f = as_float(parameter);
        if (std::isnan(f) || std::fabs(f) > 10000000.0f) {
            std::fprintf(diag_out(), "  [NANWATCH] const load 0x%04X = 0x%08X (%g)\n", method, parameter, double(f));
            --d.nan_watch;
        }
    }
}

void pgraph_diag_configure_for_test(const PgraphDiagConfig& config, std::FILE* out, uint64_t (*clock_ms)()) {
    diag_setup(config, out, clock_ms);
}

void pgraph_diag_reset_for_test() {
    g_diag_enabled = -1;
    if (g_diag) {
        g_diag->out = nullptr;
        g_diag->clock_ms = nullptr;
    }
}

// --- Dispatch ---

namespace {

constexpr uint32_t kObjectWord0 = 0x160;
constexpr uint32_t kObjectInstance = 0x1E0;
constexpr uint32_t kCurrentObject = 0x14C;

uint32_t ramin_word(const NV2ADevice* dev, uint64_t address) {
    if (!dev->ramin || address + 4 > dev->ramin_size) return 0;
    uint32_t w;
    std::memcpy(&w, dev->ramin + address, 4);
    return w;
}

int32_t class_beta(KelvinContext* k, uint32_t method, uint32_t parameter) {
    if (method == 0x000) k->factor_object = parameter;
    if (method == 0x300) k->factor_value = int32_t(parameter) < 0 ? 0 : (parameter & 0x7F800000u);
    return 1;
}

int32_t class_surfaces_2d(KelvinContext* k, uint32_t method, uint32_t parameter) {
    switch (method) {
        case 0x000: k->surfaces_2d_object = parameter; break;
        case 0x184: k->surfaces_2d_dma_source = parameter; break;
        case 0x188: k->surfaces_2d_dma_dest = parameter; break;
        case 0x300: k->surfaces_2d_color_format = parameter; break;
        case 0x304:
            k->surfaces_2d_source_pitch = parameter & 0xFFFF;
            k->surfaces_2d_dest_pitch = parameter >> 16;
            break;
        case 0x308: k->surfaces_2d_source_offset = parameter & 0x07FFFFFFu; break;
        case 0x30C: k->surfaces_2d_dest_offset = parameter & 0x07FFFFFFu; break;
        default: break;
    }
    return 1;
}

int32_t class_blit(NV2ADevice* dev, KelvinContext* k, uint32_t method, uint32_t parameter) {
    switch (method) {
        case 0x000: k->blit_object = parameter; break;
        case 0x19C: k->blit_surfaces_object = parameter; break;
        case 0x2FC: k->blit_operation = parameter; break;
        case 0x300:
            k->blit_in_x = parameter & 0xFFFF;
            k->blit_in_y = parameter >> 16;
            break;
        case 0x304:
            k->blit_out_x = parameter & 0xFFFF;
            k->blit_out_y = parameter >> 16;
            break;
        case 0x308:
            k->blit_width = parameter & 0xFFFF;
            k->blit_height = parameter >> 16;
            if (k->blit_width && k->blit_height && k->renderer && k->renderer->image_blit) k->renderer->image_blit(dev);
            break;
        default: break;
    }
    return 1;
}

// A header word of the Kelvin method `method` (subchannel and count not compared).
bool header_of(uint32_t word, uint32_t method) { return (word & 0x31FFFu) == method; }

}  // namespace

int32_t pgraph_method(NV2ADevice* dev, uint32_t subchannel, uint32_t method, uint32_t parameter,
                      const uint32_t* words, uint32_t count, uint32_t available, bool increasing) {
    KelvinContext* k = &dev->kelvin;
    subchannel &= 7;
    if (method == 0) {
        for (uint32_t w = 0; w < 4; ++w)
            kelvin_set_reg(k, kObjectWord0 + 0x20 * w + 4 * subchannel, ramin_word(dev, uint64_t(parameter) + 4 * w));
        kelvin_set_reg(k, kObjectInstance + 4 * subchannel, parameter);
    }
    for (uint32_t w = 0; w < 5; ++w)
        kelvin_set_reg(k, kCurrentObject + 4 * w, k->pgraph_regs[kObjectWord0 + 0x20 * w + 4 * subchannel]);
    const uint32_t object_class = k->pgraph_regs[kCurrentObject] & 0xFF;

    if (pgraph_diag_enabled()) pgraph_method_diag(object_class, method, parameter);

    switch (object_class) {
        case 0x12: return class_beta(k, method, parameter);
        case 0x44:
            if (method == 0x310) kelvin_set_reg(k, 0xB10, parameter);
            return 1;
        case 0x62: return class_surfaces_2d(k, method, parameter);
        case 0x9F: return class_blit(dev, k, method, parameter);
        case kKelvinClass: break;
        default: return 1;
    }

    const KelvinMethodEntry& entry = kelvin_method_entry(method);
    if (!entry.handler) return 1;
    uint64_t consumed = 1;
    entry.handler(dev, k, subchannel, method, parameter, words, count, &consumed, increasing);

    // Draw arrays, end, begin with the same primitive, draw arrays: swallow the
    // end/begin pair so the two ranges land in one batch. Only a header whose
    // single word was this one is followed by headers.
    if (method == 0x1810 && consumed == 1 && count == 1 && available >= 7 && k->inline_elements_length == 0 &&
        k->draw_arrays_length <= 1248 && header_of(words[1], 0x17FC) && words[2] == 0 &&
        header_of(words[3], 0x17FC) && words[4] == k->primitive_mode && header_of(words[5], 0x1810)) {
        consumed += 4;
        k->draw_arrays_prevent_connect = 1;
    }
    return int32_t(int64_t(consumed));
}

void pgraph_method_install() { nv2a_set_method_dispatch(pgraph_method); }

// --- Clear values ---

uint32_t pgraph_clear_color(const KelvinContext* kelvin, float rgba[4]) {
    const uint32_t format = kelvin->surface_layout.color_format;
    const uint32_t v = kelvin->pgraph_regs[0x186C];
    switch (format) {
        case 4: case 5: case 6: case 7: case 8:
            rgba[0] = float((v >> 16) & 0xFF) / 255.0f;
            rgba[1] = float((v >> 8) & 0xFF) / 255.0f;
            rgba[2] = float(v & 0xFF) / 255.0f;
            break;
        case 1: case 2:
            rgba[0] = float((v >> 10) & 0x1F) / 31.0f;
            rgba[1] = float((v >> 5) & 0x1F) / 31.0f;
            rgba[2] = float(v & 0x1F) / 31.0f;
            break;
        case 3:
            rgba[0] = float((v >> 11) & 0x1F) / 31.0f;
            rgba[1] = float((v >> 5) & 0x3F) / 63.0f;
            rgba[2] = float(v & 0x1F) / 31.0f;
            break;
        default:
            rgba[0] = 1.0f;
            rgba[1] = 0.0f;
            rgba[2] = 1.0f;
            std::fprintf(stderr, "CLEAR_SURFACE for color_format 0x%x unsupported", format);
            break;
    }
    if (format == 6 || format == 7) {
        rgba[3] = float((v >> 24) & 0x7F) / 127.0f;
    } else if (format == 8) {
        rgba[3] = float((v >> 24) & 0xFF) / 255.0f;
    } else {
        rgba[3] = 1.0f;
    }
    return format;
}

void pgraph_clear_depth(const KelvinContext* kelvin, float* depth, uint32_t* stencil) {
    const uint32_t v = kelvin->pgraph_regs[0x1A88];
    const bool float_depth = kelvin->surface_layout.z_float != 0;
    *stencil = 0;
    *depth = 1.0f;
    switch (kelvin->surface_layout.zeta_format) {
        case 2: {
            *stencil = v & 0xFF;
            const uint32_t d = v >> 8;
            *depth = float_depth ? as_float(d << 7) / 1e30f : float(double(d) / 16777215.0);
            break;
        }
        case 1: {
            const uint32_t d = v & 0xFFFF;
            if (float_depth) {
                *depth = d == 0 ? 0.0f : as_float(d * 2048u + 0x3C000000u) / 511.9375f;
            } else {
                *depth = float(double(d) / 65535.0);
            }
            break;
        }
        default:
            std::fprintf(stderr, "Unknown zeta surface format: 0x%x\n", kelvin->surface_layout.zeta_format);
            break;
    }
}

uint32_t pfb_clip_to_tile(const NV2ADevice* dev, uint32_t start, uint32_t length) {
    for (uint32_t i = 0; i < 8; ++i) {
        if (!(dev->pfb_regs[0x240 + 16 * i] & 1)) continue;
        const uint32_t limit = dev->pfb_regs[0x244 + 16 * i];
        if (limit > start && uint64_t(limit) < uint64_t(start) + length) return limit + 1 - start;
    }
    return length;
}
