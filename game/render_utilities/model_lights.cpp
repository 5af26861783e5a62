// Model lights.
#include "game/render_utilities/model_lights.h"

#include "game/frame_loop_tasks_maths/base_matrix.h"
#include "game/frame_loop_tasks_maths/library_calls.h"
#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/render_utilities/cvtt.h"
#include "game/render_utilities/device_shadows.h"
#include "game/render_utilities/render_constants.h"
#include "guest/sse.h"
#include "guest/x87_math.h"

namespace game::render_utilities {
using namespace guest;
using namespace guest::sse;
using namespace xdk_direct3d;
using frame_loop_tasks_maths::call_stdcall;

namespace {

constexpr uint32_t kAmbientState = 115;
constexpr int32_t kHalfTurn = 32768;
constexpr uint32_t kMatrixBytes = 64;

uint32_t slot_at(uint32_t i) { return kLightTable + kLightSlotSize * i; }

// The low 8 bits of a colour channel times the channel scale, truncated.
uint32_t ambient_channel(uint32_t record, uint32_t channel) {
    return cvttss2si(mulss(ldf(record + kLightRecordAmbient + 4 * channel), ldf(kColourChannelScale))) & 0xff;
}

// An integer angle (65536 per turn) in radians, converted to f32 first.
float angle_radians(int32_t units) {
    return mulss(static_cast<float>(units), ldf(frame_loop_tasks_maths::kRadiansPerAngleUnitConstant));
}

}  // namespace

GUEST_FUNCTION(ApplyModelLights) {
    const uint32_t set = arg32(c, 1);
    int32_t count = lds32(set);
    if (count < 0) count = 0;  // Mended: a negative count switched slots below slot 0 off -> counts as 0
    const uint32_t first = ld32(set + 4);
    push32(c, c.esi);
    for (int32_t i = 0; i < count; ++i) {
        c.eax = static_cast<uint32_t>(i);
        c.esi = first + kLightRecordSize * static_cast<uint32_t>(i);
        call(c, SetupModelLight, kApplyModelLightsAddress);
    }
    c.esi = pop32(c);
    for (int32_t i = count; i < static_cast<int32_t>(kLightSlotCount); ++i) st32(slot_at(i) + kLightSlotOn, 0);
    return tail_jump(c, c.seh_ebp, ApplyLightTable);
}

GUEST_FUNCTION(SetupModelLight) {
    const uint32_t index = c.eax;
    const uint32_t record = c.esi;
    if (index >= kLightSlotCount) return ret(c);
    const uint32_t slot = slot_at(index);
    if (index == 0) {
        st32(kLightAmbientColour, 0xff000000u | ambient_channel(record, 0) << 16 | ambient_channel(record, 1) << 8 |
                                      ambient_channel(record, 2));
    }
    const uint32_t type = ld32(record + kLightRecordType);
    if (type == 0) {
        st32(slot + kD3dLightType, 0);
        st32(slot + kLightSlotOn, 0);
        return ret(c);
    }
    // Record type t takes the t-th set-up; the third is the cone light.
    if (type <= 3) {
        st32(slot + kLightSlotOn, 1);
        st32(slot + kD3dLightType, ld32(kLightTypeWords + 4 * (type - 1)));
        if (type == 3) {
            st32(slot + kD3dLightFalloff, ld32(frame_loop_tasks_maths::kUnitConstant));
            st32(slot + kD3dLightTheta, ld32(record + kLightRecordInnerCone));
            st32(slot + kD3dLightPhi, ld32(record + kLightRecordOuterCone));
        }
    }
    const float specular = ldf(kLightSpecularFactor);
    for (uint32_t i = 0; i < 3; ++i) {
        stf(slot + kLightSlotSpecularFactor + 4 * i, specular);
        const float diffuse = ldf(record + kLightRecordDiffuse + 4 * i);
        stf(slot + kD3dLightDiffuse + 4 * i, diffuse);
        stf(slot + kD3dLightSpecular + 4 * i, mulss(diffuse, specular));
    }
    const float yaw = angle_radians(lds32(record + kLightRecordYaw) - kHalfTurn);
    const float pitch = angle_radians(lds32(record + kLightRecordPitch));
    const double sin_yaw = x87_fsin(yaw), cos_yaw = x87_fcos(yaw);
    const double sin_pitch = x87_fsin(pitch), cos_pitch = x87_fcos(pitch);
    stf(slot + kD3dLightDirection + 0, static_cast<float>(x87_result(c, sin_yaw * cos_pitch)));
    stf(slot + kD3dLightDirection + 4, static_cast<float>(-sin_pitch));
    stf(slot + kD3dLightDirection + 8, static_cast<float>(x87_result(c, cos_yaw * cos_pitch)));
    for (uint32_t i = 0; i < 3; ++i) {
        st32(slot + kD3dLightPosition + 4 * i, ld32(record + kLightRecordPosition + 4 * i));
        st32(slot + kD3dLightAttenuation + 4 * i, ld32(record + kLightRecordAttenuation + 4 * i));
    }
    st32(slot + kD3dLightRange, ld32(record + kLightRecordRange));
    ret(c);
}

GUEST_FUNCTION(ApplyLightTable) {
    constexpr uint32_t r = kApplyLightTableAddress;
    if (ld32(shadow::kWorldTransform) != frame_loop_tasks_maths::kBaseMatrix) {
        move(ld32(kD3dDevice) + kD3dDeviceWorldTransform, frame_loop_tasks_maths::kBaseMatrix, kMatrixBytes);
        st32(kD3dDirtyFlags, ld32(kD3dDirtyFlags) | kD3dDirtyWorldTransform);
        st32(shadow::kWorldTransform, frame_loop_tasks_maths::kBaseMatrix);
    }
    c.esp -= kD3dLightSize;  // the Direct3D light built for each slot
    const uint32_t light = c.esp;
    for (uint32_t i = 0; i < kLightSlotCount; ++i) {
        bool on = false;
        if (ld32(slot_at(i) + kLightSlotOn) != 0) {
            c.ecx = i;
            c.eax = light;
            call_dispatch(c, screen_space_render_passes::kCopyLightToDeviceAddress, r);
            on = ld32(light + kD3dLightType) != 0;
        }
        if (on) {
            push32(c, light);
            push32(c, i);
            call_stdcall(c, kD3DDevice_SetLightAddress, r, 8);
        }
        push32(c, on ? 1 : 0);
        push32(c, i);
        call_stdcall(c, kD3DDevice_LightEnableAddress, r, 8);
    }
    c.esp += kD3dLightSize;
    const uint32_t ambient = ld32(kLightAmbientColour);
    if (ambient != ld32(shadow::render_state(kAmbientState))) {
        st32(shadow::render_state(kAmbientState), ambient);
        st32(library_render_state(kAmbientState), ambient);
        st32(kD3dDirtyFlags, ld32(kD3dDirtyFlags) | kD3dDirtyAmbient);
    }
    ret(c);
}

}  // namespace game::render_utilities
