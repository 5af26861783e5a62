#include "app/program_table.h"

#include "audio/dsound_hooks.h"
#include "d3d/gpu_load_gate.h"
#include "game/registration.h"
#include "guest/dispatch.h"
#include "patches/fiber_deletion.h"

namespace app {

void program_table_build(guest::GuestTable& table) {
    game::register_all(table);
    guest::guest_register_overrides(table);
    d3d::register_overrides(table);
    audio::dsound_register_overrides(table);
    patches::register_overrides(table);
}

void program_table_install() {
    guest::GuestTable table;
    program_table_build(table);
    guest::guest_table_install(table);
}

}  // namespace app
