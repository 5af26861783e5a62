// The runtime's replacement, for dispatched calls only, of the game's GPU
// frame-time routine.
#pragma once

#include <cstdint>

#include "game/frame_loop_tasks_maths/game_main.h"

namespace guest {
class GuestTable;
}

namespace d3d {

// The game's routine the gate stands in for; its owner, the game's frame
// loop, holds the constant.
using game::frame_loop_tasks_maths::kGpuFrameDoneAddress;

// Translated-function shaped: no host arguments, works on the thread's
// context. With GPU-load measuring on it runs the game's own routine;
// otherwise it reports a zero frame time.
void GpuFrameDoneGate();

// The renderer's overrides of guest functions: the gate above, the Direct3D
// hook thunks, the occlusion query begin and the write-combine flush.
void register_overrides(guest::GuestTable& table);

}  // namespace d3d
