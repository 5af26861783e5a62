// Child programs and the program's own location.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace platform {

// Absolute path of the running executable ("" when unknown).
std::string executable_path();
// Folder of the running executable, without a trailing "/".
std::string executable_dir();

struct SpawnResult {
    bool started = false;  // the program was found and started
    int exit_code = -1;    // with wait: the exit code, -1 when it died by a signal
    int pid = -1;
};

// Starts argv[0] (searched on PATH) with the argument vector as given: no shell,
// no quoting. With wait, waits for it to end. stdout/stderr are inherited
// unless quiet (then they go to /dev/null).
SpawnResult spawn(const std::vector<std::string>& argv, bool wait, bool quiet = false);

// True when a program of that name is on PATH.
bool program_on_path(const std::string& name);

// Runs argv like spawn() with wait, with the child's standard output captured
// into *output (stderr is inherited). Returns the exit code, or -1 when the
// program cannot start or died by a signal.
int run_capture(const std::vector<std::string>& argv, std::string* output);

// A child program that another thread may end while one thread waits for it.
// terminate() never signals a process this object has already reaped, so a
// reused process id is never hit.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Starts argv (searched on PATH, no shell). False when it cannot start.
    // With stdin_fd >= 0 the child reads its standard input from that
    // descriptor (the caller keeps and closes its own copy).
    bool start(const std::vector<std::string>& argv, bool quiet = false, int stdin_fd = -1);
    // Waits for the child to end and reaps it: its exit code, or -1 when it
    // died by a signal or was never started.
    int wait();
    // Ends the child (SIGTERM) when it is still running. Any thread.
    void terminate();

private:
    std::mutex mutex_;
    int pid_ = -1;         // the started child, -1 when none
    bool ended_ = false;   // it has ended (a zombie until reaped): no more signals
};

}  // namespace platform
