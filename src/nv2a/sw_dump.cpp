// BMP dumps and the periodic report of the headless push-buffer executor.
//
// Every guest range read here (the surface rows, texels, peeked words and the
// searched RAM) passes xbox_IsMappedRange first (through pbexec_HostRange or
// swr_FetchTexel): a surface that is not all mapped is not dumped (with a
// rate-limited line), a peek or chain step outside mapped memory is skipped or
// ends the chain, and the searches skip what is not mapped.
#include "nv2a/sw_dump.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "nv2a/pb_exec.h"
#include "nv2a/sw_texture.h"
#include "platform/env.h"
#include "platform/time.h"

namespace {

constexpr uint32_t kPeriodicDumpLimit = 40;
constexpr uint32_t kPeekLow = 0x1000;
constexpr uint32_t kPeekHigh = 0x3FFFFFF;  // the first 64 MB of guest memory
constexpr uint32_t kNanWord = 0xFFC00000u;
constexpr uint32_t k640 = 0x44200000u;     // 640.0f
constexpr uint32_t k480 = 0x43F00000u;     // 480.0f

struct DumpState {
    uint32_t fb_dumps = 0;  // the next framebuffer dump number
    uint32_t fb_unmapped = 0;  // framebuffer dumps dropped: surface not mapped
    TextureUse uses[kTextureUseEntries];
    uint32_t use_count = 0;
    uint32_t repeated_uses = 0;
    uint32_t periodic_dumps = 0;
    bool every_read = false;
    int64_t every = 0;  // RECOMP_TEX_DUMP_EVERY
    bool report_seen = false;  // a previous report's time is recorded
    uint64_t report_ms = 0;
    uint32_t report_flips = 0;
    bool quad_searched = false;
};
DumpState g_dump;

float bits_float(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// The 32-bit word at a guest address, when its four bytes are mapped.
bool peek_word(uint32_t address, uint32_t* out) {
    const uint8_t* p = pbexec_HostRange(address, 4);
    if (!p) return false;
    std::memcpy(out, p, 4);
    return true;
}

// Writes a whole file; false when it cannot be opened (or written).
bool write_file(const char* path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok &= std::fclose(f) == 0;
    return ok;
}

// Header and zeroed rows of a width x height BMP; row r (0 = bottom) starts
// at 54 + r * stride.
std::vector<uint8_t> bmp_buffer(uint32_t width, uint32_t height, uint32_t* stride) {
    *stride = width * 3 + swdump_BmpRowPad(width);
    std::vector<uint8_t> out(kBmpHeaderBytes + size_t(*stride) * height, 0);
    swdump_BmpHeader(out.data(), width, height);
    return out;
}

// The items of a comma-separated list of unsigned C numbers (decimal, 0x
// hexadecimal, leading-0 octal); items that are not one number are skipped.
std::vector<uint32_t> number_list(const char* text, size_t limit) {
    std::vector<uint32_t> out;
    if (!text) return out;
    std::string s(text, strnlen(text, limit));
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t comma = s.find(',', pos);
        if (comma == std::string::npos) comma = s.size();
        std::string item = s.substr(pos, comma - pos);
        uint32_t v = 0;
        const char* end = item.empty() ? nullptr : platform::parse_u32(item.c_str(), &v);
        if (end && *end == '\0') out.push_back(v);
        pos = comma + 1;
    }
    return out;
}

bool is_peek_address(uint64_t a) { return a >= kPeekLow && a + 4 <= kPeekHigh; }

void report_peeks() {
    for (uint32_t a : number_list(platform::env_get("RECOMP_PEEK"), 255)) {
        uint32_t w;
        if (a < kPeekLow || a > kPeekHigh || !peek_word(a, &w)) continue;
        std::fprintf(stderr, "  [PEEK] 0x%08X = %08X  (%g)\n", a, w, double(bits_float(w)));
    }
    std::fflush(stderr);
}

void report_chain() {
    const std::vector<uint32_t> items = number_list(platform::env_get("RECOMP_PEEK_CHAIN"), 255);
    if (items.empty()) return;
    uint32_t value = items[0];
    std::fprintf(stderr, "  [CHAIN] start 0x%08X\n", value);
    bool ended = false;
    for (size_t k = 1; k < items.size(); ++k) {
        uint32_t word;
        if (!is_peek_address(value) || !peek_word(value, &word)) {
            std::fprintf(stderr, "  [CHAIN] step %d: 0x%08X is not a guest pointer -- chain ends\n", int(k), value);
            ended = true;
            break;
        }
        value = word + items[k];
        std::fprintf(stderr, "  [CHAIN] step %d: deref +0x%X -> 0x%08X\n", int(k), items[k], value);
    }
    uint32_t word;
    if (!ended && is_peek_address(value) && peek_word(value, &word))
        std::fprintf(stderr, "  [CHAIN] final value at 0x%08X = 0x%08X\n", value, word);
    std::fflush(stderr);
}

// The mapped part of the first 64 MB of guest memory, as host words: calls
// visit(first word index, host words, count) for each mapped 64 KB block run.
template <typename Visit>
void for_each_mapped_run(Visit visit) {
    constexpr uint32_t kBlock = 0x10000;
    uint32_t a = 0;
    while (a <= kPeekHigh) {
        if (!pbexec_HostRange(a, kBlock)) {
            a += kBlock;
            continue;
        }
        uint32_t end = a + kBlock;
        while (end <= kPeekHigh && pbexec_HostRange(end, kBlock)) end += kBlock;
        const uint8_t* host = pbexec_HostRange(a, end - a);
        if (host) visit(a / 4, reinterpret_cast<const uint32_t*>(host), (end - a) / 4);
        a = end;
    }
}

void report_find_nan() {
    std::fprintf(stderr, "[GPU] searching guest RAM for NaN matrices...\n");
    int hits = 0;
    for_each_mapped_run([&](uint32_t first, const uint32_t* words, uint32_t count) {
        uint32_t lo = std::max<uint32_t>(first, 1024);
        uint32_t hi = std::min<uint32_t>(first + count, 0xFFFFEB);  // window starts below this
        for (uint32_t i = lo; i + 16 <= first + count && i < hi && hits < 10;) {
            const uint32_t* w = words + (i - first);
            if (w[0] == kNanWord && w[1] == kNanWord && w[2] == kNanWord) {
                std::fprintf(stderr, "  [GPU]   0x%08X:", i * 4);
                for (int k = 0; k < 16; ++k) std::fprintf(stderr, " %08X", w[k]);
                std::fprintf(stderr, "\n");
                ++hits;
                i += 17;
            } else {
                ++i;
            }
        }
    });
    if (hits == 0) std::fprintf(stderr, "  [GPU]   none in RAM -- the NaNs are computed into registers, not stored\n");
    std::fflush(stderr);
}

void report_find_quad() {
    std::fprintf(stderr, "[GPU] searching guest RAM for 640.0f/480.0f pairs...\n");
    int hits = 0;
    for_each_mapped_run([&](uint32_t first, const uint32_t* words, uint32_t count) {
        uint32_t lo = std::max<uint32_t>(first, 1024);
        uint32_t hi = std::min<uint32_t>(first + count, 0xFFFFF7);
        for (uint32_t i = lo; i + 8 <= first + count && i < hi && hits < 12;) {
            const uint32_t* w = words + (i - first);
            bool found = false;
            if (w[0] == k640 || w[0] == k480) {
                bool has640 = false, has480 = false;
                for (int k = 0; k < 8; ++k) {
                    has640 |= w[k] == k640;
                    has480 |= w[k] == k480;
                }
                found = has640 && has480;
            }
            if (found) {
                std::fprintf(stderr, "  [GPU]   0x%08X:", i * 4);
                for (int k = 0; k < 8; ++k) std::fprintf(stderr, " %08X", w[k]);
                std::fprintf(stderr, "\n");
                ++hits;
                i += 9;
            } else {
                ++i;
            }
        }
    });
    if (hits == 0) std::fprintf(stderr, "  [GPU]   none found -- the quad is not in RAM in that form\n");
    std::fflush(stderr);
}

const char* texture_kind(uint32_t format) {
    if (format == 0x0C || format == 0x0E || format == 0x0F) return " dxt";
    return swr_IsSwizzledFormat(format) ? " swz" : " lin";
}

void report_unhandled(PbExecState& s) {
    PbUnhandled& u = s.unhandled;
    // Descending by count: position by position the largest remaining count
    // is swapped into place (the earlier entry wins a tie).
    for (uint32_t i = 0; i < u.count; ++i) {
        uint32_t best = i;
        for (uint32_t j = i + 1; j < u.count; ++j)
            if (u.entries[j].count > u.entries[best].count) best = j;
        if (best != i) std::swap(u.entries[i], u.entries[best]);
    }
    const uint32_t shown = platform::env_exists("RECOMP_PB_UNHANDLED_ALL") ? u.count : std::min<uint32_t>(u.count, 10);
    for (uint32_t i = 0; i < shown; ++i)
        std::fprintf(stderr, "  [GPU]   0x%04X x%-8u last=0x%08X (%.4f)\n", u.entries[i].method, u.entries[i].count,
                     u.entries[i].last, double(bits_float(u.entries[i].last)));
    std::fflush(stderr);
}

}  // namespace

void swdump_BmpHeader(uint8_t out[kBmpHeaderBytes], uint32_t width, uint32_t height) {
    std::memset(out, 0, kBmpHeaderBytes);
    const uint64_t file_size = uint64_t(height) * (uint64_t(width) * 3 + swdump_BmpRowPad(width)) + kBmpHeaderBytes;
    out[0] = 'B';
    out[1] = 'M';
    put32(out + 2, uint32_t(file_size));
    put32(out + 10, kBmpHeaderBytes);
    put32(out + 14, 40);
    put32(out + 18, width);
    put32(out + 22, height);
    put16(out + 26, 1);
    put16(out + 28, 24);
}

void pbexec_DumpFramebuffer() {
    const char* prefix = platform::env_get("RECOMP_FB_DUMP");
    const PbExecState& s = pbexec_State();
    uint32_t raw, pitch, x, y, width, height, bpp;
    if (s.presented.address != 0) {
        const PbPresentedSurface& p = s.presented;
        raw = p.address, pitch = p.pitch, x = p.x, y = p.y, width = p.width, height = p.height;
        bpp = p.bytes_per_pixel;
    } else {
        const PbSurface& f = s.surface;
        raw = f.colour_offset, pitch = f.pitch, x = f.clip_x, y = f.clip_y, width = f.clip_width;
        height = f.clip_height, bpp = SurfaceBytesPerPixel();
    }
    if (!prefix || width == 0 || height == 0 || (bpp != 2 && bpp != 4) || raw == 0) return;

    // Bytes read: from the first pixel of row y to the last pixel of the last row.
    const uint64_t first = uint64_t(pbexec_GuestAddress(raw)) + uint64_t(y) * pitch + uint64_t(x) * bpp;
    const uint64_t span = uint64_t(height - 1) * pitch + uint64_t(width) * bpp;
    const uint8_t* host = first <= 0xFFFFFFFFull ? pbexec_HostRange(uint32_t(first), span) : nullptr;
    if (!host) {
        const uint32_t n = ++g_dump.fb_unmapped;
        if (n <= 4 || n % 1024 == 0)
            std::fprintf(stderr,
                         "  [GPU] framebuffer dump of 0x%08X (%ux%u) skipped: not mapped guest memory (%u so far)\n",
                         raw, width, height, n);
        return;
    }

    const uint32_t number = g_dump.fb_dumps++;
    char path[512];
    const int len = std::snprintf(path, sizeof path, "%s%05u.bmp", prefix, number);
    if (len < 0 || size_t(len) >= sizeof path) return;

    uint32_t stride;
    std::vector<uint8_t> bmp = bmp_buffer(width, height, &stride);
    for (uint32_t r = 0; r < height; ++r) {
        // File row r (bottom first) is surface row y + height - 1 - r.
        const uint8_t* src = host + size_t(height - 1 - r) * pitch;
        uint8_t* dst = bmp.data() + kBmpHeaderBytes + size_t(r) * stride;
        for (uint32_t i = 0; i < width; ++i, dst += 3) {
            if (bpp == 4) {
                std::memcpy(dst, src + 4 * size_t(i), 3);
            } else {
                const uint32_t p = uint32_t(src[2 * size_t(i)]) | uint32_t(src[2 * size_t(i) + 1]) << 8;
                dst[0] = uint8_t((p << 3) & 0xFF);
                dst[1] = uint8_t((p >> 3) & 0xFC);
                dst[2] = uint8_t((p >> 8) & 0xF8);
            }
        }
    }
    if (!write_file(path, bmp)) return;
    if (number == 0)
        std::fprintf(stderr, "  [GPU] framebuffer dump: %s (%ux%u from 0x%08X %ubpp)\n", path, width, height,
                     s.surface.colour_offset, bpp);
}

void pbexec_NoteTextureUse() {
    const PbTextureStage& t = pbexec_State().stages[0];
    if (!t.valid) return;
    DumpState& d = g_dump;
    for (uint32_t i = 0; i < d.use_count; ++i) {
        TextureUse& u = d.uses[i];
        if (u.address != t.address || u.format != t.format) continue;
        u.batches++;
        if (!d.every_read) {
            d.every_read = true;
            d.every = platform::env_number("RECOMP_TEX_DUMP_EVERY", 0, 0, 0x7FFFFFFF);
        }
        if (d.every > 0) {
            d.repeated_uses++;
            if (d.repeated_uses % uint64_t(d.every) == 0 && d.periodic_dumps < kPeriodicDumpLimit)
                pbexec_DumpTexture(1000 + d.periodic_dumps++);
        }
        return;
    }
    if (d.use_count < kTextureUseEntries) {
        const uint32_t index = d.use_count;
        d.uses[d.use_count++] = TextureUse{t.address, t.format, t.width, t.height, 1};
        pbexec_DumpTexture(index);
    }
}

void pbexec_DumpTexture(uint32_t index) {
    const char* prefix = platform::env_get("RECOMP_TEX_DUMP");
    const PbTextureStage& t = pbexec_State().stages[0];
    if (!prefix || t.width < 1 || t.width > 4096 || t.height < 1 || t.height > 4096) return;
    char path[512];
    const int len = std::snprintf(path, sizeof path, "%s%02u_%08X_fmt%02X.bmp", prefix, index, t.address,
                                  unsigned(t.format));
    if (len < 0 || size_t(len) >= sizeof path) return;
    uint32_t stride;
    std::vector<uint8_t> bmp = bmp_buffer(t.width, t.height, &stride);
    for (uint32_t r = 0; r < t.height; ++r) {
        const int32_t v = int32_t(t.height - 1 - r);
        uint8_t* dst = bmp.data() + kBmpHeaderBytes + size_t(r) * stride;
        for (uint32_t u = 0; u < t.width; ++u, dst += 3) {
            uint32_t c = 0;
            if (!swr_FetchTexel(t, 0, int32_t(u), v, &c)) c = 0;
            const uint32_t a = c >> 24;
            // Composited over grey 128.
            for (int ch = 0; ch < 3; ++ch) {
                const uint32_t x = (c >> (8 * ch)) & 0xFF;
                dst[ch] = uint8_t((x * a + (255 - a) * 128) / 255);
            }
        }
    }
    if (!write_file(path, bmp)) return;
    std::fprintf(stderr, "  [TEXDUMP] %s (%ux%u fmt 0x%02X)\n", path, t.width, t.height, unsigned(t.format));
    std::fflush(stderr);
}

void pbexec_Report() {
    PbExecState& s = pbexec_State();
    report_peeks();
    report_chain();
    if (platform::env_exists("RECOMP_FIND_NAN")) report_find_nan();
    if (platform::env_exists("RECOMP_FIND_QUAD") && !g_dump.quad_searched) {
        g_dump.quad_searched = true;
        report_find_quad();
    }

    const uint64_t now = platform::tick_count_ms();
    if (g_dump.report_seen && now > g_dump.report_ms)
        std::fprintf(stderr, "[GPU] %.2f fps (%u flips)%c",
                     double(s.flip.count - g_dump.report_flips) * 1000.0 / double(now - g_dump.report_ms),
                     s.flip.count, '\n');
    g_dump.report_seen = true;
    g_dump.report_ms = now;
    g_dump.report_flips = s.flip.count;

    const PbSurface& f = s.surface;
    std::fprintf(stderr, "[GPU] surface 0x%08X pitch %u clip %ux%u+%u+%u clears %u | %u unhandled methods (%d distinct)\n",
                 f.colour_offset, unsigned(f.pitch), unsigned(f.clip_width), unsigned(f.clip_height),
                 unsigned(f.clip_x), unsigned(f.clip_y), s.stats.colour_clears, s.unhandled.total,
                 int(s.unhandled.count));
    const PbExecStats& r = s.stats;
    std::fprintf(stderr, "[GPU] draws %u (%u with coordinates), %u indices; x %.1f..%.1f  y %.1f..%.1f\n", r.draws,
                 r.draws_with_coords, r.indices_drawn, double(r.first_x_min), double(r.first_x_max),
                 double(r.first_y_min), double(r.first_y_max));
    if (!s.dumping_flips) pbexec_DumpFramebuffer();
    std::fprintf(stderr, "[GPU] brightest pixel written 0x%08X\n", r.brightest);
    std::fprintf(stderr,
                 "[GPU] %llu pixels written; draw surface 0x%08X -> 0x%08X, clear surface 0x%08X -> 0x%08X\n",
                 static_cast<unsigned long long>(r.pixels_written), s.presented.address,
                 pbexec_GuestAddress(s.presented.address), f.colour_offset, pbexec_GuestAddress(f.colour_offset));
    std::fprintf(stderr,
                 "[GPU] rasterised %u triangles; %u batches skipped as not screen-space, %u triangles fully "
                 "off-surface\n",
                 r.triangles, r.batches_not_screen_space, r.triangles_off_surface);
    std::fprintf(stderr, "[GPU] vertex programs: %u batches, %u vertices; %u triangles dropped behind the eye\n",
                 r.program_batches, r.program_vertices, r.triangles_behind_eye);
    std::fprintf(stderr,
                 "[GPU]   of the rest: %u degenerate/NaN, %u off-surface, %u drawn; pixels %llu written, %llu "
                 "depth-failed; x %.0f..%.0f y %.0f..%.0f z %g..%g\n",
                 r.triangles_degenerate, r.program_off_surface, r.program_drawn,
                 static_cast<unsigned long long>(r.program_pixels_written),
                 static_cast<unsigned long long>(r.program_pixels_depth_failed), double(r.program_x_min),
                 double(r.program_x_max), double(r.program_y_min), double(r.program_y_max), double(r.program_z_min),
                 double(r.program_z_max));
    std::fprintf(stderr, "[GPU]   blend pairs (src/dst):");
    for (uint32_t i = 0; i < r.blend_pair_count && i < 16; ++i)
        std::fprintf(stderr, " %X/%X", r.blend_pairs[i] >> 16, r.blend_pairs[i] & 0xFFFF);
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "[GPU]   program attribute formats (slot:type/size):");
    for (uint32_t i = 0; i < r.array_format_count && i < 16; ++i)
        std::fprintf(stderr, " v%u:%u/%u", r.array_formats[i] >> 8, r.array_formats[i] & 0xF,
                     (r.array_formats[i] >> 4) & 0xF);
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "[GPU] batches: %u textured, %u with no texcoords, %u with texcoords but no usable stage\n",
                 r.batches_textured, r.batches_no_texcoords, r.batches_texcoords_no_stage);
    for (uint32_t i = 0; i < g_dump.use_count; ++i) {
        const TextureUse& u = g_dump.uses[i];
        std::fprintf(stderr, "  [TEXUSE] 0x%08X %ux%u fmt 0x%02X%s: %u batches\n", u.address, u.width, u.height,
                     u.format, texture_kind(u.format), u.batches);
    }
    if (platform::env_exists("RECOMP_TEX_STATE")) {
        for (uint32_t k = 0; k < 16; ++k)
            if (s.stage0_written[k]) std::fprintf(stderr, "  [TEX] 0x%04X = 0x%08X\n", 0x1B00 + 4 * k, s.stage0_words[k]);
    }
    report_unhandled(s);
}

const TextureUse* swdump_TextureUses(uint32_t* count) {
    if (count) *count = g_dump.use_count;
    return g_dump.uses;
}

void swdump_Reset() { g_dump = DumpState{}; }
