// Process start-up. The launcher, the window and the guest boot come with the
// host application shell; until then the program reports what it can do.
#include <cstdio>

#include "app/program_table.h"
#include "app/seams.h"
#include "audio/seams.h"
#include "guest/dispatch.h"
#include "kernel/seams.h"
#include "nv2a/seams.h"

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    // The guest core reaches the subsystems above it only through the seams
    // they fill here, from the bottom up, before any guest memory or code.
    kernel_install_seams();
    nv2a_install_seams();
    audio_install_seams();
    app_install_seams();
    app::program_table_install();
    int flat = guest::BuildFlatDispatch();
    std::fprintf(stderr, "[BOOT] %u guest functions, flat dispatch %s\n", guest::GuestFunctionCount(),
                 flat ? "built" : "unavailable");
    std::fprintf(stderr, "[BOOT] the game cannot start yet: the kernel, the shell and the game code are not built\n");
    return 0;
}
