// The NV2A subsystem's part of start-up: it fills the guest core's seams that
// lead to the GPU side (the headless acknowledgement thread the memory layout
// starts and stops, the register aperture of the register-semantics accesses,
// the push-buffer registers of the exit watchdog's report). Called once by
// main before the memory layout is built, and by tests that need these
// services.
#pragma once

void nv2a_install_seams();
