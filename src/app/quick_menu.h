// The quick menu: a small overlay that lets the player change weapons,
// projectiles, duver and items during play. The game patch builds a snapshot of
// the four categories and applies the player's choice; this side keeps the
// shared menu state under one spin lock, takes the open requests made by the
// host-loop input, navigates and confirms, and draws the 384 x 312 picture the
// renderer composites over the game.
//
// The menu exists only while the quick_menu_scale setting is not 0.
#pragma once

#include <cstddef>
#include <cstdint>

union SDL_Event;

inline constexpr int kQuickPictureWidth = 384;
inline constexpr int kQuickPictureHeight = 312;
inline constexpr int kQuickEntryCapacity = 128;

// Quick-menu action bits (the mask the host-loop input hands over).
inline constexpr uint32_t kQuickCategoryUp = 0x01;
inline constexpr uint32_t kQuickCategoryDown = 0x02;
inline constexpr uint32_t kQuickPrevious = 0x04;
inline constexpr uint32_t kQuickNext = 0x08;
inline constexpr uint32_t kQuickConfirm = 0x10;
inline constexpr uint32_t kQuickCancel = 0x20;

struct QuickEntry {
    uint16_t item_id;
    uint8_t count;       // count or level
    uint8_t usable;      // 0 when the game would refuse it
    uint8_t show_count;
    uint8_t variant;
    uint8_t spare;
    char sprite[24];     // "<name>.spr" of the item's picture, "" when none
    char name[64];       // display name
    char tag[9];         // "fire", "core", "plain" or ""
};

// Categories: 1 melee weapons, 2 projectile weapons, 3 duver, 4 items.
struct QuickCategoryBlock {
    int32_t category;
    int32_t freeze;       // quick_menu_freeze when the block was built
    int32_t entry_count;  // 0..128
    int32_t selected;
    uint16_t equipped;    // item id equipped now
    QuickEntry entries[kQuickEntryCapacity];
};

struct QuickMenuSnapshot {
    int32_t category;  // 1..4, shown first
    int32_t ready;     // non-zero while the game can apply a choice now
    QuickCategoryBlock blocks[4];  // categories 1..4
};

// For the game patch.
// The category to open (1 or 4) when a request younger than 250 ms waits, else
// 0; the request is consumed either way.
int quick_menu_take_open_request();
void quick_menu_open(const QuickMenuSnapshot& snapshot);
void quick_menu_update(const QuickMenuSnapshot& snapshot);
// Closes; drops the pending choice and the selection count.
void quick_menu_close();
// 1 and the confirmed choice when the player confirmed an entry since the last
// call, else 0.
int quick_menu_take_request(uint16_t* item_id, int32_t* category);
// Selection changes since the last call (the patch plays a sound per change).
int quick_menu_take_selection_changes();
// 1 once the renderer has asked for the picture at least once.
int quick_menu_renderer_ready();
// The category while open, else 0.
int quick_menu_current_category();
int quick_menu_open_state();

// For input and rendering. The input side of the shared state (open byte,
// input latch, open request, collected presses, confirm-ready flag, held
// bits) is QuickMenuInput of app/host_input.h, under quick_menu_lock.
// 1 when enabled, open, ready and the current category freezes the game.
int quick_menu_is_open();
// 1 when enabled and open, or while the inputs that drove it are still held.
int quick_menu_owns_inputs();
// The event filter: 1 when the event is consumed.
int quick_menu_event(const SDL_Event* event);
// The menu's own keyboard (512 entries by scancode) and mouse button mask.
void quick_menu_keyboard(uint8_t keys[512], uint32_t* mouse_buttons);
// Navigates, then draws the picture (384 x 312 ARGB, cleared first). 1 when
// drawn. With a null picture it only answers whether the menu is open. 0 when
// the quick menu is disabled.
int quick_menu_draw(uint32_t* picture);
// The aim mark into size x size ARGB pixels; 1 when drawn.
int quick_menu_aim_picture(uint32_t* picture, int size);
// 1 when pad 1 reads with Start held.
int pad1_start_pressed();

// Text in the built-in font at (x, y), top left, height pixels high; colour
// 0xRRGGBB (red is always full).
void quick_menu_draw_text(uint32_t* picture, int width, int height_px, const char* text, int x, int y,
                          int height, uint32_t colour);

// Seam for tests: the clock (SDL's tick count when null).
struct QuickMenuHooks {
    uint64_t (*now_ms)() = nullptr;
};
QuickMenuHooks& quick_menu_hooks();
// Back to the state at start (tests): closed, nothing remembered.
void quick_menu_reset();
