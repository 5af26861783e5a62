// Renderer start-up (lazily, at the first hooked call), the switch to a
// recording back end when a render thread or frame interpolation is wanted,
// and the two entry points that reach the back end outside the call handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "d3d/backend.h"

namespace gpu {

// The back-end factories start-up uses. Both are replaceable (tests, and the
// Vulkan and recording back ends when they land); null goes back to the
// default. The default Vulkan factory makes nothing (no drawing back end in
// this build); the default recording factory returns the back end it is
// given, unwrapped.
using VulkanBackendFactory = std::unique_ptr<Backend> (*)();
using RecordedBackendFactory = std::unique_ptr<Backend> (*)(std::unique_ptr<Backend> inner);
void SetVulkanBackendFactory(VulkanBackendFactory factory);
void SetRecordedBackendFactory(RecordedBackendFactory factory);

std::unique_ptr<Backend> CreateVulkanBackend();
std::unique_ptr<Backend> CreateRecordedBackend(std::unique_ptr<Backend> inner);

}  // namespace gpu

namespace d3d {

// The back end is a recording back end (wrapped at most once, never unwrapped).
extern bool d3d_recording;
// The frame-interpolation mode in force, 0..3 (0 = off); read by other threads.
extern std::atomic<int32_t> d3d_interp_mode;
// VLK_INTERP was set: the setting is never looked at again.
extern bool d3d_interp_from_env;
// Set by the drawing back end's Init when the GPU model's shared device does
// not exist yet: start-up is then tried again at the next call, silently.
extern uint8_t d3d_device_not_ready;

// Start-up; run when d3d_initialised is 0.
void d3d_renderer_init();
// After each Swap, under d3d_mutex: follows the frame-interpolation setting
// (and the VLK_DEBUG_INTERP_FLIP file), wrapping the back end the first time
// interpolation is switched on.
void d3d_update_render_thread();
// After the Swap handler, outside the lock: WaitFrameDrawn on the back end.
void d3d_wait_frame();
// At the start of the game's occlusion query.
void d3d_begin_visibility_test();

// The fatal stop for a GPU the renderer cannot start on (the shell's, by
// default). Tests put a fake in its place; null goes back to the default.
using D3dFatalStop = void (*)(const char* detail);
void d3d_set_fatal_stop(D3dFatalStop stop);

// Back to the state before start-up: no back end, not initialised, the
// factories, the fatal stop and the once-read switches back to their
// defaults. For tests.
void d3d_startup_reset_for_tests();

}  // namespace d3d
