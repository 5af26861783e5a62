// Process start-up. The launcher, the window and the guest boot come with the
// host application shell; until then the program reports what it can do.
#include <cstdio>

#include "guest/dispatch.h"

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    guest::guest_table_install_program();
    int flat = guest::BuildFlatDispatch();
    std::fprintf(stderr, "[BOOT] %u guest functions, flat dispatch %s\n", guest::GuestFunctionCount(),
                 flat ? "built" : "unavailable");
    std::fprintf(stderr, "[BOOT] the game cannot start yet: the kernel, the shell and the game code are not built\n");
    return 0;
}
