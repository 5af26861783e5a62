#include "platform/console.h"

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool standard_error_discarded() {
    struct stat err;
    if (::fstat(STDERR_FILENO, &err) != 0) return true;  // closed
    struct stat null;
    if (::stat("/dev/null", &null) != 0) return false;
    return S_ISCHR(err.st_mode) && err.st_rdev == null.st_rdev;
}

}  // namespace platform
