#include "app/hover.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr float kSlack = 3.0f;
constexpr float kBackgroundPenalty = 1000000.0f;
constexpr float kPromptGap = 14.0f;
constexpr float kClearLead = 0.25f;
constexpr float kSameHeight = 4.0f;
constexpr float kSpacingTolerance = 0.2f;
constexpr int kMaxTries = 10;
constexpr uint64_t kListInterval = 60;
constexpr uint64_t kItemInterval = 130;
constexpr uint64_t kGiveUpMs = 1200;

bool contains(const HoverItem& it, float x, float y, float slack) {
    return it.left - slack <= x && x < it.right + slack && it.top - slack <= y &&
           y < it.bottom + slack;
}

float centre_x(const HoverItem& it) { return (it.left + it.right) * 0.5f; }
float centre_y(const HoverItem& it) { return (it.top + it.bottom) * 0.5f; }

// The most highlighted item of a group (the current one), or -1.
int group_current(const HoverItem* items, int count, int32_t group) {
    int best = -1;
    for (int i = 0; i < count; ++i) {
        if (items[i].group != group || items[i].kind == kHoverPrompt) continue;
        if (best < 0 || items[i].level > items[best].level) best = i;
    }
    return best;
}

}  // namespace

int hover_item_at(const HoverItem* items, int count, float x, float y) {
    int best = -1;
    float best_area = 0.0f;
    for (int i = 0; i < count; ++i) {
        const HoverItem& it = items[i];
        if (it.kind == kHoverPrompt || !contains(it, x, y, kSlack)) continue;
        int cur = group_current(items, count, it.group);
        if (cur >= 0 && items[cur].level > 0.0f && items[cur].value == it.value) continue;
        float area = (it.right - it.left) * (it.bottom - it.top);
        if (it.kind == kHoverBackground) area += kBackgroundPenalty;
        if (best < 0 || area < best_area) {
            best = i;
            best_area = area;
        }
    }
    return best;
}

int hover_prompt_at(const HoverItem* items, int count, float x, float y) {
    for (int i = 0; i < count; ++i) {
        const HoverItem& p = items[i];
        if (p.kind != kHoverPrompt) continue;
        HoverItem wide = p;
        // Grow over text items that start within the gap and share the line;
        // each one taken may bring the next within reach.
        for (bool grew = true; grew;) {
            grew = false;
            for (int j = 0; j < count; ++j) {
                const HoverItem& t = items[j];
                if (t.kind != kHoverItem || t.right <= wide.right) continue;
                if (t.left < wide.right - kSlack || t.left > wide.right + kPromptGap) continue;
                if (t.bottom <= wide.top || t.top >= wide.bottom) continue;
                wide.right = t.right;
                grew = true;
            }
        }
        if (contains(wide, x, y, 0.0f)) return i;
    }
    return -1;
}

void HoverEngine::set_target(const HoverItem& item, uint64_t now_ms) {
    target_ = true;
    group_ = item.group;
    value_ = item.value;
    kind_ = item.kind;
    tries_ = 0;
    list_presses_ = 0;
    last_step_ms_ = now_ms;
    next_step_ms_ = now_ms;
}

uint32_t HoverEngine::drop(bool press) {
    bool a = press && pending_a_;
    target_ = false;
    pending_a_ = false;
    return a ? kHoverPressA : 0;
}

void HoverEngine::move(const HoverItem* items, int count, float x, float y, uint64_t now_ms) {
    int i = hover_item_at(items, count, x, y);
    if (i < 0) return;
    const HoverItem& it = items[i];
    if (target_ && it.group == group_ && it.value == value_) return;
    set_target(it, now_ms);
    pending_a_ = false;  // a click's A belongs to the item that was clicked
}

uint32_t HoverEngine::click(const HoverItem* items, int count, float x, float y,
                            uint64_t now_ms) {
    int p = hover_prompt_at(items, count, x, y);
    if (p >= 0) {
        drop(false);
        return static_cast<uint32_t>(items[p].value) | 0x100u;
    }
    int i = hover_item_at(items, count, x, y);
    if (i < 0) {
        // The highlighted item may be under the pointer (hover skips it):
        // a click there, or on nothing, is a plain A.
        drop(false);
        return kHoverPressA;
    }
    set_target(items[i], now_ms);
    pending_a_ = true;
    return 0;
}

uint32_t HoverEngine::step(const HoverItem* items, int count, int list_row, int list_count,
                           uint64_t now_ms) {
    if (!target_) return 0;
    int t = -1;
    for (int i = 0; i < count; ++i)
        if (items[i].group == group_ && items[i].value == value_ && items[i].kind == kind_) {
            t = i;
            break;
        }
    if (t < 0) return drop(false);  // the item is gone from the screen
    const HoverItem& target = items[t];

    int cur = -1, second = -1;
    for (int i = 0; i < count; ++i) {
        if (items[i].group != group_ || items[i].kind == kHoverPrompt) continue;
        if (cur < 0 || items[i].level > items[cur].level) cur = i;
    }
    for (int i = 0; cur >= 0 && i < count; ++i) {
        if (items[i].group != group_ || items[i].kind == kHoverPrompt) continue;
        if (items[i].value == items[cur].value) continue;
        if (second < 0 || items[i].level > items[second].level) second = i;
    }
    float lead = cur < 0 ? 0.0f : items[cur].level - (second < 0 ? 0.0f : items[second].level);
    bool is_current = cur >= 0 && items[cur].value == value_;

    if (cur < 0 || lead < kClearLead || kind_ == kHoverBackground) {
        // The group as a vertical list of rows like the target.
        float h = target.bottom - target.top;
        std::vector<float> ys;
        for (int i = 0; i < count; ++i) {
            const HoverItem& it = items[i];
            if (it.group != group_ || it.kind == kHoverPrompt) continue;
            if (std::fabs((it.bottom - it.top) - h) > kSameHeight) continue;
            if (it.right <= target.left || it.left >= target.right) continue;
            ys.push_back(centre_y(it));
        }
        std::sort(ys.begin(), ys.end());
        std::vector<float> rows;
        for (float y : ys)
            if (rows.empty() || y - rows.back() >= h * 0.5f) rows.push_back(y);
        float ty = centre_y(target);
        int ti = 0;
        for (int i = 0; i < static_cast<int>(rows.size()); ++i)
            if (std::fabs(rows[i] - ty) < std::fabs(rows[ti] - ty)) ti = i;
        // The run of evenly spaced rows through the target; the spacing is
        // taken from either neighbour and the longer run wins (the target
        // may be the first or last row, next to an unrelated line).
        int first = ti, last = ti;
        const int nrows = static_cast<int>(rows.size());
        for (int side = 0; side < 2; ++side) {
            int a = side == 0 ? ti - 1 : ti;
            if (a < 0 || a + 1 >= nrows) continue;
            float spacing = rows[a + 1] - rows[a];
            auto even = [&](float d) {
                return std::fabs(d - spacing) <= spacing * kSpacingTolerance;
            };
            int f = ti, l = ti;
            while (f > 0 && even(rows[f] - rows[f - 1])) --f;
            while (l + 1 < nrows && even(rows[l + 1] - rows[l])) ++l;
            if (l - f > last - first) {
                first = f;
                last = l;
            }
        }
        int row_count = last - first + 1;
        int target_row = ti - first;
        if (list_count == row_count && list_row >= 0 && list_row < list_count) {
            if (list_row == target_row) return drop(true);
            if (now_ms < next_step_ms_ || list_presses_ >= row_count) {
                if (now_ms >= last_step_ms_ + kGiveUpMs) return drop(kind_ != kHoverBackground);
                return 0;
            }
            ++list_presses_;
            last_step_ms_ = now_ms;
            next_step_ms_ = now_ms + kListInterval;
            return list_row > target_row ? kHoverUp : kHoverDown;
        }
        if (now_ms >= last_step_ms_ + kGiveUpMs) return drop(kind_ != kHoverBackground);
        return 0;
    }

    if (is_current) return drop(true);
    if (now_ms >= last_step_ms_ + kGiveUpMs) return drop(true);
    if (tries_ >= kMaxTries || now_ms < next_step_ms_) return 0;
    ++tries_;
    last_step_ms_ = now_ms;
    next_step_ms_ = now_ms + kItemInterval;
    const HoverItem& c = items[cur];
    float dx = centre_x(target) - centre_x(c);
    float dy = centre_y(target) - centre_y(c);
    if (kind_ == kHoverTab) return dx < 0 ? kHoverLeftTrigger : kHoverRightTrigger;
    if (std::fabs(dy) >= std::fabs(dx)) return dy < 0 ? kHoverUp : kHoverDown;
    return dx < 0 ? kHoverLeft : kHoverRight;
}

namespace {

HoverSources g_sources;
HoverEngine g_engine;
struct NotedPointer {
    bool moved = false, clicked = false;
    float x = 0, y = 0;
};
NotedPointer g_pointer;
HoverItem g_rects[kHoverMaxRects];

}  // namespace

HoverSources& hover_sources() { return g_sources; }
HoverEngine& hover_engine() { return g_engine; }

void hover_note_pointer(float x, float y, bool click) {
    g_pointer.x = x;
    g_pointer.y = y;
    if (click) g_pointer.clicked = true;
    else g_pointer.moved = true;
}

uint32_t hover_frame_step(uint64_t now_ms, bool press_busy) {
    if (!g_sources.menu_drawn_recently || g_sources.menu_drawn_recently() == 0) {
        g_pointer = NotedPointer{};
        return 0;
    }
    int n = g_sources.hit_rects ? g_sources.hit_rects(g_rects, kHoverMaxRects) : 0;
    n = std::clamp(n, 0, kHoverMaxRects);
    uint32_t code = 0;
    if (g_pointer.clicked) {
        code = g_engine.click(g_rects, n, g_pointer.x, g_pointer.y, now_ms);
    } else if (g_pointer.moved) {
        g_engine.move(g_rects, n, g_pointer.x, g_pointer.y, now_ms);
    }
    g_pointer = NotedPointer{};
    if (code || press_busy) return code;
    int row = g_sources.list_row ? g_sources.list_row() : -1;
    int first = 0;
    int rows = g_sources.list_position ? g_sources.list_position(&first) : 0;
    if (row >= 0) row -= first;
    return g_engine.step(g_rects, n, row, rows, now_ms);
}

void hover_reset() {
    g_sources = HoverSources{};
    g_engine.reset();
    g_pointer = NotedPointer{};
}
