#include "guest/translated.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/env.h"

namespace guest {

thread_local constinit GuestContext tls_context = kContextTemplate;
uint8_t* guest_base = nullptr;
uint32_t capture_word = 0;

namespace {
// Lines printed so far; several guest threads may report at once.
std::atomic<int> g_unimpl_lines{0};
}

void recomp_unimplemented(const char* text, uint32_t address) {
    static const bool trap = platform::env_flag("RECOMP_UNIMPL_TRAP");
    if (!trap) {
        // Test first so a silent call never moves the counter (no wrap-around).
        if (g_unimpl_lines.load(std::memory_order_relaxed) >= 50) return;
        if (g_unimpl_lines.fetch_add(1, std::memory_order_relaxed) >= 50) return;
    }
    std::fprintf(stderr,
                 "[UNIMPL] untranslated instruction REACHED: `%s` at 0x%08X (a no-op; set RECOMP_UNIMPL_TRAP=1 to "
                 "stop here)\n",
                 text, address);
    std::fflush(stderr);
    if (trap) std::abort();
}

void ReturnStub0() { ret(ctx(), 0); }
void ReturnStub12() { ret(ctx(), 12); }
void ReturnStub20() { ret(ctx(), 20); }

}  // namespace guest
