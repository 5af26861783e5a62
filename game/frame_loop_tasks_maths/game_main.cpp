// The game's entry, GameMain, GameInit, the frame loop and its frame steps,
// the present, and the plain frames of loading and movie screens.
#include "game/frame_loop_tasks_maths/game_main.h"

#include "game/frame_loop_tasks_maths/c_runtime.h"
#include "game/frame_loop_tasks_maths/global_initialisers.h"
#include "game/frame_loop_tasks_maths/library_calls.h"
#include "game/frame_loop_tasks_maths/matrix_pool.h"
#include "game/frame_loop_tasks_maths/pad_input.h"
#include "game/frame_loop_tasks_maths/render_state_presets.h"
#include "game/frame_loop_tasks_maths/startup_setup.h"
#include "game/frame_loop_tasks_maths/task_scheduler.h"
#include "game/render_utilities/fades.h"
#include "game/unwritten.h"
#include "guest/machine.h"
#include "guest/translated.h"

namespace game::frame_loop_tasks_maths {
using namespace guest;
using namespace game::xdk_direct3d;

namespace {

// A frame time from counter ticks: the ticks (a signed 64-bit load) times the
// game's factor; at a refresh rate other than 60 also times the rate and the
// normalisation factor. The game runs its x87 at 24-bit precision, so every
// product is a single; the long double products of these operands are exact,
// so each is rounded once, as the x87 does.
float frame_time(uint64_t ticks, uint32_t rate) {
    float t = static_cast<float>(static_cast<long double>(static_cast<int64_t>(ticks)) *
                                 static_cast<long double>(ldf(kTicksToTimeFactor)));
    if (rate != 60) {
        t = static_cast<float>(static_cast<long double>(t) * static_cast<int32_t>(rate));
        t = static_cast<float>(static_cast<long double>(t) * static_cast<long double>(ldf(kRefreshNormalisation)));
    }
    return t;
}

uint32_t current_refresh_rate() { return ld32(kRefreshRateTable + 4 * ld32(kPresentMode)); }
uint32_t ring_entry() { return kFrameTimeRing + 8 * (ld32(kFrameCounter) % kFrameTimeRingEntries); }

// One wait for the device's next vertical blank: its event is reset, then the
// kernel waits on it.
void wait_vertical_blank(GuestContext& c, uint32_t ret_addr) {
    const uint32_t device = ld32(kD3dDevice);
    st32(device + kD3dDeviceVBlankSignal, 0);
    push32(c, 0);  // no timeout
    push32(c, 0);  // not alertable
    push32(c, kVBlankWaitMode);
    push32(c, kVBlankWaitReason);
    push32(c, device + kD3dDeviceVBlankEvent);
    call_stdcall(c, ld32(game::kernel_imports::kKeWaitForSingleObjectSlot), ret_addr, 20);
}

// D3DDevice_Clear(0, no rectangles, flags, ClearColor, 1.0, 0).
void clear_frame(GuestContext& c, uint32_t flags, uint32_t ret_addr) {
    push32(c, 0);           // stencil
    push32(c, 0x3f800000);  // depth 1.0
    push32(c, ld32(kClearColor));
    push32(c, flags);
    push32(c, 0);  // rectangles
    push32(c, 0);  // count
    call_stdcall(c, kD3DDevice_ClearAddress, ret_addr, 24);
}

// The render states of a new frame, a fresh matrix pool and the default
// clear colour, then the pad steps. ESI is the caller's to keep.
void start_frame_states_and_pads(GuestContext& c, uint32_t ret_addr) {
    c.esi = kFrameRenderStateShadow;
    call(c, ResetRenderStateShadow, ret_addr);
    call(c, ResetRenderStates, ret_addr);
    st32(kMatrixPoolCount, 0);
    st32(kClearColor, kOpaqueBlack);
    call(c, PollInputDevices, ret_addr);
    call(c, UpdatePadInputs, ret_addr);
    call(c, UpdatePadFeedback, ret_addr);
}

// The GPU completion callback of this frame, put into the push buffer: when
// the GPU reaches it, GpuFrameDone runs with FrameCounter as its context.
void insert_completion_callback(GuestContext& c) {
    const uint32_t device = ld32(kD3dDevice);
    uint32_t put = ld32(device + kD3dDevicePushPut);
    if (put >= ld32(device + kD3dDevicePushThreshold)) {
        c.eax = ld32(kD3dKickOffSize);
        push32(c, c.eax / 2);
        call_stdcall(c, kD3D_MakeRequestedSpaceAddress, kFrameLoopAddress, 4);
        put = c.eax;
    }
    const uint32_t words[7] = {kCallbackMethod, kGpuFrameDoneAddress, ld32(kFrameCounter), kCallbackMethod110, 0,
                               kCallbackMethod100,  kCallbackMethod100Value};
    for (uint32_t i = 0; i < 7; i++) st32(put + 4 * i, words[i]);
    st32(device + kD3dDevicePushPut, put + kCallbackBytes);
}

// Two-fence pacing: this frame's fence goes into its slot; when the other
// slot holds the previous frame's fence, wait for it, so the CPU runs at most
// one frame ahead of the GPU.
void pace_frames(GuestContext& c) {
    push32(c, 0);
    call_stdcall(c, kD3D_SetFenceAddress, kFrameLoopAddress, 4);
    uint32_t index = ld32(kFrameFenceIndex);
    st32(kFrameFences + 4 * index, c.eax);
    index ^= 1;
    st32(kFrameFenceIndex, index);
    const uint32_t previous = ld32(kFrameFences + 4 * index);
    if (previous != 0) {
        push32(c, kFenceBlockFlags);
        push32(c, previous);
        call_stdcall(c, kD3D_BlockOnTimeAddress, kFrameLoopAddress, 8);
        st32(kFrameFences + 4 * index, 0);
    }
}

}  // namespace

GUEST_FUNCTION(GameEntry) {
    // The library's start-up: the kernel runs the title's main thread on this
    // thread, inside the call. Of the creation's arguments the runtime's
    // kernel reads the handle out-pointer, the start routine and context, the
    // suspend flag and the system routine.
    const uint32_t frame = c.esp;
    c.esp -= 4;
    const uint32_t handle = c.esp;
    push32(c, kTitleMainThreadAddress);  // system routine
    push32(c, 0);                        // debugger thread
    push32(c, 0);                        // not suspended
    push32(c, 0);                        // start context
    push32(c, 0);                        // start routine
    push32(c, 0);                        // thread id out
    push32(c, 0);                        // TLS size
    push32(c, 0);                        // kernel stack size
    push32(c, 0);                        // extension size
    push32(c, handle);
    call_stdcall(c, ld32(game::kernel_imports::kPsCreateSystemThreadExSlot), kGameEntryAddress, 40);
    c.esp = frame;
    ret(c);
}

GUEST_FUNCTION(TitleMainThread) {
    // The C runtime's start-up walks the game's initialiser table, calling
    // each entry once. The table's order is the game's data; the initialisers
    // write disjoint records, so running them in address order leaves the
    // same memory. (The rest of the library's start-up is not translated.)
    for (uint32_t initialiser : kGameInitialisers) call_dispatch(c, initialiser, kTitleMainThreadAddress);
    push32(c, 0);
    push32(c, 0);
    push32(c, 0);
    call(c, GameMain, kTitleMainThreadAddress);
    c.esp += 12;
    ret(c);
}

GUEST_FUNCTION(GameMain) {
    call(c, GameInit, kGameMainAddress);
    call(c, FrameLoop, kGameMainAddress);
    ret(c);
}

GUEST_FUNCTION(GameInit) {
    push32(c, kPrecisionControlMask);
    push32(c, kPrecisionControl24);
    call_dispatch(c, k_controlfpAddress, kGameInitAddress);
    c.esp += 8;

    push32(c, ld32(kLaunchDataBuffer));
    push32(c, kLaunchDataType);
    call_stdcall(c, game::xdk_system::kXGetLaunchInfoAddress, kGameInitAddress, 8);
    if (c.eax != 0) st32(kLaunchDataBuffer, 0);

    st32(kStartupWord, ld32(kStartupWordSource));
    call(c, InitSystemInfo, kGameInitAddress);
    call(c, AllocateMemoryArenas, kGameInitAddress);
    fill(kFrameTimeRing, 0, kFrameTimeMax + 8 - kFrameTimeRing);

    push32(c, kDevicePreallocTable);
    push32(c, kDevicePreallocEntries);
    call_stdcall(c, game::xdk_system::kXInitDevicesAddress, kGameInitAddress, 8);

    call(c, CreateGraphicsDevice, kGameInitAddress);
    call(c, InitGameSystems, kGameInitAddress);
    call(c, InitTasks, kGameInitAddress);
    call(c, StartStartupTasks, kGameInitAddress);
    st32(ld32(kD3dDevice) + kD3dDeviceVBlankCallback, kVBlankCounterAddress);
    ret(c);
}

GUEST_FUNCTION(FrameLoop) {
    for (;;) {
        call(c, UpdateFrameStats, kFrameLoopAddress);
        if (ld32(game::sound::kMovieActive) != 0) {
            wait_vertical_blank(c, kFrameLoopAddress);
            const uint32_t device = ld32(kD3dDevice);
            if ((ld32(device + kD3dDeviceFlags) & kVBlankSecondWaitFlags) != 0 &&
                ld32(device + kD3dDeviceField1DF8) == 0)
                wait_vertical_blank(c, kFrameLoopAddress);
        }
        st32(game::screen_space_render_passes::kScratchDescriptorCount, 0);
        st32(game::screen_space_render_passes::kScratchUsedDwords, 0);
        clear_frame(c, kClearAll, kFrameLoopAddress);
        start_frame_states_and_pads(c, kFrameLoopAddress);
        call(c, rand, kFrameLoopAddress);  // advances the sequence once per frame

        push32(c, ld32(game::render_utilities::kPendingFreesArgument));
        call_dispatch(c, game::render_utilities::kProcessPendingFreesAddress, kFrameLoopAddress);
        c.esp += 4;
        call_dispatch(c, game::render_utilities::kUpdateMaterialAnimationsAddress, kFrameLoopAddress);
        call_dispatch(c, game::render_utilities::kTickFadesAddress, kFrameLoopAddress);

        call(c, RunTasks, kFrameLoopAddress);

        call_dispatch(c, game::sound::kUpdateMusicFadeAddress, kFrameLoopAddress);
        call_dispatch(c, game::sound::kUpdateStreamFadeAddress, kFrameLoopAddress);
        call_dispatch(c, game::sound::kUpdateStreamChannelsAddress, kFrameLoopAddress);
        call_dispatch(c, game::sound::kUpdateSoundVoicesAddress, kFrameLoopAddress);
        call(c, MeasureTaskTimes, kFrameLoopAddress);

        insert_completion_callback(c);

        const uint32_t rate = current_refresh_rate();
        const uint64_t ticks = recomp_rdtsc() - ld64(kFrameStartStamp);
        st64(kCpuFrameTicks, ticks);
        const float cpu = frame_time(ticks, rate);
        stf(kCpuFrameTime, cpu);
        stf(ring_entry(), cpu);

        push32(c, ld32(kPresentWaitFlag));
        call(c, PresentFrame, kFrameLoopAddress);
        c.esp += 4;
        call_dispatch(c, game::streamed_audio_library_interface::kRunStreamServersAddress, kFrameLoopAddress);
        if (ld32(game::sound::kMovieActive) != 0)
            call_dispatch(c, game::sound::kUpdateMovieFrameAddress, kFrameLoopAddress);
        st32(kFrameCounter, ld32(kFrameCounter) + 1);

        pace_frames(c);

        const uint32_t vblanks = atomic32(kVBlankCount).load(std::memory_order_acquire);
        st32(kVBlanksLastFrame, vblanks - ld32(kVBlankAtFrameEnd));
        st32(kVBlankAtFrameEnd, vblanks);
    }
}

GUEST_FUNCTION(VBlankCounter) {
    atomic32(kVBlankCount).fetch_add(1, std::memory_order_acq_rel);
    ret(c);
}

GUEST_FUNCTION(GpuFrameDone) {
    const uint64_t ticks = recomp_rdtsc() - ld64(kFrameStartStamp);
    st64(kGpuFrameTicks, ticks);
    c.eax = static_cast<uint32_t>(ticks);
    c.edx = static_cast<uint32_t>(ticks >> 32);
    ret(c);
}

GUEST_FUNCTION(UpdateFrameStats) {
    const uint32_t rate = current_refresh_rate();
    const uint64_t now = recomp_rdtsc();
    const float gpu = frame_time(ld64(kGpuFrameTicks), rate);
    stf(kGpuFrameTime, gpu);
    stf(ring_entry() + 4, gpu);
    if (ld32(kFrameCounter) % kFrameTimeRingEntries == 0) {
        float cpu_max = ldf(kFrameTimeRing);
        float gpu_max = ldf(kFrameTimeRing + 4);
        for (uint32_t i = 1; i < kFrameTimeRingEntries; i++) {
            const float cpu_i = ldf(kFrameTimeRing + 8 * i);
            const float gpu_i = ldf(kFrameTimeRing + 8 * i + 4);
            if (cpu_i > cpu_max) cpu_max = cpu_i;
            if (gpu_i > gpu_max) gpu_max = gpu_i;
        }
        stf(kFrameTimeMax, cpu_max);
        stf(kFrameTimeMax + 4, gpu_max);
    }
    st64(kFrameStartStamp, now);
    ret(c);
}

GUEST_FUNCTION(PresentFrame) {
    const uint32_t wait = arg32(c, 1);
    push32(c, c.ebx);
    push32(c, c.edi);

    // Stream 0 unbound; the vertex buffer the device still holds is let go.
    c.eax = 0;
    c.ebx = 0;
    push32(c, 0);  // stride
    call_stdcall(c, kD3DDevice_SetStreamSourceAddress, kPresentFrameAddress, 4);
    const uint32_t buffer = ld32(ld32(kD3dDevice) + kD3dDeviceStreamBuffer);
    if (buffer != 0) {
        const uint32_t common = ld32(buffer) - kD3dResourceRefUnit;
        st32(buffer, common);
        if ((common & kD3dResourceRefMask) == 0) {
            c.edi = buffer;
            call_dispatch(c, kD3D_DestroyResourceAddress, kPresentFrameAddress);
        }
    }
    st32(ld32(kD3dDevice) + kD3dDeviceStreamBuffer, 0);
    st32(ld32(kD3dDevice) + kD3dDeviceWord28, 0);

    // A requested presentation mode takes effect with this present. (The
    // library's own render-state copy of the interval is not written here: its
    // address is not known.)
    const uint32_t request = ld32(kPresentModeRequest);
    if (request != kNoPresentModeRequest) {
        st32(kPresentParameters + kPpPresentInterval, ld32(kPresentIntervalTable + 4 * request));
        st32(kPresentMode, request);
        st32(kPresentModeRequest, kNoPresentModeRequest);
    }

    if (wait != 0) wait_vertical_blank(c, kPresentFrameAddress);
    c.eax = 0;
    call_dispatch(c, kD3DDevice_SwapAddress, kPresentFrameAddress);

    if (ld32(kDeviceResetRequest) != 0) {
        c.ebx = kPresentParameters;
        call_dispatch(c, kD3DDevice_ResetAddress, kPresentFrameAddress);
        st32(kDeviceResetRequest, 0);
    }
    if (ld32(kDeviceRecreateRequest) != 0) {
        call_dispatch(c, game::streamed_audio_library_interface::kStopStreamThreadsAddress, kPresentFrameAddress);
        call_dispatch(c, kD3DDevice_PersistDisplayAddress, kPresentFrameAddress);
        const uint32_t device = ld32(kD3dDevice);
        const uint32_t references = ld32(device + kD3dDeviceRefCount);
        st32(device + kD3dDeviceRefCount, references - 1);
        // The last reference: the library lets the device go. (Its clearing of
        // the device record is not done here: the record's size is not known.)
        if (references == 1) st32(kD3dDevice, 0);
        c.eax = kCreateDeviceBehaviour;
        c.ecx = kGameDevice;
        push32(c, kPresentParameters);
        call_stdcall(c, kDirect3D_CreateDeviceAddress, kPresentFrameAddress, 4);
        call_dispatch(c, game::streamed_audio_library_interface::kStartStreamThreadsAddress, kPresentFrameAddress);
        st32(kDeviceRecreateRequest, 0);
    }
    c.edi = pop32(c);
    c.ebx = pop32(c);
    ret(c);
}

GUEST_FUNCTION(RunStandaloneFrame) {
    const uint32_t clear_colour = arg32(c, 1);
    push32(c, c.esi);
    uint32_t frames = 0;
    push32(c, frames);
    call_dispatch(c, c.ebx, kRunStandaloneFrameAddress);
    c.esp += 4;
    while (c.eax != 0) {
        push32(c, ld32(kPresentWaitFlag));
        call(c, PresentFrame, kRunStandaloneFrameAddress);
        c.esp += 4;
        frames++;
        clear_frame(c, clear_colour != 0 ? kClearAll : kClearDepthStencil, kRunStandaloneFrameAddress);
        start_frame_states_and_pads(c, kRunStandaloneFrameAddress);
        push32(c, frames);
        call_dispatch(c, c.ebx, kRunStandaloneFrameAddress);
        c.esp += 4;
    }
    c.esi = pop32(c);
    ret(c);
}

}  // namespace game::frame_loop_tasks_maths
