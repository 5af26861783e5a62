// The Kelvin (class 0x97) method table: 0x800 entries indexed by method / 4,
// one handler per method family, and the shared drivers the family handlers
// use to take a whole run of parameter words in one call.
//
// How a family joins the table. Each family file defines one registration
// function, declared below, that the table builder calls once (first use of
// the table, before any method runs):
//
//   void kelvin_register_texture_methods(KelvinTableBuilder& b) {
//       b.stages(0x1B00, texture_offset);                 // 0x1B00 + 0x40 s
//       b.family(0x03C0, 4, texgen_s, nullptr, 0x10);     // 4 methods, 0x10 apart
//       b.family(0x0420, 4, matrix_enable);               // 4 methods, 4 bytes apart
//       b.single(0x17F8, kelvin_method_store, &kClipCompareRule);
//   }
//
// A family's methods all share one entry content (base, name, handler, rule);
// a handler learns its element from the method it is given minus the base.
// The builder first lays out every handled method with a stand-in handler
// that consumes the word and changes nothing, so a family registration only
// replaces the handlers of methods that are already in the layout (a method
// outside it, or a family whose base or size differs from the layout, is a
// programming error that aborts with a line naming the method).
//
// Handlers that only move a word (or a field of it) into the register file
// need no code: register them with `kelvin_method_store` and a KelvinStoreRule.
#pragma once

#include <cstdint>

#include "nv2a/kelvin_context.h"

struct NV2ADevice;

// A method handler. `parameters` points at the current parameter word in the
// push buffer; `count` is the number of words of the header still to handle,
// the current one included. `*consumed` is preset to 1; a handler that takes
// further words of the same header stores how many it took (at least 1).
// `increasing`: each further word goes to the next method (else every word
// goes to the same method).
using KelvinMethodHandler = void (*)(NV2ADevice* dev, KelvinContext* kelvin, uint32_t subchannel, uint32_t method,
                                     uint32_t parameter, const uint32_t* parameters, uint64_t count,
                                     uint64_t* consumed, bool increasing);

// A value translation: a parameter listed here stores `value`; a parameter not
// listed stores the rule's default when it has one, else leaves the register
// unchanged.
struct KelvinEnumPair {
    uint32_t parameter;
    uint32_t value;
};

// Where `kelvin_method_store` puts a word: element e of the family (its
// method minus the base, divided by the family's method stride) goes to
// register `reg + e * reg_stride`, bits shift .. shift + width - 1. With
// `enums` the parameter is translated first; otherwise its low `width` bits
// are stored.
struct KelvinStoreRule {
    uint32_t reg;
    uint32_t reg_stride = 4;
    uint32_t shift = 0;
    uint32_t width = 32;
    const KelvinEnumPair* enums = nullptr;
    uint32_t enum_count = 0;
    bool has_default = false;
    uint32_t default_value = 0;
};

struct KelvinMethodEntry {
    uint64_t base = 0;                       // first method of the family
    const char* name = nullptr;              // "0x%08X" of the base
    KelvinMethodHandler handler = nullptr;   // null: no handler
    uint32_t count = 0;                      // methods in the family
    uint32_t stride = 4;                     // bytes between the family's methods
    const KelvinStoreRule* rule = nullptr;   // for table-driven handlers
};

inline constexpr uint32_t kKelvinTableEntries = 0x800;
inline constexpr uint32_t kKelvinClass = 0x97;

// The built table (0x800 entries) and one entry (method & 0x1FFC).
const KelvinMethodEntry* kelvin_method_table();
inline const KelvinMethodEntry& kelvin_method_entry(uint32_t method) {
    return kelvin_method_table()[(method & 0x1FFC) / 4];
}

class KelvinTableBuilder {
public:
    explicit KelvinTableBuilder(KelvinMethodEntry* entries) : entries_(entries) {}
    // `count` methods from `base`, `stride` bytes apart, one handler.
    void family(uint32_t base, uint32_t count, KelvinMethodHandler handler, const KelvinStoreRule* rule = nullptr,
                uint32_t stride = 4);
    void single(uint32_t method, KelvinMethodHandler handler, const KelvinStoreRule* rule = nullptr) {
        family(method, 1, handler, rule);
    }
    // One method per texture stage: base + 0x40 s, s = 0..3.
    void stages(uint32_t base, KelvinMethodHandler handler, const KelvinStoreRule* rule = nullptr) {
        family(base, 4, handler, rule, 0x40);
    }
    // A block of `words` consecutive methods per texture stage (the bump
    // matrix: 0x1B28 + 0x40 s + 4 k), one family of 4 x words methods.
    void stage_block(uint32_t base, uint32_t words, KelvinMethodHandler handler,
                     const KelvinStoreRule* rule = nullptr) {
        family(base, 4 * words, handler, rule, 4);
    }

private:
    KelvinMethodEntry* entries_;
};

// Registration functions, one per family file, called by the table builder in
// this order (a later registration of the same family replaces an earlier
// one). The layout groups the families as the hardware does: texture-coordinate
// generation is one family per coordinate (0x03C0 + 4c, stages 0x10 apart),
// each texture-stage method one family of four (0x40 apart), the bump matrix
// one block family (0x1B28, 16 methods). 0x1E90 (program launch) is registered
// once, next to the texture family in kelvin_texture.cpp.
void kelvin_register_state_methods(KelvinTableBuilder& b);      // kelvin_methods.cpp: 0x0000, 0x0100
void kelvin_register_surface_methods(KelvinTableBuilder& b);    // kelvin_surface.cpp
void kelvin_register_texture_methods(KelvinTableBuilder& b);    // kelvin_texture.cpp
void kelvin_register_vertex_methods(KelvinTableBuilder& b);     // kelvin_vertex.cpp
void kelvin_register_transform_methods(KelvinTableBuilder& b);  // kelvin_transform.cpp

// --- Generic handlers ---

// Changes nothing (the stand-in of the layout, and the handler of 0x0180,
// 0x0190 and 0x1E98); an increasing run is consumed to the family's end.
void kelvin_method_ignore(NV2ADevice* dev, KelvinContext* kelvin, uint32_t subchannel, uint32_t method,
                          uint32_t parameter, const uint32_t* parameters, uint64_t count, uint64_t* consumed,
                          bool increasing);
// Table-driven store through the entry's KelvinStoreRule, as a batched group:
// an increasing header takes every word up to the end of the family (for
// families 4 bytes apart) in this one call.
void kelvin_method_store(NV2ADevice* dev, KelvinContext* kelvin, uint32_t subchannel, uint32_t method,
                         uint32_t parameter, const uint32_t* parameters, uint64_t count, uint64_t* consumed,
                         bool increasing);
// The work of kelvin_method_store for a given entry (what the table holds
// for `method`): the family handlers that store through a rule and do more
// call it with their own entry.
void kelvin_store_words(const KelvinMethodEntry& entry, KelvinContext* kelvin, uint32_t method, uint32_t parameter,
                        const uint32_t* parameters, uint64_t count, uint64_t* consumed, bool increasing);

// --- Run drivers ---

// The per-word function of the drivers: one word for one method.
using KelvinWordFn = void (*)(NV2ADevice* dev, KelvinContext* kelvin, uint32_t subchannel, uint32_t method,
                              uint32_t word, bool increasing);
// The batched group with a per-element store: not increasing, stores the
// parameter into element (method - base)/4; increasing, n = min(count, (group
// end - method)/4) words into successive elements, words 1.. reported to the
// method diagnostics first. Stores n in *consumed.
using KelvinElementFn = void (*)(KelvinContext* kelvin, uint32_t element, uint32_t word);
void kelvin_run_group(KelvinElementFn store, uint32_t base, uint32_t group_end, KelvinContext* kelvin,
                      uint32_t method, uint32_t parameter, const uint32_t* parameters, uint64_t count,
                      uint64_t* consumed, bool increasing);
// Drives a per-word function over an increasing run inside one method group.
void kelvin_run_words(KelvinWordFn fn, uint32_t group_end, NV2ADevice* dev, KelvinContext* kelvin,
                      uint32_t subchannel, uint32_t method, uint32_t parameter, const uint32_t* parameters,
                      uint64_t count, uint64_t* consumed, bool increasing);
// Drives a per-word function over a non-increasing run (an increasing header
// calls it once).
void kelvin_run_nonincreasing(KelvinWordFn fn, NV2ADevice* dev, KelvinContext* kelvin, uint32_t subchannel,
                              uint32_t method, uint32_t parameter, const uint32_t* parameters, uint64_t count,
                              uint64_t* consumed, bool increasing);

// Copies inline_value of every attribute whose bit is set in `mask`, in
// attribute order, packed from out[0]; stores the count in *count (when not
// null) and returns it.
uint32_t kelvin_collect_inline_values(const KelvinContext* kelvin, uint16_t mask, float out[16][4],
                                      uint32_t* count);

// Stores a field of a register (bits shift .. shift + width - 1) with the
// change rule.
void kelvin_set_field(KelvinContext* kelvin, uint32_t reg, uint32_t shift, uint32_t width, uint32_t value);
