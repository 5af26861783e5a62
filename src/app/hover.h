// The hover engine: lets the mouse drive the game's own menus, which only
// understand pad presses. The overlay reports hit rectangles of what is on
// screen (items, settings tabs, background areas, button prompts) with each
// item's current highlight level; the engine picks the item under the
// pointer and steers the game's selection towards it with injected d-pad or
// trigger presses, then presses A once it is reached.
#pragma once

#include <cstdint>

// One hit rectangle in the HUD's 720 x 480 space.
struct HoverItem {
    float left, top, right, bottom;
    float level;   // current highlight level of the item
    int32_t group;
    int32_t value; // item value, or the button bits of a prompt
    int32_t kind;  // HoverKind
};

enum HoverKind : int32_t {
    kHoverItem = 0,
    kHoverTab = 1,
    kHoverBackground = 2,
    kHoverPrompt = 3,
};

// Injected codes the engine asks for (see inject_press).
inline constexpr uint32_t kHoverUp = 1;
inline constexpr uint32_t kHoverDown = 2;
inline constexpr uint32_t kHoverLeft = 4;
inline constexpr uint32_t kHoverRight = 8;
inline constexpr uint32_t kHoverPressA = 0x101;
inline constexpr uint32_t kHoverLeftTrigger = 0x140;
inline constexpr uint32_t kHoverRightTrigger = 0x180;

// The item under (x, y): the smallest one containing the point with 3 pixels
// of slack (background areas count 1,000,000 larger). Button prompts and
// items whose value is already the highlighted one of their group are
// skipped. Index, or -1.
int hover_item_at(const HoverItem* items, int count, float x, float y);

// The button prompt a click at (x, y) lands on, its rectangle widened to the
// right over adjacent text items (gaps of at most 14 pixels). Index, or -1.
int hover_prompt_at(const HoverItem* items, int count, float x, float y);

class HoverEngine {
public:
    // The pointer moved: a new item under it becomes the target.
    void move(const HoverItem* items, int count, float x, float y, uint64_t now_ms);
    // A left click; returns a code to inject now (a prompt's buttons | 0x100,
    // or A on nothing) or 0 when the click set a target to steer to.
    uint32_t click(const HoverItem* items, int count, float x, float y, uint64_t now_ms);
    // One steering step, called when no injected press is held or queued.
    // list_row / list_count: the game's own menu list (row counted from its
    // first row; count 0 when none). Returns a code to inject, or 0.
    uint32_t step(const HoverItem* items, int count, int list_row, int list_count,
                  uint64_t now_ms);

    bool has_target() const { return target_; }
    int32_t target_group() const { return group_; }
    int32_t target_value() const { return value_; }
    bool press_pending() const { return pending_a_; }
    void reset() { *this = HoverEngine(); }

private:
    void set_target(const HoverItem& item, uint64_t now_ms);
    uint32_t drop(bool press);

    bool target_ = false;
    bool pending_a_ = false;
    int32_t group_ = 0, value_ = 0, kind_ = 0;
    int tries_ = 0;
    int list_presses_ = 0;
    uint64_t last_step_ms_ = 0;
    uint64_t next_step_ms_ = 0;
};

// --- The engine on the live overlay (presentation thread) ---

// Where the engine reads the overlay; tests replace entries. Null entries: no
// hit rectangles, no game menu list, no game menu drawn.
struct HoverSources {
    // Fills up to max records; the count.
    int (*hit_rects)(HoverItem* out, int max) = nullptr;
    // The selected row of the game's active menu list, or -1.
    int (*list_row)() = nullptr;
    // Its row count (0 when none); *first the index of its first row.
    int (*list_position)(int* first) = nullptr;
    // 1 when a game menu was drawn within the last 150 ms.
    int (*menu_drawn_recently)() = nullptr;
};
HoverSources& hover_sources();

inline constexpr int kHoverMaxRects = 1024;

// A pointer move or left click in the HUD's 720 x 480 space, handled at the
// next frame step.
void hover_note_pointer(float x, float y, bool click);
// One frame of the engine while it may act (no runtime menu, keyboard and
// mouse in use, no tab holding the pad): takes the noted pointer and, when
// press_busy is false, one steering step. Returns the code to inject, or 0.
uint32_t hover_frame_step(uint64_t now_ms, bool press_busy);
HoverEngine& hover_engine();
// Forgets the engine, the noted pointer and the sources (tests).
void hover_reset();
