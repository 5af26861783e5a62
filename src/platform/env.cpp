#include "platform/env.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {

namespace {

struct Cache {
    std::mutex mutex;
    // unique_ptr keeps each string's storage stable while the map grows.
    std::map<std::string, std::unique_ptr<std::optional<std::string>>> values;
};

Cache& cache() {
    static Cache* c = new Cache;  // never destroyed: read from exit handlers too
    return *c;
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

int env_int(const char* name, int fallback) {
    const char* v = env_get(name);
    return v ? std::atoi(v) : fallback;
}

long env_long(const char* name, long fallback) {
    const char* v = env_get(name);
    if (!v || !*v) return fallback;
    return std::strtol(v, nullptr, 0);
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
}

}  // namespace platform
