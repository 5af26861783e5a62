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
    // Texel centres sit at .5; outside the atlas the edge texel repeats.
    const float fx = x - 0.5f, fy = y - 0.5f;
    const float bx = std::floor(fx), by = std::floor(fy);
    const float tx = fx - bx, ty = fy - by;
    auto at = [](float px, float py) {
        int ix = static_cast<int>(px), iy = static_cast<int>(py);
        ix = ix < 0 ? 0 : (ix >= kBuiltinFontAtlasWidth ? kBuiltinFontAtlasWidth - 1 : ix);
        iy = iy < 0 ? 0 : (iy >= kBuiltinFontHeight ? kBuiltinFontHeight - 1 : iy);
        return static_cast<float>(kBuiltinFontCoverage[static_cast<size_t>(iy) * kBuiltinFontAtlasWidth + ix]);
    };
    // Far-off coordinates clamp before the conversion to int.
    const float cx = bx < -1.0f ? -1.0f : (bx > kBuiltinFontAtlasWidth ? kBuiltinFontAtlasWidth : bx);
    const float cy = by < -1.0f ? -1.0f : (by > kBuiltinFontHeight ? kBuiltinFontHeight : by);
    const float top = at(cx, cy) * (1.0f - tx) + at(cx + 1.0f, cy) * tx;
    const float bottom = at(cx, cy + 1.0f) * (1.0f - tx) + at(cx + 1.0f, cy + 1.0f) * tx;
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
