// The built-in font of the shell's own screens (the settings screen, the
// in-game runtime menu, the quick menu): 95 proportional glyphs for the
// characters 32..126, each 32 pixels high with a width of its own, kept as
// 8-bit coverage. Laid side by side they make one atlas of 1377 x 32 pixels;
// a glyph's x in the atlas is the sum of the widths of the glyphs before it.
//
// The glyph data (builtin_font.cpp) is generated once from a free font by
// tools/font-atlas and committed; nothing reads a font file at run time.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kBuiltinFontFirstChar = 32;
inline constexpr int kBuiltinFontGlyphCount = 95;
inline constexpr int kBuiltinFontHeight = 32;
inline constexpr int kBuiltinFontAtlasWidth = 1377;
inline constexpr size_t kBuiltinFontAtlasPixels = size_t{kBuiltinFontAtlasWidth} * kBuiltinFontHeight;

// Glyph widths, index 0 being the space (character 32).
extern const uint8_t kBuiltinFontWidths[kBuiltinFontGlyphCount];
// The atlas's coverage, row-major, kBuiltinFontAtlasWidth bytes per row, top
// row first (0 empty, 255 fully covered).
extern const uint8_t kBuiltinFontCoverage[kBuiltinFontAtlasPixels];

// The glyph index drawn for a character: c - 32 for 32..126, else the index
// of '?'.
int builtin_font_glyph(unsigned char c);
// Atlas x of a glyph (0..94; others answer 0).
int builtin_font_glyph_x(int glyph);
// Width of a glyph in atlas pixels (0..94; others answer 0).
int builtin_font_glyph_width(int glyph);

// Coverage at an atlas pixel; 0 outside the atlas.
uint8_t builtin_font_coverage_at(int x, int y);
// Coverage sampled bilinearly at atlas coordinates (pixel centres at .5),
// clamped to the edge of the atlas; 0..255 as a float.
float builtin_font_sample(float x, float y);

// The scaled width of a text at size S (each glyph drawn S pixels high and
// width x S / 32 pixels wide), summed without rounding. Null counts as "".
double builtin_font_text_width(const char* text, int size);

// Fills argb (kBuiltinFontAtlasPixels entries) with the atlas as 32-bit
// 0xAARRGGBB pixels: white, the coverage as alpha.
void builtin_font_atlas_argb(uint32_t* argb);
