// The runtime's replacement, for dispatched calls only, of the game's GPU
// frame-time routine (guest 0x30E060).
#pragma once

namespace guest {
// Translated-function shaped: no host arguments, works on the thread's context.
void d3d_gpu_load_gate();
}  // namespace guest
