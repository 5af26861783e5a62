// Model lights: a light set (+0 i32 count, +4 address of the first 80-byte
// light record) becomes the LightTable's Direct3D lights, the ambient colour
// comes from the first record, and the table goes to Direct3D.
//
// Light record (80 bytes): +0 type 0..3 (0 off), +4..+12 ambient RGB (first
// record only), +16..+24 diffuse RGB, +28 i32 pitch and +32 i32 yaw (65536 per
// turn), +36..+44 attenuation 0..2, +48..+56 position, +64 range, +68 inner
// and +72 outer cone angle.
//
// LightTable slot (124 bytes, 8 slots; slot i is Direct3D light i): +0 the
// 104-byte Direct3D light (type, diffuse, specular, ambient RGBA, position,
// direction, range, falloff, attenuation 0..2, theta, phi), +104..+112 the
// specular factor, +120 1 = on.
#pragma once

#include <cstdint>

namespace game::render_utilities {

inline constexpr uint32_t kApplyModelLightsAddress = 0x308130;
inline constexpr uint32_t kSetupModelLightAddress = 0x317dc0;
inline constexpr uint32_t kApplyLightTableAddress = 0x317d10;

inline constexpr uint32_t kLightTable = 0x9ac0a0;
inline constexpr uint32_t kLightSlotCount = 8;
inline constexpr uint32_t kLightSlotSize = 124;
inline constexpr uint32_t kLightSlotSpecularFactor = 104;
inline constexpr uint32_t kLightSlotOn = 120;
// The ambient colour, 0xFFRRGGBB.
inline constexpr uint32_t kLightAmbientColour = 0x9ac480;

// Direct3D light fields (within a slot and in the record handed to
// D3DDevice_SetLight).
inline constexpr uint32_t kD3dLightSize = 104;
inline constexpr uint32_t kD3dLightType = 0;
inline constexpr uint32_t kD3dLightDiffuse = 4;
inline constexpr uint32_t kD3dLightSpecular = 20;
inline constexpr uint32_t kD3dLightAmbient = 36;
inline constexpr uint32_t kD3dLightPosition = 52;
inline constexpr uint32_t kD3dLightDirection = 64;
inline constexpr uint32_t kD3dLightRange = 76;
inline constexpr uint32_t kD3dLightFalloff = 80;
inline constexpr uint32_t kD3dLightAttenuation = 84;
inline constexpr uint32_t kD3dLightTheta = 96;
inline constexpr uint32_t kD3dLightPhi = 100;

// Light record fields.
inline constexpr uint32_t kLightRecordSize = 80;
inline constexpr uint32_t kLightRecordType = 0;
inline constexpr uint32_t kLightRecordAmbient = 4;
inline constexpr uint32_t kLightRecordDiffuse = 16;
inline constexpr uint32_t kLightRecordPitch = 28;
inline constexpr uint32_t kLightRecordYaw = 32;
inline constexpr uint32_t kLightRecordAttenuation = 36;
inline constexpr uint32_t kLightRecordPosition = 48;
inline constexpr uint32_t kLightRecordRange = 64;
inline constexpr uint32_t kLightRecordInnerCone = 68;
inline constexpr uint32_t kLightRecordOuterCone = 72;

// Stack 1: light set (not released). Sets up slot i from record i for every
// record (slots above 7 are ignored), switches slots count..7 off, then goes on
// as ApplyLightTable. A negative count counts as 0. Changes EAX, ECX, EDX,
// XMM0..XMM7.
void ApplyModelLights();
// EAX: slot index, ESI: light record. Fills the slot (nothing for an index
// above 7); slot 0 also sets the ambient colour. Changes EAX, ECX, EDX,
// XMM0..XMM7.
void SetupModelLight();
// Puts the base matrix into the device's world transform when the world
// shadow names another, sends every slot (D3DDevice_SetLight and
// D3DDevice_LightEnable on, or LightEnable off) and the ambient colour when
// it differs from render state 115's shadow. Changes EAX, ECX, EDX,
// XMM0..XMM7.
void ApplyLightTable();

}  // namespace game::render_utilities
