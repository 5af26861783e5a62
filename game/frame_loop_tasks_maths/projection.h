// The perspective projection: the view parameters turned into the matrix the
// game draws with (per-axis scale and offset terms) and a plain one of the
// same field of view and depth range; the drawing one goes to Direct3D.
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

inline constexpr uint32_t kBuildProjectionMatrixAddress = 0x311510;

// View parameters (f32) of the drawing projection besides the field of view
// and the depth range (startup_setup.h): the x and y scale, the x and y offset
// terms and the depth scale.
inline constexpr uint32_t kViewScaleX = 0x977df0;
inline constexpr uint32_t kViewScaleY = 0x977df4;
inline constexpr uint32_t kViewOffsetX = 0x977de0;
inline constexpr uint32_t kViewOffsetY = 0x977de4;
inline constexpr uint32_t kViewDepthScale = 0x977df8;
// The drawing projection and the plain projection: 4 x 4 f32, row vectors.
inline constexpr uint32_t kDrawingProjection = 0x977d20;
inline constexpr uint32_t kPlainProjection = 0x977da0;
// u32: the address of the projection last handed to Direct3D.
inline constexpr uint32_t kProjectionSet = 0x977bc0;
// f32 game data: the aspect ratios of a normal and a widescreen picture (the
// runtime's display-aspect support rewrites both).
inline constexpr uint32_t kNormalAspectConstant = 0x414af4;
inline constexpr uint32_t kWidescreenAspectConstant = 0x414af8;
// Direct3D's transform state of the projection.
inline constexpr uint32_t kProjectionTransformState = 1;

// No arguments. With c = unit / tan(field of view x half) and
// q = far / (far - near), each step rounded as the x87 control word says:
// drawing [0][0] = scale x c / aspect, [1][1] = scale y c, [2][0] = offset x,
// [2][1] = -offset y, [2][2] = depth scale q, [2][3] = unit,
// [3][2] = -(q near); plain [0][0] = c / aspect, [1][1] = c, [2][2] = q,
// [2][3] = unit, [3][2] = -(q near); every other entry 0. The aspect is the
// widescreen constant when the present flags have the widescreen bit, else
// the normal one. When the projection last set is not the drawing one, it
// becomes so and D3DDevice_SetTransform gets it. Changes EAX, ECX, EDX and
// the XMM registers (as Direct3D leaves them); the x87 stack is balanced (two
// registers below the entry top are used).
void BuildProjectionMatrix();

}  // namespace game::frame_loop_tasks_maths
