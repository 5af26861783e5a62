#include "app/fatal.h"

#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/env.h"
#include "platform/time.h"

namespace {

constexpr const char* kProgramName = "Kestro Vandel Umbra";

std::atomic<bool> g_stopping{false};

bool display_available() {
    const char* x11 = platform::env_get("DISPLAY");
    const char* wayland = platform::env_get("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

}  // namespace

void ui_fatal_missing_vulkan13(const char* detail) {
    if (g_stopping.exchange(true)) {
        // Another thread is ending the process; it must not race it to the exit.
        for (;;) platform::sleep_ms(1000);
    }
    std::string text = kProgramName;
    text += " needs a GPU and driver with Vulkan 1.3's dynamic rendering and synchronization2 (in Vulkan 1.3, or as "
            "extensions of an older one), and this system does not offer them:\n\n";
    text += detail ? detail : "";
    text += "\n\nPlease update your graphics driver. GPUs from before about 2016 (for example Nvidia's GTX 600 and "
            "700 series) are not supported.";
    std::fprintf(stderr, "[D3D] %s\n", text.c_str());
    std::fflush(nullptr);
    if (display_available()) SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, kProgramName, text.c_str(), nullptr);
    std::fflush(nullptr);
    // No exit handlers or static destructors: other threads are still running
    // on the objects they would tear down.
    std::_Exit(1);
}
