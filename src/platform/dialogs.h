// Desktop file and folder pickers: zenity or kdialog when one of them is
// installed (started with an argument vector, never a shell line). Message
// boxes are SDL's (portable; app/setup_window.cpp shows them).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace platform {

// True when zenity or kdialog is on PATH.
bool picker_available();

enum class PickResult { Chosen, Cancelled, Unavailable };

// A file picker. filter_name names the patterns ("*.iso", "default.xbe", ...)
// a file must match; "All files" is offered beside them.
PickResult pick_file(const std::string& title, const std::string& filter_name,
                     const std::vector<std::string>& patterns, std::string* path);
// A folder picker.
PickResult pick_folder(const std::string& title, std::string* path);

// A progress window (zenity --progress) fed through a socket, so a window the
// player already closed never raises SIGPIPE here. The window has a Cancel
// button; closing or cancelling it calls on_cancel on a watcher thread.
class ProgressWindow {
public:
    ProgressWindow() = default;
    ProgressWindow(const ProgressWindow&) = delete;
    ProgressWindow& operator=(const ProgressWindow&) = delete;
    ~ProgressWindow() { close(); }

    // False when zenity is not installed or does not start.
    bool open(const std::string& title, const std::string& text, std::function<void()> on_cancel);
    bool is_open() const { return fd_ >= 0; }
    // Tenths of a percent (0..1000); a negative value shows note in place of
    // the text until the next value of 0 or more.
    void set(int value, const std::string& note = {});
    // Ends the window (and the watcher) without calling on_cancel.
    void close();

private:
    void send(const std::string& line);

    ChildProcess child_;
    int fd_ = -1;
    std::string text_;
    int last_percent_ = -2;
    std::atomic<bool> closing_{false};
    std::atomic<bool> ended_{false};
    std::thread watcher_;
};

}  // namespace platform
