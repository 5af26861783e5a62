// The built-in font's committed data and its accessors: the atlas layout
// (widths adding up to the atlas width, glyph positions as running sums, every
// printable glyph distinct and inked), the bilinear sampler against values
// worked out by hand, text widths and the ARGB atlas.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "app/builtin_font.h"

namespace {

TEST(BuiltinFont, GlyphsTileTheAtlasInCharacterOrder) {
    int sum = 0;
    for (int g = 0; g < kBuiltinFontGlyphCount; ++g) {
        EXPECT_EQ(builtin_font_glyph_x(g), sum) << g;
        EXPECT_GT(builtin_font_glyph_width(g), 0) << g;
        sum += builtin_font_glyph_width(g);
    }
    EXPECT_EQ(sum, kBuiltinFontAtlasWidth);
    EXPECT_EQ(builtin_font_glyph_width(-1), 0);
    EXPECT_EQ(builtin_font_glyph_width(kBuiltinFontGlyphCount), 0);
    EXPECT_EQ(builtin_font_glyph_x(kBuiltinFontGlyphCount), 0);

    // Characters map to glyphs; everything outside 32..126 is '?'.
    EXPECT_EQ(builtin_font_glyph(' '), 0);
    EXPECT_EQ(builtin_font_glyph('~'), 94);
    EXPECT_EQ(builtin_font_glyph('A'), 'A' - 32);
    for (int c : {0, 10, 31, 127, 128, 200, 255}) EXPECT_EQ(builtin_font_glyph(static_cast<unsigned char>(c)), '?' - 32);
}

TEST(BuiltinFont, EveryPrintableGlyphHasInkOfItsOwn) {
    std::set<std::vector<uint8_t>> seen;
    for (int g = 0; g < kBuiltinFontGlyphCount; ++g) {
        std::vector<uint8_t> picture;
        int ink = 0;
        for (int y = 0; y < kBuiltinFontHeight; ++y)
            for (int x = 0; x < builtin_font_glyph_width(g); ++x) {
                const uint8_t v = builtin_font_coverage_at(builtin_font_glyph_x(g) + x, y);
                picture.push_back(v);
                ink += v;
            }
        if (g == 0) {
            EXPECT_EQ(ink, 0) << "the space is empty";
            continue;
        }
        EXPECT_GT(ink, 255 * 4) << "glyph '" << static_cast<char>(g + 32) << "'";
        // Width and shape together tell every glyph apart (a shifted offset
        // table or a doubled glyph would not).
        EXPECT_TRUE(seen.insert(picture).second) << "glyph '" << static_cast<char>(g + 32) << "' repeats another";
    }
    // Capitals reach higher than the baseline of lower-case letters without
    // descenders; 'g' reaches below the baseline of 'a'.
    auto lowest_ink_row = [](char c) {
        const int g = builtin_font_glyph(static_cast<unsigned char>(c));
        for (int y = kBuiltinFontHeight - 1; y >= 0; --y)
            for (int x = 0; x < builtin_font_glyph_width(g); ++x)
                if (builtin_font_coverage_at(builtin_font_glyph_x(g) + x, y) > 128) return y;
        return -1;
    };
    EXPECT_GT(lowest_ink_row('g'), lowest_ink_row('a') + 3);
    EXPECT_NEAR(lowest_ink_row('A'), lowest_ink_row('a'), 1);
}

TEST(BuiltinFont, BilinearSamplerMatchesHandWorkedValues) {
    // A pixel with a neighbour of different coverage, to the right and below.
    int px = -1, py = -1;
    for (int y = 1; y + 1 < kBuiltinFontHeight && px < 0; ++y)
        for (int x = 1; x + 1 < kBuiltinFontAtlasWidth; ++x)
            if (builtin_font_coverage_at(x, y) != builtin_font_coverage_at(x + 1, y) &&
                builtin_font_coverage_at(x, y) != builtin_font_coverage_at(x, y + 1)) {
                px = x, py = y;
                break;
            }
    ASSERT_GE(px, 0);
    const float a = builtin_font_coverage_at(px, py), b = builtin_font_coverage_at(px + 1, py);
    const float c = builtin_font_coverage_at(px, py + 1), d = builtin_font_coverage_at(px + 1, py + 1);
    // At a pixel's centre: the pixel itself.
    EXPECT_FLOAT_EQ(builtin_font_sample(px + 0.5f, py + 0.5f), a);
    // Halfway between centres: the mean; a quarter of the way: 3:1.
    EXPECT_FLOAT_EQ(builtin_font_sample(px + 1.0f, py + 0.5f), (a + b) / 2);
    EXPECT_FLOAT_EQ(builtin_font_sample(px + 0.5f, py + 1.0f), (a + c) / 2);
    EXPECT_NEAR(builtin_font_sample(px + 0.75f, py + 0.5f), 0.75f * a + 0.25f * b, 1e-3);
    EXPECT_NEAR(builtin_font_sample(px + 1.0f, py + 1.0f), (a + b + c + d) / 4, 1e-3);

    // Off the atlas the edge repeats: far-off, infinite and NaN coordinates
    // answer without reading outside it.
    EXPECT_FLOAT_EQ(builtin_font_sample(-100.0f, 0.5f), builtin_font_coverage_at(0, 0));
    EXPECT_FLOAT_EQ(builtin_font_sample(1e9f, 31.5f), builtin_font_coverage_at(kBuiltinFontAtlasWidth - 1, 31));
    EXPECT_FLOAT_EQ(builtin_font_sample(0.5f, -std::numeric_limits<float>::infinity()),
                    builtin_font_coverage_at(0, 0));
    EXPECT_EQ(builtin_font_sample(std::nanf(""), 3.0f), 0.0f);
    EXPECT_EQ(builtin_font_coverage_at(-1, 0), 0);
    EXPECT_EQ(builtin_font_coverage_at(0, kBuiltinFontHeight), 0);
}

TEST(BuiltinFont, TextWidthIsTheSumOfScaledGlyphWidths) {
    EXPECT_EQ(builtin_font_text_width(nullptr, 24), 0.0);
    EXPECT_EQ(builtin_font_text_width("", 24), 0.0);
    // The whole printable range at size 32 spans the atlas.
    std::string all;
    for (int c = 32; c < 127; ++c) all += static_cast<char>(c);
    EXPECT_DOUBLE_EQ(builtin_font_text_width(all.c_str(), 32), kBuiltinFontAtlasWidth);
    EXPECT_DOUBLE_EQ(builtin_font_text_width(all.c_str(), 16), kBuiltinFontAtlasWidth / 2.0);
    // Width scales linearly and is not rounded per glyph.
    EXPECT_DOUBLE_EQ(builtin_font_text_width("i", 17), builtin_font_glyph_width('i' - 32) * 17.0 / 32.0);
    EXPECT_DOUBLE_EQ(builtin_font_text_width("\x01\xff", 20), 2 * builtin_font_text_width("?", 20));
}

TEST(BuiltinFont, ArgbAtlasIsWhiteWithTheCoverageAsAlpha) {
    std::vector<uint32_t> argb(kBuiltinFontAtlasPixels);
    builtin_font_atlas_argb(argb.data());
    for (size_t i = 0; i < argb.size(); ++i) {
        ASSERT_EQ(argb[i] & 0xFFFFFFu, 0xFFFFFFu) << i;
        ASSERT_EQ(argb[i] >> 24, kBuiltinFontCoverage[i]) << i;
    }
}

}  // namespace
