// The top of the game: the executable's entry, GameMain with the one-time
// GameInit, and the endless FrameLoop with its frame statistics, the GPU
// completion callback, the present and the two-fence pacing. RunStandaloneFrame
// runs plain frames (no tasks, no timing, no fences) for loading and movie
// screens.
#pragma once

#include <cstdint>

namespace game::frame_loop_tasks_maths {

// The executable's entry: the library's process start-up, which has the
// kernel run the title's main thread (kTitleMainThreadAddress) on the calling
// thread.
inline constexpr uint32_t kGameEntryAddress = 0x32b385;
inline constexpr uint32_t kTitleMainThreadAddress = 0x32b311;

inline constexpr uint32_t kPresentFrameAddress = 0x30cdb0;
inline constexpr uint32_t kVBlankCounterAddress = 0x30e050;
inline constexpr uint32_t kGpuFrameDoneAddress = 0x30e060;
inline constexpr uint32_t kGameMainAddress = 0x30e080;
inline constexpr uint32_t kGameInitAddress = 0x30e090;
inline constexpr uint32_t kFrameLoopAddress = 0x30e140;
inline constexpr uint32_t kRunStandaloneFrameAddress = 0x30e380;
inline constexpr uint32_t kUpdateFrameStatsAddress = 0x30e580;

// Frame timing (u64 time-stamp-counter values and f32 times).
inline constexpr uint32_t kFrameStartStamp = 0xd21680;  // u64: counter at the start of the frame
inline constexpr uint32_t kCpuFrameTicks = 0xd21688;    // u64: frame start to the end of the game work
inline constexpr uint32_t kGpuFrameTicks = 0xd21690;    // u64: frame start to the GPU's completion callback
inline constexpr uint32_t kCpuFrameTime = 0xd21698;     // f32
inline constexpr uint32_t kGpuFrameTime = 0xd2169c;     // f32
inline constexpr uint32_t kPresentWaitFlag = 0xd21730;  // non-zero: present on a vertical blank
inline constexpr uint32_t kFrameCounter = 0xd21734;     // frames presented by FrameLoop
inline constexpr uint32_t kVBlankCount = 0xd21738;      // vertical blanks seen by VBlankCounter
// 30 entries {f32 cpu time, f32 gpu time}, entry FrameCounter mod 30, and the
// largest of each over the ring, refreshed every 30 frames.
inline constexpr uint32_t kFrameTimeRing = 0x977be8;
inline constexpr uint32_t kFrameTimeRingEntries = 30;
inline constexpr uint32_t kFrameTimeMax = 0x977cd8;
// The game data's factors: counter ticks to time, and the 60-Hz normalisation.
inline constexpr uint32_t kTicksToTimeFactor = 0x414930;  // f32
inline constexpr uint32_t kRefreshNormalisation = 0x414988;  // f32

// D3DCOLOR of the next frame's clear; back to opaque black after every clear.
inline constexpr uint32_t kClearColor = 0x977158;
inline constexpr uint32_t kOpaqueBlack = 0xff000000;

// Pacing: the fence of each of the last two frames (0 = none), the slot the
// next one goes to, and the vertical blanks of the previous frame.
inline constexpr uint32_t kFrameFences = 0xc05fd8;
inline constexpr uint32_t kFrameFenceIndex = 0xc05fe0;
inline constexpr uint32_t kVBlankAtFrameEnd = 0xc05fe4;
inline constexpr uint32_t kVBlanksLastFrame = 0xc05fd4;

// Presentation modes: the current one, a request (kNoPresentModeRequest for
// none), and per mode the refresh rate and the presentation interval.
inline constexpr uint32_t kPresentMode = 0x977104;
inline constexpr uint32_t kPresentModeRequest = 0x97767c;
inline constexpr uint32_t kNoPresentModeRequest = 7;
inline constexpr uint32_t kRefreshRateTable = 0x44b750;
inline constexpr uint32_t kPresentIntervalTable = 0x44b76c;
// Non-zero: reset the device, or create it again, after the next present.
inline constexpr uint32_t kDeviceResetRequest = 0x977100;
inline constexpr uint32_t kDeviceRecreateRequest = 0x977154;

// The render-state shadow block the frame's reset starts from.
inline constexpr uint32_t kFrameRenderStateShadow = 0x9776c8;

// Clear flags: colour, depth and stencil; depth and stencil only.
inline constexpr uint32_t kClearAll = 0xf3;
inline constexpr uint32_t kClearDepthStencil = 0x03;

// The words of the GPU completion callback put into the push buffer.
inline constexpr uint32_t kCallbackMethod = 0x00081d8c;  // method 0x1d8c, 2 parameters
inline constexpr uint32_t kCallbackMethod110 = 0x00040110;
inline constexpr uint32_t kCallbackMethod100 = 0x00040100;
inline constexpr uint32_t kCallbackMethod100Value = 7;
inline constexpr uint32_t kCallbackBytes = 28;

// D3D_BlockOnTime's flags for the frame fence.
inline constexpr uint32_t kFenceBlockFlags = 4;

// GameInit's inputs: the x87 precision control for 24 bits and its mask (the
// C runtime's encoding), the launch-data type word and the word holding the
// launch-data buffer (0 when there is no launch data), a word copied at
// start-up, and the input devices' preallocation table.
inline constexpr uint32_t kPrecisionControl24 = 0x20000;
inline constexpr uint32_t kPrecisionControlMask = 0x30000;
inline constexpr uint32_t kLaunchDataType = 0x4525cc;
inline constexpr uint32_t kLaunchDataBuffer = 0x4525d0;
inline constexpr uint32_t kStartupWordSource = 0x404358;
inline constexpr uint32_t kStartupWord = 0xbb6668;
inline constexpr uint32_t kDevicePreallocTable = 0x44ba14;
inline constexpr uint32_t kDevicePreallocEntries = 2;

// The kernel's wait on the device's vertical-blank event: wait reason 6,
// kernel mode 1, not alertable, no timeout. A second wait follows when the
// device's flag word has one of kVBlankSecondWaitFlags and its field word is 0.
inline constexpr uint32_t kVBlankWaitReason = 6;
inline constexpr uint32_t kVBlankWaitMode = 1;
inline constexpr uint32_t kVBlankSecondWaitFlags = 0x1200000;

// The executable's entry: has the kernel run the title's main thread. Does
// not return while the game runs.
void GameEntry();
// The title's main thread (stack 1: start routine, stack 2: start context, as
// the kernel passes them): the game's global initialisers, then GameMain with
// three zero stack arguments.
void TitleMainThread();
// GameInit, then FrameLoop; never returns.
void GameMain();
// The one-time set-up before the first frame. Changes EAX, ECX, EDX, XMM0..7.
void GameInit();
// Never returns.
void FrameLoop();
// The device's vertical-blank callback (cdecl, its argument ignored):
// VBlankCount += 1. Changes no register.
void VBlankCounter();
// The GPU completion callback (cdecl, its context ignored): GpuFrameTicks =
// counter - FrameStartStamp, also in EDX:EAX.
void GpuFrameDone();
// The first step of every frame: the GPU time of the frame before, the maxima
// every 30 frames, FrameStartStamp. Changes no register.
void UpdateFrameStats();
// Stack 1: non-zero to wait for a vertical blank. Presents the frame, with the
// requested presentation mode and a device reset or re-creation when asked
// for. Changes EAX, ECX, EDX, XMM0..7.
void PresentFrame();
// EBX: callback, stack 1: non-zero to clear the colour too. Calls the callback
// (cdecl, one argument: the frame number) and, while it answers non-zero,
// presents and starts another plain frame. Changes EAX, ECX, EDX, XMM0..7.
void RunStandaloneFrame();

}  // namespace game::frame_loop_tasks_maths
