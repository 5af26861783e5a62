#include "guest/translated.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/address_space.h"
#include "platform/env.h"

namespace guest {

thread_local constinit GuestContext tls_context = kContextTemplate;
uint8_t* guest_base = nullptr;
uint32_t capture_word = 0;

bool reserve_guest_window(platform::AddressSpace& space, uint64_t size) {
#if VLK_FIXED_GUEST_BASE
    if (space.reserve_at(size, kFixedGuestBase)) return true;
    const int e = errno;
    std::fprintf(stderr,
                 "guest window: cannot reserve 0x%llx bytes at the fixed address 0x%llx (%s%s); this build adds that "
                 "address to every guest access and cannot place the window elsewhere (a build with "
                 "-DVLK_FIXED_GUEST_BASE=OFF can)\n",
                 static_cast<unsigned long long>(size), static_cast<unsigned long long>(kFixedGuestBase),
                 std::strerror(e), e == EEXIST ? ": another guest window or mapping holds it" : "");
    errno = e;
    return false;
#else
    return space.reserve(size);  // logs its own failure
#endif
}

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
