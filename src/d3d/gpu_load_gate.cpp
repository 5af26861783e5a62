#include "d3d/gpu_load_gate.h"

#include <cstdlib>

#include "app/settings.h"
#include "guest/translated.h"
#include "platform/env.h"

namespace guest {

namespace {
// The game's GPU frame-time dwords.
constexpr uint32_t kGpuFrameTimeLo = 0xD21690;
constexpr uint32_t kGpuFrameTimeHi = 0xD21694;
// Settings option: measure the GPU load.
constexpr int kOptionGpuLoad = 29;
}  // namespace

void d3d_gpu_load_gate() {
    GuestContext& c = ctx();
    const char* v = platform::env_get("VLK_GPU_LOAD");
    bool on = v ? std::atoi(v) != 0 : settings_get(kOptionGpuLoad) != 0;
    if (on) {
        // The game's own routine does its own return.
        if (GuestFn fn = LookupGuestFunction(kGpuFrameDoneAddress)) {
            fn();
            return;
        }
    }
    st32(kGpuFrameTimeLo, 0);
    st32(kGpuFrameTimeHi, 0);
    c.eax = 0;
    c.edx = 0;
    ret(c);
}

}  // namespace guest
