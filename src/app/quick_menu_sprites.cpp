#include "app/quick_menu_sprites.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "app/host_input.h"

namespace {

constexpr size_t kCacheCapacity = 64;
constexpr uint64_t kMaxAfsFiles = 4096;
constexpr uint64_t kMinSpriteFile = 128;
constexpr uint64_t kMaxSpriteFile = 4194304;

std::mutex g_cache_mutex;
std::vector<std::unique_ptr<QuickSprite>> g_cache;
QuickGameFilePath g_lookup = nullptr;

uint32_t rd32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// True when [offset, offset + length) lies inside size bytes (64-bit sums).
bool inside(uint64_t offset, uint64_t length, uint64_t size) {
    return offset <= size && length <= size - offset;
}

// Swizzled offset of texel (x, y) in a w x h texture (powers of two): the bits
// of x and y interleaved from the lowest, x first; the longer side's extra
// bits go on top.
uint32_t swizzle_offset(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    uint32_t off = 0;
    int out_bit = 0;
    for (uint32_t bit = 1; bit < w || bit < h; bit <<= 1) {
        if (bit < w) off |= ((x & bit) ? 1u : 0u) << out_bit++;
        if (bit < h) off |= ((y & bit) ? 1u : 0u) << out_bit++;
    }
    return off;
}

// The sprite file `data` (a packed-resource file): sprite `index`.
bool decode_xpr(const uint8_t* data, uint64_t size, uint32_t index, QuickSprite* out, const char** why) {
    if (size < 20 || std::memcmp(data, "XPR0", 4) != 0) return *why = "not a sprite file", false;
    const uint64_t header = rd32(data + 8);
    const uint64_t table = rd32(data + 16);
    if (!inside(20, table, size)) return *why = "sprite table outside the file", false;
    if (uint64_t{index} >= table / 24) return *why = "sprite index out of range", false;
    const uint32_t texture_number = rd32(data + 20 + uint64_t{index} * 24 + 16);
    if (texture_number == 0) return *why = "sprite names no texture", false;
    if (header > size) return *why = "header size beyond the file", false;

    // Walk the resource headers: 20-byte textures, each maybe followed by a
    // 12-byte palette header.
    uint64_t pos = 20 + table;
    uint32_t seen = 0;
    uint64_t texture_at = 0;
    bool found = false;
    while (inside(pos, 4, header)) {
        const uint32_t type = (rd32(data + pos) >> 16) & 7;
        if (type == 4) {
            if (!inside(pos, 20, header)) break;
            ++seen;
            if (seen == texture_number) {
                texture_at = pos;
                found = true;
                break;
            }
            pos += 20;
        } else if (type == 3) {
            pos += 12;
        } else {
            break;
        }
    }
    if (!found) return *why = "texture number beyond the resources", false;
    const uint64_t palette_at = texture_at + 20;
    if (!inside(palette_at, 12, header) || ((rd32(data + palette_at) >> 16) & 7) != 3)
        return *why = "texture has no palette", false;
    const uint32_t format = rd32(data + texture_at + 12);
    if (((format >> 8) & 0xFF) != 11) return *why = "texture is not 8-bit palettised", false;
    const uint32_t wlog = (format >> 20) & 0xF;
    const uint32_t hlog = (format >> 24) & 0xF;
    if (wlog > 10 || hlog > 10) return *why = "texture too large", false;
    const uint32_t w = 1u << wlog;
    const uint32_t h = 1u << hlog;
    const uint64_t texels = header + uint64_t{rd32(data + texture_at + 4)};
    const uint64_t colours = header + uint64_t{rd32(data + palette_at + 4)};
    if (!inside(texels, uint64_t{w} * h, size)) return *why = "texels outside the file", false;
    if (!inside(colours, 1024, size)) return *why = "palette outside the file", false;

    out->width = static_cast<int>(w);
    out->height = static_cast<int>(h);
    out->pixels.assign(size_t{w} * h, 0);
    int x0 = static_cast<int>(w), y0 = static_cast<int>(h), x1 = 0, y1 = 0;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t i = data[texels + swizzle_offset(x, y, w, h)];
            const uint32_t argb = rd32(data + colours + 4u * i);
            out->pixels[size_t{y} * w + x] = argb;
            if ((argb >> 24) > 0x10) {
                x0 = std::min(x0, static_cast<int>(x));
                y0 = std::min(y0, static_cast<int>(y));
                x1 = std::max(x1, static_cast<int>(x) + 1);
                y1 = std::max(y1, static_cast<int>(y) + 1);
            }
        }
    }
    if (x1 == 0) x0 = y0 = 0;
    out->x0 = x0;
    out->y0 = y0;
    out->x1 = x1;
    out->y1 = y1;
    return true;
}

struct AfsEntry {
    uint64_t offset = 0;
    uint64_t size = 0;
};

// Finds file `name` in an AFS archive. read(offset, length, buffer) fills the
// buffer from the archive, false when it cannot. archive_size bounds every
// read.
template <typename Read>
bool afs_find(Read read, uint64_t archive_size, const char* name, AfsEntry* entry, const char** why) {
    uint8_t head[8];
    if (!inside(0, 8, archive_size) || !read(0, 8, head) || std::memcmp(head, "AFS\0", 4) != 0)
        return *why = "not an AFS archive", false;
    const uint64_t count = rd32(head + 4);
    if (count < 1 || count > kMaxAfsFiles) return *why = "bad file count", false;
    const uint64_t table_bytes = (count + 1) * 8;
    if (!inside(8, table_bytes, archive_size)) return *why = "file table outside the archive", false;
    std::vector<uint8_t> table(table_bytes);
    if (!read(8, table_bytes, table.data())) return *why = "cannot read the file table", false;
    const uint64_t names_at = rd32(table.data() + count * 8);
    const uint64_t names_size = rd32(table.data() + count * 8 + 4);
    if (names_size < count * 48 || !inside(names_at, count * 48, archive_size))
        return *why = "name table outside the archive", false;
    std::vector<uint8_t> names(count * 48);
    if (!read(names_at, count * 48, names.data())) return *why = "cannot read the name table", false;
    for (uint64_t i = 0; i < count; ++i) {
        if (std::strncmp(reinterpret_cast<const char*>(names.data() + i * 48), name, 32) != 0) continue;
        entry->offset = rd32(table.data() + i * 8);
        entry->size = rd32(table.data() + i * 8 + 4);
        if (entry->size < kMinSpriteFile || entry->size > kMaxSpriteFile) return *why = "file size out of range", false;
        if (!inside(entry->offset, entry->size, archive_size)) return *why = "file outside the archive", false;
        return true;
    }
    return *why = "file not in the archive", false;
}

// Splits a request into archive, name and index. False when malformed.
bool parse_request(const char* request, std::string* archive, std::string* name, uint32_t* index) {
    std::string text(request);
    const size_t slash = text.find('/');
    if (slash != std::string::npos && slash <= 15) {
        *archive = text.substr(0, slash);
        text = text.substr(slash + 1);
    } else {
        *archive = "spr.afs";
    }
    *index = 0;
    const size_t hash = text.find('#');
    if (hash != std::string::npos) {
        const std::string digits = text.substr(hash + 1);
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        *index = static_cast<uint32_t>(std::stoul(digits));
        text.resize(hash);
    }
    if (text.empty() || text.size() > 31 || archive->empty()) return false;
    *name = text;
    return true;
}

void load_into(QuickSprite* sprite) {
    const char* why = "bad request";
    std::string archive, name;
    uint32_t index = 0;
    bool ok = false;
    if (parse_request(sprite->key.c_str(), &archive, &name, &index)) {
        char path[4096];
        QuickGameFilePath lookup = g_lookup ? g_lookup : game_file_path;
        std::ifstream in;
        if (!lookup(archive.c_str(), path, sizeof path)) {
            why = "no game folder";
        } else {
            in.open(path, std::ios::binary);
            if (!in) why = "archive missing";
        }
        if (in) {
            in.seekg(0, std::ios::end);
            const std::streamoff end = in.tellg();
            const uint64_t archive_size = end > 0 ? static_cast<uint64_t>(end) : 0;
            auto read = [&in](uint64_t offset, uint64_t length, uint8_t* buffer) {
                in.clear();
                in.seekg(static_cast<std::streamoff>(offset));
                in.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(length));
                return static_cast<bool>(in);
            };
            AfsEntry entry;
            if (afs_find(read, archive_size, name.c_str(), &entry, &why)) {
                std::vector<uint8_t> file(entry.size);
                if (!read(entry.offset, entry.size, file.data()))
                    why = "cannot read the file";
                else
                    ok = decode_xpr(file.data(), file.size(), index, sprite, &why);
            }
        }
    }
    if (!ok) {
        sprite->pixels.clear();
        std::printf("[QUICK] cannot load %s: %s\n", sprite->key.c_str(), why);
        return;
    }
    std::printf("[QUICK] Umbra asset %s %dx%d bounds=%d,%d,%d,%d\n", sprite->key.c_str(), sprite->width,
                sprite->height, sprite->x0, sprite->y0, sprite->x1, sprite->y1);
}

uint32_t darken(uint32_t argb) {
    uint32_t out = argb & 0xFF000000u;
    for (int shift = 0; shift < 24; shift += 8) out |= (((argb >> shift) & 0xFF) * 4489 / 10000) << shift;
    return out;
}

}  // namespace

bool quick_sprite_decode_afs(const uint8_t* data, size_t size, const char* name, uint32_t index,
                             QuickSprite* out, const char** why) {
    const char* reason = nullptr;
    const char** w = why ? why : &reason;
    auto read = [data](uint64_t offset, uint64_t length, uint8_t* buffer) {
        std::memcpy(buffer, data + offset, length);
        return true;
    };
    AfsEntry entry;
    if (data == nullptr || !afs_find(read, size, name, &entry, w)) return false;
    QuickSprite sprite;
    sprite.key = out->key;
    if (!decode_xpr(data + entry.offset, entry.size, index, &sprite, w)) return false;
    *out = std::move(sprite);
    return true;
}

const QuickSprite* quick_sprite_load(const char* request) {
    if (request == nullptr || request[0] == '\0') return nullptr;
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    for (const auto& sprite : g_cache)
        if (sprite->key == request) return sprite.get();
    if (g_cache.size() >= kCacheCapacity) return nullptr;
    auto sprite = std::make_unique<QuickSprite>();
    sprite->key = request;
    load_into(sprite.get());
    std::fflush(stdout);
    g_cache.push_back(std::move(sprite));
    return g_cache.back().get();
}

void quick_sprite_set_file_lookup(QuickGameFilePath lookup) {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    g_lookup = lookup;
}

void quick_sprite_reset() {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    g_cache.clear();
    g_lookup = nullptr;
}

void quick_blend(uint32_t* dst, uint32_t src, int alpha) {
    const uint32_t product = static_cast<uint32_t>(alpha) * (src >> 24);
    if (product <= 254) return;
    const uint32_t a = product / 255;
    const uint32_t d = *dst;
    uint32_t out = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        const uint32_t s = (src >> shift) & 0xFF;
        const uint32_t t = (d >> shift) & 0xFF;
        out |= ((s * a + t * (255 - a)) / 255) << shift;
    }
    out |= (a + (d >> 24) * (255 - a) / 255) << 24;
    *dst = out;
}

void quick_sprite_blit(const QuickCanvas& canvas, const QuickSprite* sprite, double x, double y, double size,
                       int alpha, int quarter_turns) {
    if (sprite == nullptr || sprite->pixels.empty() || size <= 0) return;
    const int q = ((quarter_turns % 4) + 4) % 4;
    const int w = sprite->width, h = sprite->height;
    // Size and bounds of the turned sprite.
    int tw = w, th = h, bx0 = sprite->x0, by0 = sprite->y0, bx1 = sprite->x1, by1 = sprite->y1;
    if (q == 1) {
        tw = h, th = w;
        bx0 = h - sprite->y1, bx1 = h - sprite->y0, by0 = sprite->x0, by1 = sprite->x1;
    } else if (q == 2) {
        bx0 = w - sprite->x1, bx1 = w - sprite->x0, by0 = h - sprite->y1, by1 = h - sprite->y0;
    } else if (q == 3) {
        tw = h, th = w;
        bx0 = sprite->y0, bx1 = sprite->y1, by0 = w - sprite->x1, by1 = w - sprite->x0;
    }
    const int extent = std::max(bx1 - bx0, by1 - by0);
    if (extent <= 0) return;
    const double s = size / extent;
    const int dw = static_cast<int>(tw * s + 0.5);
    const int dh = static_cast<int>(th * s + 0.5);
    if (dw <= 0 || dh <= 0) return;
    const int ox = static_cast<int>(std::floor(x - (bx0 + bx1) * 0.5 * s + 0.5));
    const int oy = static_cast<int>(std::floor(y - (by0 + by1) * 0.5 * s + 0.5));
    for (int j = 0; j < dh; ++j) {
        const int py = oy + j;
        if (py < 0 || py >= canvas.height) continue;
        const int v = std::min(th - 1, static_cast<int>(j * th / static_cast<int64_t>(dh)));
        for (int i = 0; i < dw; ++i) {
            const int px = ox + i;
            if (px < 0 || px >= canvas.width) continue;
            const int u = std::min(tw - 1, static_cast<int>(i * tw / static_cast<int64_t>(dw)));
            int sx = u, sy = v;
            if (q == 1) sx = v, sy = h - 1 - u;
            else if (q == 2) sx = w - 1 - u, sy = h - 1 - v;
            else if (q == 3) sx = w - 1 - v, sy = u;
            quick_blend(&canvas.pixels[size_t(py) * canvas.width + px], sprite->pixels[size_t(sy) * w + sx], alpha);
        }
    }
}

void quick_sprite_blit_fit(const QuickCanvas& canvas, const QuickSprite* sprite, double x, double y, double w,
                           double h, int alpha) {
    if (sprite == nullptr || sprite->pixels.empty()) return;
    const int bw = sprite->x1 - sprite->x0, bh = sprite->y1 - sprite->y0;
    if (bw <= 0 || bh <= 0) return;
    const double s = std::min(w / bw, h / bh);
    quick_sprite_blit(canvas, sprite, x, y, s * std::max(bw, bh), alpha);
}

void quick_sprite_stretch(const QuickCanvas& canvas, const QuickSprite* sprite, int sx, int sy, int sw, int sh,
                          int dx, int dy, int dw, int dh, int alpha, bool darken_colour) {
    if (sprite == nullptr || sprite->pixels.empty() || sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
    if (sx < 0 || sy < 0 || sx + sw > sprite->width || sy + sh > sprite->height) return;
    for (int j = 0; j < dh; ++j) {
        const int py = dy + j;
        if (py < 0 || py >= canvas.height) continue;
        const int v = sy + static_cast<int>(int64_t{j} * sh / dh);
        for (int i = 0; i < dw; ++i) {
            const int px = dx + i;
            if (px < 0 || px >= canvas.width) continue;
            const int u = sx + static_cast<int>(int64_t{i} * sw / dw);
            uint32_t src = sprite->pixels[size_t(v) * sprite->width + u];
            if (darken_colour) src = darken(src);
            quick_blend(&canvas.pixels[size_t(py) * canvas.width + px], src, alpha);
        }
    }
}
