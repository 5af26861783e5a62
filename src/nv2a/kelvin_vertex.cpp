// Vertex data methods: the sixteen vertex arrays (offset and format), the
// begin/end pair, and the four ways a batch collects its vertices: ranges of
// the arrays (draw arrays), 16- or 32-bit indices (inline elements), raw
// vertex words (inline array) and immediate-mode attribute values, one
// method per attribute (inline buffer). At the end method the batch goes to
// the renderer's draw_end.
//
// Every batch array has a fixed capacity; data that would go past it is
// dropped (one line per batch), never stored.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "nv2a/device.h"
#include "nv2a/kelvin_families.h"
#include "nv2a/kelvin_methods.h"
#include "nv2a/pgraph_method.h"
#include "nv2a/pusher.h"
#include "nv2a/renderer.h"

namespace {

using kelvin_limits::kDrawArraysCapacity;
using kelvin_limits::kInlineCapacity;

std::atomic<uint64_t> g_dropped{0};
// One line per batch: cleared by every batch reset (pusher thread only).
bool g_drop_logged = false;

void drop(const char* what, uint64_t n) {
    g_dropped.fetch_add(n);
    if (g_drop_logged) return;
    g_drop_logged = true;
    std::fprintf(stderr, "nv2a: batch full: %s dropped (further drops of this batch not logged)\n", what);
}

void reset_ranges(KelvinContext* k) {
    k->draw_arrays_length = 0;
    k->draw_arrays_min_start = 0xFFFFFFFFu;
    k->draw_arrays_max_end = 0;
    k->draw_arrays_prevent_connect = 0;
}

void reset_batch(KelvinContext* k) {
    k->inline_elements_length = 0;
    k->inline_array_length = 0;
    k->inline_buffer_length = 0;
    reset_ranges(k);
    g_drop_logged = false;
}

void append_element(KelvinContext* k, uint32_t index) {
    if (k->inline_elements_length >= kInlineCapacity) {
        drop("inline element", 1);
        return;
    }
    k->inline_elements[k->inline_elements_length++] = index;
}

void append_indices(KelvinContext* k, uint32_t start, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) append_element(k, start + i);
}

#define KELVIN_HANDLER(name)                                                                                     \
    void name([[maybe_unused]] NV2ADevice* dev, [[maybe_unused]] KelvinContext* k,                            \
              [[maybe_unused]] uint32_t subchannel, [[maybe_unused]] uint32_t method,                         \
              [[maybe_unused]] uint32_t parameter, [[maybe_unused]] const uint32_t* parameters,               \
              [[maybe_unused]] uint64_t count, [[maybe_unused]] uint64_t* consumed,                          \
              [[maybe_unused]] bool increasing)

// --- Vertex arrays ---

void array_offset_element(KelvinContext* k, uint32_t element, uint32_t word) {
    VertexAttribute& a = k->vertex_attributes[element & 15];
    a.dma_select = uint8_t(word >> 31);
    a.offset = word & 0x7FFFFFFFu;
}
KELVIN_HANDLER(array_offset) {
    kelvin_run_group(array_offset_element, 0x1720, 0x1760, k, method, parameter, parameters, count, consumed,
                     increasing);
}

void array_format_word(NV2ADevice*, KelvinContext* k, uint32_t, uint32_t method, uint32_t word, bool) {
    const uint32_t i = ((method - 0x1760) / 4) & 15;
    VertexAttribute& a = k->vertex_attributes[i];
    a.format = word & 0xF;
    a.component_count = (word >> 4) & 0xF;
    a.stride = word >> 8;
    switch (a.format) {
        case 0: case 4: a.component_size = 1; break;
        case 1: case 5: a.component_size = 2; break;
        case 2: case 6: a.component_size = 4; break;
        default: std::fprintf(stderr, "Unknown vertex type: 0x%x\n", a.format); break;
    }
    if (a.format == 6) {
        k->compressed_attributes = uint16_t(k->compressed_attributes | (1u << i));
    } else {
        k->compressed_attributes = uint16_t(k->compressed_attributes & ~(1u << i));
    }
}
KELVIN_HANDLER(array_format) {
    kelvin_run_words(array_format_word, 0x17A0, dev, k, subchannel, method, parameter, parameters, count, consumed,
                     increasing);
}

// --- Begin / end ---

KELVIN_HANDLER(begin_end) {
    if (parameter != 0) {
        if (k->primitive_mode != 0) return;  // one already open: ignored
        k->primitive_mode = parameter;
        reset_batch(k);
        if (k->renderer && k->renderer->draw_begin) k->renderer->draw_begin(dev, k);
        return;
    }
    if (k->primitive_mode != 0) {
        nv2a_profile_inc(NV2A_PROF_BEGIN_ENDS);
        if (k->renderer && k->renderer->draw_end) k->renderer->draw_end(dev, k, k->primitive_mode);
        reset_batch(k);
        k->primitive_mode = 0;
        return;
    }
    reset_batch(k);
}

// --- Draw arrays ---

KELVIN_HANDLER(draw_arrays) {
    const uint32_t start = parameter & 0xFFFFFF;
    const uint32_t n = (parameter >> 24) + 1;
    if (k->inline_elements_length != 0) {
        append_indices(k, start, n);  // the range joins the indexed draw
        return;
    }
    const uint32_t len = k->draw_arrays_length;
    if (!k->draw_arrays_prevent_connect && len > 0 &&
        uint32_t(k->draw_arrays_start[len - 1] + k->draw_arrays_count[len - 1]) == start) {
        k->draw_arrays_count[len - 1] += int32_t(n);
    } else if (len < kDrawArraysCapacity) {
        k->draw_arrays_start[len] = int32_t(start);
        k->draw_arrays_count[len] = int32_t(n);
        k->draw_arrays_length = len + 1;
    } else {
        drop("draw-arrays range", 1);
        k->draw_arrays_prevent_connect = 0;
        return;
    }
    if (start < k->draw_arrays_min_start) k->draw_arrays_min_start = start;
    if (start + n > k->draw_arrays_max_end) k->draw_arrays_max_end = start + n;
    k->draw_arrays_prevent_connect = 0;
}

// --- Inline elements ---

// Ranges recorded before the first index: all but the last are drawn now;
// the last one's indices open the index list.
void ranges_to_elements(NV2ADevice* dev, KelvinContext* k, uint32_t word) {
    const uint32_t len = k->draw_arrays_length;
    if (len == 0) return;
    const uint32_t start = uint32_t(k->draw_arrays_start[len - 1]);
    const uint32_t n = uint32_t(k->draw_arrays_count[len - 1]);
    if (len > 1) {
        k->draw_arrays_length = len - 1;
        if (k->renderer && k->renderer->flush_draw) k->renderer->flush_draw(dev, word);
        reset_batch(k);
    }
    append_indices(k, start, n);
    reset_ranges(k);
}

void elements16_word(NV2ADevice* dev, KelvinContext* k, uint32_t, uint32_t, uint32_t word, bool) {
    ranges_to_elements(dev, k, word);
    append_element(k, word & 0xFFFF);
    append_element(k, word >> 16);
}
void elements32_word(NV2ADevice* dev, KelvinContext* k, uint32_t, uint32_t, uint32_t word, bool) {
    ranges_to_elements(dev, k, word);
    append_element(k, word);
}

// With the host Direct3D renderer presenting, index words are skipped
// without any work: a non-increasing header whole, an increasing one word
// at a time.
KELVIN_HANDLER(elements16) {
    if (pgraph_vk_external_presenter()) {
        if (!increasing && count > 1) *consumed = count;
        return;
    }
    kelvin_run_nonincreasing(elements16_word, dev, k, subchannel, method, parameter, parameters, count, consumed,
                             increasing);
}
KELVIN_HANDLER(elements32) {
    if (pgraph_vk_external_presenter()) {
        if (!increasing && count > 1) *consumed = count;
        return;
    }
    kelvin_run_nonincreasing(elements32_word, dev, k, subchannel, method, parameter, parameters, count, consumed,
                             increasing);
}

// --- Inline array ---

void append_array_word(KelvinContext* k, uint32_t word) {
    if (k->inline_array_length >= kInlineCapacity) {
        drop("inline-array word", 1);
        return;
    }
    k->inline_array[k->inline_array_length++] = word;
}
KELVIN_HANDLER(inline_array) {
    append_array_word(k, parameter);
    if (increasing || count < 2) return;
    const bool diag = pgraph_diag_enabled();
    for (uint64_t i = 1; i < count; ++i) {
        if (diag) pgraph_method_diag(kKelvinClass, method, parameters[i]);
        append_array_word(k, parameters[i]);
    }
    *consumed = count;
}

// --- Immediate-mode attribute values ---

float as_float(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// How a word of an immediate-mode family sets its attribute's value.
enum class Conv : uint8_t {
    kFloat,        // the float into component k
    kFloatW1,      // the float into component k, then w = 1
    kFloatZ0W1,    // the float into component k, then z = 0, w = 1
    kFloatAll,     // the float into all four components
    kWeight1,      // x = the float, y = 0, w = 1 (z untouched)
    kShortNorm,    // two signed halves / 32767 (at least -1): x, y (the middle word: z, w)
    kShort2Z0W1,   // two signed halves unscaled into x, y; z = 0, w = 1
    kShort4,       // two signed halves unscaled: the first word x, y, the second z, w
    kUbyte4,       // four unsigned bytes / 255
};

struct ImmediateFamily {
    uint32_t base;
    uint32_t words;
    uint8_t attribute;
    Conv conv;
};

// The immediate-mode families of 0x1500..0x16CC.
constexpr ImmediateFamily kImmediate[] = {
    {0x1500, 3, 0, Conv::kFloatW1},    {0x1518, 4, 0, Conv::kFloat},      {0x1530, 3, 2, Conv::kFloat},
    {0x1540, 3, 2, Conv::kShortNorm},  {0x1550, 4, 3, Conv::kFloat},      {0x1560, 3, 3, Conv::kFloatW1},
    {0x156C, 1, 3, Conv::kUbyte4},     {0x1570, 4, 4, Conv::kFloat},      {0x1580, 3, 4, Conv::kFloatW1},
    {0x158C, 1, 4, Conv::kUbyte4},
    {0x1590, 2, 9, Conv::kFloatZ0W1},  {0x1598, 1, 9, Conv::kShort2Z0W1}, {0x15A0, 4, 9, Conv::kFloat},
    {0x15B0, 2, 9, Conv::kShort4},
    {0x15B8, 2, 10, Conv::kFloatZ0W1}, {0x15C0, 1, 10, Conv::kShort2Z0W1}, {0x15C8, 4, 10, Conv::kFloat},
    {0x15D8, 2, 10, Conv::kShort4},
    {0x15E0, 2, 11, Conv::kFloatZ0W1}, {0x15E8, 1, 11, Conv::kShort2Z0W1}, {0x15F0, 4, 11, Conv::kFloat},
    {0x1600, 2, 11, Conv::kShort4},
    {0x1608, 2, 12, Conv::kFloatZ0W1}, {0x1610, 1, 12, Conv::kShort2Z0W1}, {0x1620, 4, 12, Conv::kFloat},
    {0x1630, 2, 12, Conv::kShort4},
    {0x1698, 1, 5, Conv::kFloatAll},   {0x169C, 1, 1, Conv::kWeight1},    {0x16A0, 2, 1, Conv::kFloatZ0W1},
    {0x16B0, 3, 1, Conv::kFloatW1},    {0x16C0, 4, 1, Conv::kFloat},
};

// One immediate word's destination: attribute, conversion, component (the
// word's place in its family) and whether it completes a vertex.
struct ImmediateWord {
    uint8_t attribute = 0;
    Conv conv = Conv::kFloat;
    uint8_t component = 0;
    bool emit = false;
    bool valid = false;
};

struct ImmediateMap {
    ImmediateWord words[(0x1B00 - 0x1500) / 4];
};

constexpr ImmediateMap build_immediate_map() {
    ImmediateMap map{};
    auto set = [&map](uint32_t method, uint8_t attribute, Conv conv, uint32_t component) {
        ImmediateWord& w = map.words[(method - 0x1500) / 4];
        w.attribute = attribute;
        w.conv = conv;
        w.component = uint8_t(component);
        w.valid = true;
    };
    for (const ImmediateFamily& f : kImmediate)
        for (uint32_t c = 0; c < f.words; ++c) set(f.base + 4 * c, f.attribute, f.conv, c);
    for (uint32_t i = 0; i < 16; ++i) {
        for (uint32_t c = 0; c < 2; ++c) set(0x1880 + 8 * i + 4 * c, uint8_t(i), Conv::kFloatZ0W1, c);
        set(0x1900 + 4 * i, uint8_t(i), Conv::kShort2Z0W1, 0);
        set(0x1940 + 4 * i, uint8_t(i), Conv::kUbyte4, 0);
        for (uint32_t c = 0; c < 2; ++c) set(0x1980 + 8 * i + 4 * c, uint8_t(i), Conv::kShort4, c);
        for (uint32_t c = 0; c < 4; ++c) set(0x1A00 + 16 * i + 4 * c, uint8_t(i), Conv::kFloat, c);
    }
    // The words that complete the position.
    for (uint32_t m : {0x1508u, 0x1524u, 0x1884u, 0x1900u, 0x1940u, 0x1984u, 0x1A0Cu})
        map.words[(m - 0x1500) / 4].emit = true;
    return map;
}

constexpr ImmediateMap kImmediateMap = build_immediate_map();

// The first change of an attribute after vertices were emitted: the earlier
// vertices had its previous value, so the buffer gets that value for them and
// the attribute is stored per vertex from now on.
void touch(KelvinContext* k, VertexAttribute& a) {
    if (a.inline_buffer_populated || k->inline_buffer_length == 0 || !a.inline_buffer) return;
    a.inline_buffer_populated = 1;
    for (uint32_t v = 0; v < k->inline_buffer_length; ++v) std::memcpy(a.inline_buffer[v], a.inline_value, 16);
}

void emit_vertex(KelvinContext* k) {
    if (k->inline_buffer_length >= kInlineCapacity) {
        drop("immediate vertex", 1);
        return;
    }
    for (VertexAttribute& a : k->vertex_attributes)
        if (a.inline_buffer_populated && a.inline_buffer)
            std::memcpy(a.inline_buffer[k->inline_buffer_length], a.inline_value, 16);
    k->inline_buffer_length += 1;
}

float short_norm(uint32_t half) {
    const float v = float(int16_t(half)) / 32767.0f;
    return v < -1.0f ? -1.0f : v;
}

void immediate_word(NV2ADevice*, KelvinContext* k, uint32_t, uint32_t method, uint32_t word, bool) {
    if (method < 0x1500 || method >= 0x1B00) return;
    const ImmediateWord& w = kImmediateMap.words[(method - 0x1500) / 4];
    if (!w.valid) return;
    VertexAttribute& a = k->vertex_attributes[w.attribute];
    touch(k, a);
    float* v = a.inline_value;
    const uint32_t c = w.component;
    switch (w.conv) {
        case Conv::kFloat: v[c] = as_float(word); break;
        case Conv::kFloatW1:
            v[c] = as_float(word);
            v[3] = 1.0f;
            break;
        case Conv::kFloatZ0W1:
            v[c] = as_float(word);
            v[2] = 0.0f;
            v[3] = 1.0f;
            break;
        case Conv::kFloatAll: v[0] = v[1] = v[2] = v[3] = as_float(word); break;
        case Conv::kWeight1:
            v[0] = as_float(word);
            v[1] = 0.0f;
            v[3] = 1.0f;
            break;
        case Conv::kShortNorm: {
            float* pair = c == 1 ? v + 2 : v;
            pair[0] = short_norm(word & 0xFFFF);
            pair[1] = short_norm(word >> 16);
            break;
        }
        case Conv::kShort2Z0W1:
            v[0] = float(int16_t(word & 0xFFFF));
            v[1] = float(int16_t(word >> 16));
            v[2] = 0.0f;
            v[3] = 1.0f;
            break;
        case Conv::kShort4: {
            float* pair = c == 1 ? v + 2 : v;
            pair[0] = float(int16_t(word & 0xFFFF));
            pair[1] = float(int16_t(word >> 16));
            break;
        }
        case Conv::kUbyte4:
            for (uint32_t j = 0; j < 4; ++j) v[j] = float((word >> (8 * j)) & 0xFF) / 255.0f;
            break;
    }
    if (w.emit) emit_vertex(k);
}

// Every immediate family takes an increasing run up to its own end.
KELVIN_HANDLER(immediate) {
    const KelvinMethodEntry& e = kelvin_method_entry(method);
    kelvin_run_words(immediate_word, uint32_t(e.base) + 4 * e.count, dev, k, subchannel, method, parameter,
                     parameters, count, consumed, increasing);
}

}  // namespace

uint64_t kelvin_batch_items_dropped() { return g_dropped.load(); }

void kelvin_register_vertex_methods(KelvinTableBuilder& b) {
    b.family(0x1720, 16, array_offset);
    b.family(0x1760, 16, array_format);
    b.single(0x17FC, begin_end);
    b.single(0x1800, elements16);
    b.single(0x1808, elements32);
    b.single(0x1810, draw_arrays);
    b.single(0x1818, inline_array);
    for (const ImmediateFamily& f : kImmediate) b.family(f.base, f.words, immediate);
    b.family(0x1880, 32, immediate);
    b.family(0x1900, 16, immediate);
    b.family(0x1940, 16, immediate);
    b.family(0x1980, 32, immediate);
    b.family(0x1A00, 64, immediate);
}
