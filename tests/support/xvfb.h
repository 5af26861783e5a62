// A private X server for window tests: Xvfb (black root window) on a display
// number of its own (it picks a free one and reports it through -displayfd),
// optionally with the openbox window manager (SDL reads no frame sizes and
// fullscreen switches do nothing useful without one), torn down when the
// fixture ends.
// While it lives, DISPLAY names it (the old value comes back afterwards).
//
// Tests that need it call XvfbDisplay::start and skip when it returns null:
// the reason says which tool is missing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/scoped_env.h"

namespace testing_support {

class XvfbDisplay {
public:
    struct Options {
        int width = 1280;
        int height = 720;
        bool window_manager = false;  // start openbox and wait until it manages the screen
    };

    // The running server, or null with *why_not saying what failed (a tool
    // missing, the server not coming up within 10 s).
    static std::unique_ptr<XvfbDisplay> start(const Options& options, std::string* why_not);
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // ":N".
    const std::string& name() const { return name_; }
    int width() const { return width_; }
    int height() const { return height_; }
    bool has_window_manager() const { return wm_ != nullptr; }

    // A screenshot of the root window (ImageMagick `import -window root`) as
    // 8-bit RGB, top row first. False when import is missing or fails.
    bool screenshot(std::vector<uint8_t>* rgb, int* width, int* height) const;
    // The same written to a file (the format follows the extension).
    bool screenshot_to_file(const std::string& path) const;

    // Runs xdotool with these arguments on this display; its exit code (-1
    // when it cannot run). The output goes to *output when given.
    int xdotool(const std::vector<std::string>& args, std::string* output = nullptr) const;

    // Whether a program the fixture uses is on PATH.
    static bool have(const char* program);

private:
    XvfbDisplay() = default;

    std::string name_;
    int width_ = 0;
    int height_ = 0;
    std::unique_ptr<platform::ChildProcess> server_;
    std::unique_ptr<platform::ChildProcess> wm_;
    std::unique_ptr<ScopedEnv> env_;
    TempFolder scratch_;
};

}  // namespace testing_support
