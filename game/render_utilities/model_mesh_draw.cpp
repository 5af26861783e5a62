// Model mesh drawing.
#include "game/render_utilities/model_mesh_draw.h"

#include <atomic>
#include <cstdio>

#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/render_utilities/d3d_entries.h"
#include "game/render_utilities/device_shadows.h"
#include "game/render_utilities/model_mesh.h"
#include "game/render_utilities/packed_resources.h"
#include "game/render_utilities/render_constants.h"
#include "game/render_utilities/render_groups.h"
#include "game/render_utilities/render_state_cache.h"
#include "guest/sse.h"

namespace game::render_utilities {
using namespace guest;
using namespace xdk_direct3d;
using frame_loop_tasks_maths::call_stdcall;

namespace {

// Render states and the push-buffer methods of the simple ones, as the game's
// code names them.
constexpr uint32_t kStateFog = 92;
constexpr uint32_t kStateLighting = 102;
constexpr uint32_t kStateSpecular = 103;
constexpr uint32_t kStateDiffuseSource = 111;
constexpr uint32_t kStateAmbientSource = 112;
constexpr uint32_t kStateAlphaBlend = 59, kMethodAlphaBlend = 0x40304;
constexpr uint32_t kStateAlphaTest = 61, kMethodAlphaTest = 0x40340;
constexpr uint32_t kStateSourceBlend = 62, kMethodSourceBlend = 0x40344;
constexpr uint32_t kStateDestinationBlend = 63, kMethodDestinationBlend = 0x40348;
constexpr uint32_t kStateZWrite = 64, kMethodZWrite = 0x4035c;
constexpr uint32_t kStateStencilReference = 71, kMethodStencilReference = 0x40368;
constexpr uint32_t kStateBlendColour = 75, kMethodBlendColour = 0x4034c;
constexpr uint32_t kStateVertexBlend = 137;
constexpr uint32_t kStateZEnable = 143;
constexpr uint32_t kStateStencilEnable = 144;
constexpr uint32_t kStateCullMode = 147;
constexpr uint32_t kStateTextureFactor = 148;
constexpr uint32_t kDirtyLighting = 0x1200, kDirtySpecular = 0x3000, kDirtyStageStates = 0x800, kDirtyTransformFlags = 0x400;
constexpr uint32_t kAlphaSourceBlend = 0x302;
constexpr uint32_t kBlendOne = 1;
constexpr uint32_t kFadedSourceBlend = 0x8001;
constexpr uint32_t kTriangleStrip = 6;
constexpr uint32_t kIndexDataPrefix = 12;
constexpr uint32_t kStream0 = 0;
// Texture-stage states.
constexpr uint32_t kStageColourOp = 12, kStageAlphaOp = 16;
constexpr uint32_t kTexCoordIndexState = 28;
constexpr uint32_t kTransformFlagsState = 21;

std::atomic<bool> g_fifth_stage_reported{false};

// A render state with its own entry point (stack 1 = value, released by the
// entry point); the library's array follows.
void set_entry_state(GuestContext& c, uint32_t index, uint32_t entry, uint32_t value, uint32_t ret_addr) {
    const uint32_t s = shadow::render_state(index);
    if (ld32(s) == value) return;
    st32(s, value);
    push32(c, value);
    call_stdcall(c, entry, ret_addr, 4);
    st32(library_render_state(index), value);
}

// A texture-stage state the library reads from its array: shadow, array,
// dirty bits.
void set_deferred_stage_state(uint32_t stage, uint32_t state, uint32_t value, uint32_t dirty) {
    const uint32_t s = shadow::texture_state(stage, state);
    if (ld32(s) == value) return;
    st32(s, value);
    st32(kD3dTextureStates + kD3dTextureStagePitch * stage + 4 * state, value);
    st32(kD3dDirtyFlags, ld32(kD3dDirtyFlags) | dirty);
}

void set_texture(GuestContext& c, uint32_t stage, uint32_t texture, uint32_t ret_addr) {
    const uint32_t s = shadow::kStageTextures + 4 * stage;
    if (ld32(s) == texture) return;
    st32(s, texture);
    c.eax = stage;
    push32(c, texture);
    call_stdcall(c, kD3DDevice_SetTextureAddress, ret_addr, 4);
}

void set_transform(GuestContext& c, uint32_t state, uint32_t matrix, uint32_t ret_addr) {
    const uint32_t s = shadow::kTransforms + 4 * state;
    if (ld32(s) == matrix) return;
    st32(s, matrix);
    c.eax = state;
    c.edx = matrix;
    call_dispatch(c, kD3DDevice_SetTransformAddress, ret_addr);
}

// The stage commands of kinds 7, 8 and 9 for stage s.
void run_stage_command(GuestContext& c, uint32_t command, uint32_t stage, uint32_t ret_addr) {
    // Mended: a stage of 4 or more writes past the four-stage shadows -> ignored
    if (stage >= kShadowStageCount) return;
    const uint32_t a = ld32(command + kRenderCommandA);
    const uint32_t b = ld32(command + kRenderCommandB);
    switch (ld8(command + kRenderCommandKind)) {
        case 7: {
            const uint32_t saved_edi = c.edi;
            c.eax = stage;
            c.edi = a;
            push32(c, b);
            call(c, SetTextureStateCached, ret_addr);
            c.esp += 4;  // the argument
            c.edi = saved_edi;
            break;
        }
        case 8: set_transform(c, stage + 2, b, ret_addr); break;
        case 9: set_texture(c, stage, a, ret_addr); break;
        default: break;
    }
}

void run_device_command(GuestContext& c, uint32_t command, uint32_t ret_addr) {
    c.eax = command;
    call(c, RunDeviceCommand, ret_addr);
}

// The call command: A with B (and for kind 11 the mesh) as stack arguments.
void run_call(GuestContext& c, uint32_t command, uint32_t kind, uint32_t mesh, uint32_t ret_addr) {
    const uint32_t a = ld32(command + kRenderCommandA);
    const uint32_t b = ld32(command + kRenderCommandB);
    if (kind == kCommandKindCallWithContext) {
        push32(c, mesh);
        push32(c, b);
        call_dispatch(c, a, ret_addr);
        c.esp += 8;  // the arguments
    } else if (kind == kCommandKindCall) {
        push32(c, b);
        call_dispatch(c, a, ret_addr);
        c.esp += 4;  // the argument
    }
}

void run_hooks(GuestContext& c, uint32_t mesh, uint32_t table, uint32_t ret_addr) {
    for (uint32_t i = 0; i < kMeshHookBytes; ++i) {
        const uint8_t h = ld8(mesh + kMeshHooks + i);
        if (h == 0) break;
        const uint32_t fn = ld32(table + 4 * h);
        if (fn == 0) continue;
        push32(c, mesh);
        call_dispatch(c, fn, ret_addr);
        c.esp += 4;  // the argument
    }
}

void run_list(GuestContext& c, uint32_t first, uint32_t mesh, uint32_t ret_addr) {
    const uint32_t saved_edi = c.edi;
    c.eax = first;
    c.edi = mesh;
    call(c, RunRenderCommands, ret_addr);
    c.edi = saved_edi;
}

// The C runtime's conversion of opacity times the colour scale: the x87
// product of two singles is exact, then truncated toward zero (low word).
uint32_t colour_byte(float opacity) {
    const double product = static_cast<double>(opacity) * static_cast<double>(ldf(kColourChannelScale));
    if (!(product > -9.2233720368547758e18 && product < 9.2233720368547758e18)) return 0;  // the integer indefinite's low word
    return static_cast<uint32_t>(static_cast<int64_t>(product));
}

uint32_t item_address(uint32_t mesh, uint32_t n) {
    return mesh + (ld32(mesh + kMeshLighting) != 0 ? kMeshLitSize : kMeshSize) + kStageItemSize * n;
}

}  // namespace

GUEST_FUNCTION(GetMeshTextureStage) {
    const uint32_t n = c.eax;
    c.eax = n >= ld32(c.ecx + kMeshItemCount) ? 0 : item_address(c.ecx, n);
    ret(c);
}

GUEST_FUNCTION(SetWorldMatrixDirect) {
    const uint32_t matrix = c.eax;
    if (ld32(shadow::kWorldTransform) != matrix) {
        st32(shadow::kWorldTransform, matrix);
        move(ld32(kD3dDevice) + kD3dDeviceWorldTransform, matrix, 64);
        st32(kD3dDirtyFlags, ld32(kD3dDirtyFlags) | kD3dDirtyWorldTransform);
    }
    ret(c);
}

GUEST_FUNCTION(DrawMeshGeometry) {
    constexpr uint32_t r = kDrawMeshGeometryAddress;
    const uint32_t mesh = c.eax;
    const uint32_t kind = ld32(mesh + kMeshDrawKind);
    const uint32_t resource = ld32(mesh + kMeshResource);
    if (kind == kDrawKindPushBuffer) {
        push32(c, 0);
        push32(c, resource);
        call_stdcall(c, kD3DDevice_RunPushBufferAddress, r, 8);
        return ret(c);
    }
    const uint32_t data = kind == kDrawKindIndexResource
                              ? ld32(resource + kResourceData) + kIndexDataPrefix
                              : ld32(ld32(ld32(mesh + kMeshGeometry) + kGeometryIndexBuffer) + kResourceData) + resource;
    push32(c, data);
    push32(c, ld32(mesh + kMeshIndexBytes) >> 1);
    push32(c, kTriangleStrip);
    call_stdcall(c, kD3DDevice_DrawIndexedVerticesAddress, r, 12);
    ret(c);
}

GUEST_FUNCTION(SetMeshRenderStates) {
    constexpr uint32_t r = kSetMeshRenderStatesAddress;
    const uint32_t mesh = c.esi;
    const uint32_t geometry = ld32(mesh + kMeshGeometry);
    const uint32_t saved_ebx = c.ebx;

    const uint32_t vertex_shader = ld32(geometry + kGeometryVertexShader);
    if (ld32(shadow::kVertexShader) != vertex_shader) {
        st32(shadow::kVertexShader, vertex_shader);
        push32(c, vertex_shader);
        call_stdcall(c, kD3DDevice_SetVertexShaderAddress, r, 4);
    }
    c.eax = kStream0;
    c.ebx = ld32(geometry + kGeometryVertexBuffer);
    push32(c, ld32(geometry + kGeometryStride));
    call_stdcall(c, kD3DDevice_SetStreamSourceAddress, r, 4);
    c.ebx = saved_ebx;

    set_deferred_state(kStateLighting, ld32(mesh + kMeshLighting), kDirtyLighting);
    const bool fog = ld32(mesh + kMeshFog) != 0 && ld32(kGlobalFogSwitch) != 0;
    set_deferred_state(kStateFog, fog ? 1 : 0, kD3dDirtyFog);
    set_simple_state(c, kStateAlphaBlend, kMethodAlphaBlend, ld32(mesh + kMeshAlphaBlend), r);
    set_simple_state(c, kStateAlphaTest, kMethodAlphaTest, 0, r);
    set_entry_state(c, kStateCullMode, kD3DDevice_SetRenderState_CullModeAddress, ld32(mesh + kMeshCullMode), r);
    set_entry_state(c, kStateVertexBlend, kD3DDevice_SetRenderState_VertexBlendAddress, ld32(mesh + kMeshVertexBlend), r);
    set_simple_state(c, kStateSourceBlend, kMethodSourceBlend, ld32(mesh + kMeshSourceBlend), r);
    set_simple_state(c, kStateDestinationBlend, kMethodDestinationBlend, ld32(mesh + kMeshDestinationBlend), r);
    set_entry_state(c, kStateStencilEnable, kD3DDevice_SetRenderState_StencilEnableAddress, ld32(mesh + kMeshStencilEnable), r);
    set_simple_state(c, kStateStencilReference, kMethodStencilReference, ld32(mesh + kMeshStencilReference), r);
    set_entry_state(c, kStateZEnable, kD3DDevice_SetRenderState_ZEnableAddress, 1, r);
    set_simple_state(c, kStateZWrite, kMethodZWrite, ld32(mesh + kMeshZWrite), r);

    if (ld32(mesh + kMeshLighting) != 0) {
        c.ebx = mesh + kMeshMaterial;
        call(c, SetMaterialCached, r);
        c.ebx = saved_ebx;
        set_deferred_state(kStateSpecular, ld32(mesh + kMeshSpecularEnable), kDirtySpecular);
        set_deferred_state(kStateDiffuseSource, ld32(mesh + kMeshDiffuseSource), kD3dDirtyAmbient);
        set_deferred_state(kStateAmbientSource, ld32(mesh + kMeshAmbientSource), kD3dDirtyAmbient);
    }
    ret(c);
}

GUEST_FUNCTION(SetMeshTextureStage) {
    constexpr uint32_t r = kSetMeshTextureStageAddress;
    const uint32_t stage = c.eax;
    const uint32_t item = c.edi;
    const uint32_t saved_esi = c.esi;
    set_texture(c, stage, ld32(item + kStageTexture), r);
    for (uint32_t s = 0; s < 8; ++s) set_deferred_stage_state(stage, 12 + s, ld32(item + kStageStates12 + 4 * s), kDirtyStageStates);
    const uint32_t stage_bit = 1u << stage;
    set_deferred_stage_state(stage, 3, 2, stage_bit);
    set_deferred_stage_state(stage, 4, 2, stage_bit);
    set_deferred_stage_state(stage, 5, 1, stage_bit);
    set_deferred_stage_state(stage, 6, ld32(item + kStageState6), stage_bit);
    set_deferred_stage_state(stage, kTransformFlagsState, ld32(item + kStageState21), kDirtyTransformFlags);
    const uint32_t index = ld32(item + kStageTexCoordIndex);
    if (const uint32_t s = shadow::texture_state(stage, kTexCoordIndexState); ld32(s) != index) {
        st32(s, index);
        c.esi = stage;
        push32(c, index);
        call_stdcall(c, kD3DDevice_SetTextureState_TexCoordIndexAddress, r, 4);
        c.esi = saved_esi;
        st32(kD3dTextureStates + kD3dTextureStagePitch * stage + 4 * kTexCoordIndexState, index);
    }
    if (index != 0) set_transform(c, stage + 2, kMeshFixedTextureMatrix, r);
    ret(c);
}

GUEST_FUNCTION(RunRenderCommands) {
    constexpr uint32_t r = kRunRenderCommandsAddress;
    const uint32_t mesh = c.edi;
    for (uint32_t command = c.eax; command != 0; command = ld32(command + kRenderCommandNext)) {
        const uint8_t target = ld8(command + kRenderCommandTarget);
        if (target == kCommandTargetDevice) {
            run_device_command(c, command, r);
        } else if (target == kCommandTargetCall) {
            run_call(c, command, ld8(command + kRenderCommandKind), mesh, r);
        } else {
            run_stage_command(c, command, target, r);
        }
        c.edi = mesh;
    }
    ret(c);
}

GUEST_FUNCTION(RunStateCommands) {
    constexpr uint32_t r = kRunStateCommandsAddress;
    for (uint32_t command = c.eax; command != 0; command = ld32(command + kRenderCommandNext)) {
        const uint8_t target = ld8(command + kRenderCommandTarget);
        if (target >= 128) {
            run_device_command(c, command, r);
        } else {
            run_stage_command(c, command, target, r);
        }
    }
    ret(c);
}

GUEST_FUNCTION(RunStageCommand) {
    const uint32_t saved_ecx = c.ecx;
    run_stage_command(c, saved_ecx, c.eax, kRunStageCommandAddress);
    ret(c);
}

// The game selects the kinds 0..10 through a jump table in its code whose
// case addresses are not known here; the kinds are carried out directly.
GUEST_FUNCTION(RunDeviceCommand) {
    constexpr uint32_t r = kRunDeviceCommandAddress;
    const uint32_t command = c.eax;
    const uint32_t a = ld32(command + kRenderCommandA);
    const uint32_t b = ld32(command + kRenderCommandB);
    const uint32_t saved_ebx = c.ebx, saved_esi = c.esi, saved_edi = c.edi;
    switch (ld8(command + kRenderCommandKind)) {
        case 0: set_transform(c, a, b, r); break;
        case 1:
            push32(c, b);
            push32(c, a);
            call_stdcall(c, kD3DDevice_SetRenderTargetAddress, r, 8);
            break;
        case 2:
            push32(c, a);
            call_stdcall(c, kD3DDevice_SetViewportAddress, r, 4);
            break;
        case kCommandKindRenderState:
            c.esi = a;
            c.edi = b;
            call(c, SetRenderStateCached, r);
            break;
        case kCommandKindVertexShader:
            if (ld32(shadow::kVertexShader) != a) {
                st32(shadow::kVertexShader, a);
                push32(c, a);
                call_stdcall(c, kD3DDevice_SetVertexShaderAddress, r, 4);
            }
            break;
        case kCommandKindPixelShader:
            if (ld32(shadow::kPixelShader) != a) {
                st32(shadow::kPixelShader, a);
                c.eax = a;
                call_dispatch(c, kD3DDevice_SetPixelShaderAddress, r);
            }
            break;
        case 6:
            c.ebx = a;
            call(c, SetMaterialCached, r);
            break;
        case kCommandKindCall: run_call(c, command, kCommandKindCall, 0, r); break;
        default: break;
    }
    c.ebx = saved_ebx;
    c.esi = saved_esi;
    c.edi = saved_edi;
    ret(c);
}

GUEST_FUNCTION(DrawModelMesh) {
    constexpr uint32_t r = kDrawModelMeshAddress;
    const uint32_t mesh = arg32(c, 1);
    const uint32_t triple = arg32(c, 2);
    float opacity = argf(c, 3);
    if (!(opacity > 0.0f)) return ret(c);
    const uint32_t saved_esi = c.esi, saved_edi = c.edi;
    stf(kMeshDrawOpacity, opacity);
    run_list(c, ld32(triple + kTripleBefore), mesh, r);
    if (ld32(kMeshOpacityOverrideFlag) != 0) {
        opacity = ldf(kMeshOpacityOverride);
        st32(kMeshOpacityOverrideFlag, 0);
    }

    enum class Fade { None, Colour, MaterialAlpha, TextureFactor } fade = Fade::None;
    const uint32_t diffuse_alpha = mesh + kMeshMaterial + 12;
    uint32_t saved_alpha = 0;
    if (opacity < ldf(frame_loop_tasks_maths::kUnitConstant)) {
        if (ld32(mesh + kMeshSourceBlend) == kAlphaSourceBlend) {
            if (ld32(mesh + kMeshLighting) != 0) {
                fade = Fade::MaterialAlpha;
                saved_alpha = ld32(diffuse_alpha);
                stf(diffuse_alpha, sse::mulss(ldf(diffuse_alpha), opacity));
            } else {
                fade = Fade::TextureFactor;
            }
        } else {
            fade = Fade::Colour;
        }
    }

    c.esi = mesh;
    call(c, SetMeshRenderStates, r);
    uint32_t stages = ld32(mesh + kMeshItemCount);
    // Mended: more than four items set stages past the four-stage shadows -> the first four are set
    for (uint32_t i = 0; i < stages && i < kShadowStageCount; ++i) {
        c.eax = i;
        c.edi = item_address(mesh, i);
        call(c, SetMeshTextureStage, r);
    }
    c.esi = saved_esi;
    c.edi = saved_edi;

    if (fade == Fade::MaterialAlpha) {
        st32(diffuse_alpha, saved_alpha);
        set_simple_state(c, kStateAlphaBlend, kMethodAlphaBlend, 1, r);
    } else if (fade == Fade::Colour) {
        const uint32_t v = colour_byte(opacity);
        set_simple_state(c, kStateBlendColour, kMethodBlendColour, 0xff000000u | v << 16 | v << 8 | v, r);
        if (ld32(mesh + kMeshSourceBlend) == kBlendOne) set_simple_state(c, kStateSourceBlend, kMethodSourceBlend, kFadedSourceBlend, r);
    }
    run_hooks(c, mesh, kMeshPreDrawHooks, r);
    if (fade == Fade::TextureFactor) {
        if (stages >= kShadowStageCount) {
            // Mended: a fifth stage writes over the material shadow, the projection pointer and stage 0's transform -> drawn unfaded
            if (!g_fifth_stage_reported.exchange(true)) {
                std::fprintf(stderr, "[RENDER] mesh 0x%08X fades through a fifth texture stage: drawn unfaded\n", mesh);
                std::fflush(stderr);
            }
        } else {
            const uint32_t v = colour_byte(opacity);
            set_deferred_stage_state(stages, 15, 1, kDirtyStageStates);
            set_deferred_stage_state(stages, 12, 3, kDirtyStageStates);
            set_deferred_stage_state(stages, 18, 3, kDirtyStageStates);
            set_deferred_stage_state(stages, 19, 1, kDirtyStageStates);
            set_deferred_stage_state(stages, 16, 4, kDirtyStageStates);
            set_entry_state(c, kStateTextureFactor, kD3DDevice_SetRenderState_TextureFactorAddress, v << 24 | 0x00ffffffu, r);
            set_simple_state(c, kStateAlphaBlend, kMethodAlphaBlend, 1, r);
            ++stages;
        }
    }
    if (stages < kShadowStageCount) {
        set_deferred_stage_state(stages, kStageColourOp, 1, kDirtyStageStates);
        set_deferred_stage_state(stages, kStageAlphaOp, 1, kDirtyStageStates);
        set_texture(c, stages, 0, r);
        const uint32_t last = ld32(kMeshStagesUsed);
        st32(kMeshStagesUsed, stages);
        // Mended: a stage count word above 3 clears textures past the four-stage shadows -> stops at stage 3
        for (uint32_t s = stages + 1; s <= last && s < kShadowStageCount; ++s) set_texture(c, s, 0, r);
    }
    run_list(c, ld32(triple + kTripleState), mesh, r);
    if (ld32(mesh + kMeshDrawSwitch) != 0) {
        c.eax = mesh;
        call(c, DrawMeshGeometry, r);
    }
    run_list(c, ld32(triple + kTripleAfter), mesh, r);
    run_hooks(c, mesh, kMeshPostDrawHooks, r);
    st32(kMeshDrawOpacity, ld32(frame_loop_tasks_maths::kNegativeUnitConstant));
    ret(c);
}

}  // namespace game::render_utilities
