// The quick menu: the sprite loader against archives built here (and their
// corrupt variants), the blits, navigation and confirmation driven through the
// host-loop input, the event filter, and the picture dump.
#include "app/quick_menu.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/builtin_font.h"
#include "app/host_input.h"
#include "app/quick_menu_sprites.h"
#include "app/settings.h"
#include "support/scoped_env.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;
using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Morton order of (x, y) for a square side, by spreading the bits apart.
uint32_t spread(uint32_t v) {
    v &= 0x0000FFFF;
    v = (v | (v << 8)) & 0x00FF00FF;
    v = (v | (v << 4)) & 0x0F0F0F0F;
    v = (v | (v << 2)) & 0x33333333;
    v = (v | (v << 1)) & 0x55555555;
    return v;
}
// The console's order for any power-of-two rectangle: Morton order over the
// shorter side's square, the longer side's remaining bits above it.
uint32_t swizzled(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    const uint32_t side = std::min(w, h);
    const uint32_t square_bits = 2 * static_cast<uint32_t>(std::countr_zero(side));
    const uint32_t low = spread(x & (side - 1)) | spread(y & (side - 1)) << 1;
    const uint32_t high = w > h ? x / side : y / side;
    return low | high << square_bits;
}

struct Texture {
    int wlog = 2, hlog = 2;
    Bytes linear;                    // palette indices, row by row
    std::vector<uint32_t> palette;   // 256 ARGB
};

Texture solid(uint32_t argb, int wlog = 2, int hlog = 2) {
    Texture t;
    t.wlog = wlog;
    t.hlog = hlog;
    t.linear.assign(size_t{1} << (wlog + hlog), 1);
    t.palette.assign(256, 0);
    t.palette[1] = argb;
    return t;
}

// A sprite file: `sprites` records all naming texture `texture_number`, one
// palettised texture with its palette.
Bytes xpr_file(const Texture& t, int sprites = 1, uint32_t texture_number = 1) {
    const uint32_t w = 1u << t.wlog, h = 1u << t.hlog;
    const uint32_t table = 24u * sprites;
    Bytes b(20 + table, 0);
    std::memcpy(b.data(), "XPR0", 4);
    put32(b, 16, table);
    for (int i = 0; i < sprites; ++i) put32(b, 20 + 24 * i + 16, texture_number);
    const size_t tex = b.size();
    put32(b, tex, (4u << 16) | 1);
    put32(b, tex + 4, 0);
    put32(b, tex + 8, 0);
    put32(b, tex + 12, (11u << 8) | (uint32_t(t.wlog) << 20) | (uint32_t(t.hlog) << 24));
    put32(b, tex + 16, 0);
    put32(b, tex + 20, 3u << 16);
    put32(b, tex + 24, w * h);
    put32(b, tex + 28, 0);
    put32(b, tex + 32, 0xFFFFFFFF);
    const uint32_t header = static_cast<uint32_t>((b.size() + 15) & ~size_t{15});
    b.resize(header + w * h + 1024, 0);
    put32(b, 8, header);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) b[header + swizzled(x, y, w, h)] = t.linear[y * w + x];
    for (int i = 0; i < 256; ++i) put32(b, header + w * h + 4 * i, t.palette[i]);
    put32(b, 4, static_cast<uint32_t>(b.size()));
    return b;
}

Bytes afs_archive(const std::vector<std::pair<std::string, Bytes>>& files) {
    const uint32_t count = static_cast<uint32_t>(files.size());
    Bytes b(8 + 8 * (count + 1), 0);
    std::memcpy(b.data(), "AFS\0", 4);
    put32(b, 4, count);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = b.size();
        b.insert(b.end(), files[i].second.begin(), files[i].second.end());
        put32(b, 8 + 8 * i, static_cast<uint32_t>(at));
        put32(b, 12 + 8 * i, static_cast<uint32_t>(files[i].second.size()));
    }
    const size_t names = b.size();
    b.resize(names + 48 * count, 0);
    for (uint32_t i = 0; i < count; ++i)
        std::memcpy(b.data() + names + 48 * i, files[i].first.c_str(), std::min<size_t>(32, files[i].first.size()));
    put32(b, 8 + 8 * count, static_cast<uint32_t>(names));
    put32(b, 12 + 8 * count, 48 * count);
    return b;
}

// --- Decoding ---

TEST(QuickSpriteDecode, TexturesComeOutOfSwizzledOrderWithTheirBounds) {
    struct Shape {
        int wlog, hlog;
    };
    for (const Shape shape : {Shape{3, 3}, Shape{4, 2}, Shape{2, 5}, Shape{0, 3}}) {
        SCOPED_TRACE(testing::Message() << "shape " << (1 << shape.wlog) << "x" << (1 << shape.hlog));
        const int w = 1 << shape.wlog, h = 1 << shape.hlog;
        Texture t;
        t.wlog = shape.wlog;
        t.hlog = shape.hlog;
        t.palette.resize(256);
        t.linear.resize(size_t(w) * h);
        // Every texel its own colour; alpha 0x10 (not counted in the bounds)
        // everywhere except the texels of one inner rectangle.
        const int bx0 = w > 1 ? 1 : 0, by0 = 1, bx1 = std::max(1, w - 1), by1 = h - 2;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const int i = (y * w + x) & 0xFF;
                t.linear[size_t(y) * w + x] = static_cast<uint8_t>(i);
            }
        }
        for (int i = 0; i < 256; ++i) t.palette[i] = 0x10000000u | ((uint32_t(i) * 0x010203u) & 0xFFFFFF);
        for (int y = by0; y < by1; ++y)
            for (int x = bx0; x < bx1; ++x) t.palette[(y * w + x) & 0xFF] |= 0x11000000u;
        const Bytes archive = afs_archive({{"other.spr", xpr_file(solid(0xFF000000))}, {"pic.spr", xpr_file(t)}});
        QuickSprite s;
        const char* why = nullptr;
        ASSERT_TRUE(quick_sprite_decode_afs(archive.data(), archive.size(), "pic.spr", 0, &s, &why)) << why;
        ASSERT_EQ(s.width, w);
        ASSERT_EQ(s.height, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                ASSERT_EQ(s.pixels[size_t(y) * w + x], t.palette[(y * w + x) & 0xFF]) << x << "," << y;
        EXPECT_EQ(s.x0, bx0);
        EXPECT_EQ(s.y0, by0);
        EXPECT_EQ(s.x1, bx1);
        EXPECT_EQ(s.y1, by1);
    }
}

// Each corruption of a good archive is refused; nothing is read outside it.
TEST(QuickSpriteDecode, CorruptFilesAreRefused) {
    const Bytes good_file = xpr_file(solid(0xFF00FF00), 2);
    const Bytes good = afs_archive({{"pic.spr", good_file}});
    const size_t file = 8 + 16;       // the sprite file's offset in the archive
    const size_t header = 20 + 48;    // its texture header (two sprite records)
    struct Case {
        const char* what;
        std::function<void(Bytes&)> spoil;
        uint32_t index = 0;
    };
    const std::vector<Case> cases = {
        {"archive magic", [](Bytes& b) { b[0] = 'X'; }},
        {"no files", [](Bytes& b) { put32(b, 4, 0); }},
        {"too many files", [](Bytes& b) { put32(b, 4, 4097); }},
        {"file count beyond the table", [](Bytes& b) { put32(b, 4, 4096); }},
        {"name table outside", [](Bytes& b) { put32(b, 16, 0xFFFFFFF0u); }},
        {"name table too short", [](Bytes& b) { put32(b, 20, 47); }},
        {"file offset outside", [](Bytes& b) { put32(b, 8, 0xFFFFFF00u); }},
        {"file size wraps", [](Bytes& b) { put32(b, 12, 0xFFFFFFFFu); }},
        {"file too small", [](Bytes& b) { put32(b, 12, 127); }},
        {"file name differs", [](Bytes& b) { b[b.size() - 48] = 'q'; }},
        {"sprite magic", [=](Bytes& b) { b[file] = 'Y'; }},
        {"sprite index beyond the table", [](Bytes&) {}, 2},
        {"sprite table beyond the file", [=](Bytes& b) { put32(b, file + 16, 0x7FFFFFF8u); }},
        {"texture number 0", [=](Bytes& b) { put32(b, file + 20 + 16, 0); }},
        {"texture number too high", [=](Bytes& b) { put32(b, file + 20 + 16, 2); }},
        {"header size beyond the file", [=](Bytes& b) { put32(b, file + 8, 0x80000000u); }},
        {"no palette", [=](Bytes& b) { put32(b, file + header + 20, 4u << 16); }},
        {"not palettised", [=](Bytes& b) { b[file + header + 13] = 12; }},
        {"texture too large", [=](Bytes& b) { put32(b, file + header + 12, (11u << 8) | (11u << 20) | (2u << 24)); }},
        {"texels outside", [=](Bytes& b) { put32(b, file + header + 4, 0xFFFFFFF0u); }},
        {"palette outside", [=](Bytes& b) { put32(b, file + header + 24, 0xFFFFFF00u); }},
        {"palette cut short", [=](Bytes& b) { put32(b, file + header + 24, 17); }},
    };
    {
        QuickSprite s;
        ASSERT_TRUE(quick_sprite_decode_afs(good.data(), good.size(), "pic.spr", 1, &s, nullptr));
        EXPECT_EQ(s.pixels[0], 0xFF00FF00u);
    }
    for (const Case& c : cases) {
        Bytes b = good;
        c.spoil(b);
        QuickSprite s;
        s.width = 77;
        const char* why = nullptr;
        EXPECT_FALSE(quick_sprite_decode_afs(b.data(), b.size(), "pic.spr", c.index, &s, &why)) << c.what;
        EXPECT_NE(why, nullptr) << c.what;
        EXPECT_EQ(s.width, 77) << c.what << ": the output is left alone";
    }
    // Any cut-off archive is refused (the name table lies at its end).
    for (size_t n = 0; n < good.size(); ++n) {
        QuickSprite s;
        EXPECT_FALSE(quick_sprite_decode_afs(good.data(), n, "pic.spr", 0, &s, nullptr)) << n;
    }
}

// --- The loader and its cache ---

class QuickFolder : public ::testing::Test {
protected:
    void SetUp() override { fresh_sprites(); }
    // Empties the sprite cache; archives are looked up in the test's folder.
    void fresh_sprites() {
        quick_sprite_reset();
        g_folder = dir_.path();
        quick_sprite_set_file_lookup([](const char* name, char* out, size_t size) {
            std::snprintf(out, size, "%s/%s", g_folder.c_str(), name);
            return 1;
        });
    }
    void TearDown() override { quick_sprite_reset(); }
    void write(const std::string& name, const Bytes& b) {
        dir_.write(name, std::string(b.begin(), b.end()));
    }
    static inline std::string g_folder;
    TempFolder dir_;
};

TEST_F(QuickFolder, RequestsNameArchiveFileAndIndexAndAreCachedOnce) {
    write("spr.afs", afs_archive({{"a.spr", xpr_file(solid(0xFFFF0000))}}));
    Texture two = solid(0xFF0000FF);
    write("demo.afs", afs_archive({{"game.spr", xpr_file(two, 3, 1)}}));

    testing::internal::CaptureStdout();
    const QuickSprite* a = quick_sprite_load("a.spr");
    const QuickSprite* g = quick_sprite_load("demo.afs/game.spr#2");
    const QuickSprite* missing = quick_sprite_load("nothere.afs/x.spr");
    const QuickSprite* missing_again = quick_sprite_load("nothere.afs/x.spr");
    const QuickSprite* bad_index = quick_sprite_load("demo.afs/game.spr#3");
    const std::string log = testing::internal::GetCapturedStdout();

    ASSERT_NE(a, nullptr);
    ASSERT_FALSE(a->pixels.empty());
    EXPECT_EQ(a->pixels[5], 0xFFFF0000u);
    EXPECT_EQ(a, quick_sprite_load("a.spr"));
    ASSERT_NE(g, nullptr);
    ASSERT_FALSE(g->pixels.empty());
    EXPECT_EQ(g->pixels[0], 0xFF0000FFu);
    ASSERT_NE(missing, nullptr);
    EXPECT_TRUE(missing->pixels.empty());
    EXPECT_EQ(missing, missing_again);
    ASSERT_NE(bad_index, nullptr);
    EXPECT_TRUE(bad_index->pixels.empty());
    EXPECT_NE(log.find("[QUICK] Umbra asset a.spr 4x4 bounds=0,0,4,4"), std::string::npos) << log;
    // A bad or missing file logs once, however often it is asked for.
    size_t lines = 0;
    for (size_t at = log.find("x.spr"); at != std::string::npos; at = log.find("x.spr", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << log;

    // Malformed requests load nothing; the cache holds 64 requests at most.
    EXPECT_EQ(quick_sprite_load(""), nullptr);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(quick_sprite_load("a_name_longer_than_thirty_one_chars.spr")->pixels.empty());
    EXPECT_TRUE(quick_sprite_load("a.spr#x1")->pixels.empty());
    for (int i = 0; i < 64; ++i) quick_sprite_load(("z.spr#" + std::to_string(i)).c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(quick_sprite_load("z.spr#99"), nullptr);
    EXPECT_EQ(quick_sprite_load("a.spr"), a);
}

// --- Blits ---

TEST(QuickBlit, BlendFollowsTheOpacityRule) {
    struct Case {
        uint32_t dst, src;
        int alpha;
        uint32_t want;
    };
    // Worked by hand from the rule: A = alpha x src alpha / 255; channels
    // (src A + dst (255 - A)) / 255; alpha A + dst alpha (255 - A) / 255.
    const Case cases[] = {
        {0x00000000, 0xFFFFFFFF, 255, 0xFFFFFFFF},
        {0x80402010, 0x01FFFFFF, 254, 0x80402010},  // 254 x 1 <= 254: left alone
        {0x00000000, 0x02FFFFFF, 255, 0x02020202},  // A = 2
        {0xFF000000, 0x80FF8040, 255, 0xFF804020},  // A = 128
        {0x00204060, 0xFF000000, 100, 0x6413263A},  // A = 100
        {0x40808080, 0x80FFFFFF, 200, 0x8AB1B1B1},  // A = 100 over a half-covered pixel
    };
    for (const Case& c : cases) {
        uint32_t d = c.dst;
        quick_blend(&d, c.src, c.alpha);
        EXPECT_EQ(d, c.want) << std::hex << c.dst << " " << c.src << " " << std::dec << c.alpha;
    }
}

// A 2 x 1 pattern turned by each quarter turn, drawn at scale 10 with its
// bounds' centre on (20, 20).
TEST(QuickBlit, QuarterTurnsAndScaling) {
    QuickSprite s;
    s.width = 4;
    s.height = 2;
    s.pixels = {0, 0, 0, 0, 0, 0xFFFF0000, 0xFF00FF00, 0};  // red then green on row 1
    s.x0 = 1, s.y0 = 1, s.x1 = 3, s.y1 = 2;                   // bounds 2 x 1
    struct Case {
        int turns;
        int red_x, red_y, green_x, green_y;  // a pixel inside each colour's cell
    };
    const Case cases[] = {
        {0, 15, 20, 25, 20},  // red left of the centre
        {1, 20, 15, 20, 25},  // clockwise: red on top
        {2, 25, 20, 15, 20},
        {3, 20, 25, 20, 15},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> pic(40 * 40, 0);
        quick_sprite_blit({pic.data(), 40, 40}, &s, 20, 20, 20, 255, c.turns);
        EXPECT_EQ(pic[size_t(c.red_y) * 40 + c.red_x], 0xFFFF0000u) << c.turns;
        EXPECT_EQ(pic[size_t(c.green_y) * 40 + c.green_x], 0xFF00FF00u) << c.turns;
        int covered = 0;
        for (uint32_t p : pic) covered += p != 0;
        EXPECT_EQ(covered, 2 * 10 * 10) << c.turns;
    }
    // Partly outside the picture: clipped, nothing written elsewhere.
    std::vector<uint32_t> pic(40 * 40 + 8, 0xABABABAB);
    quick_sprite_blit({pic.data(), 40, 40}, &s, 0, 39, 40, 255);
    for (size_t i = 40 * 40; i < pic.size(); ++i) EXPECT_EQ(pic[i], 0xABABABABu);
}

// --- The menu ---

uint32_t g_mask = 0;
uint64_t g_now = 0;

struct Entry {
    uint16_t id;
    const char* sprite;
    int usable;
};

std::unique_ptr<QuickMenuSnapshot> snapshot(int category, int ready, const std::vector<Entry>& entries,
                                            int freeze = 1) {
    auto s = std::make_unique<QuickMenuSnapshot>();
    std::memset(s.get(), 0, sizeof *s);
    s->category = category;
    s->ready = ready;
    for (int c = 0; c < 4; ++c) {
        s->blocks[c].category = c + 1;
        s->blocks[c].freeze = freeze;
    }
    QuickCategoryBlock& b = s->blocks[(category >= 1 && category <= 4 ? category : 1) - 1];
    b.entry_count = static_cast<int32_t>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        b.entries[i].item_id = entries[i].id;
        b.entries[i].usable = static_cast<uint8_t>(entries[i].usable);
        std::snprintf(b.entries[i].sprite, sizeof b.entries[i].sprite, "%s", entries[i].sprite);
    }
    return s;
}

class QuickMenuTest : public QuickFolder {
protected:
    void SetUp() override {
        env_.set("VLK_CONFIG_DIR", dir_.path().c_str());
        env_.set("VLK_NO_SETTINGS", "1");
        settings_reset();
        host_input_reset();
        quick_menu_reset();
        QuickFolder::SetUp();
        settings_set(SettingsOption::QuickMenuScale, 100);
        g_mask = 0;
        g_now = 10000;
        HostInputHooks& h = host_input_hooks();
        h.keyboard_state = [] {
            static const uint8_t keys[512] = {};
            return keys;
        };
        h.mouse_buttons = [] { return 0u; };
        h.pad_read_raw = [](uint32_t, PadState*) { return kPadNotConnected; };
        h.quick_action_mask = [](const uint8_t*, uint32_t, const PadState*) { return g_mask; };
        h.pad_capture_active = [] { return 0; };
        h.dpad_camera_charging = [] { return 0; };
        h.player_charging = [] { return 0; };
        h.now_ms = [] { return g_now; };
        quick_menu_hooks().now_ms = [] { return g_now; };
    }
    void TearDown() override {
        quick_menu_reset();
        host_input_reset();
        settings_reset();
        QuickFolder::TearDown();
    }
    // Holds mask from now on: one input pass and one picture.
    void hold(uint32_t mask) {
        g_mask = mask;
        host_input_step();
        quick_menu_draw(picture_.data());
    }
    void advance(uint64_t ms) {
        g_now += ms;
        host_input_step();
        quick_menu_draw(picture_.data());
    }
    uint32_t at(int x, int y) const { return picture_[size_t(y) * kQuickPictureWidth + x]; }

    ScopedEnv env_;
    std::vector<uint32_t> picture_ = std::vector<uint32_t>(size_t{kQuickPictureWidth} * kQuickPictureHeight);
};

const uint32_t kColours[5] = {0xFF100000, 0xFF200000, 0xFF300000, 0xFF400000, 0xFF500000};

TEST_F(QuickMenuTest, OpenRequestsLastAQuarterSecond) {
    struct Case {
        uint32_t press;
        uint64_t age;
        int want;
    };
    const Case cases[] = {
        {kQuickCategoryDown, 0, 4}, {kQuickCategoryUp, 249, 1}, {kQuickNext, 100, 1},
        {kQuickPrevious, 250, 0},   {kQuickConfirm, 0, 0},
    };
    for (const Case& c : cases) {
        hold(c.press);
        hold(0);
        g_now += c.age;
        EXPECT_EQ(quick_menu_take_open_request(), c.want) << c.press << " after " << c.age;
        EXPECT_EQ(quick_menu_take_open_request(), 0) << "consumed";
    }
    // Right opens on the next card; left on the card before.
    hold(kQuickPrevious);
    ASSERT_EQ(quick_menu_take_open_request(), 1);
    quick_menu_open(*snapshot(1, 1, {{1, "a.spr", 1}, {2, "b.spr", 1}, {3, "c.spr", 1}}));
    EXPECT_EQ(quick_menu_take_selection_changes(), 1);
    EXPECT_EQ(quick_menu_current_category(), 1);
    EXPECT_EQ(quick_menu_owns_inputs(), 1);
    EXPECT_EQ(quick_menu_is_open(), 1);
    quick_menu_close();
    EXPECT_EQ(quick_menu_is_open(), 0);
    EXPECT_EQ(quick_menu_owns_inputs(), 1) << "the d-pad is still held";
    hold(0);
    EXPECT_EQ(quick_menu_owns_inputs(), 0);
}

// Up and down walk the ring 3, 2, 1, 4 (up to the left); holding jumps to
// the ring's ends after 380 ms; nothing moves while the game is not ready.
TEST_F(QuickMenuTest, CategoriesWalkTheRing) {
    struct Case {
        int from;
        uint32_t bit;
        int ready;
        int after_press, after_hold;
    };
    const Case cases[] = {
        {1, kQuickCategoryUp, 1, 2, 1},   {1, kQuickCategoryDown, 1, 4, 4}, {3, kQuickCategoryUp, 1, 4, 1},
        {4, kQuickCategoryDown, 1, 3, 4}, {2, kQuickCategoryDown, 1, 1, 4}, {2, kQuickCategoryUp, 0, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.from << " bit " << c.bit << " ready " << c.ready);
        quick_menu_open(*snapshot(c.from, c.ready, {}));
        hold(0);
        hold(c.bit);
        EXPECT_EQ(quick_menu_current_category(), c.after_press);
        advance(379);
        EXPECT_EQ(quick_menu_current_category(), c.after_press);
        advance(1);
        EXPECT_EQ(quick_menu_current_category(), c.after_hold);
        quick_menu_close();
        hold(0);
    }
}

class QuickMenuSprites : public QuickMenuTest {
protected:
    void SetUp() override {
        QuickMenuTest::SetUp();
        std::vector<std::pair<std::string, Bytes>> files;
        for (int i = 0; i < 5; ++i) files.push_back({std::string(1, char('a' + i)) + ".spr", xpr_file(solid(kColours[i]))});
        write("spr.afs", afs_archive(files));
    }
    // Index of the entry drawn at (x, 145) (-1: none of ours); side entries
    // are drawn at opacity 180.
    int entry_at(int x, int alpha) const {
        for (int i = 0; i < 5; ++i) {
            uint32_t want = 0;
            quick_blend(&want, kColours[i], alpha);
            if (at(x, 145) == want) return i;
        }
        return at(x, 145) == 0 ? -2 : -1;
    }
    int centre() const { return entry_at(184, 255); }
};

TEST_F(QuickMenuSprites, HoldingNextRepeatsThenStopsAndAPressWraps) {
    quick_menu_open(*snapshot(1, 1, {{1, "a.spr", 1}, {2, "b.spr", 1}, {3, "c.spr", 1}, {4, "d.spr", 1}, {5, "e.spr", 1}}));
    hold(0);
    EXPECT_EQ(centre(), 0);
    hold(kQuickNext);
    EXPECT_EQ(centre(), 1) << "a new press steps at once";
    advance(379);
    EXPECT_EQ(centre(), 1);
    advance(1);
    EXPECT_EQ(centre(), 2) << "first repeat after 380 ms";
    advance(109);
    EXPECT_EQ(centre(), 2);
    advance(1);
    EXPECT_EQ(centre(), 3) << "then every 110 ms";
    advance(110);
    EXPECT_EQ(centre(), 4);
    advance(110);
    advance(500);
    EXPECT_EQ(centre(), 4) << "a held repeat stops at the last entry";
    hold(0);
    hold(kQuickNext);
    EXPECT_EQ(centre(), 0) << "a new press wraps";
    hold(0);
    hold(kQuickPrevious);
    EXPECT_EQ(centre(), 4);
    EXPECT_GE(quick_menu_take_selection_changes(), 6);
}

TEST_F(QuickMenuSprites, TwoEntriesDrawOnlyThePreviousBeside) {
    quick_menu_open(*snapshot(4, 1, {{1, "a.spr", 1}, {2, "b.spr", 1}}));
    hold(0);
    EXPECT_EQ(centre(), 0);
    EXPECT_EQ(entry_at(95, 180), 1);
    EXPECT_EQ(entry_at(273, 180), -2) << "nothing drawn";
    quick_menu_close();
    quick_menu_open(*snapshot(4, 1, {{1, "a.spr", 1}, {2, "b.spr", 1}, {3, "c.spr", 1}}));
    hold(0);
    EXPECT_EQ(entry_at(95, 180), 2);
    EXPECT_EQ(entry_at(273, 180), 1);
}

TEST_F(QuickMenuSprites, ConfirmNeedsAReleaseAndAnUsableEntry) {
    // Confirm already held when the menu opens.
    g_mask = kQuickConfirm;
    host_input_step();
    quick_menu_open(*snapshot(2, 1, {{0x10, "a.spr", 1}, {0x11, "b.spr", 0}}));
    advance(16);
    uint16_t item = 0;
    int32_t category = 0;
    EXPECT_EQ(quick_menu_take_request(&item, &category), 0) << "held since before the menu opened";
    hold(0);
    hold(kQuickConfirm);
    ASSERT_EQ(quick_menu_take_request(&item, &category), 1);
    EXPECT_EQ(item, 0x10);
    EXPECT_EQ(category, 2);
    EXPECT_EQ(quick_menu_take_request(&item, &category), 0);

    // The unusable entry shows the notice for 1.4 s instead.
    hold(0);
    hold(kQuickNext);
    hold(0);
    hold(kQuickConfirm);
    EXPECT_EQ(quick_menu_take_request(&item, &category), 0);
    auto notice_drawn = [this] {
        for (int y = 292; y < 306; ++y)
            for (int x = 34; x < 120; ++x)
                if (at(x, y) != 0) return true;
        return false;
    };
    EXPECT_TRUE(notice_drawn());
    advance(1399);
    EXPECT_TRUE(notice_drawn());
    advance(1);
    EXPECT_FALSE(notice_drawn());

    // Cancel closes.
    hold(kQuickCancel);
    EXPECT_EQ(quick_menu_open_state(), 0);
    EXPECT_EQ(quick_menu_draw(picture_.data()), 0);
}

TEST_F(QuickMenuSprites, RememberedChoiceHoldsUntilTheGameEquipsAnother) {
    auto s = snapshot(1, 1, {{1, "a.spr", 1}, {2, "b.spr", 1}, {3, "c.spr", 1}});
    s->blocks[0].equipped = 1;
    testing::internal::CaptureStdout();
    quick_menu_open(*s);
    hold(kQuickNext);
    hold(0);
    hold(kQuickNext);
    EXPECT_EQ(centre(), 2);
    quick_menu_close();
    quick_menu_open(*s);  // the game still says 1 is equipped
    hold(0);
    EXPECT_EQ(centre(), 2);
    quick_menu_close();
    s->blocks[0].equipped = 2;
    quick_menu_open(*s);
    hold(0);
    EXPECT_EQ(centre(), 0) << "forgotten: the game's own selection";
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[QUICK] category 1: 0002 equipped since, not 0001; 0003 forgotten"), std::string::npos)
        << log;
}

TEST_F(QuickMenuSprites, EventsAreTakenWhileOpenExceptF1) {
    SDL_Event key{};
    key.type = SDL_KEYDOWN;
    key.key.keysym.scancode = SDL_SCANCODE_A;
    EXPECT_EQ(quick_menu_event(&key), 0) << "closed: passed on";
    uint8_t keys[512];
    uint32_t mouse = 0;
    quick_menu_keyboard(keys, &mouse);
    EXPECT_EQ(keys[SDL_SCANCODE_A], 1);
    SDL_Event button{};
    button.type = SDL_MOUSEBUTTONDOWN;
    button.button.button = 3;
    quick_menu_event(&button);
    quick_menu_keyboard(keys, &mouse);
    EXPECT_EQ(mouse, 4u);
    SDL_Event focus{};
    focus.type = SDL_WINDOWEVENT;
    focus.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
    quick_menu_event(&focus);
    quick_menu_keyboard(keys, &mouse);
    EXPECT_EQ(keys[SDL_SCANCODE_A], 0);
    EXPECT_EQ(mouse, 0u);

    quick_menu_open(*snapshot(1, 1, {{1, "a.spr", 1}}));
    EXPECT_EQ(quick_menu_event(&key), 1);
    SDL_Event f1{};
    f1.type = SDL_KEYDOWN;
    f1.key.keysym.scancode = SDL_SCANCODE_F1;
    EXPECT_EQ(quick_menu_event(&f1), 0);
    EXPECT_EQ(quick_menu_open_state(), 0);
    EXPECT_EQ(quick_menu_event(&key), 0);

    settings_set(SettingsOption::QuickMenuScale, 0);
    quick_menu_open(*snapshot(1, 1, {{1, "a.spr", 1}}));
    EXPECT_EQ(quick_menu_event(&key), 0) << "disabled";
    EXPECT_EQ(quick_menu_draw(picture_.data()), 0);
    EXPECT_EQ(quick_menu_is_open(), 0);
}

TEST_F(QuickMenuSprites, RefreshKeepsTheSelectedItemAndReadyResetsTheChoice) {
    auto s = snapshot(1, 1, {{1, "a.spr", 1}, {2, "b.spr", 1}, {3, "c.spr", 1}});
    quick_menu_open(*s);
    hold(0);
    hold(kQuickNext);
    EXPECT_EQ(centre(), 1);
    // The game reorders the entries: the selection follows item 2.
    auto moved = snapshot(1, 1, {{3, "c.spr", 1}, {1, "a.spr", 1}, {2, "b.spr", 1}});
    quick_menu_update(*moved);
    hold(0);
    EXPECT_EQ(centre(), 1) << "b.spr still in the middle";
    // Confirmed, then the game stops being ready before it took the choice.
    hold(kQuickConfirm);
    moved->ready = 0;
    quick_menu_update(*moved);
    uint16_t item = 0;
    int32_t category = 0;
    EXPECT_EQ(quick_menu_take_request(&item, &category), 0);
    EXPECT_EQ(quick_menu_is_open(), 0) << "not ready: the game runs on";
    EXPECT_EQ(quick_menu_owns_inputs(), 1);
    hold(0);
    hold(kQuickConfirm);
    EXPECT_EQ(quick_menu_take_request(&item, &category), 0) << "confirm waits for ready";
    moved->ready = 1;
    quick_menu_update(*moved);
    hold(0);
    hold(kQuickConfirm);
    ASSERT_EQ(quick_menu_take_request(&item, &category), 1);
    EXPECT_EQ(item, 2);
    // Out-of-range counts and selections from the game are clamped.
    moved->blocks[0].entry_count = 1000;
    moved->blocks[0].selected = -7;
    quick_menu_update(*moved);
    hold(0);
    EXPECT_EQ(quick_menu_draw(picture_.data()), 1);
}

TEST_F(QuickMenuSprites, BoxesNeedTheirPanelOfTheRightSize) {
    const uint32_t panel = 0xFF80C0FF;
    for (const int wlog : {7, 6}) {
        SCOPED_TRACE(wlog);
        fresh_sprites();
        Bytes file = xpr_file(solid(panel, wlog, 6), 21);
        write("spr.afs", afs_archive({{"saveload.spr", file}}));
        quick_menu_open(*snapshot(2, 1, {}));  // empty category: one 96 x 96 box
        hold(0);
        uint32_t want = 0;
        // The panel is darkened to 4489 / 10000 of each channel, then drawn at 150.
        quick_blend(&want, 0xFF000000u | (0x80 * 4489 / 10000) << 16 | (0xC0 * 4489 / 10000) << 8 | (0xFF * 4489 / 10000), 150);
        if (wlog == 7) {
            EXPECT_EQ(at(184, 145), want);
            EXPECT_EQ(at(184 - 46, 145 - 46), want) << "inner area starts 2 pixels in";
            EXPECT_EQ(at(184 - 47, 145), 0u);
            EXPECT_EQ(at(184 + 46 - 1, 145 + 46 - 1), want);
            EXPECT_EQ(at(184 + 46, 145), 0u);
        } else {
            EXPECT_EQ(at(184, 145), 0u) << "a panel of another size is not used";
        }
        quick_menu_close();
    }
}

TEST_F(QuickMenuSprites, AimMarkIsFittedAndCentred) {
    std::vector<uint32_t> aim(64 * 64, 0xDEADBEEF);
    EXPECT_EQ(quick_menu_aim_picture(aim.data(), 64), 0) << "no archive";
    EXPECT_EQ(aim[0], 0u) << "cleared all the same";
    fresh_sprites();
    write("demo.afs", afs_archive({{"game.spr", xpr_file(solid(0xFF00FF00, 3, 3), 86)}}));
    ASSERT_EQ(quick_menu_aim_picture(aim.data(), 64), 1);
    // 8 x 8 fitted to 51.2 around (32, 32): about 51 pixels wide.
    int width = 0;
    for (int x = 0; x < 64; ++x) width += aim[32 * 64 + x] == 0xFF00FF00u;
    EXPECT_NEAR(width, 51, 1);
    EXPECT_EQ(aim[32 * 64 + 32], 0xFF00FF00u);
    EXPECT_EQ(aim[0], 0u);
}

// Tags put their marks on the entry's upper left corner: 24 pixels in from
// the current entry's centre, 16 from a side entry's.
TEST_F(QuickMenuSprites, TagMarksSitOnTheUpperLeftCorner) {
    write("demo.afs", afs_archive({{"game.spr", xpr_file(solid(0xFF00FF00, 3, 3), 86)}}));
    struct Case {
        const char* tag;
        bool marked;
    };
    for (const Case c : {Case{"fire", true}, Case{"core", true}, Case{"plain", true}, Case{"", false}}) {
        SCOPED_TRACE(c.tag);
        auto s = snapshot(1, 1, {{1, "", 1}, {2, "", 1}, {3, "", 1}});
        for (int i = 0; i < 3; ++i) std::snprintf(s->blocks[0].entries[i].tag, 9, "%s", c.tag);
        quick_menu_open(*s);
        hold(0);
        const uint32_t mark = c.marked ? 0xFF00FF00u : 0u;
        EXPECT_EQ(at(184 - 24, 145 - 24), mark);
        EXPECT_EQ(at(95 - 16, 145 - 16), mark);
        EXPECT_EQ(at(273 - 16, 145 - 16), mark);
        EXPECT_EQ(at(184 + 10, 145 + 10), 0u) << "the entries themselves have no picture";
        quick_menu_close();
    }
}

// Expected text of the built-in font at (x, y), worked out from the atlas:
// glyph cells scaled by nearest neighbour, shadow 1 right and 2 down.
void reference_text(std::vector<uint32_t>& pic, const std::string& text, int x, int y, int height, uint32_t rgb) {
    auto mix = [](uint32_t d, uint32_t colour, uint32_t cov) {
        uint32_t out = (cov + (d >> 24) * (255 - cov) / 255) << 24;
        for (int sh = 0; sh < 24; sh += 8)
            out |= ((((colour >> sh) & 255) * cov + ((d >> sh) & 255) * (255 - cov)) / 255) << sh;
        return out;
    };
    int pen = x;
    for (char ch : text) {
        const int g = ch - 32;
        int gx = 0;
        for (int i = 0; i < g; ++i) gx += kBuiltinFontWidths[i];
        const int w = kBuiltinFontWidths[g];
        const int sw = w * height / 32;
        for (int j = 0; j < height; ++j) {
            for (int i = 0; i < sw; ++i) {
                const uint8_t cov = kBuiltinFontCoverage[size_t(j * 32 / height) * kBuiltinFontAtlasWidth + gx + i * w / sw];
                if (!cov) continue;
                uint32_t& shadow = pic[size_t(y + j + 2) * kQuickPictureWidth + pen + i + 1];
                shadow = mix(shadow, 0, cov);
                uint32_t& p = pic[size_t(y + j) * kQuickPictureWidth + pen + i];
                p = mix(p, rgb, cov);
            }
        }
        pen += sw + 1;
    }
}

TEST_F(QuickMenuTest, CaptureWritesEachNewPictureAsPpm) {
    const std::string out = dir_ / "capture";
    std::filesystem::create_directories(out);
    env_.set("VLK_QUICK_CAPTURE", out.c_str());
    // No archives at all: the menu draws without its sprites; what remains is
    // the count of the current entry and the notice.
    auto s = snapshot(4, 1, {{7, "gone.spr", 0}});
    s->blocks[3].entries[0].count = 42;
    s->blocks[3].entries[0].show_count = 1;
    quick_menu_open(*s);
    hold(0);
    hold(kQuickConfirm);  // unusable: the notice
    hold(kQuickConfirm);  // same picture generation: no second file

    std::vector<uint32_t> want(size_t{kQuickPictureWidth} * kQuickPictureHeight, 0);
    reference_text(want, "42", 184 + 24, 165, 24, 0xFF5757);
    reference_text(want, "Already full", 34, 292, 11, 0xFFAD90);
    EXPECT_EQ(picture_, want);

    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(out)) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].rfind("quick_", 0), 0u);
    const auto ppm = TempFolder::read(out + "/" + files[1]);
    ASSERT_TRUE(ppm.has_value());
    const std::string head = "P6\n384 312\n255\n";
    ASSERT_EQ(ppm->size(), head.size() + size_t{384} * 312 * 3);
    EXPECT_EQ(ppm->substr(0, head.size()), head);
    for (size_t i = 0; i < want.size(); ++i) {
        const uint8_t* rgb = reinterpret_cast<const uint8_t*>(ppm->data()) + head.size() + 3 * i;
        ASSERT_EQ(uint32_t(rgb[0]) << 16 | uint32_t(rgb[1]) << 8 | rgb[2], want[i] & 0xFFFFFF) << i;
    }
}

}  // namespace
