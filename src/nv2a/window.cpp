#include "nv2a/window.h"

#include <SDL2/SDL.h>

// Only the Vulkan types and the one function type looked up at run time: the
// GPU model does not link the Vulkan loader (SDL loads it for the window).
#define VK_NO_PROTOTYPES
#include <vulkan/vulkan_core.h>
#include <SDL2/SDL_vulkan.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "nv2a/gpu_start.h"
#include "nv2a/vblank.h"
#include "platform/env.h"
#include "platform/time.h"

static_assert(std::is_same_v<VkInstance, VkInstance_T*>, "VkInstance is a pointer to VkInstance_T");
static_assert(std::is_same_v<VkPhysicalDevice, VkPhysicalDevice_T*>, "VkPhysicalDevice is a pointer");
static_assert(std::is_same_v<VkSurfaceKHR, VkSurfaceKHR_T*>, "64-bit surface handles are pointers");

namespace {

WindowState g_state;
WindowShellHooks g_hooks;

// The window flags the mouse filter compares: fullscreen, fullscreen on the
// desktop, borderless, minimised, maximised.
constexpr uint32_t kSnapshotFlagMask = 0x10d1;
static_assert(kSnapshotFlagMask == (SDL_WINDOW_FULLSCREEN_DESKTOP | SDL_WINDOW_BORDERLESS | SDL_WINDOW_MINIMIZED |
                                    SDL_WINDOW_MAXIMIZED),
              "mask of the mode flags");

constexpr int64_t kOneSecondUs = 1'000'000;

int64_t now_us() { return static_cast<int64_t>(platform::monotonic_us()); }

SDL_Window* the_window() { return g_state.window.load(std::memory_order_acquire); }

int display_of(SDL_Window* window) {
    int index = SDL_GetWindowDisplayIndex(window);
    return index < 0 ? 0 : index;
}

// The window's snapshot for the mouse filter; values that cannot be read are 0.
void take_snapshot(SDL_Window* window, int32_t out[8]) {
    std::memset(out, 0, 8 * sizeof(int32_t));
    if (!window) return;
    SDL_GetWindowPosition(window, &out[0], &out[1]);
    SDL_GetWindowSize(window, &out[2], &out[3]);
    int index = SDL_GetWindowDisplayIndex(window);
    SDL_DisplayMode mode{};
    if (index >= 0 && SDL_GetCurrentDisplayMode(index, &mode) == 0) {
        out[4] = mode.w;
        out[5] = mode.h;
        out[6] = mode.refresh_rate;
    }
    out[7] = static_cast<int32_t>(SDL_GetWindowFlags(window) & kSnapshotFlagMask);
}

bool mouse_log_enabled() {
    static const bool on = platform::env_exists("VLK_MOUSE_LOG");
    return on;
}

// Motions caused by the window moving or changing mode (the pointer stays
// while the window moves under it) are not the player's: the first motion
// after any change of the window's place, size, mode or display is dropped,
// as is a motion without relative movement.
int SDLCALL mouse_filter(void*, SDL_Event* event) {
    if (event->type == SDL_WINDOWEVENT) {
        switch (event->window.event) {
            case SDL_WINDOWEVENT_SHOWN:
            case SDL_WINDOWEVENT_MAXIMIZED:
            case SDL_WINDOWEVENT_RESTORED:
            case SDL_WINDOWEVENT_ENTER:
            case SDL_WINDOWEVENT_FOCUS_GAINED: g_state.rebaseline.store(1); break;
            default: break;
        }
        return 1;
    }
    if (event->type != SDL_MOUSEMOTION) return 1;
    const SDL_MouseMotionEvent& m = event->motion;
    if (m.which == SDL_TOUCH_MOUSEID || m.which == kScriptedMouseId) return 1;
    if (SDL_GetRelativeMouseMode()) {
        g_state.rebaseline.store(1);
        return 1;
    }
    int32_t snapshot[8];
    take_snapshot(SDL_GetWindowFromID(m.windowID), snapshot);
    const bool changed = !g_state.snapshot_valid.load() || g_state.rebaseline.load() ||
                         std::memcmp(snapshot, g_state.snapshot, sizeof snapshot) != 0;
    std::memcpy(g_state.snapshot, snapshot, sizeof snapshot);
    g_state.snapshot_valid.store(1);
    g_state.rebaseline.store(0);
    const bool pass = !changed && (m.xrel != 0 || m.yrel != 0);
    if (!pass && mouse_log_enabled())
        std::fprintf(stderr, "[MOUSE] motion %d,%d rel %d,%d not the player's (window %d,%d %dx%d)\n", m.x, m.y,
                     m.xrel, m.yrel, snapshot[0], snapshot[1], snapshot[2], snapshot[3]);
    return pass ? 1 : 0;
}

// Removes the frame and lays the window over its display's bounds; false
// when the bounds are not known (the window stays where it is).
bool cover_display(SDL_Window* window) {
    SDL_Rect bounds{};
    if (SDL_GetDisplayBounds(display_of(window), &bounds) != 0) return false;
    SDL_SetWindowBordered(window, SDL_FALSE);
    // The window manager reports the frame's removal later; SDL places a
    // window by its frame's corner from the frame sizes it last heard of, so
    // a window placed before that lands off the display by the old frame.
    // Wait (at most about 100 ms) for the frame to be gone.
    for (int i = 0; i < 100; ++i) {
        int top = 0, left = 0, bottom = 0, right = 0;
        if (SDL_GetWindowBordersSize(window, &top, &left, &bottom, &right) != 0) break;
        if ((top | left | bottom | right) == 0) break;
        SDL_PumpEvents();
        SDL_Delay(1);
    }
    SDL_SetWindowPosition(window, bounds.x, bounds.y);
    SDL_SetWindowSize(window, bounds.w, bounds.h);
    return true;
}

int32_t clamp_scale(int32_t v) { return v < 2 ? 1 : v > 10 ? 10 : v; }
int32_t clamp_anisotropy(int32_t v) {
    if (v <= 0) return 0;
    if (v < 4) return 2;
    if (v < 8) return 4;
    if (v < 16) return 8;
    return 16;
}
int32_t clamp_msaa(int32_t v) {
    if (v < 2) return 1;
    if (v < 4) return 2;
    if (v < 8) return 4;
    return 8;
}

// atoi of a variable's value, or fallback when it is not set.
int32_t atoi_or(const char* value, int32_t fallback) { return value ? std::atoi(value) : fallback; }

}  // namespace

WindowState& nv2a_window_state() { return g_state; }
WindowShellHooks& nv2a_window_hooks() { return g_hooks; }

void nv2a_install_event_filter() {
    g_state.snapshot_valid.store(0);
    SDL_SetEventFilter(mouse_filter, nullptr);
}

int nv2a_window_create(const char* title, int width, int height, int mode, double aspect, int vsync) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "nv2a: SDL video: %s\n", SDL_GetError());
        return -1;
    }
    nv2a_install_event_filter();

    // A framed window larger than the desktop's usable area is shrunk first,
    // its aspect kept.
    if (mode == kWindowFramed) {
        SDL_Rect usable{};
        if (SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0 && width > 0 &&
            height > 0 && (width > usable.w || height > usable.h)) {
            const double s = std::fmin(static_cast<double>(usable.w) / width, static_cast<double>(usable.h) / height);
            width = static_cast<int>(width * s);
            height = static_cast<int>(height * s);
        }
    }

    uint32_t flags = SDL_WINDOW_VULKAN | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_RESIZABLE;
    if (platform::env_exists("VLK_TEST_HIDDEN")) flags |= SDL_WINDOW_HIDDEN;
    if (mode == kWindowFullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    if (mode == kWindowBorderless) flags |= SDL_WINDOW_BORDERLESS;
    SDL_Window* window =
        SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height, flags);
    if (!window) {
        std::fprintf(stderr, "nv2a: window: %s\n", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return -1;
    }
    g_state.window.store(window, std::memory_order_release);

    std::fprintf(stderr, "nv2a: window on %s\n", SDL_GetCurrentVideoDriver());
    SDL_StopTextInput();
    if (g_hooks.set_window_icon) g_hooks.set_window_icon(window);

    g_state.saved_mode = mode == kWindowBorderless ? kWindowBorderless : kWindowFramed;
    g_state.saved_width = width;
    g_state.saved_height = height;

    if (mode == kWindowBorderless) {
        cover_display(window);
    } else if (mode == kWindowFramed) {
        if (SDL_GetWindowFlags(window) & SDL_WINDOW_MAXIMIZED) SDL_RestoreWindow(window);
        nv2a_window_fit(window, width, height, true);
    }

    if (aspect > 0)
        g_state.aspect.store(aspect);
    else if (aspect < 0)
        g_state.aspect.store(0.0);
    g_state.vsync.store(vsync);
    // The vertical-blank thread follows the window's V-Sync setting.
    nv2a_vblank_set_vsync_query(nv2a_get_vsync);
    return 0;
}

void nv2a_window_fit(SDL_Window* window, int width, int height, bool centre, int* applied_w, int* applied_h) {
    int ignored_w = 0, ignored_h = 0;
    if (!applied_w) applied_w = &ignored_w;
    if (!applied_h) applied_h = &ignored_h;
    *applied_w = *applied_h = 0;
    if (!window) return;
    const bool sized = width >= 1 && height >= 1;
    if (!sized) {
        SDL_GetWindowSize(window, &width, &height);
        if (width < 1 || height < 1) return;
    }
    int index = SDL_GetWindowDisplayIndex(window);
    if (index < 1) index = 0;
    SDL_Rect usable{};
    if (SDL_GetDisplayUsableBounds(index, &usable) != 0) {
        if (sized) {
            SDL_SetWindowSize(window, width, height);
            *applied_w = width;
            *applied_h = height;
        }
        if (centre) SDL_SetWindowPosition(window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
        return;
    }
    int top = 0, left = 0, bottom = 0, right = 0;
    if (SDL_GetWindowBordersSize(window, &top, &left, &bottom, &right) != 0) top = left = bottom = right = 0;
    const int room_w = usable.w - (left + right);
    const int room_h = usable.h - (top + bottom);

    auto place_centred = [&](int w, int h) {
        SDL_SetWindowPosition(window, usable.x + left + (room_w - w) / 2, usable.y + top + (room_h - h) / 2);
    };
    if (room_w < 1 || room_h < 1 || (width <= room_w && height <= room_h)) {
        if (!sized) return;
        SDL_SetWindowSize(window, width, height);
        *applied_w = width;
        *applied_h = height;
        if (centre) place_centred(width, height);
        return;
    }
    const double s = std::fmin(static_cast<double>(room_w) / width, static_cast<double>(room_h) / height);
    const int new_w = static_cast<int>(width * s);
    const int new_h = static_cast<int>(height * s);
    std::fprintf(stderr, "nv2a: a %dx%d window is bigger than the display has room for (%dx%d): %dx%d\n", width,
                 height, room_w, room_h, new_w, new_h);
    SDL_SetWindowSize(window, new_w, new_h);
    *applied_w = new_w;
    *applied_h = new_h;
    place_centred(new_w, new_h);
}

void nv2a_window_set_mode(int mode, int width, int height) {
    SDL_Window* window = the_window();
    if (!window) return;
    const uint32_t flags = SDL_GetWindowFlags(window);
    g_state.mode_change_busy.exchange(1);
    bool present_done = false;
    for (int i = 0; i < 200; ++i) {
        if (!g_state.present_busy.load()) {
            present_done = true;
            break;
        }
        SDL_Delay(1);
    }
    if (!present_done && g_state.present_busy.load())
        std::fprintf(stderr, "nv2a: display mode change with a present still under way after 200 ms\n");
    SDL_Delay(20);

    const bool was_fullscreen = (flags & SDL_WINDOW_FULLSCREEN) != 0;
    const bool plain = (flags & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_BORDERLESS | SDL_WINDOW_MAXIMIZED)) == 0;
    if (mode == kWindowFullscreen && plain) {
        // The windowed size comes back when fullscreen ends.
        SDL_GetWindowSize(window, &g_state.saved_width, &g_state.saved_height);
        SDL_SetWindowBordered(window, SDL_TRUE);
        SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP);
    } else {
        if (mode != kWindowFullscreen && was_fullscreen) SDL_SetWindowFullscreen(window, 0);
        if (mode == kWindowFramed && was_fullscreen && (width <= 0 || height <= 0) && g_state.saved_width > 0 &&
            g_state.saved_height > 0) {
            width = g_state.saved_width;
            height = g_state.saved_height;
        }
        if (mode == kWindowFullscreen) {
            SDL_SetWindowBordered(window, SDL_TRUE);
            if (!was_fullscreen) SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP);
        } else {
            if (SDL_GetWindowFlags(window) & SDL_WINDOW_MAXIMIZED) SDL_RestoreWindow(window);
            if (mode == kWindowBorderless) {
                cover_display(window);
                g_state.saved_mode = kWindowBorderless;
            } else {
                const bool size_known = width > 0 && height > 0;
                SDL_SetWindowBordered(window, SDL_TRUE);
                int applied_w = 0, applied_h = 0;
                nv2a_window_fit(window, width, height, size_known && !was_fullscreen, &applied_w, &applied_h);
                if (size_known && applied_w > 0 && applied_h > 0) {
                    g_state.saved_width = applied_w;
                    g_state.saved_height = applied_h;
                }
                g_state.saved_mode = kWindowFramed;
            }
        }
    }

    g_state.mode_settle_deadline.store(now_us() + kOneSecondUs);
    g_state.recreate_swapchain.store(1);
    g_state.mode_change_busy.exchange(0);
}

void nv2a_request_window_mode(int width, int height, int mode) {
    g_state.pending_width.store(width);
    g_state.pending_height.store(height);
    g_state.pending_mode.store(mode);
    g_state.mode_request_pending.store(1, std::memory_order_release);
}

bool nv2a_pump_events() {
    if (g_hooks.pads_host_poll) g_hooks.pads_host_poll();
    if (g_hooks.mouse_capture_update) g_hooks.mouse_capture_update();

    SDL_Window* window = the_window();
    if (window) {
        const int64_t now = now_us();
        if (now >= g_state.next_refresh_poll) {
            SDL_DisplayMode mode{};
            if (SDL_GetCurrentDisplayMode(display_of(window), &mode) == 0) g_state.refresh_hz.store(mode.refresh_rate);
            g_state.next_refresh_poll = now + kOneSecondUs;
        }
    }

    if (g_state.mode_request_pending.exchange(0, std::memory_order_acquire) != 0)
        nv2a_window_set_mode(g_state.pending_mode.load(), g_state.pending_width.load(), g_state.pending_height.load());

    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        switch (event.type) {
            case SDL_QUIT: return false;
            case SDL_WINDOWEVENT:
                if (event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) g_state.recreate_swapchain.store(1);
                break;
            case SDL_KEYDOWN: {
                const SDL_Keysym& key = event.key.keysym;
                const bool repeat = event.key.repeat != 0;
                if (key.sym == SDLK_F10 && !repeat) {
                    g_state.fps_overlay.store(g_state.fps_overlay.load() ? 0 : 1);
                } else if (key.sym == SDLK_F9 && !repeat) {
                    g_state.capture_frames.store(kCaptureFramesOnF9);
                } else if (key.sym == SDLK_F11 || (key.sym == SDLK_RETURN && (key.mod & KMOD_ALT) != 0)) {
                    // Held down, the switch repeats: each repeat toggles again.
                    SDL_Window* w = the_window();
                    if (w) {
                        const bool fullscreen = (SDL_GetWindowFlags(w) & SDL_WINDOW_FULLSCREEN) != 0;
                        const int target = fullscreen ? g_state.saved_mode : kWindowFullscreen;
                        nv2a_window_set_mode(target, 0, 0);
                        if (g_hooks.settings_store_fullscreen) g_hooks.settings_store_fullscreen(target);
                    }
                }
                break;
            }
            default: break;
        }
        if (g_hooks.app_handle_event) g_hooks.app_handle_event(event);
    }
    return true;
}

int nv2a_window_get_state(int* width, int* height) {
    SDL_Window* window = the_window();
    if (!window) return -1;
    const uint32_t flags = SDL_GetWindowFlags(window);
    if (flags & SDL_WINDOW_FULLSCREEN) return 1;
    if (flags & SDL_WINDOW_BORDERLESS) return 2;
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    if (width) *width = w;
    if (height) *height = h;
    return 0;
}

int nv2a_window_size(int* width, int* height) {
    SDL_Window* window = the_window();
    if (!window) return -1;
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    if (width) *width = w;
    if (height) *height = h;
    return 0;
}

double nv2a_set_aspect(double x) {
    const double v = x > 0 ? x : 0.0;
    g_state.aspect.store(v);
    return v;
}

void nv2a_set_vsync(int v) {
    if (g_state.vsync.load() == v) return;
    g_state.vsync.store(v);
    g_state.recreate_swapchain.store(1);
}
int nv2a_get_vsync() { return g_state.vsync.load(); }

void nv2a_set_fps_overlay(int on) { g_state.fps_overlay.store(on ? 1 : 0); }
bool nv2a_fps_overlay_enabled() { return g_state.fps_overlay.load() != 0; }
void nv2a_set_picture_hidden(int on) { g_state.picture_hidden.store(on ? 1 : 0); }

void nv2a_set_render_options(int render_scale, int anisotropy, int shadow_scale, int msaa) {
    g_state.render_scale.store(render_scale);
    g_state.anisotropy.store(anisotropy);
    g_state.shadow_scale.store(shadow_scale);
    g_state.msaa.store(msaa);
    // The flags last: a reader that sees them sees the values.
    g_state.options_pushed.store(1, std::memory_order_release);
    g_state.options_pending.store(1, std::memory_order_release);
}

int nv2a_get_render_options(int* render_scale, int* anisotropy, int* shadow_scale, int* msaa) {
    int32_t scale, aniso, shadow, samples;
    if (g_state.options_pushed.load(std::memory_order_acquire)) {
        scale = g_state.render_scale.load();
        aniso = g_state.anisotropy.load();
        shadow = g_state.shadow_scale.load();
        samples = g_state.msaa.load();
    } else {
        scale = nv2a_scale;
        const int32_t filter = g_hooks.renderer_texture_filter ? g_hooks.renderer_texture_filter() : -1;
        if (filter >= 0) {
            aniso = filter;
        } else {
            const char* text = platform::env_get("NV2A_TEX_FILTER");
            aniso = text && std::strcmp(text, "original") == 0 ? 0 : 16;
        }
        const int32_t renderer_shadow = g_hooks.renderer_shadow_scale ? g_hooks.renderer_shadow_scale() : 0;
        shadow = renderer_shadow > 0 ? renderer_shadow : atoi_or(platform::env_get("NV2A_SHADOW_SCALE"), 1);
        samples = atoi_or(platform::env_get("NV2A_MSAA"), 1);
    }
    if (render_scale) *render_scale = clamp_scale(scale);
    if (anisotropy) *anisotropy = clamp_anisotropy(aniso);
    if (shadow_scale) *shadow_scale = clamp_scale(shadow);
    if (msaa) *msaa = clamp_msaa(samples);
    return samples;
}

int nv2a_display_refresh_hz() { return g_state.refresh_hz.load(); }

void nv2a_letterbox_for(double aspect, int width, int height, int* x, int* y, int* w, int* h) {
    int pw = width;
    int ph = aspect > 0 ? static_cast<int>(width / aspect) : height;
    if (ph > height) {
        ph = height;
        pw = static_cast<int>(aspect * height);
    }
    if (x) *x = (width - pw) / 2;
    if (y) *y = (height - ph) / 2;
    if (w) *w = pw;
    if (h) *h = ph;
}

void nv2a_letterbox(int width, int height, int* x, int* y, int* w, int* h) {
    nv2a_letterbox_for(g_state.aspect.load(), width, height, x, y, w, h);
}

const char* const* nv2a_vulkan_instance_extensions(uint32_t* count) {
    if (count) *count = 0;
    SDL_Window* window = the_window();
    if (!window) return nullptr;
    unsigned int n = 0;
    if (!SDL_Vulkan_GetInstanceExtensions(window, &n, nullptr) || n == 0) return nullptr;
    if (n > 16) n = 16;
    const char* names[16] = {};
    if (!SDL_Vulkan_GetInstanceExtensions(window, &n, names)) return nullptr;
    std::memcpy(g_state.extensions, names, sizeof names);
    g_state.extension_count = n;
    if (count) *count = n;
    return g_state.extensions;
}

void nv2a_vulkan_create_surface(VkInstance_T* instance) {
    SDL_Window* window = the_window();
    if (!window) return;
    g_state.instance.store(instance);
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    if (!SDL_Vulkan_CreateSurface(window, instance, &surface)) {
        std::fprintf(stderr, "nv2a: Vulkan surface: %s\n", SDL_GetError());
        g_state.surface.store(nullptr);
        return;
    }
    g_state.surface.store(surface);
}

VkSurfaceKHR_T* nv2a_vulkan_surface() { return g_state.surface.load(); }

void nv2a_vulkan_forget_surface() { g_state.surface.store(nullptr); }

bool nv2a_vulkan_can_present(VkPhysicalDevice_T* physical_device, uint32_t queue_family) {
    VkSurfaceKHR surface = g_state.surface.load();
    if (!surface) return true;
    VkInstance instance = g_state.instance.load();
    auto get_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(SDL_Vulkan_GetVkGetInstanceProcAddr());
    if (!get_proc || !instance) return false;
    auto support = reinterpret_cast<PFN_vkGetPhysicalDeviceSurfaceSupportKHR>(
        get_proc(instance, "vkGetPhysicalDeviceSurfaceSupportKHR"));
    if (!support) return false;
    VkBool32 supported = VK_FALSE;
    return support(physical_device, queue_family, surface, &supported) == VK_SUCCESS && supported == VK_TRUE;
}

void nv2a_window_reset() {
    SDL_Window* window = the_window();
    SDL_SetEventFilter(nullptr, nullptr);
    if (window) {
        SDL_DestroyWindow(window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    g_state.~WindowState();
    new (&g_state) WindowState();
    g_hooks = WindowShellHooks{};
}
