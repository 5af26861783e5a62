#include "audio/dsound_hooks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

#include "audio/apu_standins.h"
#include "audio/mixer.h"
#include "audio/mixer_internal.h"
#include "guest/context.h"
#include "guest/dispatch.h"
#include "guest/function.h"
#include "guest/memory.h"
#include "guest/vcpu.h"
#include "platform/env.h"

namespace audio {

// In alphabetical order of the names; rows 1 and 19 hook nothing.
const DSoundHookRow DSoundHookTable[kDSoundHookCount] = {
    {0x37ceef, "DirectSoundCreate", 12},
    {0, nullptr, 0},
    {0x37a978, "DirectSoundUseFullHRTF", 0},
    {0x37b7f4, "IDirectSoundBuffer_GetCurrentPosition", 12},
    {0x37b7d8, "IDirectSoundBuffer_GetStatus", 8},
    {0x37b830, "IDirectSoundBuffer_Lock", 32},
    {0x37b758, "IDirectSoundBuffer_Play", 16},
    {0x37a962, "IDirectSoundBuffer_Release", 4},
    {0x37c607, "IDirectSoundBuffer_SetBufferData", 12},
    {0x37b814, "IDirectSoundBuffer_SetCurrentPosition", 8},
    {0x37c0a9, "IDirectSoundBuffer_SetDistanceFactor", 12},
    {0x37b704, "IDirectSoundBuffer_SetFilter", 8},
    {0x37bfbf, "IDirectSoundBuffer_SetFrequency", 8},
    {0x37b720, "IDirectSoundBuffer_SetHeadroom", 8},
    {0x37b7b8, "IDirectSoundBuffer_SetLoopRegion", 12},
    {0x37bff7, "IDirectSoundBuffer_SetMaxDistance", 12},
    {0x37c01b, "IDirectSoundBuffer_SetMinDistance", 12},
    {0x37b73c, "IDirectSoundBuffer_SetMixBinVolumes", 8},
    {0x37bfdb, "IDirectSoundBuffer_SetMixBins", 8},
    {0, nullptr, 0},
    {0x37c03f, "IDirectSoundBuffer_SetPosition", 20},
    {0x37c0cd, "IDirectSoundBuffer_SetRolloffFactor", 12},
    {0x37c074, "IDirectSoundBuffer_SetVelocity", 20},
    {0x37b6e8, "IDirectSoundBuffer_SetVolume", 8},
    {0x37b77c, "IDirectSoundBuffer_Stop", 4},
    {0x37b794, "IDirectSoundBuffer_StopEx", 16},
    {0x37a95d, "IDirectSoundBuffer_Unlock", 20},
    {0x37c9de, "IDirectSound_CommitDeferredSettings", 4},
    {0x37cc9b, "IDirectSound_CreateSoundBuffer", 16},
    {0x37b6a1, "IDirectSound_DownloadEffectsImage", 20},
    {0x37b685, "IDirectSound_GetSpeakerConfig", 8},
    {0x37a947, "IDirectSound_Release", 4},
    {0x37cd29, "IDirectSound_SetI3DL2Listener", 12},
    {0x37b6c8, "IDirectSound_SetMixBinHeadroom", 12},
    {0x37ccbf, "IDirectSound_SetPosition", 20},
    {0x37ccf4, "IDirectSound_SetVelocity", 20},
};

namespace {

// -1 until first read, then 1 (host mixer) or 0 (translated library).
std::atomic<int> g_engine_host{-1};

// The translated entry point each thunk overrides, filled when the table is
// installed (null while the translated library is not part of the program).
guest::GuestFn g_fallback[kDSoundHookCount] = {};

// The thunk of hook index I: the mixer serves the call, or the entry point it
// overrides runs as though it had been called directly.
template <uint32_t I>
void hook_thunk() {
    if (dsound_hook_call(I)) return;
    if (guest::GuestFn fallback = g_fallback[I]) return fallback();
    // No translation to fall back on: report it as a dispatched call to an
    // unresolved target does, and return as the entry point would (EAX = 0,
    // its arguments released) so the caller's stack stays balanced.
    guest::icall_report_unresolved(DSoundHookTable[I].guest_address);
    guest::GuestContext& c = guest::ctx();
    c.eax = 0;
    c.esp += 4 + static_cast<uint32_t>(DSoundHookTable[I].arg_bytes);
}

template <uint32_t... I>
constexpr std::array<guest::GuestFn, sizeof...(I)> make_thunks(std::integer_sequence<uint32_t, I...>) {
    return {&hook_thunk<I>...};
}

constexpr auto kThunks = make_thunks(std::make_integer_sequence<uint32_t, kDSoundHookCount>{});

}  // namespace

bool dsound_engine_is_host() {
    int v = g_engine_host.load(std::memory_order_acquire);
    if (v < 0) {
        const char* engine = platform::env_get("VLK_AUDIO_ENGINE");
        // Exactly "apu" (case and length) selects the translated library.
        v = engine == nullptr || std::strcmp(engine, "apu") != 0 ? 1 : 0;
        g_engine_host.store(v, std::memory_order_release);
    }
    return v == 1;
}

int dsound_hook_call(uint32_t index) {
    if (index >= kDSoundHookCount) return 0;
    const DSoundHookRow& row = DSoundHookTable[index];
    if (!dsound_engine_is_host()) return 0;
    guest::GuestContext& c = guest::ctx();
    const uint32_t arg_bytes = static_cast<uint32_t>(row.arg_bytes);
    uint32_t args[8] = {};
    const uint32_t words = std::min<uint32_t>(arg_bytes / 4, 8);
    for (uint32_t k = 0; k < words; ++k) args[k] = guest::ld32(c.esp + 4 + 4 * k);
    uint32_t result = 0;
    guest::vcpu_host_call_enter();
    const bool served = dsound_mixer_call(index, row.guest_address, args, &result);
    guest::vcpu_host_call_leave();
    if (!served) return 0;
    c.eax = result;
    c.esp += 4 + arg_bytes;  // stdcall: the return address and the arguments
    return 1;
}

void dsound_register_overrides(guest::GuestTable& table) {
    for (uint32_t i = 0; i < kDSoundHookCount; ++i) {
        const DSoundHookRow& row = DSoundHookTable[i];
        if (row.name == nullptr) continue;
        table.add_override({row.guest_address, kThunks[i], row.name, &g_fallback[i]});
    }
}

void dsound_set_positional_mode(int32_t mode) {
    std::printf("[AUDIO] Positional Audio: %s\n", dsound_positional_mode_name(mode));
    apu_set_positional_mode(mode);
    dsound_mixer_set_positional_mode(mode);
}

void dsound_set_speaker_output(int32_t output) {
    dsound_mixer_set_output(output);
    // Published for processes started later. Set only when the value changes:
    // every set rewrites the process environment, which other threads may be
    // reading.
    char text[4];
    std::snprintf(text, sizeof text, "%d", std::clamp(output, 0, 2));
    const char* current = platform::env_get("VLK_AUDIO_OUTPUT");
    if (current == nullptr || std::strcmp(current, text) != 0) platform::env_set("VLK_AUDIO_OUTPUT", text);
}

void dsound_hooks_reset_for_tests() {
    g_engine_host.store(-1);
}

}  // namespace audio
