#include "platform/dialogs.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// The picker programs in order of preference.
enum class Picker { None, Zenity, Kdialog };

Picker find_picker() {
    if (program_on_path("zenity")) return Picker::Zenity;
    if (program_on_path("kdialog")) return Picker::Kdialog;
    return Picker::None;
}

// Runs a picker and takes the one path it prints. Exit code 0 is a choice,
// 1 a cancel; anything else (it could not run, or failed) counts as a cancel
// too once it did start, so the caller simply offers the dialog again.
PickResult run_picker(const std::vector<std::string>& argv, std::string* path) {
    std::string output;
    int code = run_capture(argv, &output);
    if (code < 0) return PickResult::Unavailable;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    if (code != 0 || output.empty()) return PickResult::Cancelled;
    *path = output;
    return PickResult::Chosen;
}

std::string join(const std::vector<std::string>& parts, char separator) {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty()) out += separator;
        out += p;
    }
    return out;
}

}  // namespace

bool picker_available() { return find_picker() != Picker::None; }

PickResult pick_file(const std::string& title, const std::string& filter_name,
                     const std::vector<std::string>& patterns, std::string* path) {
    switch (find_picker()) {
    case Picker::Zenity:
        return run_picker({"zenity", "--file-selection", "--title=" + title,
                           "--file-filter=" + filter_name + " | " + join(patterns, ' '), "--file-filter=All files | *"},
                          path);
    case Picker::Kdialog:
        // kdialog's filter: patterns, then "|" and the description; lines
        // separated by newlines.
        return run_picker({"kdialog", "--title", title, "--getopenfilename", ".",
                           join(patterns, ' ') + "|" + filter_name + "\n*|All files"},
                          path);
    case Picker::None:
        break;
    }
    return PickResult::Unavailable;
}

PickResult pick_folder(const std::string& title, std::string* path) {
    switch (find_picker()) {
    case Picker::Zenity:
        return run_picker({"zenity", "--file-selection", "--directory", "--title=" + title}, path);
    case Picker::Kdialog:
        return run_picker({"kdialog", "--title", title, "--getexistingdirectory", "."}, path);
    case Picker::None:
        break;
    }
    return PickResult::Unavailable;
}

bool ProgressWindow::open(const std::string& title, const std::string& text, std::function<void()> on_cancel) {
    close();
    if (!program_on_path("zenity")) return false;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    bool started = child_.start({"zenity", "--progress", "--title=" + title, "--text=" + text, "--percentage=0",
                                 "--auto-close", "--width=440"},
                                false, fds[1]);
    ::close(fds[1]);
    if (!started) {
        ::close(fds[0]);
        return false;
    }
    // Updates are dropped rather than waited for when the window falls behind.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    fd_ = fds[0];
    text_ = text;
    last_percent_ = -2;
    closing_.store(false);
    ended_.store(false);
    watcher_ = std::thread([this, on_cancel = std::move(on_cancel)] {
        // Cancel and closing the window end zenity with a non-zero code; OK
        // (offered at 100 %) with 0.
        int code = child_.wait();
        if (!closing_.load() && code != 0 && on_cancel) on_cancel();
        ended_.store(true);
    });
    return true;
}

void ProgressWindow::send(const std::string& line) {
    if (fd_ < 0) return;
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the window is gone or busy
        done += size_t(n);
    }
}

void ProgressWindow::set(int value, const std::string& note) {
    if (fd_ < 0) return;
    if (value < 0) {
        if (last_percent_ != -1) send("# " + note + "\n0\n");
        last_percent_ = -1;
        return;
    }
    int percent = value / 10;
    if (percent == last_percent_) return;
    if (last_percent_ == -1) send("# " + text_ + "\n");
    last_percent_ = percent;
    send(std::to_string(percent) + "\n");
}

void ProgressWindow::close() {
    if (fd_ < 0) return;
    closing_.store(true);
    ::close(fd_);
    fd_ = -1;
    // The end of its input (or 100 %) ends the window by itself; one that is
    // still there after a second is ended.
    for (int i = 0; i < 100 && !ended_.load(); ++i) usleep(10000);
    child_.terminate();
    if (watcher_.joinable()) watcher_.join();
}

}  // namespace platform
