#include "nv2a/kelvin_methods.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nv2a/device.h"
#include "nv2a/pgraph_method.h"
#include "nv2a/vblank.h"

namespace {

// One family of the layout: `count` methods from `base`, `stride` bytes apart;
// with `block` > 0 the family is a block of `block` consecutive words repeated
// per texture stage (0x40 apart).
struct LayoutRow {
    uint32_t base;
    uint32_t count;
    uint32_t stride;
    uint32_t block;
};

// Every handled method of the class, by family. The families write their
// handlers over these entries.
constexpr LayoutRow kLayout[] = {
    {0x0000, 1, 4, 0}, {0x0100, 1, 4, 0}, {0x0110, 1, 4, 0},
    {0x0120, 1, 4, 0}, {0x0124, 1, 4, 0}, {0x0128, 1, 4, 0}, {0x012C, 1, 4, 0}, {0x0130, 1, 4, 0},
    // DMA object bindings.
    {0x0180, 1, 4, 0}, {0x0184, 1, 4, 0}, {0x0188, 1, 4, 0}, {0x0190, 1, 4, 0}, {0x0194, 1, 4, 0},
    {0x0198, 1, 4, 0}, {0x019C, 1, 4, 0}, {0x01A0, 1, 4, 0}, {0x01A4, 1, 4, 0}, {0x01A8, 1, 4, 0},
    // Surface.
    {0x0200, 1, 4, 0}, {0x0204, 1, 4, 0}, {0x0208, 1, 4, 0}, {0x020C, 1, 4, 0}, {0x0210, 1, 4, 0},
    {0x0214, 1, 4, 0},
    {0x0260, 8, 4, 0},
    // Fixed-function and raster state.
    {0x0288, 1, 4, 0}, {0x028C, 1, 4, 0}, {0x0290, 1, 4, 0}, {0x0294, 1, 4, 0}, {0x0298, 1, 4, 0},
    {0x029C, 1, 4, 0}, {0x02A0, 1, 4, 0}, {0x02A4, 1, 4, 0}, {0x02A8, 1, 4, 0}, {0x02B4, 1, 4, 0},
    {0x02C0, 8, 4, 0}, {0x02E0, 8, 4, 0},
    {0x0300, 1, 4, 0}, {0x0304, 1, 4, 0}, {0x0308, 1, 4, 0}, {0x030C, 1, 4, 0}, {0x0310, 1, 4, 0},
    {0x0314, 1, 4, 0}, {0x0318, 1, 4, 0}, {0x031C, 1, 4, 0}, {0x0320, 1, 4, 0}, {0x0324, 1, 4, 0},
    {0x0328, 1, 4, 0}, {0x032C, 1, 4, 0}, {0x0330, 1, 4, 0}, {0x0334, 1, 4, 0}, {0x0338, 1, 4, 0},
    {0x033C, 1, 4, 0}, {0x0340, 1, 4, 0}, {0x0344, 1, 4, 0}, {0x0348, 1, 4, 0}, {0x034C, 1, 4, 0},
    {0x0350, 1, 4, 0}, {0x0354, 1, 4, 0}, {0x0358, 1, 4, 0}, {0x035C, 1, 4, 0}, {0x0360, 1, 4, 0},
    {0x0364, 1, 4, 0}, {0x0368, 1, 4, 0}, {0x036C, 1, 4, 0}, {0x0370, 1, 4, 0}, {0x0374, 1, 4, 0},
    {0x0378, 1, 4, 0}, {0x037C, 1, 4, 0}, {0x0384, 1, 4, 0}, {0x0388, 1, 4, 0}, {0x038C, 1, 4, 0},
    {0x0390, 1, 4, 0}, {0x0394, 1, 4, 0}, {0x0398, 1, 4, 0}, {0x039C, 1, 4, 0}, {0x03A0, 1, 4, 0},
    {0x03A4, 1, 4, 0}, {0x03A8, 3, 4, 0}, {0x03B4, 1, 4, 0}, {0x03B8, 1, 4, 0}, {0x03BC, 1, 4, 0},
    // Texture-coordinate generation: one family per coordinate, the four stages 0x10 apart.
    {0x03C0, 4, 0x10, 0}, {0x03C4, 4, 0x10, 0}, {0x03C8, 4, 0x10, 0}, {0x03CC, 4, 0x10, 0},
    {0x0420, 4, 4, 0}, {0x043C, 1, 4, 0},
    // Matrices.
    {0x0440, 16, 4, 0}, {0x0480, 64, 4, 0}, {0x0580, 64, 4, 0}, {0x0680, 16, 4, 0}, {0x06C0, 64, 4, 0},
    {0x0840, 64, 4, 0},
    {0x09C0, 3, 4, 0}, {0x09CC, 1, 4, 0}, {0x09D0, 4, 4, 0}, {0x09E0, 6, 4, 0}, {0x09FC, 1, 4, 0},
    {0x0A10, 3, 4, 0}, {0x0A20, 4, 4, 0}, {0x0A30, 8, 4, 0}, {0x0A50, 4, 4, 0}, {0x0A60, 8, 4, 0},
    {0x0A80, 8, 4, 0}, {0x0AA0, 8, 4, 0}, {0x0AC0, 8, 4, 0}, {0x0AE0, 4, 4, 0}, {0x0AF0, 4, 4, 0},
    {0x0B00, 32, 4, 0}, {0x0B80, 32, 4, 0}, {0x0C00, 128, 4, 0}, {0x1000, 256, 4, 0},
    // Immediate-mode vertex attributes.
    {0x1500, 3, 4, 0}, {0x1518, 4, 4, 0}, {0x1530, 3, 4, 0}, {0x1540, 3, 4, 0}, {0x1550, 4, 4, 0},
    {0x1560, 3, 4, 0}, {0x156C, 1, 4, 0}, {0x1570, 4, 4, 0}, {0x1580, 3, 4, 0}, {0x158C, 1, 4, 0},
    {0x1590, 2, 4, 0}, {0x1598, 1, 4, 0}, {0x15A0, 4, 4, 0}, {0x15B0, 2, 4, 0},
    {0x15B8, 2, 4, 0}, {0x15C0, 1, 4, 0}, {0x15C8, 4, 4, 0}, {0x15D8, 2, 4, 0},
    {0x15E0, 2, 4, 0}, {0x15E8, 1, 4, 0}, {0x15F0, 4, 4, 0}, {0x1600, 2, 4, 0},
    {0x1608, 2, 4, 0}, {0x1610, 1, 4, 0}, {0x1620, 4, 4, 0}, {0x1630, 2, 4, 0},
    {0x1698, 1, 4, 0}, {0x169C, 1, 4, 0}, {0x16A0, 2, 4, 0}, {0x16B0, 3, 4, 0}, {0x16C0, 4, 4, 0},
    {0x1720, 16, 4, 0}, {0x1760, 16, 4, 0},
    {0x17BC, 1, 4, 0}, {0x17C0, 1, 4, 0}, {0x17C8, 1, 4, 0}, {0x17CC, 1, 4, 0}, {0x17D0, 1, 4, 0},
    {0x17E0, 3, 4, 0}, {0x17F8, 1, 4, 0},
    {0x17FC, 1, 4, 0}, {0x1800, 1, 4, 0}, {0x1808, 1, 4, 0}, {0x1810, 1, 4, 0}, {0x1818, 1, 4, 0},
    {0x181C, 3, 4, 0},
    {0x1880, 32, 4, 0}, {0x1900, 16, 4, 0}, {0x1940, 16, 4, 0}, {0x1980, 32, 4, 0}, {0x1A00, 64, 4, 0},
    // Texture stages (0x40 apart); the bump matrix is four words per stage.
    {0x1B00, 4, 0x40, 0}, {0x1B04, 4, 0x40, 0}, {0x1B08, 4, 0x40, 0}, {0x1B0C, 4, 0x40, 0},
    {0x1B10, 4, 0x40, 0}, {0x1B14, 4, 0x40, 0}, {0x1B1C, 4, 0x40, 0}, {0x1B20, 4, 0x40, 0},
    {0x1B24, 4, 0x40, 0}, {0x1B28, 16, 4, 4}, {0x1B38, 4, 0x40, 0}, {0x1B3C, 4, 0x40, 0},
    {0x1D6C, 1, 4, 0}, {0x1D70, 1, 4, 0},
    {0x1D78, 1, 4, 0}, {0x1D7C, 1, 4, 0}, {0x1D8C, 1, 4, 0}, {0x1D90, 1, 4, 0}, {0x1D94, 1, 4, 0},
    {0x1D98, 1, 4, 0}, {0x1D9C, 1, 4, 0},
    {0x1E20, 2, 4, 0}, {0x1E28, 6, 4, 0}, {0x1E40, 8, 4, 0},
    {0x1E60, 1, 4, 0}, {0x1E68, 1, 4, 0}, {0x1E6C, 1, 4, 0}, {0x1E70, 1, 4, 0}, {0x1E74, 1, 4, 0},
    {0x1E78, 1, 4, 0},
    {0x1E80, 4, 4, 0},
    {0x1E90, 1, 4, 0}, {0x1E94, 1, 4, 0}, {0x1E98, 1, 4, 0}, {0x1E9C, 1, 4, 0}, {0x1EA0, 1, 4, 0},
    {0x1EA4, 1, 4, 0},
};

// The method of the i-th member of a layout row.
uint32_t row_method(const LayoutRow& row, uint32_t i) {
    if (row.block) return row.base + 0x40 * (i / row.block) + 4 * (i % row.block);
    return row.base + row.stride * i;
}

KelvinMethodEntry g_entries[kKelvinTableEntries];
char g_names[kKelvinTableEntries][12];

[[noreturn]] void table_fault(const char* what, uint32_t method) {
    std::fprintf(stderr, "nv2a: Kelvin method table: %s 0x%04X\n", what, method);
    std::abort();
}

const KelvinMethodEntry* build_table() {
    KelvinTableBuilder b(g_entries);
    for (const LayoutRow& row : kLayout) {
        std::snprintf(g_names[row.base / 4], sizeof g_names[0], row.base == 0x1E74 ? "0X%08X" : "0x%08X", row.base);
        for (uint32_t i = 0; i < row.count; ++i) {
            KelvinMethodEntry& e = g_entries[row_method(row, i) / 4];
            if (e.handler) table_fault("method laid out twice:", row_method(row, i));
            e.base = row.base;
            e.name = g_names[row.base / 4];
            e.handler = kelvin_method_ignore;
            e.count = row.count;
            e.stride = row.block ? 4 : row.stride;
            e.rule = nullptr;
        }
    }
    kelvin_register_state_methods(b);
    kelvin_register_surface_methods(b);
    kelvin_register_texture_methods(b);
    kelvin_register_vertex_methods(b);
    kelvin_register_transform_methods(b);
    return g_entries;
}

}  // namespace

const KelvinMethodEntry* kelvin_method_table() {
    static const KelvinMethodEntry* const table = build_table();
    return table;
}

void KelvinTableBuilder::family(uint32_t base, uint32_t count, KelvinMethodHandler handler,
                                const KelvinStoreRule* rule, uint32_t stride) {
    if (!handler) table_fault("null handler for", base);
    for (const LayoutRow& row : kLayout) {
        if (row.base != base) continue;
        const uint32_t row_stride = row.block ? 4 : row.stride;
        if (row.count != count || (!row.block && row_stride != stride))
            table_fault("family size or spacing differs from the layout at", base);
        for (uint32_t i = 0; i < row.count; ++i) {
            KelvinMethodEntry& e = entries_[row_method(row, i) / 4];
            e.handler = handler;
            e.rule = rule;
        }
        return;
    }
    table_fault("no such family in the layout:", base);
}

// --- Generic handlers ---

void kelvin_method_ignore(NV2ADevice*, KelvinContext*, uint32_t, uint32_t method, uint32_t, const uint32_t* parameters,
                          uint64_t count, uint64_t* consumed, bool increasing) {
    // An increasing run is taken to the end of the family, as a real handler
    // of the family would take it, so the dispatcher sees the same steps.
    const KelvinMethodEntry& e = kelvin_method_entry(method);
    if (!increasing || e.stride != 4 || count < 2) return;
    const uint32_t group_end = uint32_t(e.base) + 4 * e.count;
    uint64_t n = (group_end - method) / 4;
    if (count < n) n = count;
    if (n < 2) return;
    if (pgraph_diag_enabled())
        for (uint64_t k = 1; k < n; ++k) pgraph_method_diag(kKelvinClass, method + 4 * uint32_t(k), parameters[k]);
    *consumed = n;
}

void kelvin_set_field(KelvinContext* kelvin, uint32_t reg, uint32_t shift, uint32_t width, uint32_t value) {
    if (reg >= pgraph::kRegisterBytes) return;
    const uint32_t mask = width >= 32 ? ~0u : (((1u << width) - 1u) << shift);
    const uint32_t old = kelvin->pgraph_regs[reg];
    kelvin_set_reg(kelvin, reg, (old & ~mask) | ((value << shift) & mask));
}

namespace {

// Stores one word of a table-driven family into element `element`.
inline void store_by_rule(KelvinContext* kelvin, const KelvinStoreRule& rule, uint32_t element, uint32_t word) {
    uint32_t value = word;
    if (rule.enums) {
        uint32_t i = 0;
        while (i < rule.enum_count && rule.enums[i].parameter != word) ++i;
        if (i < rule.enum_count) {
            value = rule.enums[i].value;
        } else if (rule.has_default) {
            value = rule.default_value;
        } else {
            return;
        }
    }
    const uint32_t reg = rule.reg + element * rule.reg_stride;
    if (rule.shift == 0 && rule.width >= 32) {
        kelvin_set_reg(kelvin, reg, value);
    } else {
        kelvin_set_field(kelvin, reg, rule.shift, rule.width, value);
    }
}

}  // namespace

void kelvin_method_store(NV2ADevice*, KelvinContext* kelvin, uint32_t, uint32_t method, uint32_t parameter,
                         const uint32_t* parameters, uint64_t count, uint64_t* consumed, bool increasing) {
    kelvin_store_words(kelvin_method_entry(method), kelvin, method, parameter, parameters, count, consumed,
                       increasing);
}

void kelvin_store_words(const KelvinMethodEntry& e, KelvinContext* kelvin, uint32_t method, uint32_t parameter,
                        const uint32_t* parameters, uint64_t count, uint64_t* consumed, bool increasing) {
    if (!e.rule || e.stride == 0 || method < e.base) return;
    const uint32_t base = uint32_t(e.base);
    const uint32_t element = (method - base) / e.stride;
    if (!increasing || e.stride != 4) {
        store_by_rule(kelvin, *e.rule, element, parameter);
        return;
    }
    const uint32_t group_end = base + 4 * e.count;
    uint64_t n = (group_end - method) / 4;
    if (count < n) n = count;
    if (n == 0) n = 1;
    store_by_rule(kelvin, *e.rule, element, parameter);
    const bool diag = pgraph_diag_enabled();
    for (uint64_t k = 1; k < n; ++k) {
        if (diag) pgraph_method_diag(kKelvinClass, method + 4 * uint32_t(k), parameters[k]);
        store_by_rule(kelvin, *e.rule, element + uint32_t(k), parameters[k]);
    }
    *consumed = n;
}

// --- Run drivers ---

void kelvin_run_group(KelvinElementFn store, uint32_t base, uint32_t group_end, KelvinContext* kelvin,
                      uint32_t method, uint32_t parameter, const uint32_t* parameters, uint64_t count,
                      uint64_t* consumed, bool increasing) {
    const uint32_t element = (method - base) / 4;
    store(kelvin, element, parameter);
    if (!increasing) return;
    uint64_t n = method < group_end ? (group_end - method) / 4 : 1;
    if (count < n) n = count;
    if (n == 0) n = 1;
    const bool diag = pgraph_diag_enabled();
    for (uint64_t k = 1; k < n; ++k) {
        if (diag) pgraph_method_diag(kKelvinClass, method + 4 * uint32_t(k), parameters[k]);
        store(kelvin, element + uint32_t(k), parameters[k]);
    }
    *consumed = n;
}

void kelvin_run_words(KelvinWordFn fn, uint32_t group_end, NV2ADevice* dev, KelvinContext* kelvin,
                      uint32_t subchannel, uint32_t method, uint32_t parameter, const uint32_t* parameters,
                      uint64_t count, uint64_t* consumed, bool increasing) {
    if (!increasing) {
        fn(dev, kelvin, subchannel, method, parameter, false);
        return;
    }
    uint64_t n = method < group_end ? (group_end - method) / 4 : 1;
    if (count < n) n = count;
    if (n == 0) n = 1;
    fn(dev, kelvin, subchannel, method, parameter, true);
    const bool diag = pgraph_diag_enabled();
    for (uint64_t k = 1; k < n; ++k) {
        const uint32_t m = method + 4 * uint32_t(k);
        if (diag) pgraph_method_diag(kKelvinClass, m, parameters[k]);
        fn(dev, kelvin, subchannel, m, parameters[k], true);
    }
    *consumed = n;
}

void kelvin_run_nonincreasing(KelvinWordFn fn, NV2ADevice* dev, KelvinContext* kelvin, uint32_t subchannel,
                              uint32_t method, uint32_t parameter, const uint32_t* parameters, uint64_t count,
                              uint64_t* consumed, bool increasing) {
    if (increasing) {
        fn(dev, kelvin, subchannel, method, parameter, true);
        return;
    }
    const uint64_t n = count ? count : 1;
    fn(dev, kelvin, subchannel, method, parameter, false);
    const bool diag = pgraph_diag_enabled();
    for (uint64_t k = 1; k < n; ++k) {
        if (diag) pgraph_method_diag(kKelvinClass, method, parameters[k]);
        fn(dev, kelvin, subchannel, method, parameters[k], false);
    }
    *consumed = n;
}

uint32_t kelvin_collect_inline_values(const KelvinContext* kelvin, uint16_t mask, float out[16][4],
                                      uint32_t* count) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < kelvin_limits::kAttributes; ++i) {
        if (!(mask & (1u << i))) continue;
        std::memcpy(out[n], kelvin->vertex_attributes[i].inline_value, sizeof out[n]);
        ++n;
    }
    if (count) *count = n;
    return n;
}

// --- Methods 0x0000 and 0x0100 ---

namespace {

void method_object(NV2ADevice*, KelvinContext* kelvin, uint32_t, uint32_t, uint32_t parameter, const uint32_t*,
                   uint64_t, uint64_t*, bool) {
    kelvin->object_handle = parameter;
}

// A non-zero parameter raises the software-method interrupt and holds the
// pusher until the guest clears bit 20 of the interrupt word.
void method_nop(NV2ADevice* dev, KelvinContext* kelvin, uint32_t subchannel, uint32_t method, uint32_t parameter,
                const uint32_t*, uint64_t, uint64_t*, bool) {
    if (parameter == 0) return;
    uint32_t trapped = kelvin->pgraph_regs[pgraph::kTrappedAddress];
    trapped &= ~(0x1FFFu | (7u << 16) | (0x1Fu << 20));
    trapped |= (method & 0x1FFF) | ((subchannel & 7) << 16) |
               (((kelvin->pgraph_regs[pgraph::kChannelContext] >> 24) & 0x1F) << 20);
    kelvin_set_reg(kelvin, pgraph::kTrappedAddress, trapped);
    kelvin_set_reg(kelvin, 0x0708, parameter);
    kelvin_set_reg(kelvin, 0x0108, 1);
    kelvin->pgraph_intr |= pgraph::kIntrSoftwareMethod;
    kelvin->waiting_for_nop = 1;
    if (nv2a_pace_enabled()) nv2a_pace_nop_mark(1);
    // The interrupt lines are recomputed under the device lock, which ranks
    // before the PGRAPH lock: give the PGRAPH lock up meanwhile.
    kelvin->pgraph_lock.unlock();
    nv2a_lock_device();
    if (dev) nv2a_update_irq(dev);
    nv2a_unlock_device();
    kelvin->pgraph_lock.lock();
}

}  // namespace

void kelvin_register_state_methods(KelvinTableBuilder& b) {
    b.single(0x0000, method_object);
    b.single(0x0100, method_nop);
}
