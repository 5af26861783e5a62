// The settings store: integer options read and written by number.
#pragma once

#include <cstdint>

// The value of option number `option`; 0 for an option that is not set.
int32_t settings_get(int option);
void settings_set(int option, int32_t value);
