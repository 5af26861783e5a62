// The settings screen: a small window shown before the game (with
// "--settings") where the player sets the display settings that matter before
// the game window opens, with the keyboard, the mouse or a game controller,
// and then starts the game or quits. It is drawn with SDL's 2D renderer and
// the built-in font, so it needs neither the game nor the GPU renderer, and it
// works on start-up's private settings record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/settings.h"

struct SDL_Renderer;
struct SDL_Texture;
struct SDL_Window;
union SDL_Event;
typedef struct _SDL_GameController SDL_GameController;

inline constexpr int kSettingsScreenRows = 12;
inline constexpr int kSettingsScreenStartRow = 10;
inline constexpr int kSettingsScreenQuitRow = 11;
inline constexpr int kSettingsScreenWidth = 960;
inline constexpr int kSettingsScreenHeight = 748;

// Services of the layers above the shell's core; start-up fills them. An
// empty entry does nothing.
struct SettingsScreenHooks {
    // The presentation's SDL event filter (relative-mouse watch).
    void (*install_event_filter)() = nullptr;
    // Gives a window the program's icon.
    void (*set_window_icon)(SDL_Window* window) = nullptr;
};
SettingsScreenHooks& settings_screen_hooks();

// Runs the screen on the record until the player starts or quits. Returns 1
// to go on with the start ("Start game", after settings_save of the record,
// or a screen that could not be shown: the record is then untouched), 0 when
// the player quit (nothing written).
int settings_screen_run(SettingsRecord* record);

// One step of row 0..9's value in direction -1 or +1; other rows and
// directions do nothing.
void settings_screen_change(SettingsRecord* record, int row, int direction);

// The label of a row (null outside 0..11) and its value text in value (size
// bytes, always terminated; empty for the two buttons and outside 0..9).
void settings_screen_row_text(const SettingsRecord& record, int row, const char** label, char* value,
                              size_t value_size);

// The built-in font's atlas as a static ARGB texture with alpha blending and
// linear filtering; null (SDL's error set) on failure.
SDL_Texture* settings_screen_make_font_texture(SDL_Renderer* renderer);

// Draws text with the atlas at size pixels high, colour 0xBBGGRR. With
// centred the text's scaled width (truncated to an integer) is halved and
// taken off x. Characters outside 32..126 draw as '?'.
void settings_screen_draw_text(SDL_Renderer* renderer, SDL_Texture* font, const char* text, float x, float y, int size,
                               uint32_t colour, bool centred);

// The screen's state and its handling of input, apart from the window, so
// that it can be driven with made-up events and times.
class SettingsScreen {
public:
    // The record is borrowed; start_ms is the time the window opened.
    SettingsScreen(SettingsRecord* record, uint64_t start_ms);

    // One SDL event at time now_ms. Controller events refer to the open
    // controller; the screen opens one on "controller added" when none is
    // open (through SDL).
    void handle_event(const SDL_Event& event, uint64_t now_ms);
    // The held direction's auto-repeat, once per frame.
    void tick(uint64_t now_ms);
    // One frame, in logical 960 x 748 coordinates (not presented).
    void draw(SDL_Renderer* renderer, SDL_Texture* font) const;

    // -1 while running, 0 quit, 1 start.
    int result() const { return result_; }
    int selected() const { return selected_; }
    // 0 none, -1/+1 change left/right, -2/+2 row up/down.
    int held() const { return held_; }

    // The row under a logical y, or -1.
    static int row_at(int y);
    // Top y of a row's slot.
    static int row_top(int row);

    void set_controller(SDL_GameController* controller) { controller_ = controller; }
    SDL_GameController* controller() const { return controller_; }

private:
    void change(int direction);
    void move(int delta);
    void activate();
    void hold(int direction, uint64_t now_ms);

    SettingsRecord* record_;
    uint64_t start_ms_;
    int selected_ = kSettingsScreenStartRow;
    SDL_GameController* controller_ = nullptr;
    int held_ = 0;
    uint64_t next_repeat_ms_ = 0;
    int result_ = -1;
};
