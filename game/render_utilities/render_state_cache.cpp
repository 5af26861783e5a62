// The render-state cache.
#include "game/render_utilities/render_state_cache.h"

#include "game/render_utilities/device_shadows.h"

namespace game::render_utilities {
using namespace guest;
using namespace xdk_direct3d;

namespace {

constexpr int32_t kLastSimpleState = 91;
constexpr uint32_t kLastDeferredState = 135;
constexpr uint32_t kPSTextureModesState = 136;
constexpr uint32_t kFirstNamedState = 137;
constexpr uint32_t kLastNamedState = 165;

// The entry point of each named render state 137..165.
constexpr uint32_t kNamedStateEntries[kLastNamedState - kFirstNamedState + 1] = {
    kD3DDevice_SetRenderState_VertexBlendAddress,             // 137
    kD3DDevice_SetRenderState_FogColorAddress,                // 138
    kD3DDevice_SetRenderState_FillModeAddress,                // 139
    kD3DDevice_SetRenderState_BackFillModeAddress,            // 140
    kD3DDevice_SetRenderState_TwoSidedLightingAddress,        // 141
    kD3DDevice_SetRenderState_NormalizeNormalsAddress,        // 142
    kD3DDevice_SetRenderState_ZEnableAddress,                 // 143
    kD3DDevice_SetRenderState_StencilEnableAddress,           // 144
    kD3DDevice_SetRenderState_StencilFailAddress,             // 145
    kD3DDevice_SetRenderState_FrontFaceAddress,               // 146
    kD3DDevice_SetRenderState_CullModeAddress,                // 147
    kD3DDevice_SetRenderState_TextureFactorAddress,           // 148
    kD3DDevice_SetRenderState_ZBiasAddress,                   // 149
    kD3DDevice_SetRenderState_LogicOpAddress,                 // 150
    kD3DDevice_SetRenderState_EdgeAntiAliasAddress,           // 151
    kD3DDevice_SetRenderState_MultiSampleAntiAliasAddress,    // 152
    kD3DDevice_SetRenderState_MultiSampleMaskAddress,         // 153
    kD3DDevice_SetRenderState_MultiSampleModeAddress,         // 154
    kD3DDevice_SetRenderState_MultiSampleRenderTargetModeAddress,  // 155
    kD3DDevice_SetRenderState_ShadowFuncAddress,              // 156
    kD3DDevice_SetRenderState_LineWidthAddress,               // 157
    kD3DDevice_SetRenderState_SampleAlphaAddress,             // 158
    kD3DDevice_SetRenderState_Dxt1NoiseEnableAddress,         // 159
    kD3DDevice_SetRenderState_YuvEnableAddress,               // 160
    kD3DDevice_SetRenderState_OcclusionCullEnableAddress,     // 161
    kD3DDevice_SetRenderState_StencilCullEnableAddress,       // 162
    kD3DDevice_SetRenderState_RopZCmpAlwaysReadAddress,       // 163
    kD3DDevice_SetRenderState_RopZReadAddress,                // 164
    kD3DDevice_SetRenderState_DoNotCullUncompressedAddress,   // 165
};

constexpr int32_t kLastArrayTextureState = 11;
constexpr uint32_t kLastBitTableTextureState = 21;
constexpr uint32_t kLastBumpEnvState = 27;
constexpr uint32_t kTexCoordIndexState = 28;
constexpr uint32_t kBorderColorState = 29;
constexpr uint32_t kColorKeyColorState = 30;

void or_dirty(uint32_t bits) { st32(kD3dDirtyFlags, ld32(kD3dDirtyFlags) | bits); }

}  // namespace

GUEST_FUNCTION(SetRenderStateCached) {
    constexpr uint32_t r = kSetRenderStateCachedAddress;
    const uint32_t index = c.esi;
    const uint32_t value = c.edi;
    const uint32_t s = shadow::render_state(index);
    if (ld32(s) != value) {
        st32(s, value);
        if (static_cast<int32_t>(index) <= kLastSimpleState) {
            c.ecx = ld32(kD3dSimpleStateMethods + 4 * index);
            c.edx = value;
            call_dispatch(c, kD3DDevice_SetRenderState_SimpleAddress, r);
            st32(library_render_state(index), value);
        } else if (index <= kLastDeferredState) {
            or_dirty(ld32(kD3dDeferredStateBits + 4 * index));
            st32(library_render_state(index), value);
        } else if (index == kPSTextureModesState) {
            st32(ld32(kD3dDevice) + kD3dDevicePSTextureModes, value);
            or_dirty(kD3dDirtyPSTextureModes);
            st32(library_render_state(index), value);
        } else if (index <= kLastNamedState) {
            push32(c, value);
            frame_loop_tasks_maths::call_stdcall(c, kNamedStateEntries[index - kFirstNamedState], r, 4);
        }
    }
    c.eax = 0;
    ret(c);
}

GUEST_FUNCTION(SetTextureStateCached) {
    constexpr uint32_t r = kSetTextureStateCachedAddress;
    const uint32_t stage = c.eax;
    const uint32_t state = c.edi;
    const uint32_t value = arg32(c, 1);
    const uint32_t offset = shadow::kTextureStagePitch * stage + 4 * state;
    const uint32_t s = shadow::kTextureStates + offset;
    if (ld32(s) != value) {
        st32(s, value);
        if (static_cast<int32_t>(state) <= kLastArrayTextureState) {
            st32(kD3dTextureStates + offset, value);
            or_dirty(1u << (stage & 31));
        } else if (state <= kLastBitTableTextureState) {
            or_dirty(ld32(kD3dTextureStateBits + 4 * state));
            st32(kD3dTextureStates + offset, value);
        } else if (state <= kLastBumpEnvState) {
            push32(c, value);
            push32(c, state);
            c.eax = stage;
            frame_loop_tasks_maths::call_stdcall(c, kD3DDevice_SetTextureState_BumpEnvAddress, r, 8);
        } else if (state == kTexCoordIndexState) {
            push32(c, c.esi);
            push32(c, value);
            c.esi = stage;
            frame_loop_tasks_maths::call_stdcall(c, kD3DDevice_SetTextureState_TexCoordIndexAddress, r, 4);
            c.esi = pop32(c);
        } else if (state == kBorderColorState || state == kColorKeyColorState) {
            push32(c, c.ebx);
            c.eax = stage;
            c.ebx = value;
            call_dispatch(c, state == kBorderColorState ? kD3DDevice_SetTextureState_BorderColorAddress
                                                        : kD3DDevice_SetTextureState_ColorKeyColorAddress,
                          r);
            c.ebx = pop32(c);
        }
    }
    c.eax = 0;
    c.edx = offset;
    ret(c);
}

}  // namespace game::render_utilities
