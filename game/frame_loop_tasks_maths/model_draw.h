// Small model routines of the maths library's neighbourhood: a word of a
// model's node table, and two routines that queue a model part for drawing.
#pragma once

#include <cstdint>

#include "game/render_utilities/model_prepare.h"  // ScaleModelPartBounds

namespace game::frame_loop_tasks_maths {

inline constexpr uint32_t kGetModelNodeTableWord22Address = 0x537c0;
inline constexpr uint32_t kQueueModelPartDrawAddress = 0x772b0;
inline constexpr uint32_t kAddDrawQueueEntryScaledAddress = 0x772e0;

// Model instance: +0 the address of the model header.
inline constexpr uint32_t kModelInstanceHeader = 0;
// Model header: two byte offsets from the header; the node table starts at
// header + (word +28) and is absent when word +28 equals word +24.
inline constexpr uint32_t kModelHeaderWord24 = 24;
inline constexpr uint32_t kModelHeaderNodeTable = 28;
// Node table: the i16 at +22.
inline constexpr uint32_t kNodeTableWord22 = 22;

// EAX: model instance. EAX = the i16 at +22 of the model's node table,
// sign-extended (0 when the model has no node table, where the game's routine
// reads guest address 22); ECX = the header's word +28.
void GetModelNodeTableWord22();
// EDI: model instance, ESI: part index, stack 1..3: three draw words.
// Prepares the part's bounds at no scale (ScaleModelPartBounds) and queues the
// part (QueueDraw). Registers: what those change, EAX.
void QueueModelPartDraw();
// EAX: scale vector, ECX: ModelNode, stack 1: model instance. Stores the
// largest of the vector's x, y, z and the minimum draw scale into the node's
// draw scale and queues the node (AddDrawQueueEntry).
// XMM0, XMM1, EAX, ECX and what AddDrawQueueEntry changes.
void AddDrawQueueEntryScaled();

}  // namespace game::frame_loop_tasks_maths
