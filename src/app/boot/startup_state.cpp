#include "app/boot/startup_state.h"

StartupState& startup_state() {
    static StartupState state;
    return state;
}
