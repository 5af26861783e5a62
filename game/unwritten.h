// Guest functions, globals and record fields whose owner is not written yet:
// the one place that names them. Each belongs to one game library, whose
// header holds its constant (and a function's declaration); until that
// library (or, in a library that exists, that routine) is translated, the
// constant lives here instead, in a group named after the owner's folder and
// in the owner's namespace, and every call of such a function is a dispatched
// call through the constant (call_dispatch(c, kXAddress, ...)). When the owner
// lands, its group moves into the owner's header unchanged (same namespace,
// same names), the callers include that header instead of this one, and their
// dispatched calls become direct calls (call(c, X, ...)). Grepping for a
// group's names finds every caller.
//
// Constants only, and nothing included beyond <cstdint>, so any library (the
// runtime's too) may include this header without depending on the game.
#pragma once

#include <cstdint>

// frame_loop_tasks_maths: routines of the frame loop and the C runtime
// compiled into the game that are not translated yet.
namespace game::frame_loop_tasks_maths {

// The game's callback run when the GPU finishes a frame; stores the time
// from the frame's start into GpuFrameTicks. The renderer replaces it for
// dispatched calls (d3d/gpu_load_gate.h).
inline constexpr uint32_t kGpuFrameDoneAddress = 0x30e060;
// u64: ticks from the frame's start to the GPU reaching the frame's
// completion callback.
inline constexpr uint32_t kGpuFrameTicks = 0xd21690;

// The C runtime's arc cosine: the argument and the result on the x87 stack;
// changes EAX. Joins _ftol in c_runtime.h when translated.
inline constexpr uint32_t kAcosAddress = 0x36fcec;

}  // namespace game::frame_loop_tasks_maths

// render_utilities
namespace game::render_utilities {

// EAX: model header; stack 1: part index, stack 2: f32 scale. Prepares a
// model part's bounds for drawing at that scale.
inline constexpr uint32_t kScaleModelPartBoundsAddress = 0x3075d0;

// ModelNode: +40 f32 draw scale.
inline constexpr uint32_t kModelNodeDrawScale = 40;

}  // namespace game::render_utilities

// scene_task_drawing_passes
namespace game::scene_task_drawing_passes {

// EAX = ESI: part index; stack 1: model instance, stack 2..4: three draw
// words, stack 5: 0. Queues a model part for drawing.
inline constexpr uint32_t kQueueDrawAddress = 0x1ca870;
// EAX: model instance, ECX: ModelNode, stack 1: 0. Queues a model node.
inline constexpr uint32_t kAddDrawQueueEntryAddress = 0x1caca0;

}  // namespace game::scene_task_drawing_passes

// camera
namespace game::camera {

// EDX: seven f32 {y0, y1, y2, y3, s1, s2, t}; XMM0 lane 0 = the cubic through
// (0, y0), (s1, y1), (s2, y2), (unit, y3) at t. Changes EAX, XMM0..XMM7.
inline constexpr uint32_t kInterpolate4PointAddress = 0x40ca0;

}  // namespace game::camera
