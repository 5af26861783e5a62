// Writes src/app/builtin_font_data.cpp: the built-in font's 95 glyphs
// (characters 32..126) rendered from a TrueType font with stb_truetype into
// one 1377 x 32 coverage atlas.
//
//   c++ -O2 -std=c++20 -o /tmp/make_font_atlas tools/font-atlas/make_font_atlas.cpp -lm
//   /tmp/make_font_atlas /usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf
//       (standard output: redirect it to src/app/builtin_font_data.cpp)
//
// (Debian's fonts-liberation package has the font; libstb-dev the header.)
//
// Each glyph gets a cell as wide as its advance, rounded to whole pixels. The
// scale is the largest one at which the rounded advances add up to exactly
// 1377; when no scale hits that sum, the remainder is taken from (or given
// to) the widest glyphs one pixel each. The glyph is placed on a common
// baseline that centres the font's ascent and descent in the 32 rows, and
// ink that would spill out of its cell is shifted back in (or clipped when
// the ink is wider than the cell), so no glyph bleeds into its neighbours.
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kFirst = 32;
constexpr int kCount = 95;
constexpr int kHeight = 32;
constexpr int kAtlasWidth = 1377;

std::vector<unsigned char> read_file(const char* path) {
    std::vector<unsigned char> data;
    FILE* f = std::fopen(path, "rb");
    if (!f) return data;
    unsigned char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.insert(data.end(), buffer, buffer + n);
    std::fclose(f);
    return data;
}

int rounded_sum(const int* advances, float scale) {
    int sum = 0;
    for (int i = 0; i < kCount; ++i) sum += static_cast<int>(std::lround(advances[i] * scale));
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s font.ttf > builtin_font_data.cpp\n", argv[0]);
        return 2;
    }
    std::vector<unsigned char> ttf = read_file(argv[1]);
    stbtt_fontinfo font;
    if (ttf.empty() || !stbtt_InitFont(&font, ttf.data(), stbtt_GetFontOffsetForIndex(ttf.data(), 0))) {
        std::fprintf(stderr, "%s: cannot read the font\n", argv[1]);
        return 1;
    }

    int advances[kCount];
    for (int i = 0; i < kCount; ++i) {
        int lsb = 0;
        stbtt_GetCodepointHMetrics(&font, kFirst + i, &advances[i], &lsb);
    }

    // The rounded sum grows with the scale: bisect for the largest scale
    // whose sum is at most the atlas width.
    float lo = 0.0f, hi = 1.0f;
    while (rounded_sum(advances, hi) <= kAtlasWidth) hi *= 2.0f;
    for (int step = 0; step < 60; ++step) {
        float mid = (lo + hi) / 2.0f;
        if (rounded_sum(advances, mid) <= kAtlasWidth) lo = mid;
        else hi = mid;
    }
    const float scale = lo;

    int widths[kCount];
    for (int i = 0; i < kCount; ++i) widths[i] = static_cast<int>(std::lround(advances[i] * scale));
    int missing = kAtlasWidth - rounded_sum(advances, scale);
    std::vector<int> order(kCount);
    for (int i = 0; i < kCount; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return widths[a] > widths[b]; });
    for (int k = 0; missing > 0; k = (k + 1) % kCount, --missing) ++widths[order[k]];

    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&font, &ascent, &descent, &gap);
    const float extent = (ascent - descent) * scale;
    if (extent > kHeight) {
        std::fprintf(stderr, "the font's ascent and descent (%.1f px) do not fit %d rows\n", extent, kHeight);
        return 1;
    }
    const int baseline = static_cast<int>(std::lround((kHeight - extent) / 2.0f + ascent * scale));

    std::vector<unsigned char> atlas(static_cast<size_t>(kAtlasWidth) * kHeight, 0);
    int cell_x = 0;
    for (int i = 0; i < kCount; ++i) {
        const int w = widths[i];
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        stbtt_GetCodepointBitmapBox(&font, kFirst + i, scale, scale, &x0, &y0, &x1, &y1);
        const int bw = x1 - x0, bh = y1 - y0;
        if (bw > 0 && bh > 0) {
            std::vector<unsigned char> bitmap(static_cast<size_t>(bw) * bh, 0);
            stbtt_MakeCodepointBitmap(&font, bitmap.data(), bw, bh, bw, scale, scale, kFirst + i);
            // Where the ink starts inside the cell, kept inside it.
            int left = x0;
            if (left + bw > w) left = w - bw;
            if (left < 0) left = 0;
            for (int y = 0; y < bh; ++y) {
                const int row = baseline + y0 + y;
                if (row < 0 || row >= kHeight) continue;
                for (int x = 0; x < bw; ++x) {
                    const int col = left + x;
                    if (col < 0 || col >= w) continue;
                    unsigned char& dst = atlas[static_cast<size_t>(row) * kAtlasWidth + cell_x + col];
                    dst = std::max(dst, bitmap[static_cast<size_t>(y) * bw + x]);
                }
            }
        }
        cell_x += w;
    }
    if (cell_x != kAtlasWidth) {
        std::fprintf(stderr, "internal: widths add up to %d\n", cell_x);
        return 1;
    }

    const char* name = std::strrchr(argv[1], '/');
    name = name ? name + 1 : argv[1];
    std::printf("// Generated by tools/font-atlas/make_font_atlas.cpp from %s.\n", name);
    if (std::strncmp(name, "Liberation", 10) == 0)
        std::printf("// The glyphs keep the font's licence: Liberation fonts 1.07 (Debian's\n"
                    "// fonts-liberation), GNU GPL v2 with the font exception.\n");
    std::printf("// Do not edit by hand: run the tool again.\n"
                "#include \"app/builtin_font.h\"\n\n"
                "const uint8_t kBuiltinFontWidths[kBuiltinFontGlyphCount] = {");
    for (int i = 0; i < kCount; ++i) std::printf("%s%s%d", i ? "," : "", i % 24 == 0 ? "\n    " : " ", widths[i]);
    std::printf("\n};\n\n"
                "// Row-major coverage, one block per atlas row.\n"
                "const uint8_t kBuiltinFontCoverage[kBuiltinFontAtlasPixels] = {\n");
    for (int y = 0; y < kHeight; ++y) {
        std::printf("    // row %d\n", y);
        for (int x = 0; x < kAtlasWidth; ++x) {
            if (x % 32 == 0) std::printf("%s    ", x ? "\n" : "");
            std::printf("%d,", atlas[static_cast<size_t>(y) * kAtlasWidth + x]);
        }
        std::printf("\n");
    }
    std::printf("};\n");
    std::fprintf(stderr, "scale %.5f (ascent to descent %.2f px), baseline at row %d\n", scale, extent, baseline);
    return 0;
}
