#include "app/settings_screen.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "app/builtin_font.h"

namespace {

constexpr int kRowTop = 128;
constexpr int kRowPitch = 44;
constexpr int kButtonGap = 16;
constexpr int kSettingRows = 10;
constexpr int kAxisThreshold = 20000;
constexpr uint64_t kRepeatDelayMs = 400;
constexpr uint64_t kRepeatPeriodMs = 140;
constexpr uint64_t kMouseQuietMs = 500;

SettingsScreenHooks g_hooks;

const char* const kLabels[kSettingsScreenRows] = {
    "Aspect ratio",         "Window size", "Display",  "Render resolution",        "Anisotropic filtering",
    "Anti-aliasing (MSAA)", "Shadow resolution", "V-Sync", "Show FPS", "Skip intros and warnings",
    "Start game",           "Quit",
};
const char* const kAspectNames[5] = {"4:3", "16:9", "16:10", "21:9", "32:9"};
const char* const kDisplayNames[3] = {"Windowed", "Fullscreen", "Borderless"};

// A value's place in a cycle of allowed values (a value not in it counts as
// the last), moved one step.
int32_t step_cycle(int32_t value, const int32_t* list, int count, int direction) {
    int index = count - 1;
    for (int i = 0; i < count; ++i)
        if (list[i] == value) index = i;
    return list[((index + direction) % count + count) % count];
}

// (value mod n) in 0..n-1 for any sign.
int wrap(int64_t value, int n) { return static_cast<int>(((value % n) + n) % n); }

void set_colour(SDL_Renderer* renderer, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    SDL_SetRenderDrawColor(renderer, r, g, b, a);
}
void fill(SDL_Renderer* renderer, int x, int y, int w, int h) {
    const SDL_Rect rect{x, y, w, h};
    SDL_RenderFillRect(renderer, &rect);
}

constexpr uint32_t kBright = 0xEBEBEB;
constexpr uint32_t kDim = 0x9B9696;

}  // namespace

SettingsScreenHooks& settings_screen_hooks() { return g_hooks; }

void settings_screen_change(SettingsRecord* record, int row, int direction) {
    if (record == nullptr || (direction != -1 && direction != 1)) return;
    SettingsRecord& r = *record;
    switch (row) {
        case 0:
            r.aspect = wrap(int64_t{r.aspect} + direction, 5);
            settings_snap_window(record);
            break;
        case 1: {
            const int count = settings_window_preset_count(r.aspect);
            if (count <= 0) break;
            int index = settings_find_window_preset(r);
            if (index < 0) index = direction > 0 ? -1 : count;
            int32_t width = 0, height = 0;
            if (settings_window_preset(r.aspect, wrap(int64_t{index} + direction, count), &width, &height)) {
                r.window_width = width;
                r.window_height = height;
            }
            break;
        }
        case 2:
            r.fullscreen = wrap(int64_t{r.fullscreen} + 1 + (direction < 0 ? 1 : 0), 3);
            break;
        case 3:
            r.render_scale = wrap(int64_t{r.render_scale} + direction + 9, 10) + 1;
            break;
        case 4: {
            static const int32_t kList[] = {0, 2, 4, 8, 16};
            r.anisotropic_filtering = step_cycle(r.anisotropic_filtering, kList, 5, direction);
            break;
        }
        case 5: {
            static const int32_t kList[] = {1, 2, 4, 8};
            r.msaa = step_cycle(r.msaa, kList, 4, direction);
            break;
        }
        case 6: {
            static const int32_t kList[] = {1, 2, 4, 8, 10};
            r.shadow_resolution = step_cycle(r.shadow_resolution, kList, 5, direction);
            break;
        }
        case 7:
            r.vsync = settings_step_vsync(r.vsync, direction);
            break;
        case 8:
            r.show_fps = r.show_fps ? 0 : 1;
            break;
        case 9:
            r.skip_intro = r.skip_intro ? 0 : 1;
            break;
        default:
            break;
    }
}

void settings_screen_row_text(const SettingsRecord& record, int row, const char** label, char* value,
                              size_t value_size) {
    if (label) *label = row >= 0 && row < kSettingsScreenRows ? kLabels[row] : nullptr;
    if (value == nullptr || value_size == 0) return;
    value[0] = '\0';
    const SettingsRecord& r = record;
    switch (row) {
        case 0:
            std::snprintf(value, value_size, "%s", r.aspect >= 0 && r.aspect < 5 ? kAspectNames[r.aspect] : "?");
            break;
        case 1:
            std::snprintf(value, value_size, "%d x %d", r.window_width, r.window_height);
            break;
        case 2:
            std::snprintf(value, value_size, "%s",
                          r.fullscreen >= 0 && r.fullscreen < 3 ? kDisplayNames[r.fullscreen] : "?");
            break;
        case 3:
            if (r.render_scale >= 1 && r.render_scale <= 10)
                std::snprintf(value, value_size, "%dx %dx%d", r.render_scale, 720 * r.render_scale,
                              480 * r.render_scale);
            else
                std::snprintf(value, value_size, "?");
            break;
        case 4:
            if (r.anisotropic_filtering == 0) std::snprintf(value, value_size, "Off");
            else std::snprintf(value, value_size, "%dx", r.anisotropic_filtering);
            break;
        case 5:
            if (r.msaa < 2) std::snprintf(value, value_size, "Off");
            else std::snprintf(value, value_size, "%dx", r.msaa);
            break;
        case 6:
            if (r.shadow_resolution == 1) std::snprintf(value, value_size, "Original");
            else std::snprintf(value, value_size, "%dx", r.shadow_resolution);
            break;
        case 7:
            std::snprintf(value, value_size, "%s", settings_vsync_name(r.vsync));
            break;
        case 8:
            std::snprintf(value, value_size, "%s", r.show_fps ? "On" : "Off");
            break;
        case 9:
            std::snprintf(value, value_size, "%s", r.skip_intro ? "Yes" : "No");
            break;
        default:
            break;
    }
}

SDL_Texture* settings_screen_make_font_texture(SDL_Renderer* renderer) {
    std::vector<uint32_t> pixels;
    try {
        pixels.resize(kBuiltinFontAtlasPixels);
    } catch (const std::bad_alloc&) {
        SDL_SetError("out of memory for the font atlas");
        return nullptr;
    }
    builtin_font_atlas_argb(pixels.data());
    SDL_Texture* texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC,
                                             kBuiltinFontAtlasWidth, kBuiltinFontHeight);
    if (texture == nullptr) return nullptr;
    if (SDL_UpdateTexture(texture, nullptr, pixels.data(), kBuiltinFontAtlasWidth * 4) != 0) {
        SDL_DestroyTexture(texture);
        return nullptr;
    }
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
    SDL_SetTextureScaleMode(texture, SDL_ScaleModeLinear);
    return texture;
}

void settings_screen_draw_text(SDL_Renderer* renderer, SDL_Texture* font, const char* text, float x, float y, int size,
                               uint32_t colour, bool centred) {
    if (renderer == nullptr || font == nullptr || text == nullptr || size <= 0) return;
    if (centred) x -= static_cast<float>(static_cast<int64_t>(builtin_font_text_width(text, size))) / 2.0f;
    SDL_SetTextureColorMod(font, colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        const int glyph = builtin_font_glyph(*p);
        const int width = builtin_font_glyph_width(glyph);
        const float scaled = static_cast<float>(width) * size / kBuiltinFontHeight;
        const SDL_Rect src{builtin_font_glyph_x(glyph), 0, width, kBuiltinFontHeight};
        const SDL_FRect dst{x, y, scaled, static_cast<float>(size)};
        SDL_RenderCopyF(renderer, font, &src, &dst);
        x += scaled;
    }
}

SettingsScreen::SettingsScreen(SettingsRecord* record, uint64_t start_ms) : record_(record), start_ms_(start_ms) {}

int SettingsScreen::row_top(int row) { return kRowTop + kRowPitch * row + (row >= kSettingRows ? kButtonGap : 0); }

int SettingsScreen::row_at(int y) {
    if (y < kRowTop) return -1;
    const int row = y < kRowTop + kRowPitch * kSettingRows ? (y - kRowTop) / kRowPitch
                                                             : (y - kRowTop - kButtonGap) / kRowPitch;
    return row < kSettingsScreenRows ? row : -1;
}

void SettingsScreen::change(int direction) {
    if (selected_ >= 0 && selected_ < kSettingRows) settings_screen_change(record_, selected_, direction);
}

void SettingsScreen::move(int delta) { selected_ = wrap(int64_t{selected_} + delta, kSettingsScreenRows); }

void SettingsScreen::activate() {
    if (selected_ == kSettingsScreenStartRow) result_ = 1;
    else if (selected_ == kSettingsScreenQuitRow) result_ = 0;
    else change(+1);
}

void SettingsScreen::hold(int direction, uint64_t now_ms) {
    held_ = direction;
    next_repeat_ms_ = now_ms + kRepeatDelayMs;
}

void SettingsScreen::handle_event(const SDL_Event& event, uint64_t now_ms) {
    switch (event.type) {
        case SDL_QUIT:
            result_ = 0;
            break;
        case SDL_KEYDOWN:
            switch (event.key.keysym.sym) {
                case SDLK_RIGHT:
                case SDLK_d:
                    change(+1);
                    break;
                case SDLK_LEFT:
                case SDLK_a:
                    change(-1);
                    break;
                case SDLK_DOWN:
                case SDLK_s:
                    move(+1);
                    break;
                case SDLK_UP:
                case SDLK_w:
                    move(-1);
                    break;
                case SDLK_RETURN:
                case SDLK_KP_ENTER:
                case SDLK_SPACE:
                    activate();
                    break;
                case SDLK_ESCAPE:
                    result_ = 0;
                    break;
                default:
                    break;
            }
            break;
        case SDL_MOUSEMOTION: {
            if (now_ms < start_ms_ + kMouseQuietMs) break;
            const int row = row_at(event.motion.y);
            if (row >= 0) selected_ = row;
            break;
        }
        case SDL_MOUSEBUTTONDOWN: {
            const int row = row_at(event.button.y);
            if (row < 0) break;
            selected_ = row;
            if (row >= kSettingRows) activate();
            else change(event.button.x < 600 || event.button.button == SDL_BUTTON_RIGHT ? -1 : +1);
            break;
        }
        case SDL_CONTROLLERAXISMOTION: {
            const int axis = event.caxis.axis;
            if (axis != SDL_CONTROLLER_AXIS_LEFTX && axis != SDL_CONTROLLER_AXIS_LEFTY) break;
            const int unit = axis == SDL_CONTROLLER_AXIS_LEFTX ? 1 : 2;
            int direction = 0;
            if (event.caxis.value > kAxisThreshold) direction = unit;
            else if (event.caxis.value < -kAxisThreshold) direction = -unit;
            if (direction == 0) {
                if (held_ == unit || held_ == -unit) held_ = 0;
                break;
            }
            if (direction == held_) break;
            if (unit == 1) change(direction);
            else move(direction / 2);
            hold(direction, now_ms);
            break;
        }
        case SDL_CONTROLLERBUTTONDOWN:
            switch (event.cbutton.button) {
                case SDL_CONTROLLER_BUTTON_B:
                    result_ = 0;
                    break;
                case SDL_CONTROLLER_BUTTON_START:
                    selected_ = kSettingsScreenStartRow;
                    activate();
                    break;
                case SDL_CONTROLLER_BUTTON_A:
                    activate();
                    break;
                case SDL_CONTROLLER_BUTTON_DPAD_UP:
                    move(-1);
                    held_ = -2;
                    break;
                case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
                    move(+1);
                    held_ = +2;
                    break;
                case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
                    change(-1);
                    held_ = -1;
                    break;
                case SDL_CONTROLLER_BUTTON_DPAD_RIGHT:
                    change(+1);
                    held_ = +1;
                    break;
                default:
                    break;
            }
            next_repeat_ms_ = now_ms + kRepeatDelayMs;
            break;
        case SDL_CONTROLLERBUTTONUP:
            held_ = 0;
            break;
        case SDL_CONTROLLERDEVICEADDED:
            if (controller_ == nullptr && SDL_IsGameController(event.cdevice.which))
                controller_ = SDL_GameControllerOpen(event.cdevice.which);
            break;
        default:
            break;
    }
}

void SettingsScreen::tick(uint64_t now_ms) {
    if (held_ == 0 || now_ms < next_repeat_ms_) return;
    if (held_ == 2 || held_ == -2) move(held_ / 2);
    else change(held_);
    next_repeat_ms_ = now_ms + kRepeatPeriodMs;
}

void SettingsScreen::draw(SDL_Renderer* renderer, SDL_Texture* font) const {
    SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);
    set_colour(renderer, 14, 14, 18, 255);
    SDL_RenderClear(renderer);
    set_colour(renderer, 26, 8, 10, 255);
    fill(renderer, 0, 0, kSettingsScreenWidth, 96);
    set_colour(renderer, 200, 32, 40, 255);
    fill(renderer, 0, 94, kSettingsScreenWidth, 2);
    settings_screen_draw_text(renderer, font, "KESTRO VANDEL UMBRA", 480, 18, 44, kBright, true);
    settings_screen_draw_text(renderer, font, "Settings", 480, 64, 22, kDim, true);

    for (int row = 0; row < kSettingsScreenRows; ++row) {
        const int y = row_top(row);
        const bool selected = row == selected_;
        const char* label = nullptr;
        char value[64];
        settings_screen_row_text(*record_, row, &label, value, sizeof value);
        if (row < kSettingRows) {
            if (selected) {
                set_colour(renderer, 120, 16, 22, 200);
                fill(renderer, 60, y + 2, 840, 38);
            } else if (row % 2 == 1) {
                set_colour(renderer, 255, 255, 255, 18);
                fill(renderer, 60, y + 2, 840, 38);
            }
            const uint32_t colour = selected ? kBright : kDim;
            settings_screen_draw_text(renderer, font, label, 84, y + 9, 24, colour, false);
            settings_screen_draw_text(renderer, font, value, 736, y + 9, 24, kBright, true);
            settings_screen_draw_text(renderer, font, "<", 560, y + 9, 24, colour, false);
            settings_screen_draw_text(renderer, font, ">", 868, y + 9, 24, colour, false);
        } else {
            if (selected) set_colour(renderer, 120, 16, 22, 200);
            else set_colour(renderer, 255, 255, 255, 18);
            fill(renderer, 350, y + 2, 260, 38);
            settings_screen_draw_text(renderer, font, label, 480, y + 8, 26, selected ? kBright : kDim, true);
        }
    }

    settings_screen_draw_text(
        renderer, font,
        "Up/Down: choose    Left/Right: change    Enter / A: select    Start: play    Esc / B: quit", 480, 690, 17,
        kDim, true);
    settings_screen_draw_text(
        renderer, font,
        "More in the game: RECOMP SETTINGS on the main menu, or the pause menu's Settings tab --", 480, 712, 15,
        kDim, true);
    settings_screen_draw_text(
        renderer, font,
        "Display, Sound, Gameplay, Cheats and Controls. F11 toggles fullscreen, F10 the FPS counter.", 480, 732, 15,
        kDim, true);
}

int settings_screen_run(SettingsRecord* record) {
    if (record == nullptr) return 1;
    if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
        std::fprintf(stderr, "settings screen: %s\n", SDL_GetError());
        return 1;
    }
    if (g_hooks.install_event_filter) g_hooks.install_event_filter();

    SDL_Window* window = SDL_CreateWindow("Kestro Vandel Umbra", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                          kSettingsScreenWidth, kSettingsScreenHeight,
                                          SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* font = nullptr;
    if (window != nullptr) {
        SDL_StopTextInput();
        if (g_hooks.set_window_icon) g_hooks.set_window_icon(window);
        renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
        if (renderer == nullptr) renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    }
    if (renderer != nullptr) font = settings_screen_make_font_texture(renderer);
    if (font == nullptr) {
        std::fprintf(stderr, "settings screen unavailable: %s\n", SDL_GetError());
        if (renderer) SDL_DestroyRenderer(renderer);
        if (window) SDL_DestroyWindow(window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER);
        return 1;
    }

    SDL_RenderSetLogicalSize(renderer, kSettingsScreenWidth, kSettingsScreenHeight);
    SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);
    SettingsScreen screen(record, SDL_GetTicks64());
    for (int i = 0, n = SDL_NumJoysticks(); i < n; ++i) {
        if (SDL_IsGameController(i)) {
            screen.set_controller(SDL_GameControllerOpen(i));
            break;
        }
    }

    // Frames are paced by the renderer's vertical sync; without it (software
    // renderer) by a short sleep so that the loop does not spin.
    SDL_RendererInfo info{};
    const bool vsync = SDL_GetRendererInfo(renderer, &info) == 0 && (info.flags & SDL_RENDERER_PRESENTVSYNC) != 0;
    while (screen.result() < 0) {
        SDL_Event event;
        while (screen.result() < 0 && SDL_PollEvent(&event)) screen.handle_event(event, SDL_GetTicks64());
        screen.tick(SDL_GetTicks64());
        screen.draw(renderer, font);
        SDL_RenderPresent(renderer);
        if (!vsync) SDL_Delay(10);
    }

    if (screen.controller()) SDL_GameControllerClose(screen.controller());
    SDL_DestroyTexture(font);
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER);
    if (screen.result() == 1) {
        settings_save(*record);
        return 1;
    }
    return 0;
}
