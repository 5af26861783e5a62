#include "app/hover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

HoverItem item(float l, float t, float r, float b, float level, int32_t group, int32_t value,
               int32_t kind = kHoverItem) {
    return HoverItem{l, t, r, b, level, group, value, kind};
}

// A five-row list in group 7: rows 40 high every 50 pixels, row 0 highlighted.
std::vector<HoverItem> list_menu(int highlighted) {
    std::vector<HoverItem> v;
    for (int r = 0; r < 5; ++r)
        v.push_back(item(100, 100 + 50.0f * r, 300, 140 + 50.0f * r, r == highlighted ? 1.0f : 0.0f,
                         7, r));
    return v;
}

TEST(HoverPick, SmallestContainingItemWithSlackAndSkips) {
    std::vector<HoverItem> v = {
        item(0, 0, 720, 480, 0, 1, 100, kHoverBackground),  // huge background
        item(50, 50, 250, 150, 0, 2, 1),                    // big item
        item(100, 100, 140, 120, 0, 2, 2),                  // small item inside it
        item(400, 400, 460, 420, 0, 3, 0x10, kHoverPrompt), // prompt: never hovered
        item(500, 50, 540, 70, 0.9f, 4, 5),                 // highlighted value of group 4
        item(560, 50, 600, 70, 0.1f, 4, 6),
        item(10, 300, 30, 310, 0, 5, 9),                    // tiny, beaten by background? no
    };
    const int n = static_cast<int>(v.size());
    struct Case { float x, y; int want; } cases[] = {
        {120, 110, 2},   // smallest of the nested ones
        {200, 140, 1},   // only the big item
        {97.5f, 110, 2}, // 2.5 px left of the small one: slack 3 still takes it
        {96, 110, 1},    // 4 px left: outside the slack
        {430, 410, 0},   // the prompt is skipped, the background remains
        {520, 60, 0},    // already highlighted: skipped
        {580, 60, 5},
        {20, 305, 6},    // a small item wins over a background area
        {800, 600, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hover_item_at(v.data(), n, c.x, c.y), c.want) << c.x << "," << c.y;
}

TEST(HoverClick, PromptsWidenOverAdjacentTextAndNothingIsA) {
    std::vector<HoverItem> v = {
        item(100, 400, 120, 420, 0, 9, 0x02, kHoverPrompt),  // B prompt
        item(130, 402, 200, 418, 0, 9, 50),                  // "Back" 10 px after it
        item(210, 402, 260, 418, 0, 9, 51),                  // next word, 10 px further
        item(300, 402, 360, 418, 0, 9, 52),                  // 40 px gap: not part of it
        item(100, 100, 300, 140, 1.0f, 7, 0),
        item(100, 150, 300, 190, 0.0f, 7, 1),
    };
    const int n = static_cast<int>(v.size());
    HoverEngine e;
    EXPECT_EQ(e.click(v.data(), n, 110, 410, 0), 0x102u);
    EXPECT_EQ(e.click(v.data(), n, 250, 410, 0), 0x102u);  // through the chain of text
    EXPECT_FALSE(e.has_target());
    EXPECT_EQ(e.click(v.data(), n, 330, 410, 0), 0u);      // the far word is an item
    EXPECT_TRUE(e.has_target());
    EXPECT_EQ(e.click(v.data(), n, 600, 10, 0), kHoverPressA);  // nothing
    EXPECT_FALSE(e.has_target());
    EXPECT_EQ(e.click(v.data(), n, 200, 170, 0), 0u);
    EXPECT_TRUE(e.has_target());
    EXPECT_TRUE(e.press_pending());
    EXPECT_EQ(e.target_value(), 1);
}

TEST(HoverSteer, ClearCurrentItemStepsByDpadThenPressesA) {
    // A 2 x 2 grid, top left highlighted; click the bottom right.
    std::vector<HoverItem> v = {
        item(100, 100, 200, 140, 1.0f, 3, 0), item(300, 100, 400, 140, 0, 3, 1),
        item(100, 300, 200, 340, 0, 3, 2), item(300, 200, 400, 240, 0, 3, 3),
    };
    const int n = static_cast<int>(v.size());
    HoverEngine e;
    ASSERT_EQ(e.click(v.data(), n, 350, 220, 1000), 0u);
    EXPECT_EQ(e.step(v.data(), n, -1, 0, 1000), kHoverRight);  // dx 200 > dy 100
    EXPECT_EQ(e.step(v.data(), n, -1, 0, 1100), 0u);           // not due (130 ms)
    v[0].level = 0;
    v[1].level = 1;  // the game moved right
    EXPECT_EQ(e.step(v.data(), n, -1, 0, 1130), kHoverDown);
    v[1].level = 0;
    v[3].level = 1;
    EXPECT_EQ(e.step(v.data(), n, -1, 0, 1140), kHoverPressA);  // reached: pending A
    EXPECT_FALSE(e.has_target());
    EXPECT_EQ(e.step(v.data(), n, -1, 0, 1500), 0u);
}

TEST(HoverSteer, SettingsTabsUseTriggersAndGiveUpAfterTenTries) {
    std::vector<HoverItem> v = {
        item(100, 20, 160, 40, 1.0f, 1, 0, kHoverTab),
        item(200, 20, 260, 40, 0, 1, 1, kHoverTab),
        item(300, 20, 360, 40, 0, 1, 2, kHoverTab),
    };
    const int n = static_cast<int>(v.size());
    HoverEngine e;
    e.move(v.data(), n, 330, 30, 0);
    ASSERT_TRUE(e.has_target());
    EXPECT_FALSE(e.press_pending());  // a hover alone never selects
    int presses = 0;
    for (uint64_t t = 0; t < 2000; t += 10) {
        uint32_t code = e.step(v.data(), n, -1, 0, t);  // the game ignores the triggers
        if (code) {
            EXPECT_EQ(code, kHoverRightTrigger);
            ++presses;
        }
    }
    EXPECT_EQ(presses, 10);
    EXPECT_TRUE(e.has_target());
    // 1200 ms after the last step the target is dropped, with no A (none asked).
    EXPECT_TRUE(e.has_target());  // still within 1200 ms of the 10th (at 1170)
    EXPECT_EQ(e.step(v.data(), n, -1, 0, 2370), 0u);
    EXPECT_FALSE(e.has_target());

    v[0].level = 0;
    v[2].level = 1;
    e.move(v.data(), n, 130, 30, 5000);
    EXPECT_EQ(e.step(v.data(), n, -1, 0, 5000), kHoverLeftTrigger);
}

TEST(HoverSteer, ListWithoutClearHighlightFollowsTheGamesRow) {
    // The overlay draws no highlight (all levels equal); the game reports the row.
    std::vector<HoverItem> v = list_menu(-1);
    const int n = static_cast<int>(v.size());
    HoverEngine e;
    ASSERT_EQ(e.click(v.data(), n, 200, 320, 0), 0u);  // row 4
    int row = 1;
    std::vector<uint32_t> got;
    for (uint64_t t = 0; t < 1000 && e.has_target(); t += 20) {
        uint32_t code = e.step(v.data(), n, row, 5, t);
        if (code == kHoverDown) ++row;
        if (code == kHoverUp) --row;
        if (code) got.push_back(code);
    }
    EXPECT_EQ(got, (std::vector<uint32_t>{kHoverDown, kHoverDown, kHoverDown, kHoverPressA}));
    EXPECT_EQ(row, 4);

    // A game list of another length is not this one: no presses, and the
    // target is given up after 1200 ms with its A.
    ASSERT_EQ(e.click(v.data(), n, 200, 120, 2000), 0u);
    EXPECT_EQ(e.step(v.data(), n, 3, 6, 2000), 0u);
    EXPECT_EQ(e.step(v.data(), n, 3, 6, 3199), 0u);
    EXPECT_EQ(e.step(v.data(), n, 3, 6, 3200), kHoverPressA);
}

TEST(HoverSteer, ListRowsAreMergedAndTheEvenRunCounted) {
    // Two columns per row (merged into one row each), rows every 50 px, and a
    // stray line far below that breaks the even spacing.
    std::vector<HoverItem> v;
    for (int r = 0; r < 3; ++r) {
        v.push_back(item(100, 100 + 50.0f * r, 300, 140 + 50.0f * r, 0, 7, r));
        v.push_back(item(200, 102 + 50.0f * r, 400, 142 + 50.0f * r, 0, 7, 10 + r));
    }
    v.push_back(item(100, 400, 300, 440, 0, 7, 99));
    const int n = static_cast<int>(v.size());
    HoverEngine e;
    ASSERT_EQ(e.click(v.data(), n, 150, 220, 0), 0u);  // row 2 of 3
    EXPECT_EQ(e.step(v.data(), n, 0, 4, 0), 0u);        // 4 rows is not this list
    EXPECT_EQ(e.step(v.data(), n, 0, 3, 0), kHoverDown);
    EXPECT_EQ(e.step(v.data(), n, 1, 3, 30), 0u);       // one press every 60 ms
    EXPECT_EQ(e.step(v.data(), n, 1, 3, 60), kHoverDown);
    EXPECT_EQ(e.step(v.data(), n, 2, 3, 120), kHoverPressA);
}

TEST(HoverSteer, BackgroundTargetDroppedWithoutAAndVanishedTargetDropped) {
    std::vector<HoverItem> v = {item(0, 0, 720, 480, 0, 4, 1, kHoverBackground),
                                item(0, 0, 10, 10, 0, 4, 2)};
    HoverEngine e;
    ASSERT_EQ(e.click(v.data(), 2, 360, 240, 0), 0u);
    EXPECT_EQ(e.step(v.data(), 2, -1, 0, 1200), 0u);
    EXPECT_FALSE(e.has_target());

    ASSERT_EQ(e.click(v.data(), 2, 360, 240, 0), 0u);
    EXPECT_EQ(e.step(v.data(), 1 - 1, -1, 0, 10), 0u);  // the screen changed
    EXPECT_FALSE(e.has_target());
}

}  // namespace

namespace {

std::vector<HoverItem> g_screen;
int g_row = 0;
int screen_rects(HoverItem* out, int max) {
    int n = std::min(static_cast<int>(g_screen.size()), max);
    for (int i = 0; i < n; ++i) out[i] = g_screen[i];
    return n;
}
int game_row() { return g_row + 2; }  // the list starts at index 2
int game_rows(int* first) {
    *first = 2;
    return 5;
}
int drawn_yes() { return 1; }
int drawn_no() { return 0; }

TEST(HoverDriver, NotedClickSteersTheGameListAndWaitsForBusyPresses) {
    hover_reset();
    g_screen = list_menu(-1);
    g_row = 0;
    HoverSources& s = hover_sources();
    s.hit_rects = screen_rects;
    s.list_row = game_row;
    s.list_position = game_rows;
    s.menu_drawn_recently = drawn_no;
    hover_note_pointer(200, 170, true);  // row 1, but no game menu drawn: forgotten
    EXPECT_EQ(hover_frame_step(0, false), 0u);
    EXPECT_FALSE(hover_engine().has_target());

    s.menu_drawn_recently = drawn_yes;
    hover_note_pointer(200, 220, true);  // row 2
    EXPECT_EQ(hover_frame_step(100, true), 0u);  // an injected press is still held
    EXPECT_TRUE(hover_engine().has_target());
    EXPECT_EQ(hover_frame_step(110, false), kHoverDown);
    g_row = 1;
    EXPECT_EQ(hover_frame_step(170, false), kHoverDown);
    g_row = 2;
    EXPECT_EQ(hover_frame_step(230, false), kHoverPressA);
    hover_reset();
}

}  // namespace

namespace {

TEST(HoverSteer, MovingOffAClickedItemForgetsItsA) {
    std::vector<HoverItem> v = {item(100, 100, 200, 140, 1.0f, 3, 0), item(300, 100, 400, 140, 0, 3, 1),
                                item(500, 100, 600, 140, 0, 3, 2)};
    HoverEngine e;
    ASSERT_EQ(e.click(v.data(), 3, 350, 120, 0), 0u);
    e.move(v.data(), 3, 360, 125, 10);  // still on the clicked item
    EXPECT_TRUE(e.press_pending());
    e.move(v.data(), 3, 550, 120, 20);
    EXPECT_EQ(e.target_value(), 2);
    EXPECT_FALSE(e.press_pending());
}

}  // namespace
