// Surface, clip, raster and clear methods: the render-target bindings and
// their DMA objects, the surface clip and the eight window-clip rectangles,
// the fragment state (alpha test, blending, depth and stencil, culling,
// polygon modes and offsets, write masks, logic operation), the flip
// hand-shake, semaphores, reports and clears.
//
// Most methods move a field of the parameter into a register: those are
// table rows (KelvinStoreRule) served by kelvin_method_store. The handlers
// below are the ones that do more.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "guest/memory_layout.h"
#include "nv2a/device.h"
#include "nv2a/kelvin_families.h"
#include "nv2a/kelvin_methods.h"
#include "nv2a/pusher.h"
#include "nv2a/renderer.h"

namespace {

constexpr uint32_t kRegFlip = pgraph::kFlipBuffers;  // 20..22 write, 24..26 read, 28..30 modulo
constexpr uint32_t kRegControl0 = 0x194C;
constexpr uint32_t kRegStencil = 0x1950;
constexpr uint32_t kRegStencilOps = 0x1954;
constexpr uint32_t kRegShade = 0x1958;
constexpr uint32_t kRegBlend = 0x1804;
constexpr uint32_t kRegSetup = 0x1990;
constexpr uint32_t kRegPointSize = 0x198C;
constexpr uint32_t kRegSemaphoreOffset = 0x19A0;
constexpr uint32_t kRegDepthClamp = 0x1A84;
constexpr uint32_t kRegWindowClipX = 0x1A44;
constexpr uint32_t kRegWindowClipY = 0x1A64;

// The renderer finishes its work on the old binding before anything changes.
void surface_update(NV2ADevice* dev, KelvinContext* k) {
    if (k->renderer && k->renderer->surface_update) k->renderer->surface_update(dev, false, true, true);
}

#define KELVIN_HANDLER(name)                                                                                     \
    void name([[maybe_unused]] NV2ADevice* dev, [[maybe_unused]] KelvinContext* k,                            \
              [[maybe_unused]] uint32_t subchannel, [[maybe_unused]] uint32_t method,                         \
              [[maybe_unused]] uint32_t parameter, [[maybe_unused]] const uint32_t* parameters,               \
              [[maybe_unused]] uint64_t count, [[maybe_unused]] uint64_t* consumed,                          \
              [[maybe_unused]] bool increasing)

// --- Flip hand-shake ---

KELVIN_HANDLER(wait_for_idle) { surface_update(dev, k); }

// Write index + 1 modulo the buffer count, in 8-bit arithmetic. A modulo of
// 0 counts round all eight values of the 3-bit field, as the register write
// that advances the read index does.
KELVIN_HANDLER(flip_increment_write) {
    const uint32_t flip = k->pgraph_regs[kRegFlip];
    const uint8_t write = uint8_t((flip >> 20) & 7);
    const uint8_t modulo = uint8_t((flip >> 28) & 7);
    const uint8_t next = uint8_t(write + 1);
    kelvin_set_field(k, kRegFlip, 20, 3, modulo ? uint8_t(next % modulo) : uint8_t(next % 8));
    k->flip_count += 1;
}

KELVIN_HANDLER(flip_stall) {
    surface_update(dev, k);
    if (k->renderer && k->renderer->flip_stall) k->renderer->flip_stall(dev);
    nv2a_profile_flip_stall();
    k->waiting_for_flip = 1;
}

// --- DMA object bindings ---

KELVIN_HANDLER(dma_texture_a) { k->dma_a = parameter; }
KELVIN_HANDLER(dma_texture_b) { k->dma_b = parameter; }
KELVIN_HANDLER(dma_color) {
    surface_update(dev, k);
    k->dma_color = parameter;
    k->surface_color.buffer_dirty = 1;
}
KELVIN_HANDLER(dma_zeta) {
    k->dma_zeta = parameter;
    k->surface_zeta.buffer_dirty = 1;
}
KELVIN_HANDLER(dma_vertex_a) { k->dma_vertex_a = parameter; }
KELVIN_HANDLER(dma_vertex_b) { k->dma_vertex_b = parameter; }
KELVIN_HANDLER(dma_semaphore) { k->dma_semaphore = parameter; }
KELVIN_HANDLER(dma_report) {
    if (k->renderer && k->renderer->flush) k->renderer->flush(dev);
    k->dma_report = parameter;
}

// --- Surface ---

KELVIN_HANDLER(surface_clip_horizontal) {
    surface_update(dev, k);
    k->surface_layout.clip_x = parameter & 0xFFFF;
    k->surface_layout.clip_width = parameter >> 16;
}
KELVIN_HANDLER(surface_clip_vertical) {
    surface_update(dev, k);
    k->surface_layout.clip_y = parameter & 0xFFFF;
    k->surface_layout.clip_height = parameter >> 16;
}
KELVIN_HANDLER(surface_format) {
    surface_update(dev, k);
    SurfaceLayout& l = k->surface_layout;
    l.color_format = parameter & 0xF;
    l.zeta_format = (parameter >> 4) & 0xF;
    l.anti_aliasing = (parameter >> 12) & 0xF;
    l.log_width = (parameter >> 16) & 0xFF;
    l.log_height = parameter >> 24;
    const uint32_t type = (parameter >> 8) & 0xF;
    if (type != k->surface_type) {
        k->surface_type = type;
        k->surface_color.buffer_dirty = 1;
        k->surface_zeta.buffer_dirty = 1;
    }
}
KELVIN_HANDLER(surface_pitch) {
    surface_update(dev, k);
    const uint32_t color = parameter & 0xFFFF, zeta = parameter >> 16;
    if (k->surface_color.pitch != color) k->surface_color.buffer_dirty = 1;
    if (k->surface_zeta.pitch != zeta) k->surface_zeta.buffer_dirty = 1;
    k->surface_color.pitch = color;
    k->surface_zeta.pitch = zeta;
}
KELVIN_HANDLER(surface_color_offset) {
    surface_update(dev, k);
    if (k->surface_color.offset != parameter) k->surface_color.buffer_dirty = 1;
    k->surface_color.offset = parameter;
}
KELVIN_HANDLER(surface_zeta_offset) {
    surface_update(dev, k);
    if (k->surface_zeta.offset != parameter) k->surface_zeta.buffer_dirty = 1;
    k->surface_zeta.offset = parameter;
}

// Stencil write (bit 0), floating-point depth (bit 12), depth perspective (bit 16).
KELVIN_HANDLER(control_misc) {
    surface_update(dev, k);
    kelvin_set_field(k, kRegControl0, 25, 1, parameter & 1);
    kelvin_set_field(k, kRegSetup, 29, 1, (parameter >> 12) & 1);
    kelvin_set_field(k, kRegControl0, 23, 1, (parameter >> 16) & 1);
}

// --- Window clip: a word for element e also sets every later element ---

void window_clip_propagate(KelvinContext* k, uint32_t reg_base, uint32_t element, uint32_t word) {
    for (uint32_t e = element; e < 8; ++e) kelvin_set_reg(k, reg_base + 4 * e, word);
}
void window_clip_x_element(KelvinContext* k, uint32_t element, uint32_t word) {
    window_clip_propagate(k, kRegWindowClipX, element & 7, word);
}
KELVIN_HANDLER(window_clip_horizontal) {
    kelvin_run_group(window_clip_x_element, 0x02C0, 0x02E0, k, method, parameter, parameters, count, consumed,
                     increasing);
}
void window_clip_y_word(NV2ADevice*, KelvinContext* k, uint32_t, uint32_t method, uint32_t word, bool) {
    window_clip_propagate(k, kRegWindowClipY, ((method - 0x02E0) / 4) & 7, word);
}
KELVIN_HANDLER(window_clip_vertical) {
    kelvin_run_words(window_clip_y_word, 0x0300, dev, k, subchannel, method, parameter, parameters, count, consumed,
                     increasing);
}

// --- Write masks: remember that writes were on before they change ---

KELVIN_HANDLER(color_mask) {
    if (k->pgraph_regs[kRegControl0] & (0xFu << 26)) k->surface_color.write_enabled_cache = 1;
    uint32_t mask = ((parameter >> 24) & 1) | (((parameter >> 16) & 1) << 1) | (((parameter >> 8) & 1) << 2) |
                    ((parameter & 1) << 3);
    kelvin_set_field(k, kRegControl0, 26, 4, mask);
}
KELVIN_HANDLER(depth_mask) {
    if (k->pgraph_regs[kRegControl0] & (3u << 24)) k->surface_zeta.write_enabled_cache = 1;
    kelvin_set_field(k, kRegControl0, 24, 1, parameter & 1);
}

KELVIN_HANDLER(point_size) {
    if (parameter < 0x200) kelvin_set_reg(k, kRegPointSize, parameter);
}

// High nibble 1: depth clamp; a low byte below 0x10: depth clipping; else nothing.
KELVIN_HANDLER(depth_clamp) {
    const uint32_t low = parameter & 0xFF;
    if ((low >> 4) == 1) {
        kelvin_set_field(k, kRegDepthClamp, 4, 1, 1);
    } else if (low < 0x10) {
        kelvin_set_field(k, kRegDepthClamp, 4, 1, 0);
    }
}

// --- Reports, semaphore, clear ---

KELVIN_HANDLER(clear_report_value) {
    if (k->renderer && k->renderer->clear_report_value) k->renderer->clear_report_value(dev);
}
KELVIN_HANDLER(zpass_count_enable) { k->zpass_pixel_count_enable = parameter != 0; }
KELVIN_HANDLER(get_report) {
    if (k->renderer && k->renderer->get_report) k->renderer->get_report(dev, parameter);
}
KELVIN_HANDLER(clear_surface) {
    if (k->renderer && k->renderer->clear_surface) k->renderer->clear_surface(dev, parameter);
}

std::atomic<uint32_t> g_semaphores_dropped{0};

void drop_semaphore(uint32_t offset, uint64_t address, uint32_t limit) {
    const uint32_t n = g_semaphores_dropped.fetch_add(1) + 1;
    // The first few, then one line per 1024: a broken object must not flood
    // the log at the game's frame rate.
    if (n <= 8 || n % 1024 == 0)
        std::fprintf(stderr, "nv2a: semaphore at offset 0x%X (address 0x%llX, limit 0x%X) dropped (%u so far)\n",
                     offset, static_cast<unsigned long long>(address), limit, n);
}

// The word at the semaphore offset inside the semaphore's DMA object is
// exchanged atomically with the parameter; then the GPU waiters re-check.
// A word that does not lie wholly inside the object and inside mapped RAM
// is not written.
KELVIN_HANDLER(semaphore_release) {
    surface_update(dev, k);
    const uint32_t offset = k->pgraph_regs[kRegSemaphoreOffset];
    const Nv2aDmaObject object = nv2a_dma_load(dev, uint32_t(k->dma_semaphore));
    const uint64_t address = uint64_t(object.address) + offset;
    if (uint64_t(offset) + 3 > object.limit || address + 4 > dev->ram.size || address + 4 > nv2a::kRamSize ||
        !dev->ram_base || (address & 3) != 0 || !xbox_IsMappedRange(uint32_t(0x80000000u + address), 4)) {
        drop_semaphore(offset, address, object.limit);
    } else {
        __atomic_exchange_n(reinterpret_cast<uint32_t*>(dev->ram_base + address), parameter, __ATOMIC_SEQ_CST);
    }
    nv2a_gpu_waiters_wake();
}

// --- Table rows ---

constexpr KelvinEnumPair kBlendFactors[] = {
    {0x0000, 0},  {0x0001, 1},  {0x0300, 2},  {0x0301, 3},  {0x0302, 4},  {0x0303, 5},  {0x0304, 6}, {0x0305, 7},
    {0x0306, 8},  {0x0307, 9},  {0x0308, 10}, {0x8001, 12}, {0x8002, 13}, {0x8003, 14}, {0x8004, 15},
};
constexpr KelvinEnumPair kBlendEquations[] = {
    {0x800A, 0}, {0x800B, 1}, {0x8006, 2}, {0x8007, 3}, {0x8008, 4}, {0xF005, 5}, {0xF006, 6},
};
constexpr KelvinEnumPair kStencilOps[] = {
    {0x0000, 2}, {0x1E01, 3}, {0x1E02, 4}, {0x1E03, 5}, {0x150A, 6}, {0x8507, 7}, {0x8508, 8},
};
constexpr KelvinEnumPair kPolygonModes[] = {{0x1B02, 0}, {0x1B01, 2}};
constexpr KelvinEnumPair kCullFaces[] = {{0x0408, 3}, {0x0405, 2}};
constexpr KelvinEnumPair kFrontFaces[] = {{0x0900, 0}, {0x0901, 1}};
constexpr KelvinEnumPair kShadeModes[] = {{0x1D01, 1}, {0x1D00, 0}};
constexpr KelvinEnumPair kDepthFunctions[] = {
    {0x0200, 0}, {0x0201, 1}, {0x0202, 2}, {0x0203, 3}, {0x0204, 4}, {0x0205, 5}, {0x0206, 6}, {0x0207, 7},
};

template <size_t N>
constexpr KelvinStoreRule enum_rule(uint32_t reg, uint32_t shift, uint32_t width, const KelvinEnumPair (&pairs)[N]) {
    return KelvinStoreRule{.reg = reg, .shift = shift, .width = width, .enums = pairs, .enum_count = uint32_t(N)};
}
template <size_t N>
constexpr KelvinStoreRule enum_rule_default(uint32_t reg, uint32_t shift, uint32_t width,
                                            const KelvinEnumPair (&pairs)[N], uint32_t fallback) {
    return KelvinStoreRule{.reg = reg,
                           .shift = shift,
                           .width = width,
                           .enums = pairs,
                           .enum_count = uint32_t(N),
                           .has_default = true,
                           .default_value = fallback};
}
constexpr KelvinStoreRule bits(uint32_t reg, uint32_t shift, uint32_t width) {
    return KelvinStoreRule{.reg = reg, .shift = shift, .width = width};
}

struct StoreRow {
    uint32_t method;
    KelvinStoreRule rule;
};

// Methods that store a field of the parameter (its low bits, or a
// translated enumerant) into a register.
constexpr StoreRow kStoreRows[] = {
    {0x0120, bits(kRegFlip, 24, 3)},         // flip read buffer
    {0x0124, bits(kRegFlip, 20, 3)},         // flip write buffer
    {0x0128, bits(kRegFlip, 28, 3)},         // flip buffer modulo
    {0x02B4, bits(kRegSetup, 31, 1)},        // window clip exclusive
    {0x0300, bits(kRegControl0, 12, 1)},     // alpha test
    {0x0304, bits(kRegBlend, 3, 1)},         // blend enable
    {0x0308, bits(kRegSetup, 28, 1)},        // cull enable
    {0x030C, bits(kRegControl0, 14, 1)},     // depth test
    {0x0310, bits(kRegControl0, 22, 1)},     // dither
    {0x031C, bits(kRegSetup, 9, 1)},         // point smooth
    {0x0320, bits(kRegSetup, 10, 1)},        // line smooth
    {0x0324, bits(kRegSetup, 11, 1)},        // polygon smooth
    {0x032C, bits(kRegStencil, 0, 1)},       // stencil test
    {0x0330, bits(kRegSetup, 6, 1)},         // polygon offset: points
    {0x0334, bits(kRegSetup, 7, 1)},         // lines
    {0x0338, bits(kRegSetup, 8, 1)},         // fills
    {0x033C, bits(kRegControl0, 8, 4)},      // alpha function
    {0x0340, bits(kRegControl0, 0, 8)},      // alpha reference
    {0x0344, enum_rule(kRegBlend, 4, 4, kBlendFactors)},
    {0x0348, enum_rule(kRegBlend, 8, 4, kBlendFactors)},
    {0x034C, bits(0x1808, 0, 32)},           // blend colour
    {0x0350, enum_rule(kRegBlend, 0, 3, kBlendEquations)},
    {0x0354, enum_rule(kRegControl0, 16, 4, kDepthFunctions)},
    {0x0360, bits(kRegStencil, 24, 8)},      // stencil write mask
    {0x0364, bits(kRegStencil, 4, 4)},       // stencil function
    {0x0368, bits(kRegStencil, 8, 8)},       // stencil reference
    {0x036C, bits(kRegStencil, 16, 8)},      // stencil function mask
    {0x0370, enum_rule_default(kRegStencilOps, 0, 4, kStencilOps, 1)},
    {0x0374, enum_rule_default(kRegStencilOps, 4, 4, kStencilOps, 1)},
    {0x0378, enum_rule_default(kRegStencilOps, 8, 4, kStencilOps, 1)},
    {0x037C, enum_rule(kRegShade, 7, 1, kShadeModes)},
    {0x0384, bits(0x1AA8, 0, 32)},           // polygon offset scale factor
    {0x0388, bits(0x1AA4, 0, 32)},           // polygon offset bias
    {0x038C, enum_rule_default(kRegSetup, 0, 2, kPolygonModes, 1)},
    {0x0390, enum_rule_default(kRegSetup, 2, 2, kPolygonModes, 1)},
    {0x0394, bits(0x1A90, 0, 32)},           // clip range minimum
    {0x0398, bits(0x1ABC, 0, 32)},           // clip range maximum
    {0x039C, enum_rule_default(kRegSetup, 21, 2, kCullFaces, 1)},
    {0x03A0, enum_rule(kRegSetup, 23, 1, kFrontFaces)},
    {0x09FC, bits(kRegShade, 0, 1)},         // flat shading takes the first vertex
    {0x17BC, bits(kRegBlend, 16, 1)},        // logic operation enable
    {0x17C0, bits(kRegBlend, 12, 4)},        // logic operation
    {0x1D6C, bits(kRegSemaphoreOffset, 0, 32)},
    {0x1D7C, bits(0x1800, 0, 1)},
    {0x1D8C, bits(0x1A88, 0, 32)},           // zeta/stencil clear value
    {0x1D90, bits(0x186C, 0, 32)},           // colour clear value
    {0x1D98, bits(0x1864, 0, 32)},           // clear rectangle horizontal
    {0x1D9C, bits(0x1868, 0, 32)},           // clear rectangle vertical
};

}  // namespace

uint32_t kelvin_semaphores_dropped() { return g_semaphores_dropped.load(); }

void kelvin_register_surface_methods(KelvinTableBuilder& b) {
    for (const StoreRow& row : kStoreRows) b.single(row.method, kelvin_method_store, &row.rule);

    b.single(0x0110, wait_for_idle);
    b.single(0x012C, flip_increment_write);
    b.single(0x0130, flip_stall);
    b.single(0x0180, kelvin_method_ignore);
    b.single(0x0184, dma_texture_a);
    b.single(0x0188, dma_texture_b);
    b.single(0x0190, kelvin_method_ignore);
    b.single(0x0194, dma_color);
    b.single(0x0198, dma_zeta);
    b.single(0x019C, dma_vertex_a);
    b.single(0x01A0, dma_vertex_b);
    b.single(0x01A4, dma_semaphore);
    b.single(0x01A8, dma_report);
    b.single(0x0200, surface_clip_horizontal);
    b.single(0x0204, surface_clip_vertical);
    b.single(0x0208, surface_format);
    b.single(0x020C, surface_pitch);
    b.single(0x0210, surface_color_offset);
    b.single(0x0214, surface_zeta_offset);
    b.single(0x0290, control_misc);
    b.family(0x02C0, 8, window_clip_horizontal);
    b.family(0x02E0, 8, window_clip_vertical);
    b.single(0x0358, color_mask);
    b.single(0x035C, depth_mask);
    b.single(0x043C, point_size);
    b.single(0x17C8, clear_report_value);
    b.single(0x17CC, zpass_count_enable);
    b.single(0x17D0, get_report);
    b.single(0x1D70, semaphore_release);
    b.single(0x1D78, depth_clamp);
    b.single(0x1D94, clear_surface);
}
