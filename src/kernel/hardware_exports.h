// First layer: the exports that stand for the console's firmware and hardware
// (fatal-error reports, the return to the firmware, the video mode, the TV
// encoder, the SMBus, PCI space, non-volatile settings, the tray, the network
// PHY, the file-system cache size and the EEPROM key). Most forward to the
// second layer (kernel/xbox_hal.h); the group is kernel::hardware_exports().
//
// The hooks below are filled by higher layers at start-up (the launcher, the
// GPU model); all are null by default and may be changed at any time.
#pragma once

#include <cstdint>

// Starts another executable from the launch page: path (8-bit, NUL-ended), the
// page's host address and its size (4096). Returns only when that failed.
using KernelLaunchHook = void (*)(const char* path, void* page, uint32_t page_size);
void kernel_set_launch_hook(KernelLaunchHook hook);

// The GPU model's display-mode handler (mode, format, pitch, frame buffer as
// the guest passed it).
using KernelDisplayModeHandler = void (*)(uint32_t mode, uint32_t format, uint32_t pitch, uint32_t frame_buffer);
void kernel_set_display_mode_handler(KernelDisplayModeHandler handler);

// Records the frame buffer the frame-buffer monitor watches (guest address in
// the contiguous window or as passed, pitch).
using KernelFramebufferRecorder = void (*)(uint32_t address, uint32_t pitch);
void kernel_set_framebuffer_recorder(KernelFramebufferRecorder recorder);

// KeBugCheck calls so far (all threads).
uint32_t kernel_fatal_error_count();

// The frame buffer AvSetDisplayMode records for a guest FrameBuffer value: a
// physical address (1..0x7FFFFFF) moves into the contiguous window at
// 0x80000000, anything else is used unchanged.
uint32_t kernel_display_frame_buffer(uint32_t frame_buffer);

// Back to the initial state: no hooks, count 0, cache size 16, no EEPROM key
// block. For tests.
void kernel_hardware_reset();
