// The quick menu's pictures: the game's own sprites, read from its AFS
// archives (packed-resource files with 8-bit palettised, swizzled textures),
// decoded to ARGB once and kept until the program ends, and the blits that
// put them into the menu's picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct QuickSprite {
    std::string key;               // the request
    std::vector<uint32_t> pixels;  // ARGB; empty when loading failed
    int width = 0;
    int height = 0;
    // Pixels whose alpha is above 0x10 (exclusive ends); all 0 when none.
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Requests look like "[archive/]name[#index]": the archive (at most 15
// characters; "spr.afs" when absent), the sprite file inside it (at most 31)
// and the texture index (decimal, 0 when absent). Returns the cached sprite (a
// failed load, a malformed request included, stays cached without pixels and
// is logged once), or null for an empty request or when the cache (64
// entries) is full.
const QuickSprite* quick_sprite_load(const char* request);

// Decodes sprite `index` of file `name` in an AFS archive held in memory.
// Every count, offset and size is checked against the data; on any fault
// returns false with a short reason in *why and leaves out untouched.
bool quick_sprite_decode_afs(const uint8_t* data, size_t size, const char* name, uint32_t index,
                             QuickSprite* out, const char** why);

// Where the loader finds archives: the full path of a game file, 1 when found.
// Default: game_file_path (a mod's replacement, else the game folder).
using QuickGameFilePath = int (*)(const char* name, char* out, size_t size);
void quick_sprite_set_file_lookup(QuickGameFilePath lookup);
// Forgets every cached sprite (tests).
void quick_sprite_reset();

// Target picture of the blits.
struct QuickCanvas {
    uint32_t* pixels;
    int width;
    int height;
};

// Blends one ARGB pixel over dst at opacity alpha (0..255): nothing when
// alpha x the source alpha is 254 or less.
void quick_blend(uint32_t* dst, uint32_t src, int alpha);

// Draws the sprite turned by quarter_turns x 90 degrees clockwise, scaled so
// the larger side of its bounds is `size` pixels (nearest neighbour), with the
// bounds' centre on (x, y).
void quick_sprite_blit(const QuickCanvas& canvas, const QuickSprite* sprite, double x, double y, double size,
                       int alpha, int quarter_turns = 0);
// The same, fitted into a w x h rectangle around (x, y).
void quick_sprite_blit_fit(const QuickCanvas& canvas, const QuickSprite* sprite, double x, double y, double w,
                           double h, int alpha);
// Stretches the source rectangle (sx, sy, sw, sh) of the sprite over the
// destination rectangle (dx, dy, dw, dh); with darken, colour channels are
// first multiplied by 4489 / 10000.
void quick_sprite_stretch(const QuickCanvas& canvas, const QuickSprite* sprite, int sx, int sy, int sw, int sh,
                          int dx, int dy, int dw, int dh, int alpha, bool darken);
