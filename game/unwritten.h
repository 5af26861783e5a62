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

#include "d3d/hook_addresses.h"

// frame_loop_tasks_maths: routines of the frame loop and the C runtime
// compiled into the game that are not translated yet.
namespace game::frame_loop_tasks_maths {

// The C runtime's heap (cdecl): malloc(byte count): EAX = the block or 0;
// free(block or 0).
inline constexpr uint32_t kmallocAddress = 0x36f436;
inline constexpr uint32_t kfreeAddress = 0x36f43b;

// The library's fibers (XAPI, compiled into the game). All stdcall.
// ConvertThreadToFiber(parameter): EAX = the calling thread's new fiber.
inline constexpr uint32_t kConvertThreadToFiberAddress = 0x32a2d2;
// CreateFiber(stack size, start routine, parameter): EAX = the fiber, whose
// record sits at the top of its new guest stack.
inline constexpr uint32_t kCreateFiberAddress = 0x32a1f4;

// The C runtime's time(out or 0) (cdecl): EAX = the current time.
inline constexpr uint32_t kTimeAddress = 0x36f440;
// The C runtime's floating-point control (cdecl: new value, mask). Its
// address in the game image is not known yet: a placeholder below the game's
// code, like the input library's below, so a call reads as a call outside the
// code that answers 0.
inline constexpr uint32_t k_controlfpAddress = 0x1f0;

// The pad steps (PollInputDevices, UpdatePadInputs, UpdatePadFeedback) are in
// pad_input.h; the render-state presets in render_state_presets.h, the
// projection in projection.h, the movie quad in movie_quad.h.

}  // namespace game::frame_loop_tasks_maths

// render_utilities
namespace game::render_utilities {

// The part-flag routine of the material code: EDI = model resource, stack 1 =
// a section (the caller removes it).
inline constexpr uint32_t kMarkFlaggedModelPartsAddress = 0x308a00;

// The per-frame steps (no arguments unless stated): the pending frees (stack
// 1: the word at kPendingFreesArgument), the load slots. (The node timers,
// TickFades, are in render_utilities/fades.h.)
inline constexpr uint32_t kProcessPendingFreesAddress = 0x30b0c0;
inline constexpr uint32_t kUpdateMaterialAnimationsAddress = 0x308270;
// Start-up steps: the tables and the render arena (EBX: arena 1's base, EAX:
// its size; sets kPendingFreesArgument). (InitFadePool is in fades.h.)
inline constexpr uint32_t kInitRenderUtilityTablesAddress = 0x3095d0;
inline constexpr uint32_t kInitRenderArenaAddress = 0x30ad10;
inline constexpr uint32_t kPendingFreesArgument = 0xc05fc8;

// ModelNode: +40 f32 draw scale.
inline constexpr uint32_t kModelNodeDrawScale = 40;

// Node trees: stack 1: model resource, stack 2: part index; EAX = the tree or
// 0. FreeNodeTree: EDI = tree. FreeNodeTreeHeaders: EAX = first header, EBX =
// number of headers.
inline constexpr uint32_t kBuildNodeTreeAddress = 0x316d30;
inline constexpr uint32_t kFreeNodeTreeAddress = 0x3175c0;
inline constexpr uint32_t kFreeNodeTreeHeadersAddress = 0x317670;
// NodeTree: +4 its header.
inline constexpr uint32_t kNodeTreeHeader = 4;
// Dynamic buffers: CreateNodeDynamicBuffers: EAX = model resource, stack 1 =
// part index; EAX = the chain. FreeDynamicBuffers: EAX = chain, stack 1 =
// pool; releases 4.
inline constexpr uint32_t kCreateNodeDynamicBuffersAddress = 0x30ad50;
inline constexpr uint32_t kFreeDynamicBuffersAddress = 0x30b070;
// Motions: CreateNodeMotions: EAX = model resource, stack 1 = part index; EAX
// = the list. FreeNodeMotions: EAX = the list.
inline constexpr uint32_t kCreateNodeMotionsAddress = 0x309710;
inline constexpr uint32_t kFreeNodeMotionsAddress = 0x309850;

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

// screen_space_render_passes
namespace game::screen_space_render_passes {

// EDI: texture, stack 1: four 28-byte vertices (the caller removes it). Draws
// the quad as a blended triangle fan.
inline constexpr uint32_t kDrawBlendedScreenQuadAddress = 0x324cd0;
// ECX: light slot (0..7), EAX: a 104-byte Direct3D light record to fill from
// the slot (its ambient colour's RGB set to 0).
inline constexpr uint32_t kCopyLightToDeviceAddress = 0x318000;
// The per-frame scratch pool's descriptor count and used dwords, set to 0 at
// the start of every frame.
inline constexpr uint32_t kScratchDescriptorCount = 0x9ac484;
inline constexpr uint32_t kScratchUsedDwords = 0x9ac488;

}  // namespace game::screen_space_render_passes

// xdk_direct3d: the XDK's Direct3D library compiled into the game, whose entry
// points the renderer hooks. Named render-state entry points take the value as
// their one stack argument and release it.
namespace game::xdk_direct3d {

// The hooked entry points are named once, in the renderer's table of them
// (d3d/hook_addresses.h). Their calls as the game makes them:
// - D3DDevice_SetRenderState_Simple: ECX: push-buffer method word, EDX: value.
// - D3DDevice_SetTextureState_TexCoordIndex: ESI: stage, stack 1: value;
//   releases 4.
// - D3DDevice_SetTextureState_BumpEnv: EAX: stage, stack 1: state (22..27),
//   stack 2: value; releases 8.
// - D3DDevice_SetTransform: EAX: transform state, EDX: matrix.
// - D3DDevice_SetTexture: EAX: stage, stack 1: texture (0 unbinds); releases 4.
// - D3DDevice_SetVertexShader: Stack 1: vertex shader handle or FVF; releases
//   4.
// - D3DDevice_SetPixelShader: EAX: pixel shader handle (0 none).
// - D3DDevice_Clear: Stack: rectangle count, rectangles, flags, colour, z
//   (f32), stencil; releases 24.
// - D3DDevice_Swap: EAX: flags.
// - D3DDevice_Reset: EBX: present parameters.
// - D3DDevice_PersistDisplay: No arguments: keeps the current picture on the
//   screen.
// - D3DDevice_SetStreamSource: EAX: stream, EBX: vertex buffer, stack 1:
//   stride; releases 4.
// - D3DDevice_SetGammaRamp: Stack: flags, the 768-byte ramp; releases 8.
// - D3D_DestroyResource: EDI: a resource whose references are all gone.
// - D3D_SetFence: Stack 1: flags; releases 4. EAX = the fence (a push-buffer
//   time).
// - D3D_BlockOnTime: Stack 1: time, stack 2: flags; releases 8. Waits until the
//   GPU has passed the time.
// - D3D_MakeRequestedSpace: EAX: the kick-off size, stack 1: the bytes wanted;
//   releases 4. EAX = the new push-buffer write pointer.
// - Direct3D_CreateDevice: EAX: behaviour flags, stack 1: present parameters,
//   ECX: the word that receives the device; releases 4.
using namespace ::d3d::entry_points;

// The library's push-buffer size and kick-off size words.
inline constexpr uint32_t kD3dPushBufferSize = 0x3d958c;
inline constexpr uint32_t kD3dKickOffSize = 0x3d9588;
// Device record fields: the push-buffer write pointer and its threshold, a
// word the present clears, the vertex buffer of stream 0, the reference
// count, the vertical-blank callback and event (its signal state), a flag
// word and a field word the vertical-blank wait reads.
inline constexpr uint32_t kD3dDevicePushPut = 0;
inline constexpr uint32_t kD3dDevicePushThreshold = 4;
inline constexpr uint32_t kD3dDeviceWord28 = 28;
inline constexpr uint32_t kD3dDeviceStreamBuffer = 0x7a0;
inline constexpr uint32_t kD3dDeviceRefCount = 0x938;
inline constexpr uint32_t kD3dDeviceVBlankCallback = 0x1db8;
inline constexpr uint32_t kD3dDeviceVBlankEvent = 0x1dbc;
inline constexpr uint32_t kD3dDeviceVBlankSignal = 0x1dc0;
inline constexpr uint32_t kD3dDeviceFlags = 0x1ddc;
inline constexpr uint32_t kD3dDeviceField1DF8 = 0x1df8;
// A resource's first word holds its references: the library's internal ones
// count in units of kD3dResourceRefUnit; none left when the masked bits are 0.
inline constexpr uint32_t kD3dResourceRefUnit = 0x80000;
inline constexpr uint32_t kD3dResourceRefMask = 0x78ffff;

// The library's state: the current device (pointer), the dirty word whose
// bits make the library send deferred states at the next draw, the
// render-state array (u32 per render-state index) and the texture-state array
// (4 stages of 32 u32).
inline constexpr uint32_t kD3dDevice = 0x3d83c8;
inline constexpr uint32_t kD3dDirtyFlags = 0x3d83d0;
inline constexpr uint32_t kD3dRenderStates = 0x3d83d8;
inline constexpr uint32_t kD3dRenderStateCount = 166;
inline constexpr uint32_t kD3dTextureStates = 0x3d5d10;
inline constexpr uint32_t kD3dTextureStagePitch = 128;
inline constexpr uint32_t kD3dTextureStateCount = 128;
// Device record: two shader words the game copies into its shadow.
inline constexpr uint32_t kD3dDeviceField784 = 0x784;
inline constexpr uint32_t kD3dDeviceField798 = 0x798;

}  // namespace game::xdk_direct3d

// xdk_input: the XDK's input library compiled into the game. Every routine
// takes a device-type descriptor (the game pads' one is a word of the game's
// data) and releases its stack arguments.
// The addresses of these entry points in the game image are not known yet.
// Until they are, each constant is a distinct placeholder below the game's
// code, so a call is reported as a call outside the code and reads as 0 (no
// devices, no handle) instead of landing in an unrelated routine.
namespace game::xdk_input {

// The game pads' device-type descriptor (the library's data).
inline constexpr uint32_t kGamepadDeviceType = 0x3d9694;

// stack 1: device type. EAX = mask of ports with a device.
inline constexpr uint32_t kXGetDevicesAddress = 0x100;
// stack 1: device type, stack 2: out insertions mask, stack 3: out removals
// mask. EAX = non-zero when anything changed.
inline constexpr uint32_t kXGetDeviceChangesAddress = 0x110;
// stack 1: device type, stack 2: port, stack 3: slot, stack 4: polling
// parameters or 0. EAX = handle, 0 on failure.
inline constexpr uint32_t kXInputOpenAddress = 0x120;
// stack 1: handle.
inline constexpr uint32_t kXInputCloseAddress = 0x130;
// stack 1: handle, stack 2: out capabilities. EAX = status.
inline constexpr uint32_t kXInputGetCapabilitiesAddress = 0x140;
// stack 1: handle, stack 2: out state. EAX = status.
inline constexpr uint32_t kXInputGetStateAddress = 0x150;
// stack 1: handle, stack 2: feedback record (its status word is written when
// the request completes). EAX = status.
inline constexpr uint32_t kXInputSetStateAddress = 0x160;

}  // namespace game::xdk_input

// kernel_imports: the game's kernel import slots. Each holds the address a
// call through the slot reaches (the bridge's synthetic address once the
// imports are resolved).
namespace game::kernel_imports {

// ExQueryNonVolatileSetting: stack 1: setting index, stack 2: out type,
// stack 3: out value, stack 4: value length, stack 5: out result length or 0;
// releases 20. EAX = status (negative on failure).
inline constexpr uint32_t kExQueryNonVolatileSettingSlot = 0x3e1420;
// KeWaitForSingleObject: stack 1: object, stack 2: wait reason, stack 3: wait
// mode, stack 4: alertable, stack 5: timeout or 0; releases 20.
inline constexpr uint32_t kKeWaitForSingleObjectSlot = 0x3e14d0;
// PsCreateSystemThreadEx: stack 1: out thread handle, stack 2..5: extension
// size, kernel stack size, TLS size, out thread id, stack 6: start routine,
// stack 7: start context, stack 8: create suspended, stack 9: debugger
// thread, stack 10: system routine (called with the start routine and
// context); releases 40. The slot's address in the game image is not known
// yet: a placeholder below the game's code, which holds no routine.
inline constexpr uint32_t kPsCreateSystemThreadExSlot = 0x2f0;

}  // namespace game::kernel_imports

// xdk_system: the XDK's system library (XAPI) compiled into the game. Every
// routine is stdcall. The addresses of these entry points in the game image
// are not known yet: each constant is a distinct placeholder below the game's
// code (as the input library's above), so a call is reported as a call
// outside the code and answers 0.
namespace game::xdk_system {

// stack 1: out launch-data type, stack 2: launch-data buffer. EAX = 0 when
// there is launch data.
inline constexpr uint32_t kXGetLaunchInfoAddress = 0x200;
// stack 1: entry count, stack 2: preallocation table.
inline constexpr uint32_t kXInitDevicesAddress = 0x210;
// stack 1: size, stack 2: highest address, stack 3: alignment, stack 4:
// protection. EAX = the block, 0 when none.
inline constexpr uint32_t kXPhysicalAllocAddress = 0x220;
// stack 1: size, stack 2: attributes. EAX = the block, 0 when none.
inline constexpr uint32_t kXMemAllocAddress = 0x230;
// stack 1: size, stack 2: memory attributes; releases 8. EAX = the block or
// 0. (Its address in the game image is known.)
inline constexpr uint32_t kAllocAttributedMemoryAddress = 0x32bd3e;
// stack 1: block, stack 2: the attributes it was taken with; releases 8.
inline constexpr uint32_t kFreeAttributedMemoryAddress = 0x32bdde;
// stack 1: address, stack 2: byte count, stack 3: flags; releases 12. Sets
// the memory attributes of a range (nothing for a count of 0).
inline constexpr uint32_t kSetPhysicalProtectionAddress = 0x32a193;
// No arguments; EAX = the console's setting.
inline constexpr uint32_t kXGetLanguageAddress = 0x240;
inline constexpr uint32_t kXGetAVPackAddress = 0x250;
inline constexpr uint32_t kXGetVideoStandardAddress = 0x260;
inline constexpr uint32_t kXGetVideoFlagsAddress = 0x270;
inline constexpr uint32_t kXGetAudioFlagsAddress = 0x280;

}  // namespace game::xdk_system

// sound
namespace game::sound {

// The per-frame sound steps, in FrameLoop's order; no arguments.
inline constexpr uint32_t kUpdateMusicFadeAddress = 0x3210e0;
inline constexpr uint32_t kUpdateStreamFadeAddress = 0x321260;
inline constexpr uint32_t kUpdateStreamChannelsAddress = 0x31f0a0;
inline constexpr uint32_t kUpdateSoundVoicesAddress = 0x320d90;
// The movie front end's per-frame step, run while kMovieActive is non-zero,
// which the front end sets and clears.
inline constexpr uint32_t kUpdateMovieFrameAddress = 0x31dbe0;
inline constexpr uint32_t kMovieActive = 0x9c2738;
// Start-up: the DirectSound device, and the sound tables.
inline constexpr uint32_t kInitSoundAddress = 0x31feb0;
inline constexpr uint32_t kResetStreamSetupAddress = 0x31e520;
// ECX: file name, stack 1: buffer. Reads the whole game data file into the
// buffer; EAX = its size, 0xFFFFFFFF when it cannot be read.
inline constexpr uint32_t kOpenDataFileAddress = 0x31cf10;

}  // namespace game::sound

// streamed_audio_library_interface
namespace game::streamed_audio_library_interface {

// No arguments: the stream library's servers run once; its server threads
// stop and start around a device re-creation.
inline constexpr uint32_t kRunStreamServersAddress = 0x332d40;
inline constexpr uint32_t kStopStreamThreadsAddress = 0x3330b0;
inline constexpr uint32_t kStartStreamThreadsAddress = 0x334b90;

}  // namespace game::streamed_audio_library_interface

// play_flow_records_save_data
namespace game::play_flow_records_save_data {

// The play-flow state set-up; no arguments.
inline constexpr uint32_t kInitArchiveConfigAddress = 0x1648b0;
// The game-flow task's procedure (task slot 0).
inline constexpr uint32_t kGameFlowTaskMainAddress = 0x165150;

}  // namespace game::play_flow_records_save_data

// title_main_pause_menus
namespace game::title_main_pause_menus {

// EAX: a static menu record. Each writes that record's first field values;
// the game's initialisers reach them by a tail jump.
inline constexpr uint32_t kInitMissionSelectScreenAddress = 0x175a50;
inline constexpr uint32_t kInitDifficultyMenuAddress = 0x178540;
inline constexpr uint32_t kInitMainMenuScreenAddress = 0x17a8b0;
inline constexpr uint32_t kInitLoadGameScreenAddress = 0x1870b0;
inline constexpr uint32_t kInitSaveGameScreenAddress = 0x187620;
// The static records they set up, in the same order.
inline constexpr uint32_t kMissionSelectRecord = 0xc07370;
inline constexpr uint32_t kDifficultyMenuRecord = 0xc074b8;
inline constexpr uint32_t kMainMenuRecord = 0xc075c0;
inline constexpr uint32_t kLoadGameRecord = 0xc07698;
inline constexpr uint32_t kSaveGameRecord = 0xc07748;

}  // namespace game::title_main_pause_menus

// game_text_2d_screens
namespace game::game_text_2d_screens {

// Stack 1: the text object to construct; releases 4. Writes its first field
// values.
inline constexpr uint32_t kConstructLightMixStateAddress = 0x1e5fc0;
// The static text object the game's initialiser constructs.
inline constexpr uint32_t kTextScreenObject = 0xc0cac0;

}  // namespace game::game_text_2d_screens

// hud_2d_sprite_list
namespace game::hud_2d_sprite_list {

// DrawOrderList: +4 the sentinel node, +8 the number of keys. Node (12 bytes,
// operator new): +0 next, +4 previous, +8 key; an empty list's sentinel links
// to itself both ways.
inline constexpr uint32_t kDrawOrderList = 0xc0cf10;
inline constexpr uint32_t kDrawOrderListSentinel = 4;
inline constexpr uint32_t kDrawOrderListCount = 8;
inline constexpr uint32_t kDrawOrderNodeNext = 0;
inline constexpr uint32_t kDrawOrderNodePrevious = 4;
inline constexpr uint32_t kDrawOrderNodeBytes = 12;

}  // namespace game::hud_2d_sprite_list

// menu_screens_ii
namespace game::menu_screens_ii {

// EAX: a static menu-screen record; writes its first field values. The game's
// initialiser reaches it by a tail jump.
inline constexpr uint32_t kInitMenuBackdropAddress = 0x22b640;
inline constexpr uint32_t kMenuBackdropRecord = 0xc0cf20;

}  // namespace game::menu_screens_ii
