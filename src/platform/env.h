// Environment variables, read once and cached. Every switch of the program goes
// through here so tests can set a variable and drop the cache.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The variable's value, or null when it is not set. The pointer stays valid
// until env_reset_cache().
const char* env_get(const char* name);
bool env_exists(const char* name);
// Set, non-empty and not starting with '0'.
bool env_flag(const char* name);
// atoi of the value; fallback when unset.
int env_int(const char* name, int fallback);
// strtol with base 0 (decimal, 0x hex, 0 octal); fallback when unset or empty.
long env_long(const char* name, long fallback);

// Sets (overwrite) or, with value null, removes a variable in the process
// environment and in the cache.
void env_set(const char* name, const char* value);
// Sets only when the variable is not already set. True when it was set.
bool env_set_default(const char* name, const char* value);

// Forgets every cached value (tests).
void env_reset_cache();

}  // namespace platform
