#include "support/d3d_fakes.h"

#include <cstdio>

#include "game/render_utilities/d3d_entries.h"
#include "game/render_utilities/model_draw_callbacks.h"
#include "game/render_utilities/model_lights.h"
#include "game/unwritten.h"
#include "guest/memory.h"

namespace testing_support {

namespace {
using namespace game::xdk_direct3d;
}  // namespace

std::string D3dCall::text() const {
    std::string s = name;
    char b[16];
    for (uint32_t a : args) {
        std::snprintf(b, sizeof b, " %X", a);
        s += b;
    }
    return s;
}

D3dFakes::D3dFakes(FakeRecorder& fakes) : fakes_(fakes) {
    auto reg = [](Reg r) { return Arg{false, static_cast<int>(r)}; };
    auto stack = [](int i) { return Arg{true, i}; };
    const std::vector<Arg> value = {stack(1)};
    struct Named {
        uint32_t address;
        const char* name;
    };
    const Named named[] = {
        {kD3DDevice_SetRenderState_EdgeAntiAliasAddress, "SetRenderState_EdgeAntiAlias"},
        {kD3DDevice_SetRenderState_ShadowFuncAddress, "SetRenderState_ShadowFunc"},
        {kD3DDevice_SetRenderState_FogColorAddress, "SetRenderState_FogColor"},
        {kD3DDevice_SetRenderState_CullModeAddress, "SetRenderState_CullMode"},
        {kD3DDevice_SetRenderState_FrontFaceAddress, "SetRenderState_FrontFace"},
        {kD3DDevice_SetRenderState_NormalizeNormalsAddress, "SetRenderState_NormalizeNormals"},
        {kD3DDevice_SetRenderState_ZEnableAddress, "SetRenderState_ZEnable"},
        {kD3DDevice_SetRenderState_StencilEnableAddress, "SetRenderState_StencilEnable"},
        {kD3DDevice_SetRenderState_StencilFailAddress, "SetRenderState_StencilFail"},
        {kD3DDevice_SetRenderState_TextureFactorAddress, "SetRenderState_TextureFactor"},
        {kD3DDevice_SetRenderState_LineWidthAddress, "SetRenderState_LineWidth"},
        {kD3DDevice_SetRenderState_Dxt1NoiseEnableAddress, "SetRenderState_Dxt1NoiseEnable"},
        {kD3DDevice_SetRenderState_YuvEnableAddress, "SetRenderState_YuvEnable"},
        {kD3DDevice_SetRenderState_OcclusionCullEnableAddress, "SetRenderState_OcclusionCullEnable"},
        {kD3DDevice_SetRenderState_StencilCullEnableAddress, "SetRenderState_StencilCullEnable"},
        {kD3DDevice_SetRenderState_RopZCmpAlwaysReadAddress, "SetRenderState_RopZCmpAlwaysRead"},
        {kD3DDevice_SetRenderState_RopZReadAddress, "SetRenderState_RopZRead"},
        {kD3DDevice_SetRenderState_DoNotCullUncompressedAddress, "SetRenderState_DoNotCullUncompressed"},
        {kD3DDevice_SetRenderState_ZBiasAddress, "SetRenderState_ZBias"},
        {kD3DDevice_SetRenderState_MultiSampleModeAddress, "SetRenderState_MultiSampleMode"},
        {kD3DDevice_SetRenderState_MultiSampleRenderTargetModeAddress, "SetRenderState_MultiSampleRenderTargetMode"},
        {kD3DDevice_SetRenderState_MultiSampleAntiAliasAddress, "SetRenderState_MultiSampleAntiAlias"},
        {kD3DDevice_SetRenderState_MultiSampleMaskAddress, "SetRenderState_MultiSampleMask"},
        {kD3DDevice_SetRenderState_SampleAlphaAddress, "SetRenderState_SampleAlpha"},
        {kD3DDevice_SetRenderState_LogicOpAddress, "SetRenderState_LogicOp"},
        {kD3DDevice_SetRenderState_FillModeAddress, "SetRenderState_FillMode"},
        {kD3DDevice_SetRenderState_BackFillModeAddress, "SetRenderState_BackFillMode"},
        {kD3DDevice_SetRenderState_TwoSidedLightingAddress, "SetRenderState_TwoSidedLighting"},
        {kD3DDevice_SetRenderState_VertexBlendAddress, "SetRenderState_VertexBlend"},
        {kD3DDevice_SetRenderState_PSTextureModesAddress, "SetRenderState_PSTextureModes"},
    };
    for (const Named& n : named) add(n.address, n.name, value, 4);
    add(kD3DDevice_SetRenderState_SimpleAddress, "SetRenderState_Simple", {reg(Reg::ECX), reg(Reg::EDX)}, 0);
    add(kD3DDevice_SetTextureState_BumpEnvAddress, "SetTextureState_BumpEnv", {reg(Reg::EAX), stack(1), stack(2)}, 8);
    add(kD3DDevice_SetTextureState_TexCoordIndexAddress, "SetTextureState_TexCoordIndex", {reg(Reg::ESI), stack(1)}, 4);
    add(kD3DDevice_SetTextureState_BorderColorAddress, "SetTextureState_BorderColor", {reg(Reg::EAX), reg(Reg::EBX)}, 0);
    add(kD3DDevice_SetTextureState_ColorKeyColorAddress, "SetTextureState_ColorKeyColor", {reg(Reg::EAX), reg(Reg::EBX)}, 0);
    add(kD3DDevice_SetTextureAddress, "SetTexture", {reg(Reg::EAX), stack(1)}, 4);
    add(kD3DDevice_SetTransformAddress, "SetTransform", {reg(Reg::EAX), reg(Reg::EDX)}, 0);
    add(kD3DDevice_SetVertexShaderAddress, "SetVertexShader", value, 4);
    add(kD3DDevice_SetPixelShaderAddress, "SetPixelShader", {reg(Reg::EAX)}, 0);
    add(kD3DDevice_SetStreamSourceAddress, "SetStreamSource", {reg(Reg::EAX), reg(Reg::EBX), stack(1)}, 4);
    add(kD3DDevice_RunPushBufferAddress, "RunPushBuffer", {stack(1), stack(2)}, 8);
    add(kD3DDevice_DrawIndexedVerticesAddress, "DrawIndexedVertices", {stack(1), stack(2), stack(3)}, 12);
    add(kD3DDevice_SetRenderTargetAddress, "SetRenderTarget", {stack(1), stack(2)}, 8);
    add(kD3DDevice_SetViewportAddress, "SetViewport", value, 4);
    add(kD3DDevice_SetLightAddress, "SetLight", {stack(1), stack(2)}, 8);
    add(kD3DDevice_LightEnableAddress, "LightEnable", {stack(1), stack(2)}, 8);
    add(kD3DDevice_CreateVertexShaderAddress, "CreateVertexShader", {stack(1), stack(2), stack(3), stack(4)}, 16);
    add(game::xdk_system::kAllocAttributedMemoryAddress, "AllocAttributedMemory", {stack(1), stack(2)}, 8);
    add(game::xdk_system::kFreeAttributedMemoryAddress, "FreeAttributedMemory", {stack(1), stack(2)}, 8);
    add(game::screen_space_render_passes::kCopyLightToDeviceAddress, "CopyLightToDevice", {reg(Reg::ECX), reg(Reg::EAX)}, 0);
    add(game::render_utilities::kDrawModelWithMatrixAddress, "DrawModelWithMatrix",
        {reg(Reg::EAX), stack(1), stack(2), stack(3)}, 0);
    add(game::scene_task_drawing_passes::kQueueDrawAddress, "QueueDraw",
        {reg(Reg::EAX), stack(1), stack(2), stack(3), stack(4), stack(5)}, 0);
}

void D3dFakes::add(uint32_t address, const char* name, std::vector<Arg> args, uint32_t releases) {
    int nstack = 0;
    for (const Arg& a : args)
        if (a.stack && a.index > nstack) nstack = a.index;
    fakes_.fake(address, name).args(nstack).releases(releases).clobbers_volatiles().computes(
        [this, address, name, args](guest::GuestContext& c, const FakeCall& k) { record(address, name, args, c, k); });
}

void D3dFakes::record(uint32_t address, const char* name, const std::vector<Arg>& args, guest::GuestContext& c,
                      const FakeCall& k) {
    D3dCall call;
    call.address = address;
    call.name = name;
    for (const Arg& a : args) call.args.push_back(a.stack ? k.arg(a.index) : k.reg(static_cast<Reg>(a.index)));
    for (const auto& [at, count] : watches_)
        for (uint32_t i = 0; i < count; ++i) call.watched.push_back(guest::ld32(at + 4 * i));

    using namespace game::render_utilities;
    if (address == kD3DDevice_CreateVertexShaderAddress) {
        c.eax = create_vertex_shader_result;
        if (c.eax == 0) {
            const size_t i = handles_used_ < vertex_shader_handles.size() ? handles_used_ : vertex_shader_handles.size() - 1;
            ++handles_used_;
            guest::st32(k.arg(3), vertex_shader_handles.at(i));
        }
    } else if (address == game::xdk_system::kAllocAttributedMemoryAddress) {
        const uint32_t size = (k.arg(1) + 15) & ~15u;
        c.eax = 0;
        if (!refuse_alloc && alloc_next_ != 0 && uint64_t(alloc_next_) + size <= alloc_end_) {
            c.eax = alloc_next_;
            alloc_next_ += size;
        }
    } else if (address == game::screen_space_render_passes::kCopyLightToDeviceAddress) {
        const uint32_t slot = kLightTable + kLightSlotSize * k.reg(Reg::ECX);
        const uint32_t out = k.reg(Reg::EAX);
        guest::move(out, slot, kD3dLightSize);
        for (uint32_t i = 0; i < 3; ++i) guest::stf(out + kD3dLightAmbient + 4 * i, 0.0f);
    }
    calls_.push_back(call);
    for (auto& [at, fn] : hooks_)
        if (at == address) fn(c, calls_.back());
}

void D3dFakes::watch(uint32_t address, uint32_t count) { watches_.emplace_back(address, count); }

void D3dFakes::on_call(uint32_t address, std::function<void(guest::GuestContext&, const D3dCall&)> fn) {
    hooks_.emplace_back(address, std::move(fn));
}

std::vector<std::string> D3dFakes::texts() const {
    std::vector<std::string> out;
    for (const D3dCall& c : calls_) out.push_back(c.text());
    return out;
}

std::vector<D3dCall> D3dFakes::calls_to(uint32_t address) const {
    std::vector<D3dCall> out;
    for (const D3dCall& c : calls_)
        if (c.address == address) out.push_back(c);
    return out;
}

void D3dFakes::alloc_region(uint32_t base, uint32_t size) {
    alloc_next_ = (base + 15) & ~15u;
    alloc_end_ = base + size;
}

}  // namespace testing_support
