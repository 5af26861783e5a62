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
// A whole number in [min, max]: decimal, or hexadecimal after "0x"/"0X", with
// an optional leading '-'; the whole value must be the number (no spaces, no
// suffix; a leading 0 is still decimal). Unset or empty gives fallback. Any
// other value that does not parse or lies outside [min, max] also gives
// fallback, after one warning line on stderr naming the variable, the value and
// the accepted range (once per variable until its value changes or the cache
// is dropped). The fallback itself need not lie in [min, max], so a caller can
// tell "not given" apart.
int64_t env_number(const char* name, int64_t fallback, int64_t min, int64_t max);

// One unsigned 32-bit number at p, in C's bases (decimal, 0x hex, 0 octal),
// for the list-valued switches (addresses, values, offsets). Returns the
// character after it, or null when p holds no number, a signed one, or one
// that does not fit 32 bits (such a value is refused, never cut down).
const char* parse_u32(const char* p, uint32_t* out);

// Sets (overwrite) or, with value null, removes a variable in the process
// environment and in the cache.
void env_set(const char* name, const char* value);
// Sets only when the variable is not already set. True when it was set.
bool env_set_default(const char* name, const char* value);

// Forgets every cached value (tests).
void env_reset_cache();

}  // namespace platform
