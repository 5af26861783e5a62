// Transform, lighting, combiner and constant methods: the matrices and other
// transform constants, the lights and materials, fog, skinning and point
// parameters, the transform-program store with its upload cursors, and the
// register-combiner words. Words are stored raw (floats keep their bit
// pattern) and every store marks what it changed.
//
// Register fields are table rows served by kelvin_method_store; the typed
// families store through per-element functions driven by kelvin_run_group,
// so an increasing run of a family is taken in one call.
#include <cstring>

#include "nv2a/device.h"
#include "nv2a/kelvin_families.h"
#include "nv2a/kelvin_methods.h"

namespace {

constexpr uint32_t kRegTransform0 = 0x0FB4;  // light enables, fog generation, skinning, execution mode
constexpr uint32_t kRegTransform1 = 0x0FB8;  // start slot, light control, material sources, lighting
constexpr uint32_t kRegCursors = 0x0FC4;     // 0-7 program load cursor, 8-15 constant load cursor
constexpr uint32_t kRegShade = 0x1958;

#define KELVIN_HANDLER(name)                                                                                     \
    void name([[maybe_unused]] NV2ADevice* dev, [[maybe_unused]] KelvinContext* k,                            \
              [[maybe_unused]] uint32_t subchannel, [[maybe_unused]] uint32_t method,                         \
              [[maybe_unused]] uint32_t parameter, [[maybe_unused]] const uint32_t* parameters,               \
              [[maybe_unused]] uint64_t count, [[maybe_unused]] uint64_t* consumed,                          \
              [[maybe_unused]] bool increasing)

// A typed family: element e of the family at Base (Words methods) goes
// through Store; an increasing run is taken up to the family's end.
template <uint32_t Base, uint32_t Words, KelvinElementFn Store>
KELVIN_HANDLER(group) {
    kelvin_run_group(Store, Base, Base + 4 * Words, k, method, parameter, parameters, count, consumed, increasing);
}

inline void put_float(float* dst, uint32_t word) { std::memcpy(dst, &word, sizeof word); }

// --- Transform constants ---

inline void constant_store_marked(KelvinContext* k, uint32_t slot, uint32_t component, uint32_t word) {
    if (slot >= pgraph::kConstantSlots) return;
    k->constants[slot][component & 3] = word;
    k->constants_dirty[slot] = 1;
}

// Matrix element e: matrix e >> 4, row (e >> 2) & 3, component e & 3; the
// rows of matrix j start at slot First + Step * j.
template <uint32_t First, uint32_t Step>
void matrix_element(KelvinContext* k, uint32_t e, uint32_t word) {
    constant_store_marked(k, First + Step * (e >> 4) + ((e >> 2) & 3), e & 3, word);
}

// One constant vector of four words.
template <uint32_t Slot>
void vector_element(KelvinContext* k, uint32_t e, uint32_t word) {
    constant_store_marked(k, Slot, e & 3, word);
}

// The transform-program upload: word e & 3 of the slot at the load cursor;
// the cursor advances after the fourth word. The store holds 136 slots: a
// word for a slot past them is dropped while the cursor still counts.
void program_element(KelvinContext* k, uint32_t e, uint32_t word) {
    const uint32_t slot = k->pgraph_regs[kRegCursors] & 0xFF;
    if (slot < kelvin_limits::kProgramSlots) {
        k->program[slot][e & 3] = word;
        k->program_dirty = 1;
    }
    if ((e & 3) == 3) kelvin_set_field(k, kRegCursors, 0, 8, (slot + 1) & 0xFF);
}

// The constant upload: component e & 3 of the slot at the constant cursor,
// marked only when the word changes; the cursor advances after component 3.
// Slots past the 192 are dropped while the cursor still counts.
void constant_element(KelvinContext* k, uint32_t e, uint32_t word) {
    const uint32_t slot = (k->pgraph_regs[kRegCursors] >> 8) & 0xFF;
    if (slot < pgraph::kConstantSlots) {
        uint32_t& cell = k->constants[slot][e & 3];
        if (cell != word) {
            cell = word;
            k->constants_dirty[slot] = 1;
        }
    }
    if ((e & 3) == 3) kelvin_set_field(k, kRegCursors, 8, 8, (slot + 1) & 0xFF);
}

// --- Lights ---

inline void ltctxa_store(KelvinContext* k, uint32_t slot, uint32_t component, uint32_t word) {
    put_float(&k->ltctxa[slot][component], word);
    k->ltctxa_dirty[slot] = 1;
}
inline void ltctxb_store(KelvinContext* k, uint32_t slot, uint32_t component, uint32_t word) {
    put_float(&k->ltctxb[slot][component], word);
    k->ltctxb_dirty[slot] = 1;
}

// Light L = e / 32, word e % 32 of its record.
void light_element(KelvinContext* k, uint32_t e, uint32_t word) {
    const uint32_t light = (e >> 5) & 7, w = e & 31;
    if (w < 9) {
        ltctxb_store(k, 6 * light + w / 3, w % 3, word);
    } else if (w == 9) {
        put_float(&k->ltc1[4 + light][0], word);
        k->ltc1_dirty[4 + light] = 1;
    } else if (w < 13) {
        put_float(&k->light_infinite_half_vector[light][w - 10], word);
    } else if (w < 16) {
        put_float(&k->light_infinite_direction[light][w - 13], word);
    } else if (w < 19) {
        ltctxa_store(k, 2 * light, w - 16, word);
    } else if (w < 23) {
        ltctxa_store(k, 2 * light + 1, w - 19, word);
    } else if (w < 26) {
        put_float(&k->light_local_position[light][w - 23], word);
    } else if (w < 29) {
        put_float(&k->light_local_attenuation[light][w - 26], word);
    }
}

// Back light L = e / 16: words 0-8 are the back ambient, diffuse and specular colours.
void back_light_element(KelvinContext* k, uint32_t e, uint32_t word) {
    const uint32_t light = (e >> 4) & 7, w = e & 15;
    if (w < 9) ltctxb_store(k, 6 * light + 3 + w / 3, w % 3, word);
}

template <uint32_t Slot>
void ltctxa_element(KelvinContext* k, uint32_t e, uint32_t word) {
    ltctxa_store(k, Slot, e % 3, word);
}

// Fog parameters: light-context slot 0x15, and the first two also in registers.
void fog_params_element(KelvinContext* k, uint32_t e, uint32_t word) {
    ltctxa_store(k, 0x15, e % 3, word);
    if (e < 2) kelvin_set_reg(k, 0x1984 + 4 * e, word);
}

void specular_element(KelvinContext* k, uint32_t e, uint32_t word) {
    put_float(&k->specular_params[e % 6], word);
    if (e == 5) k->specular_power = kelvin_specular_power(k->specular_params);
}
void back_specular_element(KelvinContext* k, uint32_t e, uint32_t word) {
    put_float(&k->back_specular_params[e % 6], word);
    if (e == 5) k->back_specular_power = kelvin_specular_power(k->back_specular_params);
}
void point_params_element(KelvinContext* k, uint32_t e, uint32_t word) { put_float(&k->point_params[e & 7], word); }
void launch_input_element(KelvinContext* k, uint32_t e, uint32_t word) { put_float(&k->launch_input[e & 3], word); }

// --- Single methods with more than one field ---

// Light control: bit 18 from parameter bit 0, bit 30 from bit 16 (local
// viewer), bit 17 from bit 17.
KELVIN_HANDLER(light_control) {
    kelvin_set_field(k, kRegTransform1, 18, 1, parameter & 1);
    kelvin_set_field(k, kRegTransform1, 30, 1, (parameter >> 16) & 1);
    kelvin_set_field(k, kRegTransform1, 17, 1, (parameter >> 17) & 1);
}

// Colour material sources: emission, ambient, diffuse, specular (two bits each).
KELVIN_HANDLER(color_material) {
    const uint32_t v = (((parameter >> 0) & 3) << 6) | (((parameter >> 2) & 3) << 4) |
                       (((parameter >> 4) & 3) << 2) | ((parameter >> 6) & 3);
    kelvin_set_field(k, kRegTransform1, 19, 8, v);
}

// Fog colour: bytes 0 and 2 exchanged.
KELVIN_HANDLER(fog_color) {
    const uint32_t v = (parameter & 0xFF00FF00u) | ((parameter & 0xFF) << 16) | ((parameter >> 16) & 0xFF);
    kelvin_set_reg(k, 0x1980, v);
}

KELVIN_HANDLER(point_params_enable) {
    kelvin_set_field(k, kRegTransform0, 25, 1, parameter & 1);
    kelvin_set_field(k, kRegShade, 9, 1, parameter & 1);
}

KELVIN_HANDLER(material_alpha) { put_float(&k->material_alpha, parameter); }

// Execution mode (bits 0-1: 0 fixed function) and bit 2.
KELVIN_HANDLER(execution_mode) {
    kelvin_set_field(k, kRegTransform0, 30, 2, parameter & 3);
    kelvin_set_field(k, kRegTransform0, 18, 1, (parameter >> 2) & 1);
}

// --- Table rows ---

constexpr KelvinEnumPair kFogModes[] = {{0x0800, 1}, {0x0801, 3}, {0x0802, 5}, {0x0803, 7}, {0x0804, 4}};
constexpr KelvinEnumPair kFogGeneration[] = {{1, 1}, {2, 2}, {3, 3}, {6, 4}};

constexpr KelvinStoreRule bits(uint32_t reg, uint32_t shift, uint32_t width) {
    return KelvinStoreRule{.reg = reg, .shift = shift, .width = width};
}
constexpr KelvinStoreRule words(uint32_t reg) { return KelvinStoreRule{.reg = reg}; }

struct StoreRow {
    uint32_t method;
    uint32_t count;
    KelvinStoreRule rule;
};

constexpr StoreRow kStoreRows[] = {
    {0x0260, 8, words(0x18C0)},  // combiner alpha inputs
    {0x0288, 1, words(0x1944)},  // final combiner words
    {0x028C, 1, words(0x1948)},
    {0x029C, 1,
     KelvinStoreRule{.reg = kRegShade, .shift = 16, .width = 3, .enums = kFogModes, .enum_count = 5,
                     .has_default = true, .default_value = 0}},
    {0x02A0, 1,
     KelvinStoreRule{.reg = kRegTransform0, .shift = 22, .width = 3, .enums = kFogGeneration, .enum_count = 4,
                     .has_default = true, .default_value = 0}},
    {0x02A4, 1, bits(kRegShade, 8, 1)},         // fog enable
    {0x0314, 1, bits(kRegTransform1, 31, 1)},   // lighting
    {0x0328, 1, bits(kRegTransform0, 26, 3)},   // skinning mode
    {0x03A4, 1, bits(kRegTransform1, 27, 1)},   // normalise
    {0x03B8, 1, bits(kRegTransform1, 16, 1)},   // specular enable
    {0x03BC, 1, bits(kRegTransform0, 0, 16)},   // light enable mask
    {0x09CC, 1, bits(kRegTransform0, 20, 1)},   // two-sided lighting
    {0x0A60, 8, words(0x1880)},                 // combiner factors 0
    {0x0A80, 8, words(0x18A0)},                 // combiner factors 1
    {0x0AA0, 8, words(0x18E0)},                 // combiner alpha outputs
    {0x0AC0, 8, words(0x1900)},                 // combiner colour inputs
    {0x0AE0, 4, words(0x1870)},                 // colour keys
    {0x181C, 3, words(0x1AAC)},
    {0x1E20, 2, words(0x19AC)},
    {0x1E40, 8, words(0x1920)},                 // combiner colour outputs
    {0x1E60, 1, words(0x1940)},                 // combiner control
    {0x1E9C, 1, bits(kRegCursors, 0, 8)},       // program load cursor
    {0x1EA0, 1, bits(kRegTransform1, 8, 8)},    // program start slot
    {0x1EA4, 1, bits(kRegCursors, 8, 8)},       // constant load cursor
};

// --- Specular power ---

// The piecewise curve of the specular exponent: the first row whose bound the
// argument exceeds. Quadratics are (a x) x + (b x + c), rationals (a x) / (b x + c).
struct CurveRow {
    float bound;
    bool rational;
    float a, b, c;
};
constexpr CurveRow kCurve[] = {
    {-0.022553958f, false, 54.82909f, -9.838607f, 1.0001085f},
    {-0.421539f, false, 7.799988f, -3.2926037f, 1.1991644f},
    {-0.6787155f, false, 43.58603f, 29.189474f, 8.653441f},
    {-0.8389164f, true, -531.30774f, 113.15549f, 117.39847f},
    {-0.9617545f, true, -4.662713f, 1.217361f, 1.2211089f},
    {-0.9907732f, true, -124.43524f, 35.408115f, 35.401218f},
    {-0.99485856f, false, 10894794.0f, 21565844.0f, 10672560.0f},
    {-0.99656105f, false, -52225456.0f, -104200000.0f, -51973800.0f},
    {-0.999547f, false, 1054898.0f, 2025882.1f, 972270.3f},
};

float specular_curve(float x) {
    for (const CurveRow& r : kCurve) {
        if (!(x > r.bound)) continue;
        const float ax = r.a * x;
        const float denominator = r.b * x + r.c;
        return r.rational ? ax / denominator : ax * x + denominator;
    }
    return 0.0f;
}

}  // namespace

float kelvin_specular_power(const float p[6]) {
    if (p[1] > 0.0f && p[2] < 1.0f) return p[2] - 2.0f * p[0];
    if (p[0] > 0.0f || p[3] > 0.0f) {
        const uint32_t bits = 0x38D1B717u;  // 0.0001
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    const float e0 = specular_curve(p[0]);
    const float e3 = specular_curve(p[3]);
    if (e0 == 0.0f || (p[0] < -0.1f && e3 > e0)) return 2.0f * e3;
    return e0;
}

void kelvin_register_transform_methods(KelvinTableBuilder& b) {
    for (const StoreRow& row : kStoreRows) b.family(row.method, row.count, kelvin_method_store, &row.rule);

    b.single(0x0294, light_control);
    b.single(0x0298, color_material);
    b.single(0x02A8, fog_color);
    b.single(0x0318, point_params_enable);
    b.single(0x03B4, material_alpha);
    b.single(0x1E94, execution_mode);
    b.single(0x1E98, kelvin_method_ignore);

    b.family(0x0680, 16, group<0x0680, 16, matrix_element<0x00, 0>>);   // composite
    b.family(0x0440, 16, group<0x0440, 16, matrix_element<0x04, 0>>);   // projection
    b.family(0x0480, 64, group<0x0480, 64, matrix_element<0x08, 8>>);   // model-view 0..3
    b.family(0x0580, 64, group<0x0580, 64, matrix_element<0x0C, 8>>);   // inverse model-view 0..3
    b.family(0x06C0, 64, group<0x06C0, 64, matrix_element<0x44, 8>>);   // texture matrices
    b.family(0x0840, 64, group<0x0840, 64, matrix_element<0x40, 8>>);   // texture planes S, T, R, Q
    b.family(0x09D0, 4, group<0x09D0, 4, vector_element<0x39>>);        // fog plane
    b.family(0x0A20, 4, group<0x0A20, 4, vector_element<0x3B>>);        // viewport offset
    b.family(0x0A50, 4, group<0x0A50, 4, vector_element<0x38>>);        // eye position
    b.family(0x0AF0, 4, group<0x0AF0, 4, vector_element<0x3A>>);

    b.family(0x0B00, 32, group<0x0B00, 32, program_element>);
    b.family(0x0B80, 32, group<0x0B80, 32, constant_element>);

    b.family(0x1000, 256, group<0x1000, 256, light_element>);
    b.family(0x0C00, 128, group<0x0C00, 128, back_light_element>);
    b.family(0x17E0, 3, group<0x17E0, 3, ltctxa_element<0x10>>);
    b.family(0x0A10, 3, group<0x0A10, 3, ltctxa_element<0x11>>);       // scene ambient
    b.family(0x03A8, 3, group<0x03A8, 3, ltctxa_element<0x13>>);       // material emission
    b.family(0x09C0, 3, group<0x09C0, 3, fog_params_element>);

    b.family(0x09E0, 6, group<0x09E0, 6, specular_element>);
    b.family(0x1E28, 6, group<0x1E28, 6, back_specular_element>);
    b.family(0x0A30, 8, group<0x0A30, 8, point_params_element>);
    b.family(0x1E80, 4, group<0x1E80, 4, launch_input_element>);
}
