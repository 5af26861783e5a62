#include "d3d/gpu_load_gate.h"

#include <cstdlib>

#include "app/settings.h"
#include "d3d/hooks.h"
#include "guest/translated.h"
#include "platform/env.h"

namespace d3d {
using namespace guest;

namespace {

// The game's own routine, filled when the program's table is installed.
GuestFn g_original = nullptr;
}  // namespace

void GpuFrameDoneGate() {
    GuestContext& c = ctx();
    const char* v = platform::env_get("VLK_GPU_LOAD");
    bool on = v ? platform::env_number("VLK_GPU_LOAD", 0, INT32_MIN, INT32_MAX) != 0
                : settings_get(SettingsOption::DetailUnderLoad) != 0;
    if (on && g_original) {
        // The game's own routine does its own return.
        g_original();
        return;
    }
    st64(game::frame_loop_tasks_maths::kGpuFrameTicks, 0);
    c.eax = 0;
    c.edx = 0;
    ret(c);
}

void register_overrides(GuestTable& table) {
    table.add_override({kGpuFrameDoneAddress, GpuFrameDoneGate, "GpuFrameDone", &g_original});
    d3d_register_hook_overrides(table);
}

}  // namespace d3d
