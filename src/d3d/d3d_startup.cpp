#include "d3d/d3d_startup.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/fatal.h"
#include "app/settings.h"
#include "d3d/front_end.h"
#include "d3d/gpu_state.h"
#include "platform/env.h"

namespace gpu {

namespace {
std::unique_ptr<Backend> no_vulkan_backend() { return nullptr; }
std::unique_ptr<Backend> unwrapped(std::unique_ptr<Backend> inner) { return inner; }
VulkanBackendFactory g_vulkan_factory = no_vulkan_backend;
RecordedBackendFactory g_recorded_factory = unwrapped;
}  // namespace

void SetVulkanBackendFactory(VulkanBackendFactory factory) {
    g_vulkan_factory = factory ? factory : no_vulkan_backend;
}
void SetRecordedBackendFactory(RecordedBackendFactory factory) {
    g_recorded_factory = factory ? factory : unwrapped;
}

std::unique_ptr<Backend> CreateVulkanBackend() { return g_vulkan_factory(); }
std::unique_ptr<Backend> CreateRecordedBackend(std::unique_ptr<Backend> inner) {
    return g_recorded_factory(std::move(inner));
}

}  // namespace gpu

namespace d3d {

bool d3d_recording = false;
std::atomic<int32_t> d3d_interp_mode{0};
bool d3d_interp_from_env = false;
uint8_t d3d_device_not_ready = 0;

namespace {

[[noreturn]] void shell_fatal(const char* detail) { ui_fatal_missing_vulkan13(detail); }
D3dFatalStop g_fatal = shell_fatal;

bool g_no_backend_told = false;
bool g_flip_read = false;
std::string g_flip_file;

// VLK_D3D_THREAD exactly "0".
bool thread_env_is_zero(const char* v) { return v && std::strcmp(v, "0") == 0; }

// VLK_INTERP as a mode: its number clamped to 0..3, a non-number 0.
int32_t interp_from_text(const char* v) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    if (end == v) return 0;
    if (n < 0 || (errno == ERANGE && n == LONG_MIN)) return 0;
    return n > 3 ? 3 : static_cast<int32_t>(n);
}

void wrap_backend(const char* why) {
    d3d_backend = gpu::CreateRecordedBackend(std::move(d3d_backend));
    d3d_recording = true;
    std::fprintf(stderr, "[D3D] drawing from a recording of the calls%s\n", why);
}

}  // namespace

void d3d_set_fatal_stop(D3dFatalStop stop) { g_fatal = stop ? stop : shell_fatal; }

void d3d_renderer_init() {
    d3d_initialised = 1;
    const char* renderer = platform::env_get("VLK_RENDERER");
    d3d_mirror = !(renderer && std::strcmp(renderer, "d3d") == 0);
    d3d_state.reset();
    d3d_backend.reset();
    d3d_backend = gpu::CreateVulkanBackend();
    if (!d3d_backend) {
        // No drawing back end in this build: the state is kept, every
        // back-end call is skipped.
        if (!g_no_backend_told) {
            g_no_backend_told = true;
            std::fprintf(stderr, "[D3D] no drawing back end: the renderer keeps its state only\n");
        }
    } else if (!d3d_backend->Init(640, 480)) {
        d3d_backend.reset();
        if (d3d_device_not_ready) {
            d3d_device_not_ready = 0;
            d3d_initialised = 0;
            return;
        }
        std::fprintf(stderr, "[D3D] renderer init failed\n");
        if (!d3d_mirror) g_fatal("The renderer could not start on this GPU (details above in the log).");
    }
    const char* interp = platform::env_get("VLK_INTERP");
    d3d_interp_mode = interp ? interp_from_text(interp) : settings_get(SettingsOption::FrameInterpolation);
    d3d_interp_from_env = interp != nullptr;
    if (d3d_backend) {
        const char* thread = platform::env_get("VLK_D3D_THREAD");
        const bool wanted = thread ? !thread_env_is_zero(thread)
                                   : settings_get(SettingsOption::RenderThread) != 0 || d3d_interp_mode != 0;
        if (wanted) wrap_backend("");
    }
    std::fprintf(stderr, "[D3D] renderer on (%s)\n", d3d_mirror ? "mirroring the NV2A emulation" : "drawing to the window");
}

void d3d_update_render_thread() {
    if (d3d_interp_from_env) return;
    if (!g_flip_read) {
        g_flip_read = true;
        if (const char* f = platform::env_get("VLK_DEBUG_INTERP_FLIP")) g_flip_file = f;
    }
    if (!g_flip_file.empty() && std::remove(g_flip_file.c_str()) == 0)
        settings_set(SettingsOption::FrameInterpolation,
                     (settings_get(SettingsOption::FrameInterpolation) + 1) % 4);
    const int32_t m = settings_get(SettingsOption::FrameInterpolation);
    if (m == d3d_interp_mode) return;
    if (m != 0 && d3d_backend && !d3d_recording) {
        // The player forbids the recording back end: the setting waits.
        if (thread_env_is_zero(platform::env_get("VLK_D3D_THREAD"))) return;
        wrap_backend(" (for Frame Interpolation)");
    }
    d3d_interp_mode = m;
}

void d3d_wait_frame() {
    if (d3d_backend) d3d_backend->WaitFrameDrawn();
}

void d3d_begin_visibility_test() {
    if (!d3d_initialised) d3d_renderer_init();
    std::lock_guard<std::recursive_mutex> lock(d3d_mutex);
    if (d3d_backend && !d3d_mirror) d3d_backend->BeginVisibilityTest();
}

void d3d_startup_reset_for_tests() {
    d3d_backend.reset();
    d3d_initialised = 0;
    d3d_mirror = false;
    d3d_recording = false;
    d3d_interp_mode = 0;
    d3d_interp_from_env = false;
    d3d_device_not_ready = 0;
    g_no_backend_told = false;
    g_flip_read = false;
    g_flip_file.clear();
    g_fatal = shell_fatal;
    gpu::SetVulkanBackendFactory(nullptr);
    gpu::SetRecordedBackendFactory(nullptr);
}

}  // namespace d3d
