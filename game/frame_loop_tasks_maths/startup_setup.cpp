// The start-up set-up GameInit runs before the first frame.
#include "game/frame_loop_tasks_maths/startup_setup.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "game/frame_loop_tasks_maths/base_matrix.h"
#include "game/frame_loop_tasks_maths/c_runtime.h"
#include "game/frame_loop_tasks_maths/game_main.h"
#include "game/frame_loop_tasks_maths/library_calls.h"
#include "game/frame_loop_tasks_maths/maths_constants.h"
#include "game/frame_loop_tasks_maths/matrix_stack.h"
#include "game/frame_loop_tasks_maths/pad_input.h"
#include "game/frame_loop_tasks_maths/render_state_presets.h"
#include "game/frame_loop_tasks_maths/task_scheduler.h"
#include "game/render_utilities/fades.h"
#include "game/unwritten.h"
#include "guest/translated.h"

namespace game::frame_loop_tasks_maths {
using namespace guest;
using namespace game::xdk_direct3d;
using namespace game::xdk_system;

namespace {

constexpr uint32_t kMatrixBytes = 64;

// A console setting: the library's query, no arguments, EAX = the value.
uint32_t query_setting(GuestContext& c, uint32_t target, uint32_t ret_addr) {
    call_stdcall(c, target, ret_addr, 0);
    return c.eax;
}

// The first word of each of count records of size bytes = value.
void set_first_words(uint32_t records, uint32_t count, uint32_t size, uint32_t value) {
    for (uint32_t i = 0; i < count; i++) st32(records + i * size, value);
}

// An x87 conversion to an integer, as the C runtime's does it: toward zero,
// the integer indefinite (a negative number) for NaN and out-of-range values.
int64_t truncate_to_integer(float v) {
    if (!(v > -9.2233720368547758e18f && v < 9.2233720368547758e18f)) return INT64_MIN;
    return static_cast<int64_t>(v);
}

}  // namespace

GUEST_FUNCTION(InitSystemInfo) {
    st32(kSystemInfoWords + 0, 1);
    st32(kSystemInfoWords + 4, 1);
    st32(kSystemInfoWords + 8, 0);
    fill(kTaskTimes, 0, 8 * kTaskCount);
    st32(kPresentWaitFlag, 0);
    st32(kFrameCounter, 0);
    st32(kConsoleLanguage, query_setting(c, kXGetLanguageAddress, kInitSystemInfoAddress));
    st32(kConsoleAvPack, query_setting(c, kXGetAVPackAddress, kInitSystemInfoAddress));
    st32(kConsoleVideoStandard, query_setting(c, kXGetVideoStandardAddress, kInitSystemInfoAddress));
    st32(kConsoleVideoFlags, query_setting(c, kXGetVideoFlagsAddress, kInitSystemInfoAddress));
    const uint32_t audio = query_setting(c, kXGetAudioFlagsAddress, kInitSystemInfoAddress);
    st32(kConsoleAudioFlagsLow, audio & 0xffff);
    st32(kConsoleAudioFlagsHigh, audio & 0xffff0000);
    st32(kArena0, 0);
    st32(kArena1, 0);
    st32(kArena0 + 4, ld32(kArena0PresetSize));
    st32(kArena1 + 4, ld32(kArena1PresetSize));
    ret(c);
}

GUEST_FUNCTION(AllocateMemoryArenas) {
    for (uint32_t arena : {kArena0, kArena1}) {
        uint32_t size = ld32(arena + 4);
        for (;;) {
            push32(c, kArenaProtection);
            push32(c, 0);            // alignment
            push32(c, 0xffffffff);  // highest address
            push32(c, size);
            call_stdcall(c, kXPhysicalAllocAddress, kAllocateMemoryArenasAddress, 16);
            st32(arena, c.eax);
            st32(arena + 4, size);
            if (c.eax != 0) break;
            if (size < 2 * kArenaStep) {
                // Mended: the game goes on trying ever smaller, then wrapped sizes for ever -> a message and the process ends
                std::fprintf(stderr,
                             "[GAME] no physically contiguous memory for arena %u (the last size tried was %u "
                             "bytes)\n",
                             arena == kArena0 ? 0u : 1u, size);
                std::fflush(stderr);
                std::exit(1);
            }
            size -= kArenaStep;
        }
    }
    ret(c);
}

GUEST_FUNCTION(CreateGraphicsDevice) {
    push32(c, c.ebx);
    push32(c, c.esi);
    st32(kGraphicsStarted, 1);
    st32(kD3dPushBufferSize, kPushBufferBytes);
    st32(kD3dKickOffSize, kKickOffBytes);
    const uint32_t av_pack = query_setting(c, kXGetAVPackAddress, kCreateGraphicsDeviceAddress);
    const uint32_t standard = query_setting(c, kXGetVideoStandardAddress, kCreateGraphicsDeviceAddress);
    const uint32_t video_flags = query_setting(c, kXGetVideoFlagsAddress, kCreateGraphicsDeviceAddress);

    fill(kPresentParameters, 0, 4 * kPresentParameterWords);
    st32(kPresentParameters + kPpWidth, kBackBufferWidth);
    st32(kPresentParameters + kPpHeight, kBackBufferHeight);
    st32(kPresentParameters + kPpFormat, kFormatLinearA8R8G8B8);
    st32(kPresentParameters + kPpBackBufferCount, 1);
    st32(kPresentParameters + kPpMultisample, kMultisampleNone);
    st32(kPresentParameters + kPpSwapEffect, kSwapEffectDiscard);
    st32(kPresentParameters + kPpAutoDepthStencil, 1);
    st32(kPresentParameters + kPpDepthStencilFormat, kFormatLinearD24S8);
    uint32_t flags = 0;
    uint32_t refresh = 0;
    if (standard == kVideoStandardPalI) {
        refresh = kPalRefreshRate;
        if ((video_flags & kVideoFlagPal60) == 0) flags = kPpFlagEmulateRefresh;
    }
    st32(kPresentParameters + kPpRefreshRate, refresh);
    st32(kPresentParameters + kPpPresentInterval, ld32(kDefaultPresentInterval));
    if ((video_flags & kVideoFlagWidescreen) != 0) flags |= kPpFlagWidescreen;
    if (av_pack == kAvPackHdtv && (video_flags & kVideoFlag480p) != 0) flags |= kPpFlagProgressive;
    st32(kPresentParameters + kPpFlags, flags);

    c.eax = kCreateDeviceBehaviour;
    c.ecx = kGameDevice;
    push32(c, kPresentParameters);
    call_stdcall(c, kDirect3D_CreateDeviceAddress, kCreateGraphicsDeviceAddress, 4);

    push32(c, 0);           // stencil
    push32(c, 0x3f800000);  // depth 1.0
    push32(c, 0);           // colour: all channels 0
    push32(c, kClearAll);
    push32(c, 0);  // rectangles
    push32(c, 0);  // count
    call_stdcall(c, kD3DDevice_ClearAddress, kCreateGraphicsDeviceAddress, 24);
    c.eax = 0;
    call_dispatch(c, kD3DDevice_SwapAddress, kCreateGraphicsDeviceAddress);

    call(c, ResetRenderStates, kCreateGraphicsDeviceAddress);
    c.esi = kStartupRenderStateShadow;
    call(c, ResetRenderStateShadow, kCreateGraphicsDeviceAddress);
    move(kFrameRenderStateShadow, kStartupRenderStateShadow, kRenderStateShadowBytes);

    st32(kDeviceResetRequest, 0);
    st32(kDeviceRecreateRequest, 0);
    st32(kPresentMode, kStartupPresentMode);
    st32(kPresentModeRequest, kNoPresentModeRequest);
    c.esi = pop32(c);
    c.ebx = pop32(c);
    ret(c);
}

GUEST_FUNCTION(InitGameSystems) {
    push32(c, c.ebx);
    call(c, InitInputDevices, kInitGameSystemsAddress);

    push32(c, 0);
    call_dispatch(c, kTimeAddress, kInitGameSystemsAddress);
    c.esp += 4;
    push32(c, c.eax);
    call(c, srand, kInitGameSystemsAddress);
    c.esp += 4;

    call(c, ResetMatrixStack, kInitGameSystemsAddress);

    st32(kGammaValue, ld32(kUnitConstant));
    st32(kGammaContrast, 0);
    st32(kGammaBrightness, 0);
    call(c, BuildGammaRamp, kInitGameSystemsAddress);
    push32(c, kGammaRamp);
    push32(c, 1);  // flags
    call_stdcall(c, kD3DDevice_SetGammaRampAddress, kInitGameSystemsAddress, 8);

    call_dispatch(c, game::sound::kResetStreamSetupAddress, kInitGameSystemsAddress);
    call(c, InitViewState, kInitGameSystemsAddress);

    for (uint32_t i = 0; i < kNodeRecordCount; i++)
        st32(kNodeRecords + i * kNodeRecordSize + kNodeRecordWord, i + 1 < kNodeRecordCount ? 0 : 0xffffffff);
    call(c, InitRenderPools, kInitGameSystemsAddress);

    for (uint32_t i = 0; i < 4; i++) st32(kChannelWords + i * kChannelWordStride, 0);
    st32(kChannelSource, ld32(kChannelSourceValue));
    call_dispatch(c, game::render_utilities::kInitRenderUtilityTablesAddress, kInitGameSystemsAddress);
    call_dispatch(c, game::render_utilities::kInitFadePoolAddress, kInitGameSystemsAddress);

    c.eax = ld32(kArena1) + kResidentBankOffset;
    c.edx = kResidentBankBytes;
    call(c, LoadResidentBank, kInitGameSystemsAddress);
    c.ebx = ld32(kArena1);
    c.eax = kRenderArenaBytes;
    call_dispatch(c, game::render_utilities::kInitRenderArenaAddress, kInitGameSystemsAddress);

    // The game heap after the render arena: a header {first free block,
    // size} and a ring of two blocks {next, free 16-byte units}: a padding
    // record of none and the free space.
    const uint32_t base = ld32(kArena1);
    if (base % 16 == 0) {
        const uint32_t heap = base + kRenderArenaBytes;
        st32(heap + 0x00, heap + 0x10);
        st32(heap + 0x04, kGameHeapBytes);
        st32(heap + 0x10, heap + 0x20);
        st32(heap + 0x14, 0);
        st32(heap + 0x20, heap + 0x10);
        st32(heap + 0x24, kGameHeapFreeUnits);
        st32(kGameHeapPointer, heap);
    } else {
        st32(kGameHeapPointer, 0);
    }

    const uint32_t pool = base + kLoadSlotPoolOffset;
    st32(kLoadSlotPool + 0, pool);
    st32(kLoadSlotPool + 4, kLoadSlotCount);
    st32(kLoadSlotPool + 8, 0);
    for (uint32_t i = 0; i < kLoadSlotCount; i++) st8(pool + i * kLoadSlotSize, 0);

    call(c, CreateDefaultPixelShader, kInitGameSystemsAddress);
    c.ebx = pop32(c);
    ret(c);
}

GUEST_FUNCTION(BuildGammaRamp) {
    const float input_scale = ldf(kGammaInputScale);
    const float exponent = ldf(kUnitConstant) / ldf(kGammaValue);
    const float contrast = (ldf(kGammaContrast) + ldf(kGammaContrastBias)) * ldf(kGammaContrastScale);
    const float brightness = ldf(kGammaBrightness) * input_scale;
    const float output_scale = ldf(kGammaOutputScale);
    for (uint32_t i = 0; i < 256; i++) {
        const float x = static_cast<float>(static_cast<int32_t>(i)) * input_scale;
        // The C runtime's pow: the correctly rounded power, kept as a single.
        const float power = static_cast<float>(std::pow(static_cast<double>(x), static_cast<double>(exponent)));
        const float v = (power * contrast + brightness) * output_scale;
        const int64_t n = truncate_to_integer(v);
        const uint8_t level = static_cast<uint8_t>(n < 0 ? 0 : n > 255 ? 255 : n);
        st8(kGammaRamp + i, level);
        st8(kGammaRamp + 256 + i, level);
        st8(kGammaRamp + 512 + i, level);
    }
    ret(c);
}

GUEST_FUNCTION(InitViewState) {
    const uint32_t unit = ld32(kUnitConstant);
    st32(kViewFieldOfView, ld32(kViewFieldOfViewSource));
    st32(kViewWord977E08, ld32(kView977E08Source));
    st32(kViewNear, ld32(kViewNearSource));
    st32(kViewFar, ld32(kViewFarSource));
    for (uint32_t a : kViewUnitWords) st32(a, unit);
    for (uint32_t a : kViewZeroWords) st32(a, 0);
    for (uint32_t m = 0; m < 4; m++) move(kViewMatrices + m * kMatrixBytes, kBaseMatrix, kMatrixBytes);
    st32(kViewStateReady, 1);
    ret(c);
}

GUEST_FUNCTION(InitRenderPools) {
    set_first_words(kRenderPool0, 384, 12, 1);
    set_first_words(kRenderPool1, 512, 36, 1);
    set_first_words(kRenderPool2, 1280, 148, 1);
    move(kRenderPoolMatrix, kBaseMatrix, kMatrixBytes);
    st32(kRenderPoolWords + 0, 0);
    st32(kRenderPoolWords + 4, 0);
    ret(c);
}

GUEST_FUNCTION(LoadResidentBank) {
    const uint32_t buffer = c.eax;
    const uint32_t holder = ld32(kResidentBankHolder);
    st32(holder + 0, buffer);
    st32(holder + 4, c.edx);
    const uint32_t frame = c.esp;
    c.ecx = kResidentBankName;
    push32(c, ld32(holder + 0));
    call_dispatch(c, game::sound::kOpenDataFileAddress, kLoadResidentBankAddress);
    c.esp = frame;

    // Offsets in the loaded block become addresses: its word +0, its list
    // word +8, and the first word of each of the (+12) 16-byte list entries,
    // which is relative to the entry.
    const uint32_t block = ld32(holder + 0);
    st32(block + 0, block + ld32(block + 0));
    const uint32_t list = block + ld32(block + 8);
    st32(block + 8, list);
    const uint32_t count = ld32(block + 12);
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t entry = list + 16 * i;
        st32(entry, entry + ld32(entry));
    }
    st8(holder + 8, 1);
    ret(c);
}

GUEST_FUNCTION(CreateDefaultPixelShader) {
    if (ld32(kDefaultPixelShader) != 0) {
        ret(c);
        return;
    }
    // The definition is built on the stack (with one more local word after
    // it), then copied into a block {1, 1, address of the copy, copy}.
    const uint32_t frame = c.esp;
    c.esp -= kPixelShaderDefinitionBytes + 4;
    const uint32_t definition = c.esp;
    fill(definition, 0, kPixelShaderDefinitionBytes + 4);
    st32(definition + 16, 0xd8d41010);
    st32(definition + 152, 0xc820ca20);
    st32(definition + 156, 0xccc40000);
    st32(definition + 196, 3072);
    st32(definition + 228, 0x11102);
    st32(definition + 232, 7201);
    st32(definition + 240, 0x10000);
    push32(c, kPixelShaderAllocAttributes);
    push32(c, kPixelShaderBlockBytes);
    call_stdcall(c, kXMemAllocAddress, kCreateDefaultPixelShaderAddress, 8);
    const uint32_t block = c.eax;
    if (block != 0) {
        st32(block + 0, 1);
        st32(block + 4, 1);
        st32(block + 8, block + 12);
        move(block + 12, definition, kPixelShaderDefinitionBytes);
        st32(kDefaultPixelShader, block);
    }
    c.esp = frame;
    ret(c);
}

GUEST_FUNCTION(StartStartupTasks) {
    call_dispatch(c, game::play_flow_records_save_data::kInitArchiveConfigAddress, kStartStartupTasksAddress);
    call_dispatch(c, game::sound::kInitSoundAddress, kStartStartupTasksAddress);
    push32(c, game::play_flow_records_save_data::kGameFlowTaskMainAddress);
    c.eax = 0;
    call(c, CreateTask, kStartStartupTasksAddress);
    c.esp += 4;
    ret(c);
}

}  // namespace game::frame_loop_tasks_maths
