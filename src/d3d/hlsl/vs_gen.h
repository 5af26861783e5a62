// Vertex shader generation from the game's vertex-program microcode, and the
// HLSL interface every generated shader shares: the VOut structure between
// the stages, the constant blocks VC (binding 0, the 192 program constants)
// and DC (binding 1, the draw constants), the vertex-side helper functions,
// the register declarations and the screen-space epilogue. The fixed-function
// generator reuses the helpers, the declarations and, for pre-transformed
// vertices, the epilogue; the pixel generator reuses the head.
//
// Every function here is pure: the same arguments (and the same shader hooks
// in force) always give the same text, because stored recipes are generated
// again from their inputs and the text is hashed into the SPIR-V cache key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace d3d {

// The first 16-byte slot of each DC member (with the default one-line extra
// constants text); the block is kDcSlots slots long.
enum DcSlot : uint32_t {
    kDcSurf = 0,
    kDcFogp = 1,
    kDcFogColor = 2,
    kDcMisc = 3,
    kDcPc = 4,
    kDcTfactor = 22,
    kDcTexsize = 23,
    kDcBumpmat = 27,
    kDcBumplum = 31,
    kDcWvp = 35,
    kDcExt = 39,
    kDcSpread = 40,
    kDcWv = 44,
    kDcWvn = 48,
    kDcTm = 52,
    kDcMat = 68,
    kDcAmb = 73,
    kDcLt = 74,
    kDcWvb = 130,
    kDcWvbn = 146,
    kDcPv = 162,
    kDcUvc = 166,
    kDcUvg = 170,
    kDcQsnap = 174,
    kDcSlots = 175,
};

// The common head: a newline, VOut, VC and DC (with the text of
// ShaderHooks::ExtraConstants of the hooks in force after wvp).
std::string d3d_hlsl_header();

// A newline, then the ten vertex-side helpers: mac_mul, mac_arl, magclamp,
// ilu_rcp, ilu_rcc, ilu_rsq, ilu_exp, ilu_log, ilu_lit, fogfactor.
std::string d3d_vs_helpers_hlsl();

// The register declarations at the start of `main` (after the input part):
// a0, R0..R11, oPos and the output registers.
std::string d3d_vs_register_declarations_hlsl();

// The end of `main` for positions in console screen space: maps oPos to
// Vulkan clip space (squeeze by ext, half-pixel shift, surface scale), fills
// VOut from the output registers and returns it; closes `main`.
std::string d3d_vs_screen_epilogue_hlsl();

// The HLSL expression of operand A (0), B (1) or C (2) of the instruction
// whose four words start at `instruction`.
std::string d3d_vp_operand_hlsl(const uint32_t* instruction, int operand, uint16_t attribute_mask);

// The complete text of a vertex program: words = the program's instruction
// words (four per instruction, header word removed); attribute_mask and
// conversion_codes as in d3d_vertex_input_hlsl. Any word sequence gives a
// text; translation stops after the instruction with the final bit or at the
// last whole instruction.
std::string d3d_vertex_program_hlsl(const uint32_t* words, size_t word_count, uint16_t attribute_mask,
                                    uint64_t conversion_codes);
inline std::string d3d_vertex_program_hlsl(const std::vector<uint32_t>& words, uint16_t attribute_mask,
                                           uint64_t conversion_codes) {
    return d3d_vertex_program_hlsl(words.data(), words.size(), attribute_mask, conversion_codes);
}

}  // namespace d3d
