#include "platform/env.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace platform {

namespace {

struct Cache {
    std::mutex mutex;
    // unique_ptr keeps each string's storage stable while the map grows.
    std::map<std::string, std::unique_ptr<std::optional<std::string>>> values;
    // Variables whose rejected number has been reported (one line each).
    std::set<std::string> warned;
};

Cache& cache() {
    static Cache* c = new Cache;  // never destroyed: read from exit handlers too
    return *c;
}

// Decimal or 0x hex, optional leading '-', nothing else. Magnitudes past
// 2^63 are out of every range, so they fail here too.
std::optional<int64_t> parse_number(const char* text) {
    const char* p = text;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (*p == '\0') return std::nullopt;
    constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|
    uint64_t magnitude = 0;
    for (; *p; ++p) {
        unsigned digit;
        if (*p >= '0' && *p <= '9')
            digit = unsigned(*p - '0');
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            digit = unsigned(*p - 'a' + 10);
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            digit = unsigned(*p - 'A' + 10);
        else
            return std::nullopt;
        if (magnitude > (kLimit - digit) / base) return std::nullopt;
        magnitude = magnitude * base + digit;
    }
    if (negative) return magnitude == kLimit ? INT64_MIN : -static_cast<int64_t>(magnitude);
    if (magnitude >= kLimit) return std::nullopt;
    return static_cast<int64_t>(magnitude);
}

}  // namespace

const char* env_get(const char* name) {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.values.find(name);
    if (it == c.values.end()) {
        const char* v = std::getenv(name);
        auto slot = std::make_unique<std::optional<std::string>>();
        if (v) *slot = std::string(v);
        it = c.values.emplace(name, std::move(slot)).first;
    }
    return it->second->has_value() ? (*it->second)->c_str() : nullptr;
}

bool env_exists(const char* name) { return env_get(name) != nullptr; }

bool env_flag(const char* name) {
    const char* v = env_get(name);
    return v && v[0] != '\0' && v[0] != '0';
}

int64_t env_number(const char* name, int64_t fallback, int64_t min, int64_t max) {
    const char* v = env_get(name);
    if (!v || !*v) return fallback;
    std::optional<int64_t> n = parse_number(v);
    if (n && *n >= min && *n <= max) return *n;
    {
        Cache& c = cache();
        std::lock_guard<std::mutex> lock(c.mutex);
        if (!c.warned.insert(name).second) return fallback;
    }
    // The value as typed, cut short and with control characters blanked, so
    // the warning stays one line.
    char shown[68];
    size_t i = 0;
    for (; v[i] && i < 64; ++i) shown[i] = (static_cast<unsigned char>(v[i]) < 0x20 || v[i] == 0x7F) ? '?' : v[i];
    if (v[i]) {
        shown[i++] = '.';
        shown[i++] = '.';
        shown[i++] = '.';
    }
    shown[i] = '\0';
    std::fprintf(stderr,
                 "[ENV] %s=\"%s\" ignored: expected a whole number from %" PRId64 " to %" PRId64
                 " (decimal or 0x hex); using %" PRId64 "\n",
                 name, shown, min, max, fallback);
    return fallback;
}

void env_set(const char* name, const char* value) {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
    auto slot = std::make_unique<std::optional<std::string>>();
    if (value) *slot = std::string(value);
    c.warned.erase(name);  // a new value is judged afresh
    // Replacing the slot would invalidate pointers handed out earlier; keep the
    // old one alive (a few bytes per change, only tests and env.txt do this).
    auto it = c.values.find(name);
    if (it != c.values.end()) {
        static std::vector<std::unique_ptr<std::optional<std::string>>>* graveyard =
            new std::vector<std::unique_ptr<std::optional<std::string>>>;
        graveyard->push_back(std::move(it->second));
        it->second = std::move(slot);
    } else {
        c.values.emplace(name, std::move(slot));
    }
}

bool env_set_default(const char* name, const char* value) {
    if (env_exists(name)) return false;
    env_set(name, value);
    return true;
}

void env_reset_cache() {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.values.clear();
    c.warned.clear();
}

const char* parse_u32(const char* p, uint32_t* out) {
    if (!p || !((*p >= '0' && *p <= '9'))) return nullptr;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(p, &end, 0);
    if (end == p || errno == ERANGE || v > 0xFFFFFFFFull) return nullptr;
    *out = static_cast<uint32_t>(v);
    return end;
}

}  // namespace platform
