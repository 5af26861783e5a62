#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/env.h"

extern char** environ;

namespace platform {

std::string executable_path() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string executable_dir() {
    std::string path = executable_path();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

SpawnResult spawn(const std::vector<std::string>& argv, bool wait, bool quiet) {
    SpawnResult result;
    if (argv.empty() || argv[0].empty()) return result;

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    // The child starts with default signal actions and nothing blocked: caught
    // signals reset on exec anyway, but ignored ones and the calling thread's
    // blocked set would otherwise carry over into the other program.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int err = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        std::fprintf(stderr, "[PROC] cannot start %s: %s\n", args[0], std::strerror(err));
        return result;
    }
    result.started = true;
    result.pid = pid;

    if (wait) {
        int status = 0;
        pid_t r;
        do {
            r = waitpid(pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        if (r == pid && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    } else {
        // Nobody else waits for it: reap it when it ends so it does not linger
        // as a zombie for the rest of the session.
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
    return result;
}

bool program_on_path(const std::string& name) {
    if (name.empty()) return false;
    auto runnable = [](const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) return runnable(name);
    const char* path = env_get("PATH");
    // The same default search path posix_spawnp uses when PATH is unset.
    std::string dirs = path ? path : "/bin:/usr/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        // An empty entry means the current folder.
        std::string dir = end > start ? dirs.substr(start, end - start) : std::string(".");
        if (runnable(dir + "/" + name)) return true;
        start = end + 1;
    }
    return false;
}

namespace {

// posix_spawn attributes shared by the starters below: default signal actions
// and an empty mask in the child, as spawn() gives.
struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() {
        posix_spawnattr_init(&attr);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

std::vector<char*> arg_pointers(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

int run_capture(const std::vector<std::string>& argv, std::string* output) {
    output->clear();
    if (argv.empty() || argv[0].empty()) return -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    SpawnAttr attr;
    std::vector<char*> args = arg_pointers(argv);
    pid_t pid = -1;
    int err = posix_spawnp(&pid, args[0], &actions, &attr.attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (err != 0) {
        close(fds[0]);
        std::fprintf(stderr, "[PROC] cannot start %s: %s\n", args[0], std::strerror(err));
        return -1;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n > 0) {
            output->append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r == pid ? exit_code_of(status) : -1;
}

ChildProcess::~ChildProcess() {
    // A child still running is left to run; it is reaped so it never lingers.
    if (pid_ > 0) wait();
}

bool ChildProcess::start(const std::vector<std::string>& argv, bool quiet, int stdin_fd) {
    if (argv.empty() || argv[0].empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ > 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
    SpawnAttr attr;
    std::vector<char*> args = arg_pointers(argv);
    pid_t pid = -1;
    int err = posix_spawnp(&pid, args[0], &actions, &attr.attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        std::fprintf(stderr, "[PROC] cannot start %s: %s\n", args[0], std::strerror(err));
        return false;
    }
    pid_ = pid;
    ended_ = false;
    return true;
}

int ChildProcess::wait() {
    int pid;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pid = pid_;
    }
    if (pid <= 0) return -1;
    // Wait for the end without reaping: until it is reaped the id cannot be
    // reused, so terminate() may still signal it safely.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int status = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        pid_t r;
        do {
            r = waitpid(pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        pid_ = -1;
        if (r != pid) return -1;
    }
    return exit_code_of(status);
}

void ChildProcess::terminate() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ > 0 && !ended_) kill(pid_, SIGTERM);
}

}  // namespace platform
