// Pixel shader generation: one complete HLSL pixel shader (entry point "main")
// from the fixed-size record of the device state that decides pixel colour.
// The record is hashed and compared bytewise and stored raw in the shader
// recipe and seed files, so its layout is a file format.
//
// The generator is pure: the same key (and the same shader hooks and the
// same two environment values, read once) always give the same text, because
// stored recipes are generated again and the text is hashed into the SPIR-V
// cache key. It is re-entrant and may run on several threads at once.
#pragma once

#include <cstdint>
#include <string>

namespace gpu {

// What is bound to one texture stage.
struct StageTexture {
    uint8_t kind = 0;               // 0 none, 1 two-dimensional, 2 volume, 3 cube
    uint8_t texel_coordinates = 0;  // 1: coordinates in texels (divided by texsize.xy)
    uint8_t depth_format = 0;       // 0 colour; 1 24-bit, 2 16-bit depth with comparison
    uint8_t flags = 0;              // kStageSpread | kStageBump | kStageAlphaBilinear
};
static_assert(sizeof(StageTexture) == 4, "StageTexture is four bytes of the key");

inline constexpr uint8_t kStageSpread = 0x04;         // several taps averaged
inline constexpr uint8_t kStageBump = 0x08;           // signed du/dv through the runtime's filter
inline constexpr uint8_t kStageAlphaBilinear = 0x10;  // alpha-weighted bilinear (quad-snap draws)

// One fixed texture-stage record, in the key's word order.
struct FixedStage {
    uint32_t color_op = 0, color_arg1 = 0, color_arg2 = 0, color_arg0 = 0;
    uint32_t alpha_op = 0, alpha_arg1 = 0, alpha_arg2 = 0, alpha_arg0 = 0;
    uint32_t result_arg = 0;
};
static_assert(sizeof(FixedStage) == 36, "a fixed stage record is nine words");

// The pixel shader key: 340 bytes, little-endian, zero-filled before it is
// built (`PixelShaderKey key{};`). The combiner words (offsets 4..159) are
// filled only on the pixel-shader path; the fixed stage records and the
// projective mask only on the fixed path.
struct PixelShaderKey {
    uint32_t pixel_shader = 0;       //   0: 1 = guest pixel shader bound
    uint32_t combiner_count = 0;     //   4: stage count, 0x100 mux on r0.a top bit, 0x1000/0x10000 per-stage c0/c1
    uint32_t rgb_input[8] = {};      //   8
    uint32_t rgb_output[8] = {};     //  40
    uint32_t alpha_input[8] = {};    //  72
    uint32_t alpha_output[8] = {};   // 104
    uint32_t final_abcd = 0;         // 136: A 24-31, B 16-23, C 8-15, D 0-7
    uint32_t final_efg = 0;          // 140: E 24-31, F 16-23, G 8-15, settings 0-7
    uint32_t texture_modes = 0;      // 144: five bits per stage
    uint32_t dot_mapping = 0;        // 148: stage i (1..3) in bits 4(i-1)..
    uint32_t input_texture = 0;      // 152: bits 16-19 stage 2's input, 20-23 stage 3's
    uint32_t compare_mode = 0;       // 156: clip-plane compare bits, four per stage
    FixedStage stage[4] = {};        // 160
    StageTexture texture[4] = {};    // 304
    uint32_t kill = 0;               // 320: bit i alpha kill, bit 4+i edge treatment
    uint32_t flat_shade = 0;         // 324: not read by the generator
    uint32_t two_sided = 0;          // 328
    uint32_t projective = 0;         // 332: bit i: stage i divides by w (fixed path)
    int16_t quad_snap = 0;           // 336
    int16_t point_sprite = 0;        // 338: fixed path runs stage 3 alone
};
static_assert(sizeof(PixelShaderKey) == 340, "the pixel shader key is a 340-byte file record");

// What the generator takes from the environment, passed explicitly by tests.
struct PixelShaderOptions {
    std::string bump_level;  // VLK_D3D_BUMPLEVEL; empty: the built-in level of detail
    int id_view = 0;         // VLK_D3D_IDVIEW
};

// The options from the environment, read once per process.
const PixelShaderOptions& pixel_shader_options();

// printf into a new string of exactly the formatted length (no limit); a
// formatting error gives an empty string.
std::string HlslPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The complete pixel shader of a key, under the environment's options or the
// given ones. Never fails; a key no game state produces may give text that
// does not compile, which the compile step reports.
std::string GeneratePixelShader(const PixelShaderKey& key);
std::string GeneratePixelShader(const PixelShaderKey& key, const PixelShaderOptions& options);

}  // namespace gpu
