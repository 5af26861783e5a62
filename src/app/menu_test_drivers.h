// Scripted input for automated runs: letters played into the overlay's
// settings tab (VLK_OPTIONS_TEST), the runtime menu opened and driven after a
// delay (VLK_MENU_TEST), and mouse events pushed over the game's menus
// (VLK_MOUSE_TEST). The scripts are plain classes driven by a clock so that
// tests can play them; the *_frame/_poll functions wire them to the variables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

union SDL_Event;

// Letters for the tab: "b" back, "d" down, "l" left, "o" select, "r" right,
// "u" up, any other letter nothing. One letter every 400 ms, the first 1000 ms
// after the script starts (its first call, or restart()).
class OptionsTestScript {
public:
    explicit OptionsTestScript(std::string letters) : letters_(std::move(letters)) {}
    void restart(uint64_t now_ms);
    // The code of the letter due at now (0 for none or for an unknown letter);
    // *letter is the letter taken, or 0 when none was due.
    int next(uint64_t now_ms, char* letter);
    bool done() const { return index_ >= letters_.size(); }

private:
    std::string letters_;
    size_t index_ = 0;
    bool started_ = false;
    uint64_t due_ms_ = 0;
};

// "ms[,letters]": after ms the runtime menu is requested; then the letters
// are played into the open menu one every 120 ms: "u", "d", "l", "r", "o",
// "b" as the codes 1..6 and "C" as a left click at the menu's point
// (860, 354).
struct MenuTestAction {
    enum Kind { kNone, kOpen, kKey, kClick } kind = kNone;
    int code = 0;
};
class MenuTestScript {
public:
    // False when text does not start with a number of ms.
    bool parse(const char* text);
    MenuTestAction step(uint64_t now_ms, bool menu_open);

private:
    uint64_t delay_ms_ = 0;
    std::string letters_;
    size_t index_ = 0;
    bool started_ = false, requested_ = false;
    uint64_t start_ms_ = 0, next_ms_ = 0;
};
inline constexpr float kMenuTestClickX = 860;
inline constexpr float kMenuTestClickY = 354;

// Letters "U"/"D" wheel up/down, "L"/"R" left/right click, "M" move, each
// optionally followed by "x,y" in the game picture's 720 x 480 space (the
// last position is kept otherwise; it starts at the centre).
struct MouseTestStep {
    char letter;
    float x, y;
};
// False (and out untouched) on a letter other than U, D, L, R, M, spaces and
// commas between steps aside, or on a malformed position.
bool mouse_test_parse(const char* text, std::vector<MouseTestStep>* out);

// One step every 500 ms, the first 1000 ms after start_seen first held.
class MouseTestScript {
public:
    explicit MouseTestScript(std::vector<MouseTestStep> steps) : steps_(std::move(steps)) {}
    // The step due at now, or null; start_seen: the game menu (or the tab)
    // is on screen.
    const MouseTestStep* step(uint64_t now_ms, bool start_seen);

private:
    std::vector<MouseTestStep> steps_;
    size_t index_ = 0;
    bool seen_ = false;
    uint64_t next_ms_ = 0;
};

// Where the mouse script's events go; null: SDL_PushEvent.
struct MenuTestHooks {
    int (*push_event)(SDL_Event* event) = nullptr;
};
MenuTestHooks& menu_test_hooks();

// The SDL events of one mouse step in window coordinates of window_id (the
// 720 x 480 point mapped through the game picture's rectangle, see
// pointer_hooks): one motion, one wheel, or a button down and up.
std::vector<SDL_Event> mouse_test_events(const MouseTestStep& step, uint32_t window_id);

// --- Wired to the variables (each read on first use) ---

// The tab's scripted code at now, or 0 (VLK_OPTIONS_TEST; VLK_OPTIONS_TEST_GO
// turning to a true number restarts the 1000 ms wait).
int options_test_poll(uint64_t now_ms);
// Once per frame: VLK_MENU_TEST.
void menu_test_frame(uint64_t now_ms);
// Once per frame: VLK_MOUSE_TEST (VLK_MOUSE_TEST_ON "tab": starts on the tab).
void mouse_test_frame(uint64_t now_ms);
// Forgets the wired scripts and the hooks (tests).
void menu_test_drivers_reset();
