// Outputs of the headless push-buffer executor: 24-bit BMP files of the frame
// it drew into guest memory (RECOMP_FB_DUMP) and of the textures it used
// (RECOMP_TEX_DUMP, RECOMP_TEX_DUMP_EVERY), and the periodic report printed
// with the scanner's, which also inspects guest memory (RECOMP_PEEK,
// RECOMP_PEEK_CHAIN, RECOMP_FIND_NAN, RECOMP_FIND_QUAD).
//
// Everything here runs on the scanner's thread between methods.
#pragma once

#include <cstdint>

inline constexpr uint32_t kBmpHeaderBytes = 54;

// The 54-byte header of a bottom-up 24-bit BMP of width x height pixels.
void swdump_BmpHeader(uint8_t out[kBmpHeaderBytes], uint32_t width, uint32_t height);
// Zero bytes after each row of 3 * width bytes (rows are 4-byte multiples).
inline uint32_t swdump_BmpRowPad(uint32_t width) { return width & 3u; }

// Writes the presented surface (else the current colour surface) as
// "<RECOMP_FB_DUMP>%05d.bmp" with the next dump number.
void pbexec_DumpFramebuffer();
// Counts a textured batch of stage 0 in the texture-use table and dumps new
// (and, with RECOMP_TEX_DUMP_EVERY, periodically repeated) textures.
void pbexec_NoteTextureUse();
// Writes stage 0's texture as "<RECOMP_TEX_DUMP>%02u_%08X_fmt%02X.bmp",
// composited over grey.
void pbexec_DumpTexture(uint32_t index);
// The executor's report on standard error (peeks, searches, frame rate,
// statistics, texture uses, unhandled methods).
void pbexec_Report();

// One row of the texture-use table.
struct TextureUse {
    uint32_t address = 0;  // translated
    uint32_t format = 0;
    uint32_t width = 0, height = 0;
    uint32_t batches = 0;
};
inline constexpr uint32_t kTextureUseEntries = 64;
// The table (entries in order of first use) and its length.
const TextureUse* swdump_TextureUses(uint32_t* count);

// Forgets the dump numbers, the texture-use table and the report's memory
// (tests).
void swdump_Reset();
