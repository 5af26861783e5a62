// The guest addresses of the Direct3D library's entry points that the renderer
// intercepts (the rows of D3dHookTable, in table order). This header is their
// one definition: the hook table and every translated caller name them here.
#pragma once

#include <cstdint>

namespace d3d::entry_points {

inline constexpr uint32_t kD3DDevice_SetRenderState_EdgeAntiAliasAddress = 0x3c5260;
inline constexpr uint32_t kD3DDevice_SetRenderState_ShadowFuncAddress = 0x3c52a0;
inline constexpr uint32_t kD3DDevice_SetRenderState_FogColorAddress = 0x3c52e0;
inline constexpr uint32_t kD3DDevice_SetRenderState_CullModeAddress = 0x3c5340;
inline constexpr uint32_t kD3DDevice_SetRenderState_FrontFaceAddress = 0x3c53c0;
inline constexpr uint32_t kD3DDevice_SetRenderState_NormalizeNormalsAddress = 0x3c5410;
inline constexpr uint32_t kD3DDevice_SetRenderState_ZEnableAddress = 0x3c5460;
inline constexpr uint32_t kD3DDevice_SetRenderState_StencilEnableAddress = 0x3c5500;
inline constexpr uint32_t kD3DDevice_SetRenderState_StencilFailAddress = 0x3c55b0;
inline constexpr uint32_t kD3DDevice_SetRenderState_TextureFactorAddress = 0x3c5630;
inline constexpr uint32_t kD3DDevice_SetRenderState_LineWidthAddress = 0x3c56a0;
inline constexpr uint32_t kD3DDevice_SetRenderState_Dxt1NoiseEnableAddress = 0x3c5710;
inline constexpr uint32_t kD3DDevice_SetRenderState_YuvEnableAddress = 0x3c57a0;
inline constexpr uint32_t kD3DDevice_SetRenderState_OcclusionCullEnableAddress = 0x3c57e0;
inline constexpr uint32_t kD3DDevice_SetRenderState_StencilCullEnableAddress = 0x3c5850;
inline constexpr uint32_t kD3DDevice_SetRenderState_RopZCmpAlwaysReadAddress = 0x3c58c0;
inline constexpr uint32_t kD3DDevice_SetRenderState_RopZReadAddress = 0x3c58e0;
inline constexpr uint32_t kD3DDevice_SetRenderState_DoNotCullUncompressedAddress = 0x3c5900;
inline constexpr uint32_t kD3DDevice_SetRenderState_ZBiasAddress = 0x3c5920;
inline constexpr uint32_t kD3DDevice_SetRenderState_MultiSampleModeAddress = 0x3c59d0;
inline constexpr uint32_t kD3DDevice_SetRenderState_MultiSampleRenderTargetModeAddress = 0x3c5a00;
inline constexpr uint32_t kD3DDevice_SetRenderState_MultiSampleAntiAliasAddress = 0x3c5a30;
inline constexpr uint32_t kD3DDevice_SetRenderState_MultiSampleMaskAddress = 0x3c5a70;
inline constexpr uint32_t kD3DDevice_SetRenderState_SampleAlphaAddress = 0x3c5a90;
inline constexpr uint32_t kD3DDevice_SetRenderState_LogicOpAddress = 0x3c5ab0;
inline constexpr uint32_t kD3DDevice_SetRenderState_FillModeAddress = 0x3c5b10;
inline constexpr uint32_t kD3DDevice_SetRenderState_BackFillModeAddress = 0x3c5b60;
inline constexpr uint32_t kD3DDevice_SetRenderState_TwoSidedLightingAddress = 0x3c5b80;
inline constexpr uint32_t kD3DDevice_SetRenderState_VertexBlendAddress = 0x3c5be0;
inline constexpr uint32_t kD3DDevice_SetRenderState_PSTextureModesAddress = 0x3c5c30;
inline constexpr uint32_t kD3DDevice_SetRenderState_SimpleAddress = 0x3c5c60;
inline constexpr uint32_t kD3DDevice_SetTextureState_TexCoordIndexAddress = 0x3c5c90;
inline constexpr uint32_t kD3DDevice_SetTextureState_BumpEnvAddress = 0x3c5da0;
inline constexpr uint32_t kD3DDevice_SetTextureState_BorderColorAddress = 0x3c5e10;
inline constexpr uint32_t kD3DDevice_SetTextureState_ColorKeyColorAddress = 0x3c5e60;
inline constexpr uint32_t kD3DDevice_SetTextureStageStateNotInlineAddress = 0x3c5ea0;
inline constexpr uint32_t kD3DDevice_GetViewportOffsetAndScaleAddress = 0x3c5fd0;
inline constexpr uint32_t kD3D_CommonSetDebugRegistersAddress = 0x3c63b0;
inline constexpr uint32_t kD3D_CommonSetMultiSampleModeAndScaleAddress = 0x3c6490;
inline constexpr uint32_t kD3D_UpdateProjectionViewportTransformAddress = 0x3c67b0;
inline constexpr uint32_t kD3DDevice_ResetAddress = 0x3c69d0;
inline constexpr uint32_t kD3DDevice_SetRenderTargetAddress = 0x3c6a80;
inline constexpr uint32_t kD3DDevice_SetGammaRampAddress = 0x3c6d90;
inline constexpr uint32_t kD3DDevice_CopyRectsAddress = 0x3c6e10;
inline constexpr uint32_t kD3DDevice_SetTransformAddress = 0x3c7160;
inline constexpr uint32_t kD3DDevice_SetViewportAddress = 0x3c7270;
inline constexpr uint32_t kD3DDevice_SetLightAddress = 0x3c7490;
inline constexpr uint32_t kD3DDevice_LightEnableAddress = 0x3c7850;
inline constexpr uint32_t kD3DDevice_SetTextureAddress = 0x3c79a0;
inline constexpr uint32_t kD3DDevice_SetPaletteAddress = 0x3c7b50;
inline constexpr uint32_t kD3DDevice_EndVisibilityTestAddress = 0x3c7c50;
inline constexpr uint32_t kD3DDevice_BlockUntilVerticalBlankAddress = 0x3c7cb0;
inline constexpr uint32_t kD3D_SetTileNoWaitAddress = 0x3c7ce0;
inline constexpr uint32_t kD3DDevice_SetScissorsAddress = 0x3c7db0;
inline constexpr uint32_t kD3DDevice_PersistDisplayAddress = 0x3c8120;
inline constexpr uint32_t kD3DDevice_SetFlickerFilterAddress = 0x3c82b0;
inline constexpr uint32_t kD3DDevice_SetScreenSpaceOffsetAddress = 0x3c82f0;
inline constexpr uint32_t kD3DDevice_SetStreamSourceAddress = 0x3c8710;
inline constexpr uint32_t kD3DDevice_LoadVertexShaderAddress = 0x3c88a0;
inline constexpr uint32_t kD3DDevice_SelectVertexShaderAddress = 0x3c8930;
inline constexpr uint32_t kD3DDevice_SetShaderConstantModeAddress = 0x3c89f0;
inline constexpr uint32_t kD3DDevice_CreateVertexShaderAddress = 0x3c8dc0;
inline constexpr uint32_t kD3DDevice_SetVertexShaderAddress = 0x3c9030;
inline constexpr uint32_t kD3DDevice_SetVertexShaderConstant1Address = 0x3c91a0;
inline constexpr uint32_t kD3DDevice_SetVertexShaderConstant4Address = 0x3c9200;
inline constexpr uint32_t kD3DDevice_CreatePixelShaderAddress = 0x3c92b0;
inline constexpr uint32_t kD3DDevice_SetPixelShaderAddress = 0x3c9300;
inline constexpr uint32_t kD3DDevice_SetPixelShaderConstantAddress = 0x3c9510;
inline constexpr uint32_t kD3DDevice_CreateVertexBuffer2Address = 0x3c97e0;
inline constexpr uint32_t kD3DDevice_DrawVerticesUPAddress = 0x3c98c0;
inline constexpr uint32_t kD3DDevice_DrawVerticesAddress = 0x3c9a70;
inline constexpr uint32_t kD3DDevice_DrawIndexedVerticesAddress = 0x3c9b40;
inline constexpr uint32_t kD3DDevice_EndAddress = 0x3c9e20;
inline constexpr uint32_t kD3D_DestroyResourceAddress = 0x3c9ec0;
inline constexpr uint32_t kD3DResource_AddRefAddress = 0x3c9fd0;
inline constexpr uint32_t kD3DResource_ReleaseAddress = 0x3ca010;
inline constexpr uint32_t kD3DResource_GetTypeAddress = 0x3ca060;
inline constexpr uint32_t kD3DDevice_ClearAddress = 0x3ca270;
inline constexpr uint32_t kD3D_SetFenceAddress = 0x3ca720;
inline constexpr uint32_t kD3D_BlockOnTimeAddress = 0x3caa10;
inline constexpr uint32_t kD3D_MakeRequestedSpaceAddress = 0x3cab80;
inline constexpr uint32_t kD3DDevice_MakeSpaceAddress = 0x3cacc0;
inline constexpr uint32_t kCDevice_KickOffAddress = 0x3cacd0;
inline constexpr uint32_t kD3D_BlockOnResourceAddress = 0x3cadf0;
inline constexpr uint32_t kD3DDevice_RunPushBufferAddress = 0x3cafc0;
inline constexpr uint32_t kD3DDevice_SwapAddress = 0x3cc160;
inline constexpr uint32_t kDirect3D_CreateDeviceAddress = 0x3cc310;
inline constexpr uint32_t kCDevice_FreeFrameBuffersAddress = 0x3cde80;
inline constexpr uint32_t kCDevice_InitializeFrameBuffersAddress = 0x3ce090;
inline constexpr uint32_t kGet2DSurfaceDescAddress = 0x3cea10;
inline constexpr uint32_t kCMiniport_InitHardwareAddress = 0x3ceef5;
inline constexpr uint32_t kCMiniport_GetDisplayCapabilitiesAddress = 0x3d04d9;
inline constexpr uint32_t kCDevice_SetStateVBAddress = 0x3d1ef0;
inline constexpr uint32_t kCDevice_SetStateUPAddress = 0x3d20a0;

}  // namespace d3d::entry_points
