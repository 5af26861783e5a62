// The one game window: creation, the event pump with its hotkeys (F9 frame
// capture, F10 FPS overlay, F11 and Alt+Enter fullscreen), window-mode
// changes, the mouse-motion filter, the picture's letterbox, the window-system
// answers the Vulkan set-up needs, and the render options both renderers read.
//
// Everything works on one process-wide WindowState. The presentation code
// (pacer, swapchain, capture) reads its switches from any thread; the window
// itself is created, pumped and changed on the host shell's first thread.
//
// Window modes (the `fullscreen` setting): 0 a window with a frame, 1
// fullscreen on the desktop's display mode, 2 a borderless window covering
// the display.
#pragma once

#include <atomic>
#include <cstdint>

struct SDL_Window;
union SDL_Event;
// Vulkan handles without the Vulkan headers (64-bit handles are pointers to
// these incomplete types, so VkInstance etc. convert to them as they are).
struct VkInstance_T;
struct VkPhysicalDevice_T;
struct VkSurfaceKHR_T;

// The window's mode values.
inline constexpr int32_t kWindowFramed = 0;
inline constexpr int32_t kWindowFullscreen = 1;
inline constexpr int32_t kWindowBorderless = 2;

// The motions the host shell's mouse test script pushes carry this mouse id;
// the filter never drops them.
inline constexpr uint32_t kScriptedMouseId = 0x5C51;

// Frames captured after F9.
inline constexpr int32_t kCaptureFramesOnF9 = 120;

struct WindowState {
    std::atomic<SDL_Window*> window{nullptr};  // written once at creation

    // Mode that leaving fullscreen returns to: framed (0) or borderless (2).
    int32_t saved_mode = 0;
    // The windowed size (the size a return from fullscreen gets back).
    int32_t saved_width = 0;
    int32_t saved_height = 0;

    // Picture width/height; 0 stretches the picture over the whole window.
    std::atomic<double> aspect{4.0 / 3.0};
    std::atomic<int32_t> vsync{0};           // 0..3
    std::atomic<uint8_t> fps_overlay{0};
    std::atomic<uint8_t> picture_hidden{0};  // presents clear the window, no picture
    std::atomic<int32_t> capture_frames{0};  // frames still to capture after F9

    std::atomic<int32_t> refresh_hz{0};  // from the last poll (0: not known)
    int64_t next_refresh_poll = 0;       // monotonic microseconds

    // A window-mode request waiting for the pump.
    std::atomic<int32_t> pending_width{0};
    std::atomic<int32_t> pending_height{0};
    std::atomic<int32_t> pending_mode{0};
    std::atomic<int32_t> mode_request_pending{0};

    // The swapchain must be rebuilt before the next present (the swapchain
    // clears it when it does).
    std::atomic<uint8_t> recreate_swapchain{0};
    // Handshake between a mode change and a present: a present sets
    // present_busy for its whole duration and does nothing while
    // mode_change_busy is set; a mode change sets mode_change_busy and waits
    // (about 200 ms at most) for present_busy to clear.
    std::atomic<int32_t> mode_change_busy{0};
    std::atomic<int32_t> present_busy{0};
    // One second after the last mode change (monotonic microseconds).
    std::atomic<int64_t> mode_settle_deadline{0};

    // Render options pushed by the host shell.
    std::atomic<int32_t> options_pushed{0};
    std::atomic<int32_t> render_scale{0};
    std::atomic<int32_t> anisotropy{0};
    std::atomic<int32_t> shadow_scale{0};
    std::atomic<int32_t> msaa{1};
    // Raised by every nv2a_set_render_options; the NV2A renderer's present
    // takes it.
    std::atomic<int32_t> options_pending{0};

    // Vulkan: the instance the surface was made with, the surface (null when
    // none) and the instance extensions the window needs.
    std::atomic<VkInstance_T*> instance{nullptr};
    std::atomic<VkSurfaceKHR_T*> surface{nullptr};
    const char* extensions[16] = {};
    uint32_t extension_count = 0;

    // Mouse filter: the last window snapshot (x, y, width, height, display
    // width, height, refresh rate, masked flags).
    std::atomic<uint8_t> snapshot_valid{0};
    std::atomic<uint8_t> rebaseline{0};
    int32_t snapshot[8] = {};
};

// The process-wide state.
WindowState& nv2a_window_state();

// What the pump calls of the host shell. An empty entry does nothing. Filled
// by start-up before the window is created.
struct WindowShellHooks {
    void (*pads_host_poll)() = nullptr;        // first on every pump
    void (*mouse_capture_update)() = nullptr;  // second on every pump
    // Every polled event but SDL_QUIT, after the pump's own handling.
    void (*app_handle_event)(const SDL_Event& event) = nullptr;
    // Stores the window mode as the fullscreen setting (after F11/Alt+Enter).
    void (*settings_store_fullscreen)(int32_t mode) = nullptr;
    // Sets the window's icon, right after creation.
    void (*set_window_icon)(SDL_Window* window) = nullptr;
    // Render-option sources used when no options were pushed: the NV2A
    // renderer's texture-filter value (negative: none) and shadow scale
    // (0: none).
    int32_t (*renderer_texture_filter)() = nullptr;
    int32_t (*renderer_shadow_scale)() = nullptr;
};
WindowShellHooks& nv2a_window_hooks();

// --- Called by the host shell ---

// Starts SDL video and creates the window (title, size, mode, aspect, V-Sync
// 0..3). A mode-0 size larger than the usable area of display 0 is shrunk,
// its aspect kept. aspect > 0 is stored, < 0 stores 0 (stretch), 0 keeps the
// current one. 0, or -1 after "nv2a: SDL video: ..." or "nv2a: window: ...".
// VLK_TEST_HIDDEN creates the window hidden.
int nv2a_window_create(const char* title, int width, int height, int mode, double aspect, int vsync);
// One pass of the event loop: polls the pads, updates mouse capture, polls
// the display refresh once a second, applies a pending mode request, handles
// the hotkeys and hands every event to the host shell. False when SDL_QUIT
// was seen (later events stay queued).
bool nv2a_pump_events();
// (Re)installs the mouse-motion filter and forgets the snapshot.
void nv2a_install_event_filter();
// Stores a window-mode request for the next pump.
void nv2a_request_window_mode(int width, int height, int mode);
// -1 without a window; 1 fullscreen; 2 borderless; else 0 with the size.
int nv2a_window_get_state(int* width, int* height);
// The window's client size in any mode: 0 with the size, -1 without a window.
int nv2a_window_size(int* width, int* height);
// Stores max(x, 0) and returns it.
double nv2a_set_aspect(double x);
// A changed value is stored and raises recreate_swapchain.
void nv2a_set_vsync(int v);
int nv2a_get_vsync();
void nv2a_set_fps_overlay(int on);
bool nv2a_fps_overlay_enabled();
void nv2a_set_picture_hidden(int on);
// Stores the four options and raises options_pushed and options_pending.
void nv2a_set_render_options(int render_scale, int anisotropy, int shadow_scale, int msaa);

// The picture's rectangle inside an area of width x height at the stored
// aspect: full width, or full height when the width-fitted picture is too
// tall; centred. Integer results are truncated.
void nv2a_letterbox(int width, int height, int* x, int* y, int* w, int* h);
// The same rule for a given aspect (0: the whole area).
void nv2a_letterbox_for(double aspect, int width, int height, int* x, int* y, int* w, int* h);

// --- Called by the renderers ---

// The render options, each output optional and clamped: render scale 1..10;
// anisotropy 0, 2, 4, 8 or 16; shadow scale 1..10; MSAA 1, 2, 4 or 8. Without
// pushed options they come from the GPU configuration, the renderer's values
// and NV2A_TEX_FILTER, NV2A_SHADOW_SCALE, NV2A_MSAA. Returns the MSAA value
// before clamping.
int nv2a_get_render_options(int* render_scale, int* anisotropy, int* shadow_scale, int* msaa);
int nv2a_display_refresh_hz();

// The instance extensions the window's surface needs (at most 16), or null
// with *count 0 without a window or when SDL cannot say.
const char* const* nv2a_vulkan_instance_extensions(uint32_t* count);
// Stores the instance and creates the window's surface; on failure prints
// "nv2a: Vulkan surface: ..." and leaves the surface null. Nothing without a
// window.
void nv2a_vulkan_create_surface(VkInstance_T* instance);
// The window's surface (null when none).
VkSurfaceKHR_T* nv2a_vulkan_surface();
// Forgets the surface after its owner destroyed it (the presentation
// resources own its life).
void nv2a_vulkan_forget_surface();
// True without a surface; else whether the queue family can present to it.
bool nv2a_vulkan_can_present(VkPhysicalDevice_T* physical_device, uint32_t queue_family);

// --- Used by the presentation code ---

// Changes the window mode on the pump's thread (see the handshake above).
void nv2a_window_set_mode(int mode, int width, int height);
// Fits a window into its display's usable area; a size below 1 takes the
// window's size. A window larger than the room left by its frame is shrunk
// (aspect kept) and centred; otherwise it is centred only when asked. The
// size it gave the window goes to *applied_w, *applied_h when asked for (X11
// reports the new size only later, so reading it back at once may give the
// old one); 0 when it set none.
void nv2a_window_fit(SDL_Window* window, int width, int height, bool centre, int* applied_w = nullptr,
                     int* applied_h = nullptr);

// Destroys the window and forgets every state (tests; the run's window lasts
// until the process ends).
void nv2a_window_reset();
