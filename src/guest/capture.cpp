// Capture, coverage, call trace and profile.
#include "guest/translated.h"

namespace guest {

int32_t recomp_capture_hook(uint32_t address) {
    (void)address;
    return 0;
}

}  // namespace guest
