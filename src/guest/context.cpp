#include "guest/translated.h"

#include <cstdio>
#include <cstdlib>

#include "platform/env.h"

namespace guest {

thread_local GuestContext tls_context = kContextTemplate;
uint8_t* guest_base = nullptr;
uint32_t capture_word = 0;

namespace {
int g_unimpl_lines = 0;
}

void recomp_unimplemented(const char* text, uint32_t address) {
    static const bool trap = platform::env_flag("RECOMP_UNIMPL_TRAP");
    if (!trap && g_unimpl_lines >= 50) return;
    g_unimpl_lines++;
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
