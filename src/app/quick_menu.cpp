#include "app/quick_menu.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/builtin_font.h"
#include "app/host_input.h"
#include "app/quick_menu_sprites.h"
#include "app/sdl_pads.h"
#include "app/settings.h"
#include "platform/env.h"

namespace {

constexpr uint32_t kDirectionBits = 0x0F;
constexpr uint64_t kOpenRequestLifeMs = 250;
constexpr uint64_t kFirstRepeatMs = 380;
constexpr uint64_t kRepeatMs = 110;
constexpr uint64_t kNoticeMs = 1400;

// Up moves one place left in this ring, down one place right.
constexpr int kRing[4] = {3, 2, 1, 4};
const char* const kDefaultPictures[4] = {"katana.spr", "syuri.spr", "scr_1.spr", "re_hp_s.spr"};

// The menu's side of the shared state (the input side is QuickMenuInput).
struct MenuState {
    QuickMenuSnapshot snapshot{};
    int category = 1;
    uint32_t last_direction = 0;
    uint64_t repeat_ms = 0;
    int choice_pending = 0;
    uint16_t choice_item = 0;
    int32_t choice_category = 0;
    int selection_changes = 0;
    int32_t remembered[4] = {-1, -1, -1, -1};
    uint16_t remembered_equipped[4] = {};
    char notice[64] = {};
    uint64_t notice_until = 0;
    uint32_t generation = 0;
    int renderer_ready = 0;
    uint8_t keys[512] = {};
    uint32_t mouse_buttons = 0;
};

// Large (four blocks of 128 entries): kept off the stack.
MenuState& state() {
    static MenuState* s = new MenuState();
    return *s;
}
QuickMenuHooks g_hooks;
uint32_t g_captured_generation = 0;

uint64_t now_ms() { return g_hooks.now_ms ? g_hooks.now_ms() : SDL_GetTicks64(); }
bool enabled() { return settings_get(SettingsOption::QuickMenuScale) != 0; }

struct Locked {
    Locked() { quick_menu_lock(); }
    ~Locked() { quick_menu_unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// The block of a category 1..4 (anything else reads category 1).
QuickCategoryBlock& block_of(QuickMenuSnapshot& snap, int category) {
    return snap.blocks[(category >= 1 && category <= 4) ? category - 1 : 0];
}

// Counts and selections from the game are clamped before anything indexes
// with them.
void sanitise(QuickCategoryBlock& block) {
    block.entry_count = std::clamp(block.entry_count, 0, kQuickEntryCapacity);
    if (block.selected < 0 || block.selected >= block.entry_count) block.selected = 0;
    for (int i = 0; i < kQuickEntryCapacity; ++i) {
        QuickEntry& e = block.entries[i];
        e.sprite[sizeof e.sprite - 1] = '\0';
        e.name[sizeof e.name - 1] = '\0';
        e.tag[sizeof e.tag - 1] = '\0';
    }
}

// The last entry with this item id, -1 when none.
int last_match(const QuickCategoryBlock& block, int32_t item) {
    int found = -1;
    for (int i = 0; i < block.entry_count; ++i)
        if (block.entries[i].item_id == item) found = i;
    return found;
}

int ring_index(int category) {
    for (int i = 0; i < 4; ++i)
        if (kRing[i] == category) return i;
    return 2;
}

void remember(MenuState& s, int category, const QuickCategoryBlock& block, int index) {
    s.remembered[category - 1] = block.entries[index].item_id;
    s.remembered_equipped[category - 1] = block.equipped;
}

bool same_contents(const QuickCategoryBlock& a, const QuickCategoryBlock& b) {
    if (a.entry_count != b.entry_count || a.freeze != b.freeze) return false;
    for (int i = 0; i < a.entry_count; ++i) {
        const QuickEntry& x = a.entries[i];
        const QuickEntry& y = b.entries[i];
        if (x.item_id != y.item_id || x.count != y.count || x.usable != y.usable || x.show_count != y.show_count ||
            x.variant != y.variant || std::strncmp(x.sprite, y.sprite, 19) != 0)
            return false;
    }
    return true;
}

// Navigation on the held direction bits and the new presses (lock held).
void navigate(MenuState& s, QuickMenuInput& in) {
    const uint64_t now = now_ms();
    const uint32_t held = in.previous_mask & kDirectionBits;
    const uint32_t fresh = in.presses;
    in.presses = 0;
    const bool ready = s.snapshot.ready != 0;
    QuickCategoryBlock& block = block_of(s.snapshot, s.category);

    if (held != 0 && (held & (held - 1)) == 0) {
        const uint32_t bit = held;
        const bool is_new = (fresh & bit) != 0;
        const bool repeat_due = bit == s.last_direction && now >= s.repeat_ms;
        bool acted = false;
        if (bit == kQuickCategoryUp || bit == kQuickCategoryDown) {
            int next = s.category;
            if (is_new && ready) {
                next = kRing[(ring_index(s.category) + (bit == kQuickCategoryUp ? 3 : 1)) % 4];
                acted = true;
            } else if (!is_new && repeat_due && ready) {
                next = bit == kQuickCategoryUp ? 1 : 4;
                acted = true;
            }
            if (next != s.category) {
                s.category = next;
                std::printf("[QUICK] category=%d\n", next);
                ++s.selection_changes;
                ++s.generation;
                s.notice[0] = '\0';
            }
        } else if (is_new || repeat_due) {
            acted = true;
            if (block.entry_count > 1) {
                const int step = bit == kQuickPrevious ? -1 : 1;
                int index = block.selected + step;
                if (is_new)
                    index = (index + block.entry_count) % block.entry_count;
                else
                    index = std::clamp(index, 0, block.entry_count - 1);
                if (index != block.selected) {
                    block.selected = index;
                    remember(s, s.category, block, index);
                    ++s.selection_changes;
                    ++s.generation;
                    std::printf("[QUICK] selected category=%d item=%04X\n", s.category, block.entries[index].item_id);
                }
            }
        }
        if (acted && (ready || bit == kQuickPrevious || bit == kQuickNext)) {
            s.repeat_ms = now + ((bit == s.last_direction && !is_new) ? kRepeatMs : kFirstRepeatMs);
            s.last_direction = bit;
        }
    } else {
        s.last_direction = 0;
    }

    if ((fresh & kQuickCancel) && in.start_back_let_go) {
        in.open = 0;
        s.choice_pending = 0;
        s.selection_changes = 0;
        std::printf("[QUICK] cancelled category=%d\n", s.category);
    } else if ((fresh & kQuickConfirm) && in.start_back_let_go && in.open && ready && block.entry_count > 0) {
        const QuickEntry& entry = block.entries[block.selected];
        if (entry.usable) {
            s.choice_pending = 1;
            s.choice_item = entry.item_id;
            s.choice_category = s.category;
            remember(s, s.category, block, block.selected);
            s.remembered_equipped[s.category - 1] = entry.item_id;
            std::printf("[QUICK] requested category=%d item=%04X\n", s.category, entry.item_id);
        } else {
            std::snprintf(s.notice, sizeof s.notice, "%s", "Already full");
            s.notice_until = now + kNoticeMs;
            ++s.generation;
        }
    }
    std::fflush(stdout);
}

// --- Drawing ---

const QuickSprite* sprite(const char* request) { return quick_sprite_load(request); }

// A panel box of w x h centred on (x, y).
void draw_box(const QuickCanvas& canvas, int x, int y, int w, int h, int alpha) {
    const int left = x - w / 2;
    const int top = y - h / 2;
    const QuickSprite* panel = sprite("saveload.spr#20");
    if (panel && panel->width == 128 && panel->height == 64)
        quick_sprite_stretch(canvas, panel, 62, 8, 52, 40, left + 2, top + 2, w - 4, h - 4, alpha, true);
    const QuickSprite* frame = sprite("mis_menu.spr#108");
    if (frame && !frame->pixels.empty())
        quick_sprite_stretch(canvas, frame, frame->x0, frame->y0, frame->x1 - frame->x0, frame->y1 - frame->y0,
                             left, top, w, h, alpha, false);
}

// The picture of entry `index` of a block ("%s" of its sprite name), null
// when it names none.
const QuickSprite* entry_sprite(const QuickCategoryBlock& block, int index) {
    if (index < 0 || index >= block.entry_count || block.entries[index].sprite[0] == '\0') return nullptr;
    return sprite(block.entries[index].sprite);
}

void draw_card(const QuickCanvas& canvas, const QuickMenuSnapshot& snap, int category, int y, bool ready) {
    const int alpha = ready ? 220 : 120;
    draw_box(canvas, 184, y, 128, 30, alpha);
    const QuickCategoryBlock& block = snap.blocks[category - 1];
    const bool has_sprite = block.entry_count > 0 && block.entries[block.selected].sprite[0] != '\0';
    if (has_sprite)
        quick_sprite_blit_fit(canvas, entry_sprite(block, block.selected), 184, y, 76, 22, alpha);
    else
        quick_sprite_blit_fit(canvas, sprite(kDefaultPictures[category - 1]), 184, y, 76, 22, alpha * 171 / 512);
}

void draw_entry(const QuickCanvas& canvas, const QuickCategoryBlock& block, int index, int x, bool current) {
    const int y = 145;
    const QuickEntry& entry = block.entries[index];
    if (current) {
        draw_box(canvas, x, y, 96, 96, 235);
        quick_sprite_blit(canvas, entry_sprite(block, index), x, y, 82, 255);
    } else {
        draw_box(canvas, x, y, 66, 66, 150);
        quick_sprite_blit(canvas, entry_sprite(block, index), x, y, 52, 180);
    }
    if (entry.tag[0] != '\0') {
        const double w = current ? 24 : 16;
        const double d = current ? 38 : 26;
        const double mx = x - w, my = y - w;
        if (std::strcmp(entry.tag, "fire") == 0) {
            quick_sprite_blit(canvas, sprite("demo.afs/game.spr#85"), mx - 0.28 * d, my + 0.28 * d, 0.75 * d, 255);
            quick_sprite_blit(canvas, sprite("demo.afs/game.spr#81"), mx, my, d, 255);
        } else {
            quick_sprite_blit(canvas, sprite("demo.afs/game.spr#80"), mx, my, d, 255);
        }
        if (std::strcmp(entry.tag, "core") == 0)
            quick_sprite_blit(canvas, sprite("demo.afs/game.spr#83"), mx - 0.168 * d, my + 0.168 * d, 0.7 * d, 255);
    }
    if (entry.show_count) {
        char text[16];
        std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(entry.count));
        if (current)
            quick_menu_draw_text(canvas.pixels, canvas.width, canvas.height, text, x + 24, 165, 24, 0xFF5757);
        else
            quick_menu_draw_text(canvas.pixels, canvas.width, canvas.height, text, x + 15, 154, 18, 0xFF5757);
    }
}

void write_capture(const uint32_t* picture, uint32_t generation) {
    const char* folder = platform::env_get("VLK_QUICK_CAPTURE");
    if (folder == nullptr || folder[0] == '\0') return;
    char path[4096];
    std::snprintf(path, sizeof path, "%s/quick_%04u.ppm", folder, generation);
    std::FILE* f = std::fopen(path, "wb");
    if (!f) {
        std::fprintf(stderr, "[QUICK] cannot write %s\n", path);
        return;
    }
    std::fprintf(f, "P6\n%d %d\n255\n", kQuickPictureWidth, kQuickPictureHeight);
    std::string rgb(size_t{kQuickPictureWidth} * kQuickPictureHeight * 3, '\0');
    for (size_t i = 0; i < size_t{kQuickPictureWidth} * kQuickPictureHeight; ++i) {
        rgb[i * 3] = static_cast<char>(picture[i] >> 16);
        rgb[i * 3 + 1] = static_cast<char>(picture[i] >> 8);
        rgb[i * 3 + 2] = static_cast<char>(picture[i]);
    }
    std::fwrite(rgb.data(), 1, rgb.size(), f);
    std::fclose(f);
}

// Mixes colour (red full, green and blue from colour) into dst by coverage.
void cover(uint32_t* dst, uint32_t rgb, uint32_t coverage) {
    const uint32_t d = *dst;
    uint32_t out = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        const uint32_t s = (rgb >> shift) & 0xFF;
        out |= ((s * coverage + ((d >> shift) & 0xFF) * (255 - coverage)) / 255) << shift;
    }
    out |= (coverage + (d >> 24) * (255 - coverage) / 255) << 24;
    *dst = out;
}

}  // namespace

int quick_menu_take_open_request() {
    Locked lock;
    QuickMenuInput& in = quick_menu_input();
    const int code = in.request_code;
    const bool fresh = code != 0 && now_ms() - in.request_ms < kOpenRequestLifeMs;
    in.request_code = 0;
    if (!fresh) {
        in.request_step = 0;
        return 0;
    }
    return code;
}

void quick_menu_open(const QuickMenuSnapshot& snapshot) {
    Locked lock;
    MenuState& s = state();
    QuickMenuInput& in = quick_menu_input();
    s.snapshot = snapshot;
    for (QuickCategoryBlock& block : s.snapshot.blocks) sanitise(block);
    s.category = (snapshot.category >= 1 && snapshot.category <= 4) ? snapshot.category : 1;
    s.snapshot.category = s.category;
    const int step = in.request_step;
    in.request_code = 0;
    in.request_step = 0;
    in.presses = 0;
    in.start_back_let_go = 0;
    s.selection_changes = 0;
    s.last_direction = 0;
    s.notice[0] = '\0';
    ++s.generation;
    in.open = 1;
    in.close_pending |= 1;

    for (int c = 1; c <= 4; ++c) {
        QuickCategoryBlock& block = s.snapshot.blocks[c - 1];
        if (s.remembered[c - 1] >= 0 && block.equipped != s.remembered_equipped[c - 1]) {
            std::printf("[QUICK] category %d: %04X equipped since, not %04X; %04X forgotten\n", c, block.equipped,
                        s.remembered_equipped[c - 1], static_cast<unsigned>(s.remembered[c - 1]));
            s.remembered[c - 1] = -1;
        }
        if (s.remembered[c - 1] >= 0) {
            const int found = last_match(block, s.remembered[c - 1]);
            if (found >= 0) block.selected = found;
        }
    }

    QuickCategoryBlock& block = block_of(s.snapshot, s.category);
    if (step != 0 && block.entry_count > 1) {
        block.selected = ((block.selected + step) % block.entry_count + block.entry_count) % block.entry_count;
        remember(s, s.category, block, block.selected);
        ++s.selection_changes;
        s.last_direction = step < 0 ? kQuickPrevious : kQuickNext;
        s.repeat_ms = now_ms() + kFirstRepeatMs;
    }
    std::printf("[QUICK] menu open category=%d count=%d pause=%d ready=%d%s\n", s.category, block.entry_count,
                block.freeze, s.snapshot.ready,
                step < 0 ? " (Left: the card before)" : step > 0 ? " (Right: the next card)" : "");
    std::fflush(stdout);
}

void quick_menu_update(const QuickMenuSnapshot& snapshot) {
    Locked lock;
    MenuState& s = state();
    QuickMenuInput& in = quick_menu_input();
    if (!in.open) return;
    if ((snapshot.ready != 0) != (s.snapshot.ready != 0)) {
        s.snapshot.ready = snapshot.ready;
        in.presses &= ~(kQuickCategoryUp | kQuickCategoryDown | kQuickConfirm);
        s.last_direction = 0;
        s.choice_pending = 0;
        in.start_back_let_go = (in.previous_mask & (kQuickConfirm | kQuickCancel)) == 0;
        ++s.generation;
        std::printf("[QUICK] action ready=%d\n", snapshot.ready);
        std::fflush(stdout);
    }
    s.snapshot.ready = snapshot.ready;
    for (int c = 0; c < 4; ++c) {
        QuickCategoryBlock fresh = snapshot.blocks[c];
        sanitise(fresh);
        QuickCategoryBlock& old = s.snapshot.blocks[c];
        if (same_contents(old, fresh)) continue;
        const bool had = old.entry_count > 0;
        const int32_t item = had ? old.entries[old.selected].item_id : -1;
        old = fresh;
        if (had) {
            const int found = last_match(old, item);
            if (found >= 0) old.selected = found;
        }
        ++s.generation;
    }
}

void quick_menu_close() {
    Locked lock;
    MenuState& s = state();
    quick_menu_input().open = 0;
    s.choice_pending = 0;
    s.selection_changes = 0;
}

int quick_menu_take_request(uint16_t* item_id, int32_t* category) {
    Locked lock;
    MenuState& s = state();
    if (!s.choice_pending) return 0;
    s.choice_pending = 0;
    if (item_id) *item_id = s.choice_item;
    if (category) *category = s.choice_category;
    return 1;
}

int quick_menu_take_selection_changes() {
    Locked lock;
    const int n = state().selection_changes;
    state().selection_changes = 0;
    return n;
}

int quick_menu_renderer_ready() {
    Locked lock;
    return state().renderer_ready;
}

int quick_menu_current_category() {
    Locked lock;
    return quick_menu_input().open ? state().category : 0;
}

int quick_menu_open_state() {
    Locked lock;
    return quick_menu_input().open;
}

int quick_menu_is_open() {
    if (!enabled()) return 0;
    Locked lock;
    const MenuState& s = state();
    const QuickMenuSnapshot& snap = s.snapshot;
    return quick_menu_input().open && snap.ready && snap.blocks[s.category - 1].freeze ? 1 : 0;
}

int quick_menu_owns_inputs() {
    if (!enabled()) return 0;
    Locked lock;
    const QuickMenuInput& in = quick_menu_input();
    return in.open || (in.close_pending & 1) ? 1 : 0;
}

int quick_menu_event(const SDL_Event* event) {
    if (event == nullptr) return 0;
    const bool on = enabled();
    Locked lock;
    MenuState& s = state();
    switch (event->type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            const int code = event->key.keysym.scancode;
            if (code >= 0 && code < 512) s.keys[code] = event->type == SDL_KEYDOWN ? 1 : 0;
            break;
        }
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            const int b = event->button.button;
            if (b >= 1 && b <= 32) {
                const uint32_t bit = 1u << (b - 1);
                if (event->type == SDL_MOUSEBUTTONDOWN) s.mouse_buttons |= bit;
                else s.mouse_buttons &= ~bit;
            }
            break;
        }
        case SDL_WINDOWEVENT:
            if (event->window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
                std::memset(s.keys, 0, sizeof s.keys);
                s.mouse_buttons = 0;
            }
            break;
        default:
            break;
    }
    QuickMenuInput& in = quick_menu_input();
    if (!on || !in.open) return 0;
    if (event->type == SDL_KEYDOWN && event->key.keysym.scancode == SDL_SCANCODE_F1) {
        in.open = 0;
        s.choice_pending = 0;
        s.selection_changes = 0;
        return 0;
    }
    return 1;
}

void quick_menu_keyboard(uint8_t keys[512], uint32_t* mouse_buttons) {
    Locked lock;
    if (keys) std::memcpy(keys, state().keys, 512);
    if (mouse_buttons) *mouse_buttons = state().mouse_buttons;
}

int quick_menu_draw(uint32_t* picture) {
    if (!enabled()) return 0;
    // Work on a copy taken under the lock (the snapshot is large: on the heap).
    auto snap = std::make_unique<QuickMenuSnapshot>();
    int category = 1;
    bool open = false;
    char notice[64] = {};
    uint32_t generation = 0;
    {
        Locked lock;
        MenuState& s = state();
        s.renderer_ready = 1;
        QuickMenuInput& in = quick_menu_input();
        if (in.open && picture) navigate(s, in);
        open = in.open != 0;
        if (open && picture) {
            *snap = s.snapshot;
            category = s.category;
            if (s.notice[0] && now_ms() < s.notice_until) std::memcpy(notice, s.notice, sizeof notice);
            generation = s.generation;
        }
    }
    if (picture == nullptr) return open ? 1 : 0;
    std::fill(picture, picture + size_t{kQuickPictureWidth} * kQuickPictureHeight, 0u);
    if (!open) return 0;

    const QuickCanvas canvas{picture, kQuickPictureWidth, kQuickPictureHeight};
    const bool ready = snap->ready != 0;
    const int at = ring_index(category);
    draw_card(canvas, *snap, kRing[(at + 3) % 4], 72, ready);
    draw_card(canvas, *snap, kRing[(at + 1) % 4], 218, ready);

    const QuickSprite* arrow = sprite("cos_menu.spr#11");
    const int arrow_alpha = ready ? 255 : 100;
    quick_sprite_blit(canvas, arrow, 184, 250, 20, arrow_alpha);
    quick_sprite_blit(canvas, arrow, 184, 40, 20, arrow_alpha, 2);

    const QuickCategoryBlock& block = snap->blocks[category - 1];
    const int n = block.entry_count;
    if (n > 0) {
        const int sel = block.selected;
        if (n >= 2) draw_entry(canvas, block, (sel - 1 + n) % n, 95, false);
        if (n >= 3) draw_entry(canvas, block, (sel + 1) % n, 273, false);
        draw_entry(canvas, block, sel, 184, true);
        if (n > 1) {
            quick_sprite_blit(canvas, arrow, 39, 145, 20.8, 255, 1);
            quick_sprite_blit(canvas, arrow, 329, 145, 20.8, 255, 3);
        }
    } else {
        draw_box(canvas, 184, 145, 96, 96, 150);
    }
    if (ready && notice[0]) quick_menu_draw_text(picture, kQuickPictureWidth, kQuickPictureHeight, notice, 34, 292, 11, 0xFFAD90);

    if (generation != g_captured_generation) {
        g_captured_generation = generation;
        write_capture(picture, generation);
    }
    return 1;
}

int quick_menu_aim_picture(uint32_t* picture, int size) {
    if (picture == nullptr || size <= 0) return 0;
    std::fill(picture, picture + size_t(size) * size_t(size), 0u);
    const QuickSprite* mark = sprite("demo.afs/game.spr#85");
    if (mark == nullptr || mark->pixels.empty()) return 0;
    quick_sprite_blit({picture, size, size}, mark, size / 2.0, size / 2.0, 0.8 * size, 255);
    return 1;
}

int pad1_start_pressed() {
    PadState pad{};
    return pad_read(0, &pad) == 0 && (pad.buttons & kPadStart) ? 1 : 0;
}

void quick_menu_draw_text(uint32_t* picture, int width, int height_px, const char* text, int x, int y, int height,
                          uint32_t colour) {
    if (picture == nullptr || text == nullptr || height <= 0) return;
    const uint32_t rgb = 0xFF0000u | (colour & 0xFFFF);
    int pen = x;
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 32 || c > 126) continue;
        const int glyph = c - kBuiltinFontFirstChar;
        const int gw = builtin_font_glyph_width(glyph);
        const int gx = builtin_font_glyph_x(glyph);
        const int sw = gw * height / kBuiltinFontHeight;
        for (int j = 0; j < height; ++j) {
            const int row = j * kBuiltinFontHeight / height;
            for (int i = 0; i < sw; ++i) {
                const uint32_t coverage = builtin_font_coverage_at(gx + i * gw / sw, row);
                if (coverage == 0) continue;
                const int px = pen + i, py = y + j;
                // Shadow first: darken the pixel 1 right, 2 down.
                if (px + 1 >= 0 && px + 1 < width && py + 2 >= 0 && py + 2 < height_px)
                    cover(&picture[size_t(py + 2) * width + px + 1], 0, coverage);
                if (px >= 0 && px < width && py >= 0 && py < height_px)
                    cover(&picture[size_t(py) * width + px], rgb, coverage);
            }
        }
        pen += sw + 1;
    }
}

QuickMenuHooks& quick_menu_hooks() { return g_hooks; }

void quick_menu_reset() {
    {
        Locked lock;
        state() = MenuState();
        quick_menu_input() = QuickMenuInput{};
    }
    g_hooks = QuickMenuHooks{};
    g_captured_generation = 0;
    quick_sprite_reset();
}
