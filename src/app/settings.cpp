// The least of the settings store that the runtime needs until the store and
// settings.ini exist: values kept in memory, all starting at 0.
#include "app/settings.h"

#include <atomic>

namespace {
constexpr int kOptionCount = 64;
std::atomic<int32_t> g_values[kOptionCount];

int32_t get(int option) {
    if (option < 0 || option >= kOptionCount) return 0;
    return g_values[option].load(std::memory_order_relaxed);
}

void set(int option, int32_t value) {
    if (option < 0 || option >= kOptionCount) return;
    g_values[option].store(value, std::memory_order_relaxed);
}
}  // namespace

int32_t settings_get(SettingsOption option) { return get(static_cast<int>(option)); }
void settings_set(SettingsOption option, int32_t value) { set(static_cast<int>(option), value); }

