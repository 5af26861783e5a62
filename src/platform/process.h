// Child programs and the program's own location.
#pragma once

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

}  // namespace platform
