// Texture methods: the four texture stages (offset, format, addressing,
// control, filter, image rectangle, palette, border colour, bump-environment
// matrix and luminance), texture-coordinate generation, the texture-matrix
// switches and the texture-shader registers. Only the format and palette
// words are re-packed into their register layout; everything else is stored
// whole for the renderers to interpret.
//
// The transform-program launch (0x1E90) registers here as well: it belongs to
// the vertex-program interpreter rather than to a state family.
#include <cstdint>

#include "nv2a/kelvin_methods.h"
#include "nv2a/vsh_interpreter.h"

namespace {

// Registers of stage s are 4 bytes apart.
constexpr uint32_t kRegOffset = 0x1A24;
constexpr uint32_t kRegFormat = 0x1A04;
constexpr uint32_t kRegAddress = 0x19BC;
constexpr uint32_t kRegControl0 = 0x19CC;
constexpr uint32_t kRegControl1 = 0x19DC;
constexpr uint32_t kRegFilter = 0x19F4;
constexpr uint32_t kRegImageRect = 0x1A14;
constexpr uint32_t kRegPalette = 0x1A34;
constexpr uint32_t kRegBorder = 0x180C;
// Bump-environment registers of stages 1..3 (stage s at + 4 (s - 1)).
constexpr uint32_t kRegBumpMatrix[4] = {0x181C, 0x1828, 0x1840, 0x1834};
constexpr uint32_t kRegBumpScale = 0x1854;   // + 4 s
constexpr uint32_t kRegBumpOffset = 0x1848;  // + 4 s
constexpr uint32_t kRegTexgen01 = 0x0FC0;    // stages 0 and 1
constexpr uint32_t kRegTexgen23 = 0x0FBC;    // stages 2 and 3

// Stage methods sit 0x40 apart from 0x1B00.
inline uint32_t stage_of(uint32_t method) { return (method >> 6) & 3; }

// A whole-word store that also marks the stage's texture description.
template <uint32_t Reg>
void stage_word_dirty(NV2ADevice*, KelvinContext* kelvin, uint32_t, uint32_t method, uint32_t parameter,
                      const uint32_t*, uint64_t, uint64_t*, bool) {
    const uint32_t s = stage_of(method);
    kelvin_set_reg(kelvin, Reg + 4 * s, parameter);
    kelvin->texture_dirty[s] = 1;
}

// Format: DMA B only for a selector of 2; cube map, border source,
// dimensionality, colour format, mipmap levels and the three log2 sizes move
// to their register positions; bits 0, 4, 5 and 15 keep their value.
uint32_t repack_format(uint32_t old, uint32_t p) {
    uint32_t r = old & 0x00008031u;
    if ((p & 3) == 2) r |= 1u << 1;
    r |= p & 0x0000000Cu;               // cube map (2), border source (3)
    r |= ((p >> 4) & 3) << 6;           // dimensionality
    r |= p & 0x00007F00u;               // colour format
    r |= p & 0xFFFF0000u;               // mipmap levels and log2 sizes
    return r;
}

void texture_format(NV2ADevice*, KelvinContext* kelvin, uint32_t, uint32_t method, uint32_t parameter,
                    const uint32_t*, uint64_t, uint64_t*, bool) {
    const uint32_t s = stage_of(method);
    const uint32_t reg = kRegFormat + 4 * s;
    kelvin_set_reg(kelvin, reg, repack_format(kelvin->pgraph_regs[reg], parameter));
    kelvin->texture_dirty[s] = 1;
}

// Palette: DMA select (bit 0), length (2-3) and offset (6-31); bits 1, 4 and
// 5 keep their value.
void texture_palette(NV2ADevice*, KelvinContext* kelvin, uint32_t, uint32_t method, uint32_t parameter,
                     const uint32_t*, uint64_t, uint64_t*, bool) {
    const uint32_t s = stage_of(method);
    const uint32_t reg = kRegPalette + 4 * s;
    const uint32_t value = (kelvin->pgraph_regs[reg] & 0x32u) | (parameter & 0xFFFFFFCDu);
    kelvin_set_reg(kelvin, reg, value);
    kelvin->texture_dirty[s] = 1;
}

// Bump matrix word k of stages 1..3; stage 0 has none.
void bump_matrix(NV2ADevice*, KelvinContext* kelvin, uint32_t, uint32_t method, uint32_t parameter,
                 const uint32_t*, uint64_t, uint64_t*, bool) {
    const uint32_t s = stage_of(method);
    if (s == 0) return;
    const uint32_t k = ((method & 0x3F) - 0x28) / 4;
    kelvin_set_reg(kelvin, kRegBumpMatrix[k & 3] + 4 * (s - 1), parameter);
}

template <uint32_t Reg>
void bump_word(NV2ADevice*, KelvinContext* kelvin, uint32_t, uint32_t method, uint32_t parameter, const uint32_t*,
               uint64_t, uint64_t*, bool) {
    const uint32_t s = stage_of(method);
    if (s != 0) kelvin_set_reg(kelvin, Reg + 4 * s, parameter);
}

// Texture-coordinate generation: the parameter's mode code goes into the
// 3-bit field of the stage and coordinate. Stages 0 and 1 share 0x0FC0,
// stages 2 and 3 0x0FBC; the odd stage holds the high half.
uint32_t texgen_mode(uint32_t parameter) {
    switch (parameter) {
        case 0x2400: return 1;
        case 0x2401: return 2;
        case 0x2402: return 3;
        case 0x8511: return 4;
        case 0x8512: return 5;
        default: return 0;
    }
}

void texgen(NV2ADevice*, KelvinContext* kelvin, uint32_t, uint32_t method, uint32_t parameter, const uint32_t*,
            uint64_t, uint64_t*, bool) {
    const uint32_t reg = (method & ~0x1Fu) == 0x03C0 ? kRegTexgen01 : kRegTexgen23;
    const uint32_t coordinate = (method >> 2) & 3;
    const uint32_t shift = ((method & 0x10) ? 20 : 4) + 3 * coordinate;
    kelvin_set_field(kelvin, reg, shift, 3, texgen_mode(parameter));
}

void matrix_enable_element(KelvinContext* kelvin, uint32_t element, uint32_t word) {
    kelvin->texture_matrix_enable[element & 3] = word != 0;
}

void texture_matrix_enable(NV2ADevice*, KelvinContext* kelvin, uint32_t, uint32_t method, uint32_t parameter,
                           const uint32_t* parameters, uint64_t count, uint64_t* consumed, bool increasing) {
    kelvin_run_group(matrix_enable_element, 0x0420, 0x0430, kelvin, method, parameter, parameters, count, consumed,
                     increasing);
}

// Register 0x1998 bits 12-27 take the parameter's own bits 12-27.
void shader_other_stage_inputs(NV2ADevice*, KelvinContext* kelvin, uint32_t, uint32_t, uint32_t parameter,
                               const uint32_t*, uint64_t, uint64_t*, bool) {
    kelvin_set_field(kelvin, 0x1998, 12, 16, parameter >> 12);
}

void program_launch(NV2ADevice*, KelvinContext* kelvin, uint32_t, uint32_t, uint32_t parameter, const uint32_t*,
                    uint64_t, uint64_t*, bool) {
    vsh_launch(kelvin, parameter);
}

constexpr KelvinStoreRule kAddressRule{.reg = kRegAddress};
constexpr KelvinStoreRule kBorderRule{.reg = kRegBorder};
constexpr KelvinStoreRule kClipCompareRule{.reg = 0x1994};
constexpr KelvinStoreRule kShadowRule{.reg = 0x19A8};
constexpr KelvinStoreRule kShadowCompareRule{.reg = 0x19A4, .shift = 0, .width = 3};
constexpr KelvinStoreRule kShaderProgramRule{.reg = 0x199C};
constexpr KelvinStoreRule kDotMappingRule{.reg = 0x1998, .shift = 0, .width = 12};

}  // namespace

void kelvin_register_texture_methods(KelvinTableBuilder& b) {
    for (uint32_t c = 0; c < 4; ++c) b.family(0x03C0 + 4 * c, 4, texgen, nullptr, 0x10);
    b.family(0x0420, 4, texture_matrix_enable);

    b.stages(0x1B00, stage_word_dirty<kRegOffset>);
    b.stages(0x1B04, texture_format);
    b.stages(0x1B08, kelvin_method_store, &kAddressRule);
    b.stages(0x1B0C, stage_word_dirty<kRegControl0>);
    b.stages(0x1B10, stage_word_dirty<kRegControl1>);
    b.stages(0x1B14, stage_word_dirty<kRegFilter>);
    b.stages(0x1B1C, stage_word_dirty<kRegImageRect>);
    b.stages(0x1B20, texture_palette);
    b.stages(0x1B24, kelvin_method_store, &kBorderRule);
    b.family(0x1B28, 16, bump_matrix);
    b.stages(0x1B38, bump_word<kRegBumpScale>);
    b.stages(0x1B3C, bump_word<kRegBumpOffset>);

    b.single(0x17F8, kelvin_method_store, &kClipCompareRule);
    b.single(0x1E68, kelvin_method_store, &kShadowRule);
    b.single(0x1E6C, kelvin_method_store, &kShadowCompareRule);
    b.single(0x1E70, kelvin_method_store, &kShaderProgramRule);
    b.single(0x1E74, kelvin_method_store, &kDotMappingRule);
    b.single(0x1E78, shader_other_stage_inputs);

    b.single(0x1E90, program_launch);
}
