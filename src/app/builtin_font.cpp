#include "app/builtin_font.h"

#include <array>
#include <cmath>

namespace {

// Atlas x of every glyph: the running sum of the widths before it.
const std::array<int, kBuiltinFontGlyphCount>& glyph_offsets() {
    static const std::array<int, kBuiltinFontGlyphCount> offsets = [] {
        std::array<int, kBuiltinFontGlyphCount> o{};
        int x = 0;
        for (int i = 0; i < kBuiltinFontGlyphCount; ++i) {
            o[i] = x;
            x += kBuiltinFontWidths[i];
        }
        return o;
    }();
    return offsets;
}

}  // namespace

int builtin_font_glyph(unsigned char c) {
    if (c < kBuiltinFontFirstChar || c >= kBuiltinFontFirstChar + kBuiltinFontGlyphCount) c = '?';
    return c - kBuiltinFontFirstChar;
}

int builtin_font_glyph_x(int glyph) {
    if (glyph < 0 || glyph >= kBuiltinFontGlyphCount) return 0;
    return glyph_offsets()[glyph];
}

int builtin_font_glyph_width(int glyph) {
    if (glyph < 0 || glyph >= kBuiltinFontGlyphCount) return 0;
    return kBuiltinFontWidths[glyph];
}

uint8_t builtin_font_coverage_at(int x, int y) {
    if (x < 0 || y < 0 || x >= kBuiltinFontAtlasWidth || y >= kBuiltinFontHeight) return 0;
    return kBuiltinFontCoverage[static_cast<size_t>(y) * kBuiltinFontAtlasWidth + x];
}

float builtin_font_sample(float x, float y) {
    if (std::isnan(x) || std::isnan(y)) return 0.0f;
    // Outside the atlas the edge texel repeats, so coordinates beyond a texel
    // past the edge sample the same: clamping them keeps the arithmetic
    // finite for far-off and infinite inputs.
    x = std::fmin(std::fmax(x, -1.0f), kBuiltinFontAtlasWidth + 1.0f);
    y = std::fmin(std::fmax(y, -1.0f), kBuiltinFontHeight + 1.0f);
    // Texel centres sit at .5.
    const float fx = x - 0.5f, fy = y - 0.5f;
    const float bx = std::floor(fx), by = std::floor(fy);
    const float tx = fx - bx, ty = fy - by;
    const int ix = static_cast<int>(bx), iy = static_cast<int>(by);
    auto at = [](int px, int py) {
        px = px < 0 ? 0 : (px >= kBuiltinFontAtlasWidth ? kBuiltinFontAtlasWidth - 1 : px);
        py = py < 0 ? 0 : (py >= kBuiltinFontHeight ? kBuiltinFontHeight - 1 : py);
        return static_cast<float>(kBuiltinFontCoverage[static_cast<size_t>(py) * kBuiltinFontAtlasWidth + px]);
    };
    const float top = at(ix, iy) * (1.0f - tx) + at(ix + 1, iy) * tx;
    const float bottom = at(ix, iy + 1) * (1.0f - tx) + at(ix + 1, iy + 1) * tx;
    return top * (1.0f - ty) + bottom * ty;
}

double builtin_font_text_width(const char* text, int size) {
    if (text == nullptr) return 0.0;
    double width = 0.0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        width += static_cast<double>(kBuiltinFontWidths[builtin_font_glyph(*p)]) * size / kBuiltinFontHeight;
    return width;
}

void builtin_font_atlas_argb(uint32_t* argb) {
    for (size_t i = 0; i < kBuiltinFontAtlasPixels; ++i)
        argb[i] = (static_cast<uint32_t>(kBuiltinFontCoverage[i]) << 24) | 0x00FFFFFFu;
}
