// The host page protection bits of a Protect value (platform-internal).
#pragma once

#include <sys/mman.h>

#include "platform/address_space.h"

namespace platform {

inline int prot_bits(Protect p) {
    switch (p) {
        case Protect::None: return PROT_NONE;
        case Protect::Read: return PROT_READ;
        case Protect::ReadWrite: return PROT_READ | PROT_WRITE;
    }
    return PROT_NONE;
}

}  // namespace platform
