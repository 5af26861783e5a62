// Fog parameters.
#include "game/render_utilities/fog.h"

#include <bit>
#include <numbers>

#include "game/frame_loop_tasks_maths/c_runtime.h"
#include "game/frame_loop_tasks_maths/render_state_presets.h"
#include "game/render_utilities/device_shadows.h"
#include "game/render_utilities/render_constants.h"
#include "guest/x87_math.h"

namespace game::render_utilities {
using namespace guest;
using namespace xdk_direct3d;

namespace {

constexpr uint32_t kFogEnableState = 92;
constexpr uint32_t kFogTableModeState = 93;
constexpr uint32_t kFogStartState = 94;
constexpr uint32_t kFogEndState = 95;
constexpr uint32_t kFogDensityState = 96;
constexpr uint32_t kFogColourState = 138;
constexpr uint32_t kLinearMode = 3;

bool exponential(uint32_t mode) { return mode == 1 || mode == 2; }

// The end at which the exponential fog reaches FogEndFactor.
uint32_t derived_end(uint32_t mode, float density) {
    if (density == 0.0f) return ld32(kFogDefaultEnd);
    double l = -x87_fyl2x(std::numbers::ln2, ldd(kFogEndFactor));
    if (mode == 2) l = x87_fsqrt(l);
    return std::bit_cast<uint32_t>(static_cast<float>(l / static_cast<double>(density)));
}

// fld channel; call _ftol: the channel truncated, low word.
uint32_t channel(GuestContext& c, uint32_t offset) {
    fpush(c, static_cast<double>(ldf(kFogParams + offset)));
    call(c, frame_loop_tasks_maths::_ftol, kApplyFogAddress);
    return c.eax;
}

}  // namespace

GUEST_FUNCTION(InitFog) {
    constexpr uint32_t r = kInitFogAddress;
    st32(kFogParams + kFogClearFollows, 0);
    for (uint32_t i = 0; i < 3; ++i) stf(kFogParams + kFogColour + 4 * i, 0.0f);
    st32(kFogParams + kFogColour + 12, ld32(kColourChannelScale));
    st32(kFogParams + kFogMode, kLinearMode);
    st32(kFogParams + kFogStart, ld32(kFogInitialStart));
    st32(kFogParams + kFogEnd, ld32(kFogInitialEnd));
    push32(c, std::bit_cast<uint32_t>(0.0f));
    call(c, SetFogDensity, r);
    c.esp += 4;  // the argument
    call(c, ApplyFog, r);
    ret(c);
}

GUEST_FUNCTION(SetFogDensity) {
    const uint32_t mode = ld32(kFogParams + kFogMode);
    if (exponential(mode)) {
        const float density = argf(c, 1);
        stf(kFogParams + kFogDensity, density);
        st32(kFogParams + kFogEnd, derived_end(mode, density));
    }
    ret(c);
}

GUEST_FUNCTION(UpdateFog) {
    const uint32_t settings = c.edx;
    move(kFogParams + kFogColour, settings, kFogSettingsSize);
    const uint32_t mode = ld32(kFogParams + kFogMode);
    if (exponential(mode)) {
        const uint32_t end = derived_end(mode, ldf(kFogParams + kFogDensity));
        stf(kFogParams + kFogStart, 0.0f);
        st32(kFogParams + kFogEnd, end);
        stf(settings + kFogStart - kFogColour, 0.0f);
        st32(settings + kFogEnd - kFogColour, end);
    }
    ret(c);
}

GUEST_FUNCTION(ApplyFog) {
    constexpr uint32_t r = kApplyFogAddress;
    const uint32_t mode = ld32(kFogParams + kFogMode);
    if (mode == 0) {
        if (ld32(shadow::render_state(kFogEnableState)) != 0) {
            st32(shadow::render_state(kFogEnableState), 0);
            st32(library_render_state(kFogEnableState), 0);
            st32(kD3dDirtyFlags, ld32(kD3dDirtyFlags) | kD3dDirtyFog);
        }
        return ret(c);
    }
    if (exponential(mode)) {
        stf(kFogParams + kFogStart, 0.0f);
        st32(kFogParams + kFogEnd, derived_end(mode, ldf(kFogParams + kFogDensity)));
    }
    set_deferred_state(kFogTableModeState, mode, kD3dDirtyFog);

    // Converted alpha first, as the colour packer does.
    const uint32_t alpha = channel(c, kFogColour + 12);
    const uint32_t red = channel(c, kFogColour + 0);
    const uint32_t green = channel(c, kFogColour + 4);
    const uint32_t blue = channel(c, kFogColour + 8);
    const uint32_t colour = (alpha & 0xff) << 24 | (red & 0xff) << 16 | (green & 0xff) << 8 | (blue & 0xff);
    set_named_state(c, kFogColourState, kD3DDevice_SetRenderState_FogColorAddress, colour, r);

    set_deferred_state(kFogStartState, ld32(kFogParams + kFogStart), kD3dDirtyFog);
    set_deferred_state(kFogEndState, ld32(kFogParams + kFogEnd), kD3dDirtyFog);
    set_deferred_state(kFogDensityState, ld32(kFogParams + kFogDensity), kD3dDirtyFog);

    push32(c, c.esi);
    if (ld32(kFogParams + kFogClearFollows) != 0) {
        c.esi = kFogParams + kFogColour;
        call(c, frame_loop_tasks_maths::SetClearColor, r);
    } else {
        // Black with the first alpha, built on the stack.
        push32(c, ld32(kColourChannelScale));
        push32(c, 0);
        push32(c, 0);
        push32(c, 0);
        c.esi = c.esp;
        call(c, frame_loop_tasks_maths::SetClearColor, r);
        c.esp += 16;
    }
    c.esi = pop32(c);
    ret(c);
}

}  // namespace game::render_utilities
