#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace testing_support {

namespace {

// Reads the display number Xvfb writes to fd (a line with the number) within
// the time limit; -1 when none came.
int read_display_number(int fd, int timeout_ms) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return -1;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        char buffer[32];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;  // the server ended before it said anything
        text.append(buffer, static_cast<size_t>(n));
        if (text.find('\n') != std::string::npos) break;
    }
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return -1;
    return std::atoi(text.c_str());
}

// Reads a binary PPM ("P6", maxval 255) into rgb.
bool parse_ppm(const std::string& data, std::vector<uint8_t>* rgb, int* width, int* height) {
    size_t pos = 0;
    auto next_number = [&](long* out) {
        for (;;) {
            while (pos < data.size() && std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
            if (pos < data.size() && data[pos] == '#') {
                while (pos < data.size() && data[pos] != '\n') ++pos;
                continue;
            }
            break;
        }
        size_t start = pos;
        while (pos < data.size() && std::isdigit(static_cast<unsigned char>(data[pos]))) ++pos;
        if (pos == start) return false;
        *out = std::strtol(data.substr(start, pos - start).c_str(), nullptr, 10);
        return true;
    };
    if (data.size() < 2 || data[0] != 'P' || data[1] != '6') return false;
    pos = 2;
    long w = 0, h = 0, maxval = 0;
    if (!next_number(&w) || !next_number(&h) || !next_number(&maxval) || maxval != 255) return false;
    ++pos;  // the one whitespace byte before the pixels
    const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
    if (w <= 0 || h <= 0 || data.size() - pos < bytes) return false;
    rgb->assign(data.begin() + static_cast<std::ptrdiff_t>(pos),
                data.begin() + static_cast<std::ptrdiff_t>(pos + bytes));
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}

}  // namespace

bool XvfbDisplay::have(const char* program) { return platform::program_on_path(program); }

std::unique_ptr<XvfbDisplay> XvfbDisplay::start(const Options& options, std::string* why_not) {
    auto fail = [&](const std::string& reason) {
        if (why_not) *why_not = reason;
        return nullptr;
    };
    if (!have("Xvfb")) return fail("Xvfb is not installed");
    if (options.window_manager && !have("openbox")) return fail("openbox is not installed");
    if (options.window_manager && !have("xdotool")) return fail("xdotool is not installed");

    std::unique_ptr<XvfbDisplay> display(new XvfbDisplay());
    display->width_ = options.width;
    display->height_ = options.height;

    // The write end is inherited by the server (it writes its display number
    // there); the read end stays ours.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("cannot make a pipe");
    ::fcntl(fds[1], F_SETFD, 0);
    display->server_ = std::make_unique<platform::ChildProcess>();
    const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
    const bool started = display->server_->start(
        {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp", "-noreset", "-br"},
        /*quiet=*/true);
    ::close(fds[1]);
    const int number = started ? read_display_number(fds[0], 10000) : -1;
    ::close(fds[0]);
    if (number < 0) {
        display->server_->terminate();
        display->server_->wait();
        display->server_.reset();
        return fail(started ? "Xvfb did not report a display within 10 s" : "Xvfb cannot be started");
    }
    display->name_ = ":" + std::to_string(number);
    display->env_ = std::make_unique<ScopedEnv>();
    display->env_->set("DISPLAY", display->name_.c_str());
    display->env_->set("WAYLAND_DISPLAY", nullptr);

    if (options.window_manager) {
        display->wm_ = std::make_unique<platform::ChildProcess>();
        if (!display->wm_->start({"openbox", "--sm-disable"}, /*quiet=*/true)) {
            display->wm_.reset();
            return fail("openbox cannot be started");
        }
        // The window manager has taken the screen once it publishes its
        // desktops on the root window.
        bool ready = false;
        for (int i = 0; i < 200 && !ready; ++i) {
            const platform::SpawnResult r = platform::spawn({"xdotool", "get_num_desktops"}, true, /*quiet=*/true);
            ready = r.started && r.exit_code == 0;
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (!ready) return fail("openbox did not manage the screen within 5 s");
    }
    return display;
}

XvfbDisplay::~XvfbDisplay() {
    if (wm_) {
        wm_->terminate();
        wm_->wait();
    }
    if (server_) {
        server_->terminate();
        server_->wait();
    }
    env_.reset();
}

int XvfbDisplay::xdotool(const std::vector<std::string>& args, std::string* output) const {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string ignored;
    return platform::run_capture(argv, output ? output : &ignored);
}

bool XvfbDisplay::screenshot_to_file(const std::string& path) const {
    if (!have("import")) return false;
    platform::SpawnResult r = platform::spawn({"import", "-display", name_, "-window", "root", "-depth", "8", path}, true, true);
    return r.started && r.exit_code == 0;
}

bool XvfbDisplay::screenshot(std::vector<uint8_t>* rgb, int* width, int* height) const {
    if (scratch_.path().empty()) return false;
    const std::string path = scratch_ / "root.ppm";
    if (!screenshot_to_file("ppm:" + path)) return false;
    std::optional<std::string> data = TempFolder::read(path);
    return data && parse_ppm(*data, rgb, width, height);
}

}  // namespace testing_support
