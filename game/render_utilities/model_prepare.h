// Model preparation: a loaded model resource relocated once, its sections
// handled through the game's SectionHandlerTable as their set-up bytes ask,
// and the scaling (or hiding) of a part's bounding spheres.
//
// Section handlers take stack 1 = model resource, stack 2 = the section; the
// caller removes both. A part-bounds section is a block whose entry i belongs
// to part i: a block of sub-entries with self-relative words +4, +20, +28 and
// +36 and an f32 scale at +40.
#pragma once

#include <cstdint>

namespace game::render_utilities {

// One u32 guest function per section index (0 = none), in the game's data.
inline constexpr uint32_t kSectionHandlerTable = 0x44b390;
// Sub-sections of section 7 that preparation relocates, in order.
inline constexpr uint32_t kExtraRelocatedCount = 10;
inline constexpr uint32_t kExtraRelocated[kExtraRelocatedCount] = {0, 2, 3, 5, 8, 9, 10, 11, 12, 13};
// Part-bounds sub-entries: the self-relative words and the scale.
inline constexpr uint32_t kBoundsEntryWords[4] = {4, 20, 28, 36};
inline constexpr uint32_t kBoundsEntryScale = 40;

inline constexpr uint32_t kPrepareModelResourceAddress = 0x307260;
inline constexpr uint32_t kHandleMeshSectionAddress = 0x307300;
inline constexpr uint32_t kHandlePartScaleSectionAddress = 0x307310;
inline constexpr uint32_t kHandleExtraDataSectionAddress = 0x307330;
inline constexpr uint32_t kHandlePartFlagSectionAddress = 0x3074f0;
inline constexpr uint32_t kScalePartBoundsFromSectionAddress = 0x306e40;
inline constexpr uint32_t kScaleModelPartBoundsAddress = 0x3075d0;

// ESI: model resource. Relocates it and runs its section handlers, once per
// resource. EAX = the part count (sign-extended). Changes ECX, EDX,
// XMM0..XMM7 (as every routine here that reaches a handler or Direct3D).
void PrepareModelResource();
// Handler arguments: continues into BindModelResources with them.
void HandleMeshSection();
// Handler arguments: ScalePartBoundsFromSection.
void HandlePartScaleSection();
// Handler arguments (the section is not read): relocates sub-sections 0, 2,
// 3, 5, 8..13 of section 7 where present.
void HandleExtraDataSection();
// Handler arguments: the part-flag routine of the material code.
void HandlePartFlagSection();
// EBX: model resource, EDI: part-bounds section. Flags, relocates and scales
// each listed part by the largest sub-entry scale (at least the unit).
void ScalePartBoundsFromSection();
// EAX: model resource, stack 1: part index k, stack 2: f32 scale S (the
// caller removes them). S above 0 scales the part's and its meshes' spheres by
// S / the part's scale word (which becomes that quotient); S not above 0
// flips their radii's sign (0 only hides a visible part). Changes ECX, EDX,
// XMM0..XMM7.
void ScaleModelPartBounds();

}  // namespace game::render_utilities
