// Host-side records that the kernel's first layer builds from guest records
// and hands to the host layer (the xbox_ functions).
#pragma once

#include <cstdint>

#include "platform/sync.h"

// A counted 8-bit string in host memory.
struct XboxAnsiString {
    uint16_t length = 0;          // bytes, without a terminator
    uint16_t maximum_length = 0;  // bytes
    char* buffer = nullptr;
};

// Object attributes in host form: the root directory as a host handle, the
// object's name as a host counted string.
struct XboxObjectAttributes {
    platform::Handle root_directory = platform::kNullHandle;
    XboxAnsiString* object_name = nullptr;
    uint32_t attributes = 0;
};
